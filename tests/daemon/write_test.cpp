// Tests of zylcached's write path as a user meets it: readings the daemon
// or the file refuses, writes that fail for a passing reason, write
// processes that hang or die, FLUSH replies, a journal that cannot be
// written, and file names spelt several ways (-B at the moment of writing:
// base_dir_test).
// The real daemon runs in the foreground on a UNIX socket.
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstring>
#include <set>

#include "daemon/daemon_fixture.h"
#include "zyl.h"

namespace zyl::test {
namespace {

constexpr time_t t0 = 1000000000;  // creation time of the test databases

std::string flushed(const std::string &db) { return "0 Successfully flushed " + db + "."; }

// Holds the write lock of a file from a child process, as another writer
// of it would.  (A lock of the test's own process would be dropped by any
// close of the file in it, such as a read-back.)
class file_lock {
public:
    explicit file_lock(const std::string &file) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            int fd = ::open(file.c_str(), O_RDWR);
            struct flock lk {};
            lk.l_type = F_WRLCK;
            lk.l_whence = SEEK_SET;
            char ok = (fd >= 0 && fcntl(fd, F_SETLK, &lk) == 0) ? 'y' : 'n';
            (void)!::write(ready[1], &ok, 1);
            for (;;) pause();
        }
        ::close(ready[1]);
        char ok = 'n';
        locked_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 'y';
        ::close(ready[0]);
    }
    ~file_lock() { release(); }
    bool locked() const { return locked_; }
    void release() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int st;
            waitpid(pid_, &st, 0);
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    bool locked_ = false;
};

// ---------------------------------------------------------------------------
// Refused readings drop only themselves.

struct bad_reading {
    const char *name;
    const char *values;  // after "time:"
    const char *reason;  // %s: the field
};

std::string reason_for(const bad_reading &bad, time_t t) {
    std::string field = std::to_string(t) + ":" + bad.values;
    std::string out = bad.reason;
    out.replace(out.find("%s"), 2, field);
    return out;
}

void PrintTo(const bad_reading &bad, std::ostream *os) { *os << bad.name; }

class RefusedReadings : public DaemonTest, public ::testing::WithParamInterface<bad_reading> {};

// A refused reading in the middle used to stop the write there and lose
// every later value of the file, acknowledged by then.
TEST_P(RefusedReadings, AreRefusedAtUpdateAndSpoilNothing) {
    const bad_reading &bad = GetParam();
    std::string db = make_db("t.zyl", t0);
    ASSERT_TRUE(start_daemon());
    line_client c;
    ASSERT_TRUE(connect(c));
    auto field = [&](time_t t, const std::string &values) {
        return std::to_string(t0 + t) + ":" + values;
    };
    EXPECT_EQ(c.status_line("UPDATE " + db + " " + field(10, "1")),
              "0 errors, enqueued 1 value(s).");
    EXPECT_EQ(c.status_line("UPDATE " + db + " " + field(20, bad.values)),
              "-1 " + reason_for(bad, t0 + 20));
    EXPECT_EQ(c.status_line("UPDATE " + db + " " + field(30, "3")),
              "0 errors, enqueued 1 value(s).");
    // In one request: counted among the errors, each named in an info line.
    auto reply = c.request("UPDATE " + db + " " + field(40, "4") + " " + field(45, bad.values) +
                           " " + field(50, "5"));
    EXPECT_EQ(reply, (std::vector<std::string>{"1 errors, enqueued 2 value(s).",
                                               reason_for(bad, t0 + 45)}));
    EXPECT_EQ(c.status_line("FLUSH " + db), flushed(db));
    EXPECT_EQ(zyl_last_r(db.c_str()), t0 + 50);
    auto values = stored_values(db, t0, t0 + 50);
    EXPECT_EQ(values[t0 + 10], 1);
    EXPECT_EQ(values[t0 + 30], 3);
    EXPECT_EQ(values[t0 + 40], 4);
    EXPECT_EQ(values[t0 + 50], 5);
    auto stats = c.request("STATS");
    ASSERT_EQ(stats.size(), 13u);
    EXPECT_EQ(stats[10], "ValuesRefused: 2");
    EXPECT_EQ(daemon_.stop(), 0);
}

