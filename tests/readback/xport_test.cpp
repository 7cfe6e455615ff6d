// Export and the series machinery behind it: DEFs on the common time line
// (repeated when coarser, consolidated by their CF when the step grows for
// maxrows), CDEFs evaluated row by row (TIME, COUNT, PREV, PREV(name),
// TREND, PREDICT), per-DEF options, every refusal with its message, and the
// document zyltool prints.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "readback/series.h"
#include "support/test_util.h"
#include "zyl.h"

namespace {

using zyl::test::run;

constexpr int64_t base = 1700006400;  // a multiple of 3600
// Four hours hold 48 steps of 300 s, as many as the 300 s archives have rows, so a request from
// base to last_up covers their whole ring once.
constexpr int64_t last_up = base + 4 * 3600;

// Sets last_up and each archive's cur_row, then gives the row stamped t of
// archive a the value value(a, t, d) for data source d.
void fill(const std::string &path, int64_t last,
          const std::function<double(size_t, int64_t, size_t)> &value) {
    zyl_t db;
    zyl_init(&db);
    zyl_file_t *f = zyl_open(path.c_str(), &db, ZYL_OPEN_READWRITE);
    ASSERT_NE(f, nullptr) << zyl_get_error();
    db.live_head->last_up = last;
    const uint64_t d = db.stat_head->ds_count;
    // The archives lie one behind the other after the header, each rows * d doubles long, so
    // offset starts at the header length and moves on by one archive's size per round. A failed
    // ASSERT in here ends fill itself, not the test that called it.
    uint64_t offset = f->header_length;
    for (uint64_t a = 0; a < db.stat_head->rra_count; ++a) {
        const uint64_t rows = db.rra_def[a].rows;
        const uint64_t cur = rows / 3;  // a ring that wraps
        db.rra_ptr[a].cur_row = cur;
        const int64_t span = static_cast<int64_t>(db.rra_def[a].pdp_per_row * db.stat_head->step);
        // Rows are stamped with multiples of their span, so the newest row is last rounded down.
        // With last_up itself, a multiple of both 300 and 3600, nothing is cut off.
        const int64_t newest = last - last % span;
        for (uint64_t age = 0; age < rows; ++age) {
            std::vector<double> row(d);
            for (uint64_t i = 0; i < d; ++i)
                row[i] = value(a, newest - static_cast<int64_t>(age) * span, i);
            // Age 0 lands on cur and older rows go backwards round the ring. Adding rows first
            // keeps the unsigned sum from going below zero: with 48 rows and cur 16, age 17 gives
            // (16 + 48 - 17) % 48 = 47, the last slot.
            zyl_seek(f, static_cast<int64_t>(offset + ((cur + rows - age) % rows) * d * 8),
                     SEEK_SET);
            ASSERT_EQ(zyl_write(f, row.data(), d * 8), static_cast<long>(d * 8));
        }
        offset += rows * d * 8;
    }
    ASSERT_EQ(zyl_close(f), 0);
    zyl_free(&db);
}

// Values that go up and down, so MIN, MAX and LAST differ from AVERAGE.
double wave(int64_t t) { return static_cast<double>(((t - base) / 300 * 7) % 11); }
// Archive 1 (3600 s rows) holds its own values: 1000 + the hour.
double hourly(int64_t t) { return 1000.0 + static_cast<double>((t - base) / 3600); }

// The result of one zyl_xport call, copied out so that the tests hold no C memory. After a refused
// call rc is not 0 and data and legends stay empty.
struct exported {
    int rc = -1;
    std::string error;
    time_t start = 0, end = 0;
    unsigned long step = 0, cols = 0;
    std::vector<std::string> legends;
    std::vector<double> data;
    // A step of 0, as in a result that was never filled in, counts as no rows instead of dividing
    // by zero.
    uint64_t rows() const { return step == 0 ? 0 : static_cast<uint64_t>(end - start) / step; }
    // Values are stored row by row with cols values each, so in a two-column export row 3 of
    // column 1 is data[7].
    double at(uint64_t k, size_t col) const { return data[k * cols + col]; }
    // A row carries the time at which its span ends: row 0 is start + step and the last row is end
    // itself. For base to last_up at 300 s that is base + 300 up to last_up.
    int64_t stamp(uint64_t k) const { return start + static_cast<int64_t>((k + 1) * step); }
};

// Takes the arguments by value because argv points into these very strings. The command name goes
// in first, as argument 0, before any pointer is taken; a later insertion could move the strings
// and leave the pointers dangling.
exported xport(std::vector<std::string> args) {
    args.insert(args.begin(), "xport");
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    exported r;
    int unused = 0;
    char **legends = nullptr;
    zyl_value_t *data = nullptr;
    // The error text is global state, so it is emptied here; otherwise a message from an earlier
    // refusal could end up in r.error after a call that succeeds.
    zyl_clear_error();
    r.rc = zyl_xport(static_cast<int>(argv.size()), argv.data(), &unused, &r.start, &r.end, &r.step,
                     &r.cols, &legends, &data);
    r.error = zyl_get_error();
    // The output pointers are read on success alone. The caller owns each legend, the array of
    // legends and the data block, and each needs its own free, the legends before the array that
    // holds their pointers.
    if (r.rc == 0) {
        for (unsigned long i = 0; i < r.cols; ++i) {
            r.legends.push_back(legends[i]);
            std::free(legends[i]);
        }
        std::free(legends);
        r.data.assign(data, data + r.rows() * r.cols);
        std::free(data);
    }
    return r;
}

std::string num(int64_t v) { return std::to_string(v); }

class XportTest : public zyl::test::temp_dir_test {
protected:
    void SetUp() override {
        temp_dir_test::SetUp();
        file_ = path("db.zyl");
        // 0 AVERAGE 300 s x 48, 1 AVERAGE 3600 s x 10, 2 MIN, 3 MAX, 4 LAST
        // 300 s x 48.  Data source y is twice x.
        const char *defs[] = {"DS:x:GAUGE:600:U:U",    "DS:y:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:48",
                              "RRA:AVERAGE:0.5:12:10", "RRA:MIN:0.5:1:48",   "RRA:MAX:0.5:1:48",
                              "RRA:LAST:0.5:1:48"};
        zyl_clear_error();
        // The count of 7 has to match defs: two data sources and five archives. The creation time
        // lies a day before base, well ahead of the range that most tests ask for.
        ASSERT_EQ(zyl_create_r(file_.c_str(), 300, base - 86400, 7, defs), 0) << zyl_get_error();
        // Since archive 1 holds values from 1000 up and the others hold 0 to 10, a value alone
        // tells which archive a row was read from. The factor d + 1 does the same for the data
        // source.
        fill(file_, last_up, [](size_t a, int64_t t, size_t d) {
            return (a == 1 ? hourly(t) : wave(t)) * (d + 1);
        });
    }
    std::string def(const std::string &vname, const std::string &rest) {
        return "DEF:" + vname + "=" + file_ + ":" + rest;
    }
    // The four hours before last_up.
    std::vector<std::string> range() { return {"-s", num(base), "-e", num(last_up)}; }
    // Puts the range in front, so options such as -m and the definitions can follow in args in the
    // order the test needs.
    std::vector<std::string> with_range(std::vector<std::string> args) {
        std::vector<std::string> r = range();
        r.insert(r.end(), args.begin(), args.end());
        return r;
    }
    std::string file_;
};

TEST_F(XportTest, ADefComesOutRowByRowOnItsArchiveStep) {
    const exported r = xport(
        with_range({def("a", "x:AVERAGE"), def("b", "y:AVERAGE"), "XPORT:a:first", "XPORT:b"}));
    ASSERT_EQ(r.rc, 0) << r.error;
    EXPECT_EQ(r.start, base);
    EXPECT_EQ(r.end, last_up);
    // Two AVERAGE archives could serve this DEF; a step of 300 and values from wave show that the
    // finer one was used.
    EXPECT_EQ(r.step, 300u);
    ASSERT_EQ(r.rows(), 48u);
    EXPECT_EQ(r.legends,
              (std::vector<std::string>{"first", "b"}));  // the vname when no legend is given
    for (uint64_t k = 0; k < r.rows(); ++k) {
        EXPECT_EQ(r.at(k, 0), wave(r.stamp(k)));
        EXPECT_EQ(r.at(k, 1), 2 * wave(r.stamp(k)));
    }
}

TEST_F(XportTest, CdefsSeeTheTimeLineAndTheirPreviousRows) {
    const exported r =
        xport(with_range({def("a", "x:AVERAGE"), "CDEF:sum=a,a,+", "CDEF:t=TIME", "CDEF:n=COUNT",
                          "CDEF:p=a,PREV,ADDNAN", "CDEF:pa=PREV(a)", "CDEF:run=PREV(run),1,ADDNAN",
                          "XPORT:sum", "XPORT:t", "XPORT:n", "XPORT:p", "XPORT:pa", "XPORT:run"}));
    ASSERT_EQ(r.rc, 0) << r.error;
    double running = 0;
    for (uint64_t k = 0; k < r.rows(); ++k) {
        const double a = wave(r.stamp(k));
        EXPECT_EQ(r.at(k, 0), 2 * a);
        EXPECT_EQ(r.at(k, 1), static_cast<double>(r.stamp(k)));
        EXPECT_EQ(r.at(k, 2), static_cast<double>(k + 1));
        // ADDNAN counts an unknown operand as 0, so the first row, where PREV is unknown, gives a
        // itself, and each later row adds its own a to the total so far.
        running += a;
        EXPECT_EQ(r.at(k, 3), running);  // PREV: this expression's own previous result
        // No row comes before the first one in the exported range, so PREV(a) is unknown there and
        // lags one row behind a afterwards.
        if (k == 0) {
            EXPECT_TRUE(std::isnan(r.at(k, 4)));
        } else {
            EXPECT_EQ(r.at(k, 4), wave(r.stamp(k - 1)));
        }
        // With PREV(run) unknown in row 0, ADDNAN gives 1, and the rows then count 2, 3 and so on,
        // which matches COUNT.
        EXPECT_EQ(r.at(k, 5), static_cast<double>(k + 1));  // PREV of its own name
    }
}

TEST_F(XportTest, TrendAndPredictLookBackAlongTheSeries) {
    const exported r = xport(with_range({def("a", "x:AVERAGE"), "CDEF:tr=a,900,TREND",
                                         "CDEF:pr=600,1,900,a,PREDICT", "XPORT:tr", "XPORT:pr"}));
    ASSERT_EQ(r.rc, 0) << r.error;
    std::vector<double> a;
    for (uint64_t k = 0; k < r.rows(); ++k) a.push_back(wave(r.stamp(k)));
    for (uint64_t k = 0; k < r.rows(); ++k) {
        // TREND over 900 s: this row and the two before, once 3 rows are past.
        if (k > 3) {
            // Row 4 is the first with a value, the mean of rows 4, 3 and 2. Row 3 is still unknown
            // although rows 1 to 3 could fill the window.
            EXPECT_DOUBLE_EQ(r.at(k, 0), (a[k] + a[k - 1] + a[k - 2]) / 3) << k;
        } else {
            EXPECT_TRUE(std::isnan(r.at(k, 0))) << k;
        }
        // PREDICT with one shift of 600 s (2 rows) and a 900 s window (3
        // rows): the rows 2 to 5 back that exist.
        double sum = 0;
        int count = 0;
        for (uint64_t back = 2; back <= 5; ++back) {
            // The strict comparison leaves row 0 out of the window: at k = 3 only row 1 counts, at
            // k = 4 rows 2 and 1, and at k = 2 nothing is left, so the result is unknown.
            if (back < k) {
                sum += a[k - back];
                ++count;
            }
        }
        if (count > 0) {
            EXPECT_DOUBLE_EQ(r.at(k, 1), sum / count) << k;
        } else {
            EXPECT_TRUE(std::isnan(r.at(k, 1))) << k;
        }
    }
}

TEST_F(XportTest, ACoarserDefRepeatsOverTheCommonStep) {
    const exported r = xport(with_range({def("a", "x:AVERAGE"), def("h", "x:AVERAGE:step=3600"),
                                         "CDEF:d=h,a,-", "XPORT:a", "XPORT:h", "XPORT:d"}));
    ASSERT_EQ(r.rc, 0) << r.error;
    EXPECT_EQ(r.step, 300u);
    ASSERT_EQ(r.rows(), 48u);
    for (uint64_t k = 0; k < r.rows(); ++k) {
        const int64_t t = r.stamp(k);
        // The 3600 s row whose span holds t is stamped with its end.
        const int64_t hour_end = ((t + 3599) / 3600) * 3600;
        // Rounding up maps base + 300 to base + 3600, and base + 3600 to itself, so twelve 300 s
        // rows in a row show the same hourly value, 1001 for the first hour.
        EXPECT_EQ(r.at(k, 1), hourly(hour_end)) << t;
        EXPECT_EQ(r.at(k, 2), hourly(hour_end) - wave(t)) << t;
    }
}

TEST_F(XportTest, MaxrowsGrowsTheStepAndConsolidatesByTheDefsCf) {
    const exported r = xport(with_range(
        {"-m", "12", def("avg", "x:AVERAGE:step=300"), def("min", "x:MIN"), def("max", "x:MAX"),
         def("last", "x:LAST"), "XPORT:avg", "XPORT:min", "XPORT:max", "XPORT:last"}));
    ASSERT_EQ(r.rc, 0) << r.error;
    // Four hours in at most 12 rows need 14400 / 12 = 1200 s, which is four 300 s rows per
    // exported row.
    EXPECT_EQ(r.step, 1200u);
    ASSERT_EQ(r.rows(), 12u);
    for (uint64_t k = 0; k < r.rows(); ++k) {
        std::vector<double> in;
        // Collects the four 300 s rows that end within the exported row. For k = 0 wave gives 7,
        // 3, 10 and 6, so the mean is 6.5, the minimum 3, the maximum 10 and the last value 6.
        for (int64_t t = r.stamp(k) - 900; t <= r.stamp(k); t += 300) in.push_back(wave(t));
        double mean = 0;
        for (double v : in) mean += v;
        mean /= static_cast<double>(in.size());
        EXPECT_DOUBLE_EQ(r.at(k, 0), mean) << k;
        EXPECT_EQ(r.at(k, 1), *std::min_element(in.begin(), in.end())) << k;
        EXPECT_EQ(r.at(k, 2), *std::max_element(in.begin(), in.end())) << k;
        EXPECT_EQ(r.at(k, 3), in.back()) << k;
    }
    // A start inside the first common row still consolidates all of it.
    const exported mid = xport({"-s", num(base + 300), "-e", num(last_up), "-m", "12",
                                def("avg", "x:AVERAGE:step=300"), "XPORT:avg"});
    ASSERT_EQ(mid.rc, 0) << mid.error;
    ASSERT_EQ(mid.step, 1200u);
    // The start asked for was base + 300; it moves down to a multiple of the 1200 s step, and the
    // row stamped base + 300 still counts in the mean.
    ASSERT_EQ(mid.start, base);
    EXPECT_DOUBLE_EQ(
        mid.at(0, 0),
        (wave(base + 300) + wave(base + 600) + wave(base + 900) + wave(base + 1200)) / 4);
    // The default of 400 rows never holds more.
    const exported wide = xport({"-s", num(last_up - 10 * 86400), "-e", num(last_up),
                                 def("a", "x:AVERAGE:step=300"), "XPORT:a"});
    ASSERT_EQ(wide.rc, 0) << wide.error;
    // Ten days at 300 s would be 2880 rows. Fitting 400 needs at least 2160 s per row, and since
    // the step stays a multiple of 300 it has to be 2400 s or more.
    EXPECT_LE(wide.rows(), 400u);
    EXPECT_EQ(wide.step % 300, 0u);
}

TEST_F(XportTest, UnknownRowsConsolidateToTheKnownOnes) {
    // The first half hour of archive 0 unknown: it must not pull the mean down.
    fill(file_, last_up, [](size_t a, int64_t t, size_t d) {
        // This makes six of the hour's twelve rows unknown, base + 300 to base + 1800. Archive 1
        // keeps its values, and step=300 in the DEF asks for the damaged archive.
        if (a == 0 && t <= base + 1800) return std::nan("");
        return (a == 1 ? hourly(t) : wave(t)) * (d + 1);
    });
    const exported r = xport({"-s", num(base), "-e", num(base + 3600), "--maxrows", "1",
                              def("a", "x:AVERAGE:step=300"), "XPORT:a"});
    ASSERT_EQ(r.rc, 0) << r.error;
    ASSERT_EQ(r.step, 3600u);
    ASSERT_EQ(r.rows(), 1u);
    double mean = 0;
    for (int64_t t = base + 2100; t <= base + 3600; t += 300) mean += wave(t);
    // The six known rows are 5, 1, 8, 4, 0 and 7, so the mean is 25 / 6. Counting the unknown rows
    // as zeros would halve it to 25 / 12.
    EXPECT_DOUBLE_EQ(r.at(0, 0), mean / 6);
}

TEST_F(XportTest, ADefsOwnStartLimitsItsRows) {
    const exported r =
        xport(with_range({def("a", "x:AVERAGE:start=" + num(base + 3600)), "XPORT:a"}));
    ASSERT_EQ(r.rc, 0) << r.error;
    for (uint64_t k = 0; k < r.rows(); ++k) {
        // The row stamped base + 3600 covers the time before the DEF's start, so it is unknown
        // too; the first known one is base + 3900. The time line keeps its full length.
        if (r.stamp(k) <= base + 3600) {
            EXPECT_TRUE(std::isnan(r.at(k, 0))) << r.stamp(k);
        } else {
            EXPECT_EQ(r.at(k, 0), wave(r.stamp(k)));
        }
    }
    // The DEF gives no start of its own, so "start" in its end time is the start of the export.
    // One hour is rows 0 to 11, and row 12 is the first unknown one.
    const exported rel = xport(with_range({def("a", "x:AVERAGE:end=start+1h"), "XPORT:a"}));
    ASSERT_EQ(rel.rc, 0) << rel.error;
    EXPECT_EQ(rel.at(11, 0), wave(base + 3600));
    EXPECT_TRUE(std::isnan(rel.at(12, 0)));
}

TEST_F(XportTest, RefusesBadDefinitionsWithTheirMessage) {
    const std::string a = def("a", "x:AVERAGE");
    struct bad {
        std::vector<std::string> args;
        std::string message;
    };
    // The whole message is compared, so a change of wording breaks a case here. Only the last case
    // gives a time range; the others are refused whatever the range is.
    const std::vector<bad> cases = {
        {{a, "XPORT:zz"}, "XPORT refers to 'zz', which is not defined"},
        {{a, "CDEF:b=a,zz,+", "XPORT:b"}, "CDEF 'b' refers to 'zz', which is not defined"},
        {{a, "CDEF:b=b,1,+", "XPORT:b"}, "CDEF 'b' refers to itself"},
        {{a, "CDEF:b=a,c,+", "CDEF:c=a", "XPORT:b"},
         "CDEF 'b' refers to 'c', which is defined after it"},
        {{a, "CDEF:b=a,,+", "XPORT:b"}, "CDEF 'b': cannot parse the expression 'a,,+'"},
        {{a, "CDEF:b=a,+", "XPORT:b"}, "CDEF 'b': RPN stack underflow"},
        {{a, "CDEF:b=", "XPORT:b"}, "invalid CDEF 'CDEF:b=': expected CDEF:vname=rpn-expression"},
        {{a, a, "XPORT:a"}, "vname 'a' is defined twice"},
        {{"DEF:a b=" + file_ + ":x:AVERAGE", "XPORT:a"},
         "invalid vname 'a b' in DEF:a b=" + file_ +
             ":x:AVERAGE: use 1 to 255 letters, digits, '_' or '-'"},
        {{"DEF:a=" + file_ + ":x", "XPORT:a"},
         "invalid DEF 'DEF:a=" + file_ +
             ":x': expected DEF:vname=file:ds:CF[:step=s][:start=t][:end=t]"},
        {{"DEF:a=" + file_ + ":x:AVERAGE:when=now", "XPORT:a"},
         "invalid DEF 'DEF:a=" + file_ +
             ":x:AVERAGE:when=now': expected DEF:vname=file:ds:CF[:step=s][:start=t][:end=t]"},
        {{"DEF:a=" + file_ + ":x:AVERAGE:step=0", "XPORT:a"},
         "invalid DEF 'DEF:a=" + file_ +
             ":x:AVERAGE:step=0': step must be a whole number of seconds, at least 1"},
        {{"DEF:a=" + file_ + ":x:AVERAGE:start=garbage", "XPORT:a"},
         "DEF:a=" + file_ + ":x:AVERAGE:start=garbage: start time: unparsable time: garbage"},
        {{"DEF:a=" + file_ + ":x:AVG", "XPORT:a"},
         "unknown consolidation function 'AVG' in DEF:a=" + file_ + ":x:AVG"},
        {{def("a", "zz:AVERAGE"), "XPORT:a"}, "DEF 'a': '" + file_ + "' has no data source 'zz'"},
        {{def("a", "x:HWPREDICT"), "XPORT:a"}, "'" + file_ + "' has no HWPREDICT archive"},
        {{"DEF:a=" + path("missing.zyl") + ":x:AVERAGE", "XPORT:a"},
         "opening '" + path("missing.zyl") + "': No such file or directory"},
        {{a}, "no XPORT found, nothing to do"},
        {{a, "LINE1:a", "XPORT:a"}, "can't parse argument 'LINE1:a'"},
        {{"-m", "0", a, "XPORT:a"}, "maxrows must be a whole number from 1 to 1000000, not '0'"},
        {{"-m", "1000001", a, "XPORT:a"},
         "maxrows must be a whole number from 1 to 1000000, not '1000001'"},
        {{"--maxrows", "ten", a, "XPORT:a"},
         "maxrows must be a whole number from 1 to 1000000, not 'ten'"},
        {{"--step", "0", a, "XPORT:a"},
         "step must be a whole number of seconds, at least 1, not '0'"},
        {{"-s", num(last_up), "-e", num(base), a, "XPORT:a"},
         "start (" + num(last_up) + ") should be less than end (" + num(base) + ")"},
    };
    for (const auto &c : cases) {
        const exported r = xport(c.args);
        EXPECT_EQ(r.rc, -1) << c.message;
        EXPECT_EQ(r.error, c.message);
    }
}

TEST_F(XportTest, TheSeriesSetServesOtherOperationsDirectly) {
    zyl::series_set set;
    ASSERT_TRUE(set.add_def("a=" + file_ + ":x:AVERAGE"));
    ASSERT_TRUE(set.add_def("h=" + file_ + ":y:AVERAGE:step=3600"));
    ASSERT_TRUE(set.add_cdef("s=a,h,+"));
    EXPECT_EQ(set.size(), 3u);
    // Indices follow the order of adding, DEFs and CDEFs together: a is 0, h is 1, s is 2. The
    // strings passed in lack the "DEF:" and "CDEF:" prefixes.
    EXPECT_EQ(set.find("h"), 1);
    EXPECT_EQ(set.find("nope"), -1);
    EXPECT_TRUE(set.is_def(0));
    EXPECT_FALSE(set.is_def(2));
    zyl::series_range range;
    range.start = base;
    range.end = last_up;
    zyl_clear_error();
    ASSERT_TRUE(set.compute(range)) << zyl_get_error();
    // source_step is the step of the rows each DEF was read from, while step is the common one on
    // which h is repeated.
    EXPECT_EQ(set.source_step(0), 300u);
    EXPECT_EQ(set.source_step(1), 3600u);
    EXPECT_EQ(set.step(), 300u);
    ASSERT_EQ(set.rows(), 48u);
    // Index 47 is the row stamped last_up: wave gives 6 and y is twice the hourly 1004, so the sum
    // is 2014.
    EXPECT_EQ(set.values(2)[47], wave(last_up) + 2 * hourly(last_up));
    // Computing again over another range replaces the series.
    range.start = last_up - 3600;
    ASSERT_TRUE(set.compute(range)) << zyl_get_error();
    EXPECT_EQ(set.rows(), 12u);
    EXPECT_EQ(set.values(0)[0], wave(last_up - 3300));
}

TEST_F(XportTest, ZyltoolPrintsTheDocument) {
    const auto r =
        run({ZYLTOOL_PATH, "xport", "-s", num(last_up - 600), "-e", num(last_up), "--enumds",
             def("a", "x:AVERAGE"), "CDEF:b=a,UNKN,+", "XPORT:a:x<1>", "XPORT:b"});
    ASSERT_EQ(r.status, 0) << r.err;
    char row[256];
    std::snprintf(row, sizeof row, "    <row><t>%lld</t><v0>%0.10e</v0><v1>NaN</v1></row>\n",
                  static_cast<long long>(last_up), wave(last_up));
    // The document's start is the stamp of the first row, one step after the start asked for:
    // last_up - 600 becomes last_up - 300, and two rows follow.
    EXPECT_NE(r.out.find("    <start>" + num(last_up - 300) +
                         "</start>\n    <step>300</step>\n    <end>" + num(last_up) +
                         "</end>\n    <rows>2</rows>\n    <columns>2</columns>\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("<entry>x&lt;1&gt;</entry>"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(row), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
}

// The document declares ISO-8859-1: a legend's characters outside ASCII are
// numeric character references, so "Last °C" reads back as it was given,
// and a byte that is not UTF-8 counts as ISO-8859-1.
TEST_F(XportTest, ZyltoolWritesLegendsInAscii) {
    // The first legend is split before its "C" because a hex escape takes in all hex digits that
    // follow, and C is one. Bytes C2 B0 are U+00B0, written as 176; the lone B5 is not valid UTF-8
    // and becomes 181; E2 82 AC is U+20AC, written as 8364.
    const auto r = run({ZYLTOOL_PATH, "xport", "-s", num(last_up - 600), "-e", num(last_up),
                        def("a", "x:AVERAGE"),
                        "XPORT:a:Last \xC2\xB0"
                        "C",
                        "XPORT:a:\xB5s <\xE2\x82\xAC>"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n", 0), 0u) << r.out;
    EXPECT_NE(
        r.out.find(
            "      <entry>Last &#176;C</entry>\n      <entry>&#181;s &lt;&#8364;&gt;</entry>\n"),
        std::string::npos)
        << r.out;
    // Where char is signed, bytes from 0x80 up are negative and would pass a plain comparison,
    // hence the cast.
    EXPECT_TRUE(std::all_of(r.out.begin(), r.out.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
}

}  // namespace
