// The update engine on real files: readings and templates, times, the
// arithmetic of primary data points and of consolidation, verbose results,
// the write lock, and that a refused reading (or any failure point of the
// system-call table) leaves the file exactly as it was.
#include "update/update.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "core/diff.h"
#include "support/fault_injection.h"
#include "support/test_util.h"
#include "update/update_fixture.h"
#include "zyl.h"

namespace {

using zyl::test::at;
using zyl::test::create_db;
using zyl::test::db_view;
using zyl::test::read_file;
using zyl::test::same_value;
using zyl::test::update_db;

// 1199998800 is a multiple of 300, 600 and 900, so T + 300 * k ends a step and rows of two or
// three such steps begin exactly at T. The expected values below depend on this alignment.
constexpr time_t T = zyl::test::aligned_start;
// NaN stands for "unknown" in the expected values. It is unequal to itself, so comparisons that
// may meet it go through same_value or same_values.
const double NaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------
// Exact decimal subtraction.

struct diff_case {
    // Two decimal texts and the result of a - b, with NaN where no difference can be formed.
    const char *a, *b;
    double expected;
};

TEST(ZylDiff, SubtractsDigitRunsExactly) {
    // The pair near 2^64 rounds to the same double, so converting first and subtracting afterwards
    // would give 0 instead of 1. The 30-digit pair shows the same for longer numbers, and one more
    // digit is refused.
    const diff_case cases[] = {
        {"5", "3", 2},
        {"3", "5", -2},
        {"1000", "999", 1},
        {"999", "1000", -1},
        {"-10", "-5", -5},
        {"-5", "-10", 5},
        {"10", "-5", NaN},  // mixed signs
        {"", "5", NaN},
        {"abc", "1", NaN},
        {"18446744073709551615", "18446744073709551614", 1},  // beyond 2^53
        {"123456789012345678901234567890", "123456789012345678901234567000", 890},
        {"1234567890123456789012345678901", "1", NaN},  // 31 digits
        {"x7y", "3", 4},                                // first digit run only
    };
    for (const auto &c : cases) {
        // Writable copies go in, so a function that altered its input would change the copy and
        // the comparison with the table entry below would show it.
        std::string a = c.a, b = c.b;
        EXPECT_PRED2(same_value, zyl::zyl_diff(a.c_str(), b.c_str()), c.expected)
            << c.a << " - " << c.b;
        EXPECT_EQ(a, c.a);  // inputs are only read
        EXPECT_EQ(b, c.b);
    }
}

// ---------------------------------------------------------------------------
// Numbers in the "C" conventions.

TEST(ParseCDouble, ReadsDecimalNumbers) {
    // The tail is the text left where parsing stopped. For input that isn't a number it is the
    // whole text, so "+-1" comes back complete, while an overflowing "1e400" is consumed to its
    // end and reported as ERANGE.
    struct {
        const char *text;
        double value;
        const char *tail;
        int error;
    } cases[] = {
        {"1.5", 1.5, "", 0},       {" 2", 2, "", 0},         {"+3", 3, "", 0},
        {"-0.25", -0.25, "", 0},   {"1e3", 1000, "", 0},     {".5", 0.5, "", 0},
        {"12abc", 12, "abc", 0},   {"1,5", 1, ",5", 0},      {"abc", 0, "abc", EINVAL},
        {"+-1", 0, "+-1", EINVAL}, {"1e400", 0, "", ERANGE},
    };
    for (const auto &c : cases) {
        zyl::parsed_number n = zyl::parse_c_double(c.text);
        EXPECT_EQ(n.error, c.error) << c.text;
        EXPECT_STREQ(n.end, c.tail) << c.text;
        // The 0 listed for the failing rows is a filler. No particular value is required together
        // with an error.
        if (c.error == 0) {
            EXPECT_EQ(n.value, c.value) << c.text;
        }
    }
}

// The daemon checks UPDATE values with this: a value is one field of a
// longer line (or holds a NUL), so nothing past the end of the field counts.
TEST(ParseCDouble, WholeNumberIsJudgedWithinItsField) {
    using namespace std::string_view_literals;
    // The texts are string views because one of them holds a NUL: "1\0"sv has length 2, whereas a
    // plain C string would end after the 1 and look like a whole number. A leading blank is
    // accepted, a trailing one is not.
    struct {
        std::string_view text;
        bool whole;
    } cases[] = {
        {"42", true},
        {"-7", true},
        {" 1.5e3", true},
        {"+3", true},
        {"inf", true},
        {"nan", true},
        {"123456789012345678", true},
        {"", false},
        {"-", false},
        {"+-1", false},
        {"1e400", false},
        {"12x", false},
        {"1 ", false},
        {"1\0"sv, false},
        {"U", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(zyl::is_whole_c_number(c.text), c.whole) << '"' << c.text << '"';
    }
    // The field "12" of "12:34": the reading stops at the field's end.
    const std::string_view line = "12:34";
    EXPECT_TRUE(zyl::is_whole_c_number(line.substr(0, 2)));
    zyl::parsed_number n = zyl::parse_c_double(line.substr(0, 2));
    EXPECT_EQ(n.value, 12);
    // The end pointer refers to the original line and not to a copy, so it must stand exactly on
    // the colon.
    EXPECT_EQ(n.end, line.data() + 2);
    // A field of blanks is no number, and nothing is read past it.
    const std::string_view blanks = "  7";
    EXPECT_EQ(zyl::parse_c_double(blanks.substr(0, 2)).error, EINVAL);
}

// Base of the step and consolidation fixtures further down. They share one database path in the
// test's directory, so a test that needs a second file there removes the first one.
class UpdateTest : public zyl::test::temp_dir_test {
protected:
    std::string db_path() { return path("db.zyl"); }
    // With one step per row, a gauge reading that covers a whole step appears unchanged in the
    // archive.
    std::string two_gauges() {
        std::string p = db_path();
        create_db(p, 300, T, {"DS:a:GAUGE:600:U:U", "DS:b:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10"});
        return p;
    }
    std::string last_ds(const std::string &p, int d) {
        db_view v(p);
        // The stored text lives in the opened file's memory. The return value is built as a
        // std::string before the view is destroyed, so the caller never holds a pointer into a
        // closed file.
        return v.pdp(d).last_ds;
    }
};

// A number with a decimal comma locale in force is still read with '.',
// and the caller's locale is the same afterwards.
TEST_F(UpdateTest, NumbersIgnoreTheProcessLocale) {
    std::string p = two_gauges();
    // setlocale returns a pointer to storage that a later call may overwrite, so the name is kept
    // as a string.
    std::string before = std::setlocale(LC_NUMERIC, nullptr);
    const char *comma = nullptr;
    // The first installed name wins. C.UTF-8 comes last because its decimal point is '.', so with
    // it the test can only show that the locale is left alone, not that a comma is ignored.
    for (const char *name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "C.UTF-8"}) {
        if (std::setlocale(LC_NUMERIC, name) != nullptr) {
            comma = name;
            break;
        }
    }
    if (comma == nullptr) GTEST_SKIP() << "no other locale installed";
    std::string in_force = std::setlocale(LC_NUMERIC, nullptr);
    std::string msg;
    // Under a comma locale a locale-dependent parser would stop after the 1 of "1.5" and find ".5"
    // left over.
    EXPECT_EQ(update_db(p, {at(T + 300, "1.5:2.25")}, nullptr, &msg), 0) << msg;
    EXPECT_EQ(std::setlocale(LC_NUMERIC, nullptr), in_force);
    // The locale belongs to the whole process, so it is put back before anything else runs.
    std::setlocale(LC_NUMERIC, before.c_str());
    db_view v(p);
    EXPECT_EQ(v.value(0, v.cur_row(0), 0), 1.5);
    EXPECT_EQ(v.value(0, v.cur_row(0), 1), 2.25);
}

TEST_F(UpdateTest, TemplateMapsValuesToDataSources) {
    std::string p = two_gauges();
    ASSERT_EQ(update_db(p, {at(T + 10, "1:2")}), 0);
    EXPECT_EQ(last_ds(p, 0), "1");
    EXPECT_EQ(last_ds(p, 1), "2");
    // The first value now goes to b and the second to a, so the stored texts swap. The times rise
    // from call to call because a reading has to be later than the last one.
    ASSERT_EQ(update_db(p, {at(T + 20, "1:2")}, "b:a"), 0);
    EXPECT_EQ(last_ds(p, 0), "2");
    EXPECT_EQ(last_ds(p, 1), "1");
    // A template may name one data source only; the other gets "U".
    ASSERT_EQ(update_db(p, {at(T + 30, "7")}, "b"), 0);
    EXPECT_EQ(last_ds(p, 0), "U");
    EXPECT_EQ(last_ds(p, 1), "7");
}

// A file with many data sources and a reading longer than the usual: the
// working memory and the reading's copy no longer fit their inline space,
// and every value still reaches its own data source, in template order too.
TEST_F(UpdateTest, ManyDataSourcesAndALongReadingReachEveryValue) {
    constexpr int n = 40;
    std::vector<std::string> defs;
    std::string tmpl;
    for (int i = 0; i < n; ++i) {
        defs.push_back("DS:d" + std::to_string(i) + ":GAUGE:600:U:U");
        // Each name is put in front of the earlier ones, which gives the reverse of definition
        // order.
        tmpl = "d" + std::to_string(i) + (i == 0 ? "" : ":") + tmpl;  // d39:...:d0
    }
    defs.push_back("RRA:AVERAGE:0.5:1:10");
    const std::string p = db_path();
    // Pointers are collected after the last push_back, since growing defs could move the strings.
    std::vector<const char *> argv;
    for (const auto &d : defs) argv.push_back(d.c_str());
    create_db(p, 300, T, argv);
    std::string values;
    // Each value is 8 characters, so 40 values and 39 colons make 359, beyond the 256 asserted
    // below. The fraction .125 is exact in binary, which allows the stored rates to be compared
    // for equality.
    for (int i = 0; i < n; ++i) values += (i ? ":" : "") + std::to_string(1000 + i) + ".125";
    ASSERT_GT(values.size(), 256u);
    std::string msg;
    ASSERT_EQ(update_db(p, {at(T + 300, values)}, nullptr, &msg), 0) << msg;
    {
        db_view v(p);
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(v.value(0, v.cur_row(0), i), 1000 + i + 0.125) << "d" << i;
        }
    }
    // This time is 10 seconds into the next step, so no row is completed and the check is made on
    // the last readings instead. In the reversed template d39 receives 1000.125 and d0 receives
    // 1039.125.
    ASSERT_EQ(update_db(p, {at(T + 310, values)}, tmpl.c_str(), &msg), 0) << msg;
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(last_ds(p, i), std::to_string(1000 + (n - 1 - i)) + ".125") << "d" << i;
    }
}

