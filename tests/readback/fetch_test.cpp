// Fetch: which archive answers a range, how the range is rounded and
// stamped, rows the archive does not hold, a ring that wraps, every refusal
// with its message (bad arguments, absurd ranges, damaged headers), failing
// system calls, the daemon flush, and the table zyltool prints.
#include "readback/fetch.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/fault_injection.h"
#include "support/test_util.h"
#include "zyl.h"

namespace {

using zyl::test::run;

// A newest-row time that is a multiple of every span below, plus 150 s.
constexpr int64_t last_up = 1700002800 + 150;

// Sets last_up and each archive's cur_row, then gives the row stamped t of
// archive a the value value(a, t, d) for data source d.
void fill(const std::string &path, int64_t last, const std::vector<uint64_t> &cur_rows,
          const std::function<double(size_t, int64_t, size_t)> &value) {
    // The test writes through the library's own open file: the pointers in db reach the header, so
    // setting last_up and cur_row here changes what a later fetch reads.
    zyl_t db;
    zyl_init(&db);
    zyl_file_t *f = zyl_open(path.c_str(), &db, ZYL_OPEN_READWRITE);
    // ASSERT returns from this void function at once, so a failed open leaves the file as it was
    // and the caller carries on.
    ASSERT_NE(f, nullptr) << zyl_get_error();
    db.live_head->last_up = last;
    const uint64_t d = db.stat_head->ds_count;
    // Rows start right after the header, archive after archive, and offset moves on by each
    // archive's whole size of rows x d x 8 bytes, one 8-byte double per data source.
    uint64_t offset = f->header_length;
    for (uint64_t a = 0; a < db.stat_head->rra_count; ++a) {
        const uint64_t rows = db.rra_def[a].rows;
        const uint64_t cur = cur_rows.at(a);
        db.rra_ptr[a].cur_row = cur;
        const int64_t span = static_cast<int64_t>(db.rra_def[a].pdp_per_row * db.stat_head->step);
        // The newest row ends at the last multiple of the archive's span that is not after last.
        // With last_up 1700002950, spans of 300, 1200 and 3600 s all give 1700002800.
        const int64_t newest = last - last % span;
        for (uint64_t age = 0; age < rows; ++age) {
            // Walks backwards from cur_row. Adding rows first keeps the unsigned subtraction from
            // going below zero: with cur 3, 12 rows and age 4 the index is (3 + 12 - 4) % 12 = 11.
            const uint64_t idx = (cur + rows - age) % rows;
            std::vector<double> row(d);
            for (uint64_t i = 0; i < d; ++i)
                row[i] = value(a, newest - static_cast<int64_t>(age) * span, i);
            zyl_seek(f, static_cast<int64_t>(offset + idx * d * 8), SEEK_SET);
            ASSERT_EQ(zyl_write(f, row.data(), d * 8), static_cast<long>(d * 8));
        }
        offset += rows * d * 8;
    }
    ASSERT_EQ(zyl_close(f), 0);
    zyl_free(&db);
}

// The value every test database holds: archive, time and data source show.
double stored(size_t a, int64_t t, size_t d) {
    // The 1e6 step keeps archives apart, the division makes neighbouring 300 s rows differ by 5,
    // and 0.5 separates data sources. Archive 1 at 1700002800, source 0, gives 1000000 + 46.67.
    // The tests compare with exact equality, which works because the same expression yields both
    // the written and the expected double.
    return static_cast<double>(a) * 1e6 + static_cast<double>(t - 1700000000) / 60.0 +
           static_cast<double>(d) * 0.5;
}

// One call's complete outcome, copied out of the library's buffers. rc starts at -1 and the rest
// is filled only on success, apart from the error text; data is row after row, ds_count values
// each.
struct fetched {
    int rc = -1;
    std::string error;
    time_t start = 0, end = 0;
    unsigned long step = 0, ds_count = 0;
    std::vector<std::string> names;
    std::vector<double> data;
};

// Runs the command form of fetch as zyltool would, with the command name as argv[0]. The arguments
// are taken by value because zyl_fetch wants writable char pointers, which must stay valid until
// it returns.
fetched fetch(std::vector<std::string> args) {
    args.insert(args.begin(), "fetch");
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    fetched r;
    char **names = nullptr;
    zyl_value_t *data = nullptr;
    // Without this, a message left by an earlier call could pass for this call's error.
    zyl_clear_error();
    r.rc = zyl_fetch(static_cast<int>(argv.size()), argv.data(), &r.start, &r.end, &r.step,
                     &r.ds_count, &names, &data);
    r.error = zyl_get_error();
    if (r.rc == 0) {
        // On success the caller owns each name, the array of names and the data, so all three are
        // released here after copying. After a failure nothing is touched.
        for (unsigned long i = 0; i < r.ds_count; ++i) {
            r.names.push_back(names[i]);
            std::free(names[i]);
        }
        std::free(names);
        // The range excludes its start and includes its end, so the row count is the plain
        // quotient: (1700003100 - 1699999800) / 300 = 11.
        const unsigned long rows = static_cast<unsigned long>(r.end - r.start) / r.step;
        r.data.assign(data, data + rows * r.ds_count);
        std::free(data);
    }
    return r;
}

std::string num(int64_t v) { return std::to_string(v); }

// Shared fixture: make() builds a database of known values and expect_rows() checks a fetch
// against the same formula, so a test only has to state the archive and the stamps it holds.
class FetchTest : public zyl::test::temp_dir_test {
protected:
    // Archives: 0 AVERAGE 300 s x 12, 1 AVERAGE 1200 s x 10, 2 MAX 300 s
    // x 12, 3 AVERAGE 3600 s x 5.
    std::string make(const std::vector<uint64_t> &cur_rows = {3, 9, 0, 4}) {
        const std::string p = path("db.zyl");
        const char *defs[] = {"DS:a:GAUGE:600:U:U",   "DS:b:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:12",
                              "RRA:AVERAGE:0.5:4:10", "RRA:MAX:0.5:1:12",   "RRA:AVERAGE:0.5:12:5"};
        zyl_clear_error();
        // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
        // function that returns a string. The rows are then written directly by fill(), not
        // through updates, so every ring position can be set at will.
        EXPECT_EQ(zyl_create_r(p.c_str(), 300, 1699990000, 6, defs), 0) << zyl_get_error();
        fill(p, last_up, cur_rows, stored);
        return p;
    }

