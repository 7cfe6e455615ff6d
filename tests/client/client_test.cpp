// Tests of the daemon client (zylc_*) and flushcached: against the real
// zylcached on a UNIX socket and on 127.0.0.1, against a scripted server
// for replies the daemon never sends, and through zyltool as a user runs it.
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "daemon/daemon_fixture.h"
#include "zyl.h"
#include "zyl_client.h"

namespace zyl::test {
namespace {

// A server on a UNIX socket that records request lines and answers each
// with reply(line); a reply ending in "<close>" closes the connection after
// sending what stands before it.
class scripted_server {
public:
    // The thread starts last, once the socket listens and every member is built. A client may
    // therefore connect as soon as the constructor returns, even before serve() reaches its first
    // poll: the connection waits in the backlog.
    scripted_server(const std::string &path, std::function<std::string(const std::string &)> reply)
        : reply_(std::move(reply)) {
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // The zeroed address and the bounded print keep the path terminated. A path longer than
        // sun_path would be cut rather than refused, so callers must pass a short one.
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        ::unlink(path.c_str());
        // The destructor leaves the socket file behind, and tests that build one server per case
        // reuse the same path. Without the unlink before it, this bind would fail on the second
        // case with EADDRINUSE.
        EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        EXPECT_EQ(::listen(listen_fd_, 4), 0);
        EXPECT_EQ(pipe2(stop_, O_CLOEXEC), 0);
        thread_ = std::thread([this] { serve(); });
    }
    // The byte written to the pipe wakes the thread from whichever poll it sits in. It is not read
    // back, so the pipe stays readable. The join must come before the closes, or the thread could
    // poll descriptors that are already closed or reused.
    ~scripted_server() {
        char c = 'x';
        (void)!::write(stop_[1], &c, 1);
        thread_.join();
        ::close(listen_fd_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    int accepted() {
        std::lock_guard<std::mutex> g(m_);
        return accepted_;
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> g(m_);
        return lines_;
    }

private:
    // Serves one connection at a time: a second client stays in the backlog until the first one is
    // closed. The stop pipe is checked before the listening socket, so a stop wins when both are
    // ready.
    void serve() {
        for (;;) {
            pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0) continue;
            if (p[1].revents) return;
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            {
                // The lock covers just the counter. Holding it through serve_connection would
                // block accepted() and lines() in the test thread for as long as the client stays
                // connected.
                std::lock_guard<std::mutex> g(m_);
                ++accepted_;
            }
            if (!serve_connection(fd)) return;
        }
    }
    // False when asked to stop.
    bool serve_connection(int fd) {
        // Holds the bytes of a request line that has not ended yet. It belongs to this connection,
        // so half a line from a closed one cannot leak into the next.
        std::string buf;
        for (;;) {
            // The stop pipe is watched here too, because a client that stays connected but silent
            // would otherwise keep the destructor waiting in join.
            pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0) continue;
            if (p[1].revents) {
                ::close(fd);
                return false;
            }
            char tmp[8192];
            ssize_t n = ::read(fd, tmp, sizeof tmp);
            // End of file and a read error both end this connection alone; returning true sends
            // serve() back to accept the next one.
            if (n <= 0) {
                ::close(fd);
                return true;
            }
            buf.append(tmp, static_cast<size_t>(n));
            size_t lf;
            // One read may bring several lines or part of one. With "a\nb" in the buffer, the loop
            // answers "a" and keeps "b" until its newline arrives.
            while ((lf = buf.find('\n')) != std::string::npos) {
                std::string line = buf.substr(0, lf);
                buf.erase(0, lf + 1);
                {
                    std::lock_guard<std::mutex> g(m_);
                    // The line is recorded before the reply is sent. A test whose client call has
                    // returned with an answer can therefore compare lines() at once, without
                    // waiting.
                    lines_.push_back(line);
                }
                // Runs on the server thread and outside the lock, so a slow reply function does
                // not hold up accepted() or lines().
                std::string r = reply_(line);
                const std::string close_mark = "<close>";
                // The size test comes first because the subtraction is unsigned: for a reply
                // shorter than the mark it would wrap to a huge offset and compare would throw.
                bool close_after =
                    r.size() >= close_mark.size() &&
                    r.compare(r.size() - close_mark.size(), close_mark.size(), close_mark) == 0;
                // "2 lines follow\nonly one\n<close>" sends its two lines and then closes, while
                // "<close>" alone shrinks to nothing, so the client sees the connection end with
                // no reply.
                if (close_after) r.resize(r.size() - close_mark.size());
                (void)!::write(fd, r.data(), r.size());
                if (close_after) {
                    ::close(fd);
                    return true;
                }
            }
        }
    }

