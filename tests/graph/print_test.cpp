// PRINT/GPRINT and --imginfo formats: values through a table of formats
// (flags, width, precision, SI prefixes, unknown and infinite values),
// every refused conversion with its message, strftime formats of a time,
// and the image-info line.  The formats never reach printf unchecked, so
// the refusals are the safety of the unit, not a convenience.
#include "graph/print.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <ostream>
#include <string>

#include "zyl.h"

namespace {

using zyl::graph::check_imginfo_format;
using zyl::graph::check_time_format;
using zyl::graph::check_value_format;
using zyl::graph::format_imginfo;
using zyl::graph::format_time;
using zyl::graph::format_value;

// Inside this namespace the constant hides the C library function of the same name, so nan below
// is a double. Negating it changes the sign bit alone, which gives the negative_nan case an input
// that printf may write as "-nan" while the table expects "nan".
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// The name becomes the suffix of the test, so it has to be unique in the table and made of
// letters, digits and underscores.
struct value_case {
    const char *name;
    const char *format;
    double value;
    const char *expected;
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it the
// struct would be dumped as raw bytes, with pointer values that can differ from run to run.
void PrintTo(const value_case &c, std::ostream *os) { *os << c.name; }

const value_case value_cases[] = {
    {"lf", "%lf", 1.5, "1.500000"},
    {"width_precision", "%6.2lf", 3.14159, "  3.14"},
    {"left_aligned", "%-8.1lf|", 2.75, "2.8     |"},
    {"plus_flag", "%+.1f", 5, "+5.0"},
    {"zero_padded", "%08.3f", -1.5, "-001.500"},
    {"le", "%le", 12345.678, "1.234568e+04"},
    {"lg", "%.3lg", 0.000123456, "0.000123"},
    {"percent_literal", "%.0lf%% used", 50, "50% used"},
    {"text_around", "avg: %.2lf B/s\\l", 7.125, "avg: 7.12 B/s\\l"},
    {"si_mega", "%.2lf %s", 1234567, "1.23 M"},
    {"si_kilo_negative", "%.1lf %s", -2500, "-2.5 k"},
    {"si_micro", "%.1lf%s", 0.00042, "420.0u"},
    {"si_milli", "%.0lf%s", 0.5, "500m"},
    {"si_none", "%.1lf [%s]", 999, "999.0 []"},
    {"si_zero", "%.1lf [%s]", 0, "0.0 []"},
    {"si_beyond_exa", "%.0lf%s", 1e30, "1000000000000E"},
    {"si_beyond_atto", "%.2lf%s", 1e-20, "0.01a"},
    {"si_before_the_value", "%s: %.1lf", 2000, "k: 2.0"},
    {"si_with_width", "%3s|%.1lf", 2e9, "  G|2.0"},
    {"si_left_aligned_undefined_flags_dropped", "%-#03s|%.1lf", 2e9, "G  |2.0"},
    {"nan", "%6.2lf", nan, "   nan"},
    {"negative_nan", "%lf", -nan, "nan"},
    {"nan_with_si", "%.1lf [%s]", nan, "nan []"},
    {"infinite", "%lf", inf, "inf"},
    {"negative_infinite_si", "%.1lf%s", -inf, "-inf"},
};

class PrintValues : public ::testing::TestWithParam<value_case> {};

TEST_P(PrintValues, FormatAsExpected) {
    const value_case &c = GetParam();
    // The assertion ends the test on a refusal, so format_value runs with a format that has passed
    // the check.
    ASSERT_TRUE(check_value_format("GPRINT", c.format)) << zyl_get_error();
    EXPECT_EQ(format_value(c.format, c.value), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, PrintValues, ::testing::ValuesIn(value_cases),
                         [](const auto &info) { return std::string(info.param.name); });

struct refused_case {
    const char *name;
    const char *format;
    const char *message;  // after "'PRINT:v:<format>': format '<format>' "
};
void PrintTo(const refused_case &c, std::ostream *os) { *os << c.name; }

// The quoted conversion ends where the refusal is settled: '%*' for "%*lf" and '%1$' for "%1$lf",
// but all of '%1000lf', whose width is too large. %n would write through a pointer, %ls would read
// through one and %Lf expects a long double, so none of them fits the double being printed. The
// last four rows are about counts: exactly one value conversion and at most one %s.
const refused_case refused_value_formats[] = {
    {"integer", "%d", "may not hold '%d' (only %lf, %le, %lg, %s and %%)"},
    {"hex", "%5x", "may not hold '%5x' (only %lf, %le, %lg, %s and %%)"},
    {"pointer", "%lf %p", "may not hold '%p' (only %lf, %le, %lg, %s and %%)"},
    {"char", "%c%lf", "may not hold '%c' (only %lf, %le, %lg, %s and %%)"},
    {"store_count", "%lf%n", "may not hold '%n' (only %lf, %le, %lg, %s and %%)"},
    {"upper_case", "%F", "may not hold '%F' (only %lf, %le, %lg, %s and %%)"},
    {"long_double", "%Lf", "may not hold '%Lf' (only %lf, %le, %lg, %s and %%)"},
    {"long_long", "%llf", "may not hold '%llf' (only %lf, %le, %lg, %s and %%)"},
    {"short", "%hf", "may not hold '%hf' (only %lf, %le, %lg, %s and %%)"},
    {"string_precision_length", "%lf %ls", "may not hold '%ls' (only %lf, %le, %lg, %s and %%)"},
    {"star_width", "%*lf", "may not hold '%*' (only %lf, %le, %lg, %s and %%)"},
    {"star_precision", "%.*lf", "may not hold '%.*' (only %lf, %le, %lg, %s and %%)"},
    {"positional", "%1$lf", "may not hold '%1$' (only %lf, %le, %lg, %s and %%)"},
    {"huge_width", "%1000lf", "may not hold '%1000lf' (only %lf, %le, %lg, %s and %%)"},
    {"huge_precision", "%.1000lf", "may not hold '%.1000lf' (only %lf, %le, %lg, %s and %%)"},
    {"lone_percent", "%lf %", "may not hold '%' (only %lf, %le, %lg, %s and %%)"},
    {"two_values", "%lf %le", "holds more than one value conversion"},
    {"no_value", "%s", "holds no value conversion (%lf, %le or %lg)"},
    {"no_conversion", "plain text", "holds no value conversion (%lf, %le or %lg)"},
    {"two_prefixes", "%lf%s%s", "holds more than one %s"},
};

class RefusedValues : public ::testing::TestWithParam<refused_case> {};

TEST_P(RefusedValues, NameTheElementAndTheConversion) {
    const refused_case &c = GetParam();
    const std::string element = std::string("PRINT:v:") + c.format;
    // Clearing first means that a check which refuses without setting a message fails below,
    // instead of matching one left by an earlier call.
    zyl_clear_error();
    EXPECT_FALSE(check_value_format(element, c.format));
    EXPECT_EQ(zyl_get_error(), "'" + element + "': format '" + c.format + "' " + c.message);
    zyl_clear_error();
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedValues, ::testing::ValuesIn(refused_value_formats),
                         [](const auto &info) { return std::string(info.param.name); });

// Times print in the process's time zone; the fixture pins it.
class PrintTimes : public ::testing::Test {
protected:
    void SetUp() override {
        // getenv points into the environment, which the setenv below may overwrite, so the text is
        // copied into old_tz_ before that call.
        const char *tz = std::getenv("TZ");
        had_tz_ = tz != nullptr;
        if (had_tz_) old_tz_ = tz;
        // POSIX counts the offset westwards, so CET-1 is one hour ahead of UTC. Summer time runs
        // from the last Sunday of March to the last Sunday of October, and the November time
        // formatted below falls outside it.
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);  // no zone files needed
        // The C library caches the zone, and localtime_r need not look at TZ again, so a change of
        // the variable takes effect reliably only after this call.
        tzset();
    }
    void TearDown() override {
        if (had_tz_) {
            setenv("TZ", old_tz_.c_str(), 1);
        } else {
            // A variable that was absent is removed again, because absent means the system's
            // default zone and a set value would override that.
            unsetenv("TZ");
        }
        tzset();
    }
    // Tells an absent TZ from a set one; old_tz_ has a meaning only when this is true.
    bool had_tz_ = false;
    std::string old_tz_;
};

// The %j row gives 318 because 304 days pass up to the end of October, plus 14. In the C locale
// the E and O modifiers print the same as the plain conversions, 23 and 14. A backslash sequence
// is ordinary text here and comes through unchanged.
TEST_F(PrintTimes, FormatInLocalTimeWithCNames) {
    const time_t t = 1700000000;  // 2023-11-14 22:13:20 UTC, 23:13:20 CET
    struct {
        const char *format;
        const char *expected;
    } cases[] = {
        {"%Y-%m-%d %H:%M:%S", "2023-11-14 23:13:20"},
        {"%a %b %e", "Tue Nov 14"},
        {"%A, %d. %B %Y", "Tuesday, 14. November 2023"},
        {"at %H:%M %Z\\l", "at 23:13 CET\\l"},
        {"%%%j%%", "%318%"},
        {"%Ey %Od %-d", "23 14 14"},
        {"no conversion", "no conversion"},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(check_time_format("GPRINT", c.format)) << zyl_get_error();
        EXPECT_EQ(format_time(c.format, t), c.expected) << c.format;
    }
}

// The scanner stops at the first character it cannot read, so "%lf" is reported as '%l' and "%5d"
// as '%5', a width being refused. E and O need a letter they may modify, hence '%Ez' and '%Oa'. No
// time is formatted, so the zone fixture is not needed.
TEST(PrintTimeFormats, RefuseWhatStrftimeDoesNotRead) {
    struct {
        const char *format;
        const char *conversion;
    } cases[] = {
        {"%lf", "%l"},  {"%f", "%f"}, {"%s", "%s"},   {"%5d", "%5"}, {"%H:%M %", "%"},
        {"%Ez", "%Ez"}, {"%E", "%E"}, {"%Oa", "%Oa"}, {"%k", "%k"},
    };
    for (const auto &c : cases) {
        zyl_clear_error();
        EXPECT_FALSE(check_time_format("GPRINT:t", c.format)) << c.format;
        EXPECT_EQ(zyl_get_error(), std::string("'GPRINT:t': format '") + c.format +
                                       "' may not hold '" + c.conversion +
                                       "' (strftime conversions only)");
    }
    zyl_clear_error();
}

// Arguments are taken in the order name, width, height, and a format may stop early. Flags that C
// leaves undefined for a conversion are dropped: "%#08s" pads with spaces to eight columns, while
// "%#05lu" keeps its zero flag and gives 00481.
TEST(PrintImginfo, FillsNameWidthAndHeight) {
    struct {
        const char *format;
        const char *expected;
    } cases[] = {
        {"<IMG SRC=\"%s\" WIDTH=\"%lu\" HEIGHT=\"%lu\">",
         "<IMG SRC=\"a.png\" WIDTH=\"481\" HEIGHT=\"141\">"},
        {"%-7s|%5lu|%ld|%%", "a.png  |  481|141|%"},
        {"%#08s|%#05lu", "   a.png|00481"},
        {"%s %d x %u", "a.png 481 x 141"},
        {"name only: %.3s", "name only: a.p"},
        {"no conversion", "no conversion"},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(check_imginfo_format(c.format)) << zyl_get_error();
        EXPECT_EQ(format_imginfo(c.format, "a.png", 481, 141), c.expected);
    }
}

// Position decides as well as type: %lu is refused as the first conversion, where the name
// belongs, and again as the fourth, when no argument is left.
TEST(PrintImginfo, RefusesConversionsOfOtherArguments) {
    struct {
        const char *format;
        const char *conversion;
    } cases[] = {
        {"%lu", "%lu"},    {"%s %s", "%s"}, {"%s %lu %lu %lu", "%lu"},
        {"%s %lf", "%lf"}, {"%s %n", "%n"}, {"%s %llu", "%llu"},
    };
    for (const auto &c : cases) {
        zyl_clear_error();
        EXPECT_FALSE(check_imginfo_format(c.format)) << c.format;
        EXPECT_EQ(zyl_get_error(), std::string("--imginfo: format '") + c.format +
                                       "' may not hold '" + c.conversion +
                                       "' (%s for the file name, then %lu for width and height)");
    }
    zyl_clear_error();
}

// Formats made of the characters that matter to the scanner: whatever is
// accepted prints one value (an unknown one as "nan", once), and nothing
// read goes past the text (the sanitizers watch).
TEST(PrintFormats, ScannedSafelyWhateverTheText) {
    // Three of the 29 characters are percent signs, which makes conversions frequent. The letter a
    // is missing, so "nan" in the output can come from the value alone and not from copied text;
    // adding it would spoil the search below.
    static const char alphabet[] = "%%%lfegsLhn*$.-+ #0123456789x";
    unsigned seed = 12345;
    auto next = [&seed] {
        // With a fixed start the same texts come up in each run, so a failure can be repeated.
        // Unsigned arithmetic wraps without undefined behaviour, and the upper bits are used
        // because the low ones repeat after short periods.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    int accepted = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string format(next() % 9, ' ');
        // The subtraction leaves out the array's terminating NUL.
        for (char &c : format) c = alphabet[next() % (sizeof alphabet - 1)];
        zyl_clear_error();
        if (check_value_format("GPRINT", format)) {
            ++accepted;
            const std::string out = format_value(format, nan);
            const size_t at = out.find("nan");
            ASSERT_NE(at, std::string::npos) << format;
            EXPECT_EQ(out.find("nan", at + 1), std::string::npos) << format;
        } else {
            EXPECT_NE(std::string(zyl_get_error()), "") << format;
        }
        // The same text goes to the time scanner whatever the value scanner decided. The result is
        // dropped, since the point is that an accepted format can be run at all.
        if (check_time_format("GPRINT", format)) format_time(format, 1700000000);
    }
    zyl_clear_error();
    EXPECT_GT(accepted, 100);  // the walk reaches the accepting side too
}

}  // namespace