    // Every row k (1-based) at start + k step: the stored value of archive a
    // when it holds that stamp, NaN otherwise.
    static void expect_rows(const fetched &r, size_t a, int64_t oldest, int64_t newest) {
        // Stops here on a failed fetch: step would still be 0 and the division below would fault.
        ASSERT_EQ(r.rc, 0) << r.error;
        const uint64_t rows = static_cast<uint64_t>(r.end - r.start) / r.step;
        // The factor 2 is the number of data sources make() defines; a database with another count
        // needs its own loop.
        ASSERT_EQ(r.data.size(), rows * 2);
        for (uint64_t k = 1; k <= rows; ++k) {
            const int64_t t = r.start + static_cast<int64_t>(k * r.step);
            // NaN never compares equal, so rows outside the archive need isnan, while held rows
            // are compared bit for bit in value.
            for (size_t d = 0; d < 2; ++d) {
                const double v = r.data[(k - 1) * 2 + d];
                if (t >= oldest && t <= newest) {
                    EXPECT_EQ(v, stored(a, t, d)) << "t " << t;
                } else {
                    EXPECT_TRUE(std::isnan(v)) << "t " << t << " holds " << v;
                }
            }
        }
    }
};

// The range becomes 11 rows stamped 1700000100 to 1700003100. The first stamp is start + step, not
// start, and the last row is still in progress at last_up, hence NaN.
TEST_F(FetchTest, RoundsTheRangeAndStampsEachRowWithItsEnd) {
    const std::string f = make();
    // 1699999950 rounds down to 1699999800, 1700002950 up to 1700003100.
    const fetched r = fetch({f, "AVERAGE", "-s", num(last_up - 3000), "-e", num(last_up)});
    ASSERT_EQ(r.rc, 0) << r.error;
    EXPECT_EQ(r.start, 1699999800);
    EXPECT_EQ(r.end, 1700003100);
    EXPECT_EQ(r.step, 300u);
    EXPECT_EQ(r.names, (std::vector<std::string>{"a", "b"}));
    // Archive 0 holds 1699999500 .. 1700002800; the last row is not written yet.
    expect_rows(r, 0, 1700002800 - 11 * 300, 1700002800);
    EXPECT_TRUE(std::isnan(r.data.back()));
}

// Three archives compete for AVERAGE. Their oldest stamps are 1699999500 (300 s), 1699992000 (1200
// s) and 1699988400 (3600 s). Reaching back comes first and the resolution only decides among
// those that do, so asking for 300 s from 10000 s ago still gives 1200 s.
TEST_F(FetchTest, ChoosesTheArchiveThatReachesBackWithTheClosestStep) {
    const std::string f = make();
    struct choice {
        int64_t start_back;  // start = last_up - start_back
        std::string resolution;
        size_t archive;
        unsigned long step;
    };
    // The tie is 750 s: it lies 450 from both 300 and 1200. For 3000 s the distances are 1800 to
    // 1200 and 600 to 3600, so the coarsest wins.
    const std::vector<choice> cases = {
        {3000, "", 0, 300},                               // the finest that reaches back
        {3000, "1200", 1, 1200},                          // closest to the resolution
        {3000, "3000", 3, 3600},  {3000, "750", 0, 300},  // a tie goes to the finer archive
        {10000, "", 1, 1200},                             // archive 0 does not reach back
        {10000, "300", 1, 1200},  {17000, "", 3, 3600},   // only archive 3 reaches back
        {100000, "", 3, 3600},                            // none does: the one reaching furthest
        {100000, "300", 3, 3600},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {f,    "AVERAGE",   "-s", num(last_up - c.start_back),
                                         "-e", num(last_up)};
        // Leaving -r out entirely, rather than passing an empty value, exercises the default
        // choice.
        if (!c.resolution.empty()) args.insert(args.end(), {"-r", c.resolution});
        const fetched r = fetch(args);
        ASSERT_EQ(r.rc, 0) << r.error;
        EXPECT_EQ(r.step, c.step) << c.start_back << " " << c.resolution;
        const int64_t span = static_cast<int64_t>(c.step);
        // Row counts by archive index, in the order make() defines them. The oldest stamp is rows
        // - 1 spans before the newest, as for archive 1: 1700002800 - 9 x 1200 = 1699992000.
        // Checking values as well as the step proves which archive answered, since archives 0 and
        // 2 share a step.
        const int64_t rows[] = {12, 10, 12, 5};
        expect_rows(r, c.archive, 1700002800 - (rows[c.archive] - 1) * span, 1700002800);
    }
}

// The 3600 s resolution would suit AVERAGE archive 3 exactly, yet the function is matched first:
// archive 2 is the one MAX archive, so its 300 s step is used.
TEST_F(FetchTest, OtherConsolidationFunctionsReadTheirOwnArchive) {
    const std::string f = make();
    const fetched r =
        fetch({f, "MAX", "-s", num(last_up - 3000), "-e", num(last_up), "--resolution", "3600"});
    ASSERT_EQ(r.rc, 0) << r.error;
    EXPECT_EQ(r.step, 300u);
    expect_rows(r, 2, 1700002800 - 11 * 300, 1700002800);
}

TEST_F(FetchTest, TheRingPositionDoesNotChangeTheResult) {
    // Regression guard for the copy of a wrapped ring in two runs.
    for (uint64_t cur : {0u, 1u, 6u, 11u}) {
        // The remainders keep each cur_row below its archive's row count of 10 or 5. Position 11
        // is the last index, so archive 0 does not wrap there; 0, 1 and 6 do wrap.
        const std::string f = make({cur, cur % 10, cur, cur % 5});
        // The range rounds to 1699999500 .. 1700004000, 15 rows: 11 come from the archive and the
        // 4 stamped after 1700002800 must be NaN.
        const fetched r =
            fetch({f, "AVERAGE", "-s", num(last_up - 3300), "-e", num(last_up + 1000)});
        expect_rows(r, 0, 1700002800 - 11 * 300, 1700002800);
        // Each pass builds its database under the same name, so the old one is removed first.
        std::remove(f.c_str());
    }
}

// A header longer than the one read that takes most headers whole (12
// data sources, 6 archives: over 9 KiB) is read in two parts; every value
// still lands in its place.
TEST_F(FetchTest, AHeaderLongerThanTheFirstReadGivesTheSameRows) {
    const std::string f = path("wide.zyl");
    std::vector<std::string> defs;
    for (int i = 0; i < 12; ++i) defs.push_back("DS:d" + std::to_string(i) + ":GAUGE:600:U:U");
    for (int a = 0; a < 6; ++a) defs.push_back("RRA:AVERAGE:0.5:" + std::to_string(a + 1) + ":12");
    std::vector<const char *> argv;
    // Pointers are collected only once defs is complete, because a push_back that grows the vector
    // moves the strings and would leave earlier pointers dangling.
    for (const auto &d : defs) argv.push_back(d.c_str());
    ASSERT_EQ(zyl_create_r(f.c_str(), 300, 1699990000, static_cast<int>(argv.size()), argv.data()),
              0)
        << zyl_get_error();
    // Each archive gets a different ring position below its 12 rows, so a header whose second part
    // landed in the wrong place would show up as shifted values.
    fill(f, last_up, {5, 0, 11, 3, 7, 1}, stored);
    const fetched r = fetch({f, "AVERAGE", "-s", num(last_up - 3000), "-e", num(last_up)});
    ASSERT_EQ(r.rc, 0) << r.error;
    ASSERT_EQ(r.ds_count, 12u);
    EXPECT_EQ(r.names.front(), "d0");
    EXPECT_EQ(r.names.back(), "d11");
    const uint64_t rows = static_cast<uint64_t>(r.end - r.start) / r.step;
    ASSERT_EQ(r.data.size(), rows * 12);
    // Same check as expect_rows(), with 12 values per row instead of 2. Archive 0 answers, being
    // the finest that reaches back.
    for (uint64_t k = 1; k <= rows; ++k) {
        const int64_t t = r.start + static_cast<int64_t>(k * r.step);
        for (size_t d = 0; d < 12; ++d) {
            const double v = r.data[(k - 1) * 12 + d];
            if (t >= 1700002800 - 11 * 300 && t <= 1700002800) {
                EXPECT_EQ(v, stored(0, t, d)) << "t " << t << " d " << d;
            } else {
                EXPECT_TRUE(std::isnan(v)) << "t " << t << " holds " << v;
            }
        }
    }
}

// One range ends long before the oldest row and the other starts long after the newest. Neither is
// an error: the fetch succeeds and every value is NaN.
TEST_F(FetchTest, ARangeOutsideTheArchiveIsAllUnknown) {
    const std::string f = make();
    for (const auto &range : std::vector<std::pair<int64_t, int64_t>>{{1600000000, 1600003000},
                                                                      {1800000000, 1800003000}}) {
        const fetched r = fetch({f, "AVERAGE", "-s", num(range.first), "-e", num(range.second)});
        ASSERT_EQ(r.rc, 0) << r.error;
        // Without this an empty result would pass, as the loop below would check nothing.
        ASSERT_FALSE(r.data.empty());
        for (double v : r.data) EXPECT_TRUE(std::isnan(v));
    }
}

TEST_F(FetchTest, DefaultRangeIsTheLastDay) {
    const std::string f = make();
    // Taken before the fetch, so the end, which defaults to the current time and is rounded up,
    // cannot be smaller.
    const time_t before = std::time(nullptr);
    const fetched r = fetch({f, "AVERAGE"});
    ASSERT_EQ(r.rc, 0) << r.error;
    // Every archive reaches back to a day ago (they end long before): the
    // finest serves, all unknown.
    EXPECT_EQ(r.step, 300u);
    EXPECT_GE(r.end, before);
    // Rounding moves each end of the range outwards by less than one 300 s step, so the day can
    // grow by up to two steps but cannot shrink.
    EXPECT_LE(r.end - r.start, 86400 + 2 * 300);
    EXPECT_GE(r.end - r.start, 86400);
    for (double v : r.data) EXPECT_TRUE(std::isnan(v));
}

// Messages are compared whole, so a change of wording in the library must be made here too. The
// cases cover the argument count, options, the resolution, the function, the times and the file.
TEST_F(FetchTest, RefusesBadArgumentsWithTheirMessage) {
    const std::string f = make();
    const std::string usage =
        "Usage: zyltool fetch <file> <CF> [--resolution|-r <seconds>] [--start|-s <time>] "
        "[--end|-e <time>] "
        "[--daemon <addr>]";
    struct bad {
        std::vector<std::string> args;
        std::string message;
    };
    // An unknown function name and a known one without an archive are told apart: AVG is refused
    // by name, LAST because this file has none. Equal start and end are refused as well, since the
    // range would hold no row. The '-300' case also shows that a value starting with a dash is
    // taken as the option's argument.
    const std::vector<bad> cases = {
        {{f}, usage},
        {{f, "AVERAGE", "extra"}, usage},
        {{f, "AVERAGE", "--bogus"}, "unknown option '--bogus'. " + usage},
        {{f, "AVERAGE", "-r"}, "option '-r' requires an argument. " + usage},
        {{f, "AVERAGE", "-r", "0"},
         "the resolution must be a whole number of seconds, at least 1, not '0'"},
        {{f, "AVERAGE", "-r", "5min"},
         "the resolution must be a whole number of seconds, at least 1, not '5min'"},
        {{f, "AVERAGE", "-r", "-300"},
         "the resolution must be a whole number of seconds, at least 1, not '-300'"},
        {{f, "AVG"}, "unknown consolidation function 'AVG'"},
        {{f, "LAST"}, "'" + f + "' has no LAST archive"},
        {{f, "AVERAGE", "-s", "1700003000", "-e", "1700000000"},
         "start (1700003000) should be less than end (1700000000)"},
        {{f, "AVERAGE", "-s", "1700000000", "-e", "1700000000"},
         "start (1700000000) should be less than end (1700000000)"},
        {{f, "AVERAGE", "-s", "garbage"}, "start time: unparsable time: garbage"},
        {{f, "AVERAGE", "-e", "garbage"}, "end time: unparsable time: garbage"},
        {{f, "AVERAGE", "-s", "end-1d", "-e", "start+1h"},
         "the start and end times cannot be specified relative to each other"},
        {{path("missing.zyl"), "AVERAGE"},
         "opening '" + path("missing.zyl") + "': No such file or directory"},
    };
    for (const auto &c : cases) {
        const fetched r = fetch(c.args);
        EXPECT_EQ(r.rc, -1) << c.message;
        EXPECT_EQ(r.error, c.message);
    }
}

TEST_F(FetchTest, AnAbsurdRangeIsRefusedBeforeAnythingIsAllocated) {
    // One-second steps from 1980 on: over a billion rows.
    const std::string p = path("fine.zyl");
    // With a 1 s step no rounding takes place, so the count in the message is exactly the
    // difference of the two times: 1700000000 - 315360001 = 1384639999.
    const char *defs[] = {"DS:a:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10"};
    zyl_clear_error();
    ASSERT_EQ(zyl_create_r(p.c_str(), 1, 1700000000, 2, defs), 0) << zyl_get_error();
    const fetched r = fetch({p, "AVERAGE", "-s", "315360001", "-e", "1700000000"});
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.error,
              "fetching 1384639999 rows of 1 data sources is too much (at most 67108864 values)");

