// The value quoting of zylcgi's CV tags: brackets stripped, shell-style
// quoting, safe relative paths; and the HTML escaping of the page.
#include "cgi/tags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

// Table-driven checks of the three ways a request value is made fit for a page, plus the HTML
// escaping. Each row feeds one input to strip, quote_value and path_value, so the three results
// can be compared side by side; the rows show angle brackets turning into underscores in all
// three. A separate test ties the length of a quoted value to its number of double quotes, and the
// last one runs html_escape over its own table. The tests share no state and run in any order.
struct quote_case {
    // Becomes the suffix of the generated test's name, so it must be unique in the table and hold
    // only letters and digits.
    const char *name;
    const char *value;
    const char *strip, *quote, *path;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// quote_case; without it a failure would dump the struct's raw bytes.
void PrintTo(const quote_case &c, std::ostream *os) { *os << c.name; }

class ValueQuoting : public ::testing::TestWithParam<quote_case> {};

TEST_P(ValueQuoting, StripQuotePath) {
    const quote_case &c = GetParam();
    EXPECT_EQ(zyl::cgi::strip(c.value), c.strip);
    EXPECT_EQ(zyl::cgi::quote_value(c.value), c.quote);
    // Dots are paired from the left, so "a...b" gives "a__.b". Slashes are replaced only at the
    // start: "/../x" gives "_", then "__", and keeps the next slash. A colon is replaced only
    // before the first kept slash.
    EXPECT_EQ(zyl::cgi::path_value(c.value), c.path);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ValueQuoting,
    ::testing::Values(quote_case{"Plain", "abc", "abc", "\"abc\"", "abc"},
                      quote_case{"Empty", "", "", "\"\"", ""},
                      quote_case{"AngleBrackets", "a<b>c", "a_b_c", "\"a_b_c\"", "a_b_c"},
                      quote_case{"DoubleQuotes", "say \"hi\"", "say \"hi\"",
                                 "\"say \"'\"'\"hi\"'\"'\"\"", "say__hi_"},
                      quote_case{"ParentDirectories", "../../etc/passwd", "../../etc/passwd",
                                 "\"../../etc/passwd\"", "__/__/etc/passwd"},
                      quote_case{"ThreeDots", "a...b", "a...b", "\"a...b\"", "a__.b"},
                      quote_case{"Absolute", "/etc/x", "/etc/x", "\"/etc/x\"", "_etc/x"},
                      quote_case{"DoubleSlash", "//x", "//x", "\"//x\"", "__x"},
                      quote_case{"InnerSlashStays", "a//b/", "a//b/", "\"a//b/\"", "a//b/"},
                      quote_case{"DotSlashAfterParent", "/../x", "/../x", "\"/../x\"", "___/x"},
                      // Regression: a path value could close the attribute it
                      // was written into and carry a handler.
                      quote_case{"AttributePayload", "y\" onerror=\"alert(1)\" z=\"",
                                 "y\" onerror=\"alert(1)\" z=\"",
                                 "\"y\"'\"'\" onerror=\"'\"'\"alert(1)\"'\"'\" z=\"'\"'\"\"",
                                 "y__onerror=_alert(1)__z=_"},
                      quote_case{"UnsafeInNamesAndUrls", "a'b`c&d#e?f%g\\h i\tj\x7fk\x01l",
                                 "a'b`c&d#e?f%g\\h i\tj\x7fk\x01l",
                                 "\"a'b`c&d#e?f%g\\h i\tj\x7fk\x01l\"", "a_b_c_d_e_f_g_h_i_j_k_l"},
                      quote_case{"OthersStay", "d/h\xc3\xa9-1_2.png+x=y,z@w:v;u!t~s(r)[q]",
                                 "d/h\xc3\xa9-1_2.png+x=y,z@w:v;u!t~s(r)[q]",
                                 "\"d/h\xc3\xa9-1_2.png+x=y,z@w:v;u!t~s(r)[q]\"",
                                 "d/h\xc3\xa9-1_2.png+x=y,z@w:v;u!t~s(r)[q]"},
                      // Regression: the name could be a script URL.
                      quote_case{"NoScheme", "javascript:alert(1)/x:y", "javascript:alert(1)/x:y",
                                 "\"javascript:alert(1)/x:y\"", "javascript_alert(1)/x:y"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(QuoteValue, EachDoubleQuoteAddsFour) {
    for (const std::string v : {"", "x", "\"", "a\"b\"c", "\"\"\"\""}) {
        size_t quotes = std::count(v.begin(), v.end(), '"');
        // Two outer quotes are added, and each inner one grows from one character to five ("'"'").
        // For a"b"c that is 5 + 2 + 4 * 2 = 15.
        EXPECT_EQ(zyl::cgi::quote_value(v).size(), v.size() + 2 + 4 * quotes) << v;
    }
}

struct escape_case {
    const char *text;
    const char *escaped;
};

TEST(HtmlEscape, AmpersandAndBothQuotes) {
    const escape_case cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"a&b", "a&amp;b"},
        {"\"", "&quot;"},
        {"'", "&#39;"},
        {"&amp;", "&amp;amp;"},  // an entity in a value shows as written
        {"x\" onfocus=\"alert(1)\" autofocus=\"",
         "x&quot; onfocus=&quot;alert(1)&quot; autofocus=&quot;"},
        {"' onmouseover='a()", "&#39; onmouseover=&#39;a()"},
        {"javascript:alert(1)", "javascript:alert(1)"},
        {"<b>&#60;</b>", "<b>&amp;#60;</b>"},  // brackets are the strip's
    };
    // Angle brackets must come through unchanged here, while each ampersand is escaped even where
    // it already begins an entity.
    for (const auto &c : cases) EXPECT_EQ(zyl::cgi::html_escape(c.text), c.escaped) << c.text;
}

}  // namespace
