// The units of zylcgi in-process: request decoding from text, from a POST
// body and from typed lines; the argument splitter with quotes, nested
// brackets and nested tags; the template variables; the value quoting of the
// CV tags; the HTTP date and header.
#include "cgi/engine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cgi/request.h"
#include "cgi/tags.h"

namespace {

using zyl::cgi::engine;
using zyl::cgi::request;
using zyl::cgi::tag;

using pairs = std::vector<std::pair<std::string, std::string>>;

pairs vars_of(const request &req) {
    pairs out;
    for (const auto &v : req.vars()) out.emplace_back(v.name, v.value);
    return out;
}

struct decode_case {
    const char *name;
    const char *text;
    pairs vars;
};

void PrintTo(const decode_case &c, std::ostream *os) { *os << c.name; }

class RequestParse : public ::testing::TestWithParam<decode_case> {};

TEST_P(RequestParse, GivesTheVariables) {
    EXPECT_EQ(vars_of(request::parse(GetParam().text)), GetParam().vars);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RequestParse,
    ::testing::Values(
        decode_case{"Empty", "", {}}, decode_case{"TwoPairs", "a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        decode_case{
            "RepeatedNameJoinsWithNewlines", "a=1&b=x&a=2&a=3", {{"a", "1\n2\n3"}, {"b", "x"}}},
        decode_case{"NameKeepsEscapes", "a%20b=c%20d", {{"a%20b", "c d"}}},
        decode_case{"PlusIsSpaceInNameAndValue", "a+b=c+d", {{"a b", "c d"}}},
        decode_case{"PieceWithoutEqualsIsSkipped", "x&y=1", {{"y", "1"}}},
        decode_case{"EmptyValue", "x=", {{"x", ""}}}, decode_case{"EmptyName", "=v", {{"", "v"}}},
        decode_case{"EmptyPieces", "&&a=1&", {{"a", "1"}}},
        decode_case{"ValueWithEquals", "a=b=c", {{"a", "b=c"}}},
        decode_case{"LonePercentDropped", "a=1%&b=%4&c=%4g", {{"a", "1"}, {"b", "4"}, {"c", "4g"}}},
        decode_case{"HexEitherCase", "a=%41%6a%6A%2b%2B", {{"a", "Ajj++"}}},
        // Each value is decoded once: an escaped '%' stays a '%'.
        decode_case{"DecodedOnce", "a=%2541&a=%2542", {{"a", "%41\n%42"}}},
        decode_case{"EscapedAmpersandStaysInValue", "a=x%26y=z", {{"a", "x&y=z"}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RequestLookup, ExactNameOnly) {
    request req = request::parse("Name=1&name=2");
    ASSERT_NE(req.value("name"), nullptr);
    EXPECT_EQ(*req.value("name"), "2");
    EXPECT_EQ(*req.value("Name"), "1");
    EXPECT_EQ(req.value("nam"), nullptr);
    EXPECT_EQ(req.value("NAME"), nullptr);
}

// The environment of one read, restored afterwards.
class RequestRead : public ::testing::Test {
protected:
    void TearDown() override {
        for (const char *n : {"REQUEST_METHOD", "CONTENT_LENGTH", "QUERY_STRING"}) unsetenv(n);
    }
    void set(const char *name, const char *value) {
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    // Reads with stdin_text as standard input; prompt receives standard
    // output.  False for no request.
    bool read(const std::string &stdin_text, request &req, std::string *prompt = nullptr) {
        std::string in_copy = stdin_text;
        std::unique_ptr<FILE, int (*)(FILE *)> in(
            in_copy.empty() ? std::fopen("/dev/null", "r")
                            : fmemopen(in_copy.data(), in_copy.size(), "r"),
            std::fclose);
        char *out_buf = nullptr;
        size_t out_size = 0;
        FILE *out = open_memstream(&out_buf, &out_size);
        EXPECT_TRUE(in && out);
        bool got = zyl::cgi::read_request(in.get(), out, req);
        std::fclose(out);
        if (prompt != nullptr) *prompt = std::string(out_buf, out_size);
        std::free(out_buf);
        return got;
    }
};

TEST_F(RequestRead, GetReadsTheQueryString) {
    set("REQUEST_METHOD", "GET");
    set("QUERY_STRING", "a=1&b=%3Cx%3E");
    request req;
    std::string prompt;
    ASSERT_TRUE(read("c=3\n", req, &prompt));
    EXPECT_EQ(vars_of(req), (pairs{{"a", "1"}, {"b", "<x>"}}));
    EXPECT_EQ(prompt, "");
    set("QUERY_STRING", "");
    EXPECT_FALSE(read("", req));
    EXPECT_TRUE(req.vars().empty());
    set("QUERY_STRING", nullptr);
    EXPECT_FALSE(read("", req));
}

struct post_case {
    const char *name;
    const char *content_length;  // nullptr: unset
    const char *body;
    bool request;
    pairs vars;
};

void PrintTo(const post_case &c, std::ostream *os) { *os << c.name; }

class PostRead : public RequestRead, public ::testing::WithParamInterface<post_case> {};

TEST_P(PostRead, ReadsAtMostContentLengthUpToANewline) {
    const post_case &c = GetParam();
    set("REQUEST_METHOD", "POST");
    set("CONTENT_LENGTH", c.content_length);
    request req;
    EXPECT_EQ(read(c.body, req), c.request);
    EXPECT_EQ(vars_of(req), c.vars);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, PostRead,
    ::testing::Values(post_case{"Whole", "7", "a=1&b=2", true, {{"a", "1"}, {"b", "2"}}},
                      post_case{"CutAtContentLength", "3", "a=1&b=2", true, {{"a", "1"}}},
                      post_case{"StopsAfterNewline", "20", "a=1\nb=2", true, {{"a", "1\n"}}},
                      post_case{"ShorterThanStated", "100", "a=1", true, {{"a", "1"}}},
                      post_case{"NoContentLength", nullptr, "a=1", false, {}},
                      post_case{"ZeroLength", "0", "a=1", false, {}},
                      post_case{"EmptyBody", "5", "", false, {}},
                      // A stated length sizes the read buffer: anything but a plain count
                      // of at most 1 MiB is no request, with nothing allocated for it.
                      post_case{"NegativeLength", "-2", "a=1", false, {}},
                      post_case{"NonNumericLength", "abc", "a=1", false, {}},
                      post_case{"TrailingJunkLength", "3x", "a=1", false, {}},
                      post_case{"HugeLength", "18446744073709551617", "a=1", false, {}},
                      post_case{"JustAboveOneMiB", "1048577", "a=1", false, {}},
                      post_case{"OneMiB", "1048576", "a=1", true, {{"a", "1"}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(RequestRead, OfflineReadsLinesAfterAPrompt) {
    const std::string prompt_text = "(offline mode: enter name=value pairs on standard input)\n";
    for (const char *method : {static_cast<const char *>(nullptr), "PUT", "get"}) {
        SCOPED_TRACE(method != nullptr ? method : "no method");
        set("REQUEST_METHOD", method);
        request req;
        std::string prompt;
        ASSERT_TRUE(read("a=1\nb=2\n", req, &prompt));
        EXPECT_EQ(vars_of(req), (pairs{{"a", "1"}, {"b", "2"}}));
        EXPECT_EQ(prompt, prompt_text);
    }
    set("REQUEST_METHOD", nullptr);
    request req;
    std::string prompt;
    EXPECT_FALSE(read("", req, &prompt));
    EXPECT_EQ(prompt, prompt_text);
    // A last line without a newline; a line longer than one read of 99 bytes
    // joins up again.
    const std::string long_value(250, 'v');
    ASSERT_TRUE(read("a=1\nlong=" + long_value + "\nc=3", req));
    EXPECT_EQ(vars_of(req), (pairs{{"a", "1"}, {"long", long_value}, {"c", "3"}}));
}

// A request of many distinct names decodes in linear time (a name index,
// not a search of the list per piece).
TEST(RequestParseSize, ManyDistinctNames) {
    std::string text;
    for (int i = 0; i < 100000; ++i) text += "n" + std::to_string(i) + "=" + "&";
    request req = request::parse(text);
    ASSERT_EQ(req.vars().size(), 100000u);
    EXPECT_EQ(req.vars().back().name, "n99999");
}

// An engine whose only tag is <ZYL::ECHO, which returns its arguments
// joined by '|': shows the split and the nested expansion.
std::string echo(engine &, std::vector<std::string> &args) {
    std::string out;
    for (size_t i = 1; i < args.size(); ++i) out += (i > 1 ? "|" : "") + args[i];
    return out;
}
const tag echo_tags[] = {{"<ZYL::ECHO", echo}};

struct split_case {
    const char *name;
    const char *text;  // what follows the tag name
    bool ok;
    std::vector<std::string> args;  // after "zylcgi"
    std::string rest;               // the text after the end position
};

void PrintTo(const split_case &c, std::ostream *os) { *os << c.name; }

class Scanargs : public ::testing::TestWithParam<split_case> {};

TEST_P(Scanargs, SplitsTheArguments) {
    const split_case &c = GetParam();
    engine e(true, nullptr, echo_tags, echo_tags);
    std::string buf = c.text;
    std::vector<std::string> args;
    size_t end = 0;
    ASSERT_EQ(e.scanargs(buf, 0, args, end), c.ok);
    if (!c.ok) {
        EXPECT_EQ(buf.find('\0'), std::string::npos) << "every terminator is undone";
        return;
    }
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args[0], "zylcgi");
    EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()), c.args);
    EXPECT_EQ(buf.substr(end), c.rest);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Scanargs,
    ::testing::Values(
        split_case{"Plain", " a bb  ccc> after", true, {"a", "bb", "ccc"}, " after"},
        split_case{"NoArguments", " > x", true, {}, " x"},
        split_case{"ControlCharactersSeparate",
                   "\ta\nb\r\x01"
                   "c>",
                   true,
                   {"a", "b", "c"},
                   ""},
        split_case{"DoubleQuotes", " \"a b\" c>", true, {"a b", "c"}, ""},
        split_case{"Apostrophes", " 'a \"b\"'>", true, {"a \"b\""}, ""},
        split_case{"QuoteInsideAWord", " ab\"c d\"ef>", true, {"abc def"}, ""},
        split_case{"EmptyQuotedArgument", " \"\" x>", true, {"", "x"}, ""},
        split_case{"GreaterThanInQuotes", " v \"a>b\">!", true, {"v", "a>b"}, "!"},
        split_case{"GreaterThanInBrackets", " <b>x</b> y>!", true, {"<b>x</b>", "y"}, "!"},
        split_case{"SpaceInBrackets", " <a b> c>", true, {"<a b>", "c"}, ""},
        split_case{"HighBytesAreOrdinary", " \xc3\xa9t\xc3\xa9>", true, {"\xc3\xa9t\xc3\xa9"}, ""},
        split_case{"NoClosingBracketTakesTheRest", " a b", true, {"a", "b"}, ""},
        split_case{"NestedTagExpanded", " x \"<ZYL::ECHO 1 2>\">", true, {"x", "1|2"}, ""},
        split_case{"NestedTagUnquoted", " pre<ZYL::ECHO in>post>.", true, {"preinpost"}, "."},
        split_case{"NestedTagLastArgument", " x <ZYL::ECHO a>", true, {"x", "a"}, ""},
        // Quotes inside an unquoted nested tag belong to the outer split.
        split_case{"QuotesInNestedTagTakenOutside", " <ZYL::ECHO 'a b' c>", true, {"a|b|c"}, ""},
        split_case{
            "OtherQuoteInsideNestedTagKept", " \"<ZYL::ECHO 'a b' c>\">", true, {"a b|c"}, ""},
        split_case{"NestedTwoLevels", " \"<ZYL::ECHO <ZYL::ECHO x y>>\">", true, {"x|y"}, ""},
        split_case{"BracketNotATagStaysText", " \"<ZYL:: x>\">", true, {"<ZYL:: x>"}, ""},
        split_case{"UnterminatedDoubleQuote", " a \"b c>", false, {}, ""},
        split_case{"UnterminatedApostrophe", " 'a>", false, {}, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// The split compacts in place; a failed one leaves the altered text with
// its terminators turned back into spaces.
TEST(ScanargsFailure, LeavesCompactedTextWithSpaces) {
    engine e(true, nullptr, echo_tags, echo_tags);
    std::string buf = " q \"abc>";
    std::vector<std::string> args;
    size_t end = 0;
    ASSERT_FALSE(e.scanargs(buf, 0, args, end));
    EXPECT_EQ(buf, " q abc> ");
}

// Regression: tags nested without bound inside arguments recursed until the
// stack ran out; past the nesting limit the page ends with a message.
TEST(ScanargsNesting, DeepNestingEndsThePage) {
    engine e(true, nullptr, echo_tags, echo_tags);
    std::string buf = " ";
    for (int i = 0; i < 20000; ++i) buf += "<ZYL::ECHO ";
    std::vector<std::string> args;
    size_t end = 0;
    try {
        e.scanargs(buf, 0, args, end);
        ADD_FAILURE() << "no error for 20000 nested tags";
    } catch (const zyl::cgi::fatal &f) {
        EXPECT_STREQ(f.what(), "ERROR: tags nested deeper than 100 levels\n");
    }

    std::string deepest = " ";
    for (int i = 0; i < zyl::cgi::max_nesting; ++i) deepest += "<ZYL::ECHO ";
    deepest += "x" + std::string(zyl::cgi::max_nesting, '>') + ">";
    ASSERT_TRUE(e.scanargs(deepest, 0, args, end));
    EXPECT_EQ(args, (std::vector<std::string>{"zylcgi", "x"}));
}

TEST(Variables, ConstantsKeepTheirFirstValue) {
    zyl::cgi::variables v;
    EXPECT_EQ(v.get("a"), nullptr);
    EXPECT_EQ(*v.put("a", "1", false), "1");
    EXPECT_EQ(*v.put("a", "2", false), "2");
    EXPECT_EQ(*v.put("a", "3", true), "3");  // a variable becomes constant
    EXPECT_EQ(*v.put("a", "4", false), "3");
    EXPECT_EQ(*v.put("a", "5", true), "3");
    EXPECT_EQ(*v.get("a"), "3");
    EXPECT_EQ(v.get("A"), nullptr);
    // The store grows beyond its first ten entries.
    for (int i = 0; i < 50; ++i) v.put("v" + std::to_string(i), std::to_string(i), false);
    EXPECT_EQ(*v.get("v0"), "0");
    EXPECT_EQ(*v.get("v49"), "49");
    EXPECT_EQ(*v.get("a"), "3");
}

struct quote_case {
    const char *name;
    const char *value;
    const char *strip, *quote, *path;
};

void PrintTo(const quote_case &c, std::ostream *os) { *os << c.name; }

class ValueQuoting : public ::testing::TestWithParam<quote_case> {};

TEST_P(ValueQuoting, StripQuotePath) {
    const quote_case &c = GetParam();
    EXPECT_EQ(zyl::cgi::strip(c.value), c.strip);
    EXPECT_EQ(zyl::cgi::quote_value(c.value), c.quote);
    EXPECT_EQ(zyl::cgi::path_value(c.value), c.path);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ValueQuoting,
    ::testing::Values(quote_case{"Plain", "abc", "abc", "\"abc\"", "abc"},
                      quote_case{"Empty", "", "", "\"\"", ""},
                      quote_case{"AngleBrackets", "a<b>c", "a_b_c", "\"a_b_c\"", "a_b_c"},
                      quote_case{"DoubleQuotes", "say \"hi\"", "say \"hi\"",
                                 "\"say \"'\"'\"hi\"'\"'\"\"", "say \"hi\""},
                      quote_case{"ParentDirectories", "../../etc/passwd", "../../etc/passwd",
                                 "\"../../etc/passwd\"", "__/__/etc/passwd"},
                      quote_case{"ThreeDots", "a...b", "a...b", "\"a...b\"", "a__.b"},
                      quote_case{"Absolute", "/etc/x", "/etc/x", "\"/etc/x\"", "_etc/x"},
                      quote_case{"DoubleSlash", "//x", "//x", "\"//x\"", "__x"},
                      quote_case{"InnerSlashStays", "a//b/", "a//b/", "\"a//b/\"", "a//b/"},
                      quote_case{"DotSlashAfterParent", "/../x", "/../x", "\"/../x\"", "___/x"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(QuoteValue, EachDoubleQuoteAddsFour) {
    for (const std::string v : {"", "x", "\"", "a\"b\"c", "\"\"\"\""}) {
        size_t quotes = std::count(v.begin(), v.end(), '"');
        EXPECT_EQ(zyl::cgi::quote_value(v).size(), v.size() + 2 + 4 * quotes) << v;
    }
}

TEST(HttpTime, EnglishUtc) {
    EXPECT_EQ(zyl::cgi::http_time(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(zyl::cgi::http_time(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(zyl::cgi::http_time(1700086400), "Wed, 15 Nov 2023 22:13:20 GMT");
}

TEST(HttpHeader, GoodforAddsDatesAndRefresh) {
    const time_t now = 1700086400;
    EXPECT_EQ(zyl::cgi::http_header(0, 0, now), "Content-Type: text/html\nContent-Length: 0\n\n");
    EXPECT_EQ(zyl::cgi::http_header(12, 300, now),
              "Content-Type: text/html\nContent-Length: 12\n"
              "Last-Modified: Wed, 15 Nov 2023 22:13:20 GMT\n"
              "Expires: Wed, 15 Nov 2023 22:18:20 GMT\n\n");
    EXPECT_EQ(zyl::cgi::http_header(12, -300, now),
              "Content-Type: text/html\nContent-Length: 12\n"
              "Last-Modified: Wed, 15 Nov 2023 22:13:20 GMT\n"
              "Expires: Wed, 15 Nov 2023 22:18:20 GMT\nRefresh: 300\n\n");
}

// Regression: the magnitude of the most negative value overflowed, and an
// expiry beyond any date crashed the conversion; it is held at the last
// four-digit year.
TEST(HttpHeader, ExtremeGoodfor) {
    const time_t now = 1700086400;
    EXPECT_EQ(zyl::cgi::http_header(1, LONG_MIN, now),
              "Content-Type: text/html\nContent-Length: 1\n"
              "Last-Modified: Wed, 15 Nov 2023 22:13:20 GMT\n"
              "Expires: Fri, 31 Dec 9999 23:59:59 GMT\nRefresh: 9223372036854775808\n\n");
    EXPECT_NE(
        zyl::cgi::http_header(1, LONG_MAX, now).find("Expires: Fri, 31 Dec 9999 23:59:59 GMT\n"),
        std::string::npos);
}

}  // namespace