    // Called from the server thread. What it captures by reference must outlive the server, which
    // is why the tests declare the server inside the loop over their cases.
    std::function<std::string(const std::string &)> reply_;
    int listen_fd_ = -1;
    // The end at index 0 is polled by the thread, and the destructor writes to the end at index 1.
    int stop_[2] = {-1, -1};
    std::thread thread_;
    std::mutex m_;
    int accepted_ = 0;                // m_
    std::vector<std::string> lines_;  // m_
};

// The client keeps its connection and its error text outside any object a test owns, so both are
// reset around each test.
class ClientTest : public DaemonTest {
protected:
    // An address inherited from the caller's environment would make the "no daemon" tests talk to
    // a real one, and a connection left open by an earlier test would be taken for this test's
    // own.
    void SetUp() override {
        DaemonTest::SetUp();
        unsetenv(ZYLCACHED_ADDRESS_ENV);
        zylc_disconnect();
        zyl_clear_error();
    }
    // The client hangs up before the daemon is stopped. Tests that use the scripted server or no
    // server at all never start the daemon, hence the check that it runs before its exit status is
    // asserted.
    void TearDown() override {
        zylc_disconnect();
        unsetenv(ZYLCACHED_ADDRESS_ENV);
        if (daemon_.running()) {
            EXPECT_EQ(daemon_.stop(), 0) << daemon_.log();
        }
        DaemonTest::TearDown();
    }
    std::string addr() const { return "unix:" + sock(); }
    // Asks the daemon over a separate plain connection, so the answer does not depend on the
    // client under test. The first element is the status line and the queued values follow; two
    // pending values give three elements. The result is empty when the connection fails.
    std::vector<std::string> pending(const std::string &file) {
        line_client c;
        if (!connect(c)) return {};
        return c.request("PENDING " + file);
    }
};

TEST_F(ClientTest, NoAddressMeansNoDaemon) {
    std::string db = make_db("a.zyl");
    // With neither an argument nor the environment variable, connecting succeeds without doing
    // anything. Callers can thus try it unconditionally and learn from zylc_is_connected whether a
    // daemon is in use.
    EXPECT_EQ(zylc_connect(nullptr), 0);
    EXPECT_EQ(zylc_is_connected(nullptr), 0);
    EXPECT_EQ(zylc_flush_if_daemon(nullptr, db.c_str()), 0);
    EXPECT_FALSE(zyl_test_error());
    // Without a connection there is nothing to send to.
    const char *values[] = {"1000000100:1"};
    // The -1 comes without an error text. This lets a caller tell "no connection" from a refusal
    // by the daemon, which does set one.
    EXPECT_EQ(zylc_update(db.c_str(), 1, values), -1);
    EXPECT_FALSE(zyl_test_error());
    EXPECT_EQ(zylc_flush(nullptr), -1);
    EXPECT_FALSE(zyl_test_error());
    // The update operation then writes the file itself.
    std::vector<char *> argv{const_cast<char *>("update"), db.data(),
                             const_cast<char *>("1000000100:1")};
    EXPECT_EQ(zyl_update(3, argv.data()), 0) << zyl_get_error();
    // No flush was asked for, so the new time can be in the file only because the update wrote it
    // directly.
    EXPECT_EQ(zyl_last_r(db.c_str()), 1000000100);
}

TEST_F(ClientTest, UpdateAndFlushThroughTheDaemon) {
    std::string db = make_db("a.zyl");
    ASSERT_TRUE(start_daemon());
    ASSERT_EQ(zylc_connect(addr().c_str()), 0) << zyl_get_error();
    EXPECT_EQ(zylc_is_connected(addr().c_str()), 1);
    // The connection is identified by the address string it was opened with, not by the socket
    // behind it: the bare path and the "unix:" form reach the same daemon but count as different.
    EXPECT_EQ(zylc_is_connected(sock().c_str()), 0);  // another spelling
    EXPECT_EQ(zylc_is_connected(nullptr), 0);         // no environment variable
    // The two clock readings bracket the call, so the time put in place of N can be checked
    // without knowing it exactly.
    time_t before = time(nullptr);
    const char *values[] = {"1000000100:1", "N:2"};
    EXPECT_EQ(zylc_update(db.c_str(), 2, values), 0) << zyl_get_error();
    time_t after = time(nullptr);
    auto p = pending(db);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[1], "1000000100:1");
    // stol stops at the colon, which leaves the time; the full value is then rebuilt from it to
    // check that nothing else was added to the reading.
    long stamped = std::stol(p[2]);
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, after);
    EXPECT_EQ(p[2], std::to_string(stamped) + ":2");

