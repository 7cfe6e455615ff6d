// Throughput of zylcached: values accepted per second over UNIX sockets
// (one or eight pipelined connections, with and without batch mode), each
// beside a minimal line-discarding server fed the same bytes (the ceiling),
// and database files written per second by 1, 2, 4 and 8 writer threads.
// Then the figures of the line rate: lines per second at one value per line
// over 10,000 files in batch mode (one and eight connections), the cost of
// the first UPDATE of files the daemon has not seen, and the daemon's memory
// per pending value.  Runs the real daemon as a child process (ZYLCACHED in
// the environment names another binary, for side-by-side comparisons);
// build Release to measure.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "zyl.h"

namespace {

constexpr int files_per_connection = 100;
constexpr int values_per_line = 10;
constexpr int lines_per_round = 2000;  // one round: 20,000 values per connection

struct temp_dir {
    std::string path;
    temp_dir() {
        char tmpl[] = "/tmp/zylbench.XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~temp_dir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

int connect_unix(const std::string &path) {
    for (int i = 0; i < 2000; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) return fd;
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

// Sends `out` while reading replies until `want_lines` line feeds came back.
bool pump(int fd, const std::string &out, size_t want_lines, std::string *last_line = nullptr) {
    size_t sent = 0, lines = 0;
    std::string tail;
    char buf[65536];
    while (sent < out.size() || lines < want_lines) {
        pollfd p{fd, static_cast<short>(POLLIN | (sent < out.size() ? POLLOUT : 0)), 0};
        if (poll(&p, 1, 10000) <= 0) return false;
        if (p.revents & POLLIN) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) return false;
            for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
            if (last_line != nullptr) tail.append(buf, static_cast<size_t>(n));
        }
        if ((p.revents & POLLOUT) && sent < out.size()) {
            ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
    }
    if (last_line != nullptr) {
        if (!tail.empty() && tail.back() == '\n') tail.pop_back();
        *last_line = tail.substr(tail.rfind('\n') == std::string::npos ? 0 : tail.rfind('\n') + 1);
    }
    return true;
}

class daemon_child {
public:
    daemon_child(const std::string &dir, const std::vector<std::string> &extra)
        : sock_(dir + "/d.sock") {
        const char *bin = std::getenv("ZYLCACHED");
        std::vector<std::string> args{
            bin != nullptr ? bin : ZYLCACHED_PATH, "-g", "-p", dir + "/pid", "-l", "unix:" + sock_};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = fork();
        if (pid_ == 0) {
            int null = ::open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            std::vector<char *> a;
            for (auto &s : args) a.push_back(s.data());
            a.push_back(nullptr);
            execv(a[0], a.data());
            _exit(127);
        }
    }
    ~daemon_child() {
        ::kill(pid_, SIGUSR2);  // expedited: nothing left to write
        int st;
        waitpid(pid_, &st, 0);
    }
    const std::string &sock() const { return sock_; }
    pid_t pid() const { return pid_; }

private:
    std::string sock_;
    pid_t pid_ = -1;
};

// Reads lines and throws them away; answers "ok" to a line "SYNC".
class sink_server {
public:
    explicit sink_server(const std::string &path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        ::unlink(path.c_str());
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
            ::listen(fd_, 16) != 0) {
            std::perror("sink_server");
        }
        acceptor_ = std::thread([this] {
            for (;;) {
                int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                if (stop_) {
                    ::close(c);
                    return;
                }
                workers_.emplace_back([c] { serve(c); });
            }
        });
    }
    ~sink_server() {
        stop_ = true;
        ::close(connect_unix(path_));  // wakes accept
        acceptor_.join();
        for (auto &t : workers_) t.join();
        ::close(fd_);
        ::unlink(path_.c_str());
    }

private:
    static void serve(int c) {
        std::vector<char> buf(8192);
        size_t end = 0;
        for (;;) {
            ssize_t n = ::read(c, buf.data() + end, buf.size() - end);
            if (n <= 0) break;
            end += static_cast<size_t>(n);
            size_t pos = 0;
            while (auto *lf = static_cast<char *>(std::memchr(buf.data() + pos, '\n', end - pos))) {
                size_t len = static_cast<size_t>(lf - (buf.data() + pos));
                if (len == 4 && std::memcmp(buf.data() + pos, "SYNC", 4) == 0) {
                    (void)!::write(c, "ok\n", 3);
                }
                pos += len + 1;
            }
            std::memmove(buf.data(), buf.data() + pos, end - pos);
            end -= pos;
        }
        ::close(c);
    }
    std::string path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

std::vector<std::string> make_files(const std::string &dir, const std::string &prefix, int n) {
    std::vector<std::string> files;
    const char *defs[] = {"DS:x:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:100"};
    for (int i = 0; i < n; ++i) {
        files.push_back(dir + "/" + prefix + std::to_string(i) + ".zyl");
        if (zyl_create_r(files.back().c_str(), 1, 1000000000, 2, defs) != 0) {
            std::fprintf(stderr, "create: %s\n", zyl_get_error());
        }
    }
    return files;
}

// One round of requests for one connection: lines_per_round UPDATE lines
// of values_per_line values over its files, times growing from *clock.
std::string make_round(const std::vector<std::string> &files, long *clock, bool batch) {
    std::string out = batch ? "BATCH\n" : "";
    out.reserve(lines_per_round * 180);
    char v[64];
    for (int l = 0; l < lines_per_round; ++l) {
        const std::string &f = files[static_cast<size_t>(l) % files.size()];
        if (l % files.size() == 0 && l > 0) *clock += values_per_line;
        out += "UPDATE ";
        out += f;
        for (int k = 0; k < values_per_line; ++k) {
            int n = std::snprintf(v, sizeof v, " %ld:%d", *clock + k, k);
            out.append(v, static_cast<size_t>(n));
        }
        out += '\n';
    }
    *clock += values_per_line;
    if (batch) out += ".\n";
    return out;
}

// Arguments: connections, batch (0/1), ceiling (0: the daemon, 1: the sink).
void BM_values_accepted(benchmark::State &state) {
    const int connections = static_cast<int>(state.range(0));
    const bool batch = state.range(1) != 0;
    const bool ceiling = state.range(2) != 0;
    temp_dir dir;
    std::vector<std::vector<std::string>> files;
    for (int c = 0; c < connections; ++c) {
        files.push_back(make_files(dir.path, "c" + std::to_string(c) + "_", files_per_connection));
    }
    std::unique_ptr<daemon_child> daemon;
    std::unique_ptr<sink_server> sink;
    std::string sock = dir.path + "/d.sock";
    if (ceiling) {
        sink = std::make_unique<sink_server>(sock);
    } else {
        daemon = std::make_unique<daemon_child>(
            dir.path,
            std::vector<std::string>{"-j", dir.path + "/journal", "-w", "3600", "-f", "7200"});
    }
    std::vector<int> fds;
    for (int c = 0; c < connections; ++c) fds.push_back(connect_unix(sock));
    std::vector<long> clocks(static_cast<size_t>(connections), 1000000001);
    std::atomic<bool> failed{false};
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::string> rounds;
        for (int c = 0; c < connections; ++c)
            rounds.push_back(make_round(files[c], &clocks[c], batch));
        if (ceiling) {
            for (auto &r : rounds) r += "SYNC\n";
        }
        state.ResumeTiming();
        std::vector<std::thread> threads;
        for (int c = 0; c < connections; ++c) {
            threads.emplace_back([&, c] {
                size_t want = ceiling ? 1 : (batch ? 2 : lines_per_round);
                std::string last;
                if (!pump(fds[c], rounds[c], want, &last)) failed = true;
                if (!ceiling && last.rfind(batch ? "0 errors" : "0 errors, enqueued", 0) != 0)
                    failed = true;
            });
        }
        for (auto &t : threads) t.join();
        if (failed) {
            state.SkipWithError("a request failed");
            break;
        }
    }
    for (int fd : fds) ::close(fd);
    state.SetItemsProcessed(state.iterations() * connections * lines_per_round * values_per_line);
    state.SetBytesProcessed(state.iterations() * connections *
                            static_cast<int64_t>(lines_per_round) *
                            (30 + static_cast<int64_t>(files[0][0].size()) + values_per_line * 14));
}
BENCHMARK(BM_values_accepted)
    ->ArgNames({"connections", "batch", "ceiling"})
    ->Args({1, 0, 0})
    ->Args({1, 0, 1})
    ->Args({1, 1, 0})
    ->Args({1, 1, 1})
    ->Args({8, 0, 0})
    ->Args({8, 0, 1})
    ->Args({8, 1, 0})
    ->Args({8, 1, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

std::string stats_value(int fd, const std::string &key) {
    std::string out;
    std::string all;
    if (!::send(fd, "STATS\n", 6, MSG_NOSIGNAL)) return "";
    char buf[4096];
    size_t lines = 0;
    while (lines < 10) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return "";
        for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
        all.append(buf, static_cast<size_t>(n));
    }
    size_t p = all.find(key + ": ");
    if (p == std::string::npos) return "";
    return all.substr(p + key.size() + 2, all.find('\n', p) - p - key.size() - 2);
}

// The rounds of a files-written case on connection fd: 10 values for each
// file in one BATCH (not timed), then FLUSHALL and the wait until every
// value is written.  Closes fd.
void write_rounds(benchmark::State &state, int fd, const std::vector<std::string> &files) {
    long clock = 1000000001;
    uint64_t written = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string out = "BATCH\n";
        char v[64];
        for (const auto &f : files) {
            out += "UPDATE " + f;
            for (int k = 0; k < 10; ++k) {
                int n = std::snprintf(v, sizeof v, " %ld:%d", clock + k, k);
                out.append(v, static_cast<size_t>(n));
            }
            out += '\n';
        }
        out += ".\n";
        clock += 10;
        if (!pump(fd, out, 2)) {
            state.SkipWithError("updates failed");
            break;
        }
        written += static_cast<uint64_t>(files.size()) * 10;
        state.ResumeTiming();
        if (!pump(fd, "FLUSHALL\n", 1)) {
            state.SkipWithError("FLUSHALL failed");
            break;
        }
        while (std::strtoull(stats_value(fd, "DataSetsWritten").c_str(), nullptr, 10) < written) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(files.size()));
}

// Files written per second: 10,000 files with 10 values each, FLUSHALL,
// until every value is written.  Argument: writer threads.
void BM_files_written(benchmark::State &state) {
    const int files_n = 10000;
    temp_dir dir;
    auto files = make_files(dir.path, "w", files_n);
    daemon_child daemon(dir.path,
                        {"-t", std::to_string(state.range(0)), "-w", "3600", "-f", "7200"});
    int fd = connect_unix(daemon.sock());
    write_rounds(state, fd, files);
}
BENCHMARK(BM_files_written)
    ->ArgName("writers")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Sends `out` (one BATCH) on every connection at once; false unless each
// batch ended in "0 errors".
bool pump_batches(const std::vector<int> &fds, const std::vector<std::string> &outs) {
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (size_t c = 0; c < fds.size(); ++c) {
        threads.emplace_back([&, c] {
            std::string last;
            if (!pump(fds[c], outs[c], 2, &last) || last.rfind("0 errors", 0) != 0) failed = true;
        });
    }
    for (auto &t : threads) t.join();
    return !failed;
}

// A BATCH of one UPDATE line per file with `per_line` values each, times
// from *clock on.
std::string batch_over(const std::vector<std::string> &files, size_t from, size_t to, int per_line,
                       int lines_per_file, long *clock) {
    std::string out = "BATCH\n";
    out.reserve((to - from) * static_cast<size_t>(lines_per_file) *
                (files[from].size() + 16 + 14 * static_cast<size_t>(per_line)));
    char v[64];
    for (int l = 0; l < lines_per_file; ++l) {
        for (size_t i = from; i < to; ++i) {
            out += "UPDATE ";
            out += files[i];
            for (int k = 0; k < per_line; ++k) {
                int n = std::snprintf(v, sizeof v, " %ld:%d", *clock + k, k);
                out.append(v, static_cast<size_t>(n));
            }
            out += '\n';
        }
        *clock += per_line;
    }
    out += ".\n";
    return out;
}

// The line rate: 10,000 files split over the connections, one value per
// line, batched, each connection sending 20,000 lines a round (its files
// in turn) over entries that exist already.  Argument: connections.
void BM_line_rate(benchmark::State &state) {
    const int connections = static_cast<int>(state.range(0));
    const size_t files_n = 10000;
    const int lines_n = 20000;
    temp_dir dir;
    auto files = make_files(dir.path, "l", static_cast<int>(files_n));
    daemon_child daemon(dir.path, {"-j", dir.path + "/journal", "-w", "3600", "-f", "7200"});
    std::vector<int> fds;
    for (int c = 0; c < connections; ++c) fds.push_back(connect_unix(daemon.sock()));
    const size_t share = files_n / static_cast<size_t>(connections);
    long clock = 1000000001;
    auto round = [&] {
        std::vector<std::string> outs;
        const int per_file = std::max<int>(1, lines_n / static_cast<int>(share));
        for (int c = 0; c < connections; ++c) {
            long at = clock;
            outs.push_back(batch_over(files, share * static_cast<size_t>(c),
                                      share * static_cast<size_t>(c + 1), 1, per_file, &at));
            if (c + 1 == connections) clock = at;
        }
        return outs;
    };
    if (!pump_batches(fds, round())) state.SkipWithError("the first round failed");
    int64_t lines = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto outs = round();
        for (const auto &o : outs)
            lines += static_cast<int64_t>(std::count(o.begin(), o.end(), '\n')) - 2;
        state.ResumeTiming();
        if (!pump_batches(fds, outs)) {
            state.SkipWithError("a request failed");
            break;
        }
    }
    for (int fd : fds) ::close(fd);
    state.SetItemsProcessed(lines);
}
BENCHMARK(BM_line_rate)
    ->ArgName("connections")
    ->Arg(1)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The first UPDATE of each of 100,000 files the daemon has not seen (the
// issue's 1 M scaled by ten), one BATCH on one connection: the time per
// file is the counter us_per_new_file.
void BM_first_update(benchmark::State &state) {
    const int files_n = static_cast<int>(state.range(0));
    temp_dir dir;
    auto files = make_files(dir.path, "n", files_n);
    double per_file_us = 0;
    for (auto _ : state) {
        state.PauseTiming();
        long clock = 1000000001;
        std::string out = batch_over(files, 0, files.size(), 1, 1, &clock);
        daemon_child daemon(dir.path, {"-w", "3600", "-f", "7200"});
        std::vector<int> fds{connect_unix(daemon.sock())};
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        if (!pump_batches(fds, {out})) state.SkipWithError("a request failed");
        per_file_us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count() /
            files_n;
        state.PauseTiming();
        ::close(fds[0]);
        state.ResumeTiming();
    }
    state.counters["us_per_new_file"] = per_file_us;
}
BENCHMARK(BM_first_update)
    ->ArgName("files")
    ->Arg(100000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Resident memory of a process in bytes (VmRSS), 0 if unknown.
uint64_t rss_bytes(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return 0;
    char line[256];
    uint64_t kb = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, "VmRSS:", 6) == 0) kb = std::strtoull(line + 6, nullptr, 10);
    }
    std::fclose(f);
    return kb * 1024;
}

