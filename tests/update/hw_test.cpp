// Holt-Winters archives: the model arithmetic, the per-CF updates and their
// order rule on a small in-memory header, seasonal row lookup, the smoother
// and the coefficient reset on real files, and a seasonal series with an
// injected burst run through the whole update path.
#include "update/hw.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "support/test_util.h"
#include "update/hw_math.h"
#include "update/update.h"
#include "update/update_fixture.h"
#include "zyl.h"

namespace {

using zyl::test::at;
using zyl::test::create_db;
using zyl::test::db_view;
using zyl::test::update_db;

constexpr time_t T = zyl::test::aligned_start;
const double NaN = std::numeric_limits<double>::quiet_NaN();

// The record holds intercept 10, last intercept 8, slope 1 and a gap count of 2. The additive
// model subtracts the seasonal coefficient where the multiplicative one divides by it. The inputs
// are binary fractions, so exact comparison with EXPECT_EQ holds.
TEST(HwModel, AdditiveAndMultiplicativeFunctions) {
    const auto &add = zyl::hw_additive_model;
    const auto &mul = zyl::hw_multiplicative_model;
    cdp_prep_t rec{};
    rec.scratch[ZYL_CDP_INTERCEPT].as_value = 10;
    rec.scratch[ZYL_CDP_LAST_INTERCEPT].as_value = 8;
    rec.scratch[ZYL_CDP_SLOPE].as_value = 1;
    rec.scratch[ZYL_CDP_NAN_COUNT].as_count = 2;
    // The trend is multiplied by the third argument before the seasonal part comes in: 10 + 1 * 3
    // + 2 = 15 when added, (10 + 1 * 3) * 2 = 26 when multiplied.
    EXPECT_EQ(add.calc_prediction(10, 1, 3, 2), 15);
    EXPECT_EQ(mul.calc_prediction(10, 1, 3, 2), 26);
    // The new level mixes the reading without its season, 15 - 2 = 13, with the old level carried
    // over two steps, 10 + 1 * 2 = 12.
    EXPECT_EQ(add.calc_intercept(0.5, 15, 2, &rec), 0.5 * 13 + 0.5 * 12);
    EXPECT_EQ(mul.calc_intercept(0.5, 15, 2, &rec), 0.5 * 7.5 + 0.5 * 12);
    // A divisor of zero or below yields NaN rather than an infinite or sign-flipped level; the
    // seasonal functions below follow the same rule for the intercept they divide by.
    EXPECT_TRUE(std::isnan(mul.calc_intercept(0.5, 15, 0, &rec)));
    EXPECT_TRUE(std::isnan(mul.calc_intercept(0.5, 15, -1, &rec)));
    EXPECT_EQ(add.calc_slope(0.5, &rec), 0.5 * 2 + 0.5 * 1);
    // The slope depends on the two intercepts and the old slope, with no seasonal term, so both
    // models must point to the same function.
    EXPECT_EQ(mul.calc_slope, add.calc_slope);
    EXPECT_EQ(add.calc_seasonality(0.25, 14, 10, 2), 0.25 * 4 + 0.75 * 2);
    EXPECT_EQ(mul.calc_seasonality(0.25, 15, 10, 2), 0.25 * 1.5 + 0.75 * 2);
    EXPECT_TRUE(std::isnan(mul.calc_seasonality(0.25, 15, 0, 2)));
    EXPECT_EQ(add.init_seasonality(15, 10), 5);
    EXPECT_EQ(mul.init_seasonality(15, 10), 1.5);
    EXPECT_TRUE(std::isnan(mul.init_seasonality(15, -2)));
    EXPECT_EQ(add.calc_seasonal_deviation(0.5, 10, 14, 2), 0.5 * 4 + 0.5 * 2);
    EXPECT_EQ(add.init_seasonal_deviation(10, 7), 3);
    EXPECT_EQ(add.identity, 0.0);
    EXPECT_EQ(mul.identity, 1.0);
}

// The usual group for one data source, in memory: HWPREDICT 0 -> SEASONAL
// 1, SEASONAL 1 and DEVSEASONAL 2 -> 0, DEVPREDICT 3 and FAILURES 4 -> 2.
class HwGroup : public ::testing::Test {
protected:
    // The fixture owns these zeroed arrays and db merely points into them, so db must not be
    // handed to anything that frees its parts.
    stat_head_t head{};
    rra_def_t rra[5]{};
    cdp_prep_t cdp[5]{};
    rra_ptr_t ptr[5]{};
    zyl_t db{};

