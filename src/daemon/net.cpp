// zylcached's network side: the UNIX and TCP listening sockets with their
// file modes and command permissions, the listener in the main thread, one
// detached thread per connection, line splitting and the replies.  Replies
// are collected per read and sent after the journal holds what they
// acknowledge (flush_output); a connection's record is its thread's alone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "daemon/daemon.h"
#include "zyl.h"

namespace zyl::daemon {

std::vector<listen_socket> config_listen_address_list;

namespace {

std::vector<listen_socket> listen_fds;  // main thread only
int stop_fd = -1;  // eventfd, readable once shutdown starts; polled by everyone

std::mutex connection_threads_lock;  // stands apart from the ordered locks
std::condition_variable connection_threads_done;
int connection_threads_num = 0;  // connection_threads_lock

constexpr size_t out_buffer_max = 65536;  // send collected replies beyond this
// What one read(2) may take: many request lines, so that a busy connection
// pays a poll and a read per thousand lines, not per hundred.  A line
// stays limited to read_buffer_size with its line feed.
constexpr size_t socket_read_size = 65536;
constexpr int accept_pause_min_ms = 100;  // first pause after a failed accept
constexpr int accept_pause_max_ms = 1000;

void close_connection(listen_socket *sock) {
    if (sock->fd >= 0) ::close(sock->fd);
    sock->fd = -1;
    delete sock;
}

void connection_thread_done() {
    std::lock_guard<std::mutex> g(connection_threads_lock);
    if (--connection_threads_num <= 0) connection_threads_done.notify_all();
}

size_t count_lines(const std::string &text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// Formats into a reply line buffer; an over-long line is cut and keeps its
// line feed.  Returns the length, or -1 on a formatting error.
int format_line(char (&buf)[reply_line_size], size_t used, const char *fmt, va_list ap) {
    int n = vsnprintf(buf + used, sizeof buf - used, fmt, ap);
    if (n < 0) return -1;
    size_t len = used + static_cast<size_t>(n);
    if (len >= sizeof buf) {
        len = sizeof buf - 2;
        buf[len++] = '\n';
        buf[len] = '\0';
    }
    return static_cast<int>(len);
}

// The next complete line of the read buffer, terminated, or nullptr (and
// *too_long when that line cannot end within read_buffer_size).
char *next_cmd(listen_socket *sock, size_t *len, bool *too_long) {
    char *start = sock->read_buf.get() + sock->read_pos;
    size_t avail = sock->read_end - sock->read_pos;
    auto *lf = static_cast<char *>(std::memchr(start, '\n', std::min(avail, read_buffer_size)));
    if (lf == nullptr) {
        std::memmove(sock->read_buf.get(), start, avail);
        sock->read_end = avail;
        sock->read_pos = 0;
        *too_long = avail >= read_buffer_size;
        return nullptr;
    }
    *lf = '\0';
    sock->read_pos = static_cast<size_t>(lf - sock->read_buf.get()) + 1;
    *len = static_cast<size_t>(lf - start);
    if (*len > 0 && start[*len - 1] == '\r') start[--*len] = '\0';
    return start;
}

void connection_thread_main(listen_socket *sock) {
    sock->read_pos = 0;
    sock->read_end = 0;
    sock->read_buf.reset(new (std::nothrow) char[socket_read_size]);
    if (!sock->read_buf) {
        log_msg(LOG_ERR, "connection_thread_main: cannot malloc read buffer");
        close_connection(sock);
        connection_thread_done();
        return;
    }
    while (state.load() == STATE_RUNNING) {
        pollfd pfd[2] = {{sock->fd, POLLIN | POLLPRI, 0}, {stop_fd, POLLIN, 0}};
        int status = poll(pfd, 2, 500);
        if (state.load() != STATE_RUNNING) break;
        if (status == 0) continue;
        if (status < 0) {
            if (errno != EINTR) log_msg(LOG_ERR, "connection_thread_main: poll(2) failed.");
            continue;
        }
        short ev = pfd[0].revents;
        // Data still waiting after a hang-up is read first: the peer may have
        // sent its last requests and closed.
        if (!(ev & (POLLIN | POLLPRI))) {
            if (!(ev & POLLHUP)) {
                log_msg(LOG_WARNING,
                        "connection_thread_main: poll(2) returned something unexpected: %#04hx",
                        ev);
            }
            break;
        }
        ssize_t n = ::read(sock->fd, sock->read_buf.get() + sock->read_end,
                           socket_read_size - sock->read_end);
        if (n < 0) {
            if (errno == EINTR) continue;
            log_msg(LOG_ERR, "connection_thread_main: read() failed.");
            break;
        }
        if (n == 0) break;
        sock->read_end += static_cast<size_t>(n);
        time_t now = sock->batch_start != 0 ? sock->batch_start : std::time(nullptr);

        bool leave = false;
        bool too_long = false;
        size_t len = 0;
        {
            // The UPDATE lines of this read take cache_lock once between them.
            unique_lock hold(cache_lock, std::defer_lock);
            sock->cache_hold = &hold;
            while (char *line = next_cmd(sock, &len, &too_long)) {
                if (handle_request(sock, now, line, len + 1) != 0) {
                    leave = true;
                    break;
                }
                if (sock->out_buf.size() >= out_buffer_max) {
                    release_cache_hold(sock);
                    if (flush_output(sock) != 0) {
                        leave = true;
                        break;
                    }
                }
            }
            release_cache_hold(sock);
            sock->cache_hold = nullptr;
        }
        // One journal hand-over and one send for all lines of this read.
        if (flush_output(sock) != 0 || leave) break;
        // A line longer than read_buffer_size can never end: the client is
        // disconnected at once, not at its next send.
        if (too_long) break;
    }
    close_connection(sock);
    connection_thread_done();
}

// Makes room to bind a UNIX socket at path: 0 when nothing is there or
// when it was a socket nobody answers on (left by a daemon that was
// killed), now removed.  A socket that takes a connection, or refuses one
// only because its backlog is full, is a running daemon's: LISTEN_IN_USE.
// Anything that is not a socket is not ours to delete, nor is a socket we
// cannot probe: -1.  Every refusal is reported on standard error.
int clear_socket_path(const char *path) {
    struct stat st;
    if (::lstat(path, &st) != 0) {
        if (errno == ENOENT) return 0;
        std::fprintf(stderr, "zylcached: cannot stat %s: %s\n", path, zyl_strerror(errno));
        return -1;
    }
    if (!S_ISSOCK(st.st_mode)) {
        std::fprintf(stderr, "zylcached: %s exists and is not a socket; leaving it alone\n", path);
        return -1;
    }
    // Non-blocking, so that a full backlog cannot hold the start-up.
    int probe = ::socket(PF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) {
        std::fprintf(stderr, "zylcached: unix socket(2) failed: %s\n", zyl_strerror(errno));
        return -1;
    }
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The caller checked the length; sa is zeroed, so the name stays terminated.
    std::memcpy(sa.sun_path, path, strnlen(path, sizeof sa.sun_path - 1));
    int err = ::connect(probe, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 ? 0 : errno;
    ::close(probe);
    if (err == 0 || err == EAGAIN || err == EINPROGRESS) {
        std::fprintf(stderr, "zylcached: another daemon is listening on %s\n", path);
        return LISTEN_IN_USE;
    }
    if (err == ENOENT) return 0;  // removed meanwhile
    if (err != ECONNREFUSED) {
        std::fprintf(stderr, "zylcached: cannot tell whether a daemon listens on %s: %s\n", path,
                     zyl_strerror(err));
        return -1;
    }
    if (::unlink(path) != 0 && errno != ENOENT) {
        std::fprintf(stderr, "zylcached: cannot remove the stale socket %s: %s\n", path,
                     zyl_strerror(errno));
        return -1;
    }
    return 0;
}

int open_listen_socket_unix(const listen_socket &tmpl) {
    std::string path = tmpl.addr;
    if (path.compare(0, 5, "unix:") == 0) path.erase(0, 5);

    std::string dir = path;
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    if (zyl_mkdir_p(dir.c_str(), 0777) != 0) {
        std::fprintf(stderr, "Failed to create socket directory '%s': %s\n", dir.c_str(),
                     zyl_strerror(errno));
        return -1;
    }
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    // The same path twice would replace our own socket.
    for (const auto &other : listen_fds) {
        if (other.family == AF_UNIX && other.addr == sa.sun_path) {
            std::fprintf(stderr, "zylcached: already listening on %s\n", sa.sun_path);
            return -1;
        }
    }
    int cleared = clear_socket_path(sa.sun_path);
    if (cleared != 0) return cleared;

    listen_fds.push_back(tmpl);
    listen_socket &ls = listen_fds.back();
    // Non-blocking, so that a connection aborted before accept cannot block it.
    int fd = ::socket(PF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        std::fprintf(stderr, "zylcached: unix socket(2) failed: %s\n", zyl_strerror(errno));
        listen_fds.pop_back();
        return -1;
    }
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        std::fprintf(stderr, "zylcached: bind(%s) failed: %s.\n", path.c_str(),
                     zyl_strerror(errno));
        ::close(fd);
        listen_fds.pop_back();
        return -1;
    }
    if (tmpl.socket_group != static_cast<gid_t>(-1)) {
        if (chown(sa.sun_path, getuid(), tmpl.socket_group) != 0 || chmod(sa.sun_path, 0760) != 0) {
            std::fprintf(stderr, "zylcached: failed to set socket group permissions (%s)\n",
                         zyl_strerror(errno));
        }
    }
    if (tmpl.socket_mode != static_cast<mode_t>(-1)) {
        if (chmod(sa.sun_path, tmpl.socket_mode) != 0) {
            std::fprintf(stderr, "zylcached: failed to set socket file permissions (%o): %s\n",
                         static_cast<unsigned>(tmpl.socket_mode), zyl_strerror(errno));
        }
    }
    if (::listen(fd, 10) != 0) {
        std::fprintf(stderr, "zylcached: listen(%s) failed: %s.\n", path.c_str(),
                     zyl_strerror(errno));
        ::close(fd);
        ::unlink(sa.sun_path);
        listen_fds.pop_back();
        return -1;
    }
    ls.fd = fd;
    ls.family = AF_UNIX;
    ls.addr = sa.sun_path;
    return 0;
}

int open_listen_socket_network(const listen_socket &tmpl) {
    std::string buf = tmpl.addr.substr(0, max_address_len);
    std::string host, port;
    if (!buf.empty() && buf[0] == '[') {
        size_t close = buf.find(']');
        if (close == std::string::npos) {
            std::fprintf(stderr, "zylcached: Malformed address: %s\n", buf.c_str());
            return -1;
        }
        host = buf.substr(1, close - 1);
        std::string rest = buf.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') {
                std::fprintf(stderr, "zylcached: Garbage after address: %s\n", rest.c_str());
                return -1;
            }
            port = rest.substr(1);
        }
    } else {
        size_t colon = buf.rfind(':');
        if (colon != std::string::npos) {
            host = buf.substr(0, colon);
            port = buf.substr(colon + 1);
        } else {
            host = buf;
        }
    }
    if (port.empty()) port = default_port;

