// Tests of the RPN language: parsing, evaluation with and without attached
// series, the reusable stack, local-time offsets, and the compact form that
// COMPUTE data sources store (compact, expand, render, definition checks).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/sys.h"
#include "rpn/rpn.h"
#include "support/test_util.h"
#include "zyl.h"

namespace {

// NaN compares unequal to everything, itself included, so expected values that may be NaN have to
// go through expect_value rather than EXPECT_EQ.
const double dnan = std::numeric_limits<double>::quiet_NaN();
const double dinf = std::numeric_limits<double>::infinity();

// Arrays and texts that the RPN functions hand out belong to the caller and are released with
// free, so the default deleter, which calls delete, would not fit.
struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};
using node_ptr = std::unique_ptr<rpn_node_t, free_deleter>;
using compact_ptr = std::unique_ptr<rpn_compact_t, free_deleter>;
using text_ptr = std::unique_ptr<char, free_deleter>;

// Names the parse tests can refer to.  MIN and TIME are keywords too.
struct name_table {
    std::map<std::string, long> names;
    void *last_key = nullptr;
};

long table_lookup(void *key, const char *name) {
    // The key has to point to a name_table as soon as a name is looked up. Tests that pass a null
    // key to rpn_parse with this function get by because their expressions hold only keywords and
    // numbers followed by a comma.
    auto *t = static_cast<name_table *>(key);
    t->last_key = key;
    auto it = t->names.find(name);
    return it == t->names.end() ? -1 : it->second;
}

// 255 characters is the longest name the parser accepts; PassesKeyThroughAndBoundsNames tries one
// more.
const std::string long_name(255, 'n');

name_table default_names() {
    // The indices differ from the order of the names, b being 3 and c being 1, so a parser that
    // numbered names by itself would not pass.
    return name_table{{{"a", 0}, {"b", 3}, {"c", 1}, {"MIN", 7}, {"TIME", 8}, {long_name, 9}}};
}

// Every keyword of the language and its operator.
// clang-format off
const std::pair<const char *, int> all_keywords[] = {
    {"+", OP_ADD}, {"-", OP_SUB}, {"*", OP_MUL}, {"/", OP_DIV}, {"%", OP_MOD},
    {"SIN", OP_SIN}, {"COS", OP_COS}, {"LOG", OP_LOG}, {"FLOOR", OP_FLOOR},
    {"CEIL", OP_CEIL}, {"EXP", OP_EXP}, {"DUP", OP_DUP}, {"EXC", OP_EXC},
    {"POP", OP_POP}, {"LTIME", OP_LTIME}, {"LT", OP_LT}, {"LE", OP_LE},
    {"GT", OP_GT}, {"GE", OP_GE}, {"EQ", OP_EQ}, {"IF", OP_IF}, {"MIN", OP_MIN},
    {"MAX", OP_MAX}, {"LIMIT", OP_LIMIT}, {"UNKN", OP_UNKN}, {"UN", OP_UN},
    {"NEGINF", OP_NEGINF}, {"NE", OP_NE}, {"COUNT", OP_COUNT}, {"PREV", OP_PREV},
    {"INF", OP_INF}, {"ISINF", OP_ISINF}, {"NOW", OP_NOW}, {"TIME", OP_TIME},
    {"ATAN2", OP_ATAN2}, {"ATAN", OP_ATAN}, {"SQRT", OP_SQRT}, {"SORT", OP_SORT},
    {"REV", OP_REV}, {"TREND", OP_TREND}, {"TRENDNAN", OP_TRENDNAN},
    {"PREDICT", OP_PREDICT}, {"PREDICTSIGMA", OP_PREDICTSIGMA},
    {"RAD2DEG", OP_RAD2DEG}, {"DEG2RAD", OP_DEG2RAD}, {"AVG", OP_AVG},
    {"ABS", OP_ABS}, {"ADDNAN", OP_ADDNAN},
};
// clang-format on

const char *op_name(int op) {
    // The position in this list is the operator's numeric value, so the list has to follow the
    // order of the OP_ constants. An operator added in the middle there needs its name at the same
    // place here.
    static const char *const names[] = {
        "NUM",          "VAR",   "INF",   "PREV",     "NEGINF",     "UNKN",    "NOW",     "TIME",
        "ADD",          "MOD",   "SUB",   "MUL",      "DIV",        "SIN",     "DUP",     "EXC",
        "POP",          "COS",   "LOG",   "EXP",      "LT",         "LE",      "GT",      "GE",
        "EQ",           "IF",    "MIN",   "MAX",      "LIMIT",      "FLOOR",   "CEIL",    "UN",
        "END",          "LTIME", "NE",    "ISINF",    "PREV_NAMED", "COUNT",   "ATAN",    "SQRT",
        "SORT",         "REV",   "TREND", "TRENDNAN", "ATAN2",      "RAD2DEG", "DEG2RAD", "PREDICT",
        "PREDICTSIGMA", "AVG",   "ABS",   "ADDNAN"};
    return op >= 0 && op < static_cast<int>(std::size(names)) ? names[op] : "?";
}

// "VAR(0) NUM(2) MUL": the nodes before OP_END.
std::string describe(const rpn_node_t *nodes) {
    std::string out;
    // The array carries no length; the walk ends at OP_END, so an array without that marker must
    // not be passed in.
    for (const rpn_node_t *n = nodes; n->op != OP_END; ++n) {
        if (!out.empty()) out += ' ';
        out += op_name(n->op);
        char arg[64];
        if (n->op == OP_NUMBER) {
            std::snprintf(arg, sizeof arg, "(%g)", n->constant);
            out += arg;
        } else if (n->op == OP_VARIABLE || n->op == OP_PREV_NAMED) {
            std::snprintf(arg, sizeof arg, "(%lld)", static_cast<long long>(n->ds_index));
            out += arg;
        }
    }
    return out;
}

// Restores the system-call table after a test swapped entries.
class sys_guard {
public:
    // Copies the whole table of function pointers, so whichever entries a test replaces come back
    // when the guard leaves its scope, also when an ASSERT returns early.
    sys_guard() : saved_(zyl::sys) {}
    ~sys_guard() { zyl::sys = saved_; }

private:
    zyl::sys_table saved_;
};

// Fault seam: counts allocation calls and fails the n-th (1-based).
int alloc_calls = 0;
// With 0 no call fails, because the counter is raised before it is compared and so starts at 1;
// the allocators then merely count.
int alloc_fail_at = 0;
bool next_alloc_fails() { return ++alloc_calls == alloc_fail_at; }
void *failing_realloc(void *p, size_t n) {
    return next_alloc_fails() ? nullptr : std::realloc(p, n);
}
void *failing_calloc(size_t c, size_t n) {
    return next_alloc_fails() ? nullptr : std::calloc(c, n);
}
void *failing_malloc(size_t n) { return next_alloc_fails() ? nullptr : std::malloc(n); }
// Call it with a sys_guard alive, since it overwrites the table without saving it. The counter
// restarts, so fail_at counts from this call on.
void install_failing_allocators(int fail_at) {
    alloc_calls = 0;
    alloc_fail_at = fail_at;
    zyl::sys.realloc = failing_realloc;
    zyl::sys.calloc = failing_calloc;
    zyl::sys.malloc = failing_malloc;
}

