// zyltool's help texts, its dispatcher and its translations: the program
// run as a child, with catalogues built here or by the build; the banner's
// format check in-process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tool/zyltool.h"
#include "tool/zyltool_test_util.h"

namespace {

using namespace zyl::test;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// One-shot mode: help requests.

TEST(ZylToolHelp, NoArgumentsPrintsGeneralHelpWithoutRemoteCommands) {
    // Running without arguments is a request for help and not an error: the status is 0 and
    // nothing goes to standard error.
    const run_result r = zyltool({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(help_body(r.out), general_list);
    // Searches the complete output, not just the part returned by help_body, so the remote
    // commands cannot appear anywhere in it.
    EXPECT_EQ(r.out.find("Valid remote commands"), std::string::npos);
}

// One command line and the text it must select. The title is compared as a whole first line, so
// its leading spaces count.
struct help_case {
    std::vector<std::string> args;
    std::string title;  // empty: the general help
};

// GoogleTest finds this by the argument's type, so it must stay in the same namespace as
// help_case. Without it a failing case would be shown as raw bytes.
void PrintTo(const help_case &c, std::ostream *os) { *os << quoted(joined(c.args)); }

class ZylToolHelpRequest : public ::testing::TestWithParam<help_case> {};

// The general help is compared in full, a command's text only by its first line;
// ZylToolCommandHelp looks at the layout of the rest.
TEST_P(ZylToolHelpRequest, PrintsSelectedTextAndSucceeds) {
    const help_case &c = GetParam();
    const run_result r = zyltool(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string body = help_body(r.out);
    if (c.title.empty()) {
        EXPECT_EQ(body, general_list);
    } else {
        // The line break is part of the prefix, so a title that merely begins with the expected
        // words does not pass.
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
        // Test names must be unique and limited to letters, digits and underscores. The words
        // "info", "Info" and "info " are separate cases, so their names have to differ too.
        return text_name(joined(info.param.args));
    });

// Describes the layout of one command's text. For update the groups are 4, 1, 1: four lines, an
// empty line, one line, an empty line, one line.
struct command_help {
    const char *word;
    std::vector<std::string> titles;
    std::vector<size_t> groups;  // lines of each paragraph of the synopsis
};

void PrintTo(const command_help &c, std::ostream *os) { *os << c.word; }

// Every command text: its title lines, an empty line, "\tzyltool <word>",
// continuation lines starting with two tabs, paragraphs as printed.
class ZylToolCommandHelp : public ::testing::TestWithParam<command_help> {};

// Checks the form of the text, not its wording: the titles, the empty line after them, the
// indentation and the number of lines in each paragraph.
TEST_P(ZylToolCommandHelp, HasTitleAndSynopsisLayout) {
    const command_help &c = GetParam();
    const run_result r = zyltool({c.word});
    ASSERT_EQ(r.status, 0);
    const std::string body = help_body(r.out);
    // The next check takes the last two characters; on a shorter body the subtraction would wrap
    // around and substr would throw.
    ASSERT_GE(body.size(), 2u);
    EXPECT_EQ(body.substr(body.size() - 2), "\n\n");
    const std::vector<std::string> lines = split_lines(body);
    // Guards the indexing below, which reaches titles.size() + 1: the titles, the empty line, then
    // the first synopsis line. For create that is lines[2], for updatev with its two titles
    // lines[3].
    ASSERT_GT(lines.size(), c.titles.size() + 1);
    for (size_t i = 0; i < c.titles.size(); ++i) EXPECT_EQ(lines[i], c.titles[i]);
    EXPECT_EQ(lines[c.titles.size()], "");
    EXPECT_EQ(lines[c.titles.size() + 1].rfind(std::string("\tzyltool ") + c.word, 0), 0u)
        << lines[c.titles.size() + 1];
    // Counts the lines of each paragraph: a filled line adds to the last count, an empty one opens
    // a new count at zero. For update this runs 4, then 4 1, then 4 1 1 and, at the closing empty
    // line, 4 1 1 0.
    std::vector<size_t> groups{0};
    for (size_t i = c.titles.size() + 1; i < lines.size(); ++i) {
        if (lines[i].empty()) {
            groups.push_back(0);
            continue;
        }
        ++groups.back();
        // The first synopsis line is left out, as it starts with one tab and was compared above.
        // The others must start with exactly two, so the third character is checked too.
        if (i > c.titles.size() + 1) {
            EXPECT_EQ(lines[i].rfind("\t\t", 0), 0u) << c.word << ": " << lines[i];
            EXPECT_NE(lines[i][2], '\t') << lines[i];
        }
    }
    groups.pop_back();  // the paragraph opened by the final empty line
    EXPECT_EQ(groups, c.groups);
}

// Titles are written with their exact spacing: some begin with a space before the star, and a
// second title line has its own indentation. A line added to or removed from a synopsis has to be
// matched in the counts here.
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
        command_help{"stats", {"* stats - show the caching daemon's statistics"}, {2}},
        command_help{"quit", {" * quit - closing a session in remote mode"}, {1}},
        command_help{"ls", {" * ls - lists all *.zyl files in current directory"}, {1}},
        command_help{"cd", {" * cd - changes the current directory"}, {1}},
        command_help{"mkdir", {" * mkdir - creates a new directory"}, {1}},
        command_help{"pwd", {" * pwd - returns the current working directory"}, {1}}),
    [](const auto &info) { return std::string(info.param.word); });

// "help COMMAND" and "COMMAND --help" add a line per option after the
// unchanged synopsis; the command word alone prints the synopsis only.
TEST(ZylToolHelp, HelpRequestsExplainEachOption) {
    for (const char *word : {"create", "fetch", "xport", "graph", "tune", "update", "info"}) {
        // The output for the command word alone is the reference: both longer forms must begin
        // with precisely this text.
        const std::string plain = help_body(zyltool({word}).out);
        for (const std::vector<std::string> &args :
             std::vector<std::vector<std::string>>{{"help", word}, {word, "--help"}}) {
            const run_result r = zyltool(args);
            EXPECT_EQ(r.status, 0) << joined(args);
            const std::string body = help_body(r.out);
            EXPECT_EQ(body.rfind(plain, 0), 0u) << joined(args) << ":\n" << body;
            // If the body is shorter than the synopsis the prefix check has already failed, but
            // the test goes on; the minimum keeps substr from throwing and leaves an empty rest.
            const std::string rest = body.substr(std::min(plain.size(), body.size()));
            EXPECT_NE(rest.find("--"), std::string::npos) << joined(args) << ":\n" << rest;
        }
        // The other direction: the short form must not have gained the list of options.
        EXPECT_EQ(plain.find("Options"), std::string::npos) << word;
    }
    const std::string fetch = help_body(zyltool({"fetch", "--help"}).out);
    EXPECT_NE(fetch.find("  --format text|json|csv  "), std::string::npos) << fetch;
}

// "-h" once gave "unknown option" (only "--help" worked): it is the help
// for every command that has no -h of its own, in one-shot and remote mode;
// for graph and graphv (height) and tune (heartbeat) it stays their option.
TEST(ZylToolHelp, DashHIsHelpWhereItIsNoOptionOfItsOwn) {
    for (const char *word :
         {"create", "dump", "info", "restore", "last", "lastupdate", "first", "update", "updatev",
          "fetch", "flushcached", "resize", "xport", "stats"}) {
        // "help COMMAND" is the reference, and the complete output is compared, so "-h" may not
        // differ from it in a single character.
        const run_result help = zyltool({"help", word});
        const run_result dash_h = zyltool({word, "-h"});
        EXPECT_EQ(dash_h.status, 0) << word << ": " << dash_h.err;
        EXPECT_EQ(dash_h.err, "") << word;
        EXPECT_EQ(dash_h.out, help.out) << word;
        EXPECT_NE(help_body(help.out).find("Options:"), std::string::npos) << word;
        // The same request in remote mode: "-" makes the program read commands from standard
        // input. The answer is the same text followed by a timing line.
        const run_result remote = zyltool({"-"}, std::string(word) + " -h\n");
        EXPECT_EQ(remote.status, 0) << word;
        // An assertion, because substr below would throw if the remote output were shorter than
        // the help.
        ASSERT_EQ(remote.out.rfind(help.out, 0), 0u) << word << ":\n" << remote.out;
        std::string timing = remote.out.substr(help.out.size());
        // regex_match has to cover the whole string, so the final line break is taken off before
        // the comparison with timing_line.
        if (!timing.empty() && timing.back() == '\n') timing.pop_back();
        EXPECT_TRUE(std::regex_match(timing, timing_line)) << word << ": " << timing;
    }
    for (const char *word : {"graph", "graphv", "tune"}) {
        // For these three commands "-h" is an option of their own, and without a value it is an
        // error: status 1, nothing on standard output and the option named on standard error.
        // "--help" still works for them.
        const run_result r = zyltool({word, "-h"});
        EXPECT_EQ(r.status, 1) << word;
        EXPECT_EQ(r.out, "") << word;
        EXPECT_NE(r.err.find("'-h'"), std::string::npos) << word << ": " << r.err;
        EXPECT_EQ(zyltool({word, "--help"}).out, zyltool({"help", word}).out) << word;
    }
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
        // The empty line before and the one after are part of the search, so the synopsis must be
        // a paragraph of its own with no further line.
        EXPECT_NE(body.find(std::string("\n\n") + synopsis + "\n"), std::string::npos)
            << word << ":\n"
            << body;
    }
}

TEST(ZylToolHelp, UpdateKeepsEmptyLinesBetweenReadingForms) {
    // Compares the complete text, because the empty lines separate the alternative ways to give a
    // reading and a line count alone would not show where they stand.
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

// The titles and first lines of the two texts differ, but from the first option on they must be
// the same to the last character, so an option added to one has to appear in the other.
TEST(ZylToolHelp, GraphAndGraphvShareTheOptionPieces) {
    const std::string graph = help_body(zyltool({"graph"}).out);
    const std::string graphv = help_body(zyltool({"graphv"}).out);
    const std::string options_start = "\t\t[-x|--x-grid x-axis grid and label]\n";
    // Both searches must succeed before substr is called: it would throw if given the position
    // that stands for "not found".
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
    // The list above accepts a match anywhere; this line fixes the end of the text, including its
    // closing empty line.
    EXPECT_TRUE(graph.ends_with("\t\t[STACK:vname[#rrggbb[aa][:legend]]] (deprecated)\n\n"));
}

TEST(ZylToolHelp, TuneIsPrintedInTwoPieces) {
    const std::string body = help_body(zyltool({"tune"}).out);
    // The empty line between the two options is where the first paragraph of nine lines ends and
    // the second of four begins.
    EXPECT_NE(
        body.find("\t\t[--alpha adaptation-parameter]\n\n\t\t[--beta adaptation-parameter]\n"),
        std::string::npos)
        << body;
    EXPECT_NE(body.find("\t\t[--aberrant-reset ds-name]\n\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// One-shot mode: the dispatcher.

TEST(ZylToolDispatch, UnknownCommandFailsOnStandardError) {
    // Three further words follow each command, so these are calls to run something and not
    // requests for help. "Info" and "versions" show that neither case nor a matching beginning is
    // enough, and "-" with this many words does not start remote mode.
    const std::string cases[] = {"nosuch", "Info", "INFO", "versions", "-"};
    for (const std::string &word : cases) {
        const run_result r = zyltool({word, "a", "b", "c"});
        EXPECT_EQ(r.status, 1) << word;
        EXPECT_EQ(r.out, "") << word;
        // The message is compared whole, so nothing else may appear on standard error, such as a
        // usage text.
        EXPECT_EQ(r.err, "ERROR: unknown function '" + word + "'\n");
    }
}

TEST(ZylToolDispatch, EveryVersionWordPrintsTheVersionLine) {
    // The version appears twice, as text and as a number: 1.4004 printed with six decimals is
    // 1.400400. What stands between them is left open.
    const std::regex version(R"(^ZYLtool 1\.4\.4 .*\(1\.400400\)\n$)");
    for (const char *word : {"--version", "version", "v", "-v", "-version"}) {
        // The second word matters: a word alone is taken as a request for help, and only
        // "--version" is an exception to that.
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

// ---------------------------------------------------------------------------
// Translations.

// A message catalogue file holding the given (msgid, msgstr) pairs.
std::string make_catalogue(std::vector<std::pair<std::string, std::string>> entries) {
    // The entry with the empty msgid is the catalogue's header. It names the character set, which
    // gettext needs to convert the translations for the output locale.
    entries.emplace_back("", "Content-Type: text/plain; charset=UTF-8\n");
    // gettext finds a message by binary search when there is no hash table, so the entries must be
    // sorted by msgid. The empty one comes first.
    std::sort(entries.begin(), entries.end());
    const uint32_t n = static_cast<uint32_t>(entries.size());
    // Each table takes 8 bytes per entry. With one message and the header entry n is 2, so the
    // originals start at 28, the translations at 44 and the strings at 60.
    const uint32_t originals = 28, translations = originals + 8 * n, strings = translations + 8 * n;
    // Filled with zeros, so the fields not set below, the format revision and the size of the hash
    // table, are zero: there is no hash table.
    std::string table(strings, '\0');
    std::string data;
    // Copies the number in this machine's byte order. The reader recognises the order from the
    // first number of the file, so no conversion is needed.
    const auto put = [&table](uint32_t at, uint32_t value) { std::memcpy(&table[at], &value, 4); };
    put(0, 0x950412deu);
    put(8, n);
    put(12, originals);
    put(16, translations);
    put(24, strings);
    // The first pass stores all originals, the second all translations, both in the same sorted
    // order, since entry i of one table belongs to entry i of the other.
    for (int pass = 0; pass < 2; ++pass) {
        for (uint32_t i = 0; i < n; ++i) {
            const std::string &s = pass == 0 ? entries[i].first : entries[i].second;
            // The length leaves out the terminating zero byte that the format requires after each
            // string. With n = 2 the empty msgid has length 0 at offset 60, and its terminator
            // puts the next string at 61.
            put((pass == 0 ? originals : translations) + 8 * i, static_cast<uint32_t>(s.size()));
            put((pass == 0 ? originals : translations) + 8 * i + 4,
                strings + static_cast<uint32_t>(data.size()));
            data += s;
            data += '\0';
        }
    }
    return table + data;
}

class ZylToolTranslation : public temp_dir_test {
protected:
    // Uses the directory layout that gettext expects: language, then LC_MESSAGES, then the
    // domain's file. It returns the directory above the language, which is what ZYL_LOCALEDIR
    // takes. A second call replaces the file, and the next child reads the new one.
    std::string install_catalogue(const std::string &content) {
        fs::create_directories(path("locale/de/LC_MESSAGES"));
        write_file(path("locale/de/LC_MESSAGES/zyltool.mo"), content);
        return path("locale");
    }
    // gettext ignores LANGUAGE in the plain "C" locale but not in C.UTF-8. These tests therefore
    // get German messages without a German locale being installed.
    const std::vector<std::string> german = {"LC_ALL=C.UTF-8", "LANGUAGE=de"};
};

// Runs the program in English first and takes the build's date and time from there, then expects
// the same values in the German banner.
TEST_F(ZylToolTranslation, BuiltCatalogueFillsTheBannerWithTheSameValues) {
    const fs::path built =
        fs::path(ZYLTOOL_PATH).parent_path().parent_path() / "po/locale/de/LC_MESSAGES/zyltool.mo";
    // The catalogue comes from the build, so a missing file is reported here with its path and not
    // later as English text.
    ASSERT_TRUE(fs::exists(built)) << built;
    const std::string localedir = install_catalogue(zyl::test::read_file(built));

    const run_result english = zyltool({});
    std::smatch compiled;
    const std::vector<std::string> english_lines = split_lines(english.out);
    ASSERT_GE(english_lines.size(), 2u);
    // The two captured groups are the date and the time, which change from build to build and
    // cannot be written into the test.
    ASSERT_TRUE(std::regex_match(english_lines[1], compiled, compiled_line));

    std::vector<std::string> env = german;
    env.push_back("ZYL_LOCALEDIR=" + localedir);
    const run_result r = zyltool({}, "", "", env);
    EXPECT_EQ(r.status, 0);
    const std::vector<std::string> lines = split_lines(r.out);
    // Lines up to index 4 are read below, so a short output has to stop the test here.
    ASSERT_GE(lines.size(), 6u) << r.out;
    EXPECT_EQ(lines[0], "ZYLtool 1.4.4  Copyright (C) die Entwickler des ZYL-Projekts");
    EXPECT_EQ(lines[1],
              "               Übersetzt am " + compiled[1].str() + " um " + compiled[2].str());
    EXPECT_EQ(lines[3], "Aufruf: zyltool [Optionen] Befehl Befehlsoptionen");
    // Only the beginning is compared, since the command list that follows is not the subject of
    // this test.
    EXPECT_EQ(lines[4].rfind("Gültige Befehle: create, update,", 0), 0u);
    EXPECT_EQ(lines.back(), "Weitere Informationen finden Sie in den ZYL-Handbuchseiten");

    // Texts without a translation stay English.
    const run_result dump = zyltool({"dump"}, "", "", env);
    EXPECT_NE(dump.out.find("* dump - dump an ZYL to XML\n"), std::string::npos);
    EXPECT_NE(dump.out.find("Übersetzt am "), std::string::npos);
}

TEST_F(ZylToolTranslation, ConfinedRemoteModeKeepsItsTranslation) {
    // Confining the program to a directory changes its root, which an ordinary user may not do.
    if (getuid() != 0) GTEST_SKIP() << "needs superuser rights";
    // The catalogue lies beside the jail and not inside it, so it cannot be opened by its path
    // once the root has changed. The translation must have been loaded before that. Only the
    // remote part is translated, so the list in front of it is still English.
    const std::string localedir =
        install_catalogue(make_catalogue({{zyl::tool::remote_help_text, "Fern\n"}}));
    ASSERT_EQ(mkdir(path("jail").c_str(), 0755), 0);
    std::vector<std::string> env = german;
    env.push_back("ZYL_LOCALEDIR=" + localedir);
    env.push_back("ASAN_OPTIONS=detect_leaks=0");  // no /proc in the new root
    const run_result r = zyltool({"-", path("jail")}, "help\n", "", env);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\t\tresize, xport, flushcached, stats\n\nFern\n\n"), std::string::npos)
        << r.out;
}

TEST_F(ZylToolTranslation, PlainCLocaleAndMissingCataloguesKeepEnglish) {
    // The translated banner starts with "X", so any use of the catalogue is plain to see.
    const std::string localedir =
        install_catalogue(make_catalogue({{zyl::tool::banner_text, "X %s %s %s\n"}}));
    // Each case closes one way to the catalogue: the locale, the directory, which holds no
    // catalogue, and the language, for which none is installed.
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
    // The counterpart of the loop: the same file does take effect, so the English text above was
    // not caused by a broken catalogue.
    EXPECT_EQ(r.out.rfind("X 1.4.4 ", 0), 0u) << r.out;
}

// The banner is a format string that receives three strings, and a translation replaces it. One
// that asks for more arguments, for another type, or ends in the middle of a conversion must be
// dropped in favour of the English banner. The program still succeeds.
TEST_F(ZylToolTranslation, BannerWithForeignConversionsFallsBackToEnglish) {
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

// The rule behind the fallback, tried directly: bare %s at most three times, and %% as often as
// wanted. Fewer than three is allowed because printf ignores surplus arguments. Widths and
// numbered arguments are refused even where they would ask for a string.
TEST(ZylToolBanner, FormatCheck) {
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

}  // namespace