    void SetUp() override {
        std::memcpy(head.version, "0004", 5);
        head.ds_count = 1;
        head.rra_count = 5;
        head.step = 300;
        // Both tables are indexed by archive number, so a name and its dependency must stay in the
        // same position. The tests below rely on this order too: archives are updated in index
        // order, and whether a partner has a lower or higher index decides if its current or its
        // last_* slots are read.
        const char *cfs[] = {"HWPREDICT", "SEASONAL", "DEVSEASONAL", "DEVPREDICT", "FAILURES"};
        const uint64_t deps[] = {1, 0, 0, 2, 2};
        for (int a = 0; a < 5; ++a) {
            std::strcpy(rra[a].cf, cfs[a]);
            rra[a].rows = 10;
            rra[a].pdp_per_row = 1;
            rra[a].params[ZYL_RRA_DEPENDENT_RRA_IDX].as_count = deps[a];
        }
        rra[0].params[ZYL_RRA_ALPHA].as_value = 0.5;
        rra[0].params[ZYL_RRA_BETA].as_value = 0.5;
        rra[1].params[ZYL_RRA_GAMMA].as_value = 0.5;
        rra[2].params[ZYL_RRA_GAMMA].as_value = 0.5;
        // The band reaches two deviations to either side of the prediction, and a failure needs 3
        // violations among the last 5 readings.
        rra[4].params[ZYL_RRA_DELTA_POS].as_value = 2;
        rra[4].params[ZYL_RRA_DELTA_NEG].as_value = 2;
        rra[4].params[ZYL_RRA_WINDOW_LENGTH].as_count = 5;
        rra[4].params[ZYL_RRA_FAILURE_THRESHOLD].as_count = 3;
        zyl::init_hwpredict_cdp(&cdp[0]);
        zyl::init_seasonal_cdp(&cdp[1]);
        zyl::init_seasonal_cdp(&cdp[2]);
        db.stat_head = &head;
        db.rra_def = rra;
        db.cdp_prep = cdp;
        db.rra_ptr = ptr;
    }
    // v and n reach the same scratch slots, one through as_value and the other through as_count;
    // use the one that matches how the slot is stored, as a count written through v would not read
    // back as that count.
    double &v(int a, int slot) { return cdp[a].scratch[slot].as_value; }
    uint64_t &n(int a, int slot) { return cdp[a].scratch[slot].as_count; }
    // Feeds one reading to archive a and returns what the update left in the primary slot. With a
    // single data source the record index equals the archive index. The status is dropped, so
    // tests of a failing update call update_aberrant_CF directly. coefs carries the next row's
    // coefficient for the seasonal archives.
    double step(int a, double y, const double *coefs = nullptr) {
        zyl::update_aberrant_CF(&db, y, zyl::lookup_cf(rra[a]), a, a, 0, ZYL_CDP_PRIMARY_VALUE,
                                coefs);
        return v(a, ZYL_CDP_PRIMARY_VALUE);
    }
};

// Unknown readings before the first known one leave the intercept unknown. The first known value
// becomes the level with slope 0, but that step itself still yields no prediction.
TEST_F(HwGroup, FirstKnownValueInitialisesTheForecast) {
    EXPECT_TRUE(std::isnan(step(0, NaN)));
    EXPECT_TRUE(std::isnan(v(0, ZYL_CDP_INTERCEPT)));
    EXPECT_TRUE(std::isnan(step(0, 7)));
    EXPECT_EQ(v(0, ZYL_CDP_INTERCEPT), 7);
    EXPECT_EQ(v(0, ZYL_CDP_SLOPE), 0);
    EXPECT_EQ(n(0, ZYL_CDP_NAN_COUNT), 1u);
    // The seasonal coefficient is still unknown: no prediction yet.
    EXPECT_TRUE(std::isnan(step(0, 8)));
}

TEST_F(HwGroup, ForecastStep) {
    v(0, ZYL_CDP_INTERCEPT) = 10;
    v(0, ZYL_CDP_SLOPE) = 1;
    n(0, ZYL_CDP_NAN_COUNT) = 1;
    v(1, ZYL_CDP_SEASONAL) = 2;  // SEASONAL (index 1 > 0) is read in its current slot
    // The prediction uses the old state: 10 + 1 * 1 + 2 = 13. Then the level becomes 0.5 * (15 -
    // 2) + 0.5 * (10 + 1) = 12 and the slope 0.5 * (12 - 10) + 0.5 * 1 = 1.5. The old 10 and 1
    // move to the last_* slots, which archives updated later in the step need.
    EXPECT_EQ(step(0, 15), 13);
    EXPECT_EQ(v(0, ZYL_CDP_INTERCEPT), 12);
    EXPECT_EQ(v(0, ZYL_CDP_SLOPE), 1.5);
    EXPECT_EQ(n(0, ZYL_CDP_NAN_COUNT), 1u);
    EXPECT_EQ(v(0, ZYL_CDP_LAST_INTERCEPT), 10);
    EXPECT_EQ(v(0, ZYL_CDP_LAST_SLOPE), 1);
    // Two unknown PDPs: the trend is extrapolated over the gap.
    step(0, NaN);
    step(0, NaN);
    EXPECT_EQ(n(0, ZYL_CDP_NAN_COUNT), 3u);
    // The count of 3 covers the two missed steps and this one, so the forecast is 12 + 4.5 + 2 =
    // 18.5; the level and slope themselves did not move during the gap.
    EXPECT_EQ(step(0, 20), 12 + 3 * 1.5 + 2);
}

TEST_F(HwGroup, MultiplicativeNonPositiveCoefficientStopsPredictions) {
    // step() looks the function up by name, so renaming the archive is enough to switch it to the
    // multiplicative model.
    std::strcpy(rra[0].cf, "MHWPREDICT");
    v(0, ZYL_CDP_INTERCEPT) = 10;
    v(0, ZYL_CDP_SLOPE) = 0;
    v(1, ZYL_CDP_SEASONAL) = 0;
    // The prediction (10 + 0) * 0 = 0 is still given, but the level cannot be divided by 0 and
    // becomes unknown. The next step therefore has nothing to predict from, even with a usable
    // coefficient.
    EXPECT_EQ(step(0, 15), 0);
    EXPECT_TRUE(std::isnan(v(0, ZYL_CDP_INTERCEPT)));
    v(1, ZYL_CDP_SEASONAL) = 1;
    EXPECT_TRUE(std::isnan(step(0, 15)));
}

TEST_F(HwGroup, SeasonalCoefficient) {
    const double next[] = {4};
    v(1, ZYL_CDP_SEASONAL) = 3;
    // Unknown PDP: the row keeps its coefficient.
    EXPECT_EQ(step(1, NaN, next), 3);
    EXPECT_EQ(v(1, ZYL_CDP_LAST_SEASONAL), 3);
    EXPECT_EQ(v(1, ZYL_CDP_SEASONAL), 4);
    // The forecast (index 0) was updated first: its last_* slots hold this step.
    v(0, ZYL_CDP_LAST_INTERCEPT) = 10;
    v(0, ZYL_CDP_LAST_SLOPE) = 0;
    v(0, ZYL_CDP_INTERCEPT) = 11;
    // The current coefficient is the 4 moved in by the step before. The intercept used is the
    // fresh 11 and not the last one, 10, so the result is 0.5 * 4 + 0.5 * 4 = 4.
    EXPECT_EQ(step(1, 15, next), 0.5 * (15 - 11) + 0.5 * 4);
    // No coefficient yet: initialised from the forecast's last intercept.
    v(1, ZYL_CDP_SEASONAL) = NaN;
    EXPECT_EQ(step(1, 15, next), 5);
}

TEST_F(HwGroup, DeviationAndFailures) {
    // These last_* values rebuild the prediction made for this step: 10 + 0 * 1 + 2 = 12. The
    // forecast and SEASONAL archives have lower indexes and would already have moved on.
    v(0, ZYL_CDP_LAST_INTERCEPT) = 10;
    v(0, ZYL_CDP_LAST_SLOPE) = 0;
    n(0, ZYL_CDP_LAST_NAN_COUNT) = 1;
    v(1, ZYL_CDP_LAST_SEASONAL) = 2;
    const double next[] = {1};
    v(2, ZYL_CDP_DEVIATION) = NaN;
    EXPECT_EQ(step(2, 15, next), 3);  // |12 - 15|
    EXPECT_TRUE(std::isnan(v(2, ZYL_CDP_LAST_DEVIATION)));
    EXPECT_EQ(v(2, ZYL_CDP_DEVIATION), 1);  // the next row's deviation
    v(2, ZYL_CDP_DEVIATION) = 2;
    EXPECT_EQ(step(2, 16, next), 0.5 * 4 + 0.5 * 2);
    // DEVPREDICT follows the deviation the DEVSEASONAL archive moved aside.
    EXPECT_EQ(step(3, 99), 2);

    // FAILURES: history 1,0,1,0,0 plus a violation gives 1,1,0,1,0: 3 >= 3.
    auto *history = reinterpret_cast<unsigned char *>(cdp[4].scratch);
    const unsigned char before[] = {1, 0, 1, 0, 0};
    std::memcpy(history, before, 5);
    v(2, ZYL_CDP_LAST_DEVIATION) = 1;  // band 12 +- 2
    EXPECT_EQ(step(4, 20), 1.0);
    const unsigned char after[] = {1, 1, 0, 1, 0};
    EXPECT_EQ(std::memcmp(history, after, 5), 0);
    // Inside the band: no violation, but 0,1,1,0,1 still holds 3; then 2 < 3.
    EXPECT_EQ(step(4, 13), 1.0);
    // The history is now 0,0,1,1,0. The unknown reading that follows makes it 1,0,0,1,1, which
    // holds 3 violations again.
    EXPECT_EQ(step(4, 13), 0.0);
    // An unknown reading counts as a violation.
    EXPECT_EQ(step(4, NaN), 1.0);
    EXPECT_EQ(history[0], 1);
    // An unknown deviation records none.
    v(2, ZYL_CDP_LAST_DEVIATION) = NaN;
    step(4, 1000);
    EXPECT_EQ(history[0], 0);
    // Bytes beyond the window are never touched.
    EXPECT_EQ(history[5], 0);
    zyl::erase_violations(&db, 4, 4);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(history[i], 0);
}

TEST_F(HwGroup, BrokenChainLeavesThePdp) {
    // A dependency must lead to a forecasting archive inside the file. Otherwise the update
    // returns -1 and SEASONAL keeps the raw reading in its primary slot, here 5.
    rra[1].params[ZYL_RRA_DEPENDENT_RRA_IDX].as_count = 3;  // DEVPREDICT, no forecast
    EXPECT_EQ(zyl::update_aberrant_CF(&db, 5, CF_SEASONAL, 1, 1, 0, ZYL_CDP_PRIMARY_VALUE, nullptr),
              -1);
    EXPECT_EQ(v(1, ZYL_CDP_PRIMARY_VALUE), 5);
    rra[1].params[ZYL_RRA_DEPENDENT_RRA_IDX].as_count = 99;  // outside the file
    EXPECT_EQ(zyl::update_aberrant_CF(&db, 6, CF_SEASONAL, 1, 1, 0, ZYL_CDP_PRIMARY_VALUE, nullptr),
              -1);
    rra[0].params[ZYL_RRA_DEPENDENT_RRA_IDX].as_count = 99;
    EXPECT_TRUE(std::isnan(step(0, 6)));
}

TEST(HwSmoothing, MyModAndQueue) {
    // The result lies in 0 to m - 1 for negative input as well, unlike the % operator: -23 gives
    // 7, where -23 % 10 is -3. This lets a window reach back past row 0 of a ring.
    EXPECT_EQ(zyl::MyMod(-3, 10), 7u);
    EXPECT_EQ(zyl::MyMod(-10, 10), 0u);
    EXPECT_EQ(zyl::MyMod(13, 10), 3u);
    EXPECT_EQ(zyl::MyMod(0, 10), 0u);
    EXPECT_EQ(zyl::MyMod(-23, 10), 7u);
    zyl::fifo_queue_t q;
    ASSERT_EQ(zyl::queue_alloc(&q, 3), 0);
    EXPECT_TRUE(zyl::queue_isempty(&q));
    zyl::queue_push(&q, 1);
    zyl::queue_push(&q, 2);
    EXPECT_FALSE(zyl::queue_isempty(&q));
    EXPECT_EQ(zyl::queue_pop(&q), 1);
    zyl::queue_push(&q, 3);
    // The queue now holds 2, 3 and 4, its full capacity, after one slot was freed by a pop. The
    // values must still come out in the order they went in.
    zyl::queue_push(&q, 4);
    EXPECT_EQ(zyl::queue_pop(&q), 2);
    EXPECT_EQ(zyl::queue_pop(&q), 3);
    EXPECT_EQ(zyl::queue_pop(&q), 4);
    EXPECT_TRUE(zyl::queue_isempty(&q));
    zyl::queue_dealloc(&q);
}

TEST(HwSmoothing, ScheduleDuringAndAfterBurnIn) {
    // With a burn-in count of 1 or 3, smoothing is due when the 10-row ring wraps, and the count
    // goes up: row 5 plus 4 stays inside, plus 5 wraps. At 4 the count stays put and smoothing is
    // due on reaching smooth_idx instead: from row 5, 7 steps end on row 2 and are too few, while
    // 8 reach row 3.
    struct {
        uint64_t burn_in, cur_row, smooth_idx, elapsed;
        int due;
        uint64_t burn_in_after;
    } cases[] = {
        {1, 5, 3, 4, 0, 1}, {1, 5, 3, 5, 1, 2}, {3, 9, 3, 1, 1, 4}, {4, 9, 3, 1, 0, 4},
        {4, 2, 3, 1, 1, 4}, {4, 2, 3, 0, 0, 4}, {4, 5, 3, 7, 0, 4}, {4, 5, 3, 8, 1, 4},
    };
    for (const auto &c : cases) {
        stat_head_t head{};
        head.ds_count = 1;
        head.rra_count = 1;
        rra_def_t def{};
        std::strcpy(def.cf, "SEASONAL");
        def.rows = 10;
        def.params[ZYL_RRA_SEASONAL_SMOOTH_IDX].as_count = c.smooth_idx;
        cdp_prep_t rec{};
        rec.scratch[ZYL_CDP_INIT_SEASONAL].as_count = c.burn_in;
        rra_ptr_t ptr{c.cur_row};
        zyl_t db{};
        db.stat_head = &head;
        db.rra_def = &def;
        db.cdp_prep = &rec;
        db.rra_ptr = &ptr;
        EXPECT_EQ(zyl::do_schedule_smooth(&db, 0, c.elapsed), c.due)
            << c.burn_in << " " << c.cur_row << " " << c.elapsed;
        EXPECT_EQ(rec.scratch[ZYL_CDP_INIT_SEASONAL].as_count, c.burn_in_after);
    }
}

class HwFileTest : public zyl::test::temp_dir_test {
protected:
    // Group of one HWPREDICT archive: SEASONAL is archive 1.
    std::string make(const std::string &name, const std::string &hw, int ds_count = 1) {
        std::string p = path(name);
        std::vector<std::string> defs;
        for (int i = 0; i < ds_count; ++i)
            defs.push_back("DS:v" + std::to_string(i) + ":GAUGE:600:U:U");
        defs.push_back(hw);
        // The pointers refer to strings inside defs, so they are taken after its last push_back;
        // growing the vector later could move the strings and leave them dangling.
        std::vector<const char *> argv;
        for (auto &d : defs) argv.push_back(d.c_str());
        create_db(p, 300, T, argv);
        return p;
    }
    void fill(db_view &v, uint64_t a, double value) {
        for (uint64_t r = 0; r < v.rra(a).rows; ++r) {
            for (uint64_t d = 0; d < v.ds_count(); ++d) v.row_ptr(a, r)[d] = value;
        }
    }
};

TEST_F(HwFileTest, LookupSeasonalWrapsAroundTheRing) {
    std::string p = make("db.zyl", "RRA:HWPREDICT:20:0.5:0.5:6");
    db_view v(p, ZYL_OPEN_READWRITE);
    // Each row holds its own number, so the coefficient read back tells which row was used: from
    // row 5, offset 2 gives (5 + 2) % 6 = 1 and offset 0 gives row 5 itself.
    for (uint64_t r = 0; r < 6; ++r) v.row_ptr(1, r)[0] = static_cast<double>(r);
    v.cur_row(1) = 5;
    double *coefs = nullptr;
    ASSERT_EQ(zyl::lookup_seasonal(&v.db(), 1, v.archive_start(1), v.file(), 2, &coefs), 0);
    EXPECT_EQ(coefs[0], 1);
    ASSERT_EQ(zyl::lookup_seasonal(&v.db(), 1, v.archive_start(1), v.file(), 0, &coefs), 0);
    EXPECT_EQ(coefs[0], 5);
    // The caller owns the buffer that lookup_seasonal hands out; the same pointer goes through
    // both calls and is freed once at the end.
    std::free(coefs);
}

// One coefficient of 15 among zeros in a season of 288 rows, window 15:
// every centre within 7 rows of it averages to 1; past the end, the window
// wraps onto rows already smoothed (1 each), giving 1/15 ... 7/15.  The
// mean is then moved into the forecast intercept.
std::vector<double> smoothed_spike() {
    std::vector<double> out(288, 0.0);
    for (int r = 0; r <= 7; ++r) out[r] = 1;
    // Row 281 has just one smoothed row in its window, row 0, and gets 1/15; row 287 has rows 0 to
    // 6 and gets 7/15. The mean is not yet taken off here.
    for (int j = 0; j < 7; ++j) out[281 + j] = (j + 1) / 15.0;
    return out;
}

TEST_F(HwFileTest, SmootherAveragesAndRecentres) {
    for (const char *version : {"0004", "0003"}) {
        std::string p = make("db.zyl", "RRA:HWPREDICT:300:0.5:0.5:288");
        {
            db_view v(p, ZYL_OPEN_READWRITE);
            // The version must be set before smoothing, since it decides where the window comes
            // from. For version 3 the slot is filled with 0.5, which would give a much wider
            // window, so the shared expected values show that the slot is ignored.
            std::memcpy(v.db().stat_head->version, version, 5);
            // A version 3 file has no smoothing window slot: 0.05 applies.
            if (version[3] == '3') v.rra(1).params[ZYL_RRA_SMOOTHING_WINDOW].as_value = 0.5;
            fill(v, 1, 0.0);
            v.row_ptr(1, 0)[0] = 15;
            v.cdp(0, 0).scratch[ZYL_CDP_INTERCEPT].as_value = 100;
            zyl_clear_error();
            ASSERT_EQ(zyl::apply_smoother(&v.db(), 1, v.archive_start(1), v.file()), 0)
                << zyl_get_error();
        }
        // The rows sum to 8 + 28/15, so the level is about 0.034. It leaves the coefficients and
        // enters the intercept, which keeps their sum, and so the forecast, unchanged.
        std::vector<double> expected = smoothed_spike();
        double level = 0;
        for (double x : expected) level += x;
        level /= 288;
        db_view v(p);
        for (uint64_t r = 0; r < 288; ++r) {
            EXPECT_NEAR(v.value(1, r, 0), expected[r] - level, 1e-12) << version << " row " << r;
        }
        EXPECT_NEAR(v.cdp(0, 0).scratch[ZYL_CDP_INTERCEPT].as_value, 100 + level, 1e-12);
        std::remove(p.c_str());
    }
}

TEST_F(HwFileTest, SmootherLeavesShortOrUnknownSeasonsAlone) {
    struct {
        const char *hw;
        bool with_nan;
    } cases[] = {{"RRA:HWPREDICT:30:0.5:0.5:20", false}, {"RRA:HWPREDICT:300:0.5:0.5:288", true}};
    // With 20 rows a window of 0.05 spans a single row, so there is nothing to average. In the
    // long season one unknown row is enough to stop the smoother. The 40 in row 2 makes an
    // unwanted smoothing visible in the byte comparison.
    for (const auto &c : cases) {
        std::string p = make("db.zyl", c.hw);
        std::string before;
        {
            db_view v(p, ZYL_OPEN_READWRITE);
            fill(v, 1, 3.0);
            v.row_ptr(1, 2)[0] = 40;
            if (c.with_nan) v.row_ptr(1, 100)[0] = NaN;
        }
        before = zyl::test::read_file(p);
        {
            db_view v(p, ZYL_OPEN_READWRITE);
            EXPECT_EQ(zyl::apply_smoother(&v.db(), 1, v.archive_start(1), v.file()), 0);
        }
        EXPECT_TRUE(zyl::test::read_file(p) == before) << c.hw;
        std::remove(p.c_str());
    }
}

TEST_F(HwFileTest, MultiplicativeSeasonWithNonPositiveMeanBecomesUnknown) {
    std::string p = make("db.zyl", "RRA:MHWPREDICT:300:0.5:0.5:288");
    db_view v(p, ZYL_OPEN_READWRITE);
    // A multiplicative season is recentred by dividing by its mean. A mean of -1 cannot serve, so
    // the coefficients turn unknown while the call itself still succeeds.
    fill(v, 1, -1.0);
    ASSERT_EQ(zyl::apply_smoother(&v.db(), 1, v.archive_start(1), v.file()), 0);
    for (uint64_t r = 0; r < 288; ++r) EXPECT_TRUE(std::isnan(v.value(1, r, 0))) << r;
}

TEST_F(HwFileTest, SmootherNeedsAForecastingArchive) {
    std::string p = make("db.zyl", "RRA:HWPREDICT:300:0.5:0.5:288");
    db_view v(p, ZYL_OPEN_READWRITE);
    fill(v, 1, 1.0);
    v.rra(1).params[ZYL_RRA_DEPENDENT_RRA_IDX].as_count = 3;  // DEVPREDICT
    zyl_clear_error();
    EXPECT_EQ(zyl::apply_smoother(&v.db(), 1, v.archive_start(1), v.file()), -1);
    EXPECT_STREQ(zyl_get_error(),
                 "apply smoother: SEASONAL rra doesn't have valid dependency: DEVPREDICT");
    zyl_clear_error();
    // Had the season been recentred, its mean of 1 would have been taken off and this row would
    // read 0.
    EXPECT_EQ(v.value(1, 0, 0), 1.0);
}

TEST_F(HwFileTest, ResetClearsOneDataSource) {
    std::string p = make("db.zyl", "RRA:HWPREDICT:10:0.5:0.5:4", 3);
    {
        db_view v(p, ZYL_OPEN_READWRITE);
        ASSERT_STREQ(v.rra(1).cf, "SEASONAL");
        fill(v, 1, 7.0);
        fill(v, 2, 7.0);
        for (uint64_t d = 0; d < 3; ++d) {
            v.cdp(0, d).scratch[ZYL_CDP_INTERCEPT].as_value = 5;
            v.cdp(1, d).scratch[ZYL_CDP_SEASONAL].as_value = 6;
            // Marks nine history bytes in the FAILURES record of each data source; below they must
            // be cleared for source 1 and still be set for source 0.
            std::memset(v.cdp(4, d).scratch, 1, 9);
        }
        v.cdp(1, 0).scratch[ZYL_CDP_INIT_SEASONAL].as_count = 4;
        zyl_clear_error();
        zyl::reset_aberrant_coefficients(&v.db(), v.file(), 1);
        EXPECT_STREQ(zyl_get_error(), "");
    }
    db_view v(p);
    const char *base = v.file()->simple->map + v.archive_start(1);
    // Read straight from the mapping, so the check does not lean on the view's own indexing. A row
    // holds 3 doubles, 24 bytes, and source 1 starts at byte 8, giving 8, 32, 56 and 80 for the
    // four rows.
    for (size_t off : {8, 32, 56, 80}) {
        double x;
        std::memcpy(&x, base + off, 8);
        EXPECT_TRUE(std::isnan(x)) << off;
    }
    for (uint64_t r = 0; r < 4; ++r) {
        EXPECT_EQ(v.value(1, r, 0), 7.0);
        EXPECT_EQ(v.value(1, r, 2), 7.0);
        EXPECT_TRUE(std::isnan(v.value(2, r, 1)));  // DEVSEASONAL too
    }
    EXPECT_TRUE(std::isnan(v.cdp(0, 1).scratch[ZYL_CDP_INTERCEPT].as_value));
    EXPECT_EQ(v.cdp(0, 0).scratch[ZYL_CDP_INTERCEPT].as_value, 5);
    EXPECT_TRUE(std::isnan(v.cdp(1, 1).scratch[ZYL_CDP_SEASONAL].as_value));
    EXPECT_EQ(v.cdp(1, 2).scratch[ZYL_CDP_SEASONAL].as_value, 6);
    EXPECT_EQ(v.cdp(1, 0).scratch[ZYL_CDP_INIT_SEASONAL].as_count, 4u);  // burn-in kept
    auto *h1 = reinterpret_cast<const unsigned char *>(v.cdp(4, 1).scratch);
    auto *h0 = reinterpret_cast<const unsigned char *>(v.cdp(4, 0).scratch);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(h1[i], 0) << i;
        EXPECT_EQ(h0[i], 1) << i;
    }
}

