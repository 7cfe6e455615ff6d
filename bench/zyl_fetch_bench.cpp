// Reading data back: fetch of one day and of a whole year from a one-year
// archive at 5-minute steps, through zyl_fetch (times parsed from text) and
// by name (times given), each beside the least the system calls can do:
// open + pread + close of the same rows for the day (and with the status
// query and header read a checked fetch needs), a memcpy of the same
// bytes from a mapping that stays open for the year.  Dump and restore of a
// database with 10 data sources and 100,000 rows per archive.  Run a
// Release build by hand:
//   build/release/bench/zyl_fetch_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "readback/fetch.h"
#include "zyl.h"

namespace {

constexpr int64_t step = 300;
constexpr uint64_t year_rows = 365 * 288;
constexpr uint64_t fetch_ds = 4;
constexpr int64_t last_up = 1700006400;  // a multiple of 300

const std::string &bench_dir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/zylbench.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        return std::string(tmpl);
    }();
    return dir;
}

// Fills every row of every archive with a varied value.
void fill(const std::string &path) {
    zyl_t db;
    zyl_init(&db);
    zyl_file_t *f = zyl_open(path.c_str(), &db, ZYL_OPEN_READWRITE);
    if (f == nullptr) std::abort();
    db.live_head->last_up = last_up;
    const uint64_t values = (f->file_length - f->header_length) / 8;
    std::vector<double> v(values);
    for (uint64_t i = 0; i < values; ++i)
        v[i] = static_cast<double>(i % 1000) * 0.37 + 1.0 / (1 + i % 7);
    zyl_seek(f, static_cast<int64_t>(f->header_length), SEEK_SET);
    // The file ends with 8 spare bytes past the data.
    if (zyl_write(f, v.data(), (values - 1) * 8) < 0) std::abort();
    zyl_close(f);
    zyl_free(&db);
}

const std::string &year_file() {
    static const std::string path = [] {
        std::string p = bench_dir() + "/year.zyl";
        const std::string rra = "RRA:AVERAGE:0.5:1:" + std::to_string(year_rows);
        const char *defs[] = {"DS:a:GAUGE:600:U:U", "DS:b:GAUGE:600:U:U", "DS:c:GAUGE:600:U:U",
                              "DS:d:GAUGE:600:U:U", rra.c_str()};
        if (zyl_create_r(p.c_str(), step, 1600000000, 5, defs) != 0) std::abort();
        fill(p);
        return p;
    }();
    return path;
}

void fetch_range(benchmark::State &state, int64_t seconds) {
    const std::string &p = year_file();
    std::string file = p;
    std::string start = std::to_string(last_up - seconds);
    std::string end = std::to_string(last_up);
    char *argv[] = {const_cast<char *>("fetch"),
                    file.data(),
                    const_cast<char *>("AVERAGE"),
                    const_cast<char *>("-s"),
                    start.data(),
                    const_cast<char *>("-e"),
                    end.data()};
    uint64_t rows = 0;
    for (auto _ : state) {
        time_t s = 0, e = 0;
        unsigned long st = 0, n = 0;
        char **names = nullptr;
        zyl_value_t *data = nullptr;
        if (zyl_fetch(7, argv, &s, &e, &st, &n, &names, &data) != 0) {
            state.SkipWithError(zyl_get_error());
            break;
        }
        rows = static_cast<uint64_t>(e - s) / st;
        benchmark::DoNotOptimize(data[rows * n - 1]);
        for (unsigned long i = 0; i < n; ++i) std::free(names[i]);
        std::free(names);
        std::free(data);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rows * fetch_ds * 8));
}

void BM_FetchDay(benchmark::State &state) { fetch_range(state, 86400); }
BENCHMARK(BM_FetchDay)->Unit(benchmark::kMicrosecond);

void BM_FetchYear(benchmark::State &state) { fetch_range(state, year_rows * step); }
BENCHMARK(BM_FetchYear)->Unit(benchmark::kMicrosecond);

