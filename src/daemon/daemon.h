// Private interface between the units of zylcached: configuration, the
// shared state with its locks, the cache entries, the connection record and
// the entry points each unit offers the others.  Only the daemon's own
// sources include it; the library knows nothing of it.
#ifndef ZYL_DAEMON_H
#define ZYL_DAEMON_H

#include <glib.h>
#include <sys/types.h>

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/version.h"
#include "zyl_undo.h"

namespace zyl::daemon {

inline constexpr const char *daemon_version = ZYL_VERSION_TEXT;
inline constexpr size_t read_buffer_size = 8192;  // one request line with its line feed
inline constexpr size_t reply_line_size = 4096;   // one status or info line
inline constexpr size_t max_address_len = 1024;
inline constexpr const char *default_listen_address = "unix:/tmp/zylcached.sock";
inline constexpr const char *default_port = "42217";

// ---------------------------------------------------------------------------
// Locks.  The order is cache_lock -> journal_lock -> stats_lock: a thread
// holding one of them may take only a later one.  ranked_mutex checks the
// order in debug builds; connection_threads_lock stands apart (rank 0,
// never held together with the others).
class ranked_mutex {
public:
    explicit constexpr ranked_mutex(unsigned rank) noexcept : rank_(rank) {}
    ranked_mutex(const ranked_mutex &) = delete;
    ranked_mutex &operator=(const ranked_mutex &) = delete;

