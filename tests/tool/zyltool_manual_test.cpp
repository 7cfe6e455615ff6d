// The manuals and the help texts name every option the programs' own usage
// texts give: for each zyltool command, the usage it prints with a refused
// option and its synopsis, checked against its entry in zyltool(1) and its
// "zyltool help" text; zylcached's --help against zylcached(8) both ways;
// zylupdate's usage against zylupdate(1).
#include <gtest/gtest.h>

#include <cctype>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/test_util.h"
#include "tool/zyltool_test_util.h"

namespace {

using zyl::test::run;
using zyl::test::run_result;
using zyl::test::zyltool;

// The options written in a text: "--word" and "-x" that stand alone, not
// the dashes inside words ("ds-name", "end-1d") or numbers ("-40").
std::set<std::string> options_in(const std::string &text) {
    // A set drops repeats, so an option that the usage and synopsis both give counts once, and its
    // sorted order keeps the failure messages stable.
    std::set<std::string> found;
    // A dash counts as a word character here, so the second dash of "--word" can't start a match
    // of its own after a rejected "--". The cast is needed because isalnum is undefined for
    // negative char values.
    const auto word_char = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    };
    for (size_t i = 0; i < text.size(); ++i) {
        // A dash right after a word character belongs to that word, as in "ds-name". The i > 0
        // test keeps a dash at the very start of the text from reading before it.
        if (text[i] != '-' || (i > 0 && word_char(text[i - 1]))) continue;
        size_t end = i + 1;
        if (end < text.size() && text[end] == '-') {
            // A long option needs a lowercase letter after its two dashes, so a bare "--" and a
            // roff-like or typographic run of dashes yield nothing.
            ++end;
            if (end >= text.size() || !std::islower(static_cast<unsigned char>(text[end])))
                continue;
            while (end < text.size() &&
                   (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-'))
                ++end;
        } else {
            // A short option needs a letter, which leaves out "-40" and "-?".
            if (end >= text.size() || !std::isalpha(static_cast<unsigned char>(text[end])))
                continue;
            ++end;
            // One letter must be the whole word: "-r|" gives "-r", while "-rf" gives nothing.
            if (end < text.size() && word_char(text[end])) continue;
        }
        found.insert(text.substr(i, end - i));
        // The loop's own increment then lands on the first character after the option. In
        // "[-r|--x]" the match starts at 1 and ends at 3, so i becomes 2 and the scan resumes at
        // the bar.
        i = end - 1;
    }
    return found;
}

// A man page's source as plain text: "\-" a dash, font changes dropped.
std::string plain(const std::string &roff) {
    // The font marks have to go before options_in reads the text: in "\fB-h" the letter B would
    // stand right before the dash and hide the option.
    std::string s = std::regex_replace(roff, std::regex(R"(\\f[BIRP])"), "");
    return std::regex_replace(s, std::regex(R"(\\-)"), "-");
}

std::string man_page(const std::string &name) {
    return zyl::test::read_file(std::string(ZYL_MAN_DIR) + "/" + name);
}

// The COMMANDS entry (.TP item) of zyltool(1) that names command in bold.
std::string man_entry(const std::string &page, const std::string &command) {
    // The search for the next heading starts with a newline, so only a ".SH" at the start of a
    // line ends the section. If no heading follows, substr clamps the length and the section runs
    // to the end of the page.
    const size_t from = page.find(".SH COMMANDS");
    const size_t to = page.find("\n.SH ", from + 1);
    const std::string section = page.substr(from, to - from);
    // The name must be followed by a delimiter in both forms, a ".B name" line and an inline
    // "\fBname", so that "last" does not match the entry of "lastupdate". The command goes into
    // the pattern unescaped and therefore must hold no regex characters.
    const std::regex names(R"((^|\n)\.B )" + command + R"(( |\\|\n|$)|\\fB)" + command +
                           R"((\\fP| ))");
    size_t at = 0;
    while ((at = section.find("\n.TP\n", at)) != std::string::npos) {
        const size_t next = section.find("\n.TP\n", at + 1);
        // An item reaches up to the next .TP line, or to the end of the section when it is the
        // last one.
        const std::string item = section.substr(at, next == std::string::npos ? next : next - at);
        // The match runs on the raw item, since plain() would remove the font marks the pattern
        // looks for.
        if (std::regex_search(item, names)) return plain(item);
        at += 1;
    }
    return "";
}

// The difference goes one way only: names in wanted that have lacks, each with a space before it.
// An empty result means nothing is missing, and callers that need both directions call it twice.
std::string missing(const std::set<std::string> &wanted, const std::set<std::string> &have) {
    std::string out;
    for (const std::string &o : wanted)
        if (have.count(o) == 0) out += " " + o;
    return out;
}

struct command_case {
    const char *command;
    std::vector<std::string> refused;  // a line the command refuses with its usage
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Failures then show the command's name.
void PrintTo(const command_case &c, std::ostream *os) { *os << c.command; }

class ZylToolManual : public ::testing::TestWithParam<command_case> {};

TEST_P(ZylToolManual, UsageOptionsAreInTheManualAndTheHelp) {
    const command_case &c = GetParam();
    std::vector<std::string> args{c.command};
    args.insert(args.end(), c.refused.begin(), c.refused.end());
    const run_result refusal = zyltool(args);
    // The text before the usage is cut off because the error message there can quote the refused
    // "--no-such-option", which would then be demanded of the manual. Without a usage text the set
    // stays empty and the synopsis alone counts.
    const size_t usage_at = refusal.err.find("Usage: zyltool ");
    const std::set<std::string> usage = usage_at == std::string::npos
                                            ? std::set<std::string>{}
                                            : options_in(refusal.err.substr(usage_at));
    // The synopsis "zyltool COMMAND" prints; its banner names no option.
    const std::string synopsis = zyl::test::help_body(zyltool({c.command}).out);
    std::set<std::string> all = options_in(synopsis);
    all.insert(usage.begin(), usage.end());
    // An empty set would make both comparisons below pass without checking anything, so it is a
    // failure for each command but resize.
    ASSERT_FALSE(all.empty() && std::string(c.command) != "resize") << refusal.err << synopsis;

    const std::string entry = man_entry(man_page("zyltool.1"), c.command);
    // This must stop the test, because an empty entry would otherwise be reported as lacking all
    // the options.
    ASSERT_NE(entry, "") << "no entry for " << c.command << " in zyltool.1";
    EXPECT_EQ(missing(all, options_in(entry)), "") << c.command << " in zyltool.1:\n" << entry;

    const std::string help = zyl::test::help_body(zyltool({"help", c.command}).out);
    EXPECT_EQ(missing(all, options_in(help)), "") << "zyltool help " << c.command << ":\n" << help;
}

// The second member of each case is what follows the command word. resize is given a file and a
// number in place of an unknown option.
INSTANTIATE_TEST_SUITE_P(
    EveryCommand, ZylToolManual,
    ::testing::Values(command_case{"create", {"--no-such-option", "f"}},
                      command_case{"dump", {"--no-such-option", "f"}},
                      command_case{"info", {"--no-such-option", "f"}},
                      command_case{"restore", {"--no-such-option", "a", "b"}},
                      command_case{"last", {"--no-such-option", "f"}},
                      command_case{"lastupdate", {"--no-such-option", "f"}},
                      command_case{"first", {"--no-such-option", "f"}},
                      command_case{"update", {"--no-such-option", "f"}},
                      command_case{"updatev", {"--no-such-option", "f"}},
                      command_case{"fetch", {"--no-such-option", "f", "AVERAGE"}},
                      command_case{"flushcached", {"--no-such-option", "f"}},
                      command_case{"graph", {"--no-such-option", "f"}},
                      command_case{"graphv", {"--no-such-option", "f"}},
                      command_case{"tune", {"--no-such-option", "f"}},
                      command_case{"resize", {"f", "0"}},
                      command_case{"xport", {"--no-such-option", "DEF:a=f:x:AVERAGE"}},
                      command_case{"stats", {"--no-such-option", "x"}}),
    [](const ::testing::TestParamInfo<command_case> &info) {
        return std::string(info.param.command);
    });

// The scanner itself: what it takes for an option and what it leaves.
TEST(ZylToolManual, OptionsAreTheStandaloneDashWords) {
    // The sample mixes both kinds: "--x-grid" keeps its inner dash and ends at the comma, while
    // "ds-name", "end-1d", "-40" and "-?" are left out.
    EXPECT_EQ(options_in("[-r|--resolution <s>] ds-name:min end-1d -40:60 [-h] --x-grid, -?"),
              (std::set<std::string>{"-r", "--resolution", "-h", "--x-grid"}));
    EXPECT_EQ(plain(R"(.BR \-V ", " \-\-version \fB\-h\fP)"), R"(.BR -V ", " --version -h)");
}

// zylcached --help once left out --write-timeout, -V and -h.
TEST(ZylcachedManual, HelpAndManualNameTheSameOptions) {
    const run_result r = run({ZYLCACHED_PATH, "--help"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::set<std::string> help = options_in(r.out);
    const std::string page = plain(man_page("zylcached.8"));
    // Options are taken only from the part before the PROTOCOL heading. If that heading is absent,
    // to is npos and the whole page is read.
    const size_t to = page.find("\n.SH PROTOCOL");
    const std::set<std::string> manual = options_in(page.substr(0, to));
    EXPECT_EQ(missing(manual, help), "") << "in zylcached.8 but not in --help:\n" << r.out;
    EXPECT_EQ(missing(help, manual), "") << "in --help but not in zylcached.8";
    // The two comparisons also agree when both texts lack the same option, or when both are empty,
    // so these names are required outright.
    for (const char *o : {"--write-timeout", "-V", "--version", "-h", "--help", "-l", "-F"})
        EXPECT_EQ(help.count(o), 1u) << o << " missing from zylcached --help:\n" << r.out;
}

TEST(ZylupdateManual, UsageOptionsAreInTheManual) {
    const run_result r = run({ZYLUPDATE_PATH}, "", zyl::test::plain_env);
    // Both streams are scanned, so the test does not depend on where the usage is printed.
    const std::set<std::string> usage = options_in(r.out + r.err);
    // Proves that a usage text was printed at all; with an empty set the comparison below would
    // pass.
    ASSERT_EQ(usage.count("--template"), 1u) << r.out << r.err;
    const std::string page = plain(man_page("zylupdate.1"));
    EXPECT_EQ(missing(usage, options_in(page)), "") << r.out << r.err;
}

}  // namespace
