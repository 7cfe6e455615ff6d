// Power-cut tests of zylcached: clients load it with updates, batches and
// FLUSH while the daemon and its write processes run with the system-call
// recording (core/sys.h); at a random moment everything is killed, the
// data directory is rebuilt as a machine that lost power then would have
// it (support/power_cut.h: what completed syncs covered, plus a prefix of
// the rest), and a new daemon starts on it.  With --journal-sync every
// acknowledged value must be found in its file; without it, a cut that
// keeps nothing unsynced loses them, as the documentation says.  A failing
// trial prints its seed; ZYL_POWERCUT_SEED=<n> repeats it, and
// ZYL_POWERCUT_TRIALS=<count> runs more trials.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>

#include "core/sys.h"
#include "daemon/daemon_fixture.h"
#include "support/power_cut.h"
#include "zyl.h"

namespace zyl::test {
namespace {

constexpr time_t first_time = 1000000000;  // creation time of every test file
constexpr int rows = 60000;                // seconds an archive holds: longer than any trial
constexpr int file_count = 6;

// The live children of `daemon` (its write processes), for the cut.
std::vector<pid_t> children_of(pid_t daemon) { return live_children(daemon); }

struct reading {
    time_t t;
    long long x;
};

// Unique per file and second, exact as a double.
reading reading_at(int file_index, time_t t) {
    return {t, static_cast<long long>(t - first_time) * 10 + file_index};
}

std::string reading_text(const reading &r) {
    return std::to_string(r.t) + ":" + std::to_string(r.x);
}

struct file_ledger {
    std::string path;
    int index = 0;
    time_t next_t = first_time + 1;
    std::vector<reading> acknowledged;

    bool full() const { return next_t > first_time + rows - 20; }
    reading take() { return reading_at(index, next_t++); }
};

// One client thread: plain UPDATEs of one to five readings, BATCHes over
// its files, and now and then a FLUSH.  Only a reply that takes every
// reading acknowledges them.  Stops at `stop` or at the first request
// without a reply.
class load_client {
public:
    load_client(std::vector<file_ledger *> files, uint64_t seed)
        : files_(std::move(files)), rng_(seed) {}
    line_client &connection() { return c_; }
    const std::vector<std::string> &faults() const { return faults_; }
    size_t acknowledged() const { return acknowledged_.load(); }

    void run(const std::atomic<bool> &stop) {
        while (!stop.load()) {
            file_ledger &f = *files_[pick(files_.size())];
            if (f.full()) return;
            const int what = static_cast<int>(pick(100));
            const bool replied = what < 5 ? flush(f) : what < 20 ? batch(f) : update(f);
            if (!replied) return;
        }
    }

private:
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

    bool update(file_ledger &f) {
        std::vector<reading> rs;
        std::string req = "UPDATE " + f.path;
        for (size_t i = 0, n = 1 + pick(5); i < n && !f.full(); ++i) {
            rs.push_back(f.take());
            req += " " + reading_text(rs.back());
        }
        auto reply = c_.request(req);
        if (reply.empty()) return false;
        if (reply[0] == "0 errors, enqueued " + std::to_string(rs.size()) + " value(s).") {
            f.acknowledged.insert(f.acknowledged.end(), rs.begin(), rs.end());
            acknowledged_ += rs.size();
        } else {
            fault(req + " -> " + reply[0]);
        }
        return true;
    }