    // Times beyond what the row arithmetic handles, through the inner form.
    zyl::fetch_request req;
    // The inner form takes plain integers, so it can be handed times that the command line's time
    // parser might not let through.
    req.file = p.c_str();
    req.cf = "AVERAGE";
    req.start = 0;
    // Rounding this end up to a multiple of the step would overflow int64_t, so the limits have to
    // be checked before any rounding.
    req.end = INT64_MAX;
    zyl::fetch_result res;
    zyl_clear_error();
    EXPECT_FALSE(zyl::fetch_by_name(req, &res));
    EXPECT_EQ(std::string(zyl_get_error()),
              "the time range from 0 to 9223372036854775807 is out of bounds");
    // The same request is reused without clearing the error, so the new message must replace the
    // previous one.
    req.start = 10;
    req.end = 5;
    EXPECT_FALSE(zyl::fetch_by_name(req, &res));
    EXPECT_EQ(std::string(zyl_get_error()), "start (10) should be less than end (5)");
}

// One damaged header field, written over a good file.
struct damage {
    const char *what;
    // Receives the open database and changes one field in place; closing the file leaves the
    // damage on disk for the fetch to meet.
    std::function<void(zyl_t &)> apply;
    std::string message;  // after "'file' is damaged: "; empty: any message
};