// Memory per pending value over 100,000 files: one line per file makes the
// entries, then ten lines per file add the values measured; the counter
// bytes_per_value is the growth of the daemon's RSS divided by them.
// Argument: values per line.
void BM_memory_per_value(benchmark::State &state) {
    const int per_line = static_cast<int>(state.range(0));
    const size_t files_n = 100000;
    const int lines_per_file = 10;
    temp_dir dir;
    auto files = make_files(dir.path, "m", static_cast<int>(files_n));
    double per_value = 0;
    for (auto _ : state) {
        daemon_child daemon(dir.path, {"-w", "3600", "-f", "7200"});
        std::vector<int> fds{connect_unix(daemon.sock())};
        long clock = 1000000001;
        if (!pump_batches(fds, {batch_over(files, 0, files_n, per_line, 1, &clock)})) {
            state.SkipWithError("making the entries failed");
            break;
        }
        std::string out = batch_over(files, 0, files_n, per_line, lines_per_file, &clock);
        const uint64_t before = rss_bytes(daemon.pid());
        if (!pump_batches(fds, {out})) {
            state.SkipWithError("a request failed");
            break;
        }
        const uint64_t after = rss_bytes(daemon.pid());
        per_value = static_cast<double>(after - before) /
                    (static_cast<double>(files_n) * lines_per_file * per_line);
        ::close(fds[0]);
    }
    state.counters["bytes_per_value"] = per_value;
}
BENCHMARK(BM_memory_per_value)
    ->ArgName("values_per_line")
    ->Arg(1)
    ->Arg(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// ---------------------------------------------------------------------------
// The cost of --journal-sync: values accepted per second at 1 and 8
// connections, batched and not, with and without the option, with the
// journal and the files on this machine's disk (ZYL_BENCH_DISK_DIR, by
// default /var/tmp) and on a tmpfs (/dev/shm).  With the option the
// daemon's log tells how many syncs it made: syncs per second and values
// per sync are reported beside the rate.

struct bench_dir {
    std::string path;
    explicit bench_dir(const char *base) {
        std::string tmpl = std::string(base) + "/zylbench.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) != nullptr) path = buf.data();
    }
    ~bench_dir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

// The daemon with its log kept, to read its sync count at the end.
class logged_daemon {
public:
    logged_daemon(const std::string &dir, const std::vector<std::string> &extra)
        : sock_(dir + "/d.sock"), log_(dir + "/daemon.log") {
        std::vector<std::string> args{ZYLCACHED_PATH, "-g", "-p",
                                      dir + "/pid",   "-l", "unix:" + sock_};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = fork();
        if (pid_ == 0) {
            int null = ::open("/dev/null", O_RDWR);
            int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(null, 0);
            dup2(log, 1);
            dup2(log, 2);
            std::vector<char *> a;
            for (auto &s : args) a.push_back(s.data());
            a.push_back(nullptr);
            execv(a[0], a.data());
            _exit(127);
        }
    }
    ~logged_daemon() { stop(); }
    // Stops it (keeping the journal: nothing is written) and returns the
    // syncs its log reports, 0 if none.
    unsigned long long stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGUSR2);
            int st;
            waitpid(pid_, &st, 0);
            pid_ = -1;
        }
        std::FILE *f = std::fopen(log_.c_str(), "r");
        if (f == nullptr) return 0;
        char line[512];
        unsigned long long syncs = 0, bytes = 0;
        while (std::fgets(line, sizeof line, f) != nullptr) {
            const char *p = std::strstr(line, "journal synced ");
            if (p != nullptr)
                std::sscanf(p, "journal synced %llu times, %llu bytes", &syncs, &bytes);
        }
        std::fclose(f);
        return syncs;
    }
    const std::string &sock() const { return sock_; }