    bool batch(file_ledger &first) {
        std::string req = "BATCH\n";
        std::vector<std::pair<file_ledger *, std::vector<reading>>> lines;
        for (size_t i = 0, n = 2 + pick(7); i < n; ++i) {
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
        if (!c_.send(req)) return false;
        auto go = c_.read_reply();
        if (go.empty()) return false;
        auto done = c_.read_reply();
        if (done.empty()) return false;
        if (done[0] != "0 errors") {
            fault("batch -> " + done[0]);
            return true;
        }
        for (auto &[f, rs] : lines) {
            f->acknowledged.insert(f->acknowledged.end(), rs.begin(), rs.end());
            acknowledged_ += rs.size();
        }
        return true;
    }

    bool flush(file_ledger &f) {
        auto reply = c_.request("FLUSH " + f.path);
        if (reply.empty()) return false;
        if (reply[0] != "0 Successfully flushed " + f.path + "." &&
            reply[0] != "0 Nothing to flush: " + f.path + ".") {
            fault("FLUSH -> " + reply[0]);
        }
        return true;
    }

    void fault(const std::string &what) {
        if (faults_.size() < 8) faults_.push_back(what);
    }

    std::vector<file_ledger *> files_;
    std::mt19937_64 rng_;
    line_client c_;
    std::vector<std::string> faults_;
    std::atomic<size_t> acknowledged_{0};
};

// Readings of f.acknowledged that its file does not hold, the first few
// described, and their count.
size_t missing_readings(const file_ledger &f, std::vector<std::string> *first) {
    if (f.acknowledged.empty()) return 0;
    const std::map<time_t, double> stored = stored_values(f.path, first_time, f.next_t);
    size_t missing = 0;
    for (const auto &r : f.acknowledged) {
        auto it = stored.find(r.t);
        if (it != stored.end() && it->second == static_cast<double>(r.x)) continue;
        if (first->size() < 5) {
            first->push_back(f.path + " " + reading_text(r) + " holds " +
                             (it == stored.end() ? "nothing" : std::to_string(it->second)));
        }
        ++missing;
    }
    return missing;
}

enum class cut_at {
    random,   // any prefix of what was not synced
    nothing,  // nothing that was not synced
    all,      // everything: what a kill -9 leaves
};

struct trial_result {
    size_t acknowledged = 0;
    size_t missing = 0;
    size_t records = 0, cut = 0;
};

class DaemonPowerCut : public DaemonTest {
protected:
    std::string root() const { return path("data"); }

    std::string make_load_db(const std::string &name) {
        std::string file = root() + "/" + name;
        const std::string rra = "RRA:AVERAGE:0.5:1:" + std::to_string(rows);
        const char *defs[] = {"DS:x:GAUGE:100000:U:U", rra.c_str()};
        zyl_clear_error();
        EXPECT_EQ(zyl_create_r(file.c_str(), 1, first_time, 2, defs), 0) << zyl_get_error();
        return file;
    }

    // Starts the daemon with the recording on: the variables are set for
    // the fork only (this process read its own table long ago).
    bool start_recorded(const std::vector<std::string> &args) {
        setenv(record_log_env, log_path().c_str(), 1);
        setenv(record_root_env, root().c_str(), 1);
        const bool ok = start_daemon(args);
        unsetenv(record_log_env);
        unsetenv(record_root_env);
        return ok;
    }
    std::string log_path() const { return path("record.log"); }

    // The cut: the write processes stopped, then everything killed, so
    // that nothing reaches the log (or a client) afterwards.
    void cut_power() {
        const std::vector<pid_t> procs = children_of(daemon_.pid());
        for (pid_t p : procs) ::kill(p, SIGSTOP);
        daemon_.kill_now();
        for (pid_t p : procs) {
            ::kill(p, SIGKILL);
            ::kill(p, SIGCONT);
        }
        // Orphans now: reaped by init; wait until they are gone.
        wait_for([&] {
            return std::none_of(procs.begin(), procs.end(),
                                [](pid_t p) { return ::kill(p, 0) == 0 && !zombie(p); });
        });
    }
    static bool zombie(pid_t p) {
        std::string stat = read_file("/proc/" + std::to_string(p) + "/stat");
        size_t paren = stat.rfind(')');
        return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
    }

    // Writes every pending value and stops the daemon.
    void write_everything(const std::vector<file_ledger> &files, std::vector<std::string> *faults) {
        line_client c;
        if (!connect(c)) {
            faults->push_back("cannot connect to the restarted daemon");
            return;
        }
        const bool empty = wait_for(
            [&] {
                bool all = true;
                for (const auto &f : files) {
                    const std::string r = c.status_line("FLUSH " + f.path);
                    if (r != "0 Successfully flushed " + f.path + "." &&
                        r != "0 Nothing to flush: " + f.path + ".") {
                        all = false;
                    }
                }
                return all && c.status_line("QUEUE") == "0 in queue.";
            },
            30.0);
        if (!empty) faults->push_back("values could not be written after the restart");
        c.close();
        const int status = daemon_.stop();
        if (status != 0) faults->push_back("daemon exit status " + std::to_string(status));
    }