// Sets TZ for the life of the object.
class tz_scope {
public:
    explicit tz_scope(const char *tz) {
        const char *old = std::getenv("TZ");
        // The value is copied before setenv runs, which may invalidate the pointer from getenv.
        // The optional tells a TZ that was not set from one that was set to an empty text.
        if (old != nullptr) saved_ = old;
        setenv("TZ", tz, 1);
        // The C library's zone data follows TZ only after tzset, so it is called here and again
        // once the old value is back.
        tzset();
    }
    ~tz_scope() {
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::optional<std::string> saved_;
};

struct calc_result {
    int rc = 0;
    double value = 0;
    std::string error;
};

// Parses expr (no names known unless names is given) and evaluates it once.
calc_result eval(const char *expr, int64_t eval_time = 0, int output_idx = 0,
                 std::vector<double> *output = nullptr, name_table *names = nullptr) {
    name_table none;
    name_table *table = names != nullptr ? names : &none;
    node_ptr nodes(rpn_parse(table, expr, table_lookup));
    calc_result r;
    if (!nodes) {
        // -2 sets a parse failure apart from the -1 of a failed evaluation, so a failure test
        // cannot pass on an expression that was never evaluated.
        r.rc = -2;
        r.error = "parse failed";
        return r;
    }
    // The array reaches just up to output_idx, and 42 marks it as unwritten: the failure tests
    // look for it to show that a failed evaluation stores nothing. COUNT and PREV depend on
    // output_idx and on the earlier elements.
    std::vector<double> local(static_cast<size_t>(output_idx) + 1, 42.0);
    std::vector<double> &out = output != nullptr ? *output : local;
    rpn_stack_t stack;
    rpnstack_init(&stack);
    zyl_clear_error();
    r.rc = rpn_calc(nodes.get(), &stack, eval_time, out.data(), output_idx);
    r.value = out[static_cast<size_t>(output_idx)];
    r.error = zyl_get_error();
    rpnstack_free(&stack);
    return r;
}

void expect_value(double expected, double actual, const std::string &what) {
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << what << " gave " << actual;
    } else if (std::isinf(expected)) {
        // Infinities need exact equality, since the difference of two equal ones is NaN and would
        // fail any tolerance.
        EXPECT_EQ(expected, actual) << what;
    } else {
        // The tolerance is relative above 1 and fixed at 1e-9 below: for an expected 12 it is
        // 1.2e-8, for 0.5 it is 1e-9.
        EXPECT_NEAR(expected, actual, 1e-9 * std::max(1.0, std::fabs(expected))) << what;
    }
}

// ---------------------------------------------------------------------------
// Parsing.

struct parse_case {
    const char *expr;
    const char *nodes;  // nullptr: the parse fails
};

// The parser does not check operand counts: "a,-" gives nodes here, and the missing operand is
// found when the expression is evaluated. Keywords are matched before names, and a number is
// recognised by the comma after it, which is why INF is an operator alone and a constant in
// "INF,a,+".
const parse_case parse_cases[] = {
    {"a,b,+", "VAR(0) VAR(3) ADD"},
    {"a,2,*", "VAR(0) NUM(2) MUL"},
    {"2,a,*", "NUM(2) VAR(0) MUL"},
    {"a,2", nullptr},  // a number at the very end is looked up as a name
    {"1e3,a,+", "NUM(1000) VAR(0) ADD"},
    {"-5,a,+", "NUM(-5) VAR(0) ADD"},
    {"+5,a,+", "NUM(5) VAR(0) ADD"},
    {"0x10,a,+", "NUM(16) VAR(0) ADD"},
    {"1.5,a,*", "NUM(1.5) VAR(0) MUL"},
    {" 1,a,+", "NUM(1) VAR(0) ADD"},  // the number conversion skips blanks
    {"1e,a,+", nullptr},              // a bare exponent mark is no number
    {"a,-", "VAR(0) SUB"},
    {"a,b,LT", "VAR(0) VAR(3) LT"},
    {"a,b,LTIME", "VAR(0) VAR(3) LTIME"},
    {"LTIMEX", nullptr},
    {"UNKN,UN", "UNKN UN"},
    {"PREDICTSIGMA,TRENDNAN,ATAN2,ISINF", "PREDICTSIGMA TRENDNAN ATAN2 ISINF"},
    {"MIN,TIME", "MIN TIME"},  // keywords win over data sources of that name
    {"INF", "INF"},
    {"INF,a,+", "NUM(inf) VAR(0) ADD"},  // followed by a comma it reads as a number
    {"a,sin", nullptr},                  // keywords are upper case only
    {"a,,+", nullptr},
    {"a;b,+", nullptr},
    {"a, b,+", nullptr},
    {"a,b,+x", nullptr},
    {"a,b,+,", "VAR(0) VAR(3) ADD"},  // a trailing comma ends the text
    {"", nullptr},
    {",", nullptr},
    {"zz", nullptr},
    {"PREV(a),a,-", "PREV_NAMED(0) VAR(0) SUB"},
    {"PREV(b)", "PREV_NAMED(3)"},
    {"PREV(a", nullptr},
    {"PREV(),a,+", nullptr},
    {"PREV(zz),a,+", nullptr},
    {"PREV(a)x", nullptr},
    {"PREV,a,+", "PREV VAR(0) ADD"},
};

// GoogleTest finds this overload by its name and prints the expression in failure messages instead
// of the raw bytes of the struct.
void PrintTo(const parse_case &c, std::ostream *os) { *os << '"' << c.expr << '"'; }

// A test name for an expression: "a,b,+" gives "a_b_plus". Each mark is
// spelt out, so that no two expressions of a table give the same name.
std::string expr_name(const char *expr) {
    // marks and words run in parallel, one word for each of the 11 marks, so a new mark needs its
    // word at the same position. "PREV(a)" becomes "PREV_of_a_".
    static const char marks[] = ",+-*/%. ;()";
    static const char *const words[] = {"_",   "plus", "minus", "times", "div", "mod",
                                        "dot", "sp",   "semi",  "_of_",  "_"};
    std::string name;
    for (const char *p = expr; *p != '\0'; ++p) {
        if (const char *m = std::strchr(marks, *p)) {
            name += words[m - marks];
        } else {
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : 'X';
        }
    }
    // GoogleTest requires names that are not empty and are unique within a suite, and the parse
    // table holds an empty expression.
    return name.empty() ? "empty" : name;
}

// Serves each table whose case type has a member expr; the suites for parsing, values and failures
// share it.
template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case> &info) {
    return expr_name(info.param.expr);
}

class RpnParseCases : public ::testing::TestWithParam<parse_case> {};