    addrinfo hints{};
    hints.ai_flags = AI_ADDRCONFIG;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    int status = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (status != 0) {
        std::fprintf(stderr, "zylcached: getaddrinfo(%s) failed: %s\n", host.c_str(),
                     gai_strerror(status));
        return -1;
    }
    for (addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
        try {
            listen_fds.push_back(tmpl);
        } catch (const std::bad_alloc &) {
            std::fprintf(stderr, "zylcached: open_listen_socket_network: realloc failed.\n");
            continue;
        }
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                          ai->ai_protocol);
        if (fd < 0) {
            std::fprintf(stderr, "zylcached: network socket(2) failed: %s.\n", zyl_strerror(errno));
            listen_fds.pop_back();
            continue;
        }
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // An IPv6 socket takes only IPv6, so both families can share a port.
        if (ai->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            std::fprintf(stderr, "zylcached: bind(%s) failed: %s.\n", tmpl.addr.c_str(),
                         zyl_strerror(errno));
            ::close(fd);
            listen_fds.pop_back();
            continue;
        }
        if (::listen(fd, 10) != 0) {
            std::fprintf(stderr, "zylcached: listen(%s) failed: %s\n.", tmpl.addr.c_str(),
                         zyl_strerror(errno));
            ::close(fd);
            listen_fds.pop_back();
            freeaddrinfo(res);
            return -1;
        }
        listen_fds.back().fd = fd;
        listen_fds.back().family = ai->ai_family;
    }
    freeaddrinfo(res);
    return 0;
}

}  // namespace