// Every refused reading gives its message and leaves every byte of the file
// as it was, also when an earlier data source of the reading was valid.
TEST_F(UpdateTest, RefusedReadingLeavesFileUnchanged) {
    std::string p = db_path();
    // There is one data source of each type that takes readings, so both the integer checks and
    // the floating-point check can refuse a value. In the case "5:1.5:3:4" the gauge is valid and
    // the counter then fails, and nothing of the gauge may be kept.
    create_db(p, 300, T,
              {"DS:g:GAUGE:600:U:U", "DS:c:COUNTER:600:U:U", "DS:d:DERIVE:600:U:U",
               "DS:x:ABSOLUTE:600:U:U", "RRA:AVERAGE:0.5:1:10", "RRA:MAX:0.5:3:10"});
    ASSERT_EQ(update_db(p, {at(T + 300, "1:1:1:1")}), 0);
    const std::string good = read_file(p);
    // T + 900 crosses two steps after the stored reading and also completes the three-step MAX
    // row. A reading applied in part would therefore have several places in the file to show
    // itself.
    const std::string t = std::to_string(T + 900);
    struct {
        const char *tmplt;
        std::string reading;
        std::string message;  // "" when only the prefix is checked
        std::string prefix;
    } cases[] = {
        {nullptr, t + ":1:2:3", p + ": expected 4 data source readings (got 3) from " + t, ""},
        {nullptr, t + ":1:2:3:4:5", p + ": found extra data on update argument: 5", ""},
        {nullptr, "12345", p + ": expected timestamp not found in data source from 12345", ""},
        {nullptr, "abc:1:2:3:4", p + ": converting 'abc' to float: Invalid argument", ""},
        {nullptr, "nan:1:2:3:4", p + ": converting 'nan' to float: Numerical result out of range",
         ""},
        {nullptr, "start-1h@1:2:3:4",
         p + ": specifying time relative to the 'start' or 'end' makes no sense here: start-1h",
         ""},
        {nullptr, "bogus words@1:2:3:4", "", p + ": ds time: bogus words: "},
        {nullptr, at(T + 300, "1:2:3:4"),
         p + ": illegal attempt to update using time " + std::to_string(T + 300) +
             " when last update time is " + std::to_string(T + 300) + " (minimum one second step)",
         ""},
        {nullptr, t + ":5:1.5:3:4", p + ": not a simple unsigned integer: '1.5'", ""},
        {nullptr, t + ":5:-1:3:4", p + ": not a simple unsigned integer: '-1'", ""},
        {nullptr, t + ":5:2:1-2:4", p + ": not a simple signed integer: '1-2'", ""},
        {nullptr, t + ":5:2::4", p + ": not a simple signed integer: ''", ""},
        {nullptr, t + ":5:2:3:4x", p + ": conversion of '4x' to float not complete: tail 'x'", ""},
        {nullptr, t + ":12abc:2:3:4",
         p + ": conversion of '12abc' to float not complete: tail 'abc'", ""},
        {nullptr, t + "::2:3:4", p + ": converting '' to float: Invalid argument", ""},
        {nullptr, t + ":1e400:2:3:4",
         p + ": converting '1e400' to float: Numerical result out of range", ""},
        {"g:c:d:x:g", t + ":1:2:3:4:5", "tmplt contains more DS definitions than ZYL", ""},
        {"", t + ":1", "unknown DS name ''", ""},
        {"g:zz", t + ":1:2", "unknown DS name 'zz'", ""},
        {"g:c", t + ":1:2:3", p + ": found extra data on update argument: 3", ""},
    };
    for (const auto &c : cases) {
        std::string msg;
        EXPECT_EQ(update_db(p, {c.reading}, c.tmplt, &msg), -1) << c.reading;
        // A case with a prefix has an ending that comes from the time parser, so only the start of
        // its message is compared.
        if (c.prefix.empty()) {
            EXPECT_EQ(msg, c.message) << c.reading;
        } else {
            EXPECT_EQ(msg.rfind(c.prefix, 0), 0u) << msg;
        }
        // All cases are compared with the one snapshot taken before the loop, so a stray write
        // can't be hidden by the next refusal.
        EXPECT_TRUE(read_file(p) == good) << "file changed by " << c.reading;
    }
    // A good reading after all of them still applies.
    EXPECT_EQ(update_db(p, {t + ":2:5:5:5"}), 0);
}

