// Test helpers for the caching daemon: starts the real zylcached in the
// foreground in a test's temporary directory (UNIX socket there, or TCP on
// 127.0.0.1 with a free port), talks the line protocol over a plain socket,
// and waits for conditions with deadlines instead of fixed sleeps.
#ifndef ZYL_DAEMON_FIXTURE_H
#define ZYL_DAEMON_FIXTURE_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_util.h"
#include "zyl.h"

namespace zyl::test {

using clock_type = std::chrono::steady_clock;

// Polls cond every few milliseconds until it holds or the deadline passes.
inline bool wait_for(const std::function<bool()> &cond, double seconds = 10.0) {
    auto deadline = clock_type::now() + std::chrono::duration<double>(seconds);
    while (clock_type::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

// A port that was free a moment ago on 127.0.0.1.
inline int free_tcp_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = 0;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
        socklen_t len = sizeof sa;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) == 0)
            port = ntohs(sa.sin_port);
    }
    ::close(fd);
    return port;
}

// The live child processes of `parent` (the daemon's write processes).
inline std::vector<pid_t> live_children(pid_t parent) {
    std::vector<pid_t> out;
    std::string task_dir = "/proc/" + std::to_string(parent) + "/task";
    for (auto &task : list_dir(task_dir)) {
        std::istringstream in(read_file(task_dir + "/" + task + "/children"));
        pid_t pid;
        while (in >> pid) {
            // A killed child stays a zombie until the daemon notices.
            std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
            size_t paren = stat.rfind(')');
            if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z')
                out.push_back(pid);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The values of the first data source of a step-1 database in (start, end],
// by time; unknown rows are left out.
inline std::map<time_t, double> stored_values(const std::string &db, time_t start, time_t end) {
    std::string s = std::to_string(start), e = std::to_string(end);
    std::vector<std::string> args{"fetch", db, "AVERAGE", "--start", s, "--end", e};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    time_t from = 0, to = 0;
    unsigned long step = 0, ds_count = 0;
    char **names = nullptr;
    zyl_value_t *data = nullptr;
    std::map<time_t, double> out;
    zyl_clear_error();
    if (zyl_fetch(static_cast<int>(argv.size()), argv.data(), &from, &to, &step, &ds_count, &names,
                  &data) != 0) {
        ADD_FAILURE() << "fetch " << db << ": " << zyl_get_error();
        return out;
    }
    for (unsigned long i = 0; i < ds_count; ++i) zyl_freemem(names[i]);
    zyl_freemem(names);
    for (time_t t = from + static_cast<time_t>(step), k = 0; t <= to; t += step, ++k) {
        double v = data[k * static_cast<time_t>(ds_count)];
        if (!std::isnan(v)) out[t] = v;
    }
    zyl_freemem(data);
    return out;
}

// One protocol connection.
class line_client {
public:
    line_client() = default;
    line_client(const line_client &) = delete;
    line_client &operator=(const line_client &) = delete;
    ~line_client() { close(); }

    bool connect_unix(const std::string &path) {
        close();
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        if (::connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            close();
            return false;
        }
        return true;
    }
    bool connect_tcp(int port) {
        close();
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            close();
            return false;
        }
        return true;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        buf_.clear();
    }
    bool send(const std::string &data) {
        size_t off = 0;
        while (off < data.size()) {
            ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
    // One line without its line feed; false on end of stream or time-out.
    bool read_line(std::string &line, double seconds = 20.0) {
        auto deadline = clock_type::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            size_t lf = buf_.find('\n');
            if (lf != std::string::npos) {
                line = buf_.substr(0, lf);
                buf_.erase(0, lf + 1);
                return true;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char tmp[65536];
            ssize_t n = ::read(fd_, tmp, sizeof tmp);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) eof_ = true;
            if (n <= 0) return false;
            buf_.append(tmp, static_cast<size_t>(n));
        }
    }
    // True when the daemon closed the connection within the time (with
    // nothing more to read); false on a line or a time-out.
    bool closed_by_peer(double seconds = 10.0) {
        std::string line;
        eof_ = false;
        return !read_line(line, seconds) && buf_.empty() && eof_;
    }
    // A status line and the info lines it announces; the status line first.
    std::vector<std::string> read_reply() {
        std::vector<std::string> lines;
        std::string line;
        if (!read_line(line)) return lines;
        lines.push_back(line);
        long n = std::strtol(line.c_str(), nullptr, 10);
        for (long i = 0; i < n; ++i) {
            if (!read_line(line)) break;
            lines.push_back(line);
        }
        return lines;
    }
    std::vector<std::string> request(const std::string &line) {
        if (!send(line + "\n")) return {};
        return read_reply();
    }
    std::string status_line(const std::string &line) {
        auto r = request(line);
        return r.empty() ? std::string("<no reply>") : r[0];
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::string buf_;
    bool eof_ = false;  // the last read found the end of the stream
};

// The daemon as a child process in the foreground (-g).
class daemon_process {
public:
    daemon_process() = default;
    daemon_process(const daemon_process &) = delete;
    daemon_process &operator=(const daemon_process &) = delete;
    ~daemon_process() { kill_now(); }

    // Starts zylcached with args; stdout and stderr go to log_path.  A
    // listening socket passed_fd is handed over as a service manager does
    // (descriptor 3, LISTEN_PID and LISTEN_FDS).
    void start(const std::vector<std::string> &args, const std::string &log_path,
               int passed_fd = -1) {
        log_path_ = log_path;
        std::vector<std::string> argv{ZYLCACHED_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = fork();
        if (pid_ == 0) {
            int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            int null = ::open("/dev/null", O_RDONLY);
            dup2(null, 0);
            if (passed_fd >= 0) {
                if (passed_fd == 3)
                    fcntl(3, F_SETFD, 0);
                else
                    dup2(passed_fd, 3);
                setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
                setenv("LISTEN_FDS", "1", 1);
            }
            std::vector<char *> a;
            for (auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
            a.push_back(nullptr);
            execv(a[0], a.data());
            _exit(127);
        }
    }
    // Waits until the program has ended; its exit status or 128 + signal.
    int wait_exit(double seconds = 20.0) {
        if (pid_ <= 0) return status_;
        bool done = wait_for(
            [&] {
                int st;
                pid_t r = waitpid(pid_, &st, WNOHANG);
                if (r == pid_) {
                    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                    pid_ = -1;
                    return true;
                }
                return false;
            },
            seconds);
        if (!done) {
            kill_now();
            return -1;
        }
        return status_;
    }
    bool running() {
        if (pid_ <= 0) return false;
        int st;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            pid_ = -1;
            return false;
        }
        return true;
    }
    int stop(int sig = SIGTERM) {
        if (pid_ > 0) ::kill(pid_, sig);
        return wait_exit();
    }
    void kill_now() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int st;
            waitpid(pid_, &st, 0);
            status_ = 128 + SIGKILL;
            pid_ = -1;
        }
    }
    pid_t pid() const { return pid_; }
    std::string log() const { return read_file(log_path_); }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::string log_path_;
};

// A temporary directory with a daemon listening on sock() in it.
class DaemonTest : public temp_dir_test {
protected:
    std::string sock() const { return path("d.sock"); }
    std::string pid_file() const { return path("zylcached.pid"); }
    std::string log_file() const { return path("daemon.log"); }
    std::string journal() const { return path("journal"); }

    // Starts the daemon on the UNIX socket (plus extra args) and waits until
    // it accepts connections.
    bool start_daemon(const std::vector<std::string> &extra = {}, bool with_socket = true) {
        std::vector<std::string> args{"-g", "-p", pid_file()};
        if (with_socket) {
            args.push_back("-l");
            args.push_back("unix:" + sock());
        }
        args.insert(args.end(), extra.begin(), extra.end());
        daemon_.start(args, log_file());
        return wait_until_serving();
    }
    bool wait_until_serving() {
        return wait_for([&] {
                   if (!daemon_.running()) return true;
                   line_client c;
                   return c.connect_unix(sock()) && c.status_line("HELP").rfind("10 ", 0) == 0;
               }) &&
               daemon_.running();
    }
    bool wait_log(const std::string &text, double seconds = 10.0) {
        return wait_for([&] { return daemon_.log().find(text) != std::string::npos; }, seconds);
    }
    bool connect(line_client &c) { return c.connect_unix(sock()); }

    // A database with one GAUGE data source, step 1 s, last update at `start`.
    std::string make_db(const std::string &name, time_t start = 1000000000) {
        std::string file = path(name);
        const char *defs[] = {"DS:x:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:100"};
        zyl_clear_error();
        EXPECT_EQ(zyl_create_r(file.c_str(), 1, start, 2, defs), 0) << zyl_get_error();
        return file;
    }

    daemon_process daemon_;
};

}  // namespace zyl::test

#endif
