// The file access layer: every damaged file gives its message and never an
// out-of-bounds read, the one header check every operation goes through
// (each damaged header refused by every operation, in process and as a
// program, with one message and the file untouched), row access through
// the position, access advice, create mode's reserved space, and every
// failure point of open releasing what it took.
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/format.h"
#include "core/open_db.h"
#include "core/sys.h"
#include "support/fault_injection.h"
#include "support/test_util.h"
#include "zyl.h"

namespace {

using zyl::test::list_dir;
using zyl::test::read_file;
using zyl::test::run;
using zyl::test::write_file;

constexpr time_t start = 1700000000;

// Builds the small database that these tests open, damage or patch. The byte offsets used further
// down follow from its one source and two archives, so a change to the definitions in make_db
// moves all of them.
class OpenTest : public zyl::test::temp_dir_test {
protected:
    // One GAUGE, two archives: header 128+120+240+16+112+160+16 = 792 bytes,
    // data 8 * (10 + 5) = 120 bytes, 8 spare bytes at the end.
    std::string make_db(const std::string &name = "db.zyl") {
        std::string p = path(name);
        const char *defs[] = {"DS:x:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10", "RRA:MAX:0.5:2:5"};
        EXPECT_EQ(zyl_create_r(p.c_str(), 300, start, 3, defs), 0) << zyl_get_error();
        return p;
    }
    // The rows start at this offset, which is also the position that a fresh open leaves the file
    // at.
    static constexpr size_t header_len = 792;
    static constexpr size_t data_len = 120;

