// Scales and grids: nice steps, SI labels, the y range under limits,
// --rigid, --alt-autoscale and a logarithmic axis, and the time grid with
// its local-time boundaries and labels (in a zone with daylight saving,
// set for the whole test program).
#include "graph/scale.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include "graph/model.h"

namespace {

using zyl::graph::data_extent;
using zyl::graph::options;
using zyl::graph::time_interval;
using zyl::graph::time_unit;
using zyl::graph::unset;
using zyl::graph::y_axis;

// Before the tables below are built, which happens at static initialisation.
const bool zone_set = [] {
    // This name is looked up in the system's zone database. The setting is not put back, so the
    // tests below depend on it until the program ends. Objects in one source file are initialised
    // from top to bottom, so this constant has to stay above whatever calls local during start-up.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    return true;
}();

// Takes calendar numbers as people write them and converts them, because struct tm counts years
// from 1900 and months from 0. The expected times in the tables are thus local wall-clock times,
// not fixed numbers of seconds.
time_t local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // A negative value lets mktime work out whether summer time applies. 12:00 on 8 May 2024 is
    // then 10:00 UTC; with 0 it would be taken as winter time and become 11:00 UTC.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// span is in data units and is drawn over pixels; min_px is the least distance allowed between two
// neighbouring steps.
struct step_case {
    const char *name;
    double span, pixels, min_px, step;
};
// GoogleTest prints a parameter through this operator when a test fails, so the case shows up by
// name instead of as raw bytes.
std::ostream &operator<<(std::ostream &os, const step_case &c) { return os << c.name; }

class NiceStepTest : public ::testing::TestWithParam<step_case> {};

// Candidates are 1, 2 and 5 times a power of ten, and a step lies step * pixels / span pixels from
// the next. For 100 over 100 px a step of 20 gives 20 px, below the 26 asked for, so 50 is taken;
// over 400 px a step of 10 already gives 40 px.
TEST_P(NiceStepTest, SmallestRoundStepThatKeepsApart) {
    const step_case &c = GetParam();
    EXPECT_DOUBLE_EQ(zyl::graph::nice_step(c.span, c.pixels, c.min_px), c.step);
}

// The limit is inclusive: 20 px apart is enough when 20 is asked for. In huge_span a step of 5e8
// would give 25 px, one too few, so 1e9 follows. A span or height of zero has no usable ratio and
// falls back to a step of 1.
INSTANTIATE_TEST_SUITE_P(Table, NiceStepTest,
                         ::testing::Values(step_case{"hundred_over_100px", 100, 100, 26, 50},
                                           step_case{"hundred_over_400px", 100, 400, 26, 10},
                                           step_case{"exact_fit_is_kept", 100, 100, 20, 20},
                                           step_case{"tiny_span", 0.003, 300, 26, 0.0005},
                                           step_case{"huge_span", 4e9, 200, 26, 1e9},
                                           step_case{"empty_span", 0, 100, 26, 1},
                                           step_case{"no_pixels", 10, 0, 26, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

// The value is divided by ten to the exponent e and written with d decimals: 2.5e-7 at exponent -6
// is "0.25 u". Zero, or a value that rounds to zero, is a bare "0" without prefix or decimals. An
// exponent that has no prefix letter is spelled out, as in "5e2", and numbers too long to write
// plainly fall back to exponent notation.
TEST(AxisLabel, SiPrefixAndDecimals) {
    struct {
        double v;
        int e, d;
        const char *text;
    } cases[] = {
        {1500, 3, 1, "1.5 k"},     {0, 3, 1, "0"},     {-2e6, 6, 0, "-2 M"},
        {0.005, -3, 0, "5 m"},     {42, 0, 0, "42"},   {2.5e-7, -6, 2, "0.25 u"},
        {500, 2, 0, "5e2"},        {1e-12, 0, 2, "0"}, {-1e300, 18, 0, "-1e+300"},
        {2e-40, -18, 23, "2e-40"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(zyl::graph::format_axis_label(c.v, c.e, c.d), c.text) << c.v;
    }
    // The exponent is rounded down to a multiple of three, so 0.5 goes to -3 and is counted in
    // thousandths. It stops at 18 for 1e30, and zero, which has no logarithm, gets 0.
    EXPECT_EQ(zyl::graph::si_exponent(999), 0);
    EXPECT_EQ(zyl::graph::si_exponent(1000), 3);
    EXPECT_EQ(zyl::graph::si_exponent(0.5), -3);
    EXPECT_EQ(zyl::graph::si_exponent(1e30), 18);
    EXPECT_EQ(zyl::graph::si_exponent(0), 0);
    // Prefixes exist at multiples of three, so callers have to be ready for a null pointer at
    // other exponents.
    EXPECT_EQ(zyl::graph::si_prefix(4), nullptr);
    // A given exponent keeps labels plain far beyond the automatic nine digits.
    EXPECT_EQ(zyl::graph::format_axis_label(3e12, 0, 0, 18), "3000000000000");
    // Without the fourth argument the 13 digits of 3e12 exceed the default limit, and the label
    // changes to exponent notation.
    EXPECT_EQ(zyl::graph::format_axis_label(3e12, 0, 0), "3e+12");
}

// Four digits before the unit are still allowed, so the exponent rises later than si_exponent
// would have it: 9999 stays plain and 10000 moves to thousands, then 9.9e6 is still 9900 k and 1e7
// becomes 10 M. Below 1 the choice is the usual one, -3 for 0.5. An unknown maximum counts as no
// exponent.
TEST(AxisLabel, PrefixOnlyFromFiveDigits) {
    struct {
        double max_abs;
        int exponent;
    } cases[] = {{1400, 0},    {9999, 0}, {10000, 3}, {20000, 3}, {1.4e6, 3},
                 {9.9e6, 3},   {1e7, 6},  {999, 0},   {1, 0},     {0.5, -3},
                 {0.0002, -6}, {0, 0},    {1e30, 18}, {unset, 0}};
    for (const auto &c : cases) {
        EXPECT_EQ(zyl::graph::label_exponent(c.max_abs), c.exponent) << c.max_abs;
    }
}

// height is in pixels and affects the result, because it decides how many labels fit. labels lists
// the expected texts from bottom to top, major lines only.
struct label_case {
    const char *name;
    std::vector<std::string> set;  // option changes, see apply()
    double data_min, data_max, height;
    std::vector<std::string> labels;
};
std::ostream &operator<<(std::ostream &os, const label_case &c) { return os << c.name; }

struct range_case {
    const char *name;
    std::vector<std::string> set;  // option changes, see apply()
    double data_min, data_max;
    double want_min, want_max;
};
std::ostream &operator<<(std::ostream &os, const range_case &c) { return os << c.name; }

// Turns short texts into options, starting from the defaults: "upper=55" sets a limit, while
// "rigid" has no number and just switches a flag on. A key that matches none of the lines below
// changes nothing, so a new option in a table needs a line here too.
options apply(const std::vector<std::string> &set) {
    options o;
    for (const std::string &s : set) {
        const std::string key = s.substr(0, s.find('='));
        // A text without an equals sign gets 0, which the flag keys do not use. With one, atof
        // starts at the character after it.
        const double v =
            s.find('=') == std::string::npos ? 0 : std::atof(s.c_str() + s.find('=') + 1);
        if (key == "lower") o.lower_limit = v;
        if (key == "upper") o.upper_limit = v;
        if (key == "rigid") o.rigid = true;
        if (key == "alt") o.alt_autoscale = true;
        if (key == "altmax") o.alt_autoscale_max = true;
        if (key == "log") o.logarithmic = true;
        if (key == "exp") o.units_exponent = static_cast<int>(v);
    }
    return o;
}

class YRangeTest : public ::testing::TestWithParam<range_case> {};

TEST_P(YRangeTest, Edges) {
    const range_case &c = GetParam();
    const options o = apply(c.set);
    // The third member takes the minimum only when that is above zero, since it stands for a
    // positive value that a logarithmic axis can start from. Otherwise it is left unset.
    data_extent d{c.data_min, c.data_max, c.data_min > 0 ? c.data_min : unset};
    const y_axis a = zyl::graph::make_y_axis(o, d, 100);
    EXPECT_DOUBLE_EQ(a.min, c.want_min);
    EXPECT_DOUBLE_EQ(a.max, c.want_max);
    // A range of no height could not be mapped to pixels. Flat data and unknown data are the cases
    // that would produce one if they were not opened up.
    EXPECT_LT(a.min, a.max);
}

// Edges normally move outwards to a round step, 3 to 97 becoming 0 to 100. Limits widen that
// range, and cut into it only with rigid. Flat data opens by a tenth of its value, 5 to 4.5 and
// 5.5, but a tenth of zero is nothing, so zero opens by 1. On a logarithmic axis the edges go to
// whole decades, and a lower limit of 0 is passed over because it has no logarithm.
INSTANTIATE_TEST_SUITE_P(
    Table, YRangeTest,
    ::testing::Values(
        range_case{"rounded_to_label_step", {}, 3, 97, 0, 100},
        range_case{"negative_data", {}, -37, -2, -40, 0},
        range_case{"nothing_known", {}, unset, unset, 0, 1},
        range_case{"flat_opened_by_a_tenth", {}, 5, 5, 4.5, 5.5},
        range_case{"flat_zero", {}, 0, 0, -1, 1},
        range_case{"limits_widen", {"lower=0", "upper=200"}, 50, 60, 0, 200},
        range_case{"limits_never_narrow", {"lower=40", "upper=50"}, 3, 97, 0, 100},
        range_case{"rigid_limits_are_edges", {"lower=40", "upper=55", "rigid"}, 3, 97, 40, 55},
        range_case{"rigid_top_only", {"upper=55", "rigid"}, 3, 97, 0, 55},
        range_case{"limits_without_data", {"lower=10", "upper=20"}, unset, unset, 10, 20},
        range_case{"alt_autoscale_exact", {"alt"}, 3, 97, 3, 97},
        range_case{"alt_autoscale_max_rounds_bottom", {"altmax"}, 3, 97, 0, 97},
        range_case{"log_decades", {"log"}, 3, 970, 1, 1000},
        range_case{"log_nothing_known", {"log"}, unset, unset, 1, 10},
        range_case{"log_ignores_nonpositive_limit", {"log", "lower=0"}, 3, 970, 1, 1000},
        range_case{"log_rigid", {"log", "lower=2", "upper=500", "rigid"}, 3, 970, 2, 500}),
    [](const auto &info) { return std::string(info.param.name); });

// Minor lines are skipped, so the result compares directly with the texts in the tables. The order
// of a.lines is kept, and the tests therefore check that too.
std::vector<std::string> labels(const y_axis &a) {
    std::vector<std::string> out;
    for (const auto &l : a.lines) {
        if (l.major) out.push_back(l.label);
    }
    return out;
}

class YLabelTest : public ::testing::TestWithParam<label_case> {};

// Regression: hundreds were labelled "0.2 k" ... "1.4 k", and -X 0 wrote
// "3e+12" rather than a plain number.
TEST_P(YLabelTest, Texts) {
    const label_case &c = GetParam();
    const options o = apply(c.set);
    const data_extent d{c.data_min, c.data_max, c.data_min > 0 ? c.data_min : unset};
    EXPECT_EQ(labels(zyl::graph::make_y_axis(o, d, c.height)), c.labels);
}

// The exponent follows the top of the rounded axis and not the data: 9000 rounds up to 10000, five
// digits, so the labels read "5 k" and "10 k", while 8000 stays plain. Labels of a linear axis
// share their decimals, hence "1.0" beside "0.5", except for the bare "0". On the logarithmic axis
// a label picks its own prefix, and six decades in 150 px leave room for every second one.
INSTANTIATE_TEST_SUITE_P(
    Table, YLabelTest,
    ::testing::Values(
        label_case{"hundreds_plain",
                   {},
                   150,
                   1390,
                   200,
                   {"0", "200", "400", "600", "800", "1000", "1200", "1400"}},
        label_case{"four_digits_plain", {}, 0, 8000, 200, {"0", "2000", "4000", "6000", "8000"}},
        label_case{"top_label_of_five_digits", {}, 0, 9000, 100, {"0", "5 k", "10 k"}},
        label_case{"five_digits_prefixed", {}, 0, 19000, 100, {"0", "10 k", "20 k"}},
        label_case{"millions_in_thousands", {}, 0, 1.9e6, 100, {"0", "1000 k", "2000 k"}},
        label_case{"tens_of_millions", {}, 0, 1.9e7, 100, {"0", "10 M", "20 M"}},
        label_case{"negative_hundreds", {}, -1390, 0, 100, {"-1500", "-1000", "-500", "0"}},
        label_case{"fractions", {}, 0, 1.4, 100, {"0", "0.5", "1.0", "1.5"}},
        label_case{"small_values_prefixed", {}, 0, 0.0014, 100, {"0", "0.5 m", "1.0 m", "1.5 m"}},
        label_case{"exponent_zero_plain",
                   {"exp=0"},
                   0,
                   3e12,
                   100,
                   {"0", "1000000000000", "2000000000000", "3000000000000"}},
        label_case{
            "exponent_zero_small", {"exp=0"}, 0, 0.0014, 100, {"0", "0.0005", "0.0010", "0.0015"}},
        label_case{
            "exponent_given_kilo", {"exp=3"}, 0, 1400, 100, {"0", "0.5 k", "1.0 k", "1.5 k"}},
        label_case{"log_decades", {"log"}, 1, 1e6, 150, {"1", "100", "10 k", "1 M"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(YGrid, LabelsMinorLinesAndOffsets) {
    options o;
    // Three gaps of five divisions make 15 steps, and the closing line at the top makes 16.
    const y_axis a = zyl::graph::make_y_axis(o, {0, 15000, unset}, 200);
    EXPECT_EQ(labels(a), (std::vector<std::string>{"0", "5 k", "10 k", "15 k"}));
    // 0.5 k labels are 66 px apart: five minor divisions each.
    EXPECT_EQ(a.lines.size(), 16u);
    // Offsets are measured from the bottom in pixels: 7500 is half of 15000, so it lands at 100 of
    // 200. An unknown value has no place and gives NaN, which callers must not treat as a
    // position.
    EXPECT_DOUBLE_EQ(a.offset(7500, 200), 100);
    EXPECT_TRUE(std::isnan(a.offset(unset, 200)));

    options fixed;
    fixed.units_exponent = 0;
    EXPECT_EQ(labels(zyl::graph::make_y_axis(fixed, {0, 1500, unset}, 200)).back(), "1500");
    // The alternative grid writes the number without a prefix, so the top label is "0.003"; the
    // ordinary grid labels values of this size in thousandths with an m.
    options alt;
    alt.alt_y_grid = true;
    EXPECT_EQ(labels(zyl::graph::make_y_axis(alt, {0, 0.003, unset}, 100)).back(), "0.003");

    options user;
    user.y_grid.given = true;
    // Lines are 0.25 apart and every second one has a label, which gives texts at steps of 0.5.
    // The top rounds from 1.9 to 2, and 2 / 0.25 is 8 steps, so there are 9 lines.
    user.y_grid.step = 0.25;
    user.y_grid.label_factor = 2;
    const y_axis u = zyl::graph::make_y_axis(user, {0, 1.9, unset}, 100);
    EXPECT_DOUBLE_EQ(u.max, 2);
    EXPECT_EQ(labels(u), (std::vector<std::string>{"0", "0.5", "1.0", "1.5", "2.0"}));
    EXPECT_EQ(u.lines.size(), 9u);

    options none;
    none.y_grid.given = none.y_grid.none = true;
    EXPECT_TRUE(zyl::graph::make_y_axis(none, {0, 10, unset}, 100).lines.empty());
}

// Regression: a -y step far finer than a pixel asked for a billion lines.
TEST(YGrid, StepTooFineDrawsNoLines) {
    options o;
    o.y_grid.given = true;
    o.y_grid.step = 1e-9;
    o.y_grid.label_factor = 1;
    o.lower_limit = 0;
    o.upper_limit = 1;
    // Rigid limits hold the axis at 0 to 1, so the number of lines depends on the step alone: 1 /
    // 1e-9 is a billion for 100 pixels.
    o.rigid = true;
    EXPECT_TRUE(zyl::graph::make_y_axis(o, {0, 1, unset}, 100).lines.empty());
}

std::vector<std::string> right_labels(const y_axis &a) {
    std::vector<std::string> out;
    for (const auto &l : a.right) out.push_back(l.text);
    return out;
}

// A right-hand value is the left one times the scale plus the shift, so 0 to 1000 on the left is 0
// to 8000 on the right. With a round step of 5000 the next label, 10000, would lie above the top,
// leaving two.
TEST(YGrid, RightAxisScaledAndShifted) {
    options o;
    o.right_axis = true;
    o.right_scale = 8;  // bytes to bits
    o.right_shift = 0;
    const y_axis a = zyl::graph::make_y_axis(o, {0, 1000, unset}, 100);
    EXPECT_EQ(labels(a), (std::vector<std::string>{"0", "500", "1000"}));
    EXPECT_EQ(right_labels(a), (std::vector<std::string>{"0", "5000"}));
    // A given format replaces the automatic text, and its %s takes the prefix letter: 5000 becomes
    // "5.0k".
    o.right_axis_format = "%.1lf%s";
    EXPECT_EQ(zyl::graph::make_y_axis(o, {0, 1000, unset}, 100).right.back().text, "5.0k");
}

// Regression: a Fahrenheit axis was labelled at the Celsius grid's places
// (32, 41, 50, 59 ...) instead of round steps of its own.
TEST(YGrid, RightAxisHasItsOwnRoundSteps) {
    options o;
    o.right_axis = true;
    o.right_scale = 1.8;  // Celsius to Fahrenheit
    o.right_shift = 32;
    // The left range of 0 to 40 is 32 to 104 on the right, where the multiples of ten run from 40
    // to 100. The edges themselves are not round there and get no label.
    const y_axis a = zyl::graph::make_y_axis(o, {0, 40, unset}, 200);
    EXPECT_EQ(labels(a), (std::vector<std::string>{"0", "10", "20", "30", "40"}));
    EXPECT_EQ(right_labels(a),
              (std::vector<std::string>{"40", "50", "60", "70", "80", "90", "100"}));
    for (const auto &l : a.right) {
        // at is in units of the left axis and undoes the scaling, so the label 50 sits at (50 -
        // 32) / 1.8 = 10. It has to stay within the left range, or the label would be drawn
        // outside the graph.
        EXPECT_NEAR(l.at, (l.value - 32) / 1.8, 1e-9);
        EXPECT_GE(l.at, a.min);
        EXPECT_LE(l.at, a.max);
    }
    // The left grid is what it would be without a right axis.
    options plain;
    EXPECT_EQ(a.lines.size(), zyl::graph::make_y_axis(plain, {0, 40, unset}, 200).lines.size());

    // A negative scale still lists the labels bottom to top.
    o.right_scale = -1;
    o.right_shift = 0;
    // With a scale of -1 the right-hand values fall from 0 at the bottom to -40 at the top, so the
    // list is ordered by place and not by value.
    const y_axis n = zyl::graph::make_y_axis(o, {0, 40, unset}, 200);
    ASSERT_GE(n.right.size(), 2u);
    EXPECT_LT(n.right.front().at, n.right.back().at);
    EXPECT_EQ(n.right.front().text, "0");
}

TEST(YGrid, LogDecadesAndMinorLines) {
    options o;
    o.logarithmic = true;
    const y_axis a = zyl::graph::make_y_axis(o, {3, 970, 3}, 300);
    EXPECT_EQ(labels(a), (std::vector<std::string>{"1", "10", "100", "1000"}));
    EXPECT_EQ(a.lines.size(), 28u);  // 1..9, 10..90, 100..900, 1000
    // The axis spans three decades, 1 to 1000, and 100 is two of them up, so two thirds of 300 px.
    // Zero has no logarithm and goes to minus infinity, below whatever is drawn.
    EXPECT_DOUBLE_EQ(a.offset(100, 300), 200);
    EXPECT_EQ(a.offset(0, 300), -HUGE_VAL);
    // Twelve decades over 120 px: every third decade is labelled, no minors.
    const y_axis wide = zyl::graph::make_y_axis(o, {1e-3, 1e9, 1e-3}, 120);
    // Steps of three decades start at the bottom edge, 1e-3. 1000 has four digits and so stays
    // plain, while 1e6 and 1e9 take their letters.
    EXPECT_EQ(labels(wide), (std::vector<std::string>{"1 m", "1", "1000", "1 M", "1 G"}));
    EXPECT_EQ(wide.lines.size(), 13u);
}

// next is the boundary after floor, not one interval after t; both are local times.
struct floor_case {
    const char *name;
    time_t t;
    time_interval interval;
    time_t floor, next;
};
std::ostream &operator<<(std::ostream &os, const floor_case &c) { return os << c.name; }

class FloorTimeTest : public ::testing::TestWithParam<floor_case> {};

TEST_P(FloorTimeTest, LocalBoundaries) {
    const floor_case &c = GetParam();
    EXPECT_EQ(zyl::graph::floor_time(c.t, c.interval), c.floor);
    // Starting from the floor mirrors how a grid is walked: round down once, then go from boundary
    // to boundary.
    EXPECT_EQ(zyl::graph::next_time(c.floor, c.interval), c.next);
}

// Boundaries follow the local clock. 31 March 2024 has 23 hours in this zone, so adding 86400
// seconds to its midnight would land at 01:00 on 1 April. Six-hour steps count from local
// midnight, giving 12:00, where multiples in UTC would fall at 08:00 and 14:00. The last case has
// a negative time, for which division that truncates towards zero would round up instead of down.
INSTANTIATE_TEST_SUITE_P(Table, FloorTimeTest,
                         ::testing::Values(floor_case{"ten_minutes",
                                                      local(2024, 5, 8, 13, 47, 12),
                                                      {time_unit::minute, 10},
                                                      local(2024, 5, 8, 13, 40),
                                                      local(2024, 5, 8, 13, 50)},
                                           floor_case{"six_hours_from_local_midnight",
                                                      local(2024, 5, 8, 13, 47),
                                                      {time_unit::hour, 6},
                                                      local(2024, 5, 8, 12),
                                                      local(2024, 5, 8, 18)},
                                           floor_case{"day",
                                                      local(2024, 5, 8, 13, 47),
                                                      {time_unit::day, 1},
                                                      local(2024, 5, 8),
                                                      local(2024, 5, 9)},
                                           floor_case{"day_over_spring_change",
                                                      local(2024, 3, 31, 12),
                                                      {time_unit::day, 1},
                                                      local(2024, 3, 31),
                                                      local(2024, 4, 1)},
                                           floor_case{"week_from_monday",
                                                      local(2024, 5, 8, 13),
                                                      {time_unit::week, 1},
                                                      local(2024, 5, 6),
                                                      local(2024, 5, 13)},
                                           floor_case{"month",
                                                      local(2024, 5, 8, 13),
                                                      {time_unit::month, 1},
                                                      local(2024, 5, 1),
                                                      local(2024, 6, 1)},
                                           floor_case{"quarter",
                                                      local(2024, 5, 8),
                                                      {time_unit::month, 3},
                                                      local(2024, 4, 1),
                                                      local(2024, 7, 1)},
                                           floor_case{"year",
                                                      local(2024, 5, 8),
                                                      {time_unit::year, 1},
                                                      local(2024, 1, 1),
                                                      local(2025, 1, 1)},
                                           floor_case{"before_the_epoch",
                                                      local(1969, 12, 31, 10),
                                                      {time_unit::day, 1},
                                                      local(1969, 12, 31),
                                                      local(1970, 1, 1)}),
                         [](const auto &info) { return std::string(info.param.name); });

// The rule depends on seconds per pixel, not on the span alone: a day over 400 px is 216 and a
// week over 800 px is 756. The cases are listed from fine to coarse, so the limits may not fall;
// they may repeat, since neighbouring cases can share a rule.
TEST(XAxis, TableBySecondsPerPixel) {
    struct {
        double seconds, pixels;
        const char *format;
    } cases[] = {{3600, 400, "%H:%M"},      {86400, 400, "%H:%M"},
                 {7 * 86400, 800, "%a %d"}, {31 * 86400, 400, "%b %d"},
                 {366 * 86400, 800, "%b"},  {20 * 366 * 86400.0, 400, "%Y"}};
    double previous = 0;
    for (const auto &c : cases) {
        const auto &rule = zyl::graph::pick_x_rule(c.seconds / c.pixels);
        EXPECT_STREQ(rule.format, c.format) << c.seconds;
        EXPECT_GE(rule.max_seconds_per_px, previous);
        previous = rule.max_seconds_per_px;
    }
}

TEST(XAxis, WeekLabelsAtNoonInCNames) {
    const time_t start = local(2024, 5, 6), end = local(2024, 5, 13);
    const auto a = zyl::graph::make_x_axis({}, start, end, 800);
    ASSERT_EQ(a.labels.size(), 7u);
    EXPECT_EQ(a.labels[0].text, "Mon 06");
    EXPECT_EQ(a.labels[0].at, local(2024, 5, 6, 12));
    EXPECT_EQ(a.labels[6].text, "Sun 12");
    EXPECT_EQ(a.major.size(), 8u);   // each midnight, both ends included
    EXPECT_EQ(a.minor.size(), 21u);  // 06:00, 12:00, 18:00 of each day
    // Midnights are major lines and must not be drawn again as minor ones. Plain arithmetic on
    // 86400 works here because this week in May has no clock change.
    for (time_t t : a.minor) EXPECT_NE((t - start) % 86400, 0);
}

// Major lines every 2 hours number 24 / 2 + 1 = 13 with both ends. Half-hour steps give 49 places,
// and taking away the 13 that are already major leaves 36. Labels every 4 hours make 7, the second
// being "04h".
TEST(XAxis, CustomSpecAndNone) {
    zyl::graph::x_grid_spec spec;
    spec.given = true;
    spec.grid_unit = zyl::graph::calendar_unit::minute;
    spec.grid_count = 30;
    spec.major_unit = zyl::graph::calendar_unit::hour;
    spec.major_count = 2;
    spec.label_unit = zyl::graph::calendar_unit::hour;
    spec.label_count = 4;
    spec.label_precision = 0;
    spec.label_format = "%Hh";
    const time_t start = local(2024, 5, 8), end = local(2024, 5, 9);
    const auto a = zyl::graph::make_x_axis(spec, start, end, 400);
    EXPECT_EQ(a.major.size(), 13u);
    EXPECT_EQ(a.minor.size(), 48u - 12u);
    ASSERT_EQ(a.labels.size(), 7u);
    EXPECT_EQ(a.labels[1].text, "04h");
    // A grid with more lines than half the pixels is left out.
    spec.grid_unit = zyl::graph::calendar_unit::second;
    spec.grid_count = 1;
    EXPECT_TRUE(zyl::graph::make_x_axis(spec, start, end, 400).minor.empty());
    // The units and counts set above are still in place, so this shows that none overrides them.
    spec.none = true;
    const auto none = zyl::graph::make_x_axis(spec, start, end, 400);
    EXPECT_TRUE(none.major.empty() && none.minor.empty() && none.labels.empty());
}

}  // namespace