    EXPECT_EQ(zylc_flush(db.c_str()), 0) << zyl_get_error();
    // The N reading is later than 1000000100, so finding its time here shows that both queued
    // values went to the file, in order.
    EXPECT_EQ(zyl_last_r(db.c_str()), stamped);
    // The daemon's refusal: -1 and its message.
    const char *bad[] = {"1.5:1"};
    EXPECT_EQ(zylc_update(db.c_str(), 1, bad), -1);
    EXPECT_STREQ(zyl_get_error(), "zylcached: Cannot find timestamp in '1.5:1'!");

    // Set only now, after the connection exists: a null address then means the value of the
    // variable, which matches the string used to connect.
    setenv(ZYLCACHED_ADDRESS_ENV, addr().c_str(), 1);
    EXPECT_EQ(zylc_is_connected(nullptr), 1);
    EXPECT_EQ(zylc_disconnect(), 0);
    EXPECT_EQ(zylc_is_connected(nullptr), 0);
    // The environment gives the address when none is passed.
    EXPECT_EQ(zylc_connect(nullptr), 0);
    EXPECT_EQ(zylc_is_connected(addr().c_str()), 1);
}

TEST_F(ClientTest, RequestsAsSent) {
    std::string db = make_db("a b.zyl");
    ASSERT_EQ(symlink(db.c_str(), path("link.zyl").c_str()), 0);
    scripted_server server(sock(), [](const std::string &) { return "0 ok\n"; });
    ASSERT_EQ(zylc_connect(addr().c_str()), 0) << zyl_get_error();
    const char *values[] = {"N", "Nx:1", "7:a\\b c"};
    EXPECT_EQ(zylc_update(path("link.zyl").c_str(), 3, values), 0);
    EXPECT_EQ(zylc_flush(path("./a b.zyl").c_str()), 0);
    std::string escaped = path("a\\ b.zyl");
    // The link and the "./" path both arrive as the one real path. The daemon therefore queues
    // values for a file under a single name, whichever way the caller spelled it.
    EXPECT_EQ(server.lines(),
              (std::vector<std::string>{"update " + escaped + " N Nx:1 7:a\\\\b\\ c",
                                        "flush " + escaped}));
    // A file that does not exist is refused before anything is sent.
    std::string missing = path("missing.zyl");
    EXPECT_EQ(zylc_flush(missing.c_str()), -1);
    EXPECT_EQ(zyl_get_error(), "realpath(" + missing + "): " + std::strerror(ENOENT));
    EXPECT_EQ(server.lines().size(), 2u);

    // Reused for the same string; another spelling connects anew.
    EXPECT_EQ(zylc_connect(addr().c_str()), 0);
    // Needs no wait: earlier replies came over this connection, so its accept was already counted.
    EXPECT_EQ(server.accepted(), 1);
    EXPECT_EQ(zylc_connect(sock().c_str()), 0);
    // Here a wait is needed, because connect returns once the connection sits in the backlog. The
    // server gets to it after the first connection has closed.
    EXPECT_TRUE(wait_for([&] { return server.accepted() == 2; }));
    EXPECT_EQ(zylc_is_connected(addr().c_str()), 0);
    EXPECT_EQ(zylc_is_connected(sock().c_str()), 1);
}

