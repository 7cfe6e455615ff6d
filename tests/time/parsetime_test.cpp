// Tests of the at-style time parser and of start/end resolution.  "now" is
// pinned through the parser's clock seam so results are exact, and the
// tables run under several time zones, one of them with no tzdata needed.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <latch>
#include <string>
#include <thread>

#include "core/sys.h"
#include "zyl.h"

namespace zyl {
// The parser reads the current time through this pointer. The fixture points it at pinned_clock in
// SetUp and back at the real clock in TearDown.
extern time_t (*parsetime_clock)();
}

namespace {

// Tests set this only after choosing the zone, because the wall-clock time they pin is converted
// under the TZ then in force. The two-thread test only reads it while its workers run.
time_t pinned_now = 0;
time_t pinned_clock() { return pinned_now; }

void set_tz(const char *tz) {
    setenv("TZ", tz, 1);
    tzset();
}

// Checked before TZ is set, because C libraries commonly treat an unknown zone name as UTC without
// complaint, and the expectations for that zone would then be tested against the wrong clock.
bool zone_available(const std::string &tz) {
    if (tz.find('/') == std::string::npos) return true;  // POSIX rule, no file
    struct stat st;
    return stat(("/usr/share/zoneinfo/" + tz).c_str(), &st) == 0;
}

// Local wall-clock time; the calendar decides daylight saving.
time_t local(int y, int mo, int d, int h, int mi, int s) {
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // With -1 mktime works out from the zone whether daylight saving applies on that date. The
    // result depends on the current TZ, so set_tz has to come before any call.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// Turns a parsed value into seconds since the epoch. The broken-down part goes through mktime
// first, so days and months follow the local calendar, and offset is then added as exact seconds.
// The value is taken by copy because mktime rewrites the fields it is given.
time_t instant(zyl_time_value_t tv) { return mktime(&tv.tm) + tv.offset; }

// Saves and restores TZ and the clock around each test.
class parsetime_base : public ::testing::Test {
protected:
    void SetUp() override {
        const char *tz = getenv("TZ");
        had_tz_ = tz != nullptr;
        // Copied at once, since a later setenv may invalidate the string getenv returned.
        if (had_tz_) old_tz_ = tz;
        zyl::parsetime_clock = pinned_clock;
        // Starts each test without an old error, so that checks of the error context see only what
        // the test itself caused.
        zyl_clear_error();
    }
    void TearDown() override {
        // The plus sign turns the lambda into a plain function pointer. The wrapper is needed
        // because time() takes an argument and the clock pointer does not.
        zyl::parsetime_clock = +[]() { return time(nullptr); };
        if (had_tz_)
            setenv("TZ", old_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        // Undoes a replaced system table even when a test left early through a fatal assertion;
        // AllocationFailure swaps out malloc this way.
        zyl::sys = zyl::default_sys_table();
    }
    // Pins now at Wednesday 2024-05-15 14:25:36 local time.
    void pin_wednesday() { pinned_now = local(2024, 5, 15, 14, 25, 36); }

    bool had_tz_ = false;
    std::string old_tz_;
};

// Takes the zone from WithParamInterface because parsetime_base already derives from
// ::testing::Test, which TestWithParam would bring in a second time.
class ParsetimeZone : public parsetime_base, public ::testing::WithParamInterface<const char *> {
protected:
    void SetUp() override {
        // The base must run before the possible skip: TearDown runs after a skipped SetUp as well
        // and relies on the saved TZ.
        parsetime_base::SetUp();
        if (!zone_available(GetParam())) GTEST_SKIP() << "no tzdata for " << GetParam();
        // The zone comes before the pinning, since 14:25:36 local time is a different instant in
        // each zone.
        set_tz(GetParam());
        pin_wednesday();
    }
};

INSTANTIATE_TEST_SUITE_P(Zones, ParsetimeZone,
                         ::testing::Values("UTC0", "IST-5:30", "Europe/Berlin", "America/New_York"),
                         [](const auto &info) {
                             // Turns a zone into a legal test name, for example IST-5:30 into
                             // IST_5_30. In a POSIX rule the sign counts westwards, so that zone
                             // lies five and a half hours east of UTC.
                             std::string name = info.param;
                             for (char &c : name)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// One row holds in every zone of the suite, because the expected instant is built from wall-clock
// fields in the current zone. Calendar units in the text are already worked into the fields, while
// hours, minutes, seconds and bare numbers go into delta. So "-1d 6m" expects 2023-11-14 with
// delta 0, and "-1h 3m" expects the pinned fields with delta -3780.
struct absolute_case {
    const char *spec;
    int y, mo, d, h, mi, s;  // local wall clock before the offset
    int64_t delta;           // exact seconds added
};

// now = Wednesday 2024-05-15 14:25:36
const absolute_case absolute_cases[] = {
    {"now", 2024, 5, 15, 14, 25, 36, 0},
    {"n", 2024, 5, 15, 14, 25, 36, 0},
    {"NOW", 2024, 5, 15, 14, 25, 36, 0},
    {"now*junk", 2024, 5, 15, 14, 25, 36, 0},
    // offsets and the "m" rule
    {"-5m", 2023, 12, 15, 14, 25, 36, 0},
    {"-6m", 2024, 5, 15, 14, 25, 36, -360},
    {"-1h5m", 2024, 5, 15, 14, 25, 36, -3900},
    {"-1d5m", 2023, 12, 14, 14, 25, 36, 0},
    {"-1d 6m", 2023, 11, 14, 14, 25, 36, 0},
    {"-1h 3m", 2024, 5, 15, 14, 25, 36, -3780},
    {"-1 5m", 2023, 12, 15, 14, 25, 36, -1},
    {"-1month", 2024, 4, 15, 14, 25, 36, 0},
    {"-1mon", 2024, 4, 15, 14, 25, 36, 0},
    {"-1y", 2023, 5, 15, 14, 25, 36, 0},
    {"now+2yr", 2026, 5, 15, 14, 25, 36, 0},
    {"+1w", 2024, 5, 22, 14, 25, 36, 0},
    {"now-2weeks", 2024, 5, 1, 14, 25, 36, 0},
    {"now-300", 2024, 5, 15, 14, 25, 36, -300},
    {"now-300+1h", 2024, 5, 15, 14, 25, 36, 3300},
    {"-1h30min", 2024, 5, 15, 14, 25, 36, -5400},
    {"-2h30min", 2024, 5, 15, 14, 25, 36, -9000},
    {"now-36h", 2024, 5, 15, 14, 25, 36, -129600},
    {"n-10sec+1minute", 2024, 5, 15, 14, 25, 36, 50},
    {"now_-_1d", 2024, 5, 14, 14, 25, 36, 0},
    {"now, -1d", 2024, 5, 14, 14, 25, 36, 0},
    // ISO 8601 without a zone: local wall-clock time
    {"2026-12-20", 2026, 12, 20, 0, 0, 0, 0},
    {"2026-12-20 23:00", 2026, 12, 20, 23, 0, 0, 0},
    {"2026-12-20T23:00:59", 2026, 12, 20, 23, 0, 59, 0},
    {"2024-02-29t07:05", 2024, 2, 29, 7, 5, 0, 0},
    {"2026-12-20-1d", 2026, 12, 19, 0, 0, 0, 0},
    {"2026-12-20T06:00+1h30min", 2026, 12, 20, 6, 0, 0, 5400},
    // a sign with a number and a unit after the time is an offset, not a zone
    {"2026-12-20T00:00+6h", 2026, 12, 20, 0, 0, 0, 21600},
    {"2026-12-20T00:00+01h", 2026, 12, 20, 0, 0, 0, 3600},
    {"2026-12-20T00:00+06 hours", 2026, 12, 20, 0, 0, 0, 21600},
    {"2026-12-20T00:00-1d", 2026, 12, 19, 0, 0, 0, 0},
    // a fraction of a second is dropped: times hold whole seconds
    {"2026-12-20T23:00:59.75", 2026, 12, 20, 23, 0, 59, 0},
    {"2026-12-20 10:30:00.000", 2026, 12, 20, 10, 30, 0, 0},
    {"2026-12-20T10:30:00,999999999-1h", 2026, 12, 20, 10, 30, 0, -3600},
    // times of day and date words
    {"8pm yesterday", 2024, 5, 14, 20, 0, 0, 0},
    {"noon tomorrow", 2024, 5, 16, 12, 0, 0, 0},
    {"NOON Tomorrow", 2024, 5, 16, 12, 0, 0, 0},
    {"midnight", 2024, 5, 15, 0, 0, 0, 0},
    {"midnight today", 2024, 5, 15, 0, 0, 0, 0},
    {"teatime", 2024, 5, 15, 16, 0, 0, 0},
    {"noon*junk", 2024, 5, 15, 12, 0, 0, 0},
    {"12am", 2024, 5, 15, 0, 0, 0, 0},
    {"12pm", 2024, 5, 15, 12, 0, 0, 0},
    {"12", 2024, 5, 15, 12, 0, 0, 0},
    {"10:30", 2024, 5, 15, 10, 30, 0, 0},
    {"9:05pm", 2024, 5, 15, 21, 5, 0, 0},
    {"7am tomorrow", 2024, 5, 16, 7, 0, 0, 0},
    {"noon yesterday -1h", 2024, 5, 14, 12, 0, 0, -3600},
    {"midnight +1w", 2024, 5, 22, 0, 0, 0, 0},
    // weekdays select the day in the current Sunday-to-Saturday week
    {"noon friday", 2024, 5, 17, 12, 0, 0, 0},
    {"noon sun", 2024, 5, 12, 12, 0, 0, 0},
    {"teatime mon", 2024, 5, 13, 16, 0, 0, 0},
    {"noon wed", 2024, 5, 15, 12, 0, 0, 0},
    {"midnight Saturday", 2024, 5, 18, 0, 0, 0, 0},
    // dates
    {"12/25/10", 2010, 12, 25, 0, 0, 0, 0},
    {"25.12.10", 2010, 12, 25, 0, 0, 0, 0},
    {"20101225", 2010, 12, 25, 0, 0, 0, 0},
    {"12/25/10 10:30", 2010, 12, 25, 10, 30, 0, 0},
    {"20101225 10:30", 2010, 12, 25, 10, 30, 0, 0},
    {"12/25/2010 -1h", 2010, 12, 25, 0, 0, 0, -3600},
    {"12/25/2010 +1d", 2010, 12, 26, 0, 0, 0, 0},
    {"12/25", 2024, 12, 25, 0, 0, 0, 0},
    {"25.12", 2024, 12, 25, 0, 0, 0, 0},
    {"dec 25 10", 2010, 12, 25, 14, 25, 36, 0},
    {"December 25", 2024, 12, 25, 14, 25, 36, 0},
    {"dec 25 2010 10:30", 2010, 12, 25, 10, 30, 0, 0},
    {"noon 12/25/10", 2010, 12, 25, 12, 0, 0, 0},
    {"jan 31 +1m", 2024, 3, 2, 14, 25, 36, 0},  // Feb 31 rolls over
    // typed years
    {"1/5/37", 2037, 1, 5, 0, 0, 0, 0},
    {"1/5/70", 1970, 1, 5, 0, 0, 0, 0},
    {"1/5/99", 1999, 1, 5, 0, 0, 0, 0},
    {"1/5/100", 2000, 1, 5, 0, 0, 0, 0},
    {"1/5/138", 2038, 1, 5, 0, 0, 0, 0},
    {"1/5/1971", 1971, 1, 5, 0, 0, 0, 0},
    {"1/5/2040", 2040, 1, 5, 0, 0, 0, 0},
    {"jan 5 99", 1999, 1, 5, 14, 25, 36, 0},
};

// The rows also fix how a bare "m" is read. After hours it means minutes, as in -1h5m (-3900 s);
// after days it means months, as in -1d5m (14 December 2023). Standing alone, 5 gives months and 6
// gives minutes. A bare number counts seconds, so "-1 5m" is one second and five months back.
TEST_P(ParsetimeZone, AbsoluteTimes) {
    for (const absolute_case &c : absolute_cases) {
        SCOPED_TRACE(c.spec);
        zyl_time_value_t tv;
        const char *err = zyl_parsetime(c.spec, &tv);
        // A fatal check, because tv holds no usable result after an error. The text is streamed
        // only when the check fails, so err is not null there.
        ASSERT_EQ(err, nullptr) << err;
        EXPECT_EQ(tv.type, TIME_ABSOLUTE);
        // Both sides are converted in the same zone, so a result that moves from May into December
        // picks up winter time on both. For "jan 31 +1m" the fields become 31 February 2024, which
        // rolls over to 2 March because that February has 29 days.
        EXPECT_EQ(instant(tv), local(c.y, c.mo, c.d, c.h, c.mi, c.s) + c.delta);
    }
}

TEST_P(ParsetimeZone, EpochSecondsAreExact) {
    zyl_time_value_t tv;
    // Ten digits are taken as seconds since the epoch, whereas an eight-digit text such as
    // 20101225 in absolute_cases is read as a date.
    ASSERT_EQ(zyl_parsetime("1700000000", &tv), nullptr);
    EXPECT_EQ(instant(tv), 1700000000);
    ASSERT_EQ(zyl_parsetime("1700000000 -1d", &tv), nullptr);
    struct tm tm;
    time_t t = 1700000000;
    // A day back from an epoch time is a step in the local calendar. The expected value is
    // therefore built from the local fields, which even name different days in different zones:
    // 22:13:20 UTC on 14 November is already the 15th in IST-5:30.
    localtime_r(&t, &tm);
    tm.tm_mday -= 1;
    // Lets mktime decide daylight saving afresh for the new day instead of carrying over the flag
    // of the old one.
    tm.tm_isdst = -1;
    EXPECT_EQ(instant(tv), mktime(&tm));
}

// With Z or a numeric zone an ISO time is one instant whatever the local zone.
TEST_P(ParsetimeZone, IsoTimesWithAZoneAreInstants) {
    // The wanted values are plain epoch seconds, with 1797724800 for midnight UTC on 2026-12-20,
    // so a result that depended on the local zone would fail in at least one run. A zone with a
    // plus sign is ahead of UTC and is subtracted: 00:00+0100 is 3600 s before that midnight, and
    // 19:00-05:00 on the 19th is exactly that midnight.
    const struct {
        const char *spec;
        time_t want;
    } cases[] = {
        {"2026-12-20T00:00Z", 1797724800},
        {"2026-12-20T00:00:00z", 1797724800},
        {"2026-12-20T01:30+01:30", 1797724800},
        {"2026-12-19T19:00-05:00", 1797724800},
        {"2026-12-20T00:00Z+6h", 1797724800 + 6 * 3600},
        {"2026-12-20T00:00Z-1d", 1797724800 - 86400},
        {"1970-01-01T00:00:01Z", 1},
        // Regression: a zone without a colon was read as an offset in seconds
        // (+0100 as 100 s, +01 as 1 s).
        {"2026-12-20T00:00+0100", 1797724800 - 3600},
        {"2026-12-20T00:00+01", 1797724800 - 3600},
        {"2026-12-20T00:00+01:00", 1797724800 - 3600},
        {"2026-12-20 00:00+0100", 1797724800 - 3600},
        {"2026-12-20T00:00:00-05", 1797724800 + 5 * 3600},
        {"2026-12-20T00:00-0530", 1797724800 + 5 * 3600 + 1800},
        {"2026-12-20T00:00-05:30", 1797724800 + 5 * 3600 + 1800},
        {"2026-12-20T05:45+0545", 1797724800},
        {"2026-12-20T00:00+00", 1797724800},
        {"2026-12-20T00:00-0000", 1797724800},
        {"2026-12-20T00:00-00:00", 1797724800},
        {"2026-12-20T23:59:59+2359", 1797724800 + 59},
        {"2026-12-19T00:00-2359", 1797724800 - 60},
        // offsets after a zone
        {"2026-12-20T00:00+0100+6h", 1797724800 - 3600 + 6 * 3600},
        {"2026-12-20T00:00+01 -1d", 1797724800 - 3600 - 86400},
        {"2026-12-20T00:00-05:00-30min", 1797724800 + 5 * 3600 - 1800},
        // fractions of a second, rounded down
        {"2026-12-20T00:00:00.5Z", 1797724800},
        {"2026-12-20T00:00:00.000Z", 1797724800},
        {"2026-12-20T00:00:59.999Z", 1797724800 + 59},
        {"2026-12-20T00:00:00,5Z", 1797724800},
        {"2026-12-20T01:00:00.25+01:00", 1797724800},
        {"2026-12-20T01:00:07.9+0100", 1797724800 + 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.spec);
        zyl_time_value_t tv;
        const char *err = zyl_parsetime(c.spec, &tv);
        ASSERT_EQ(err, nullptr) << err;
        // For a row with both a zone and an offset, the zone fixes the instant and the offset then
        // moves it: 00:00+0100+6h ends 5 hours after midnight UTC.
        EXPECT_EQ(instant(tv), c.want);
    }
}

// Hours, minutes and seconds stay in offset; days and longer go to the
// normalised broken-down time.
TEST_P(ParsetimeZone, OffsetHoldsOnlyClockUnits) {
    zyl_time_value_t tv;
    ASSERT_EQ(zyl_parsetime("now-36h", &tv), nullptr);
    // 36 hours stay 36 * 3600 seconds and are not folded into a day and a half, so the day and
    // hour below remain those of now. Folding them would make the result follow the calendar
    // across a change of clocks.
    EXPECT_EQ(tv.offset, -129600);
    EXPECT_EQ(tv.tm.tm_mday, 15);
    EXPECT_EQ(tv.tm.tm_hour, 14);
    ASSERT_EQ(zyl_parsetime("now-1d-1h", &tv), nullptr);
    EXPECT_EQ(tv.offset, -3600);
    EXPECT_EQ(tv.tm.tm_mday, 14);
    // The weekday shows that the fields were normalised after the subtraction; lowering tm_mday
    // alone would have left Wednesday, 3.
    EXPECT_EQ(tv.tm.tm_wday, 2);  // normalised: Tuesday
}

// For a time relative to start or end, tm holds differences and not a date: mon and year are
// months and years to add, with no 1900 base, and mday is a count of days.
struct relative_case {
    const char *spec;
    int type;
    int64_t offset;
    int mday, mon, year;  // adjustments
};

const relative_case relative_cases[] = {
    {"s-1h", TIME_START_RELATIVE, -3600, 0, 0, 0},
    {"e-1h", TIME_END_RELATIVE, -3600, 0, 0, 0},
    {"s-1s", TIME_START_RELATIVE, -1, 0, 0, 0},
    {"s+90", TIME_START_RELATIVE, 90, 0, 0, 0},
    {"end-1w", TIME_END_RELATIVE, 0, -7, 0, 0},
    {"e-1d5m", TIME_END_RELATIVE, 0, -1, -5, 0},
    {"START+1y2m", TIME_START_RELATIVE, 0, 0, 2, 1},
    {"end-2h30min", TIME_END_RELATIVE, -9000, 0, 0, 0},
    {"e-1d-12h", TIME_END_RELATIVE, -43200, -1, 0, 0},
    {"start - 3 months", TIME_START_RELATIVE, 0, 0, -3, 0},
};

// These results depend on neither the zone nor the clock, since nothing is resolved until
// zyl_proc_start_end sees both ends. A sign holds for the numbers after it until the next sign:
// e-1d5m gives -1 day and -5 months, and end-2h30min gives -(7200 + 1800) = -9000 seconds.
TEST_P(ParsetimeZone, RelativeTimes) {
    for (const relative_case &c : relative_cases) {
        SCOPED_TRACE(c.spec);
        zyl_time_value_t tv;
        const char *err = zyl_parsetime(c.spec, &tv);
        ASSERT_EQ(err, nullptr) << err;
        EXPECT_EQ(tv.type, c.type);
        EXPECT_EQ(tv.offset, c.offset);
        EXPECT_EQ(tv.tm.tm_mday, c.mday);
        EXPECT_EQ(tv.tm.tm_mon, c.mon);
        EXPECT_EQ(tv.tm.tm_year, c.year);
        // The clock fields stay zero because hours, minutes and seconds are kept in offset; a
        // value here as well would be counted twice on resolution.
        EXPECT_EQ(tv.tm.tm_hour, 0);
        EXPECT_EQ(tv.tm.tm_min, 0);
        EXPECT_EQ(tv.tm.tm_sec, 0);
    }
}

// The message is compared whole, so any change to the parser's wording has to be made in these
// tables too.
struct error_case {
    const char *spec;
    const char *message;
};

// Shared by the parser's failures and by StartEndOutOfRange, which expects the same text from the
// error context.
const char *const out_of_range = "the specified time is incorrect (out of range?)";

const error_case error_cases[] = {
    {"", "unparsable time: "},
    {"   ", "unparsable time: "},
    {"friday", "unparsable time: friday"},
    {"yesterday", "unparsable time: yesterday"},
    {"pm", "unparsable time: pm"},
    {"foo bar", "unparsable time: foo bar"},
    {"*x", "unparsable time: *x"},
    {"/5", "unparsable time: /5"},
    {"13pm", "there cannot be more than 12 AM or PM hours"},
    {"24", "did you really mean month 24?"},
    {"13:61", "parsing HH:MM syntax, got MM = 61 (>59!)"},
    {"12:", "Parsing HH:MM syntax, expecting MM as number, got none"},
    {"25:00", "did you really mean month 25?"},
    {"dec 25 10:30", "unparsable trailing text: '...:30'"},
    {"dec", "the day of the month should follow month name"},
    {"dec x", "the day of the month should follow month name"},
    {"12/", "there should be day number after '/'"},
    {"25.", "there should be month number after '.'"},
    {"12/25/", "there should be year number after '/'"},
    {"25.12.", "there should be year number after '.'"},
    {"13/25/10", "did you really mean month 13?"},
    {"32/12", "did you really mean month 32?"},
    {"12/32/10", "I'm afraid that 32 is not a valid day of the month"},
    {"12:30 5", "I'm afraid that 0 is not a valid day of the month"},
    {"1/5/69", "won't handle dates before epoch (01/01/1970), sorry"},
    {"1/5/38", "won't handle dates before epoch (01/01/1970), sorry"},
    {"1/5/1970", "invalid year 1970 (should be either 00-99 or >1900)"},
    {"1/5/139", "invalid year 139 (should be either 00-99 or >1900)"},
    {"19700102", "invalid year 1970 (should be either 00-99 or >1900)"},
    {"315360000", "did you really mean month 315360000?"},
    {"start", "'start' or 'end' MUST be followed by +|- offset"},
    {"e", "'start' or 'end' MUST be followed by +|- offset"},
    {"end 5", "'start' or 'end' MUST be followed by +|- offset"},
    {"now 5", "if 'now' is followed by a token it must be +|- offset"},
    {"now noon", "if 'now' is followed by a token it must be +|- offset"},
    {"now-1d junk", "unparsable trailing text: '...junk'"},
    {"noon tomorrow 5", "unparsable trailing text: '...5'"},
    {"now-", "There should be number after '-'"},
    {"now+", "There should be number after '+'"},
    {"-1d-", "There should be number after '-'"},
    {"now-1d+x", "There should be number after '+'"},
    // a date may be followed by a time of day or offsets, nothing else
    {"12/25/2010 xy", "unparsable trailing text: '...xy'"},
    {"12/25/2010 noon", "unparsable trailing text: '...noon'"},
    {"12/25/2010 1030", "unparsable trailing text: '...1030'"},
    // ISO 8601 dates and times that cannot be
    {"2026-13-01", "ISO 8601 date '2026-13-01': no month 13"},
    {"2026-02-29", "ISO 8601 date '2026-02-29': no day 29 in that month"},
    {"2026-04-31", "ISO 8601 date '2026-04-31': no day 31 in that month"},
    {"2026-1-20", "ISO 8601 date '2026-1-20': expected YYYY-MM-DD"},
    {"2026-12-20T7:00", "ISO 8601 time in '2026-12-20T7:00': expected hh:mm"},
    {"2026-12-20T24:00", "ISO 8601 time in '2026-12-20T24:00': 24:00:00 is not a time of day"},
    {"2026-12-20T10:00Zjunk", "unparsable trailing text: '...junk'"},
    {"1969-12-31", "won't handle dates before epoch (01/01/1970), sorry"},
    // values beyond what the clock or the fields can hold
    {"99999999999999999999", out_of_range},
    {"now-2147483648s", out_of_range},
    {"now+2147483647w", out_of_range},
    {"now+2147483647y", out_of_range},
};

// A text that looks like ISO 8601 is read whole or refused, never in part.
const error_case iso_error_cases[] = {
    // zones of the right shape out of range, or of no shape
    {"2026-12-20T10:00+25:00",
     "ISO 8601 time in '2026-12-20T10:00+25:00': bad zone offset "
     "'+25:00' (+hh, +hhmm or +hh:mm, hours to 23, minutes to 59)"},
    {"2026-12-20T10:00+25",
     "ISO 8601 time in '2026-12-20T10:00+25': bad zone offset '+25' "
     "(+hh, +hhmm or +hh:mm, hours to 23, minutes to 59)"},
    {"2026-12-20T10:00-2400",
     "ISO 8601 time in '2026-12-20T10:00-2400': bad zone offset "
     "'-2400' (+hh, +hhmm or +hh:mm, hours to 23, minutes to 59)"},
    {"2026-12-20T10:00+0160",
     "ISO 8601 time in '2026-12-20T10:00+0160': bad zone offset "
     "'+0160' (+hh, +hhmm or +hh:mm, hours to 23, minutes to 59)"},
    {"2026-12-20T10:00+01:60",
     "ISO 8601 time in '2026-12-20T10:00+01:60': bad zone offset "
     "'+01:60' (+hh, +hhmm or +hh:mm, hours to 23, minutes to 59)"},
    {"2026-12-20T10:00+1:00",
     "ISO 8601 time in '2026-12-20T10:00+1:00': bad zone offset "
     "'+1:00' (+hh, +hhmm or +hh:mm, hours to 23, minutes to 59)"},
    {"2026-12-20T10:00+01:0",
     "ISO 8601 time in '2026-12-20T10:00+01:0': bad zone offset "
     "'+01:0' (+hh, +hhmm or +hh:mm, hours to 23, minutes to 59)"},
    {"2026-12-20T10:00-001:00",
     "ISO 8601 time in '2026-12-20T10:00-001:00': bad zone offset "
     "'-001:00' (+hh, +hhmm or +hh:mm, hours to 23, minutes to 59)"},
    {"2026-12-20T10:00+01:",
     "ISO 8601 time in '2026-12-20T10:00+01:': bad zone offset '+01:' "
     "(+hh, +hhmm or +hh:mm, hours to 23, minutes to 59)"},
    {"2026-12-20T10:00+100",
     "ISO 8601 time in '2026-12-20T10:00+100': '+100' is no zone (+hh, "
     "+hhmm or +hh:mm), and an offset needs its unit (+100s for seconds)"},
    {"2026-12-20T10:00-5",
     "ISO 8601 time in '2026-12-20T10:00-5': '-5' is no zone (+hh, +hhmm "
     "or +hh:mm), and an offset needs its unit (-5s for seconds)"},
    {"2026-12-20T10:00+010000 -1d",
     "ISO 8601 time in '2026-12-20T10:00+010000 -1d': '+010000' is no zone (+hh, +hhmm or "
     "+hh:mm), and an offset needs its unit (+010000s for seconds)"},
    // a zone must be followed by nothing, blanks and offsets
    {"2026-12-20T10:00+01:00:00", "unparsable trailing text: '...:00'"},
    {"2026-12-20T10:00+0100 junk", "unparsable trailing text: '...junk'"},
    {"2026-12-20T10:00+01x", "unparsable trailing text: '...x'"},
    // an offset after an ISO form needs its unit
    {"2026-12-20T10:00Z+100",
     "offset '+100' after an ISO 8601 time needs its unit (+100s for "
     "seconds)"},
    {"2026-12-20T10:00+0100+100",
     "offset '+100' after an ISO 8601 time needs its unit (+100s "
     "for seconds)"},
    {"2026-12-20T10:00+01:00-05",
     "offset '-05' after an ISO 8601 time needs its unit (-05s for "
     "seconds)"},
    {"2026-12-20T10:00 +0100",
     "offset '+0100' after an ISO 8601 time needs its unit (+0100s "
     "for seconds)"},
    {"2026-12-20T10:00Z+1h30",
     "offset '30' after an ISO 8601 time needs its unit (30s for "
     "seconds)"},
    {"2026-12-20T10:00Z-1d 7",
     "offset '7' after an ISO 8601 time needs its unit (7s for "
     "seconds)"},
    {"2026-12-20-05", "offset '-05' after an ISO 8601 date needs its unit (-05s for seconds)"},
    {"2026-12-20 +86400",
     "offset '+86400' after an ISO 8601 date needs its unit (+86400s for "
     "seconds)"},
    {"2026-12-20T10:00Z+1junk",
     "offset '+1' after an ISO 8601 time needs its unit (+1s for "
     "seconds)"},
    // fractions: only of the second, with digits
    {"2026-12-20T10:00:00.Z",
     "ISO 8601 time in '2026-12-20T10:00:00.Z': expected digits after "
     "the decimal point"},
    {"2026-12-20T10:00.5",
     "ISO 8601 time in '2026-12-20T10:00.5': only seconds take a fraction "
     "(hh:mm:ss.fff)"},
    {"2026-12-20T10:00,5Z",
     "ISO 8601 time in '2026-12-20T10:00,5Z': only seconds take a "
     "fraction (hh:mm:ss.fff)"},
    {"2026-12-20T10:00:00.5.5", "unparsable trailing text: '....5'"},
    {"2026-12-20T10:00:00.5junk", "unparsable trailing text: '...junk'"},
};

// The rows draw the line between a zone and an offset after an ISO time. Two digits, four digits
// or hh:mm make a zone, which is then checked for range, so +25 is a bad zone. Three digits, as in
// +100, fit no zone and are refused instead of being taken as 100 seconds; +100s says that
// plainly.
TEST_P(ParsetimeZone, IsoTextsAreReadWholeOrRefused) {
    for (const error_case &c : iso_error_cases) {
        SCOPED_TRACE(c.spec);
        zyl_time_value_t tv;
        const char *err = zyl_parsetime(c.spec, &tv);
        ASSERT_NE(err, nullptr);
        // Compares the characters; EXPECT_EQ on two char pointers would compare addresses.
        EXPECT_STREQ(err, c.message);
    }
}

// Several rows mark the far side of a limit whose near side is in absolute_cases: year 37 parses
// as 2037 and 38 is refused, 138 parses as 2038 and 139 is refused. In "dec 25 10:30" the 10 is
// taken as the year, as it is in "dec 25 10", which leaves ":30" over; a time needs the year
// written before it.
TEST_P(ParsetimeZone, FailuresGiveTheirMessage) {
    for (const error_case &c : error_cases) {
        SCOPED_TRACE(c.spec);
        zyl_time_value_t tv;
        const char *err = zyl_parsetime(c.spec, &tv);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(err, c.message);
    }
}

// The expected times are functions because the table is built once at program start, before a zone
// is set or now is pinned. Calling them inside the test evaluates them under the zone of that run.
struct range_case {
    const char *start, *end;
    time_t (*expect_start)();
    time_t (*expect_end)();
};

// now = Wednesday 2024-05-15 14:25:36
const range_case range_cases[] = {
    {"end-1d", "now", [] { return local(2024, 5, 14, 14, 25, 36); }, [] { return pinned_now; }},
    {"e-1h", "now", [] { return pinned_now - 3600; }, [] { return pinned_now; }},
    {"-1h", "now", [] { return pinned_now - 3600; }, [] { return pinned_now; }},
    {"noon yesterday", "start+2h", [] { return local(2024, 5, 14, 12, 0, 0); },
     [] { return local(2024, 5, 14, 14, 0, 0); }},
    {"midnight", "s+1d-1s", [] { return local(2024, 5, 15, 0, 0, 0); },
     [] { return local(2024, 5, 15, 23, 59, 59); }},
    {"e-1w", "12/25/10 10:30", [] { return local(2010, 12, 18, 10, 30, 0); },
     [] { return local(2010, 12, 25, 10, 30, 0); }},
    {"e-1m", "jan 31 2011", [] { return local(2010, 12, 31, 14, 25, 36); },
     [] { return local(2011, 1, 31, 14, 25, 36); }},
};

// Each text is parsed on its own, then zyl_proc_start_end resolves the relative one against the
// other. For "midnight" with "s+1d-1s" the end takes the start's fields, adds one day to reach 16
// May 00:00 and applies -1 s, giving 15 May 23:59:59.
TEST_P(ParsetimeZone, StartEndPairs) {
    for (const range_case &c : range_cases) {
        SCOPED_TRACE(std::string(c.start) + " / " + c.end);
        zyl_time_value_t s, e;
        ASSERT_EQ(zyl_parsetime(c.start, &s), nullptr);
        ASSERT_EQ(zyl_parsetime(c.end, &e), nullptr);
        time_t start = 0, end = 0;
        ASSERT_EQ(zyl_proc_start_end(&s, &e, &start, &end), 0) << zyl_get_error();
        EXPECT_EQ(start, c.expect_start());
        EXPECT_EQ(end, c.expect_end());
        // Success must leave the error context clear as well as return 0; SetUp cleared it
        // beforehand.
        EXPECT_FALSE(zyl_test_error());
    }
}

// Parsing accepts each of these texts alone; only the pair is impossible. In the row "s-1h" with
// "e+1h" both ends refer to themselves, and the message for the start is the one expected.
TEST_P(ParsetimeZone, StartEndRefusals) {
    const struct {
        const char *start, *end, *message;
    } cases[] = {
        {"end-1d", "start+1h",
         "the start and end times cannot be specified relative to each other"},
        {"start-1h", "now", "the start time cannot be specified relative to itself"},
        {"s-1h", "e+1h", "the start time cannot be specified relative to itself"},
        {"now", "end+1h", "the end time cannot be specified relative to itself"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.start) + " / " + c.end);
        zyl_time_value_t s, e;
        ASSERT_EQ(zyl_parsetime(c.start, &s), nullptr);
        ASSERT_EQ(zyl_parsetime(c.end, &e), nullptr);
        // Recognisable values that no resolution here would yield, so the checks below can tell
        // that a refused pair leaves both outputs untouched.
        time_t start = 12345, end = 67890;
        // Cleared on each round so that the message read afterwards comes from this call and not
        // from the previous row.
        zyl_clear_error();
        EXPECT_EQ(zyl_proc_start_end(&s, &e, &start, &end), -1);
        EXPECT_STREQ(zyl_get_error(), c.message);
        EXPECT_EQ(start, 12345);
        EXPECT_EQ(end, 67890);
    }
}

// Relative adjustments too large for the calendar are refused, not
// turned into a bogus time.
TEST_P(ParsetimeZone, StartEndOutOfRange) {
    zyl_time_value_t s, e;
    ASSERT_EQ(zyl_parsetime("now", &s), nullptr);
    // This parses because a relative year is only a difference, and it still fits an int. Added to
    // the start's tm_year of 124 it gives 2147483724, above the int maximum of 2147483647, so the
    // refusal has to come from the resolution step.
    ASSERT_EQ(zyl_parsetime("start+2147483600y", &e), nullptr);
    time_t start = 12345, end = 67890;
    EXPECT_EQ(zyl_proc_start_end(&s, &e, &start, &end), -1);
    EXPECT_STREQ(zyl_get_error(), out_of_range);
    EXPECT_EQ(start, 12345);
    EXPECT_EQ(end, 67890);
}

// Tests here choose their zone themselves, because their expected values are fixed epoch seconds
// that hold in one zone only.
class ParsetimeDst : public parsetime_base {
protected:
    // Reports a missing zone to the caller instead of skipping here, since GTEST_SKIP returns only
    // from the function it stands in and the test body would run on.
    bool use(const char *tz) {
        if (!zone_available(tz)) return false;
        set_tz(tz);
        pin_wednesday();
        return true;
    }
    time_t parse(const char *spec) {
        zyl_time_value_t tv;
        const char *err = zyl_parsetime(spec, &tv);
        // Not an ASSERT, because fatal assertions cannot be used in a function that returns a
        // value. A failed parse is recorded here and -1 goes back to the caller.
        EXPECT_EQ(err, nullptr) << spec << ": " << err;
        return err ? -1 : instant(tv);
    }
    // start and end of a pair.
    std::pair<time_t, time_t> range(const char *start_spec, const char *end_spec) {
        // Like parse, this uses non-fatal checks because it returns a value; a failure is recorded
        // and the caller's comparison still runs.
        zyl_time_value_t s, e;
        EXPECT_EQ(zyl_parsetime(start_spec, &s), nullptr);
        EXPECT_EQ(zyl_parsetime(end_spec, &e), nullptr);
        time_t start = -1, end = -1;
        EXPECT_EQ(zyl_proc_start_end(&s, &e, &start, &end), 0) << zyl_get_error();
        return {start, end};
    }
};

// Days follow the calendar across a change of clocks: the same wall-clock
// time on the other day, 23 or 25 hours away; hours stay exact.
TEST_F(ParsetimeDst, BerlinSpringForward) {
    if (!use("Europe/Berlin")) GTEST_SKIP() << "no tzdata";
    // The two noons are 82800 s apart, 23 hours, because the clocks went forward during that
    // night.
    const time_t noon_mar31 = 1711879200;  // 2024-03-31 12:00 CEST
    const time_t noon_mar30 = 1711796400;  // 2024-03-30 12:00 CET
    EXPECT_EQ(parse("noon 03/31/2024"), noon_mar31);
    EXPECT_EQ(parse("noon 03/31/2024 -1d"), noon_mar30);
    // Exactly 86400 s earlier is 11:00 CET on the 30th, an hour before the noon that "-1d" finds.
    // The pair of checks keeps days and hours from being treated alike.
    EXPECT_EQ(parse("noon 03/31/2024 -24h"), noon_mar31 - 86400);
    EXPECT_EQ(parse("noon 03/30/2024 +1d"), noon_mar31);
    EXPECT_EQ(range("end-1d", "noon 03/31/2024"), std::make_pair(noon_mar30, noon_mar31));
    EXPECT_EQ(range("e-24h", "noon 03/31/2024"), std::make_pair(noon_mar31 - 86400, noon_mar31));
    EXPECT_EQ(range("noon 03/30/2024", "start+1d"), std::make_pair(noon_mar30, noon_mar31));
    // The mirror case: 24 exact hours after noon on the 30th is 13:00 CEST on the 31st, while
    // start+1d above gives noon.
    EXPECT_EQ(range("noon 03/30/2024", "s+24h"), std::make_pair(noon_mar30, noon_mar30 + 86400));
}

TEST_F(ParsetimeDst, BerlinFallBack) {
    if (!use("Europe/Berlin")) GTEST_SKIP() << "no tzdata";
    // 02:30 occurs twice on 2024-10-27: CEST (00:30 UTC), then CET (01:30 UTC).
    const time_t first = 1729989000;
    const time_t second = 1729992600;
    const time_t day_before = 1729902600;  // 2024-10-26 02:30 CEST
    // An end given in epoch seconds has to keep its own side of the repeated hour. Both
    // occurrences read 02:30, so resolving from the wall clock alone could return the wrong one,
    // an hour off.
    EXPECT_EQ(range("end-1h", "1729992600"), std::make_pair(first, second));
    EXPECT_EQ(range("end-1h", "1729989000"), std::make_pair(first - 3600, first));
    // The day before has a single 02:30, in CEST, and lies 25 hours (90000 s) before the second
    // occurrence. Keeping the end's standard-time flag for that day would land an hour late.
    EXPECT_EQ(range("end-1d", "1729992600"), std::make_pair(day_before, second));
    EXPECT_EQ(range("1729989000", "start+1h"), std::make_pair(first, second));
    // "now" inside the repeated hour keeps its own occurrence.
    for (time_t t : {second, first, second}) {
        // Taking the second occurrence both before and after the first checks that a result does
        // not depend on which side the previous conversion fell.
        pinned_now = t;
        EXPECT_EQ(parse("now"), t);
        EXPECT_EQ(parse("now-1h"), t - 3600);
        EXPECT_EQ(range("e-1h", "now"), std::make_pair(t - 3600, t));
    }
}

TEST_F(ParsetimeDst, NewYorkSpringForward) {
    if (!use("America/New_York")) GTEST_SKIP() << "no tzdata";
    const time_t noon_mar10 = 1710086400;  // 2024-03-10 12:00 EDT
    const time_t noon_mar9 = 1710003600;   // 2024-03-09 12:00 EST
    EXPECT_EQ(parse("noon 03/10/2024 -1d"), noon_mar9);
    // The day is taken off in the calendar and the 24 hours are added as seconds, so the two do
    // not cancel: the result is 13:00 EDT on 10 March, an hour past the starting noon.
    EXPECT_EQ(parse("noon 03/10/2024 -1d +24h"), noon_mar9 + 86400);
    EXPECT_EQ(range("end-1d", "noon 03/10/2024"), std::make_pair(noon_mar9, noon_mar10));
    EXPECT_EQ(range("noon 03/09/2024", "start+1d"), std::make_pair(noon_mar9, noon_mar10));
}

// For behaviour that has nothing to do with zones. UTC0 needs no zone file, so these tests are not
// skipped for lack of one.
class ParsetimeMisc : public parsetime_base {
protected:
    void SetUp() override {
        parsetime_base::SetUp();
        set_tz("UTC0");
        pin_wednesday();
    }
};

// The parser reports through its return value alone. An error set earlier must survive both a
// failed and a successful parse, so a caller can parse without losing it.
TEST_F(ParsetimeMisc, LeavesTheErrorContextAlone) {
    zyl_set_error("earlier");
    zyl_time_value_t tv;
    EXPECT_NE(zyl_parsetime("13pm", &tv), nullptr);
    EXPECT_STREQ(zyl_get_error(), "earlier");
    EXPECT_EQ(zyl_parsetime("noon", &tv), nullptr);
    EXPECT_STREQ(zyl_get_error(), "earlier");
}

TEST_F(ParsetimeMisc, LongMessageIsCutToTheBuffer) {
    std::string spec(3000, 'x');
    zyl_time_value_t tv;
    const char *err = zyl_parsetime(spec.c_str(), &tv);
    ASSERT_NE(err, nullptr);
    std::string msg = err;
    // The 17 characters of the prefix and 3000 of text would make 3017. 1023 is what fits a buffer
    // of 1024 with its terminator, so 1006 of the x characters remain.
    EXPECT_EQ(msg.size(), 1023u);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(msg.rfind("unparsable time: xxx", 0), 0u);
}

TEST_F(ParsetimeMisc, AllocationFailure) {
    // Makes allocations through the system table fail. A lambda without captures is enough, as the
    // table holds plain function pointers.
    zyl::sys.malloc = [](size_t) -> void * { return nullptr; };
    zyl_time_value_t tv;
    // An arbitrary marker that shows below that a failed allocation leaves the output unwritten.
    tv.type = 77;
    const char *err = zyl_parsetime("now", &tv);
    // Put back right after the one call under test, so nothing later in the body runs with a
    // failing malloc.
    zyl::sys = zyl::default_sys_table();
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(err, "Failed to allocate memory");
    EXPECT_EQ(tv.type, 77);
}

TEST_F(ParsetimeMisc, NullTextReadsAsEmpty) {
    zyl_time_value_t tv;
    const char *err = zyl_parsetime(nullptr, &tv);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(err, "unparsable time: ");
    // The text is valid here, so the refusal comes from the missing output. It is reported with
    // the usual message that quotes the text, and nothing is written through the null pointer.
    err = zyl_parsetime("now", nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(err, "unparsable time: now");
}

std::string repeated(const char *part, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += part;
    return s;
}

// Texts the parser once mishandled; each must parse at once with its result.
TEST_F(ParsetimeMisc, Regressions) {
    // Each row either parses, with a null message, to the pinned now plus offset, or fails with
    // message. The first row adds one second 500000 times; bare numbers after one another are
    // summed, so offset is also 500000. The test sets no time limit, so slow parsing shows only in
    // how long it runs.
    const struct {
        std::string spec;
        const char *message;  // nullptr: parses, to now + offset
        int64_t offset;
    } cases[] = {
        // Clearing the whole token buffer per token made 1 MB of offsets take minutes.
        {"now" + repeated("+1", 500000), nullptr, 500000},
        // The token buffer starts zeroed: a short first token of a long text ends clean.
        {"xyz" + std::string(3000, ' '), "unparsable time: xyz", 0},
    };
    for (const auto &c : cases) {
        zyl_time_value_t tv;
        const char *err = zyl_parsetime(c.spec.c_str(), &tv);
        if (c.message == nullptr) {
            EXPECT_EQ(err, nullptr) << err;
            if (err == nullptr) {
                EXPECT_EQ(instant(tv), pinned_now + c.offset);
            }
        } else {
            ASSERT_NE(err, nullptr);
            // Only the beginning is compared, because the message quotes the text with its 3000
            // blanks and is cut to the buffer. The next check requires everything after "xyz" to
            // be blanks, so stray bytes behind the first token would show up.
            EXPECT_EQ(std::string(err).substr(0, std::strlen(c.message)), c.message);
            EXPECT_EQ(std::string(err).find_first_not_of(' ', std::strlen(c.message)),
                      std::string::npos)
                << err;
        }
    }
}

// Parses in two threads at once keep their own state and messages.
TEST_F(ParsetimeMisc, ThreadsParseIndependently) {
    // The expected instants are worked out before the threads start, so the workers only compare
    // against them.
    const time_t noon_tomorrow = local(2024, 5, 16, 12, 0, 0);
    const time_t christmas = local(2010, 12, 25, 0, 0, 0);
    std::atomic<int> wrong{0};
    // The count must equal the number of workers: each waits here until both have arrived, so the
    // two loops overlap instead of running one after the other.
    std::latch go(2);
    const char *msg_a = nullptr;
    const char *msg_b = nullptr;
    auto worker = [&](const char *good, time_t expect, const char *bad, const char *message,
                      const char **msg_ptr) {
        go.arrive_and_wait();
        // Good and bad texts alternate so that state left by a failed parse would spoil the next
        // good one. Mismatches are only counted, in an atomic because both workers may add to it,
        // and checked after the threads have ended.
        for (int i = 0; i < 300; ++i) {
            zyl_time_value_t tv;
            const char *err = zyl_parsetime(good, &tv);
            if (err || instant(tv) != expect) ++wrong;
            err = zyl_parsetime(bad, &tv);
            if (!err || std::string(err) != message) ++wrong;
            *msg_ptr = err;
        }
        // The message must still be this thread's after the other's parses.
        if (std::string(*msg_ptr) != message) ++wrong;
    };
    std::thread a(worker, "noon tomorrow", noon_tomorrow, "13pm",
                  "there cannot be more than 12 AM or PM hours", &msg_a);
    std::thread b(worker, "12/25/10", christmas, "1/5/69",
                  "won't handle dates before epoch (01/01/1970), sorry", &msg_b);
    // Both joins must come before the checks and before the locals go out of scope, since the
    // workers use the latch, the counter and the message pointers by reference.
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
    // Compares the two addresses, not the texts: the last messages of two threads must not have
    // come from one shared buffer.
    EXPECT_NE(msg_a, msg_b);
}

}  // namespace