// The fetch itself, without parsing the range from text.
void fetch_by_name_range(benchmark::State &state, int64_t seconds) {
    zyl::fetch_request req;
    req.file = year_file().c_str();
    req.cf = "AVERAGE";
    req.start = static_cast<time_t>(last_up - seconds);
    req.end = static_cast<time_t>(last_up);
    uint64_t rows = 0;
    for (auto _ : state) {
        zyl::fetch_result res;
        if (!zyl::fetch_by_name(req, &res)) {
            state.SkipWithError(zyl_get_error());
            break;
        }
        rows = res.rows();
        benchmark::DoNotOptimize(res.data.get()[rows * fetch_ds - 1]);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rows * fetch_ds * 8));
}

void BM_FetchByNameDay(benchmark::State &state) { fetch_by_name_range(state, 86400); }
BENCHMARK(BM_FetchByNameDay)->Unit(benchmark::kMicrosecond);

void BM_FetchByNameYear(benchmark::State &state) { fetch_by_name_range(state, year_rows * step); }
BENCHMARK(BM_FetchByNameYear)->Unit(benchmark::kMicrosecond);

// Where the last day's rows of the year file lie: the data area, and the
// runs from the oldest row of the day to the newest (one or two).
constexpr uint64_t day_rows = 288;
constexpr uint64_t row_bytes = fetch_ds * 8;
struct day_layout {
    uint64_t data = 0;   // offset of the archive's first row
    uint64_t first = 0;  // ring index of the day's oldest row
    uint64_t run1 = 0;   // rows from there to the ring's end, at most the day
};

day_layout last_day_layout() {
    zyl_t db;
    zyl_init(&db);
    zyl_file_t *f = zyl_open(year_file().c_str(), &db, ZYL_OPEN_READONLY);
    if (f == nullptr) std::abort();
    day_layout l;
    l.data = f->header_length;
    const uint64_t cur = db.rra_ptr[0].cur_row;
    zyl_close(f);
    zyl_free(&db);
    l.first = (cur + year_rows - (day_rows - 1)) % year_rows;
    l.run1 = std::min(day_rows, year_rows - l.first);
    return l;
}

// The day's rows into out with one pread per run.
void pread_day(int fd, const day_layout &l, std::vector<char> &out) {
    if (pread(fd, out.data(), l.run1 * row_bytes,
              static_cast<off_t>(l.data + l.first * row_bytes)) < 0)
        std::abort();
    if (l.run1 < day_rows && pread(fd, out.data() + l.run1 * row_bytes,
                                   (day_rows - l.run1) * row_bytes, static_cast<off_t>(l.data)) < 0)
        std::abort();
}

// What a fetch of the last day must do at least: open the file, read the
// day's rows where the ring holds them (one or two runs), close.
void BM_OpenPreadCloseDay(benchmark::State &state) {
    const std::string &p = year_file();
    constexpr uint64_t rows = day_rows;
    const day_layout layout = last_day_layout();
    std::vector<char> out(rows * row_bytes);
    for (auto _ : state) {
        int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) std::abort();
        pread_day(fd, layout, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        close(fd);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rows * row_bytes));
}
BENCHMARK(BM_OpenPreadCloseDay)->Unit(benchmark::kMicrosecond);

// The least a fetch that checks the header can do: the calls above plus
// the status query (regular file, complete data area) and the read of the
// header, which says where the rows are.  The library's fetch against this
// is its own share.
void BM_OpenFstatHeaderRowsCloseDay(benchmark::State &state) {
    const std::string &p = year_file();
    constexpr uint64_t rows = day_rows;
    const day_layout layout = last_day_layout();
    std::vector<char> out(rows * row_bytes);
    char header[4096];
    for (auto _ : state) {
        int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) std::abort();
        struct stat st;
        if (fstat(fd, &st) != 0 || pread(fd, header, sizeof header, 0) < 0) std::abort();
        benchmark::DoNotOptimize(header);
        pread_day(fd, layout, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        close(fd);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rows * row_bytes));
}
BENCHMARK(BM_OpenFstatHeaderRowsCloseDay)->Unit(benchmark::kMicrosecond);

