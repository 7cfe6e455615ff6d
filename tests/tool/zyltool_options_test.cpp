// Option errors name the option as it was written: the scanner's report
// in-process, and every command's error line through the binary.
#include <getopt.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "core/options.h"
#include "tool/zyltool_test_util.h"

namespace {

using namespace zyl::test;
namespace fs = std::filesystem;

// The scanner's state after a refused option names it as it was written.
struct option_case {
    std::vector<std::string> words;  // after the command word
    std::string problem;
};

void PrintTo(const option_case &c, std::ostream *os) { *os << joined(c.words); }

class ZylOptionProblem : public ::testing::TestWithParam<option_case> {};

TEST_P(ZylOptionProblem, NamesTheOptionAsWritten) {
    // beta and bravo share a first letter so that "--b" fits both. gamma's value 'g' is
    // deliberately absent from the short string "ab:B:", so "-g" is unknown although "--gamma" is
    // accepted.
    static const struct option long_options[] = {{"alpha", no_argument, nullptr, 'a'},
                                                 {"beta", required_argument, nullptr, 'b'},
                                                 {"bravo", required_argument, nullptr, 'B'},
                                                 {"gamma", required_argument, nullptr, 'g'},
                                                 {nullptr, 0, nullptr, 0}};
    // getopt_long takes mutable words and may reorder argv, so the test works on a copy of the
    // parameter.
    std::vector<std::string> words = GetParam().words;
    words.insert(words.begin(), "command");
    std::vector<char *> argv;
    // The pointers refer into the strings of words, so the vector must not change from here on;
    // that is why "command" is inserted first.
    for (std::string &w : words) argv.push_back(w.data());
    // argv ends with a null pointer as for main, and argc below does not count it.
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());
    // Zero makes glibc's getopt start afresh, including its place inside a word. Without it, a
    // case that stopped at the Z of "-Za" would leave the rest of that word to the next case.
    optind = 0;
    // Keeps getopt from printing its own message to standard error.
    opterr = 0;
    int opt;
    while ((opt = getopt_long(argc, argv.data(), "ab:B:", long_options, nullptr)) != -1) {
        // The loop leaves at the first refusal, because another call would overwrite the state
        // that the report is made from.
        if (opt == '?' || opt == ':') break;
    }
    // The short string has no leading colon, so getopt returns '?' for a missing argument as well
    // as for an unknown option.
    ASSERT_EQ(opt, '?');
    // The report needs the same argv and option tables as the scan, and has to come before any
    // other scan.
    EXPECT_EQ(zyl::option_problem(argc, argv.data(), "ab:B:", long_options), GetParam().problem);
}

// The grouped words matter because getopt moves on to the next word only when a group is used up:
// after "-Z" it is already past the word, after "-Za" it is still on it. The words "--alpha" and
// "--beta=1" placed before such a group check that the previous word is not named instead. Long
// names are reported without their "=value" part and as abbreviated, so "--be" stays "--be".
INSTANTIATE_TEST_SUITE_P(
    Words, ZylOptionProblem,
    ::testing::Values(option_case{{"--strat", "-1h"}, "unknown option '--strat'"},
                      option_case{{"file", "--strat=-1h", "more"}, "unknown option '--strat'"},
                      option_case{{"-Z"}, "unknown option '-Z'"},
                      option_case{{"-aZ"}, "unknown option '-Z'"},
                      option_case{{"-Za"}, "unknown option '-Z'"},
                      option_case{{"--alpha", "-Za"}, "unknown option '-Z'"},
                      option_case{{"--beta=1", "-Zb"}, "unknown option '-Z'"},
                      option_case{{"--gamma=1", "-ga"},
                                  "unknown option '-g'"},  // a long-only letter
                      option_case{{"-b"}, "option '-b' requires an argument"},
                      option_case{{"-ab"}, "option '-b' requires an argument"},
                      option_case{{"--beta"}, "option '--beta' requires an argument"},
                      option_case{{"--be"}, "option '--be' requires an argument"},
                      option_case{{"--alpha=1"}, "option '--alpha' doesn't allow an argument"},
                      option_case{{"--al=1", "x"}, "option '--al' doesn't allow an argument"},
                      option_case{{"--b", "x"}, "ambiguous option '--b'"}),
    [](const ::testing::TestParamInfo<option_case> &info) {
        return text_name(joined(info.param.words));
    });

struct command_options {
    std::vector<std::string> words;  // the command line before the bad option
    std::string usage;               // the usage after the option's name, if any
    std::string out;                 // what the command prints on failure
};

// Reads the first word, so each case must have at least the command in words.
void PrintTo(const command_options &c, std::ostream *os) { *os << c.words[0]; }

