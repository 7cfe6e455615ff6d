// VDEF functions and the evaluation of a graph command on a real database
// of known readings: every function's value and time, the edges of the
// functions themselves (nothing known, one row, constant or nearly equal
// values), the PRINT lines and GPRINT texts in element order, SHIFT by
// seconds and by a VDEF, DEF reduce=, and the failures of evaluation.
#include "graph/vdef.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "graph/model.h"
#include "support/test_util.h"
#include "zyl.h"

namespace {

using zyl::graph::compute_vdef;
using zyl::graph::graph_spec;
using zyl::graph::vdef_fn;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr time_t base = 1700006400;  // 2023-11-15 00:00:00 UTC, a multiple of 3600
constexpr time_t step = 300;

// Row k (1..10) stamped base + 300 k holds x[k - 1] and 2k + 5.
const char *const x_readings[] = {"3", "7", "U", "1", "9", "U", "4", "4", "8", "U"};

std::string num(long long v) { return std::to_string(v); }

class GraphEval : public zyl::test::temp_dir_test {
protected:
    void SetUp() override {
        temp_dir_test::SetUp();
        const char *tz = std::getenv("TZ");
        had_tz_ = tz != nullptr;
        if (had_tz_) old_tz_ = tz;
        setenv("TZ", "UTC0", 1);
        tzset();
        db_ = path("db.zyl");
        const char *defs[] = {"DS:x:GAUGE:600:U:U", "DS:line:GAUGE:600:U:U",
                              "RRA:AVERAGE:0.5:1:100"};
        ASSERT_EQ(zyl_create_r(db_.c_str(), step, base, 3, defs), 0) << zyl_get_error();
        std::vector<std::string> readings;
        for (int k = 1; k <= 10; ++k) {
            readings.push_back(num(base + k * step) + ":" + x_readings[k - 1] + ":" +
                               num(2 * k + 5));
        }
        std::vector<const char *> argv;
        for (const auto &r : readings) argv.push_back(r.c_str());
        ASSERT_EQ(zyl_update_r(db_.c_str(), nullptr, static_cast<int>(argv.size()), argv.data()), 0)
            << zyl_get_error();
    }
    void TearDown() override {
        if (had_tz_) {
            setenv("TZ", old_tz_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
        temp_dir_test::TearDown();
    }

    std::string def(const std::string &vname, const std::string &rest = "x:AVERAGE") const {
        return "DEF:" + vname + "=" + db_ + ":" + rest;
    }

    struct evaluated {
        bool ok = false;
        std::string error;
        std::unique_ptr<graph_spec> spec = std::make_unique<graph_spec>();
        std::vector<double> values(const std::string &vname) const {
            const long i = spec->series.find(vname);
            if (i < 0) return {};
            const double *v = spec->series.values(static_cast<size_t>(i));
            return std::vector<double>(v, v + spec->series.rows());
        }
    };

    // Parses and evaluates "graph out.png" with args.
    evaluated evaluate(std::vector<std::string> args) const {
        args.insert(args.begin(), {"graph", path("out.png")});
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        evaluated r;
        zyl_clear_error();
        r.ok = zyl::graph::parse_graph(static_cast<int>(args.size()), argv.data(), r.spec.get()) &&
               zyl::graph::evaluate_graph(r.spec.get());
        r.error = zyl_get_error();
        zyl_clear_error();
        return r;
    }

    std::string db_;
    bool had_tz_ = false;
    std::string old_tz_;
};

// Equal, or both NaN.
void expect_same(double want, double got, const std::string &what) {
    if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << what << ": " << got;
    } else {
        EXPECT_NEAR(got, want, 1e-12 * std::max(1.0, std::fabs(want))) << what;
    }
}

void expect_series(const std::vector<double> &want, const std::vector<double> &got,
                   const std::string &what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t k = 0; k < want.size(); ++k)
        expect_same(want[k], got[k], what + " row " + std::to_string(k));
}

TEST_F(GraphEval, VdefFunctionsOverAKnownSeries) {
    struct {
        const char *rpn;
        double value;
        time_t when;  // 0: none
    } cases[] = {
        {"x,AVERAGE", 36.0 / 7, 0},
        {"x,MAXIMUM", 9, base + 5 * step},
        {"x,MINIMUM", 1, base + 4 * step},
        {"x,LAST", 8, base + 9 * step},
        {"x,FIRST", 3, base + 1 * step},
        {"x,TOTAL", 36.0 * step, 0},
        {"x,STDEV", 2.695423180587601, 0},
        // Regression: the two were swapped, PERCENT leaving unknown rows out.
        // All ten rows sorted, the three unknown ones first: U U U 1 3 4 4 7 8 9;
        // rank ceil(N/100 x 10) - 1.
        {"x,95,PERCENT", 9, 0},
        {"x,80,PERCENT", 7, 0},
        {"x,50,PERCENT", 3, 0},
        {"x,31,PERCENT", 1, 0},
        {"x,30,PERCENT", nan, 0},
        {"x,0,PERCENT", nan, 0},
        {"x,100,PERCENT", 9, 0},
        // The known values alone: 1 3 4 4 7 8 9; rank ceil(N/100 x 7) - 1.
        {"x,95,PERCENTNAN", 9, 0},
        {"x,50,PERCENTNAN", 4, 0},
        {"x,30,PERCENTNAN", 4, 0},
        {"x,0,PERCENTNAN", 1, 0},
        {"x,100,PERCENTNAN", 9, 0},
        // 2k + 5 at 300 k seconds after the start.
        {"line,LSLSLOPE", 2.0 / step, 0},
        {"line,LSLINT", 5, 0},
        {"line,LSLCORREL", 1, 0},
    };
    std::vector<std::string> args = {
        "-s", num(base), "-e", num(base + 10 * step), def("x"), def("line", "line:AVERAGE")};
    for (size_t i = 0; i < std::size(cases); ++i)
        args.push_back("VDEF:v" + std::to_string(i) + "=" + cases[i].rpn);
    const evaluated r = evaluate(args);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.spec->series.rows(), 10u);
    ASSERT_EQ(r.spec->vdefs.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        expect_same(cases[i].value, r.spec->vdefs[i].value, cases[i].rpn);
        EXPECT_EQ(r.spec->vdefs[i].when, cases[i].when) << cases[i].rpn;
    }
}

