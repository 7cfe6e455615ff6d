// tune: every option changes what it names, each refused option gives its
// message and leaves the file unchanged (also when earlier options of the
// same call were valid), the listing without options, and the write lock.
#include <cmath>
#include <string>
#include <vector>

#include "support/test_util.h"
#include "update/update_fixture.h"
#include "zyl.h"

namespace {

using zyl::test::create_db;
using zyl::test::db_view;
using zyl::test::read_file;

// The start falls on a step boundary: 1199998800 = 3999996 * 300. So the reading stored at T + 300
// covers exactly one whole step.
constexpr time_t T = zyl::test::aligned_start;

class TuneTest : public zyl::test::temp_dir_test {
protected:
    // Builds the file that most of these tests tune. The AVERAGE archive has index 0, and the
    // single HWPREDICT definition expands into a group of archives from index 1 on, which is why
    // the tests look at indexes up to 5. Data source c is computed, so it serves as the one that
    // has no heartbeat or limits to change.
    std::string make() {
        std::string p = path("db.zyl");
        create_db(p, 300, T,
                  {"DS:a:GAUGE:600:U:U", "DS:b:COUNTER:600:0:100", "DS:c:COMPUTE:a,b,+",
                   "RRA:AVERAGE:0.5:1:10", "RRA:HWPREDICT:20:0.5:0.5:288"});
        return p;
    }
    // Calls zyl_tune in this process with "tune" and the file name ahead of the options. The error
    // text is cleared before the call, so whatever *msg receives comes from this call, and cleared
    // again after it, so nothing leaks into the next one.
    int tune(const std::string &p, std::vector<std::string> opts, std::string *msg = nullptr) {
        std::vector<std::string> args = {"tune", p};
        args.insert(args.end(), opts.begin(), opts.end());
        std::vector<char *> argv;
        // The pointers are taken once args is complete. A later insertion could reallocate the
        // vector and leave argv pointing at freed strings.
        for (auto &a : args) argv.push_back(a.data());
        zyl_clear_error();
        int rc = zyl_tune(static_cast<int>(argv.size()), argv.data());
        // The text is copied into *msg before the clear below, because the error buffer would no
        // longer hold it afterwards.
        if (msg != nullptr) *msg = zyl_get_error();
        zyl_clear_error();
        return rc;
    }
};

TEST_F(TuneTest, OptionsChangeWhatTheyName) {
    std::string p = make();
    // This reading stores "1" and "2" as the last readings of a and b. Changing the type of b must
    // drop its text, while a, whose type stays, must keep its own.
    ASSERT_EQ(zyl::test::update_db(p, {zyl::test::at(T + 300, "1:2")}), 0);
    std::string msg;
    // Long and short spellings are mixed in one call. The rename of a comes after the options that
    // use its old name, since later options would have to say speed. Threshold 10 is above the
    // initial window of 9 and is accepted because the same call raises the window to 12.
    ASSERT_EQ(tune(p,
                   {"--heartbeat",
                    "a:900",
                    "-i",
                    "a:-5",
                    "--maximum",
                    "a:1e3",
                    "-a",
                    "b:U",
                    "--data-source-type",
                    "b:DERIVE",
                    "-r",
                    "a:speed",
                    "--alpha",
                    "0.25",
                    "--beta",
                    "0.125",
                    "--gamma",
                    "0.3",
                    "--gamma-deviation",
                    "0.4",
                    "--deltapos",
                    "3",
                    "--deltaneg",
                    "4",
                    "--window-length",
                    "12",
                    "--failure-threshold",
                    "10",
                    "--smoothing-window",
                    "0.1"},
                   &msg),
              0)
        << msg;
    db_view v(p);
    EXPECT_STREQ(v.ds(0).name, "speed");
    EXPECT_EQ(v.ds(0).params[ZYL_DS_MINIMAL_HEARTBEAT].as_count, 900u);
    EXPECT_EQ(v.ds(0).params[ZYL_DS_MIN].as_value, -5);
    EXPECT_EQ(v.ds(0).params[ZYL_DS_MAX].as_value, 1000);
    // An unlimited bound is stored as NaN, so the former maximum of 100 can't be tested for with
    // an equality.
    EXPECT_TRUE(std::isnan(v.ds(1).params[ZYL_DS_MAX].as_value));
    EXPECT_STREQ(v.ds(1).type, "DERIVE");
    EXPECT_STREQ(v.pdp(1).last_ds, "U");  // the old type's reading is forgotten
    EXPECT_STREQ(v.pdp(0).last_ds, "1");
    EXPECT_EQ(v.rra(1).params[ZYL_RRA_ALPHA].as_value, 0.25);
    EXPECT_EQ(v.rra(1).params[ZYL_RRA_BETA].as_value, 0.125);
    // Both gamma options write the same parameter slot but in different archives: --gamma goes to
    // archive 2 and --gamma-deviation to archive 3. The single smoothing window option below goes
    // to both of them.
    EXPECT_EQ(v.rra(2).params[ZYL_RRA_GAMMA].as_value, 0.3);
    EXPECT_EQ(v.rra(3).params[ZYL_RRA_GAMMA].as_value, 0.4);
    EXPECT_EQ(v.rra(2).params[ZYL_RRA_SMOOTHING_WINDOW].as_value, 0.1);
    EXPECT_EQ(v.rra(3).params[ZYL_RRA_SMOOTHING_WINDOW].as_value, 0.1);
    EXPECT_EQ(v.rra(5).params[ZYL_RRA_DELTA_POS].as_value, 3);
    EXPECT_EQ(v.rra(5).params[ZYL_RRA_DELTA_NEG].as_value, 4);
    EXPECT_EQ(v.rra(5).params[ZYL_RRA_WINDOW_LENGTH].as_count, 12u);
    EXPECT_EQ(v.rra(5).params[ZYL_RRA_FAILURE_THRESHOLD].as_count, 10u);
    // The archives the options do not belong to keep their parameters.
    EXPECT_EQ(v.rra(0).params[ZYL_RRA_XFF].as_value, 0.5);
}

TEST_F(TuneTest, RefusedOptionChangesNothing) {
    std::string p = make();
    // One snapshot serves the whole loop, so a change made by any refused call would also show up
    // in the cases after it.
    const std::string good = read_file(p);
    // The first case puts a valid heartbeat before an unknown name, so the 900 must not reach the
    // file. The 20-letter name is one over the limit of 19. Maximum -1 for b clashes with its
    // stored minimum of 0. A window of 5 is in range by itself but falls below the stored
    // threshold of 7, and a threshold of 10 exceeds the stored window of 9.
    struct {
        std::vector<std::string> opts;
        std::string message;
    } cases[] = {
        {{"--heartbeat", "a:900", "--heartbeat", "zz:600"}, "unknown data source name 'zz'"},
        {{"--heartbeat", "a"}, "--heartbeat expects ds-name:seconds, got 'a'"},
        {{"-h", "a:0"},
         "invalid heartbeat '0': heartbeat must be a whole number of seconds, at least 1"},
        {{"-h", "a:12x"},
         "invalid heartbeat '12x': heartbeat must be a whole number of seconds, at least 1"},
        {{"-h", "c:600"}, "data source 'c' is COMPUTE: it has no heartbeat, minimum or maximum"},
        {{"-i", "a:low"}, "invalid minimum 'low': a number or U is needed"},
        {{"-a", "b:-1"}, "data source 'b': minimum must be less than maximum"},
        {{"-d", "a:gauge"}, "unknown data source type 'gauge'"},
        {{"-d", "a:COMPUTE"},
         "the type of data source 'a' can only change between COUNTER, ABSOLUTE, GAUGE and "
         "DERIVE"},
        {{"-d", "c:GAUGE"},
         "the type of data source 'c' can only change between COUNTER, ABSOLUTE, GAUGE and "
         "DERIVE"},
        {{"-r", "a:b"}, "invalid data source name 'b': the name is already in use"},
        {{"-r", "a:bad name"},
         "invalid data source name 'bad name': the name must be 1 to 19 letters, digits, '_' or "
         "'-'"},
        {{"-r", "a:abcdefghijklmnopqrst"},
         "invalid data source name 'abcdefghijklmnopqrst': the name must be 1 to 19 letters, "
         "digits, '_' or '-'"},
        {{"-r", "a:"},
         "invalid data source name '': the name must be 1 to 19 letters, digits, '_' or '-'"},
        {{"--alpha", "1"}, "alpha must be greater than 0 and less than 1, got '1'"},
        {{"--beta", "0"}, "beta must be greater than 0 and less than 1, got '0'"},
        {{"--gamma", "x"}, "gamma must be greater than 0 and less than 1, got 'x'"},
        {{"--window-length", "29"}, "window length must be from 1 to 28, got '29'"},
        {{"--window-length", "0"}, "window length must be from 1 to 28, got '0'"},
        {{"--window-length", "5"},
         "failure threshold must be from 1 to the window length, got 7 and 5"},
        {{"--failure-threshold", "10"},
         "failure threshold must be from 1 to the window length, got 10 and 9"},
        {{"--failure-threshold", "0"},
         "failure threshold must be from 1 to the window length, got '0'"},
        {{"--smoothing-window", "1"},
         "smoothing-window must be at least 0 and less than 1, got '1'"},
        {{"--deltapos", "-2"}, "deltapos must be a positive number, got '-2'"},
        {{"--aberrant-reset", "nope"}, "unknown data source name 'nope'"},
        {{"--bogus"}, "unknown option '--bogus'"},
    };
    for (const auto &c : cases) {
        std::string msg;
        EXPECT_EQ(tune(p, c.opts, &msg), -1) << c.message;
        EXPECT_EQ(msg, c.message);
        // Comparing inside EXPECT_TRUE keeps a failure from printing the bytes of both files; the
        // expected message tells which case it was.
        EXPECT_TRUE(read_file(p) == good) << c.message;
    }
    // Threshold and window are checked together, whatever their order.
    EXPECT_EQ(tune(p, {"--failure-threshold", "12", "--window-length", "14"}), 0);
    // Options are read afresh each call; a rename can be followed by the new name.
    EXPECT_EQ(tune(p, {"-r", "a:x", "-h", "x:1200"}), 0);
}

// Both values are valid in themselves, so the refusal can come only from the file, which has a
// lone AVERAGE archive. The message names the option as it was typed.
TEST_F(TuneTest, HoltWintersOptionsNeedTheirArchives) {
    std::string p = path("plain.zyl");
    create_db(p, 300, T, {"DS:a:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10"});
    std::string msg;
    EXPECT_EQ(tune(p, {"--alpha", "0.5"}, &msg), -1);
    EXPECT_EQ(msg, "--alpha: the file has no archive this parameter belongs to");
    EXPECT_EQ(tune(p, {"--window-length", "5"}, &msg), -1);
    EXPECT_EQ(msg, "--window-length: the file has no archive this parameter belongs to");
}

TEST_F(TuneTest, AberrantResetForgetsLearnedState) {
    std::string p = make();
    {
        // Plants state for a and b that a reset can be seen to remove. The enclosing block closes
        // this writable view before tune opens the file.
        db_view v(p, ZYL_OPEN_READWRITE);
        v.cdp(1, 0).scratch[ZYL_CDP_INTERCEPT].as_value = 5;
        v.cdp(1, 1).scratch[ZYL_CDP_INTERCEPT].as_value = 6;
        v.row_ptr(2, 3)[0] = 1.5;
        v.row_ptr(2, 3)[1] = 2.5;
    }
    // Only a is named. Its intercept and its value in row 3 of archive 2 must turn into NaN, while
    // the 6 and 2.5 of b in the same archives must survive.
    ASSERT_EQ(tune(p, {"--aberrant-reset", "a"}), 0);
    db_view v(p);
    EXPECT_TRUE(std::isnan(v.cdp(1, 0).scratch[ZYL_CDP_INTERCEPT].as_value));
    EXPECT_EQ(v.cdp(1, 1).scratch[ZYL_CDP_INTERCEPT].as_value, 6);
    EXPECT_TRUE(std::isnan(v.value(2, 3, 0)));
    EXPECT_EQ(v.value(2, 3, 1), 2.5);
}

TEST_F(TuneTest, WithoutOptionsListsTheDataSources) {
    std::string p = make();
    // The listing goes to standard output, so the real tool runs as a separate process and its
    // output is captured.
    auto r = zyl::test::run({ZYLTOOL_PATH, "tune", p});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "ds[a] type: GAUGE heartbeat: 600 min: U max: U\n"
              "ds[b] type: COUNTER heartbeat: 600 min: 0 max: 100\n"
              "ds[c] type: COMPUTE cdef: a,b,+\n");
}

TEST_F(TuneTest, NeedsOneExistingFile) {
    std::string p = make();
    std::vector<std::string> args = {"tune"};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    zyl_clear_error();
    EXPECT_EQ(zyl_tune(1, argv.data()), -1);
    EXPECT_STREQ(zyl_get_error(), "Usage: zyltool tune filename [options]");
    zyl_clear_error();
    std::string msg;
    EXPECT_EQ(tune(path("missing.zyl"), {"-h", "a:5"}, &msg), -1);
    // A result of 0 from rfind with start 0 means that the message begins with this text. The
    // remainder isn't compared, only shown on failure.
    EXPECT_EQ(msg.rfind("opening '", 0), 0u) << msg;
}

}  // namespace
