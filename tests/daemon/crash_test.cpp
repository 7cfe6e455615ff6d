// Crash tests of zylcached: three clients load it with updates, FLUSH, FORGET
// and refused readings; it is killed with SIGKILL at a random moment (or its
// write processes are), and every acknowledged value must then be in its file.
// SIGTERM must end it while a write process is stopped, keeping what was not
// written.  A failing trial prints its seed; ZYL_CRASH_SEED=<n> repeats it.
#include <dirent.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>

#include "daemon/daemon_fixture.h"
#include "zyl.h"

namespace zyl::test {
namespace {

// The daemon's bound on a write process that does not answer.
constexpr bool daemon_has_write_timeout = true;
constexpr int write_timeout_seconds = 3;

std::vector<std::string> write_timeout_args(int seconds) {
    if (!daemon_has_write_timeout) return {};
    return {"--write-timeout", std::to_string(seconds)};
}

constexpr time_t first_time = 1000000000;  // creation time of every test file
constexpr int rows = 60000;                // seconds an archive holds: longer than any trial

// ---------------------------------------------------------------------------
// The daemon's write processes, found through /proc.

struct proc_entry {
    pid_t pid = -1;
    pid_t ppid = -1;
    char state = '?';
    unsigned long long start_time = 0;  // clock ticks after boot; tells a reused pid apart
    std::string comm;
};

bool read_proc_entry(pid_t pid, proc_entry *out) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    out->pid = pid;
    out->comm = stat.substr(open + 1, close - open - 1);
    // After the name: state, ppid, then fields 5 to 21; start time is field 22.
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field && fields.size() < 20) fields.push_back(field);
    if (fields.size() < 20) return false;
    out->state = fields[0][0];
    out->ppid = static_cast<pid_t>(std::stol(fields[1]));
    out->start_time = std::stoull(fields[19]);
    return true;
}

// The live children of `daemon` named "zylcached-write".
std::vector<proc_entry> write_processes_of(pid_t daemon) {
    std::vector<proc_entry> out;
    if (daemon <= 0) return out;
    DIR *dir = opendir("/proc");
    if (dir == nullptr) {
        ADD_FAILURE() << "opendir /proc: " << std::strerror(errno);
        return out;
    }
    while (struct dirent *ent = readdir(dir)) {
        char *end;
        long pid = std::strtol(ent->d_name, &end, 10);
        if (end == ent->d_name || *end != '\0') continue;
        proc_entry p;
        if (read_proc_entry(static_cast<pid_t>(pid), &p) && p.ppid == daemon &&
            p.comm == "zylcached-write" && p.state != 'Z') {
            out.push_back(p);
        }
    }
    closedir(dir);
    return out;
}

// Whether p still runs: same pid, same start time, not a zombie.
bool still_running(const proc_entry &p) {
    proc_entry now;
    return read_proc_entry(p.pid, &now) && now.start_time == p.start_time && now.state != 'Z';
}

// Write processes the test stopped, or that may outlive a killed daemon.
// Each is ended by its pid when the guard goes, so that no test leaves a
// stopped or stray process behind.
class write_process_guard {
public:
    write_process_guard() = default;
    write_process_guard(const write_process_guard &) = delete;
    write_process_guard &operator=(const write_process_guard &) = delete;
    ~write_process_guard() { end_all(); }

    void watch(const std::vector<proc_entry> &procs) {
        for (const auto &p : procs) {
            bool known = std::any_of(watched_.begin(), watched_.end(), [&](const proc_entry &w) {
                return w.pid == p.pid && w.start_time == p.start_time;
            });
            if (!known) watched_.push_back(p);
        }
    }
    // Those still running once `seconds` have passed (a write process ends
    // at the end of its request pipe, so they should all be gone).
    std::vector<proc_entry> lingering(double seconds) {
        std::vector<proc_entry> out;
        wait_for([&] { return std::none_of(watched_.begin(), watched_.end(), still_running); },
                 seconds);
        for (const auto &p : watched_) {
            proc_entry now;
            if (still_running(p) && read_proc_entry(p.pid, &now)) out.push_back(now);
        }
        return out;
    }
    void end_all() {
        for (const auto &p : watched_) {
            if (!still_running(p)) continue;
            ::kill(p.pid, SIGKILL);  // ends a stopped process too
            ::kill(p.pid, SIGCONT);
        }
        // Orphans are reaped by init; only wait until they stop running.
        wait_for([&] { return std::none_of(watched_.begin(), watched_.end(), still_running); },
                 10.0);
        watched_.clear();
    }

private:
    std::vector<proc_entry> watched_;
};

// Waits for the daemon's write processes, watches them with guard and
// stops them (SIGSTOP); the processes stopped, or none if that failed.
std::vector<proc_entry> stop_write_processes(pid_t daemon, write_process_guard &guard) {
    std::vector<proc_entry> procs;
    if (!wait_for([&] {
            procs = write_processes_of(daemon);
            return !procs.empty();
        })) {
        return {};
    }
    guard.watch(procs);
    for (const auto &p : procs) {
        if (::kill(p.pid, SIGSTOP) != 0) return {};
    }
    return procs;
}