TEST_P(RpnParseCases, GivesNodes) {
    const parse_case &c = GetParam();
    name_table names = default_names();
    node_ptr nodes(rpn_parse(&names, c.expr, table_lookup));
    if (c.nodes == nullptr) {
        // The message is built only when the check fails, that is when nodes is not null, so
        // describe does not get a null pointer here.
        EXPECT_EQ(nodes, nullptr) << c.expr << " gave " << describe(nodes.get());
    } else {
        ASSERT_NE(nodes, nullptr) << c.expr;
        EXPECT_EQ(describe(nodes.get()), c.nodes) << c.expr;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RpnParseCases, ::testing::ValuesIn(parse_cases),
                         case_name<parse_case>);

TEST(RpnParse, EveryKeywordAloneGivesItsOperator) {
    for (const auto &[text, op] : all_keywords) {
        // A null key does no harm because a keyword is recognised before the lookup would be
        // asked.
        node_ptr nodes(rpn_parse(nullptr, text, table_lookup));
        ASSERT_NE(nodes, nullptr) << text;
        EXPECT_EQ(nodes.get()[0].op, op) << text;
        EXPECT_EQ(nodes.get()[1].op, OP_END) << text;
    }
}

TEST(RpnParse, PassesKeyThroughAndBoundsNames) {
    name_table names = default_names();
    node_ptr nodes(rpn_parse(&names, (long_name + ",a,+").c_str(), table_lookup));
    ASSERT_NE(nodes, nullptr);
    EXPECT_EQ(describe(nodes.get()), "VAR(9) VAR(0) ADD");
    EXPECT_EQ(names.last_key, &names);

    // One character more than a name may have.
    names.names[long_name + "n"] = 10;
    // The 256-character name is in the table, so the refusal must come from the length limit and
    // not from a failed lookup. The temporary node_ptr frees the array should the parse succeed
    // after all.
    EXPECT_EQ(node_ptr(rpn_parse(&names, (long_name + "n,a,+").c_str(), table_lookup)), nullptr);

    // A data source named 2 makes a trailing 2 a name.
    names.names["2"] = 4;
    nodes.reset(rpn_parse(&names, "a,2", table_lookup));
    ASSERT_NE(nodes, nullptr);
    EXPECT_EQ(describe(nodes.get()), "VAR(0) VAR(4)");

    // Without a lookup function the number and the operator would still parse; it is the name a
    // that makes the parse fail.
    EXPECT_EQ(node_ptr(rpn_parse(nullptr, "1,a,+", nullptr)), nullptr);  // no lookup: no names
}

TEST(RpnParse, AllocationFailuresGiveNull) {
    name_table names = default_names();
    // Fails the first allocation, then the second, and so on until a parse gets through, so each
    // allocation the parse makes is hit once. Every failure before that has to give null.
    for (int fail_at = 1;; ++fail_at) {
        node_ptr nodes;
        {
            // The guard's scope ends before the checks, so describe and GoogleTest run with the
            // real table again.
            sys_guard guard;
            install_failing_allocators(fail_at);
            nodes.reset(rpn_parse(&names, "a,b,+,2,*", table_lookup));
        }
        if (nodes) {
            EXPECT_EQ(describe(nodes.get()), "VAR(0) VAR(3) ADD NUM(2) MUL");
            // Five tokens mean at least five allocations, so the first parse to succeed has
            // fail_at 6 or more. The bound of 100 below stops the loop should the parse not
            // succeed at all.
            EXPECT_GT(fail_at, 5);  // one growth per token
            break;
        }
        ASSERT_LT(fail_at, 100);
    }
}

class RpnParseLocale : public zyl::test::temp_dir_test {};

// Numbers use "." whatever LC_NUMERIC says, and the parse leaves the
// process locale as it found it.
TEST_F(RpnParseLocale, DecimalPointIndependentOfLcNumeric) {
    // Puts the numeric locale and LOCPATH back however the test ends.
    struct restore {
        // Called with a null locale, setlocale only reports the current name. The text is copied
        // at once because later calls may overwrite it.
        std::string numeric = std::setlocale(LC_NUMERIC, nullptr);
        bool own_locpath = false;
        ~restore() {
            std::setlocale(LC_NUMERIC, numeric.c_str());
            if (own_locpath) unsetenv("LOCPATH");
        }
    } saved;
    const char *german = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    struct stat st {};
    if (german == nullptr && stat("/usr/share/i18n/locales/de_DE", &st) == 0 &&
        stat("/usr/bin/localedef", &st) == 0) {
        // Not installed: compile it privately and point the C library at it.
        zyl::test::run({"/usr/bin/localedef", "-i", "de_DE", "-f", "UTF-8", path("de_DE.UTF-8")});
        // LOCPATH is set only when the first attempt found no locale, and own_locpath makes the
        // destructor remove it again. The compiled locale itself lives in the fixture's temporary
        // directory.
        setenv("LOCPATH", dir_.c_str(), 1);
        saved.own_locpath = true;
        german = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    }
    if (german == nullptr) GTEST_SKIP() << "no de_DE.UTF-8 locale available";
    std::string active = std::setlocale(LC_NUMERIC, nullptr);
    // strtod stops at the point when the locale uses a comma and gives 1.0. If it gave 1.5, the
    // locale would not be in force and the test below would prove nothing.
    ASSERT_EQ(std::strtod("1.5", nullptr), 1.0) << "locale without a decimal comma";

    name_table names = default_names();
    node_ptr nodes(rpn_parse(&names, "1.5,a,*", table_lookup));
    // The locale is read right after the parse and compared with active, so a parser that switches
    // to another locale for its number conversion has to switch back.
    std::string after = std::setlocale(LC_NUMERIC, nullptr);

    ASSERT_NE(nodes, nullptr);
    EXPECT_EQ(nodes.get()[0].op, OP_NUMBER);
    EXPECT_EQ(nodes.get()[0].constant, 1.5);
    EXPECT_EQ(after, active);
}

// ---------------------------------------------------------------------------
// Evaluation without series.

struct calc_case {
    const char *expr;
    double expected;
};

// The last value pushed is on top, and SORT, REV and AVG take their count from there.
// "3,1,2,3,SORT,POP,POP" sorts 1, 2, 3 with the smallest at the bottom, so 1 remains. AVG leaves
// unknown values out: 1, UNKN and 3 give 4 / 2 = 2. LIMIT includes both bounds, % takes the sign
// of the dividend, and IF takes its last operand when the condition is 0 or unknown.
const calc_case calc_cases[] = {
    {"1,2,+", 3},
    {"1,0,/", dinf},
    {"-1,0,/", -dinf},
    {"0,0,/", dnan},
    {"7,2,-", 5},
    {"3,4,*", 12},
    {"7,2,/", 3.5},
    {"7,3,%", 1},
    {"-7,3,%", -1},
    {"7,-3,%", 1},
    {"INF,NEGINF,+", dnan},
    {"UNKN,3,+", dnan},
    {"UNKN,3,ADDNAN", 3},
    {"3,UNKN,ADDNAN", 3},
    {"UNKN,UNKN,ADDNAN", dnan},
    {"2,3,ADDNAN", 5},
    {"UNKN,1,LT", dnan},
    {"1,UNKN,LT", dnan},
    {"1,2,LT", 1},
    {"2,1,LT", 0},
    {"2,2,LE", 1},
    {"2,1,GT", 1},
    {"INF,1,GT", 1},
    {"1,2,GT", 0},
    {"1,2,GE", 0},
    {"2,2,GE", 1},
    {"2,2,EQ", 1},
    {"2,3,EQ", 0},
    {"2,3,NE", 1},
    {"2,2,NE", 0},
    {"UNKN,UNKN,EQ", dnan},
    {"0,5,7,IF", 7},
    {"UNKN,5,7,IF", 7},
    {"2,5,7,IF", 5},
    {"-1,5,7,IF", 5},
    {"5,0,10,LIMIT", 5},
    {"10,0,10,LIMIT", 10},
    {"11,0,10,LIMIT", dnan},
    {"-1,0,10,LIMIT", dnan},
    {"5,NEGINF,INF,LIMIT", 5},
    {"UNKN,0,10,LIMIT", dnan},
    {"5,UNKN,10,LIMIT", dnan},
    {"5,0,UNKN,LIMIT", dnan},
    {"1,2,MIN", 1},
    {"2,1,MIN", 1},
    {"1,2,MAX", 2},
    {"UNKN,1,MIN", dnan},
    {"1,UNKN,MIN", dnan},
    {"UNKN,1,MAX", dnan},
    {"1,UNKN,MAX", dnan},
    {"1,SIN", std::sin(1.0)},
    {"1,COS", std::cos(1.0)},
    {"2,LOG", std::log(2.0)},
    {"0,LOG", -dinf},
    {"-1,LOG", dnan},
    {"1,EXP", std::exp(1.0)},
    {"1,ATAN", std::atan(1.0)},
    {"4,SQRT", 2},
    {"-1,SQRT", dnan},
    {"-2.5,FLOOR", -3},
    {"-2.5,CEIL", -2},
    {"-3,ABS", 3},
    {"1,1,ATAN2", M_PI / 4},
    {"1,-1,ATAN2", 3 * M_PI / 4},
    {"-1,-1,ATAN2", -3 * M_PI / 4},
    {"180,DEG2RAD", 3.14159265},
    {"1,RAD2DEG", 57.29577951},
    {"2,DUP,*", 4},
    {"1,2,EXC,-", 1},
    {"1,2,POP", 1},
    {"UNKN,UN", 1},
    {"1,UN", 0},
    {"INF,ISINF", 1},
    {"NEGINF,ISINF", 1},
    {"1,ISINF", 0},
    {"UNKN,ISINF", 0},
    {"INF", dinf},
    {"NEGINF", -dinf},
    {"UNKN", dnan},
    {"3,1,2,3,SORT,+,+", 6},
    {"3,1,2,3,SORT,POP,POP", 1},
    {"2,UNKN,1,3,SORT,+,+", dnan},
    {"1,0,SORT", 1},
    {"5,1.9,SORT", 5},  // counts truncate toward zero
    {"1,2,3,3,REV,POP,POP", 3},
    {"1,2,3,0,REV,+,+", 6},
    {"1,UNKN,3,3,AVG", 2},
    {"2,4,2,AVG", 3},
    {"UNKN,1,AVG", dnan},
    {"0,AVG", dnan},
    {"9,1,2,2,AVG,POP", 9},
};

void PrintTo(const calc_case &c, std::ostream *os) { *os << '"' << c.expr << '"'; }

class RpnCalcCases : public ::testing::TestWithParam<calc_case> {};

TEST_P(RpnCalcCases, GivesValue) {
    const calc_case &c = GetParam();
    calc_result r = eval(c.expr);
    // A case that fails to evaluate stops here with the evaluator's message instead of comparing
    // the 42 that eval put in place.
    ASSERT_EQ(r.rc, 0) << c.expr << ": " << r.error;
    expect_value(c.expected, r.value, c.expr);
}

INSTANTIATE_TEST_SUITE_P(Table, RpnCalcCases, ::testing::ValuesIn(calc_cases),
                         case_name<calc_case>);

TEST(RpnCalc, MinMaxKeepTheFirstOperandWhenEqual) {
    calc_result r = eval("0,-0,MIN");
    ASSERT_EQ(r.rc, 0);
    // 0 and -0 compare equal, so the sign bit is the one visible sign of which operand was kept.
    EXPECT_FALSE(std::signbit(r.value));
    r = eval("-0,0,MAX");
    ASSERT_EQ(r.rc, 0);
    EXPECT_TRUE(std::signbit(r.value));
}

struct failure_case {
    const char *expr;
    const char *message;
};

const char *const underflow = "RPN stack underflow";
const char *const final_size = "RPN final stack size != 1";

// Counts that cannot be met are reported as underflow, whether too large, negative, unknown or
// infinite: "1,2,3,SORT" asks for three values while two are left. "1,2,3,+" runs through but
// leaves 1 and 5, hence the final size message. TREND and PREDICT also refuse a plain number where
// they need a series reference.
const failure_case failure_cases[] = {
    {"1,2,3,+", final_size},
    {"1,DUP", final_size},
    {"3,1,2,3,SORT", final_size},
    {"+", underflow},
    {"1,+", underflow},
    {"1,LT", underflow},
    {"SIN", underflow},
    {"DUP", underflow},
    {"1,EXC", underflow},
    {"POP", underflow},
    {"1,2,IF", underflow},
    {"1,2,LIMIT", underflow},
    {"SORT", underflow},
    {"1,2,3,SORT", underflow},
    {"1,2,-1,SORT", underflow},
    {"1,UNKN,SORT", underflow},
    {"1,-1,REV", underflow},
    {"1,3,REV", underflow},
    {"1,-1,AVG", underflow},
    {"1,INF,AVG", underflow},
    {"UNKN,AVG", underflow},
    {"1,PREDICT", underflow},
    {"1,2,PREDICT", underflow},
    {"1,1,300,5,PREDICT", "malformed predict arguments"},
    {"1,1,300,5,PREDICTSIGMA", "malformed predict arguments"},
    {"5,900,TREND", "malformed trend arguments"},
    {"900,TRENDNAN", "malformed trend arguments"},
};

void PrintTo(const failure_case &c, std::ostream *os) { *os << '"' << c.expr << '"'; }

class RpnCalcFailures : public ::testing::TestWithParam<failure_case> {};

TEST_P(RpnCalcFailures, SetMessageAndKeepOutput) {
    const failure_case &c = GetParam();
    calc_result r = eval(c.expr);
    EXPECT_EQ(r.rc, -1) << c.expr;
    EXPECT_EQ(r.error, c.message) << c.expr;
    // 42 is the filler eval writes before the evaluation.
    EXPECT_EQ(r.value, 42.0) << c.expr;  // the output element is untouched
}

INSTANTIATE_TEST_SUITE_P(Table, RpnCalcFailures, ::testing::ValuesIn(failure_cases),
                         case_name<failure_case>);

TEST(RpnCalc, NamesWithoutSeriesFailOnTheUpdatePath) {
    for (const char *expr : {"a,1,+", "PREV(a)", "1,a,TREND"}) {
        // The names do resolve, so parsing succeeds; eval attaches no series to the nodes, and
        // that is what the evaluator refuses.
        name_table names = default_names();
        calc_result r = eval(expr, 0, 0, nullptr, &names);
        EXPECT_EQ(r.rc, -1) << expr;
        EXPECT_EQ(r.error, "VDEF made it into rpn_calc... aborting") << expr;
    }
}

TEST(RpnCalc, EmptyAndUnknownOperatorArraysFail) {
    rpn_stack_t stack;
    rpnstack_init(&stack);
    double out = 42;
    rpn_node_t nodes[2] = {};
    nodes[0].op = OP_END;
    zyl_clear_error();
    // With no operator before the end marker the stack holds 0 values, which breaks the rule of
    // exactly one result just as a surplus does.
    EXPECT_EQ(rpn_calc(nodes, &stack, 0, &out, 0), -1);
    EXPECT_STREQ(zyl_get_error(), final_size);

    nodes[0].op = 99;  // as from a damaged stored area
    nodes[1].op = OP_END;
    // The error text is not cleared after the first failure, so this also shows that a new message
    // replaces the old one. The stack is reused after a failure as well.
    EXPECT_EQ(rpn_calc(nodes, &stack, 0, &out, 0), -1);
    EXPECT_STREQ(zyl_get_error(), "unknown RPN operator 99");
    EXPECT_EQ(out, 42);
    rpnstack_free(&stack);
}

TEST(RpnCalc, PositionOperators) {
    calc_result r = eval("TIME", 1234567890);
    EXPECT_EQ(r.value, 1234567890.0);
    // COUNT is the output index plus one: index 4 gives 5.
    r = eval("COUNT", 0, 4);
    EXPECT_EQ(r.value, 5.0);

    std::vector<double> out = {10, 20, 30};
    // PREV reads the element before the one being computed, out[1] = 20, and that becomes out[2].
    // At index 0 no such element exists and the result is unknown.
    r = eval("PREV", 0, 2, &out);
    EXPECT_EQ(r.value, 20.0);
    r = eval("PREV", 0, 0, &out);
    EXPECT_TRUE(std::isnan(r.value));

    // A running count built on the previous result.
    std::vector<double> running(4, 0.0);
    for (int i = 0; i < 4; ++i) {
        // At i = 0 PREV is unknown, UN gives 1 and IF takes the 0, so the result is 1. From then
        // on UN gives 0, IF takes PREV, and 1 is added.
        ASSERT_EQ(eval("PREV,UN,0,PREV,IF,1,+", 0, i, &running).rc, 0);
    }
    EXPECT_EQ(running, (std::vector<double>{1, 2, 3, 4}));

    // The clock may move on during the call, so NOW is checked to lie between two readings instead
    // of against one.
    double before = static_cast<double>(std::time(nullptr));
    r = eval("NOW");
    double after = static_cast<double>(std::time(nullptr));
    EXPECT_GE(r.value, before);
    EXPECT_LE(r.value, after);

    tz_scope tz("EST5");
    r = eval("LTIME", 1000000);
    // EST5 is five hours west of UTC all year, so local time is 5 * 3600 = 18000 s behind.
    EXPECT_EQ(r.value, 1000000.0 - 18000.0);
}

// ---------------------------------------------------------------------------
// The stack.

TEST(RpnStack, GrowsInBlocksAndIsKeptBetweenCalls) {
    // 150 values on the stack at once, then summed.
    std::string expr;
    for (int i = 1; i <= 150; ++i) expr += std::to_string(i) + ",";
    // 150 values need 149 additions. The last one carries no comma, and the sum is 150 * 151 / 2 =
    // 11325.
    for (int i = 1; i < 150; ++i) expr += i + 1 < 150 ? "+," : "+";
    node_ptr nodes(rpn_parse(nullptr, expr.c_str(), table_lookup));
    ASSERT_NE(nodes, nullptr);

    rpn_stack_t stack;
    rpnstack_init(&stack);
    EXPECT_EQ(stack.elements, nullptr);
    EXPECT_EQ(stack.capacity, 0);
    EXPECT_EQ(stack.growth, 100);

    sys_guard guard;
    // 0 lets every allocation succeed and only counts them. The expression was parsed before this
    // point, so its own allocations stay out of the count.
    install_failing_allocators(0);
    double out = 0;
    ASSERT_EQ(rpn_calc(nodes.get(), &stack, 0, &out, 0), 0) << zyl_get_error();
    EXPECT_EQ(out, 150.0 * 151.0 / 2.0);
    // The growth is 100 elements at a time, so 150 values take two enlargements, to 100 and then
    // to 200.
    EXPECT_EQ(stack.capacity, 200);
    EXPECT_EQ(alloc_calls, 2);  // one enlargement per block

    // The next evaluations reuse the array and allocate nothing.
    double *elements = stack.elements;
    node_ptr small(rpn_parse(nullptr, "1,2,+", table_lookup));
    // Parsing small went through the counting allocators too, so the counter is set back after it
    // and before the evaluations being measured.
    alloc_calls = 0;
    ASSERT_EQ(rpn_calc(nodes.get(), &stack, 0, &out, 0), 0);
    ASSERT_EQ(rpn_calc(small.get(), &stack, 0, &out, 0), 0);
    EXPECT_EQ(out, 3.0);
    EXPECT_EQ(alloc_calls, 0);
    // Even after the short expression the array keeps its address and size; it shrinks to nothing
    // only in rpnstack_free, which also resets the capacity.
    EXPECT_EQ(stack.elements, elements);
    EXPECT_EQ(stack.capacity, 200);

    rpnstack_free(&stack);
    EXPECT_EQ(stack.elements, nullptr);
    EXPECT_EQ(stack.capacity, 0);
}

TEST(RpnStack, FailedEnlargementIsAnOverflow) {
    std::string expr;
    for (int i = 0; i < 120; ++i) expr += "1,";
    for (int i = 1; i < 120; ++i) expr += i + 1 < 120 ? "+," : "+";
    node_ptr nodes(rpn_parse(nullptr, expr.c_str(), table_lookup));
    ASSERT_NE(nodes, nullptr);
    // 120 values need two enlargements. Failing the first leaves a capacity of 0, failing the
    // second leaves the 100 elements already gained.
    for (int fail_at : {1, 2}) {
        rpn_stack_t stack;
        rpnstack_init(&stack);
        double out = 42;
        {
            sys_guard guard;
            install_failing_allocators(fail_at);
            zyl_clear_error();
            EXPECT_EQ(rpn_calc(nodes.get(), &stack, 0, &out, 0), -1);
        }
        EXPECT_STREQ(zyl_get_error(), "RPN stack overflow");
        EXPECT_EQ(out, 42);
        EXPECT_EQ(stack.capacity, fail_at == 1 ? 0 : 100);  // what it holds still counts
        // Once memory is back the same stack works.
        ASSERT_EQ(rpn_calc(nodes.get(), &stack, 0, &out, 0), 0);
        // The evaluation just before ran with the real allocators on the very stack that had
        // overflowed, so a failure must leave elements and capacity consistent with each other.
        EXPECT_EQ(out, 120.0);
        rpnstack_free(&stack);
    }
}

// ---------------------------------------------------------------------------
// Evaluation over attached series, as the export and graph operations do.

// Evaluates expr at count positions, times t0, t0 + dt, ...; the reference
// to name a is column 0 of rows, b column 1, each row step seconds.
struct series_eval {
    // One value per position. After a failure error holds the message, and the positions from the
    // failing one on keep the -1 that run_series put there.
    std::vector<double> out;
    std::string error;
};

series_eval run_series(const char *expr, const std::vector<double> &rows, int64_t width,
                       int64_t step, int count, int64_t t0, int64_t dt) {
    // A heap copy of exactly the rows, so reads outside them are caught.
    std::vector<double> buf(rows);
    name_table names{{{"a", 0}, {"b", 1}}};
    node_ptr nodes(rpn_parse(&names, expr, table_lookup));
    series_eval r;
    if (!nodes) {
        r.error = "parse failed";
        return r;
    }
    for (rpn_node_t *n = nodes.get(); n->op != OP_END; ++n) {
        if (n->op != OP_VARIABLE && n->op != OP_PREV_NAMED) continue;
        // The index of a name is also its column, so the pointer starts at that column of the
        // first row, and series_width is the distance to the same column one row on. The nodes
        // point into buf, which has to live until the last evaluation.
        n->series = buf.data() + n->ds_index;
        n->series_width = width;
        n->series_step = step;
    }
    rpn_stack_t stack;
    rpnstack_init(&stack);
    r.out.assign(static_cast<size_t>(count), -1.0);
    for (int i = 0; i < count; ++i) {
        zyl_clear_error();
        // One stack and one node array serve all positions, as rpn_calc needs the earlier results
        // in out for PREV. The first failure ends the run.
        if (rpn_calc(nodes.get(), &stack, t0 + i * dt, r.out.data(), i) != 0) {
            r.error = zyl_get_error();
            break;
        }
    }
    rpnstack_free(&stack);
    return r;
}

std::vector<double> iota_rows(int n) {
    std::vector<double> v;
    for (int i = 0; i < n; ++i) v.push_back(i);
    return v;
}

void expect_series(const std::vector<double> &expected, const series_eval &r,
                   const std::string &what) {
    // These ASSERTs return from this helper only, so the test that called it goes on with its next
    // expression.
    ASSERT_EQ(r.error, "") << what;
    ASSERT_EQ(r.out.size(), expected.size()) << what;
    for (size_t i = 0; i < expected.size(); ++i)
        expect_value(expected[i], r.out[i], what + " at " + std::to_string(i));
}

// Time and row are tied by the series step: with 300 s rows and times 100, 200, 300, 400, the
// first three positions read row 0 and the fourth reads row 1. When the times advance by one step,
// each position reads the next row.
TEST(RpnSeries, ReferencesWalkTheirRows) {
    std::vector<double> rows = {0, 10, 20, 30, 40};
    expect_series({0, 10, 20, 30, 40}, run_series("a", rows, 1, 300, 5, 300, 300), "a");
    expect_series({dnan, 0, 10, 20, 30}, run_series("PREV(a)", rows, 1, 300, 5, 300, 300),
                  "PREV(a)");
    // MAX is unknown when either operand is, so position 0 is unknown; after it the larger value
    // is the current one, as the rows rise.
    expect_series({dnan, 10, 20, 30, 40}, run_series("a,PREV(a),MAX", rows, 1, 300, 5, 300, 300),
                  "a,PREV(a),MAX");

    // Output finer than the series: the row advances only on its own step.
    expect_series({0, 0, 0, 10, 10, 10, 20}, run_series("a", {0, 10, 20}, 1, 300, 7, 100, 100),
                  "finer output");

    // Two series interleaved in one buffer.
    std::vector<double> both;
    for (int i = 0; i < 4; ++i) {
        both.push_back(i);
        both.push_back(100.0 * i);
    }
    // A width of 2 makes each reference skip the other column. In row 2 a is 2 and b is 200, which
    // gives 198.
    expect_series({0, 99, 198, 297}, run_series("b,a,-", both, 2, 60, 4, 60, 60), "b,a,-");
}

TEST(RpnSeries, TrendAveragesTheRowsUpToTheCurrentOne) {
    std::vector<double> rows = {1, 2, 3, 4, 5, 6, 7, 8};
    // 900 s are three rows of 300 s. The first value comes at position 4, from rows 2, 3 and 4,
    // which hold 3, 4 and 5.
    expect_series({dnan, dnan, dnan, dnan, 4, 5, 6, 7},
                  run_series("a,900,TREND", rows, 1, 300, 8, 300, 300), "900 s");
    // Two rows, so the first value comes one position earlier: (3 + 4) / 2 = 3.5 at position 3.
    expect_series({dnan, dnan, dnan, 3.5, 4.5, 5.5, 6.5, 7.5},
                  run_series("a,600,TREND", rows, 1, 300, 8, 300, 300), "600 s");
    // A duration shorter than a step still takes in one row, so the result is the current value
    // from position 2 on.
    expect_series({dnan, dnan, 3, 4, 5, 6, 7, 8},
                  run_series("a,1,TREND", rows, 1, 300, 8, 300, 300), "1 s");
    expect_series(std::vector<double>(8, dnan),
                  run_series("a,UNKN,TREND", rows, 1, 300, 8, 300, 300), "unknown duration");

    std::vector<double> gappy = {1, 2, dnan, 4, 5, 6};
    // The unknown value in row 2 makes each window holding it unknown. Position 5 is the first
    // free of it: (4 + 5 + 6) / 3 = 5.
    expect_series({dnan, dnan, dnan, dnan, dnan, 5},
                  run_series("a,900,TREND", gappy, 1, 300, 6, 300, 300), "TREND with a gap");
    // TRENDNAN averages what is known, so position 4 already gives (4 + 5) / 2 = 4.5. It needs as
    // many rows behind it as TREND does, and a window without one known value stays unknown.
    expect_series({dnan, dnan, dnan, dnan, 4.5, 5},
                  run_series("a,900,TRENDNAN", gappy, 1, 300, 6, 300, 300), "TRENDNAN with a gap");
    expect_series(std::vector<double>(6, dnan),
                  run_series("a,300,TRENDNAN", std::vector<double>(6, dnan), 1, 300, 6, 300, 300),
                  "TRENDNAN of nothing known");
}

TEST(RpnSeries, PredictOverShiftedWindows) {
    // Each value equals its row number, so the expected means can be read as row numbers. Row 0
    // does not enter a window: position 3 could reach rows 1 and 0, but its result is 1.
    std::vector<double> rows = iota_rows(10);
    // Shifts 600 and 1200 s, window 300 s: rows 2..3 and 4..5 back.
    expect_series({dnan, dnan, dnan, 1, 1.5, 2, 2.5, 3.5, 4.5, 5.5},
                  run_series("600,1200,2,300,a,PREDICT", rows, 1, 300, 10, 300, 300), "PREDICT");
    // Sample deviations, dividing by n - 1, of consecutive whole numbers: for 1 and 2 it is
    // sqrt(0.5), for 1 to 3 it is 1, for 1 to 4 it is sqrt(5 / 3). A single value, as at position
    // 3, has no deviation and gives unknown.
    const double s2 = std::sqrt(0.5), s4 = std::sqrt(5.0 / 3.0);
    expect_series({dnan, dnan, dnan, dnan, s2, 1, s4, s4, s4, s4},
                  run_series("600,1200,2,300,a,PREDICTSIGMA", rows, 1, 300, 10, 300, 300),
                  "PREDICTSIGMA");
    // Multiplier form: shifts 0, 300 and 600 s; shift 0 is the current row.
    expect_series({dnan, 1, 1.5, 2, 3, 4, 5, 6, 7, 8},
                  run_series("300,-3,0,a,PREDICT", rows, 1, 300, 10, 300, 300), "multiplier");
    // Unknown values are left out.
    std::vector<double> gappy = {0, 1, 2, dnan, 4, 5};
    // At position 3 the current row is unknown, so rows 2 and 1 give 1.5; at position 4 rows 4 and
    // 2 give 3.
    expect_series({dnan, 1, 1.5, 1.5, 3, 4.5},
                  run_series("300,-3,0,a,PREDICT", gappy, 1, 300, 6, 300, 300), "gap");

    // Exactly n + 3 values (4 in the multiplier form) are replaced by one.
    expect_series(std::vector<double>(3, 5),
                  run_series("5,0,600,2,300,a,PREDICT,POP", rows, 1, 300, 3, 300, 300), "n+3");
    // The 5 lies below the operands. POP removes the one result, so a 5 left alone shows that
    // PREDICT took exactly 300, -2, 0 and a.
    expect_series(std::vector<double>(3, 5),
                  run_series("5,300,-2,0,a,PREDICT,POP", rows, 1, 300, 3, 300, 300), "4");
    // A count of 0 still uses up the count, the window and the reference, and pushes one result
    // for POP to remove.
    expect_series(std::vector<double>(3, 5),
                  run_series("5,0,300,a,PREDICT,POP", rows, 1, 300, 3, 300, 300), "no shifts");
}

TEST(RpnSeries, PredictFailures) {
    std::vector<double> rows = iota_rows(4);
    // The count is checked against what is on the stack: "1,5,300,a" promises five shifts and
    // holds one. The series operand has to be a direct reference, so the sum "a,1,+" is refused
    // even though a series went into it.
    const failure_case cases[] = {
        {"-300,1,300,a,PREDICT", "negative shift step not allowed: -300"},
        {"-300,-2,0,a,PREDICTSIGMA", "negative shift step not allowed: -300"},
        {"1,5,300,a,PREDICT", underflow},
        {"1,UNKN,300,a,PREDICT", underflow},
        {"1,1,UNKN,a,PREDICT", underflow},
        {"-2,0,a,PREDICT", underflow},
        {"1,1,300,7,PREDICT", "malformed predict arguments"},
        {"a,1,+,900,TREND", "malformed trend arguments"},
    };
    for (const auto &c : cases) {
        series_eval r = run_series(c.expr, rows, 1, 300, 4, 300, 300);
        EXPECT_EQ(r.error, c.message) << c.expr;
        // -1 is the filler of run_series, so the failing position was not written.
        EXPECT_EQ(r.out[0], -1.0) << c.expr;
    }
}

// Inputs on which the evaluator once faulted (found by fuzzing); each must
// finish at once with its result.
TEST(RpnSeries, FuzzRegressions) {
    const struct {
        const char *expr;
        // Shift 0 with a 300 s window covers the current row and the one before, again without row
        // 0: position 2 gives (2 + 1) / 2 = 1.5. The huge repeat count leaves the mean as it is,
        // and the deviation of 1 and 2 in equal numbers comes to 0.5. At position 1 one value
        // repeated gives 0.
        std::vector<double> expected;  // per position, when no message
        const char *message;
    } cases[] = {
        // Multiplier 0 with a count of 2^31: each identical shift was walked.
        {"0,-2147483648,300,a,PREDICT", {dnan, 1, 1.5, 2.5}, ""},
        {"0,-2147483648,300,a,PREDICTSIGMA", {dnan, 0, 0.5, 0.5}, ""},
        // As found: an infinite count, left 3 values deep.
        {"86400,a,00,-71e308,18,a,PREDICT", {}, "RPN final stack size != 1"},
    };
    for (const auto &c : cases) {
        series_eval r = run_series(c.expr, iota_rows(4), 1, 300, 4, 300, 300);
        if (c.message[0] != '\0') {
            EXPECT_EQ(r.error, c.message) << c.expr;
        } else {
            expect_series(c.expected, r, c.expr);
        }
    }
}

// The multiplier form counts a window once per shift, also where shifts
// under a step fall on the same rows and are counted together.
TEST(RpnSeries, PredictMultiplierFormEqualsItsShifts) {
    // A pair m,-n stands for the shifts 0, m, 2m up to (n - 1)m: 450,-4 is 0, 450, 900 and 1350.
    // The mean hardly shows how often a window was counted, but the deviation does, as it divides
    // by the number of values less one.
    const struct {
        const char *multiplier;
        const char *shifts;
    } cases[] = {
        {"0,-3,300,a,PREDICT", "0,0,0,3,300,a,PREDICT"},
        {"0,-3,300,a,PREDICTSIGMA", "0,0,0,3,300,a,PREDICTSIGMA"},
        {"100,-7,300,a,PREDICT", "0,100,200,300,400,500,600,7,300,a,PREDICT"},
        {"100,-7,0,a,PREDICTSIGMA", "0,100,200,300,400,500,600,7,0,a,PREDICTSIGMA"},
        {"0.4,-6,300,a,PREDICTSIGMA", "0,0.4,0.8,1.2,1.6,2,6,300,a,PREDICTSIGMA"},
        {"450,-4,600,a,PREDICTSIGMA", "0,450,900,1350,4,600,a,PREDICTSIGMA"},
    };
    // The values have no pattern and one is unknown, so a window counted too often or off by a row
    // changes the result.
    std::vector<double> rows = {3, 1, 4, 1, 5, dnan, 2, 6, 5, 3, 5, 8};
    for (const auto &c : cases) {
        series_eval shifts = run_series(c.shifts, rows, 1, 300, 12, 300, 300);
        expect_series(shifts.out, run_series(c.multiplier, rows, 1, 300, 12, 300, 300),
                      c.multiplier);
    }
}

// ---------------------------------------------------------------------------
// Helpers of the evaluator.

TEST(RpnCompareDouble, OrdersNumbersAndTiesNan) {
    // Takes pointers, in the form of a comparison function for qsort. A NaN on either side ties
    // with anything.
    const struct {
        double a, b;
        int expected;
    } cases[] = {{1, 2, -1}, {2, 1, 1}, {1, 1, 0}, {-dinf, 0, -1}, {dnan, 1, 0}, {1, dnan, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(rpn_compare_double(&c.a, &c.b), c.expected) << c.a << " " << c.b;
}

TEST(Tzoffset, OffsetsOfFixedAndSeasonalZones) {
    // In POSIX zone texts the sign is the offset to the west, so "-5:30" lies east and gives
    // +19800. Two cases put local time and UTC in different years, where subtracting the days of
    // the year alone would be off by about a year.
    const struct {
        const char *tz;
        time_t t;
        int expected;
    } cases[] = {
        {"EST5", 0, -18000},
        {"EST5", 1718000000, -18000},  // June
        {"EST5", 1704083400, -18000},  // 31 December 23:30 local, 1 January in UTC
        {"UTC0", 1704083400, 0},
        {"<+0530>-5:30", 1704052800, 19800},  // 1 January 01:30 local, 31 December in UTC
        {"<-10>10", 1704085200, -36000},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1704067200, 3600},  // January
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1719792000, 7200},  // July
    };
    for (const auto &c : cases) {
        // The zone has to be in force before tzoffset runs, and the scope restores the old one
        // before the next case.
        tz_scope tz(c.tz);
        EXPECT_EQ(tzoffset(c.t), c.expected) << c.tz << " at " << c.t;
    }
}

// ---------------------------------------------------------------------------
// The compact form.

// A database image with data sources a, c, d, b (indices 0..3).
struct test_db {
    stat_head_t head{};
    ds_def_t defs[4]{};
    zyl_t db{};
    // db points at the members head and defs of the same object, so a test_db must not be copied
    // or moved: the copy would still refer to the original.
    test_db() {
        const char *names[] = {"a", "c", "d", "b"};
        head.ds_count = 4;
        // Data source 2, d, is the COMPUTE one. It has a and c before it and b behind it, which
        // the definition checks need to tell earlier sources from later ones.
        for (int i = 0; i < 4; ++i) {
            std::strcpy(defs[i].name, names[i]);
            std::strcpy(defs[i].type, i == 2 ? "COMPUTE" : "GAUGE");
        }
        db.stat_head = &head;
        db.ds_def = defs;
    }
    const rpn_compact_t *area(int i) const {
        // A COMPUTE source keeps its expression in the params bytes, read here as an array of
        // compact entries.
        return reinterpret_cast<const rpn_compact_t *>(defs[i].params);
    }
};

struct stored {
    int rc = -1;
    compact_ptr entries;
    short count = 0;
    std::string text;
    std::string error;
};

// Parses expr against the names in t, compacts it and renders the result back to text. rc stays -1
// when the parse fails, so a caller that expects a refusal should check error as well.
stored store(test_db &t, const std::string &expr) {
    stored s;
    node_ptr nodes(rpn_parse(&t.db, expr.c_str(), lookup_DS));
    if (!nodes) {
        s.error = "parse failed";
        return s;
    }
    rpn_compact_t *entries = nullptr;
    zyl_clear_error();
    s.rc = rpn_compact(nodes.get(), &entries, &s.count);
    s.error = zyl_get_error();
    // Ownership is taken before rc is looked at, so the entries are freed on any path, and the
    // tests can check that a refusal left the pointer null.
    s.entries.reset(entries);
    if (s.rc == 0) {
        char *text = nullptr;
        rpn_compact2str(entries, t.defs, &text);
        if (text != nullptr) s.text = text;
        std::free(text);
    }
    return s;
}

TEST(LookupDS, FindsExactNamesOnly) {
    test_db t;
    zyl_clear_error();
    EXPECT_EQ(lookup_DS(&t.db, "a"), 0);
    EXPECT_EQ(lookup_DS(&t.db, "b"), 3);
    EXPECT_EQ(lookup_DS(&t.db, "B"), -1);
    EXPECT_EQ(lookup_DS(&t.db, "ab"), -1);
    EXPECT_EQ(lookup_DS(&t.db, ""), -1);
    // A 19-character name is found whole, while the same name with one more character is not, so
    // the comparison may not stop after the stored name's length.
    std::strcpy(t.defs[1].name, "nineteen_characters");
    EXPECT_EQ(lookup_DS(&t.db, "nineteen_characters"), 1);
    EXPECT_EQ(lookup_DS(&t.db, "nineteen_charactersX"), -1);
    t.head.ds_count = 2;  // only the first ds_count names count
    EXPECT_EQ(lookup_DS(&t.db, "b"), -1);
    // A miss is reported through -1 alone; the misses above left the error text empty.
    EXPECT_STREQ(zyl_get_error(), "");
}

TEST(RpnCompact, RendersWhatItStores) {
    const struct {
        // Constants are rounded down, not toward zero: 2.5 is stored as 2, but -2.1 as -3. The
        // rendered text therefore need not equal the one given, as 1e3 coming back as 1000 also
        // shows.
        const char *expr, *text;
    } cases[] = {
        {"a,b,+,2,*", "a,b,+,2,*"},
        {"a,1e3,*", "a,1000,*"},
        {"a,2.5,*", "a,2,*"},
        {"a,-2.1,*", "a,-3,*"},
        {"a,32767,+", "a,32767,+"},
        {"a,32767.9,+", "a,32767,+"},
        {"-32768,a,+", "-32768,a,+"},
        {"PREV(b),a,-", "PREV(b),a,-"},
        {"a,b,LT,a,b,IF,UNKN,ADDNAN,NEGINF,MAX", "a,b,LT,a,b,IF,UNKN,ADDNAN,NEGINF,MAX"},
    };
    for (const auto &c : cases) {
        test_db t;
        stored s = store(t, c.expr);
        ASSERT_EQ(s.rc, 0) << c.expr << ": " << s.error;
        EXPECT_EQ(s.text, c.text) << c.expr;
    }
}

TEST(RpnCompact, EveryKeywordRoundTrips) {
    for (const auto &[kw, op] : all_keywords) {
        test_db t;
        // The expressions are stored and rendered but not evaluated, so it does not matter that
        // most keywords would lack operands here.
        stored s = store(t, std::string("a,") + kw);
        ASSERT_EQ(s.rc, 0) << kw;
        EXPECT_EQ(s.text, std::string("a,") + kw);
    }
}

TEST(RpnCompact, EntryLayoutAndExpansion) {
    test_db t;
    stored s = store(t, "a,b,+,-7,*");
    ASSERT_EQ(s.rc, 0);
    // Five nodes and the end marker, which counts as an entry.
    ASSERT_EQ(s.count, 6);
    const rpn_compact_t *e = s.entries.get();
    EXPECT_EQ(e[0].op, OP_VARIABLE);
    EXPECT_EQ(e[0].arg, 0);
    EXPECT_EQ(e[1].op, OP_VARIABLE);
    EXPECT_EQ(e[1].arg, 3);
    EXPECT_EQ(e[2].op, OP_ADD);
    // Entries without an operand hold 0 in arg, and pad is 0 throughout, so the same expression
    // gives the same bytes.
    EXPECT_EQ(e[2].arg, 0);
    EXPECT_EQ(e[3].op, OP_NUMBER);
    EXPECT_EQ(e[3].arg, -7);
    EXPECT_EQ(e[5].op, OP_END);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(e[i].pad, 0);

    node_ptr nodes(rpn_expand(e));
    ASSERT_NE(nodes, nullptr);
    EXPECT_EQ(describe(nodes.get()), "VAR(0) VAR(3) ADD NUM(-7) MUL");
    // The compact form has no place for series, so expanded nodes start without any; a caller that
    // wants them has to attach them.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(nodes.get()[i].series, nullptr);
        EXPECT_EQ(nodes.get()[i].series_width, 0);
        EXPECT_EQ(nodes.get()[i].series_step, 0);
    }
}

