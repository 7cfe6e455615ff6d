// Creation: every malformed definition (also one beyond the limits of the
// header check at open) is refused with a message naming it and leaves
// nothing behind; the initial state the update relies on; the Holt-Winters
// family and its links; a full file system fails with its message and
// leaves no temporary file.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/sys.h"
#include "support/fault_injection.h"
#include "support/test_util.h"
#include "zyl.h"

namespace {

using zyl::test::list_dir;

// The creation tests share this fixture. Files are made inside the per-test directory dir_, so
// listing that directory after a call shows whether a database or a temporary file stayed behind.
class CreateTest : public zyl::test::temp_dir_test {
protected:
    // Runs zyl_create as the command line would, with "create" put in front as argv[0]. The list
    // is taken by value because argv points into its strings, which have to stay put and writable
    // during the call. The old error is cleared first, so a message read afterwards belongs to
    // this call. An empty list is valid input and gives an argument count of 1.
    int create(std::vector<std::string> args) {
        args.insert(args.begin(), "create");
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        zyl_clear_error();
        return zyl_create(static_cast<int>(argv.size()), argv.data());
    }
    // Holds a database open read-only for one scope, so that an ASSERT that leaves the test early
    // still closes it. The constructor reports nothing: file stays null if the open failed, and a
    // test has to check it before it reads anything through db.
    struct opened {
        zyl_t db;
        zyl_file_t *file = nullptr;
        explicit opened(const std::string &p) {
            zyl_init(&db);
            file = zyl_open(p.c_str(), &db, ZYL_OPEN_READONLY);
        }
        // Runs after a failed open too, when file is null. The file is closed before the header
        // structure that was filled from it is freed.
        ~opened() {
            zyl_close(file);
            zyl_free(&db);
        }
    };
};

// Each case spoils one thing in an otherwise acceptable command, so the expected message can only
// come from that part. Messages are compared whole, including the quoted definition, which makes
// their exact wording part of what is tested.
TEST_F(CreateTest, RefusesMalformedInputAndLeavesNothing) {
    const std::string f = path("db.zyl");
    struct bad {
        std::vector<std::string> args;
        std::string message;
    };
    // The duration cases turn on divisibility: 7m is 420 s, no multiple of a 300 s step, and 90m
    // is 5400 s, no multiple of a 3600 s row. The limit cases sit close to the edge: 14316558
    // steps of 300 s are 4294967400 s, just over 4294967296, while 14316557 steps make 4294967100
    // s and pass that check, so that case is refused for its row count instead. There
    // 1099511627776 rows give a product near 2^72, which does not fit 64 bits, so the limit has to
    // hold without relying on a plain multiplication.
    const std::vector<bad> cases = {
        {{f, "--start", "315359999", "DS:a:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10"},
         "the first entry to the ZYL should be after 1980"},
        {{f, "--step", "0", "DS:a:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10"},
         "step size should be no less than one second"},
        {{f, "-s", "x", "DS:a:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10"},
         "step size should be no less than one second"},
        {{f, "RRA:AVERAGE:0.5:1:10"}, "you must define at least one Data Source"},
        {{f, "DS:a:GAUGE:600:U:U"}, "you must define at least one Round Robin Archive"},
        {{f, "DS:a:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10", "XYZ:1"},
         "can't parse argument 'XYZ:1'"},
        {{f, "DS:a b:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10"},
         "invalid data source definition 'DS:a b:GAUGE:600:U:U': the name must be 1 to 19 letters, "
         "digits, '_' or '-'"},
        {{f, "DS:abcdefghijklmnopqrst:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10"},
         "invalid data source definition 'DS:abcdefghijklmnopqrst:GAUGE:600:U:U': the name must be "
         "1 to 19 letters, digits, '_' or '-'"},
        {{f, "DS:a:GAUGE:600:U:U", "DS:a:COUNTER:600:U:U", "RRA:AVERAGE:0.5:1:10"},
         "invalid data source definition 'DS:a:COUNTER:600:U:U': the name is already in use"},
        {{f, "DS:a:gauge:600:U:U", "RRA:AVERAGE:0.5:1:10"},
         "invalid data source definition 'DS:a:gauge:600:U:U': unknown data source type"},
        {{f, "DS:a:GAUGE:0:U:U", "RRA:AVERAGE:0.5:1:10"},
         "invalid data source definition 'DS:a:GAUGE:0:U:U': heartbeat must be a whole number of "
         "seconds, at least 1"},
        {{f, "DS:a:GAUGE:600:x:U", "RRA:AVERAGE:0.5:1:10"},
         "invalid data source definition 'DS:a:GAUGE:600:x:U': minimum must be a number or U"},
        {{f, "DS:a:GAUGE:600:5:1", "RRA:AVERAGE:0.5:1:10"},
         "invalid data source definition 'DS:a:GAUGE:600:5:1': minimum must be less than maximum"},
        {{f, "DS:a:GAUGE:600:U", "RRA:AVERAGE:0.5:1:10"},
         "invalid data source definition 'DS:a:GAUGE:600:U': expected "
         "DS:name:type:heartbeat:min:max"},
        {{f, "--step", "5m", "DS:a:GAUGE:600:U:U", "RRA:AVERAGE:0.5:7m:1d"},
         "invalid archive definition 'RRA:AVERAGE:0.5:7m:1d': steps 7m is not a whole number of "
         "300-second steps"},
        {{f, "--step", "5m", "DS:a:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1h:90m"},
         "invalid archive definition 'RRA:AVERAGE:0.5:1h:90m': rows 90m is not a whole number of "
         "3600-second rows"},
        {{f, "--step", "300", "DS:a:GAUGE:600:U:U", "RRA:AVERAGE:0.5:0h:1d"},
         "invalid archive definition 'RRA:AVERAGE:0.5:0h:1d': steps 0h is not a whole number of "
         "300-second steps"},
        {{f, "--step", "0m", "DS:a:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10"},
         "step size should be no less than one second"},
        {{f, "--step", "5q", "DS:a:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10"},
         "step size should be no less than one second"},
        {{f, "DS:a:GAUGE:0m:U:U", "RRA:AVERAGE:0.5:1:10"},
         "invalid data source definition 'DS:a:GAUGE:0m:U:U': heartbeat must be a whole number of "
         "seconds, at least 1"},
        {{f, "DS:a:GAUGE:600:U:U", "RRA:AVG:0.5:1:10"},
         "invalid archive definition 'RRA:AVG:0.5:1:10': unknown consolidation function"},
        {{f, "DS:a:GAUGE:600:U:U", "RRA:AVERAGE:1:1:10"},
         "invalid archive definition 'RRA:AVERAGE:1:1:10': xff must be at least 0 and less than 1"},
        {{f, "DS:a:GAUGE:600:U:U", "RRA:AVERAGE:0.5:0:10"},
         "invalid archive definition 'RRA:AVERAGE:0.5:0:10': steps must be a whole number, at "
         "least 1"},
        {{f, "DS:a:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:0"},
         "invalid archive definition 'RRA:AVERAGE:0.5:1:0': rows must be a whole number, at least "
         "1"},
        {{f, "DS:a:GAUGE:600:U:U", "RRA:HWPREDICT:10:1:0.1:5"},
         "invalid archive definition 'RRA:HWPREDICT:10:1:0.1:5': alpha must be greater than 0 and "
         "less than 1"},
        {{f, "DS:a:GAUGE:600:U:U", "RRA:FAILURES:10:3:29:1"},
         "invalid archive definition 'RRA:FAILURES:10:3:29:1': window length must be from 1 to 28"},
        {{f, "DS:a:GAUGE:600:U:U", "RRA:FAILURES:10:9:5:1"},
         "invalid archive definition 'RRA:FAILURES:10:9:5:1': failure threshold must be from 1 to "
         "the window length"},
        {{f, "DS:a:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10", "RRA:DEVPREDICT:10:1"},
         "invalid archive definition 'RRA:DEVPREDICT:10:1': the link must name a DEVSEASONAL "
         "archive"},
        {{f, "DS:a:GAUGE:600:U:U", "RRA:HWPREDICT:10:0.1:0.1:5:2", "RRA:AVERAGE:0.5:1:10"},
         "invalid archive definition 'RRA:HWPREDICT:10:0.1:0.1:5:2': the link must name a SEASONAL "
         "archive that links back to this one"},
        {{f, "DS:a:GAUGE:600:U:U", "RRA:SEASONAL:5:0.1:1"},
         "invalid archive definition 'RRA:SEASONAL:5:0.1:1': the link names the archive itself"},
        {{f, "DS:a:GAUGE:600:U:U", "RRA:HWPREDICT:10:0.1:0.1:5:2",
          "RRA:SEASONAL:5:0.1:1:smoothing=0.1"},
         "invalid archive definition 'RRA:SEASONAL:5:0.1:1:smoothing=0.1': expected "
         "smoothing-window=fraction"},
        {{f, "--start", "end-1d", "DS:a:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10"},
         "specifying time relative to the 'start' or 'end' makes no sense here"},
        {{"--bogus", f}, "unknown option '--bogus'"},
        {{f, "DS:a:GAUGE:600:U:U", "DS:c:COMPUTE:a,c,+", "RRA:AVERAGE:0.5:1:10"},
         "invalid data source definition 'DS:c:COMPUTE:a,c,+': computed data source 'c' refers to "
         "itself"},
        {{f, "DS:c:COMPUTE:a,2,*", "DS:a:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10"},
         "invalid data source definition 'DS:c:COMPUTE:a,2,*': computed data source 'c' refers to "
         "'a', which is "
         "defined after it"},
        {{f, "DS:a:GAUGE:600:U:U", "DS:c:COMPUTE:PREV(a),a,-", "RRA:AVERAGE:0.5:1:10"},
         "invalid data source definition 'DS:c:COMPUTE:PREV(a),a,-': PREV(a) is not supported with "
         "DS COMPUTE"},
        {{f, "DS:a:GAUGE:600:U:U", "DS:c:COMPUTE:a,TIME,+", "RRA:AVERAGE:0.5:1:10"},
         "invalid data source definition 'DS:c:COMPUTE:a,TIME,+': operators time, ltime, prev and "
         "count not "
         "supported with DS COMPUTE"},
        {{f, "DS:a:GAUGE:600:U:U", "DS:c:COMPUTE:", "RRA:AVERAGE:0.5:1:10"},
         "invalid data source definition 'DS:c:COMPUTE:': expected DS:name:COMPUTE:rpn-expression"},
        {{}, "what is the name of the ZYL file you want to create?"},
        // What the header check at open would call damaged.
        {{f, "DS:a:GAUGE:600:U:U", "RRA:AVERAGE:0.5:4000000000000000000:10"},
         "invalid archive definition 'RRA:AVERAGE:0.5:4000000000000000000:10': a row of "
         "4000000000000000000 "
         "steps of 300 seconds spans more than 4294967296 seconds"},
        {{f, "DS:a:GAUGE:600:U:U", "RRA:AVERAGE:0.5:14316558:10"},
         "invalid archive definition 'RRA:AVERAGE:0.5:14316558:10': a row of 14316558 steps of 300 "
         "seconds "
         "spans more than 4294967296 seconds"},
        {{f, "DS:a:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1000000:10000000000"},
         "invalid archive definition 'RRA:AVERAGE:0.5:1000000:10000000000': 10000000000 rows of "
         "300000000 "
         "seconds span 2305843009213693952 seconds or more"},
        {{f, "DS:a:GAUGE:600:U:U", "RRA:AVERAGE:0.5:14316557:1099511627776"},
         "invalid archive definition 'RRA:AVERAGE:0.5:14316557:1099511627776': 1099511627776 rows "
         "of "
         "4294967100 seconds span 2305843009213693952 seconds or more"},
        {{f, "DS:a:GAUGE:600:U:U", "RRA:HWPREDICT:10000000000000000:0.1:0.1:5"},
         "invalid archive definition 'RRA:HWPREDICT:10000000000000000:0.1:0.1:5': "
         "10000000000000000 rows of "
         "300 seconds span 2305843009213693952 seconds or more"},
        {{f, "--step", "4294967297", "DS:a:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10"},
         "step size should be no more than 4294967296 seconds"},
        {{f, "--start", "2305843009213693952", "DS:a:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10"},
         "the first entry to the ZYL should be before 2305843009213693952 (seconds since 1970)"},
    };
    // EXPECT rather than ASSERT lets the remaining cases run after one fails. The directory is
    // listed after each case, so a leftover is reported with the message of the first case that
    // made it.
    for (const auto &c : cases) {
        EXPECT_EQ(create(c.args), -1) << c.message;
        EXPECT_EQ(std::string(zyl_get_error()), c.message);
        EXPECT_TRUE(list_dir(dir_).empty()) << c.message;
    }
}

// At the limits a file is made, and every reader takes it.
TEST_F(CreateTest, AFileAtTheLimitsIsMadeAndRead) {
    // Both values are the largest accepted: the refusal cases use a step of 4294967297 and a start
    // of 2305843009213693952, each one more than here.
    const std::string f = path("db.zyl");
    ASSERT_EQ(create({f, "--step", "4294967296", "--start", "2305843009213693951",
                      "DS:a:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:3"}),
              0)
        << zyl_get_error();
    // Reaches the same row length the other way round: one-second steps, 4294967296 of them to a
    // row, so the limit is met by the steps per row and not by the step.
    ASSERT_EQ(create({path("b.zyl"), "--step", "1", "DS:a:GAUGE:600:U:U",
                      "RRA:AVERAGE:0.5:4294967296:5"}),
              0)
        << zyl_get_error();
    zyl_clear_error();
    // A new file reports its start time as the last update, here 2^61 - 1.
    EXPECT_EQ(zyl_last_r(f.c_str()), 2305843009213693951) << zyl_get_error();
    const int64_t span = int64_t{1} << 32;
    // The newest row ends at the last multiple of the row length not after the last update. 2^61 -
    // 1 leaves a remainder of 2^32 - 1, so that row ends at 2^61 - 2^32. With three rows the
    // oldest lies two spans earlier, at 2^61 - 3 * 2^32 = 2305842996328792064.
    EXPECT_EQ(zyl_first_r(f.c_str(), 0),
              (2305843009213693951 - 2305843009213693951 % span) - 2 * span)
        << zyl_get_error();
    // This file was made without --start, so the test has no fixed time to compare with and only
    // rules out the error value -1.
    EXPECT_NE(zyl_first_r(path("b.zyl").c_str(), 0), -1) << zyl_get_error();
    zyl_info_t *info = zyl_info_r(f.c_str());
    EXPECT_NE(info, nullptr) << zyl_get_error();
    zyl_info_free(info);
}

TEST_F(CreateTest, InitialStateCountsTheFirstRowsUnknownPoints) {
    // start 1700000200: 100 s into a 300 s step; the 12-step row began at
    // 1699999200, so 3 of its points are already past and unknown.
    const std::string f = path("db.zyl");
    ASSERT_EQ(create({f, "-b", "1700000200", "-s", "300", "DS:a:COUNTER:600:0:U",
                      "RRA:AVERAGE:0.5:1:10", "RRA:MAX:0.1:12:5"}),
              0)
        << zyl_get_error();
    // The header is checked through the library's own open, so this also shows that a fresh file
    // passes the checks made there.
    opened o(f);
    ASSERT_NE(o.file, nullptr);
    const zyl_t &db = o.db;
    // An archive list without MHWPREDICT gives version 0003; the forecast test below, which has
    // one, expects 0004.
    EXPECT_STREQ(db.stat_head->version, "0003");
    EXPECT_EQ(db.stat_head->step, 300u);
    EXPECT_EQ(db.live_head->last_up, 1700000200);
    EXPECT_EQ(db.live_head->last_up_usec, 0);
    EXPECT_STREQ(db.pdp_prep[0].last_ds, "U");
    // The 100 s between the start of the current step (1700000100) and the creation time were not
    // observed. They are booked as unknown, so that the first update does not count them as known
    // time.
    EXPECT_EQ(db.pdp_prep[0].scratch[ZYL_PDP_UNKNOWN_SEC].as_count, 100u);
    // With one step per row no earlier point belongs to the row being filled, so nothing is
    // unknown yet. The 12-step archive on the next line has three such points: 1000 s into its
    // row, 1000 / 300 rounds down to 3.
    EXPECT_EQ(db.cdp_prep[0].scratch[ZYL_CDP_UNKNOWN_DATAPOINTS].as_count, 0u);
    EXPECT_EQ(db.cdp_prep[1].scratch[ZYL_CDP_UNKNOWN_DATAPOINTS].as_count, 3u);
    EXPECT_TRUE(std::isnan(db.cdp_prep[1].scratch[ZYL_CDP_VALUE].as_value));
    // Only the range is checked, because the test does not rely on which row a new archive starts
    // at. An index equal to the row count would already lie outside the archive.
    EXPECT_LT(db.rra_ptr[0].cur_row, 10u);
    EXPECT_LT(db.rra_ptr[1].cur_row, 5u);
    EXPECT_EQ(db.ds_def[0].params[ZYL_DS_MINIMAL_HEARTBEAT].as_count, 600u);
    EXPECT_EQ(db.ds_def[0].params[ZYL_DS_MIN].as_value, 0.0);
    EXPECT_TRUE(std::isnan(db.ds_def[0].params[ZYL_DS_MAX].as_value));
    // The 15 values are the 10 rows of the first archive and the 5 of the second, with one data
    // source each. No seek is made: the reads go on from where the open left the file, right after
    // the header, and each moves 8 bytes further. A row area filled with zeros would fail here,
    // since unknown is stored as NaN.
    for (uint64_t i = 0; i < 15; ++i) {
        double v;
        ASSERT_EQ(zyl_read(o.file, &v, 8), 8);
        EXPECT_TRUE(std::isnan(v));
    }
}

// A forecast archive given without a link needs companions for its seasonal and deviation values.
// Creation adds four of them, and the test checks their order, sizes and links, along with the
// parameters they take over or get by default.
TEST_F(CreateTest, ForecastWithoutLinkGetsItsWholeFamily) {
    const std::string f = path("db.zyl");
    ASSERT_EQ(
        create({f, "DS:a:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10", "RRA:MHWPREDICT:100:0.2:0.1:24"}),
        0)
        << zyl_get_error();
    opened o(f);
    ASSERT_NE(o.file, nullptr);
    const zyl_t &db = o.db;
    // One AVERAGE archive, the forecast asked for, and the four added ones.
    ASSERT_EQ(db.stat_head->rra_count, 6u);
    EXPECT_STREQ(db.stat_head->version, "0004");
    struct want {
        const char *cf;
        uint64_t rows;
        uint64_t link;
    };
    // Links are zero-based archive indexes, with AVERAGE at 0. The forecast at 1 points to
    // SEASONAL at 2; SEASONAL and DEVSEASONAL point back to 1; DEVPREDICT and FAILURES point to
    // DEVSEASONAL at 3. The seasonal pair has one row per step of the 24-step period, and the
    // others take the forecast's 100 rows.
    const want family[] = {{"MHWPREDICT", 100, 2},
                           {"SEASONAL", 24, 1},
                           {"DEVSEASONAL", 24, 1},
                           {"DEVPREDICT", 100, 3},
                           {"FAILURES", 100, 3}};
    for (int i = 0; i < 5; ++i) {
        // The offset of 1 skips the AVERAGE archive, which has no part in the family.
        const rra_def_t &r = db.rra_def[i + 1];
        EXPECT_STREQ(r.cf, family[i].cf);
        EXPECT_EQ(r.rows, family[i].rows) << r.cf;
        EXPECT_EQ(r.pdp_per_row, 1u);
        EXPECT_EQ(r.params[ZYL_RRA_DEPENDENT_RRA_IDX].as_count, family[i].link) << r.cf;
    }
    // No gamma can be given in this short form, so the seasonal archive takes over the forecast's
    // alpha, 0.2, and not its beta, 0.1.
    EXPECT_EQ(db.rra_def[2].params[ZYL_RRA_GAMMA].as_value, 0.2);
    EXPECT_EQ(db.rra_def[2].params[ZYL_RRA_SMOOTHING_WINDOW].as_value, 0.05);
    // The smoothing position is a row index within the season, so it has to stay below the 24
    // rows. Its exact value is left open.
    EXPECT_LT(db.rra_def[2].params[ZYL_RRA_SEASONAL_SMOOTH_IDX].as_count, 24u);
    // Defaults for the added FAILURES archive: 7 violations within a window of 9 points, with
    // bounds 2 deviations wide.
    EXPECT_EQ(db.rra_def[5].params[ZYL_RRA_FAILURE_THRESHOLD].as_count, 7u);
    EXPECT_EQ(db.rra_def[5].params[ZYL_RRA_WINDOW_LENGTH].as_count, 9u);
    EXPECT_EQ(db.rra_def[5].params[ZYL_RRA_DELTA_POS].as_value, 2.0);
    // With a single data source the index into cdp_prep equals the archive index. The forecast has
    // no intercept before its first known value, hence NaN, and the seasonal archive is marked as
    // still to be initialised.
    EXPECT_TRUE(std::isnan(db.cdp_prep[1].scratch[ZYL_CDP_INTERCEPT].as_value));
    EXPECT_EQ(db.cdp_prep[2].scratch[ZYL_CDP_INIT_SEASONAL].as_count, 1u);
}

// Durations stand for the counts they cover: 1h at a 5-minute step is 12
// points per row, 30d of 1-hour rows is 720 rows.
TEST_F(CreateTest, DurationsStandForCountsOfStepsAndRows) {
    const std::string f = path("db.zyl");
    ASSERT_EQ(create({f, "--step", "5m", "DS:a:GAUGE:10m:U:U", "RRA:AVERAGE:0.5:1h:30d",
                      "RRA:MAX:0.5:1d:1y", "RRA:HWPREDICT:2d:0.1:0.01:1d", "RRA:LAST:0.5:1:2w"}),
              0)
        << zyl_get_error();
    opened o(f);
    ASSERT_NE(o.file, nullptr);
    const zyl_t &db = o.db;
    EXPECT_EQ(db.stat_head->step, 300u);
    EXPECT_EQ(db.ds_def[0].params[ZYL_DS_MINIMAL_HEARTBEAT].as_count, 600u);
    // Worked out at a 300 s step: 1d is 288 steps, 1y of one-day rows is 365 rows, 2d of single
    // steps is 576 rows and 2w is 4032. The fifth entry shows that archives added for HWPREDICT go
    // after all those given on the command line, even though LAST follows HWPREDICT there. That
    // keeps the indexes of the given archives unchanged.
    const struct {
        uint64_t pdp_per_row, rows;
    } want[] = {{12, 720}, {288, 365}, {1, 576}, {1, 4032}, {1, 288} /* SEASONAL: the period */};
    for (size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(db.rra_def[i].pdp_per_row, want[i].pdp_per_row) << i;
        EXPECT_EQ(db.rra_def[i].rows, want[i].rows) << i;
    }
}

// Links are written counting from 1 but stored counting from 0, so the forecast's link 2 has to
// come back as 1. It names an archive defined later in the command, so links can be checked only
// once all definitions have been read.
TEST_F(CreateTest, ExplicitLinksAndSmoothingWindow) {
    const std::string f = path("db.zyl");
    ASSERT_EQ(create({f, "DS:a:GAUGE:600:U:U", "RRA:HWPREDICT:50:0.1:0.1:10:2",
                      "RRA:SEASONAL:10:0.3:1:smoothing-window=0.2", "RRA:DEVSEASONAL:10:0.3:1",
                      "RRA:DEVPREDICT:50:3", "RRA:FAILURES:50:3:5:3"}),
              0)
        << zyl_get_error();
    opened o(f);
    ASSERT_NE(o.file, nullptr);
    // With an explicit link nothing is added: the five archives given are the five stored.
    EXPECT_EQ(o.db.stat_head->rra_count, 5u);
    EXPECT_EQ(o.db.rra_def[0].params[ZYL_RRA_DEPENDENT_RRA_IDX].as_count, 1u);
    EXPECT_EQ(o.db.rra_def[1].params[ZYL_RRA_SMOOTHING_WINDOW].as_value, 0.2);
    // In FAILURES:50:3:5:3 the first 3 is the threshold, 5 the window and the last 3 the link to
    // DEVSEASONAL.
    EXPECT_EQ(o.db.rra_def[4].params[ZYL_RRA_FAILURE_THRESHOLD].as_count, 3u);
    EXPECT_EQ(o.db.rra_def[4].params[ZYL_RRA_WINDOW_LENGTH].as_count, 5u);
}

// The expression has to survive the way into the file and back: it is read through zyl_info_r,
// which must give the same text as was passed in.
TEST_F(CreateTest, ComputedDataSourceIsStoredAndReported) {
    const std::string f = path("db.zyl");
    ASSERT_EQ(create({f, "DS:a:GAUGE:600:U:U", "DS:b:COUNTER:600:U:U", "DS:c:COMPUTE:a,b,+,8,*",
                      "RRA:AVERAGE:0.5:1:10"}),
              0)
        << zyl_get_error();
    zyl_info_t *info = zyl_info_r(f.c_str());
    ASSERT_NE(info, nullptr);
    std::vector<std::string> c_keys;
    for (const zyl_info_t *i = info; i != nullptr; i = i->next) {
        std::string k = i->key;
        // rfind with position 0 can match only at the start of the key, so this is a prefix test.
        if (k.rfind("ds[c]", 0) == 0) c_keys.push_back(k);
        if (k == "ds[c].cdef") {
            EXPECT_STREQ(i->value.as_string, "a,b,+,8,*");
        }
    }
    const std::vector<std::string> want = {"ds[c].index",   "ds[c].type",  "ds[c].cdef",
                                           "ds[c].last_ds", "ds[c].value", "ds[c].unknown_sec"};
    // Comparing the whole list fixes the order of the keys and also shows what is absent: a
    // computed source reports no heartbeat, minimum or maximum, as its definition has none.
    EXPECT_EQ(c_keys, want);
    zyl_info_free(info);
}

// The existing file is not a database, so its unchanged content proves that a refused creation did
// not write to it. The same command without -O then replaces it. One directory entry after each
// call means no temporary file was left next to it.
TEST_F(CreateTest, NoOverwriteKeepsAnExistingFile) {
    const std::string f = path("db.zyl");
    zyl::test::write_file(f, "precious");
    EXPECT_EQ(create({f, "-O", "DS:a:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10"}), -1);
    EXPECT_EQ(std::string(zyl_get_error()), "opening '" + f + "': File exists");
    EXPECT_EQ(zyl::test::read_file(f), "precious");
    EXPECT_EQ(list_dir(dir_).size(), 1u);
    EXPECT_EQ(create({f, "DS:a:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10"}), 0);
    EXPECT_NE(zyl::test::read_file(f), "precious");
    EXPECT_EQ(list_dir(dir_).size(), 1u);
}

// -O asks about the file a link leads to: an existing one is kept, a
// link that leads nowhere yet has its file made.
TEST_F(CreateTest, NoOverwriteLooksThroughALink) {
    const std::string kept = path("kept.zyl");
    zyl::test::write_file(kept, "precious");
    // The link targets are relative and so resolve in the directory of the link. made.zyl does not
    // exist yet, which leaves to-made dangling until the creation below.
    ASSERT_EQ(::symlink("kept.zyl", path("to-kept").c_str()), 0);
    ASSERT_EQ(::symlink("made.zyl", path("to-made").c_str()), 0);
    EXPECT_EQ(create({path("to-kept"), "-O", "DS:a:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10"}), -1);
    EXPECT_EQ(std::string(zyl_get_error()), "opening '" + path("to-kept") + "': File exists");
    EXPECT_EQ(zyl::test::read_file(kept), "precious");
    EXPECT_EQ(create({path("to-made"), "-O", "DS:a:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10"}), 0)
        << zyl_get_error();
    // Opened by its real name, not through the link, to show that the file was made at the link's
    // target.
    opened made(path("made.zyl"));
    EXPECT_NE(made.file, nullptr) << zyl_get_error();
    std::vector<std::string> names = list_dir(dir_);
    std::sort(names.begin(), names.end());
    // Both link names are still listed next to the files. The names are sorted first so that the
    // comparison does not depend on directory order.
    EXPECT_EQ(names, (std::vector<std::string>{"kept.zyl", "made.zyl", "to-kept", "to-made"}));
}

// Creation is repeated with a failure injected at call n, for n = 1, 2, and so on, until a run
// finishes without reaching the failing call. That run shows that all earlier points were covered,
// and it has to succeed.
TEST_F(CreateTest, EveryFailurePointLeavesNothingBehind) {
    const std::string f = path("db.zyl");
    const char *defs[] = {"DS:a:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10"};
    for (bool no_overwrite : {false, true}) {
        for (int n = 1;; ++n) {
            zyl_clear_error();
            int rc;
            bool failed;
            {
                // The injector lives only in this block, so the listing and removal below are done
                // without it. Its counts of open descriptors and mappings have to be read before
                // it goes, and failed is copied out for the same reason.
                zyl::test::fault_injector fi(n);
                if (no_overwrite) {
                    // The two rounds also cover the two entry points: -O goes through the argument
                    // list of zyl_create, the plain round through zyl_create_r. The name is copied
                    // because argv needs writable characters.
                    std::string file = f;
                    char *argv[] = {const_cast<char *>("create"), file.data(),
                                    const_cast<char *>("-O"), const_cast<char *>(defs[0]),
                                    const_cast<char *>(defs[1])};
                    rc = zyl_create(5, argv);
                } else {
                    rc = zyl_create_r(f.c_str(), 300, 1700000000, 2, defs);
                }
                failed = fi.failed();
                EXPECT_EQ(fi.open_fds(), 0);
                EXPECT_EQ(fi.live_mappings(), 0);
            }
            if (!failed) {
                ASSERT_EQ(rc, 0) << zyl_get_error();
                EXPECT_EQ(list_dir(dir_), std::vector<std::string>{"db.zyl"});
                // The file is removed so that the round with -O starts in an empty directory; an
                // existing file would be refused there.
                std::remove(f.c_str());
                break;
            }
            // A failed hint may still let creation succeed; a failure must
            // leave neither the file nor a temporary one.
            if (rc == 0) {
                EXPECT_EQ(list_dir(dir_), std::vector<std::string>{"db.zyl"}) << "call " << n;
                // Also needed before the next n: with -O a file left here would make the next call
                // fail for a reason that was not injected.
                std::remove(f.c_str());
            } else {
                // The message is about the file asked for, never its
                // temporary name (a failed rename too).
                const std::string msg = zyl_get_error();
                EXPECT_NE(msg, "") << "call " << n;
                EXPECT_EQ(msg.find(".tmp-"), std::string::npos) << msg;
                EXPECT_TRUE(list_dir(dir_).empty()) << "call " << n << ": " << zyl_get_error();
            }
            // Ends the test if the injector keeps reporting a failure, as the loop itself has no
            // upper bound.
            ASSERT_LT(n, 200);
        }
    }
}

// ENOSPC from the space reservation: the message names the file asked for
// and no temporary file stays.  EOPNOTSUPP (a file system that cannot
// reserve) still gives a whole file.
int fallocate_result = 0;
// Like posix_fallocate, it hands the error back as its return value and does not set errno. It
// reserves nothing, so a test can choose the outcome through fallocate_result.
int fake_fallocate(int, off_t, off_t) { return fallocate_result; }

TEST_F(CreateTest, AFailedSpaceReservationLeavesNothing) {
    const std::string f = path("db.zyl");
    const char *defs[] = {"DS:a:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10"};
    // zyl::sys is shared by the whole process, so the saved table has to be put back or later
    // tests would run with the fake. Only EXPECT is used until then: an ASSERT that failed in
    // between would return before the restore.
    const zyl::sys_table saved = zyl::sys;
    zyl::sys.posix_fallocate = fake_fallocate;
    fallocate_result = ENOSPC;
    zyl_clear_error();
    EXPECT_EQ(zyl_create_r(f.c_str(), 300, 1700000000, 2, defs), -1);
    EXPECT_EQ(std::string(zyl_get_error()), "write '" + f + "': No space left on device");
    EXPECT_TRUE(list_dir(dir_).empty());
    fallocate_result = EOPNOTSUPP;
    zyl_clear_error();
    EXPECT_EQ(zyl_create_r(f.c_str(), 300, 1700000000, 2, defs), 0) << zyl_get_error();
    zyl::sys = saved;
    EXPECT_EQ(list_dir(dir_), std::vector<std::string>{"db.zyl"});
    opened o(f);
    ASSERT_NE(o.file, nullptr) << zyl_get_error();
    // The last term is the row area, ten rows of one 8-byte value, and the total is 672 bytes. The
    // length shows that the rows were written out in full although no space could be reserved.
    EXPECT_EQ(o.file->file_length, 152u + 232 + 128 + 80 + 8 * 10);
}

// A real full file system: a tmpfs of 200 KiB, too small for the 400 KB of
// rows of 50,000 rows of one data source.
class FullDiskTest : public CreateTest {
protected:
    // The base fixture runs first because the mount point lies in its directory. Without the right
    // to mount, the tests are skipped; another mount error fails them. Both macros return from
    // SetUp, and errno is examined straight after the mount so that no other call can change it.
    void SetUp() override {
        CreateTest::SetUp();
        mnt_ = path("full");
        if (!fs_.mount(mnt_, "200k")) {
            if (errno == EPERM || errno == EACCES) GTEST_SKIP() << "no privilege to mount a tmpfs";
            FAIL() << "mount tmpfs on " << mnt_ << ": " << std::strerror(errno);
        }
    }
    // The mount point is inside the temporary directory, so it is unmounted before the base
    // fixture ends.
    void TearDown() override {
        fs_.unmount();  // also after a failed assertion or a skip
        CreateTest::TearDown();
    }
    std::string mnt_;
    zyl::test::small_tmpfs fs_;
};

// 50,000 rows of 8 bytes are 400,000 bytes, against 204,800 on the file system. The tool is run
// first as its own process to check exit status and output, then the library is called directly.
TEST_F(FullDiskTest, CreationFailsWithItsMessageAndLeavesNothing) {
    const std::string f = mnt_ + "/big.zyl";
    auto r = zyl::test::run({ZYLTOOL_PATH, "create", f, "--step", "60", "DS:g:GAUGE:120:U:U",
                             "RRA:AVERAGE:0.5:1:50000"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ERROR: write '" + f + "': No space left on device\n");
    EXPECT_TRUE(list_dir(mnt_).empty());
    // The same in process, also with --no-overwrite.
    for (bool no_overwrite : {false, true}) {
        std::vector<std::string> args = {f, "--step", "60", "DS:g:GAUGE:120:U:U",
                                         "RRA:AVERAGE:0.5:1:50000"};
        if (no_overwrite) args.push_back("-O");
        EXPECT_EQ(create(args), -1);
        EXPECT_EQ(std::string(zyl_get_error()), "write '" + f + "': No space left on device");
        // An empty mount after each attempt matters twice: nothing is left behind, and the next
        // attempt has the whole space again, so it fails for its own size.
        EXPECT_TRUE(list_dir(mnt_).empty());
    }
    // Nothing is held: a file that fits is made in the same space.
    r = zyl::test::run({ZYLTOOL_PATH, "create", f, "--step", "60", "DS:g:GAUGE:120:U:U",
                        "RRA:AVERAGE:0.5:1:20000"});
    // 20,000 rows take 160,000 bytes, which fit only if the failed attempts gave back their space.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(list_dir(mnt_), std::vector<std::string>{"big.zyl"});
}

TEST_F(FullDiskTest, RestoreAndResizeFailWithTheirMessageAndLeaveNothing) {
    // 50,000 rows do not fit the scratch file of the rows; 15,000 (120 KB)
    // do, but then the output (another 120 KB) does not.
    for (const char *rows : {"50000", "15000"}) {
        // Source and XML are kept outside the small file system, so creating and dumping them
        // succeed and only the restore runs out of space.
        const std::string src = path(std::string("src-") + rows + ".zyl");
        const std::string xml = path(std::string("src-") + rows + ".xml");
        auto r = zyl::test::run({ZYLTOOL_PATH, "create", src, "--step", "60", "DS:g:GAUGE:120:U:U",
                                 std::string("RRA:AVERAGE:0.5:1:") + rows});
        ASSERT_EQ(r.status, 0) << r.err;
        r = zyl::test::run({ZYLTOOL_PATH, "dump", src, xml});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string out = mnt_ + "/r.zyl";
        r = zyl::test::run({ZYLTOOL_PATH, "restore", xml, out});
        EXPECT_EQ(r.status, 1) << rows;
        // Both sizes give the same message, which names the output asked for even when it was the
        // scratch file that did not fit.
        EXPECT_EQ(r.err, "ERROR: writing '" + out + "': No space left on device\n") << rows;
        EXPECT_TRUE(list_dir(mnt_).empty()) << rows;
    }
    // resize writes resize.zyl in the working directory.
    auto r = zyl::test::run({ZYLTOOL_PATH, "resize", path("src-15000.zyl"), "0", "GROW", "15000"},
                            "", {}, mnt_);
    // Growing by 15,000 gives 30,000 rows, 240,000 bytes, which is more than the file system
    // holds. The source is the one the loop made for 15,000 rows.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: writing 'resize.zyl': No space left on device\n");
    EXPECT_TRUE(list_dir(mnt_).empty());
    // Shrinking by 10,000 leaves 5,000 rows, 40,000 bytes, so the same command succeeds in the
    // same place once its result fits.
    r = zyl::test::run({ZYLTOOL_PATH, "resize", path("src-15000.zyl"), "0", "SHRINK", "10000"}, "",
                       {}, mnt_);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(list_dir(mnt_), std::vector<std::string>{"resize.zyl"});
}

}  // namespace
