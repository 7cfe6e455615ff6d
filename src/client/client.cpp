// Client of the caching daemon zylcached: one connection per process, used
// by every thread under one mutex from request to full reply, so replies
// never interleave.  Any failed write or read closes the connection, so a
// half-read reply never leaves the stream out of step with the daemon.
// Results: 0, a negative status (message set), or a positive errno value.
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/sys.h"
#include "zyl.h"
#include "zyl_client.h"

namespace {

constexpr size_t request_size = 4096;  // whole request line, line feed included
// Bounds a stored line, not a read: at most 4095 characters are kept, whatever the size of the
// reader's buffer.
constexpr size_t reply_line_size = 4096;
constexpr size_t address_size = 1025;

// Buffered reading of the daemon's reply lines.
class reader {
public:
    // Discards bytes already buffered. Needed whenever the descriptor changes, or leftovers of the
    // old stream would be parsed as a reply on the new one.
    void reset() { pos_ = end_ = 0; }
    // One line of at most reply_line_size - 1 characters with its line feed
    // stripped (and any carriage returns before it); false at end of stream
    // or on an error.  The rest of a longer line is skipped, so the stream
    // stays in step.
    bool read_line(int fd, std::string &line) {
        line.clear();
        bool overflow = false;
        for (;;) {
            // The buffer is refilled only once it is used up, as one read can bring several lines.
            // With "2 ok\na\nb\n" a single read sets end_ to 9; the first call leaves pos_ at 5,
            // and the next two calls return "a" and "b" without touching the socket.
            if (pos_ == end_) {
                ssize_t n;
                do {
                    n = ::read(fd, buf_, sizeof buf_);
                } while (n < 0 && errno == EINTR);
                // End of stream in the middle of a line also gives false, so an unterminated last
                // line is never taken for a whole one.
                if (n <= 0) return false;
                pos_ = 0;
                end_ = static_cast<size_t>(n);
            }
            auto *lf = static_cast<char *>(std::memchr(buf_ + pos_, '\n', end_ - pos_));
            // Bytes up to the line feed, or all that is buffered when there is none; the line feed
            // itself is not counted and is stepped over separately below.
            size_t take = (lf != nullptr ? static_cast<size_t>(lf - buf_) : end_) - pos_;
            if (!overflow) {
                // Cannot wrap below zero, since line never grows past reply_line_size - 1. With
                // 4090 characters held and 10 arriving, room is 5: five are appended, and overflow
                // makes the loop drop the rest up to the line feed.
                size_t room = reply_line_size - 1 - line.size();
                if (take > room) overflow = true;
                line.append(buf_ + pos_, take > room ? room : take);
            }
            pos_ += take;
            if (lf != nullptr) {
                ++pos_;
                while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
                    line.pop_back();
                return true;
            }
        }
    }

private:
    char buf_[8192];
    size_t pos_ = 0;
    size_t end_ = 0;
};

// Connection state; every member is guarded by `lock`.
std::mutex lock;
int sd = -1;
bool have_stream = false;
// Set only after a successful connect and cleared on close. It decides whether zylc_connect can
// reuse the connection and whether file names are sent as local or remote ones.
std::string sd_path;  // address of the open connection; empty when none
reader stream;

// After a successful response_read, lines holds exactly status entries, or none when status is
// negative.
struct response {
    int status = 0;
    std::vector<std::string> lines;
};

// A variable that is set but empty counts as unset.
const char *env_address() {
    const char *env = std::getenv(ZYLCACHED_ADDRESS_ENV);
    return (env != nullptr && *env != '\0') ? env : nullptr;
}

bool is_local_address(const std::string &addr) {
    return addr.compare(0, 5, "unix:") == 0 || (!addr.empty() && addr[0] == '/');
}

// Also called when nothing is open, so error paths need not check first. The descriptor, the
// buffered bytes and the address go together; keeping one of them would mix two connections.
void close_connection() {
    if (sd >= 0) (void)zyl::sys.close(sd);
    sd = -1;
    have_stream = false;
    stream.reset();
    sd_path.clear();
}

// Returns 0 or a positive errno value and sets no message; zylc_connect turns the number into
// text. The globals change only once the connection stands.
int connect_unix(const char *path) {
    int fd = ::socket(PF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path, sizeof sa.sun_path - 1);
    int status;
    do {
        status = ::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    } while (status != 0 && errno == EINTR);
    if (status != 0) {
        // Saved before the close, which may overwrite errno.
        int err = errno;
        (void)zyl::sys.close(fd);
        return err;
    }
    sd = fd;
    have_stream = true;
    stream.reset();
    return 0;
}

// Splits the address into host and port, then tries each resolved address in turn. "cache:4000"
// gives host "cache" and port "4000"; "cache" alone takes the default port. A host that itself
// contains colons needs square brackets, because without them the last colon is taken as the start
// of the port. Returns -1 with a message set, or an errno value without one.
int connect_network(const char *addr_orig) {
    // A private copy, because the split writes terminators into it; host and port point into this
    // array.
    char addr[address_size];
    std::snprintf(addr, sizeof addr, "%s", addr_orig);
    const char *host = addr;
    const char *port = nullptr;
    if (addr[0] == '[') {
        char *close = std::strchr(addr, ']');
        if (close == nullptr) {
            zyl_set_error("malformed address: %s", addr_orig);
            return -1;
        }
        *close = '\0';
        host = addr + 1;
        if (close[1] == ':') {
            port = close + 2;
        } else if (close[1] != '\0') {
            zyl_set_error("garbage after address: %s", close + 1);
            return -1;
        }
    } else if (char *colon = std::strrchr(addr, ':')) {
        *colon = '\0';
        port = colon + 1;
    }
    if (port == nullptr) port = ZYLCACHED_DEFAULT_PORT;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo *res = nullptr;
    int gai = getaddrinfo(host, port, &hints, &res);
    if (gai != 0) {
        zyl_set_error("failed to resolve address `%s' (port %s): %s", host, port,
                      gai_strerror(gai));
        return -1;
    }
    // Reported only if the list yields no attempt at all; otherwise each failure replaces it, so
    // the caller sees the error of the last address tried.
    int status = EHOSTUNREACH;
    for (addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            status = errno;
            continue;
        }
        int rc;
        do {
            rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            status = errno;
            (void)zyl::sys.close(fd);
            continue;
        }
        sd = fd;
        have_stream = true;
        stream.reset();
        status = 0;
        break;
    }
    freeaddrinfo(res);
    return status;
}

