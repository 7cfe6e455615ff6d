// Resize: growing adds unknown rows as the oldest, shrinking drops the
// oldest, whatever the ring position; the copy goes to resize.zyl in the
// working directory, the original stays as it was; every refusal with its
// message, failing system calls (a full file system among them), and
// zyltool's view.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/sys.h"
#include "support/fault_injection.h"
#include "support/test_util.h"
#include "zyl.h"

namespace {

using zyl::test::list_dir;
using zyl::test::read_file;
using zyl::test::run;

// The row texts of the archive-th <database> of a dump, oldest first.
std::vector<std::string> rows_of(const std::string &doc, int archive) {
    // Each search starts one past the previous match, so after archive + 1 searches pos is at the
    // wanted <database>.
    size_t pos = 0;
    for (int i = 0; i <= archive; ++i) pos = doc.find("<database>", pos + 1);
    const size_t end = doc.find("</database>", pos);
    std::vector<std::string> rows;
    // Searching past the last row gives npos, which is larger than end and so stops the loop, even
    // in the last archive. Only the text between the tags is kept, so rows compare by their values
    // and not by their stamps.
    for (size_t r = doc.find("<row t=", pos); r < end; r = doc.find("<row t=", r + 1)) {
        const size_t open = doc.find('>', r) + 1;
        rows.push_back(doc.substr(open, doc.find("</row>", open) - open));
    }
    return rows;
}

// Runs each test inside its own temporary directory, because resize writes resize.zyl relative to
// the working directory. That directory belongs to the whole process, so these tests cannot share
// a process with threads that rely on it.
class ResizeTest : public zyl::test::temp_dir_test {
protected:
    void SetUp() override {
        // The base class goes first: dir_ must exist before chdir.
        temp_dir_test::SetUp();
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        saved_cwd_ = cwd;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override {
        // Leaves the directory before the base class tears it down.
        ASSERT_EQ(chdir(saved_cwd_.c_str()), 0);
        temp_dir_test::TearDown();
    }
    // Archives: 0 AVERAGE x 8, 1 MAX 2 steps x 5, then a HWPREDICT family
    // (2 HWPREDICT, 3 SEASONAL, 4 DEVSEASONAL, 5 DEVPREDICT, 6 FAILURES).
    // Twelve readings fill archive 0 past its end, so its ring has wrapped.
    std::string make(int readings = 12) {
        const std::string p = path("db.zyl");
        // Five definitions give seven archives, as the HWPREDICT line brings its four companions
        // along.
        const char *defs[] = {"DS:a:GAUGE:600:U:U", "DS:b:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:8",
                              "RRA:MAX:0.5:2:5", "RRA:HWPREDICT:6:0.1:0.01:3"};
        zyl_clear_error();
        EXPECT_EQ(zyl_create_r(p.c_str(), 300, 1700000100, 5, defs), 0) << zyl_get_error();
        std::vector<std::string> r;
        for (int i = 1; i <= readings; ++i) {
            // Readings fall exactly on step boundaries, so reading i becomes one row of archive 0
            // with the values i and 10 x i. After twelve readings its 8 rows hold 5 to 12.
            r.push_back(std::to_string(1700000100 + i * 300) + ":" + std::to_string(i) + ":" +
                        std::to_string(i * 10));
        }
        std::vector<const char *> argv;
        for (const auto &x : r) argv.push_back(x.c_str());
        EXPECT_EQ(zyl_update_r(p.c_str(), nullptr, static_cast<int>(argv.size()), argv.data()), 0)
            << zyl_get_error();
        return p;
    }
    // Calls the command form with "resize" as argv[0]. The message stays in the library for the
    // caller to read with zyl_get_error().
    static int resize(std::vector<std::string> args) {
        args.insert(args.begin(), "resize");
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        zyl_clear_error();
        return zyl_resize(static_cast<int>(argv.size()), argv.data());
    }
    std::string dump(const std::string &file) {
        const std::string out = path("dump.xml");
        zyl_clear_error();
        EXPECT_EQ(zyl_dump_r(file.c_str(), out.c_str()), 0) << zyl_get_error();
        std::string doc = read_file(out);
        // The dump is removed at once so that it does not turn up in later list_dir() checks.
        std::remove(out.c_str());
        return doc;
    }
    // Finds an entry by its key and returns its count as text, or an empty string when no entry
    // matches. It reads as_count without looking at the entry's type, so use it only for keys that
    // hold a count.
    static std::string info_line(const std::string &file, const std::string &key) {
        zyl_info_t *info = zyl_info_r(file.c_str());
        std::string value;
        for (zyl_info_t *i = info; i != nullptr; i = i->next) {
            if (key == i->key) value = std::to_string(i->value.as_count);
        }
        zyl_info_free(info);
        return value;
    }
    std::string saved_cwd_;
};

// Archive 0 goes from 8 to 11 rows. The dump lists the oldest row first, so the three new rows
// must come before the eight old ones.
TEST_F(ResizeTest, GrowAddsUnknownRowsAsTheOldest) {
    const std::string f = make();
    const std::string before = read_file(f);
    const std::string doc = dump(f);
    ASSERT_EQ(resize({f, "0", "GROW", "3"}), 0) << zyl_get_error();
    EXPECT_EQ(read_file(f), before);  // the original is only read
    const std::string grown = dump("resize.zyl");
    std::vector<std::string> want = {"NaN NaN", "NaN NaN", "NaN NaN"};
    for (const auto &r : rows_of(doc, 0)) want.push_back(r);
    EXPECT_EQ(rows_of(grown, 0), want);
    EXPECT_EQ(info_line("resize.zyl", "rra[0].rows"), "11");
    // Everything else is the original's.
    for (int a = 1; a < 7; ++a) EXPECT_EQ(rows_of(grown, a), rows_of(doc, a)) << a;
    // These two comparisons cover the text before the first archive and all of it from archive 1
    // to the end, leaving out archive 0, which is meant to differ.
    EXPECT_EQ(grown.substr(0, grown.find("<rra>")), doc.substr(0, doc.find("<rra>")));
    EXPECT_EQ(grown.substr(grown.find("<cf>MAX")), doc.substr(doc.find("<cf>MAX")));
}

TEST_F(ResizeTest, ShrinkDropsTheOldestRows) {
    const std::string f = make();
    const std::string doc = dump(f);
    ASSERT_EQ(resize({f, "1", "SHRINK", "2"}), 0) << zyl_get_error();
    const std::vector<std::string> old_rows = rows_of(doc, 1);
    // Old rows come oldest first, so dropping the first two of archive 1's five leaves the three
    // newest.
    const std::vector<std::string> want(old_rows.begin() + 2, old_rows.end());
    const std::string shrunk = dump("resize.zyl");
    EXPECT_EQ(rows_of(shrunk, 1), want);
    EXPECT_EQ(rows_of(shrunk, 0), rows_of(doc, 0));
    EXPECT_EQ(info_line("resize.zyl", "rra[1].rows"), "3");
}

// With 8 rows, the reading counts cover a ring partly filled, exactly filled and wrapped. The
// original is never changed, so one dump of it serves all four operations, each of which replaces
// resize.zyl.
TEST_F(ResizeTest, EveryRingPositionKeepsTheNewestRows) {
    // Regression guard for the runs copied around the wrap of both rings.
    for (int readings : {1, 3, 7, 8, 9, 15}) {
        const std::string f = make(readings);
        const std::string doc = dump(f);
        // Growing by 13 more than doubles the ring, while shrinking by 7 leaves a single row, the
        // smallest size allowed.
        for (const auto &op : std::vector<std::pair<std::string, std::string>>{
                 {"GROW", "1"}, {"GROW", "13"}, {"SHRINK", "1"}, {"SHRINK", "7"}}) {
            ASSERT_EQ(resize({f, "0", op.first, op.second}), 0) << zyl_get_error();
            const std::vector<std::string> old_rows = rows_of(doc, 0);
            std::vector<std::string> want;
            if (op.first == "GROW") {
                want.assign(std::stoul(op.second), "NaN NaN");
                want.insert(want.end(), old_rows.begin(), old_rows.end());
            } else {
                want.assign(old_rows.begin() + std::stol(op.second), old_rows.end());
            }
            const std::string resized = dump("resize.zyl");
            EXPECT_EQ(rows_of(resized, 0), want) << readings << " " << op.first << " " << op.second;
            const uint64_t rows = want.size();
            // A cur_row equal to the row count would already lie outside the ring; shrinking must
            // move it back in range.
            EXPECT_LT(std::stoul(info_line("resize.zyl", "rra[0].cur_row")), rows);
            // The copy goes on taking readings into the right rows.
            const std::string next = std::to_string(1700000100 + (readings + 1) * 300) + ":99:990";
            const char *argv[] = {next.c_str()};
            zyl_clear_error();
            ASSERT_EQ(zyl_update_r("resize.zyl", nullptr, 1, argv), 0) << zyl_get_error();
            const std::vector<std::string> after = rows_of(dump("resize.zyl"), 0);
            EXPECT_EQ(after.back(), "99 990");
            EXPECT_EQ(std::vector<std::string>(after.begin(), after.end() - 1),
                      std::vector<std::string>(want.begin() + 1, want.end()));
        }
        std::remove(f.c_str());
    }
}

// Every refusal must leave db.zyl alone in the directory, with neither a copy nor a temporary file
// beside it.
TEST_F(ResizeTest, RefusesBadArgumentsAndLeavesNothing) {
    const std::string f = make();
    const std::string usage = "Usage: zyltool resize <file> <rranum> GROW|SHRINK <rows>";
    struct bad {
        std::vector<std::string> args;
        std::string message;
    };
    // Limits are tested at their edge: 7 is the first archive number past 0 to 6, and shrinking 8
    // rows by 8 would leave none. Growing by 2^64 - 1 would wrap 8 round to 7 rows, so the sum has
    // to be checked before use. In the last case -o takes the path, which leaves one argument too
    // few.
    const std::vector<bad> cases = {
        {{f, "0", "GROW"}, usage},
        {{f, "0", "GROW", "1", "2"}, usage},
        {{f, "x", "GROW", "1"}, "invalid archive number 'x'"},
        {{f, "-1", "GROW", "1"}, "invalid archive number '-1'"},
        {{f, "7", "GROW", "1"}, "archive 7 does not exist: '" + f + "' has archives 0 to 6"},
        {{f, "0", "grow", "1"}, "the operation must be GROW or SHRINK, not 'grow'"},
        {{f, "0", "GROW", "0"}, "the number of rows must be a whole number, at least 1, not '0'"},
        {{f, "0", "GROW", "ten"},
         "the number of rows must be a whole number, at least 1, not 'ten'"},
        {{f, "0", "SHRINK", "8"}, "archive 0 has 8 rows: it cannot shrink by 8"},
        {{f, "0", "GROW", "18446744073709551615"},
         "archive 0 cannot grow by 18446744073709551615 rows"},
        {{f, "3", "GROW", "1"},
         "archive 3 is a SEASONAL archive, whose rows are its seasonal period: it cannot be "
         "resized"},
        {{f, "4", "SHRINK", "1"},
         "archive 4 is a DEVSEASONAL archive, whose rows are its seasonal period: it cannot be "
         "resized"},
        {{path("missing.zyl"), "0", "GROW", "1"},
         "opening '" + path("missing.zyl") + "': No such file or directory"},
        {{f, "0", "GROW", "1", "-o"}, "option '-o' needs the name of the output file"},
        {{f, "0", "GROW", "1", "--output", ""},
         "option '--output' needs the name of the output file"},
        {{f, "0", "GROW", "-o", path("x.zyl")}, usage},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(resize(c.args), -1) << c.message;
        EXPECT_EQ(std::string(zyl_get_error()), c.message);
        EXPECT_EQ(list_dir(dir_), std::vector<std::string>{"db.zyl"}) << c.message;
    }
}

// -o names the copy; nothing is written to resize.zyl then.
TEST_F(ResizeTest, OutputOptionNamesTheCopy) {
    const std::string f = make();
    const std::string out = path("bigger.zyl");
    // The option is accepted before the file name here and after the last argument below.
    ASSERT_EQ(resize({"-o", out, f, "0", "GROW", "2"}), 0) << zyl_get_error();
    EXPECT_EQ(list_dir(dir_), (std::vector<std::string>{"bigger.zyl", "db.zyl"}));
    EXPECT_EQ(rows_of(dump(out), 0).size(), 10u);
    // Writes over the earlier copy. The result is counted from the original's 8 rows, so it has 7,
    // not 9.
    ASSERT_EQ(resize({f, "0", "SHRINK", "1", "--output", out}), 0) << zyl_get_error();
    EXPECT_EQ(rows_of(dump(out), 0).size(), 7u);
}

// Fails each system call of a resize in turn until a run meets no failure. After every run the
// original must be byte for byte the same, and a failed run must leave no other file.
TEST_F(ResizeTest, FailingCallsLeaveNoCopyBehind) {
    const std::string f = make();
    const std::string before = read_file(f);
    for (int n = 1;; ++n) {
        int rc = 0;
        bool failed = false;
        {
            // Confined to this block so that reading the file back and listing the directory are
            // not counted or made to fail.
            zyl::test::fault_injector fi(n);
            rc = resize({f, "1", "GROW", "4"});
            failed = fi.failed();
            EXPECT_EQ(fi.open_fds(), 0) << "call " << n;
            EXPECT_EQ(fi.live_mappings(), 0) << "call " << n;
        }
        EXPECT_EQ(read_file(f), before);
        if (!failed) {
            ASSERT_EQ(rc, 0) << zyl_get_error();
            break;
        }
        if (rc == 0) {
            // Clears the copy, because the next run that fails is expected to leave db.zyl alone
            // in the directory.
            std::remove("resize.zyl");  // a failed hint may still succeed
        } else {
            const std::string msg = zyl_get_error();
            EXPECT_NE(msg, "") << "call " << n;
            // About resize.zyl, never its temporary name (a failed rename too).
            EXPECT_EQ(msg.find(".tmp-"), std::string::npos) << msg;
            EXPECT_EQ(list_dir(dir_), std::vector<std::string>{"db.zyl"}) << "call " << n;
        }
        // Keeps the loop finite should a run without a failure never come.
        ASSERT_LT(n, 100);
    }
}

// The copy's space is reserved before it is written: a full file system
// fails there, with a message about resize.zyl, and leaves nothing.
int fake_fallocate(int, off_t, off_t) { return ENOSPC; }

TEST_F(ResizeTest, NoSpaceForTheCopyLeavesNothing) {
    const std::string f = make();
    const zyl::sys_table saved = zyl::sys;
    // posix_fallocate returns its error number and does not set errno, so the message is right
    // only if the returned value is the one reported.
    zyl::sys.posix_fallocate = fake_fallocate;
    const int rc = resize({f, "0", "GROW", "2"});
    // Restored before the checks, so later tests get the real call even when one of them fails.
    zyl::sys = saved;
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(std::string(zyl_get_error()), "writing 'resize.zyl': No space left on device");
    EXPECT_EQ(list_dir(dir_), std::vector<std::string>{"db.zyl"});
}

TEST_F(ResizeTest, ZyltoolWritesTheCopyInTheWorkingDirectory) {
    const std::string f = make();
    // Runs the real program with the temporary directory as its working directory, where the copy
    // is then expected. Success prints nothing.
    const auto r = run({ZYLTOOL_PATH, "resize", f, "0", "GROW", "2"}, "", {}, path("."));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(info_line(path("resize.zyl"), "rra[0].rows"), "10");
    // On a refusal the program exits with 1 and prints the library's message on standard error
    // after "ERROR: ".
    const auto bad = run({ZYLTOOL_PATH, "resize", f, "0", "SHRINK", "9"}, "", {}, path("."));
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "ERROR: archive 0 has 8 rows: it cannot shrink by 9\n");
}

}  // namespace