class ZylToolUnknownOption : public ::testing::TestWithParam<command_options> {};

// Every command that takes options names the one it does not know before
// its usage text, in the one error line.
TEST_P(ZylToolUnknownOption, NamesTheOptionBeforeTheUsage) {
    const command_options &c = GetParam();
    // One long and one short form, since the scanner reports them differently.
    for (const char *bad : {"--strat", "-Z"}) {
        // A fresh copy for each round, so that the first bad option is not still there in the
        // second.
        std::vector<std::string> args = c.words;
        args.push_back(bad);
        // This word looks like the bad option's value and like an option itself. The error must
        // still name the word before it.
        args.push_back("-1h");
        const run_result r = zyltool(args);
        EXPECT_EQ(r.status, 1) << c.words[0];
        EXPECT_EQ(r.out, c.out) << c.words[0];
        std::string want = std::string("ERROR: unknown option '") + bad + "'";
        if (!c.usage.empty()) want += ". " + c.usage;
        // Comparing the whole of standard error also shows that nothing else was printed, such as
        // a message from getopt itself.
        EXPECT_EQ(r.err, want + "\n") << c.words[0];
    }
}

// The test creates none of the files named here, so the option has to be refused before a missing
// file is reported. last and first print "-1" on standard output even when they fail, while the
// others print nothing there.
INSTANTIATE_TEST_SUITE_P(
    Commands, ZylToolUnknownOption,
    ::testing::Values(
        command_options{{"fetch", "db.zyl", "AVERAGE"},
                        "Usage: zyltool fetch <file> <CF> [--resolution|-r <seconds>] "
                        "[--start|-s <time>] [--end|-e <time>] [--daemon <addr>]",
                        ""},
        command_options{{"xport", "DEF:a=db.zyl:x:AVERAGE", "XPORT:a"},
                        "Usage: zyltool xport [-s start] [-e end] [-m|--maxrows rows] [--step "
                        "seconds] [--enumds] [--daemon <addr>] DEF:vname=file:ds:CF "
                        "CDEF:vname=rpn-expression XPORT:vname[:legend]",
                        ""},
        command_options{{"info", "db.zyl"}, "Usage: zyltool info [--daemon <addr>] <file>", ""},
        command_options{
            {"dump", "db.zyl"}, "Usage: zyltool dump [--daemon <addr>] <file> [<output.xml>]", ""},
        command_options{{"restore", "db.xml", "db.zyl"},
                        "Usage: zyltool restore [--range-check|-r] [--force-overwrite|-f] "
                        "<file.xml> <file.zyl>",
                        ""},
        command_options{{"last", "db.zyl"}, "Usage: zyltool last [--daemon <addr>] <file>", "-1\n"},
        command_options{{"first", "db.zyl"},
                        "Usage: zyltool first [--daemon <addr>] [--rraindex <number>] <file>",
                        "-1\n"},
        command_options{{"lastupdate", "db.zyl"},
                        "Usage: zyltool lastupdate [--daemon <addr>] [--format text|json] <file>",
                        ""},
        command_options{{"create", "db.zyl"}, "", ""},
        command_options{{"update", "db.zyl", "N:1"}, "", ""},
        command_options{{"updatev", "db.zyl", "N:1"}, "", ""},
        command_options{{"tune", "db.zyl"}, "", ""},
        command_options{{"flushcached", "db.zyl"}, "", ""}),
    [](const ::testing::TestParamInfo<command_options> &info) { return info.param.words[0]; });

// last takes no --rraindex: it is named like any option it does not know.
TEST(ZylToolUnknownOptions, AnOptionOfAnotherCommandIsNamed) {
    // The option is one that first takes, as its usage above shows.
    const run_result r = zyltool({"last", "--rraindex", "0", "db.zyl"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "ERROR: unknown option '--rraindex'. Usage: zyltool last [--daemon <addr>] <file>\n");
}

// In remote mode the answer is one error line, and the session goes on.
TEST(ZylToolUnknownOptions, RemoteModeAnswersWithOneLine) {
    const run_result r = zyltool({"-"}, "fetch db.zyl AVERAGE --strat -1h\npwd\n");
    // A failed command does not change the exit status of the session.
    EXPECT_EQ(r.status, 0);
    const std::vector<std::string> lines = split_lines(r.out);
    // One line is the error and two come from pwd, its path and its timing. The failed fetch adds
    // no timing line.
    ASSERT_EQ(lines.size(), 3u) << r.out;
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
    // rest of the usage open.
    EXPECT_EQ(lines[0].rfind("ERROR: unknown option '--strat'. Usage: zyltool fetch ", 0), 0u)
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[2], timing_line)) << lines[2];
}

}  // namespace