// The file name to send; false (message set where it says so) if refused.
bool get_path(const char *file, std::string &out) {
    // An empty sd_path means no connection, so file requests stop here, before anything is sent.
    // No message is set in this case.
    if (file == nullptr || sd_path.empty()) return false;
    if (is_local_address(sd_path)) {
        // A local daemon need not share this process's working directory, so it gets the absolute
        // name with links resolved. realpath fails for a file that does not exist.
        char real[PATH_MAX];
        if (realpath(file, real) == nullptr) {
            zyl_set_error("realpath(%s): %s", file, zyl_strerror(errno));
            return false;
        }
        out = real;
        return true;
    }
    if (file[0] == '/') {
        zyl_set_error("absolute path names not allowed when talking to a remote daemon");
        return false;
    }
    out = file;
    return true;
}

// Request buffer of at most request_size bytes; fields are escaped and
// each is followed by one space, the last of which becomes the line feed.
class request_buffer {
public:
    bool add_string(const char *s) {
        for (; *s != '\0'; ++s) {
            if (*s == ' ' || *s == '\\') {
                if (!put('\\')) return false;
            }
            if (!put(*s)) return false;
        }
        return put(' ');
    }
    // A value starting with "N:" is stamped with the current time.
    bool add_value(const char *value) {
        // The second character is read only after the first matched, so an empty value is not
        // overrun. At time 1000, "N:5" is sent as "1000:5".
        if (value[0] == 'N' && value[1] == ':') {
            char stamped[request_size];
            int n = std::snprintf(stamped, sizeof stamped, "%lu:%s",
                                  static_cast<unsigned long>(std::time(nullptr)), value + 2);
            // snprintf returns the length it needed, so a result that was cut is refused rather
            // than sent as a different value.
            if (n < 0 || static_cast<size_t>(n) >= sizeof stamped) return false;
            return add_string(stamped);
        }
        return add_string(value);
    }
    // Needs at least one successful add_string before it, as len_ - 1 would wrap on an empty
    // buffer. Overwriting the last space instead of appending keeps the request within
    // request_size.
    void finish() { buf_[len_ - 1] = '\n'; }
    const char *data() const { return buf_; }
    size_t size() const { return len_; }

private:
    bool put(char c) {
        if (len_ >= sizeof buf_) return false;
        buf_[len_++] = c;
        return true;
    }
    char buf_[request_size];
    size_t len_ = 0;
};

// Reads one reply; 0 with `resp` filled, or a negative code after closing
// the connection.
int response_read(response &resp) {
    // The first line starts with a number: a negative one is an error with its text, zero or more
    // is the count of lines that follow. The negative codes returned here mean that the exchange
    // itself broke down.
    if (!have_stream) return -1;
    std::string line;
    if (!stream.read_line(sd, line)) {
        close_connection();
        return -3;
    }
    const char *start = line.c_str();
    char *end;
    errno = 0;
    long status = std::strtol(start, &end, 0);
    // Without a usable count there is no telling where the reply ends, so the stream cannot be
    // used for another request.
    if (end == start || status < INT_MIN || status > INT_MAX) {
        close_connection();
        return -4;
    }
    while (*end == ' ' || *end == '\t') ++end;
    resp.status = static_cast<int>(status);
    // The daemon answered in full, so this is a completed exchange: the connection stays open, 0
    // is returned and the caller finds the failure in resp.status.
    if (resp.status < 0) {
        zyl_set_error("zylcached: %s", end);
        return 0;
    }
    for (int i = 0; i < resp.status; ++i) {
        if (!stream.read_line(sd, line)) {
            close_connection();
            return -6;
        }
        resp.lines.push_back(line);
    }
    return 0;
}