// ---------------------------------------------------------------------------
// Test files and what was acknowledged for them.

struct reading {
    time_t t;
    long long x, y;  // the two data sources' values
};

// Unique per file and second, exact as doubles; y tells a swap of the two.
reading reading_at(int file_index, time_t t) {
    long long x = static_cast<long long>(t - first_time) * 10 + file_index;
    return {t, x, -x};
}

std::string reading_text(const reading &r) {
    return std::to_string(r.t) + ":" + std::to_string(r.x) + ":" + std::to_string(r.y);
}

// Readings the daemon can see are wrong when they arrive.
std::string bad_reading_text(int kind, const reading &r) {
    const std::string t = std::to_string(r.t), x = std::to_string(r.x), y = std::to_string(r.y);
    switch (kind % 6) {
        case 0:
            return t + ":" + x;  // one value for two data sources
        case 1:
            return t + ":" + x + ":" + y + ":7";  // three values
        case 2:
            return t + "::" + y;  // an empty value
        case 3:
            return t + ":" + x + ":";  // an empty last value
        case 4:
            return t + ":abc:" + y;  // not a number
        default:
            return t + ":" + x + "x:" + y;  // a number with a tail
    }
}

struct file_ledger {
    std::string path;
    int index = 0;
    time_t next_t = first_time + 1;  // time of the next reading; one per second
    std::vector<reading> to_find;    // acknowledged since the last acknowledged FORGET
    size_t acknowledged = 0;         // all values acknowledged for the file
    size_t forgotten = 0;            // acknowledged, then dropped by an acknowledged FORGET
    size_t uncertain = 0;            // acknowledged before a FORGET that got no reply
    size_t bad_sent = 0, bad_acknowledged = 0;

    bool full() const { return next_t > first_time + rows - 20; }
    reading take() { return reading_at(index, next_t++); }
    void acknowledge(const std::vector<reading> &rs) {
        to_find.insert(to_find.end(), rs.begin(), rs.end());
        acknowledged += rs.size();
    }
};

// What a client saw that the daemon must not do; filled by one thread.
struct client_log {
    std::vector<std::string> faults;
    size_t fault_count = 0;
    bool lost_reply = false;  // a request got no reply (the daemon was killed)
    std::string lost_request;

    void fault(const std::string &what) {
        if (faults.size() < 8) faults.push_back(what);
        ++fault_count;
    }
};

struct update_reply {
    bool parsed = false;
    long errors = -1, enqueued = -1;
};

update_reply parse_update_reply(const std::string &status) {
    update_reply r;
    long errors, enqueued;
    int end = 0;
    if (std::sscanf(status.c_str(), "%ld errors, enqueued %ld value(s).%n", &errors, &enqueued,
                    &end) == 2 &&
        static_cast<size_t>(end) == status.size()) {
        r.parsed = true;
        r.errors = errors;
        r.enqueued = enqueued;
    }
    return r;
}

std::string join(const std::vector<std::string> &lines) {
    std::string out;
    for (const auto &l : lines) out += (out.empty() ? "" : " | ") + l;
    return out;
}

enum class client_kind {
    updates_and_flushes,    // plain UPDATEs, several values, BATCH, FLUSH
    updates_and_forgets,    // plain UPDATEs and FORGET of its files
    readings_good_and_bad,  // UPDATEs with refused readings among good ones
};

// One client thread: its own connection, its own files, its own random
// sequence.  Stops at `stop`, at the first request without a reply, or when
// its files are full.
class load_client {
public:
    // flush_may_fail: a write may fail for a passing reason (a killed write
    // process), so a FLUSH may answer -1 while its values stay queued.
    load_client(client_kind kind, std::vector<file_ledger *> files, uint64_t seed,
                bool flush_may_fail)
        : kind_(kind), files_(std::move(files)), rng_(seed), flush_may_fail_(flush_may_fail) {}

    line_client &connection() { return c_; }
    const client_log &log() const { return log_; }
    // Since when a FLUSH waits for its reply, in steady-clock nanoseconds; 0: none.
    long long flush_waiting_since() const { return flush_since_.load(); }

    void run(const std::atomic<bool> &stop) {
        while (!stop.load()) {
            std::vector<file_ledger *> open;
            for (auto *f : files_) {
                if (!f->full()) open.push_back(f);
            }
            if (open.empty()) return;
            file_ledger &f = *open[pick(open.size())];
            bool replied = true;
            switch (kind_) {
                case client_kind::updates_and_flushes:
                    replied = step_flushes(f);
                    break;
                case client_kind::updates_and_forgets:
                    replied = step_forgets(f);
                    break;
                case client_kind::readings_good_and_bad:
                    replied = step_bad(f);
                    break;
            }
            if (!replied) return;
        }
    }

private:
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
    bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