TEST_F(UpdateTest, ComputeOnlyFileAcceptsNoReading) {
    std::string p = db_path();
    create_db(p, 300, T, {"DS:c:COMPUTE:1,2,+", "RRA:AVERAGE:0.5:1:10"});
    std::string msg;
    // A computed data source takes no reading of its own, so the expected count is 0 and even a
    // single value is one too many.
    EXPECT_EQ(update_db(p, {at(T + 300, "5")}, nullptr, &msg), -1);
    EXPECT_EQ(msg, p + ": expected 0 data source readings (got 1) from " + std::to_string(T + 300));
}

TEST_F(UpdateTest, ComputeDataSourceUsesThisStepsValues) {
    std::string p = db_path();
    create_db(p, 300, T,
              {"DS:a:GAUGE:600:U:U", "DS:b:GAUGE:600:U:U", "DS:s:COMPUTE:a,b,+,2,*",
               "RRA:AVERAGE:0.5:1:10"});
    ASSERT_EQ(update_db(p, {at(T + 300, "1:2"), at(T + 600, "3:4")}), 0);
    db_view v(p);
    // The expression is (a + b) * 2 with the values of the same step: (1 + 2) * 2 = 6 and (3 + 4)
    // * 2 = 14. Using the previous step's values would shift the results by one row.
    EXPECT_EQ(v.last_rows(0, 2, 2), (std::vector<double>{6, 14}));
    // No text is ever supplied for a computed data source, so its last reading stays "U" although
    // its rows are known.
    EXPECT_STREQ(v.pdp(2).last_ds, "U");
}

TEST_F(UpdateTest, FractionalSecondsReachTheLiveHead) {
    std::string p = two_gauges();
    // The time has ten digits, so inserting at position 10 puts the fraction just before the first
    // colon: "1199998810.25:1:2".
    ASSERT_EQ(update_db(p, {at(T + 10, "1:2").replace(10, 0, ".25")}), 0);
    db_view v(p);
    EXPECT_EQ(v.db().live_head->last_up, T + 10);
    EXPECT_EQ(v.db().live_head->last_up_usec, 250000);
}

// Turns a version 3 file into the version 1 layout: the 16-byte live head
// becomes the 8-byte last update time.
void make_version1(const std::string &p) {
    std::string bytes = read_file(p);
    size_t live;
    {
        db_view v(p);
        // The live head's offset is its address minus the start of the mapping. The view is closed
        // at the end of this block, before the file is rewritten.
        live = reinterpret_cast<char *>(v.db().live_head) - v.file()->simple->map;
    }
    // The first 8 bytes of the live head, the seconds, are kept and the next 8 are dropped, so
    // everything behind them moves 8 bytes forward.
    std::string out = bytes.substr(0, live + 8) + bytes.substr(live + 16);
    // The version digits start at byte 4. Exactly four characters are copied, so no terminator
    // lands on the byte after them.
    std::memcpy(&out[4], "0001", 4);
    zyl::test::write_file(p, out);
}

TEST_F(UpdateTest, SubSecondTimesDependOnTheFileVersion) {
    std::string p3 = two_gauges();
    std::string p1 = path("v1.zyl");
    create_db(p1, 300, T, {"DS:a:GAUGE:600:U:U", "DS:b:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10"});
    make_version1(p1);
    const std::string t1 = std::to_string(T + 10) + ".25:1:2";
    const std::string t2 = std::to_string(T + 10) + ".5:1:2";
    // Both readings fall in the same second. Version 3 stores microseconds and sees .5 as later
    // than .25.
    EXPECT_EQ(update_db(p3, {t1, t2}), 0);
    {
        db_view v(p3);
        EXPECT_EQ(v.db().live_head->last_up_usec, 500000);
    }
    std::string msg;
    // Version 1 keeps whole seconds, so the second reading has the same time as the first and is
    // refused. The first one stays applied, as the stored time checked below shows.
    EXPECT_EQ(update_db(p1, {t1, t2}, nullptr, &msg), -1);
    EXPECT_EQ(msg, p1 + ": illegal attempt to update using time " + std::to_string(T + 10) +
                       " when last update time is " + std::to_string(T + 10) +
                       " (minimum one second step)");
    db_view v(p1);
    ASSERT_NE(v.db().legacy_last_up, nullptr);
    EXPECT_EQ(*v.db().legacy_last_up, T + 10);
    EXPECT_EQ(v.db().live_head->last_up_usec, 0);
}

TEST_F(UpdateTest, NegativeTimeIsRelativeToNow) {
    std::string p = two_gauges();
    time_t before = time(nullptr);
    ASSERT_EQ(update_db(p, {"-300:1:2"}), 0);
    time_t after = time(nullptr);
    db_view v(p);
    // The clock is read before and after the call, and one second of slack on each side allows for
    // the fraction of a second being cut or borrowed in the subtraction.
    EXPECT_GE(v.db().live_head->last_up, before - 301);
    EXPECT_LE(v.db().live_head->last_up, after - 299);
}

TEST_F(UpdateTest, NowUsesTheClock) {
    std::string p = two_gauges();
    time_t before = time(nullptr);
    ASSERT_EQ(update_db(p, {"N:1:2"}), 0);
    db_view v(p);
    // The stored time must lie between a clock reading taken before the update and one taken after
    // it, so the test does not depend on how long the call takes.
    EXPECT_GE(v.db().live_head->last_up, before);
    EXPECT_LE(v.db().live_head->last_up, time(nullptr));
    EXPECT_LT(v.db().live_head->last_up_usec, 1000000);
}

TEST_F(UpdateTest, AtFormUsesTheTimeParser) {
    std::string p = two_gauges();
    zyl_time_value_t tv;
    ASSERT_EQ(zyl_parsetime("12:30", &tv), nullptr);
    // The expected time is built from the same parser the update uses, so the test checks the path
    // from the '@' form to the file and not the parser itself. The '@' is needed because the time
    // contains a colon of its own.
    time_t expected = mktime(&tv.tm) + tv.offset;
    ASSERT_EQ(update_db(p, {"12:30@1:2"}), 0);
    db_view v(p);
    EXPECT_EQ(v.db().live_head->last_up, expected);
    EXPECT_EQ(v.db().live_head->last_up_usec, 0);
    EXPECT_STREQ(v.pdp(1).last_ds, "2");
}

// An ISO 8601 time with a fraction and a zone lost its fraction on the way to the file.
TEST_F(UpdateTest, IsoTimeKeepsItsFractionAndZone) {
    std::string p = two_gauges();
    // T + 10.25 s written in UTC, then T + 20.5 s written at +01:30.
    auto iso = [](time_t t, const char *fraction, int zone_minutes, const char *zone) {
        // Shifting by the zone first makes gmtime_r produce the wall-clock time of that zone. With
        // +01:30 that is 5400 seconds ahead, which the reader has to take off again to arrive at
        // t.
        t += zone_minutes * 60;
        struct tm tm {};
        gmtime_r(&t, &tm);
        char buf[64];
        std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
        return std::string(buf) + fraction + zone;
    };
    ASSERT_EQ(update_db(p, {iso(T + 10, ".25", 0, "Z") + "@1:2"}), 0);
    {
        db_view v(p);
        EXPECT_EQ(v.db().live_head->last_up, T + 10);
        EXPECT_EQ(v.db().live_head->last_up_usec, 250000);
    }
    // The fraction has seven digits, one more than microseconds can hold. The expected 500000
    // shows that the excess is cut, since rounding would give 500001.
    ASSERT_EQ(update_db(p, {iso(T + 20, ".5000009", 90, "+01:30") + "@1:2"}), 0);
    db_view v(p);
    EXPECT_EQ(v.db().live_head->last_up, T + 20);
    EXPECT_EQ(v.db().live_head->last_up_usec, 500000);
}