private:
    std::string sock_, log_;
    pid_t pid_ = -1;
};

// Arguments: connections, batch (0/1), --journal-sync (0/1), tmpfs (0/1).
void BM_values_synced(benchmark::State &state) {
    const int connections = static_cast<int>(state.range(0));
    const bool batch = state.range(1) != 0;
    const bool sync = state.range(2) != 0;
    const char *disk = std::getenv("ZYL_BENCH_DISK_DIR");
    bench_dir dir(state.range(3) != 0 ? "/dev/shm" : disk != nullptr ? disk : "/var/tmp");
    if (dir.path.empty()) {
        state.SkipWithError("cannot make the directory");
        return;
    }
    std::vector<std::vector<std::string>> files;
    for (int c = 0; c < connections; ++c) {
        files.push_back(make_files(dir.path, "c" + std::to_string(c) + "_", files_per_connection));
    }
    std::vector<std::string> args{"-j", dir.path + "/journal", "-w", "3600", "-f", "7200"};
    if (sync) args.push_back("--journal-sync");
    logged_daemon daemon(dir.path, args);
    std::vector<int> fds;
    for (int c = 0; c < connections; ++c) fds.push_back(connect_unix(daemon.sock()));
    std::vector<long> clocks(static_cast<size_t>(connections), 1000000001);
    std::atomic<bool> failed{false};
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::string> rounds;
        for (int c = 0; c < connections; ++c)
            rounds.push_back(make_round(files[c], &clocks[c], batch));
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (int c = 0; c < connections; ++c) {
            threads.emplace_back([&, c] {
                std::string last;
                if (!pump(fds[c], rounds[c], batch ? 2 : lines_per_round, &last)) failed = true;
                if (last.rfind(batch ? "0 errors" : "0 errors, enqueued", 0) != 0) failed = true;
            });
        }
        for (auto &t : threads) t.join();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (failed) {
            state.SkipWithError("a request failed");
            break;
        }
    }
    for (int fd : fds) ::close(fd);
    const double values =
        static_cast<double>(state.iterations()) * connections * lines_per_round * values_per_line;
    state.SetItemsProcessed(static_cast<int64_t>(values));
    const double syncs = static_cast<double>(daemon.stop());
    if (sync && syncs > 0 && seconds > 0) {
        state.counters["syncs_per_s"] = syncs / seconds;
        state.counters["values_per_sync"] = values / syncs;
    }
}
BENCHMARK(BM_values_synced)
    ->ArgNames({"connections", "batch", "sync", "tmpfs"})
    ->ArgsProduct({{1, 8}, {0, 1}, {0, 1}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Files written per second with a journal on this machine's disk, with
// and without --journal-sync (each write process then syncs each file it
// wrote before it answers): 2,000 files of 10 values, FLUSHALL, until all
// are written.  Arguments: writer threads, --journal-sync (0/1).
void BM_files_written_synced(benchmark::State &state) {
    const int files_n = 2000;
    const char *disk = std::getenv("ZYL_BENCH_DISK_DIR");
    bench_dir dir(disk != nullptr ? disk : "/var/tmp");
    if (dir.path.empty()) {
        state.SkipWithError("cannot make the directory");
        return;
    }
    auto files = make_files(dir.path, "w", files_n);
    std::vector<std::string> args{
        "-t",  std::to_string(state.range(0)), "-j", dir.path + "/journal", "-w", "3600", "-f",
        "7200"};
    if (state.range(1) != 0) args.push_back("--journal-sync");
    logged_daemon daemon(dir.path, args);
    int fd = connect_unix(daemon.sock());
    write_rounds(state, fd, files);
}
BENCHMARK(BM_files_written_synced)
    ->ArgNames({"writers", "sync"})
    ->ArgsProduct({{1, 4}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
