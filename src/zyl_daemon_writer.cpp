// zylcached's write processes: each writer thread hands the database writes
// of its hand-overs to a child process of its own, through a pair of pipes,
// and reads back each write's status and message in order.  A write maps
// and unmaps its file; in one process with many threads every map and
// unmap takes the address space's lock for writing and interrupts each CPU
// the daemon runs on to flush its TLB, so writer threads that mapped files
// themselves got slower, not faster, as they were added.  Each child has
// an address space of its own, so the writes run side by side.
//
// The children are forked, never exec'ed: a child closes every descriptor
// but its two pipe ends, keeps the daemon's blocked signals and only ever
// calls the library's write path; it ends when its request pipe reaches
// end of file.  Two pipes rather than one socket pair: a reader draining
// one direction of a socket pair wakes whoever sleeps on the other.
// Nothing here takes a daemon lock: each write_process belongs to one
// writer thread, and to the main thread before and after the writers run.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "zyl.h"
#include "zyl_daemon.h"

namespace zyl::daemon {

// Reads whole messages from a pipe, as much as is there at a time.
class message_reader {
public:
    explicit message_reader(int fd) : fd_(fd), buf_(65536) {}

    // Reads until `len` unread bytes are here; false at end of file or on
    // an error.  May throw bad_alloc.
    bool wait_for(size_t len) {
        while (end_ - pos_ < len) {
            ssize_t n = fill(len);
            if (n == 0) return false;
            if (n < 0) wait_readable();
        }
        return true;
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
    // Puts back the last `len` bytes taken.
    void untake(size_t len) { pos_ -= len; }
    size_t buffered() const { return end_ - pos_; }
    int fd() const { return fd_; }

    // One read of what fits, the buffer grown for `len` unread bytes and
    // some room at least: >0 bytes read, 0 at end of file or on an error,
    // -1 if the descriptor is non-blocking and empty.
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
            if (n < 0 && errno == EAGAIN) return -1;  // non-blocking and empty
            return 0;                                 // end of file or an error
        }
    }
    void wait_readable() {
        pollfd p{fd_, POLLIN, 0};
        while (poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
    }

private:
    int fd_;
    std::vector<char> buf_;
    size_t pos_ = 0;  // first unread byte
    size_t end_ = 0;  // end of the bytes read
};

namespace {

// A write process sends at most this many answers at a time.
constexpr size_t answers_per_send = 16;

std::vector<write_process> write_processes;  // main thread, then one writer thread each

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

// A request: its length (8 bytes), then the replayed flag (1 byte), the
// file name and each value, each ended by a NUL.  Neither names nor values
// can hold a NUL: they come from request lines.  An answer: the status
// (4 bytes), the message length (4 bytes) and the message.
bool decode_job(const char *p, size_t len, write_job *job) {
    if (len == 0 || p[len - 1] != '\0') return false;
    job->replayed = p[0] != 0;
    const char *end = p + len;
    const char *s = p + 1;
    job->file.assign(s);
    s += job->file.size() + 1;
    job->values.clear();
    while (s < end) {
        job->values.emplace_back(s);
        s += job->values.back().size() + 1;
    }
    return true;
}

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

// Body of a write process: one job after the other until end of file.
[[noreturn]] void write_process_main(int in_fd, int out_fd) {
    (void)prctl(PR_SET_NAME, "zylcached-write", 0, 0, 0);
    // Non-blocking, so that ready() can look without waiting, and so that
    // send_answers can read requests while the answer pipe is full.
    for (int fd : {in_fd, out_fd}) {
        int fl = fcntl(fd, F_GETFL);
        if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) _exit(1);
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
                if (!send_answers(out_fd, in, replies)) _exit(0);
                replies.clear();
                answers = 0;
            }
            if (!in.wait_for(sizeof len)) _exit(0);
            std::memcpy(&len, in.take(sizeof len), sizeof len);
            if (!in.wait_for(len)) _exit(0);
            const char *p = in.take(len);
            int32_t status = -1;
            std::string message;
            if (decode_job(p, len, &job)) {
                status = write_job_here(job, &message);
            } else {
                message = "malformed write request";
            }
            uint32_t mlen = static_cast<uint32_t>(std::min<size_t>(message.size(), UINT32_MAX));
            char head[sizeof status + sizeof mlen];
            std::memcpy(head, &status, sizeof status);
            std::memcpy(head + sizeof status, &mlen, sizeof mlen);
            replies.append(head, sizeof head);
            replies.append(message, 0, mlen);
            ++answers;
        }
    } catch (const std::bad_alloc &) {
        _exit(1);  // the daemon sees the end and counts the current job as failed
    }
}

