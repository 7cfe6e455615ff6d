// The RPN expression language: the parser that turns "a,b,+" into nodes,
// the evaluator that runs them on a reusable stack, and the 4-byte compact
// form a COMPUTE data source keeps in its 80-byte parameter area.
// Numbers are read with a private "C" locale object: the process locale is
// never switched, so other threads and callers keep theirs.
#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <limits>

#include "core/error.h"
#include "core/sys.h"
#include "rpn/rpn.h"

using zyl::sys;

namespace {

// Turns expression text into a node array ended by OP_END, which is then either evaluated or
// packed into stored entries that can be expanded to nodes or rendered as text again. The
// evaluator runs the whole array once per output position, with its operands on a stack the caller
// owns and reuses. Reference nodes carry a pointer that moves along their series from call to
// call, so one array must be run through the positions in ascending order. The TREND and PREDICT
// families read the reference node beside them as well as the stack, which makes the order of
// nodes matter, not just that of values.
static_assert(sizeof(rpn_compact_t) == 4, "stored RPN entries are 4 bytes");
// 20 entries of 4 bytes fill the 80 bytes exactly. parseCDEF_DS copies up to that many entries
// into params and the readers walk as many, so a mismatch would run past the field.
static_assert(sizeof(rpn_compact_t) * ZYL_RPN_MAX_COMPACT == sizeof(ds_def_t::params),
              "the compact area is the whole parameter area");

// Name buffers are one byte longer for the NUL. A longer run of name characters is cut here, and
// parse then finds a character that is neither a comma nor the end and refuses the text.
constexpr size_t max_name_len = 255;  // longest name token
constexpr int64_t stack_growth = 100;
// The range of the int16_t arg field, which holds constants and data-source indexes alike.
constexpr int compact_min = -32768;
constexpr int compact_max = 32767;

struct keyword {
    const char *text;
    int op;
};

// Tried before PREV(name), in this order.
constexpr keyword first_keywords[] = {
    {"+", OP_ADD},       {"-", OP_SUB},     {"*", OP_MUL},         {"/", OP_DIV},
    {"%", OP_MOD},       {"SIN", OP_SIN},   {"COS", OP_COS},       {"LOG", OP_LOG},
    {"FLOOR", OP_FLOOR}, {"CEIL", OP_CEIL}, {"EXP", OP_EXP},       {"DUP", OP_DUP},
    {"EXC", OP_EXC},     {"POP", OP_POP},   {"LTIME", OP_LTIME},   {"LT", OP_LT},
    {"LE", OP_LE},       {"GT", OP_GT},     {"GE", OP_GE},         {"EQ", OP_EQ},
    {"IF", OP_IF},       {"MIN", OP_MIN},   {"MAX", OP_MAX},       {"LIMIT", OP_LIMIT},
    {"UNKN", OP_UNKN},   {"UN", OP_UN},     {"NEGINF", OP_NEGINF}, {"NE", OP_NE},
    {"COUNT", OP_COUNT},
};

// Tried after PREV(name), in this order.
constexpr keyword later_keywords[] = {
    {"PREV", OP_PREV},       {"INF", OP_INF},
    {"ISINF", OP_ISINF},     {"NOW", OP_NOW},
    {"TIME", OP_TIME},       {"ATAN2", OP_ATAN2},
    {"ATAN", OP_ATAN},       {"SQRT", OP_SQRT},
    {"SORT", OP_SORT},       {"REV", OP_REV},
    {"TREND", OP_TREND},     {"TRENDNAN", OP_TRENDNAN},
    {"PREDICT", OP_PREDICT}, {"PREDICTSIGMA", OP_PREDICTSIGMA},
    {"RAD2DEG", OP_RAD2DEG}, {"DEG2RAD", OP_DEG2RAD},
    {"AVG", OP_AVG},         {"ABS", OP_ABS},
    {"ADDNAN", OP_ADDNAN},
};

// The text of an operator for rendering; nullptr for OP_NUMBER,
// OP_VARIABLE, OP_PREV_NAMED, OP_END and unknown codes.
const char *op_keyword(int op) noexcept {
    for (const auto &k : first_keywords)
        if (k.op == op) return k.text;
    for (const auto &k : later_keywords)
        if (k.op == op) return k.text;
    return nullptr;
}

// Plain ASCII ranges, so the result does not depend on a locale. A dot or a blank ends a name.
bool is_name_char(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

bool at_token_end(const char *p) noexcept { return *p == ',' || *p == '\0'; }

size_t name_run(const char *p) noexcept {
    size_t n = 0;
    while (n < max_name_len && is_name_char(p[n])) ++n;
    return n;
}

// Length of kw when p starts with it as a whole token, else 0.
size_t match_keyword(const char *p, const char *kw) noexcept {
    // The token-end test is what tells UN from UNKN: in "UNKN," the first two characters match UN,
    // but the next one is K, so the result is 0. Reading p[n] is within the text because n
    // characters have just matched.
    size_t n = std::strlen(kw);
    return (std::strncmp(p, kw, n) == 0 && at_token_end(p + n)) ? n : 0;
}

// Returns the length of the first match and sets *op; when nothing matches, *op keeps its value.
size_t match_keywords(const char *p, const keyword *list, size_t count, int *op) noexcept {
    for (size_t i = 0; i < count; ++i) {
        size_t n = match_keyword(p, list[i].text);
        if (n > 0) {
            *op = list[i].op;
            return n;
        }
    }
    return 0;
}

// A "C" locale object made once; (locale_t)0 if it could not be made.
locale_t c_numeric_locale() noexcept {
    // The first call initialises the static, which the language makes safe between threads, and
    // the object is kept for the life of the process. A failed creation is kept too, and parse
    // then refuses every text.
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return loc;
}

using lookup_fn = long (*)(void *key_hash, const char *name);

// Reads one token at p into node; its length, or 0 when no form matches or
// a name is unknown.
size_t read_token(const char *p, rpn_node_t *node, void *key_hash, lookup_fn lookup,
                  locale_t loc) noexcept {
    // A number counts only when a comma follows it; the conversion is the
    // standard one: leading blanks, sign, decimal or hex, inf and nan.
    char *end = nullptr;
    double value = strtod_l(p, &end, loc);
    // Numbers are tried before keywords, so "INF," becomes an OP_NUMBER holding infinity, and
    // OP_INF arises only where INF ends the text. A final "10" without a comma fails this test and
    // goes on to be looked up as a name, while "10," is read as a number.
    if (end != p && *end == ',') {
        node->op = OP_NUMBER;
        node->constant = value;
        return static_cast<size_t>(end - p);
    }

    size_t n = match_keywords(p, first_keywords, std::size(first_keywords), &node->op);
    if (n > 0) return n;

    if (std::strncmp(p, "PREV(", 5) == 0) {
        size_t len = name_run(p + 5);
        // For "PREV(ab)" len is 2: the bracket is at index 7, the token must end at index 8, and
        // the length returned is 2 + 6 = 8. Anything else falls through to the later forms.
        if (len > 0 && p[5 + len] == ')' && at_token_end(p + 6 + len)) {
            char name[max_name_len + 1];
            std::memcpy(name, p + 5, len);
            name[len] = '\0';
            // Without a lookup function every name is unknown. The 0 returned for an unknown name
            // makes parse give up on the whole text.
            long idx = lookup != nullptr ? lookup(key_hash, name) : -1;
            if (idx < 0) return 0;
            node->op = OP_PREV_NAMED;
            node->ds_index = idx;
            return len + 6;
        }
    }

    n = match_keywords(p, later_keywords, std::size(later_keywords), &node->op);
    if (n > 0) return n;

    // Names come last, so a series whose name equals a keyword cannot be referenced: the keyword
    // has matched already.
    size_t len = name_run(p);
    if (len == 0) return 0;
    char name[max_name_len + 1];
    std::memcpy(name, p, len);
    name[len] = '\0';
    long idx = lookup != nullptr ? lookup(key_hash, name) : -1;
    if (idx < 0) return 0;
    node->op = OP_VARIABLE;
    node->ds_index = idx;
    return len;
}

rpn_node_t *parse(void *key_hash, const char *expr, lookup_fn lookup) noexcept {
    if (expr == nullptr || *expr == '\0') return nullptr;
    locale_t loc = c_numeric_locale();
    if (loc == static_cast<locale_t>(0)) return nullptr;

    zyl::c_ptr<rpn_node_t> nodes;
    size_t count = 0;
    const char *p = expr;
    // One trailing comma is accepted: after "a,b,+," the pointer stands on the NUL and the loop
    // ends. An empty token in the middle, as in "a,,b", matches no form and fails the parse.
    while (*p != '\0') {
        // Room for this token and the end marker.
        auto *grown =
            static_cast<rpn_node_t *>(sys.realloc(nodes.get(), (count + 2) * sizeof(rpn_node_t)));
        // A failed realloc leaves the old block alive, and the holder still owns and frees it.
        if (grown == nullptr) return nullptr;
        (void)nodes.release();
        // realloc has already dealt with the old block, so the holder had to let go of it first;
        // resetting it while it still held that pointer would free the block twice.
        nodes.reset(grown);
        rpn_node_t *node = &grown[count];
        // realloc does not clear new memory. Zero here also means no series, so has_series is
        // false until a caller attaches one.
        std::memset(node, 0, sizeof *node);
        size_t len = read_token(p, node, key_hash, lookup, loc);
        if (len == 0) return nullptr;
        p += len;
        if (*p == ',') {
            ++p;
        } else if (*p != '\0') {
            return nullptr;
        }
        ++count;
    }
    // The text was not empty, so the loop ran at least once and its last realloc left this slot
    // free.
    rpn_node_t *last = &nodes.get()[count];
    std::memset(last, 0, sizeof *last);
    last->op = OP_END;
    return nodes.release();
}

// ---------------------------------------------------------------------------
// Evaluation.

bool has_series(const rpn_node_t &n) noexcept {
    // A step of 0 cannot be attached: the advance rule divides by it.
    return n.series != nullptr && n.series_width > 0 && n.series_step > 0;
}

// The row whose value the reference node pushed for this position: it has
// already advanced past it when eval_time falls on its step.
const double *pushed_row(const rpn_node_t &n, int64_t eval_time) noexcept {
    const double *row = n.series;
    // Valid only after the reference node has run in the current pass. With a step of 300 and a
    // width of 2, at eval_time 600 the pointer has moved on by 2 and is taken back by 2; at 700 it
    // has not moved and stays. PREV(name) pushed the row before that, hence the second step back.
    if (eval_time % n.series_step == 0) row -= n.series_width;
    if (n.op == OP_PREV_NAMED) row -= n.series_width;
    return row;
}

// Saturating conversions of stack values; NaN must be handled by callers.
int64_t to_int64(double v) noexcept {
    v = std::trunc(v);
    // The bound is 2 to the power 63, which a double holds exactly while the largest int64_t has
    // no exact double. Equality must saturate as well, because converting a value outside the
    // range is undefined in C++.
    if (v >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (v <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

int to_int(double v) noexcept {
    v = std::trunc(v);
    if (v >= 2147483647.0) return std::numeric_limits<int>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

// A count for SORT, REV, AVG and PREDICT: truncated toward zero; false for
// NaN, a negative count or one larger than the values available.
bool stack_count(double v, int64_t available, int64_t *n) noexcept {
    if (std::isnan(v)) return false;
    // Truncation comes before the sign test, so 2.9 counts as 2 and -0.5 as 0, while -1 is
    // refused.
    v = std::trunc(v);
    if (v < 0 || v > static_cast<double>(available)) return false;
    *n = static_cast<int64_t>(v);
    return true;
}

double compare_op(int op, double a, double b) noexcept {
    // An unknown operand makes the answer unknown rather than false, for NE too. If both are NaN,
    // the first one is returned.
    if (std::isnan(a)) return a;
    if (std::isnan(b)) return b;
    bool r = false;
    switch (op) {
        case OP_LT:
            r = a < b;
            break;
        case OP_LE:
            r = a <= b;
            break;
        case OP_GT:
            r = a > b;
            break;
        case OP_GE:
            r = a >= b;
            break;
        case OP_EQ:
            r = a == b;
            break;
        default:
            r = a != b;
            break;  // OP_NE
    }
    return r ? 1.0 : 0.0;
}

double unary_op(int op, double x) noexcept {
    switch (op) {
        case OP_SIN:
            return std::sin(x);
        case OP_COS:
            return std::cos(x);
        case OP_LOG:
            return std::log(x);
        case OP_EXP:
            return std::exp(x);
        case OP_ATAN:
            return std::atan(x);
        case OP_SQRT:
            return std::sqrt(x);
        case OP_FLOOR:
            return std::floor(x);
        case OP_CEIL:
            return std::ceil(x);
        case OP_ABS:
            return std::fabs(x);
        case OP_RAD2DEG:
            // This factor and the next are rounded constants, so converting to degrees and back
            // can change a value slightly.
            return 57.29577951 * x;
        case OP_DEG2RAD:
            return 0.0174532925 * x;
        case OP_UN:
            // UN and ISINF turn an unknown input into a plain 0 or 1; the arithmetic cases above
            // pass NaN through.
            return std::isnan(x) ? 1.0 : 0.0;
        default:
            return std::isinf(x) ? 1.0 : 0.0;  // OP_ISINF
    }
}

// Ascending order with NaNs gathered at the top: the order of the numbers
// is that of rpn_compare_double, and the sort needs a consistent ordering.
void sort_values(double *v, int64_t n) noexcept {
    // The values 3, NaN, 1 become 1, 3, NaN, with the NaN nearest the top of the stack. The
    // partition returns the first NaN, and only the numbers before it are sorted, since comparing
    // NaNs inside std::sort would break its ordering rule.
    double *nan_start = std::partition(v, v + n, [](double x) { return !std::isnan(x); });
    std::sort(v, nan_start);
}

int fail_underflow() noexcept {
    zyl_set_error("RPN stack underflow");
    return -1;
}

// Sliding average of the series two nodes back; s[top] is the duration,
// s[top - 1] the reference's value, which the result replaces.
int eval_trend(const rpn_node_t *nodes, int64_t i, double *s, int64_t &top, int64_t eval_time,
               int output_idx) noexcept {
    // In "a,1800,TREND" the reference is two nodes back and the duration is the single node
    // between. A duration computed by several nodes puts something else at i - 2 and normally ends
    // here. PREV(name) is not accepted as the reference, unlike in eval_predict.
    if (top < 1 || i < 2 || nodes[i - 2].op != OP_VARIABLE || !has_series(nodes[i - 2])) {
        zyl_set_error("malformed trend arguments");
        return -1;
    }
    const rpn_node_t &ref = nodes[i - 2];
    double dnan = zyl_set_to_DNAN();
    double result = dnan;
    if (!std::isnan(s[top])) {
        int64_t duration = to_int64(s[top]);
        int64_t step = ref.series_step;
        float rows = std::ceil(static_cast<float>(duration) / static_cast<float>(step));
        // A duration of 1800 with a step of 300 gives 6 rows, so positions 0 to 6 stay unknown and
        // position 7 is the first with an average.
        if (static_cast<float>(output_idx) > rows) {
            const double *row = pushed_row(ref, eval_time);
            bool skip_nan = nodes[i].op == OP_TRENDNAN;
            double sum = 0.0;
            int64_t added = 0;
            int64_t back = 0;
            // One value per step of the duration, at least one; the test
            // before subtracting keeps a very negative duration from wrapping.
            for (;;) {
                // Rows are width values apart, and back 0 is the row the reference pushed.
                double v = row[-back * ref.series_width];
                ++back;
                // TREND adds a NaN like any value, which makes the whole average unknown. TRENDNAN
                // leaves it out of both the sum and the divisor; if every row is NaN, nothing is
                // added and the result stays unknown.
                if (!(skip_nan && std::isnan(v))) {
                    sum += v;
                    ++added;
                }
                // Never further back than the rows before this position.
                if (duration <= step || back > output_idx) break;
                duration -= step;
            }
            if (added > 0) result = sum / static_cast<double>(added);
        }
    }
    --top;
    s[top] = result;
    return 0;
}

// Shifted-window statistics over the series of the node right before.
int eval_predict(const rpn_node_t *nodes, int64_t i, double *s, int64_t &top, int64_t eval_time,
                 int output_idx) noexcept {
    // "86400,172800,2,1800,x,PREDICT" lists two shifts, their count, the window and the reference.
    // "86400,-7,1800,x,PREDICT" is the multiplier form: seven shifts of 0, 86400, 172800 and so on
    // up to 6 * 86400. Three values are the least either form can hold.
    if (top < 2) return fail_underflow();
    const rpn_node_t *ref = i > 0 ? &nodes[i - 1] : nullptr;
    if (ref == nullptr || (ref->op != OP_VARIABLE && ref->op != OP_PREV_NAMED) ||
        !has_series(*ref)) {
        zyl_set_error("malformed predict arguments");
        return -1;
    }
    --top;  // the reference's own value
    double window_value = s[top--];
    double n_value = s[top];
    // An unknown window or count fails the whole call; it does not give an unknown result.
    if (std::isnan(window_value) || std::isnan(n_value)) return fail_underflow();
    int64_t shifts = 0;
    // A count between -1 and 0 is not this form: it truncates to zero shifts, no window is read
    // and the result is unknown.
    bool multiplier_form = n_value <= -1.0;
    if (multiplier_form) {
        if (top < 1) return fail_underflow();
        // Widened before the sign is turned: to_int can give -2147483648, whose positive
        // counterpart does not fit an int.
        shifts = -static_cast<int64_t>(to_int(n_value));
    } else if (!stack_count(n_value, top, &shifts)) {
        return fail_underflow();
    }
    // The result takes the place of the lowest value consumed (the count
    // itself when there are no shifts).
    int64_t lowest = multiplier_form ? top - 1 : top - shifts;

    int64_t step = ref->series_step;
    int64_t width = ref->series_width;
    int window = to_int(window_value);
    // The window is rounded up to whole rows: 1000 seconds at a step of 300 give 4. The loop over
    // j includes both ends, so up to 5 rows are read.
    int64_t local =
        static_cast<int64_t>(std::ceil(static_cast<float>(window) / static_cast<float>(step)));
    const double *row = pushed_row(*ref, eval_time);
    double sum = 0.0, sum2 = 0.0;
    int64_t count = 0;
    double multiplier = multiplier_form ? s[top - 1] : 0.0;
    // The plain form takes its shifts in the order they were written. In the multiplier form shift
    // 0 is set apart instead of multiplied, so an unknown multiplier still gets its first window
    // and the loop stops at the next shift.
    auto shift_at = [&](int64_t k) {
        return !multiplier_form ? s[lowest + k]
               : k == 0         ? 0.0
                                : multiplier * static_cast<double>(k);
    };
    auto rows_back = [step](int shift) {
        return static_cast<int64_t>(
            std::ceil(static_cast<float>(shift) / static_cast<float>(step)));
    };
    for (int64_t k = 0; k < shifts;) {
        double shift_value = shift_at(k);
        if (std::isnan(shift_value)) {
            if (multiplier_form) break;  // every further shift is unknown too
            ++k;
            continue;  // an unknown shift adds no window
        }
        int shift = to_int(shift_value);
        // A negative multiplier passes for k = 0 and fails here at k = 1 once the product reaches
        // -1 or below.
        if (shift < 0) {
            zyl_set_error("negative shift step not allowed: %i", shift);
            return -1;
        }
        int64_t first = rows_back(shift);
        // Growing shifts of the multiplier form all lie beyond the rows.
        if (first >= output_idx && multiplier_form && multiplier > 0) break;
        // A multiplier of 0, or one under a step, repeats this window for
        // the following shifts that fall on the same rows.  The run is
        // found by search and counted at once, so a count of millions (one
        // value on the stack) costs as little as the rows it reaches.
        int64_t repeat = 1;
        if (multiplier_form && multiplier == 0.0) {
            repeat = shifts - k;
        } else if (multiplier_form && multiplier > 0.0) {
            // rows_back(to_int(k * multiplier)) never decreases with k.
            auto same = [&](int64_t q) { return rows_back(to_int(shift_at(q))) == first; };
            // With a multiplier of 100, a step of 300 and 10 shifts, k = 1 starts a run: 100, 200
            // and 300 all round up to 1 row. The probe doubles its reach from 2 to 6, where 600
            // gives 2 rows, and halving between 2 and 6 then finds 3 as the last match, so repeat
            // is 3. When hi equals shifts it is only a limit and is not tested itself.
            int64_t lo = k, hi = k + 1;  // same(lo); hi: first candidate after
            while (hi < shifts && same(hi)) {
                lo = hi;
                hi = std::min(shifts, lo + 2 * (lo - k + 1));
            }
            while (hi - lo > 1) {
                int64_t mid = lo + (hi - lo) / 2;
                (same(mid) ? lo : hi) = mid;
            }
            repeat = lo - k + 1;
        }
        double window_sum = 0.0, window_sum2 = 0.0;
        int64_t window_count = 0;
        // A single window adds straight into the totals, in row order.
        double &add_sum = repeat == 1 ? sum : window_sum;
        double &add_sum2 = repeat == 1 ? sum2 : window_sum2;
        int64_t &add_count = repeat == 1 ? count : window_count;
        for (int64_t j = 0; j <= local; ++j) {
            int64_t offset = first + j;
            // Offsets count rows back from the pushed row and stay below output_idx. At position 0
            // no row is read at all, so both operators give unknown there.
            if (offset >= output_idx) break;
            if (offset < 0) continue;
            double v = row[-offset * width];
            if (std::isnan(v)) continue;
            add_sum += v;
            add_sum2 += v * v;
            ++add_count;
        }
        if (repeat > 1) {
            // Three equal windows add three times their sums and count, as three separate passes
            // would up to rounding.
            sum += static_cast<double>(repeat) * window_sum;
            sum2 += static_cast<double>(repeat) * window_sum2;
            count += repeat * window_count;
        }
        k += repeat;
    }
    double result = zyl_set_to_DNAN();
    if (nodes[i].op == OP_PREDICT) {
        if (count > 0) result = sum / static_cast<double>(count);
    } else if (count > 1) {
        double c = static_cast<float>(count);
        // The sample standard deviation from running sums. For 1, 2 and 3, c is 3, sum 6 and sum2
        // 14: x is 42 - 36 = 6, and 6 / (3 * 2) gives 1. One value is not enough, as the divisor
        // would be 0. A NaN x, or one that rounding has made negative, leaves the result unknown.
        double x = c * sum2 - sum * sum;
        if (x >= 0) result = std::sqrt(x / (c * (c - 1.0)));
    }
    // Drops every operand at once: for two shifts at the bottom of the stack the result lands in
    // s[0].
    top = lowest;
    s[top] = result;
    return 0;
}

int calc(rpn_node_t *nodes, rpn_stack_t *stack, int64_t eval_time, double *output,
         int output_idx) noexcept {
    const double dnan = zyl_set_to_DNAN();
    const double dinf = zyl_set_to_DINF();
    // A stack that was only zeroed works too: without this an enlargement would add no room.
    if (stack->growth <= 0) stack->growth = stack_growth;
    int64_t top = -1;
    for (int64_t i = 0; nodes[i].op != OP_END; ++i) {
        // Room for at least four more pushes before every node.
        if (top + 5 > stack->capacity) {
            int64_t capacity = stack->capacity + stack->growth;
            auto *grown = static_cast<double *>(
                sys.realloc(stack->elements, static_cast<size_t>(capacity) * sizeof(double)));
            if (grown == nullptr) {
                zyl_set_error("RPN stack overflow");
                return -1;
            }
            stack->elements = grown;
            stack->capacity = capacity;
        }
        // Fetched again for each node because the realloc above may have moved the array.
        double *s = stack->elements;
        rpn_node_t &node = nodes[i];
        const int64_t have = top + 1;
        auto needs = [have](int64_t n) { return have >= n; };

        switch (node.op) {
            case OP_NUMBER:
                s[++top] = node.constant;
                break;
            case OP_VARIABLE:
            case OP_PREV_NAMED:
                if (!has_series(node)) {
                    zyl_set_error("VDEF made it into rpn_calc... aborting");
                    return -1;
                }
                if (node.op == OP_VARIABLE) {
                    s[++top] = *node.series;
                } else {
                    // At the first position there is no earlier row to read, so the value is
                    // unknown.
                    s[++top] = output_idx > 0 ? node.series[-node.series_width] : dnan;
                }
                // The move comes after the read: with rows of 300 seconds and positions 100 apart,
                // the same value serves 400, 500 and 600 and the pointer moves at 600. The move
                // stays in the node array even if a later node fails, so a new run over the range
                // needs the series attached again.
                if (eval_time % node.series_step == 0) node.series += node.series_width;
                break;
            case OP_INF:
                s[++top] = dinf;
                break;
            case OP_NEGINF:
                s[++top] = -dinf;
                break;
            case OP_UNKN:
                s[++top] = dnan;
                break;
            case OP_NOW:
                // The clock is read at each evaluation, so NOW can change between positions of one
                // run.
                s[++top] = static_cast<double>(std::time(nullptr));
                break;
            case OP_TIME:
                s[++top] = static_cast<double>(eval_time);
                break;
            case OP_LTIME:
                s[++top] =
                    static_cast<double>(eval_time + tzoffset(static_cast<time_t>(eval_time)));
                break;
            case OP_PREV:
                // The result of the call for the previous position, so the same output array must
                // have been filled in order.
                s[++top] = output_idx > 0 ? output[output_idx - 1] : dnan;
                break;
            case OP_COUNT:
                s[++top] = static_cast<double>(output_idx) + 1.0;
                break;

            case OP_ADD:
            case OP_SUB:
            case OP_MUL:
            case OP_DIV:
            case OP_MOD:
            case OP_ADDNAN:
            case OP_ATAN2:
            case OP_MIN:
            case OP_MAX: {
                if (!needs(2)) return fail_underflow();
                // a was pushed first: "7,2,-" gives 5. fmod takes its sign from a, so "-7,3,%"
                // gives -1.
                double a = s[top - 1], b = s[top];
                double r;
                switch (node.op) {
                    case OP_ADD:
                        r = a + b;
                        break;
                    case OP_SUB:
                        r = a - b;
                        break;
                    case OP_MUL:
                        r = a * b;
                        break;
                    case OP_DIV:
                        r = a / b;
                        break;
                    case OP_MOD:
                        r = std::fmod(a, b);
                        break;
                    case OP_ADDNAN:
                        // An unknown side counts as nothing; if both are unknown, b is returned
                        // and the sum is unknown.
                        r = std::isnan(a) ? b : std::isnan(b) ? a : a + b;
                        break;
                    case OP_ATAN2:
                        r = std::atan2(a, b);
                        break;
                    case OP_MIN:
                        // The NaN tests are needed because a comparison with NaN is false and
                        // would pick a. Either unknown side makes MIN and MAX unknown.
                        r = std::isnan(a) ? a : std::isnan(b) ? b : (a > b ? b : a);
                        break;
                    default:  // OP_MAX
                        r = std::isnan(a) ? a : std::isnan(b) ? b : (a < b ? b : a);
                        break;
                }
                s[--top] = r;
                break;
            }
            case OP_LT:
            case OP_LE:
            case OP_GT:
            case OP_GE:
            case OP_EQ:
            case OP_NE:
                if (!needs(2)) return fail_underflow();
                s[top - 1] = compare_op(node.op, s[top - 1], s[top]);
                --top;
                break;

            case OP_SIN:
            case OP_COS:
            case OP_LOG:
            case OP_EXP:
            case OP_ATAN:
            case OP_SQRT:
            case OP_FLOOR:
            case OP_CEIL:
            case OP_ABS:
            case OP_RAD2DEG:
            case OP_DEG2RAD:
            case OP_UN:
            case OP_ISINF:
                if (!needs(1)) return fail_underflow();
                s[top] = unary_op(node.op, s[top]);
                break;

            case OP_DUP:
                if (!needs(1)) return fail_underflow();
                s[top + 1] = s[top];
                ++top;
                break;
            case OP_EXC:
                if (!needs(2)) return fail_underflow();
                std::swap(s[top], s[top - 1]);
                break;
            case OP_POP:
                if (!needs(1)) return fail_underflow();
                --top;
                break;

            case OP_IF: {
                if (!needs(3)) return fail_underflow();
                double a = s[top - 2];
                // "c,x,y,IF" gives x when c is non-zero, and y when it is 0 or unknown. Both
                // values were computed beforehand, so references in the one not chosen have
                // advanced too.
                s[top - 2] = (std::isnan(a) || a == 0.0) ? s[top] : s[top - 1];
                top -= 2;
                break;
            }
            case OP_LIMIT: {
                if (!needs(3)) return fail_underflow();
                double a = s[top - 2], lo = s[top - 1], hi = s[top];
                double r;
                if (std::isnan(a)) {
                    r = a;
                } else if (std::isnan(lo)) {
                    r = lo;
                } else if (std::isnan(hi)) {
                    r = hi;
                } else if (a < lo || a > hi) {
                    // A value out of range becomes unknown and is not clipped: 120 with limits 0
                    // and 100 gives NaN, while 100 itself passes.
                    r = dnan;
                } else {
                    r = a;
                }
                top -= 2;
                s[top] = r;
                break;
            }

            case OP_SORT:
            case OP_REV:
            case OP_AVG: {
                if (!needs(1)) return fail_underflow();
                int64_t n = 0;
                // s[top] is the count itself, so top values lie below it. In "5,3,4,3,SORT" top is
                // 3 and a count of 3 is the most allowed.
                if (!stack_count(s[top], top, &n)) return fail_underflow();
                --top;
                // The count is gone by now, so first is the deepest of the n values. SORT and REV
                // rearrange them in place and leave all n on the stack; AVG replaces them with
                // one.
                double *first = s + (top + 1 - n);
                if (node.op == OP_SORT) {
                    sort_values(first, n);
                } else if (node.op == OP_REV) {
                    std::reverse(first, first + n);
                } else {
                    double sum = 0.0;
                    int64_t known = 0;
                    for (int64_t k = 0; k < n; ++k) {
                        if (std::isnan(first[k])) continue;
                        sum += first[k];
                        ++known;
                    }
                    top -= n;
                    // Unknown values are left out of the divisor as well: 2, NaN and 4 average to
                    // 3. With none known, or a count of 0, an unknown is pushed.
                    s[++top] = known > 0 ? sum / static_cast<double>(known) : dnan;
                }
                break;
            }

            case OP_TREND:
            case OP_TRENDNAN:
                // The helpers take top by reference and leave it on their result.
                if (eval_trend(nodes, i, s, top, eval_time, output_idx) != 0) return -1;
                break;
            case OP_PREDICT:
            case OP_PREDICTSIGMA:
                if (eval_predict(nodes, i, s, top, eval_time, output_idx) != 0) return -1;
                break;

            default:
                zyl_set_error("unknown RPN operator %d", node.op);
                return -1;
        }
    }
    // Catches values left over, as in "a,b", and a node array without any operator or value, where
    // top is still -1.
    if (top != 0) {
        zyl_set_error("RPN final stack size != 1");
        return -1;
    }
    // Written only after every node has succeeded; the next position reads it through PREV.
    output[output_idx] = stack->elements[0];
    return 0;
}

// ---------------------------------------------------------------------------
// Compact form.

rpn_compact_t read_entry(const rpn_compact_t *area, size_t i) noexcept {
    // The area is a parameter array of the file; copy instead of aliasing it.
    rpn_compact_t e;
    std::memcpy(&e, reinterpret_cast<const unsigned char *>(area) + i * sizeof e, sizeof e);
    return e;
}

int compact(const rpn_node_t *nodes, rpn_compact_t **out, short *count) noexcept {
    size_t n = 0;
    while (nodes[n].op != OP_END) {
        // At most 19 nodes pass, as the twentieth entry is kept for the end marker.
        if (++n >= ZYL_RPN_MAX_COMPACT) {
            zyl_set_error("Maximum %d RPN nodes permitted", ZYL_RPN_MAX_COMPACT);
            return -1;
        }
    }
    ++n;  // the end marker
    zyl::c_ptr<rpn_compact_t> entries(
        static_cast<rpn_compact_t *>(sys.calloc(n, sizeof(rpn_compact_t))));
    if (!entries) {
        zyl_set_error("%s", zyl::out_of_memory_message);
        return -1;
    }
    for (size_t i = 0; i + 1 < n; ++i) {
        rpn_compact_t &e = entries.get()[i];
        e.op = static_cast<int8_t>(nodes[i].op);
        if (nodes[i].op == OP_NUMBER) {
            // Fractions are rounded down, not refused: 2.7 is stored as 2 and -2.5 as -3.
            double v = std::floor(nodes[i].constant);
            // NaN fails both tests and is refused too: it has no stored form.
            if (!(v >= compact_min && v <= compact_max)) {
                zyl_set_error("constants must be integers in the interval (%d, %d)", compact_min,
                              compact_max);
                return -1;
            }
            e.arg = static_cast<int16_t>(v);
        } else if (nodes[i].op == OP_VARIABLE || nodes[i].op == OP_PREV_NAMED) {
            // The upper limit keeps the cast below from changing the index.
            if (nodes[i].ds_index < 0 || nodes[i].ds_index > compact_max) {
                zyl_set_error("data source index %lld cannot be stored in an RPN expression",
                              static_cast<long long>(nodes[i].ds_index));
                return -1;
            }
            e.arg = static_cast<int16_t>(nodes[i].ds_index);
        }
    }
    // OP_END is not 0, so an entry left zeroed would read back as the constant 0. The marker has
    // to be written.
    entries.get()[n - 1].op = OP_END;
    *out = entries.release();
    *count = static_cast<short>(n);
    return 0;
}

rpn_node_t *expand(const rpn_compact_t *area) noexcept {
    // One node more than the area holds, so the end marker has a place even when all 20 entries
    // are in use.
    auto *nodes =
        static_cast<rpn_node_t *>(sys.calloc(ZYL_RPN_MAX_COMPACT + 1, sizeof(rpn_node_t)));
    if (nodes == nullptr) {
        zyl_set_error("failed allocating rpnp array");
        return nullptr;
    }
    // A damaged area without an end marker stops at the area's end.
    size_t i = 0;
    for (; i < ZYL_RPN_MAX_COMPACT; ++i) {
        rpn_compact_t e = read_entry(area, i);
        if (e.op == OP_END) break;
        // Codes are copied unchecked; an unknown one is refused by calc when it runs. The series
        // fields stay zero, so references need a series attached before evaluation.
        nodes[i].op = e.op;
        if (e.op == OP_NUMBER) {
            nodes[i].constant = static_cast<double>(e.arg);
        } else if (e.op == OP_VARIABLE || e.op == OP_PREV_NAMED) {
            nodes[i].ds_index = e.arg;
        }
    }
    nodes[i].op = OP_END;
    return nodes;
}

int append_token(int op, int wanted_op, const char *token, char **text, short *length) noexcept {
    // Three results: 0 when the codes differ and nothing is done, 1 when the token was added, -1
    // on failure with *text and *length unchanged.
    if (op != wanted_op) return 0;
    size_t len = std::strlen(token);
    size_t have = static_cast<size_t>(*length);
    // Room for the token and one byte more: the next comma or the final NUL.
    if (have + len + 1 > static_cast<size_t>(std::numeric_limits<short>::max())) {
        zyl_set_error("failed to alloc memory in addop2str");
        return -1;
    }
    auto *grown = static_cast<char *>(sys.realloc(*text, have + len + 1));
    if (grown == nullptr) {
        zyl_set_error("failed to alloc memory in addop2str");
        return -1;
    }
    std::memcpy(grown + have, token, len);
    grown[have + len] = '\0';
    *text = grown;
    *length = static_cast<short>(have + len);
    return 1;
}

void compact_to_text(const rpn_compact_t *area, const ds_def_t *ds_defs, uint64_t ds_count,
                     char **text) noexcept {
    *text = nullptr;
    zyl::c_ptr<char> out(static_cast<char *>(sys.malloc(1)));
    if (!out) {
        zyl_set_error("failed to alloc memory in addop2str");
        return;
    }
    out.get()[0] = '\0';
    short length = 0;
    for (size_t i = 0; i < ZYL_RPN_MAX_COMPACT; ++i) {
        rpn_compact_t e = read_entry(area, i);
        if (e.op == OP_END) break;
        // After "a" the block holds 2 bytes and length is 1. The comma replaces the NUL and length
        // becomes 2; adding "b" then grows the block to 4 bytes, "a,b" and its NUL.
        if (i > 0) {
            // The byte after the previous token is spare; the next token
            // terminates the text again.
            out.get()[length++] = ',';
        }
        // PREV and its brackets add six characters to a name of at most ZYL_DS_NAM_SIZE - 1, which
        // fits with room for the NUL.
        char token[ZYL_DS_NAM_SIZE + 16];
        const char *kw = op_keyword(e.op);
        if (e.op == OP_NUMBER) {
            std::snprintf(token, sizeof token, "%d", e.arg);
        } else if (e.op == OP_VARIABLE || e.op == OP_PREV_NAMED) {
            const char *fmt = e.op == OP_VARIABLE ? "%.*s" : "PREV(%.*s)";
            if (e.arg >= 0 && static_cast<uint64_t>(e.arg) < ds_count) {
                const char *name = ds_defs[e.arg].name;
                // The length is bounded because a name field may fill its array without a NUL.
                int name_len = static_cast<int>(strnlen(name, ZYL_DS_NAM_SIZE - 1));
                std::snprintf(token, sizeof token, fmt, name_len, name);
            } else {
                char ref[16];
                std::snprintf(ref, sizeof ref, "ds[%d]", e.arg);
                std::snprintf(token, sizeof token, fmt, static_cast<int>(std::strlen(ref)), ref);
            }
        } else if (kw != nullptr) {
            std::snprintf(token, sizeof token, "%s", kw);
        } else {
            // An unknown code is shown as a token such as ?99 and the rendering goes on.
            std::snprintf(token, sizeof token, "?%d", e.op);
        }
        // append_token may move the block, so the holder lets go first and then takes back
        // whichever pointer is valid. On failure that is the old block, which is freed on return.
        // Passing e.op twice makes the code test succeed.
        char *raw = out.release();
        int rc = append_token(e.op, e.op, token, &raw, &length);
        out.reset(raw);
        if (rc < 0) return;
    }
    *text = out.release();
}

}  // namespace

extern "C" {

rpn_node_t *rpn_parse(void *key_hash, const char *expr,
                      long (*lookup)(void *key_hash, const char *name)) {
    return parse(key_hash, expr, lookup);
}

long lookup_DS(void *db_ptr, const char *name) {
    const auto *db = static_cast<const zyl_t *>(db_ptr);
    if (db == nullptr || db->stat_head == nullptr || db->ds_def == nullptr || name == nullptr)
        return -1;
    // A name field holds at most 19 characters; a longer name cannot match.
    if (strnlen(name, ZYL_DS_NAM_SIZE) >= ZYL_DS_NAM_SIZE) return -1;
    // The first match wins. The index returned is also the position parseCDEF_DS compares to tell
    // earlier data sources from later ones.
    for (uint64_t i = 0; i < db->stat_head->ds_count; ++i) {
        if (std::strncmp(db->ds_def[i].name, name, ZYL_DS_NAM_SIZE) == 0)
            return static_cast<long>(i);
    }
    return -1;
}

void parseCDEF_DS(const char *def, zyl_t *db, int ds_idx) {
    zyl::guarded_void([&] {
        bool usable = db != nullptr && db->ds_def != nullptr && ds_idx >= 0;
        zyl::c_ptr<rpn_node_t> nodes(usable ? parse(db, def, lookup_DS) : nullptr);
        if (!nodes) {
            zyl_set_error("failed to parse computed data source");
            return;
        }
        const int name_len = ZYL_DS_NAM_SIZE - 1;
        const char *own = db->ds_def[ds_idx].name;
        // A pass of its own, so an unsupported operator anywhere is reported before any problem
        // with a reference.
        for (const rpn_node_t *n = nodes.get(); n->op != OP_END; ++n) {
            if (n->op == OP_TIME || n->op == OP_LTIME || n->op == OP_PREV || n->op == OP_COUNT) {
                zyl_set_error(
                    "operators time, ltime, prev and count not supported with DS COMPUTE");
                return;
            }
        }
        for (const rpn_node_t *n = nodes.get(); n->op != OP_END; ++n) {
            if (n->op != OP_VARIABLE && n->op != OP_PREV_NAMED) continue;
            // ds_index came from lookup_DS on this same db, so it is a valid position in ds_def.
            const char *ref = db->ds_def[n->ds_index].name;
            if (n->op == OP_PREV_NAMED) {
                // An update supplies no series, so it could never evaluate.
                zyl_set_error("PREV(%.*s) is not supported with DS COMPUTE", name_len, ref);
                return;
            }
            // Data sources are computed in index order within one update.
            if (n->ds_index == ds_idx) {
                zyl_set_error("computed data source '%.*s' refers to itself", name_len, own);
                return;
            }
            if (n->ds_index > ds_idx) {
                zyl_set_error(
                    "computed data source '%.*s' refers to '%.*s', which is defined after it",
                    name_len, own, name_len, ref);
                return;
            }
        }
        // Everything that can fail comes before the area is cleared, so a refused expression
        // leaves the old one intact.
        rpn_compact_t *entries = nullptr;
        short count = 0;
        if (compact(nodes.get(), &entries, &count) != 0) return;
        zyl::c_ptr<rpn_compact_t> owned(entries);
        auto *area = reinterpret_cast<unsigned char *>(db->ds_def[ds_idx].params);
        // Clearing first removes the tail of a longer earlier expression. The copy fits because
        // compact allows at most 20 entries, the size of the area.
        std::memset(area, 0, sizeof(db->ds_def[ds_idx].params));
        std::memcpy(area, entries, static_cast<size_t>(count) * sizeof(rpn_compact_t));
    });
}

void rpnstack_init(rpn_stack_t *stack) {
    stack->elements = nullptr;
    stack->capacity = 0;
    stack->growth = stack_growth;
}

void rpnstack_free(rpn_stack_t *stack) {
    // The growth setting is kept, so a freed stack can be used again without another init.
    std::free(stack->elements);
    stack->elements = nullptr;
    stack->capacity = 0;
}

int rpn_calc(rpn_node_t *nodes, rpn_stack_t *stack, int64_t eval_time, double *output,
             int output_idx) {
    return zyl::guarded(-1, [&] { return calc(nodes, stack, eval_time, output, output_idx); });
}

int rpn_compare_double(const void *a, const void *b) {
    // A NaN on either side makes the difference NaN, both tests fail and the result is 0, which is
    // no consistent order. Two equal infinities also give 0 this way.
    double diff = *static_cast<const double *>(a) - *static_cast<const double *>(b);
    if (diff < 0) return -1;
    if (diff > 0) return 1;
    return 0;
}

int tzoffset(time_t t) {
    struct tm gm {};
    struct tm local {};
    if (gmtime_r(&t, &gm) == nullptr || localtime_r(&t, &local) == nullptr) return 0;
    // Compares the two clock readings field by field, then corrects for the date. At 23:30 UTC
    // with local time 01:30 the next day, the hours give -22 * 3600 = -79200, and the added day
    // makes it 7200. The year is compared before the day of the year because that day starts again
    // at 0 on 1 January.
    int offset = (local.tm_sec - gm.tm_sec) + 60 * (local.tm_min - gm.tm_min) +
                 3600 * (local.tm_hour - gm.tm_hour);
    if (local.tm_year > gm.tm_year || (local.tm_year == gm.tm_year && local.tm_yday > gm.tm_yday)) {
        offset += 86400;
    } else if (local.tm_year < gm.tm_year ||
               (local.tm_year == gm.tm_year && local.tm_yday < gm.tm_yday)) {
        offset -= 86400;
    }
    return offset;
}

int rpn_compact(const rpn_node_t *nodes, rpn_compact_t **compact_out, short *count) {
    return zyl::guarded(-1, [&] { return compact(nodes, compact_out, count); });
}

rpn_node_t *rpn_expand(const rpn_compact_t *area) {
    return zyl::guarded<rpn_node_t *>(nullptr, [&] { return expand(area); });
}

void rpn_compact2str(const rpn_compact_t *area, const ds_def_t *ds_defs, char **text) {
    // With the largest count every non-negative index is looked up in ds_defs, so the array must
    // cover all indexes in the area. Only negative ones are shown as ds[N].
    zyl::guarded_void(
        [&] { compact_to_text(area, ds_defs, std::numeric_limits<uint64_t>::max(), text); });
}

void rpn_compact2str_n(const rpn_compact_t *area, const ds_def_t *ds_defs, uint64_t ds_count,
                       char **text) {
    zyl::guarded_void([&] { compact_to_text(area, ds_defs, ds_count, text); });
}

int addop2str(int op, int wanted_op, const char *token, char **text, short *length) {
    return zyl::guarded(-1, [&] { return append_token(op, wanted_op, token, text, length); });
}

}  // extern "C"
