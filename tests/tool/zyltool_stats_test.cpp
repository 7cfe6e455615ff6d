// zyltool stats against a real zylcached on a UNIX socket: the same values
// as "Name: value" lines, one JSON object (read back by Python's json) and
// the text exposition format of metrics collectors, read back by a strict
// parser of that format written here and by promtool where it is at hand;
// the address from --daemon or the environment, and the messages when there
// is none or nobody answers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "daemon/daemon_fixture.h"
#include "tool/stats.h"
#include "tool/zyltool_test_util.h"

namespace {

using zyl::test::run;
using zyl::test::run_result;
using zyl::test::zyltool;

// Runs the scripts that read the JSON and exposition output back. Where it does not exist, the
// test that needs it skips its remaining checks.
constexpr const char *python = "/usr/bin/python3";

// Checks an exposition document line by line, as a scraper would refuse
// it: comments only "# HELP name text" and "# TYPE name gauge|counter",
// each once per metric and before its sample; sample lines "name value"
// with a valid metric name and a number; a counter's name ends in _total.
// Prints "name=value" per sample, in order, then "ok".
constexpr const char *exposition_parser = R"(
import math, re, sys
text = sys.stdin.read()
assert text.endswith("\n"), "no final line feed"
name_re = re.compile(r"^[a-zA-Z_:][a-zA-Z0-9_:]*$")
helps, types, samples = {}, {}, []
for n, line in enumerate(text.split("\n")[:-1], 1):
    assert line == line.strip() and line, "line %d: blank or padded: %r" % (n, line)
    if line.startswith("#"):
        parts = line.split(" ", 3)
        assert parts[0] == "#" and parts[1] in ("HELP", "TYPE") and len(parts) == 4, line
        kind, name, rest = parts[1], parts[2], parts[3]
        assert name_re.match(name), line
        assert all(s[0] != name for s in samples), "line %d: comment after the sample" % n
        table = helps if kind == "HELP" else types
        assert name not in table, "line %d: second %s for %s" % (n, kind, name)
        if kind == "TYPE":
            assert rest in ("gauge", "counter"), line
        table[name] = rest
        continue
    name, value = line.split(" ")
    assert name_re.match(name), line
    assert name in helps and name in types, "line %d: no HELP or TYPE before %s" % (n, name)
    assert all(s[0] != name for s in samples), "line %d: second sample of %s" % (n, name)
    v = float(value) if value not in ("NaN", "+Inf", "-Inf") else float(value.replace("+", ""))
    if types[name] == "counter":
        assert name.endswith("_total") and not math.isnan(v) and v >= 0, line
    samples.append((name, value))
assert set(helps) == set(types) == set(s[0] for s in samples), "HELP/TYPE without a sample"
for name, value in samples:
    print("%s=%s" % (name, value))
print("ok")
)";

// Starts a daemon for each test and gives it one database and three accepted updates. The tests
// rely on these totals: UpdatesReceived is 3 and TreeNodesNumber is 1.
class ZylToolStats : public zyl::test::DaemonTest {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        // The daemon has to be up before the updates below, which are sent to its socket. An
        // ASSERT that fails here ends SetUp, and GoogleTest then does not run the test body.
        ASSERT_TRUE(start_daemon()) << daemon_.log();
        address_ = "unix:" + sock();
        const std::string db = path("t.zyl");
        // With a start of 1700000000 and a step of 300, the three readings fall on the next three
        // steps, 1700000300 to 1700000900.
        ASSERT_EQ(zyltool({"create", db, "--start", "1700000000", "--step", "300",
                           "DS:temp:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10"})
                      .status,
                  0);
        // Three UPDATE requests of one reading each.
        for (const char *reading : {"1700000300:1", "1700000600:2", "1700000900:3"}) {
            // A separate run per reading makes a separate request, which is what brings the
            // received count to 3.
            const run_result r = zyltool({"update", db, "--daemon", address_, reading});
            ASSERT_EQ(r.status, 0) << r.err;
        }
    }
    // The text form as name -> value.
    std::map<std::string, std::string> text_stats(const std::vector<std::string> &env = {}) {
        // No --daemon is passed, so the address can come only from env. With the default empty
        // list the command has no daemon to ask, and the status check fails.
        const run_result r = zyltool({"stats", "--format", "text"}, "", "", env);
        EXPECT_EQ(r.status, 0) << r.err;
        std::map<std::string, std::string> values;
        for (const std::string &line : zyl::test::split_lines(r.out)) {
            // Splits at the first ": ", so "UpdatesReceived: 3" is stored as UpdatesReceived -> 3.
            // A name printed twice would overwrite its entry and show up as a map that is too
            // small.
            const size_t colon = line.find(": ");
            EXPECT_NE(colon, std::string::npos) << line;
            if (colon != std::string::npos) values[line.substr(0, colon)] = line.substr(colon + 2);
        }
        return values;
    }
    std::string address_;
};