    bool lost(const std::string &request) {
        log_.lost_reply = true;
        log_.lost_request = request;
        return false;
    }

    // UPDATE of good readings only: anything but "0 errors, enqueued N" is a fault.
    bool plain_update(file_ledger &f, size_t count) {
        std::vector<reading> rs;
        std::string req = "UPDATE " + f.path;
        for (size_t i = 0; i < count && !f.full(); ++i) {
            rs.push_back(f.take());
            req += " " + reading_text(rs.back());
        }
        auto reply = c_.request(req);
        if (reply.empty()) return lost(req);
        if (reply[0] == "0 errors, enqueued " + std::to_string(rs.size()) + " value(s).") {
            f.acknowledge(rs);
        } else {
            log_.fault("good readings not accepted: " + req + " -> " + join(reply));
        }
        return true;
    }

    bool step_flushes(file_ledger &f) {
        if (chance(10)) {
            const std::string req = "FLUSH " + f.path;
            flush_since_.store(clock_type::now().time_since_epoch().count());
            auto reply = c_.request(req);
            flush_since_.store(0);
            if (reply.empty()) return lost(req);
            if (reply[0] != "0 Successfully flushed " + f.path + "." &&
                reply[0] != "0 Nothing to flush: " + f.path + "." &&
                !(flush_may_fail_ && reply[0].rfind("-1 ", 0) == 0)) {
                log_.fault(req + " -> " + join(reply));
            }
            return true;
        }
        if (chance(15)) return batch(f);
        return plain_update(f, 1 + pick(5));
    }

    // A batch of UPDATE lines over the client's files; a line without an
    // error line after "." is acknowledged.
    bool batch(file_ledger &first) {
        std::string req = "BATCH\n";
        std::vector<std::pair<file_ledger *, std::vector<reading>>> lines;
        const size_t n = 2 + pick(7);
        for (size_t i = 0; i < n; ++i) {
            file_ledger *f = i == 0 ? &first : files_[pick(files_.size())];
            if (f->full()) continue;
            std::vector<reading> rs;
            std::string line = "UPDATE " + f->path;
            for (size_t k = 1 + pick(3); k > 0 && !f->full(); --k) {
                rs.push_back(f->take());
                line += " " + reading_text(rs.back());
            }
            req += line + "\n";
            lines.emplace_back(f, std::move(rs));
        }
        req += ".\n";
        if (!c_.send(req)) return lost(req);
        auto go = c_.read_reply();
        if (go.empty()) return lost(req);
        if (go[0] != "0 Go ahead.  End with dot '.' on its own line.") {
            log_.fault("BATCH -> " + join(go));
            return true;
        }
        auto done = c_.read_reply();
        if (done.empty()) return lost(req);
        std::vector<bool> failed(lines.size() + 1, false);
        for (size_t i = 1; i < done.size(); ++i) {
            size_t number = std::strtoul(done[i].c_str(), nullptr, 10);
            if (number >= 1 && number <= lines.size()) failed[number - 1] = true;
            log_.fault("batch line of good readings refused: " + done[i]);
        }
        if (done[0] != std::to_string(done.size() - 1) + " errors") {
            log_.fault("end of batch -> " + join(done));
            return true;
        }
        for (size_t i = 0; i < lines.size(); ++i) {
            if (!failed[i]) lines[i].first->acknowledge(lines[i].second);
        }
        return true;
    }

    bool step_forgets(file_ledger &f) {
        if (chance(5)) {
            const std::string req = "FORGET " + f.path;
            auto reply = c_.request(req);
            if (reply.empty()) {
                // It may have reached the journal: what came before is uncertain.
                f.uncertain += f.to_find.size();
                f.to_find.clear();
                return lost(req);
            }
            if (reply[0] == "0 Gone!") {
                f.forgotten += f.to_find.size();
                f.to_find.clear();
            } else if (reply[0] != "-1 " + std::string(std::strerror(ENOENT))) {
                // ENOENT: nothing cached, so nothing pending was dropped.
                log_.fault(req + " -> " + join(reply));
            }
            return true;
        }
        return plain_update(f, 1 + pick(3));
    }

