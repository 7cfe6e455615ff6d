// zylcached's commands: the command table with its usage and help texts,
// the dispatch of one request line (from a connection or a journal replay)
// with its permission and context checks, the file name rules and every
// handler.  The cache is touched only under cache_lock; replies only
// collect in the connection's buffers (zyl_daemon_net.cpp sends them).
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "zyl.h"
#include "zyl_daemon.h"

namespace zyl::daemon {

using handler_fn = int (*)(const command *cmd, listen_socket *sock, time_t now, char *buffer,
                           size_t buffer_size);

// One row of the command table. The handler gets its own row back, so it can print its usage text,
// and the rest of the line after the command word. A null `sock` marks a journal replay.
struct command {
    const char *cmd;
    handler_fn handler;
    // CONTEXT_* bits that name the places the command may be used; command_check_context tests one
    // of them per request.
    int context;
    const char *syntax;  // usage text or nullptr
    const char *help;    // help text or nullptr
};

namespace {

// Splits the next field off the rest of a terminated line (`*buffer`,
// `*buffer_size` bytes including the terminator): a space ends it, a
// backslash takes the next character literally.  The terminator of the
// line is consumed with the last field, so nothing is left after it.
int buffer_get_field(char **buffer, size_t *buffer_size, char **field) {
    char *buf = *buffer;
    size_t size = *buffer_size;
    // The previous field took the line's terminator with it, so an absent field shows up as size
    // 0. That is how a missing argument becomes a usage error.
    if (size == 0) return -1;
    size_t r = 0, w = 0;
    while (r < size) {
        char c = buf[r];
        if (c == '\0') {
            ++r;
            break;
        }
        // Each space ends a field, so two spaces in a row, or one at the end of the line, yield an
        // empty field rather than being skipped.
        if (c == ' ') {
            ++r;
            break;
        }
        if (c == '\\') {
            // A backslash with nothing after it fails before the caller's pointers are moved. A
            // caller must stop at -1, since another call would start at the same place, in text
            // that may already be partly unescaped.
            if (r + 1 >= size || buf[r + 1] == '\0') return -1;
            c = buf[++r];
        }
        buf[w++] = c;
        ++r;
    }
    assert(w < r);
    buf[w] = '\0';
    *field = buf;
    *buffer = buf + r;
    *buffer_size = size - r;
    return 0;
}

// Usage texts carry their own newline, so the format adds none, and a command without one sends a
// bare newline in its place.
int syntax_error(listen_socket *sock, const command *cmd) {
    return send_response(sock, RESP_ERR, "Usage: %s", cmd->syntax != nullptr ? cmd->syntax : "\n");
}

// A relative name is taken below the base directory, if there is one.
std::string get_abs_path(const char *file) {
    // The result is also the cache key, so a relative name and its absolute form reach the same
    // entry. The path is only joined, not normalised.
    if (!config_base_dir.empty() && file[0] != '/') return config_base_dir + "/" + file;
    return file;
}

// The slash test keeps a sibling from matching on its prefix: with base "/data", "/data/a" passes
// but "/data2/a" fails at index 5. At least one character must follow the slash, so the base
// directory itself is not below itself.
bool below_base_dir(const std::string &path) {
    size_t len = config_base_dir.size();
    return path.size() >= len + 2 && path.compare(0, len, config_base_dir) == 0 && path[len] == '/';
}

// 1 when the connection may use the file; 0 after refusing it.
bool check_file_access(const std::string &file, listen_socket *sock) {
    // A journal replay has no connection and is not restricted; neither is anything when no base
    // directory is set.
    if (!config_write_base_only || sock == nullptr || config_base_dir.empty()) return true;
    bool allowed;
    // This comes before the prefix test because a path such as "/data/../etc/x" starts with the
    // base and would pass it.
    if (file.find("../") != std::string::npos) {
        allowed = false;
    } else if (file[0] != '/') {
        allowed = true;
    } else {
        allowed = below_base_dir(file);
    }
    if (allowed) {
        // The text may stay inside while a symbolic link leads out: resolve
        // it too.  A name that resolves to nothing reaches nothing.
        char resolved[PATH_MAX];
        if (realpath(file.c_str(), resolved) != nullptr) {
            // The resolved path is compared with config_base_dir as text, so that setting must
            // itself be free of symbolic links, or existing files below it would be refused.
            allowed = below_base_dir(resolved);
        } else {
            // Any other failure, such as a directory that cannot be searched or a loop of links,
            // leaves the target unknown and refuses the file.
            allowed = errno == ENOENT || errno == ENOTDIR;
        }
    }
    if (!allowed && sock->fd >= 0) send_response(sock, RESP_ERR, "%s\n", zyl_strerror(EACCES));
    return allowed;
}

// Appends values to a file's cache entry, creating the entry on first use, and journals what it
// accepted. Values are taken left to right until one is bad; those before it stay accepted even
// though the reply is an error. The line is copied first because buffer_get_field rewrites it in
// place.
int handle_request_update(const command *cmd, listen_socket *sock, time_t now, char *buffer,
                          size_t buffer_size) {
    // The rest of the line as received, escapes included, for the journal.
    std::string raw;
    if (sock != nullptr) raw.assign(buffer, strnlen(buffer, buffer_size));
    char *const rest = buffer;

    char *file_field;
    if (buffer_get_field(&buffer, &buffer_size, &file_field) != 0) return syntax_error(sock, cmd);
    {
        // Counted before the access check and the file tests, so refused requests and replayed
        // lines are included.
        lock_guard g(stats_lock);
        ++stats.updates_received;
    }
    std::string file = get_abs_path(file_field);
    if (!check_file_access(file, sock)) return 0;

    unique_lock lock(cache_lock);
    cache_item *ci = cache_lookup(file);
    if (ci == nullptr) {
        // The file is examined and the new entry built without cache_lock, so a slow disk does not
        // hold up the other threads. The cache may change meanwhile, which is why the lookup is
        // repeated once the lock is back.
        lock.unlock();
        struct stat st;
        if (stat(file.c_str(), &st) != 0) {
            // Saved at once, because logging may overwrite errno.
            int err = errno;
            log_msg(LOG_NOTICE, "handle_request_update: stat (%s) failed.", file.c_str());
            if (err == ENOENT)
                return send_response(sock, RESP_ERR, "No such file: %s\n", file.c_str());
            return send_response(sock, RESP_ERR, "stat failed with error %i.\n", err);
        }
        if (!S_ISREG(st.st_mode)) {
            return send_response(sock, RESP_ERR, "Not a regular file: %s\n", file.c_str());
        }
        if (access(file.c_str(), R_OK | W_OK) != 0) {
            return send_response(sock, RESP_ERR, "Cannot read/write %s: %s\n", file.c_str(),
                                 zyl_strerror(errno));
        }
        cache_item *fresh;
        try {
            fresh = cache_new_item(file);
        } catch (const std::bad_alloc &) {
            log_msg(LOG_ERR, "handle_request_update: malloc failed.");
            return send_response(sock, RESP_ERR, "malloc failed.\n");
        }
        // From here the lock stays held until the values are stored and journaled, so `ci` cannot
        // be removed in between.
        lock.lock();
        ci = cache_lookup(file);
        if (ci != nullptr) {
            delete fresh;  // another connection made it meanwhile
        } else {
            cache_insert(fresh, now);
            ci = fresh;
        }
    }
    // Once the final pass has run, an accepted value might never be written.
    if (state.load() == STATE_SHUTDOWN) return -1;

    int values_num = 0;
    size_t accepted_end = 0;  // end of the last accepted field in `raw`
    // Only the accepted part of the line is journaled, so a replay accepts
    // exactly what this request accepted.
    auto journal_accepted = [&] {
        // Nothing accepted means nothing to journal. For "a.zyl 10:1 20:2" with only the first
        // value accepted, accepted_end is 10, and "a.zyl 10:1" is written.
        if (accepted_end == 0) return;
        uint64_t period = journal_current_period();  // a replayed file's period
        if (sock != nullptr) {
            sock->journal_mark =
                journal_write("update", std::string_view(raw).substr(0, accepted_end), &period);
        }
        // The entry remembers the earliest journal period that holds one of its values, so a later
        // update must not raise it.
        ci->oldest_period = std::min(ci->oldest_period, period);
    };
    while (buffer_size > 0) {
        char *value;
        if (buffer_get_field(&buffer, &buffer_size, &value) != 0) {
            log_msg(LOG_INFO, "handle_request_update: Error reading field.");
            break;
        }
        char *eptr;
        // strtol sets errno only on overflow and never clears it, so an old ERANGE would otherwise
        // reject a good value.
        errno = 0;
        long stamp = std::strtol(value, &eptr, 10);
        // The time must be a whole number directly followed by a colon: "1700:5" passes, while
        // "1700", "N:5" and an empty field do not.
        if (eptr == value || *eptr != ':' || errno == ERANGE) {
            journal_accepted();
            lock.unlock();
            return send_response(sock, RESP_ERR, "Cannot find timestamp in '%s'!\n", value);
        }
        // Times must strictly rise, within a line as well as between requests. With "10:1 20:2
        // 20:3" the first two values are kept and journaled, and the third ends the request with
        // this error.
        if (stamp <= ci->last_update_time) {
            journal_accepted();
            // Copied while locked, since the entry may be gone once the lock is released.
            long last = ci->last_update_time;
            lock.unlock();
            return send_response(sock, RESP_ERR,
                                 "illegal attempt to update using time %ld when last update time "
                                 "is %ld (minimum one second step)\n",
                                 stamp, last);
        }
        ci->last_update_time = stamp;
        try {
            // The whole field is stored, time included, as the write path takes it in that form.
            ci->values.emplace_back(value);
            // Marks values that may already be in the file, because the daemon may have stopped
            // after writing them; write_job_here then drops those not newer than the file's last
            // update.
            if (sock == nullptr) ci->replayed = true;
            ++values_num;
            // The field's terminator (space or end of line) was consumed.
            accepted_end = static_cast<size_t>(buffer - rest) - 1;
        } catch (const std::bad_alloc &) {
            log_msg(LOG_ERR, "handle_request_update: zyl_add_strdup failed.");
        }
    }
    journal_accepted();
    // An entry is queued once its last flush is at least config_write_interval seconds old. One
    // already in the queue keeps its place.
    if (now - ci->last_flush_time >= config_write_interval && !(ci->flags & CI_IN_QUEUE) &&
        !ci->values.empty()) {
        enqueue_cache_item(ci, ENQUEUE_TAIL);
    }
    lock.unlock();
    if (values_num > 0) {
        // The reply's leading number completes the sentence, as in "0 errors, enqueued 2
        // value(s)."
        return send_response(sock, RESP_OK, "errors, enqueued %i value(s).\n", values_num);
    }
    // Reached when the line names a file but no value was stored. The entry made above stays in
    // the cache, empty.
    return send_response(sock, RESP_ERR, "No values updated.\n");
}

// Journal only: the writer finished the values journaled before this line.
int handle_request_wrote(const command *, listen_socket *, time_t now, char *buffer,
                         size_t buffer_size) {
    // The rest of the line is the name as it stands: no splitting, unescaping or base directory,
    // so spaces and backslashes belong to it.
    std::string file(buffer, buffer_size > 0 ? strnlen(buffer, buffer_size) : 0);
    lock_guard g(cache_lock);
    if (cache_item *ci = cache_lookup(file)) {
        wipe_ci_values(ci, now);
        remove_from_queue(ci);
        // The lines after it restate what was still pending; their times may
        // be older than the last value seen so far.
        ci->last_update_time = 0;
    }
    return 0;
}

// Errno numbers serve as distinct codes; the caller turns each into its own reply.
enum flush_result { FLUSH_DONE = 0, FLUSH_NOT_CACHED = ENOENT, FLUSH_SHUTDOWN = ESHUTDOWN };

// Waits until the values pending now (or being written now) are written.
int flush_file(const std::string &file) {
    unique_lock lock(cache_lock);
    cache_item *ci = cache_lookup(file);
    if (ci == nullptr) return FLUSH_NOT_CACHED;
    // The lock is released during each wait, so the entry may be deleted and the pointer go stale.
    // The serial tells the same entry from a new one under the same name.
    const uint64_t serial = ci->serial;
    uint64_t target;
    if (!ci->values.empty()) {
        enqueue_cache_item(ci, ENQUEUE_HEAD);
        // A write already under way does not include the values pending now, so the one after it
        // is needed. With 5 writes started and 4 done, the target is 6; if nothing is pending, the
        // branch below waits for 5 only.
        target = ci->writes_started + 1;
    } else if (ci->in_write) {
        target = ci->writes_started;
    } else {
        return FLUSH_DONE;
    }
    for (;;) {
        ci = cache_lookup(file);
        // Forgotten (or forgotten and made anew): nothing of ours is left.
        if (ci == nullptr || ci->serial != serial) return FLUSH_DONE;
        // Counters are compared rather than testing for an empty value list, so updates that keep
        // arriving cannot prolong the wait.
        if (ci->writes_done >= target) return FLUSH_DONE;
        if (writers_running == 0) return FLUSH_SHUTDOWN;
        // The one-second limit makes the loop look at writers_running again even if no wake-up
        // comes.
        flushed_cond.wait_for(lock, std::chrono::seconds(1));
    }
}

// Holds its connection until the file's values are written, unlike FLUSHALL, which only starts the
// work.
int handle_request_flush(const command *cmd, listen_socket *sock, time_t, char *buffer,
                         size_t buffer_size) {
    char *file_field;
    if (buffer_get_field(&buffer, &buffer_size, &file_field) != 0) return syntax_error(sock, cmd);
    {
        lock_guard g(stats_lock);
        ++stats.flush_received;
    }
    std::string file = get_abs_path(file_field);
    if (!check_file_access(file, sock)) return 0;
    // The replies before this one go out now, not after the wait.
    if (flush_output(sock) != 0) return -1;
    int status = flush_file(file);
    if (status == FLUSH_DONE) {
        return send_response(sock, RESP_OK, "Successfully flushed %s.\n", file.c_str());
    }
    if (status == FLUSH_SHUTDOWN) {
        return send_response(sock, RESP_ERR, "Not flushed, zylcached is shutting down: %s.\n",
                             file.c_str());
    }
    // A file that is not cached has nothing pending, which counts as success if it exists on disk
    // as a regular file.
    struct stat st;
    if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        return send_response(sock, RESP_OK, "Nothing to flush: %s.\n", file.c_str());
    }
    return send_response(sock, RESP_ERR, "No such file: %s.\n", file.c_str());
}

int handle_request_flushall(const command *, listen_socket *sock, time_t, char *, size_t) {
    log_msg(LOG_DEBUG, "Received FLUSHALL");
    {
        lock_guard g(cache_lock);
        flush_old_values(-1);
    }
    return send_response(sock, RESP_OK, "Started flush.\n");
}

int handle_request_pending(const command *cmd, listen_socket *sock, time_t, char *buffer,
                           size_t buffer_size) {
    char *file_field;
    if (buffer_get_field(&buffer, &buffer_size, &file_field) != 0) return syntax_error(sock, cmd);
    std::string file = get_abs_path(file_field);
    unique_lock lock(cache_lock);
    cache_item *ci = cache_lookup(file);
    if (ci == nullptr) {
        lock.unlock();
        return send_response(sock, RESP_ERR, "%s\n", zyl_strerror(ENOENT));
    }
    // The lock is held over the whole loop because an update or a writer could change the list.
    // Lines are only collected here, so no slow client is waited for.
    for (const auto &v : ci->values) {
        if (add_response_info(sock, "%s\n", v.c_str()) != 0) return -1;
    }
    lock.unlock();
    return send_response(sock, RESP_OK, "updates pending\n");
}

int handle_request_forget(const command *cmd, listen_socket *sock, time_t, char *buffer,
                          size_t buffer_size) {
    char *file_field;
    if (buffer_get_field(&buffer, &buffer_size, &file_field) != 0) return syntax_error(sock, cmd);
    std::string file = get_abs_path(file_field);
    if (!check_file_access(file, sock)) return 0;
    bool found;
    {
        // Removal and journal entry share one hold of the lock, as in handle_request_update, so
        // the journal keeps the order of the cache changes. Otherwise a newer update could be
        // journaled ahead of this line and be lost on replay.
        lock_guard g(cache_lock);
        found = cache_remove(file);
        if (found && sock != nullptr) {
            // Escaped like a request field: replay splits it as one.
            std::string arg;
            append_escaped(arg, file);
            sock->journal_mark = journal_write("forget", arg);
        }
    }
    if (found) return send_response(sock, RESP_OK, "Gone!\n");
    return send_response(sock, RESP_ERR, "%s\n", zyl_strerror(ENOENT));
}

int handle_request_queue(const command *, listen_socket *sock, time_t, char *, size_t) {
    {
        lock_guard g(cache_lock);
        int failed = 0;
        for_each_queued([&](const cache_item *ci) {
            // The callback has no way to end the walk, so failures are gathered and looked at
            // afterwards.
            failed |= add_response_info(sock, "%d %s\n", static_cast<int>(ci->values.size()),
                                        ci->file.c_str());
        });
        if (failed) return -1;
    }
    return send_response(sock, RESP_OK, "in queue.\n");
}

int handle_request_stats(const command *, listen_socket *sock, time_t, char *, size_t) {
    stats_counters copy;
    {
        // Copying the counters gives one consistent set, and stats_lock is released before
        // cache_lock is taken, so the two are not nested here.
        lock_guard g(stats_lock);
        copy = stats;
    }
    unsigned long nodes, height;
    {
        lock_guard g(cache_lock);
        nodes = static_cast<unsigned long>(g_tree_nnodes(cache_tree.get()));
        height = static_cast<unsigned long>(g_tree_height(cache_tree.get()));
    }
    auto ul = [](uint64_t v) { return static_cast<unsigned long>(v); };
    add_response_info(sock, "QueueLength: %lu\n", ul(copy.queue_length));
    add_response_info(sock, "UpdatesReceived: %lu\n", ul(copy.updates_received));
    add_response_info(sock, "FlushesReceived: %lu\n", ul(copy.flush_received));
    add_response_info(sock, "UpdatesWritten: %lu\n", ul(copy.updates_written));
    add_response_info(sock, "DataSetsWritten: %lu\n", ul(copy.data_sets_written));
    add_response_info(sock, "TreeNodesNumber: %lu\n", nodes);
    add_response_info(sock, "TreeDepth: %lu\n", height);
    add_response_info(sock, "JournalBytes: %lu\n", ul(copy.journal_bytes));
    add_response_info(sock, "JournalRotate: %lu\n", ul(copy.journal_rotate));
    return send_response(sock, RESP_OK, "Statistics follow\n");
}

// Declared ahead because the table names this handler, while the handler itself walks the table.
int handle_request_help(const command *, listen_socket *sock, time_t, char *buffer,
                        size_t buffer_size);

int batch_start(const command *, listen_socket *sock, time_t, char *, size_t) {
    // The reply comes before batch_start is set, because a non-zero batch_start is what puts the
    // connection in batch mode and changes how replies are handled. batch_done clears it before
    // replying for the same reason.
    int status = send_response(sock, RESP_OK, "Go ahead.  End with dot '.' on its own line.\n");
    sock->batch_start = std::time(nullptr);
    sock->batch_cmd_num = 0;
    return status;
}

int batch_done(const command *, listen_socket *sock, time_t, char *, size_t) {
    if (sock->batch_start == 0) return 0;
    sock->batch_start = 0;
    sock->batch_cmd_num = 0;
    // Out of batch mode now: the number in front counts the held-back lines.
    return send_response(sock, RESP_OK, "errors\n");
}

// The negative result, not a reply, ends the connection.
int handle_request_quit(const command *, listen_socket *, time_t, char *, size_t) { return -1; }

// A row's position is its command index, which must stay below 32 to fit the permission set. Rows
// without usage text are left out of the HELP overview; WROTE is for replays only and "." for
// batches only.
const command list_of_commands[] = {
    {"UPDATE", handle_request_update, CONTEXT_ANY, "UPDATE <filename> <values> [<values> ...]\n",
     "Adds the given file to the internal cache if it is not yet known and\n"
     "appends the given value(s) to the entry. See the zylcached(1) manpage\n"
     "for details.\n"
     "\n"
     "Each <values> has the following form:\n"
     "  <values> = <time>:<value>[:<value>[...]]\n"
     "See the zylupdate(1) manpage for details.\n"},
    {"WROTE", handle_request_wrote, CONTEXT_JOURNAL, nullptr, nullptr},
    {"FLUSH", handle_request_flush, CONTEXT_CONNECTION | CONTEXT_BATCH, "FLUSH <filename>\n",
     "Adds the given filename to the head of the update queue and returns\n"
     "after it has been dequeued.\n"},
    {"FLUSHALL", handle_request_flushall, CONTEXT_CONNECTION, "FLUSHALL\n",
     "Triggers writing of all pending updates.  Returns immediately.\n"},
    {"PENDING", handle_request_pending, CONTEXT_CONNECTION, "PENDING <filename>\n",
     "Shows any 'pending' updates for a file, in order.\n"
     "The updates shown have not yet been written to the underlying ZYL file.\n"},
    {"FORGET", handle_request_forget, CONTEXT_ANY, "FORGET <filename>\n",
     "Removes the file completely from the cache.\n"
     "Any pending updates for the file will be lost.\n"},
    {"QUEUE", handle_request_queue, CONTEXT_CONNECTION, "QUEUE\n",
     "Shows all files in the output queue.\n"
     "The output is zero or more lines in the following format:\n"
     "(where <num_vals> is the number of values to be written)\n"
     "\n"
     "<num_vals> <filename>\n"},
    {"STATS", handle_request_stats, CONTEXT_CONNECTION, "STATS\n",
     "Returns some performance counters, see the zylcached(1) manpage for\n"
     "a description of the values.\n"},
    {"HELP", handle_request_help, CONTEXT_CONNECTION, "HELP [<command>]\n", nullptr},
    {"BATCH", batch_start, CONTEXT_CONNECTION, "BATCH\n",
     "The 'BATCH' command permits the client to initiate a bulk load\n"
     "   of commands to zylcached.\n"
     "\n"
     "Usage:\n"
     "\n"
     "    client: BATCH\n"
     "    server: 0 Go ahead.  End with dot '.' on its own line.\n"
     "    client: command #1\n"
     "    client: command #2\n"
     "    client: ... and so on\n"
     "    client: .\n"
     "    server: 2 errors\n"
     "    server: 7 message for command #7\n"
     "    server: 9 message for command #9\n"
     "\n"
     "For more information, consult the zylcached(1) documentation.\n"},
    {".", batch_done, CONTEXT_BATCH, nullptr, nullptr},
    {"QUIT", handle_request_quit, CONTEXT_CONNECTION | CONTEXT_BATCH, "QUIT\n",
     "Disconnect from zylcached.\n"},
};
constexpr size_t list_of_commands_len = sizeof list_of_commands / sizeof list_of_commands[0];
static_assert(list_of_commands_len < 32, "permissions are a 32-bit set");

int handle_request_help(const command *, listen_socket *sock, time_t, char *buffer,
                        size_t buffer_size) {
    char *arg;
    const command *help_cmd = nullptr;
    // Without an argument, or with an unknown word, help_cmd stays null and the overview below is
    // sent. The same happens for commands that have neither text, such as WROTE.
    if (buffer_get_field(&buffer, &buffer_size, &arg) == 0) help_cmd = find_command(arg);
    if (help_cmd != nullptr && (help_cmd->syntax != nullptr || help_cmd->help != nullptr)) {
        if (help_cmd->syntax != nullptr) add_response_info(sock, "Usage: %s\n", help_cmd->syntax);
        if (help_cmd->help != nullptr) add_response_info(sock, "%s\n", help_cmd->help);
        return send_response(sock, RESP_OK, "Help for %s\n", help_cmd->cmd);
    }
    for (const auto &c : list_of_commands) {
        if (c.syntax != nullptr) add_response_info(sock, "%s", c.syntax);
    }
    return send_response(sock, RESP_OK, "Command overview\n");
}

}  // namespace

