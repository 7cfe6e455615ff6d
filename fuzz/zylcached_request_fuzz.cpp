// libFuzzer target for zylcached's request lines.  The daemon's own units
// run in this process without threads: a base directory with -B in a
// private scratch directory (a few databases, links that stay inside, lead
// out of it or nowhere, a FIFO, a directory), a journal beside it, and no
// writer, so a FLUSH answers at once and no database is ever written.
//
// Each input is the byte stream of one connection, every occurrence of
// "$BASE" replaced by the base directory (clients send absolute names).
// Its lines go through handle_request as the connection thread splits them;
// then the journal those requests wrote is replayed into an empty cache,
// which must leave every file with exactly the values pending that the
// connection left; then the input's own lines are replayed as journal lines
// (UPDATE only of names inside the scratch directory, since a replay
// checks no name).  Besides the sanitizers and the daemon's assertions it
// checks the reply format: one status line per request with as many info
// lines as it counts, every line within the reply buffer.
// It also traps on an entry a connection made for a name that resolves
// outside the base directory.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "daemon/daemon.h"
#include "scratch_dir.h"
#include "zyl.h"

namespace d = zyl::daemon;

namespace {

std::string root;        // the private scratch directory
std::string base;        // root/base, canonical
int peer[2] = {-1, -1};  // the connection's socket pair; nothing is ever sent

const std::string *shown_reply = nullptr;  // printed with a failure

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "zylcached_request_fuzz: %s\n", what.c_str());
    if (shown_reply != nullptr) std::fprintf(stderr, "reply:\n%s\n", shown_reply->c_str());
    zyl::fuzz::remove_scratch();  // a trap skips the exit handlers
    __builtin_trap();
}

void check(bool ok, const char *what) {
    if (!ok) fail(what);
}

void make_db(const std::string &file, std::vector<const char *> defs) {
    zyl_clear_error();
    if (zyl_create_r(file.c_str(), 300, 1700000000, static_cast<int>(defs.size()), defs.data()) !=
        0) {
        fail("cannot create " + file + ": " + zyl_get_error());
    }
}

