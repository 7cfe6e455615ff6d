// Tests of zylcached's start-up guards and listener limits, with the real
// daemon: a second daemon on a live socket or on a journal in use is
// refused and leaves the first one's files alone; stale sockets are
// replaced, other files never removed; running out of descriptors pauses
// accepting instead of spinning; TCP listeners without -B are warned about.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>

#include "daemon/daemon_fixture.h"

namespace zyl::test {
namespace {

bool is_socket(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::string canonical(const std::string &path) {
    char real[PATH_MAX];
    return ::realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
}

// Every file of a directory with its contents.
std::map<std::string, std::string> snapshot(const std::string &dir) {
    std::map<std::string, std::string> files;
    for (auto &name : list_dir(dir)) files[name] = read_file(dir + "/" + name);
    return files;
}

size_t count_lines_with(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t pos = 0; (pos = text.find(needle, pos)) != std::string::npos; pos += needle.size())
        ++n;
    return n;
}

// Descriptors the test opened itself; closed at the end of the scope.
class fd_set_owner {
public:
    fd_set_owner() = default;
    fd_set_owner(const fd_set_owner &) = delete;
    fd_set_owner &operator=(const fd_set_owner &) = delete;
    ~fd_set_owner() { close_all(); }
    void add(int fd) { fds_.push_back(fd); }
    size_t size() const { return fds_.size(); }
    void close_all() {
        for (int fd : fds_) ::close(fd);
        fds_.clear();
    }

private:
    std::vector<int> fds_;
};

// A connection attempt that never waits for room in the listen backlog:
// the connected descriptor, or -1.
int connect_unix_nonblocking(const std::string &path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class DaemonGuard : public DaemonTest {
protected:
    std::string second_pid_file() const { return path("second.pid"); }
    std::string second_log() const { return second_.log(); }
    void start_second(const std::vector<std::string> &args) {
        std::vector<std::string> all{"-g", "-p", second_pid_file()};
        all.insert(all.end(), args.begin(), args.end());
        second_.start(all, path("second.log"));
    }
    // The first daemon still serves new clients on its socket.
    void expect_first_serves() {
        line_client c;
        ASSERT_TRUE(connect(c));
        EXPECT_EQ(c.status_line("QUEUE"), "0 in queue.");
    }

    daemon_process second_;
};

// ---------------------------------------------------------------------------
// A second daemon on a live socket.

struct live_socket_case {
    std::string name;
    bool free_socket_first;  // the second daemon opens a free socket before the live one
};
void PrintTo(const live_socket_case &c, std::ostream *os) { *os << c.name; }

class LiveSocketRefusal : public DaemonGuard,
                          public ::testing::WithParamInterface<live_socket_case> {};

// A second daemon on the same socket path removed the first one's socket
// and took it over; the first ran on, unreachable.
TEST_P(LiveSocketRefusal, SecondDaemonIsRefusedAndLeavesTheFirstAlone) {
    ASSERT_TRUE(start_daemon()) << daemon_.log();
    std::string free_sock = path("free.sock");
    std::vector<std::string> args;
    if (GetParam().free_socket_first) args.insert(args.end(), {"-l", "unix:" + free_sock});
    args.insert(args.end(), {"-l", "unix:" + sock()});
    start_second(args);
    EXPECT_EQ(second_.wait_exit(), 1) << second_log();
    EXPECT_NE(second_log().find("zylcached: another daemon is listening on " + sock() + "\n"),
              std::string::npos)
        << second_log();
    EXPECT_NE(second_log().find("zylcached: daemonize failed, exiting.\n"), std::string::npos);
    // The refused daemon keeps none of its own files and none of the first's.
    EXPECT_FALSE(file_exists(free_sock));
    EXPECT_FALSE(file_exists(second_pid_file()));
    EXPECT_TRUE(is_socket(sock()));
    EXPECT_EQ(read_file(pid_file()), std::to_string(daemon_.pid()) + "\n");
    expect_first_serves();
    EXPECT_EQ(daemon_.stop(), 0) << daemon_.log();
    EXPECT_FALSE(file_exists(sock()));
}

INSTANTIATE_TEST_SUITE_P(Guard, LiveSocketRefusal,
                         ::testing::Values(live_socket_case{"only_socket", false},
                                           live_socket_case{"after_a_free_socket", true}),
                         [](const auto &info) { return info.param.name; });

// A socket file nobody listens on (a daemon killed with -9) is replaced.
TEST_F(DaemonGuard, StaleSocketFileIsReplaced) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ::close(fd);
    ASSERT_TRUE(is_socket(sock()));

    ASSERT_TRUE(start_daemon()) << daemon_.log();
    expect_first_serves();
    EXPECT_EQ(daemon_.log().find("another daemon"), std::string::npos) << daemon_.log();
    EXPECT_EQ(daemon_.stop(), 0) << daemon_.log();
}

// ---------------------------------------------------------------------------
// Something other than a socket at a socket path.

struct foreign_file_case {
    std::string name;
    void (*make)(const std::string &path, const std::string &dir);
    mode_t type;  // S_IFREG, S_IFDIR, S_IFLNK
};
void PrintTo(const foreign_file_case &c, std::ostream *os) { *os << c.name; }

class ForeignFileAtSocketPath : public DaemonGuard,
                                public ::testing::WithParamInterface<foreign_file_case> {};

// The daemon removed whatever file stood at a socket path, and its
// replacement socket at exit.
TEST_P(ForeignFileAtSocketPath, IsLeftAloneAndTheOtherSocketsServe) {
    std::string busy = path("busy.sock");
    GetParam().make(busy, dir_);
    ASSERT_TRUE(start_daemon({"-l", "unix:" + busy})) << daemon_.log();
    EXPECT_NE(daemon_.log().find("zylcached: " + busy + " exists and is not a socket; " +
                                 "leaving it alone\n"),
              std::string::npos)
        << daemon_.log();
    expect_first_serves();
    EXPECT_EQ(daemon_.stop(), 0) << daemon_.log();
    struct stat st;
    ASSERT_EQ(::lstat(busy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, GetParam().type);
    if (GetParam().type == S_IFREG) {
        EXPECT_EQ(read_file(busy), "precious\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Guard, ForeignFileAtSocketPath,
    ::testing::Values(foreign_file_case{"regular_file",
                                        [](const std::string &p, const std::string &) {
                                            write_file(p, "precious\n");
                                        },
                                        S_IFREG},
                      foreign_file_case{"directory",
                                        [](const std::string &p, const std::string &) {
                                            ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
                                        },
                                        S_IFDIR},
                      foreign_file_case{"symbolic_link",
                                        [](const std::string &p, const std::string &dir) {
                                            write_file(dir + "/target", "precious\n");
                                            ASSERT_EQ(
                                                ::symlink((dir + "/target").c_str(), p.c_str()), 0);
                                        },
                                        S_IFLNK}),
    [](const auto &info) { return info.param.name; });

// ---------------------------------------------------------------------------
// One daemon per journal directory.

// A second daemon with its own socket and pid file replayed the first
// one's live journal and wrote its own entries beside the first one's.
TEST_F(DaemonGuard, SecondDaemonOnTheSameJournalIsRefused) {
    std::string db = make_db("a.zyl");
    ASSERT_TRUE(start_daemon({"-j", journal()})) << daemon_.log();
    line_client c;
    ASSERT_TRUE(connect(c));
    ASSERT_EQ(c.status_line("UPDATE " + db + " 1000000100:1"), "0 errors, enqueued 1 value(s).");
    auto before = snapshot(journal());

    std::string second_sock = path("second.sock");
    start_second({"-l", "unix:" + second_sock, "-j", journal()});
    EXPECT_EQ(second_.wait_exit(), 1) << second_log();
    EXPECT_NE(second_log().find("zylcached: another daemon uses the journal directory " +
                                canonical(journal()) + "\n"),
              std::string::npos)
        << second_log();
    EXPECT_FALSE(file_exists(second_sock));
    EXPECT_FALSE(file_exists(second_pid_file()));
    EXPECT_EQ(snapshot(journal()), before);
    EXPECT_EQ(c.request("PENDING " + db),
              (std::vector<std::string>{"1 updates pending", "1000000100:1"}));
    c.close();

    // Once the first has ended, the lock file it leaves is no obstacle.
    EXPECT_EQ(daemon_.stop(SIGUSR2), 0) << daemon_.log();
    ASSERT_TRUE(start_daemon({"-j", journal()})) << daemon_.log();
    ASSERT_TRUE(connect(c));
    EXPECT_EQ(c.request("PENDING " + db),
              (std::vector<std::string>{"1 updates pending", "1000000100:1"}));
    EXPECT_EQ(daemon_.stop(), 0) << daemon_.log();
}

// The journal lock must outlive the fork into the background: the parent's
// exit closes its descriptor of the lock file.
TEST_F(DaemonGuard, BackgroundDaemonKeepsTheJournalLock) {
    // Reparents the daemon to us when its parent exits, so we can reap it.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    auto r = run({ZYLCACHED_PATH, "-p", pid_file(), "-l", "unix:" + sock(), "-j", journal()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string pid_text;
    ASSERT_TRUE(wait_for([&] {
        pid_text = read_file(pid_file());
        return !pid_text.empty() && pid_text.back() == '\n';
    }));
    pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    ASSERT_GT(pid, 0);
    struct reaper {
        pid_t pid;
        int status = -1;
        bool reap() {
            int st;
            if (pid <= 0 || waitpid(pid, &st, WNOHANG) != pid) return false;
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            pid = -1;
            return true;
        }
        ~reaper() {
            if (pid > 0 && ::kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
        }
    } daemon{pid};
    line_client c;
    ASSERT_TRUE(wait_for([&] { return connect(c); }));
    EXPECT_EQ(c.status_line("QUEUE"), "0 in queue.");

    start_second({"-l", "unix:" + path("second.sock"), "-j", journal()});
    EXPECT_EQ(second_.wait_exit(), 1) << second_log();
    EXPECT_NE(second_log().find("zylcached: another daemon uses the journal directory " +
                                canonical(journal()) + "\n"),
              std::string::npos)
        << second_log();

    c.close();
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_TRUE(wait_for([&] { return daemon.reap(); }, 20.0));
    EXPECT_EQ(daemon.status, 0);
}

// ---------------------------------------------------------------------------
// Running out of descriptors.

// With every descriptor in use, a pending connection kept the listening
// socket readable and the listener logged a failed accept millions of times.
TEST_F(DaemonGuard, DescriptorExhaustionPausesAcceptingAndRecovers) {
    ASSERT_TRUE(start_daemon()) << daemon_.log();
    line_client served;
    ASSERT_TRUE(connect(served));
    ASSERT_EQ(served.status_line("QUEUE"), "0 in queue.");
    // The writer threads start their write processes on their own: counted
    // once all four run, or their pipes would take the descriptors left.
    ASSERT_TRUE(wait_for([&] {
        auto procs = live_children(daemon_.pid());
        if (procs.size() != 4) return false;
        for (pid_t p : procs) {
            if (read_file("/proc/" + std::to_string(p) + "/comm") != "zylcached-write\n")
                return false;
        }
        return true;
    }));

    // A few descriptors left; clients connect until the listener runs out.
    std::string fd_dir = "/proc/" + std::to_string(daemon_.pid()) + "/fd";
    rlimit old_limit{};
    ASSERT_EQ(prlimit(daemon_.pid(), RLIMIT_NOFILE, nullptr, &old_limit), 0);
    rlimit low = old_limit;
    low.rlim_cur = list_dir(fd_dir).size() + 4;
    ASSERT_EQ(prlimit(daemon_.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
    const std::string failed = "listen_thread_main: accept(2) failed: ";
    const std::string first_pause = failed + std::strerror(EMFILE) + "; not accepting for 100 ms\n";
    fd_set_owner clients;
    ASSERT_TRUE(wait_for([&] {
        // A full backlog refuses at once; the next round tries again.
        if (clients.size() < 200) {
            int fd = connect_unix_nonblocking(sock());
            if (fd >= 0) clients.add(fd);
        }
        return daemon_.log().find(first_pause) != std::string::npos;
    })) << daemon_.log().substr(0, 4096);
    // The third pause begins after two have passed with the backlog still full.
    ASSERT_TRUE(wait_log("; not accepting for 400 ms\n")) << daemon_.log().substr(0, 4096);
    EXPECT_LT(count_lines_with(daemon_.log(), failed), 100u);
    // Connections already accepted are still served.
    EXPECT_EQ(served.status_line("QUEUE"), "0 in queue.");

    // Once descriptors are free again and the extra clients leave, new
    // clients are accepted.  The limit goes back up first: in sanitizer
    // builds a connection thread that ends needs two descriptors of its own
    // (the vptr check probes memory through a pipe) and aborts without them.
    ASSERT_EQ(prlimit(daemon_.pid(), RLIMIT_NOFILE, &old_limit, nullptr), 0);
    clients.close_all();
    served.close();
    EXPECT_TRUE(wait_until_serving()) << daemon_.log().substr(0, 4096);
    EXPECT_LT(count_lines_with(daemon_.log(), failed), 100u);
    EXPECT_EQ(daemon_.stop(), 0) << daemon_.log().substr(0, 4096);
}

// ---------------------------------------------------------------------------
// TCP listeners without -B.

struct tcp_warning_case {
    std::string name;
    bool base_dir;    // -b DIR
    bool base_only;   // -B
    int tcp_sockets;  // TCP listeners on 127.0.0.1
    bool warned;
};
void PrintTo(const tcp_warning_case &c, std::ostream *os) { *os << c.name; }

class TcpListenerWarning : public DaemonGuard,
                           public ::testing::WithParamInterface<tcp_warning_case> {};

TEST_P(TcpListenerWarning, NamesEveryUnrestrictedTcpListener) {
    const auto &tc = GetParam();
    std::vector<std::string> args;
    if (tc.base_dir) args.insert(args.end(), {"-b", canonical(dir_) + "/base"});
    if (tc.base_only) args.push_back("-B");
    std::vector<int> ports;
    for (int i = 0; i < tc.tcp_sockets; ++i) {
        int port = -1;
        ASSERT_TRUE(wait_for([&] {
            port = free_tcp_port();
            return port > 0 && std::find(ports.begin(), ports.end(), port) == ports.end();
        }));
        ports.push_back(port);
        args.insert(args.end(), {"-l", "127.0.0.1:" + std::to_string(port)});
    }
    ASSERT_TRUE(start_daemon(args)) << daemon_.log();
    std::string log = daemon_.log();
    for (int port : ports) {
        std::string warning = "WARNING: TCP listener 127.0.0.1:" + std::to_string(port) +
                              " without -B: clients may write any file this user can write\n";
        EXPECT_EQ(log.find(warning) != std::string::npos, tc.warned) << log;
    }
    // Never for the UNIX socket.
    EXPECT_EQ(count_lines_with(log, "WARNING: TCP listener"), tc.warned ? ports.size() : 0u) << log;
    EXPECT_EQ(daemon_.stop(), 0) << daemon_.log();
}

INSTANTIATE_TEST_SUITE_P(
    Guard, TcpListenerWarning,
    ::testing::Values(tcp_warning_case{"unrestricted", false, false, 1, true},
                      tcp_warning_case{"two_unrestricted", false, false, 2, true},
                      tcp_warning_case{"base_dir_without_B", true, false, 1, true},
                      tcp_warning_case{"B_without_base_dir", false, true, 1, true},
                      tcp_warning_case{"base_dir_and_B", true, true, 1, false},
                      tcp_warning_case{"unix_socket_only", false, false, 0, false}),
    [](const auto &info) { return info.param.name; });

}  // namespace
}  // namespace zyl::test
