// Tests of zylcached's writer threads through the states a user can bring
// about from outside: a write process that died while its writer was idle,
// and a writer that cannot start a write process at all and writes the
// values itself until it can again.  The real daemon runs in the
// foreground on a UNIX socket with one writer thread.
#include <sys/stat.h>

#include <fstream>

#include "daemon/daemon_fixture.h"
#include "zyl.h"

namespace zyl::test {
namespace {

constexpr time_t t0 = 1000000000;  // creation time of the test databases

std::string flushed(const std::string &db) { return "0 Successfully flushed " + db + "."; }

std::string update(const std::string &db, time_t t, int v) {
    return "UPDATE " + db + " " + std::to_string(t) + ":" + std::to_string(v);
}

// The one write process of `daemon` once it runs as one (named itself).
pid_t the_write_process(pid_t daemon) {
    pid_t found = -1;
    wait_for([&] {
        std::vector<pid_t> children = live_children(daemon);
        if (children.size() != 1) return false;
        if (read_file("/proc/" + std::to_string(children[0]) + "/comm") != "zylcached-write\n") {
            return false;
        }
        found = children[0];
        return true;
    });
    return found;
}

// Kills pid and waits until the kernel has ended it (a zombie until the
// daemon reaps it).
void kill_and_wait(pid_t pid) {
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    EXPECT_TRUE(wait_for([&] {
        std::string s = read_file(stat);
        size_t paren = s.rfind(')');
        return s.empty() || (paren != std::string::npos && s.compare(paren + 2, 1, "Z") == 0);
    }));
}

// The daemon as DaemonTest starts it, or run from a copy of its binary,
// so that the test may take the copy's execute permission away: the daemon
// starts its write processes from the image it runs (/proc/self/exe).
class WriterStates : public DaemonTest {
protected:
    std::string copy() const { return path("zylcached-copy"); }

    bool start_copy() {
        {
            std::ifstream in(ZYLCACHED_PATH, std::ios::binary);
            std::ofstream out(copy(), std::ios::binary);
            out << in.rdbuf();
            if (!in || !out) return false;
        }
        if (::chmod(copy().c_str(), 0755) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            int fd = ::open(log_file().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<std::string> args{copy(),           "-g", "-p", pid_file(), "-l",
                                          "unix:" + sock(), "-t", "1"};
            std::vector<char *> argv;
            for (auto &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        return pid_ > 0 && wait_for([&] {
                   line_client c;
                   return c.connect_unix(sock()) && c.status_line("HELP").rfind("10 ", 0) == 0;
               });
    }
    // SIGTERM, then its exit status (128 + signal), -1 if it did not end.
    int stop_copy() {
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGTERM);
        int status = -1;
        wait_for(
            [&] {
                int st;
                if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                pid_ = -1;
                return true;
            },
            30.0);
        return status;
    }
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int st;
            waitpid(pid_, &st, 0);
        }
        DaemonTest::TearDown();
    }

    pid_t pid_ = -1;
};

// A write process that died between two jobs is found out at the next one,
// which a new process writes.
TEST_F(WriterStates, AWriteProcessKilledBetweenJobsIsReplaced) {
    std::string db = make_db("t.zyl", t0);
    ASSERT_TRUE(start_daemon({"-t", "1"}));
    line_client c;
    ASSERT_TRUE(connect(c));
    EXPECT_EQ(c.status_line(update(db, t0 + 1, 1)), "0 errors, enqueued 1 value(s).");
    EXPECT_EQ(c.status_line("FLUSH " + db), flushed(db));
    const pid_t first = the_write_process(daemon_.pid());
    ASSERT_GT(first, 0);
    kill_and_wait(first);

    EXPECT_EQ(c.status_line(update(db, t0 + 2, 2)), "0 errors, enqueued 1 value(s).");
    EXPECT_EQ(c.status_line("FLUSH " + db), flushed(db));
    EXPECT_EQ(stored_values(db, t0, t0 + 2), (std::map<time_t, double>{{t0 + 1, 1}, {t0 + 2, 2}}));
    EXPECT_NE(daemon_.log().find("write process was killed by signal 9; starting another"),
              std::string::npos)
        << daemon_.log();
    const pid_t second = the_write_process(daemon_.pid());
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(daemon_.stop(), 0);
}

// Without a write process to be had, the writer thread writes each job
// itself; once one can be started again, the writes go through it.
TEST_F(WriterStates, WithoutAWriteProcessTheWriterWritesItself) {
    std::string db = make_db("t.zyl", t0);
    ASSERT_TRUE(start_copy());
    const pid_t first = the_write_process(pid_);
    ASSERT_GT(first, 0);
    ASSERT_EQ(::chmod(copy().c_str(), 0), 0);
    kill_and_wait(first);

    line_client c;
    ASSERT_TRUE(c.connect_unix(sock()));
    for (int i = 1; i <= 2; ++i) {
        EXPECT_EQ(c.status_line(update(db, t0 + i, i)), "0 errors, enqueued 1 value(s).");
        EXPECT_EQ(c.status_line("FLUSH " + db), flushed(db));
    }
    EXPECT_EQ(stored_values(db, t0, t0 + 2), (std::map<time_t, double>{{t0 + 1, 1}, {t0 + 2, 2}}));
    EXPECT_NE(read_file(log_file()).find("cannot start a write process"), std::string::npos)
        << read_file(log_file());
    EXPECT_TRUE(live_children(pid_).empty());

    ASSERT_EQ(::chmod(copy().c_str(), 0755), 0);
    EXPECT_EQ(c.status_line(update(db, t0 + 3, 3)), "0 errors, enqueued 1 value(s).");
    EXPECT_EQ(c.status_line("FLUSH " + db), flushed(db));
    EXPECT_EQ(stored_values(db, t0 + 2, t0 + 3), (std::map<time_t, double>{{t0 + 3, 3}}));
    EXPECT_GT(the_write_process(pid_), 0);
    EXPECT_EQ(stop_copy(), 0);
}

}  // namespace
}  // namespace zyl::test