// Closes every descriptor of a new child but 0 to 2, a and b (a < b).
void close_other_descriptors(int a, int b) {
    const auto ua = static_cast<unsigned>(a), ub = static_cast<unsigned>(b);
    bool ok = (ua == 3 || close_range(3, ua - 1, 0) == 0) &&
              (ub == ua + 1 || close_range(ua + 1, ub - 1, 0) == 0) &&
              close_range(ub + 1, ~0u, 0) == 0;
    if (ok) return;
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > INT_MAX) max = 1024;
    for (int fd = 3; fd < static_cast<int>(max); ++fd) {
        if (fd != a && fd != b) (void)::close(fd);
    }
}

}  // namespace

int write_job_here(const write_job &job, std::string *message) {
    // Replayed values the file already holds would make the update stop at
    // the first of them and lose the newer ones after it.
    time_t file_last = job.replayed ? zyl_last_r(job.file.c_str()) : -1;
    std::vector<const char *> argv;
    argv.reserve(job.values.size());
    for (const auto &v : job.values) {
        if (file_last >= 0 && std::strtol(v.c_str(), nullptr, 10) <= file_last) continue;
        argv.push_back(v.c_str());
    }
    if (argv.empty()) return 0;
    zyl_clear_error();
    int status =
        zyl_update_r(job.file.c_str(), nullptr, static_cast<int>(argv.size()), argv.data());
    if (status != 0) message->assign(zyl_get_error());
    return status;
}

write_process::write_process() = default;
write_process::write_process(write_process &&o) noexcept
    : to_fd_(std::exchange(o.to_fd_, -1)),
      from_fd_(std::exchange(o.from_fd_, -1)),
      pid_(std::exchange(o.pid_, -1)),
      in_(std::move(o.in_)) {}
write_process::~write_process() { (void)stop(); }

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
    try {
        in_ = std::make_unique<message_reader>(answers[0]);
    } catch (const std::bad_alloc &) {
        log_msg(LOG_ERR, "cannot start a write process: out of memory");
        for (int fd : {requests[0], requests[1], answers[0], answers[1]}) ::close(fd);
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        for (int fd : {requests[0], requests[1], answers[0], answers[1]}) ::close(fd);
        in_.reset();
        log_msg(LOG_ERR, "cannot start a write process: fork: %s", zyl_strerror(err));
        return false;
    }
    if (pid == 0) {
        close_other_descriptors(std::min(requests[0], answers[1]),
                                std::max(requests[0], answers[1]));
        write_process_main(requests[0], answers[1]);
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
    out->push_back(job.replayed ? 1 : 0);
    out->append(job.file);
    out->push_back('\0');
    for (const auto &v : job.values) {
        out->append(v);
        out->push_back('\0');
    }
    uint64_t len = out->size() - at - sizeof(uint64_t);
    std::memcpy(out->data() + at, &len, sizeof len);
}

bool write_process::send(const std::string &requests) {
    if (to_fd_ < 0) return false;
    return write_full(to_fd_, requests.data(), requests.size());
}

bool write_process::receive(std::vector<write_result> *results) {
    results->clear();
    if (from_fd_ < 0) return false;
    int32_t st = 0;
    uint32_t mlen = 0;
    constexpr size_t head_len = sizeof st + sizeof mlen;
    // Wait only for the first answer; then take those already read.
    for (bool first = true;; first = false) {
        if (first ? !in_->wait_for(head_len) : in_->buffered() < head_len) return !first;
        const char *head = in_->take(head_len);
        std::memcpy(&st, head, sizeof st);
        std::memcpy(&mlen, head + sizeof st, sizeof mlen);
        if (first ? !in_->wait_for(mlen) : in_->buffered() < mlen) {
            if (first) return false;
            in_->untake(head_len);
            return true;
        }
        results->push_back(write_result{st, std::string(in_->take(mlen), mlen)});
    }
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

void start_write_processes() {
    write_processes.clear();
    write_processes.resize(static_cast<size_t>(config_queue_threads));
    for (auto &p : write_processes) {
        if (!p.start()) {
            log_msg(LOG_ERR, "writer threads without a write process write themselves");
            break;
        }
    }
}

write_process *write_process_for(int index) {
    if (index < 0 || static_cast<size_t>(index) >= write_processes.size()) return nullptr;
    write_process &p = write_processes[static_cast<size_t>(index)];
    return p.running() ? &p : nullptr;
}

void stop_write_processes() { write_processes.clear(); }

}  // namespace zyl::daemon
