// zylcached's cache: the entries by file name (found by a hash of the name;
// the tree beside it orders them for the walks and STATS), the write queue, the
// writer threads that hand queued values to zyl_update_r, and the flush
// thread that queues due entries, drops idle ones and rotates the journal.
// Everything here runs under cache_lock except the database writes (in the
// writer threads' write processes, daemon/writer.cpp), which must never
// hold it.  One writer per file: see `in_write` in daemon/daemon.h.
#include <sys/time.h>
#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/error.h"
#include "daemon/daemon.h"
#include "zyl.h"

namespace zyl::daemon {

ranked_mutex cache_lock{1};
ranked_mutex journal_lock{2};
ranked_mutex stats_lock{3};
stats_counters stats;

tree_ptr cache_tree;
std::condition_variable_any flushed_cond;
std::condition_variable_any queue_cond;
std::condition_variable_any flush_cond;
int writers_running = 0;
cache_item *cache_queue_head = nullptr;
cache_item *cache_queue_tail = nullptr;

namespace {

uint64_t next_serial = 1;  // cache_lock
int writers_waiting = 0;   // cache_lock: writer threads waiting on queue_cond for work
// cache_lock: names a writer holds, with the journal period of their values.
std::unordered_map<std::string, uint64_t> files_in_write;
bool final_flush = false;  // cache_lock: the flush-at-shutdown choice of the final pass
std::vector<std::thread> queue_threads;  // main thread only
std::thread flush_thread;                // main thread only
// Every entry of the tree by a hash of its name, so that a lookup hashes
// the name once instead of comparing it along a path of the tree.  Open
// addressing with linear probing: a probe reads the slot's hash and
// touches an entry only when the hashes agree, which keeps a lookup at
// about one cache miss beside the entry's own.
class entry_index {
public:
    static size_t hash(std::string_view name) noexcept {
        return std::hash<std::string_view>{}(name);
    }

    cache_item *find(std::string_view name) const noexcept {
        if (slots_.empty()) return nullptr;
        const size_t h = hash(name), mask = slots_.size() - 1;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            const slot &s = slots_[i];
            if (s.ci == nullptr) return nullptr;
            if (s.ci != tombstone() && s.hash == h && s.ci->file == name) return s.ci;
        }
    }
    // May throw bad_alloc; then the index is as it was.
    void insert(cache_item *ci) {
        if (2 * (used_ + 1) > slots_.size()) grow();
        place(slots_, ci, hash(ci->file));
        ++used_;
        ++live_;
    }
    void erase(const cache_item *ci) noexcept {
        if (slots_.empty()) return;
        const size_t h = hash(ci->file), mask = slots_.size() - 1;
        for (size_t i = h & mask; slots_[i].ci != nullptr; i = (i + 1) & mask) {
            if (slots_[i].ci == ci) {
                slots_[i].ci = tombstone();
                --live_;
                return;
            }
        }
    }

private:
    struct slot {
        size_t hash = 0;
        cache_item *ci = nullptr;  // nullptr: never used; tombstone(): freed
    };
    static cache_item *tombstone() noexcept {
        static cache_item *const t = reinterpret_cast<cache_item *>(alignof(cache_item));
        return t;
    }
    static void place(std::vector<slot> &slots, cache_item *ci, size_t h) noexcept {
        const size_t mask = slots.size() - 1;
        size_t i = h & mask;
        while (slots[i].ci != nullptr) i = (i + 1) & mask;
        slots[i] = slot{h, ci};
    }
    // Twice the live entries' room at least; the tombstones are dropped.
    void grow() {
        size_t size = 16;
        while (size < 4 * (live_ + 1)) size *= 2;
        std::vector<slot> fresh(size);
        for (const slot &s : slots_) {
            if (s.ci != nullptr && s.ci != tombstone()) place(fresh, s.ci, s.hash);
        }
        slots_.swap(fresh);
        used_ = live_;
    }

