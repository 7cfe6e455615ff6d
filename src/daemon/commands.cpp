// zylcached's commands: the command table with its usage and help texts,
// the dispatch of one request line (from a connection or a journal replay)
// with its permission and context checks, the file name rules and every
// handler.  The cache is touched only under cache_lock; replies only
// collect in the connection's buffers (daemon/net.cpp sends them).
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "core/numbers.h"
#include "core/open_db.h"
#include "daemon/daemon.h"
#include "zyl.h"

namespace zyl::daemon {

using handler_fn = int (*)(const command *cmd, listen_socket *sock, time_t now, char *buffer,
                           size_t buffer_size);

struct command {
    const char *cmd;
    handler_fn handler;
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
    if (size == 0) return -1;
    size_t r = 0, w = 0;
    while (r < size) {
        char c = buf[r];
        if (c == '\0') {
            ++r;
            break;
        }
        if (c == ' ') {
            ++r;
            break;
        }
        if (c == '\\') {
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

// Whether all of text is one number in the "C" notation, as the update reads
// values: optional leading blanks and sign, digits, a point, an exponent, or
// inf and nan.  Out-of-range values are refused there too.
bool is_c_number(std::string_view text) { return zyl::is_whole_c_number(text); }

// One name per file: absolute (a relative name is taken against the
// working directory, which is the base directory when there is one), with
// ".", ".." and repeated slashes resolved in the text.
// Whether name is absolute and has no empty, "." or ".." part: most names,
// since the client sends canonical ones.
bool is_normal_name(const std::string &name) {
    if (name.empty() || name[0] != '/' || name.size() == 1) return name == "/";
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '/') continue;
        // A part starts at i + 1.
        const size_t rest = name.size() - i - 1;
        if (rest == 0 || name[i + 1] == '/') return false;
        if (name[i + 1] == '.' && (rest == 1 || name[i + 2] == '/')) return false;
        if (name[i + 1] == '.' && rest >= 2 && name[i + 2] == '.' &&
            (rest == 2 || name[i + 3] == '/'))
            return false;
    }
    return true;
}

std::string normalise_name(const std::string &name) {
    if (name.empty()) return name;  // names no file
    std::string full;
    if (name.empty() || name[0] != '/') {
        char cwd[PATH_MAX];
        full = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
        full += '/';
    }
    full += name;
    std::vector<std::string_view> parts;
    std::string_view rest(full);
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (auto part : parts) {
        out += '/';
        out += part;
    }
    return out.empty() ? "/" : out;
}

int syntax_error(listen_socket *sock, const command *cmd) {
    return send_response(sock, RESP_ERR, "Usage: %s", cmd->syntax != nullptr ? cmd->syntax : "\n");
}

// A relative name is taken below the base directory, if there is one.
std::string get_abs_path(const char *file) {
    if (!config_base_dir.empty() && file[0] != '/') return config_base_dir + "/" + file;
    return file;
}

// The same into *out, whose room is reused from request to request.
void assign_abs_path(const char *file, std::string *out) {
    if (!config_base_dir.empty() && file[0] != '/') {
        *out = config_base_dir;
        *out += '/';
        *out += file;
    } else {
        out->assign(file);
    }
}

// Whether names from this connection must stay below the base directory.
bool restricted(const listen_socket *sock) {
    return config_write_base_only && sock != nullptr && !config_base_dir.empty();
}

void refuse_access(listen_socket *sock) {
    if (sock->fd >= 0) send_response(sock, RESP_ERR, "%s\n", zyl_strerror(EACCES));
}

// Where a name led when it was checked; `checked` false when no check ran.
struct checked_name {
    bool checked = false;
    name_status status = NAME_FAILED;
    int err = 0;
    owned_fd fd;  // NAME_OK: the file
};

// 1 when the connection may use the file; 0 after refusing it.  Works on
// the name as received (after get_abs_path), before normalise_name, and
// resolves it as the write will (open_name); *out, if given, keeps what
// the check found, so that UPDATE reads the file it checked.
bool check_file_access(const std::string &file, listen_socket *sock, checked_name *out = nullptr) {
    if (!restricted(sock)) return true;
    checked_name local;
    checked_name &c = out != nullptr ? *out : local;
    c.checked = true;
    c.status = open_name(file, config_base_dir, &c.fd, &c.err);
    if (c.status != NAME_REFUSED && c.status != NAME_FAILED) return true;
    refuse_access(sock);
    return false;
}

// The same on the name's text alone, for commands that never reach the
// file itself (FORGET, FLUSH of a cached file): an entry made while its
// name led inside can still be flushed or forgotten after the name changed.
bool check_name_text(const std::string &file, listen_socket *sock) {
    if (!restricted(sock) || name_below_base(file, config_base_dir)) return true;
    refuse_access(sock);
    return false;
}

void replace_all(std::string &s, const std::string &from, const std::string &to) {
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
        s.replace(at, from.size(), to);
    }
}

// The value count from the first bytes of a file when they plainly hold a
// whole header: the cookies and a version read here, every data source's
// type a known keyword, and room in the file for the header and a row per
// archive.  False when the library must judge the file (and name its fault).
bool count_from_header(const char *name, long *count) {
    owned_fd f(::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!f) return false;
    alignas(8) char head[4096];
    ssize_t got;
    do {
        got = ::pread(f.get(), head, sizeof head, 0);
    } while (got < 0 && errno == EINTR);
    if (got < static_cast<ssize_t>(sizeof(stat_head_t))) return false;
    const auto have = static_cast<uint64_t>(got);
    stat_head_t sh;
    std::memcpy(&sh, head, sizeof sh);
    if (std::memcmp(sh.cookie, ZYL_COOKIE, sizeof ZYL_COOKIE) != 0 ||
        (std::memcmp(sh.version, "0003", 5) != 0 && std::memcmp(sh.version, "0004", 5) != 0) ||
        sh.float_cookie != ZYL_FLOAT_COOKIE) {
        return false;
    }
    const uint64_t d = sh.ds_count, r = sh.rra_count;
    if (d == 0 || r == 0 || d > (have - sizeof sh) / sizeof(ds_def_t)) return false;
    uint64_t total = sizeof(stat_head_t) + sizeof(live_head_t), dr = 0, least = 0;
    auto add = [&](uint64_t n, uint64_t size) {
        uint64_t p = 0;
        return !__builtin_mul_overflow(n, size, &p) && !__builtin_add_overflow(total, p, &total);
    };
    if (!add(d, sizeof(ds_def_t)) || !add(r, sizeof(rra_def_t)) || !add(d, sizeof(pdp_prep_t)) ||
        __builtin_mul_overflow(d, r, &dr) || !add(dr, sizeof(cdp_prep_t)) ||
        !add(r, sizeof(rra_ptr_t)) || __builtin_mul_overflow(dr, sizeof(zyl_value_t), &least) ||
        __builtin_add_overflow(total, least, &total)) {
        return false;
    }
    struct stat st;
    if (fstat(f.get(), &st) != 0 || static_cast<uint64_t>(st.st_size) < total) return false;
    long n = 0;
    for (uint64_t i = 0; i < d; ++i) {
        ds_def_t def;
        std::memcpy(&def, head + sizeof sh + i * sizeof def, sizeof def);
        if (std::memchr(def.type, '\0', sizeof def.type) == nullptr) return false;
        const int type = dst_conv(def.type);
        if (type < 0) return false;
        if (type != DST_COMPUTE) ++n;
    }
    *count = n;
    return true;
}

// Values per reading for the file fd refers to (its data sources but
// COMPUTE ones), -1 with the library's message (naming file) in *why if it
// cannot be read as a database.  One open and one pread for a sound file;
// the library opens any other to say what is wrong with it.
long read_value_count(const owned_fd &fd, const std::string &file, std::string *why) {
    const std::string name = descriptor_name(fd);
    long count = 0;
    if (count_from_header(name.c_str(), &count)) return count;
    zyl::open_db db;
    zyl_clear_error();
    if (!db.open(name.c_str(), ZYL_OPEN_READONLY)) {
        *why = zyl_get_error();
        replace_all(*why, name, file);
        return -1;
    }
    for (uint64_t i = 0; i < db.db().stat_head->ds_count; ++i) {
        if (dst_conv(db.db().ds_def[i].type) != DST_COMPUTE) ++count;
    }
    return count;
}

// Whether the real user may read and write the file fd (O_PATH) refers to,
// as access(2) tells; errno says why not.  Asked of the descriptor itself
// where the kernel can, sparing a walk through /proc.
bool may_read_write(const owned_fd &fd) {
    if (faccessat(fd.get(), "", R_OK | W_OK, AT_EMPTY_PATH) == 0) return true;
    // Kernels or filters without faccessat2 refuse the call itself.
    if (errno != EINVAL && errno != ENOSYS && errno != EPERM) return false;
    return access(descriptor_name(fd).c_str(), R_OK | W_OK) == 0;
}

// One values field of an UPDATE, read before cache_lock is taken.
struct update_field {
    char *text;                 // "time:value...", terminated
    long stamp = 0;             // its time
    bool has_time = false;      // a decimal time followed by ":"
    size_t got = 0;             // values after the time
    const char *bad = nullptr;  // the first empty value or one neither a number nor "U..."
    size_t bad_len = 0;
};

void read_update_field(update_field *f) {
    char *eptr;
    errno = 0;
    f->stamp = std::strtol(f->text, &eptr, 10);
    f->has_time = eptr != f->text && *eptr == ':' && errno != ERANGE;
    if (!f->has_time) return;
    for (const char *v = eptr + 1;;) {
        const char *end = v;
        while (*end != '\0' && *end != ':') ++end;
        const size_t len = static_cast<size_t>(end - v);
        if (f->bad == nullptr && (len == 0 || (v[0] != 'U' && !is_c_number({v, len})))) {
            f->bad = v;
            f->bad_len = len;
        }
        ++f->got;
        if (*end == '\0') break;
        v = end + 1;
    }
}

// Why the file will surely refuse the reading: another number of values
// than it takes, an empty value, or a value that is neither a number nor
// unknown ("U...").  Empty if it may take it.
std::string refusal_reason(const update_field &f, size_t value_count) {
    if (f.got != value_count) {
        return "expected " + std::to_string(value_count) + " data source readings (got " +
               std::to_string(f.got) + ") in '" + f.text + "'";
    }
    if (f.bad == nullptr) return std::string();
    if (f.bad_len == 0) return "empty value in '" + std::string(f.text) + "'";
    return "'" + std::string(f.bad, f.bad_len) + "' is neither a number nor U in '" + f.text + "'";
}

// Per-thread buffers of UPDATE, reused so that a request allocates nothing
// for them once they have grown.
struct update_buffers {
    std::string file;                        // the request's name (update_request::file)
    std::string raw;                         // the line after the command word, as received
    std::vector<update_field> fields;        // its values fields, read
    std::vector<std::string_view> accepted;  // fields taken (texts in the line)
    std::vector<std::string> refusals;       // reasons of the fields refused
    std::string line;                        // the journal entry when it is not `raw`
};

update_buffers &thread_update_buffers() {
    thread_local update_buffers buffers;
    return buffers;
}

// One UPDATE request as its line gives it, read before cache_lock is taken.
struct update_request {
    explicit update_request(update_buffers &b) : buf(b), file(b.file) {}

