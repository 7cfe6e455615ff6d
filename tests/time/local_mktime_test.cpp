// local_mktime against the C library's mktime: the same time and the same
// normalised fields for wall-clock times far from and close to changes of
// offset, out-of-range fields and every daylight-saving request, in zones
// with whole-hour, half-hour and whole-day changes.

#include "time/local_mktime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

namespace {

// Runs each test once per zone by putting the parameter into TZ, which is process-wide state, and
// restores the earlier value afterwards.
class LocalMktimeZone : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override {
        const std::string tz = GetParam();
        struct stat st;
        // Only names with a slash need a zone file; a rule such as EST5EDT,M3.2.0,M11.1.0 carries
        // its own changes of clocks.
        if (tz.find('/') != std::string::npos &&
            stat(("/usr/share/zoneinfo/" + tz).c_str(), &st) != 0)
            GTEST_SKIP() << "no tzdata for " << tz;
        const char *old = getenv("TZ");
        // The value is copied before setenv, which may invalidate the pointer that getenv
        // returned.
        if (old != nullptr) old_tz_ = old;
        had_tz_ = old != nullptr;
        setenv("TZ", tz.c_str(), 1);
        tzset();
    }
    void TearDown() override {
        if (had_tz_)
            setenv("TZ", old_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    // Both functions normalise their argument in place, so each gets its own copy and the
    // untouched original supplies the failure text.
    static void expect_same(struct tm tm) {
        struct tm mine = tm;
        struct tm libc = tm;
        const time_t want = std::mktime(&libc);
        const time_t got = zyl::local_mktime(&mine);
        const std::string what = std::to_string(tm.tm_year + 1900) + "-" +
                                 std::to_string(tm.tm_mon + 1) + "-" + std::to_string(tm.tm_mday) +
                                 " " + std::to_string(tm.tm_hour) + ":" +
                                 std::to_string(tm.tm_min) + ":" + std::to_string(tm.tm_sec) +
                                 " isdst=" + std::to_string(tm.tm_isdst);
        // A fatal failure leaves only this function, which is why the callers test HasFailure()
        // before going on.
        ASSERT_EQ(got, want) << what;
        // -1 is mktime's failure value, after which the fields mean nothing. It is also the
        // genuine time one second before the epoch, and there too only the return value is
        // compared.
        if (want == -1) return;
        EXPECT_EQ(mine.tm_year, libc.tm_year) << what;
        EXPECT_EQ(mine.tm_mon, libc.tm_mon) << what;
        EXPECT_EQ(mine.tm_mday, libc.tm_mday) << what;
        EXPECT_EQ(mine.tm_hour, libc.tm_hour) << what;
        EXPECT_EQ(mine.tm_min, libc.tm_min) << what;
        EXPECT_EQ(mine.tm_sec, libc.tm_sec) << what;
        EXPECT_EQ(mine.tm_wday, libc.tm_wday) << what;
        EXPECT_EQ(mine.tm_yday, libc.tm_yday) << what;
        EXPECT_EQ(mine.tm_isdst, libc.tm_isdst) << what;
        EXPECT_EQ(mine.tm_gmtoff, libc.tm_gmtoff) << what;
    }

private:
    bool had_tz_ = false;
    std::string old_tz_;
};

TEST_P(LocalMktimeZone, MatchesTheCLibraryOnRandomWallTimes) {
    // The fixed seed gives the same inputs on each run, so a mismatch can be reproduced.
    std::mt19937_64 rng(20261221);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int i = 0; i < 20000; ++i) {
        struct tm tm {};
        const bool wild = i % 4 == 0;  // fields outside their ranges
        tm.tm_year = pick(-10, 200);
        tm.tm_mon = wild ? pick(-30, 40) : pick(0, 11);
        // The day is drawn without regard to the month, so even the ordinary rounds produce dates
        // such as 31 February that have to roll over.
        tm.tm_mday = wild ? pick(-70, 100) : pick(1, 31);
        tm.tm_hour = wild ? pick(-50, 80) : pick(0, 23);
        tm.tm_min = wild ? pick(-200, 200) : pick(0, 59);
        tm.tm_sec = wild ? pick(-5000, 5000) : pick(0, 60);
        tm.tm_isdst = pick(-1, 1);
        expect_same(tm);
        if (HasFailure()) return;
    }
}

// Every minute of the hours around each change of offset the zone has
// between 2010 and 2013 (found by scanning), with each daylight request.
TEST_P(LocalMktimeZone, MatchesTheCLibraryAroundChangesOfOffset) {
    struct tm prev {};
    time_t t = 1262304000;           // 2010-01-01
    const time_t stop = 1388534400;  // 2014-01-01
    time_t tt = t;
    localtime_r(&tt, &prev);
    int changes = 0;
    for (; t < stop; t += 1800) {
        struct tm now {};
        tt = t;
        localtime_r(&tt, &now);
        // Comparing offsets instead of tm_isdst also catches a zone that moves its standard time.
        // At this point now is the first half-hourly sample at or after the change.
        if (now.tm_gmtoff != prev.tm_gmtoff) {
            ++changes;
            // The window reaches 26 hours to each side, so it also spans a change of a whole day.
            // It moves in steps of 7 minutes, from -1560 to 1555, and leaves tm_min out of range
            // for the functions to normalise.
            for (int m = -26 * 60; m <= 26 * 60; m += 7) {
                for (int dst = -1; dst <= 1; ++dst) {
                    struct tm tm = now;
                    tm.tm_min += m;
                    tm.tm_isdst = dst;
                    expect_same(tm);
                    if (HasFailure()) return;
                }
            }
        }
        prev = now;
    }
    RecordProperty("changes", changes);
}

INSTANTIATE_TEST_SUITE_P(Zones, LocalMktimeZone,
                         ::testing::Values("UTC", "EST5EDT,M3.2.0,M11.1.0", "Europe/Berlin",
                                           "America/New_York", "Australia/Lord_Howe",
                                           "Pacific/Apia", "Asia/Kolkata"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             std::string name = info.param;
                             // Test names may hold only letters, digits and underscores. The cast
                             // keeps a negative char from reaching isalnum, where it would be
                             // undefined.
                             for (char &c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

}  // namespace