// Case is ignored, so "update" finds UPDATE. The result points into the static table, which
// find_command_index needs to work out the position.
const command *find_command(const char *word) {
    for (const auto &c : list_of_commands) {
        if (strcasecmp(word, c.cmd) == 0) return &c;
    }
    return nullptr;
}

int find_command_index(const char *word) {
    const command *c = find_command(word);
    return c == nullptr ? -1 : static_cast<int>(c - list_of_commands);
}

size_t command_count() { return list_of_commands_len; }

int command_context(const command *cmd) { return cmd->context; }

// The three cases exclude each other: replay, open batch, plain connection. During a batch
// CONTEXT_CONNECTION no longer counts, so STATS is refused there while FLUSH, which has both bits,
// still works.
bool command_check_context(const listen_socket *sock, const command *cmd) {
    if (sock == nullptr) return (cmd->context & CONTEXT_JOURNAL) != 0;
    if (sock->batch_start != 0) return (cmd->context & CONTEXT_BATCH) != 0;
    return (cmd->context & CONTEXT_CONNECTION) != 0;
}

int handle_request(listen_socket *sock, time_t now, char *buffer, size_t buffer_size) {
    // The field splitter and the handlers rely on the closing NUL, so a line without one is
    // rejected before anything is read.
    if (buffer_size == 0 || buffer[buffer_size - 1] != '\0') return -1;
    char *word;
    if (buffer_get_field(&buffer, &buffer_size, &word) != 0) {
        log_msg(LOG_INFO, "handle_request: Unable parse command.");
        return -1;
    }
    // Counted before the command is looked up, so unknown and refused lines take a number too and
    // the numbers in the batch's error list match the client's own count.
    if (sock != nullptr && sock->batch_start != 0) ++sock->batch_cmd_num;
    const command *cmd = find_command(word);
    if (cmd == nullptr) return send_response(sock, RESP_ERR, "Unknown command: %s\n", word);
    // Uses the table's spelling of the name, whatever case the client typed.
    if (!socket_permission_check(sock, cmd->cmd)) {
        return send_response(sock, RESP_ERR, "Permission denied.\n");
    }
    if (!command_check_context(sock, cmd)) {
        return send_response(sock, RESP_ERR, "Can't use '%s' here.\n", word);
    }
    try {
        // Memory may run out inside a handler; its lock objects release their locks as the
        // exception passes, so the error reply below is made without cache_lock.
        return cmd->handler(cmd, sock, now, buffer, buffer_size);
    } catch (const std::bad_alloc &) {
        log_msg(LOG_ERR, "handle_request: out of memory");
        return send_response(sock, RESP_ERR, "malloc failed.\n");
    }
}

}  // namespace zyl::daemon