TEST_F(UpdateTest, EarlierReadingFailsLaterOnesStay) {
    std::string p = two_gauges();
    std::string msg;
    // Readings are applied in order. The one at T + 200 is already in the file when the one at T +
    // 100 is refused, and the failure of the call doesn't take it back.
    EXPECT_EQ(update_db(p, {at(T + 200, "1:2"), at(T + 100, "3:4")}, nullptr, &msg), -1);
    EXPECT_EQ(msg, p + ": illegal attempt to update using time " + std::to_string(T + 100) +
                       " when last update time is " + std::to_string(T + 200) +
                       " (minimum one second step)");
    db_view v(p);
    EXPECT_EQ(v.db().live_head->last_up, T + 200);
    EXPECT_STREQ(v.pdp(0).last_ds, "1");
}

TEST_F(UpdateTest, EntriesCheckTheirArguments) {
    std::string p = two_gauges();
    std::string file = p;
    struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"update"}, "Not enough arguments"},
        {{"update", file}, "Not enough arguments"},
        {{"update", "--bogus", file, "N:1:2"}, "unknown option '--bogus'"},
        {{"update", file, "N:1:2", "-t"}, "option '-t' requires an argument"},
    };
    for (auto &c : cases) {
        // A new argument vector is built for each case, with pointers into strings that the case
        // owns and that outlive both calls.
        std::vector<char *> argv;
        for (auto &a : c.args) argv.push_back(a.data());
        zyl_clear_error();
        EXPECT_EQ(zyl_update(static_cast<int>(argv.size()), argv.data()), -1);
        EXPECT_EQ(std::string(zyl_get_error()), c.message);
        zyl_clear_error();
        // The verbose entry reports the same argument errors, but returns no list at all. That
        // differs from an update that fails later, which gives a list with status -1.
        EXPECT_EQ(zyl_update_v(static_cast<int>(argv.size()), argv.data()), nullptr);
        EXPECT_EQ(std::string(zyl_get_error()), c.message);
    }
    std::string msg;
    EXPECT_EQ(update_db(p, {}, nullptr, &msg), -1);
    EXPECT_EQ(msg, "Not enough arguments");
    EXPECT_EQ(update_db(path("missing.zyl"), {"N:1"}, nullptr, &msg), -1);
    EXPECT_EQ(msg.rfind("opening '" + path("missing.zyl") + "': ", 0), 0u) << msg;
}

TEST_F(UpdateTest, VectorFormTakesTemplateOption) {
    std::string p = two_gauges();
    for (const char *opt : {"--template", "-t"}) {
        // The template names b alone, so one value is a complete reading. Without the option being
        // honoured, "N:5" would be refused for having too few values.
        std::vector<std::string> args = {"update", opt, "b", p, "N:5"};
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        zyl_clear_error();
        EXPECT_EQ(zyl_update(static_cast<int>(argv.size()), argv.data()), 0) << zyl_get_error();
        EXPECT_EQ(last_ds(p, 1), "5");
        usleep(1000);  // the next reading must be later
    }
    // Options are parsed afresh on every call: no template this time.
    std::vector<std::string> args = {"update", p, "N:1:2"};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    zyl_clear_error();
    // Two values are given, so a template left over from the loop would make the second one extra
    // data and the call would fail.
    EXPECT_EQ(zyl_update(3, argv.data()), 0) << zyl_get_error();
}

TEST_F(UpdateTest, DaemonAddressDecidesThePath) {
    std::string p = two_gauges();
    const std::string good = read_file(p);
    std::vector<std::string> args = {"updatev", p, "N:1:2"};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    setenv("ZYLCACHED_ADDRESS", "unix:/nonexistent/zylcached.sock", 1);
    zyl_clear_error();
    // The verbose form refuses as soon as the variable is set, without trying to connect, and
    // gives no list.
    EXPECT_EQ(zyl_update_v(3, argv.data()), nullptr);
    EXPECT_EQ(std::string(zyl_get_error()),
              "The \"ZYLCACHED_ADDRESS\" environment variable is defined, but \"updatev\" cannot "
              "work with zylcached. Either unset the environment variable or use \"update\" "
              "instead.");
    zyl_clear_error();
    // The plain form does try the daemon, at a socket path that doesn't exist. It must report the
    // failed connection and not fall back to writing the file itself.
    EXPECT_NE(zyl_update(3, argv.data()), 0);
    EXPECT_EQ(std::string(zyl_get_error()).rfind("Unable to connect to zylcached: ", 0), 0u)
        << zyl_get_error();
    // The environment is shared by the whole process. Clearing it also makes sure that the next
    // call gets its address from the --daemon option alone.
    unsetenv("ZYLCACHED_ADDRESS");

    std::vector<std::string> dargs = {"update", "--daemon", "unix:/nonexistent/zylcached.sock", p,
                                      "N:1:2"};
    std::vector<char *> dargv;
    for (auto &a : dargs) dargv.push_back(a.data());
    zyl_clear_error();
    EXPECT_NE(zyl_update(5, dargv.data()), 0);
    EXPECT_EQ(std::string(zyl_get_error()).rfind("Unable to connect to zylcached: ", 0), 0u)
        << zyl_get_error();
    zyl_clear_error();
    // One comparison covers all three calls: the refusal and both failed connections leave the
    // bytes as they were.
    EXPECT_TRUE(read_file(p) == good);
}

// ---------------------------------------------------------------------------
// Primary data points.

class PdpTest : public UpdateTest {
protected:
    // One data source of the given type, heartbeat 600, step 300, and an
    // archive of one PDP per row, so every row is one PDP.
    std::string one_ds(const std::string &type, const std::string &limits = "U:U") {
        std::string p = db_path();
        // The definition text is held in a named string because create_db receives only a pointer
        // to it.
        std::string ds = "DS:v:" + type + ":600:" + limits;
        create_db(p, 300, T, {ds.c_str(), "RRA:AVERAGE:0.5:1:20"});
        return p;
    }
    // Readings at consecutive step ends from T + 300; the rows they make.
    std::vector<double> pdps(const std::string &p, const std::vector<std::string> &values) {
        std::vector<std::string> readings;
        for (size_t i = 0; i < values.size(); ++i)
            readings.push_back(at(T + 300 * (i + 1), values[i]));
        std::string msg;
        EXPECT_EQ(update_db(p, readings, nullptr, &msg), 0) << msg;
        db_view v(p);
        // Each reading ends one step, so the last values.size() rows, oldest first, line up with
        // the readings by index.
        return v.last_rows(0, values.size());
    }
};

// The vector's own == would call two unknown rows different, so the elements are compared one by
// one with same_value.
bool same_values(const std::vector<double> &a, const std::vector<double> &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!same_value(a[i], b[i])) return false;
    }
    return true;
}

