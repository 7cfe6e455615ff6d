// The update engine's speed: one reading per call beside the raw system
// calls of one update written by hand; many readings in one call (readings
// and values per second); and the allocations the hot path makes, counted
// through operator new and the library's allocation table.  Run a Release
// build by hand:  build/update-rel/bench/zyl_update_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/sys.h"
#include "zyl.h"

namespace {

std::atomic<long> allocations{0};

void *count_malloc(size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n);
}
void *count_calloc(size_t n, size_t s) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return std::calloc(n, s);
}
void *count_realloc(void *p, size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return std::realloc(p, n);
}

// Every library allocation goes through zyl::sys; count those.  Installed
// on first use, after the table's own initialisation.
void install_counting() {
    zyl::sys.malloc = count_malloc;
    zyl::sys.calloc = count_calloc;
    zyl::sys.realloc = count_realloc;
}

// Minor page faults of the process so far: a count that does not drift
// with the machine's load, reported per iteration beside the time.
long minor_faults() {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_minflt;
}

class fault_counter {
public:
    explicit fault_counter(benchmark::State &state) : state_(state), before_(minor_faults()) {}
    ~fault_counter() {
        if (state_.iterations() == 0) return;
        state_.counters["faults/iter"] = static_cast<double>(minor_faults() - before_) /
                                         static_cast<double>(state_.iterations());
    }
    fault_counter(const fault_counter &) = delete;
    fault_counter &operator=(const fault_counter &) = delete;

private:
    benchmark::State &state_;
    long before_;
};

constexpr time_t start = 1199998800;  // hour-aligned

std::string make_db(const char *name, int ds_count, int rra_count) {
    install_counting();
    static std::string dir = [] {
        char tmpl[] = "/tmp/zylupdbench.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        return std::string(tmpl);
    }();
    std::string p = dir + "/" + name;
    std::vector<std::string> defs;
    for (int i = 0; i < ds_count; ++i)
        defs.push_back("DS:d" + std::to_string(i) + ":GAUGE:600:U:U");
    const int per_row[] = {1, 6, 24, 288, 2, 3, 12, 48, 96, 144};
    for (int a = 0; a < rra_count; ++a) {
        defs.push_back("RRA:AVERAGE:0.5:" + std::to_string(per_row[a % 10]) + ":800");
    }
    std::vector<const char *> argv;
    for (auto &d : defs) argv.push_back(d.c_str());
    unlink(p.c_str());
    if (zyl_create_r(p.c_str(), 300, start, static_cast<int>(argv.size()), argv.data()) != 0) {
        std::fprintf(stderr, "create: %s\n", zyl_get_error());
        std::abort();
    }
    return p;
}

// Readings every step_s seconds from *t on, with ds_count values each.
void fill_readings(std::vector<std::string> &texts, std::vector<const char *> &ptrs, time_t *t,
                   int step_s, int ds_count) {
    ptrs.clear();
    for (auto &s : texts) {
        *t += step_s;
        char buf[256];
        int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(*t));
        for (int d = 0; d < ds_count; ++d) {
            n += std::snprintf(buf + n, sizeof buf - n, ":%d.5", static_cast<int>(*t % 97) + d);
        }
        s.assign(buf, static_cast<size_t>(n));
        ptrs.push_back(s.c_str());
    }
}

void BM_UpdateOneReadingPerCall(benchmark::State &state) {
    std::string p = make_db("one.zyl", 1, 4);
    time_t t = start;
    char reading[64];
    fault_counter faults(state);
    for (auto _ : state) {
        t += 300;
        std::snprintf(reading, sizeof reading, "%lld:%d", static_cast<long long>(t),
                      static_cast<int>(t % 100));
        const char *argv[] = {reading};
        if (zyl_update_r(p.c_str(), nullptr, 1, argv) != 0) {
            state.SkipWithError(zyl_get_error());
            break;
        }
    }
}
BENCHMARK(BM_UpdateOneReadingPerCall);