TEST_F(ClientTest, RequestSizeLimit) {
    std::string db = make_db("a.zyl");
    scripted_server server(sock(), [](const std::string &) { return "0 ok\n"; });
    ASSERT_EQ(zylc_connect(addr().c_str()), 0);
    // "update " + name + " " + value + "\n" is exactly 4096 bytes.
    size_t room = 4096 - std::strlen("update ") - db.size() - 2;
    std::string fits = "1:" + std::string(room - 2, '5');
    const char *v1[] = {fits.c_str()};
    EXPECT_EQ(zylc_update(db.c_str(), 1, v1), 0);
    std::string too_long = fits + "5";
    const char *v2[] = {too_long.c_str()};
    EXPECT_EQ(zylc_update(db.c_str(), 1, v2), ENOBUFS);
    // An escape counts too.
    std::string escaped = "1:" + std::string(room - 3, '5') + " ";
    const char *v3[] = {escaped.c_str()};
    EXPECT_EQ(zylc_update(db.c_str(), 1, v3), ENOBUFS);
    // Nothing was sent and the connection still serves.
    EXPECT_EQ(server.lines().size(), 1u);
    // The server strips the newline, so 4095 bytes recorded means 4096 sent.
    EXPECT_EQ(server.lines()[0].size(), 4095u);
    EXPECT_EQ(zylc_flush(db.c_str()), 0);
    EXPECT_EQ(server.lines().size(), 2u);
}

// A reply that breaks the protocol and the status zylc_flush must return for it. Each way of
// breaking has its own negative status, while the error text is the same.
struct broken_reply_case {
    const char *reply;
    int status;
};

TEST_F(ClientTest, BrokenRepliesCloseTheConnection) {
    std::string db = make_db("a.zyl");
    const broken_reply_case cases[] = {
        {"<close>", -3},                // no reply at all
        {"ok without a number\n", -4},  // no leading status
        {"2 lines follow\nonly one\n<close>", -6},
    };
    for (const auto &tc : cases) {
        // Built before the old connection is dropped and a new one made, so each case talks to its
        // own server and not to the one destroyed at the end of the previous round.
        scripted_server server(sock(), [&](const std::string &) { return std::string(tc.reply); });
        zylc_disconnect();
        ASSERT_EQ(zylc_connect(addr().c_str()), 0);
        zyl_clear_error();
        // After a broken reply the client cannot know where the next one would begin, so it gives
        // up the connection. The third case promises two lines and delivers one before the end of
        // the stream.
        EXPECT_EQ(zylc_flush(db.c_str()), tc.status) << tc.reply;
        EXPECT_STREQ(zyl_get_error(), "request: internal error while talking to zylcached")
            << tc.reply;
        EXPECT_EQ(zylc_is_connected(addr().c_str()), 0) << tc.reply;
        // No reconnection by itself: the next request finds no connection.
        EXPECT_EQ(zylc_flush(db.c_str()), -1);
    }
}

TEST_F(ClientTest, Stats) {
    std::string db = make_db("a.zyl");
    ASSERT_TRUE(start_daemon());
    ASSERT_EQ(zylc_connect(addr().c_str()), 0);
    const char *values[] = {"1000000100:1"};
    ASSERT_EQ(zylc_update(db.c_str(), 1, values), 0);
    zylc_stats_t *stats = nullptr;
    ASSERT_EQ(zylc_stats_get(&stats), 0);
    std::vector<std::string> names;
    for (zylc_stats_t *s = stats; s != nullptr; s = s->next) {
        names.push_back(s->name);
        // These three can go down as well as up; the other statistics count events or bytes. The
        // type tells the reader which member of value holds the number.
        bool gauge = names.back() == "QueueLength" || names.back() == "TreeDepth" ||
                     names.back() == "TreeNodesNumber";
        EXPECT_EQ(s->type, gauge ? ZYLC_STATS_TYPE_GAUGE : ZYLC_STATS_TYPE_COUNTER) << s->name;
        if (names.back() == "UpdatesReceived") {
            EXPECT_EQ(s->value.counter, 1u);
        }
        if (names.back() == "TreeNodesNumber") {
            EXPECT_EQ(s->value.gauge, 1.0);
        }
    }
    // The list keeps the order of the daemon's reply, so this comparison fixes both the names and
    // their sequence.
    EXPECT_EQ(names,
              (std::vector<std::string>{"QueueLength", "UpdatesReceived", "FlushesReceived",
                                        "UpdatesWritten", "DataSetsWritten", "TreeNodesNumber",
                                        "TreeDepth", "JournalBytes", "JournalRotate"}));
    zylc_stats_free(stats);
    zylc_stats_free(nullptr);
}