// Turns the rows into text for a failure message, so the actual values appear beside the failed
// comparison.
std::string show(const std::vector<double> &v) {
    std::string s;
    for (double x : v) s += std::to_string(x) + " ";
    return s;
}

// A counter that wraps at 32 and at 64 bits, through a full sequence.
TEST_F(PdpTest, CounterWrapsAt32And64Bits) {
    std::string p = one_ds("COUNTER");
    // For the step to "5" the difference is -4294967285, and adding 2^32 gives 11. For the step to
    // "2048" adding 2^32 still leaves a negative number, so the counter is taken as 64 bits wide
    // and the result is 4096. Each increase is then divided by the 300 seconds of the step.
    auto rows = pdps(p, {"4294964296",            // 2^32 - 3000: no previous reading
                         "4294967290",            // 2^32 - 6: +2994
                         "5",                     // wrapped at 32 bits: +11
                         "18446744073709549568",  // 2^64 - 2048: as a 32-bit wrap still negative
                         "2048",                  // wrapped at 64 bits: +4096
                         "3048"});
    // The jump up to 2^64 - 2048 is an ordinary (huge) increase.
    double big = 18446744073709549568.0 - 5.0;
    std::vector<double> expected = {NaN,       2994.0 / 300, 11.0 / 300,
                                    big / 300, 4096.0 / 300, 1000.0 / 300};
    EXPECT_PRED2(same_values, rows, expected) << show(rows);
}

TEST_F(PdpTest, DeriveTakesSignedDifferences) {
    // The step from 10 to -5 mixes signs, and the exact subtraction gives no result for that, so
    // the row is unknown. From -5 on the signs agree and falling values give negative rates,
    // unlike a counter, which would treat them as a wrap.
    EXPECT_PRED2(same_values, pdps(one_ds("DERIVE"), {"10", "-5", "-10", "-5", "-12"}),
                 (std::vector<double>{NaN, NaN, -5.0 / 300, 5.0 / 300, -7.0 / 300}));
}

TEST_F(PdpTest, CounterOfThirtyDigitsIsExactThirtyOneIsUnknown) {
    // last_ds keeps 29 characters, so the 30-digit value follows a 29-digit one.
    auto rows =
        pdps(one_ds("COUNTER"), {"99999999999999999999999999400", "100000000000000000000000000000",
                                 "1000000000000000000000000000600"});
    // The difference of the first two values is 600, hence a rate of 2 over 300 seconds. The third
    // value has 31 digits, one more than the subtraction accepts.
    EXPECT_PRED2(same_values, rows, (std::vector<double>{NaN, 2.0, NaN}));
}

TEST_F(PdpTest, CounterNeedsAKnownPreviousReading) {
    std::string p = one_ds("COUNTER");
    // A rate needs two known neighbours, so one "U" costs two rows: its own and that of 700, which
    // has nothing to be subtracted from. From 700 to 1000 the rate is 300 / 300 = 1 again.
    auto rows = pdps(p, {"100", "400", "U", "700", "1000"});
    EXPECT_PRED2(same_values, rows, (std::vector<double>{NaN, 1.0, NaN, NaN, 1.0}));
    // After a gap longer than the heartbeat the next rate is unknown too.
    std::string msg;
    // The reading at T + 2400 comes 900 seconds after the last one, beyond the heartbeat of 600,
    // so the three steps in between are unknown. Its text still serves as the base for the next
    // reading: (1600 - 1300) / 300 = 1.
    ASSERT_EQ(update_db(p, {at(T + 1500 + 900, "1300"), at(T + 2700, "1600")}, nullptr, &msg), 0)
        << msg;
    db_view v(p);
    EXPECT_PRED2(same_values, v.last_rows(0, 4), (std::vector<double>{NaN, NaN, NaN, 1.0}));
}

TEST_F(PdpTest, GaugeAndAbsoluteReadings) {
    // A gauge is stored as read, and a word beginning with "U" counts as unknown.
    EXPECT_PRED2(same_values, pdps(one_ds("GAUGE"), {"1e3", "Unknown", "-2.5"}),
                 (std::vector<double>{1000, NaN, -2.5}));
    // The next file is built at the same path, so the gauge file is removed first. An absolute
    // reading is the amount since the last one, so 300 and 600 over 300 seconds give 1 and 2.
    std::remove(db_path().c_str());
    EXPECT_PRED2(same_values, pdps(one_ds("ABSOLUTE"), {"300", "600", "U"}),
                 (std::vector<double>{1, 2, NaN}));
}

TEST_F(PdpTest, RatesOutsideTheLimitsAreUnknown) {
    // The limits belong to the allowed range: 10 and 0 are kept, 11 and -1 become unknown.
    EXPECT_PRED2(same_values, pdps(one_ds("GAUGE", "0:10"), {"5", "11", "-1", "10", "0"}),
                 (std::vector<double>{5, NaN, NaN, 10, 0}));
}

// Previous reading 100 s into a step, the next 310 s later: 200 s fall
// into the step that ends, 110 s start the next one.
TEST_F(PdpTest, ReadingSplitsAtTheStepBoundary) {
    std::string p = one_ds("GAUGE");
    ASSERT_EQ(update_db(p, {at(T + 100, "2")}), 0);
    {
        db_view v(p);
        // The running sum is the rate times the seconds it covers: 2 * 100 = 200.
        EXPECT_EQ(v.pdp(0).scratch[ZYL_PDP_VALUE].as_value, 200);
        EXPECT_EQ(v.pdp(0).scratch[ZYL_PDP_UNKNOWN_SEC].as_count, 0u);
    }
    uint64_t elapsed = 0, processed = 0;
    double pre_i = 0, post_i = 0;
    {
        db_view v(p);
        // The new time is T + 410 and the interval 310 seconds. The step boundary at T + 300
        // divides it into 200 before and 110 after, and the last processed step number is that of
        // the previous reading, T / 300 = 3999996.
        elapsed =
            zyl::calculate_elapsed_steps(&v.db(), T + 410, 0, 310, &pre_i, &post_i, &processed);
    }
    EXPECT_EQ(elapsed, 1u);
    EXPECT_EQ(pre_i, 200);
    EXPECT_EQ(post_i, 110);
    EXPECT_EQ(processed, static_cast<uint64_t>(T / 300));
    ASSERT_EQ(update_db(p, {at(T + 410, "2")}), 0);
    db_view v(p);
    // The ended step holds 200 from before plus 2 * 200 from this reading, and 600 / 300 = 2. The
    // new step begins with 2 * 110 = 220.
    EXPECT_EQ(v.value(0, v.cur_row(0), 0), 2);
    EXPECT_EQ(v.pdp(0).scratch[ZYL_PDP_VALUE].as_value, 220);
    EXPECT_EQ(v.pdp(0).scratch[ZYL_PDP_UNKNOWN_SEC].as_count, 0u);
}

TEST_F(PdpTest, MoreThanHalfAStepUnknownMakesThePdpUnknown) {
    // Exactly half of the step, 150 of 300 seconds, may be unknown and the value is still averaged
    // over the known part: 5 * 150 / 150 = 5. One second more makes the step unknown.
    for (int unknown : {150, 151}) {
        std::string p = one_ds("GAUGE");
        ASSERT_EQ(update_db(p, {at(T + unknown, "U"), at(T + 300, "5")}), 0);
        db_view v(p);
        double row = v.value(0, v.cur_row(0), 0);
        if (unknown == 150) {
            EXPECT_EQ(row, 5);
        } else {
            EXPECT_TRUE(std::isnan(row)) << row;
        }
        std::remove(p.c_str());
    }
}