const bad_reading bad_readings[] = {
    {"too_many_values", "2:2", "expected 1 data source readings (got 2) in '%s'"},
    {"no_value", "", "empty value in '%s'"},
    {"two_empty_values", ":", "expected 1 data source readings (got 2) in '%s'"},
    {"not_a_number", "abc", "'abc' is neither a number nor U in '%s'"},
    {"trailing_garbage", "1x", "'1x' is neither a number nor U in '%s'"},
    {"out_of_range", "1e999", "'1e999' is neither a number nor U in '%s'"},
};
INSTANTIATE_TEST_SUITE_P(Daemon, RefusedReadings, ::testing::ValuesIn(bad_readings),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(DaemonTest, ReadingsTheDaemonCannotJudgeAreRefusedByTheFileAlone) {
    std::string db = make_db("t.zyl", t0 + 10);
    ASSERT_TRUE(start_daemon());
    line_client c;
    ASSERT_TRUE(connect(c));
    // Unknown values, numbers in any C notation: accepted.
    EXPECT_EQ(c.status_line("UPDATE " + db + " 1000000011:U 1000000012:+1.5e1 1000000013:Unknown"),
              "0 errors, enqueued 3 value(s).");
    EXPECT_EQ(c.status_line("FLUSH " + db), flushed(db));
    EXPECT_EQ(stored_values(db, t0 + 10, t0 + 13), (std::map<time_t, double>{{t0 + 12, 15}}));
    // Older than the file's last update: only the file can tell.  The
    // later values of the same write are still written, and FLUSH says why.
    EXPECT_EQ(c.status_line("FORGET " + db), "0 Gone!");
    EXPECT_EQ(c.status_line("UPDATE " + db + " 1000000005:5 1000000014:14 1000000015:15"),
              "0 errors, enqueued 3 value(s).");
    EXPECT_EQ(c.status_line("FLUSH " + db),
              "-1 " + db +
                  ": illegal attempt to update using time 1000000005 when last update time is "
                  "1000000013 (minimum one second step)");
    EXPECT_EQ(stored_values(db, t0 + 13, t0 + 15),
              (std::map<time_t, double>{{t0 + 14, 14}, {t0 + 15, 15}}));
    EXPECT_TRUE(wait_log("queue_thread_main: zyl_update_r (" + db + ") failed with status -1."));
    EXPECT_EQ(daemon_.stop(), 0);
}

TEST_F(DaemonTest, AFileThatIsNoDatabaseIsRefusedAtUpdate) {
    write_file(path("junk.zyl"), std::string(4096, 'j'));
    ASSERT_TRUE(start_daemon());
    line_client c;
    ASSERT_TRUE(connect(c));
    EXPECT_EQ(c.status_line("UPDATE " + path("junk.zyl") + " 1000000001:1"),
              "-1 '" + path("junk.zyl") + "' is not an ZYL file");
    EXPECT_EQ(c.request("STATS")[6], "TreeNodesNumber: 0");
    EXPECT_EQ(daemon_.stop(), 0);
}

// ---------------------------------------------------------------------------
// Passing failures keep their values.

// A write refused because another process held the file's lock lost its
// values while FLUSH answered success.
TEST_F(DaemonTest, ALockedFileKeepsItsValuesAndFlushSaysSo) {
    std::string db = make_db("t.zyl", t0);
    ASSERT_TRUE(start_daemon({"-j", journal()}));
    line_client c;
    ASSERT_TRUE(connect(c));
    file_lock other(db);
    ASSERT_TRUE(other.locked());
    EXPECT_EQ(c.status_line("UPDATE " + db + " 1000000001:1 1000000002:2"),
              "0 errors, enqueued 2 value(s).");
    EXPECT_EQ(c.status_line("FLUSH " + db), "-1 " + db + ": could not lock ZYL");
    // Kept: pending again (between retries; a retry holds them a moment).
    const std::vector<std::string> kept{"2 updates pending", "1000000001:1", "1000000002:2"};
    EXPECT_TRUE(wait_for([&] { return c.request("PENDING " + db) == kept; }));
    // flushcached reports the failure.
    auto r = run({ZYLTOOL_PATH, "flushcached", "--daemon", "unix:" + sock(), db});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: zylcached: " + db + ": could not lock ZYL\n");
    EXPECT_EQ(zyl_last_r(db.c_str()), t0);

    // Once the lock is gone, the retry writes them without being asked.
    other.release();
    EXPECT_TRUE(wait_for([&] { return zyl_last_r(db.c_str()) == t0 + 2; }, 20));
    EXPECT_EQ(stored_values(db, t0, t0 + 2), (std::map<time_t, double>{{t0 + 1, 1}, {t0 + 2, 2}}));
    EXPECT_EQ(c.status_line("FLUSH " + db), flushed(db));
    auto stats = c.request("STATS");
    EXPECT_NE(stats[11], "WritesRetried: 0");
    EXPECT_EQ(daemon_.stop(), 0);
}

// Shutdown with flushing gives a locked file a few tries, then keeps what
// it could not write in the journal for the next start.
TEST_F(DaemonTest, ValuesALockedFileKeepsAtShutdownStayInTheJournal) {
    std::string db = make_db("t.zyl", t0);
    ASSERT_TRUE(start_daemon({"-j", journal(), "-F"}));
    line_client c;
    ASSERT_TRUE(connect(c));
    file_lock other(db);
    ASSERT_TRUE(other.locked());
    EXPECT_EQ(c.status_line("UPDATE " + db + " 1000000001:1"), "0 errors, enqueued 1 value(s).");
    c.close();
    EXPECT_EQ(daemon_.stop(), 0);
    EXPECT_NE(daemon_.log().find("1 value(s) not written at shutdown; they stay in the journal"),
              std::string::npos)
        << daemon_.log();
    other.release();
    ASSERT_TRUE(start_daemon({"-j", journal()}));
    ASSERT_TRUE(connect(c));
    EXPECT_EQ(c.status_line("FLUSH " + db), flushed(db));
    EXPECT_EQ(stored_values(db, t0, t0 + 1), (std::map<time_t, double>{{t0 + 1, 1}}));
    EXPECT_EQ(daemon_.stop(), 0);
}

// ---------------------------------------------------------------------------
// Write processes.

// Write processes were forked from the threaded daemon and could hang for
// good on a lock another thread held at the fork.
TEST_F(DaemonTest, WriteProcessesAreFreshImagesOfTheDaemon) {
    ASSERT_TRUE(start_daemon({"-t", "2"}));
    std::vector<pid_t> children;
    ASSERT_TRUE(wait_for([&] {
        children = live_children(daemon_.pid());
        return children.size() == 2;
    }));
    for (pid_t pid : children) {
        std::string proc = "/proc/" + std::to_string(pid);
        // Until it names itself it may still be on its way to the exec.
        EXPECT_TRUE(wait_for([&] { return read_file(proc + "/comm") == "zylcached-write\n"; }));
        char exe[4096] = {};
        ASSERT_GT(readlink((proc + "/exe").c_str(), exe, sizeof exe - 1), 0);
        char real[4096] = {};
        ASSERT_NE(realpath(ZYLCACHED_PATH, real), nullptr);
        EXPECT_STREQ(exe, real);
        std::string cmdline = read_file(proc + "/cmdline");
        EXPECT_NE(cmdline.find(std::string("--write-process") + '\0'), std::string::npos);
    }
    EXPECT_EQ(daemon_.stop(), 0);
}

// A write process that stops answering is killed after the time-out; its
// job is written by the next one.
TEST_F(DaemonTest, ASilentWriteProcessIsKilledAndItsJobRetried) {
    std::string db = make_db("t.zyl", t0);
    ASSERT_TRUE(start_daemon({"-t", "1", "--write-timeout", "1"}));
    std::vector<pid_t> before;
    // Stopped once it runs as a write process (not while it is being started).
    ASSERT_TRUE(wait_for([&] {
        before = live_children(daemon_.pid());
        return before.size() == 1 &&
               read_file("/proc/" + std::to_string(before[0]) + "/comm") == "zylcached-write\n";
    }));
    ASSERT_EQ(::kill(before[0], SIGSTOP), 0);
    line_client c;
    ASSERT_TRUE(connect(c));
    EXPECT_EQ(c.status_line("UPDATE " + db + " 1000000001:1"), "0 errors, enqueued 1 value(s).");
    EXPECT_EQ(c.status_line("FLUSH " + db), flushed(db));
    EXPECT_EQ(stored_values(db, t0, t0 + 1), (std::map<time_t, double>{{t0 + 1, 1}}));
    EXPECT_NE(daemon_.log().find("did not answer within 1 seconds while writing " + db),
              std::string::npos)
        << daemon_.log();
    EXPECT_NE(::kill(before[0], 0), 0);  // killed and reaped
    EXPECT_EQ(daemon_.stop(), 0);
}

// A write process killed in the middle of applying a reading left the
// reading half applied: some archives had moved on, the time stamp had
// not, and the retry moved them on again, a step off for good.
TEST_F(DaemonTest, AWriteCutOffMidwayIsUndoneBeforeItsRetry) {
    constexpr int sources = 10, archives = 10, readings = 3000;
    std::vector<std::string> defs;
    for (int i = 0; i < sources; ++i)
        defs.push_back("DS:x" + std::to_string(i) + ":GAUGE:100000:U:U");
    for (int i = 0; i < archives; ++i)
        defs.push_back("RRA:AVERAGE:0.5:1:" + std::to_string(readings + 10));
    std::vector<const char *> argv;
    for (auto &d : defs) argv.push_back(d.c_str());
    std::string db = path("wide.zyl");
    ASSERT_EQ(zyl_create_r(db.c_str(), 1, t0, static_cast<int>(argv.size()), argv.data()), 0)
        << zyl_get_error();
    ASSERT_TRUE(start_daemon({"-t", "1"}));
    line_client c;
    ASSERT_TRUE(connect(c));
    std::string rest;  // the values after the first, which tells the reading's time
    for (int i = 1; i < sources; ++i) rest += ":7";
    for (int t = 1; t <= readings;) {
        std::string line = "UPDATE " + db;
        for (int k = 0; k < 100 && t <= readings; ++k, ++t) {
            line += " " + std::to_string(t0 + t) + ":" + std::to_string(t % 1000) + rest;
        }
        ASSERT_EQ(c.status_line(line).rfind("0 errors", 0), 0u);
    }
    std::vector<pid_t> procs;
    ASSERT_TRUE(wait_for([&] {
        procs = live_children(daemon_.pid());
        return procs.size() == 1 &&
               read_file("/proc/" + std::to_string(procs[0]) + "/comm") == "zylcached-write\n";
    }));
    EXPECT_EQ(c.status_line("FLUSHALL"), "0 Started flush.");
    // Killed once it has applied part of the job.
    ASSERT_TRUE(wait_for([&] { return zyl_last_r(db.c_str()) > t0 + 100; }, 30));
    ASSERT_EQ(::kill(procs[0], SIGKILL), 0);
    EXPECT_EQ(c.status_line("FLUSH " + db), flushed(db));
    EXPECT_TRUE(wait_log("undid the cut-off write of " + db)) << daemon_.log();
    EXPECT_EQ(zyl_last_r(db.c_str()), t0 + readings);
    // In every archive, the row of each reading's time holds that reading.
    ASSERT_EQ(zyl_dump_r(db.c_str(), path("wide.xml").c_str()), 0) << zyl_get_error();
    const std::string xml = read_file(path("wide.xml"));
    int archive = -1;
    std::vector<int> wrong(archives, 0);
    for (size_t at = 0; (at = xml.find('<', at)) != std::string::npos; ++at) {
        if (xml.compare(at, 5, "<rra>") == 0) ++archive;
        if (xml.compare(at, 8, "<row t=\"") != 0 || archive < 0) continue;
        char *end;
        long t = std::strtol(xml.c_str() + at + 8, &end, 10) - t0;
        double first = std::strtod(std::strchr(end, '>') + 1, nullptr);
        if (t >= 1 && t <= readings && first != static_cast<double>(t % 1000)) ++wrong[archive];
    }
    EXPECT_EQ(archive, archives - 1);
    EXPECT_EQ(wrong, std::vector<int>(archives, 0));
    auto stored = stored_values(db, t0, t0 + readings);
    EXPECT_EQ(stored.size(), static_cast<size_t>(readings));
    EXPECT_EQ(daemon_.stop(), 0);
}

TEST_F(DaemonTest, WriteTimeoutOption) {
    for (const char *bad : {"0", "x", "-5", "99999999"}) {
        daemon_process d;
        d.start({"-g", "-p", pid_file(), "--write-timeout", bad}, log_file());
        EXPECT_EQ(d.wait_exit(), 1) << bad;
    }
    EXPECT_NE(read_file(log_file()).find("Invalid write timeout: --write-timeout x"),
              std::string::npos);
    ASSERT_TRUE(start_daemon({"--write-timeout=5"}));
    EXPECT_EQ(daemon_.stop(), 0);
}

// ---------------------------------------------------------------------------
// One file, one name.

// t.zyl, ./t.zyl and base//t.zyl made three entries, and two writers
// could then write one file.
TEST_F(DaemonTest, EverySpellingOfANameIsOneEntry) {
    ASSERT_EQ(mkdir(path("base").c_str(), 0755), 0);
    std::string db = make_db("base/t.zyl", t0);
    ASSERT_TRUE(start_daemon({"-b", path("base")}));
    line_client c;
    ASSERT_TRUE(connect(c));
    EXPECT_EQ(c.status_line("UPDATE t.zyl 1000000001:1"), "0 errors, enqueued 1 value(s).");
    EXPECT_EQ(c.status_line("UPDATE ./t.zyl 1000000002:2"), "0 errors, enqueued 1 value(s).");
    EXPECT_EQ(c.status_line("UPDATE " + path("base") + "//./t.zyl 1000000003:3"),
              "0 errors, enqueued 1 value(s).");
    EXPECT_EQ(c.status_line("UPDATE " + path("base/sub/../t.zyl") + " 1000000003:3"),
              "-1 illegal attempt to update using time 1000000003 when last update time is "
              "1000000003 (minimum one second step)");
    EXPECT_EQ(c.request("PENDING ./t.zyl"),
              (std::vector<std::string>{"3 updates pending", "1000000001:1", "1000000002:2",
                                        "1000000003:3"}));
    EXPECT_EQ(c.request("STATS")[6], "TreeNodesNumber: 1");
    EXPECT_EQ(c.status_line("FLUSH .//t.zyl"), flushed(db));
    EXPECT_EQ(zyl_last_r(db.c_str()), t0 + 3);
    EXPECT_EQ(daemon_.stop(), 0);
}

// ---------------------------------------------------------------------------
// A journal that cannot be written stops acknowledgements.

// A small file system of its own for the journal; the test is skipped
// where mounting is not allowed.
class FullJournalTest : public DaemonTest {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        jdir_ = path("jfs");
        ASSERT_EQ(mkdir(jdir_.c_str(), 0755), 0);
        if (mount("tmpfs", jdir_.c_str(), "tmpfs", 0, "size=300k") != 0) {
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        }
        mounted_ = true;
    }
    void TearDown() override {
        daemon_.kill_now();
        if (mounted_) {
            EXPECT_EQ(umount2(jdir_.c_str(), MNT_DETACH), 0) << std::strerror(errno);
        }
        DaemonTest::TearDown();
    }
    bool resize(const char *size) {
        return mount("tmpfs", jdir_.c_str(), "tmpfs", MS_REMOUNT, size) == 0;
    }
    std::string jdir_;
    bool mounted_ = false;
};

