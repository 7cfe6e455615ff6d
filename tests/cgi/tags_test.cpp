// The value quoting of zylcgi's CV tags: brackets stripped, shell-style
// quoting, safe relative paths.
#include "cgi/tags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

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

}  // namespace