struct edge_case {
    const char *name;
    vdef_fn fn;
    double param;
    std::vector<double> values;
    double value;
    time_t when;
};
void PrintTo(const edge_case &c, std::ostream *os) { *os << c.name; }

// Rows stamped 1000 + 10 (k + 1).
const edge_case edge_cases[] = {
    {"average_of_nothing_known", vdef_fn::average, 0, {nan, nan}, nan, 0},
    {"maximum_of_nothing_known", vdef_fn::maximum, 0, {nan, nan}, nan, 0},
    {"last_of_nothing_known", vdef_fn::last, 0, {nan}, nan, 0},
    {"total_of_nothing_known", vdef_fn::total, 0, {nan}, nan, 0},
    {"percent_of_no_rows", vdef_fn::percent, 50, {}, nan, 0},
    {"slope_of_one_known_row", vdef_fn::lslslope, 0, {nan, 4, nan}, nan, 0},
    {"slope_of_a_constant", vdef_fn::lslslope, 0, {2, 2, 2}, 0, 0},
    {"correlation_of_a_constant", vdef_fn::lslcorrel, 0, {2, 2, 2}, nan, 0},
    {"correlation_of_a_falling_line", vdef_fn::lslcorrel, 0, {3, 2, 1}, -1, 0},
    {"intercept_skips_unknown_rows", vdef_fn::lslint, 0, {10, nan, 30}, 0, 0},
    {"maximum_at_the_earliest_of_equal_rows", vdef_fn::maximum, 0, {1, 5, 5}, 5, 1020},
    {"first_skips_unknown_rows", vdef_fn::first, 0, {nan, 6, 7}, 6, 1020},
    // Regression: one-pass sums of squares lose the spread of large,
    // nearly equal values.
    {"stdev_of_nearly_equal_large_values",
     vdef_fn::stdev,
     0,
     {1e9 + 1, 1e9 + 2, 1e9 + 3},
     0.816496580927726,
     0},
    {"percentnan_of_only_unknown_rows", vdef_fn::percentnan, 100, {nan, nan}, nan, 0},
    {"percent_of_only_unknown_rows", vdef_fn::percent, 100, {nan, nan}, nan, 0},
    // 20 rows: 1..18 and two unknown.  PERCENT: rank ceil(19) - 1 = 18 of U U 1..18;
    // PERCENTNAN: rank ceil(17.1) - 1 = 17 of 1..18.
    {"percent_95_counts_unknown_rows_lowest",
     vdef_fn::percent,
     95,
     {1, 2, 3, 4, nan, 5, 6, 7, 8, 9, 10, 11, 12, 13, nan, 14, 15, 16, 17, 18},
     17,
     0},
    {"percentnan_95_leaves_unknown_rows_out",
     vdef_fn::percentnan,
     95,
     {1, 2, 3, 4, nan, 5, 6, 7, 8, 9, 10, 11, 12, 13, nan, 14, 15, 16, 17, 18},
     18,
     0},
    // Unknown rows are the lowest, not the last in time: U 9 U 5, 50 -> rank 1 of U U 5 9.
    {"percent_50_of_unknown_lowest", vdef_fn::percent, 50, {nan, 9, nan, 5}, nan, 0},
    {"percent_75_of_unknown_lowest", vdef_fn::percent, 75, {nan, 9, nan, 5}, 5, 0},
    {"percentnan_50_of_two_known", vdef_fn::percentnan, 50, {nan, 9, nan, 5}, 5, 0},
    // Infinities are numbers, -inf above the unknown rows: rank 2 of U -inf 2 inf.
    {"percent_with_infinities",
     vdef_fn::percent,
     75,
     {std::numeric_limits<double>::infinity(), nan, -std::numeric_limits<double>::infinity(), 2},
     2,
     0},
};