    // A request of good readings with refused ones among them.  The reply
    // acknowledges the good ones only when it counts every refused one among
    // its errors; a bad reading must never be acknowledged.
    bool step_bad(file_ledger &f) {
        if (chance(50)) return plain_update(f, 1 + pick(3));
        std::vector<reading> good;
        size_t bad = 0;
        std::string req = "UPDATE " + f.path;
        const bool alone = chance(50);  // one bad reading, or good, bad, good
        const size_t fields = alone ? 1 : 3;
        for (size_t i = 0; i < fields && !f.full(); ++i) {
            reading r = f.take();
            if (alone || i == 1) {
                req += " " + bad_reading_text(static_cast<int>(pick(6)), r);
                ++bad;
            } else {
                req += " " + reading_text(r);
                good.push_back(r);
            }
        }
        f.bad_sent += bad;
        auto reply = c_.request(req);
        if (reply.empty()) return lost(req);
        if (reply[0].rfind("-1 ", 0) == 0) return true;  // refused as a whole: nothing promised
        update_reply u = parse_update_reply(reply[0]);
        if (!u.parsed) {
            log_.fault("unexpected reply: " + req + " -> " + join(reply));
        } else if (u.errors == static_cast<long>(bad) &&
                   u.enqueued == static_cast<long>(good.size())) {
            f.acknowledge(good);
        } else if (u.errors == 0 && u.enqueued == static_cast<long>(good.size() + bad)) {
            // The daemon promised the bad reading too; the good ones stand.
            f.bad_acknowledged += bad;
            if (f.bad_acknowledged == bad) {
                log_.fault("bad reading acknowledged: " + req + " -> " + join(reply));
            }
            f.acknowledge(good);
        } else {
            log_.fault("reply does not count the refused reading: " + req + " -> " + join(reply));
        }
        return true;
    }

    client_kind kind_;
    std::vector<file_ledger *> files_;
    std::mt19937_64 rng_;
    bool flush_may_fail_;
    line_client c_;
    client_log log_;
    std::atomic<long long> flush_since_{0};
};

// ---------------------------------------------------------------------------
// Reading the files back.

struct series {
    int rc = -1;
    std::string error;
    time_t start = 0, end = 0;
    unsigned long step = 0, ds_count = 0;
    std::vector<double> data;
};

series fetch_average(const std::string &file, time_t from, time_t to) {
    std::vector<std::string> args{
        "fetch", file, "AVERAGE", "-r", "1", "-s", std::to_string(from), "-e", std::to_string(to)};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    series s;
    char **names = nullptr;
    zyl_value_t *data = nullptr;
    zyl_clear_error();
    s.rc = zyl_fetch(static_cast<int>(argv.size()), argv.data(), &s.start, &s.end, &s.step,
                     &s.ds_count, &names, &data);
    s.error = zyl_get_error();
    if (s.rc != 0) return s;
    for (unsigned long i = 0; i < s.ds_count; ++i) std::free(names[i]);
    std::free(names);
    const unsigned long n = s.step == 0 ? 0 : static_cast<unsigned long>(s.end - s.start) / s.step;
    s.data.assign(data, data + n * s.ds_count);
    std::free(data);
    return s;
}

struct found_count {
    size_t found = 0;
    std::vector<std::string> missing;  // the first few, with what the row holds
    size_t missing_count = 0;
};

// Counts the readings of f.to_find that the file holds: each is the row
// ending at its time (GAUGE readings at whole seconds, single-step rows).
found_count find_readings(const file_ledger &f) {
    found_count out;
    if (f.to_find.empty()) return out;
    series s = fetch_average(f.path, first_time, f.next_t);
    if (s.rc != 0 || s.step != 1 || s.ds_count != 2) {
        out.missing_count = f.to_find.size();
        out.missing.push_back("fetch failed: " + s.error);
        return out;
    }
    for (const auto &r : f.to_find) {
        const long row = static_cast<long>(r.t - s.start) - 1;
        bool ok = false;
        std::string got = "outside the fetched range";
        if (row >= 0 && static_cast<size_t>(row) * 2 + 1 < s.data.size()) {
            double x = s.data[static_cast<size_t>(row) * 2];
            double y = s.data[static_cast<size_t>(row) * 2 + 1];
            ok = x == static_cast<double>(r.x) && y == static_cast<double>(r.y);
            char buf[96];
            std::snprintf(buf, sizeof buf, "%.17g:%.17g", x, y);
            got = buf;
        }
        if (ok) {
            ++out.found;
        } else {
            if (out.missing.size() < 5) out.missing.push_back(reading_text(r) + " holds " + got);
            ++out.missing_count;
        }
    }
    return out;
}

// The log lines that tell why values went missing.
std::string notable_log_lines(const std::string &log) {
    static const char *const keys[] = {"failed",        "write process", "JOURNAL", "Malformed",
                                       "Replayed",      "FATAL",         "ERROR",   "Sanitizer",
                                       "runtime error", "caught",        "undo",    "undid"};
    std::istringstream in(log);
    std::string line, out;
    int n = 0;
    while (std::getline(in, line) && n < 40) {
        for (const char *k : keys) {
            if (line.find(k) != std::string::npos) {
                out += line + "\n";
                ++n;
                break;
            }
        }
    }
    return out;
}

