// fetch, xport and info in JSON and CSV, read back by Python's own json and
// csv modules: the numbers exact, unknown values null (JSON) or empty
// (CSV), legends with commas, quotes, non-ASCII and invalid UTF-8 intact;
// a bad format is refused with its message.
#include "tool/output_formats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

using zyl::test::run;
using zyl::test::run_result;

// SetUp looks for the interpreter at this absolute path, and check_with_python runs the same one,
// so a machine without it skips the fixture's tests instead of failing them.
constexpr const char *python = "/usr/bin/python3";

// Gives each test its own temporary directory with a small database, db_, holding two data
// sources, one archive and two updates. The expected rows and times in the tests follow from these
// updates.
class OutputFormats : public zyl::test::temp_dir_test {
protected:
    // The base SetUp runs first, ahead of the use of path(). A skip or a failed ASSERT in here
    // also keeps the test's body from running, so the bodies can rely on db_ being filled.
    void SetUp() override {
        temp_dir_test::SetUp();
        if (!zyl::test::file_exists(python)) GTEST_SKIP() << "no " << python;
        db_ = path("db.zyl");
        // The start is a multiple of the step (1700000100 = 300 * 5666667), so updates 300 seconds
        // apart each fill exactly one step. The averages are then the readings themselves, with no
        // interpolation to blur the exact comparisons.
        ASSERT_EQ(tool({"create", db_, "--start", "1700000100", "--step", "300",
                        "DS:a:GAUGE:600:U:U", "DS:b:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10"})
                      .status,
                  0);
        // 0.1 has no exact binary form, so it shows whether the printed number reads back as the
        // same double. The U leaves b unknown in the second row, which is the null or empty cell
        // the tests look for.
        ASSERT_EQ(tool({"update", db_, "1700000400:1.25:2", "1700000700:0.1:U"}).status, 0);
    }
    // Takes the arguments by value, since the program's path is put in front of them. The German
    // locale writes decimals with a comma: a number formatted through it would be invalid JSON,
    // and in CSV would split into two cells.
    static run_result tool(std::vector<std::string> args) {
        args.insert(args.begin(), ZYLTOOL_PATH);
        return run(args, "", {"LC_ALL=de_DE.UTF-8"});
    }
    // Runs a Python check with the document on its standard input.
    static void check_with_python(const std::string &document, const std::string &script) {
        // Passing the script with -c leaves standard input free for the document.
        const run_result r = run({python, "-c", script}, document);
        // A failed Python assert ends the script with a non-zero status and its traceback on
        // standard error, so both that and the document go into the failure message.
        EXPECT_EQ(r.status, 0) << r.err << "\ndocument:\n" << document;
        // The scripts print ok as their last statement, so this output shows that the checks ran
        // through to the end.
        EXPECT_EQ(r.out, "ok\n") << r.err;
    }
    std::string db_;
};