void make_tree() {
    const std::string outside = root + "/outside";
    for (const auto &dir : {base, base + "/sub", base + "/dir", outside, root + "/journal"}) {
        if (::mkdir(dir.c_str(), 0700) != 0) fail("cannot make " + dir);
    }
    make_db(base + "/a.zyl", {"DS:a:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10"});
    make_db(base + "/b.zyl", {"DS:x:COUNTER:600:U:U", "DS:y:GAUGE:600:0:100", "DS:z:COMPUTE:x,y,+",
                              "RRA:LAST:0.5:1:10"});
    make_db(base + "/sub/c.zyl", {"DS:c:DERIVE:600:U:U", "RRA:MAX:0.5:1:10"});
    make_db(base + "/sp ace.zyl", {"DS:s:GAUGE:600:U:U", "RRA:MIN:0.5:1:10"});
    make_db(outside + "/o.zyl", {"DS:o:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10"});
    const int fd = ::open((base + "/text.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    check(fd >= 0 && ::write(fd, "not a database\n", 15) == 15 && ::close(fd) == 0,
          "cannot write text.txt");
    check(::mkfifo((base + "/fifo").c_str(), 0600) == 0, "cannot make the FIFO");
    const std::pair<std::string, std::string> links[] = {
        {"sub", "in"},    {base + "/sub", "abs"},      {"../outside", "out"}, {outside, "absout"},
        {"loop", "loop"}, {"nothere.zyl", "dangling"}, {"a.zyl", "alias.zyl"}};
    for (const auto &[target, name] : links) {
        if (::symlink(target.c_str(), (base + "/" + name).c_str()) != 0)
            fail("cannot link " + name);
    }
    check(::link((outside + "/o.zyl").c_str(), (base + "/hard.zyl").c_str()) == 0,
          "cannot make the hard link");
}

// The time of the last journal rotation: two rotations in one microsecond
// would name their files alike.
struct timeval last_rotation {};

void rotate_journal() {
    struct timeval now;
    do {
        gettimeofday(&now, nullptr);
    } while (now.tv_sec == last_rotation.tv_sec && now.tv_usec == last_rotation.tv_usec);
    d::journal_rotate(UINT64_MAX);
    last_rotation = now;
}

// The journal file being written: the newest, as names sort by time.
std::string current_journal() {
    std::string newest;
    DIR *dir = opendir(d::journal_dir.c_str());
    check(dir != nullptr, "cannot list the journal directory");
    while (struct dirent *e = readdir(dir)) {
        if (std::strncmp(e->d_name, "zyl.journal.", 12) == 0 && newest < e->d_name)
            newest = e->d_name;
    }
    closedir(dir);
    check(!newest.empty(), "no journal file");
    return d::journal_dir + "/" + newest;
}

std::string read_file(const std::string &name) {
    std::string out;
    check(zyl::fuzz::read_whole_file(name, &out), "cannot read the journal");
    return out;
}

void reset_cache() {
    d::cache_destroy();
    check(d::cache_init(), "cannot make the cache tree");
    check(d::cache_queue_head == nullptr && d::cache_queue_tail == nullptr,
          "the queue outlived its entries");
}

using pending_map = std::map<std::string, std::vector<std::string>>;

gboolean collect(gpointer, gpointer value, gpointer data) {
    const auto *ci = static_cast<const d::cache_item *>(value);
    if (!ci->values.empty()) (*static_cast<pending_map *>(data))[ci->file] = ci->values;
    return FALSE;
}

pending_map pending() {
    pending_map m;
    g_tree_foreach(d::cache_tree.get(), collect, &m);
    return m;
}

gboolean check_below_base(gpointer, gpointer value, gpointer) {
    const auto *ci = static_cast<const d::cache_item *>(value);
    char real[PATH_MAX];
    if (realpath(ci->file.c_str(), real) != nullptr &&
        !(std::strncmp(real, base.c_str(), base.size()) == 0 && real[base.size()] == '/')) {
        fail("a connection made an entry for " + ci->file + ", which leads to " + real);
    }
    return FALSE;
}

// One reply at the start of text: a status line, and as many info lines as
// a status of 0 or more counts.  Its length, or 0 when text holds none.
size_t reply_length(const std::string &text) {
    if (text.empty()) return 0;
    shown_reply = &text;
    size_t pos = 0;
    long status = 0;
    for (size_t lines = 0;; ++lines) {
        const size_t lf = text.find('\n', pos);
        check(lf != std::string::npos, "a reply line lacks its line feed");
        check(lf - pos + 1 <= d::reply_line_size - 1, "a reply line is longer than its buffer");
        if (lines == 0) {
            char *end;
            status = std::strtol(text.c_str(), &end, 10);
            check(end != text.c_str() && *end == ' ' && status >= -1,
                  "a status line does not begin with a status");
        }
        pos = lf + 1;
        if (lines >= static_cast<size_t>(status < 0 ? 0 : status)) {
            shown_reply = nullptr;
            return pos;
        }
        check(pos < text.size(), "a reply has fewer info lines than its status counts");
    }
}

// Applies one request line as the connection thread does.  False when the
// connection closes.
bool connection_line(d::listen_socket &sock, char *line, size_t len) {
    const bool in_batch = sock.batch_start != 0;
    const size_t held = sock.write_buf.size();
    const time_t now = in_batch ? sock.batch_start : std::time(nullptr);
    const int rc = d::handle_request(&sock, now, line, len + 1);
    check(rc == 0 || rc == -1, "a request returned neither 0 nor -1");
    const size_t n = reply_length(sock.out_buf);
    check(n == sock.out_buf.size(), "a request had more than one reply");
    if (rc == 0 && (!in_batch || sock.batch_start == 0)) check(n > 0, "a request had no reply");
    if (sock.batch_start != 0) {
        // Held back: at most one line per command, numbered with it.
        check(n == 0 || !in_batch, "a command in a batch replied at once");
        if (sock.write_buf.size() > held) {
            const std::string line_held = sock.write_buf.substr(held);
            check(std::strtol(line_held.c_str(), nullptr, 10) == sock.batch_cmd_num &&
                      line_held.find('\n') == line_held.size() - 1 &&
                      line_held.size() <= d::reply_line_size - 1,
                  "a held-back line is not one line with its command's number");
        }
    } else if (rc == 0) {
        check(sock.write_buf.empty(), "info lines were left for the next reply");
    }
    d::journal_sync(sock.journal_mark);
    sock.out_buf.clear();
    return rc == 0;
}

// Splits a field as the daemon does, for the name check of the replay.
bool split_field(const char *&p, const char *end, std::string &field) {
    field.clear();
    if (p == end) return false;
    while (p < end) {
        char c = *p++;
        if (c == '\0' || c == ' ') return true;
        if (c == '\\') {
            if (p == end || *p == '\0') return false;
            c = *p++;
        }
        field += c;
    }
    return true;
}

// Whether name (after the base directory is put before a relative one,
// and ".", ".." and repeated slashes are resolved in the text) stays in the
// scratch directory, where no link leads out.
bool inside_root(std::string name) {
    if (name.empty() || name[0] != '/') name = base + "/" + name;
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= name.size()) {
        size_t slash = name.find('/', pos);
        if (slash == std::string::npos) slash = name.size();
        const std::string part = name.substr(pos, slash - pos);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        pos = slash + 1;
    }
    std::string out;
    for (const auto &part : parts) out += "/" + part;
    return out.compare(0, root.size() + 1, root + "/") == 0;
}

