// Tests of zyltool: the real binary run as a child process (one-shot mode,
// remote mode, help texts, translations), and the line splitter and output
// formatters exercised in-process on data made here, which is the only way
// to reach them before every library operation can produce such data.
#include <gtest/gtest.h>
#include <getopt.h>
#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "support/test_util.h"

// The program's own unit, without its main, for the in-process tests.
#define ZYL_TOOL_NO_MAIN
// Both macros have to stand before the include below, since the included source sees them only if
// they are defined when it is compiled. Including the source itself gives these tests direct calls
// to its formatters, runners and line splitter.
#define ZYL_LOCALEDIR "/nonexistent"
#include "tool/zyltool.cpp"
#include "core/numbers.h"
#include "core/options.h"
#include "core/sys.h"

namespace {

using zyl::test::file_exists;
using zyl::test::run_result;
using zyl::test::temp_dir_test;
using zyl::test::write_file;

namespace fs = std::filesystem;

// A plain environment: English texts, no daemon.
const std::vector<std::string> plain_env = {
    "LC_ALL=C", "LANG=", "LANGUAGE=", "ZYL_LOCALEDIR=", "ZYLCACHED_ADDRESS="};

// Builds the child's command line and environment. extra_env goes behind plain_env, and the
// callers rely on its entries to prevail, as when the translation tests give LC_ALL=C.UTF-8 after
// the LC_ALL=C of the plain set.
run_result zyltool(std::vector<std::string> args, const std::string &input = "",
                   const std::string &cwd = "", const std::vector<std::string> &extra_env = {}) {
    args.insert(args.begin(), ZYLTOOL_PATH);
    std::vector<std::string> env = plain_env;
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return zyl::test::run(args, input, env, cwd);
}

// Cuts at newlines and drops them. A final newline adds no empty line, but empty lines inside are
// kept: "a\n\nb\n" gives "a", "" and "b". Text without a final newline still yields its last
// piece, and empty text yields no lines, so callers check the count before indexing.
std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

// Ends with the empty line that follows the list, because help_body returns its text up to and
// including that empty line and the tests compare the two exactly. In remote mode remote_list
// follows directly behind it.
const std::string general_list =
    "Valid commands: create, update, updatev, graph, graphv,  dump, restore,\n"
    "\t\tlast, lastupdate, first, info, fetch, tune,\n"
    "\t\tresize, xport, flushcached\n\n";
const std::string remote_list = "Valid remote commands: quit, ls, cd, mkdir, pwd\n\n";
const std::string closing_end = "\n\nFor more information read the ZYL manpages\n";
// The two groups capture the date and the time, which the translation test puts into the German
// banner. The day may start with a blank, since the compiler's __DATE__ pads days below ten that
// way.
const std::regex compiled_line(
    R"(^ {15}Compiled ([A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4}) ([0-9]{2}:[0-9]{2}:[0-9]{2})$)");
// The three groups hold the u, s and r totals with two decimals. The remote tests use the pattern
// both to recognise the line that ends a successful command and, in the timing test, to read the
// values.
const std::regex timing_line(
    R"(^OK u:([0-9]+\.[0-9]{2}) s:([0-9]+\.[0-9]{2}) r:([0-9]+\.[0-9]{2})$)");

// Checks the four banner lines and the closing notice of a help output
// starting at `from`; returns what lies between them.
std::string help_body(const std::string &out, size_t from = 0) {
    const std::string text = out.substr(from);
    const std::vector<std::string> lines = split_lines(text);
    EXPECT_GE(lines.size(), 4u) << text;
    // The lines below index the first four entries, so a shorter text has to leave here. The
    // checks are EXPECT and not ASSERT because ASSERT returns without a value and cannot be used
    // in a function that returns a string.
    if (lines.size() < 4) return "";
    EXPECT_EQ(lines[0].rfind("ZYLtool 1.4.4 ", 0), 0u) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], compiled_line)) << lines[1];
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[3], "Usage: zyltool [options] command command_options");
    size_t body_start = 0;
    // Steps over four newlines, one for each banner line, so body_start ends at the first
    // character after the usage line.
    for (int i = 0; i < 4; ++i) body_start = text.find('\n', body_start) + 1;
    const size_t close = text.find(closing_end, body_start);
    EXPECT_NE(close, std::string::npos) << text;
    if (close == std::string::npos) return "";
    // The notice is the last paragraph before the closing line.
    const size_t notice = text.rfind("\n\n", close - 1);
    EXPECT_NE(notice, std::string::npos);
    // notice is where the empty line before the notice begins; adding 2 keeps both of its newlines
    // in the result. A general help of "...flushcached\n\n" followed by the notice thus comes back
    // equal to general_list.
    return text.substr(body_start, notice + 2 - body_start);
}

bool setpriv_available() { return file_exists("/usr/bin/setpriv"); }