// The fetch below would be served by archive 0, yet damage to rra[1], rra_ptr[2] and ds_def[1] is
// refused too: the whole header is checked, not just the part in use.
TEST_F(FetchTest, DamagedHeadersAreRefusedWithAMessage) {
    // Several cases sit right at a limit: cur_row 12 is the first index past 12 rows. The huge
    // span, 300 x 2^40 x 12 or about 3.96e15 s, still fits in 64 bits, so it is refused by a bound
    // and not by a wrapped product. The function name filled with 'A' has no terminator, so
    // reading it must stop at the field's size.
    const std::vector<damage> cases = {
        {"step 0", [](zyl_t &db) { db.stat_head->step = 0; },
         "step is 0 (at least 1 second is needed)"},
        {"no rows", [](zyl_t &db) { db.rra_def[1].rows = 0; },
         "rra[1].rows is 0 (at least 1 is needed)"},
        {"no points per row", [](zyl_t &db) { db.rra_def[0].pdp_per_row = 0; },
         "rra[0].pdp_per_row is 0 (at least 1 is needed)"},
        {"huge span", [](zyl_t &db) { db.rra_def[0].pdp_per_row = uint64_t{1} << 40; },
         "rra[0] covers more time than a file can hold (step 300 x pdp_per_row 1099511627776 x "
         "rows 12)"},
        {"cur_row past the end", [](zyl_t &db) { db.rra_ptr[2].cur_row = 12; },
         "rra[2].cur_row 12 is not below its 12 rows"},
        {"unknown CF", [](zyl_t &db) { std::memcpy(db.rra_def[0].cf, "BOGUS", 6); },
         "an archive has an unknown consolidation function"},
        {"CF without NUL",
         [](zyl_t &db) { std::memset(db.rra_def[0].cf, 'A', sizeof db.rra_def[0].cf); },
         "an archive has an unknown consolidation function"},
        {"unknown type", [](zyl_t &db) { std::memcpy(db.ds_def[1].type, "GAUGEX", 7); },
         "a data source has an unknown type"},
        {"negative last update", [](zyl_t &db) { db.live_head->last_up = -5; },
         "last_update -5 is not from 0 to 2305843009213693951"},
        {"no data sources", [](zyl_t &db) { db.stat_head->ds_count = 0; },
         "ds_count is 0 (at least one data source is needed)"},
        {"no archives", [](zyl_t &db) { db.stat_head->rra_count = 0; },
         "rra_count is 0 (at least one archive is needed)"},
    };
    for (const auto &c : cases) {
        const std::string f = make();
        {
            zyl_t db;
            zyl_init(&db);
            zyl_file_t *file = zyl_open(f.c_str(), &db, ZYL_OPEN_READWRITE);
            ASSERT_NE(file, nullptr);
            c.apply(db);
            // Closed before the fetch opens the same file, so the two handles do not overlap.
            zyl_close(file);
            zyl_free(&db);
        }
        const fetched r = fetch({f, "AVERAGE", "-s", num(last_up - 3000), "-e", num(last_up)});
        EXPECT_EQ(r.rc, -1) << c.what;
        if (!c.message.empty()) {
            EXPECT_EQ(r.error, "'" + f + "' is damaged: " + c.message) << c.what;
        } else {
            EXPECT_FALSE(r.error.empty()) << c.what;
        }
        std::remove(f.c_str());
    }
}

