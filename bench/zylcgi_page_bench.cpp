// Speed of zylcgi's page expansion with the real tag tables: pages of many
// tags (the time must grow linearly with their number), request values that
// are escaped for the page, and a file that includes itself until the
// expansion bound stops it.  Run a Release build:
//   build/release/bench/zylcgi_page_bench
//   build/release/bench/zylcgi_page_bench --benchmark_filter=SelfInclude
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "cgi/engine.h"
#include "cgi/request.h"
#include "cgi/tags.h"
#include "zyl.h"

namespace {

using zyl::cgi::engine;

// A page of n copies of one line.
std::string repeated(const std::string &line, int64_t n) {
    std::string page;
    page.reserve(line.size() * static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) page += line;
    return page;
}

void expand(benchmark::State &state, const std::string &line, const zyl::cgi::request *req) {
    const int64_t n = state.range(0);
    const std::string page = repeated(line, n);
    for (auto _ : state) {
        state.PauseTiming();
        std::string p = page;
        state.ResumeTiming();
        engine e(false, req, zyl::cgi::page_tags(false), zyl::cgi::arg_tags());
        e.vars.put("v", "value", false);
        e.expand_page(p);
        benchmark::DoNotOptimize(p.data());
    }
    state.counters["tags/s"] = benchmark::Counter(static_cast<double>(n * state.iterations()),
                                                  benchmark::Counter::kIsRate);
}

void BM_PageOfInternalTags(benchmark::State &state) {
    expand(state, "<ZYL::INTERNAL VERSION>\n", nullptr);
}
void BM_PageOfGetvarTags(benchmark::State &state) { expand(state, "<ZYL::GETVAR v>\n", nullptr); }
// Every output escaped: the value holds '&' and both quotes.
void BM_PageOfCvTags(benchmark::State &state) {
    const zyl::cgi::request req = zyl::cgi::request::parse("q=a%26b%22c%27d");
    expand(state, "<p title=\"<ZYL::CV q>\">\n", &req);
}

#define PAGE_SIZES ->Arg(100000)->Arg(200000)->Arg(400000)->Arg(1000000)
BENCHMARK(BM_PageOfInternalTags) PAGE_SIZES->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PageOfGetvarTags) PAGE_SIZES->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PageOfCvTags) PAGE_SIZES->Unit(benchmark::kMillisecond)->Iterations(1);

// A template that includes itself: INCLUDE keeps the first line, so each
// inclusion lands one line before the next tag, and the page grows by ten
// bytes per tag until the millionth tag stops it.
void BM_SelfInclude(benchmark::State &state) {
    char dir_template[] = "/tmp/zylcgi-bench-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::string dir = dir_template;
    const std::string file = dir + "/self.zcgi";
    const std::string tag = "<ZYL::INCLUDE " + file + ">\n";
    if (FILE *f = std::fopen(file.c_str(), "w")) {
        std::fputs(("#!zylcgi\n" + tag).c_str(), f);
        std::fclose(f);
    }
    bool stopped = false;
    for (auto _ : state) {
        std::string p = tag;  // the template as read, without its first line
        engine e(true, nullptr, zyl::cgi::page_tags(true), zyl::cgi::arg_tags());
        try {
            e.expand_page(p);
        } catch (const zyl::cgi::fatal &) {
            stopped = true;
        }
    }
    std::filesystem::remove_all(dir);
    if (!stopped) state.SkipWithError("the expansion bound did not stop the page");
}
BENCHMARK(BM_SelfInclude)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