// With the journal's disk full, UPDATEs were acknowledged, journaling was
// switched off, and a kill -9 lost them all.
TEST_F(FullJournalTest, UpdatesAreRefusedUntilTheJournalCanBeWritten) {
    std::string db = path("t.zyl");
    const char *defs[] = {"DS:x:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:50000"};
    ASSERT_EQ(zyl_create_r(db.c_str(), 1, t0, 2, defs), 0) << zyl_get_error();
    ASSERT_TRUE(start_daemon({"-j", jdir_, "-w", "3600", "-f", "7200"}));
    line_client c;
    ASSERT_TRUE(connect(c));
    time_t t = t0;
    time_t last_acknowledged = t0;
    std::string refusal;
    for (int request = 0; request < 200 && refusal.empty(); ++request) {
        std::string line = "UPDATE " + db;
        for (int i = 0; i < 400; ++i) {
            ++t;
            line += " " + std::to_string(t) + ":" + std::to_string(t % 1000);
        }
        std::string reply = c.status_line(line);
        if (reply == "0 errors, enqueued 400 value(s).") {
            last_acknowledged = t;
        } else {
            refusal = reply;
            t -= 400;
        }
    }
    ASSERT_FALSE(refusal.empty()) << "the journal never filled";
    ASSERT_GT(last_acknowledged, t0 + 400) << refusal;
    EXPECT_EQ(refusal.rfind("-1 Cannot write journal " + jdir_ + "/zyl.journal.", 0), 0u)
        << refusal;
    EXPECT_NE(refusal.find(std::strerror(ENOSPC)), std::string::npos) << refusal;
    // Each later request tries again, and is refused as long as it fails.
    EXPECT_EQ(c.status_line("UPDATE " + db + " " + std::to_string(t + 1) + ":1").rfind("-1 ", 0),
              0u);
    auto stats = c.request("STATS");
    ASSERT_EQ(stats.size(), 13u);
    EXPECT_EQ(stats[12], "JournalFailing: 1");
    EXPECT_EQ(c.request("PENDING " + db).size(), static_cast<size_t>(last_acknowledged - t0) + 1);

    // Space comes back: the next request is acknowledged.
    ASSERT_TRUE(resize("size=4m"));
    EXPECT_EQ(c.status_line("UPDATE " + db + " " + std::to_string(++t) + ":7"),
              "0 errors, enqueued 1 value(s).");
    last_acknowledged = t;
    EXPECT_EQ(c.request("STATS")[12], "JournalFailing: 0");

    // Every acknowledged value survives a crash.
    daemon_.kill_now();
    ASSERT_TRUE(start_daemon({"-j", jdir_}));
    ASSERT_TRUE(connect(c));
    EXPECT_EQ(c.status_line("FLUSH " + db), flushed(db));
    EXPECT_EQ(zyl_last_r(db.c_str()), last_acknowledged);
    auto values = stored_values(db, t0, last_acknowledged);
    EXPECT_EQ(values.size(), static_cast<size_t>(last_acknowledged - t0));
    EXPECT_EQ(values[last_acknowledged], 7);
    EXPECT_EQ(values[t0 + 1], 1);
    EXPECT_EQ(daemon_.stop(), 0);
}

