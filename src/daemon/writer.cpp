// zylcached's write processes: each writer thread hands the database writes
// of its hand-overs to a child process of its own, through a pair of pipes,
// and reads back each write's outcome in order.  A write maps and unmaps
// its file; in one process with many threads every map and unmap takes the
// address space's lock for writing and interrupts each CPU the daemon runs
// on to flush its TLB, so writer threads that mapped files themselves got
// slower, not faster, as they were added.  Each child has an address space
// of its own, so the writes run side by side.
//
// A child is a fresh image of the daemon's own binary (posix_spawn of
// /proc/self/exe in write-process mode), never a bare fork: a forked child
// of a threaded process may only call async-signal-safe functions, and one
// that allocated could hang on a lock another thread held at the fork.
// The child keeps the daemon's termination signals blocked, has only its
// two pipe ends (as descriptors 0 and 1) and ends at end of file on its
// request pipe.  Two pipes rather than one socket pair: a reader draining
// one direction of a socket pair wakes whoever sleeps on the other.
//
// write_job_here is the write itself: it applies the values through the
// library, on the descriptor open_name checked (below the base directory
// when -B is in force, a regular file always), so that a refused reading
// drops only itself and a passing failure (lock held, no memory, no
// descriptors) keeps the values for a retry.  open_name is also the check
// of UPDATE, so that the two decide alike.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <utility>

#include "core/error.h"
#include "core/sys.h"
#include "daemon/daemon.h"
#include "zyl.h"
#include "zyl_undo.h"

extern char **environ;

namespace zyl::daemon {

int config_write_timeout = 60;

// Reads whole messages from a pipe, as much as is there at a time.
class message_reader {
public:
    explicit message_reader(int fd) : fd_(fd), buf_(65536) {}

    // Reads until `len` unread bytes are here: 1, 0 at end of file or on an
    // error, -1 when the deadline (monotonic milliseconds, -1 for none)
    // passed first.  May throw bad_alloc.
    int wait_for(size_t len, int64_t deadline_ms = -1) {
        while (end_ - pos_ < len) {
            ssize_t n = fill(len);
            if (n == 0) return 0;
            if (n < 0 && !wait_readable(deadline_ms)) return -1;
        }
        return 1;
    }
    // Whether `len` unread bytes are here after reading what the pipe holds
    // now, without waiting if the descriptor is non-blocking.
    bool ready(size_t len) {
        if (end_ - pos_ < len) (void)fill(len);
        return end_ - pos_ >= len;
    }
    // The next `len` bytes, after wait_for or ready said they are here;
    // valid until the next call.
    const char *take(size_t len) {
        const char *p = buf_.data() + pos_;
        pos_ += len;
        return p;
    }
    void untake(size_t len) { pos_ -= len; }
    size_t buffered() const { return end_ - pos_; }
    int fd() const { return fd_; }

