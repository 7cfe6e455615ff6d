// Speed of the parsers and the RPN evaluator: time specifications parsed
// per second, rpn_calc time per node on a warm stack, the update path's
// expand + evaluate of a stored COMPUTE expression, and restore of an XML
// document with many data sources (its time must grow linearly with their
// number).  Run a Release build:
//   build/release/bench/zyl_parsers_bench
//   build/release/bench/zyl_parsers_bench --benchmark_filter=Restore
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "rpn/rpn.h"
#include "zyl.h"

namespace {

// ---------------------------------------------------------------------------
// Time specifications.

void BM_ParseTime(benchmark::State &state, const char *spec) {
    zyl_time_value_t tv;
    if (const char *msg = zyl_parsetime(spec, &tv)) {
        state.SkipWithError(msg);
        return;
    }
    for (auto _ : state) {
        char *msg = zyl_parsetime(spec, &tv);
        benchmark::DoNotOptimize(msg);
        benchmark::DoNotOptimize(tv);
    }
    state.counters["parses/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_ParseTime, now, "now");
BENCHMARK_CAPTURE(BM_ParseTime, end_minus_1d, "end-1d");
BENCHMARK_CAPTURE(BM_ParseTime, noon_yesterday, "noon yesterday");
BENCHMARK_CAPTURE(BM_ParseTime, minus_2h30min, "-2h30min");
BENCHMARK_CAPTURE(BM_ParseTime, date_and_time, "01/05/10 10:30");
BENCHMARK_CAPTURE(BM_ParseTime, midnight_tomorrow_1w, "midnight tomorrow + 1w");

// ---------------------------------------------------------------------------
// RPN evaluation.

struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};

size_t node_count(const rpn_node_t *nodes) {
    size_t n = 0;
    while (nodes[n].op != OP_END) ++n;
    return n;
}

void set_node_counters(benchmark::State &state, size_t nodes) {
    double per_iteration = static_cast<double>(nodes);
    state.counters["nodes/s"] =
        benchmark::Counter(per_iteration, benchmark::Counter::kIsIterationInvariantRate);
    // Seconds per node: the inverse of the rate.
    state.counters["s/node"] = benchmark::Counter(
        per_iteration, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Ten nodes of arithmetic on constants, evaluated on a stack kept warm.
void BM_RpnCalcArithmetic10(benchmark::State &state) {
    std::unique_ptr<rpn_node_t, free_deleter> nodes(
        rpn_parse(nullptr, "2,3,+,DUP,*,4,-,5,/,ABS", nullptr));
    if (!nodes || node_count(nodes.get()) != 10) {
        state.SkipWithError("expression did not parse into 10 nodes");
        return;
    }
    rpn_stack_t stack;
    rpnstack_init(&stack);
    double out = 0.0;
    if (rpn_calc(nodes.get(), &stack, 0, &out, 0) != 0) state.SkipWithError(zyl_get_error());
    for (auto _ : state) {
        rpn_calc(nodes.get(), &stack, 0, &out, 0);
        benchmark::DoNotOptimize(out);
    }
    rpnstack_free(&stack);
    set_node_counters(state, 10);
}
BENCHMARK(BM_RpnCalcArithmetic10);

// Names of the stored expression's data sources.
long lookup_abc(void *, const char *name) {
    if (name[0] >= 'a' && name[0] <= 'c' && name[1] == '\0') return name[0] - 'a';
    return -1;
}

// What a COMPUTE data source of 19 nodes stores in its 80-byte area.
struct stored_expression {
    rpn_compact_t area[ZYL_RPN_MAX_COMPACT] = {};
    bool ok = false;
    stored_expression() {
        std::unique_ptr<rpn_node_t, free_deleter> nodes(
            rpn_parse(nullptr, "a,b,+,c,*,2,/,a,b,MAX,-,a,0,100,LIMIT,ADDNAN,b,UN,+", lookup_abc));
        rpn_compact_t *entries = nullptr;
        short count = 0;
        if (!nodes || node_count(nodes.get()) != 19 ||
            rpn_compact(nodes.get(), &entries, &count) != 0)
            return;
        std::memcpy(area, entries, static_cast<size_t>(count) * sizeof *entries);
        std::free(entries);
        ok = true;
    }
};

// The update path: expand the stored form, put this step's values of the
// data sources in place of the names, evaluate.
void BM_RpnExpandCalcStored19(benchmark::State &state) {
    stored_expression stored;
    if (!stored.ok) {
        state.SkipWithError("stored expression could not be made");
        return;
    }
    const double values[] = {12.5, 7.25, 3.0};
    rpn_stack_t stack;
    rpnstack_init(&stack);
    double out = 0.0;
    for (auto _ : state) {
        rpn_node_t *nodes = rpn_expand(stored.area);
        for (rpn_node_t *n = nodes; n->op != OP_END; ++n) {
            if (n->op != OP_VARIABLE) continue;
            n->op = OP_NUMBER;
            n->constant = values[n->ds_index];
        }
        if (rpn_calc(nodes, &stack, 0, &out, 0) != 0) state.SkipWithError(zyl_get_error());
        benchmark::DoNotOptimize(out);
        std::free(nodes);
    }
    rpnstack_free(&stack);
    set_node_counters(state, 19);
}
BENCHMARK(BM_RpnExpandCalcStored19);

// The same 19 nodes evaluated alone, expanded once: the evaluator's share.
void BM_RpnCalcStored19(benchmark::State &state) {
    stored_expression stored;
    std::unique_ptr<rpn_node_t, free_deleter> nodes(rpn_expand(stored.area));
    if (!stored.ok || !nodes) {
        state.SkipWithError("stored expression could not be made");
        return;
    }
    const double values[] = {12.5, 7.25, 3.0};
    for (rpn_node_t *n = nodes.get(); n->op != OP_END; ++n) {
        if (n->op != OP_VARIABLE) continue;
        n->op = OP_NUMBER;
        n->constant = values[n->ds_index];
    }
    rpn_stack_t stack;
    rpnstack_init(&stack);
    double out = 0.0;
    for (auto _ : state) {
        rpn_calc(nodes.get(), &stack, 0, &out, 0);
        benchmark::DoNotOptimize(out);
    }
    rpnstack_free(&stack);
    set_node_counters(state, 19);
}
BENCHMARK(BM_RpnCalcStored19);

// ---------------------------------------------------------------------------
// Restore of a document with many data sources.

// The XML form of a file of n GAUGE data sources and one AVERAGE archive of
// two rows, as the dump writes it.
std::string many_ds_document(long n) {
    std::string doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<zyl>\n  <version>0003</version>\n"
        "  <step>300</step>\n  <last_update>1700000000</last_update>\n"
        "  <last_update_usec>0</last_update_usec>\n";
    for (long i = 0; i < n; ++i) {
        doc += "  <ds>\n    <name>ds" + std::to_string(i) +
               "</name>\n    <type>GAUGE</type>\n    <minimal_heartbeat>600</minimal_heartbeat>\n"
               "    <min>NaN</min>\n    <max>NaN</max>\n    <last_ds>U</last_ds>\n"
               "    <value>NaN</value>\n    <unknown_sec>200</unknown_sec>\n  </ds>\n";
    }
    doc +=
        "  <rra>\n    <cf>AVERAGE</cf>\n    <pdp_per_row>1</pdp_per_row>\n    <xff>0.5</xff>\n"
        "    <cdp_prep>\n";
    for (long i = 0; i < n; ++i) {
        doc +=
            "      <ds>\n        <value>NaN</value>\n        "
            "<unknown_datapoints>0</unknown_datapoints>\n"
            "        <primary_value>0</primary_value>\n        "
            "<secondary_value>0</secondary_value>\n"
            "      </ds>\n";
    }
    doc += "    </cdp_prep>\n    <rows>2</rows>\n    <cur_row>0</cur_row>\n    <database>\n";
    for (int r = 0; r < 2; ++r) {
        doc += "      <row>";
        for (long i = 0; i < n; ++i) doc += i == 0 ? "NaN" : " NaN";
        doc += "</row>\n";
    }
    doc += "    </database>\n  </rra>\n</zyl>\n";
    return doc;
}

// Seconds for one restore; the counter ds/s should stay flat as n grows.
void BM_RestoreManyDataSources(benchmark::State &state) {
    const long n = state.range(0);
    char tmpl[] = "/tmp/zylbench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::string dir = tmpl;
    std::string xml = dir + "/in.xml";
    std::string out = dir + "/out.zyl";
    if (FILE *f = std::fopen(xml.c_str(), "w")) {
        const std::string doc = many_ds_document(n);
        std::fwrite(doc.data(), 1, doc.size(), f);
        std::fclose(f);
    }
    for (auto _ : state) {
        char *argv[] = {const_cast<char *>("restore"), const_cast<char *>("-f"), xml.data(),
                        out.data()};
        zyl_clear_error();
        if (zyl_restore(4, argv) != 0) {
            state.SkipWithError(zyl_get_error());
            break;
        }
    }
    state.counters["ds/s"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_RestoreManyDataSources)
    ->Arg(12500)
    ->Arg(50000)
    ->Arg(200000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