TEST_F(ClientTest, StatsRepliesWithoutUsableKeys) {
    struct stats_case {
        const char *reply;
        int status;
    };
    // Lines with an unknown key, no colon or no number are skipped. If that leaves nothing the
    // result is EPROTO, while a reply announcing no lines gives EIO. The last case skips "Other"
    // and keeps two entries, with 0x10 read as 16.
    const stats_case cases[] = {
        {"2 Statistics follow\nBogus: 1\nno colon\n", EPROTO},
        {"1 Statistics follow\nUpdatesWritten: none\n", EPROTO},
        {"0 nothing\n", EIO},
        {"3 Statistics follow\nJournalBytes: 0x10\nOther: 1\nTreeDepth: 2.5\n", 0},
    };
    for (const auto &tc : cases) {
        scripted_server server(sock(), [&](const std::string &) { return std::string(tc.reply); });
        zylc_disconnect();
        ASSERT_EQ(zylc_connect(addr().c_str()), 0);
        zylc_stats_t *stats = nullptr;
        EXPECT_EQ(zylc_stats_get(&stats), tc.status) << tc.reply;
        EXPECT_EQ(server.lines(), std::vector<std::string>{"STATS"});
        if (tc.status == 0) {
            ASSERT_NE(stats, nullptr);
            EXPECT_STREQ(stats->name, "JournalBytes");
            EXPECT_EQ(stats->value.counter, 16u);
            ASSERT_NE(stats->next, nullptr);
            EXPECT_EQ(stats->next->value.gauge, 2.5);
            EXPECT_EQ(stats->next->next, nullptr);
        }
        zylc_stats_free(stats);
        zylc_disconnect();
    }
}

struct connect_case {
    std::string address;
    int status;
    std::string message;  // the message starts with this
};

TEST_F(ClientTest, ConnectFailures) {
    int closed_port = free_tcp_port();
    // Failures of the system call return its errno, while an address that cannot be parsed or
    // resolved returns -1. A path without "unix:" is still taken as a socket path, hence its
    // ENOENT.
    const connect_case cases[] = {
        {"unix:" + path("none.sock"), ENOENT,
         std::string("Unable to connect to zylcached: ") + std::strerror(ENOENT)},
        {path("none.sock"), ENOENT,
         std::string("Unable to connect to zylcached: ") + std::strerror(ENOENT)},
        {"[::1", -1, "Unable to connect to zylcached: malformed address: [::1"},
        {"[::1]x", -1, "Unable to connect to zylcached: garbage after address: x"},
        {"no-such-host.invalid:7", -1,
         "Unable to connect to zylcached: failed to resolve address `no-such-host.invalid' (port "
         "7): "},
        {"127.0.0.1:" + std::to_string(closed_port), ECONNREFUSED,
         std::string("Unable to connect to zylcached: ") + std::strerror(ECONNREFUSED)},
    };
    for (const auto &tc : cases) {
        zyl_clear_error();
        EXPECT_EQ(zylc_connect(tc.address.c_str()), tc.status) << tc.address;
        // Compares just the start, because the resolver's own words end one of the messages and
        // differ between systems.
        EXPECT_EQ(std::string(zyl_get_error()).rfind(tc.message, 0), 0u)
            << tc.address << ": " << zyl_get_error();
        EXPECT_EQ(zylc_is_connected(tc.address.c_str()), 0);
    }
}

