// fetch, xport and info in JSON and CSV, read back by Python's own json and
// csv modules: the numbers exact, unknown values null (JSON) or empty
// (CSV), legends with commas, quotes, non-ASCII and invalid UTF-8 intact;
// a bad format is refused with its message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

using zyl::test::run;
using zyl::test::run_result;

constexpr const char *python = "/usr/bin/python3";

class OutputFormats : public zyl::test::temp_dir_test {
protected:
    void SetUp() override {
        temp_dir_test::SetUp();
        if (!zyl::test::file_exists(python)) GTEST_SKIP() << "no " << python;
        db_ = path("db.zyl");
        ASSERT_EQ(tool({"create", db_, "--start", "1700000100", "--step", "300", "DS:a:GAUGE:600:U:U",
                        "DS:b:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10"})
                      .status,
                  0);
        ASSERT_EQ(tool({"update", db_, "1700000400:1.25:2", "1700000700:0.1:U"}).status, 0);
    }
    static run_result tool(std::vector<std::string> args) {
        args.insert(args.begin(), ZYLTOOL_PATH);
        return run(args, "", {"LC_ALL=de_DE.UTF-8"});
    }
    // Runs a Python check with the document on its standard input.
    static void check_with_python(const std::string &document, const std::string &script) {
        const run_result r = run({python, "-c", script}, document);
        EXPECT_EQ(r.status, 0) << r.err << "\ndocument:\n" << document;
        EXPECT_EQ(r.out, "ok\n") << r.err;
    }
    std::string db_;
};

TEST_F(OutputFormats, FetchAsJsonAndCsv) {
    run_result r = tool({"fetch", db_, "AVERAGE", "-s", "1700000100", "-e", "1700000700", "--format", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    check_with_python(r.out, R"(
import json, sys
d = json.load(sys.stdin)
m = d["meta"]
assert m["ds"] == ["a", "b"], m
assert (m["start"], m["step"], m["end"], m["rows"], m["columns"]) == (1700000400, 300, 1700000700, 2, 2), m
assert d["data"] == [{"t": 1700000400, "values": [1.25, 2]}, {"t": 1700000700, "values": [0.1, None]}], d
print("ok"))");

    r = tool({"fetch", db_, "AVERAGE", "--format=csv", "-s", "1700000100", "-e", "1700000700"});
    ASSERT_EQ(r.status, 0) << r.err;
    check_with_python(r.out, R"(
import csv, sys
rows = list(csv.reader(sys.stdin))
assert rows == [["time", "a", "b"], ["1700000400", "1.25", "2"], ["1700000700", "0.1", ""]], rows
print("ok"))");
}

TEST_F(OutputFormats, ExportLegendsSurviveEveryFormat) {
    const std::string legend = "Temp, \"room\" \xc2\xb0" "C \xb0";  // the last byte is no UTF-8
    const std::vector<std::string> args = {"xport", "-s", "1700000100", "-e", "1700000700",
                                           "DEF:x=" + db_ + ":a:AVERAGE", "XPORT:x:" + legend};
    std::vector<std::string> json = args;
    json.insert(json.end(), {"--format", "json"});
    run_result r = tool(json);
    ASSERT_EQ(r.status, 0) << r.err;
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
    check_with_python(r.out, R"(
import csv, io, sys
rows = list(csv.reader(io.TextIOWrapper(sys.stdin.buffer, encoding="latin-1")))
assert rows[0] == ["time", 'Temp, "room" \u00c2\u00b0C \u00b0'], rows
assert rows[1:] == [["1700000400", "1.25"], ["1700000700", "0.1"]], rows
print("ok"))");
}

TEST_F(OutputFormats, InfoAsJson) {
    const run_result r = tool({"info", "--format", "json", db_});
    ASSERT_EQ(r.status, 0) << r.err;
    check_with_python(r.out, R"(
import json, sys
d = json.load(sys.stdin)
assert d["step"] == 300 and d["last_update"] == 1700000700, d
assert d["ds[b].type"] == "GAUGE" and d["ds[a].min"] is None and d["rra[0].xff"] == 0.5, d
print("ok"))");
}

TEST_F(OutputFormats, BadFormatsAreRefused) {
    const struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"fetch", db_, "AVERAGE", "--format", "xml"}, "ERROR: unknown output format 'xml': use text, json or csv\n"},
        {{"fetch", db_, "AVERAGE", "--format"}, "ERROR: option '--format' needs a value: text, json or csv\n"},
        {{"info", db_, "--format", "csv"}, "ERROR: unknown output format 'csv': use text, json\n"},
    };
    for (const auto &c : cases) {
        const run_result r = tool(c.args);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.message);
    }
}

}  // namespace
