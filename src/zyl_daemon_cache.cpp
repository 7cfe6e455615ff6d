// zylcached's cache: the tree of entries by file name, the write queue, the
// writer threads that hand queued values to zyl_update_r, and the flush
// thread that queues due entries, drops idle ones and rotates the journal.
// Everything here runs under cache_lock except the database writes (in the
// writer threads' write processes, zyl_daemon_writer.cpp), which must never
// hold it.  One writer per file: see `in_write` in zyl_daemon.h.
#include <sys/time.h>
#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>
#include <unordered_map>
#include <utility>

#include "zyl.h"
#include "zyl_daemon.h"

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

int compare_keys(gconstpointer a, gconstpointer b, gpointer) {
    return std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

// The tree's value destructor: unlinks and frees the entry with its values
// and wakes the FLUSH requests that wait for it.
void free_cache_item(gpointer p) {
    auto *ci = static_cast<cache_item *>(p);
    remove_from_queue(ci);
    delete ci;
    flushed_cond.notify_all();
}

// Re-states the pending values of ci in the journal after its "wrote"
// line: values that arrived while the writer wrote stand before that line
// and would otherwise be dropped again by its replay.
void journal_pending_values(cache_item *ci) {
    if (!journal_active() || ci->values.empty()) return;
    std::string line;
    append_escaped(line, ci->file);
    const size_t base_len = line.size();
    for (const auto &v : ci->values) {
        // Keep each entry well inside a request line so replay reads it whole.
        if (line.size() > base_len && line.size() + 2 * v.size() + 2 > read_buffer_size - 16) {
            journal_write("update", line);
            line.resize(base_len);
        }
        line += ' ';
        append_escaped(line, v);
    }
    uint64_t period = 0;
    journal_write("update", line, &period);
    // The lines before the "wrote" line no longer count for replay.
    ci->oldest_period = period;
}

struct flush_callback_data {
    time_t now;
    time_t abs_timeout;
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
    job->replayed = std::exchange(ci->replayed, false);
    wipe_ci_values(ci, std::time(nullptr));
    remove_from_queue(ci);
    ci->in_write = true;
    ++ci->writes_started;
    return true;
}

// Under cache_lock: ends the hand-over of job, which wrote with `status`.
void finish_write(const write_job &job, int status) {
    files_in_write.erase(job.file);
    journal_write("wrote", job.file);
    cache_item *ci = cache_lookup(job.file);
    if (ci != nullptr) {
        ci->in_write = false;
        ci->writes_done = ci->writes_started;
        journal_pending_values(ci);
        if (ci->deferred_where >= 0) {
            auto where = static_cast<enqueue_where>(ci->deferred_where);
            ci->deferred_where = -1;
            enqueue_cache_item(ci, where);
        }
    }
    flushed_cond.notify_all();
    if (status == 0) {
        lock_guard g(stats_lock);
        ++stats.updates_written;
        stats.data_sets_written += job.values.size();
    }
}

void log_write_failure(const write_job &job, int status, const std::string &message) {
    log_msg(LOG_NOTICE, "queue_thread_main: zyl_update_r (%s) failed with status %i. (%s)",
            job.file.c_str(), status, message.c_str());
}

// Writes job in this thread; no lock held.
int write_here(const write_job &job) {
    int status = -1;
    std::string message;
    try {
        status = write_job_here(job, &message);
        if (status != 0) log_write_failure(job, status, message);
    } catch (const std::bad_alloc &) {
        log_msg(LOG_ERR, "queue_thread_main: out of memory writing %s", job.file.c_str());
    }
    return status;
}

// Body of each writer thread; `index` picks its write process.
void queue_thread_main(int index) {
    write_process *proc = write_process_for(index);
    std::deque<write_job> sent;  // handed to proc and not yet answered, oldest first
    std::vector<write_result> results;
    std::string requests;
    unique_lock lock(cache_lock);

    // Writes the last `count` jobs of `sent` here and ends them; no lock held.
    auto write_newest_here = [&](size_t count) {
        for (; count > 0; --count) {
            write_job job = std::move(sent.back());
            sent.pop_back();
            int status = write_here(job);
            lock.lock();
            finish_write(job, status);
            lock.unlock();
        }
    };
    // The write process is gone, with no lock held.  If it had begun the
    // oldest job (`began`), that job fails; the others it never began are
    // written here; later jobs go to a new process, or are written here too.
    auto replace_process = [&](bool began) {
        std::string how = proc->stop();
        log_msg(LOG_ERR, "queue_thread_main: write process %s; starting another", how.c_str());
        if (began && !sent.empty()) {
            log_write_failure(sent.front(), -1, "the write process " + how);
            lock.lock();
            finish_write(sent.front(), -1);
            lock.unlock();
            sent.pop_front();
        }
        std::reverse(sent.begin(), sent.end());  // oldest first
        write_newest_here(sent.size());
        if (!proc->start()) proc = nullptr;
    };

    for (;;) {
        const bool may_take =
            state.load() != STATE_SHUTDOWN || (cache_queue_head != nullptr && final_flush);
        if (!may_take && sent.empty()) break;
        size_t taken = 0;
        // A short queue is spread over the writers, a long one fills each.
        const size_t room =
            proc == nullptr ? 1 : std::min(jobs_in_flight, sent.size() + fair_share());
        while (may_take && cache_queue_head != nullptr && sent.size() < room) {
            write_job job;
            if (!take_queue_head(&job)) break;
            sent.push_back(std::move(job));
            ++taken;
        }
        if (sent.empty()) {
            // Deadline only as a safety net: every queueing signals queue_cond.
            if (cache_queue_head == nullptr) {
                ++writers_waiting;
                queue_cond.wait_for(lock, std::chrono::seconds(1));
                --writers_waiting;
            }
            continue;
        }
        lock.unlock();

        if (proc == nullptr) {
            write_newest_here(sent.size());
            lock.lock();
            continue;
        }
        bool alive = true;
        bool began = sent.size() > taken;  // the process had a job when this send began
        if (taken > 0) {
            try {
                requests.clear();
                for (size_t i = sent.size() - taken; i < sent.size(); ++i) {
                    write_process::append_request(sent[i], &requests);
                }
            } catch (const std::bad_alloc &) {
                write_newest_here(taken);  // not handed over
                taken = 0;
            }
            if (taken > 0) alive = proc->send(requests);
        }
        if (alive && !sent.empty()) {
            try {
                alive = proc->receive(&results);
            } catch (const std::bad_alloc &) {
                // No room for more answers: those read count, and the
                // process is replaced below.
                alive = false;
            }
            for (size_t i = 0; i < results.size(); ++i) {
                if (results[i].status != 0) {
                    log_write_failure(sent[i], results[i].status, results[i].message);
                }
            }
            lock.lock();
            for (const auto &r : results) {
                finish_write(sent.front(), r.status);
                sent.pop_front();
            }
            lock.unlock();
            began = true;  // it had begun the oldest job it did not answer
        }
        if (!alive) replace_process(began);
        lock.lock();
    }
    // The last writer gone: FLUSH requests still waiting can never be served.
    --writers_running;
    flushed_cond.notify_all();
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

cache_item *cache_lookup(const std::string &file) {
    return static_cast<cache_item *>(g_tree_lookup(cache_tree.get(), file.c_str()));
}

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
    g_tree_insert(cache_tree.get(), const_cast<char *>(ci->file.c_str()), ci);
}

bool cache_remove(const std::string &file) {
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
    g_tree_foreach(cache_tree.get(), tree_callback_flush, &cfd);
    // Dropped only after the walk: the tree must not change under it.
    for (const char *key : cfd.keys) {
        bool removed = g_tree_remove(cache_tree.get(), key) != FALSE;
        assert(removed);
        (void)removed;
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
            queue_threads.emplace_back(queue_thread_main, i);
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
    stop_write_processes();
}

bool cache_final_flush() {
    lock_guard g(cache_lock);
    return final_flush;
}

void wake_all_threads() {
    lock_guard g(cache_lock);
    flush_cond.notify_all();
    queue_cond.notify_all();
}

}  // namespace zyl::daemon