TEST_F(PdpTest, GapLongerThanHeartbeatIsUnknownEverywhere) {
    std::string p = one_ds("COUNTER");
    ASSERT_EQ(update_db(p, {at(T + 300, "100"), at(T + 600, "400"), at(T + 2600, "900")}), 0);
    db_view v(p);
    // The seven rows end at T + 600 to T + 2400. The first has the rate (400 - 100) / 300 = 1, and
    // the other six lie in the 2000-second gap. The new reading is remembered as the last one
    // although it produced no rate.
    EXPECT_PRED2(same_values, v.last_rows(0, 7),
                 (std::vector<double>{1, NaN, NaN, NaN, NaN, NaN, NaN}));
    EXPECT_STREQ(v.pdp(0).last_ds, "900");
    // The step holding the new reading has 200 s of unknown time so far.
    EXPECT_EQ(v.pdp(0).scratch[ZYL_PDP_UNKNOWN_SEC].as_count, 200u);
}

TEST_F(PdpTest, LastDsKeepsTwentyNineCharacters) {
    std::string p = one_ds("GAUGE");
    std::string long_value = "1.00000000000000000000000000000000000001";
    ASSERT_EQ(update_db(p, {at(T + 10, long_value)}), 0);
    db_view v(p);
    EXPECT_EQ(std::string(v.pdp(0).last_ds), long_value.substr(0, 29));
    // The field holds 29 characters and a terminator, so index 29 must be the NUL that ends the
    // shortened text.
    EXPECT_EQ(v.pdp(0).last_ds[29], '\0');
}

// ---------------------------------------------------------------------------
// Consolidation.

class CdpTest : public UpdateTest {};

TEST_F(CdpTest, RowValueByConsolidationFunction) {
    // Each row takes three steps and may have at most half of them unknown, that is 1.5. One
    // unknown step is tolerated and the average is taken over the others, (1 + 3) / 2 = 2, while
    // two make the row unknown. LAST takes the final step, so an unknown one there gives NaN even
    // though 4 and 7 were known.
    struct {
        const char *cf;
        std::vector<std::string> pdps;
        double expected;
    } cases[] = {
        {"AVERAGE", {"1", "2", "3"}, 2},   {"AVERAGE", {"1", "U", "3"}, 2},
        {"AVERAGE", {"1", "U", "U"}, NaN}, {"MAX", {"U", "5", "3"}, 5},
        {"MIN", {"4", "U", "2"}, 2},       {"LAST", {"4", "7", "U"}, NaN},
        {"LAST", {"4", "U", "7"}, 7},      {"MIN", {"U", "U", "U"}, NaN},
    };
    for (const auto &c : cases) {
        std::string p = db_path();
        std::string rra = std::string("RRA:") + c.cf + ":0.5:3:10";
        create_db(p, 300, T, {"DS:v:GAUGE:600:U:U", rra.c_str()});
        std::vector<std::string> readings;
        for (size_t i = 0; i < c.pdps.size(); ++i)
            readings.push_back(at(T + 300 * (i + 1), c.pdps[i]));
        // T is a multiple of 900, so the three readings complete exactly one row, and the current
        // row is the one to look at.
        ASSERT_EQ(update_db(p, readings), 0);
        {
            db_view v(p);
            EXPECT_PRED2(same_value, v.value(0, v.cur_row(0), 0), c.expected) << c.cf;
        }
        // The next case creates its own archive at the same path.
        std::remove(p.c_str());
    }
}

// A reading that crosses 7 steps with 2 PDPs missing from the current row
// of a 3-PDP archive: it completes that row and one more, and carries 2
// PDPs into the row after.
TEST_F(CdpTest, LongReadingCompletesRowsAndCarriesTheRest) {
    std::string p = db_path();
    // The heartbeat is 3000 so that the interval of 2100 seconds below counts as known.
    create_db(p, 300, T, {"DS:v:GAUGE:3000:U:U", "RRA:AVERAGE:0.5:3:10"});
    ASSERT_EQ(update_db(p, {at(T + 300, "3")}), 0);
    uint64_t start_row;
    {
        // The starting row is read and not assumed, and the later position is checked relative to
        // it, modulo the 10 rows.
        db_view v(p);
        start_row = v.cur_row(0);
    }
    ASSERT_EQ(update_db(p, {at(T + 2400, "6")}), 0);
    {
        db_view v(p);
        EXPECT_EQ(v.cur_row(0), (start_row + 2) % 10);
        // The open row holds one step of 3 and gets two of 6: (3 + 12) / 3 = 5. The row after it
        // consists of three steps of 6. Two of the seven steps remain, which leaves the sum 2 * 6
        // = 12 in the scratch area.
        EXPECT_EQ(v.last_rows(0, 2), (std::vector<double>{(3.0 + 2 * 6.0) / 3, 6.0}));
        EXPECT_EQ(v.cdp(0, 0).scratch[ZYL_CDP_VALUE].as_value, 12.0);
        EXPECT_EQ(v.cdp(0, 0).scratch[ZYL_CDP_UNKNOWN_DATAPOINTS].as_count, 0u);
    }
    ASSERT_EQ(update_db(p, {at(T + 2700, "9")}), 0);
    db_view v(p);
    // The carried sum must survive closing and reopening the file: with the step of 9 it completes
    // the row as 21 / 3 = 7.
    EXPECT_EQ(v.value(0, v.cur_row(0), 0), (12.0 + 9.0) / 3);
}

TEST(UpdateCdp, CarryOverAndUnknownCounts) {
    // P = NaN completing a row: its steps count as unknown first.
    param_cell_t s[ZYL_MAX_PARAMS] = {};
    s[ZYL_CDP_VALUE].as_value = 4;
    s[ZYL_CDP_UNKNOWN_DATAPOINTS].as_count = 0;
    // The numbers match the long reading above: seven steps, of which two finish the open row,
    // with three steps per row. (7 - 2) % 3 = 2 steps are carried over and, being unknown, they
    // are counted as such while the carried sum restarts at 0.
    zyl::update_cdp(s, CF_AVERAGE, NaN, 2, 7, 2, 3, 0.5);
    EXPECT_TRUE(std::isnan(s[ZYL_CDP_PRIMARY_VALUE].as_value));  // 2 unknown of 3 > 1.5
    EXPECT_TRUE(std::isnan(s[ZYL_CDP_SECONDARY_VALUE].as_value));
    EXPECT_EQ(s[ZYL_CDP_VALUE].as_value, 0);
    EXPECT_EQ(s[ZYL_CDP_UNKNOWN_DATAPOINTS].as_count, 2u);
    // The steps left after whole rows decide the result. (5 - 1) % 3 = 1 is left, so the value 5
    // is carried. With (4 - 1) % 3 = 0 nothing is left, and the carry is the neutral start:
    // infinity for a minimum, minus infinity for a maximum.
    EXPECT_EQ(zyl::initialize_carry_over(5, CF_MINIMUM, 5, 1, 3), 5);
    EXPECT_EQ(zyl::initialize_carry_over(5, CF_MINIMUM, 4, 1, 3),
              std::numeric_limits<double>::infinity());
    EXPECT_EQ(zyl::initialize_carry_over(5, CF_MAXIMUM, 4, 1, 3),
              -std::numeric_limits<double>::infinity());
    EXPECT_EQ(zyl::initialize_carry_over(5, CF_AVERAGE, 6, 2, 3), 5);
    // For an average an unknown sum restarts from the new steps, 3 * 2 = 6. A minimum and a
    // maximum just compare the old value with the new one.
    EXPECT_EQ(zyl::calculate_cdp_val(NaN, 2, 3, CF_AVERAGE), 6);
    EXPECT_EQ(zyl::calculate_cdp_val(4, 2, 3, CF_MINIMUM), 2);
    EXPECT_EQ(zyl::calculate_cdp_val(4, 2, 3, CF_MAXIMUM), 4);
}

