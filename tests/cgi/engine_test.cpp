// zylcgi's template engine in-process: the argument splitter with quotes,
// nested brackets and nested tags, its nesting bound, the one-pass scan
// against a plain splice-and-rescan of the page, the escaping of outside
// text on the page, the template variables, the HTTP date and header.
#include "cgi/engine.h"

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using zyl::cgi::engine;
using zyl::cgi::tag;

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

// Tags whose outputs hold tags again: ECHO gives its arguments, WRAP an ECHO
// tag of them one character on, N their count, BIG a text longer than the
// page before it, OUT a value from outside, and TIP an empty output.
std::string wrap(engine &, std::vector<std::string> &args) {
    std::string out = " <ZYL::ECHO";
    for (size_t i = 1; i < args.size(); ++i) out += " " + args[i];
    return out + ">";
}
std::string count(engine &, std::vector<std::string> &args) {
    return std::to_string(args.size() - 1);
}
std::string big(engine &, std::vector<std::string> &args) {
    return std::string(300, 'b') + (args.size() > 1 ? args[1] : "");
}
std::string out(engine &e, std::vector<std::string> &) {
    e.output_outside();
    return "&\"'";
}
std::string tip(engine &, std::vector<std::string> &) { return ""; }
// ECHO that says its output carries what its arguments took.
std::string carry(engine &e, std::vector<std::string> &args) {
    e.output_outside(e.args_outside());
    return echo(e, args);
}
const tag mixed_tags[] = {{"<ZYL::ECHO", echo},
                          {"<ZYL::WRAP", wrap},
                          {"<ZYL::N", count},
                          {"<ZYL::BIG", big},
                          {"<ZYL::TIP", tip}};

// The scan as plainly stated: at each '<' every tag in order, each on the
// page as the ones before left it, the output spliced in place, then on by
// one character.
void reference_scan(engine &e, std::string &buf, std::span<const tag> tags) {
    unsigned long tags_done = 0;
    for (size_t i = 0; i < buf.size(); ++i) {
        if (buf[i] != '<') continue;
        for (const tag &t : tags) {
            const size_t n = std::strlen(t.text);
            if (i + n >= buf.size() || buf.compare(i, n, t.text) != 0) continue;
            if (!std::isspace(static_cast<unsigned char>(buf[i + n]))) continue;
            if (++tags_done > zyl::cgi::max_expansions) throw std::length_error("tags");
            std::vector<std::string> args;
            size_t end = 0;
            std::string output;
            if (e.scanargs(buf, i + n, args, end)) {
                output = t.handler(e, args);
            } else {
                end = i + 1;
                output =
                    "[ERROR: Parsing Problem with the following text\n"
                    " Check original file. This may have been altered by parsing.]\n\n";
            }
            output.resize(std::strlen(output.c_str()));
            if (buf.size() - (end - i) + output.size() > zyl::cgi::max_page_size)
                throw std::length_error("size");
            buf.replace(i, end - i, output);
        }
    }
}

// The one-pass scan gives the page a splice-and-rescan gives, on pages of
// tags, quotes, brackets and outputs that hold tags, longer outputs than the
// page before them among them.
TEST(PageScan, SameAsSpliceAndRescan) {
    const char *pieces[] = {"<ZYL::ECHO ", "<ZYL::WRAP ", "<ZYL::N ", "<ZYL::BIG ",
                            "<ZYL::TIP ",  "<ZYL::ECHO",  "<ZYL::",   ">",
                            " ",           "\n",          "a",        "bc",
                            "\"",          "'",           "<",        "<b>"};
    std::mt19937 random(20261221);
    std::uniform_int_distribution<size_t> piece(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> length(1, 40);
    for (int round = 0; round < 3000; ++round) {
        std::string page;
        for (int k = length(random); k > 0; --k) page += pieces[piece(random)];
        SCOPED_TRACE(page);
        std::string expected = page, got = page;
        engine reference(true, nullptr, mixed_tags, mixed_tags);
        bool expected_bound = false, got_bound = false;
        try {
            reference_scan(reference, expected, mixed_tags);
        } catch (const std::length_error &) {
            expected_bound = true;
        }
        engine one_pass(true, nullptr, mixed_tags, mixed_tags);
        try {
            one_pass.expand_page(got);
        } catch (const zyl::cgi::fatal &) {
            got_bound = true;
        }
        ASSERT_EQ(got_bound, expected_bound);
        if (!got_bound) {
            ASSERT_EQ(got, expected);
        }
    }
}

// Regression: a page of n tags took time in n squared, each output moving
// the rest of the page; the one-pass scan keeps every output in order.
TEST(PageScan, ManyTagsAndLongOutputsInOrder) {
    std::string page, expected;
    for (int i = 0; i < 20000; ++i) {
        page += "<ZYL::BIG " + std::to_string(i) + ">|";
        expected += std::string(300, 'b') + std::to_string(i) + "|";
    }
    engine e(true, nullptr, mixed_tags, mixed_tags);
    e.expand_page(page);
    EXPECT_EQ(page, expected);
}

// Text from outside is escaped where it lands on the page, and only there:
// inside arguments it goes as it is, and the tag that took it carries it on.
TEST(PageEscaping, OutsideTextOnThePageOnly) {
    const tag tags[] = {{"<ZYL::OUT", out}, {"<ZYL::ECHO", carry}};
    const struct {
        const char *page;
        const char *expected;
    } cases[] = {
        {"<p><ZYL::OUT ></p>", "<p>&amp;&quot;&#39;</p>"},
        {"<a title=\"<ZYL::OUT >\">", "<a title=\"&amp;&quot;&#39;\">"},
        // An argument took it: ECHO's output carries it, escaped once.
        {"<ZYL::ECHO \"[<ZYL::OUT >]\" x>", "[&amp;&quot;&#39;]|x"},
        {"<ZYL::ECHO \"<ZYL::ECHO <ZYL::OUT >>\">", "&amp;&quot;&#39;"},
        // The template's own text prints as written.
        {"<ZYL::ECHO '<a href=\"x\">'>", "<a href=\"x\">"},
    };
    for (const auto &c : cases) {
        engine e(true, nullptr, tags, tags);
        std::string page = c.page;
        e.expand_page(page);
        EXPECT_EQ(page, c.expected) << c.page;
    }
    engine e(true, nullptr, tags, tags);
    EXPECT_EQ(e.expand_vars("[<ZYL::OUT >]"), "[&\"']");
}

TEST(Variables, RememberWhereTheValueCameFrom) {
    zyl::cgi::variables v;
    EXPECT_FALSE(v.outside("a"));
    v.put("a", "1", false, true);
    EXPECT_TRUE(v.outside("a"));
    v.put("a", "2", false);
    EXPECT_FALSE(v.outside("a"));
    v.put("c", "3", true, true);
    v.put("c", "4", false, false);  // a constant keeps its value and its origin
    EXPECT_EQ(*v.get("c"), "3");
    EXPECT_TRUE(v.outside("c"));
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