bool stop_pipe_init() {
    stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return stop_fd >= 0;
}

void wake_pollers() {
    uint64_t one = 1;
    // Never read: the descriptor stays readable for every later poll.
    if (::write(stop_fd, &one, sizeof one) < 0) {
        // Full counter or closed: pollers still notice within their timeout.
    }
}

int open_listen_socket(const listen_socket &tmpl) {
    try {
        if (tmpl.addr.compare(0, 5, "unix:") == 0 || (!tmpl.addr.empty() && tmpl.addr[0] == '/')) {
            return open_listen_socket_unix(tmpl);
        }
        return open_listen_socket_network(tmpl);
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "zylcached: open_listen_socket_unix: realloc failed.\n");
        return -1;
    }
}

size_t adopt_activated_sockets() {
    const char *pid_text = std::getenv("LISTEN_PID");
    const char *fds_text = std::getenv("LISTEN_FDS");
    if (pid_text == nullptr || fds_text == nullptr) return 0;
    char *end = nullptr;
    const long pid = std::strtol(pid_text, &end, 10);
    const bool ours = *end == '\0' && pid == static_cast<long>(getpid());
    const long count = std::strtol(fds_text, &end, 10);
    const bool counted = *end == '\0' && count > 0 && count < 1024;
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    if (!ours || !counted) return 0;
    size_t taken = 0;
    constexpr int first_fd = 3;
    for (int fd = first_fd; fd < first_fd + count; ++fd) {
        int listening = 0;
        socklen_t len = sizeof listening;
        int type = 0;
        socklen_t type_len = sizeof type;
        sockaddr_storage ss{};
        socklen_t ss_len = sizeof ss;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening ||
            getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_STREAM ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &ss_len) != 0) {
            std::fprintf(stderr, "zylcached: passed descriptor %d is no listening stream socket\n",
                         fd);
            continue;
        }
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
            std::fprintf(stderr, "zylcached: passed descriptor %d: %s\n", fd, zyl_strerror(errno));
            continue;
        }
        listen_socket ls;
        ls.fd = fd;
        ls.family = ss.ss_family;
        ls.inherited = true;
        ls.permissions = (1u << command_count()) - 1;
        if (ss.ss_family == AF_UNIX) {
            const auto *un = reinterpret_cast<const sockaddr_un *>(&ss);
            ls.addr.assign(un->sun_path, strnlen(un->sun_path, sizeof un->sun_path));
        } else {
            ls.addr = "descriptor " + std::to_string(fd);
        }
        listen_fds.push_back(std::move(ls));
        ++taken;
    }
    return taken;
}