TEST_F(OutputFormats, FetchAsJsonAndCsv) {
    // A row carries the time at which its step ends, so this range from 1700000100 to 1700000700
    // gives two rows, 1700000400 and 1700000700, and the meta start is the first row's time, not
    // the one asked for.
    run_result r =
        tool({"fetch", db_, "AVERAGE", "-s", "1700000100", "-e", "1700000700", "--format", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Python's json module also accepts a bare NaN, but that reads as a float and differs from
    // None, so only a real null passes for the unknown value.
    check_with_python(r.out, R"(
import json, sys
d = json.load(sys.stdin)
m = d["meta"]
assert m["ds"] == ["a", "b"], m
assert (m["start"], m["step"], m["end"], m["rows"], m["columns"]) == (1700000400, 300, 1700000700, 2, 2), m
assert d["data"] == [{"t": 1700000400, "values": [1.25, 2]}, {"t": 1700000700, "values": [0.1, None]}], d
print("ok"))");

    // The format is given here with an equals sign and ahead of the range, where the JSON call
    // used two words at the end; both spellings and places have to work.
    r = tool({"fetch", db_, "AVERAGE", "--format=csv", "-s", "1700000100", "-e", "1700000700"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The csv module hands back strings, so this compares the text itself: 2 has to be written
    // without a fraction, and the unknown value as an empty cell.
    check_with_python(r.out, R"(
import csv, sys
rows = list(csv.reader(sys.stdin))
assert rows == [["time", "a", "b"], ["1700000400", "1.25", "2"], ["1700000700", "0.1", ""]], rows
print("ok"))");
}

TEST_F(OutputFormats, ExportLegendsSurviveEveryFormat) {
    // The literal is split before the C because a hex escape takes in as many hex digits as
    // follow, and C is one. The bytes c2 b0 are a degree sign in UTF-8; the b0 at the end stands
    // alone.
    const std::string legend =
        "Temp, \"room\" \xc2\xb0"
        "C \xb0";  // the last byte is no UTF-8
    const std::vector<std::string> args = {"xport",
                                           "-s",
                                           "1700000100",
                                           "-e",
                                           "1700000700",
                                           "DEF:x=" + db_ + ":a:AVERAGE",
                                           "XPORT:x:" + legend};
    std::vector<std::string> json = args;
    json.insert(json.end(), {"--format", "json"});
    run_result r = tool(json);
    ASSERT_EQ(r.status, 0) << r.err;
    // JSON must be valid UTF-8, so the lone byte b0 is expected as the character with that code,
    // U+00B0. It therefore reads the same as the properly encoded degree sign before it.
    check_with_python(r.out, R"(
import json, sys
d = json.load(sys.stdin)
assert d["meta"]["legend"] == ['Temp, "room" \u00b0C \u00b0'], d["meta"]
assert [row["values"] for row in d["data"]] == [[1.25], [0.1]], d
print("ok"))");

    std::vector<std::string> csv = args;
    csv.push_back("--format=csv");
    r = tool(csv);
    ASSERT_EQ(r.status, 0) << r.err;
    // CSV passes the legend's bytes through unchanged. Latin-1 maps each byte to one character, so
    // c2 b0 shows as two characters and the lone b0 as one; decoding as UTF-8 would stop at the
    // last byte.
    check_with_python(r.out, R"(
import csv, io, sys
rows = list(csv.reader(io.TextIOWrapper(sys.stdin.buffer, encoding="latin-1")))
assert rows[0] == ["time", 'Temp, "room" \u00c2\u00b0C \u00b0'], rows
assert rows[1:] == [["1700000400", "1.25"], ["1700000700", "0.1"]], rows
print("ok"))");
}

// info's JSON once kept the keys flat ("ds[b].type"), which jq users had
// to quote; now the keys nest: .ds.b.type, .rra[0].cdp_prep[1].value.
TEST_F(OutputFormats, InfoAsNestedJson) {
    const run_result r = tool({"info", "--format", "json", db_});
    ASSERT_EQ(r.status, 0) << r.err;
    // Comparing the list of ds keys also checks their order. cdp_prep needs one entry for each of
    // the two data sources, and no top-level key may still hold a bracket, which would mean that a
    // key was left flat.
    check_with_python(r.out, R"(
import json, sys
d = json.load(sys.stdin)
assert d["step"] == 300 and d["last_update"] == 1700000700, d
assert list(d["ds"]) == ["a", "b"], d["ds"]
assert d["ds"]["b"]["type"] == "GAUGE" and d["ds"]["a"]["min"] is None, d["ds"]
assert d["ds"]["a"]["minimal_heartbeat"] == 600 and d["ds"]["a"]["index"] == 0, d["ds"]
assert isinstance(d["rra"], list) and len(d["rra"]) == 1, d["rra"]
rra = d["rra"][0]
assert rra["cf"] == "AVERAGE" and rra["xff"] == 0.5 and rra["rows"] == 10, rra
assert [sorted(c) for c in rra["cdp_prep"]] == [["unknown_datapoints", "value"]] * 2, rra
assert not any("[" in k for k in d), list(d)
print("ok"))");
    // The Python checks have already run by now, so a machine without jq loses just the query
    // below, and a failure recorded above still counts.
    if (!zyl::test::file_exists("/usr/bin/jq")) GTEST_SKIP() << "no jq";
    const run_result jq =
        run({"/usr/bin/jq", "-r", ".ds.b.type, .rra[0].cf, .ds.a.last_ds"}, r.out);
    EXPECT_EQ(jq.status, 0) << jq.err;
    EXPECT_EQ(jq.out, "GAUGE\nAVERAGE\n0.1\n");
}

// The same nesting for every info list, drawn from the keys alone: names
// and counts in brackets, fields after dots; keys of other shapes stay
// whole, and so does one that would collide with the tree.
TEST(InfoJson, NestsByTheShapeOfTheKeys) {
    zyl_info_t *list = nullptr, *tail = nullptr;
    // Appends one entry and remembers the first as the head of the list. The ASSERT leaves only
    // the lambda, not the test.
    const auto push = [&](const char *key, int type, zyl_infoval_t v) {
        tail = zyl_info_push(tail, sprintf_alloc("%s", key), type, v);
        ASSERT_NE(tail, nullptr);
        if (list == nullptr) list = tail;
    };
    // One value serves all the pushes: the member matching the next type is set beforehand and
    // stays in use until another is needed, so print[0] gets the same 1.5 as the rra entry.
    zyl_infoval_t v{};
    v.as_count = 7;
    push("step", INFO_COUNT, v);
    v.as_string = const_cast<char *>("x\"y");
    push("ds[t].type", INFO_STRING, v);
    v.as_value = 1.5;
    // No key names rra[0], so the array has to fill that place with null to keep this entry at
    // index 1.
    push("rra[1].cdp_prep[0].value", INFO_VALUE, v);
    push("print[0]", INFO_VALUE, v);
    v.as_int = -3;
    push("[1700000000]RRA[AVERAGE][1]DS[t]", INFO_INT, v);
    push("step.sub", INFO_INT, v);    // step is a value already
    push("ds[3].type", INFO_INT, v);  // ds counts nothing: it has names
    push("rra[01].cf", INFO_INT, v);  // not a plain count
    v.as_count = 8;
    push("step", INFO_COUNT, v);  // seen again: replaces, in place

    char *buf = nullptr;
    size_t size = 0;
    // The stream updates buf and size when it is flushed or closed, so the text is copied only
    // after fclose. The buffer then belongs to the caller and is released with free.
    FILE *out = open_memstream(&buf, &size);
    zyl::tool::print_info_json(out, list);
    std::fclose(out);
    const std::string text(buf, size);
    std::free(buf);
    zyl_info_free(list);
    // Members come in the order in which their names were first seen: step stays at the top
    // although its value 8 was pushed last.
    EXPECT_EQ(text,
              "{\n"
              "  \"step\": 8,\n"
              "  \"ds\": {\n"
              "    \"t\": {\n"
              "      \"type\": \"x\\\"y\"\n"
              "    }\n"
              "  },\n"
              "  \"rra\": [\n"
              "    null,\n"
              "    {\n"
              "      \"cdp_prep\": [\n"
              "        {\n"
              "          \"value\": 1.5\n"
              "        }\n"
              "      ]\n"
              "    }\n"
              "  ],\n"
              "  \"print\": [\n"
              "    1.5\n"
              "  ],\n"
              "  \"[1700000000]RRA[AVERAGE][1]DS[t]\": -3,\n"
              "  \"step.sub\": -3,\n"
              "  \"ds[3].type\": -3,\n"
              "  \"rra[01].cf\": -3\n"
              "}\n");
}

// last, first and lastupdate as JSON; text stays as it was, byte for byte.
TEST_F(OutputFormats, TimesAndLastReadingsAsJson) {
    // The archive has 10 rows of 300 seconds, the newest at 1700000700, so the first is 9 * 300 =
    // 2700 seconds earlier, at 1699998000.
    const struct {
        std::vector<std::string> args;
        const char *out;
    } cases[] = {
        {{"last", db_, "--format", "json"}, "{\"last\": 1700000700}\n"},
        {{"last", "--format=json", db_}, "{\"last\": 1700000700}\n"},
        {{"last", db_}, "1700000700\n"},
        {{"last", db_, "--format", "text"}, "1700000700\n"},
        {{"first", db_, "--format", "json"}, "{\"first\": 1699998000}\n"},
        {{"first", db_, "--rraindex", "0", "--format", "json"}, "{\"first\": 1699998000}\n"},
        {{"first", db_}, "1699998000\n"},
        {{"lastupdate", db_, "--format", "json"},
         "{\"time\": 1700000700, \"ds\": {\"a\": 0.1, \"b\": null}}\n"},
        {{"lastupdate", db_}, " a b\n\n1700000700: 0.1 U\n"},
    };
    for (const auto &c : cases) {
        const run_result r = tool(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, "");
    }
    check_with_python(tool({"lastupdate", db_, "--format", "json"}).out, R"(
import json, sys
d = json.load(sys.stdin)
assert d == {"time": 1700000700, "ds": {"a": 0.1, "b": None}}, d
print("ok"))");
    // A failing call prints its error alone in JSON (text keeps its -1 line).
    const run_result missing = tool({"last", path("missing.zyl"), "--format", "json"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(tool({"last", path("missing.zyl")}).out, "-1\n");
}

// A counter's reading keeps every digit; other texts read as numbers.
TEST_F(OutputFormats, LastReadingsKeepTheirDigits) {
    // The largest 64-bit count needs more digits than a double holds and would come out as
    // 18446744073709551616 if it passed through one. The output is compared as text, so such
    // rounding shows. The gauge's +2.50 has to be rewritten, as JSON allows no leading plus.
    const std::string db = path("c.zyl");
    ASSERT_EQ(tool({"create", db, "--start", "1700000000", "--step", "300", "DS:c:COUNTER:600:U:U",
                    "DS:g:GAUGE:600:U:U", "RRA:LAST:0.5:1:10"})
                  .status,
              0);
    ASSERT_EQ(tool({"update", db, "1700000300:18446744073709551615:+2.50"}).status, 0);
    const run_result r = tool({"lastupdate", db, "--format", "json"});
    EXPECT_EQ(r.out, "{\"time\": 1700000300, \"ds\": {\"c\": 18446744073709551615, \"g\": 2.5}}\n")
        << r.err;
}

TEST_F(OutputFormats, BadFormatsAreRefused) {
    // The database exists and the commands are otherwise complete, so the format is the one thing
    // to refuse. The messages list what each command takes: fetch has csv, the others do not. A
    // --format at the end of the line has no value to read.
    const struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"fetch", db_, "AVERAGE", "--format", "xml"},
         "ERROR: unknown output format 'xml': use text, json or csv\n"},
        {{"fetch", db_, "AVERAGE", "--format"},
         "ERROR: option '--format' needs a value: text, json or csv\n"},
        {{"info", db_, "--format", "csv"},
         "ERROR: unknown output format 'csv': use text or json\n"},
        {{"last", db_, "--format", "csv"},
         "ERROR: unknown output format 'csv': use text or json\n"},
        {{"first", db_, "--format"}, "ERROR: option '--format' needs a value: text or json\n"},
        {{"lastupdate", db_, "--format", "csv"},
         "ERROR: unknown output format 'csv': use text or json\n"},
    };
    for (const auto &c : cases) {
        const run_result r = tool(c.args);
        EXPECT_EQ(r.status, 1) << c.message;
        // This holds for last as well, which prints -1 in text mode when the file can't be opened:
        // a refused format leaves standard output empty.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.message);
    }
}

}  // namespace