// Regression: while the journal could not be written, each flush pass
// started a journal file that stayed empty and was kept with the one that
// holds the values still pending, one more file per pass.
TEST_F(FullJournalTest, FailingFlushPassesLeaveNoEmptyJournalFiles) {
    std::string db = path("t.zyl");
    const char *defs[] = {"DS:x:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:50000"};
    ASSERT_EQ(zyl_create_r(db.c_str(), 1, t0, 2, defs), 0) << zyl_get_error();
    ASSERT_TRUE(start_daemon({"-j", jdir_, "-w", "3600", "-f", "1"}));
    line_client c;
    ASSERT_TRUE(connect(c));
    auto stat_value = [&](const std::string &key) -> long {
        for (const auto &l : c.request("STATS")) {
            if (l.rfind(key + ": ", 0) == 0) return std::stol(l.substr(key.size() + 2));
        }
        return -1;
    };
    auto journal_files = [&] {
        std::vector<std::string> out;
        for (auto &n : list_dir(jdir_)) {
            if (n.rfind("zyl.journal", 0) == 0) out.push_back(n);
        }
        return out;
    };
    // A value pending until the end keeps its journal file all along.
    EXPECT_EQ(c.status_line("UPDATE " + db + " " + std::to_string(t0 + 1) + ":1"),
              "0 errors, enqueued 1 value(s).");
    // Fills the file system; the rotations give back the space reserved in
    // closed files, so it is filled again after one.
    std::string filler = jdir_ + "/filler";
    auto fill_up = [&] {
        int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const std::string block(4096, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
    };
    fill_up();
    const long rotations = stat_value("JournalRotate");
    ASSERT_TRUE(wait_for([&] { return stat_value("JournalRotate") >= rotations + 1; }));
    fill_up();
    EXPECT_EQ(c.status_line("UPDATE " + db + " " + std::to_string(t0 + 2) + ":2").rfind("-1 ", 0),
              0u);
    EXPECT_EQ(stat_value("JournalFailing"), 1);
    const long failing_from = stat_value("JournalRotate");
    ASSERT_TRUE(wait_for([&] { return stat_value("JournalRotate") >= failing_from + 4; }, 20.0));
    EXPECT_EQ(stat_value("JournalFailing"), 1);
    auto names = journal_files();
    EXPECT_LE(names.size(), 2u) << names.size() << " journal files";

    // Space again: the pending value is still there to be written.
    ASSERT_EQ(::unlink(filler.c_str()), 0);
    EXPECT_EQ(c.status_line("FLUSH " + db), flushed(db));
    EXPECT_EQ(zyl_last_r(db.c_str()), t0 + 1);
    EXPECT_EQ(daemon_.stop(), 0);
}

}  // namespace
}  // namespace zyl::test