TEST_F(CdpTest, OnePdpPerRowWritesEveryStepCrossed) {
    // Five steps exceed the three rows of the LAST archive, so one of the passes also drives a
    // ring past its own length in the same update.
    for (int steps : {1, 2, 5}) {
        std::string p = db_path();
        create_db(p, 300, T, {"DS:v:GAUGE:3000:U:U", "RRA:AVERAGE:0.5:1:10", "RRA:LAST:0.5:1:3"});
        uint64_t before;
        {
            db_view v(p);
            before = v.cur_row(0);
        }
        ASSERT_EQ(update_db(p, {at(T + 300 * steps, "4")}), 0);
        db_view v(p);
        EXPECT_EQ(v.cur_row(0), (before + steps) % 10);
        EXPECT_EQ(v.last_rows(0, steps), std::vector<double>(steps, 4.0)) << steps;
        std::remove(p.c_str());
    }
}

TEST_F(CdpTest, RingWrapsToRowZero) {
    std::string p = db_path();
    create_db(p, 300, T, {"DS:a:GAUGE:600:U:U", "DS:b:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:4"});
    {
        db_view v(p, ZYL_OPEN_READWRITE);
        // The pointer names the row written last. Placing it on row 3 of 4 makes the next write
        // wrap round to row 0.
        v.cur_row(0) = 3;
    }
    ASSERT_EQ(update_db(p, {at(T + 300, "1:2")}), 0);
    db_view v(p);
    EXPECT_EQ(v.cur_row(0), 0u);
    EXPECT_EQ(v.value(0, 0, 0), 1);
    EXPECT_EQ(v.value(0, 0, 1), 2);
}

// A gap many times the ring's length leaves the same file as writing every
// row would: every row holds the last PDP, the pointer moved by the gap.
TEST_F(CdpTest, GapLongerThanTheRing) {
    std::string p = db_path();
    // The gap is 60000 seconds, so the heartbeat of 100000 keeps it known and the rows can be
    // expected to hold 3 and not NaN.
    create_db(p, 60, T, {"DS:v:GAUGE:100000:U:U", "RRA:LAST:0.5:1:7", "RRA:AVERAGE:0.5:2:5"});
    uint64_t before0, before1;
    {
        db_view v(p);
        before0 = v.cur_row(0);
        before1 = v.cur_row(1);
    }
    ASSERT_EQ(update_db(p, {at(T + 60 * 1000, "3")}), 0);
    db_view v(p);
    // One row per step moves the pointer by 1000, and two steps per row move it by 500. In the
    // ring of 5 rows that ends where it began, since 500 % 5 = 0.
    EXPECT_EQ(v.cur_row(0), (before0 + 1000) % 7);
    EXPECT_EQ(v.cur_row(1), (before1 + 500) % 5);
    for (uint64_t r = 0; r < 7; ++r) EXPECT_EQ(v.value(0, r, 0), 3);
    for (uint64_t r = 0; r < 5; ++r) EXPECT_EQ(v.value(1, r, 0), 3);
}

TEST_F(CdpTest, VerboseResultsNameEveryValueWritten) {
    std::string p = db_path();
    create_db(p, 300, T, {"DS:a:GAUGE:3000:U:U", "DS:b:GAUGE:3000:U:U", "RRA:AVERAGE:0.5:1:10"});
    const time_t t_end = T + 900;  // a multiple of 300
    // The reading is 100 seconds past t_end. Three steps are completed, at t_end - 600, t_end -
    // 300 and t_end, and the last 100 seconds give no entry.
    std::vector<std::string> args = {"updatev", p, at(t_end + 100, "1:2")};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    zyl_clear_error();
    zyl_info_t *list = zyl_update_v(3, argv.data());
    ASSERT_NE(list, nullptr) << zyl_get_error();
    // The first node holds the status and the written values follow it, so the loop below starts
    // at the second node.
    EXPECT_STREQ(list->key, "return_value");
    EXPECT_EQ(list->type, INFO_INT);
    EXPECT_EQ(list->value.as_int, 0);
    std::vector<std::string> keys;
    for (zyl_info_t *n = list->next; n != nullptr; n = n->next) {
        keys.push_back(n->key);
        EXPECT_EQ(n->type, INFO_VALUE);
        // The key has already been added, so the count runs from 1: odd entries belong to a with
        // value 1, even ones to b with value 2.
        EXPECT_EQ(n->value.as_value, keys.size() % 2 == 1 ? 1 : 2);
    }
    auto key = [](time_t t, const char *ds) {
        // The number after the function name is the count of steps per row, which is 1 for this
        // archive.
        return "[" + std::to_string(t) + "]RRA[AVERAGE][1]DS[" + ds + "]";
    };
    // The order is part of what is checked: rows from oldest to newest, and within a row the data
    // sources in definition order.
    EXPECT_EQ(keys, (std::vector<std::string>{key(t_end - 600, "a"), key(t_end - 600, "b"),
                                              key(t_end - 300, "a"), key(t_end - 300, "b"),
                                              key(t_end, "a"), key(t_end, "b")}));
    zyl_info_free(list);

    // A failing verbose update still returns the list, with status -1.
    std::vector<std::string> bad = {"updatev", p, at(T, "1:2")};
    std::vector<char *> bargv;
    for (auto &a : bad) bargv.push_back(a.data());
    zyl_clear_error();
    list = zyl_update_v(3, bargv.data());
    // The time T is older than the last update, so nothing is written and the list consists of the
    // status node alone. The caller has to free it in this case too.
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->value.as_int, -1);
    EXPECT_EQ(list->next, nullptr);
    EXPECT_NE(std::string(zyl_get_error()), "");
    zyl_info_free(list);
    zyl_clear_error();
}

TEST_F(CdpTest, SeasonalArchiveIsNotWrittenAcrossSeveralSteps) {
    std::string p = db_path();
    create_db(p, 300, T, {"DS:v:GAUGE:3000:U:U", "RRA:HWPREDICT:20:0.5:0.5:5"});
    ASSERT_EQ(update_db(p, {at(T + 300, "1")}), 0);
    std::vector<double> seasonal_before;
    uint64_t row_before;
    {
        db_view v(p);
        // The single HWPREDICT definition yields five archives, and the seasonal one must be at
        // index 1 for the accesses below to mean what they say.
        ASSERT_EQ(v.rra_count(), 5u);
        ASSERT_STREQ(v.rra(1).cf, "SEASONAL");
        row_before = v.cur_row(1);
        for (uint64_t r = 0; r < 5; ++r) seasonal_before.push_back(v.value(1, r, 0));
    }
    {
        // Give the rows known values, so a write would show.
        db_view v(p, ZYL_OPEN_READWRITE);
        for (uint64_t r = 0; r < 5; ++r) v.row_ptr(1, r)[0] = 10.0 + static_cast<double>(r);
    }
    // From T + 300 to T + 900 two steps are crossed in one reading. The seasonal ring must move
    // its pointer by two but leave the five planted values as they are.
    ASSERT_EQ(update_db(p, {at(T + 900, "2")}), 0);
    db_view v(p);
    EXPECT_EQ(v.cur_row(1), (row_before + 2) % 5);
    for (uint64_t r = 0; r < 5; ++r) EXPECT_EQ(v.value(1, r, 0), 10.0 + static_cast<double>(r));
}

