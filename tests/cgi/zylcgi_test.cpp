// zylcgi as a web server runs it: a template file whose first line is
// dropped, tags replaced in filter mode and under a CGI environment (GET,
// POST, offline), the header with its dates, the failures of the program as
// a whole, and the bounds that end a template whose outputs keep producing
// tags.  Graph tags run for real where the library has graphs.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "support/test_util.h"
#include "zyl.h"

namespace {

using zyl::test::run;
using zyl::test::run_result;

const std::string parsing_problem =
    "[ERROR: Parsing Problem with the following text\n"
    " Check original file. This may have been altered by parsing.]\n\n";

class ZylcgiTest : public zyl::test::temp_dir_test {
protected:
    // Writes body after a first line into a template and runs zylcgi on it
    // (with --filter when filter), with TZ=UTC and the given environment.
    run_result page(const std::string &body, bool filter, std::vector<std::string> env = {},
                    const std::string &stdin_text = "") {
        const std::string t = path("page.zcgi");
        zyl::test::write_file(t, "#!/usr/bin/zylcgi\n" + body);
        std::vector<std::string> argv = {ZYLCGI_PATH};
        if (filter) argv.emplace_back("--filter");
        argv.push_back(t);
        env.insert(env.begin(), {"TZ=UTC", "ZYLCACHED_ADDRESS=", "REQUEST_METHOD=", "QUERY_STRING=",
                                 "CONTENT_LENGTH="});
        return run(argv, stdin_text, env, dir_);
    }
    // The body of a filter-mode page; the run must succeed silently.
    std::string filtered(const std::string &body, std::vector<std::string> env = {}) {
        run_result r = page(body, true, std::move(env));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return r.out;
    }
    // Splits a CGI answer into header and body; the header must end in an
    // empty line and state the body's length.
    static std::pair<std::string, std::string> split(const std::string &out) {
        const size_t blank = out.find("\n\n");
        if (blank == std::string::npos) {
            ADD_FAILURE() << "no header in " << out;
            return {};
        }
        std::string header = out.substr(0, blank + 1), body = out.substr(blank + 2);
        EXPECT_NE(header.find("Content-Length: " + std::to_string(body.size()) + "\n"),
                  std::string::npos)
            << header;
        return {header, body};
    }
    // The body of a GET request with this query string.
    std::string get(const std::string &body, const std::string &query,
                    std::vector<std::string> env = {}) {
        env.push_back("REQUEST_METHOD=GET");
        env.push_back("QUERY_STRING=" + query);
        run_result r = page(body, false, env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return split(r.out).second;
    }
    // A database last updated at last_up: x GAUGE, steps of 300 s, four
    // days of 5-minute averages, fed with the values 1, 2, ..., n.
    std::string make_db(time_t last_up, int readings = 12) {
        const std::string p = path("db.zyl");
        const char *defs[] = {"DS:x:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:1200"};
        const time_t start = last_up - 300 * readings;
        EXPECT_EQ(zyl_create_r(p.c_str(), 300, start, 2, defs), 0) << zyl_get_error();
        std::vector<std::string> rs;
        for (int i = 1; i <= readings; ++i)
            rs.push_back(std::to_string(start + 300 * i) + ":" + std::to_string(i));
        std::vector<const char *> argv;
        for (auto &s : rs) argv.push_back(s.c_str());
        EXPECT_EQ(zyl_update_r(p.c_str(), nullptr, static_cast<int>(argv.size()), argv.data()), 0)
            << zyl_get_error();
        zyl_clear_error();
        return p;
    }
};

struct tag_case {
    const char *name;
    const char *body;
    const char *out;
};

void PrintTo(const tag_case &c, std::ostream *os) { *os << c.name; }

class FilterTags : public ZylcgiTest, public ::testing::WithParamInterface<tag_case> {
protected:
    void SetUp() override {
        ZylcgiTest::SetUp();
        zyl::test::write_file(path("empty.html"), "");
    }
};

TEST_P(FilterTags, ReplaceAsWritten) {
    EXPECT_EQ(filtered(GetParam().body, {"ZYL_TEST_VALUE=<env>"}), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Templates, FilterTags,
    ::testing::Values(
        tag_case{"OnlyTheFirstLine", "", ""},
        tag_case{"PlainTextUnchanged", "<p>a < b > c</p>\n", "<p>a < b > c</p>\n"},
        tag_case{"TagWithoutSpaceStays", "<ZYL::GETVAR>", "<ZYL::GETVAR>"},
        tag_case{"TagAtTheEndStays", "x<ZYL::GETVAR", "x<ZYL::GETVAR"},
        tag_case{"QuotedGreaterThan", "<ZYL::SETVAR a \"a>b\"> <ZYL::GETVAR a>", " a>b"},
        tag_case{"BracketedValue", "<ZYL::SETVAR a <b>x</b>> <ZYL::GETVAR a>", " <b>x</b>"},
        tag_case{"NestedTagInValue", "<ZYL::SETVAR v \"<ZYL::INTERNAL version>\">[<ZYL::GETVAR v>]",
                 "[1.4.4]"},
        tag_case{"ControlCharactersSeparate", "<ZYL::SETVAR\ta\n1> <ZYL::GETVAR a>", " 1"},
        tag_case{"UnterminatedQuote", "<ZYL::SETVAR q \"abc>",
                 "[ERROR: Parsing Problem with the following text\n"
                 " Check original file. This may have been altered by parsing.]\n\n"
                 "ZYL::SETVAR q abc> "},
        // An output is scanned in turn, but at its own position only for the
        // tags after the one that produced it.
        tag_case{"EarlierTagRightAfterOutputStays", "<ZYL::SETVAR a 1><ZYL::GETVAR a>",
                 "<ZYL::GETVAR a>"},
        tag_case{"SameTagRightAfterOutputStays", "<ZYL::SETVAR a 1><ZYL::SETVAR b 2>",
                 "<ZYL::SETVAR b 2>"},
        tag_case{"LaterTagRightAfterOutputExpands", "<ZYL::SETVAR a 1><ZYL::INTERNAL VERSION>",
                 "1.4.4"},
        tag_case{"CgiTagsStayInFilterMode", "<ZYL::CV a> <ZYL::CV::PATH a> <ZYL::GETENV HOME>",
                 "<ZYL::CV a> <ZYL::CV::PATH a> <ZYL::GETENV HOME>"},
        tag_case{"GetenvExpandsInArguments",
                 "<ZYL::SETVAR e \"<ZYL::GETENV ZYL_TEST_VALUE>\"><ZYL::INTERNAL version> "
                 "<ZYL::GETVAR e>",
                 "1.4.4 _env_"},
        tag_case{"CvInArgumentsIsEmpty", "<ZYL::SETVAR c \"[<ZYL::CV a>]\"> <ZYL::GETVAR c>",
                 " []"},
        tag_case{"GetvarUnset", "<ZYL::GETVAR nope>", "[ERROR:_getvar_'nope'_failed"},
        tag_case{"GetvarCount", "<ZYL::GETVAR a b>",
                 "[ERROR: getvar failed because it did not get 1 argument only]"},
        tag_case{"SetvarCount", "<ZYL::SETVAR a>",
                 "[ERROR: putvar failed because not enough arguments were defined]"},
        tag_case{"SetconstvarKeepsFirst",
                 "<ZYL::SETCONSTVAR c 1> <ZYL::SETCONSTVAR c 2> <ZYL::SETVAR c 3> <ZYL::GETVAR c>",
                 "   1"},
        tag_case{"SetconstvarReplacesVariable",
                 "<ZYL::SETVAR d 1> <ZYL::SETCONSTVAR d 2> <ZYL::SETVAR d 3> <ZYL::GETVAR d>",
                 "   2"},
        tag_case{"SetconstvarCount", "<ZYL::SETCONSTVAR a>",
                 "[ERROR: putvar failed because not enough arguments were defined]"},
        tag_case{"SetenvSeenByGetenv",
                 "<ZYL::SETENV ZT v1> <ZYL::SETVAR e \"<ZYL::GETENV ZT>\"> <ZYL::GETVAR e>",
                 "  v1"},
        tag_case{"SetenvCount", "<ZYL::SETENV a>",
                 "[ERROR: setenv failed because not enough arguments were defined]"},
        tag_case{"GoodforCount", "<ZYL::GOODFOR >", "[ERROR: goodfor expected 1 argument]"},
        tag_case{"GoodforZero", "<ZYL::GOODFOR 0>", "[ERROR: goodfor value must not be 0]"},
        tag_case{"GoodforNotANumber", "<ZYL::GOODFOR soon>",
                 "[ERROR: goodfor value must not be 0]"},
        tag_case{"GoodforNoHeaderInFilterMode", "<ZYL::GOODFOR 60>", ""},
        tag_case{"InternalVersion", "<ZYL::INTERNAL VERSION> <ZYL::INTERNAL vErSiOn>",
                 "1.4.4 1.4.4"},
        tag_case{"InternalUnknown", "<ZYL::INTERNAL RELEASE>",
                 "[ERROR: internal unknown argument]"},
        tag_case{"InternalCount", "<ZYL::INTERNAL >", "[ERROR: internal expected 1 argument]"},
        tag_case{"PrintWithoutGraph", "<ZYL::PRINT 0>", "[ERROR: ZYL::PRINT argument error]"},
        tag_case{"PrintCount", "<ZYL::PRINT>x <ZYL::PRINT 0 1>",
                 "<ZYL::PRINT>x [ERROR: ZYL::PRINT argument error]"},
        // Regression: the text named its own tag, which the scan expanded
        // again into a second error instead of showing it.
        tag_case{"TimeLastCountShowsItsText", "<ZYL::TIME::LAST db.zyl>",
                 "[ERROR: expected &lt;ZYL::TIME::LAST file.zyl strftime-format&gt;]"},
        tag_case{"TimeLastMissingFile", "<ZYL::TIME::LAST none.zyl %s>",
                 "[ERROR: opening 'none.zyl': No such file or directory]"},
        tag_case{"TimeNowTooFew", "<ZYL::TIME::NOW >",
                 "[ERROR: too few arguments for ZYL::TIME::NOW]"},
        tag_case{"TimeNowTooMany", "<ZYL::TIME::NOW %Y %m>",
                 "[ERROR: not enough arguments for ZYL::TIME::NOW]"},
        tag_case{"TimeNowEmptyFormat", "[<ZYL::TIME::NOW \"\">]", "[]"},
        tag_case{"StrftimeStart", "<ZYL::TIME::STRFTIME START 1700000000 1700086400 %s>",
                 "1700000000"},
        tag_case{"StrftimeEndAnyCase", "<ZYL::TIME::STRFTIME end 1700000000 1700086400 %s>",
                 "1700086400"},
        tag_case{"StrftimeRelativeStart",
                 "<ZYL::TIME::STRFTIME Start end-1h 1700086400 '%Y-%m-%d %H:%M'>",
                 "2023-11-15 21:13"},
        tag_case{"StrftimeNestedInValue",
                 "<ZYL::SETVAR s \"<ZYL::TIME::STRFTIME START 1700000000 1700086400 '%Y %m'>\"> "
                 "<ZYL::GETVAR s>",
                 " 2023 11"},
        tag_case{"IncludeCount", "<ZYL::INCLUDE >", "[ERROR: No Inclue file defined]"},
        tag_case{"IncludeMissing", "<ZYL::INCLUDE none.html>",
                 "[ERROR: opening 'none.html': No such file or directory]"},
        // TIME::STRFTIME leaves its failure for the next tag that reports
        // the error context; it shows instead of that tag's output.
        tag_case{
            "StrftimeEmptyFormatReportedByInclude",
            "[<ZYL::TIME::STRFTIME START 1700000000 1700086400 \"\">] <ZYL::INCLUDE page.zcgi>",
            "[] [ERROR: strftime failed]"},
        tag_case{"StrftimeWhichReportedByInclude",
                 "<ZYL::TIME::STRFTIME MIDDLE 1700000000 1700086400 %s> <ZYL::INCLUDE page.zcgi>",
                 " [ERROR: start/end not found in 'MIDDLE']"},
        tag_case{"StrftimeErrorReportedOnce",
                 "<ZYL::TIME::STRFTIME x> <ZYL::INCLUDE empty.html>|<ZYL::INCLUDE empty.html>",
                 " [ERROR: wrong number of args 1]|"},
        // A failing call replaces the message left before it.
        tag_case{"StrftimeErrorReplacedByFailure",
                 "<ZYL::TIME::STRFTIME x> <ZYL::INCLUDE none.html>",
                 " [ERROR: opening 'none.html': No such file or directory]"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ZylcgiTest, TimeFormatsFillTheirBuffersOrGiveNothing) {
    // 253 bytes fit in the 254 of TIME::NOW and TIME::LAST, 254 do not;
    // TIME::STRFTIME takes 255 and records its failure beyond.
    const std::string fits(253, 'a'), too_long(254, 'a');
    EXPECT_EQ(filtered("<ZYL::TIME::NOW " + fits + ">|<ZYL::TIME::NOW " + too_long + ">"),
              fits + "|");
    const std::string db = make_db(1700086500);
    EXPECT_EQ(
        filtered("<ZYL::TIME::LAST db.zyl " + fits + ">|<ZYL::TIME::LAST db.zyl " + too_long + ">"),
        fits + "|");
    EXPECT_EQ(filtered("<ZYL::TIME::STRFTIME END 0 1 " + std::string(255, 'b') + ">"),
              std::string(255, 'b'));
    EXPECT_EQ(filtered("<ZYL::TIME::STRFTIME END 0 1 " + std::string(256, 'b') +
                       "> <ZYL::INCLUDE page.zcgi>"),
              " [ERROR: strftime failed]");
}

TEST_F(ZylcgiTest, TimeTags) {
    make_db(1700086500);
    EXPECT_EQ(filtered("<ZYL::TIME::LAST db.zyl '%Y-%m-%d %H:%M:%S'>"), "2023-11-15 22:15:00");
    EXPECT_EQ(filtered("<ZYL::TIME::LAST db.zyl %H:%M>", {"TZ=Europe/Berlin"}), "23:15");
    const time_t before = std::time(nullptr);
    const long now = std::stol(filtered("<ZYL::TIME::NOW %s>"));
    EXPECT_GE(now, before);
    EXPECT_LE(now, std::time(nullptr));
    // A nested TIME::NOW stores the year, not the tag's text.
    const std::string year = filtered("<ZYL::SETVAR y \"<ZYL::TIME::NOW %Y>\"> <ZYL::GETVAR y>");
    EXPECT_TRUE(std::regex_match(year, std::regex(" 2[0-9]{3}"))) << year;
    // A start time the parser refuses, reported by the next INCLUDE.
    zyl::test::write_file(path("empty.html"), "");
    const std::string bad =
        filtered("<ZYL::TIME::STRFTIME START nonsense now %s> <ZYL::INCLUDE empty.html>");
    EXPECT_TRUE(bad.starts_with(" [ERROR: start time: ")) << bad;
    const std::string bad_end =
        filtered("<ZYL::TIME::STRFTIME END now nonsense %s> <ZYL::INCLUDE empty.html>");
    EXPECT_TRUE(bad_end.starts_with(" [ERROR: end time: ")) << bad_end;
    EXPECT_EQ(filtered("<ZYL::TIME::STRFTIME START now> [<ZYL::TIME::LAST db.zyl %s>]"),
              " [[ERROR: wrong number of args 2]]");
}

TEST_F(ZylcgiTest, InternalCompiletime) {
    EXPECT_TRUE(std::regex_match(
        filtered("<ZYL::INTERNAL compiletime>"),
        std::regex("[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}")));
}

TEST_F(ZylcgiTest, IncludedFilesHoldTags) {
    zyl::test::write_file(path("part.html"),
                          "first line stays\n<ZYL::INTERNAL VERSION>|<ZYL::GETVAR a>\n");
    EXPECT_EQ(filtered("<ZYL::SETVAR a 7> <ZYL::INCLUDE part.html>."),
              " first line stays\n1.4.4|7\n.");
    // An included text that starts with an earlier tag is not expanded
    // right where it lands.
    zyl::test::write_file(path("getvar.html"), "<ZYL::GETVAR a> <ZYL::GETVAR a>");
    EXPECT_EQ(filtered("<ZYL::SETVAR a 7> <ZYL::INCLUDE getvar.html>"), " <ZYL::GETVAR a> 7");
    // "-" is a file of that name, not the standard input of the page.
    EXPECT_EQ(filtered("<ZYL::INCLUDE ->"), "[ERROR: opening '-': No such file or directory]");
    zyl::test::write_file(path("-"), "dash");
    EXPECT_EQ(filtered("<ZYL::INCLUDE ->"), "dash");
}

// Regression: a FIFO as an INCLUDE file or as the template blocked the page
// for ever, waiting for a writer; a name that is not a regular file is
// refused at once.
TEST_F(ZylcgiTest, OnlyRegularFilesAreRead) {
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(path("dir").c_str(), 0700), 0);
    ASSERT_EQ(symlink("fifo", path("link").c_str()), 0);
    ASSERT_EQ(mknod(path("null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    for (const char *name : {"fifo", "dir", "link", "null"}) {
        SCOPED_TRACE(name);
        const std::string refused = "'" + std::string(name) + "' is not a regular file";
        EXPECT_EQ(filtered(std::string("[<ZYL::INCLUDE ") + name + ">]"),
                  "[[ERROR: " + refused + "]]");
        EXPECT_EQ(get(std::string("[<ZYL::INCLUDE ") + name + ">]", "a=1"),
                  "[[ERROR: " + refused + "]]");
        const run_result runs[] = {
            run({ZYLCGI_PATH, "-f", path(name)}, "", {}, dir_),
            run({ZYLCGI_PATH, path(name)}, "", {"REQUEST_METHOD=GET", "QUERY_STRING=a=1"}, dir_),
        };
        for (const run_result &r : runs) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "ERROR: '" + path(name) + "' is not a regular file\n");
        }
    }
    struct stat st;
    ASSERT_EQ(stat(path("fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

struct cgi_case {
    const char *name;
    const char *query;
    const char *body;
    const char *out;
};

void PrintTo(const cgi_case &c, std::ostream *os) { *os << c.name; }

class CgiTags : public ZylcgiTest, public ::testing::WithParamInterface<cgi_case> {};

TEST_P(CgiTags, ReplaceFromTheRequest) {
    EXPECT_EQ(get(GetParam().body, GetParam().query, {"ZYL_TEST_VALUE=a<b>c"}), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, CgiTags,
    ::testing::Values(
        cgi_case{"CvStripsBrackets", "v=a%3Cb%3Ec", "<ZYL::CV v>", "a_b_c"},
        cgi_case{"CvMissingIsEmpty", "v=1", "[<ZYL::CV w>]", "[]"},
        cgi_case{"CvCount", "v=1", "<ZYL::CV >", "[ERROR: not enough arguments for ZYL::CV]"},
        cgi_case{"CvRepeatedName", "a=1&a=2", "<ZYL::CV a>", "1\n2"},
        cgi_case{"CvNameWithSpace", "a+b=c+d&a%20b=e", "<ZYL::CV 'a b'>|<ZYL::CV a%20b>", "c d|e"},
        cgi_case{"CvEmptyName", "x&=v", "<ZYL::CV \"\">", "v"},
        cgi_case{"CvValueWithTagStaysText", "v=%3CZYL::INTERNAL+VERSION%3E", "<ZYL::CV v>",
                 "_ZYL::INTERNAL VERSION_"},
        cgi_case{"QuoteValue", "v=say+%22hi%22", "<ZYL::CV::QUOTE v>",
                 "&quot;say &quot;&#39;&quot;&#39;&quot;hi&quot;&#39;&quot;&#39;&quot;&quot;"},
        cgi_case{"QuoteMissingIsEmpty", "v=1", "[<ZYL::CV::QUOTE w>]", "[]"},
        cgi_case{"QuoteCount", "v=1", "<ZYL::CV::QUOTE >",
                 "[ERROR: not enough argument for ZYL::CV::QUOTE]"},
        cgi_case{"PathParents", "p=../../etc/passwd", "<ZYL::CV::PATH p>", "__/__/etc/passwd"},
        cgi_case{"PathAbsolute", "p=/etc/x&q=//x", "<ZYL::CV::PATH p> <ZYL::CV::PATH q>",
                 "_etc/x __x"},
        cgi_case{"PathCount", "p=1", "<ZYL::CV::PATH >",
                 "[ERROR: not enough arguments for ZYL::CV::PATH]"},
        cgi_case{"PathInIncludeArgument", "p=../page.zcgi", "<ZYL::INCLUDE \"<ZYL::CV::PATH p>\">",
                 "[ERROR: opening &#39;__/page.zcgi&#39;: No such file or directory]"},
        cgi_case{"GetenvStrips", "", "<ZYL::GETENV ZYL_TEST_VALUE>", "a_b_c"},
        cgi_case{"GetenvCgiVariable", "a=1", "<ZYL::GETENV REQUEST_METHOD>", "GET"},
        cgi_case{"GetenvUnset", "", "<ZYL::GETENV ZYL_NOT_SET>",
                 "[ERROR:_getenv_'ZYL_NOT_SET'_failed"},
        cgi_case{"GetenvCount", "", "<ZYL::GETENV a b>",
                 "[ERROR: getenv failed because it did not get 1 argument only]"},
        cgi_case{"NoQueryNoValues", "", "[<ZYL::CV a>]", "[]"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ZylcgiTest, GetenvErrorCutTo127Bytes) {
    const std::string name(200, 'N');
    const std::string out = get("<ZYL::GETENV " + name + ">", "");
    EXPECT_EQ(out, ("[ERROR:_getenv_'" + name).substr(0, 127));
}

// Regression: request and environment values went onto the page with their
// quotes and '&', so a value could close the attribute it was written into
// and add a handler.  On the page they are escaped, also through the tags
// and variables that took them; inside arguments they stay as they came.
TEST_F(ZylcgiTest, OutsideTextStaysInItsHtmlContext) {
    zyl::test::write_file(path("part.html"), "<b class=\"x\">part</b>");
    const std::string query = "v=a%22b%27c%26d&n=part.html&w=no%27pe";
    const std::string v = "a&quot;b&#39;c&amp;d";  // a"b'c&d escaped
    const struct {
        const char *name;
        const char *body;
        std::string out;
    } cases[] = {
        {"CvInText", "<p><ZYL::CV v></p>", "<p>" + v + "</p>"},
        {"CvInAttributes", "<a title=\"<ZYL::CV v>\" href='?v=<ZYL::CV v>'>",
         "<a title=\"" + v + "\" href='?v=" + v + "'>"},
        {"CvQuote", "<ZYL::CV::QUOTE v>", "&quot;a&quot;&#39;&quot;&#39;&quot;b&#39;c&amp;d&quot;"},
        {"CvPath", "<ZYL::CV::PATH v>", "a_b_c_d"},
        {"Getenv", "<ZYL::GETENV ZYL_TEST_VALUE>", v},
        // The format went to strftime as it came, the result is escaped once.
        {"TimeNowFormatFromTheRequest", "<ZYL::TIME::NOW \"<ZYL::CV v>\">", v},
        {"VariableFromTheRequest", "<ZYL::SETVAR t \"<ZYL::CV v>\">\n<ZYL::GETVAR t>", "\n" + v},
        {"VariableCopiedFromOne",
         "<ZYL::SETVAR t \"<ZYL::CV v>\">\n<ZYL::SETVAR u \"<ZYL::GETVAR t>\">\n<ZYL::GETVAR u>",
         "\n\n" + v},
        // A value is escaped as a whole, the template's part of it too.
        {"VariableMixed", "<ZYL::SETVAR x \"<i class='c'><ZYL::CV v></i>\">\n<ZYL::GETVAR x>",
         "\n<i class=&#39;c&#39;>" + v + "</i>"},
        {"VariableOfTheTemplate", "<ZYL::SETVAR m '<a href=\"x\">&amp;'>\n<ZYL::GETVAR m>",
         "\n<a href=\"x\">&amp;"},
        {"VariableReplacedByTheTemplate",
         "<ZYL::SETVAR t \"<ZYL::CV v>\">\n<ZYL::SETVAR t '\"'>\n<ZYL::GETVAR t>", "\n\n\""},
        // A file the request named shows as the server has it.
        {"IncludeNamedByTheRequest", "<ZYL::INCLUDE \"<ZYL::CV::PATH n>\">",
         "<b class=\"x\">part</b>"},
        {"IncludeErrorQuotesTheName", "<ZYL::INCLUDE \"<ZYL::CV w>\">",
         "[ERROR: opening &#39;no&#39;pe&#39;: No such file or directory]"},
        {"TimeLastErrorQuotesTheName", "<ZYL::TIME::LAST \"<ZYL::CV w>\" %s>",
         "[ERROR: opening &#39;no&#39;pe&#39;: No such file or directory]"},
        {"GetvarErrorQuotesTheName", "<ZYL::GETVAR \"<ZYL::CV w>\">",
         "[ERROR:_getvar_&#39;no&#39;pe&#39;_failed"},
        // A message left by one tag and shown by the next.
        {"StrftimeErrorShownByInclude",
         "<ZYL::TIME::STRFTIME \"<ZYL::CV w>\" 0 1 %s> <ZYL::INCLUDE part.html>",
         " [ERROR: start/end not found in &#39;no&#39;pe&#39;]"},
        {"TemplateErrorAsWritten", "<ZYL::INCLUDE \"it's\">",
         "[ERROR: opening 'it's': No such file or directory]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(get(c.body, query, {"ZYL_TEST_VALUE=a\"b'c&d"}), c.out);
    }
}

TEST_F(ZylcgiTest, HeaderWithoutGoodfor) {
    run_result r = page("", false, {"REQUEST_METHOD=GET", "QUERY_STRING=a=1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Content-Type: text/html\nContent-Length: 0\n\n");
    r = page("<p><ZYL::CV a></p>\n", false, {"REQUEST_METHOD=GET", "QUERY_STRING=a=1"});
    EXPECT_EQ(r.out, "Content-Type: text/html\nContent-Length: 9\n\n<p>1</p>\n");
}

// The header's dates in seconds since 1970, read back.
time_t header_time(const std::string &header, const std::string &field) {
    const size_t at = header.find(field + ": ");
    if (at == std::string::npos) return -1;
    struct tm tm = {};
    const std::string value = header.substr(at + field.size() + 2, 29);
    if (strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm) == nullptr) return -1;
    return timegm(&tm);
}

TEST_F(ZylcgiTest, GoodforSetsTheDates) {
    struct {
        const char *tags;
        long expires_after;
        const char *refresh;  // nullptr: none
    } cases[] = {
        {"<ZYL::GOODFOR -300>", 300, "Refresh: 300\n"},
        {"<ZYL::GOODFOR 60>", 60, nullptr},
        {"<ZYL::GOODFOR -300> <ZYL::GOODFOR 3600>", 3600, nullptr},  // the last one wins
        {"<ZYL::GOODFOR +5>", 5, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tags);
        const time_t before = std::time(nullptr);
        run_result r = page(c.tags, false, {"REQUEST_METHOD=GET"});
        ASSERT_EQ(r.status, 0);
        auto [header, body] = split(r.out);
        const time_t modified = header_time(header, "Last-Modified");
        EXPECT_GE(modified, before);
        EXPECT_LE(modified, std::time(nullptr));
        EXPECT_EQ(header_time(header, "Expires") - modified, c.expires_after);
        EXPECT_EQ(header.find("Refresh:") != std::string::npos, c.refresh != nullptr) << header;
        if (c.refresh != nullptr) {
            EXPECT_NE(header.find(c.refresh), std::string::npos) << header;
        }
    }
    // A GOODFOR of 0 after another clears it: no dates at all.
    run_result r = page("<ZYL::GOODFOR 60> <ZYL::GOODFOR 0>", false, {"REQUEST_METHOD=GET"});
    auto [header, body] = split(r.out);
    EXPECT_EQ(header.find("Expires:"), std::string::npos) << header;
    EXPECT_EQ(header.find("Last-Modified:"), std::string::npos) << header;
    EXPECT_EQ(body, " [ERROR: goodfor value must not be 0]");
}

TEST_F(ZylcgiTest, PostAndOfflineRequests) {
    const std::string body = "[<ZYL::CV a>|<ZYL::CV b>]";
    struct {
        const char *name;
        std::vector<std::string> env;
        std::string input;
        std::string prompt;
        std::string page;
    } cases[] = {
        {"post", {"REQUEST_METHOD=POST", "CONTENT_LENGTH=7"}, "a=1&b=2", "", "[1|2]"},
        {"post cut at length", {"REQUEST_METHOD=POST", "CONTENT_LENGTH=5"}, "a=1&b=2", "", "[1|]"},
        {"post negative length", {"REQUEST_METHOD=POST", "CONTENT_LENGTH=-5"}, "a=1", "", "[|]"},
        {"post huge length",
         {"REQUEST_METHOD=POST", "CONTENT_LENGTH=99999999999"},
         "a=1",
         "",
         "[|]"},
        {"post no length", {"REQUEST_METHOD=POST"}, "a=1", "", "[|]"},
        {"offline",
         {},
         "a=1\nb=2\n",
         "(offline mode: enter name=value pairs on standard input)\n",
         "[1|2]"},
        {"other method",
         {"REQUEST_METHOD=HEAD"},
         "b=x+y\n",
         "(offline mode: enter name=value pairs on standard input)\n",
         "[|x y]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = page(body, false, c.env, c.input);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(r.out.starts_with(c.prompt)) << r.out;
        EXPECT_EQ(split(r.out.substr(c.prompt.size())).second, c.page);
    }
}

TEST_F(ZylcgiTest, ProgramFailures) {
    run_result r = run({ZYLCGI_PATH, "--filter"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: expected a filename\n");
    EXPECT_EQ(r.out, "");
    r = run({ZYLCGI_PATH, "-f", path("none.zcgi")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: opening '" + path("none.zcgi") + "': No such file or directory\n");
    for (const char *option : {"-x", "--bogus", "-fx"}) {
        r = run({ZYLCGI_PATH, option, path("none.zcgi")});
        EXPECT_EQ(r.status, 255) << option;
        EXPECT_EQ(r.out, std::string("unknown commandline option '") + option + "'\n");
    }
    // The template on standard input, its first line dropped too.
    r = run({ZYLCGI_PATH, "-f", "-"}, "#!zylcgi\n<ZYL::INTERNAL VERSION>\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "1.4.4\n");
}

// Regression: a tag whose output holds the same tag one character further
// on was expanded again and again, for ever; the page now ends with a
// message after a million tags.
TEST_F(ZylcgiTest, SelfRepeatingOutputEnds) {
    // The empty CV output joins "<" and "ZYL::" only once x is stored.
    run_result r = page("<ZYL::SETVAR x \" <<ZYL::CV a>ZYL::GETVAR x >\"> <ZYL::GETVAR x >", true);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ERROR: the template expands into more than 1000000 tags\n");
}

// Regression: a file that includes itself grew the page until memory ran
// out; it ends at 64 MiB.
TEST_F(ZylcgiTest, SelfIncludeEnds) {
    zyl::test::write_file(path("self.html"),
                          std::string(1 << 16, 'x') + "<ZYL::INCLUDE self.html>");
    run_result r = page("<ZYL::INCLUDE self.html>", true);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ERROR: the page grows beyond 67108864 bytes\n");
}

// A file larger than a page may grow is read no further; an endless device
// is not read at all.
TEST_F(ZylcgiTest, HugeIncludeEnds) {
    const std::string big = path("big.html");
    zyl::test::write_file(big, "");
    ASSERT_EQ(truncate(big.c_str(), (off_t{64} << 20) + 1), 0);
    run_result r = page("<ZYL::INCLUDE big.html>", true);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ERROR: 'big.html' is larger than 67108864 bytes\n");
    r = page("<ZYL::INCLUDE /dev/zero>", true);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "[ERROR: '/dev/zero' is not a regular file]");
}

// True when the library draws graphs; the graph tests skip otherwise.
bool graph_available() {
    char *argv[] = {const_cast<char *>("graph"), nullptr};
    char **lines = nullptr;
    int w = 0, h = 0;
    double lo = 0, hi = 0;
    zyl_clear_error();
    zyl_graph(1, argv, &lines, &w, &h, nullptr, &lo, &hi);
    const bool missing =
        zyl_test_error() && std::string(zyl_get_error()) == "graph is not available in this build";
    zyl_clear_error();
    if (lines != nullptr) {
        for (char **p = lines; *p != nullptr; ++p) free(*p);
        free(lines);
    }
    return !missing;
}

TEST_F(ZylcgiTest, GraphAndPrint) {
    if (!graph_available()) GTEST_SKIP() << "graph not available in this build";
    make_db(1700086500, 12);
    const std::string graph =
        "<ZYL::GRAPH g.png --start 1700082900 --end 1700086500 DEF:x=db.zyl:x:AVERAGE "
        "LINE1:x#ff0000 VDEF:hi=x,MAXIMUM PRINT:hi:%.1lf VDEF:lo=x,MINIMUM PRINT:lo:%.1lf>";
    const std::string out =
        filtered(graph + "\n[<ZYL::PRINT 0>][<ZYL::PRINT 1>][<ZYL::PRINT 2>][<ZYL::PRINT -1>]");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m,
                                  std::regex("^<IMG SRC=\"\\./g\\.png\" WIDTH=\"([0-9]+)\" "
                                             "HEIGHT=\"([0-9]+)\">\n")))
        << out;
    EXPECT_GT(std::stoi(m[1]), 0);
    EXPECT_GT(std::stoi(m[2]), 0);
    EXPECT_TRUE(zyl::test::file_exists(path("g.png")));
    EXPECT_EQ(
        m.suffix().str(),
        "[12.0][1.0][[ERROR: ZYL::PRINT argument error]][[ERROR: ZYL::PRINT argument error]]");

    // Its own image-info format, filled in.
    const std::string own = filtered(
        "<ZYL::GRAPH g2.png --imginfo '%s is %lux%lu' --start 1700082900 --end 1700086500 "
        "DEF:x=db.zyl:x:AVERAGE LINE1:x#ff0000>");
    EXPECT_TRUE(std::regex_match(own, std::regex("g2\\.png is [0-9]+x[0-9]+"))) << own;
    // A failing graph shows the library's message; PRINT has no graph then.
    const std::string failed =
        filtered("<ZYL::GRAPH g3.png DEF:x=none.zyl:x:AVERAGE LINE1:x#ff0000> <ZYL::PRINT 0>");
    EXPECT_TRUE(failed.starts_with("[ERROR: ")) << failed;
    EXPECT_TRUE(failed.ends_with("] [ERROR: ZYL::PRINT argument error]")) << failed;
}

// Regression: a file name with a quote closed the SRC attribute of the
// image element (and a request value chose that name).
TEST_F(ZylcgiTest, GraphFileNameStaysInTheAttribute) {
    if (!graph_available()) GTEST_SKIP() << "graph not available in this build";
    make_db(1700086500, 12);
    const std::string def =
        " --start 1700082900 --end 1700086500 DEF:x=db.zyl:x:AVERAGE LINE1:x#ff0000 "
        "VDEF:hi=x,MAXIMUM PRINT:hi:%.1lf>";
    const std::string name = "y\" onerror=\"alert(1)\" z=\".png";
    const std::string out = get("<ZYL::GRAPH \"<ZYL::CV n>\"" + def + "\n<ZYL::PRINT 0>",
                                "n=y%22+onerror%3D%22alert(1)%22+z%3D%22.png");
    EXPECT_TRUE(std::regex_match(
        out, std::regex("<IMG SRC=\"\\./y&quot; onerror=&quot;alert\\(1\\)&quot; z=&quot;\\.png\" "
                        "WIDTH=\"[0-9]+\" HEIGHT=\"[0-9]+\">\n12\\.0")))
        << out;
    EXPECT_TRUE(zyl::test::file_exists(path(name)));
    // A name of the template is escaped for the attribute too.
    const std::string own = filtered("<ZYL::GRAPH 'a&b.png'" + def);
    EXPECT_TRUE(own.starts_with("<IMG SRC=\"./a&amp;b.png\" WIDTH=\"")) << own;
    // With its own format and a request value in the arguments, the line is
    // shown as text.
    const std::string text =
        get("<ZYL::GRAPH \"<ZYL::CV n>\" --imginfo '<img src=\"%s\">'" + def, "n=q%27.png");
    EXPECT_EQ(text, "<img src=&quot;q&#39;.png&quot;>");
}

// Regression guard for the page's file reading: a file included again after
// a GRAPH rewrote it shows the new drawing.
TEST_F(ZylcgiTest, IncludeAfterGraphShowsTheNewFile) {
    if (!graph_available()) GTEST_SKIP() << "graph not available in this build";
    make_db(1700086500, 12);
    const std::string graph =
        " --imginfo ' ' -a SVG --start 1700082900 --end 1700086500 DEF:x=db.zyl:x:AVERAGE "
        "LINE1:x#ff0000>";
    const std::string out = filtered(
        "<ZYL::GRAPH g.svg --width 200" + graph + "<ZYL::INCLUDE g.svg>\n|<ZYL::INCLUDE g.svg>\n|" +
        "<ZYL::GRAPH g.svg --width 300" + graph + "<ZYL::INCLUDE g.svg>");
    const std::string second = zyl::test::read_file(path("g.svg"));
    const size_t bar = out.find("\n|"), bar2 = out.find("\n|", bar + 2);
    ASSERT_NE(bar2, std::string::npos) << out;
    const std::string first = out.substr(1, bar - 1);
    EXPECT_EQ(out.substr(bar + 2, bar2 - bar - 2), first);
    EXPECT_NE(first, second);
    EXPECT_EQ(out.substr(bar2 + 3), second);
}

TEST_F(ZylcgiTest, GraphErrorWithoutGraphs) {
    if (graph_available()) GTEST_SKIP() << "graphs are available in this build";
    EXPECT_EQ(filtered("<ZYL::GRAPH g.png LINE1:1#ff0000> <ZYL::PRINT 0>"),
              "[ERROR: graph is not available in this build] [ERROR: ZYL::PRINT argument error]");
}

}  // namespace