    // Opens and closes; returns the message, "" on success.
    std::string try_open(const std::string &p, unsigned mode = ZYL_OPEN_READONLY) {
        zyl_clear_error();
        zyl_t db;
        zyl_init(&db);
        zyl_file_t *f = zyl_open(p.c_str(), &db, mode);
        // The message is copied before zyl_close and zyl_free run, so neither can change what the
        // caller gets to see.
        std::string msg = zyl_get_error();
        if (f != nullptr) {
            EXPECT_EQ(msg, "");
            EXPECT_NE(db.stat_head, nullptr);
            zyl_close(f);
        } else {
            EXPECT_NE(msg, "");
            // A failed open must leave db as zyl_init made it, with no pointer into a mapping that
            // is gone; zyl_free below can then run on either outcome.
            EXPECT_EQ(db.stat_head, nullptr);
        }
        zyl_free(&db);
        return msg;
    }
};

TEST_F(OpenTest, DamagedFilesGiveTheirMessage) {
    const std::string good = read_file(make_db());
    ASSERT_EQ(good.size(), header_len + data_len + 8);
    // Overwrites bytes in place, so the length stays that of the good file and only the patched
    // field can be the cause of a refusal.
    auto patched = [&](size_t off, const std::string &bytes) {
        std::string s = good;
        s.replace(off, bytes.size(), bytes);
        return s;
    };
    // The value is still the proper cookie here; reversing its eight bytes below turns it into
    // what a machine of the other byte order would have written.
    double swapped_cookie = ZYL_FLOAT_COOKIE;
    std::string cookie(reinterpret_cast<const char *>(&swapped_cookie), 8);
    std::reverse(cookie.begin(), cookie.end());
    // This is 2^63 - 1, chosen by its product: times 120 bytes per ds_def it wraps to 2^64 - 120,
    // and adding the 128 bytes before it wraps again to 8. A plain sum would therefore seem to fit
    // in the file, so the bounds check has to hold without overflowing.
    uint64_t huge = ~uint64_t{0} / 2;
    std::string huge_count(reinterpret_cast<const char *>(&huge), 8);

    struct damage {
        const char *what;
        std::string content;
        std::string message;  // %s stands for the path
    };
    // Each cut falls inside the part it is named after. The parts end at 128, 248, 488, 504, 616,
    // 776 and 792, so a file of 300 bytes has the whole ds_def but not all of rra_def, and one of
    // 780 bytes lacks only the end of rra_ptr. The last case keeps the full header and 119 of the
    // 120 data bytes.
    const std::vector<damage> cases = {
        {"empty", "", "mmaping file '%s': Invalid argument"},
        {"127 bytes", good.substr(0, 127), "reached EOF while loading header zyl->stat_head"},
        {"wrong cookie", patched(0, "XYZ"), "'%s' is not an ZYL file"},
        {"other architecture", patched(16, cookie), "This ZYL was created on another architecture"},
        {"version 5", patched(4, "0005"), "can't handle ZYL file version 0005"},
        {"cut in ds_def", good.substr(0, 200), "reached EOF while loading header zyl->ds_def"},
        {"cut in rra_def", good.substr(0, 300), "reached EOF while loading header zyl->rra_def"},
        {"cut in live_head", good.substr(0, 490),
         "reached EOF while loading header zyl->live_head"},
        {"cut in pdp_prep", good.substr(0, 550), "reached EOF while loading header zyl->pdp_prep"},
        {"cut in cdp_prep", good.substr(0, 700), "reached EOF while loading header zyl->cdp_prep"},
        {"cut in rra_ptr", good.substr(0, 780), "reached EOF while loading header zyl->rra_ptr"},
        {"huge ds_count", patched(24, huge_count), "reached EOF while loading header zyl->ds_def"},
        {"one byte short", good.substr(0, header_len + data_len - 1),
         "'%s' is too small (should be 912 bytes)"},
    };
    for (const auto &c : cases) {
        std::string p = path("damaged.zyl");
        write_file(p, c.content);
        std::string want = c.message;
        if (auto pos = want.find("%s"); pos != std::string::npos) want.replace(pos, 2, p);
        EXPECT_EQ(try_open(p), want) << c.what;
        // Both modes have to give the same message, since the file is judged before it matters
        // whether it may be written.
        EXPECT_EQ(try_open(p, ZYL_OPEN_READWRITE), want) << c.what;
    }
    // 912 bytes are enough: the 8 spare bytes at the end of a created file are not required, while
    // 911 bytes were refused above.
    write_file(path("exact.zyl"), good.substr(0, header_len + data_len));
    EXPECT_EQ(try_open(path("exact.zyl")), "");
    EXPECT_EQ(try_open(path("missing.zyl")),
              "opening '" + path("missing.zyl") + "': No such file or directory");
}

// ---------------------------------------------------------------------------
// The header check: one test per damaged header of test_util's table.

class DamagedHeaderTest : public zyl::test::temp_dir_test,
                          public ::testing::WithParamInterface<size_t> {
protected:
    void SetUp() override {
        // The override hides the base fixture's SetUp, and the framework will not call it by
        // itself.
        temp_dir_test::SetUp();
        unsetenv("ZYLCACHED_ADDRESS");  // no daemon flush before the reads
    }
};

// A vector operation on args (element 0 the command name).
template <typename R>
R call(R (*op)(int, char **), std::vector<std::string> args) {
    // The pointers lead into the strings of args, which is taken by value: the operation may
    // reorder or alter them freely, and they stay valid until it returns. No null pointer closes
    // the array, so op has to go by the count alone.
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    return op(static_cast<int>(argv.size()), argv.data());
}

TEST_P(DamagedHeaderTest, EveryOperationRefusesItWithOneMessage) {
    const zyl::test::header_damage &c = zyl::test::header_damages()[GetParam()];
    SCOPED_TRACE(c.what);
    const std::string f = path("db.zyl");
    ASSERT_TRUE(zyl::test::make_damaged(f, c));
    // Kept for the comparison at the very end, after both the library calls and the programs have
    // had their turn at the file.
    const std::string before = read_file(f);
    const std::string want = "'" + f + "' is damaged: " + c.message;

    for (unsigned mode :
         {ZYL_OPEN_READONLY, ZYL_OPEN_READWRITE, ZYL_OPEN_READONLY | ZYL_OPEN_SEQUENTIAL}) {
        zyl_clear_error();
        zyl_t db;
        zyl_init(&db);
        zyl_file_t *file = zyl_open(f.c_str(), &db, mode);
        EXPECT_EQ(file, nullptr) << mode;
        EXPECT_EQ(db.stat_head, nullptr) << mode;
        EXPECT_EQ(std::string(zyl_get_error()), want) << mode;
        // Reached only when the expectation above has already failed; the file is closed so that
        // the remaining modes still run without a leak.
        if (file != nullptr) zyl_close(file);
        zyl_free(&db);
    }

    // Each operation returns its failure value with exactly that message.
    const std::string s = std::to_string(zyl::test::damaged_last_up - 3000);
    // Together with s this asks for the 3000 seconds up to the last update, a well-formed range,
    // so that fetch has nothing but the header to object to.
    const std::string e = std::to_string(zyl::test::damaged_last_up);
    // The dump's target must not appear when the database is refused; the directory listing after
    // the loop would show it.
    const std::string dump_out = path("out.xml");
    // The callable runs the operation and returns true if it gave its own failure value, which is
    // -1 for some and a null pointer for others. The message is compared in the loop, the same way
    // for all of them.
    struct operation {
        const char *name;
        std::function<bool()> refused;
    };
    const std::vector<operation> ops = {
        {"first",
         [&] {
             return call(zyl_first, {"first", f}) == -1;
         }},
        {"first --rraindex 1",
         [&] {
             return call(zyl_first, {"first", "--rraindex", "1", f}) == -1;
         }},
        {"first_r", [&] { return zyl_first_r(f.c_str(), 1) == -1; }},
        {"last",
         [&] {
             return call(zyl_last, {"last", f}) == -1;
         }},
        {"last_r", [&] { return zyl_last_r(f.c_str()) == -1; }},
        {"lastupdate",
         [&] {
             return call(zyl_lastupdate, {"lastupdate", f}) == -1;
         }},
        {"lastupdate_r",
         [&] {
             time_t last = 0;
             unsigned long n = 7;
             char **names = nullptr, **values = nullptr;
             // The result is stored first because the pointers may be looked at only after the
             // call: a refusal must hand back nothing that the caller would have to free.
             const bool refused = zyl_lastupdate_r(f.c_str(), &last, &n, &names, &values) == -1;
             return refused && names == nullptr && values == nullptr;
         }},
        {"info_r", [&] { return zyl_info_r(f.c_str()) == nullptr; }},
        {"info",
         [&] {
             return call(zyl_info, {"info", f}) == nullptr;
         }},
        {"fetch",
         [&] {
             time_t start = 0, end = 0;
             unsigned long step = 0, n = 0;
             char **names = nullptr;
             zyl_value_t *data = nullptr;
             std::vector<std::string> args = {"fetch", f, "AVERAGE", "-s", s, "-e", e};
             // fetch has result parameters besides the argument vector, so it cannot go through
             // call() and builds its own array.
             std::vector<char *> argv;
             for (auto &a : args) argv.push_back(a.data());
             const int rc = zyl_fetch(static_cast<int>(argv.size()), argv.data(), &start, &end,
                                      &step, &n, &names, &data);
             return rc == -1 && names == nullptr && data == nullptr;
         }},
        {"update_r",
         [&] {
             const char *readings[] = {"1700000300:1:2"};
             return zyl_update_r(f.c_str(), nullptr, 1, readings) == -1;
         }},
        {"update",
         [&] {
             return call(zyl_update, {"update", f, "N:1:2"}) == -1;
         }},
        {"tune (print)",
         [&] {
             return call(zyl_tune, {"tune", f}) == -1;
         }},
        {"tune --heartbeat",
         [&] {
             return call(zyl_tune, {"tune", f, "--heartbeat", "x:100"}) == -1;
         }},
        {"resize",
         [&] {
             return call(zyl_resize, {"resize", f, "0", "GROW", "1"}) == -1;
         }},
        {"dump_r", [&] { return zyl_dump_r(f.c_str(), dump_out.c_str()) == -1; }},
    };
    for (const auto &op : ops) {
        // Cleared before each operation, or the message of the one before would pass for this
        // one's.
        zyl_clear_error();
        EXPECT_TRUE(op.refused()) << op.name;
        EXPECT_EQ(std::string(zyl_get_error()), want) << op.name;
    }
    // Nothing but the database may be left: neither the dump's output nor a temporary file of
    // resize.
    EXPECT_EQ(list_dir(dir_), std::vector<std::string>{"db.zyl"});

    // The programs: status 1 and the message, never a signal or a made-up
    // answer ("first" and "last" print the failure value -1).
    struct program {
        std::vector<std::string> args;
        std::string out;
    };
    // The same refusals seen from outside the process. The expected output is listed per command
    // because "first" and "last" print their result even when it is a failure.
    const std::vector<program> programs = {
        {{"first", f}, "-1\n"},
        {{"first", "--rraindex", "1", f}, "-1\n"},
        {{"last", f}, "-1\n"},
        {{"lastupdate", f}, ""},
        {{"info", f}, ""},
        {{"fetch", f, "AVERAGE", "-s", s, "-e", e}, ""},
        {{"update", f, "N:1:2"}, ""},
        {{"tune", f}, ""},
        {{"tune", f, "--heartbeat", "x:100"}, ""},
        {{"dump", f}, ""},
        {{"resize", f, "0", "GROW", "1"}, ""},
    };
    for (const auto &p : programs) {
        std::vector<std::string> args = p.args;
        const std::string shown = args[0] + " " + args[1];
        args.insert(args.begin(), ZYLTOOL_PATH);
        const auto r = run(args, "", {"ZYLCACHED_ADDRESS="}, dir_);
        // The exact status tells an orderly refusal from a crash, and the error text is passed
        // along to explain a mismatch.
        EXPECT_EQ(r.status, 1) << shown << ": " << r.err;
        EXPECT_EQ(r.out, p.out) << shown;
        EXPECT_EQ(r.err, "ERROR: " + want + "\n") << shown;
    }
    EXPECT_EQ(list_dir(dir_), std::vector<std::string>{"db.zyl"});
    EXPECT_EQ(read_file(f), before);
}

INSTANTIATE_TEST_SUITE_P(HeaderCheck, DamagedHeaderTest,
                         ::testing::Range<size_t>(0, zyl::test::header_damages().size()),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                             // Test names may hold only letters, digits and underscores, so
                             // everything else becomes an underscore. They must also be unique:
                             // two table entries that differ only in punctuation would collide
                             // here.
                             std::string name = zyl::test::header_damages()[info.param].what;
                             for (char &ch : name) {
                                 // The cast is needed because isalnum is undefined for negative
                                 // values, which a plain char can have.
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

// The limits themselves are no damage: a file at every one of them opens,
// and first and last answer without overflow.
TEST_F(OpenTest, AFileAtTheLimitsOpens) {
    const std::string p = make_db();
    {
        zyl_t db;
        zyl_init(&db);
        zyl_file_t *f = zyl_open(p.c_str(), &db, ZYL_OPEN_READWRITE);
        ASSERT_NE(f, nullptr);
        // The fields are set straight in the shared mapping, so the values reach the file without
        // passing the checks of create or update.
        db.stat_head->step = 1;
        db.rra_def[0].pdp_per_row = uint64_t{1} << 32;  // rows of 2^32 s
        db.rra_def[1].pdp_per_row = uint64_t{1} << 32;
        // One second below the limit of 2^61 = 2305843009213693952, with the largest microsecond
        // part added on the next line.
        db.live_head->last_up = (int64_t{1} << 61) - 1;
        db.live_head->last_up_usec = 999999;
        // The first archive has 10 rows, so 9 is the last index that is still in range.
        db.rra_ptr[0].cur_row = 9;
        zyl_close(f);
        zyl_free(&db);
    }
    EXPECT_EQ(try_open(p), "");
    zyl_clear_error();
    const int64_t last = (int64_t{1} << 61) - 1;
    const int64_t span = int64_t{1} << 32;
    EXPECT_EQ(zyl_last_r(p.c_str()), last);
    // The oldest row lies rows - 1 spans before the last full one. last % 2^32 is 2^32 - 1, so the
    // last boundary is 2^61 - 2^32; nine spans earlier gives 2^61 - 10 * 2^32. The second archive
    // has 5 rows and goes back four spans.
    EXPECT_EQ(zyl_first_r(p.c_str(), 0), (last - last % span) - 9 * span) << zyl_get_error();
    EXPECT_EQ(zyl_first_r(p.c_str(), 1), (last - last % span) - 4 * span) << zyl_get_error();
    // An update must not carry the file past the limits.
    const char *late[] = {"2305843009213693952:1"};
    // The time is one second after the last update, so it is not too old; the limit is the only
    // reason to refuse it.
    EXPECT_EQ(zyl_update_r(p.c_str(), nullptr, 1, late), -1);
    EXPECT_EQ(std::string(zyl_get_error()),
              p + ": illegal attempt to update using time 2305843009213693952: "
                  "times must be below 2305843009213693952");
    // The refused update has left the file valid, not half changed.
    EXPECT_EQ(try_open(p), "");
}

TEST_F(OpenTest, Version2FileHasALegacyLastUpdate) {
    // The version 1/2 layout has an 8-byte time where later ones have the
    // 16-byte live head.
    std::string v3 = read_file(make_db());
    // Offset of the live head: 128 for the fixed head, 120 for one source and 2 * 120 for two
    // archives, 488 in all.
    const size_t live = 128 + 120 + 240;
    // The first 8 bytes of the live head are the seconds and are kept as the old time field; the 8
    // bytes after them are left out, and everything behind moves forward by that much.
    std::string v2 = v3.substr(0, live) + v3.substr(live, 8) + v3.substr(live + 16);
    v2.replace(4, 4, "0002");
    write_file(path("v2.zyl"), v2);
    zyl_t db;
    zyl_init(&db);
    zyl_file_t *f = zyl_open(path("v2.zyl").c_str(), &db, ZYL_OPEN_READONLY);
    ASSERT_NE(f, nullptr) << zyl_get_error();
    ASSERT_NE(db.legacy_last_up, nullptr);
    EXPECT_EQ(*db.legacy_last_up, start);
    // Readers can use live_head for any version: for this file it carries the old time with a
    // microsecond part of 0.
    EXPECT_EQ(db.live_head->last_up, start);
    EXPECT_EQ(db.live_head->last_up_usec, 0);
    EXPECT_EQ(f->header_length, header_len - 8);
    zyl_close(f);
    zyl_free(&db);
}

TEST_F(OpenTest, ReadWriteSeekStayInsideTheFile) {
    std::string p = make_db();
    zyl_t db;
    zyl_init(&db);
    zyl_file_t *f = zyl_open(p.c_str(), &db, ZYL_OPEN_READWRITE);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->position, header_len);
    char buf[64];
    zyl_seek(f, 0, SEEK_END);
    // Reading at the end gives 0, as at the end of any file, and is not an error.
    EXPECT_EQ(zyl_read(f, buf, 8), 0);
    zyl_seek(f, -4, SEEK_END);
    EXPECT_EQ(zyl_read(f, buf, 64), 4);  // only the rest
    zyl_seek(f, -4, SEEK_END);
    zyl_clear_error();
    // A write is all or nothing: 4 bytes would fit, but unlike the read above it is refused as a
    // whole.
    EXPECT_EQ(zyl_write(f, buf, 8), -1);
    EXPECT_STREQ(zyl_get_error(), "attempting to write beyond end of file");
    zyl_seek(f, 100000, SEEK_SET);  // no bounds check
    // Seeking may leave the file, so reads and writes have to compare the position with the length
    // themselves and must not subtract blindly: 920 - 100000 would wrap to a huge remainder in
    // unsigned arithmetic.
    EXPECT_EQ(zyl_tell(f), 100000);
    EXPECT_EQ(zyl_read(f, buf, 8), 0);
    EXPECT_EQ(zyl_write(f, buf, 8), -1);
    zyl_seek(f, 10, 12345);  // unknown whence leaves the position
    EXPECT_EQ(zyl_tell(f), 100000);
    // A null buffer is accepted only when nothing is to be read; with a count of 8 it gives -1
    // below, at a position where the bytes do exist.
    EXPECT_EQ(zyl_read(f, nullptr, 0), 0);
    zyl_seek(f, header_len, SEEK_SET);
    EXPECT_EQ(zyl_read(f, nullptr, 8), -1);
    double v = 42.5;
    EXPECT_EQ(zyl_write(f, &v, sizeof v), 8);
    EXPECT_EQ(zyl_close(f), 0);
    zyl_free(&db);
    std::string after = read_file(p);
    double stored;
    std::memcpy(&stored, after.data() + header_len, 8);
    EXPECT_EQ(stored, 42.5);  // reached the file through the shared mapping
}

// Checks how a read-only open maps the file, and that a write through such a handle is turned down
// before it touches the memory, where a store would raise a signal.
TEST_F(OpenTest, ReadOnlyMappingIsPrivateAndRefusesWrites) {
    std::string p = make_db();
    zyl_t db;
    zyl_init(&db);
    zyl_file_t *f = zyl_open(p.c_str(), &db, ZYL_OPEN_READONLY);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->simple->map_flags & (MAP_PRIVATE | MAP_NORESERVE), MAP_PRIVATE | MAP_NORESERVE);
    EXPECT_EQ(f->simple->map_prot, PROT_READ);
    double v = 1;
    EXPECT_EQ(zyl_write(f, &v, 8), -1);
    zyl_close(f);
    zyl_free(&db);
    zyl_clear_error();
    // The two access modes exclude each other, and asking for both fails with a message of its
    // own.
    EXPECT_EQ(try_open(p, ZYL_OPEN_READONLY | ZYL_OPEN_READWRITE), "in read/write request mask");
}

TEST_F(OpenTest, CreateModeFillsWithNaNButTheLastByte) {
    stat_head_t head{};
    head.ds_count = 1;
    head.rra_count = 1;
    rra_def_t rra{};
    rra.rows = 3;
    zyl_t db;
    zyl_init(&db);
    // In create mode db is input: the counts and rows set here tell zyl_open how long the new file
    // has to be.
    db.stat_head = &head;
    db.rra_def = &rra;
    zyl_file_t *f = zyl_open(path("new.zyl").c_str(), &db, ZYL_OPEN_READWRITE | ZYL_OPEN_CREATE);
    ASSERT_NE(f, nullptr) << zyl_get_error();
    // 592 bytes for the header parts of one source and one archive, then 3 rows of one 8-byte
    // value: 616 bytes.
    const size_t n = 152 + 232 + 128 + 80 + 8 * 3;
    EXPECT_EQ(f->file_length, n);
    // No header exists yet, so its length is 0 and the position is the start of the file, where
    // the creator begins to write.
    EXPECT_EQ(f->header_length, 0u);
    EXPECT_EQ(f->position, 0u);
    zyl_close(f);
    std::string s = read_file(path("new.zyl"));
    ASSERT_EQ(s.size(), n);
    // Eight 0xff bytes read as a double are a NaN, so rows never written count as unknown. Finding
    // the first other byte at n - 1 proves that all bytes before it are filled.
    EXPECT_EQ(s.find_first_not_of('\xff'), n - 1);
    EXPECT_EQ(s[n - 1], '\0');

    zyl_clear_error();
    f = zyl_open(path("new.zyl").c_str(), &db,
                 ZYL_OPEN_READWRITE | ZYL_OPEN_CREATE | ZYL_OPEN_EXCLUSIVE);
    // Without the exclusive flag the same name could be opened again; with it the existing file is
    // refused.
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(std::string(zyl_get_error()), "opening '" + path("new.zyl") + "': File exists");
}

// Create mode reserves the whole file before the mapping is written: a
// refusal is a message, not a SIGBUS later.  Every failure point releases
// what it took.
int fallocate_error = 0;
// Stands in for posix_fallocate, which returns its error number instead of setting errno; the
// tests choose it through the variable above.
int fake_fallocate(int, off_t, off_t) { return fallocate_error; }

TEST_F(OpenTest, CreateModeReservesTheSpaceFirst) {
    stat_head_t head{};
    head.ds_count = 1;
    head.rra_count = 1;
    rra_def_t rra{};
    rra.rows = 3;
    zyl_t db;
    zyl_init(&db);
    db.stat_head = &head;
    db.rra_def = &rra;
    const std::string p = path("new.zyl");
    const unsigned mode = ZYL_OPEN_READWRITE | ZYL_OPEN_CREATE;

    const zyl::sys_table saved = zyl::sys;
    zyl::sys.posix_fallocate = fake_fallocate;
    fallocate_error = ENOSPC;
    zyl_clear_error();
    EXPECT_EQ(zyl_open(p.c_str(), &db, mode), nullptr);
    EXPECT_EQ(std::string(zyl_get_error()), "write '" + p + "': No space left on device");
    fallocate_error = EOPNOTSUPP;  // cannot reserve here: the length is set all the same
    zyl_file_t *f = zyl_open(p.c_str(), &db, mode);
    // The real table is put back before the assertion, which would return from the test and leave
    // the fake in place for the tests after it.
    zyl::sys = saved;
    ASSERT_NE(f, nullptr) << zyl_get_error();
    EXPECT_EQ(f->file_length, 152u + 232 + 128 + 80 + 8 * 3);
    zyl_close(f);
    EXPECT_EQ(read_file(p).size(), 152u + 232 + 128 + 80 + 8 * 3);

    // A size beyond 64 bits is refused before anything is reserved.
    rra.rows = uint64_t{1} << 61;
    zyl_clear_error();
    // 2^61 rows of 8 bytes make 2^64, which wraps to 0 in 64 bits: unchecked, the file would get
    // room for the header and none for its rows.
    EXPECT_EQ(zyl_open(p.c_str(), &db, mode), nullptr);
    EXPECT_EQ(std::string(zyl_get_error()), "write '" + p + "': File too large");
    rra.rows = 3;

    // Each round makes the n-th intercepted call fail. The loop ends with the first round in which
    // no call failed, when n has passed the last one, so it adapts to however many calls the open
    // makes.
    for (int n = 1;; ++n) {
        zyl_clear_error();
        zyl_file_t *g;
        {
            zyl::test::fault_injector fi(n);
            g = zyl_open(p.c_str(), &db, mode);
            if (g != nullptr) zyl_close(g);
            if (!fi.failed()) {
                EXPECT_NE(g, nullptr) << zyl_get_error();
                break;
            }
            // A failed call does not always fail the open, but a null result must come with a
            // message.
            if (g == nullptr) {
                EXPECT_NE(std::string(zyl_get_error()), "") << "call " << n;
            }
            // Counted after the close and while the injector still exists, so whatever is open or
            // mapped now was leaked.
            EXPECT_EQ(fi.open_fds(), 0) << "call " << n;
            EXPECT_EQ(fi.live_mappings(), 0) << "call " << n;
        }
        // Stops a run that would never reach a round without a failure.
        ASSERT_LT(n, 100);
    }
}

// Only a regular file is a database: a FIFO is refused at once (a plain
// open would wait for a writer), as are a directory and a device, by the
// mapping open and by the header-only open of the readers.
TEST_F(OpenTest, ANameThatIsNoRegularFileIsRefusedWithoutWaiting) {
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(path("dir").c_str(), 0700), 0);
    std::vector<std::string> names = {"fifo", "dir"};
    // Making a device node takes rights the process may lack; the case is then left out and the
    // other two still run.
    if (::mknod(path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) names.push_back("null");
    for (const std::string &name : names) {
        const std::string p = path(name);
        const std::string refused = "'" + p + "' is not a regular file";
        EXPECT_EQ(try_open(p), refused);
        EXPECT_EQ(try_open(p, ZYL_OPEN_READONLY | ZYL_OPEN_SEQUENTIAL), refused);
        // A directory cannot even be opened for writing.
        EXPECT_EQ(try_open(p, ZYL_OPEN_READWRITE),
                  name == "dir" ? "opening '" + p + "': Is a directory" : refused);
        zyl_clear_error();
        zyl_t db;
        zyl_init(&db);
        zyl::c_ptr<char> header;
        // The header-only open takes another path than zyl_open, so its check is tried separately;
        // header would own the bytes it reads.
        EXPECT_EQ(zyl::open_header_only(p.c_str(), &db, &header), nullptr);
        EXPECT_EQ(std::string(zyl_get_error()), refused);
        zyl_free(&db);
    }
}

TEST_F(OpenTest, LockExcludesASecondProcess) {
    std::string p = make_db();
    zyl_t db;
    zyl_init(&db);
    zyl_file_t *f = zyl_open(p.c_str(), &db, ZYL_OPEN_READWRITE);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(zyl_lock(f), 0);
    // Some kinds of lock never conflict within one process, so the second attempt is made from a
    // child while the parent still holds its own.
    pid_t child = fork();
    if (child == 0) {
        zyl_t d2;
        zyl_init(&d2);
        zyl_file_t *f2 = zyl_open(p.c_str(), &d2, ZYL_OPEN_READWRITE);
        // _exit leaves at once, so the child neither flushes inherited output twice nor runs the
        // fixture's clean-up on the parent's directory. Status 0 means that the open worked and
        // the lock was refused; a failed open gives 1, so it cannot pass for exclusion.
        _exit(f2 != nullptr && zyl_lock(f2) == -1 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    zyl_close(f);
    zyl_free(&db);
}

// Records the don't-need advice given, instead of giving it.
std::vector<std::pair<uint64_t, uint64_t>> dontneed_calls;
// Start of the current mapping. Advice is recorded relative to it, which lets the test compare
// file offsets instead of addresses.
char *dontneed_base = nullptr;
// Other advice is ignored and 0 reports success, so the caller goes on as if the kernel had
// agreed.
int record_madvise(void *addr, size_t len, int advice) {
    if (advice == MADV_DONTNEED) {
        dontneed_calls.emplace_back(static_cast<char *>(addr) - dontneed_base, len);
    }
    return 0;
}

TEST_F(OpenTest, DontneedKeepsTheActivePageOfADueArchive) {
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    // 512 rows of 1 value: the archive spans a page boundary or more.
    std::string p = path("big.zyl");
    // 4096 rows of 8 bytes are 32768 bytes, eight pages of 4096, which leaves whole pages on both
    // sides of the row in the middle.
    const char *defs[] = {"DS:x:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:4096"};
    ASSERT_EQ(zyl_create_r(p.c_str(), 1000, start - start % 1000, 2, defs), 0) << zyl_get_error();
    // The two values lie on either side of the 600 seconds within which a row counts as due soon.
    for (int due : {599, 600}) {
        zyl_t db;
        zyl_init(&db);
        zyl_file_t *f = zyl_open(p.c_str(), &db, ZYL_OPEN_READWRITE);
        ASSERT_NE(f, nullptr);
        db.rra_ptr[0].cur_row = 2048;
        // A row is 1000 seconds long and starts at a multiple of 1000, so the next one is due in
        // exactly this many seconds: with 599 the last update is 401 seconds into the row, with
        // 600 it is 400.
        db.live_head->last_up = static_cast<int64_t>(start - start % 1000) + (1000 - due);
        dontneed_calls.clear();
        // Set anew for each open, since the mapping may lie elsewhere the second time.
        dontneed_base = f->simple->map;
        zyl::sys_table saved = zyl::sys;
        zyl::sys.madvise = record_madvise;
        zyl_dontneed(f, &db);
        zyl::sys = saved;
        // Rounds the current row's offset down to its page. With 4096-byte pages and a header of
        // 584 bytes, 584 + 16384 = 16968 lies in the page at 16384.
        const uint64_t active = (f->header_length + 2048 * 8) / page * page;
        ASSERT_FALSE(dontneed_calls.empty());
        uint64_t first = dontneed_calls[0].first;
        // The page that holds the end of the header is kept, since it is still in use; advice
        // starts at the page after it, here 4096, and runs up to the active page.
        EXPECT_EQ(first, (f->header_length / page + 1) * page);
        EXPECT_EQ(first + dontneed_calls[0].second, active);
        ASSERT_EQ(dontneed_calls.size(), 2u);
        // Due in 599 seconds, the active page is skipped and the second range starts at 20480; at
        // 600 it is given up as well and the range starts at 16384.
        EXPECT_EQ(dontneed_calls[1].first, due < 600 ? active + page : active) << due;
        EXPECT_EQ(dontneed_calls[1].first + dontneed_calls[1].second, f->file_length);
        zyl_close(f);
        zyl_free(&db);
    }
}

TEST_F(OpenTest, EveryFailurePointReleasesEverything) {
    std::string p = make_db();
    const std::string before = read_file(p);
    // Both modes are walked through, as they map the file differently and may make different
    // calls.
    for (unsigned mode : {ZYL_OPEN_READONLY, ZYL_OPEN_READWRITE}) {
        for (int n = 1;; ++n) {
            zyl_clear_error();
            zyl_t db;
            zyl_init(&db);
            zyl_file_t *f;
            {
                zyl::test::fault_injector fi(n);
                f = zyl_open(p.c_str(), &db, mode);
                if (!fi.failed()) {
                    ASSERT_NE(f, nullptr);
                    EXPECT_EQ(zyl_close(f), 0);
                    // The round without a failure leaves the loop here and so has to free db
                    // itself; the other rounds do it after the injector is gone.
                    zyl_free(&db);
                    break;
                }
                // A failing call may be one the open survives (a hint).
                if (f != nullptr) {
                    zyl_close(f);
                } else {
                    EXPECT_NE(std::string(zyl_get_error()), "") << "call " << n;
                }
                EXPECT_EQ(fi.open_fds(), 0) << "call " << n;
                EXPECT_EQ(fi.live_mappings(), 0) << "call " << n;
            }
            zyl_free(&db);
            ASSERT_LT(n, 100);
        }
    }
    // No open, completed or broken off at any point, may have changed a byte, not even in
    // read-write mode.
    EXPECT_EQ(read_file(p), before);
}

}  // namespace