TEST(RpnCompact, TwentyEntriesAtMost) {
    std::string nineteen = "a";
    // One name and nine times two nodes make 19, and the end marker fills the 20th entry. Adding
    // DUP would need 21.
    for (int i = 0; i < 9; ++i) nineteen += ",1,+";
    test_db t;
    stored s = store(t, nineteen);
    ASSERT_EQ(s.rc, 0) << s.error;
    EXPECT_EQ(s.count, 20);
    EXPECT_EQ(s.text, nineteen);

    stored over = store(t, nineteen + ",DUP");
    EXPECT_EQ(over.rc, -1);
    EXPECT_EQ(over.error, "Maximum 20 RPN nodes permitted");
    EXPECT_EQ(over.entries, nullptr);
}

TEST(RpnCompact, ConstantsAre16BitIntegers) {
    const char *range = "constants must be integers in the interval (-32768, 32767)";
    const struct {
        const char *constant;
        bool ok;
    } cases[] = {
        {"32767", true},  {"-32768", true},  {"32767.9", true},
        {"32768", false}, {"-32769", false}, {"-32768.5", false},
        {"1e9", false},   {"NAN", false},    {"INF", false},
    };
    for (const auto &c : cases) {
        test_db t;
        // The constant stands first because a number is recognised by the comma behind it; at the
        // end of the text it would be looked up as a name.
        stored s = store(t, std::string(c.constant) + ",a,+");
        EXPECT_EQ(s.rc, c.ok ? 0 : -1) << c.constant;
        EXPECT_EQ(s.error, c.ok ? "" : range) << c.constant;
        if (!c.ok) {
            EXPECT_EQ(s.entries, nullptr) << c.constant;
        }
    }
}