class DaemonCrash : public DaemonTest {
protected:
    // Two GAUGE data sources, one reading per second, gaps of any length
    // still known, and a row for every second a trial can reach.
    std::string make_load_db(const std::string &name) {
        std::string file = path(name);
        const std::string rra = "RRA:AVERAGE:0.5:1:" + std::to_string(rows);
        const char *defs[] = {"DS:x:GAUGE:100000:U:U", "DS:y:GAUGE:100000:U:U", rra.c_str()};
        zyl_clear_error();
        EXPECT_EQ(zyl_create_r(file.c_str(), 1, first_time, 3, defs), 0) << zyl_get_error();
        return file;
    }

    // Writes every pending value: FLUSHALL, FLUSH of each file, until the
    // queue and every file's pending list are empty.  A write refused for a
    // passing reason (the lock of a write process left by the killed daemon)
    // may fail a FLUSH and is retried; the last FLUSHes must succeed.
    // Faults go to `faults`.
    void write_everything(const std::vector<file_ledger> &files, std::vector<std::string> *faults) {
        line_client c;
        if (!connect(c)) {
            faults->push_back("cannot connect to the daemon");
            return;
        }
        auto flush_each = [&](bool must_succeed) {
            for (const auto &f : files) {
                std::string reply = c.status_line("FLUSH " + f.path);
                if (reply == "<no reply>" ||
                    (must_succeed && reply != "0 Successfully flushed " + f.path + "." &&
                     reply != "0 Nothing to flush: " + f.path + ".")) {
                    faults->push_back("FLUSH " + f.path + " -> " + reply);
                    return false;
                }
            }
            return true;
        };
        if (c.status_line("FLUSHALL") != "0 Started flush.") {
            faults->push_back("FLUSHALL refused");
            return;
        }
        if (!flush_each(false)) return;
        std::string left;
        bool empty = wait_for(
            [&] {
                left.clear();
                auto queue = c.request("QUEUE");
                if (queue.empty()) {
                    left = "QUEUE: no reply";
                    return false;
                }
                if (queue[0] != "0 in queue.") left += join(queue) + "; ";
                for (const auto &f : files) {
                    auto pending = c.request("PENDING " + f.path);
                    if (!pending.empty() && pending[0] != "0 updates pending" &&
                        pending[0] != "-1 " + std::string(std::strerror(ENOENT))) {
                        left += f.path + ": " + pending[0] + "; ";
                    }
                }
                if (left.empty()) return true;
                c.status_line("FLUSHALL");  // values a failed write put back
                return false;
            },
            20.0);
        if (!empty) faults->push_back("values still pending: " + left);
        // Waits for writes still running.
        flush_each(true);
    }
};

// ---------------------------------------------------------------------------
// Every acknowledged value survives a SIGKILL of the daemon (trials 1 to
// 19 of every 20) or of its write processes (trial 0 of every 20).

class DaemonCrashTrial : public DaemonCrash, public ::testing::WithParamInterface<int> {};

// ZYL_CRASH_SEED=<n> repeats one trial's seed; ZYL_CRASH_SEED_BASE=<n>
// gives trial i the seed n + i, so that parallel runs of many trials
// (ZYL_CRASH_TRIALS=<count>, 20 by default) each have seeds of their own
// and every one can be repeated.
uint64_t trial_seed(int trial) {
    if (const char *env = std::getenv("ZYL_CRASH_SEED")) return std::strtoull(env, nullptr, 0);
    if (const char *env = std::getenv("ZYL_CRASH_SEED_BASE")) {
        return std::strtoull(env, nullptr, 0) + static_cast<uint64_t>(trial);
    }
    return std::random_device{}() ^ (static_cast<uint64_t>(trial) << 32);
}

int crash_trial_count() {
    const char *env = std::getenv("ZYL_CRASH_TRIALS");
    const long n = env != nullptr ? std::strtol(env, nullptr, 10) : 0;
    return n > 0 && n <= 1000000 ? static_cast<int>(n) : 20;
}