class VdefEdges : public ::testing::TestWithParam<edge_case> {};

TEST_P(VdefEdges, GiveTheDefinedResult) {
    const edge_case &c = GetParam();
    const auto r = compute_vdef(c.fn, c.param, c.values.data(), c.values.size(), 1000, 10);
    if (std::isnan(c.value)) {
        EXPECT_TRUE(std::isnan(r.value)) << r.value;
    } else {
        EXPECT_NEAR(r.value, c.value, 1e-9);
    }
    EXPECT_EQ(r.when, c.when);
}

INSTANTIATE_TEST_SUITE_P(Table, VdefEdges, ::testing::ValuesIn(edge_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(GraphEval, PrintLinesAndGprintTextsInElementOrder) {
    const evaluated g = evaluate(
        {"-s", num(base), "-e", num(base + 10 * step), def("x"), "VDEF:mx=x,MAXIMUM",
         "VDEF:unknown=x,30,PERCENT", "VDEF:t=x,TOTAL", "PRINT:mx:max %.1lf",
         "GPRINT:x:AVERAGE:avg %.3lf", "COMMENT:between", "PRINT:t:%.1lf %s",
         "GPRINT:mx:%Y-%m-%d %H\\:%M:strftime", "PRINT:unknown:%.2lf", "GPRINT:x:LAST:%lf\\l"});
    ASSERT_TRUE(g.ok) << g.error;
    EXPECT_EQ(g.spec->print_lines, (std::vector<std::string>{"max 9.0", "10.8 k", "nan"}));
    EXPECT_EQ(
        g.spec->gprint_texts,
        (std::vector<std::string>{"", "avg 5.143", "", "", "2023-11-15 00:25", "", "8.000000\\l"}));
}

TEST_F(GraphEval, ShiftBySecondsAndByAVdef) {
    // Rows 5..10; x there is 9 U 4 4 8 U.
    const evaluated r =
        evaluate({"-s", num(base + 4 * step), "-e", num(base + 10 * step), def("x"), def("s"),
                  def("v"), "CDEF:c=x", "CDEF:six=600,x,POP", "VDEF:o=six,LAST", "SHIFT:s:600",
                  "SHIFT:c:600", "SHIFT:v:o", "CDEF:after=c,1,+"});
    ASSERT_TRUE(r.ok) << r.error;
    expect_series({9, nan, 4, 4, 8, nan}, r.values("x"), "x");
    // A DEF is read 600 s earlier: rows 3..8 of the file, from before the range.
    expect_series({nan, 1, 9, nan, 4, 4}, r.values("s"), "s");
    expect_series({nan, 1, 9, nan, 4, 4}, r.values("v"), "v");
    // A CDEF's own rows move; CDEFs after it see them moved.
    expect_series({nan, nan, 9, nan, 4, 4}, r.values("c"), "c");
    expect_series({nan, nan, 10, nan, 5, 5}, r.values("after"), "after");
    EXPECT_EQ(r.spec->elements[2].value, 600);  // the VDEF's offset, filled in
}

// A DEF's own window was moved by its SHIFT too, so "yesterday over today"
// read the day before yesterday and showed nothing.
TEST_F(GraphEval, AShiftedDefReadsTheWindowItNames) {
    // Rows 5..10 of the range show rows 3..8 of the file, moved 600 s on.
    const evaluated r = evaluate(
        {"-s", num(base + 4 * step), "-e", num(base + 10 * step), def("x"),
         def("y", "x:AVERAGE:start=" + num(base + 2 * step) + ":end=" + num(base + 8 * step)),
         "SHIFT:y:600"});
    ASSERT_TRUE(r.ok) << r.error;
    expect_series({nan, 1, 9, nan, 4, 4}, r.values("y"), "y");
}

TEST_F(GraphEval, DefReduceConsolidatesFinerRowsWithItsCf) {
    // Three rows of 900 s from rows 1-3, 4-6, 7-9: 3 7 U, 1 9 U, 4 4 8.
    const evaluated r =
        evaluate({"-s", num(base), "-e", num(base + 9 * step), "-w", "3", def("a"),
                  def("m", "x:AVERAGE:reduce=MAX"), def("n", "x:AVERAGE:reduce=MIN")});
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.spec->series.step(), 900u);
    expect_series({5, 5, 16.0 / 3}, r.values("a"), "a");
    expect_series({7, 9, 8}, r.values("m"), "m");
    expect_series({3, 1, 4}, r.values("n"), "n");
}

// A CDEF naming a VDEF was refused as naming something not defined.
TEST_F(GraphEval, VdefsInsideCdefsAreOneNumberAtEveryRow) {
    const evaluated g = evaluate(
        {"-s", num(base), "-e", num(base + 10 * step), def("x"), "VDEF:avg=x,AVERAGE",
         "CDEF:dev=x,avg,-", "VDEF:max=x,MAXIMUM", "CDEF:pct=x,max,/,100,*",
         "VDEF:unknown=x,30,PERCENT", "CDEF:lost=x,unknown,+", "CDEF:flat=unknown,UN,5,0,IF",
         // A chain: a VDEF of a CDEF that uses a VDEF, used by a later CDEF.
         "VDEF:spread=dev,MAXIMUM", "CDEF:norm=dev,spread,/", "VDEF:top=norm,MAXIMUM",
         "PRINT:avg:%.4lf", "PRINT:spread:%.4lf", "PRINT:top:%.2lf", "GPRINT:pct:MIN:%.2lf",
         "PRINT:unknown:%.1lf"});
    ASSERT_TRUE(g.ok) << g.error;
    const double avg = 36.0 / 7;  // (3 + 7 + 1 + 9 + 4 + 4 + 8) / 7
    const std::vector<double> x = {3, 7, nan, 1, 9, nan, 4, 4, 8, nan};
    std::vector<double> dev, pct, norm;
    for (double v : x) {
        dev.push_back(v - avg);
        pct.push_back(v / 9 * 100);
        norm.push_back((v - avg) / (9 - avg));
    }
    expect_series(dev, g.values("dev"), "dev");
    expect_series(pct, g.values("pct"), "pct");
    expect_series(std::vector<double>(10, nan), g.values("lost"), "lost");
    expect_series(std::vector<double>(10, 5), g.values("flat"), "flat");
    expect_series(norm, g.values("norm"), "norm");
    EXPECT_EQ(g.spec->print_lines, (std::vector<std::string>{"5.1429", "3.8571", "1.00", "nan"}));
    EXPECT_EQ(g.spec->gprint_texts.back(), "");
    EXPECT_EQ(g.spec->gprint_texts[g.spec->gprint_texts.size() - 2], "11.11");  // 1 / 9 x 100
}

// A SHIFT by a VDEF computes the series twice: a CDEF reading a VDEF reads
// it over the rows as finally shifted.
TEST_F(GraphEval, VdefInACdefAfterAShiftByAVdef) {
    const evaluated g = evaluate({"-s", num(base + 4 * step), "-e", num(base + 10 * step), def("x"),
                                  def("s"), "CDEF:six=600,x,POP", "VDEF:o=six,LAST", "SHIFT:s:o",
                                  "VDEF:first=s,FIRST", "CDEF:from_first=s,first,-"});
    ASSERT_TRUE(g.ok) << g.error;
    // s shows rows 3..8 of the file: U 1 9 U 4 4; its first known value is 1.
    expect_series({nan, 0, 8, nan, 3, 3}, g.values("from_first"), "from_first");
}

TEST_F(GraphEval, CdefAndVdefOrderAndCycles) {
    struct refused {
        std::vector<std::string> args;
        std::string message;
    };
    const refused cases[] = {
        {{"CDEF:c=x,v,+", "VDEF:v=c,AVERAGE"},
         "CDEF 'c' refers to VDEF 'v', which is computed from 'c': a cycle"},
        {{"CDEF:c=x,v,+", "CDEF:d=c,2,*", "VDEF:v=d,MAXIMUM"},
         "CDEF 'c' refers to VDEF 'v', which is computed from 'c': a cycle"},
        {{"CDEF:c=x,PREV(v),+", "VDEF:v=c,LAST"},
         "CDEF 'c' refers to VDEF 'v', which is computed from 'c': a cycle"},
        {{"CDEF:c=x,v,+", "VDEF:v=x,AVERAGE"}, "CDEF 'c' refers to 'v', which is defined after it"},
        {{"CDEF:c=x,nosuch,+"}, "CDEF 'c' refers to 'nosuch', which is not defined"},
    };
    for (const refused &c : cases) {
        std::vector<std::string> args = {"-s", num(base), "-e", num(base + 10 * step), def("x")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const evaluated g = evaluate(args);
        EXPECT_FALSE(g.ok) << c.message;
        EXPECT_EQ(g.error, c.message);
    }
}

TEST_F(GraphEval, FailuresNameTheDefinition) {
    const evaluated missing_ds = evaluate({def("q", "nope:AVERAGE"), "LINE:q#ff0000"});
    ASSERT_FALSE(missing_ds.ok);
    EXPECT_EQ(missing_ds.error, "DEF 'q': '" + db_ + "' has no data source 'nope'");

    const std::string gone = path("gone.zyl");
    const evaluated missing_file = evaluate({"DEF:q=" + gone + ":x:AVERAGE", "LINE:q#ff0000"});
    ASSERT_FALSE(missing_file.ok);
    EXPECT_EQ(missing_file.error, "DEF 'q': opening '" + gone + "': No such file or directory");

    const evaluated unknown_shift =
        evaluate({"-s", num(base), "-e", num(base + 10 * step), def("x"), def("y"),
                  "VDEF:n=x,30,PERCENT", "SHIFT:y:n"});
    ASSERT_FALSE(unknown_shift.ok);
    EXPECT_EQ(
        unknown_shift.error,
        "SHIFT of 'y' by VDEF 'n': its value is unknown or too large for an offset in seconds");
}

}  // namespace