TEST(RpnCompact2str, ShowsCurrentNamesAndDamagedAreas) {
    test_db t;
    stored s = store(t, "a,b,+");
    ASSERT_EQ(s.rc, 0);
    // Entries hold indices, not names, so renaming a data source changes the text without touching
    // the stored expression.
    std::strcpy(t.defs[0].name, "renamed");
    char *text = nullptr;
    rpn_compact2str(s.entries.get(), t.defs, &text);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "renamed,b,+");
    std::free(text);

    // A stored area without its end marker stops at the area's end.
    std::vector<rpn_compact_t> full(ZYL_RPN_MAX_COMPACT);
    std::string expected;
    for (int i = 0; i < ZYL_RPN_MAX_COMPACT; ++i) {
        full[i] = rpn_compact_t{OP_NUMBER, 0, static_cast<int16_t>(i)};
        expected += (i ? "," : "") + std::to_string(i);
    }
    rpn_compact2str(full.data(), t.defs, &text);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), expected);
    std::free(text);
    node_ptr nodes(rpn_expand(full.data()));
    ASSERT_NE(nodes, nullptr);
    EXPECT_EQ(nodes.get()[ZYL_RPN_MAX_COMPACT - 1].constant, 19.0);
    // The expansion is one node longer than the area and adds the end marker the area lacks, so a
    // walk over the nodes still stops.
    EXPECT_EQ(nodes.get()[ZYL_RPN_MAX_COMPACT].op, OP_END);

    // Only the end marker: empty text.
    rpn_compact_t end[1] = {{OP_END, 0, 0}};
    rpn_compact2str(end, t.defs, &text);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
    std::free(text);

    // Indices a file should not hold, and an unknown operator.
    rpn_compact_t odd[] = {{OP_VARIABLE, 0, 7}, {OP_VARIABLE, 0, -1},  {OP_PREV_NAMED, 0, 9},
                           {99, 0, 0},          {OP_PREV_NAMED, 0, 1}, {OP_END, 0, 0}};
    // With a count of 4 the valid indices are 0 to 3. 7, -1 and 9 are shown as numbers instead of
    // reading names outside the array, and the entry for c after them is still rendered.
    rpn_compact2str_n(odd, t.defs, 4, &text);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "ds[7],ds[-1],PREV(ds[9]),?99,PREV(c)");
    std::free(text);
}