size_t listen_socket_count() { return listen_fds.size(); }

void warn_unrestricted_tcp_listeners() {
    if (config_write_base_only && !config_base_dir.empty()) return;
    for (const auto &ls : listen_fds) {
        if (ls.family != AF_INET && ls.family != AF_INET6) continue;
        // The address bound, not the one asked for: 0.0.0.0 says who may connect.
        char name[NI_MAXHOST + NI_MAXSERV + 4];
        std::snprintf(name, sizeof name, "%s", ls.addr.c_str());
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        char host[NI_MAXHOST];
        char serv[NI_MAXSERV];
        if (getsockname(ls.fd, reinterpret_cast<sockaddr *>(&ss), &len) == 0 &&
            getnameinfo(reinterpret_cast<sockaddr *>(&ss), len, host, sizeof host, serv,
                        sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
            std::snprintf(name, sizeof name, ls.family == AF_INET6 ? "[%s]:%s" : "%s:%s", host,
                          serv);
        }
        log_msg(LOG_WARNING,
                "WARNING: TCP listener %s without -B: clients may write any file this user can "
                "write",
                name);
    }
}

void close_listen_sockets() {
    for (auto &ls : listen_fds) {
        if (ls.fd >= 0) ::close(ls.fd);
        ls.fd = -1;
        if (ls.family == AF_UNIX && !ls.inherited) ::unlink(ls.addr.c_str());
    }
    listen_fds.clear();
}

int socket_permission_add(listen_socket &sock, const char *name) {
    int index = find_command_index(name);
    if (index < 0) return -1;
    sock.permissions |= 1u << index;
    return 0;
}

bool socket_permission_check(const listen_socket *sock, const char *name) {
    if (sock == nullptr) return true;  // journal replay
    if (strcasecmp(name, "QUIT") == 0 || strcasecmp(name, "HELP") == 0) return true;
    if (std::strcmp(name, ".") == 0) name = "BATCH";
    int index = find_command_index(name);
    return index >= 0 && (sock->permissions & (1u << index)) != 0;
}

void listen_thread_main() {
    if (listen_fds.empty()) {
        log_msg(LOG_ERR, "listen_thread_main: no listen_fds !");
        return;
    }
    std::vector<pollfd> pfds;
    try {
        pfds.resize(listen_fds.size() + 1);
    } catch (const std::bad_alloc &) {
        log_msg(LOG_ERR, "listen_thread_main: malloc failed.");
        return;
    }
    log_msg(LOG_INFO, "listening for connections");
    const size_t n = listen_fds.size();
    // When a connection cannot be taken (above all for want of descriptors,
    // memory or threads) it stays waiting and keeps its listening socket
    // readable: retrying at once would spin and flood the log.  Accepting
    // pauses instead, with one log line per pause, each pause twice the one
    // before up to a second; a connection taken resets it.  The stop
    // descriptor is still watched, so shutdown stays prompt.
    int pause_ms = 0;  // length of the last pause; 0 after a success
    std::chrono::steady_clock::time_point paused_until{};
    auto pause_accepting = [&](const char *what) {
        pause_ms =
            pause_ms == 0 ? accept_pause_min_ms : std::min(2 * pause_ms, accept_pause_max_ms);
        paused_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(pause_ms);
        log_msg(LOG_ERR, "listen_thread_main: %s; not accepting for %d ms", what, pause_ms);
    };
    while (state.load() == STATE_RUNNING) {
        int timeout = 1000;
        size_t polled = n;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(paused_until -
                                                                 std::chrono::steady_clock::now());
        if (left.count() > 0) {
            timeout = static_cast<int>(std::min<int64_t>(left.count(), timeout));
            polled = 0;
        }
        for (size_t i = 0; i < polled; ++i) pfds[i] = {listen_fds[i].fd, POLLIN | POLLPRI, 0};
        pfds[polled] = {stop_fd, POLLIN, 0};
        int status = poll(pfds.data(), polled + 1, timeout);
        if (state.load() != STATE_RUNNING) break;
        if (status == 0) continue;
        if (status < 0) {
            if (errno != EINTR) log_msg(LOG_ERR, "listen_thread_main: poll(2) failed.");
            continue;
        }
        for (size_t i = 0; i < polled; ++i) {
            if (pfds[i].revents == 0) continue;
            if (!(pfds[i].revents & (POLLIN | POLLPRI))) {
                log_msg(LOG_ERR,
                        "listen_thread_main: poll(2) returned something unexpected for listen FD "
                        "#%i.",
                        listen_fds[i].fd);
                continue;
            }
            auto *conn = new (std::nothrow) listen_socket;
            if (conn == nullptr) {
                pause_accepting("malloc failed");
                break;
            }
            try {
                conn->addr = listen_fds[i].addr;
            } catch (const std::bad_alloc &) {
                delete conn;
                pause_accepting("malloc failed");
                break;
            }
            conn->family = listen_fds[i].family;
            conn->permissions = listen_fds[i].permissions;
            int fd;
            do {
                fd = accept4(listen_fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            } while (fd < 0 && errno == EINTR);
            if (fd < 0) {
                int err = errno;
                delete conn;
                // Nothing waiting after all (another poller, an aborted peer).
                if (err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED) continue;
                char what[256];
                std::snprintf(what, sizeof what, "accept(2) failed: %s", zyl_strerror(err));
                pause_accepting(what);
                break;
            }
            conn->fd = fd;
            // Counted before the thread starts, so the shutdown wait below
            // cannot miss a thread that has not run yet.
            {
                std::lock_guard<std::mutex> g(connection_threads_lock);
                ++connection_threads_num;
            }
            try {
                std::thread(connection_thread_main, conn).detach();
            } catch (const std::exception &) {
                close_connection(conn);
                connection_thread_done();
                pause_accepting("pthread_create failed");
                break;
            }
            pause_ms = 0;
        }
    }
    log_msg(LOG_INFO, "starting shutdown");
    close_listen_sockets();
    std::unique_lock<std::mutex> lock(connection_threads_lock);
    while (connection_threads_num > 0) {
        connection_threads_done.wait_for(lock, std::chrono::seconds(1));
    }
}

int add_response_info(listen_socket *sock, const char *fmt, ...) {
    if (sock == nullptr || sock->batch_start != 0) return 0;
    char buf[reply_line_size];
    va_list ap;
    va_start(ap, fmt);
    int len = format_line(buf, 0, fmt, ap);
    va_end(ap);
    if (len < 0) {
        log_msg(LOG_ERR, "add_response_info: vnsprintf failed");
        return -1;
    }
    try {
        sock->write_buf.append(buf, static_cast<size_t>(len));
    } catch (const std::bad_alloc &) {
        log_msg(LOG_ERR, "add_to_wbuf: realloc failed");
        return -1;
    }
    return 0;
}

int send_response(listen_socket *sock, int status, const char *fmt, ...) {
    if (sock == nullptr) return status;
    long number;
    if (sock->batch_start != 0) {
        if (status == RESP_OK) return 0;
        number = sock->batch_cmd_num;
    } else {
        number = status == RESP_OK ? static_cast<long>(count_lines(sock->write_buf)) : -1;
    }
    char buf[reply_line_size];
    int used = std::snprintf(buf, sizeof buf, "%ld ", number);
    va_list ap;
    va_start(ap, fmt);
    int len = format_line(buf, static_cast<size_t>(used), fmt, ap);
    va_end(ap);
    if (len < 0) return -1;
    try {
        if (sock->batch_start != 0) {
            sock->write_buf.append(buf, static_cast<size_t>(len));
            return 0;
        }
        sock->out_buf.append(buf, static_cast<size_t>(len));
        if (status == RESP_OK) sock->out_buf += sock->write_buf;
    } catch (const std::bad_alloc &) {
        log_msg(LOG_ERR, "add_to_wbuf: realloc failed");
        sock->write_buf.clear();
        return -1;
    }
    sock->write_buf.clear();
    return 0;
}

int flush_output(listen_socket *sock) {
    if (sock == nullptr || sock->out_buf.empty()) return 0;
    if (!journal_sync(sock->journal_mark)) {
        // The journal could not be made durable: the client hears nothing
        // rather than an acknowledgement the disk does not hold.
        log_msg(LOG_ERR, "closing a connection whose values the journal could not sync");
        sock->out_buf.clear();
        return -1;
    }
    const char *p = sock->out_buf.data();
    size_t left = sock->out_buf.size();
    while (left > 0) {
        ssize_t n = ::send(sock->fd, p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A peer that does not read may hold us only until shutdown.
            pollfd pfd{sock->fd, POLLOUT, 0};
            int ready = poll(&pfd, 1, 500);
            if (ready > 0 || (ready < 0 && errno == EINTR) || state.load() == STATE_RUNNING)
                continue;
            n = -1;
        }
        if (n <= 0) {
            log_msg(LOG_INFO, "send_response: could not write status message");
            sock->out_buf.clear();
            return -1;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    sock->out_buf.clear();
    return 0;
}

}  // namespace zyl::daemon