// Runs zyltool without superuser rights: as user and group 65534 when the
// test runs as root, directly otherwise.
run_result zyltool_unprivileged(std::vector<std::string> args, const std::string &input,
                                const std::string &cwd) {
    // The two inserts at the front are made in reverse order: the program's path goes before its
    // arguments, then setpriv and its options before that path. The result reads "setpriv options
    // -- zyltool args", and "--" keeps setpriv from taking the tool's options as its own.
    if (getuid() != 0) return zyltool(std::move(args), input, cwd);
    args.insert(args.begin(), ZYLTOOL_PATH);
    args.insert(args.begin(),
                {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    return zyl::test::run(args, input, plain_env, cwd);
}

// ---------------------------------------------------------------------------
// One-shot mode: help requests.

TEST(ZylToolHelp, NoArgumentsPrintsGeneralHelpWithoutRemoteCommands) {
    const run_result r = zyltool({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(help_body(r.out), general_list);
    EXPECT_EQ(r.out.find("Valid remote commands"), std::string::npos);
}

// Command-line text as a test name: blanks, dashes, '=' and '.' become '_';
// the other marks and bytes are spelt out, so that no two cases collide.
std::string text_name(const std::string &text) {
    // marks and words run in parallel: the position of a character in marks selects its spelling
    // in words, so an entry added to one needs its partner in the other. For example "info 'my
    // file'" becomes "info_Qmy_fileQ".
    static const char marks[] = " -=.\n\t\r'\"\\?";
    static const char *const words[] = {"_",  "_", "_",  "_",  "NL", "TAB",
                                        "CR", "Q", "DQ", "BS", "QM"};
    std::string name;
    for (char ch : text) {
        const unsigned char byte = static_cast<unsigned char>(ch);
        if (std::isalnum(byte)) {
            // The null character is kept away from strchr, which would find the terminator of
            // marks at index 11, one past the last of the eleven words. It is spelt "x00" by the
            // branch below instead.
            name += ch;
        } else if (const char *m = ch != '\0' ? std::strchr(marks, ch) : nullptr) {
            name += words[m - marks];
        } else {
            // Room for "x", two hexadecimal digits and the ending null. The value printed is the
            // unsigned byte, so 0xC3 gives "xC3" also where char is signed.
            char hex[4];
            std::snprintf(hex, sizeof hex, "x%02X", byte);
            name += hex;
        }
    }
    return name.empty() ? "empty" : name;
}

// A blank goes between words and not before the first: {"help", "info"} gives "help info". The
// result serves for messages and test names; nothing quotes the words, so a word with a blank in
// it looks like two.
std::string joined(const std::vector<std::string> &words) {
    std::string text;
    for (const std::string &w : words) text += (text.empty() ? "" : " ") + w;
    return text;
}

// Text in quotes with control and non-ASCII bytes escaped, so that a case
// lists on one line.
std::string quoted(const std::string &text) {
    std::string out = "\"";
    for (char ch : text) {
        const unsigned char byte = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (byte >= 0x20 && byte < 0x7f) {
            out += ch;
        } else if (ch == '\n' || ch == '\t' || ch == '\r') {
            out += ch == '\n' ? "\\n" : ch == '\t' ? "\\t" : "\\r";
        } else {
            // Five bytes hold the backslash, "x", two digits and the ending null, one more than
            // text_name needs for its form without the backslash.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            out += hex;
        }
    }
    return out + '"';
}

struct help_case {
    std::vector<std::string> args;
    std::string title;  // empty: the general help
};

// googletest finds PrintTo by the argument's type and uses it when it lists or reports a case;
// without it the struct would be shown in a far less readable form.
void PrintTo(const help_case &c, std::ostream *os) { *os << quoted(joined(c.args)); }

class ZylToolHelpRequest : public ::testing::TestWithParam<help_case> {};

TEST_P(ZylToolHelpRequest, PrintsSelectedTextAndSucceeds) {
    const help_case &c = GetParam();
    const run_result r = zyltool(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string body = help_body(r.out);
    if (c.title.empty()) {
        EXPECT_EQ(body, general_list);
    } else {
        // rfind with position 0 can match at the very start and nowhere else, so it serves as a
        // "begins with" test. The newline after the title makes sure that the whole first line
        // matches and not just its beginning.
        EXPECT_EQ(body.rfind(c.title + "\n", 0), 0u) << body;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Words, ZylToolHelpRequest,
    ::testing::Values(
        // A command word alone never runs the command.
        help_case{{"info"}, "* info - returns the configuration and status of the ZYL"},
        help_case{{"create"}, "* create - create a new ZYL"},
        help_case{{"help", "info"}, "* info - returns the configuration and status of the ZYL"},
        help_case{{"help", "xport"}, "* xport - generate XML dump from one or several ZYL"},
        help_case{{"help", "nosuch"}, ""}, help_case{{"help"}, ""}, help_case{{"nosuch"}, ""},
        // The version words have no text of their own.
        help_case{{"version"}, ""}, help_case{{"-v"}, ""},
        // Remote-only words have texts in one-shot mode too.
        help_case{{"ls"}, " * ls - lists all *.zyl files in current directory"},
        help_case{{"help", "quit"}, " * quit - closing a session in remote mode"},
        // Matching is exact and case-sensitive.
        help_case{{"Info"}, ""}, help_case{{"info "}, ""},
        // With three or more words the help switches reach the dispatcher.
        help_case{{"--help", "a", "b"}, ""}, help_case{{"-help", "a", "b"}, ""},
        help_case{{"-?", "a", "b"}, ""}, help_case{{"-h", "a", "b", "c"}, ""},
        help_case{{"help", "info", "x"}, ""}),
    [](const ::testing::TestParamInfo<help_case> &info) {
        return text_name(joined(info.param.args));
    });

// groups counts the lines of each paragraph after the title. For update it is {4, 1, 1}: the
// synopsis line with three continuation lines, then the at-time form and the bracketed form as
// paragraphs of one line each.
struct command_help {
    const char *word;
    std::vector<std::string> titles;
    std::vector<size_t> groups;  // lines of each paragraph of the synopsis
};

void PrintTo(const command_help &c, std::ostream *os) { *os << c.word; }

// Every command text: its title lines, an empty line, "\tzyltool <word>",
// continuation lines starting with two tabs, paragraphs as printed.
class ZylToolCommandHelp : public ::testing::TestWithParam<command_help> {};

// Walks the body from the synopsis line to its end and counts lines per paragraph. Each empty line
// closes one count and opens the next at zero, so the counts can be compared with the table in one
// step.
TEST_P(ZylToolCommandHelp, HasTitleAndSynopsisLayout) {
    const command_help &c = GetParam();
    const run_result r = zyltool({c.word});
    ASSERT_EQ(r.status, 0);
    const std::string body = help_body(r.out);
    // The next line takes the last two characters; with a shorter body the subtraction would wrap
    // round and substr would throw.
    ASSERT_GE(body.size(), 2u);
    EXPECT_EQ(body.substr(body.size() - 2), "\n\n");
    const std::vector<std::string> lines = split_lines(body);
    ASSERT_GT(lines.size(), c.titles.size() + 1);
    for (size_t i = 0; i < c.titles.size(); ++i) EXPECT_EQ(lines[i], c.titles[i]);
    EXPECT_EQ(lines[c.titles.size()], "");
    EXPECT_EQ(lines[c.titles.size() + 1].rfind(std::string("\tzyltool ") + c.word, 0), 0u)
        << lines[c.titles.size() + 1];
    std::vector<size_t> groups{0};
    for (size_t i = c.titles.size() + 1; i < lines.size(); ++i) {
        if (lines[i].empty()) {
            groups.push_back(0);
            continue;
        }
        ++groups.back();
        // The first synopsis line has one tab and was checked above. Those after it must have
        // exactly two tabs, hence the second check that the third character is not a tab.
        if (i > c.titles.size() + 1) {
            EXPECT_EQ(lines[i].rfind("\t\t", 0), 0u) << c.word << ": " << lines[i];
            EXPECT_NE(lines[i][2], '\t') << lines[i];
        }
    }
    groups.pop_back();  // the paragraph opened by the final empty line
    EXPECT_EQ(groups, c.groups);
}

INSTANTIATE_TEST_SUITE_P(
    AllCommands, ZylToolCommandHelp,
    ::testing::Values(
        command_help{"create", {"* create - create a new ZYL"}, {5}},
        command_help{"dump", {"* dump - dump an ZYL to XML"}, {1}},
        command_help{"info", {"* info - returns the configuration and status of the ZYL"}, {1}},
        command_help{"restore", {"* restore - restore an ZYL file from its XML form"}, {1}},
        command_help{"last", {"* last - show last update time for ZYL"}, {1}},
        command_help{
            "lastupdate",
            {"* lastupdate - returns the most recent datum stored for", "  each DS in an ZYL"},
            {1}},
        command_help{"first", {"* first - show first update time for RRA within an ZYL"}, {1}},
        command_help{"update", {"* update - update an ZYL"}, {4, 1, 1}},
        command_help{"updatev",
                     {"* updatev - a verbose version of update",
                      "\treturns information about values, RRAs, and datasources updated"},
                     {3, 1, 1}},
        command_help{"fetch", {"* fetch - fetch data out of an ZYL"}, {4}},
        command_help{"flushcached", {"* flushcached - flush cached data out to an ZYL file"}, {2}},
        command_help{
            "graph", {"* graph - generate a graph from one or several ZYL"}, {1, 12, 21, 15}},
        command_help{"graphv",
                     {"* graphv - generate a graph from one or several ZYL",
                      "           with meta data printed before the graph"},
                     {1, 12, 21, 15}},
        command_help{"tune", {" * tune -  Modify some basic properties of an ZYL"}, {9, 4}},
        command_help{"resize", {" * resize - alter the length of one of the RRAs in an ZYL"}, {1}},
        command_help{"xport", {"* xport - generate XML dump from one or several ZYL"}, {7}},
        command_help{"quit", {" * quit - closing a session in remote mode"}, {1}},
        command_help{"ls", {" * ls - lists all *.zyl files in current directory"}, {1}},
        command_help{"cd", {" * cd - changes the current directory"}, {1}},
        command_help{"mkdir", {" * mkdir - creates a new directory"}, {1}},
        command_help{"pwd", {" * pwd - returns the current working directory"}, {1}}),
    [](const auto &info) { return std::string(info.param.word); });

// "help COMMAND" and "COMMAND --help" add a line per option after the
// unchanged synopsis; the command word alone prints the synopsis only.
TEST(ZylToolHelp, HelpRequestsExplainEachOption) {
    // For each word the plain synopsis is fetched first and then serves as the expected beginning
    // of both long forms. What follows it has to contain at least one "--", that is, an explained
    // option.
    for (const char *word : {"create", "fetch", "xport", "graph", "tune", "update", "info"}) {
        const std::string plain = help_body(zyltool({word}).out);
        for (const std::vector<std::string> &args :
             std::vector<std::vector<std::string>>{{"help", word}, {word, "--help"}}) {
            const run_result r = zyltool(args);
            EXPECT_EQ(r.status, 0) << joined(args);
            const std::string body = help_body(r.out);
            EXPECT_EQ(body.rfind(plain, 0), 0u) << joined(args) << ":\n" << body;
            // substr throws when it is asked to start beyond the end. With min a body that is
            // shorter than the synopsis gives an empty rest and a plain test failure instead of an
            // exception.
            const std::string rest = body.substr(std::min(plain.size(), body.size()));
            EXPECT_NE(rest.find("--"), std::string::npos) << joined(args) << ":\n" << rest;
        }
        EXPECT_EQ(plain.find("Options"), std::string::npos) << word;
    }
    const std::string fetch = help_body(zyltool({"fetch", "--help"}).out);
    EXPECT_NE(fetch.find("  --format text|json|csv  "), std::string::npos) << fetch;
}

TEST(ZylToolHelp, SynopsesOfOneLineCommands) {
    const std::pair<const char *, const char *> cases[] = {
        {"dump", "\tzyltool dump filename.zyl >filename.xml\n"},
        {"info", "\tzyltool info filename.zyl\n"},
        {"restore",
         "\tzyltool restore [--range-check|-r] [--force-overwrite|-f] filename.xml filename.zyl\n"},
        {"last", "\tzyltool last filename.zyl\n"},
        {"lastupdate", "\tzyltool lastupdate filename.zyl\n"},
        {"first", "\tzyltool first filename.zyl [--rraindex number]\n"},
        {"resize", "\tzyltool resize filename rranum GROW|SHRINK rows\n"},
        {"quit", "\tzyltool quit\n"},
        {"ls", "\tzyltool ls\n"},
        {"cd", "\tzyltool cd new directory\n"},
        {"mkdir", "\tzyltool mkdir newdirectoryname\n"},
        {"pwd", "\tzyltool pwd\n"},
    };
    for (const auto &[word, synopsis] : cases) {
        const std::string body = help_body(zyltool({word}).out);
        // The newlines put around the synopsis require an empty line before and after it, so the
        // test fails if a second line is added to one of these commands or if the title runs into
        // the synopsis.
        EXPECT_NE(body.find(std::string("\n\n") + synopsis + "\n"), std::string::npos)
            << word << ":\n"
            << body;
    }
}

TEST(ZylToolHelp, UpdateKeepsEmptyLinesBetweenReadingForms) {
    EXPECT_EQ(help_body(zyltool({"update"}).out),
              "* update - update an ZYL\n"
              "\n"
              "\tzyltool update filename\n"
              "\t\t[--template|-t ds-name:ds-name:...]\n"
              "\t\t[--daemon <address>]\n"
              "\t\ttime|N:value[:value...]\n"
              "\n"
              "\t\tat-time@value[:value...]\n"
              "\n"
              "\t\t[ time:value[:value...] ..]\n"
              "\n");
}

TEST(ZylToolHelp, GraphAndGraphvShareTheOptionPieces) {
    const std::string graph = help_body(zyltool({"graph"}).out);
    const std::string graphv = help_body(zyltool({"graphv"}).out);
    const std::string options_start = "\t\t[-x|--x-grid x-axis grid and label]\n";
    // Both finds are asserted because their positions go to substr below, which would throw on
    // npos. The texts before this line differ in title and command word; from here on they must be
    // identical.
    ASSERT_NE(graph.find(options_start), std::string::npos);
    ASSERT_NE(graphv.find(options_start), std::string::npos);
    EXPECT_EQ(graph.substr(graph.find(options_start)), graphv.substr(graphv.find(options_start)));
    // Piece boundaries and a few lines whose spelling matters.
    for (const char *text :
         {"\t\t[-j|--only-graph]\n\n\t\t[-n|--font FONTTAG:size:font]\n",
          "\t\t[-c|--color COLORTAG#rrggbb[aa]]\n\t\t[--border width\n\t\t[-t|--title string]\n",
          "\t\t[DEF:vname=zyl:ds-name:CF]\n\n\t\t[CDEF:vname=rpn-expression]\n",
          "\t\t[-g|--no-legend] [--daemon <address>]\n",
          "\t\t[STACK:vname[#rrggbb[aa][:legend]]] (deprecated)\n\n"}) {
        EXPECT_NE(graph.find(text), std::string::npos) << text;
    }
    EXPECT_TRUE(graph.ends_with("\t\t[STACK:vname[#rrggbb[aa][:legend]]] (deprecated)\n\n"));
}

TEST(ZylToolHelp, TuneIsPrintedInTwoPieces) {
    const std::string body = help_body(zyltool({"tune"}).out);
    EXPECT_NE(
        body.find("\t\t[--alpha adaptation-parameter]\n\n\t\t[--beta adaptation-parameter]\n"),
        std::string::npos)
        << body;
    EXPECT_NE(body.find("\t\t[--aberrant-reset ds-name]\n\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// One-shot mode: the dispatcher.

TEST(ZylToolDispatch, UnknownCommandFailsOnStandardError) {
    // The list covers matching by case ("Info", "INFO"), a word that merely begins like a known
    // one ("versions"), and "-", which starts remote mode alone or with one directory but is an
    // ordinary unknown word when three more follow.
    const std::string cases[] = {"nosuch", "Info", "INFO", "versions", "-"};
    for (const std::string &word : cases) {
        const run_result r = zyltool({word, "a", "b", "c"});
        EXPECT_EQ(r.status, 1) << word;
        EXPECT_EQ(r.out, "") << word;
        EXPECT_EQ(r.err, "ERROR: unknown function '" + word + "'\n");
    }
}

// The extra word "x" matters: a lone command word is answered with its help text, so "version" by
// itself prints the general help. Of the five spellings only --version is tried alone for the
// version line, and that is checked at the end.
TEST(ZylToolDispatch, EveryVersionWordPrintsTheVersionLine) {
    const std::regex version(R"(^ZYLtool 1\.4\.4 .*\(1\.400400\)\n$)");
    for (const char *word : {"--version", "version", "v", "-v", "-version"}) {
        const run_result r = zyltool({word, "x"});
        EXPECT_EQ(r.status, 0) << word;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(std::regex_match(r.out, version)) << word << ": " << r.out;
    }
    // Alone, only --version prints the line; "version" keeps the general help.
    const run_result alone = zyltool({"--version"});
    EXPECT_EQ(alone.status, 0);
    EXPECT_TRUE(std::regex_match(alone.out, version)) << alone.out;
    EXPECT_NE(zyltool({"version"}).out.find("Valid commands:"), std::string::npos);
}

class ZylToolFiles : public temp_dir_test {};

// The two commands print the value of the failed call on standard output and the reason on
// standard error, so scripts reading the number get -1. The other reading commands leave standard
// output empty, as the tests below check.
TEST_F(ZylToolFiles, LastAndFirstPrintTheFailureValueBeforeTheError) {
    const std::string missing = path("missing.zyl");
    for (const char *word : {"last", "first"}) {
        const run_result r = zyltool({word, missing});
        EXPECT_EQ(r.status, 1) << word;
        EXPECT_EQ(r.out, "-1\n") << word;
        EXPECT_EQ(r.err, "ERROR: opening '" + missing + "': No such file or directory\n") << word;
    }
}

TEST_F(ZylToolFiles, InfoOnMissingFilePrintsOnlyTheError) {
    const std::string missing = path("missing.zyl");
    const run_result r = zyltool({"info", missing});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ERROR: opening '" + missing + "': No such file or directory\n");
}

// Whatever the operation's message, a failure prints nothing else: no
// table, document, size line or list.
TEST_F(ZylToolFiles, FailingOperationsPrintNothingButTheErrorLine) {
    // No file of this name is ever made in the fresh directory, and neither is missing.xml, so
    // each command fails at its input. The graph cases also name an output, to show that no size
    // line or value is printed for a failed drawing.
    const std::string missing = path("missing.zyl");
    const std::string def = "DEF:a=" + missing + ":x:AVERAGE";
    const std::vector<std::vector<std::string>> cases = {
        {"fetch", missing, "AVERAGE"},
        {"xport", "--enumds", def, "XPORT:a:legend"},
        {"graph", path("out.png"), def, "LINE1:a#ff0000", "PRINT:a:AVERAGE:%lf"},
        {"graph", "-", def, "LINE1:a#ff0000"},
        {"graphv", path("out.png"), def, "LINE1:a#ff0000"},
        {"update", missing, "N:1"},
        {"dump", missing},
        {"tune", missing, "--heartbeat", "x:60"},
        {"resize", missing, "0", "GROW", "10"},
        {"restore", path("missing.xml"), path("new.zyl")},
        {"lastupdate", missing},
    };
    for (const auto &args : cases) {
        const run_result r = zyltool(args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
        EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << args[0] << ": " << r.err;
        // Counting newlines proves that there is exactly one line; the check above ensures that
        // this line begins with the error mark.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// The verbose update hands back its list also on failure: the list is
// printed, then the error line.
TEST_F(ZylToolFiles, FailingVerboseUpdatePrintsItsListAndTheError) {
    const std::string missing = path("missing.zyl");
    const run_result r = zyltool({"updatev", missing, "N:1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "return_value = -1\n");
    EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << r.err;
}

// The order of the words matters. The create writer further down drops the first two, --start and
// its value, and puts its own start there; other tests depend on the start 1000000000, the step of
// 300 and the ten rows.
const std::vector<std::string> small_database = {
    "--start", "1000000000", "--step", "300", "DS:x:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10"};

// One database goes through the whole sequence, so the steps depend on each other: update times
// must rise from the start value, first 1000000300 and then 1000000600, and the later "last"
// expects the time given to updatev.
TEST_F(ZylToolFiles, CreateThenReadTheHeader) {
    const std::string db = path("db.zyl");
    std::vector<std::string> create = {"create", db};
    create.insert(create.end(), small_database.begin(), small_database.end());
    run_result r = zyltool(create);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    r = zyltool({"last", db});
    EXPECT_EQ(r.status, 0) << r.err;
    // Nothing has been stored yet, so the time reported is the --start value that small_database
    // passes to create.
    EXPECT_EQ(r.out, "1000000000\n");

    r = zyltool({"first", db});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex("^[0-9]+\n$"))) << r.out;

    r = zyltool({"info", db});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = split_lines(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "filename = \"" + db + "\"");
    for (const char *line :
         {"step = 300", "last_update = 1000000000", "ds[x].type = \"GAUGE\"", "ds[x].min = NaN",
          "rra[0].cf = \"AVERAGE\"", "rra[0].xff = 5.0000000000e-01"}) {
        // Whole lines are compared, not parts of the output, so "step = 300" would not be
        // satisfied by a line that merely contains it. The order of the lines is left open, except
        // that the file name comes first.
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    }

    r = zyltool({"update", db, "1000000300:1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");

    r = zyltool({"updatev", db, "1000000600:2"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The verbose form prints its result list on success too, and the return value heads it. On a
    // missing file the same line reads -1, as checked in the test of the failing verbose update.
    EXPECT_EQ(r.out.rfind("return_value = 0\n", 0), 0u) << r.out;

    r = zyltool({"last", db});
    EXPECT_EQ(r.out, "1000000600\n");

    r = zyltool({"lastupdate", db});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

// ---------------------------------------------------------------------------
// Output targets: every writer of a named output on every kind of file the
// name may lead to.  Each node is made in the test's directory; afterwards
// it is the same kind of file (the same inode for a device or FIFO, a link
// still a link), and it received the output where it can take one.

// Runs zyltool under a guard that ends it if it hangs, as a FIFO opened
// the plain way would make it: killed, it exits with 128 + 9.
run_result zyltool_guarded(std::vector<std::string> args, const std::string &cwd = "",
                           int seconds = 120) {
    // The four words of the timeout command and the program's path are put before the arguments in
    // one insert, so their order here is the order on the command line. A killed run ends with
    // 137, which differs from both statuses the callers expect, 0 and 1, so a hang becomes a test
    // failure.
    args.insert(args.begin(),
                {"/usr/bin/timeout", "-s", "KILL", std::to_string(seconds), ZYLTOOL_PATH});
    return zyl::test::run(args, "", plain_env, cwd);
}

// Collects what a FIFO's reader or a socket's peer receives while a child
// writes it; the reader is in place before the child starts.
class target_reader {
public:
    // FIFO: opened for reading at once, without waiting for a writer.
    static std::unique_ptr<target_reader> fifo(const std::string &p) {
        // The descriptor is opened before the thread starts, so the FIFO has a reader by the time
        // the writer opens it. It also stays non-blocking: a read that finds a writer but no data
        // returns an error at once and drain tries again.
        return std::unique_ptr<target_reader>(
            new target_reader(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC), false));
    }
    // Socket: bound and listening at p; one peer is accepted.
    static std::unique_ptr<target_reader> socket(const std::string &p) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // One byte of the zeroed sun_path is always left over as the ending null. A path that does
        // not fit is cut, and the name then made differs from p, which the caller's lstat of the
        // wanted name would reveal.
        std::memcpy(addr.sun_path, p.c_str(), std::min(p.size(), sizeof addr.sun_path - 1));
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0)
            << std::strerror(errno);
        // From here on the kernel queues a connection even if the thread has not reached accept
        // yet, so the child may be started as soon as this function returns.
        EXPECT_EQ(::listen(fd, 1), 0);
        return std::unique_ptr<target_reader>(new target_reader(fd, true));
    }
    ~target_reader() {
        // Covers a test that returns early through a failed ASSERT: the thread must be joined
        // before its std::thread is destroyed, or the program is terminated. After a regular
        // finish the thread is not joinable and the call is skipped.
        if (thread_.joinable()) finish();
    }
    // Call once the writer has ended: what it received.
    std::string finish() {
        // Must follow the end of the writing process. The flag tells the thread that no more data
        // can be added, so the next empty look ends it; the join then hands over bytes_ complete
        // and without a race.
        done_ = true;
        thread_.join();
        return bytes_;
    }

private:
    // Takes over fd, which fd_ closes with the object. The thread is started in the body, after
    // the members are constructed, since its function uses fd_, done_ and bytes_ right away.
    target_reader(int fd, bool listening) : fd_(fd) {
        EXPECT_GE(fd, 0) << std::strerror(errno);
        // A FIFO is read directly from fd_. A listening socket has no data of its own, so serve
        // first accepts the peer and passes that descriptor to drain.
        thread_ = std::thread([this, listening] { listening ? serve() : drain(fd_.get(), true); });
    }
    // Reads fd until the writer is gone; a FIFO reads end of file also
    // before its writer came, so only the end of the writer's process
    // (done_) ends it.
    void drain(int fd, bool fifo) {
        char buf[8192];
        for (;;) {
            // Read before the poll and the read of the same round. The loop may end only if the
            // flag was already set when the round began, so bytes written just before the flag
            // went up are still seen by a full round.
            const bool last = done_;
            pollfd p{fd, POLLIN, 0};
            (void)::poll(&p, 1, 100);
            // For the FIFO the descriptor is non-blocking and the read returns even when poll ran
            // out of time. The accepted socket is a blocking one, and there the read waits for
            // data or for the peer to close.
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                bytes_.append(buf, static_cast<size_t>(n));
                // Goes on reading as long as there is data, whatever last says. Output larger than
                // the 8192 bytes of buf is therefore collected whole after the writer has ended.
                continue;
            }
            // On a socket zero bytes mean that the peer has closed its end, which is final. On a
            // FIFO the same result also appears before the first writer, so there the decision is
            // left to last.
            if (n == 0 && !fifo) return;
            if (last) return;
            if (n == 0) ::usleep(10000);  // no writer yet, or gone: poll says so at once
        }
    }
    // Accepts one peer; a peer that came and went before the writer's end
    // was seen is still accepted by the last look.
    void serve() {
        for (;;) {
            const bool last = done_;
            pollfd p{fd_.get(), POLLIN, 0};
            // In the last round the poll does not wait, since a connection made before the writer
            // ended is already in the queue. In the other rounds the limit of 100 ms lets the loop
            // notice done_ soon.
            if (::poll(&p, 1, last ? 0 : 100) > 0) {
                // The accepted descriptor is closed when this block is left. If accept fails, the
                // function returns with nothing collected and the comparison in the test reports
                // it.
                zyl::unique_fd peer(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (peer) drain(peer.get(), false);
                return;
            }
            if (last) return;
        }
    }

    // Destruction runs in reverse order of declaration, and the destructor joins the thread before
    // any of it, so the descriptor is not closed while the thread still polls it.
    zyl::unique_fd fd_;
    std::atomic<bool> done_{false};
    std::string bytes_;
    std::thread thread_;
};

// Three groups of behaviour stand behind these values. Device, FIFO, socket and standard output
// take a stream but no database; link, chain and dangling are followed to a regular file; a
// directory is refused by each writer.
enum class target_kind { device, fifo, socket, link, chain, dangling, directory, standard_output };

struct target_case {
    target_kind kind;
    const char *what;
};

const target_case target_cases[] = {
    {target_kind::device, "a character device"},
    {target_kind::fifo, "a FIFO with a reader"},
    {target_kind::socket, "a listening socket"},
    {target_kind::link, "a link to a file"},
    {target_kind::chain, "a chain of links through two directories"},
    {target_kind::dangling, "a link to a file not made yet"},
    {target_kind::directory, "a directory"},
    {target_kind::standard_output, "a link to /proc/self/fd/1 (as /dev/stdout), a pipe"},
};

// command serves as the key in expect_output, as the test's name and in the messages, so a writer
// with a new word needs a look at expect_output, whose last branch expects a database header.
struct output_writer {
    const char *command;
    bool database;  // needs a regular file
    // The words after the program name, the output named out; sources in dir.
    std::function<std::vector<std::string>(const std::string &dir, const std::string &out)> words;
};

// Shows the command word as the parameter in test listings and failures, in place of a default
// form that would say nothing useful about a struct holding a function object.
void PrintTo(const output_writer &w, std::ostream *os) { *os << w.command; }

// The literal contains no null character, so the string built from the pointer keeps its full
// eight bytes, the signature that begins each PNG file.
const std::string png_signature = "\x89PNG\r\n\x1a\n";

// All cases of one writer share the database and the dump made in SetUp. The writers read these
// and put their output elsewhere, so the reference stays valid from one round of the test to the
// next.
class ZylToolOutputTargets : public temp_dir_test,
                             public ::testing::WithParamInterface<output_writer> {
protected:
    void SetUp() override {
        temp_dir_test::SetUp();
        std::vector<std::string> create = {"create", path("db.zyl")};
        create.insert(create.end(), small_database.begin(), small_database.end());
        ASSERT_EQ(zyltool(create).status, 0);
        // Gives one reading per step of 300: "1000000300:1", "1000000600:2" and so on to
        // "1000002400:8". The graph writers ask for just this range, from 1000000000 to
        // 1000002400.
        for (int i = 1; i <= 8; ++i) {
            ASSERT_EQ(zyltool({"update", path("db.zyl"),
                               std::to_string(1000000000 + 300 * i) + ":" + std::to_string(i)})
                          .status,
                      0);
        }
        const run_result dump = zyltool({"dump", path("db.zyl")});
        ASSERT_EQ(dump.status, 0) << dump.err;
        // The dump printed on standard output is kept as the reference for a dump into a named
        // file, and written to db.xml as the document for restore. Both uses need the database to
        // stay unchanged after this point.
        xml_ = dump.out;
        write_file(path("db.xml"), xml_);
    }

    // Whether bytes are what the writer makes.
    void expect_output(const std::string &bytes, const std::string &where) {
        const std::string command = GetParam().command;
        if (command == "graph" || command == "graphv") {
            // substr returns what there is when bytes is shorter than the signature, so empty
            // output fails the comparison without an exception. Nothing beyond the first eight
            // bytes of the image is looked at.
            EXPECT_EQ(bytes.substr(0, png_signature.size()), png_signature) << where;
        } else if (command == "dump") {
            EXPECT_EQ(bytes, xml_) << where;
        } else if (command == "restore") {
            // The restored file has to equal the database it was dumped from, byte for byte. The
            // result of the comparison is passed on instead of the two strings, so a failure
            // reports a size and not two binary files.
            EXPECT_TRUE(bytes == zyl::test::read_file(path("db.zyl")))
                << where << ": " << bytes.size() << " bytes";
        } else {
            // The explicit length of 4 takes the null after "ZYL" into the expected string. For
            // create and resize the header is enough here; the test reads the file again with
            // "last" where the target is regular.
            EXPECT_EQ(bytes.substr(0, 4), std::string("ZYL\0", 4)) << where;
        }
    }

    std::vector<std::string> names(const std::string &dir) {
        // The order in which a directory is read is not defined, so the names are sorted to make
        // listings taken before and after a run comparable.
        std::vector<std::string> n = zyl::test::list_dir(dir);
        std::sort(n.begin(), n.end());
        return n;
    }

    std::string xml_;
};

// Runs one writer through the eight kinds of target in turn. ASSERT guards the setup, where going
// on would make no sense, and EXPECT the results, so one wrong kind does not hide the next; the
// trace line tells which kind a failure belongs to.
TEST_P(ZylToolOutputTargets, EachKindOfTargetKeepsItsKind) {
    const output_writer &w = GetParam();
    if (getuid() != 0) GTEST_SKIP() << "making a device node needs superuser rights";
    int n = 0;
    for (const target_case &c : target_cases) {
        SCOPED_TRACE(std::string(w.command) + " into " + c.what);
        // Each kind gets a directory of its own, case0 to case7, so the listing holds the nodes of
        // this round and nothing else, and a leftover file can be traced to one kind.
        const std::string dir = path("case" + std::to_string(n++));
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
        std::string out = dir + "/out";
        std::string final_file;  // the regular file a link leads to
        std::unique_ptr<target_reader> reader;
        struct stat before {};
        switch (c.kind) {
            case target_kind::device:
                ASSERT_EQ(::mknod(out.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0)
                    << std::strerror(errno);
                break;
            case target_kind::fifo:
                ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0);
                // Only the streaming writers get a reader. A database writer has to refuse the
                // FIFO by its type; opening it for writing with no reader would block until the
                // time limit kills the child.
                if (!w.database) reader = target_reader::fifo(out);
                break;
            case target_kind::socket:
                // Needed for database writers as well, since it is the bind inside that makes the
                // socket's name in the directory.
                reader = target_reader::socket(out);
                break;
            case target_kind::link:
                // The old content must be gone afterwards: a writer that left the target alone
                // would fail the comparison of the final file. The link text is relative and
                // counts from the link's own directory.
                write_file(dir + "/target", "old");
                ASSERT_EQ(::symlink("target", out.c_str()), 0);
                final_file = dir + "/target";
                break;
            case target_kind::chain:
                // Relative, then absolute: out -> sub/mid -> DIR/final/real.
                ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0755), 0);
                ASSERT_EQ(::mkdir((dir + "/final").c_str(), 0755), 0);
                write_file(dir + "/final/real", "old");
                ASSERT_EQ(::symlink("sub/mid", out.c_str()), 0);
                ASSERT_EQ(::symlink((dir + "/final/real").c_str(), (dir + "/sub/mid").c_str()), 0);
                final_file = dir + "/final/real";
                break;
            case target_kind::dangling:
                // The directory exists but the file in it does not, so the writer has to create
                // the file at the end of the link and not at the link's own name.
                ASSERT_EQ(::mkdir((dir + "/new").c_str(), 0755), 0);
                ASSERT_EQ(::symlink("new/made", out.c_str()), 0);
                final_file = dir + "/new/made";
                break;
            case target_kind::directory:
                ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
                break;
            case target_kind::standard_output:
                // As /dev/stdout, but made here: a program that replaced the
                // name would only replace this link.
                ASSERT_EQ(::symlink("/proc/self/fd/1", out.c_str()), 0);
                break;
        }
        // Describes the link and not its target. Together with the listing it is taken once the
        // node stands and before the child runs, so any difference found later is the writer's
        // doing.
        ASSERT_EQ(::lstat(out.c_str(), &before), 0);
        const std::vector<std::string> listing = names(dir);

        const run_result r = zyltool_guarded(w.words(dir_, out));
        // zyltool_guarded returns when the child has ended, which is what finish requires. A
        // socket's reader is finished for database writers too, and then has received nothing.
        const std::string received = reader ? reader->finish() : "";

        struct stat after {};
        ASSERT_EQ(::lstat(out.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
        // The inode number tells a node that was written to from one that was replaced by another
        // of the same kind, as a rename over the name would do.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(names(dir), listing) << "a temporary file was left beside the target";
        switch (c.kind) {
            case target_kind::device:
                EXPECT_EQ(after.st_rdev, makedev(1, 3));
                // A device goes through the same status checks as the nodes below it. It has no
                // reader, so nothing can be said about the bytes it took.
                [[fallthrough]];
            case target_kind::fifo:
            case target_kind::socket:
            case target_kind::standard_output:
                if (w.database) {
                    // The refusal has a fixed shape: status 1, one line naming the path as it was
                    // given, and empty standard output. The path is that of the link itself in the
                    // standard output case, not the pipe behind it.
                    EXPECT_EQ(r.status, 1);
                    EXPECT_EQ(r.err, "ERROR: '" + out + "' is not a regular file\n");
                    EXPECT_EQ(r.out, "");
                } else {
                    EXPECT_EQ(r.status, 0) << r.err;
                    // The link leads to the child's own descriptor 1, so the output arrives in
                    // r.out. For dump the comparison is exact, which means that nothing else may
                    // be printed along with the document.
                    if (c.kind == target_kind::standard_output)
                        expect_output(r.out, "standard output");
                    if (reader) expect_output(received, "the reader");
                }
                break;
            case target_kind::link:
            case target_kind::chain:
            case target_kind::dangling: {
                EXPECT_EQ(r.status, 0) << r.err;
                expect_output(zyl::test::read_file(final_file), final_file);
                const size_t slash = final_file.rfind('/');
                // The target of the plain link shares the directory of out and is covered by the
                // listing above. For the other two the final directory must hold the final file
                // and nothing beside it, so a temporary file made there has to be gone.
                if (c.kind != target_kind::link) {
                    EXPECT_EQ(names(final_file.substr(0, slash)),
                              std::vector<std::string>{final_file.substr(slash + 1)})
                        << "a temporary file was left beside the final file";
                }
                if (c.kind == target_kind::chain) {
                    EXPECT_EQ(names(dir + "/sub"), std::vector<std::string>{"mid"});
                }
                if (w.database) {
                    // Opens the database through the link. 1000002400 is the --start that create
                    // was given and also the time of the eighth update, 1000000000 + 300 * 8,
                    // which restore and resize carry over.
                    EXPECT_EQ(zyltool({"last", out}).out, "1000002400\n");
                }
                break;
            }
            case target_kind::directory:
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, "ERROR: '" + out + "' is a directory\n");
                // A writer must not fall back to making a file inside the directory that it was
                // given as its target.
                EXPECT_TRUE(names(out).empty());
                break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Writers, ZylToolOutputTargets,
    ::testing::Values(
        output_writer{"graph", false,
                      [](const std::string &d, const std::string &out) {
                          return std::vector<std::string>{"graph",
                                                          out,
                                                          "--start",
                                                          "1000000000",
                                                          "--end",
                                                          "1000002400",
                                                          "DEF:a=" + d + "/db.zyl:x:AVERAGE",
                                                          "LINE1:a#ff0000",
                                                          "PRINT:a:AVERAGE:%lf"};
                      }},
        output_writer{"graphv", false,
                      [](const std::string &d, const std::string &out) {
                          return std::vector<std::string>{"graphv",
                                                          out,
                                                          "--start",
                                                          "1000000000",
                                                          "--end",
                                                          "1000002400",
                                                          "DEF:a=" + d + "/db.zyl:x:AVERAGE",
                                                          "LINE1:a#ff0000",
                                                          "PRINT:a:AVERAGE:%lf"};
                      }},
        output_writer{"dump", false,
                      [](const std::string &d, const std::string &out) {
                          return std::vector<std::string>{"dump", d + "/db.zyl", out};
                      }},
        output_writer{"create", true,
                      [](const std::string &, const std::string &out) {
                          std::vector<std::string> words = {"create", out, "--start", "1000002400"};
                          // begin() + 2 leaves out "--start" and "1000000000" from small_database,
                          // since create has been given 1000002400 just before. With that start
                          // the new file answers "last" like the copies made by restore and
                          // resize.
                          words.insert(words.end(), small_database.begin() + 2,
                                       small_database.end());
                          return words;
                      }},
        output_writer{
            "restore", true,
            [](const std::string &d, const std::string &out) {
                // In the test each out exists before the run, as a node or a link, hence the
                // option to overwrite. Its document is the db.xml that SetUp wrote.
                return std::vector<std::string>{"restore", "--force-overwrite", d + "/db.xml", out};
            }},
        output_writer{"resize", true,
                      [](const std::string &d, const std::string &out) {
                          // Adds two rows to the first archive and sends the result to out by way
                          // of -o. db.zyl itself is the source and is compared against later, so
                          // it must not be changed here.
                          return std::vector<std::string>{"resize", d + "/db.zyl", "0", "GROW",
                                                          "2",      "-o",          out};
                      }}),
    [](const ::testing::TestParamInfo<output_writer> &info) {
        return std::string(info.param.command);
    });

// ---------------------------------------------------------------------------
// Inputs that are not regular files: every command that reads a database
// refuses a FIFO and a device at once, where a plain open of the FIFO would
// wait for a writer forever.

TEST_F(ZylToolFiles, EveryReaderRefusesAFifoOrADeviceAtOnce) {
    const std::string fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> inputs = {fifo};
    // Making a device node needs superuser rights. Other users still run the FIFO part instead of
    // skipping the whole test, and the final listing is chosen by the same condition.
    if (getuid() == 0) {
        ASSERT_EQ(::mknod(path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0)
            << std::strerror(errno);
        inputs.push_back(path("null"));
    }
    // out and prefix record where the commands differ: last and first print -1, updatev prints its
    // list, and graph puts the name of the definition before the message. For the others both are
    // empty.
    struct reader_case {
        std::vector<std::string> words;  // "@IN@" stands for the input
        std::string out;                 // printed before the error line
        std::string prefix;              // of the message
    };
    const reader_case cases[] = {
        {{"info", "@IN@"}, "", ""},
        {{"last", "@IN@"}, "-1\n", ""},
        {{"first", "@IN@"}, "-1\n", ""},
        {{"lastupdate", "@IN@"}, "", ""},
        {{"dump", "@IN@"}, "", ""},
        {{"dump", "@IN@", path("out.xml")}, "", ""},
        {{"fetch", "@IN@", "AVERAGE"}, "", ""},
        {{"update", "@IN@", "N:1"}, "", ""},
        {{"updatev", "@IN@", "N:1"}, "return_value = -1\n", ""},
        {{"tune", "@IN@"}, "", ""},
        {{"tune", "@IN@", "--heartbeat", "x:60"}, "", ""},
        {{"resize", "@IN@", "0", "GROW", "1", "-o", path("resized.zyl")}, "", ""},
        {{"xport", "DEF:a=@IN@:x:AVERAGE", "XPORT:a"}, "", ""},
        {{"graph", path("g.png"), "DEF:a=@IN@:x:AVERAGE", "LINE1:a#ff0000"}, "", "DEF 'a': "},
    };
    for (const std::string &in : inputs) {
        for (const reader_case &c : cases) {
            std::vector<std::string> words;
            for (const std::string &w : c.words) {
                // The mark may be a word of its own or lie within one: in "DEF:a=@IN@:x:AVERAGE"
                // it is found at 6, so the result is "DEF:a=", the input's path and the rest from
                // 10 on, ":x:AVERAGE".
                const size_t at = w.find("@IN@");
                words.push_back(at == std::string::npos ? w
                                                        : w.substr(0, at) + in + w.substr(at + 4));
            }
            // The refusal must come without opening the FIFO in a way that waits. A command that
            // hangs is killed after 20 seconds, and its status 137 then fails the next check.
            const run_result r = zyltool_guarded(words, "", 20);
            EXPECT_EQ(r.status, 1) << c.words[0] << " " << in;
            EXPECT_EQ(r.out, c.out) << c.words[0] << " " << in;
            EXPECT_EQ(r.err, "ERROR: " + c.prefix + "'" + in + "' is not a regular file\n")
                << c.words[0];
        }
    }
    // Nothing was made on the way.
    std::vector<std::string> names = zyl::test::list_dir(dir_);
    std::sort(names.begin(), names.end());
    // Three of the cases name an output (out.xml, resized.zyl and g.png). None of them may exist
    // after the refusals, so the directory holds just the inputs.
    EXPECT_EQ(names, (getuid() == 0 ? std::vector<std::string>{"fifo", "null"}
                                    : std::vector<std::string>{"fifo"}));
}

// Restore's document is read in order: a pipe serves as well as a file, and
// only a directory is refused.
TEST_F(ZylToolFiles, RestoreReadsItsDocumentFromAFifo) {
    const std::string db = path("a.zyl");
    ASSERT_EQ(zyltool({"create", db, "--start", "1700000000", "--step", "300",
                       "DS:x:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10"})
                  .status,
              0);
    ASSERT_EQ(zyltool({"update", db, "1700000300:5", "1700000600:7"}).status, 0);
    const run_result dumped = zyltool({"dump", db});
    ASSERT_EQ(dumped.status, 0);
    const std::string fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The writer needs its own thread: opening a FIFO for writing blocks until somebody opens it
    // for reading, and here that is the child started further down. In the test's own thread the
    // open would never return.
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        // A pipe may take less than was offered, so the loop goes on from where the last write
        // stopped. An interrupted write is repeated; any other failure ends the loop, and the
        // incomplete document then shows in the checks on restore.
        for (size_t at = 0; at < dumped.out.size();) {
            const ssize_t n = ::write(fd, dumped.out.data() + at, dumped.out.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        ::close(fd);
    });
    const run_result r = zyltool_guarded({"restore", fifo, path("b.zyl")}, "", 20);
    writer.join();
    EXPECT_EQ(r.status, 0) << r.err;
    // Comparing two dumps shows that the document came through the pipe complete and in order,
    // without depending on how the file itself is laid out.
    EXPECT_EQ(zyltool({"dump", path("b.zyl")}).out, dumped.out);
    const run_result d = zyltool({"restore", dir_, path("c.zyl")});
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(d.err, "ERROR: '" + dir_ + "' is a directory\n");
}

// ---------------------------------------------------------------------------
// Remote mode through the binary.

class ZylToolRemote : public temp_dir_test {};

TEST_F(ZylToolRemote, SpacesOnlyAtEndOfInputIsNotEnoughArguments) {
    const run_result r = zyltool({"-"}, "    ", dir_);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ERROR: not enough arguments\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(ZylToolRemote, EmptyLinePrintsHelpWithRemoteCommandsAndTiming) {
    // An empty line counts as a request for help and is answered like one, with the timing line at
    // the end. Blanks without a newline at the end of input, in the test above, are an error
    // instead.
    const run_result r = zyltool({"-"}, "\n", dir_);
    EXPECT_EQ(r.status, 0);
    const size_t ok = r.out.rfind("OK ");
    ASSERT_NE(ok, std::string::npos) << r.out;
    // The length leaves out the final newline, as timing_line has to match the whole of the text
    // passed to it.
    EXPECT_TRUE(std::regex_match(r.out.substr(ok, r.out.size() - ok - 1), timing_line));
    EXPECT_EQ(help_body(r.out.substr(0, ok)), general_list + remote_list);
}

TEST_F(ZylToolRemote, HelpWordsListTheRemoteCommands) {
    // In one-shot mode "info" and "help info" print the text of that command. Here each of these
    // lines gives the general help, with the remote commands listed behind the others.
    for (const char *line : {"help\n", "help info\n", "-h\n", "info\n", "--help a b\n"}) {
        const run_result r = zyltool({"-"}, line, dir_);
        EXPECT_EQ(r.status, 0);
        const size_t ok = r.out.rfind("OK ");
        ASSERT_NE(ok, std::string::npos) << r.out;
        EXPECT_EQ(help_body(r.out.substr(0, ok)), general_list + remote_list) << line;
    }
}

TEST_F(ZylToolRemote, UnbalancedQuoteIsRefused) {
    // The first line lacks its closing single quote and the second its double quote. Two separate
    // errors show that an open quote ends with its line and does not swallow the next command.
    const run_result r = zyltool({"-"}, "info 'my file\ninfo \"x\n", dir_);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ERROR: creating arguments\nERROR: creating arguments\n");
}

TEST_F(ZylToolRemote, QuotedArgumentKeepsItsSpaces) {
    // Quoted parts that touch form one word: "a b" and 'c d' side by side name the file "a bc d".
    // The error messages show the words exactly as they reached the command.
    const run_result r = zyltool({"-"}, "info 'my file'\ninfo \"a b\"'c d'\n", dir_);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "ERROR: opening 'my file': No such file or directory\n"
              "ERROR: opening 'a bc d': No such file or directory\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(ZylToolRemote, FailingCommandPrintsErrorOnStandardOutputAndGoesOn) {
    const run_result r = zyltool({"-"}, "nosuch a b\nlast missing.zyl\npwd\n", dir_);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = split_lines(r.out);
    // The five lines are one for nosuch, two for last (its -1 and the error), and two for pwd (the
    // directory and the timing line). A failed command gets no timing line, and its error goes to
    // standard output so that the caller reads one stream.
    ASSERT_EQ(lines.size(), 5u) << r.out;
    EXPECT_EQ(lines[0], "ERROR: unknown function 'nosuch'");
    EXPECT_EQ(lines[1], "-1");
    EXPECT_EQ(lines[2], "ERROR: opening 'missing.zyl': No such file or directory");
    // Both sides are resolved before they are compared, because the temporary directory may be
    // named through a link while the program reports the real path.
    EXPECT_EQ(fs::canonical(lines[3]), fs::canonical(dir_));
    EXPECT_TRUE(std::regex_match(lines[4], timing_line)) << lines[4];
}

TEST_F(ZylToolRemote, QuitWithExtraWordIsRefusedAndQuitAloneEnds) {
    const run_result r = zyltool({"-"}, "quit now\nquit\npwd\n", dir_);
    EXPECT_EQ(r.status, 0);
    // The exact text proves three things at once: the refused quit does not end the session, the
    // accepted one does so without a timing line, and pwd after it is never run.
    EXPECT_EQ(r.out, "ERROR: invalid parameter count for quit\n");
}

TEST_F(ZylToolRemote, TimingTotalsNeverDecrease) {
    std::string input;
    for (int i = 0; i < 12; ++i) input += "help\npwd\n";
    const run_result r = zyltool({"-"}, input, dir_);
    ASSERT_EQ(r.status, 0);
    double last[3] = {0, 0, 0};
    int timings = 0;
    // Compares each total with the one before it in its own column. The first match group is the
    // whole line, so column k is found at k + 1; lines that are no timing lines are passed over.
    for (const std::string &line : split_lines(r.out)) {
        std::smatch m;
        if (!std::regex_match(line, m, timing_line)) continue;
        ++timings;
        for (int k = 0; k < 3; ++k) {
            const double v = std::stod(m[k + 1].str());
            EXPECT_GE(v, last[k]) << line;
            last[k] = v;
        }
    }
    // Twelve rounds of two commands that succeed give 24 timing lines. Without this count the test
    // would pass on output in which no line matched.
    EXPECT_EQ(timings, 24);
}

TEST_F(ZylToolRemote, WordLimitsOfRemoteCommands) {
    const run_result r =
        zyltool({"-"}, "cd\ncd a b\nmkdir\nmkdir a b\npwd x\nls x\nquit x y\n", dir_);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "ERROR: invalid parameter count for cd\n"
              "ERROR: invalid parameter count for cd\n"
              "ERROR: invalid parameter count for mkdir\n"
              "ERROR: invalid parameter count for mkdir\n"
              "ERROR: invalid parameter count for pwd\n"
              "ERROR: invalid parameter count for ls\n"
              "ERROR: invalid parameter count for quit\n");
    // "mkdir a b" has to be refused before anything is made; creating the first directory and then
    // complaining about the second word would be caught here.
    EXPECT_FALSE(file_exists(path("a")));
}

TEST_F(ZylToolRemote, DirectoryCommands) {
    const run_result r =
        zyltool({"-"}, "mkdir sub\nmkdir sub\ncd sub\npwd\ncd nosuch\ncd ..\npwd\n", dir_);
    EXPECT_EQ(r.status, 0);
    const std::vector<std::string> lines = split_lines(r.out);
    // The nine lines come from seven commands: a success prints its output, if it has any, and a
    // timing line, while a failure prints its error alone. The two pwd calls account for two lines
    // each.
    ASSERT_EQ(lines.size(), 9u) << r.out;
    EXPECT_TRUE(std::regex_match(lines[0], timing_line));
    EXPECT_EQ(lines[1], "ERROR: mkdir sub: File exists");
    EXPECT_TRUE(std::regex_match(lines[2], timing_line));
    EXPECT_EQ(fs::path(lines[3]), fs::canonical(path("sub")));
    EXPECT_TRUE(std::regex_match(lines[4], timing_line));
    EXPECT_EQ(lines[5], "ERROR: chdir nosuch No such file or directory");
    EXPECT_TRUE(std::regex_match(lines[6], timing_line));
    EXPECT_EQ(fs::path(lines[7]), fs::canonical(dir_));
    EXPECT_TRUE(std::regex_match(lines[8], timing_line));
    struct stat st;
    ASSERT_EQ(stat(path("sub").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(ZylToolRemote, LsListsDirectoriesAndDatabaseFilesOnly) {
    // The endings ".zyl" and ".ZYL" count, while the mixed "c.Zyl" does not; a name needs
    // something before the ending, so ".zyl" is left out, and the ending must be last, which
    // excludes "x.zyl.bak".
    for (const char *name : {"a.zyl", "B.ZYL", "x.zyl.bak", "c.Zyl", ".zyl", "notes.txt", "zyl"}) {
        write_file(path(name), "x");
    }
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("dir.zyl").c_str(), 0755), 0);
    // The kind is decided by what a link leads to: link.zyl is listed as a file, linkdir as a
    // directory, and dangling.zyl, which leads nowhere, not at all. The directory dir.zyl is
    // listed as a directory in spite of its ending.
    ASSERT_EQ(symlink("a.zyl", path("link.zyl").c_str()), 0);
    ASSERT_EQ(symlink("sub", path("linkdir").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", path("dangling.zyl").c_str()), 0);

    const run_result r = zyltool({"-"}, "ls\n", dir_);
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> lines = split_lines(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines.back(), timing_line));
    lines.pop_back();
    // The listing has no fixed order, so it is sorted by bytes: "-" comes before "d" and capitals
    // before small letters, which is the order used in the expected list.
    std::sort(lines.begin(), lines.end());
    const std::vector<std::string> expected = {"- B.ZYL", "- a.zyl",   "- link.zyl", "d .",
                                               "d ..",    "d dir.zyl", "d linkdir",  "d sub"};
    EXPECT_EQ(lines, expected);
}

TEST_F(ZylToolRemote, CommandsUseTheWorkingDirectory) {
    std::string input = "mkdir data\ncd data\ncreate a.zyl";
    for (const std::string &w : small_database) input += " " + w;
    input += "\nls\nlast a.zyl\n";
    const run_result r = zyltool({"-"}, input, dir_);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines = split_lines(r.out);
    lines.erase(
        std::remove_if(lines.begin(), lines.end(),
                       [](const std::string &l) { return std::regex_match(l, timing_line); }),
        lines.end());
    // With the timing lines removed, mkdir, cd and create leave nothing behind, so the remaining
    // lines are those of ls followed by the single line of last. The listing is therefore
    // everything but the final line.
    const std::vector<std::string> listing(lines.begin(), lines.end() - 1);
    EXPECT_NE(std::find(listing.begin(), listing.end(), "- a.zyl"), listing.end()) << r.out;
    EXPECT_EQ(lines.back(), "1000000000");
    EXPECT_TRUE(file_exists(path("data/a.zyl")));
}

TEST_F(ZylToolRemote, LongLinesAreReadWhole) {
    // Lines spanning several 10000-byte read chunks; the last one has no
    // newline before the end of input.
    const std::string padding(25000, ' ');
    // The first line is 25003 characters before its newline, the second begins with 12000 blanks
    // so that its command starts in a later chunk, and the third ends with the input. The blanks
    // around the words must vanish in the splitting.
    const std::string input = "pwd" + padding + "\n" + std::string(12000, ' ') + "info 'a b'" +
                              padding + "\npwd" + padding;
    const run_result r = zyltool({"-"}, input, dir_);
    EXPECT_EQ(r.status, 0);
    const std::vector<std::string> lines = split_lines(r.out);
    // Each pwd gives two lines and the failing info gives one, so five lines mean that three
    // commands were seen. A line broken at a chunk boundary would have produced more.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(fs::canonical(lines[0]), fs::canonical(dir_));
    EXPECT_EQ(lines[2], "ERROR: opening 'a b': No such file or directory");
    EXPECT_EQ(fs::canonical(lines[3]), fs::canonical(dir_));
}

TEST_F(ZylToolRemote, EmptyDirectoryArgumentChangesNothing) {
    const run_result r = zyltool({"-", ""}, "pwd\n", dir_);
    EXPECT_EQ(r.status, 0);
    ASSERT_FALSE(split_lines(r.out).empty());
    EXPECT_EQ(fs::canonical(split_lines(r.out)[0]), fs::canonical(dir_));
}

TEST_F(ZylToolRemote, SuperuserIsConfinedToTheDirectory) {
    if (getuid() != 0) GTEST_SKIP() << "needs superuser rights";
    ASSERT_EQ(mkdir(path("jail").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("jail/sub").c_str(), 0755), 0);
    write_file(path("jail/db.zyl"), "x");
    // The leak checker of sanitizer builds needs /proc, which the new root
    // lacks.
    const run_result r = zyltool({"-", path("jail")}, "pwd\nls\ncd ..\npwd\ncd /sub\npwd\n", "",
                                 {"ASAN_OPTIONS=detect_leaks=0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines = split_lines(r.out);
    lines.erase(
        std::remove_if(lines.begin(), lines.end(),
                       [](const std::string &l) { return std::regex_match(l, timing_line); }),
        lines.end());
    // One line for pwd, four for ls, and one for each later pwd. The "cd .." before the second pwd
    // has no effect, because the parent of the root is the root itself, so "/" is printed again.
    ASSERT_EQ(lines.size(), 7u) << r.out;
    EXPECT_EQ(lines[0], "/");
    std::vector<std::string> listing(lines.begin() + 1, lines.begin() + 5);
    std::sort(listing.begin(), listing.end());
    EXPECT_EQ(listing, (std::vector<std::string>{"- db.zyl", "d .", "d ..", "d sub"}));
    EXPECT_EQ(lines[5], "/");
    // Paths start at the confined directory: "/sub" is jail/sub outside, which shows that absolute
    // names are resolved within the new root as well.
    EXPECT_EQ(lines[6], "/sub");
}

TEST_F(ZylToolRemote, SuperuserWithMissingDirectoryFailsToChangeRoot) {
    if (getuid() != 0) GTEST_SKIP() << "needs superuser rights";
    const std::string missing = path("nosuch");
    const run_result r = zyltool({"-", missing}, "pwd\n");
    // The exit status is the error number of the failed call and not the usual 1. The session
    // never starts, so the command waiting on standard input leaves no output.
    EXPECT_EQ(r.status, ENOENT);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ERROR: chroot " + missing + ": No such file or directory\n");
}

class ZylToolUnprivileged : public temp_dir_test {
protected:
    void SetUp() override {
        temp_dir_test::SetUp();
        if (getuid() == 0 && !setpriv_available()) GTEST_SKIP() << "no setpriv to drop rights";
        // Another user must reach the directory.
        ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
        // A trial session finds out whether user 65534 can reach and run the binary at all. If it
        // cannot, the tests are skipped, since their failures would say something about the build
        // directory's rights and nothing about the program.
        if (zyltool_unprivileged({"-"}, "quit\n", "/").status != 0) {
            GTEST_SKIP() << "the build tree is not reachable without superuser rights";
        }
    }
};

TEST_F(ZylToolUnprivileged, DirectoryIsOnlyTheStartingPoint) {
    ASSERT_EQ(mkdir(path("start").c_str(), 0755), 0);
    const run_result r = zyltool_unprivileged({"-", path("start")}, "pwd\ncd ..\npwd\n", "/");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out;
    EXPECT_EQ(fs::path(lines[0]), fs::canonical(path("start")));
    EXPECT_EQ(fs::path(lines[3]), fs::canonical(dir_));
}

TEST_F(ZylToolUnprivileged, MissingDirectoryFailsToChangeDirectory) {
    const std::string missing = path("nosuch");
    const run_result r = zyltool_unprivileged({"-", missing}, "pwd\n", "/");
    EXPECT_EQ(r.status, ENOENT);
    EXPECT_EQ(r.out, "");
    // Without superuser rights the directory is entered with chdir, so the message names that
    // call, where the superuser's failure names chroot. The status is the error number in both
    // cases.
    EXPECT_EQ(r.err, "ERROR: chdir " + missing + " No such file or directory\n");
}

TEST_F(ZylToolUnprivileged, ListingAnUnreadableDirectoryFails) {
    ASSERT_EQ(mkdir(path("locked").c_str(), 0755), 0);
    ASSERT_EQ(chmod(path("locked").c_str(), 0311), 0);  // search, no read
    const run_result r = zyltool_unprivileged({"-", dir_}, "cd locked\nls\nmkdir x\npwd\n", "/");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out;
    EXPECT_TRUE(std::regex_match(lines[0], timing_line));
    EXPECT_EQ(lines[1], "ERROR: opendir .: Permission denied");
    EXPECT_EQ(lines[2], "ERROR: mkdir x: Permission denied");
    EXPECT_EQ(fs::path(lines[3]), fs::canonical(path("locked")));
}

// ---------------------------------------------------------------------------
// Translations.

// A message catalogue file holding the given (msgid, msgstr) pairs.
std::string make_catalogue(std::vector<std::pair<std::string, std::string>> entries) {
    // The entry with the empty msgid is the header of a gettext catalogue; its Content-Type line
    // tells the library in which character set the translations are written.
    entries.emplace_back("", "Content-Type: text/plain; charset=UTF-8\n");
    // gettext looks messages up by binary search in the table of originals, so the entries have to
    // be in order. Sorting pairs keeps each translation with its original, and the empty msgid
    // comes first.
    std::sort(entries.begin(), entries.end());
    const uint32_t n = static_cast<uint32_t>(entries.size());
    // Seven header words of four bytes take 28 bytes; then follow two tables with 8 bytes per
    // entry, a length and an offset. With two entries the translations table starts at 44 and the
    // strings at 60.
    const uint32_t originals = 28, translations = originals + 8 * n, strings = translations + 8 * n;
    std::string table(strings, '\0');
    std::string data;
    // Values are stored in the byte order of the machine, and the reader recognises that order
    // from the first word. Words that are not set, such as those at 4 and 20, keep the zeros that
    // table was filled with.
    const auto put = [&table](uint32_t at, uint32_t value) { std::memcpy(&table[at], &value, 4); };
    put(0, 0x950412deu);
    put(8, n);
    put(12, originals);
    put(16, translations);
    put(24, strings);
    // The first pass fills the table of originals and the second that of translations, both adding
    // to the same data. Offsets count from the start of the file, hence the strings added to the
    // current size.
    for (int pass = 0; pass < 2; ++pass) {
        for (uint32_t i = 0; i < n; ++i) {
            const std::string &s = pass == 0 ? entries[i].first : entries[i].second;
            put((pass == 0 ? originals : translations) + 8 * i, static_cast<uint32_t>(s.size()));
            put((pass == 0 ? originals : translations) + 8 * i + 4,
                strings + static_cast<uint32_t>(data.size()));
            data += s;
            // The ending null is stored but not counted in the length given in the table, as the
            // format requires.
            data += '\0';
        }
    }
    return table + data;
}

class ZylToolTranslation : public temp_dir_test {
protected:
    std::string install_catalogue(const std::string &content) {
        // The path under the returned directory follows gettext's layout, language, then
        // LC_MESSAGES, then the domain's name, so the program finds the file once ZYL_LOCALEDIR
        // names that directory.
        fs::create_directories(path("locale/de/LC_MESSAGES"));
        write_file(path("locale/de/LC_MESSAGES/zyltool.mo"), content);
        return path("locale");
    }
    // LANGUAGE alone is not enough: gettext ignores it under the plain C locale. C.UTF-8 lets it
    // take effect without a German locale being installed on the machine.
    const std::vector<std::string> german = {"LC_ALL=C.UTF-8", "LANGUAGE=de"};
};

TEST_F(ZylToolTranslation, BuiltCatalogueFillsTheBannerWithTheSameValues) {
    const fs::path built =
        fs::path(ZYLTOOL_PATH).parent_path().parent_path() / "po/locale/de/LC_MESSAGES/zyltool.mo";
    ASSERT_TRUE(fs::exists(built)) << built;
    const std::string localedir = install_catalogue(zyl::test::read_file(built));

    const run_result english = zyltool({});
    std::smatch compiled;
    const std::vector<std::string> english_lines = split_lines(english.out);
    ASSERT_GE(english_lines.size(), 2u);
    // The date and time of compilation are taken from the English banner and expected again in the
    // German one, so the test does not depend on when the program was built.
    ASSERT_TRUE(std::regex_match(english_lines[1], compiled, compiled_line));

    std::vector<std::string> env = german;
    env.push_back("ZYL_LOCALEDIR=" + localedir);
    const run_result r = zyltool({}, "", "", env);
    EXPECT_EQ(r.status, 0);
    const std::vector<std::string> lines = split_lines(r.out);
    ASSERT_GE(lines.size(), 6u) << r.out;
    EXPECT_EQ(lines[0], "ZYLtool 1.4.4  Copyright (C) die Entwickler des ZYL-Projekts");
    EXPECT_EQ(lines[1],
              "               Übersetzt am " + compiled[1].str() + " um " + compiled[2].str());
    EXPECT_EQ(lines[3], "Aufruf: zyltool [Optionen] Befehl Befehlsoptionen");
    EXPECT_EQ(lines[4].rfind("Gültige Befehle: create, update,", 0), 0u);
    EXPECT_EQ(lines.back(), "Weitere Informationen finden Sie in den ZYL-Handbuchseiten");

    // Texts without a translation stay English.
    const run_result dump = zyltool({"dump"}, "", "", env);
    EXPECT_NE(dump.out.find("* dump - dump an ZYL to XML\n"), std::string::npos);
    EXPECT_NE(dump.out.find("Übersetzt am "), std::string::npos);
}

TEST_F(ZylToolTranslation, ConfinedRemoteModeKeepsItsTranslation) {
    if (getuid() != 0) GTEST_SKIP() << "needs superuser rights";
    const std::string localedir =
        install_catalogue(make_catalogue({{zyl::tool::remote_help_text, "Fern\n"}}));
    ASSERT_EQ(mkdir(path("jail").c_str(), 0755), 0);
    std::vector<std::string> env = german;
    env.push_back("ZYL_LOCALEDIR=" + localedir);
    env.push_back("ASAN_OPTIONS=detect_leaks=0");  // no /proc in the new root
    // The catalogue lies outside the new root and cannot be opened from within it. The translated
    // line in the help shows that the messages were loaded before the root was changed.
    const run_result r = zyltool({"-", path("jail")}, "help\n", "", env);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\t\tresize, xport, flushcached\n\nFern\n\n"), std::string::npos) << r.out;
}

TEST_F(ZylToolTranslation, PlainCLocaleAndMissingCataloguesKeepEnglish) {
    const std::string localedir =
        install_catalogue(make_catalogue({{zyl::tool::banner_text, "X %s %s %s\n"}}));
    const std::vector<std::vector<std::string>> envs = {
        {"LC_ALL=C", "LANGUAGE=de", "ZYL_LOCALEDIR=" + localedir},  // C ignores LANGUAGE
        {"LC_ALL=C.UTF-8", "LANGUAGE=de", "ZYL_LOCALEDIR=" + path("empty")},
        {"LC_ALL=C.UTF-8", "LANGUAGE=fr", "ZYL_LOCALEDIR=" + localedir},
    };
    for (const auto &env : envs) {
        const run_result r = zyltool({}, "", "", env);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(help_body(r.out), general_list) << env[0] << " " << env[1];
    }
    // The same catalogue is used once the locale allows it.
    const run_result r =
        zyltool({}, "", "", {"LC_ALL=C.UTF-8", "LANGUAGE=de", "ZYL_LOCALEDIR=" + localedir});
    // The counterpart of the loop above: with the right language, locale and directory together
    // the same file does change the banner, so the English texts before were not due to a
    // catalogue that cannot be read.
    EXPECT_EQ(r.out.rfind("X 1.4.4 ", 0), 0u) << r.out;
}

TEST_F(ZylToolTranslation, BannerWithForeignConversionsFallsBackToEnglish) {
    // The banner takes three strings. The formats here ask for a fourth argument, another type, a
    // numbered argument, or end in a lone percent sign; using one of them could read arguments
    // that were not passed. Such a translation is dropped and the English text used.
    for (const char *bad : {"%s %s %s %s\n", "%n%s\n", "%d %s %s\n", "%1$s %2$s %3$s\n", "%s %"}) {
        const std::string localedir =
            install_catalogue(make_catalogue({{zyl::tool::banner_text, bad}}));
        std::vector<std::string> env = german;
        env.push_back("ZYL_LOCALEDIR=" + localedir);
        const run_result r = zyltool({}, "", "", env);
        EXPECT_EQ(r.status, 0) << bad;
        EXPECT_EQ(help_body(r.out), general_list) << bad;
    }
}

// ---------------------------------------------------------------------------
// In-process: line reading and splitting.

TEST(ZylToolBanner, FormatCheck) {
    // Accepted are up to three plain %s, and %% as often as one likes. Fewer than three are fine,
    // as surplus arguments are ignored. A width as in "%-10s" is refused along with other types
    // and numbered arguments.
    const std::pair<const char *, bool> cases[] = {
        {"%s %s %s", true},    {"no conversions", true}, {"100%% %s", true},
        {"%s%s", true},        {"%s%s%s%s", false},      {"%d", false},
        {"%n", false},         {"%1$s", false},          {"%-10s", false},
        {"trailing %", false}, {"%%%s%%%s%%%s%%", true},
    };
    for (const auto &[format, safe] : cases) {
        EXPECT_EQ(zyl::tool::banner_format_is_safe(format), safe) << format;
    }
}

// The two counts differ in nature. CountArgs counts pieces between blanks without regard to
// quotes, while CreateArgs counts the real words plus the program's name. "info 'my file'" has
// three pieces, and also a count of three: the name, info and "my file".
struct split_case {
    std::string line;
    int words;                      // CountArgs
    int count;                      // CreateArgs, -1 for an open quote
    std::vector<std::string> args;  // argv[1]...
};

void PrintTo(const split_case &c, std::ostream *os) { *os << quoted(c.line); }

class ZylToolSplit : public ::testing::TestWithParam<split_case> {};

TEST_P(ZylToolSplit, CountsAndSplits) {
    const split_case &c = GetParam();
    EXPECT_EQ(zyl::tool::CountArgs(c.line.c_str()), c.words);
    // CreateArgs takes a writable string, so the test hands it a copy with an ending null and
    // leaves the shared parameter untouched.
    std::vector<char> line(c.line.begin(), c.line.end());
    line.push_back('\0');
    // Room for the program's name, as many words as CountArgs found, and a null at the end.
    // Callers may size argv by CountArgs because quotes can join pieces but never add any, which
    // the check of count against words + 1 confirms.
    std::vector<char *> argv(static_cast<size_t>(c.words) + 2, nullptr);
    char progname[] = "zyltool";
    const int count = zyl::tool::CreateArgs(progname, line.data(), argv.data());
    ASSERT_EQ(count, c.count);
    EXPECT_LE(count, c.words + 1);
    // With an open quote there are no words to compare, and begin() + count would lie before the
    // start of the range built below.
    if (count < 0) return;
    EXPECT_EQ(argv[0], progname);
    std::vector<std::string> args(argv.begin() + 1, argv.begin() + count);
    EXPECT_EQ(args, c.args);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ZylToolSplit,
    ::testing::Values(split_case{"", 0, 1, {}}, split_case{"   ", 0, 1, {}},
                      // A newline alone is a word that splits into nothing.
                      split_case{"\n", 1, 1, {}},
                      split_case{"info db.zyl\n", 2, 3, {"info", "db.zyl"}},
                      split_case{"  lead  trail  \n", 3, 3, {"lead", "trail"}},
                      split_case{"\t tab\tinside \r\n", 3, 2, {"tab\tinside"}},
                      split_case{"info 'my file'", 3, 3, {"info", "my file"}},
                      split_case{"a\"b c\"d", 2, 2, {"ab cd"}},
                      split_case{"'it\"s' \"it's\"", 2, 3, {"it\"s", "it's"}},
                      split_case{"x '' y", 3, 4, {"x", "", "y"}},
                      split_case{"'a''b' \"\"c", 2, 3, {"ab", "c"}},
                      split_case{"\\\"a b\\\"", 2, 2, {"\\a b\\"}},  // no escape character
                      split_case{"'open", 1, -1, {}}, split_case{"a \"b", 2, -1, {}},
                      split_case{"'mixed\"", 1, -1, {}},
                      // Bytes above 127 are text, not blanks to trim.
                      split_case{"\xc3\xa9 \xc3\xbc", 2, 3, {"\xc3\xa9", "\xc3\xbc"}}),
    [](const ::testing::TestParamInfo<split_case> &info) { return text_name(info.param.line); });

// Each expected line includes its newline, so the cases also tell a last line that ended with the
// input from one that ended properly.
struct read_case {
    std::string input;
    std::vector<std::string> lines;
};

TEST(ZylToolReadLine, ReadsLinesOfAnyLength) {
    // The lengths lie around a chunk of 10000 bytes: with newline and ending null, chunk_minus
    // comes to exactly 10000, chunk to 10001, and chunk with one more "b" to 10002. long_line
    // needs several chunks.
    const std::string chunk_minus(9998, 'a'), chunk(9999, 'b'), long_line(25000, 'c');
    const read_case cases[] = {
        {"", {}},
        {"abc", {"abc"}},
        {"abc\n", {"abc\n"}},
        {"a\n\nb\n", {"a\n", "\n", "b\n"}},
        {chunk_minus + "\n" + "x", {chunk_minus + "\n", "x"}},
        {chunk + "\n", {chunk + "\n"}},
        {chunk + "b\n", {chunk + "b\n"}},
        {long_line + "\n" + long_line, {long_line + "\n", long_line}},
    };
    for (const read_case &c : cases) {
        FILE *f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(c.input.data(), 1, c.input.size(), f), c.input.size());
        // Between writing and reading the same stream it has to be repositioned, and the reading
        // must start at the beginning.
        std::rewind(f);
        std::vector<std::string> lines;
        char *line = nullptr;
        // Each call hands out a new block that the caller frees. At the end of input the function
        // returns null and also sets line to null, so nothing is left to free, and a further call
        // gives the same answer.
        while (zyl::tool::fgetslong(&line, f) != nullptr) {
            lines.emplace_back(line);
            std::free(line);
        }
        EXPECT_EQ(line, nullptr);
        EXPECT_EQ(zyl::tool::fgetslong(&line, f), nullptr);
        std::fclose(f);
        EXPECT_EQ(lines, c.lines) << c.input.size() << " bytes";
    }
}

// ---------------------------------------------------------------------------
// In-process: output formatters and their runners, with data made here.

// Captures what a formatter writes to its stream.
class memory_stream {
public:
    memory_stream() : file_(open_memstream(&data_, &size_)) {}
    // The stream has to be closed first: closing may still write to the buffer and update data_.
    // The buffer then belongs to the caller and is released with free.
    ~memory_stream() {
        if (file_ != nullptr) std::fclose(file_);
        std::free(data_);
    }
    FILE *file() { return file_; }
    std::string text() {
        // data_ and size_ are brought up to date by a flush or a close. Without the flush the text
        // could be missing its last part, or data_ could still be null.
        std::fflush(file_);
        return std::string(data_, size_);
    }

private:
    // data_ and size_ have to be declared before file_. Members are initialised in that order, so
    // declared later, their null and zero would overwrite what open_memstream had stored through
    // the pointers.
    char *data_ = nullptr;
    size_t size_ = 0;
    FILE *file_;
};

// Goes through the ordinary snprintf, so it shows how the process's current locale and the
// platform write a number. The tests use it to confirm their premises.
std::string formatted(const char *format, double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, value);
    return buf;
}

TEST(ZylToolFormat, FetchTable) {
    char a[] = "a", b[] = "long_name";
    char *names[] = {a, b};
    const double nan = zyl_set_to_DNAN();
    // The values lie row by row, one per column. The range gives (1600 - 1000) / 300 = 2 rows, and
    // a row is labelled with the end of its interval, so the first one is 1300 and not 1000.
    const zyl_value_t data[] = {1.0, 0.5, nan, -2.25e10};
    memory_stream out;
    zyl::tool::print_fetch_table(out.file(), 1000, 1600, 300, 2, names, data);
    // The header consists of eleven blanks and a field of twenty characters per name, aligned to
    // the right: "a" gets 19 more blanks and "long_name", with nine letters, gets 11.
    EXPECT_EQ(out.text(), std::string(30, ' ') + "a" + std::string(11, ' ') + "long_name\n\n" +
                              "      1300: 1.0000000000e+00 5.0000000000e-01\n"
                              "      1600: nan -2.2500000000e+10\n");
}

// The sign of a NaN means nothing: "nan" for every unknown value, as the
// other outputs write theirs without a sign too.
TEST(ZylToolFormat, FetchTableWritesUnknownValuesWithoutSign) {
    char a[] = "a", b[] = "b";
    char *names[] = {a, b};
    const double negative = std::copysign(std::nan(""), -1.0);
    // The test has a meaning only where printf writes "-nan" for such a value, so that is asserted
    // first. The sign is dropped for NaN alone; the second row keeps it for zero and infinity.
    ASSERT_EQ(formatted("%0.10e", negative), "-nan") << "the platform writes the sign";
    const zyl_value_t data[] = {negative, std::nan(""), -0.0, -HUGE_VAL};
    memory_stream out;
    zyl::tool::print_fetch_table(out.file(), 0, 600, 300, 2, names, data);
    EXPECT_EQ(out.text(), std::string(30, ' ') + "a" + std::string(19, ' ') + "b\n\n" +
                              "       300: nan nan\n"
                              "       600: -0.0000000000e+00 -inf\n");
}

TEST(ZylToolFormat, FetchTableWithoutRows) {
    char a[] = "a";
    char *names[] = {a};
    const zyl_value_t data[] = {1.0};
    // An empty range, an end before the start and a step of zero. In the third case the row count
    // cannot be had by division, so the step must be looked at first. Each prints the header and
    // no rows.
    const std::tuple<time_t, time_t, unsigned long> ranges[] = {
        {1000, 1000, 300}, {1000, 700, 300}, {1000, 1600, 0}};
    for (const auto &[start, end, step] : ranges) {
        memory_stream out;
        zyl::tool::print_fetch_table(out.file(), start, end, step, 1, names, data);
        EXPECT_EQ(out.text(), std::string(11, ' ') + std::string(19, ' ') + "a\n\n");
    }
}

TEST(ZylToolFormat, ExportDocument) {
    char l0[] = "in", l1[] = "out <bytes> & more";
    char *legends[] = {l0, l1};
    const double nan = zyl_set_to_DNAN();
    // Two columns and (1600 - 1000) / 300 = 2 rows. The start written in the head is 1300, the
    // time of the first row, and an unknown value appears as "NaN" here where the fetch table has
    // "nan".
    const zyl_value_t data[] = {1.5, nan, 0.0, 12345.678};
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n\n"
        "<xport>\n"
        "  <meta>\n"
        "    <start>1300</start>\n"
        "    <step>300</step>\n"
        "    <end>1600</end>\n"
        "    <rows>2</rows>\n"
        "    <columns>2</columns>\n"
        "    <legend>\n"
        "      <entry>in</entry>\n"
        "      <entry>out &lt;bytes&gt; &amp; more</entry>\n"
        "    </legend>\n"
        "  </meta>\n"
        "  <data>\n";
    const std::string tail = "  </data>\n</xport>\n";
    {
        memory_stream out;
        zyl::tool::print_export_document(out.file(), 1000, 1600, 300, 2, legends, data, false);
        EXPECT_EQ(out.text(),
                  head +
                      "    <row><t>1300</t><v>1.5000000000e+00</v><v>NaN</v></row>\n"
                      "    <row><t>1600</t><v>0.0000000000e+00</v><v>1.2345678000e+04</v></row>\n" +
                      tail);
    }
    {
        memory_stream out;
        zyl::tool::print_export_document(out.file(), 1000, 1600, 300, 2, legends, data, true);
        // The last argument changes the tags of the values alone: they carry the column's number
        // from 0 on. Head, times and numbers are the same as in the plain form.
        EXPECT_EQ(
            out.text(),
            head +
                "    <row><t>1300</t><v0>1.5000000000e+00</v0><v1>NaN</v1></row>\n"
                "    <row><t>1600</t><v0>0.0000000000e+00</v0><v1>1.2345678000e+04</v1></row>\n" +
                tail);
    }
}

TEST(ZylToolFormat, ExportDocumentWithZeroStepHasNoRows) {
    memory_stream out;
    // With no columns the null pointers for legends and data are never followed, and with a step
    // of zero the document still has to be complete, with a row count of 0 and an empty data part.
    zyl::tool::print_export_document(out.file(), 1000, 1600, 0, 0, nullptr, nullptr, false);
    const std::string text = out.text();
    EXPECT_NE(text.find("    <rows>0</rows>\n"), std::string::npos);
    EXPECT_NE(text.find("  <data>\n  </data>\n</xport>\n"), std::string::npos);
}

TEST(ZylToolFormat, ExportDocumentRestoresTheNumericLocale) {
    // C.UTF-8 writes numbers as "C" does but has another name, so the comparison of names notices
    // a formatter that switches the numeric locale and fails to switch it back. The last line
    // returns the process to "C" for the tests that follow.
    ASSERT_NE(std::setlocale(LC_NUMERIC, "C.UTF-8"), nullptr);
    memory_stream out;
    zyl::tool::print_export_document(out.file(), 0, 10, 10, 0, nullptr, nullptr, false);
    EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C.UTF-8");
    std::setlocale(LC_NUMERIC, "C");
}

TEST(ZylToolFormat, GraphOutput) {
    char p1[] = "max 3.0", p2[] = "avg 1.5";
    char *prdata[] = {p1, p2, nullptr};
    struct graph_case {
        char **prdata;
        bool on_stdout, suppressed;
        std::string expected;
    } cases[] = {
        {prdata, false, false, "497x181\nmax 3.0\navg 1.5\n"},
        {prdata, false, true, "max 3.0\navg 1.5\n"},
        {prdata, true, false, ""},
        {prdata, true, true, ""},
        {nullptr, false, false, "497x181\n"},
    };
    for (const graph_case &c : cases) {
        memory_stream out;
        zyl::tool::print_graph_output(out.file(), c.prdata, 497, 181, c.on_stdout, c.suppressed);
        EXPECT_EQ(out.text(), c.expected);
    }
}

// Stand-ins for the operations: they hand out malloc'ed results as the
// library does (the sanitizer build reports any the runner fails to free)
// and record what the runner passed.
int fake_result = 0;
// Starts as a pointer that is not null and is never followed. A null found there after a run must
// then have been passed by the runner, and cannot be left over from the beginning.
FILE *fake_stream_seen = reinterpret_cast<FILE *>(1);

// A malloc'ed, null-terminated array of malloc'ed copies.
char **strings(std::initializer_list<const char *> texts) {
    // One element more than there are texts; calloc fills it with null, which ends the array for a
    // reader that is not given a count. The array and each copy in it are separate blocks to be
    // freed.
    char **array = static_cast<char **>(std::calloc(texts.size() + 1, sizeof(char *)));
    size_t i = 0;
    for (const char *t : texts) array[i++] = strdup(t);
    return array;
}

zyl_value_t *values(std::initializer_list<double> list) {
    auto *block = static_cast<zyl_value_t *>(std::malloc(list.size() * sizeof(zyl_value_t)));
    std::copy(list.begin(), list.end(), block);
    return block;
}

int fake_fetch(int, char **, time_t *start, time_t *end, unsigned long *step,
               unsigned long *ds_count, char ***names, zyl_value_t **data) {
    // A failure returns before any result is set, so the runner has to do without output and must
    // not free what it never received. On success the range 600 to 1200 with a step of 300 gives
    // the two rows 900 and 1200.
    if (fake_result != 0) return fake_result;
    *start = 600, *end = 1200, *step = 300, *ds_count = 1;
    *names = strings({"x"});
    *data = values({4.0, 8.0});
    return 0;
}

int fake_xport(int, char **, int *, time_t *start, time_t *end, unsigned long *step,
               unsigned long *cols, char ***legends, zyl_value_t **data) {
    // One row, at 900, with two columns, so the plain and the numbered tags can be told apart. The
    // failure leaves the results unset, as in fake_fetch.
    if (fake_result != 0) return fake_result;
    *start = 600, *end = 900, *step = 300, *cols = 2;
    *legends = strings({"a", "b"});
    *data = values({1.0, 2.0});
    return 0;
}

int fake_graph(int, char **, char ***prdata, int *x, int *y, FILE *stream, double *, double *) {
    // Recorded before the failure check, so the stream passed is known for failing calls too.
    fake_stream_seen = stream;
    if (fake_result != 0) return fake_result;
    *x = 100, *y = 50;
    *prdata = strings({"v1", "v2"});
    return 0;
}

std::string run_captured(void (*runner)(int, char **), std::vector<std::string> words) {
    std::vector<char *> argv;
    // The pointers lead into the strings of words, which is this function's own copy and outlives
    // the call. The final null is not counted in the number passed to the runner, as in a real
    // argv.
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ::testing::internal::CaptureStdout();
    runner(static_cast<int>(words.size()), argv.data());
    // The runner prints through the C library's buffer; what is still in it has to be written out
    // before the captured text is collected.
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

TEST(ZylToolRunner, FetchPrintsTheTableAndFreesTheResult) {
    fake_result = 0;
    EXPECT_EQ(
        run_captured(zyl::tool::with_fetch_table<fake_fetch>, {"fetch", "db.zyl", "AVERAGE"}),
        std::string(30, ' ') + "x\n\n       900: 4.0000000000e+00\n      1200: 8.0000000000e+00\n");
    // A failing operation must not leave a header or part of a table on standard output.
    fake_result = -1;
    EXPECT_EQ(run_captured(zyl::tool::with_fetch_table<fake_fetch>, {"fetch", "db.zyl", "AVERAGE"}),
              "");
}

TEST(ZylToolRunner, ExportNamesColumnsOnlyWithEnumds) {
    fake_result = 0;
    const std::string plain =
        run_captured(zyl::tool::with_export_document<fake_xport>, {"xport", "DEF:a=f:x:AVERAGE"});
    EXPECT_NE(plain.find("<row><t>900</t><v>1.0000000000e+00</v><v>2.0000000000e+00</v></row>"),
              std::string::npos)
        << plain;
    const std::string enumerated = run_captured(zyl::tool::with_export_document<fake_xport>,
                                                {"xport", "DEF:a=f:x:AVERAGE", "--enumds"});
    EXPECT_NE(
        enumerated.find("<row><t>900</t><v0>1.0000000000e+00</v0><v1>2.0000000000e+00</v1></row>"),
        std::string::npos)
        << enumerated;
    // The command word itself is not an option.
    const std::string word_only =
        run_captured(zyl::tool::with_export_document<fake_xport>, {"--enumds", "x"});
    // argv[0] is the command word, and the search for --enumds has to start behind it. Here that
    // word is itself "--enumds", and the columns must still come out without numbers.
    EXPECT_EQ(word_only.find("<v0>"), std::string::npos);
    fake_result = -1;
    EXPECT_EQ(run_captured(zyl::tool::with_export_document<fake_xport>, {"xport", "--enumds"}), "");
}

TEST(ZylToolRunner, GraphSizeLineAndPrintedValues) {
    // The size line is left out when one of the later words is exactly "--imginfo" or "-f"; the
    // joined form "--imginfo=x" does not have this effect. A file name of "-" silences the runner
    // altogether.
    struct graph_case {
        std::vector<std::string> words;
        std::string expected;
    } cases[] = {
        {{"graph", "out.png", "DEF:a=f:x:AVERAGE"}, "100x50\nv1\nv2\n"},
        {{"graph", "-", "DEF:a=f:x:AVERAGE"}, ""},
        {{"graph", "out.png", "--imginfo", "<img src=%s>"}, "v1\nv2\n"},
        {{"graph", "out.png", "-f", "<img src=%s>"}, "v1\nv2\n"},
        {{"graph", "-f", "x"}, "v1\nv2\n"},  // the file name counts as a word too
        {{"graph", "out.png", "--imginfo=x"}, "100x50\nv1\nv2\n"},
    };
    fake_result = 0;
    for (const graph_case &c : cases) {
        // Reset for each case, so that the null expected below stems from this run and not from
        // the one before.
        fake_stream_seen = reinterpret_cast<FILE *>(1);
        EXPECT_EQ(run_captured(zyl::tool::with_graph_output<fake_graph>, c.words), c.expected)
            << c.words[1] << " " << c.words.back();
        EXPECT_EQ(fake_stream_seen, nullptr);
    }
    fake_result = -1;
    EXPECT_EQ(run_captured(zyl::tool::with_graph_output<fake_graph>, {"graph", "out.png"}), "");
}


// ---------------------------------------------------------------------------
// Output that scripts can trust: numbers in the "C" conventions whatever the
// locale, legends as ASCII, unknown values without a sign, and every option
// error naming the option.

// The document declares ISO-8859-1; legends reach it as ASCII with numeric
// character references, so every parser reads the same text.  Bytes that
// start no well-formed UTF-8 sequence are ISO-8859-1 characters.
TEST(ZylToolFormat, ExportLegendsAreWrittenInAscii) {
    // In the table some literals are split before a letter, as in "\xB0" "C": a hexadecimal escape
    // takes as many digits as follow, and the C would otherwise become part of it.
    struct legend_case {
        std::string legend, entry;
    } cases[] = {
        {"Last \xC2\xB0" "C", "Last &#176;C"},                      // UTF-8 degree sign
        {"Last \xB0" "C", "Last &#176;C"},                          // ISO-8859-1 degree sign
        {"\xE2\x82\xAC 5 & <6>", "&#8364; 5 &amp; &lt;6&gt;"},      // euro sign, markup
        {"\xF0\x9F\x98\x80!", "&#128512;!"},                        // beyond the BMP
        {"caf\xC3", "caf&#195;"},                                   // sequence cut short
        {"\xC3(", "&#195;("},                                       // lead without continuation
        {"\x80\xBF", "&#128;&#191;"},                               // stray continuation bytes
        {"\xC0\xAF", "&#192;&#175;"},                               // overlong "/"
        {"\xE0\x80\xAF", "&#224;&#128;&#175;"},                     // overlong, three bytes
        {"\xED\xA0\x80", "&#237;&#160;&#128;"},                     // a surrogate
        {"\xF4\x90\x80\x80", "&#244;&#144;&#128;&#128;"},           // beyond U+10FFFF
        {"\xF4\x8F\xBF\xBF", "&#1114111;"},                         // U+10FFFF itself
        {"plain ASCII 'q' \"d\"", "plain ASCII 'q' \"d\""},
    };
    for (const legend_case &c : cases) {
        // The formatter takes pointers to writable text, so a copy is made that lives through the
        // call.
        std::string legend = c.legend;
        char *legends[] = {legend.data()};
        const zyl_value_t data[] = {1.0};
        memory_stream out;
        zyl::tool::print_export_document(out.file(), 0, 300, 300, 1, legends, data, false);
        const std::string text = out.text();
        EXPECT_NE(text.find("      <entry>" + c.entry + "</entry>\n"), std::string::npos)
            << c.entry << "\n" << text;
        // Checks the whole document and not just the entry. The cast matters where char is signed,
        // as bytes above 127 would then be negative and pass as smaller than 0x80.
        EXPECT_TRUE(std::all_of(text.begin(), text.end(),
                                [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }))
            << c.entry;
        EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n", 0), 0u);
    }
}

// A German locale (decimal comma) for the tests: the system's when it has
// one, else compiled here with localedef (Debian package "locales") into a
// directory of this process that LOCPATH names.  Empty when neither works.
class german_locale {
public:
    static const german_locale &get() {
        // Made on first use and kept until the program ends, so localedef runs at most once
        // however many tests ask for the locale. The directory is removed by the destructor at
        // exit.
        static const german_locale instance;
        return instance;
    }
    bool available() const { return !env_.empty(); }
    const std::string &why_not() const { return why_not_; }
    // Entries for a child's environment that put it in force.
    const std::vector<std::string> &env() const { return env_; }
    // Makes LC_NUMERIC German in this process (false when it cannot).
    bool use_for_numbers() const {
        // setlocale looks for LOCPATH in the environment at the time of the call, so the variable
        // has to be set before it. It is needed only for a locale compiled here.
        if (!locpath_.empty()) setenv("LOCPATH", locpath_.c_str(), 1);
        return std::setlocale(LC_NUMERIC, name) != nullptr;
    }
    static constexpr const char *name = "de_DE.UTF-8";

private:
    german_locale() {
        // newlocale tells whether the system has the locale without putting it in force, so the
        // other tests in this process keep theirs. The object is released at once, since its
        // existence is all that is asked.
        if (locale_t l = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0))) {
            freelocale(l);
            env_ = {std::string("LC_ALL=") + name, "LOCPATH="};
            return;
        }
        if (!file_exists("/usr/bin/localedef") || !file_exists("/usr/share/i18n/locales/de_DE")) {
            why_not_ = "no de_DE.UTF-8 locale and no localedef to make one (package locales)";
            return;
        }
        const char *tmp = std::getenv("TMPDIR");
        std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/zyl_tool_test_locale.XXXXXX";
        // mkdtemp replaces the six X characters in place. The length stays the same, so dir
        // remains a valid string and afterwards holds the real name.
        if (mkdtemp(dir.data()) == nullptr) {
            why_not_ = "mkdtemp failed";
            return;
        }
        // Noted before localedef runs, so the destructor removes the directory also when the
        // compilation fails. locpath_ is set later, once the locale is known to be there.
        owned_dir_ = dir;
        const run_result r = zyl::test::run(
            {"/usr/bin/localedef", "-i", "de_DE", "-f", "UTF-8", dir + "/" + name});
        // The result is judged by the file and not by the exit status, because localedef can end
        // with a non-zero status on mere warnings and still have written the locale.
        if (!file_exists(dir + "/" + name + "/LC_NUMERIC")) {
            why_not_ = "localedef failed: " + r.out + r.err;
            return;
        }
        locpath_ = dir;
        env_ = {std::string("LC_ALL=") + name, "LOCPATH=" + dir};
    }
    ~german_locale() {
        if (!owned_dir_.empty()) {
            std::error_code ignored;
            // With an error_code remove_all does not throw on a file system error; an exception
            // leaving a destructor would end the program.
            fs::remove_all(owned_dir_, ignored);
        }
    }
    std::vector<std::string> env_;
    std::string locpath_, owned_dir_, why_not_;
};

// A macro and not a function, because GTEST_SKIP returns from the function in which it stands, and
// that has to be the test. The do-while form makes it a single statement that takes a semicolon.
#define REQUIRE_GERMAN()                                                              \
    do {                                                                              \
        if (!german_locale::get().available())                                        \
            GTEST_SKIP() << german_locale::get().why_not();                           \
    } while (0)

// A comma between two digits, the form a German number would take. german searches the output of
// each command for it, beside the exact numbers checked in the test.
const std::regex decimal_comma("[0-9],[0-9]");

class ZylToolGerman : public temp_dir_test {
protected:
    // German numbers and messages: the built catalogue, the German locale.
    std::vector<std::string> env() const {
        std::vector<std::string> e = german_locale::get().env();
        // The built catalogues are looked for relative to the program: two directories up from the
        // binary and then po/locale. They are used in place and not copied as in the translation
        // tests.
        e.push_back("ZYL_LOCALEDIR=" +
                    (fs::path(ZYLTOOL_PATH).parent_path().parent_path() / "po/locale").string());
        return e;
    }
    run_result german(const std::vector<std::string> &args) {
        const run_result r = zyltool(args, "", "", env());
        // Both checks are EXPECT, as the function returns the result. The caller goes on to look
        // for its own numbers, and a failure names the command by its first word.
        EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
        EXPECT_FALSE(std::regex_search(r.out, decimal_comma)) << args[0] << ":\n" << r.out;
        return r;
    }
};

// Every printed number uses "." in a locale whose decimal point is ",";
// the messages are translated all the same.
TEST_F(ZylToolGerman, NumbersUseThePointAndMessagesStayTranslated) {
    REQUIRE_GERMAN();
    // The locale is in force in the child and writes a decimal comma.
    const run_result check = zyl::test::run({"/usr/bin/printf", "%.1f", "1"}, "", env());
    // A premise and not a result: if the child's printf wrote "1.0", the locale would not be in
    // force and the checks below would pass without proving anything.
    ASSERT_EQ(check.out, "1,0") << check.err;
    const run_result help = zyltool({}, "", "", env());
    EXPECT_NE(help.out.find("Aufruf: zyltool [Optionen] Befehl Befehlsoptionen"), std::string::npos)
        << help.out;

    const std::string db = path("db.zyl");
    // The limits 0.5 and 12345.5 are chosen with fractions, so that info and tune have a decimal
    // point to print.
    ASSERT_EQ(zyltool({"create", db, "--start", "1000000000", "--step", "300",
                       "DS:x:GAUGE:600:0.5:12345.5", "RRA:AVERAGE:0.5:1:10"},
                      "", "", env())
                  .status,
              0);
    german({"update", db, "1000000300:16.194024963"});
    // The row ending at 1000000500 begins at 1000000200, since rows end at multiples of 300. It
    // holds 100 seconds of the first reading and 200 of the second: (100 * 16.194024963 + 200 *
    // 2.5) / 300 = 7.0646749877.
    const run_result updatev = german({"updatev", db, "1000000600:2.5"});
    EXPECT_NE(updatev.out.find("[1000000500]RRA[AVERAGE][1]DS[x] = 7.0646749877e+00\n"),
              std::string::npos)
        << updatev.out;

    const run_result fetch = german({"fetch", db, "AVERAGE", "-s", "1000000000", "-e", "1000000600"});
    EXPECT_NE(fetch.out.find("1000000200: 1.6194024963e+01\n1000000500: 7.0646749877e+00\n"),
              std::string::npos)
        << fetch.out;

    const run_result info = german({"info", db});
    EXPECT_NE(info.out.find("ds[x].min = 5.0000000000e-01\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("rra[0].xff = 5.0000000000e-01\n"), std::string::npos) << info.out;

    const run_result last = german({"lastupdate", db});
    EXPECT_NE(last.out.find("1000000600: 2.5\n"), std::string::npos) << last.out;

    const run_result version = german({"version", "x"});
    EXPECT_NE(version.out.find("(1.400400)\n"), std::string::npos) << version.out;

    const run_result xport =
        german({"xport", "-s", "1000000000", "-e", "1000000600", "DEF:a=" + db + ":x:AVERAGE",
                "XPORT:a:x"});
    EXPECT_NE(xport.out.find("<row><t>1000000200</t><v>1.6194024963e+01</v></row>"),
              std::string::npos)
        << xport.out;

    const run_result tune = german({"tune", db});
    EXPECT_NE(tune.out.find("min: 0.5 max: 12345.5\n"), std::string::npos) << tune.out;

    german({"dump", db});
}

// Written into a file (there is no reading that makes one), a NaN with its
// sign bit set comes out of fetch as "nan" like any other unknown value.
TEST_F(ZylToolFiles, FetchWritesUnknownValuesWithoutSign) {
    const std::string db = path("db.zyl");
    std::vector<std::string> create = {"create", db};
    create.insert(create.end(), small_database.begin(), small_database.end());
    ASSERT_EQ(zyltool(create).status, 0);
    // Opens the file with the library in this process and overwrites its rows directly. The close
    // is checked and comes before the child reads the file, and the header image is freed
    // separately after it.
    zyl_t image;
    zyl_init(&image);
    zyl_file_t *f = zyl_open(db.c_str(), &image, ZYL_OPEN_READWRITE);
    ASSERT_NE(f, nullptr) << zyl_get_error();
    // Ten values fill the single archive of ten rows and one data source that small_database
    // describes. They are written from header_length on, so the header stays as create made it.
    const std::vector<double> rows(10, std::copysign(std::nan(""), -1.0));
    zyl_seek(f, static_cast<int64_t>(f->header_length), SEEK_SET);
    ASSERT_EQ(zyl_write(f, rows.data(), rows.size() * sizeof(double)),
              static_cast<long>(rows.size() * sizeof(double)));
    ASSERT_EQ(zyl_close(f), 0);
    zyl_free(&image);

    const run_result r = zyltool({"fetch", db, "AVERAGE", "-s", "999999700", "-e", "1000000000"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The range is widened to multiples of 300: 999999700 goes down to 999999600, whose first row
    // ends at 999999900, and 1000000000 goes up to 1000000200. That gives two rows.
    EXPECT_EQ(r.out, std::string(30, ' ') + "x\n\n 999999900: nan\n1000000200: nan\n");
}

// A cookie stream that records the process's numeric locale at each write,
// so that a formatter is seen while it prints.
struct locale_witness {
    std::vector<std::string> seen;
    static ssize_t write(void *cookie, const char *, size_t size) {
        // A null as the locale makes setlocale a query. It reports the locale of the process and
        // not one that uselocale has set for this thread, which is just the difference the test is
        // after.
        const char *numeric = std::setlocale(LC_NUMERIC, nullptr);
        static_cast<locale_witness *>(cookie)->seen.emplace_back(numeric != nullptr ? numeric : "");
        // Returning the full size tells the C library that everything was taken; a smaller number
        // would count as a write error.
        return static_cast<ssize_t>(size);
    }
};

// The formatters write "." in a process whose numeric locale is German,
// without changing that locale even while they print (other threads keep
// it), and leave this thread's locale as they found it.
TEST(ZylToolLocale, FormattersUseThePointWithoutChangingTheProcessLocale) {
    REQUIRE_GERMAN();
    // Keeps a copy of the locale's name, since a later setlocale may overwrite the returned
    // string, and puts it back in the destructor, also when an ASSERT leaves the test early.
    // Otherwise later tests would print decimal commas.
    struct restore {
        std::string numeric = std::setlocale(LC_NUMERIC, nullptr);
        ~restore() { std::setlocale(LC_NUMERIC, numeric.c_str()); }
    } saved;
    ASSERT_TRUE(german_locale::get().use_for_numbers());
    const std::string german_numeric = std::setlocale(LC_NUMERIC, nullptr);
    // Proves that the comma is really in force in this process, without which a "." from the
    // formatters would mean nothing.
    ASSERT_EQ(formatted("%.1f", 1.5), "1,5");

    char a[] = "a";
    char *names[] = {a};
    const zyl_value_t data[] = {1.5};
    memory_stream fetch;
    zyl::tool::print_fetch_table(fetch.file(), 0, 300, 300, 1, names, data);
    EXPECT_NE(fetch.text().find("       300: 1.5000000000e+00\n"), std::string::npos) << fetch.text();
    memory_stream version;
    zyl::tool::print_version_line(version.file(), 1.4004);
    EXPECT_NE(version.text().find("(1.400400)\n"), std::string::npos) << version.text();

    locale_witness witness;
    FILE *out = fopencookie(&witness, "w", {nullptr, locale_witness::write, nullptr, nullptr});
    ASSERT_NE(out, nullptr);
    // With a buffer the writes might all happen at the close, after the formatter has ended, and
    // the witness would not see the state during the printing.
    std::setvbuf(out, nullptr, _IONBF, 0);  // every piece is written at once
    zyl::tool::print_export_document(out, 0, 300, 300, 1, names, data, false);
    std::fclose(out);
    ASSERT_FALSE(witness.seen.empty());
    for (const std::string &numeric : witness.seen) EXPECT_EQ(numeric, german_numeric);

    // A null argument asks for the thread's locale without changing it. The global value means
    // that the thread has none of its own, so the formatter has taken its own setting back.
    EXPECT_EQ(uselocale(static_cast<locale_t>(0)), LC_GLOBAL_LOCALE);
    EXPECT_EQ(formatted("%.1f", 1.5), "1,5");
    EXPECT_EQ(zyl::format_number("%.1f", 1.5), "1.5");
    EXPECT_EQ(zyl::format_number("%f", std::copysign(std::nan(""), -1.0)), "nan");
}

// The scanner's state after a refused option names it as it was written.
struct option_case {
    std::vector<std::string> words;  // after the command word
    std::string problem;
};

void PrintTo(const option_case &c, std::ostream *os) { *os << joined(c.words); }

class ZylOptionProblem : public ::testing::TestWithParam<option_case> {};

TEST_P(ZylOptionProblem, NamesTheOptionAsWritten) {
    static const struct option long_options[] = {{"alpha", no_argument, nullptr, 'a'},
                                                 {"beta", required_argument, nullptr, 'b'},
                                                 {"bravo", required_argument, nullptr, 'B'},
                                                 {"gamma", required_argument, nullptr, 'g'},
                                                 {nullptr, 0, nullptr, 0}};
    // The words are copied because getopt reorders and reads writable arguments. The pointers are
    // collected after the command word has been inserted, since the insertion moves the strings.
    std::vector<std::string> words = GetParam().words;
    words.insert(words.begin(), "command");
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());
    // In glibc 0, unlike 1, makes getopt start afresh, including its position within a group of
    // short options left by an earlier case. Setting opterr to 0 keeps it from printing messages
    // of its own.
    optind = 0;
    opterr = 0;
    int opt;
    // Stops at the first option refused, and nothing calls getopt again before option_problem,
    // which works from the state the scanner is in at that moment.
    while ((opt = getopt_long(argc, argv.data(), "ab:B:", long_options, nullptr)) != -1) {
        if (opt == '?' || opt == ':') break;
    }
    ASSERT_EQ(opt, '?');
    EXPECT_EQ(zyl::option_problem(argc, argv.data(), "ab:B:", long_options), GetParam().problem);
}

INSTANTIATE_TEST_SUITE_P(
    Words, ZylOptionProblem,
    ::testing::Values(
        option_case{{"--strat", "-1h"}, "unknown option '--strat'"},
        option_case{{"file", "--strat=-1h", "more"}, "unknown option '--strat'"},
        option_case{{"-Z"}, "unknown option '-Z'"},
        option_case{{"-aZ"}, "unknown option '-Z'"},
        option_case{{"-Za"}, "unknown option '-Z'"},
        option_case{{"--alpha", "-Za"}, "unknown option '-Z'"},
        option_case{{"--beta=1", "-Zb"}, "unknown option '-Z'"},
        option_case{{"--gamma=1", "-ga"}, "unknown option '-g'"},  // a long-only letter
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

// usage is empty for commands whose error line ends after the option's name. out is what the
// command prints in spite of the failure, "-1\n" for last and first.
struct command_options {
    std::vector<std::string> words;  // the command line before the bad option
    std::string usage;               // the usage after the option's name, if any
    std::string out;                 // what the command prints on failure
};

void PrintTo(const command_options &c, std::ostream *os) { *os << c.words[0]; }

class ZylToolUnknownOption : public ::testing::TestWithParam<command_options> {};

// Every command that takes options names the one it does not know before
// its usage text, in the one error line.
TEST_P(ZylToolUnknownOption, NamesTheOptionBeforeTheUsage) {
    const command_options &c = GetParam();
    // Tries a long and a short unknown option. The "-1h" behind it looks like an option as well,
    // but the error must name the first one that was refused.
    for (const char *bad : {"--strat", "-Z"}) {
        std::vector<std::string> args = c.words;
        args.push_back(bad);
        args.push_back("-1h");
        const run_result r = zyltool(args);
        EXPECT_EQ(r.status, 1) << c.words[0];
        EXPECT_EQ(r.out, c.out) << c.words[0];
        std::string want = std::string("ERROR: unknown option '") + bad + "'";
        if (!c.usage.empty()) want += ". " + c.usage;
        // No db.zyl is made for these runs, and still the message is about the option: the command
        // line is checked before any file is opened.
        EXPECT_EQ(r.err, want + "\n") << c.words[0];
    }
}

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
        command_options{{"dump", "db.zyl"},
                        "Usage: zyltool dump [--daemon <addr>] <file> [<output.xml>]", ""},
        command_options{{"restore", "db.xml", "db.zyl"},
                        "Usage: zyltool restore [--range-check|-r] [--force-overwrite|-f] "
                        "<file.xml> <file.zyl>",
                        ""},
        command_options{{"last", "db.zyl"}, "Usage: zyltool last [--daemon <addr>] <file>",
                        "-1\n"},
        command_options{{"first", "db.zyl"},
                        "Usage: zyltool first [--daemon <addr>] [--rraindex <number>] <file>",
                        "-1\n"},
        command_options{{"lastupdate", "db.zyl"},
                        "Usage: zyltool lastupdate [--daemon <addr>] <file>", ""},
        command_options{{"create", "db.zyl"}, "", ""},
        command_options{{"update", "db.zyl", "N:1"}, "", ""},
        command_options{{"updatev", "db.zyl", "N:1"}, "", ""},
        command_options{{"tune", "db.zyl"}, "", ""},
        command_options{{"flushcached", "db.zyl"}, "", ""}),
    [](const ::testing::TestParamInfo<command_options> &info) { return info.param.words[0]; });

// last takes no --rraindex: it is named like any option it does not know.
TEST(ZylToolUnknownOptions, AnOptionOfAnotherCommandIsNamed) {
    const run_result r = zyltool({"last", "--rraindex", "0", "db.zyl"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "ERROR: unknown option '--rraindex'. Usage: zyltool last [--daemon <addr>] <file>\n");
}

// In remote mode the answer is one error line, and the session goes on.
TEST(ZylToolUnknownOptions, RemoteModeAnswersWithOneLine) {
    const run_result r = zyltool({"-"}, "fetch db.zyl AVERAGE --strat -1h\npwd\n");
    EXPECT_EQ(r.status, 0);
    const std::vector<std::string> lines = split_lines(r.out);
    // One line for the refused fetch, then the directory and the timing line of pwd, which shows
    // that the session went on.
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0].rfind("ERROR: unknown option '--strat'. Usage: zyltool fetch ", 0), 0u)
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[2], timing_line)) << lines[2];
}

}  // namespace