// The system calls and memory writes of one update done by hand: open,
// status, shared mapping, lock, header and row writes, async write-back,
// unmapping, close.
void BM_RawUpdateSyscalls(benchmark::State &state) {
    std::string p = make_db("raw.zyl", 1, 4);
    size_t live_off, pdp_off, cdp_off, ptr_off, data_off;
    {
        zyl_t db;
        zyl_init(&db);
        zyl_file_t *f = zyl_open(p.c_str(), &db, ZYL_OPEN_READONLY);
        char *base = f->simple->map;
        live_off = reinterpret_cast<char *>(db.live_head) - base;
        pdp_off = reinterpret_cast<char *>(db.pdp_prep) - base;
        cdp_off = reinterpret_cast<char *>(db.cdp_prep) - base;
        ptr_off = reinterpret_cast<char *>(db.rra_ptr) - base;
        data_off = f->header_length;
        zyl_close(f);
        zyl_free(&db);
    }
    int64_t t = start;
    fault_counter faults(state);
    for (auto _ : state) {
        t += 300;
        int fd = open(p.c_str(), O_RDWR | O_CLOEXEC);
        struct stat st;
        fstat(fd, &st);
        auto *map = static_cast<char *>(
            mmap(nullptr, st.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        struct flock lock {};
        lock.l_type = F_WRLCK;
        fcntl(fd, F_SETLK, &lock);
        auto *live = reinterpret_cast<live_head_t *>(map + live_off);
        live->last_up = t;
        live->last_up_usec = 0;
        auto *pdp = reinterpret_cast<pdp_prep_t *>(map + pdp_off);
        std::memcpy(pdp->last_ds, "42", 3);
        pdp->scratch[ZYL_PDP_VALUE].as_value = 0;
        pdp->scratch[ZYL_PDP_UNKNOWN_SEC].as_count = 0;
        auto *cdp = reinterpret_cast<cdp_prep_t *>(map + cdp_off);
        for (int a = 0; a < 4; ++a) cdp[a].scratch[ZYL_CDP_VALUE].as_value += 42;
        auto *ptr = reinterpret_cast<rra_ptr_t *>(map + ptr_off);
        ptr[0].cur_row = (ptr[0].cur_row + 1) % 800;
        double v = 42;
        std::memcpy(map + data_off + ptr[0].cur_row * 8, &v, 8);
        msync(map, st.st_size, MS_ASYNC);
        munmap(map, st.st_size);
        close(fd);
    }
}
BENCHMARK(BM_RawUpdateSyscalls);

// The same hand-written header and row writes, but opened, locked and
// closed through the access layer: the difference to the update above is
// the engine's own share.
void BM_LibraryOpenRawWritesClose(benchmark::State &state) {
    std::string p = make_db("lib.zyl", 1, 4);
    int64_t t = start;
    fault_counter faults(state);
    for (auto _ : state) {
        t += 300;
        zyl_t db;
        zyl_init(&db);
        zyl_file_t *f = zyl_open(p.c_str(), &db, ZYL_OPEN_READWRITE);
        if (f == nullptr || zyl_lock(f) != 0) {
            state.SkipWithError(zyl_get_error());
            break;
        }
        db.live_head->last_up = t;
        db.live_head->last_up_usec = 0;
        std::memcpy(db.pdp_prep[0].last_ds, "42", 3);
        db.pdp_prep[0].scratch[ZYL_PDP_VALUE].as_value = 0;
        for (int a = 0; a < 4; ++a) db.cdp_prep[a].scratch[ZYL_CDP_VALUE].as_value += 42;
        db.rra_ptr[0].cur_row = (db.rra_ptr[0].cur_row + 1) % 800;
        double v = 42;
        zyl_seek(f, static_cast<int64_t>(f->header_length + db.rra_ptr[0].cur_row * 8), SEEK_SET);
        zyl_write(f, &v, 8);
        zyl_close(f);
        zyl_free(&db);
    }
}
BENCHMARK(BM_LibraryOpenRawWritesClose);

void many_readings(benchmark::State &state, const char *name, int ds_count, int rra_count) {
    const int per_call = static_cast<int>(state.range(0));
    std::string p = make_db(name, ds_count, rra_count);
    std::vector<std::string> texts(per_call);
    std::vector<const char *> ptrs;
    time_t t = start;
    long allocs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fill_readings(texts, ptrs, &t, 300, ds_count);
        long before = allocations.load();
        state.ResumeTiming();
        if (zyl_update_r(p.c_str(), nullptr, per_call, ptrs.data()) != 0) {
            state.SkipWithError(zyl_get_error());
            break;
        }
        allocs = allocations.load() - before;
    }
    state.SetItemsProcessed(state.iterations() * per_call);
    state.counters["values/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * per_call * ds_count, benchmark::Counter::kIsRate);
    state.counters["allocs/call"] = static_cast<double>(allocs);
}

void BM_ManyReadings_1ds_4rra(benchmark::State &state) { many_readings(state, "many1.zyl", 1, 4); }
void BM_ManyReadings_10ds_10rra(benchmark::State &state) {
    many_readings(state, "many10.zyl", 10, 10);
}
BENCHMARK(BM_ManyReadings_1ds_4rra)->Arg(1)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManyReadings_10ds_10rra)->Arg(1)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

// Counting replacement of the global allocation functions: operator new
// from any code in the process is seen too.  Both sides use malloc/free,
// which the compiler cannot see pairs up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void *p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }

BENCHMARK_MAIN();