TEST_P(DaemonCrashTrial, AcknowledgedValuesAreFound) {
    const int trial = GetParam();
    // One trial in 20 kills the write processes, the others the daemon.
    const bool kill_write_processes = trial % 20 == 0;
    const uint64_t seed = trial_seed(trial);
    SCOPED_TRACE("ZYL_CRASH_SEED=" + std::to_string(seed));
    std::mt19937_64 rng(seed);

    std::vector<file_ledger> files(6);
    for (int i = 0; i < 6; ++i) {
        files[static_cast<size_t>(i)].index = i;
        files[static_cast<size_t>(i)].path = make_load_db("f" + std::to_string(i) + ".zyl");
    }
    std::vector<std::string> args{"-j", journal(), "-w", "1", "-f", "1"};
    for (auto &a : write_timeout_args(write_timeout_seconds)) args.push_back(a);
    ASSERT_TRUE(start_daemon(args)) << daemon_.log();

    load_client flusher(client_kind::updates_and_flushes, {&files[0], &files[1]}, rng(),
                        kill_write_processes);
    load_client forgetter(client_kind::updates_and_forgets, {&files[2], &files[3]}, rng(),
                          kill_write_processes);
    load_client bad(client_kind::readings_good_and_bad, {&files[4], &files[5]}, rng(),
                    kill_write_processes);
    load_client *clients[] = {&flusher, &forgetter, &bad};
    for (auto *c : clients) ASSERT_TRUE(connect(c->connection()));

    write_process_guard guard;
    std::vector<std::string> faults;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const auto load_start = clock_type::now();
    for (auto *c : clients) threads.emplace_back([c, &stop] { c->run(stop); });
    const int kill_after_ms = std::uniform_int_distribution<int>(100, 1600)(rng);
    std::this_thread::sleep_until(load_start + std::chrono::milliseconds(kill_after_ms));

    if (kill_write_processes) {
        // Stopped first, so that the kill finds jobs handed to them rather
        // than idle processes: a FLUSH that waits on stopped write processes
        // has its job, or one before it, in one of them.
        auto procs = write_processes_of(daemon_.pid());
        guard.watch(procs);
        for (const auto &p : procs) ::kill(p.pid, SIGSTOP);
        bool job_in_flight = wait_for(
            [&] {
                long long since = flusher.flush_waiting_since();
                return since != 0 &&
                       clock_type::now().time_since_epoch().count() - since >
                           std::chrono::nanoseconds(std::chrono::milliseconds(50)).count();
            },
            3.0);
        for (const auto &p : procs) ::kill(p.pid, SIGKILL);
        std::printf("killed %zu write processes%s\n", procs.size(),
                    job_in_flight ? " with a FLUSH waiting on them" : "");
        if (procs.empty()) faults.push_back("no write process to kill");
        // The load goes on through the replacements.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    } else {
        if (!daemon_.running()) faults.push_back("the daemon ended before it was killed");
        guard.watch(write_processes_of(daemon_.pid()));
        daemon_.kill_now();
    }
    stop.store(true);
    for (auto &t : threads) t.join();

    for (auto *c : clients) {
        const client_log &log = c->log();
        for (const auto &f : log.faults) faults.push_back(f);
        if (log.fault_count > log.faults.size()) {
            faults.push_back(std::to_string(log.fault_count - log.faults.size()) +
                             " more faults of this client");
        }
        if (kill_write_processes && log.lost_reply) {
            faults.push_back("no reply while the daemon ran: " + log.lost_request);
        }
    }
    if (!kill_write_processes) {
        ASSERT_TRUE(start_daemon(args)) << daemon_.log();
    }
    write_everything(files, &faults);
    guard.watch(write_processes_of(daemon_.pid()));
    EXPECT_EQ(daemon_.stop(), 0) << notable_log_lines(daemon_.log());

    size_t acknowledged = 0, forgotten = 0, uncertain = 0, to_find = 0, found = 0;
    size_t bad_sent = 0, bad_acknowledged = 0;
    for (const auto &f : files) {
        found_count fc = find_readings(f);
        acknowledged += f.acknowledged;
        forgotten += f.forgotten;
        uncertain += f.uncertain;
        to_find += f.to_find.size();
        found += fc.found;
        bad_sent += f.bad_sent;
        bad_acknowledged += f.bad_acknowledged;
        if (fc.missing_count > 0) {
            std::string first;
            for (const auto &m : fc.missing) first += "\n  " + m;
            // What the file and the daemon's log say of it, to tell a value
            // never written from one written and lost.
            std::string about =
                "\n  the file's last update: " + std::to_string(zyl_last_r(f.path.c_str())) +
                "; the log of both daemons on it:";
            std::istringstream log_lines(daemon_.log());
            int shown = 0;
            for (std::string line; std::getline(log_lines, line) && shown < 20;) {
                if (line.find(f.path) == std::string::npos) continue;
                about += "\n    " + line;
                ++shown;
            }
            faults.push_back(f.path + ": " + std::to_string(fc.missing_count) + " of " +
                             std::to_string(f.to_find.size()) +
                             " acknowledged values not found, first:" + first + about);
        }
    }
    if (bad_acknowledged > 0) {
        faults.push_back(std::to_string(bad_acknowledged) + " of " + std::to_string(bad_sent) +
                         " bad readings were acknowledged");
    }
    for (const auto &p : guard.lingering(10.0)) {
        faults.push_back("write process " + std::to_string(p.pid) + " still runs (state " +
                         std::string(1, p.state) + ") after its daemon ended");
    }
    guard.end_all();

    std::printf(
        "crash trial %d (%s after %d ms): acknowledged %zu, found %zu of %zu to find "
        "(%zu forgotten, %zu uncertain); bad readings %zu, acknowledged %zu\n",
        trial, kill_write_processes ? "write processes killed" : "daemon killed", kill_after_ms,
        acknowledged, found, to_find, forgotten, uncertain, bad_sent, bad_acknowledged);
    RecordProperty("acknowledged", static_cast<int>(acknowledged));
    RecordProperty("found", static_cast<int>(found));
    EXPECT_GT(acknowledged, 0u);
    if (!faults.empty()) {
        std::string all;
        for (const auto &f : faults) all += "\n- " + f;
        ADD_FAILURE() << faults.size() << " faults:" << all << "\ndaemon log:\n"
                      << notable_log_lines(daemon_.log());
    }
}