// A raw input line replayed as a journal line: UPDATE reads the file it
// names, so only names inside the scratch directory are replayed.
void replay_line(std::string line) {
    const char *p = line.data();
    const char *end = p + line.size();
    std::string word, name;
    if (!split_field(p, end, word)) return;
    if (strcasecmp(word.c_str(), "update") == 0 && split_field(p, end, name) && !inside_root(name))
        return;
    line += '\0';
    const int rc = d::handle_request(nullptr, std::time(nullptr), line.data(), line.size());
    check(rc == 0 || rc == -1, "a replayed line returned neither 0 nor -1");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    root = zyl::fuzz::make_scratch_dir("zylcached-fuzz");
    check(!root.empty(), "cannot make the scratch directory");
    base = root + "/base";
    make_tree();

    // As zylcached -b BASE -B -j JOURNAL runs, without its threads; the
    // working directory stays, for libFuzzer's relative names: with a base
    // directory every name the daemon uses is absolute.
    d::config_base_dir = base;
    d::config_write_base_only = true;
    d::journal_dir = root + "/journal";
    d::daemon_uid = getuid();
    d::config_write_jitter = 0;
    check(d::cache_init(), "cannot make the cache tree");
    d::journal_init();
    check(d::journal_active(), "the journal cannot be written");
    check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, peer) == 0, "no socket pair");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string input(reinterpret_cast<const char *>(data), size);
    for (size_t at = 0; (at = input.find("$BASE", at)) != std::string::npos; at += base.size())
        input.replace(at, 5, base);

    reset_cache();
    rotate_journal();

    // The connection: complete lines in order, a carriage return before the
    // line feed dropped; a line that cannot fit the read buffer, or a
    // request that closes the connection, ends it.
    d::listen_socket sock;
    sock.fd = peer[0];
    sock.permissions = (1u << d::command_count()) - 1;
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < input.size();) {
        const size_t lf = input.find('\n', pos);
        if (lf == std::string::npos || lf - pos + 1 > d::read_buffer_size) break;
        std::string line = input.substr(pos, lf - pos);
        pos = lf + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        line += '\0';
        if (!connection_line(sock, line.data(), line.size() - 1)) break;
    }
    g_tree_foreach(d::cache_tree.get(), check_below_base, nullptr);

    // The journal of those requests, replayed as at start-up.
    const pending_map acknowledged = pending();
    check(d::journal_write_now(), "the journal cannot be written");
    const std::string journal = read_file(current_journal());
    reset_cache();
    for (size_t pos = 0; pos < journal.size();) {
        const size_t lf = journal.find('\n', pos);
        check(lf != std::string::npos, "a journal entry lacks its line feed");
        std::string entry = journal.substr(pos, lf - pos + 1);
        pos = lf + 1;
        entry.back() = '\0';
        check(entry.size() <= 2 * d::read_buffer_size, "a journal entry is too long to replay");
        d::handle_request(nullptr, std::time(nullptr), entry.data(), entry.size());
    }
    const pending_map replayed = pending();
    if (replayed != acknowledged) {
        std::string what = "the journal replays other values than were acknowledged:";
        for (const auto *m : {&acknowledged, &replayed}) {
            what += m == &acknowledged ? "\n  acknowledged:" : "\n  replayed:";
            for (const auto &[file, values] : *m) {
                what += "\n    " + file + ":";
                for (const auto &v : values) what += " '" + v + "'";
            }
        }
        fail(what);
    }

    for (const auto &line : lines) replay_line(line);
    return 0;
}