    update_buffers &buf;
    std::string &file;              // the name the daemon uses (get_abs_path, normalised)
    bool name_as_received = false;  // file is the name field as sent
    bool raw_is_whole = false;      // buf.raw holds the whole line (no NUL inside)
    checked_name checked;           // what the name led to, if it was checked
};

// What the fields of a request came to against its entry.
struct update_verdict {
    time_t last = 0;            // the newest time accepted (the entry's before, if none)
    std::string stop_message;   // the field that ended the request, if one did
    bool stale_replay = false;  // a replayed field older than the entry's newest
};

// Parse: the name, checked as received and normalised, and the fields.
// The handler's result when the request ends here (a usage error, a name
// refused), else nothing.
std::optional<int> parse_update(const command *cmd, listen_socket *sock, bool replaying,
                                char *buffer, size_t buffer_size, update_request *req) {
    update_buffers &buf = req->buf;
    // The rest of the line as received: the journal entry when the request
    // is taken whole.  A replayed line is in the journal already.
    if (!replaying) buf.raw.assign(buffer, strnlen(buffer, buffer_size));
    // A NUL inside the line splits fields as a blank does, but would end
    // the raw entry there: such a line is journaled from its fields.
    req->raw_is_whole = buf.raw.size() + 1 >= buffer_size;
    char *file_field;
    if (buffer_get_field(&buffer, &buffer_size, &file_field) != 0) return syntax_error(sock, cmd);
    if (sock != nullptr && sock->cache_hold != nullptr) {
        ++sock->updates_counted;  // added when the hold ends
    } else {
        lock_guard g(stats_lock);
        ++stats.updates_received;
    }
    assign_abs_path(file_field, &req->file);
    if (!check_file_access(req->file, sock, &req->checked)) return 0;
    if (!is_normal_name(req->file)) req->file = normalise_name(req->file);
    req->name_as_received = req->file == file_field;

    // The fields are read before the lock; only the comparisons with the
    // entry run under it.
    buf.fields.clear();
    while (buffer_size > 0) {
        char *value;
        if (buffer_get_field(&buffer, &buffer_size, &value) != 0) {
            log_msg(LOG_INFO, "handle_request_update: Error reading field.");
            break;
        }
        buf.fields.push_back(update_field{value});
        read_update_field(&buf.fields.back());
        if (!buf.fields.back().has_time) break;  // ends the request there
    }
    return std::nullopt;
}

// No lock held: a new entry for req's file, not inserted, after one look
// at the file on a descriptor that cannot block (the type, the access and
// the count all concern the file checked); or nothing, with the reply that
// says why the file cannot take values in *reply.
std::unique_ptr<cache_item> new_update_entry(update_request *req, listen_socket *sock, int *reply) {
    const std::string &file = req->file;
    checked_name &checked = req->checked;
    if (!checked.checked) {
        checked.status = open_name(file, std::string(), &checked.fd, &checked.err);
    }
    switch (checked.status) {
        case NAME_OK:
            break;
        case NAME_NOT_REGULAR:
            *reply = send_response(sock, RESP_ERR, "%s\n", not_regular_message(file).c_str());
            return nullptr;
        case NAME_MISSING:
            log_msg(LOG_NOTICE, "handle_request_update: stat (%s) failed.", file.c_str());
            *reply = send_response(sock, RESP_ERR, "No such file: %s\n", file.c_str());
            return nullptr;
        case NAME_REFUSED:
        case NAME_FAILED:
            log_msg(LOG_NOTICE, "handle_request_update: stat (%s) failed.", file.c_str());
            *reply = send_response(sock, RESP_ERR, "stat failed with error %i.\n",
                                   checked.err != 0 ? checked.err : EACCES);
            return nullptr;
    }
    if (!may_read_write(checked.fd)) {
        *reply = send_response(sock, RESP_ERR, "Cannot read/write %s: %s\n", file.c_str(),
                               zyl_strerror(errno));
        return nullptr;
    }
    std::string why;
    long value_count = read_value_count(checked.fd, file, &why);
    if (value_count < 0) {
        *reply = send_response(sock, RESP_ERR, "%s\n", why.c_str());
        return nullptr;
    }
    std::unique_ptr<cache_item> fresh;
    try {
        fresh.reset(cache_new_item(file));
    } catch (const std::bad_alloc &) {
        log_msg(LOG_ERR, "handle_request_update: malloc failed.");
        *reply = send_response(sock, RESP_ERR, "malloc failed.\n");
        return nullptr;
    }
    fresh->value_count = static_cast<size_t>(value_count);
    return fresh;
}

// Find or make the entry: under cache_lock, which is released while a new
// entry's file is read.  The handler's result when the file cannot take
// values, else nothing and the entry in *out.
std::optional<int> find_or_make_entry(update_request *req, listen_socket *sock, time_t now,
                                      unique_lock &lock, cache_item **out) {
    *out = cache_lookup(req->file);
    if (*out != nullptr) return std::nullopt;
    std::unique_ptr<cache_item> fresh;
    int reply = 0;
    {
        scoped_unlock unlocked(lock);
        fresh = new_update_entry(req, sock, &reply);
    }
    if (fresh == nullptr) return reply;
    *out = cache_lookup(req->file);
    if (*out == nullptr) {
        cache_insert(fresh.get(), now);
        *out = fresh.release();  // the tree owns it now
    }                            // else another connection made it meanwhile
    return std::nullopt;
}

// Accept, under cache_lock: judges each field against the entry, without
// changing it; the fields taken go to buf.accepted, the reasons of those
// refused to buf.refusals.
void accept_fields(update_request *req, const cache_item &ci, bool replaying,
                   update_verdict *verdict) {
    update_buffers &buf = req->buf;
    buf.accepted.clear();
    buf.refusals.clear();
    time_t last = ci.last_update_time;
    for (const update_field &f : buf.fields) {
        if (!f.has_time) {
            verdict->stop_message = std::string("Cannot find timestamp in '") + f.text + "'!";
            break;
        }
        if (f.stamp <= last) {
            if (replaying) {
                // A value journaled again after a journal failure: the
                // newer ones after it still count.
                verdict->stale_replay = true;
                continue;
            }
            verdict->stop_message = "illegal attempt to update using time " +
                                    std::to_string(f.stamp) + " when last update time is " +
                                    std::to_string(last) + " (minimum one second step)";
            break;
        }
        if (f.got != ci.value_count || f.bad != nullptr) {
            buf.refusals.push_back(refusal_reason(f, ci.value_count));
            continue;
        }
        last = f.stamp;
        buf.accepted.emplace_back(f.text);
    }
    verdict->last = last;
}

// Journal, under cache_lock: nothing is acknowledged that the journal
// cannot hold.  Checks that it can be written (after a failure, restating
// the pending values once it can again) and journals the accepted fields;
// a replayed line is in the journal already.  *period: the journal period
// the accepted values belong to.  False with the reason in *why when the
// journal cannot hold them.
bool journal_update(update_request *req, const update_verdict &verdict, bool replaying,
                    listen_socket *sock, uint64_t *period, std::string *why) {
    if (!replaying) {
        journal_state js = journal_ready(why);
        if (js == JOURNAL_RECOVERED && !journal_restate_all()) js = journal_ready(why);
        if (js == JOURNAL_FAILING) return false;
    }
    update_buffers &buf = req->buf;
    if (buf.accepted.empty()) return true;
    if (replaying) {
        *period = journal_current_period();  // a replayed file's period
        return true;
    }
    // Only the accepted values are journaled, so a replay accepts exactly
    // what this request accepted.
    std::string_view entry = buf.raw;
    if (!req->raw_is_whole || !req->name_as_received || !buf.refusals.empty() ||
        !verdict.stop_message.empty()) {
        buf.line.clear();
        append_escaped(buf.line, req->file);
        for (const auto &v : buf.accepted) {
            buf.line += ' ';
            append_escaped(buf.line, v);
        }
        entry = buf.line;
    }
    bool written = true;
    const uint64_t mark = journal_write("update", entry, period, &written);
    if (!written) {
        why->clear();
        (void)journal_ready(why);
        return false;
    }
    sock->journal_mark = mark;
    return true;
}

// Under cache_lock: the entry takes the accepted values, and is queued if
// its values are due.
void take_accepted(const update_request &req, const update_verdict &verdict, bool replaying,
                   uint64_t period, time_t now, cache_item *ci) {
    const auto &accepted = req.buf.accepted;
    if (!accepted.empty()) {
        ci->oldest_period = std::min(ci->oldest_period, period);
        ci->last_update_time = verdict.last;
        if (replaying) ci->replayed = true;  // the file may hold some of them already
        for (std::string_view v : accepted) ci->values.push_back(v);
    }
    if (now - ci->last_flush_time >= config_write_interval && !(ci->flags & CI_IN_QUEUE) &&
        ci->retry_at == 0 && !ci->values.empty()) {
        enqueue_cache_item(ci, ENQUEUE_TAIL);
    }
}

// Reply, no lock held: the refusals logged and counted, then one of four
// replies: the field that ended the request, the count taken, "No values
// updated.", or the refusals with the count taken.
int reply_update(const update_request &req, const update_verdict &verdict, bool replaying,
                 listen_socket *sock) {
    const auto &refusals = req.buf.refusals;
    if (!refusals.empty()) {
        for (const auto &r : refusals) {
            log_msg(LOG_NOTICE, "handle_request_update: %s: refused: %s", req.file.c_str(),
                    r.c_str());
        }
        lock_guard g(stats_lock);
        stats.values_refused += refusals.size();
    }
    if (!verdict.stop_message.empty()) {
        return send_response(sock, RESP_ERR, "%s\n", verdict.stop_message.c_str());
    }
    if (verdict.stale_replay) return -1;  // counted as a failure of the replay
    const int values_num = static_cast<int>(req.buf.accepted.size());
    if (refusals.empty()) {
        if (values_num > 0) {
            return send_response(sock, RESP_OK, "errors, enqueued %i value(s).\n", values_num);
        }
        return send_response(sock, RESP_ERR, "No values updated.\n");
    }
    if (values_num == 0 || (!replaying && sock->batch_start != 0)) {
        // A batch holds back one line per command: the first reason.
        return send_response(sock, RESP_ERR, "%s\n", refusals.front().c_str());
    }
    // One info line per refused reading: the status counts them.
    for (const auto &r : refusals) {
        if (add_response_info(sock, "%s\n", r.c_str()) != 0) return -1;
    }
    return send_response(sock, RESP_OK, "errors, enqueued %i value(s).\n", values_num);
}

// UPDATE: parse -> find or make the entry -> accept -> journal -> reply.
int handle_request_update(const command *cmd, listen_socket *sock, time_t now, char *buffer,
                          size_t buffer_size) {
    // A line of the journal being replayed rather than a connection's
    // request: it is not journaled again, and fields the entry has seen
    // already (restated after a journal failure) are passed over.
    const bool replaying = sock == nullptr;
    update_request req(thread_update_buffers());
    if (auto done = parse_update(cmd, sock, replaying, buffer, buffer_size, &req)) return *done;
    update_verdict verdict;
    std::string journal_failure;
    bool journaled;
    {
        // A connection's lines of one read share one hold of the lock.
        unique_lock local(cache_lock, std::defer_lock);
        unique_lock &lock =
            sock != nullptr && sock->cache_hold != nullptr ? *sock->cache_hold : local;
        if (!lock.owns_lock()) lock.lock();
        cache_item *ci;
        if (auto done = find_or_make_entry(&req, sock, now, lock, &ci)) return *done;
        // Once the final pass has run, an accepted value might never be written.
        if (state.load() == STATE_SHUTDOWN) return -1;
        accept_fields(&req, *ci, replaying, &verdict);
        uint64_t period = 0;
        journaled = journal_update(&req, verdict, replaying, sock, &period, &journal_failure);
        if (journaled) take_accepted(req, verdict, replaying, period, now, ci);
    }
    if (!journaled) return send_response(sock, RESP_ERR, "%s\n", journal_failure.c_str());
    // Inside a batch a line taken whole and without refusal has no reply.
    if (!replaying && sock->batch_start != 0 && req.buf.refusals.empty() &&
        verdict.stop_message.empty() && !req.buf.accepted.empty()) {
        return 0;
    }
    return reply_update(req, verdict, replaying, sock);
}

// Journal only, from older journals: the writer finished the values
// journaled before this line; the lines after it restate what was still
// pending.
int handle_request_wrote(const command *, listen_socket *, time_t now, char *buffer,
                         size_t buffer_size) {
    std::string file(buffer, buffer_size > 0 ? strnlen(buffer, buffer_size) : 0);
    lock_guard g(cache_lock);
    if (cache_item *ci = cache_lookup(file)) {
        wipe_ci_values(ci, now);
        remove_from_queue(ci);
        // The restated times may be older than the last value seen so far.
        ci->last_update_time = 0;
    }
    return 0;
}

// Journal only: "written FILE TIME", the entry's values up to TIME are
// done (written or refused by the file); the later ones still wait.
int handle_request_written(const command *, listen_socket *, time_t, char *buffer,
                           size_t buffer_size) {
    char *file_field, *time_field;
    if (buffer_get_field(&buffer, &buffer_size, &file_field) != 0 ||
        buffer_get_field(&buffer, &buffer_size, &time_field) != 0 || buffer_size != 0) {
        return -1;
    }
    char *end;
    errno = 0;
    const long long upto = std::strtoll(time_field, &end, 10);
    if (end == time_field || *end != '\0' || errno == ERANGE) return -1;
    const std::string file(file_field);
    lock_guard g(cache_lock);
    cache_item *ci = cache_lookup(file);
    if (ci == nullptr) return 0;
    ci->values.keep_if(
        [upto](std::string_view v) { return std::strtoll(v.data(), nullptr, 10) > upto; });
    if (ci->values.empty()) {
        remove_from_queue(ci);
        ci->oldest_period = UINT64_MAX;
    }
    return 0;
}

enum flush_result {
    FLUSH_DONE = 0,
    FLUSH_FAILED = EIO,
    FLUSH_NOT_CACHED = ENOENT,
    FLUSH_SHUTDOWN = ESHUTDOWN
};

// Waits until the values pending now (or being written now) are written.
// FLUSH_FAILED with the file's message in *why when that write refused a
// reading or failed (its values are then kept for a retry).
int flush_file(const std::string &file, std::string *why) {
    unique_lock lock(cache_lock);
    cache_item *ci = cache_lookup(file);
    if (ci == nullptr) return FLUSH_NOT_CACHED;
    const uint64_t serial = ci->serial;
    uint64_t target;
    if (!ci->values.empty()) {
        enqueue_cache_item(ci, ENQUEUE_HEAD);
        target = ci->writes_started + 1;
    } else if (ci->in_write) {
        target = ci->writes_started;
    } else if (!ci->last_error.empty()) {
        *why = ci->last_error;
        return FLUSH_FAILED;
    } else {
        return FLUSH_DONE;
    }
    for (;;) {
        ci = cache_lookup(file);
        // Forgotten (or forgotten and made anew): nothing of ours is left.
        if (ci == nullptr || ci->serial != serial) return FLUSH_DONE;
        if (ci->writes_done >= target) {
            if (ci->last_error.empty()) return FLUSH_DONE;
            *why = ci->last_error;
            return FLUSH_FAILED;
        }
        if (writers_running == 0) return FLUSH_SHUTDOWN;
        flushed_cond.wait_for(lock, std::chrono::seconds(1));
    }
}

int handle_request_flush(const command *cmd, listen_socket *sock, time_t, char *buffer,
                         size_t buffer_size) {
    char *file_field;
    if (buffer_get_field(&buffer, &buffer_size, &file_field) != 0) return syntax_error(sock, cmd);
    {
        lock_guard g(stats_lock);
        ++stats.flush_received;
    }
    const std::string received = get_abs_path(file_field);
    if (!check_name_text(received, sock)) return 0;
    std::string file = is_normal_name(received) ? received : normalise_name(received);
    // The replies before this one go out now, not after the wait.
    if (flush_output(sock) != 0) return -1;
    std::string why;
    int status = flush_file(file, &why);
    if (status == FLUSH_DONE) {
        return send_response(sock, RESP_OK, "Successfully flushed %s.\n", file.c_str());
    }
    if (status == FLUSH_FAILED) return send_response(sock, RESP_ERR, "%s\n", why.c_str());
    if (status == FLUSH_SHUTDOWN) {
        return send_response(sock, RESP_ERR, "Not flushed, zylcached is shutting down: %s.\n",
                             file.c_str());
    }
    // Not cached: the answer tells what the name leads to, so it is
    // checked as UPDATE checks it.
    checked_name checked;
    if (!check_file_access(received, sock, &checked)) return 0;
    if (!checked.checked) {
        checked.status = open_name(file, std::string(), &checked.fd, &checked.err);
    }
    if (checked.status == NAME_OK) {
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
    if (!is_normal_name(file)) file = normalise_name(file);
    unique_lock lock(cache_lock);
    cache_item *ci = cache_lookup(file);
    if (ci == nullptr) {
        lock.unlock();
        return send_response(sock, RESP_ERR, "%s\n", zyl_strerror(ENOENT));
    }
    for (const auto &v : ci->values) {
        if (add_response_info(sock, "%s\n", v.data()) != 0) return -1;
    }
    lock.unlock();
    return send_response(sock, RESP_OK, "updates pending\n");
}

int handle_request_forget(const command *cmd, listen_socket *sock, time_t, char *buffer,
                          size_t buffer_size) {
    char *file_field;
    if (buffer_get_field(&buffer, &buffer_size, &file_field) != 0) return syntax_error(sock, cmd);
    std::string file = get_abs_path(file_field);
    if (!check_name_text(file, sock)) return 0;
    if (!is_normal_name(file)) file = normalise_name(file);
    bool found;
    {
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
    // Beyond the first nine: what was refused or failed, and whether the
    // journal can be written (1: updates are refused until it can).
    add_response_info(sock, "ValuesRefused: %lu\n", ul(copy.values_refused));
    add_response_info(sock, "WritesRetried: %lu\n", ul(copy.writes_retried));
    add_response_info(sock, "JournalFailing: %d\n", journal_failing() ? 1 : 0);
    return send_response(sock, RESP_OK, "Statistics follow\n");
}

int handle_request_help(const command *, listen_socket *sock, time_t, char *buffer,
                        size_t buffer_size);

int batch_start(const command *, listen_socket *sock, time_t, char *, size_t) {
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

int handle_request_quit(const command *, listen_socket *, time_t, char *, size_t) { return -1; }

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
    {"WRITTEN", handle_request_written, CONTEXT_JOURNAL, nullptr, nullptr},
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

const command *find_command(const char *word) {
    // UPDATE, first in the table, is nearly every line: matched without
    // the locale-aware comparison.
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    const char *u = list_of_commands[0].cmd;
    size_t i = 0;
    while (u[i] != '\0' && upper(word[i]) == u[i]) ++i;
    if (u[i] == '\0' && word[i] == '\0') return &list_of_commands[0];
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

bool command_check_context(const listen_socket *sock, const command *cmd) {
    if (sock == nullptr) return (cmd->context & CONTEXT_JOURNAL) != 0;
    if (sock->batch_start != 0) return (cmd->context & CONTEXT_BATCH) != 0;
    return (cmd->context & CONTEXT_CONNECTION) != 0;
}

bool journal_update_unplaced(std::string line) {
    line.push_back('\0');
    char *buffer = line.data();
    size_t size = line.size();
    char *word, *file_field;
    if (buffer_get_field(&buffer, &size, &word) != 0 || strcasecmp(word, "update") != 0 ||
        buffer_get_field(&buffer, &size, &file_field) != 0) {
        return false;
    }
    std::string file = get_abs_path(file_field);
    if (!is_normal_name(file)) file = normalise_name(file);
    lock_guard g(cache_lock);
    return cache_lookup(file) == nullptr;
}

void release_cache_hold(listen_socket *sock) {
    if (sock == nullptr || sock->cache_hold == nullptr) return;
    if (sock->cache_hold->owns_lock()) sock->cache_hold->unlock();
    if (sock->updates_counted > 0) {
        lock_guard g(stats_lock);
        stats.updates_received += std::exchange(sock->updates_counted, 0);
    }
}

int handle_request(listen_socket *sock, time_t now, char *buffer, size_t buffer_size) {
    if (buffer_size == 0 || buffer[buffer_size - 1] != '\0') return -1;
    char *word;
    if (buffer_get_field(&buffer, &buffer_size, &word) != 0) {
        log_msg(LOG_INFO, "handle_request: Unable parse command.");
        return -1;
    }
    if (sock != nullptr && sock->batch_start != 0) ++sock->batch_cmd_num;
    const command *cmd = find_command(word);
    // Every other command runs as without a hold: it takes the locks it
    // needs, may wait, and sees the statistics up to date.
    if (cmd == nullptr || cmd->handler != handle_request_update) release_cache_hold(sock);
    if (cmd == nullptr) return send_response(sock, RESP_ERR, "Unknown command: %s\n", word);
    // UPDATE by its bit, without looking its name up again.
    const bool permitted = sock == nullptr || cmd != &list_of_commands[0]
                               ? socket_permission_check(sock, cmd->cmd)
                               : (sock->permissions & 1u) != 0;
    if (!permitted) {
        return send_response(sock, RESP_ERR, "Permission denied.\n");
    }
    if (!command_check_context(sock, cmd)) {
        return send_response(sock, RESP_ERR, "Can't use '%s' here.\n", word);
    }
    try {
        return cmd->handler(cmd, sock, now, buffer, buffer_size);
    } catch (const std::bad_alloc &) {
        log_msg(LOG_ERR, "handle_request: out of memory");
        return send_response(sock, RESP_ERR, "malloc failed.\n");
    }
}

}  // namespace zyl::daemon
