// zylcached's journal: accepted updates, finished writes and forgotten
// files are appended to a journal file so that a restart replays the values
// not yet written.  Entries collect in a buffer that reaches the kernel with
// write(2) before any reply that acknowledges them is sent (journal_sync),
// so a reply never promises what a crash of the daemon could lose.  With
// --journal-sync the journal is also fdatasync'ed before such a reply, so
// that a crash of the machine loses nothing acknowledged either; the syncs
// are shared (group commit): one thread syncs everything appended so far
// while the others wait, and those that appended during that sync are
// served by the next one, however many connections they come from.
// journal_lock guards all of it; replay runs before any other thread
// exists.  Files go through the system-call table (core/sys.h), so that the
// power-cut tests can record what reached them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/sys.h"
#include "daemon/daemon.h"
#include "zyl.h"

namespace zyl::daemon {

bool config_journal_sync = false;

namespace {

constexpr int64_t journal_max_size = 1073741824;  // start a new file beyond 1 GiB
constexpr size_t journal_buffer_max = 65536;      // hand to the kernel beyond this
// Longest entry replay accepts: a whole request line and its command word.
constexpr size_t journal_max_line = 2 * read_buffer_size;
constexpr const char *journal_base = "zyl.journal";

constexpr int64_t journal_reserve_chunk = 256 << 10;  // space reserved ahead of the entries

int journal_fd = -1;              // journal_lock: the file being written, -1: none
std::string journal_name;         // journal_lock: its path
std::string journal_buf;          // journal_lock: entries not yet written
int64_t journal_size = 0;         // journal_lock: bytes in the file, buffered included
uint64_t journal_appended = 0;    // journal_lock: bytes appended since start-up
uint64_t journal_written = 0;     // journal_lock: bytes handed to the kernel (or given up)
uint64_t journal_period = 0;      // journal_lock: rotations so far; the files of journal_cur
int64_t journal_reserved = 0;     // journal_lock: file offset up to which space is reserved
bool journal_can_reserve = true;  // journal_lock: the file system reserves space
// journal_lock: the system's error while the journal cannot be written
// (0: it can); its file name for the message.  Updates are refused then.
int journal_error = 0;
std::string journal_error_name;
// journal_error != 0, readable without journal_lock: the check of every
// UPDATE costs no lock while the journal works.
std::atomic<bool> journal_failed_flag{false};
bool journal_retrying = false;  // journal_lock: journal_ready is trying again
// Group commit (--journal-sync), journal_lock: bytes (counted as
// journal_appended) known to be on the disk, and whether a thread is
// syncing now; journal_synced_cond is broadcast when it is done.
uint64_t journal_durable = 0;
bool journal_syncing = false;
std::condition_variable_any journal_synced_cond;
// journal_lock: marks in (low, high] were covered by a sync or a write that
// failed, so their replies must not go (the connection is closed instead).
uint64_t journal_unsynced_low = UINT64_MAX;
uint64_t journal_unsynced_high = 0;
uint64_t journal_syncs = 0;         // journal_lock: completed syncs, for the log
uint64_t journal_synced_bytes = 0;  // journal_lock: bytes they covered
using journal_set = std::unique_ptr<std::vector<std::string>>;
journal_set journal_cur;  // journal_lock: files of this period; none: no journal
journal_set journal_old;  // journal_lock: files of the period before

// journal_lock held: the journal cannot be written.  Acknowledgements
// stop until it can (journal_ready); values already acknowledged are
// written at shutdown.
void journal_failed(const std::string &name, int err, const char *what) {
    if (journal_error == 0 && !journal_retrying) {
        log_msg(LOG_CRIT, "JOURNALING FAILED: Error while trying to %s %s : %s", what, name.c_str(),
                zyl_strerror(err));
        log_msg(LOG_CRIT,
                "JOURNALING FAILED: updates are refused until the journal can be "
                "written; all values will be flushed at shutdown");
    }
    journal_error = err;
    journal_error_name = name;
    journal_failed_flag.store(true, std::memory_order_release);
    config_flush_at_shutdown.store(1);
}

// journal_lock held: the bytes (from, to] are not known to be on the disk.
void note_unsynced(uint64_t from, uint64_t to) {
    journal_unsynced_low = std::min(journal_unsynced_low, from);
    journal_unsynced_high = std::max(journal_unsynced_high, to);
}

// Reserves space for `len` more bytes, so that appending them cannot run
// out of space later, when their reply may already be on its way.
// journal_lock held; false after journal_failed.
bool journal_reserve(size_t len) {
    if (!journal_can_reserve || journal_size + static_cast<int64_t>(len) <= journal_reserved)
        return true;
    const int64_t from = std::max(journal_size, journal_reserved);
    const int64_t amount = std::max<int64_t>(journal_reserve_chunk, static_cast<int64_t>(len));
    int err;
    do {
        err = fallocate(journal_fd, FALLOC_FL_KEEP_SIZE, from, amount) == 0 ? 0 : errno;
    } while (err == EINTR);
    if (err == 0) {
        journal_reserved = from + amount;
        return true;
    }
    if (err == EOPNOTSUPP || err == ENOSYS) {
        journal_can_reserve = false;  // best effort from here on
        return true;
    }
    journal_failed(journal_name, err, "reserve space in");
    return false;
}

// Writes the buffer out; journal_lock held.  A failed write rolls the file
// back to its last whole entry and marks the journal failed; the values
// of the lost entries are journaled again when it recovers.
bool journal_write_out() {
    if (journal_buf.empty()) return true;
    const char *p = journal_buf.data();
    size_t left = journal_buf.size();
    bool ok = true;
    while (left > 0) {
        ssize_t n = sys.write(journal_fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = n < 0 ? errno : EIO;
            journal_size -= static_cast<int64_t>(journal_buf.size());
            if (ftruncate(journal_fd, static_cast<off_t>(journal_size)) != 0) {
                // A cut last line never replays: it lacks its line feed.
            }
            journal_failed(journal_name, err, "write");
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    journal_buf.clear();
    journal_written = journal_appended;
    // What was lost is never synced: its waiters are released, in sync
    // mode without their replies, and later updates are refused until the
    // journal can be written again.
    if (!ok) {
        if (config_journal_sync) note_unsynced(journal_durable, journal_written);
        journal_durable = journal_written;
    }
    return ok;
}

// journal_lock held, sync mode: the journal's directory on the disk, so that
// a new file's name survives a power cut with its entries.
bool journal_sync_dir() {
    int dir = sys.open(journal_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    int err = dir < 0 ? errno : 0;
    if (dir >= 0 && sys.fsync(dir) != 0) err = errno;
    if (dir >= 0) sys.close(dir);
    if (err != 0) {
        log_msg(LOG_ERR, "cannot sync journal directory %s: %s", journal_dir.c_str(),
                zyl_strerror(err));
        return false;
    }
    return true;
}

// journal_lock held.
void journal_close() {
    if (journal_fd < 0) return;
    journal_write_out();
    if (config_journal_sync && journal_durable < journal_written) {
        // The next file's syncs do not cover this one's last entries.
        if (sys.fdatasync(journal_fd) == 0) {
            ++journal_syncs;
            journal_synced_bytes += journal_written - journal_durable;
            journal_durable = journal_written;
            journal_synced_cond.notify_all();
        } else {
            journal_failed(journal_name, errno, "sync");
            note_unsynced(journal_durable, journal_written);
            journal_durable = journal_written;
            journal_synced_cond.notify_all();
        }
    }
    // Give back the space reserved beyond the last entry.
    if (journal_reserved > journal_size && ftruncate(journal_fd, journal_size) != 0) {
        log_msg(LOG_ERR, "cannot truncate journal %s: %s", journal_name.c_str(),
                zyl_strerror(errno));
    }
    if (::close(journal_fd) != 0) {
        log_msg(LOG_ERR, "cannot close journal: %s", zyl_strerror(errno));
    }
    if (journal_size == 0) {
        // Nothing to replay in it: a file per flush pass (or per start)
        // would only pile up while nothing is journaled.
        if (sys.unlink(journal_name.c_str()) != 0 && errno != ENOENT) {
            log_msg(LOG_ERR, "cannot remove journal %s: %s", journal_name.c_str(),
                    zyl_strerror(errno));
        } else if (journal_cur) {
            journal_cur->erase(std::remove(journal_cur->begin(), journal_cur->end(), journal_name),
                               journal_cur->end());
        }
    }
    journal_fd = -1;
    journal_size = 0;
    journal_reserved = 0;
}

// journal_lock held: the current file's entries and its name are on the
// disk, so that the files whose values it restates may be deleted.
bool journal_make_durable() {
    if (journal_fd < 0 || journal_error != 0 || !journal_write_out()) return false;
    int err = 0;
    if (sys.fdatasync(journal_fd) != 0) err = errno;
    if (err == 0) {
        journal_durable = journal_written;
        int dir = sys.open(journal_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        if (dir < 0 || sys.fsync(dir) != 0) err = errno;
        if (dir >= 0) sys.close(dir);
    }
    if (err != 0) {
        log_msg(LOG_ERR, "cannot sync journal %s: %s; keeping the journal files it restates",
                journal_name.c_str(), zyl_strerror(err));
        return false;
    }
    return true;
}

// journal_lock held; the current set must exist.
void journal_new_file() {
    journal_close();
    struct timeval now;
    gettimeofday(&now, nullptr);
    char name[1024];
    std::snprintf(name, sizeof name, "%s/%s.%010d.%06d", journal_dir.c_str(), journal_base,
                  static_cast<int>(now.tv_sec), static_cast<int>(now.tv_usec));
    int fd = sys.open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || (config_journal_sync && !journal_sync_dir())) {
        int err = errno;
        if (fd >= 0) ::close(fd);
        journal_failed(name, err, "create");
        return;
    }
    try {
        journal_cur->emplace_back(name);
        journal_name = name;
    } catch (const std::bad_alloc &) {
        ::close(fd);
        journal_failed(name, ENOMEM, "create");
        return;
    }
    journal_fd = fd;
    journal_size = st.st_size;
    journal_reserved = st.st_size;
    log_msg(LOG_DEBUG, "started new journal %s", name);
}

void journal_set_remove(const std::vector<std::string> &set) {
    for (const auto &f : set) {
        log_msg(LOG_DEBUG, "removing old journal %s", f.c_str());
        if (sys.unlink(f.c_str()) != 0 && errno != ENOENT) {
            log_msg(LOG_ERR, "cannot remove journal %s: %s", f.c_str(), zyl_strerror(errno));
        }
    }
}

// Replays one file: the number of entries replayed, or -1 if it was not
// read (refused by the checks, or it cannot be opened).  *unplaced is set
// when an update of it found its file unusable: its values are in this
// file only.
int journal_replay(const std::string &path, bool *unplaced) {
    const char *reason = nullptr;
    int err = 0;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        err = errno;
        reason = "stat error";
    } else {
        if (!S_ISREG(st.st_mode)) reason = "not a regular file", err = EPERM;
        if (st.st_uid != daemon_uid) reason = "not owned by daemon user", err = EACCES;
        if (st.st_mode & (S_IWGRP | S_IWOTH))
            reason = "must not be user/group writable", err = EACCES;
    }
    if (reason != nullptr) {
        log_msg(LOG_ERR, "journal_replay: %s : %s (%s)", path.c_str(), zyl_strerror(err), reason);
        return -1;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno != ENOENT) {
            log_msg(LOG_ERR, "journal_replay: cannot open journal file: '%s' (%s)", path.c_str(),
                    zyl_strerror(errno));
        }
        return -1;
    }
    struct stat fst;
    if (fstat(fd, &fst) != 0 || fst.st_dev != st.st_dev || fst.st_ino != st.st_ino) {
        // Replaced between the checks and the open: not the file we checked.
        ::close(fd);
        log_msg(LOG_ERR, "journal_replay: %s : %s (%s)", path.c_str(), zyl_strerror(EPERM),
                "not a regular file");
        return -1;
    }
    FILE *fh = fdopen(fd, "r");
    if (fh == nullptr) {
        log_msg(LOG_ERR, "journal_replay: cannot open journal file: '%s' (%s)", path.c_str(),
                zyl_strerror(errno));
        ::close(fd);
        return -1;
    }
    log_msg(LOG_NOTICE, "replaying from journal: %s", path.c_str());
    time_t now = std::time(nullptr);
    unsigned long line_no = 0;
    int entries = 0, failures = 0;
    char *line = nullptr;
    size_t cap = 0;
    ssize_t len;
    std::string copy;
    // Lines are read whole, whatever their length, so a cut or over-long
    // entry is refused as one and never split into requests.
    while ((len = getline(&line, &cap, fh)) > 0) {
        ++line_no;
        if (line[len - 1] != '\n' || static_cast<size_t>(len) > journal_max_line) {
            log_msg(LOG_NOTICE, "Malformed journal entry at line %lu", line_no);
            ++failures;
            continue;
        }
        line[len - 1] = '\0';
        // The handler splits the line in place: a copy tells afterwards
        // which file a failed update named.
        copy.assign(line, static_cast<size_t>(len - 1));
        if (handle_request(nullptr, now, line, static_cast<size_t>(len)) == 0) {
            ++entries;
        } else {
            ++failures;
            if (!*unplaced && journal_update_unplaced(copy)) *unplaced = true;
        }
    }
    std::free(line);
    std::fclose(fh);
    log_msg(LOG_INFO, "Replayed %d entries (%d failures)", entries, failures);
    return entries;
}

void rename_old_layout(const char *from, const char *to) {
    std::string f = journal_dir + "/" + from;
    std::string t = journal_dir + "/" + to;
    if (::rename(f.c_str(), t.c_str()) != 0 && errno != ENOENT) {
        log_msg(LOG_ERR, "journal_init: cannot rename %s to %s: %s", f.c_str(), t.c_str(),
                zyl_strerror(errno));
    }
}

}  // namespace

void append_escaped(std::string &out, std::string_view field) {
    if (field.find_first_of(" \\") == std::string_view::npos) {
        out.append(field);
        return;
    }
    for (char c : field) {
        if (c == ' ' || c == '\\') out += '\\';
        out += c;
    }
}

bool journal_active() {
    lock_guard g(journal_lock);
    return journal_fd >= 0 && journal_error == 0;
}

bool journal_failing() {
    lock_guard g(journal_lock);
    return journal_error != 0;
}

journal_state journal_ready(std::string *why) {
    if (!journal_failed_flag.load(std::memory_order_acquire)) return JOURNAL_OK;
    lock_guard g(journal_lock);
    if (journal_error == 0 || !journal_cur) return JOURNAL_OK;
    // Each request tries again, so the daemon recovers when space returns.
    // A retry that fails logs nothing new: the failure was logged once.
    journal_error = 0;
    journal_retrying = true;
    if (journal_fd < 0) journal_new_file();
    if (journal_error == 0 && journal_can_reserve) {
        // Space for a whole request line, or the journal stays failed.
        (void)journal_reserve(2 * read_buffer_size);
    }
    journal_retrying = false;
    if (journal_error == 0) {
        journal_failed_flag.store(false, std::memory_order_release);
        log_msg(LOG_NOTICE, "journal %s can be written again", journal_name.c_str());
        return JOURNAL_RECOVERED;
    }
    if (why != nullptr) {
        *why = "Cannot write journal " + journal_error_name + ": " + zyl_strerror(journal_error);
    }
    return JOURNAL_FAILING;
}

bool journal_write_now() {
    lock_guard g(journal_lock);
    if (journal_fd < 0) return journal_error == 0;
    return journal_write_out() && journal_error == 0;
}

uint64_t journal_current_period() {
    lock_guard g(journal_lock);
    return journal_period;
}

uint64_t journal_write(std::string_view command, std::string_view argument, uint64_t *period,
                       bool *written) {
    size_t len = command.size() + 1 + argument.size() + 1;
    if (written != nullptr) *written = true;
    uint64_t mark;
    {
        lock_guard g(journal_lock);
        if (period != nullptr) *period = journal_period;
        if (!journal_cur) return 0;  // no journal
        auto refuse = [&] {
            if (written != nullptr) *written = false;
            return uint64_t{0};
        };
        if (journal_error != 0 || journal_fd < 0) return refuse();
        if (journal_size + static_cast<int64_t>(len) > journal_max_size) {
            journal_new_file();
            if (journal_error != 0) return refuse();
        }
        if (!journal_reserve(len)) return refuse();
        try {
            journal_buf.reserve(journal_buf.size() + len);
        } catch (const std::bad_alloc &) {
            log_msg(LOG_ERR, "journal_write: out of memory");
            return refuse();
        }
        journal_buf.append(command).append(1, ' ').append(argument).append(1, '\n');
        journal_appended += len;
        journal_size += static_cast<int64_t>(len);
        mark = journal_appended;
        if (journal_buf.size() >= journal_buffer_max) journal_write_out();
        lock_guard s(stats_lock);
        stats.journal_bytes += len;
    }
    return mark;
}

bool journal_sync(uint64_t mark) {
    if (mark == 0) return true;
    unique_lock g(journal_lock);
    if (!config_journal_sync) {
        if (journal_written >= mark || journal_fd < 0) return true;
        (void)journal_write_out();
        return true;
    }
    // Group commit: wait while another thread syncs; if that sync did not
    // cover the mark, sync everything appended by now ourselves.
    while (journal_durable < mark) {
        if (journal_syncing) {
            journal_synced_cond.wait(g);
            continue;
        }
        if (journal_fd < 0) {
            // Closed, so synced (journal_close), or failed: nothing to wait for.
            journal_durable = std::max({journal_durable, journal_written, mark});
            break;
        }
        (void)journal_write_out();
        const uint64_t target = journal_written;
        if (journal_durable >= target) break;
        // A descriptor of our own: a rotation may close the journal's
        // meanwhile (and syncs what it closes itself).
        const int fd = fcntl(journal_fd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            journal_failed(journal_name, errno, "sync");
            note_unsynced(journal_durable, target);
            journal_durable = std::max(journal_durable, target);
            break;
        }
        const std::string name = journal_name;
        journal_syncing = true;
        int err = 0;
        {
            scoped_unlock unlocked(g);
            if (sys.fdatasync(fd) != 0) err = errno;
            (void)::close(fd);
        }
        journal_syncing = false;
        if (err != 0) {
            journal_failed(name, err, "sync");
            note_unsynced(journal_durable, target);
        } else {
            ++journal_syncs;
            journal_synced_bytes += target - std::min(target, journal_durable);
        }
        journal_durable = std::max(journal_durable, target);
        journal_synced_cond.notify_all();
    }
    return mark <= journal_unsynced_low || mark > journal_unsynced_high;
}

void journal_rotate(uint64_t min_live_period) {
    if (journal_dir.empty()) return;
    log_msg(LOG_DEBUG, "rotating journals");
    {
        lock_guard s(stats_lock);
        ++stats.journal_rotate;
    }
    journal_set old_set;
    {
        lock_guard g(journal_lock);
        journal_close();
        if (min_live_period >= journal_period || !journal_old) {
            old_set = std::move(journal_old);
        } else if (journal_cur) {
            // Still needed: the older files stay with the period now ending.
            journal_cur->insert(journal_cur->begin(), journal_old->begin(), journal_old->end());
            journal_old.reset();
        }
        ++journal_period;
        journal_old = std::move(journal_cur);
        try {
            journal_cur = std::make_unique<std::vector<std::string>>();
        } catch (const std::bad_alloc &) {
            log_msg(LOG_CRIT, "journal_rotate: malloc(journal_set) failed\n");
        }
        if (journal_cur) journal_new_file();
    }
    if (old_set) journal_set_remove(*old_set);
}

void journal_init() {
    if (journal_dir.empty()) return;
    std::vector<std::string> found;
    {
        lock_guard g(journal_lock);
        try {
            journal_cur = std::make_unique<std::vector<std::string>>();
        } catch (const std::bad_alloc &) {
            log_msg(LOG_CRIT, "journal_rotate: malloc(journal_set) failed\n");
            return;
        }
    }
    log_msg(LOG_INFO, "checking for journal files");
    rename_old_layout("zyl.journal.old", "zyl.journal.0000");
    rename_old_layout("zyl.journal", "zyl.journal.0001");

    DIR *dir = opendir(journal_dir.c_str());
    if (dir == nullptr) {
        log_msg(LOG_CRIT, "journal_init: opendir(%s) failed\n", journal_dir.c_str());
        return;
    }
    while (struct dirent *ent = readdir(dir)) {
        if (std::strncmp(ent->d_name, journal_base, std::strlen(journal_base)) != 0) continue;
        try {
            found.push_back(journal_dir + "/" + ent->d_name);
        } catch (const std::bad_alloc &) {
            log_msg(LOG_CRIT, "journal_init: cannot add journal file %s!", ent->d_name);
            break;
        }
    }
    closedir(dir);
    // The fixed-width time fields make byte order the order of creation.
    std::sort(found.begin(), found.end());

    // Replayed without journal_lock: no other thread runs yet, and the
    // handlers take cache_lock, which comes first in the lock order.
    int replayed = 0;
    std::vector<std::string> read, unread;
    for (const auto &f : found) {
        bool unplaced = false;
        const int entries = journal_replay(f, &unplaced);
        if (entries > 0) ++replayed;
        // A file with values of a database that could not be used stays
        // for the rotations, as it would without the restatement.
        (entries >= 0 && !unplaced ? read : unread).push_back(f);
    }
    {
        lock_guard g(journal_lock);
        journal_new_file();
    }
    // The values still pending go into the new file, so that the files
    // read can go at once: restarts leave no trail of journal files.
    bool restated = false;
    if (!read.empty()) {
        lock_guard c(cache_lock);
        restated = journal_restate_all();
    }
    std::vector<std::string> to_remove;
    {
        lock_guard g(journal_lock);
        if (restated) restated = journal_make_durable();
        for (const auto &f : read) {
            if (f == journal_name) continue;  // reopened: the same name as the new file
            (restated ? to_remove : unread).push_back(f);
        }
        // Kept: deleted by the rotations, as any file of this period.
        journal_cur->insert(journal_cur->begin(), unread.begin(), unread.end());
    }
    journal_set_remove(to_remove);
    if (replayed > 0 && config_flush_at_shutdown.load()) {
        lock_guard g(cache_lock);
        flush_old_values(-1);
    }
    log_msg(LOG_INFO, "journal processing complete");
}

void journal_done(bool all_written) {
    lock_guard g(journal_lock);
    if (!journal_cur) return;
    journal_close();
    if (config_journal_sync) {
        log_msg(LOG_INFO, "journal synced %llu times, %llu bytes",
                static_cast<unsigned long long>(journal_syncs),
                static_cast<unsigned long long>(journal_synced_bytes));
    }
    if (all_written) {
        log_msg(LOG_INFO, "removing journals");
        if (journal_old) journal_set_remove(*journal_old);
        journal_set_remove(*journal_cur);
    } else {
        log_msg(LOG_INFO, "expedited shutdown; journals will be used at next startup");
    }
    journal_old.reset();
    journal_cur.reset();
}

}  // namespace zyl::daemon