TEST_F(ClientTest, TcpDaemonTakesRelativeNamesOnly) {
    int port = free_tcp_port();
    std::string base = path("base");
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    std::string db = make_db("base/in.zyl");
    ASSERT_TRUE(start_daemon({"-b", base, "-l", "127.0.0.1:" + std::to_string(port)}));
    // Brackets are accepted around an IPv4 address too. The connection made in the last round
    // stays open and serves the relative names below.
    for (std::string address :
         {"127.0.0.1:" + std::to_string(port), "[127.0.0.1]:" + std::to_string(port)}) {
        zylc_disconnect();
        ASSERT_EQ(zylc_connect(address.c_str()), 0) << zyl_get_error();
        const char *values[] = {"1000000100:1"};
        EXPECT_EQ(zylc_update(db.c_str(), 1, values), -1);
        // The text lacks the "zylcached: " that marks the daemon's own refusals.
        EXPECT_STREQ(zyl_get_error(),
                     "absolute path names not allowed when talking to a remote daemon");
    }
    const char *values[] = {"1000000100:1"};
    EXPECT_EQ(zylc_update("in.zyl", 1, values), 0) << zyl_get_error();
    // The update named "in.zyl" while this asks by the full path, which shows that the daemon
    // resolved the name against its base directory.
    EXPECT_EQ(pending(db), (std::vector<std::string>{"1 updates pending", "1000000100:1"}));
    EXPECT_EQ(zylc_flush("in.zyl"), 0);
    EXPECT_EQ(zyl_last_r(db.c_str()), 1000000100);
}

TEST_F(ClientTest, FlushIfDaemonMessages) {
    std::string db = make_db("a.zyl");
    scripted_server server(sock(), [](const std::string &) { return "-1 boom\n"; });
    EXPECT_EQ(zylc_flush_if_daemon(addr().c_str(), db.c_str()), -1);
    EXPECT_STREQ(zyl_get_error(), "zylcached: boom");
    // A daemon that was asked for but cannot be reached fails the flush, so
    // no caller reads a file whose pending values stayed in the daemon.
    zyl_clear_error();
    EXPECT_EQ(zylc_flush_if_daemon(("unix:" + path("none.sock")).c_str(), db.c_str()), ENOENT);
    EXPECT_EQ(std::string(zyl_get_error()),
              std::string("Unable to connect to zylcached: ") + std::strerror(ENOENT));
}

TEST_F(ClientTest, ThreadsShareTheConnection) {
    const int threads = 4, per_thread = 40;
    std::vector<std::string> dbs;
    for (int i = 0; i < threads; ++i) dbs.push_back(make_db("t" + std::to_string(i) + ".zyl"));
    ASSERT_TRUE(start_daemon());
    ASSERT_EQ(zylc_connect(addr().c_str()), 0);
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
        // The index is captured by value because the loop changes it while the threads run. Every
        // thread writes to its own file with rising times, so a failure points to mixed-up
        // requests or replies and not to values arriving out of order.
        pool.emplace_back([&, i] {
            for (int t = 1; t <= per_thread; ++t) {
                std::string v = std::to_string(1000000000 + t) + ":" + std::to_string(t);
                const char *values[] = {v.c_str()};
                if (zylc_update(dbs[i].c_str(), 1, values) != 0) ++failures;
            }
        });
    }
    for (auto &t : pool) t.join();
    EXPECT_EQ(failures.load(), 0);
    for (const auto &db : dbs)
        EXPECT_EQ(pending(db).size(), static_cast<size_t>(per_thread) + 1) << db;
}

// ---------------------------------------------------------------------------
// flushcached and zyltool against the daemon.