TEST(Addop2str, AppendsOnlyTheWantedOp) {
    // A null text with length 0 is the empty starting state. addop2str enlarges the text itself,
    // so the caller passes the same two variables again and frees the text once at the end.
    char *text = nullptr;
    short length = 0;
    EXPECT_EQ(addop2str(OP_ADD, OP_SUB, "-", &text, &length), 0);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(addop2str(OP_LIMIT, OP_LIMIT, "LIMIT", &text, &length), 1);
    ASSERT_NE(text, nullptr);
    // The length leaves out the terminating zero; it is where the next piece is appended.
    EXPECT_EQ(length, 5);
    EXPECT_STREQ(text, "LIMIT");
    EXPECT_EQ(addop2str(OP_ADD, OP_ADD, "+", &text, &length), 1);
    EXPECT_STREQ(text, "LIMIT+");
    std::free(text);
}

TEST(RpnCompact, AllocationFailures) {
    test_db t;
    stored s = store(t, "a,b,+");
    ASSERT_EQ(s.rc, 0);
    // Both the stored entries and the nodes are made before the failing allocators go in, so the
    // failures hit only the calls being tested.
    node_ptr nodes(rpn_parse(&t.db, "a,b,+", lookup_DS));
    {
        sys_guard guard;
        install_failing_allocators(1);
        zyl_clear_error();
        EXPECT_EQ(rpn_expand(s.entries.get()), nullptr);
        EXPECT_STREQ(zyl_get_error(), "failed allocating rpnp array");

        // Installing again restarts the count. Without it the counter would be past 1 already and
        // the next allocation would succeed.
        install_failing_allocators(1);
        rpn_compact_t *entries = nullptr;
        short count = 0;
        EXPECT_EQ(rpn_compact(nodes.get(), &entries, &count), -1);
        EXPECT_EQ(entries, nullptr);
        EXPECT_STRNE(zyl_get_error(), "");

        char *text = nullptr;
        short length = 0;
        install_failing_allocators(1);
        EXPECT_EQ(addop2str(OP_ADD, OP_ADD, "+", &text, &length), -1);
        EXPECT_STREQ(zyl_get_error(), "failed to alloc memory in addop2str");
        EXPECT_EQ(text, nullptr);
    }
    // Each of the first four allocations fails in turn, so the rendering is cut off at different
    // points, and a text begun before the failure must not be handed out.
    for (int fail_at = 1; fail_at <= 4; ++fail_at) {
        // A non-null filler that is not to be dereferenced: finding null afterwards proves that
        // the function set the pointer itself.
        char *text = reinterpret_cast<char *>(1);
        {
            sys_guard guard;
            install_failing_allocators(fail_at);
            zyl_clear_error();
            rpn_compact2str(s.entries.get(), t.defs, &text);
        }
        EXPECT_EQ(text, nullptr) << fail_at;
        EXPECT_STREQ(zyl_get_error(), "failed to alloc memory in addop2str") << fail_at;
    }
}