// ---------------------------------------------------------------------------
// Locking and failure points.

// Holds an exclusive lock on the file in a child process until released.
class lock_holder {
public:
    // A child process is needed because these record locks belong to a process: a second lock by
    // the test itself would not conflict. One pipe tells the parent that the lock is held, the
    // other tells the child when to let go.
    explicit lock_holder(const std::string &p) {
        int ready[2];
        if (pipe(ready) != 0 || pipe(release_) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            // The child must close its own copy of the write end. Otherwise its read below would
            // never see the end of the pipe when the parent closes the other copy.
            close(release_[1]);
            close(ready[0]);
            int fd = open(p.c_str(), O_RDWR | O_CLOEXEC);
            // The zeroed start and length, with SEEK_SET, make the lock cover the whole file.
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            // F_SETLK returns at once when the lock can't be had, so the child reports 'n' and
            // does not hang.
            char c = fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
            (void)!write(ready[1], &c, 1);
            (void)!read(release_[0], &c, 1);
            // _exit leaves without running the exit handlers or flushing the buffers that the
            // child inherited from the test program.
            _exit(0);
        }
        close(ready[1]);
        char c = 0;
        // This read blocks until the child has answered, so the lock is known to be in place when
        // the constructor returns.
        EXPECT_EQ(read(ready[0], &c, 1), 1);
        EXPECT_EQ(c, 'y');
        close(ready[0]);
        close(release_[0]);
    }
    // Closing the write end makes the child's read return, the child exits, and its lock goes with
    // it. Waiting for it means that the lock is gone when the destructor returns.
    ~lock_holder() {
        close(release_[1]);
        int status = 0;
        if (pid_ > 0) waitpid(pid_, &status, 0);
    }

private:
    // The start value of -1 keeps the destructor from waiting for a child when a pipe could not be
    // made and fork was not reached.
    pid_t pid_ = -1;
    int release_[2] = {-1, -1};
};

TEST_F(UpdateTest, SecondWriterFailsAtOnce) {
    std::string p = two_gauges();
    ASSERT_EQ(update_db(p, {at(T + 300, "1:2")}), 0);
    const std::string good = read_file(p);
    {
        lock_holder holder(p);
        std::string msg;
        EXPECT_EQ(update_db(p, {at(T + 600, "3:4")}, nullptr, &msg), -1);
        EXPECT_EQ(msg, "could not lock ZYL");
        EXPECT_TRUE(read_file(p) == good);
    }
    // The same reading that was refused is accepted now, so the lock was the sole cause of the
    // refusal and the failed attempt left no lock of its own.
    EXPECT_EQ(update_db(p, {at(T + 600, "3:4")}), 0);
}

// Every failure point of the system-call table during an update: -1, a
// message, nothing left open, and the file as it was unless the failure
// came after the reading was applied (the final write-back or close).
TEST_F(UpdateTest, EveryFailurePointIsClean) {
    std::string p = db_path();
    create_db(p, 300, T,
              {"DS:a:GAUGE:600:U:U", "DS:s:COMPUTE:a,2,*", "RRA:AVERAGE:0.5:1:10",
               "RRA:HWPREDICT:20:0.5:0.5:5"});
    ASSERT_EQ(update_db(p, {at(T + 300, "1")}), 0);
    const std::string good = read_file(p);
    // Each pass moves the injected failure one point further. The loop ends with the first pass in
    // which nothing was made to fail, which means that fail_at has gone beyond the last point of
    // the update.
    for (int fail_at = 1;; ++fail_at) {
        // Stops the loop if the injector keeps reporting a failure, which would otherwise never
        // end.
        ASSERT_LT(fail_at, 200);
        // A failure near the end can leave the readings applied, so each pass starts from the
        // saved bytes again.
        zyl::test::write_file(p, good);
        int rc;
        std::string msg;
        int fds, maps;
        bool failed;
        {
            // The injector lives in this block alone, so restoring and reading the file around it
            // use working calls. Its counts are taken before it is destroyed.
            zyl::test::fault_injector inject(fail_at);
            rc = update_db(p, {at(T + 600, "2"), at(T + 900, "3")}, nullptr, &msg);
            fds = inject.open_fds();
            maps = inject.live_mappings();
            failed = inject.failed();
        }
        EXPECT_EQ(fds, 0) << fail_at;
        EXPECT_EQ(maps, 0) << fail_at;
        if (!failed) {
            EXPECT_EQ(rc, 0) << msg;
            break;
        }
        EXPECT_EQ(rc, -1) << fail_at;
        EXPECT_NE(msg, "") << fail_at;
        // These three message beginnings mark failures of the write-back or the close, which come
        // after the data was changed in memory. For them the file may hold the new readings, so
        // its content isn't compared.
        bool at_close = msg.rfind("msync", 0) == 0 || msg.rfind("munmap", 0) == 0 ||
                        msg.rfind("closing", 0) == 0;
        if (!at_close) {
            EXPECT_TRUE(read_file(p) == good) << fail_at << ": " << msg;
        }
    }
}

// Out of memory while the verbose list grows: the update fails with a
// message instead of returning a silently shortened list.
TEST_F(UpdateTest, VerboseListOutOfMemoryIsReported) {
    std::string p = two_gauges();
    // The reading crosses two steps with two data sources, so the list has to take four values
    // besides its status node.
    std::vector<std::string> args = {"updatev", p, at(T + 600, "1:2")};
    bool saw_lost_results = false;
    for (int fail_at = 1;; ++fail_at) {
        ASSERT_LT(fail_at, 200);
        // The file is made anew in each pass because a failure while recording leaves the reading
        // applied, and the same time would then be refused.
        std::remove(p.c_str());
        create_db(p, 300, T, {"DS:a:GAUGE:600:U:U", "DS:b:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10"});
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        zyl_info_t *list;
        bool failed;
        zyl_clear_error();
        {
            zyl::test::fault_injector inject(fail_at);
            list = zyl_update_v(3, argv.data());
            failed = inject.failed();
        }
        // The message is read after the injector is gone and copied before the error text is
        // cleared.
        std::string msg = zyl_get_error();
        zyl_clear_error();
        if (!failed) {
            ASSERT_NE(list, nullptr);
            EXPECT_EQ(list->value.as_int, 0);
            zyl_info_free(list);
            break;
        }
        // A failure before the list exists gives a null pointer, a later one a list with status
        // -1. Both are accepted, provided that there is a message.
        if (list != nullptr) {
            EXPECT_EQ(list->value.as_int, -1) << fail_at;
            zyl_info_free(list);
        }
        EXPECT_NE(msg, "") << fail_at;
        if (msg.find("out of memory while recording") != std::string::npos) {
            saw_lost_results = true;
            db_view v(p);
            // The results are lost but not the update: the file already carries the time of the
            // new reading, so a caller must not take status -1 to mean that nothing was written.
            EXPECT_EQ(v.db().live_head->last_up, T + 600);  // the reading was applied
        }
    }
    // Without this flag the test could pass although no failure point ever hit the growing list.
    EXPECT_TRUE(saw_lost_results);
}

}  // namespace