    void lock() {
#ifndef NDEBUG
        // No lock of this rank or a later one may be held already.
        assert(rank_ == 0 || (held_ranks() >> rank_) == 0);
#endif
        m_.lock();
#ifndef NDEBUG
        if (rank_ != 0) held_ranks() |= 1u << rank_;
#endif
    }
    void unlock() {
#ifndef NDEBUG
        if (rank_ != 0) held_ranks() &= ~(1u << rank_);
#endif
        m_.unlock();
    }
#ifndef NDEBUG
    bool held_by_me() const { return rank_ != 0 && (held_ranks() & (1u << rank_)) != 0; }
#endif

private:
#ifndef NDEBUG
    static unsigned &held_ranks() {
        thread_local unsigned held = 0;
        return held;
    }
#endif
    std::mutex m_;
    unsigned rank_;
};

using lock_guard = std::lock_guard<ranked_mutex>;
using unique_lock = std::unique_lock<ranked_mutex>;

// The reverse of a guard: releases a held lock for its scope and takes it
// again at the scope's end, however the scope is left, so that whether the
// lock is held follows the braces.  The lock must be held on entry.
class scoped_unlock {
public:
    explicit scoped_unlock(unique_lock &lock) : lock_(lock) {
        assert(lock_.owns_lock());
        lock_.unlock();
    }
    scoped_unlock(const scoped_unlock &) = delete;
    scoped_unlock &operator=(const scoped_unlock &) = delete;
    ~scoped_unlock() { lock_.lock(); }

private:
    unique_lock &lock_;
};

extern ranked_mutex cache_lock;    // rank 1: tree, entries, queue, writers_running
extern ranked_mutex journal_lock;  // rank 2: journal file, buffer and sets
extern ranked_mutex stats_lock;    // rank 3: the counters in `stats`

// ---------------------------------------------------------------------------
// Configuration: written by option parsing before any thread starts and
// read-only afterwards, except the two atomics that signals change.
enum { STATE_RUNNING = 0, STATE_STOPPING = 1, STATE_SHUTDOWN = 2 };

extern int config_write_interval;  // seconds
extern int config_write_jitter;    // seconds
extern int config_flush_interval;  // seconds
extern int config_queue_threads;
extern std::atomic<int> config_flush_at_shutdown;
extern std::string config_pid_file;
extern std::string config_base_dir;  // canonical, no trailing "/"; empty: none
extern bool config_write_base_only;
extern std::string journal_dir;  // canonical; empty: no journal
// --journal-sync: the journal is on the disk (fdatasync) before a reply
// acknowledges what it holds, and each database file before its write is
// reported finished.
extern bool config_journal_sync;
extern bool stay_foreground;
extern uid_t daemon_uid;
extern std::atomic<int> state;

// Logs at a syslog priority; also to standard error in the foreground.
void log_msg(int priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// ---------------------------------------------------------------------------
// Statistics, guarded by stats_lock.
struct stats_counters {
    uint64_t queue_length = 0;
    uint64_t updates_received = 0;
    uint64_t flush_received = 0;
    uint64_t updates_written = 0;
    uint64_t data_sets_written = 0;
    uint64_t journal_bytes = 0;
    uint64_t journal_rotate = 0;
    uint64_t values_refused = 0;  // readings refused at UPDATE or by the file
    uint64_t writes_retried = 0;  // writes that failed for a passing reason
};
extern stats_counters stats;

// ---------------------------------------------------------------------------
// The cache (daemon/cache.cpp).  Every member of an entry, the tree and
// the queue are guarded by cache_lock.
inline constexpr int CI_IN_QUEUE = 2;

// "time:value..." fields in order, in one buffer: each as received with
// its length (2 bytes) in front and a NUL after, so that a field is handed
// on as a C string and a file's pending values cost one allocation, not
// one each.  Fields come from request lines, shorter than 64 KiB.
class value_list {
public:
    class iterator {
    public:
        explicit iterator(const char *p) noexcept : p_(p) {}
        // The field; its data() is followed by a NUL.
        std::string_view operator*() const noexcept { return {p_ + 2, length()}; }
        iterator &operator++() noexcept {
            p_ += 3 + length();
            return *this;
        }
        bool operator!=(const iterator &o) const noexcept { return p_ != o.p_; }
        bool operator==(const iterator &o) const noexcept { return p_ == o.p_; }
        const char *position() const noexcept { return p_; }

    private:
        size_t length() const noexcept {
            return static_cast<unsigned char>(p_[0]) |
                   static_cast<size_t>(static_cast<unsigned char>(p_[1])) << 8;
        }
        const char *p_;
    };

    bool empty() const noexcept { return count_ == 0; }
    size_t size() const noexcept { return count_; }
    iterator begin() const noexcept { return iterator(bytes_.data()); }
    iterator end() const noexcept { return iterator(bytes_.data() + bytes_.size()); }
    void clear() noexcept {
        bytes_.clear();
        count_ = 0;
    }
    // Appends one field (NUL-free, under 64 KiB).  May throw bad_alloc.
    void push_back(std::string_view v) {
        assert(v.size() <= 0xffff);
        const char len[2] = {static_cast<char>(v.size() & 0xff), static_cast<char>(v.size() >> 8)};
        bytes_.append(len, 2);
        bytes_.append(v);
        bytes_.push_back('\0');
        ++count_;
    }
    // Appends every field of o.  May throw bad_alloc.
    void append(const value_list &o) {
        bytes_.append(o.bytes_);
        count_ += o.count_;
    }
    // Drops the fields before `from` (an iterator of this list).
    void erase_front(iterator from, size_t dropped) {
        bytes_.erase(0, static_cast<size_t>(from.position() - bytes_.data()));
        count_ -= dropped;
    }
    // Keeps the fields for which keep(field) holds, in order.
    template <typename F>
    void keep_if(F &&keep) {
        size_t w = 0, kept = 0;
        for (iterator it = begin(), e = end(); it != e;) {
            iterator next = it;
            ++next;
            const size_t at = static_cast<size_t>(it.position() - bytes_.data());
            const size_t len = static_cast<size_t>(next.position() - it.position());
            if (keep(*it)) {
                if (w != at) std::memmove(bytes_.data() + w, bytes_.data() + at, len);
                w += len;
                ++kept;
            }
            it = next;
        }
        bytes_.resize(w);
        count_ = kept;
    }
    // The encoded fields, for a write process's request.
    const std::string &bytes() const noexcept { return bytes_; }
    // Takes encoded fields; false (and empty) unless they are whole.
    bool assign_bytes(const char *p, size_t len) {
        clear();
        size_t n = 0;
        for (size_t at = 0; at < len; ++n) {
            if (len - at < 3) return false;
            const size_t f = static_cast<unsigned char>(p[at]) |
                             static_cast<size_t>(static_cast<unsigned char>(p[at + 1])) << 8;
            if (len - at - 2 < f + 1 || p[at + 2 + f] != '\0') return false;
            at += 3 + f;
        }
        bytes_.assign(p, len);
        count_ = n;
        return true;
    }

private:
    std::string bytes_;
    size_t count_ = 0;
};
enum enqueue_where { ENQUEUE_HEAD = 0, ENQUEUE_TAIL = 1 };

struct cache_item {
    std::string file;             // tree and index key; the name the daemon uses
    value_list values;            // pending "time:value..." fields, in order
    time_t last_flush_time = 0;   // last hand-over (or creation) plus jitter
    time_t last_update_time = 0;  // newest accepted time; 0 for a new entry
    int flags = 0;                // CI_IN_QUEUE
    // One writer per file: while in_write, queueing is deferred to the end
    // of that write (deferred_where, -1 for none).
    bool in_write = false;
    int deferred_where = -1;
    uint64_t writes_started = 0;  // hand-overs of this entry
    uint64_t writes_done = 0;     // hand-overs whose write has finished
    uint64_t serial = 0;          // unique per entry, tells a new entry from a freed one
    // Values came from a journal replay: some may already be in the file
    // (a crash before the write's "written" line reached the journal).
    bool replayed = false;
    // Values per reading the file takes (its data sources but COMPUTE ones),
    // read from its header when the entry is made.
    size_t value_count = 0;
    // After a write that failed for a passing reason: when to try again
    // (0: not waiting) and how many such failures came in a row.
    time_t retry_at = 0;
    int failures = 0;
    // The file's message from the last finished write; empty if it wrote
    // every value.  FLUSH replies with it.
    std::string last_error;
    // Journal period (rotation count) of the oldest pending value's entry,
    // UINT64_MAX without values.  Rotation keeps the files such values need.
    uint64_t oldest_period = UINT64_MAX;
    cache_item *prev = nullptr;
    cache_item *next = nullptr;
};

struct tree_deleter {
    void operator()(GTree *t) const noexcept { g_tree_destroy(t); }
};
using tree_ptr = std::unique_ptr<GTree, tree_deleter>;

extern tree_ptr cache_tree;
// Broadcast (with cache_lock) when a write finishes, an entry is freed or
// the last writer ends; FLUSH requests wait on it.
extern std::condition_variable_any flushed_cond;
extern std::condition_variable_any queue_cond;
extern std::condition_variable_any flush_cond;
extern int writers_running;  // writer threads not yet ended; cache_lock

bool cache_init();  // creates the tree; false if that fails
void cache_destroy();
cache_item *cache_lookup(std::string_view file);
cache_item *cache_new_item(const std::string &file);  // not inserted
// Inserts a new entry; its last flush time is `when` plus jitter.  May
// throw bad_alloc (then the entry is not inserted).
void cache_insert(cache_item *ci, time_t when);
bool cache_remove(const std::string &file);  // frees the entry; false if absent
void wipe_ci_values(cache_item *ci, time_t when);
int enqueue_cache_item(cache_item *ci, enqueue_where where);
void remove_from_queue(cache_item *ci);
void flush_old_values(int max_age);
// Calls f(ci) for every queued entry, head first.
template <typename F>
void for_each_queued(F &&f);
cache_item *cache_queue_head_item();

// Under cache_lock: journals every pending value again, after the journal
// lost entries; false if that could not be written either.
bool journal_restate_all();
// Under cache_lock: queues the entries whose retry time has come.
void enqueue_due_retries(time_t now);

bool start_writer_threads();  // false after logging; started ones keep running
bool start_flush_thread();
void stop_flush_thread();    // wake and join
void stop_writer_threads();  // wake and join
void wake_all_threads();     // signals: wake the flush thread and the writers
// Whether the final pass queued everything and the writers wrote it all.
bool cache_final_flush();

// ---------------------------------------------------------------------------
// Write processes (daemon/writer.cpp).  Writer thread i writes through
// a write process of its own, a fresh image of the daemon's binary with an
// address space of its own, so that the file mappings of parallel writes
// do not serialise on the daemon's one address space; a thread without one
// writes itself.
struct write_job {
    std::string file;
    value_list values;          // "time:value..." fields, in order
    bool skip_written = false;  // replayed or retried: skip what the file holds
    int attempts = 0;           // write processes that died on this job
    uint64_t serial = 0;        // of the entry the values came from
};

// What became of a job's values.  values[0, keep_from) were written or
// refused; with `retry`, values[keep_from, end) were not written for a
// passing reason (lock held, no memory, no space) and are kept.
struct write_result {
    bool retry = false;
    size_t keep_from = 0;
    size_t written = 0;                 // values applied
    size_t refused = 0;                 // values the file refused
    std::vector<std::string> messages;  // refusals (at most a few), then the passing reason
};

// Writes job in the calling process.  The body of write processes; may
// throw bad_alloc.
write_result write_job_here(const write_job &job);

extern int config_write_timeout;  // seconds a write process may stay silent
int64_t monotonic_ms();

// main() hands over to run_write_process when started as a write process.
bool is_write_process_mode(int argc, char **argv);
int run_write_process(int argc, char **argv);

class message_reader;

class write_process {
public:
    write_process();
    write_process(const write_process &) = delete;
    write_process &operator=(const write_process &) = delete;
    ~write_process();  // stop()

    bool start();  // spawns the child; false after logging
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Appends the request for one job to *out.  May throw bad_alloc.
    static void append_request(const write_job &job, std::string *out);
    // Hands requests over; the child writes the jobs in the order sent.
    // False when the child is gone.
    bool send(const std::string &requests);
    enum receive_status { ANSWERED, GONE, TIMED_OUT };
    // Waits until the deadline (monotonic milliseconds) for the answer to
    // the oldest job not yet answered, then takes the further answers
    // already received: *results in the order sent.  GONE when the child
    // ended (after the answers it still gave, none here), TIMED_OUT when
    // it said nothing in time.  May throw bad_alloc.
    receive_status receive(std::vector<write_result> *results, int64_t deadline_ms);
    void kill_now();  // SIGKILL; stop() reaps it
    // After stop(): if the child died in the middle of an update, puts the
    // header part it had copied back into the file it was writing (one of
    // `files`, its jobs), so that the retry applies that job as if for the
    // first time.  True if it did; logs either way.
    bool undo_cut_write(const std::vector<std::string> &files);
    // Closes the pipes and reaps the child (after its current write);
    // says how it ended, for the log.
    std::string stop();

private:
    int to_fd_ = -1;                      // write end of the request pipe
    int from_fd_ = -1;                    // read end of the answer pipe
    pid_t pid_ = -1;                      // the child
    std::unique_ptr<message_reader> in_;  // answers read from from_fd_
    zyl_update_undo_t *undo_ = nullptr;   // shared with the child; unmapped when replaced
};

// ---------------------------------------------------------------------------
// Database names (daemon/writer.cpp).  UPDATE and the write judge a name
// with the same call, so that what one accepts the other writes.

// Owns one descriptor (the library's owner calls through its hidden
// system-call table, which the daemon cannot reach).
class owned_fd {
public:
    owned_fd() noexcept = default;
    explicit owned_fd(int fd) noexcept : fd_(fd) {}
    owned_fd(owned_fd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    owned_fd &operator=(owned_fd &&o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    owned_fd(const owned_fd &) = delete;
    owned_fd &operator=(const owned_fd &) = delete;
    ~owned_fd() { reset(); }
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    void reset() noexcept;  // closes (never retried on EINTR)

private:
    int fd_ = -1;
};

enum name_status {
    NAME_OK,           // *fd: the regular file the name leads to
    NAME_MISSING,      // nothing stands at the name's last component
    NAME_NOT_REGULAR,  // a directory, FIFO, device or socket
    NAME_REFUSED,      // leads out of the base directory, or may (see open_name)
    NAME_FAILED,       // no base given: the name cannot be resolved (*err)
};
// Whether the text of file (absolute) stays below base (canonical, no
// trailing '/'): it begins with base and '/', has no "../", and does not
// end in "/", "/." or "/..".
bool name_below_base(const std::string &file, const std::string &base);
// Opens what file leads to, links followed, as an O_PATH descriptor: no
// FIFO can block it and no device is opened.  With base not empty (-B),
// NAME_REFUSED unless name_below_base holds, the descriptor landed below
// base (/proc/self/fd tells where), and the file has one hard link; a
// failure to resolve the name is a refusal too (*err says why when there
// is a system error), except that NAME_MISSING means the name's directory
// lies below base and nothing stands at its last component.  *fd is set
// for NAME_OK only (close-on-exec).
name_status open_name(const std::string &file, const std::string &base, owned_fd *fd, int *err);
// "/proc/self/fd/N": a name that reopens the file fd refers to.
std::string descriptor_name(const owned_fd &fd);
// The message for a name that leads to no regular file.
std::string not_regular_message(const std::string &file);

// ---------------------------------------------------------------------------
// Journal (daemon/journal.cpp).
void journal_init();
// Appends "command argument\n"; returns the journal position after it (to
// hand to journal_sync), or 0 without a journal.  *period, if given,
// receives the journal period the entry belongs to.
// *written, if given, is false when the journal cannot be written (see
// journal_ready): the entry is then lost.
uint64_t journal_write(std::string_view command, std::string_view argument,
                       uint64_t *period = nullptr, bool *written = nullptr);
enum journal_state { JOURNAL_OK, JOURNAL_RECOVERED, JOURNAL_FAILING };
// Whether values may be acknowledged: JOURNAL_OK without a journal or
// with one that works; after a failure, tries the journal again:
// JOURNAL_RECOVERED when it works again (the caller journals the pending
// values anew, see journal_restate_all), else JOURNAL_FAILING with the
// reason in *why ("Cannot write journal FILE: reason").
journal_state journal_ready(std::string *why);
// Hands the buffered entries to the kernel now; false if that failed.
bool journal_write_now();
bool journal_failing();
// The period of the journal files now being written.
uint64_t journal_current_period();
// Hands every byte up to position `mark` to the kernel; with
// --journal-sync, returns once they are on the disk (one sync serves every
// thread waiting for a mark it covers), and false when a failed write or
// sync left them off it: the replies that would acknowledge them must not
// be sent.
bool journal_sync(uint64_t mark);
// Ends the current period.  The files of the period before are deleted
// unless a value still pending or being written belongs to a period older
// than the one ending (min_live_period below it); then they are kept.
void journal_rotate(uint64_t min_live_period);
// Closes the journal; removes its files when every value has been written.
void journal_done(bool all_written);
bool journal_active();
// A field escaped as in the request syntax (space and backslash).
void append_escaped(std::string &out, std::string_view field);

// ---------------------------------------------------------------------------
// Sockets and connections (daemon/net.cpp).
struct listen_socket {
    listen_socket() = default;
    // Copies describe the socket only (address, family, permissions, group,
    // mode); descriptor, buffers and batch state start afresh.
    listen_socket(const listen_socket &o)
        : addr(o.addr),
          family(o.family),
          permissions(o.permissions),
          socket_group(o.socket_group),
          socket_mode(o.socket_mode) {}
    listen_socket(listen_socket &&) = default;
    listen_socket &operator=(const listen_socket &) = delete;
    listen_socket &operator=(listen_socket &&) = default;

    int fd = -1;
    std::string addr;  // as given; for UNIX sockets after opening: the path
    int family = 0;
    time_t batch_start = 0;  // 0 outside batch mode
    int batch_cmd_num = 0;
    std::unique_ptr<char[]> read_buf;
    size_t read_pos = 0;
    size_t read_end = 0;
    std::string write_buf;      // info lines of the reply, or held-back batch lines
    std::string out_buf;        // replies formatted but not yet sent
    uint64_t journal_mark = 0;  // journal position our replies depend on
    // The connection thread's hold on cache_lock: UPDATE lines of one read
    // take it once and keep it; any other command, the reply hand-over and
    // the end of the read let it go (release_cache_hold).  Null outside a
    // connection thread.
    unique_lock *cache_hold = nullptr;
    uint64_t updates_counted = 0;  // UPDATE lines not yet added to the statistics
    uint32_t permissions = 0;
    gid_t socket_group = static_cast<gid_t>(-1);
    mode_t socket_mode = static_cast<mode_t>(-1);
    bool inherited = false;  // handed over by the service manager: its path is not ours to remove
};

enum { RESP_ERR = -1, RESP_OK = 0 };

extern std::vector<listen_socket> config_listen_address_list;

// Opens the socket(s) of one -l address: 0; -1 when it could not be
// opened (reported on standard error; the daemon may run on the others);
// LISTEN_IN_USE when a daemon answers on the UNIX socket's path (reported):
// the start-up must stop, leaving that daemon's socket alone.
int open_listen_socket(const listen_socket &tmpl);
// Takes the listening sockets a service manager passed (LISTEN_PID names
// this process, LISTEN_FDS counts descriptors from 3), with every command
// permitted; clears those variables so no child sees them.  The number
// taken; a passed descriptor that is no listening stream socket is
// reported on standard error and skipped.
size_t adopt_activated_sockets();
inline constexpr int LISTEN_IN_USE = -2;
// Logs a warning for every TCP listening socket unless -B with -b is in
// force: its clients may name any file the daemon's user can write.
void warn_unrestricted_tcp_listeners();
// Takes the lock of the journal directory, held until the daemon exits, so
// that a second daemon cannot replay or write a journal in use (none
// without -j): true; false after a message on standard error
// (daemon/daemon.cpp).
bool lock_journal_dir();
void close_listen_sockets();
size_t listen_socket_count();
int socket_permission_add(listen_socket &sock, const char *name);
bool socket_permission_check(const listen_socket *sock, const char *name);
void listen_thread_main();
void wake_pollers();  // makes every poll of the listener and connections return
int add_response_info(listen_socket *sock, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
int send_response(listen_socket *sock, int status, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Hands the journal up to the connection's mark to the kernel, then sends
// the replies collected so far; -1 when the peer cannot be written to.
int flush_output(listen_socket *sock);
bool stop_pipe_init();

// ---------------------------------------------------------------------------
// Commands (daemon/commands.cpp).
struct command;
const command *find_command(const char *word);
int find_command_index(const char *word);
size_t command_count();
int command_context(const command *cmd);
int handle_request(listen_socket *sock, time_t now, char *buffer, size_t buffer_size);
// Adds the connection's counted UPDATE lines to the statistics and lets
// go of its hold on cache_lock, if it has one.
void release_cache_hold(listen_socket *sock);
// For a journal line that failed to replay: whether it is an update whose
// file has no cache entry, so that its values are nowhere but in the line
// (the file could not be used at replay; it may be back at the next start).
bool journal_update_unplaced(std::string line);

inline constexpr int CONTEXT_CONNECTION = 1;
inline constexpr int CONTEXT_BATCH = 2;
inline constexpr int CONTEXT_JOURNAL = 4;
inline constexpr int CONTEXT_ANY = 0x7f;
bool command_check_context(const listen_socket *sock, const command *cmd);

// ---------------------------------------------------------------------------
extern cache_item *cache_queue_head;
extern cache_item *cache_queue_tail;

template <typename F>
void for_each_queued(F &&f) {
    for (cache_item *ci = cache_queue_head; ci != nullptr; ci = ci->next) f(ci);
}

}  // namespace zyl::daemon

#endif
