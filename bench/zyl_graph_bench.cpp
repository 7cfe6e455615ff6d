// Charts in-process: zyl_graph of the week that graph_process.sh draws as
// a whole process (800x300 PNG of 2,016 rows at 5-minute steps, two lines
// and an area, a legend with average, maximum and last of each line), as
// PNG, SVG and PDF, and of 100,000 rows at 60-second steps.  Links the
// shared library, which loads its drawing module once, on the first call.
// items_per_second is charts per second on one thread, bytes the size of
// the image.  Run a Release build by hand, on one core:
//   taskset -c 2 build/release/bench/zyl_graph_bench
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zyl.h"

namespace {

constexpr long day_start = 1699920000;  // midnight UTC, a multiple of every step

const std::string &bench_dir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/zylgraphbench.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        return std::string(tmpl);
    }();
    return dir;
}

// The smooth varied signal of graph_process.sh: a daily wave with slower
// and faster ones on top, three data sources.
std::string reading(long t) {
    const double pi = std::acos(-1.0);
    const double d = 2 * pi * static_cast<double>(t) / 86400;
    const double a = 50 + 20 * std::sin(d) + 6 * std::sin(d * 7.3 + 1) + 2 * std::sin(d * 31 + 0.5);
    const double b = 35 + 12 * std::sin(d - 1.2) + 4 * std::sin(d * 3.1);
    const double c = 15 + 8 * std::pow(std::sin(d * 0.5), 2) + 3 * std::sin(d * 11);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%ld:%.3f:%.3f:%.3f", t, a, b, c);
    return buf;
}

std::string make_db(const char *name, unsigned long step, long rows) {
    std::string path = bench_dir() + "/" + name;
    const std::string rra = "RRA:AVERAGE:0.5:1:" + std::to_string(rows);
    const char *defs[] = {"DS:a:GAUGE:600:U:U", "DS:b:GAUGE:600:U:U", "DS:c:GAUGE:600:U:U",
                          rra.c_str()};
    if (zyl_create_r(path.c_str(), step, day_start, 4, defs) != 0) std::abort();
    constexpr long batch = 1000;
    for (long i = 1; i <= rows; i += batch) {
        std::vector<std::string> texts;
        for (long j = i; j < i + batch && j <= rows; ++j)
            texts.push_back(reading(day_start + j * static_cast<long>(step)));
        std::vector<const char *> argv;
        for (const auto &s : texts) argv.push_back(s.c_str());
        if (zyl_update_r(path.c_str(), nullptr, static_cast<int>(argv.size()), argv.data()) != 0)
            std::abort();
    }
    return path;
}

const std::string &week_db() {
    static const std::string p = make_db("week.zyl", 300, 2016);
    return p;
}

const std::string &big_db() {
    static const std::string p = make_db("big.zyl", 60, 100000);
    return p;
}

// The chart of graph_process.sh, for db over [start, end].
std::vector<std::string> chart_args(const std::string &db, long end, const char *title,
                                    const char *format, const std::string &out) {
    std::vector<std::string> a = {"graph",       out,
                                  "--imgformat", format,
                                  "--width",     "800",
                                  "--height",    "300",
                                  "--start",     std::to_string(day_start),
                                  "--end",       std::to_string(end),
                                  "--title",     title};
    for (const char *v : {"a", "b", "c"})
        a.push_back("DEF:" + std::string(v) + "=" + db + ":" + v + ":AVERAGE");
    for (const char *v : {"a", "b"}) {
        const std::string s = v;
        a.push_back("VDEF:" + s + "avg=" + s + ",AVERAGE");
        a.push_back("VDEF:" + s + "max=" + s + ",MAXIMUM");
        a.push_back("VDEF:" + s + "last=" + s + ",LAST");
    }
    a.insert(a.end(),
             {"AREA:c#8cd98c:c", "COMMENT:\\l", "LINE1:a#cc1a1a:a", "GPRINT:aavg:avg %8.2lf",
              "GPRINT:amax:max %8.2lf", "GPRINT:alast:last %8.2lf\\l", "LINE2:b#1a33cc:b",
              "GPRINT:bavg:avg %8.2lf", "GPRINT:bmax:max %8.2lf", "GPRINT:blast:last %8.2lf\\l"});
    return a;
}

void draw(benchmark::State &state, const std::string &db, long end, const char *title,
          const char *format, const char *ext) {
    const std::string out = bench_dir() + "/out." + ext;
    std::vector<std::string> args = chart_args(db, end, title, format, out);
    std::vector<char *> argv;
    for (auto &s : args) argv.push_back(s.data());
    for (auto _ : state) {
        char **lines = nullptr;
        int x = 0, y = 0;
        double ymin = 0, ymax = 0;
        zyl_clear_error();
        if (zyl_graph(static_cast<int>(argv.size()), argv.data(), &lines, &x, &y, nullptr, &ymin,
                      &ymax) != 0) {
            state.SkipWithError(zyl_get_error());
            break;
        }
        benchmark::DoNotOptimize(x);
        if (lines != nullptr) {
            for (char **l = lines; *l != nullptr; ++l) std::free(*l);
            std::free(lines);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    // The size of the image made, to weigh speed against compression.
    struct stat st {};
    if (stat(out.c_str(), &st) == 0) state.counters["bytes"] = static_cast<double>(st.st_size);
}

void BM_GraphWeekPng(benchmark::State &state) {
    draw(state, week_db(), day_start + 2016 * 300, "one week", "PNG", "png");
}
BENCHMARK(BM_GraphWeekPng)->Unit(benchmark::kMillisecond);

void BM_GraphWeekSvg(benchmark::State &state) {
    draw(state, week_db(), day_start + 2016 * 300, "one week", "SVG", "svg");
}
BENCHMARK(BM_GraphWeekSvg)->Unit(benchmark::kMillisecond);

void BM_GraphWeekPdf(benchmark::State &state) {
    draw(state, week_db(), day_start + 2016 * 300, "one week", "PDF", "pdf");
}
BENCHMARK(BM_GraphWeekPdf)->Unit(benchmark::kMillisecond);

void BM_Graph100kPng(benchmark::State &state) {
    draw(state, big_db(), day_start + 100000L * 60, "100,000 rows", "PNG", "png");
}
BENCHMARK(BM_Graph100kPng)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