INSTANTIATE_TEST_SUITE_P(Kill9, DaemonCrashTrial, ::testing::Range(0, crash_trial_count()),
                         [](const ::testing::TestParamInfo<int> &info) {
                             char name[24];
                             std::snprintf(name, sizeof name, "trial_%02d", info.param);
                             return std::string(name);
                         });

// ---------------------------------------------------------------------------
// A finished write's journal line on disk without the values still waiting.

// Regression: the line that ends a write reached the disk without the
// values that arrived during the write (they were restated only after it,
// in a second step); a kill -9 then lost them.  The write is held by a
// stopped write process while new values arrive, and the journal buffer is
// filled by a batch (no reply, so nothing is written out) to one byte
// below the size at which the next entry, the write's own, writes it out.
struct split_case {
    const char *name;
    bool forget;  // FORGET the file while its write runs
};

void PrintTo(const split_case &c, std::ostream *os) { *os << c.name; }

class JournalSplit : public DaemonCrash, public ::testing::WithParamInterface<split_case> {};

TEST_P(JournalSplit, ValuesWaitingWhenAWriteEndsSurviveKill9) {
    const bool forget = GetParam().forget;
    file_ledger f;
    f.path = make_load_db("f.zyl");
    file_ledger g;
    g.index = 1;
    g.path = make_load_db("g.zyl");
    // One writer, and nothing written or rotated but what the test asks.
    std::vector<std::string> args{"-j", journal(), "-t", "1", "-w", "3600", "-f", "3600"};
    for (auto &a : write_timeout_args(60)) args.push_back(a);
    ASSERT_TRUE(start_daemon(args)) << daemon_.log();
    line_client c;
    ASSERT_TRUE(connect(c));
    auto update = [&](file_ledger &file, int count) {
        std::vector<reading> rs;
        std::string req = "UPDATE " + file.path;
        for (int i = 0; i < count; ++i) {
            rs.push_back(file.take());
            req += " " + reading_text(rs.back());
        }
        EXPECT_EQ(c.status_line(req), "0 errors, enqueued " + std::to_string(count) + " value(s).");
        return rs;
    };
    auto stat_value = [&](const std::string &key) -> long long {
        for (const auto &l : c.request("STATS")) {
            if (l.rfind(key + ": ", 0) == 0) return std::stoll(l.substr(key.size() + 2));
        }
        return -1;
    };

    const std::vector<reading> first = update(f, 5);
    write_process_guard guard;
    const std::vector<proc_entry> procs = stop_write_processes(daemon_.pid(), guard);
    ASSERT_FALSE(procs.empty());
    EXPECT_EQ(c.status_line("FLUSHALL"), "0 Started flush.");
    ASSERT_TRUE(wait_for([&] {
        return c.status_line("QUEUE") == "0 in queue." &&
               c.status_line("PENDING " + f.path) == "0 updates pending";
    })) << daemon_.log();
    if (forget) {
        EXPECT_EQ(c.status_line("FORGET " + f.path), "0 Gone!");
    }
    const std::vector<reading> later = update(f, 15);
    const long long before = stat_value("JournalBytes");

    // Journal lines "update G values\n" adding up to one byte below 64 KiB:
    // lines of about 3000 bytes, then one of a single reading whose first
    // value is padded with zeros to fill the rest exactly.
    const size_t target = 65536 - 1;
    const std::string head = "update " + g.path;
    std::string batch;
    size_t filled = 0;
    auto add_line = [&](const std::string &line) {
        filled += line.size() + 1;
        batch += "UPDATE" + line.substr(std::strlen("update")) + "\n";
    };
    while (target - filled > 4000) {
        std::string line = head;
        while (line.size() < 3000) line += " " + reading_text(g.take());
        add_line(line);
    }
    std::string last = reading_text(g.take());
    const size_t want = target - filled - head.size() - 2;  // its length
    ASSERT_GE(want, last.size());
    last.insert(last.find(':') + 1, want - last.size(), '0');
    add_line(head + " " + last);
    ASSERT_EQ(filled, target);
    // The lines go after the reply to BATCH: the reply's write-out would
    // take the lines read with it.
    line_client b;
    ASSERT_TRUE(connect(b));
    EXPECT_EQ(b.status_line("BATCH"), "0 Go ahead.  End with dot '.' on its own line.");
    ASSERT_TRUE(b.send(batch));
    ASSERT_TRUE(wait_for([&] {
        return stat_value("JournalBytes") - before == static_cast<long long>(filled);
    })) << "the batch was not journaled as planned";

    // The write ends; once it is counted, its journal line (if any) is in.
    for (const auto &p : procs) ASSERT_EQ(::kill(p.pid, SIGCONT), 0);
    ASSERT_TRUE(wait_for([&] { return stat_value("UpdatesWritten") >= 1; })) << daemon_.log();
    if (!forget) {
        // The write's own line took the buffer to the disk.
        size_t on_disk = 0;
        for (auto &n : list_dir(journal())) {
            if (n.rfind("zyl.journal", 0) == 0) on_disk += read_file(journal() + "/" + n).size();
        }
        EXPECT_GT(on_disk, filled);
    }
    guard.watch(write_processes_of(daemon_.pid()));
    daemon_.kill_now();

    ASSERT_TRUE(start_daemon(args)) << daemon_.log();
    ASSERT_TRUE(connect(c));
    EXPECT_EQ(c.status_line("FLUSH " + f.path), "0 Successfully flushed " + f.path + ".")
        << daemon_.log();
    guard.watch(write_processes_of(daemon_.pid()));
    EXPECT_EQ(daemon_.stop(), 0) << daemon_.log();
    f.to_find = first;
    f.to_find.insert(f.to_find.end(), later.begin(), later.end());
    found_count fc = find_readings(f);
    std::string missing;
    for (const auto &m : fc.missing) missing += "\n  " + m;
    EXPECT_EQ(fc.found, f.to_find.size()) << fc.missing_count << " missing, first:" << missing;
}

