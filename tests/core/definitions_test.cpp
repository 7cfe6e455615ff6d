// The rules of a definition's fields: creation, tune and restore each refuse
// a bad field with the same reason, so that a rule said three ways cannot
// drift apart again.
#include "core/definitions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "support/test_util.h"
#include "zyl.h"

namespace {

constexpr time_t T = 1699998200;

// The database every case starts from: data source g, and h for a rename to
// collide with; a Holt-Winters archive, whose implied family brings the
// SEASONAL, DEVSEASONAL and FAILURES parameters (threshold 7 of a window of 9).
const std::vector<std::string> base_defs = {"DS:g:GAUGE:600:0:100", "DS:h:GAUGE:600:U:U",
                                            "RRA:AVERAGE:0.5:1:4", "RRA:HWPREDICT:4:0.1:0.01:2"};

// One bad value for one field, as each of the three entries can express it. An empty create or
// tune list skips that entry, while the restore edit is tried for every case.
struct bad_field {
    const char *what;
    // Matched as the end of the message from creation and as a part of the messages from tune and
    // restore, which put their own context around it.
    const char *reason;
    std::vector<std::string> create;  // definitions to create with; empty: no way to give it
    std::vector<std::string> tune;    // tune options; empty: tune cannot set the field
    std::string from, to;             // the restore document's edit: the first from becomes to
};

// The edits lean on base_defs: g has the limits 0 and 100, so setting the minimum to 200 or the
// maximum to 0 breaks the rule with one change. Changing a definition there can leave a from text
// without a match.
const std::vector<bad_field> &bad_fields() {
    // Links count from 1 in a definition and from 0 in the document. RRA:SEASONAL:2:0.1:2 is the
    // second archive of its list and so names itself, while in the document the forecast at index
    // 1 names itself when its link to 2 becomes 1.
    static const std::vector<bad_field> cases = {
        {"name with a space",
         "the name must be 1 to 19 letters, digits, '_' or '-'",
         {"DS:g g:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:4"},
         {"-r", "g:g g"},
         "<name>g</name>",
         "<name>g g</name>"},
        // A letter outside ASCII counts in some locales but never here.
        {"name with a non-ASCII letter",
         "the name must be 1 to 19 letters, digits, '_' or '-'",
         {"DS:caf\xc3\xa9:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:4"},
         {"-r", "g:caf\xc3\xa9"},
         "<name>g</name>",
         "<name>caf\xc3\xa9</name>"},
        {"name of 20 characters",
         "the name must be 1 to 19 letters, digits, '_' or '-'",
         {"DS:abcdefghijklmnopqrst:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:4"},
         {"-r", "g:abcdefghijklmnopqrst"},
         "<name>g</name>",
         "<name>abcdefghijklmnopqrst</name>"},
        {"name used twice",
         "the name is already in use",
         {"DS:g:GAUGE:600:U:U", "DS:g:COUNTER:600:U:U", "RRA:AVERAGE:0.5:1:4"},
         {"-r", "g:h"},
         "<name>h</name>",
         "<name>g</name>"},
        {"heartbeat 0",
         "heartbeat must be a whole number of seconds, at least 1",
         {"DS:g:GAUGE:0:U:U", "RRA:AVERAGE:0.5:1:4"},
         {"-h", "g:0"},
         "<minimal_heartbeat>600</minimal_heartbeat>",
         "<minimal_heartbeat>0</minimal_heartbeat>"},
        {"minimum above maximum",
         "minimum must be less than maximum",
         {"DS:g:GAUGE:600:200:100", "RRA:AVERAGE:0.5:1:4"},
         {"-i", "g:200"},
         "<min>0</min>",
         "<min>200</min>"},
        {"minimum equal to maximum",
         "minimum must be less than maximum",
         {"DS:g:GAUGE:600:0:0", "RRA:AVERAGE:0.5:1:4"},
         {"-a", "g:0"},
         "<max>100</max>",
         "<max>0</max>"},
        {"xff 1",
         "xff must be at least 0 and less than 1",
         {"DS:g:GAUGE:600:U:U", "RRA:AVERAGE:1:1:4"},
         {},
         "<xff>0.5</xff>",
         "<xff>1</xff>"},
        {"xff negative",
         "xff must be at least 0 and less than 1",
         {"DS:g:GAUGE:600:U:U", "RRA:AVERAGE:-0.1:1:4"},
         {},
         "<xff>0.5</xff>",
         "<xff>-0.1</xff>"},
        {"alpha 1",
         "alpha must be greater than 0 and less than 1",
         {"DS:g:GAUGE:600:U:U", "RRA:HWPREDICT:4:1:0.01:2"},
         {"--alpha", "1"},
         "<alpha>0.1</alpha>",
         "<alpha>1</alpha>"},
        {"beta 0",
         "beta must be greater than 0 and less than 1",
         {"DS:g:GAUGE:600:U:U", "RRA:HWPREDICT:4:0.1:0:2"},
         {"--beta", "0"},
         "<beta>0.01</beta>",
         "<beta>0</beta>"},
        {"gamma 1",
         "gamma must be greater than 0 and less than 1",
         {"DS:g:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:4", "RRA:SEASONAL:2:1:2"},
         {"--gamma", "1"},
         "<gamma>0.1</gamma>",
         "<gamma>1</gamma>"},
        {"smoothing window 1",
         "smoothing-window must be at least 0 and less than 1",
         {"DS:g:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:4", "RRA:SEASONAL:2:0.1:2:smoothing-window=1"},
         {"--smoothing-window", "1"},
         "<smoothing_window>0.05</smoothing_window>",
         "<smoothing_window>1</smoothing_window>"},
        {"delta_pos 0",
         "deltapos must be a positive number",
         {},
         {"--deltapos", "0"},
         "<delta_pos>2</delta_pos>",
         "<delta_pos>0</delta_pos>"},
        {"delta_neg infinite",
         "deltaneg must be a positive number",
         {},
         {"--deltaneg", "inf"},
         "<delta_neg>2</delta_neg>",
         "<delta_neg>Inf</delta_neg>"},
        {"window length 29",
         "window length must be from 1 to 28",
         {"DS:g:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:4", "RRA:FAILURES:4:3:29:2"},
         {"--window-length", "29"},
         "<window_length>9</window_length>",
         "<window_length>29</window_length>"},
        {"threshold above the window",
         "failure threshold must be from 1 to the window length",
         {"DS:g:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:4", "RRA:FAILURES:4:10:9:2"},
         {"--failure-threshold", "10"},
         "<failure_threshold>7</failure_threshold>",
         "<failure_threshold>10</failure_threshold>"},
        {"unknown type",
         "unknown data source type",
         {"DS:g:GAUGEX:600:U:U", "RRA:AVERAGE:0.5:1:4"},
         {"-d", "g:GAUGEX"},
         "<type>GAUGE</type>",
         "<type>GAUGEX</type>"},
        {"unknown consolidation function",
         "unknown consolidation function",
         {"DS:g:GAUGE:600:U:U", "RRA:AVG:0.5:1:4"},
         {},
         "<cf>AVERAGE</cf>",
         "<cf>AVG</cf>"},
        {"no steps per row",
         "steps must be a whole number, at least 1",
         {"DS:g:GAUGE:600:U:U", "RRA:AVERAGE:0.5:0:4"},
         {},
         "<pdp_per_row>1</pdp_per_row>",
         "<pdp_per_row>0</pdp_per_row>"},
        {"no rows",
         "rows must be a whole number, at least 1",
         {"DS:g:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:0"},
         {},
         "<rows>4</rows>",
         "<rows>0</rows>"},
        // The forecast's period is the rows of its seasonal archive.
        {"period 0",
         "period must be a whole number, at least 1",
         {"DS:g:GAUGE:600:U:U", "RRA:HWPREDICT:4:0.1:0.01:0"},
         {},
         "<rows>2</rows>",
         "<rows>0</rows>"},
        {"link to no archive",
         "the link names no archive of the file",
         {"DS:g:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:4", "RRA:DEVPREDICT:4:9"},
         {},
         "<dependent_rra_idx>2</dependent_rra_idx>",
         "<dependent_rra_idx>9</dependent_rra_idx>"},
        {"link to itself",
         "the link names the archive itself",
         {"DS:g:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:4", "RRA:SEASONAL:2:0.1:2"},
         {},
         "<dependent_rra_idx>2</dependent_rra_idx>",
         "<dependent_rra_idx>1</dependent_rra_idx>"},
        {"forecast linked to an average",
         "the link must name a SEASONAL archive that links back to this one",
         {"DS:g:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:4", "RRA:HWPREDICT:4:0.1:0.01:2:1"},
         {},
         "<dependent_rra_idx>2</dependent_rra_idx>",
         "<dependent_rra_idx>0</dependent_rra_idx>"},
    };
    return cases;
}

// Runs an operation that takes its arguments like a command, with the operation's name first. The
// arguments are copied because it wants writable strings, and the pointers into them hold until
// the return.
int call(int (*op)(int, char **), std::vector<std::string> args, std::string &msg) {
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    zyl_clear_error();
    const int rc = op(static_cast<int>(argv.size()), argv.data());
    // Copied before the error is cleared again, so the caller keeps the text and the next call
    // starts without one.
    msg = zyl_get_error();
    zyl_clear_error();
    return rc;
}

// Creates a file with a step of 300 seconds and a fixed start time, leaving just the definitions
// to vary. The pointers borrow from defs, which must stay unchanged during the call.
int create(const std::string &file, const std::vector<std::string> &defs, std::string &msg) {
    std::vector<const char *> argv;
    for (const auto &d : defs) argv.push_back(d.c_str());
    zyl_clear_error();
    const int rc = zyl_create_r(file.c_str(), 300, T, static_cast<int>(argv.size()), argv.data());
    msg = zyl_get_error();
    zyl_clear_error();
    return rc;
}

// The size is compared first because the subtraction is unsigned and would wrap for a text shorter
// than the tail.
bool ends_with(const std::string &text, const std::string &tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class DefinitionsTest : public zyl::test::temp_dir_test {};

// One good file and its dump serve every case. Creation gets its own definitions, tune works on
// the good file itself, and restore reads a copy of the dump with a single edit, so the bad field
// is the one thing that can cause a refusal.
TEST_F(DefinitionsTest, EachEntryRefusesABadFieldWithTheSameReason) {
    const std::string good_file = path("good.zyl");
    std::string msg;
    ASSERT_EQ(create(good_file, base_defs, msg), 0) << msg;
    const std::string dumped = path("good.xml");
    ASSERT_EQ(zyl_dump_r(good_file.c_str(), dumped.c_str()), 0) << zyl_get_error();
    const std::string good_doc = zyl::test::read_file(dumped);
    // The bytes of the good file before any tune. As each refused tune must leave them unchanged,
    // later cases still start from the same database.
    const std::string before = zyl::test::read_file(good_file);

    for (const auto &c : bad_fields()) {
        SCOPED_TRACE(c.what);
        const std::string reason = c.reason;
        if (!c.create.empty()) {
            // The name is shared by all cases, which works because a refused creation must leave
            // no file behind; the last check of this block holds that rule.
            const std::string file = path("created.zyl");
            EXPECT_EQ(create(file, c.create, msg), -1);
            EXPECT_TRUE(msg.rfind("invalid ", 0) == 0) << msg;
            // The quote closes the definition that the message repeats, so the reason must follow
            // it directly and end the text.
            EXPECT_TRUE(ends_with(msg, "': " + reason)) << msg;
            EXPECT_FALSE(zyl::test::file_exists(file));
        }
        if (!c.tune.empty()) {
            std::vector<std::string> args = {"tune", good_file};
            args.insert(args.end(), c.tune.begin(), c.tune.end());
            EXPECT_EQ(call(zyl_tune, args, msg), -1);
            EXPECT_NE(msg.find(reason), std::string::npos) << msg;
            EXPECT_EQ(zyl::test::read_file(good_file), before) << "a refused tune changed the file";
        }
        const size_t at = good_doc.find(c.from);
        // Stops here if the dump no longer contains the text, since replace at npos would throw.
        // It also keeps a case from passing on a document that was never edited.
        ASSERT_NE(at, std::string::npos) << c.from;
        std::string doc = good_doc;
        // Changes the first match alone. For <name>g</name> that is the data source g, and for
        // <rows>4</rows> it is the first archive, although others may have the same number of
        // rows.
        doc.replace(at, c.from.size(), c.to);
        const std::string xml = path("bad.xml");
        const std::string out = path("restored.zyl");
        zyl::test::write_file(xml, doc);
        EXPECT_EQ(call(zyl_restore, {"restore", xml, out}, msg), -1);
        // The message opens with the document's path and a colon, so a user can tell which input
        // was refused.
        EXPECT_EQ(msg.rfind(xml + ":", 0), 0u) << msg;
        EXPECT_NE(msg.find(": " + reason), std::string::npos) << msg;
        EXPECT_FALSE(zyl::test::file_exists(out));
    }
}

// The predicates on their own: the edges of each range, NaN out of every
// range but the limits, where it means unknown.
TEST(DefinitionRules, RangesHoldTheirEdges) {
    const double nan = std::nan("");
    // Each predicate returns null when the value is acceptable and the reason text when it is not.
    EXPECT_EQ(zyl::ds_name_problem("a-Z_9"), nullptr);
    // 19 characters is the longest name allowed; the table above covers 20.
    EXPECT_EQ(zyl::ds_name_problem(std::string(19, 'x')), nullptr);
    EXPECT_NE(zyl::ds_name_problem(""), nullptr);
    // These are single bytes above 127, letters in a Latin-1 locale, where a check that follows
    // the locale would let them through.
    EXPECT_NE(zyl::ds_name_problem("\xe9t\xe9"), nullptr);
    // A NaN limit means there is no bound on that side, so there is nothing to compare and either
    // limit may be left open.
    EXPECT_EQ(zyl::limits_problem(nan, 0), nullptr);
    EXPECT_EQ(zyl::limits_problem(0, nan), nullptr);
    EXPECT_EQ(zyl::limits_problem(-1, 0), nullptr);
    EXPECT_EQ(zyl::xff_problem(0), nullptr);
    // Every comparison with NaN is false, so a check written as "below 0 or at least 1" would
    // accept it. The predicate has to refuse NaN in its own right.
    EXPECT_NE(zyl::xff_problem(nan), nullptr);
    EXPECT_NE(zyl::alpha_problem(0), nullptr);
    EXPECT_EQ(zyl::alpha_problem(0.999), nullptr);
    EXPECT_NE(zyl::beta_problem(nan), nullptr);
    EXPECT_EQ(zyl::smoothing_window_problem(0), nullptr);
    EXPECT_EQ(zyl::window_length_problem(28), nullptr);
    EXPECT_NE(zyl::window_length_problem(0), nullptr);
    // The threshold may equal the window, meaning that all 9 points have to fail, but it may not
    // be 0.
    EXPECT_EQ(zyl::failure_threshold_problem(9, 9), nullptr);
    EXPECT_NE(zyl::failure_threshold_problem(0, 9), nullptr);
    EXPECT_NE(zyl::heartbeat_problem(0), nullptr);
    EXPECT_NE(zyl::step_problem(0), nullptr);
    // The limit of 4294967296 seconds is itself allowed; one second more is refused.
    EXPECT_EQ(zyl::step_problem(uint64_t{1} << 32), nullptr);
    EXPECT_NE(zyl::step_problem((uint64_t{1} << 32) + 1), nullptr);
    EXPECT_EQ(zyl::row_span_problem(300, 14316557), nullptr);  // 4294967100 s
    // The limit applies to step times steps: 14316557 steps of 300 seconds stay 196 seconds below
    // 4294967296, and one more step makes 4294967400, which is 104 over.
    EXPECT_NE(zyl::row_span_problem(300, 14316558), nullptr);
    EXPECT_NE(zyl::row_span_problem(UINT64_MAX, 2), nullptr);  // the product overflows
    // The last accepted value is one below 2 to the power 61, so unlike the step limit this bound
    // is itself refused.
    EXPECT_EQ(zyl::covered_problem(1, (uint64_t{1} << 61) - 1), nullptr);
    EXPECT_NE(zyl::covered_problem(1, uint64_t{1} << 61), nullptr);
    // The product is 2 to the power 64, which wraps to 0 in 64 bits. A check that multiplied first
    // and compared afterwards would take it for a tiny span.
    EXPECT_NE(zyl::covered_problem(uint64_t{1} << 32, uint64_t{1} << 32), nullptr);
}

// Creation and restore say a span that is too long alike.
TEST_F(DefinitionsTest, CreateAndRestoreWordARowSpanAlike) {
    // Holds the numbers of this case: 14316558 times 300 is 4294967400 seconds, the smallest
    // excess possible with this step.
    const char *reason =
        "a row of 14316558 steps of 300 seconds spans more than 4294967296 seconds";
    std::string msg;
    EXPECT_EQ(create(path("c.zyl"), {"DS:g:GAUGE:600:U:U", "RRA:AVERAGE:0.5:14316558:4"}, msg), -1);
    // Creation and restore put different context in front, so the shared wording is compared at
    // the end of each message.
    EXPECT_TRUE(ends_with(msg, std::string("': ") + reason)) << msg;
    ASSERT_EQ(create(path("good.zyl"), base_defs, msg), 0) << msg;
    ASSERT_EQ(zyl_dump_r(path("good.zyl").c_str(), path("good.xml").c_str()), 0);
    std::string doc = zyl::test::read_file(path("good.xml"));
    const std::string from = "<pdp_per_row>1</pdp_per_row>";
    // Edits the first archive, the plain average. It covers one step per row in base_defs, which
    // is the text searched for.
    doc.replace(doc.find(from), from.size(), "<pdp_per_row>14316558</pdp_per_row>");
    zyl::test::write_file(path("bad.xml"), doc);
    EXPECT_EQ(call(zyl_restore, {"restore", path("bad.xml"), path("r.zyl")}, msg), -1);
    EXPECT_TRUE(ends_with(msg, std::string(": ") + reason)) << msg;
}

}  // namespace