TEST_F(ZylToolStats, TextJsonAndExpositionAgree) {
    // The text output is the reference for the other two formats. Those come from later runs with
    // requests of their own, so the comparison also needs the statistics to stand still in
    // between.
    const run_result text = zyltool({"stats", "--daemon", address_});
    ASSERT_EQ(text.status, 0) << text.err;
    const std::vector<std::string> lines = zyl::test::split_lines(text.out);
    // The order matters: lines and samples are checked by position further down, so a statistic
    // added in the middle shifts the indexes used there.
    const std::vector<std::string> names = {"QueueLength",    "UpdatesReceived", "FlushesReceived",
                                            "UpdatesWritten", "DataSetsWritten", "TreeNodesNumber",
                                            "TreeDepth",      "JournalBytes",    "JournalRotate"};
    ASSERT_EQ(lines.size(), names.size()) << text.out;
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(names[i] + ": [0-9]+"))) << lines[i];
    EXPECT_EQ(lines[1], "UpdatesReceived: 3");
    EXPECT_EQ(lines[5], "TreeNodesNumber: 1");

    // The text form has been checked by now. Skipping leaves the test here, so the JSON,
    // exposition and promtool checks are all left out.
    if (!zyl::test::file_exists(python)) GTEST_SKIP() << "no " << python;
    const run_result json = zyltool({"stats", "--daemon", address_, "--format", "json"});
    ASSERT_EQ(json.status, 0) << json.err;
    // Prints the pairs in document order, so the comparison below covers the order of the members
    // as well as their values. A failed Python assert ends the script with a non-zero status.
    const run_result json_read = run({python, "-c", R"(
import json, sys
d = json.load(sys.stdin)
print(" ".join("%s=%s" % kv for kv in d.items()))
assert d["UpdatesReceived"] == 3 and d["QueueLength"] >= 0, d
)"},
                                     json.out);
    EXPECT_EQ(json_read.status, 0) << json_read.err << json.out;
    std::string expected;
    for (const std::string &line : lines) {
        // Turns "UpdatesReceived: 3" into "UpdatesReceived=3", with a space before every pair but
        // the first, which is the form the Python script prints.
        expected += (expected.empty() ? "" : " ") + line.substr(0, line.find(':')) + "=" +
                    line.substr(line.find(": ") + 2);
    }
    EXPECT_EQ(json_read.out, expected + "\n");

    const run_result prom = zyltool({"stats", "--daemon", address_, "--format=prometheus"});
    ASSERT_EQ(prom.status, 0) << prom.err;
    const run_result parsed = run({python, "-c", exposition_parser}, prom.out);
    ASSERT_EQ(parsed.status, 0) << parsed.err << prom.out;
    const std::vector<std::string> samples = zyl::test::split_lines(parsed.out);
    // One line per statistic plus the closing "ok", which the parser prints after its last
    // assertion has held.
    ASSERT_EQ(samples.size(), names.size() + 1) << parsed.out;
    // "QueueLength: " is 13 characters long, so the rest of the line is the bare value. It is
    // taken from the text run because the queue length has no fixed expected number.
    EXPECT_EQ(samples[0], "zylcached_queue_length=" + lines[0].substr(13));
    EXPECT_EQ(samples[1], "zylcached_updates_received_total=3");
    EXPECT_EQ(samples[5], "zylcached_tree_nodes_number=1");
    // Only the name is pinned here, as the start of the sample. The value is left open.
    EXPECT_EQ(samples[8].rfind("zylcached_journal_rotate_total=", 0), 0u);
    EXPECT_NE(prom.out.find("# TYPE zylcached_queue_length gauge\n"), std::string::npos);
    EXPECT_NE(prom.out.find("# TYPE zylcached_updates_written_total counter\n"), std::string::npos);

    // The collectors' own checker, lint rules included, where it is at hand.
    if (*ZYL_PROMTOOL != '\0') {
        // An empty ZYL_PROMTOOL leaves this check out. Otherwise the tool reads the same document
        // from its standard input.
        const run_result checked = run({ZYL_PROMTOOL, "check", "metrics"}, prom.out);
        EXPECT_EQ(checked.status, 0) << checked.out << checked.err << prom.out;
    }
}