    // One read of what fits, the buffer grown for `len` unread bytes and
    // some room at least: >0 bytes read, 0 at end of file or on an error,
    // -1 if the descriptor is empty (non-blocking) or the read would block.
    ssize_t fill(size_t len = 0) {
        if (pos_ > 0) {
            std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
            end_ -= pos_;
            pos_ = 0;
        }
        const size_t need = std::max(len, end_ + 1);
        if (buf_.size() < need) buf_.resize(std::max(need, 2 * buf_.size()));
        for (;;) {
            ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
            if (n > 0) {
                end_ += static_cast<size_t>(n);
                return n;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return -1;
            return 0;  // end of file or an error
        }
    }
    // False when the deadline passed without data.
    bool wait_readable(int64_t deadline_ms) {
        for (;;) {
            int timeout = -1;
            if (deadline_ms >= 0) {
                int64_t left = deadline_ms - monotonic_ms();
                if (left <= 0) return false;
                timeout = static_cast<int>(std::min<int64_t>(left, INT_MAX));
            }
            pollfd p{fd_, POLLIN, 0};
            int r = poll(&p, 1, timeout);
            if (r > 0) return true;
            if (r == 0) return false;
            if (errno != EINTR) return true;  // let the read report it
        }
    }

private:
    int fd_;
    std::vector<char> buf_;
    size_t pos_ = 0;  // first unread byte
    size_t end_ = 0;  // end of the bytes read
};

namespace {

// Whether path, absolute, lies below base (or is base itself, if or_base).
bool path_below(std::string_view path, const std::string &base, bool or_base) {
    if (path.size() < base.size() || path.compare(0, base.size(), base) != 0) return false;
    if (path.size() == base.size()) return or_base;
    return path[base.size()] == '/' && path.size() > base.size() + 1;
}

// The name the kernel keeps for what fd refers to, links resolved: where
// an open landed, whatever way its name took.  False if it cannot be read
// whole.
bool descriptor_path(int fd, std::string *out) {
    char link[48], target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return false;
    out->assign(target, static_cast<size_t>(n));
    return true;
}

// A name that does not exist, below base: its directory lies below base
// (or is base) once resolved, and nothing at all stands at its last
// component.  A dangling link is something: where it leads is not seen.
bool missing_below(const std::string &file, const std::string &base) {
    const size_t slash = file.rfind('/');
    if (slash == std::string::npos) return false;
    const std::string dir = slash == 0 ? "/" : file.substr(0, slash);
    owned_fd d(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string real;
    if (!d || !descriptor_path(d.get(), &real) || !path_below(real, base, true)) return false;
    struct stat st;
    return fstatat(d.get(), file.c_str() + slash + 1, &st, AT_SYMLINK_NOFOLLOW) != 0 &&
           errno == ENOENT;
}

}  // namespace

bool name_below_base(const std::string &file, const std::string &base) {
    if (!path_below(file, base, false) || file.find("../") != std::string::npos) return false;
    // A name that asks for a directory ("x/", "x/.", "x/..") is never a
    // database, and its text would shed that ask when it is normalised.
    auto ends_with = [&](std::string_view end) {
        return file.size() >= end.size() &&
               file.compare(file.size() - end.size(), end.size(), end) == 0;
    };
    return !ends_with("/") && !ends_with("/.") && !ends_with("/..");
}

name_status open_name(const std::string &file, const std::string &base, owned_fd *fd, int *err) {
    *err = 0;
    if (!base.empty() && !name_below_base(file, base)) return NAME_REFUSED;
    // O_PATH opens nothing: no FIFO waits for a writer, no device is
    // touched, and what it names is judged on the descriptor, not again
    // by name.
    owned_fd f(::open(file.c_str(), O_PATH | O_CLOEXEC));
    if (!f) {
        *err = errno;
        if (*err == ENOENT && (base.empty() || missing_below(file, base))) return NAME_MISSING;
        return base.empty() ? NAME_FAILED : NAME_REFUSED;
    }
    if (!base.empty()) {
        // Where the descriptor landed decides, so that a link inside the
        // base works whether it is absolute or relative.
        std::string real;
        if (!descriptor_path(f.get(), &real) || !path_below(real, base, false)) {
            return NAME_REFUSED;
        }
    }
    struct stat st;
    if (fstat(f.get(), &st) != 0) {
        *err = errno;
        return base.empty() ? NAME_FAILED : NAME_REFUSED;
    }
    // A second hard link may stand anywhere on the file system, and no
    // path tells where; so below a restricted base a file has one name.
    if (!base.empty() && !S_ISDIR(st.st_mode) && st.st_nlink != 1) return NAME_REFUSED;
    if (!S_ISREG(st.st_mode)) return NAME_NOT_REGULAR;
    *fd = std::move(f);
    return NAME_OK;
}

void owned_fd::reset() noexcept {
    if (fd_ >= 0) (void)::close(std::exchange(fd_, -1));
}

std::string descriptor_name(const owned_fd &fd) {
    return "/proc/self/fd/" + std::to_string(fd.get());
}

std::string not_regular_message(const std::string &file) {
    // The protocol's own wording, which clients may match.
    return "Not a regular file: " + file;
}

namespace {

// A write process sends at most this many answers at a time.
constexpr size_t answers_per_send = 16;
// Refusal messages an answer carries at most; the count says how many more.
constexpr size_t max_messages = 8;
constexpr const char *write_process_arg = "--write-process";
// The undo area a write process shares with its writer thread: descriptor 3
// in the child, this many bytes (pages are only allocated when touched).
constexpr int undo_fd = 3;
constexpr size_t undo_area_size = 1 << 20;

bool write_full(int fd, const void *buf, size_t count) {
    auto *p = static_cast<const char *>(buf);
    while (count > 0) {
        ssize_t n = ::write(fd, p, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

template <typename T>
void put(std::string *out, T v) {
    out->append(reinterpret_cast<const char *>(&v), sizeof v);
}

template <typename T>
T get(const char *&p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    p += sizeof v;
    return v;
}

// A request: its length (8 bytes), then a flags byte (1: skip values the
// file already holds), the file name ended by a NUL and the values as the
// value_list holds them.  Neither names nor values can hold a NUL: they
// come from request lines.
bool decode_job(const char *p, size_t len, write_job *job) {
    if (len == 0 || p[len - 1] != '\0') return false;
    job->skip_written = (p[0] & 1) != 0;
    const char *end = p + len;
    const char *s = p + 1;
    const char *nul = static_cast<const char *>(std::memchr(s, '\0', static_cast<size_t>(end - s)));
    job->file.assign(s, static_cast<size_t>(nul - s));
    s = nul + 1;
    return job->values.assign_bytes(s, static_cast<size_t>(end - s));
}

// An answer: retry flag (1 byte), keep_from, written, refused (4 bytes
// each), the message count (4 bytes) and each message (length, bytes).
void encode_result(const write_result &r, std::string *out) {
    out->push_back(r.retry ? 1 : 0);
    put<uint32_t>(out, static_cast<uint32_t>(r.keep_from));
    put<uint32_t>(out, static_cast<uint32_t>(r.written));
    put<uint32_t>(out, static_cast<uint32_t>(r.refused));
    put<uint32_t>(out, static_cast<uint32_t>(r.messages.size()));
    for (const auto &m : r.messages) {
        put<uint32_t>(out, static_cast<uint32_t>(m.size()));
        out->append(m);
    }
}

constexpr size_t result_head_len = 1 + 4 * sizeof(uint32_t);

// Sends a write process's answers.  Never waits on a full answer pipe
// alone: the writer thread may be waiting to send more requests before it
// reads answers, so requests are read on meanwhile (out_fd is non-blocking).
bool send_answers(int out_fd, message_reader &in, const std::string &answers) {
    size_t off = 0;
    while (off < answers.size()) {
        ssize_t n = ::write(out_fd, answers.data() + off, answers.size() - off);
        if (n > 0) {
            off += static_cast<size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p[2] = {{out_fd, POLLOUT, 0}, {in.fd(), POLLIN, 0}};
            if (poll(p, 2, -1) < 0 && errno != EINTR) return false;
            if ((p[1].revents & (POLLIN | POLLHUP)) && in.fill() == 0) return false;
        } else if (n == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

// The base directory writes must stay below (-B), in a write process.
std::string beneath_dir;
// The undo area shared with the writer thread, in a write process.
zyl_update_undo_t *undo_area = nullptr;

// Failures that say nothing about the readings: the same values may be
// written later.
constexpr int passing_errors[] = {ENOMEM, ENOSPC,  EDQUOT, EMFILE, ENFILE,
                                  EIO,    ENOBUFS, EAGAIN, EINTR};

bool is_passing(int err) {
    return std::find(std::begin(passing_errors), std::end(passing_errors), err) !=
           std::end(passing_errors);
}

// The same told from the library's message, which names the system's error.
bool message_is_passing(const std::string &m) {
    for (int err : passing_errors) {
        if (m.find(zyl_strerror(err)) != std::string::npos) return true;
    }
    return m.find(zyl::out_of_memory_message) != std::string::npos ||
           m.find("memory allocation failure") != std::string::npos ||
           m.find("could not lock ZYL") != std::string::npos;
}

void replace_all(std::string &s, const std::string &from, const std::string &to) {
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
        s.replace(at, from.size(), to);
    }
}

time_t value_time(const char *v) { return std::strtol(v, nullptr, 10); }

// Body of a write process: one job after the other until end of file.
int write_process_main(int argc, char **argv) {
    // Only the two pipe ends stay open: descriptors the daemon inherited
    // without close-on-exec would otherwise live on here.  Named after
    // that, so that a write process with its name has settled.
    if (close_range(undo_fd + 1, ~0u, 0) != 0) {
        for (int fd = undo_fd + 1; fd < 1024; ++fd) (void)::close(fd);
    }
    // Without the undo area the writes run as well, only without the copy.
    void *undo = mmap(nullptr, undo_area_size, PROT_READ | PROT_WRITE, MAP_SHARED, undo_fd, 0);
    if (undo != MAP_FAILED) {
        undo_area = static_cast<zyl_update_undo_t *>(undo);
        zyl_set_update_undo(undo_area);
    }
    (void)::close(undo_fd);
    (void)prctl(PR_SET_NAME, "zylcached-write", 0, 0, 0);
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--beneath") == 0 && i + 1 < argc) beneath_dir = argv[++i];
        if (std::strcmp(argv[i], "--sync") == 0) config_journal_sync = true;
    }
    // A write never asks a daemon, least of all the one it serves.
    unsetenv("ZYLCACHED_ADDRESS");
    const int in_fd = 0, out_fd = 1;
    // Non-blocking, so that ready() can look without waiting, and so that
    // send_answers can read requests while the answer pipe is full.
    for (int fd : {in_fd, out_fd}) {
        int fl = fcntl(fd, F_GETFL);
        if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) return 1;
    }
    try {
        message_reader in(in_fd);
        std::string replies;  // answers not yet sent
        size_t answers = 0;
        write_job job;
        for (;;) {
            uint64_t len = 0;
            // Answers go out in groups, and always before waiting for work:
            // each write to the pipe wakes the writer thread, and a wake-up
            // costs the sender about as much as a database write.
            if (answers > 0 && (answers >= answers_per_send || !in.ready(sizeof len))) {
                if (!send_answers(out_fd, in, replies)) return 0;
                replies.clear();
                answers = 0;
            }
            if (in.wait_for(sizeof len) != 1) return 0;
            std::memcpy(&len, in.take(sizeof len), sizeof len);
            if (in.wait_for(len) != 1) return 0;
            const char *p = in.take(len);
            write_result result;
            if (decode_job(p, len, &job)) {
                result = write_job_here(job);
            } else {
                result.messages.emplace_back("malformed write request");
            }
            encode_result(result, &replies);
            ++answers;
        }
    } catch (const std::bad_alloc &) {
        return 1;  // the daemon sees the end and retries the current job
    }
}

}  // namespace

write_result write_job_here(const write_job &job) {
    write_result r;
    const size_t n = job.values.size();
    r.keep_from = n;
    auto keep_from = [&](size_t idx, std::string message) {
        r.retry = true;
        r.keep_from = idx;
        r.messages.push_back(std::move(message));
        return r;
    };
    // The library opens the descriptor open_name checked, never the name
    // again: the check and the open are one step.
    owned_fd checked;
    int err = 0;
    // In a write process the base comes with --beneath; a writer thread
    // that writes itself takes the daemon's own.
    const std::string &base =
        !beneath_dir.empty() || !config_write_base_only ? beneath_dir : config_base_dir;
    switch (open_name(job.file, base, &checked, &err)) {
        case NAME_OK:
            break;
        case NAME_MISSING:
            // The file refuses every reading: it is gone.
            r.refused = n;
            r.messages.push_back(job.file + ": " + zyl_strerror(ENOENT));
            return r;
        case NAME_REFUSED:
            // Swapped since UPDATE for a way out of the base directory; the
            // values wait for the name to lead inside again (or a FORGET).
            if (err != 0 && is_passing(err))
                return keep_from(0, job.file + ": " + zyl_strerror(err));
            return keep_from(0, job.file + ": " + zyl_strerror(EACCES));
        case NAME_NOT_REGULAR:
            return keep_from(0, not_regular_message(job.file));
        case NAME_FAILED:
            if (is_passing(err)) return keep_from(0, job.file + ": " + zyl_strerror(err));
            // Not ours to reach any more: every reading is refused.
            r.refused = n;
            r.messages.push_back(job.file + ": " + zyl_strerror(err));
            return r;
    }
    const std::string target = descriptor_name(checked);
    // --journal-sync: what the answer reports done is on the disk first, so
    // that the "written" line it leads to never outlives the data.  A sync
    // that fails keeps every value of the job for a retry, which skips
    // those the file holds.
    bool touched = false;
    const auto synced = [&](write_result res) {
        if (!config_journal_sync || !touched) return res;
        owned_fd rw(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        int err = rw ? 0 : errno;
        if (rw && sys.fdatasync(rw.get()) != 0) err = errno;
        if (err == 0) return res;
        write_result kept;
        kept.retry = true;
        kept.keep_from = 0;
        kept.messages.push_back(job.file + ": cannot sync: " + zyl_strerror(err));
        return kept;
    };

    size_t idx = 0;
    // Every field as a C string, in order; each update takes a tail of them.
    std::vector<const char *> values;
    values.reserve(n);
    for (std::string_view v : job.values) values.push_back(v.data());
    if (job.skip_written) {
        // Replayed or retried values the file already holds: the update
        // would stop at the first of them and lose the newer ones after it.
        const time_t last = zyl_last_r(target.c_str());
        while (last >= 0 && idx < n && value_time(values[idx]) <= last) ++idx;
    }
    while (idx < n) {
        zyl_clear_error();
        if (undo_area != nullptr) {
            // Which file a copy the update takes belongs to.
            std::snprintf(undo_area->file, sizeof undo_area->file, "%s", job.file.c_str());
        }
        touched = true;
        int status =
            zyl_update_r(target.c_str(), nullptr, static_cast<int>(n - idx), values.data() + idx);
        if (status == 0) {
            r.written += n - idx;
            break;
        }
        std::string message = zyl_get_error();
        replace_all(message, target, job.file);
        if (message.rfind(job.file, 0) != 0) message = job.file + ": " + message;
        // The call applied the readings before the one that failed: those
        // up to the file's last update now.  Only a first reading older
        // than the file's last update leaves that ambiguous, and its
        // message says so.
        const time_t first = value_time(values[idx]);
        const bool first_too_old = message.find("illegal attempt to update using time " +
                                                std::to_string(first) + " ") != std::string::npos;
        size_t applied = 0;
        if (!first_too_old) {
            const time_t after = zyl_last_r(target.c_str());
            if (after < 0 && !message_is_passing(message)) {
                // The file cannot be read at all: every reading is refused.
                r.refused += n - idx;
                if (r.messages.size() < max_messages) r.messages.push_back(message);
                break;
            }
            while (idx + applied < n && after >= 0 && value_time(values[idx + applied]) <= after)
                ++applied;
        }
        r.written += applied;
        idx += applied;
        if (message_is_passing(message)) return synced(keep_from(idx, message));
        ++r.refused;
        if (r.messages.size() < max_messages) r.messages.push_back(message);
        ++idx;
    }
    return synced(r);
}

bool is_write_process_mode(int argc, char **argv) {
    return argc >= 2 && std::strcmp(argv[1], write_process_arg) == 0;
}

int run_write_process(int argc, char **argv) { return write_process_main(argc, argv); }

write_process::write_process() = default;
write_process::~write_process() {
    (void)stop();
    if (undo_ != nullptr) munmap(undo_, undo_area_size);
}

bool write_process::start() {
    int requests[2], answers[2];  // [0] read end, [1] write end
    if (pipe2(requests, O_CLOEXEC) != 0) {
        log_msg(LOG_ERR, "cannot start a write process: pipe: %s", zyl_strerror(errno));
        return false;
    }
    if (pipe2(answers, O_CLOEXEC) != 0) {
        log_msg(LOG_ERR, "cannot start a write process: pipe: %s", zyl_strerror(errno));
        ::close(requests[0]);
        ::close(requests[1]);
        return false;
    }
    auto close_all = [&] {
        for (int fd : {requests[0], requests[1], answers[0], answers[1]}) ::close(fd);
    };
    // Our end of the answers is non-blocking, so that a silent child can
    // be waited for with a deadline.  (Each end of a pipe has its own flags.)
    int fl = fcntl(answers[0], F_GETFL);
    if (fl < 0 || fcntl(answers[0], F_SETFL, fl | O_NONBLOCK) != 0) {
        log_msg(LOG_ERR, "cannot start a write process: fcntl: %s", zyl_strerror(errno));
        close_all();
        return false;
    }
    try {
        in_ = std::make_unique<message_reader>(answers[0]);
    } catch (const std::bad_alloc &) {
        log_msg(LOG_ERR, "cannot start a write process: out of memory");
        close_all();
        return false;
    }
    if (undo_ != nullptr) {
        munmap(undo_, undo_area_size);
        undo_ = nullptr;
    }
    // The undo area: shared with the child, which copies the changing part
    // of each file's header into it before it changes the file.
    int area_fd = memfd_create("zylcached-undo", MFD_CLOEXEC);
    void *area = MAP_FAILED;
    if (area_fd >= 0 && ftruncate(area_fd, undo_area_size) == 0) {
        area = mmap(nullptr, undo_area_size, PROT_READ | PROT_WRITE, MAP_SHARED, area_fd, 0);
    }
    if (area == MAP_FAILED) {
        log_msg(LOG_ERR, "cannot start a write process: undo area: %s", zyl_strerror(errno));
        if (area_fd >= 0) ::close(area_fd);
        close_all();
        return false;
    }
    undo_ = static_cast<zyl_update_undo_t *>(area);
    undo_->armed = 0;
    undo_->capacity = undo_area_size - sizeof(zyl_update_undo_t);
    std::vector<std::string> args{"zylcached", write_process_arg};
    if (config_write_base_only && !config_base_dir.empty()) {
        args.emplace_back("--beneath");
        args.push_back(config_base_dir);
    }
    if (config_journal_sync) args.emplace_back("--sync");
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // The pipe ends become 0 and 1 (dup2 clears their close-on-exec flag);
    // every other descriptor of the daemon is close-on-exec.
    posix_spawn_file_actions_adddup2(&actions, requests[0], 0);
    posix_spawn_file_actions_adddup2(&actions, answers[1], 1);
    posix_spawn_file_actions_adddup2(&actions, area_fd, undo_fd);
    // Termination signals stay blocked: the daemon decides when its
    // write processes end, by closing their request pipes.
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGHUP}) sigaddset(&mask, sig);
    posix_spawnattr_setsigmask(&attr, &mask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    int err = posix_spawn(&pid, "/proc/self/exe", &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(area_fd);  // the mapping stays
    if (err != 0) {
        close_all();
        in_.reset();
        munmap(undo_, undo_area_size);
        undo_ = nullptr;
        log_msg(LOG_ERR, "cannot start a write process: %s", zyl_strerror(err));
        return false;
    }
    ::close(requests[0]);
    ::close(answers[1]);
    to_fd_ = requests[1];
    from_fd_ = answers[0];
    pid_ = pid;
    return true;
}

void write_process::append_request(const write_job &job, std::string *out) {
    const size_t at = out->size();
    out->append(sizeof(uint64_t), '\0');
    out->push_back(job.skip_written ? 1 : 0);
    out->append(job.file);
    out->push_back('\0');
    out->append(job.values.bytes());
    uint64_t len = out->size() - at - sizeof(uint64_t);
    std::memcpy(out->data() + at, &len, sizeof len);
}

bool write_process::send(const std::string &requests) {
    if (to_fd_ < 0) return false;
    return write_full(to_fd_, requests.data(), requests.size());
}

write_process::receive_status write_process::receive(std::vector<write_result> *results,
                                                     int64_t deadline_ms) {
    results->clear();
    if (from_fd_ < 0) return GONE;
    // Wait only for the first answer; then take those already read.
    for (bool first = true;; first = false) {
        size_t need = result_head_len;
        if (first) {
            int w = in_->wait_for(need, deadline_ms);
            if (w <= 0) return w < 0 ? TIMED_OUT : GONE;
        } else if (in_->buffered() < need) {
            return ANSWERED;
        }
        const char *p = in_->take(result_head_len);
        write_result r;
        r.retry = *p++ != 0;
        r.keep_from = get<uint32_t>(p);
        r.written = get<uint32_t>(p);
        r.refused = get<uint32_t>(p);
        const uint32_t count = get<uint32_t>(p);
        size_t taken = result_head_len;
        bool whole = true;
        for (uint32_t i = 0; i < count && whole; ++i) {
            if (first) {
                if (in_->wait_for(sizeof(uint32_t), deadline_ms) <= 0) return GONE;
            } else if (in_->buffered() < sizeof(uint32_t)) {
                whole = false;
                break;
            }
            const char *q = in_->take(sizeof(uint32_t));
            const uint32_t len = get<uint32_t>(q);
            taken += sizeof(uint32_t);
            if (first) {
                if (in_->wait_for(len, deadline_ms) <= 0) return GONE;
            } else if (in_->buffered() < len) {
                whole = false;
                break;
            }
            r.messages.emplace_back(in_->take(len), len);
            taken += len;
        }
        if (!whole) {
            in_->untake(taken);
            return ANSWERED;
        }
        results->push_back(std::move(r));
    }
}

bool write_process::undo_cut_write(const std::vector<std::string> &files) {
    if (undo_ == nullptr || __atomic_load_n(&undo_->armed, __ATOMIC_ACQUIRE) == 0) return false;
    undo_->armed = 0;
    // Only into a file the child was given to write.
    const std::string file(undo_->file, strnlen(undo_->file, sizeof undo_->file));
    if (std::find(files.begin(), files.end(), file) == files.end()) {
        log_msg(LOG_ERR,
                "queue_thread_main: cannot undo a cut-off write of %s: not one of its jobs",
                file.c_str());
        return false;
    }
    const std::string base =
        config_write_base_only && !config_base_dir.empty() ? config_base_dir : std::string();
    const char *failed = nullptr;
    int err = 0;
    int fd = -1;
    owned_fd checked;
    const name_status where = open_name(file, base, &checked, &err);
    if (where == NAME_OK) {
        fd = ::open(descriptor_name(checked).c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) err = errno;
    } else if (err == 0) {
        err = where == NAME_MISSING ? ENOENT : where == NAME_NOT_REGULAR ? ESTALE : EACCES;
    }
    struct stat st;
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    if (fd < 0) {
        failed = "open";
    } else if (fstat(fd, &st) != 0) {
        failed = "fstat", err = errno;
    } else if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != undo_->file_size ||
               undo_->length > undo_->capacity ||
               undo_->offset + undo_->length > undo_->file_size) {
        failed = "check", err = ESTALE;  // not the file the copy was taken of
    } else if (fcntl(fd, F_SETLK, &lk) != 0) {
        failed = "lock", err = errno;  // someone writes it now: leave it to them
    } else {
        const unsigned char *p = undo_->data;
        size_t left = undo_->length;
        off_t at = static_cast<off_t>(undo_->offset);
        while (left > 0) {
            ssize_t n = pwrite(fd, p, left, at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                failed = "write", err = n < 0 ? errno : EIO;
                break;
            }
            p += n;
            left -= static_cast<size_t>(n);
            at += n;
        }
    }
    if (fd >= 0) ::close(fd);  // also drops the lock
    if (failed != nullptr) {
        log_msg(LOG_ERR, "queue_thread_main: cannot undo the cut-off write of %s (%s: %s)",
                file.c_str(), failed, zyl_strerror(err));
        return false;
    }
    log_msg(LOG_NOTICE, "queue_thread_main: undid the cut-off write of %s", file.c_str());
    return true;
}

void write_process::kill_now() {
    if (pid_ > 0) (void)::kill(pid_, SIGKILL);
}

std::string write_process::stop() {
    if (pid_ < 0) return "";
    // End of file for the child: it exits after its current write.
    ::close(to_fd_);
    ::close(from_fd_);
    to_fd_ = from_fd_ = -1;
    in_.reset();
    int st = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    pid_ = -1;
    if (r < 0) return "is gone";
    if (WIFSIGNALED(st)) return "was killed by signal " + std::to_string(WTERMSIG(st));
    return "exited with status " + std::to_string(WEXITSTATUS(st));
}

int64_t monotonic_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace zyl::daemon