// The same bytes copied from one mapping that stays open.
void memcpy_rows(benchmark::State &state, uint64_t rows) {
    zyl_t db;
    zyl_init(&db);
    zyl_file_t *f = zyl_open(year_file().c_str(), &db, ZYL_OPEN_READONLY | ZYL_OPEN_SEQUENTIAL);
    if (f == nullptr) std::abort();
    const size_t bytes = rows * fetch_ds * 8;
    std::vector<char> out(bytes);
    const char *from = f->simple->map + f->header_length + (year_rows - rows) * fetch_ds * 8;
    for (auto _ : state) {
        std::memcpy(out.data(), from, bytes);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    zyl_close(f);
    zyl_free(&db);
}

// The raw system-call sequence a fetch of the year stands for: open, map,
// copy, unmap, close.  The kernel's page-table work for a fresh mapping is
// the difference to the copy above.
void BM_OpenMapCopyYear(benchmark::State &state) {
    const std::string &p = year_file();
    const size_t bytes = year_rows * fetch_ds * 8;
    std::vector<char> out(bytes);
    for (auto _ : state) {
        int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        fstat(fd, &st);
        auto *map = static_cast<char *>(mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ,
                                             MAP_PRIVATE | MAP_NORESERVE, fd, 0));
        if (map == MAP_FAILED) std::abort();
        std::memcpy(out.data(), map + st.st_size - 8 - bytes, bytes);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        munmap(map, static_cast<size_t>(st.st_size));
        close(fd);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * year_rows));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_OpenMapCopyYear)->Unit(benchmark::kMicrosecond);

void BM_MemcpyDay(benchmark::State &state) { memcpy_rows(state, 288); }
BENCHMARK(BM_MemcpyDay)->Unit(benchmark::kMicrosecond);

void BM_MemcpyYear(benchmark::State &state) { memcpy_rows(state, year_rows); }
BENCHMARK(BM_MemcpyYear)->Unit(benchmark::kMicrosecond);

// 10 data sources, two archives of 100,000 rows.
constexpr uint64_t big_ds = 10;
constexpr uint64_t big_rows = 100000;

const std::string &big_file() {
    static const std::string path = [] {
        std::string p = bench_dir() + "/big.zyl";
        std::vector<std::string> defs;
        for (uint64_t i = 0; i < big_ds; ++i)
            defs.push_back("DS:d" + std::to_string(i) + ":GAUGE:600:U:U");
        defs.push_back("RRA:AVERAGE:0.5:1:" + std::to_string(big_rows));
        defs.push_back("RRA:MAX:0.5:12:" + std::to_string(big_rows));
        std::vector<const char *> argv;
        for (const auto &d : defs) argv.push_back(d.c_str());
        if (zyl_create_r(p.c_str(), step, 1600000000, static_cast<int>(argv.size()), argv.data()) !=
            0) {
            std::abort();
        }
        fill(p);
        return p;
    }();
    return path;
}

void report_peak_memory(benchmark::State &state) {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void BM_Dump(benchmark::State &state) {
    const std::string out = bench_dir() + "/big.xml";
    for (auto _ : state) {
        if (zyl_dump_r(big_file().c_str(), out.c_str()) != 0) {
            state.SkipWithError(zyl_get_error());
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * big_ds * big_rows * 2));
    report_peak_memory(state);
}
BENCHMARK(BM_Dump)->Unit(benchmark::kMillisecond);

void BM_Restore(benchmark::State &state) {
    const std::string xml = bench_dir() + "/big.xml";
    if (zyl_dump_r(big_file().c_str(), xml.c_str()) != 0) std::abort();
    std::string in = xml;
    std::string out = bench_dir() + "/restored.zyl";
    char *argv[] = {const_cast<char *>("restore"), const_cast<char *>("-f"), in.data(), out.data()};
    for (auto _ : state) {
        if (zyl_restore(4, argv) != 0) {
            state.SkipWithError(zyl_get_error());
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * big_ds * big_rows * 2));
    report_peak_memory(state);
}
BENCHMARK(BM_Restore)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