    trial_result run_trial(uint64_t seed, bool journal_sync, cut_at where) {
        SCOPED_TRACE("ZYL_POWERCUT_SEED=" + std::to_string(seed));
        std::mt19937_64 rng(seed);
        trial_result out;
        EXPECT_EQ(::mkdir(root().c_str(), 0755), 0);
        const std::string journal_dir = root() + "/journal";
        EXPECT_EQ(::mkdir(journal_dir.c_str(), 0755), 0);
        std::vector<file_ledger> files(file_count);
        for (int i = 0; i < file_count; ++i) {
            files[static_cast<size_t>(i)].index = i;
            files[static_cast<size_t>(i)].path = make_load_db("f" + std::to_string(i) + ".zyl");
        }
        const dir_state before = snapshot_dir(root());
        // Writes and rotations every second, so that cuts find journal
        // files being deleted and files being written.
        std::vector<std::string> args{"-j", journal_dir, "-w", "1", "-f", "1"};
        if (journal_sync) args.push_back("--journal-sync");
        if (!start_recorded(args)) {
            ADD_FAILURE() << daemon_.log();
            return out;
        }
        // Each file has one client: its ledger is that client's alone.
        load_client a({&files[0], &files[1]}, rng());
        load_client b({&files[2], &files[3]}, rng());
        load_client c({&files[4], &files[5]}, rng());
        load_client *clients[] = {&a, &b, &c};
        for (auto *cl : clients) EXPECT_TRUE(connect(cl->connection()));
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (auto *cl : clients) threads.emplace_back([cl, &stop] { cl->run(stop); });
        // The cut comes a random time after the first acknowledgement (a
        // loaded machine may take a while to give it).
        EXPECT_TRUE(wait_for(
            [&] {
                return std::any_of(std::begin(clients), std::end(clients),
                                   [](const load_client *cl) { return cl->acknowledged() > 0; });
            },
            30.0));
        const int cut_after_ms = std::uniform_int_distribution<int>(100, 1400)(rng);
        std::this_thread::sleep_for(std::chrono::milliseconds(cut_after_ms));
        cut_power();
        stop.store(true);
        for (auto &t : threads) t.join();
        std::vector<std::string> faults;
        for (auto *cl : clients) {
            for (const auto &f : cl->faults()) faults.push_back(f);
        }

        std::vector<power_record> log;
        std::string why;
        if (!read_power_log(log_path(), &log, &why)) {
            ADD_FAILURE() << "the recording is damaged: " << why;
            return out;
        }
        out.records = log.size();
        out.cut = where == cut_at::all ? log.size()
                  : where == cut_at::nothing
                      ? 0
                      : std::uniform_int_distribution<size_t>(0, log.size())(rng);
        write_dir(root(), state_after_cut(before, root(), log, out.cut));
        const std::string first_log = daemon_.log();
        if (!start_daemon(args)) {
            ADD_FAILURE() << "the daemon does not start after the cut:\n" << daemon_.log();
            return out;
        }
        write_everything(files, &faults);

        std::vector<std::string> first_missing;
        for (const auto &f : files) {
            out.acknowledged += f.acknowledged.size();
            out.missing += missing_readings(f, &first_missing);
        }
        std::printf(
            "power cut after %d ms (%s, cut at record %zu of %zu): %zu acknowledged, %zu "
            "missing\n",
            cut_after_ms, journal_sync ? "--journal-sync" : "no sync", out.cut, out.records,
            out.acknowledged, out.missing);
        EXPECT_GT(out.acknowledged, 0u);
        if (!faults.empty()) {
            std::string all;
            for (const auto &f : faults) all += "\n- " + f;
            ADD_FAILURE() << faults.size() << " faults:" << all << "\n" << daemon_.log();
        }
        if (journal_sync && out.missing > 0) {
            std::string m;
            for (const auto &f : first_missing) m += "\n  " + f;
            ADD_FAILURE() << out.missing << " of " << out.acknowledged
                          << " acknowledged values lost, first:" << m << "\nlog after the cut:\n"
                          << daemon_.log();
        }
        return out;
    }
};

uint64_t trial_seed(int trial) {
    if (const char *env = std::getenv("ZYL_POWERCUT_SEED")) return std::strtoull(env, nullptr, 0);
    return std::random_device{}() ^ (static_cast<uint64_t>(trial) << 32);
}

int powercut_trial_count() {
    const char *env = std::getenv("ZYL_POWERCUT_TRIALS");
    const long n = env != nullptr ? std::strtol(env, nullptr, 10) : 0;
    return n > 0 && n <= 1000000 ? static_cast<int>(n) : 40;
}

// With --journal-sync every acknowledged value survives any cut.  One
// trial in four keeps nothing that was not synced, the hardest case.
class DaemonPowerCutTrial : public DaemonPowerCut, public ::testing::WithParamInterface<int> {};

TEST_P(DaemonPowerCutTrial, WithJournalSyncNothingAcknowledgedIsLost) {
    const int trial = GetParam();
    run_trial(trial_seed(trial), true, trial % 4 == 0 ? cut_at::nothing : cut_at::random);
}

INSTANTIATE_TEST_SUITE_P(PowerCut, DaemonPowerCutTrial, ::testing::Range(0, powercut_trial_count()),
                         [](const ::testing::TestParamInfo<int> &info) {
                             char name[24];
                             std::snprintf(name, sizeof name, "trial_%02d", info.param);
                             return std::string(name);
                         });

// Without it the journal and the files reach the disk when the kernel
// writes them back: a cut before that loses what was acknowledged, while
// a cut after everything reached the disk (what a kill -9 leaves) loses
// nothing.  The first shows the simulator can fail a trial, the second
// that its rebuilt files are the real ones.
TEST_F(DaemonPowerCut, WithoutJournalSyncACutBeforeWriteBackLosesValues) {
    const trial_result r = run_trial(trial_seed(0), false, cut_at::nothing);
    EXPECT_GT(r.missing, 0u) << "a cut that keeps nothing unsynced lost nothing";
}

// A journal whose sync fails (a failing disk) must not let the daemon
// acknowledge what that sync should have covered: the connection closes
// without the reply, for every later update too.
TEST_F(DaemonPowerCut, AJournalThatCannotSyncAcknowledgesNothing) {
    ASSERT_EQ(::mkdir(root().c_str(), 0755), 0);
    const std::string journal_dir = root() + "/journal";
    ASSERT_EQ(::mkdir(journal_dir.c_str(), 0755), 0);
    const std::string file = make_load_db("f.zyl");
    setenv(record_fail_sync_env, "/journal/", 1);
    const bool started = start_recorded({"-j", journal_dir, "--journal-sync"});
    unsetenv(record_fail_sync_env);
    ASSERT_TRUE(started) << daemon_.log();

    line_client c;
    ASSERT_TRUE(connect(c));
    ASSERT_TRUE(c.send("UPDATE " + file + " " + std::to_string(first_time + 1) + ":1\n"));
    EXPECT_TRUE(c.closed_by_peer()) << "an update the journal could not sync was answered";

    // Each later attempt finds the journal writable and its sync failing again.
    line_client d;
    ASSERT_TRUE(connect(d));
    ASSERT_TRUE(d.send("UPDATE " + file + " " + std::to_string(first_time + 2) + ":2\n"));
    EXPECT_TRUE(d.closed_by_peer());
    EXPECT_NE(daemon_.log().find("JOURNALING FAILED"), std::string::npos) << daemon_.log();
}

TEST_F(DaemonPowerCut, WithoutJournalSyncACutAfterWriteBackLosesNothing) {
    const trial_result r = run_trial(trial_seed(1), false, cut_at::all);
    EXPECT_EQ(r.missing, 0u);
}

}  // namespace
}  // namespace zyl::test