    std::vector<slot> slots_;  // a power of two in size
    size_t used_ = 0;          // slots live or freed
    size_t live_ = 0;
};
entry_index cache_index;  // cache_lock

int compare_keys(gconstpointer a, gconstpointer b, gpointer) {
    return std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

// The tree's value destructor: unlinks and frees the entry with its values
// and wakes the FLUSH requests that wait for it.
void free_cache_item(gpointer p) {
    auto *ci = static_cast<cache_item *>(p);
    remove_from_queue(ci);
    cache_index.erase(ci);
    delete ci;
    flushed_cond.notify_all();
}

// Journals the pending values of ci again, after the journal lost entries.
// Their earlier lines stay needed until all of these are on disk, so the
// entry keeps the oldest period of either.
void journal_pending_values(cache_item *ci) {
    if (!journal_active() || ci->values.empty()) return;
    std::string line;
    append_escaped(line, ci->file);
    const size_t base_len = line.size();
    uint64_t first_period = UINT64_MAX;
    auto put = [&] {
        uint64_t period = 0;
        journal_write("update", line, &period);
        first_period = std::min(first_period, period);
        line.resize(base_len);
    };
    for (const auto &v : ci->values) {
        // Keep each entry well inside a request line so replay reads it whole.
        if (line.size() > base_len && line.size() + 2 * v.size() + 2 > read_buffer_size - 16) put();
        line += ' ';
        append_escaped(line, v);
    }
    put();
    ci->oldest_period = std::min(ci->oldest_period, first_period);
}

// The time of a "time:value..." field.
// The time of a "time:value..." field (followed by a NUL, as in a value_list).
long long value_time_of(std::string_view v) { return std::strtoll(v.data(), nullptr, 10); }

// The iterator of values at index n (at most its size).
value_list::iterator value_at(const value_list &values, size_t n) {
    auto it = values.begin();
    for (; n > 0; --n) ++it;
    return it;
}

struct flush_callback_data {
    time_t now;
    time_t abs_timeout;
    bool periodic;                   // a flush pass: entries waiting for a retry wait on
    std::vector<const char *> keys;  // borrowed from the entries
};

gboolean tree_callback_period(gpointer, gpointer value, gpointer data) {
    auto *min = static_cast<uint64_t *>(data);
    *min = std::min(*min, static_cast<cache_item *>(value)->oldest_period);
    return FALSE;
}

// The oldest journal period that a pending or in-flight value depends on.
uint64_t oldest_live_period() {
    uint64_t min = UINT64_MAX;
    g_tree_foreach(cache_tree.get(), tree_callback_period, &min);
    for (const auto &w : files_in_write) min = std::min(min, w.second);
    return min;
}

gboolean tree_callback_flush(gpointer key, gpointer value, gpointer data) {
    auto *ci = static_cast<cache_item *>(value);
    auto *cfd = static_cast<flush_callback_data *>(data);
    if (ci->flags & CI_IN_QUEUE) return FALSE;
    if (cfd->periodic && ci->retry_at != 0) return FALSE;
    if (!ci->values.empty() &&
        (ci->last_flush_time <= cfd->abs_timeout || state.load() != STATE_RUNNING)) {
        enqueue_cache_item(ci, ENQUEUE_TAIL);
    } else if (ci->values.empty() && !ci->in_write &&
               cfd->now - ci->last_flush_time >= config_flush_interval) {
        try {
            cfd->keys.push_back(static_cast<const char *>(key));
        } catch (const std::bad_alloc &) {
            log_msg(LOG_ERR, "tree_callback_flush: zyl_add_ptrs failed.");
        }
    }
    return FALSE;
}

// Jobs a writer thread keeps handed to its write process at most, so that
// the child never waits for the thread: however late the thread comes to
// refill, the child has the next jobs to start.
constexpr size_t jobs_in_flight = 64;
// Passing failures in a row after which shutdown gives up on a file.
constexpr int shutdown_attempts = 3;

// cache_lock: files waiting to be written again after a passing failure,
// by the time they are due.  An element whose entry is gone, or whose
// entry's retry_at differs, is stale and skipped.
std::set<std::pair<time_t, std::string>> retry_set;

// Under cache_lock: how many queued entries a writer may take at once, its
// share of the queue beside the writers waiting for work (at least one).
size_t fair_share() {
    uint64_t queued;
    {
        lock_guard g(stats_lock);
        queued = stats.queue_length;
    }
    const uint64_t takers = static_cast<uint64_t>(writers_waiting) + 1;
    return static_cast<size_t>(std::max<uint64_t>(1, (queued + takers - 1) / takers));
}

// Under cache_lock: takes the head entry's values into *job and marks the
// entry in_write.  False if the queue is empty or copying the name fails.
bool take_queue_head(write_job *job) {
    cache_item *ci = cache_queue_head;
    if (ci == nullptr) return false;
    try {
        job->file = ci->file;
        files_in_write.emplace(job->file, ci->oldest_period);
    } catch (const std::bad_alloc &) {
        log_msg(LOG_ERR, "queue_thread_main: strdup failed.");
        return false;
    }
    assert(!ci->values.empty() && !ci->in_write);
    job->values = std::move(ci->values);
    job->skip_written = std::exchange(ci->replayed, false);
    job->attempts = 0;
    job->serial = ci->serial;
    wipe_ci_values(ci, std::time(nullptr));
    remove_from_queue(ci);
    ci->in_write = true;
    ci->retry_at = 0;
    ++ci->writes_started;
    return true;
}

// Seconds to wait before writing a file again after `failures` passing
// failures in a row.
int retry_delay(int failures) {
    if (state.load() == STATE_SHUTDOWN) return 1;
    return std::min(30, 1 << std::min(failures - 1, 5));
}

void log_result(const write_job &job, const write_result &r) {
    if (r.refused > 0) {
        // Each refused reading is logged; the rest of the job was written.
        for (size_t i = 0; i < r.messages.size() && i < r.refused; ++i) {
            log_msg(LOG_NOTICE, "queue_thread_main: zyl_update_r (%s) failed with status %i. (%s)",
                    job.file.c_str(), -1, r.messages[i].c_str());
        }
        if (r.refused > r.messages.size()) {
            log_msg(LOG_NOTICE, "queue_thread_main: %s refused %zu more reading(s)",
                    job.file.c_str(), r.refused - r.messages.size());
        }
    }
    if (r.retry) {
        log_msg(LOG_WARNING, "queue_thread_main: writing %s failed (%s); %zu value(s) kept",
                job.file.c_str(), r.messages.empty() ? "" : r.messages.back().c_str(),
                job.values.size() - std::min(r.keep_from, job.values.size()));
    }
}

// Under cache_lock: ends the hand-over of job, whose write ended with r.
void finish_write(write_job &job, const write_result &r) {
    uint64_t job_period = UINT64_MAX;
    if (auto it = files_in_write.find(job.file); it != files_in_write.end()) {
        job_period = it->second;
        files_in_write.erase(it);
    }
    cache_item *ci = cache_lookup(job.file);
    // The journal learns how far the entry's values are done: replay drops
    // those up to that time and keeps every later one, so the line stands
    // alone and needs no restatement of what waits.  A forgotten entry's
    // write says nothing: its values went with the FORGET line before, and
    // a new entry of the same name is not its to touch.
    const size_t done = r.retry ? std::min(r.keep_from, job.values.size()) : job.values.size();
    if (ci != nullptr && ci->serial == job.serial && done > 0) {
        std::string arg;
        append_escaped(arg, job.file);
        arg += ' ';
        arg += std::to_string(value_time_of(*value_at(job.values, done - 1)));
        journal_write("written", arg);
    }
    if (ci != nullptr) {
        ci->in_write = false;
        ci->writes_done = ci->writes_started;
        ci->last_error =
            r.messages.empty() || (!r.retry && r.refused == 0) ? std::string() : r.messages.front();
        if (r.retry && ci->serial == job.serial && r.keep_from < job.values.size()) {
            // The kept values are older than any that arrived meanwhile.
            job.values.erase_front(value_at(job.values, r.keep_from), r.keep_from);
            job.values.append(ci->values);
            ci->values = std::move(job.values);
            // Their journal lines are those of the write's period.
            ci->oldest_period = std::min(ci->oldest_period, job_period);
            ci->replayed = true;  // the file may hold some of them already
            ++ci->failures;
            const bool give_up = state.load() == STATE_SHUTDOWN &&
                                 (!final_flush || ci->failures >= shutdown_attempts);
            if (give_up) {
                log_msg(LOG_ERR, "%s: %zu value(s) not written at shutdown%s", ci->file.c_str(),
                        ci->values.size(),
                        journal_active() ? "; they stay in the journal" : " and are lost");
                ci->deferred_where = -1;
            } else {
                ci->retry_at = std::time(nullptr) + retry_delay(ci->failures);
                retry_set.emplace(ci->retry_at, ci->file);
                flush_cond.notify_all();
                queue_cond.notify_all();
                // A FLUSH asked for the values it was waiting for: it has
                // its answer, so nothing is queued before the retry.
                if (ci->deferred_where != ENQUEUE_HEAD) ci->deferred_where = -1;
            }
        } else if (!r.retry) {
            ci->failures = 0;
        }
        if (ci->deferred_where >= 0) {
            auto where = static_cast<enqueue_where>(ci->deferred_where);
            ci->deferred_where = -1;
            enqueue_cache_item(ci, where);
        }
    }
    flushed_cond.notify_all();
    lock_guard g(stats_lock);
    if (!r.retry && r.refused == 0) ++stats.updates_written;
    stats.data_sets_written += r.written;
    stats.values_refused += r.refused;
    if (r.retry) ++stats.writes_retried;
}

// Writes job in this thread; no lock held.
write_result write_here(const write_job &job) {
    try {
        return write_job_here(job);
    } catch (const std::bad_alloc &) {
        write_result r;
        r.retry = true;
        r.messages.emplace_back(job.file + ": " + zyl::out_of_memory_message);
        return r;
    }
}

// One writer thread's writer: the jobs it took from the queue, its write
// process and the deadline for that process's next answer.  It moves
// through four states:
//
//   idle      cache_lock held: takes queued entries up to its room; with
//             none in hand it waits for the queue (or ends at shutdown).
//             Jobs in hand: writing.
//   writing   no lock: hands the jobs not yet sent to its write process
//             (waiting), or, without a process to be had, writes the
//             oldest here (idle).  A process that takes nothing: retrying.
//   waiting   no lock: waits until the deadline for the oldest job's
//             answer and finishes each job answered (under cache_lock for
//             that moment).  Answered: idle; gone or silent: retrying.
//   retrying  no lock: the process is gone or stuck.  The oldest job it
//             had begun goes once more to a new process; a job that ended
//             a second process keeps its values for a later retry.  Jobs it
//             never began go to the new process.  Then idle.
//   ended     shutdown left nothing to write: the thread ends.
//
// Only idle runs under cache_lock.  run() releases it for the other states
// with a scoped_unlock, and they take it only in a scope of their own to
// finish jobs, so whether it is held follows the braces.
enum class writer_state { idle, writing, waiting, retrying, ended };

class writer {
public:
    writer() = default;
    writer(const writer &) = delete;
    writer &operator=(const writer &) = delete;

    // The body of a writer thread: until shutdown has left it nothing to
    // write.
    void run() {
        (void)proc_.start();  // at once, so that the first write does not wait for it
        {
            unique_lock lock(cache_lock);
            for (;;) {
                writer_state s = step_idle(lock);
                if (s == writer_state::ended) break;
                if (s == writer_state::idle) continue;
                scoped_unlock unlocked(lock);
                while (s != writer_state::idle) s = step_unlocked(s);
            }
            // The last writer gone: FLUSH requests still waiting can never
            // be served.
            --writers_running;
            flushed_cond.notify_all();
        }
        (void)proc_.stop();  // waits for the process: never under cache_lock
    }

private:
    // One step of a state that runs without cache_lock; the next state.
    writer_state step_unlocked(writer_state s) {
        switch (s) {
            case writer_state::writing:
                return step_writing();
            case writer_state::waiting:
                return step_waiting();
            case writer_state::retrying:
                return step_retrying();
            case writer_state::idle:
            case writer_state::ended:
                break;
        }
        assert(false);
        return writer_state::idle;
    }

    // Under cache_lock (released only by the wait for the queue).
    writer_state step_idle(unique_lock &lock) {
        const bool may_take =
            state.load() != STATE_SHUTDOWN || (cache_queue_head != nullptr && final_flush);
        size_t room = std::min(jobs_in_flight, jobs_.size() + fair_share());
        if (!proc_.running()) room = std::max<size_t>(jobs_.size(), 1);
        while (may_take && cache_queue_head != nullptr && jobs_.size() < room) {
            write_job job;
            if (!take_queue_head(&job)) break;
            jobs_.push_back(std::move(job));
        }
        if (!jobs_.empty()) return writer_state::writing;
        if (state.load() == STATE_SHUTDOWN && !(final_flush && !retry_set.empty())) {
            return writer_state::ended;
        }
        // Deadline only as a safety net: every queueing signals queue_cond.
        if (cache_queue_head == nullptr) {
            ++writers_waiting;
            queue_cond.wait_for(lock, std::chrono::seconds(1));
            --writers_waiting;
            // After the flush thread has gone, the writers bring the
            // retries of the final flush back themselves.
            if (state.load() == STATE_SHUTDOWN) enqueue_due_retries(std::time(nullptr));
        }
        return writer_state::idle;
    }

    // No lock held: the jobs not yet sent go to the write process.
    writer_state step_writing() {
        if (!proc_.running() && !proc_.start()) return write_oldest_here();
        if (in_proc_ == jobs_.size()) return writer_state::waiting;
        try {
            requests_.clear();
            for (size_t i = in_proc_; i < jobs_.size(); ++i) {
                write_process::append_request(jobs_[i], &requests_);
            }
        } catch (const std::bad_alloc &) {
            // No room for the requests: those already sent are answered
            // first; with none, the oldest is written here.
            return in_proc_ == 0 ? write_oldest_here() : writer_state::waiting;
        }
        if (in_proc_ == 0) deadline_ = monotonic_ms() + 1000LL * config_write_timeout;
        if (!proc_.send(requests_)) {
            why_replaced_.clear();
            return writer_state::retrying;
        }
        in_proc_ = jobs_.size();
        return writer_state::waiting;
    }

    // No lock held: the answers that come before the deadline.
    writer_state step_waiting() {
        write_process::receive_status got;
        try {
            got = proc_.receive(&results_, deadline_);
        } catch (const std::bad_alloc &) {
            got = write_process::GONE;  // no room for answers: start afresh
            proc_.kill_now();
        }
        if (!results_.empty()) finish_answered();
        if (got == write_process::TIMED_OUT) {
            log_msg(LOG_ERR,
                    "queue_thread_main: write process %d did not answer within %d seconds while "
                    "writing %s; killing it",
                    static_cast<int>(proc_.pid()), config_write_timeout,
                    jobs_.front().file.c_str());
            proc_.kill_now();
            why_replaced_ = " (it did not answer)";
            return writer_state::retrying;
        }
        if (got == write_process::GONE) {
            why_replaced_ = jobs_.empty() ? "" : " (it was writing " + jobs_.front().file + ")";
            return writer_state::retrying;
        }
        return writer_state::idle;
    }

    // No lock held: a new write process for the jobs of one gone or stuck.
    writer_state step_retrying() {
        std::string how = proc_.stop();
        log_msg(LOG_ERR, "queue_thread_main: write process %s; starting another%s", how.c_str(),
                why_replaced_.c_str());
        if (in_proc_ > 0) {
            // Cut off in the middle of a reading, the file holds it half
            // applied: undone first, so that the retry applies it once.
            std::vector<std::string> files;
            for (size_t i = 0; i < in_proc_; ++i) files.push_back(jobs_[i].file);
            (void)proc_.undo_cut_write(files);
            // It may have written jobs it could not answer for any more:
            // each is sent again to skip what its file already holds.
            for (size_t i = 0; i < in_proc_; ++i) jobs_[i].skip_written = true;
            write_job &job = jobs_.front();
            const bool stopping =
                state.load() != STATE_RUNNING && config_flush_at_shutdown.load() == 0;
            if (job.attempts == 0 && !stopping) {
                ++job.attempts;
                job.skip_written = true;
            } else {
                write_result r;
                r.retry = true;
                r.messages.push_back(job.file + ": the write process " + how);
                finish_oldest(r);
            }
        }
        in_proc_ = 0;
        deadline_ = -1;
        (void)proc_.start();
        return writer_state::idle;
    }

    // No lock held: writes the oldest job in this thread.
    writer_state write_oldest_here() {
        finish_oldest(write_here(jobs_.front()));
        return writer_state::idle;
    }

    // No lock held: ends the oldest job with r.
    void finish_oldest(const write_result &r) {
        log_result(jobs_.front(), r);
        {
            lock_guard g(cache_lock);
            finish_write(jobs_.front(), r);
        }
        jobs_.pop_front();
        if (in_proc_ > 0) --in_proc_;
    }

    // No lock held: ends the jobs results_ answers, oldest first.
    void finish_answered() {
        for (size_t i = 0; i < results_.size(); ++i) log_result(jobs_[i], results_[i]);
        {
            lock_guard g(cache_lock);
            for (const auto &r : results_) {
                finish_write(jobs_.front(), r);
                jobs_.pop_front();
                --in_proc_;
            }
        }
        deadline_ = monotonic_ms() + 1000LL * config_write_timeout;
    }

    write_process proc_;
    // Taken from the queue and not yet finished, oldest first; the first
    // in_proc_ of them are handed to proc_.
    std::deque<write_job> jobs_;
    size_t in_proc_ = 0;
    int64_t deadline_ = -1;  // monotonic ms, for the answer to the oldest job handed over
    std::vector<write_result> results_;  // answers of one receive
    std::string requests_;               // requests of one send
    std::string why_replaced_;           // for the log of retrying
};

// Body of each writer thread.
void queue_thread_main() {
    writer w;
    w.run();
}

// Body of the flush thread.
void flush_thread_main() {
    struct timeval due;
    gettimeofday(&due, nullptr);
    due.tv_sec += config_flush_interval;

    unique_lock lock(cache_lock);
    while (state.load() == STATE_RUNNING) {
        struct timeval now;
        gettimeofday(&now, nullptr);
        enqueue_due_retries(now.tv_sec);
        if (now.tv_sec > due.tv_sec || (now.tv_sec == due.tv_sec && now.tv_usec > due.tv_usec)) {
            log_msg(LOG_DEBUG, "flushing old values");
            due.tv_sec = now.tv_sec + config_flush_interval;
            flush_old_values(config_write_interval);
            uint64_t min_live = oldest_live_period();
            lock.unlock();
            journal_rotate(min_live);
            lock.lock();
            continue;
        }
        auto deadline = std::chrono::system_clock::time_point(
            std::chrono::seconds(due.tv_sec) + std::chrono::microseconds(due.tv_usec));
        if (!retry_set.empty()) {
            deadline = std::min(deadline,
                                std::chrono::system_clock::from_time_t(retry_set.begin()->first));
        }
        flush_cond.wait_until(lock, deadline);
    }
    final_flush = config_flush_at_shutdown.load() != 0;
    if (final_flush) flush_old_values(-1);
    state.store(STATE_SHUTDOWN);
    queue_cond.notify_all();
}

}  // namespace

bool cache_init() {
    cache_tree.reset(g_tree_new_full(compare_keys, nullptr, nullptr, free_cache_item));
    return cache_tree != nullptr;
}

void cache_destroy() {
    lock_guard g(cache_lock);
    cache_tree.reset();
}

cache_item *cache_lookup(std::string_view file) { return cache_index.find(file); }

cache_item *cache_new_item(const std::string &file) {
    auto *ci = new cache_item;
    try {
        ci->file = file;
    } catch (...) {
        delete ci;
        throw;
    }
    return ci;
}

void cache_insert(cache_item *ci, time_t when) {
    wipe_ci_values(ci, when);  // zyl_random is called under cache_lock only
    ci->serial = next_serial++;
    // A forgotten entry's write may still run: the new one waits for it.
    ci->in_write = files_in_write.count(ci->file) != 0;
    cache_index.insert(ci);  // first: a failure leaves the tree as it was
    g_tree_insert(cache_tree.get(), const_cast<char *>(ci->file.c_str()), ci);
}

bool cache_remove(const std::string &file) {
    if (cache_lookup(file) == nullptr) return false;
    return g_tree_remove(cache_tree.get(), file.c_str()) != FALSE;
}

cache_item *cache_queue_head_item() { return cache_queue_head; }

void wipe_ci_values(cache_item *ci, time_t when) {
    ci->values.clear();
    ci->oldest_period = UINT64_MAX;
    ci->last_flush_time = when;
    if (config_write_jitter > 0) ci->last_flush_time += zyl_random() % config_write_jitter;
}

int enqueue_cache_item(cache_item *ci, enqueue_where where) {
    if (ci == nullptr) return -1;
    if (ci->values.empty()) return 0;
    if (ci->in_write) {
        // Queued when its current write ends; the head wins over the tail.
        if (ci->deferred_where != ENQUEUE_HEAD) ci->deferred_where = where;
        return 0;
    }
    if (where == ENQUEUE_HEAD) {
        if (cache_queue_head == ci) return 0;
        remove_from_queue(ci);
        ci->prev = nullptr;
        ci->next = cache_queue_head;
        if (cache_queue_head != nullptr) cache_queue_head->prev = ci;
        cache_queue_head = ci;
        if (cache_queue_tail == nullptr) cache_queue_tail = ci;
    } else {
        if (ci->flags & CI_IN_QUEUE) return 0;
        ci->prev = cache_queue_tail;
        ci->next = nullptr;
        if (cache_queue_tail != nullptr) cache_queue_tail->next = ci;
        cache_queue_tail = ci;
        if (cache_queue_head == nullptr) cache_queue_head = ci;
    }
    ci->flags |= CI_IN_QUEUE;
    queue_cond.notify_one();
    lock_guard g(stats_lock);
    ++stats.queue_length;
    return 0;
}

void remove_from_queue(cache_item *ci) {
    if (!(ci->flags & CI_IN_QUEUE)) return;
    if (ci->prev != nullptr) {
        ci->prev->next = ci->next;
    } else {
        cache_queue_head = ci->next;
    }
    if (ci->next != nullptr) {
        ci->next->prev = ci->prev;
    } else {
        cache_queue_tail = ci->prev;
    }
    ci->prev = nullptr;
    ci->next = nullptr;
    ci->flags &= ~CI_IN_QUEUE;
    lock_guard g(stats_lock);
    assert(stats.queue_length > 0);
    --stats.queue_length;
}

void flush_old_values(int max_age) {
    flush_callback_data cfd;
    cfd.now = std::time(nullptr);
    cfd.abs_timeout = max_age > 0 ? cfd.now - max_age : cfd.now + 2 * config_write_jitter + 1;
    cfd.periodic = max_age > 0;
    g_tree_foreach(cache_tree.get(), tree_callback_flush, &cfd);
    // Dropped only after the walk: the tree must not change under it.
    for (const char *key : cfd.keys) {
        bool removed = g_tree_remove(cache_tree.get(), key) != FALSE;
        assert(removed);
        (void)removed;
    }
}

static gboolean tree_callback_restate(gpointer, gpointer value, gpointer) {
    journal_pending_values(static_cast<cache_item *>(value));
    return FALSE;
}

bool journal_restate_all() {
    g_tree_foreach(cache_tree.get(), tree_callback_restate, nullptr);
    return journal_write_now();
}

void enqueue_due_retries(time_t now) {
    while (!retry_set.empty() && retry_set.begin()->first <= now) {
        auto node = retry_set.extract(retry_set.begin());
        cache_item *ci = cache_lookup(node.value().second);
        if (ci == nullptr || ci->retry_at != node.value().first) continue;
        ci->retry_at = 0;
        enqueue_cache_item(ci, ENQUEUE_TAIL);
    }
}

bool start_writer_threads() {
    try {
        queue_threads.reserve(static_cast<size_t>(config_queue_threads));
    } catch (const std::bad_alloc &) {
        log_msg(LOG_ERR, "FATAL: cannot calloc queue threads");
        return false;
    }
    for (int i = 0; i < config_queue_threads; ++i) {
        {
            lock_guard g(cache_lock);
            ++writers_running;
        }
        try {
            queue_threads.emplace_back(queue_thread_main);
        } catch (const std::exception &) {
            lock_guard g(cache_lock);
            --writers_running;
            log_msg(LOG_ERR, "FATAL: cannot create queue thread");
            return false;
        }
    }
    return true;
}

bool start_flush_thread() {
    try {
        flush_thread = std::thread(flush_thread_main);
    } catch (const std::exception &) {
        log_msg(LOG_ERR, "FATAL: cannot create flush thread");
        return false;
    }
    return true;
}

void stop_flush_thread() {
    if (!flush_thread.joinable()) {
        // Never started: end the writers with the queue as it is.
        lock_guard g(cache_lock);
        if (state.load() == STATE_RUNNING) state.store(STATE_STOPPING);
        state.store(STATE_SHUTDOWN);
        queue_cond.notify_all();
        return;
    }
    {
        lock_guard g(cache_lock);
        flush_cond.notify_all();
    }
    flush_thread.join();
}

void stop_writer_threads() {
    {
        lock_guard g(cache_lock);
        queue_cond.notify_all();
    }
    for (auto &t : queue_threads) t.join();
    queue_threads.clear();
}

static gboolean tree_callback_pending(gpointer, gpointer value, gpointer data) {
    if (!static_cast<cache_item *>(value)->values.empty()) {
        *static_cast<bool *>(data) = true;
        return TRUE;
    }
    return FALSE;
}

bool cache_final_flush() {
    lock_guard g(cache_lock);
    bool pending = false;
    g_tree_foreach(cache_tree.get(), tree_callback_pending, &pending);
    return final_flush && !pending;
}

void wake_all_threads() {
    lock_guard g(cache_lock);
    flush_cond.notify_all();
    queue_cond.notify_all();
}

}  // namespace zyl::daemon