TEST_F(ZylToolStats, AddressFromTheEnvironmentAndRemoteMode) {
    const std::map<std::string, std::string> values = text_stats({"ZYLCACHED_ADDRESS=" + address_});
    // Nine distinct names, as many as the list in the test above. Fewer would mean a missing or
    // repeated line.
    EXPECT_EQ(values.size(), 9u);
    EXPECT_EQ(values.at("UpdatesReceived"), "3");

    // The single "-" makes zyltool read commands from standard input, so the whole stats command
    // line travels as input text.
    const run_result remote = zyltool({"-"}, "stats --daemon " + address_ + " --format json\n");
    EXPECT_EQ(remote.status, 0) << remote.err;
    EXPECT_NE(remote.out.find("\"UpdatesReceived\": 3"), std::string::npos) << remote.out;
    const std::vector<std::string> lines = zyl::test::split_lines(remote.out);
    ASSERT_FALSE(lines.empty());
    // In remote mode a timing line follows the output of the command, so the last line is that one
    // and not the closing brace of the JSON object.
    EXPECT_TRUE(std::regex_match(lines.back(), zyl::test::timing_line)) << remote.out;
}

// A refusal exits with 1, prints nothing on standard output and gives one exact message on
// standard error. An empty --daemon value is refused like a missing one, and an unknown option is
// named before the usage text.
TEST_F(ZylToolStats, RefusalsAreWordedOnce) {
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"stats", "--format", "json"},
         "ERROR: no daemon to ask: give --daemon <address> or set ZYLCACHED_ADDRESS\n"},
        {{"stats", "--daemon", ""},
         "ERROR: no daemon to ask: give --daemon <address> or set ZYLCACHED_ADDRESS\n"},
        {{"stats", "--daemon", "unix:" + path("nobody.sock")},
         "ERROR: Unable to connect to zylcached: No such file or directory\n"},
        {{"stats", "--daemon", address_, "--format", "xml"},
         "ERROR: unknown output format 'xml': use text, json or prometheus\n"},
        {{"stats", "--daemon", address_, "extra"},
         "ERROR: Usage: zyltool stats [--daemon <address>] [--format text|json|prometheus]\n"},
        {{"stats", "--bogus", address_},
         "ERROR: unknown option '--bogus'. Usage: zyltool stats [--daemon <address>] [--format "
         "text|json|prometheus]\n"},
    };
    for (const auto &c : cases) {
        const run_result r = zyltool(c.args);
        EXPECT_EQ(r.status, 1) << zyl::test::joined(c.args);
        EXPECT_EQ(r.out, "") << zyl::test::joined(c.args);
        // Compares the whole of standard error, so a message printed twice or with extra text
        // around it fails too.
        EXPECT_EQ(r.err, c.message) << zyl::test::joined(c.args);
    }
}