// ---------------------------------------------------------------------------
// COMPUTE definitions.

TEST(ParseCDEFDS, StoresTheCompactForm) {
    test_db t;
    // Fills the area with a byte other than 0, so the zeros found behind the end marker must have
    // been written by the call.
    std::memset(t.defs[2].params, 0xAB, sizeof t.defs[2].params);
    zyl_clear_error();
    parseCDEF_DS("a,c,+,2,*", &t.db, 2);
    EXPECT_STREQ(zyl_get_error(), "");
    node_ptr nodes(rpn_expand(t.area(2)));
    ASSERT_NE(nodes, nullptr);
    EXPECT_EQ(describe(nodes.get()), "VAR(0) VAR(1) ADD NUM(2) MUL");
    char *text = nullptr;
    rpn_compact2str(t.area(2), t.defs, &text);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "a,c,+,2,*");
    std::free(text);
    // Behind the end marker the area is cleared.
    const auto *bytes = reinterpret_cast<const unsigned char *>(t.defs[2].params);
    // Five nodes and the end marker take six entries, so the check starts at the seventh and runs
    // to the end of params.
    for (size_t i = 6 * sizeof(rpn_compact_t); i < sizeof t.defs[2].params; ++i)
        EXPECT_EQ(bytes[i], 0) << i;
}