INSTANTIATE_TEST_SUITE_P(Journal, JournalSplit,
                         ::testing::Values(split_case{"forget_during_the_write", true},
                                           split_case{"values_during_the_write", false}),
                         [](const ::testing::TestParamInfo<split_case> &info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Shutdown.

// Regression: a writer waited without a bound on a write process that did
// not answer, so SIGTERM never ended the daemon.
TEST_F(DaemonCrash, SigtermEndsWhileAWriteProcessIsStopped) {
    file_ledger f;
    f.path = make_load_db("a.zyl");
    const int timeout = 2;
    std::vector<std::string> args{"-j", journal(), "-t", "1", "-w", "3600", "-f", "7200"};
    for (auto &a : write_timeout_args(timeout)) args.push_back(a);
    ASSERT_TRUE(start_daemon(args)) << daemon_.log();
    line_client c;
    ASSERT_TRUE(connect(c));
    // A first write, so that a write process exists.
    std::vector<reading> written{f.take()};
    EXPECT_EQ(c.status_line("UPDATE " + f.path + " " + reading_text(written[0])),
              "0 errors, enqueued 1 value(s).");
    EXPECT_EQ(c.status_line("FLUSH " + f.path), "0 Successfully flushed " + f.path + ".");
    write_process_guard guard;
    const std::vector<proc_entry> procs = stop_write_processes(daemon_.pid(), guard);
    ASSERT_FALSE(procs.empty());

    std::vector<reading> unwritten;
    std::string req = "UPDATE " + f.path;
    for (int i = 0; i < 10; ++i) {
        unwritten.push_back(f.take());
        req += " " + reading_text(unwritten.back());
    }
    EXPECT_EQ(c.status_line(req), "0 errors, enqueued 10 value(s).");
    EXPECT_EQ(c.status_line("FLUSHALL"), "0 Started flush.");
    // The writer has taken the job (and handed it to the stopped process).
    ASSERT_TRUE(wait_for([&] {
        return c.status_line("QUEUE") == "0 in queue." &&
               c.status_line("PENDING " + f.path) == "0 updates pending";
    })) << daemon_.log();
    c.close();

    ASSERT_EQ(::kill(daemon_.pid(), SIGTERM), 0);
    EXPECT_EQ(daemon_.wait_exit(timeout + 15.0), 0) << "SIGTERM did not end the daemon\n"
                                                    << notable_log_lines(daemon_.log());
    // A process the daemon left stopped must not wake up and write later.
    guard.end_all();

    // The values not written are in the journal: the next daemon writes them.
    ASSERT_TRUE(start_daemon(args)) << daemon_.log();
    ASSERT_TRUE(connect(c));
    EXPECT_EQ(c.status_line("FLUSH " + f.path).rfind("0 ", 0), 0u) << daemon_.log();
    guard.watch(write_processes_of(daemon_.pid()));
    EXPECT_EQ(daemon_.stop(), 0) << daemon_.log();
    f.to_find = written;
    f.to_find.insert(f.to_find.end(), unwritten.begin(), unwritten.end());
    found_count fc = find_readings(f);
    std::string missing;
    for (const auto &m : fc.missing) missing += "\n  " + m;
    EXPECT_EQ(fc.found, f.to_find.size()) << "missing:" << missing << "\n"
                                          << notable_log_lines(daemon_.log());
}

}  // namespace
}  // namespace zyl::test