// A noisy daily-like wave (season of 24 steps) with one burst of 8 high
// readings: after the burn-in the forecast follows the wave, and the
// failure archive reports 1 around the burst and 0 everywhere else.
TEST_F(HwFileTest, SeasonalSeriesWithBurst) {
    std::string p = path("wave.zyl");
    create_db(p, 60, T, {"DS:v:GAUGE:120:U:U", "RRA:HWPREDICT:1000:0.1:0.0035:24"});
    const int n = 24 * 30, burst = 600;
    std::vector<std::string> readings;
    std::vector<double> wave;
    // A fixed seed and unsigned arithmetic, which wraps by definition, make the noise the same on
    // each run. It stays within -2 to 2, small beside the wave's amplitude of 50 and the burst's
    // 150.
    uint32_t seed = 12345;
    for (int k = 1; k <= n; ++k) {
        double w = 100 + 50 * std::sin(2 * M_PI * k / 24.0);
        seed = seed * 1103515245u + 12345u;
        double noise = (static_cast<double>((seed >> 16) % 2001) / 1000.0 - 1.0) * 2;
        double y = w + noise + (k >= burst && k < burst + 8 ? 150 : 0);
        wave.push_back(w);
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.6f", y);
        readings.push_back(at(T + 60 * k, buf));
    }
    std::string msg;
    ASSERT_EQ(update_db(p, readings, nullptr, &msg), 0) << msg;
    db_view v(p);
    ASSERT_STREQ(v.rra(4).cf, "FAILURES");
    // The archive's 1000 rows hold the whole run of 720 steps, so the last n rows start at step 1
    // and step k is found at index k - 1.
    std::vector<double> predicted = v.last_rows(0, n);
    std::vector<double> failures = v.last_rows(4, n);
    // Ten seasons are left for the coefficients to settle before the forecast is held to within 10
    // of the noise-free wave.
    const int burn_in = 24 * 10;
    for (int k = burn_in; k < burst; ++k) {
        EXPECT_NEAR(predicted[k - 1], wave[k - 1], 10) << "step " << k;
        EXPECT_EQ(failures[k - 1], 0.0) << "step " << k;
    }
    int flagged = 0;
    // The span of 48 steps covers the 8 burst readings and the time after them, in which the
    // disturbed forecast may still raise failures. The next 24 steps are left unchecked, and from
    // step 672 on the archive must be quiet again.
    for (int k = burst; k < burst + 48; ++k) flagged += failures[k - 1] == 1.0 ? 1 : 0;
    EXPECT_GT(flagged, 0);
    for (int k = burst + 72; k <= n; ++k) EXPECT_EQ(failures[k - 1], 0.0) << "step " << k;
}

}  // namespace