// Makes the first system call fail, then the second, and so on, until a run ends with no failure
// injected, which means every call the fetch makes has had its turn.
TEST_F(FetchTest, FailingCallsLeaveNothingBehind) {
    const std::string f = make();
    const std::string s = num(last_up - 3000);
    const std::string e = num(last_up);
    for (int n = 1;; ++n) {
        fetched r;
        bool failed = false;
        {
            // The injector lives in this inner block, so the database is built before it and the
            // checks after the block run on real calls. Its counts and failed() must be read
            // before it goes out of scope.
            zyl::test::fault_injector fi(n);
            r = fetch({f, "AVERAGE", "-s", s, "-e", e});
            failed = fi.failed();
            EXPECT_EQ(fi.open_fds(), 0) << "call " << n;
            EXPECT_EQ(fi.live_mappings(), 0) << "call " << n;
        }
        if (!failed) {
            ASSERT_EQ(r.rc, 0) << r.error;
            break;
        }
        // Failed advice is only a hint: the fetch may still succeed.
        if (r.rc != 0) {
            EXPECT_FALSE(r.error.empty()) << "call " << n;
        }
        // Bounds the loop in case the injector keeps reporting failures; a fetch that came to need
        // 100 calls would also stop here.
        ASSERT_LT(n, 100);
    }
}

