// Spans of time given as durations ("5m", "1h") wherever a command takes
// seconds, through the binary: fetch -r, xport --step, graph --step, a
// DEF's step= and tune --heartbeat, each checked by what it changes (the
// step printed, the rows drawn, the heartbeat stored), and each refusal
// with its command's message.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tool/zyltool_test_util.h"

namespace {

using namespace zyl::test;

// Archives of 5 minutes, an hour, a day and a week, so that a requested
// resolution shows in the step of the archive that answers it.
constexpr const char *last_update = "1700000000";
// Four hours on whole hours, within reach of the 5-minute archive.
constexpr const char *range_start = "1699992000";
constexpr const char *range_end = "1700006400";

// Refused everywhere: zero with and without a unit, a fraction, a unit
// spelt out, a sign, an upper-case unit, a lone unit, a duration whose
// seconds overflow, a count beyond 64 bits.
const std::vector<std::string> refused = {"0",
                                          "0s",
                                          "0h",
                                          "1.5h",
                                          "5min",
                                          "-5m",
                                          "+5m",
                                          "5M",
                                          "h",
                                          "18446744073709551615m",
                                          "99999999999999999999"};

struct step_case {
    std::string span;
    unsigned long step;  // of the archive that answers
};

// Plain counts as before, and each unit letter.
const std::vector<step_case> resolutions = {
    {"300", 300}, {"300s", 300},    {"5m", 300},   {"3600", 3600}, {"60m", 3600},
    {"1h", 3600}, {"86400", 86400}, {"1d", 86400}, {"1w", 604800}, {"1y", 604800},
};

class ZylToolDurations : public temp_dir_test {
protected:
    void SetUp() override {
        temp_dir_test::SetUp();
        db_ = path("temp.zyl");
        const run_result r =
            zyltool({"create", db_, "--start", last_update, "--step", "5m", "DS:temp:GAUGE:10m:U:U",
                     "RRA:AVERAGE:0.5:1:400", "RRA:AVERAGE:0.5:1h:400", "RRA:AVERAGE:0.5:1d:400",
                     "RRA:AVERAGE:0.5:1w:400"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }

    // The step in the "meta" object of a JSON answer; 0 when there is none.
    static unsigned long json_step(const run_result &r) {
        std::smatch m;
        if (!std::regex_search(r.out, m, std::regex(R"("step": ([0-9]+))"))) return 0;
        return std::stoul(m[1]);
    }

    std::vector<std::string> ranged(std::vector<std::string> args) const {
        args.insert(args.end(), {"-s", range_start, "-e", range_end, "--format", "json"});
        return args;
    }

    std::string def(const std::string &fields = "") const {
        return "DEF:t=" + db_ + ":temp:AVERAGE" + fields;
    }

    std::string db_;
};

TEST_F(ZylToolDurations, FetchResolution) {
    for (const step_case &c : resolutions) {
        const run_result r = zyltool(ranged({"fetch", db_, "AVERAGE", "-r", c.span}));
        ASSERT_EQ(r.status, 0) << c.span << ": " << r.out << r.err;
        EXPECT_EQ(json_step(r), c.step) << c.span;
    }
    for (const std::string &span : refused) {
        const run_result r = zyltool(ranged({"fetch", db_, "AVERAGE", "--resolution", span}));
        EXPECT_NE(r.status, 0) << span;
        EXPECT_NE((r.out + r.err)
                      .find("ERROR: the resolution must be a whole number of seconds, "
                            "at least 1, not '" +
                            span + "'"),
                  std::string::npos)
            << span << ": " << r.out << r.err;
    }
}

TEST_F(ZylToolDurations, XportStepAndDefStep) {
    for (const step_case &c : resolutions) {
        run_result r = zyltool(ranged({"xport", "--step", c.span, def(), "XPORT:t"}));
        ASSERT_EQ(r.status, 0) << c.span << ": " << r.out << r.err;
        EXPECT_EQ(json_step(r), c.step) << "--step " << c.span;
        r = zyltool(ranged({"xport", def(":step=" + c.span), "XPORT:t"}));
        ASSERT_EQ(r.status, 0) << c.span << ": " << r.out << r.err;
        EXPECT_EQ(json_step(r), c.step) << "step=" << c.span;
    }
    for (const std::string &span : refused) {
        run_result r = zyltool(ranged({"xport", "--step", span, def(), "XPORT:t"}));
        EXPECT_NE(r.status, 0) << span;
        EXPECT_NE((r.out + r.err)
                      .find("ERROR: step must be a whole number of seconds, at least 1, not '" +
                            span + "'"),
                  std::string::npos)
            << span << ": " << r.out << r.err;
        const std::string bad_def = def(":step=" + span);
        r = zyltool(ranged({"xport", bad_def, "XPORT:t"}));
        EXPECT_NE(r.status, 0) << span;
        EXPECT_NE((r.out + r.err)
                      .find("ERROR: invalid DEF '" + bad_def +
                            "': step must be a whole number of seconds, at least 1"),
                  std::string::npos)
            << span << ": " << r.out << r.err;
    }
}

TEST_F(ZylToolDurations, GraphStepAndDefStep) {
    // The rows of the four hours drawn, counted by the chart itself.
    const auto rows_drawn = [&](const std::string &step_option, const std::string &def_text) {
        std::vector<std::string> args = {"graphv", path("out.png"), "-s", range_start,
                                         "-e",     range_end};
        if (!step_option.empty()) args.insert(args.end(), {"--step", step_option});
        args.insert(args.end(),
                    {def_text, "CDEF:n=t,POP,COUNT", "VDEF:rows=n,MAXIMUM", "PRINT:rows:%.0lf"});
        const run_result r = zyltool(args);
        EXPECT_EQ(r.status, 0) << step_option << def_text << ": " << r.out << r.err;
        std::smatch m;
        if (!std::regex_search(r.out, m, std::regex(R"re(print\[0\] = "([0-9]+)")re"))) return 0ul;
        return std::stoul(m[1]);
    };
    const struct {
        std::string span;
        unsigned long rows;
    } cases[] = {{"300", 48}, {"300s", 48}, {"5m", 48}, {"3600", 4}, {"60m", 4}, {"1h", 4}};
    for (const auto &c : cases) {
        EXPECT_EQ(rows_drawn(c.span, def()), c.rows) << "--step " << c.span;
        EXPECT_EQ(rows_drawn("", def(":step=" + c.span)), c.rows) << "step=" << c.span;
    }
    for (const std::string &span : refused) {
        const run_result r =
            zyltool({"graph", path("out.png"), "--step", span, def(), "LINE1:t#ff0000"});
        EXPECT_NE(r.status, 0) << span;
        EXPECT_NE((r.out + r.err)
                      .find("ERROR: --step must be a whole number of seconds, at least 1, not '" +
                            span + "'"),
                  std::string::npos)
            << span << ": " << r.out << r.err;
    }
}

TEST_F(ZylToolDurations, TuneHeartbeat) {
    const auto stored = [&] {
        const run_result r = zyltool({"info", db_});
        std::smatch m;
        if (!std::regex_search(r.out, m, std::regex(R"(ds\[temp\]\.minimal_heartbeat = ([0-9]+))")))
            return 0ul;
        return std::stoul(m[1]);
    };
    const step_case cases[] = {{"1200", 1200}, {"90s", 90},    {"20m", 1200},    {"2h", 7200},
                               {"1d", 86400},  {"1w", 604800}, {"1y", 31536000}, {"600", 600}};
    for (const step_case &c : cases) {
        const run_result r = zyltool({"tune", db_, "--heartbeat", "temp:" + c.span});
        ASSERT_EQ(r.status, 0) << c.span << ": " << r.out << r.err;
        EXPECT_EQ(stored(), c.step) << c.span;
    }
    for (const std::string &span : refused) {
        const run_result r = zyltool({"tune", db_, "-h", "temp:" + span});
        EXPECT_NE(r.status, 0) << span;
        EXPECT_NE((r.out + r.err)
                      .find("ERROR: invalid heartbeat '" + span +
                            "': heartbeat must be a whole number of seconds, at least 1"),
                  std::string::npos)
            << span << ": " << r.out << r.err;
        EXPECT_EQ(stored(), 600u) << span;  // a refused tune changes nothing
    }
}

}  // namespace