TEST(ParseCDEFDS, RefusalsLeaveTheAreaUnchanged) {
    const char *ops = "operators time, ltime, prev and count not supported with DS COMPUTE";
    std::string nineteen = "a";
    for (int i = 0; i < 9; ++i) nineteen += ",1,+";
    const struct {
        std::string def;
        int ds_idx;
        const char *message;
    } cases[] = {
        {"a,zz,+", 2, "failed to parse computed data source"},
        {"", 2, "failed to parse computed data source"},
        {"a,c,+;", 2, "failed to parse computed data source"},
        {"a,TIME,+", 2, ops},
        {"a,LTIME,+", 2, ops},
        {"PREV,a,+", 2, ops},
        {"COUNT,a,+", 2, ops},
        {"a,PREV(c),+", 2, "PREV(c) is not supported with DS COMPUTE"},
        {"a,d,+", 2, "computed data source 'd' refers to itself"},
        {"a,b,+", 2, "computed data source 'd' refers to 'b', which is defined after it"},
        {nineteen + ",DUP", 2, "Maximum 20 RPN nodes permitted"},
        {"40000,a,+", 2, "constants must be integers in the interval (-32768, 32767)"},
    };
    for (const auto &c : cases) {
        test_db t;
        std::memset(t.defs[c.ds_idx].params, 0xAB, sizeof t.defs[c.ds_idx].params);
        // The whole definition is copied, name and type included, and compared byte by byte
        // afterwards, so a refusal may not even write part of the area before it finds the fault.
        ds_def_t before = t.defs[c.ds_idx];
        zyl_clear_error();
        parseCDEF_DS(c.def.c_str(), &t.db, c.ds_idx);
        EXPECT_STREQ(zyl_get_error(), c.message) << c.def;
        EXPECT_EQ(std::memcmp(&before, &t.defs[c.ds_idx], sizeof before), 0) << c.def;
    }

    // A fresh image, as the others belonged to the loop. 19 nodes and the end marker use up the
    // limit of 20 entries, one node less than the refused case above.
    test_db t;
    zyl_clear_error();
    parseCDEF_DS(nineteen.c_str(), &t.db, 2);  // the longest accepted
    EXPECT_STREQ(zyl_get_error(), "");
}

}  // namespace