// In-process: names and values the daemon might report one day.
std::string printed(const zylc_stats_t *list, zyl::tool::stats_format format) {
    char *buf = nullptr;
    size_t size = 0;
    // The stream allocates buf itself and sets buf and size reliably only on a flush or close.
    // That is why the string is built after fclose, and why the buffer is released with free
    // afterwards.
    FILE *out = open_memstream(&buf, &size);
    zyl::tool::print_stats(out, list, format);
    std::fclose(out);
    std::string s(buf, size);
    std::free(buf);
    return s;
}

// Capitals start a new word, but a run of them stays together: HTTPRequests becomes http_requests.
// Characters not allowed in a metric name collapse into one underscore and leave none at the end,
// and a name with nothing usable left becomes "unnamed". Counters get _total on top.
TEST(ZylToolStatsFormat, MetricNamesAndOddValues) {
    const struct {
        const char *name;
        bool counter;
        const char *metric;
    } names[] = {
        {"QueueLength", false, "zylcached_queue_length"},
        {"UpdatesReceived", true, "zylcached_updates_received_total"},
        {"TreeNodesNumber", false, "zylcached_tree_nodes_number"},
        {"HTTPRequests", true, "zylcached_http_requests_total"},
        {"Odd name-2!", false, "zylcached_odd_name_2"},
        {"\"}\n", false, "zylcached_unnamed"},
    };
    for (const auto &n : names) EXPECT_EQ(zyl::tool::metric_name(n.name, n.counter), n.metric);

    char gauge_name[] = "Load\"Avg", counter_name[] = "JournalBytes";
    // The list is linked from its tail: the counter has no successor, and the gauge created next
    // points to it. Printing from the gauge therefore gives the gauge first, then the counter.
    zylc_stats_t counter{counter_name, ZYLC_STATS_TYPE_COUNTER, {}, nullptr};
    // The largest 64-bit unsigned value. A detour through double would round it up to
    // 18446744073709551616, and a signed format would print -1.
    counter.value.counter = 18446744073709551615ull;
    zylc_stats_t gauge{gauge_name, ZYLC_STATS_TYPE_GAUGE, {}, &counter};
    gauge.value.gauge = std::nan("");
    // Text is the one form that prints the name as it came, with the quote unescaped.
    EXPECT_EQ(printed(&gauge, zyl::tool::stats_format::text),
              "Load\"Avg: NaN\nJournalBytes: 18446744073709551615\n");
    // JSON has no NaN, so the gauge must become null, and the quote in its name must be escaped
    // for the object to stay readable.
    EXPECT_EQ(printed(&gauge, zyl::tool::stats_format::json),
              "{\n  \"Load\\\"Avg\": null,\n  \"JournalBytes\": 18446744073709551615\n}\n");
    // NaN is a valid sample value in this format and stays as it is. A name without a description
    // of its own gets the general HELP text, while JournalBytes has a specific one.
    EXPECT_EQ(printed(&gauge, zyl::tool::stats_format::prometheus),
              "# HELP zylcached_load_avg A statistic of the caching daemon.\n"
              "# TYPE zylcached_load_avg gauge\n"
              "zylcached_load_avg NaN\n"
              "# HELP zylcached_journal_bytes_total Bytes written to the journal.\n"
              "# TYPE zylcached_journal_bytes_total counter\n"
              "zylcached_journal_bytes_total 18446744073709551615\n");
    gauge.value.gauge = 2.5;
    // The first 15 characters reach one past the line feed, so this shows that 2.5 is printed
    // without padding zeros and that the next entry follows directly.
    EXPECT_EQ(printed(&gauge, zyl::tool::stats_format::text).substr(0, 15), "Load\"Avg: 2.5\nJ");
    // An empty list must still be a complete JSON object.
    EXPECT_EQ(printed(nullptr, zyl::tool::stats_format::json), "{}\n");
}

}  // namespace