// How the rows are read: one pread per run of rows, short reads and
// interruptions retried, a failing or cut-short read refused with the
// file's name.  The fakes leave the header's reads alone (offsets below
// header_end) and count the others.
off_t header_end = 0;
// Shared by the fakes below, which are plain functions and have no state of their own. The test
// resets it before each fetch.
int row_reads = 0;
ssize_t counted_pread(int fd, void *b, size_t n, off_t o) {
    if (o >= header_end) ++row_reads;
    return ::pread(fd, b, n, o);
}
// Seven bytes is less than one double, so values are split across calls and the reader must
// continue at the exact byte. A run of 7 rows, 112 bytes, takes 16 calls.
ssize_t short_pread(int fd, void *b, size_t n, off_t o) {
    if (o < header_end) return ::pread(fd, b, n, o);
    ++row_reads;
    return ::pread(fd, b, std::min<size_t>(n, 7), o);
}
ssize_t interrupted_pread(int fd, void *b, size_t n, off_t o) {
    // Every odd row read is interrupted and the following one goes through, so each read needs
    // exactly one retry. The offset test comes first, so header reads do not advance the counter.
    if (o >= header_end && ++row_reads % 2 == 1) {
        errno = EINTR;
        return -1;
    }
    return ::pread(fd, b, n, o);
}
ssize_t cut_pread(int fd, void *b, size_t n, off_t o) {
    if (o < header_end) return ::pread(fd, b, n, o);
    ++row_reads;
    // A result of 0 from pread means end of file. A reader that merely retried short reads would
    // loop here forever.
    return 0;
}
ssize_t failing_pread(int fd, void *b, size_t n, off_t o) {
    if (o < header_end) return ::pread(fd, b, n, o);
    ++row_reads;
    errno = EIO;
    return -1;
}

