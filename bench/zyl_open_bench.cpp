// Open + lock + close of a small database through the library, beside the
// raw system-call sequence it stands for.  Run a Release build by hand:
//   build/release/bench/zyl_open_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "zyl.h"

namespace {

// A 24 KiB database: 1 data source, 3000 rows.
const std::string &bench_file() {
    static const std::string path = [] {
        char dir[] = "/tmp/zylbench.XXXXXX";
        if (mkdtemp(dir) == nullptr) std::abort();
        std::string p = std::string(dir) + "/bench.zyl";
        const char *defs[] = {"DS:x:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:3000"};
        if (zyl_create_r(p.c_str(), 300, 1700000000, 2, defs) != 0) std::abort();
        return p;
    }();
    return path;
}

void BM_LibraryOpenLockClose(benchmark::State &state) {
    const std::string &p = bench_file();
    for (auto _ : state) {
        zyl_t db;
        zyl_init(&db);
        zyl_file_t *f = zyl_open(p.c_str(), &db, ZYL_OPEN_READWRITE);
        if (f == nullptr || zyl_lock(f) != 0) state.SkipWithError(zyl_get_error());
        benchmark::DoNotOptimize(db.live_head->last_up);
        zyl_close(f);
        zyl_free(&db);
    }
}
BENCHMARK(BM_LibraryOpenLockClose);

// The raw sequence; with advise set it also gives the access advice the
// library once gave by default (random for the file, will-need for the
// static header), to show what those two calls cost.
void raw_cycle(benchmark::State &state, bool advise) {
    const std::string &p = bench_file();
    for (auto _ : state) {
        int fd = open(p.c_str(), O_RDWR | O_CLOEXEC);
        struct stat st;
        fstat(fd, &st);
        auto *map = static_cast<char *>(
            mmap(nullptr, st.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        if (advise) {
            madvise(map, st.st_size, MADV_RANDOM);
            madvise(map, 128, MADV_WILLNEED);
        }
        struct flock lock {};
        lock.l_type = F_WRLCK;
        fcntl(fd, F_SETLK, &lock);
        // Touch the header as the library does: the first access faults the
        // page in, which is part of every real open.
        char first = *static_cast<volatile char *>(map);
        benchmark::DoNotOptimize(first);
        msync(map, st.st_size, MS_ASYNC);
        munmap(map, st.st_size);
        close(fd);
    }
}
void BM_RawSyscalls(benchmark::State &state) { raw_cycle(state, false); }
void BM_RawSyscallsWithAdvice(benchmark::State &state) { raw_cycle(state, true); }
BENCHMARK(BM_RawSyscalls);
BENCHMARK(BM_RawSyscallsWithAdvice);

}  // namespace

BENCHMARK_MAIN();