// The caller must hold the lock until this returns, since it uses the shared socket and reader. A
// return of 0 means only that a whole reply arrived; resp.status still has to be checked.
int request(const char *buf, size_t len, response &resp) {
    if (!have_stream) return ENOTCONN;
    const char *p = buf;
    size_t left = len;
    while (left > 0) {
        // MSG_NOSIGNAL turns a vanished daemon into an error return; a SIGPIPE would by default
        // end the whole host process. send may take only part of the data, hence the loop.
        ssize_t n = ::send(sd, p, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close_connection();
            zyl_set_error("request: socket error (%d) while talking to zylcached", 0);
            return -1;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    int status;
    try {
        status = response_read(resp);
    } catch (const std::bad_alloc &) {
        // Running out of memory partway leaves reply lines unread, and the next request would take
        // them for its own answer.
        close_connection();
        status = -5;
    }
    if (status < 0) {
        zyl_set_error("request: internal error while talking to zylcached");
        return status;
    }
    return 0;
}

// update and flush: the command word, the file name, any values.
int file_request(const char *command, const char *file, int values_num, const char *const *values) {
    request_buffer buf;
    if (!buf.add_string(command)) return ENOBUFS;
    // Taken before get_path, which reads sd_path, and held through the reply, so the file name is
    // checked against the same connection that carries it.
    std::lock_guard<std::mutex> g(lock);
    std::string path;
    if (!get_path(file, path)) return -1;
    if (!buf.add_string(path.c_str())) return ENOBUFS;
    for (int i = 0; i < values_num; ++i) {
        if (!buf.add_value(values[i])) return ENOBUFS;
    }
    buf.finish();
    response resp;
    int status = request(buf.data(), buf.size(), resp);
    if (status != 0) return status;
    // lines[0] exists here because a positive status means that many lines were read.
    if (resp.status > 0 && std::strcmp(command, "update") == 0) {
        // Some readings were refused: the daemon names each in a line.
        zyl_set_error("zylcached: %d reading(s) refused: %s", resp.status, resp.lines[0].c_str());
        return -1;
    }
    return resp.status;
}

// The values equal the public type constants, so a kind can be stored directly as the type of a
// node.
enum stat_kind { GAUGE = ZYLC_STATS_TYPE_GAUGE, COUNTER = ZYLC_STATS_TYPE_COUNTER };
struct stat_key {
    const char *name;
    stat_kind kind;
};
// Names are compared exactly, and statistics not listed here are left out of the result. The kind
// decides whether a value is parsed as a floating-point or an unsigned integer number.
constexpr stat_key stat_keys[] = {
    {"QueueLength", GAUGE},       {"TreeDepth", GAUGE},         {"TreeNodesNumber", GAUGE},
    {"DataSetsWritten", COUNTER}, {"FlushesReceived", COUNTER}, {"JournalBytes", COUNTER},
    {"JournalRotate", COUNTER},   {"UpdatesReceived", COUNTER}, {"UpdatesWritten", COUNTER},
};

}  // namespace

extern "C" {

ZYL_API int zylc_connect(const char *address) {
    return zyl::guarded(-1, [&]() -> int {
        if (address == nullptr || *address == '\0') address = env_address();
        // With neither an argument nor the environment variable no daemon is wanted: that is
        // success, and a connection already open is left alone.
        if (address == nullptr) return 0;
        std::lock_guard<std::mutex> g(lock);
        // Compares the text of the addresses, so another spelling of the same daemon reconnects.
        if (sd >= 0 && sd_path == address) return 0;
        close_connection();
        // Lets the test after the attempt tell a message of this attempt from an older one.
        zyl_clear_error();
        int status;
        if (std::strncmp(address, "unix:", 5) == 0) {
            status = connect_unix(address + 5);
        } else if (address[0] == '/') {
            status = connect_unix(address);
        } else {
            status = connect_network(address);
        }
        if (status != 0 || sd < 0) {
            // Copied before zyl_set_error is called, as the new message quotes the old one.
            std::string text = zyl_test_error() ? zyl_get_error() : "Internal error";
            if (status > 0) text = zyl_strerror(status);
            zyl_set_error("Unable to connect to zylcached: %s", text.c_str());
            if (status == 0) status = -1;
            close_connection();
            return status;
        }
        sd_path = address;
        return 0;
    });
}

ZYL_API int zylc_disconnect(void) {
    std::lock_guard<std::mutex> g(lock);
    close_connection();
    return 0;
}

ZYL_API int zylc_is_connected(const char *address) {
    std::lock_guard<std::mutex> g(lock);
    if (sd < 0) return 0;
    // A given address must match the open connection. Without one, the answer is yes only if the
    // environment names a daemon, and that name is not compared with the connection.
    if (address != nullptr && *address != '\0') return sd_path == address ? 1 : 0;
    return env_address() != nullptr ? 1 : 0;
}

ZYL_API int zylc_update(const char *file, int values_num, const char *const *values) {
    return zyl::guarded(-1, [&] {
        if (values_num < 0 || (values_num > 0 && values == nullptr)) return EINVAL;
        return file_request("update", file, values_num, values);
    });
}

ZYL_API int zylc_flush(const char *file) {
    return zyl::guarded(-1, [&] {
        if (file == nullptr) return -1;
        return file_request("flush", file, 0, nullptr);
    });
}

ZYL_API int zylc_flush_if_daemon(const char *address, const char *file) {
    // A daemon that was asked for but cannot be reached fails the call: its
    // pending values would be missing from what the caller reads next.
    int connected = zylc_connect(address);
    if (connected != 0) return connected;
    // Reached without a connection when no address was configured; there is then nothing to flush.
    if (!zylc_is_connected(address)) return 0;
    zyl_clear_error();
    int status = zylc_flush(file);
    // A message left by the flush is more specific and is kept; the general one only fills the
    // gap.
    if (status != 0 && !zyl_test_error()) {
        if (status > 0) {
            zyl_set_error("zylc_flush (%s) failed: %s", file != nullptr ? file : "(null)",
                          zyl_strerror(status));
        } else {
            zyl_set_error("zylc_flush (%s) failed with status %i.",
                          file != nullptr ? file : "(null)", status);
        }
    }
    return status;
}

ZYL_API int zylc_stats_get(zylc_stats_t **ret_stats) {
    return zyl::guarded(-1, [&]() -> int {
        if (ret_stats == nullptr) return EINVAL;
        response resp;
        {
            // Held for the exchange alone; the lines are then parsed from the local copy while
            // other threads use the connection.
            std::lock_guard<std::mutex> g(lock);
            static const char stats_request[] = "STATS\n";
            int status = request(stats_request, sizeof stats_request - 1, resp);
            if (status != 0) return status;
        }
        if (resp.status <= 0) return EIO;
        zylc_stats_t *head = nullptr;
        // Points at the link to fill next, which keeps the list in the order of the reply without
        // a special case for the first node.
        zylc_stats_t **tail = &head;
        for (const auto &line : resp.lines) {
            size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string key = line.substr(0, colon);
            const char *value = line.c_str() + colon + 1;
            while (*value == ' ' || *value == '\t') ++value;
            const stat_key *found = nullptr;
            for (const auto &k : stat_keys) {
                if (key == k.name) found = &k;
            }
            if (found == nullptr) continue;
            // Built on the stack first, so a line skipped for lack of a number has allocated
            // nothing.
            zylc_stats_t node{};
            char *end;
            if (found->kind == GAUGE) {
                node.value.gauge = std::strtod(value, &end);
            } else {
                node.value.counter = std::strtoull(value, &end, 0);
            }
            if (end == value) continue;
            node.type = static_cast<uint16_t>(found->kind);
            // Node and name come from malloc and strdup because zylc_stats_free releases both with
            // free.
            auto *n = static_cast<zylc_stats_t *>(zyl::sys.malloc(sizeof(zylc_stats_t)));
            char *name = n != nullptr ? strdup(key.c_str()) : nullptr;
            // Covers failure of either allocation: n is null or a node not yet linked, so it is
            // freed separately from the list built so far.
            if (name == nullptr) {
                std::free(n);
                zylc_stats_free(head);
                throw std::bad_alloc();
            }
            *n = node;
            n->name = name;
            n->next = nullptr;
            *tail = n;
            tail = &n->next;
        }
        // Lines arrived but none held a known statistic with a number. As on every other failure,
        // *ret_stats is left untouched.
        if (head == nullptr) return EPROTO;
        *ret_stats = head;
        return 0;
    });
}

ZYL_API void zylc_stats_free(zylc_stats_t *stats) {
    while (stats != nullptr) {
        // Read before the node is freed. A null list is accepted, which the cleanup in
        // zylc_stats_get relies on when the first allocation fails.
        zylc_stats_t *next = stats->next;
        std::free(stats->name);
        std::free(stats);
        stats = next;
    }
}

}  // extern "C"