TEST_F(ClientTest, FlushcachedOperation) {
    std::string a = make_db("a.zyl"), b = make_db("b.zyl");
    // The words are taken by value because the operation wants writable strings; the pointers in
    // argv stay valid until the call returns. Clearing the error first ties the message to this
    // call.
    auto call = [](std::vector<std::string> words) {
        std::vector<char *> argv;
        for (auto &w : words) argv.push_back(w.data());
        zyl_clear_error();
        return zyl_flushcached(static_cast<int>(argv.size()), argv.data());
    };
    EXPECT_EQ(call({"flushcached", a}), -1);
    EXPECT_STREQ(zyl_get_error(),
                 "flushcached needs a daemon: use --daemon <address> or set ZYLCACHED_ADDRESS");
    // No daemon runs yet, so getting the usage text rather than a connection error shows that the
    // arguments are checked before connecting.
    EXPECT_EQ(call({"flushcached", "--daemon", addr()}), -1);
    EXPECT_STREQ(zyl_get_error(),
                 "Usage: zyltool flushcached [--daemon <address>] <file> [<file> ...]");
    EXPECT_EQ(call({"flushcached", "--bogus", a}), -1);
    EXPECT_STREQ(zyl_get_error(), "unknown option '--bogus'");
    EXPECT_EQ(call({"flushcached", "--daemon", addr(), a}), -1);
    EXPECT_EQ(std::string(zyl_get_error()).rfind("Unable to connect to zylcached: ", 0), 0u);

    ASSERT_TRUE(start_daemon());
    line_client c;
    ASSERT_TRUE(connect(c));
    // Values are queued over a plain connection, so that both files have something pending when
    // flushcached is called with the two names.
    EXPECT_EQ(c.status_line("UPDATE " + a + " 1000000100:1"), "0 errors, enqueued 1 value(s).");
    EXPECT_EQ(c.status_line("UPDATE " + b + " 1000000200:1"), "0 errors, enqueued 1 value(s).");
    EXPECT_EQ(call({"flushcached", "--daemon", addr(), a, b}), 0) << zyl_get_error();
    EXPECT_EQ(zyl_last_r(a.c_str()), 1000000100);
    EXPECT_EQ(zyl_last_r(b.c_str()), 1000000200);
    EXPECT_EQ(call({"flushcached", "-d", addr(), path("missing.zyl")}), -1);
    EXPECT_EQ(std::string(zyl_get_error()),
              "realpath(" + path("missing.zyl") + "): " + std::strerror(ENOENT));
}

TEST_F(ClientTest, ZyltoolUpdateInfoAndFlushcached) {
    std::string db = make_db("a.zyl");
    ASSERT_TRUE(start_daemon());
    std::vector<std::string> env{std::string(ZYLCACHED_ADDRESS_ENV) + "=" + addr()};
    auto r = run({ZYLTOOL_PATH, "update", db, "1000000100:1"}, "", env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(pending(db), (std::vector<std::string>{"1 updates pending", "1000000100:1"}));
    // The file still has the time it was created with, so the update went to the daemon and not to
    // the file.
    EXPECT_EQ(zyl_last_r(db.c_str()), 1000000000);

    r = run({ZYLTOOL_PATH, "flushcached", "--daemon", addr(), db});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(zyl_last_r(db.c_str()), 1000000100);

    // info asks the daemon to flush first.
    r = run({ZYLTOOL_PATH, "update", db, "1000000200:2"}, "", env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    r = run({ZYLTOOL_PATH, "info", db}, "", env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("last_update = 1000000200"), std::string::npos) << r.out;

    r = run({ZYLTOOL_PATH, "flushcached", db}, "", {std::string(ZYLCACHED_ADDRESS_ENV) + "="});
    EXPECT_NE(r.status, 0);
    EXPECT_NE((r.out + r.err).find("ERROR: flushcached needs a daemon"), std::string::npos)
        << r.out << r.err;
}

// Readings the daemon refuses fail the update, with the daemon's reason,
// also when it kept the others of the same call.
TEST_F(ClientTest, ZyltoolUpdateHearsAboutRefusedReadings) {
    std::string db = make_db("a.zyl");
    ASSERT_TRUE(start_daemon());
    std::vector<std::string> env{std::string(ZYLCACHED_ADDRESS_ENV) + "=" + addr()};
    auto r = run({ZYLTOOL_PATH, "update", db, "1000000100:1:2"}, "", env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "ERROR: zylcached: expected 1 data source readings (got 2) in '1000000100:1:2'\n");
    // The middle reading is refused and its neighbours are kept: the command exits with 1, yet two
    // updates are pending afterwards. A caller who repeats the whole command would send those two
    // again.
    r = run({ZYLTOOL_PATH, "update", db, "1000000101:1", "1000000102:x", "1000000103:3"}, "", env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "ERROR: zylcached: 1 reading(s) refused: 'x' is neither a number nor U in "
              "'1000000102:x'\n");
    EXPECT_EQ(pending(db),
              (std::vector<std::string>{"2 updates pending", "1000000101:1", "1000000103:3"}));
}

}  // namespace
}  // namespace zyl::test