// One way for pread to behave, and the result expected from it. The name becomes part of the
// test's name.
struct pread_case {
    const char *name;
    ssize_t (*pread)(int, void *, size_t, off_t);
    std::string message;  // after "reading '<file>': "; empty: the fetch succeeds
};

// Without this, GoogleTest prints a parameter it has no printer for as raw bytes.
void PrintTo(const pread_case &c, std::ostream *os) { *os << c.name; }

// Adds the parameter to FetchTest, so make() and expect_rows() are used unchanged.
class FetchReadTest : public FetchTest, public ::testing::WithParamInterface<pread_case> {};

TEST_P(FetchReadTest, ReadsTheRowsOfAWrappedRingOrSaysWhyNot) {
    // Archive 0's newest row is at ring index 3: the range holds 11 of its
    // 12 rows, across the end of the ring, so they are read in two runs.
    const std::string f = make({3, 9, 0, 4});
    const std::vector<std::string> args = {f,    "AVERAGE",   "-s", num(last_up - 3300),
                                           "-e", num(last_up)};
    zyl_t db;
    zyl_init(&db);
    // Opened just to learn where the header ends, which the fakes need; this has to happen before
    // one of them is installed.
    zyl_file_t *file = zyl_open(f.c_str(), &db, ZYL_OPEN_READONLY);
    ASSERT_NE(file, nullptr) << zyl_get_error();
    header_end = static_cast<off_t>(file->header_length);
    zyl_close(file);
    zyl_free(&db);
    // The whole table is saved and put back straight after the fetch, before any assertion can
    // leave the test with a fake still in place.
    const zyl::sys_table saved = zyl::sys;
    zyl::sys.pread = GetParam().pread;
    row_reads = 0;
    const fetched r = fetch(args);
    zyl::sys = saved;
    if (GetParam().message.empty()) {
        expect_rows(r, 0, 1700002800 - 11 * 300, 1700002800);
        // The count says something only for the plain fake: stamps 1699999800 to 1700001600 are at
        // indices 5 to 11, the other four at 0 to 3, which makes two reads. Index 4 holds
        // 1699999500, which is outside the range.
        if (GetParam().pread == counted_pread) {
            EXPECT_EQ(row_reads, 2);
        }
    } else {
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.error, "reading '" + f + "': " + GetParam().message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fetch, FetchReadTest,
    ::testing::Values(pread_case{"one_call_per_run", counted_pread, ""},
                      pread_case{"short_reads", short_pread, ""},
                      pread_case{"interrupted", interrupted_pread, ""},
                      pread_case{"file_cut_short", cut_pread, "the file ends before its rows"},
                      pread_case{"read_error", failing_pread, "Input/output error"}),
    [](const ::testing::TestParamInfo<pread_case> &info) { return std::string(info.param.name); });

// No daemon listens on this socket, so a fetch that tries to flush has to fail. Exit status 1 with
// zylcached in the message shows that the attempt was made, first through the environment
// variable, then through --daemon.
TEST_F(FetchTest, ADaemonInUseIsAskedToFlushFirst) {
    const std::string f = make();
    const std::string sock = "unix:" + path("no-daemon.sock");
    const auto with_env =
        run({ZYLTOOL_PATH, "fetch", f, "AVERAGE"}, "", {"ZYLCACHED_ADDRESS=" + sock});
    EXPECT_EQ(with_env.status, 1);
    EXPECT_NE(with_env.err.find("zylcached"), std::string::npos) << with_env.err;
    const auto with_option =
        run({ZYLTOOL_PATH, "fetch", f, "AVERAGE", "--daemon", sock}, "", {"ZYLCACHED_ADDRESS="});
    EXPECT_EQ(with_option.status, 1);
    EXPECT_NE(with_option.err.find("zylcached"), std::string::npos) << with_option.err;
}

// Both times are multiples of 300, so nothing is rounded and exactly two rows appear. The first is
// 1700002500, one step after the start, and prints as 4.1666666667e+01 and 4.2166666667e+01.
TEST_F(FetchTest, ZyltoolPrintsTheTable) {
    const std::string f = make();
    const auto r = run(
        {ZYLTOOL_PATH, "fetch", f, "AVERAGE", "-s", num(1700002800 - 600), "-e", num(1700002800)});
    ASSERT_EQ(r.status, 0) << r.err;
    char line[128];
    std::string want = "                              a                   b\n\n";
    for (int64_t t : {1700002500, 1700002800}) {
        std::snprintf(line, sizeof line, "%10lld: %0.10e %0.10e\n", static_cast<long long>(t),
                      stored(0, t, 0), stored(0, t, 1));
        want += line;
    }
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
}

}  // namespace
