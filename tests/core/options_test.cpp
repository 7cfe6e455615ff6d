// The option reader every command reads its command line with: each kind of
// argument, the refusals word for word, getopt's rules (abbreviations,
// clusters, "--name=value", "--", operands moved last), and a fresh start
// on every call, as zyltool's remote mode runs many commands in one process.
#include "core/options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "core/fields.h"
#include "core/numbers.h"
#include "zyl.h"

namespace {

constexpr const char *usage = "Usage: test [options] <file>";

// What one reading left: the options taken, in order, and the operands,
// or the message.
struct reading {
    bool ok = false;
    std::string taken;     // "verbose title=x rows=5 ..."
    std::string operands;  // joined by ','
    std::string message;
};

// A command with one option of each kind, plus "tag" beside "title" for
// ambiguous abbreviations and "veto", whose take refuses everything.
reading read(std::vector<std::string> words, const char *usage_text = usage) {
    words.insert(words.begin(), "test");
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    reading r;
    const auto note = [&r](const std::string &what) {
        r.taken += (r.taken.empty() ? "" : " ") + what;
    };
    bool dry = false;
    bool help = false;
    std::optional<std::string> daemon;
    const zyl::option_spec table[] = {
        {"verbose", 'v', zyl::option_kind::flag,
         [&](const char *) {
             note("verbose");
             return true;
         }},
        {"force", 'f', zyl::option_kind::flag,
         [&](const char *) {
             note("force");
             return true;
         }},
        zyl::text_option("title", 't',
                         [&](const char *arg) {
                             note(std::string("title=") + arg);
                             return true;
                         }),
        zyl::text_option("tag", 0,
                         [&](const char *arg) {
                             note(std::string("tag=") + arg);
                             return true;
                         }),
        zyl::count_option<long>("rows", 'r', 1, 100,
                                "rows must be a whole number from 1 to 100, not '%s'",
                                [&](long v) {
                                    note("rows=" + std::to_string(v));
                                    return true;
                                }),
        zyl::duration_option("step", 's', 1, 400 * 86400,
                             "step must be from 1 second to 400 days, not '%s'",
                             [&](uint64_t seconds) {
                                 note("step=" + std::to_string(seconds));
                                 return true;
                             }),
        zyl::time_option("start", 'b',
                         [&](time_t t) {
                             note("start=" + std::to_string(t));
                             return true;
                         }),
        zyl::text_option("veto", 0,
                         [](const char *arg) {
                             zyl_set_error("no veto for '%s'", arg);
                             return false;
                         }),
        zyl::daemon_option(&daemon),
        zyl::help_option(&help),
        zyl::flag_option("dry", 0, &dry),
    };
    zyl_clear_error();
    const auto operands =
        zyl::read_options(static_cast<int>(words.size()), argv.data(), table, usage_text);
    r.ok = operands.has_value();
    if (r.ok) {
        for (const char *w : *operands)
            r.operands += (r.operands.empty() ? "" : ",") + std::string(w);
    } else {
        r.message = zyl_get_error();
    }
    if (dry) note("dry");
    if (daemon) note("daemon=" + *daemon);
    if (help) note("help");
    return r;
}

struct accepted_case {
    std::vector<std::string> words;
    std::string taken;
    std::string operands;
};

TEST(OptionReader, AcceptsEveryKindAndGetoptRule) {
    const accepted_case cases[] = {
        {{}, "", ""},
        {{"a", "b"}, "", "a,b"},
        {{"--verbose", "x"}, "verbose", "x"},
        {{"-v", "x"}, "verbose", "x"},
        // Clustered letters, the last one with its argument attached or next.
        {{"-vf", "x"}, "verbose force", "x"},
        {{"-vthello"}, "verbose title=hello", ""},
        {{"-vt", "hello"}, "verbose title=hello", ""},
        {{"--title=a=b"}, "title=a=b", ""},
        {{"--title", "--verbose"}, "title=--verbose", ""},
        // Abbreviations: one long name only.
        {{"--verb", "--ro", "5", "--ti=x"}, "verbose rows=5 title=x", ""},
        // Operands first: moved behind the options.
        {{"file", "-v", "other"}, "verbose", "file,other"},
        // "--" ends the options.
        {{"-v", "--", "-f", "--rows"}, "verbose", "-f,--rows"},
        {{"-"}, "", "-"},
        {{"--rows", "1", "-r100"}, "rows=1 rows=100", ""},
        // Durations: seconds, or a number with a unit letter.
        {{"--step", "300"}, "step=300", ""},
        {{"-s", "5m", "-s1h", "--step=2d", "--step", "1w", "--step", "30s"},
         "step=300 step=3600 step=172800 step=604800 step=30",
         ""},
        {{"--step", "1y"}, "step=31536000", ""},
        // Times: seconds since the epoch, or the time language (in UTC here,
        // whatever the zone).
        {{"--start", "1700000000"}, "start=1700000000", ""},
        {{"-b", "2026-12-20T00:00Z"}, "start=1797724800", ""},
        {{"-b", "2026-12-20T00:00Z+6h"}, "start=1797746400", ""},
        // The shared daemon option: the last address given wins, "" is one.
        {{"-d", "unix:/a", "--daemon=unix:/b"}, "daemon=unix:/b", ""},
        {{"--daemon="}, "daemon=", ""},
        {{"--help"}, "help", ""},
        {{"-h", "file"}, "help", "file"},
        {{"--dry", "--dr"}, "dry", ""},
    };
    for (const accepted_case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        const reading r = read(c.words);
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_EQ(r.taken, c.taken);
        EXPECT_EQ(r.operands, c.operands);
    }
}

struct refused_case {
    std::vector<std::string> words;
    std::string message;
};

TEST(OptionReader, RefusesWithOneMessage) {
    const std::string u = std::string(". ") + usage;
    const refused_case cases[] = {
        {{"--strat"}, "unknown option '--strat'" + u},
        {{"--strat=3", "file"}, "unknown option '--strat'" + u},
        {{"-x"}, "unknown option '-x'" + u},
        {{"-vx"}, "unknown option '-x'" + u},
        {{"--t", "x"}, "ambiguous option '--t'" + u},
        {{"--t=x"}, "ambiguous option '--t'" + u},
        {{"--title"}, "option '--title' requires an argument" + u},
        {{"--ti"}, "option '--ti' requires an argument" + u},
        {{"-t"}, "option '-t' requires an argument" + u},
        {{"-vt"}, "option '-t' requires an argument" + u},
        {{"--verbose=1"}, "option '--verbose' doesn't allow an argument" + u},
        {{"--daemon"}, "option '--daemon' requires an argument" + u},
        // Bad values in the command's own words, without the usage.
        {{"--rows", "0"}, "rows must be a whole number from 1 to 100, not '0'"},
        {{"--rows", "101"}, "rows must be a whole number from 1 to 100, not '101'"},
        {{"-r", "-1"}, "rows must be a whole number from 1 to 100, not '-1'"},
        {{"-r5x"}, "rows must be a whole number from 1 to 100, not '5x'"},
        {{"--rows="}, "rows must be a whole number from 1 to 100, not ''"},
        {{"--rows", " 5"}, "rows must be a whole number from 1 to 100, not ' 5'"},
        {{"--step", "0"}, "step must be from 1 second to 400 days, not '0'"},
        {{"--step", "5x"}, "step must be from 1 second to 400 days, not '5x'"},
        {{"--step", "m"}, "step must be from 1 second to 400 days, not 'm'"},
        {{"--step", "5M"}, "step must be from 1 second to 400 days, not '5M'"},
        {{"--step", "-5m"}, "step must be from 1 second to 400 days, not '-5m'"},
        {{"--step", "2y"}, "step must be from 1 second to 400 days, not '2y'"},
        {{"--step", "99999999999999999999y"},
         "step must be from 1 second to 400 days, not '99999999999999999999y'"},
        {{"--start", "end-1h"},
         "specifying time relative to the 'start' or 'end' makes no sense here"},
        {{"--start", "99999999999999999999"}, "invalid time format: '99999999999999999999'"},
        // A take's own refusal stands, and ends the reading.
        {{"--veto", "x", "--verbose"}, "no veto for 'x'"},
    };
    for (const refused_case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        const reading r = read(c.words);
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(r.message, c.message);
    }
}

TEST(OptionReader, NamesTheTimeLanguageFault) {
    const reading r = read({"--start", "2026-13-40"});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.message.rfind("invalid time format: '", 0), 0u) << r.message;
    EXPECT_GT(r.message.size(), std::string("invalid time format: ''").size());
}

TEST(OptionReader, WithoutUsageOnlyTheProblem) {
    EXPECT_EQ(read({"--strat"}, nullptr).message, "unknown option '--strat'");
    EXPECT_EQ(read({"-t"}, "").message, "option '-t' requires an argument");
}

TEST(OptionReader, RefusedTakeStopsTheReading) {
    const reading r = read({"-v", "--veto", "x", "-f"});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.taken, "verbose");
}

// A cluster refused halfway ("-xv") once left the next command's scan
// continuing inside it; each reading must start afresh and leave the
// caller's getopt state as it found it.
TEST(OptionReader, EveryReadingStartsAfresh) {
    optind = 7;
    opterr = 1;
    EXPECT_FALSE(read({"-xv", "a"}).ok);
    EXPECT_EQ(optind, 7);
    EXPECT_EQ(opterr, 1);
    for (int i = 0; i < 3; ++i) {
        const reading r = read({"-f", "b"});
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_EQ(r.taken, "force");
        EXPECT_EQ(r.operands, "b");
    }
    EXPECT_EQ(read({"-vt"}).message, std::string("option '-t' requires an argument. ") + usage);
    EXPECT_EQ(read({"--title", "x", "y"}).operands, "y");
}

// A binding may call a command with no words at all: no operands, and no
// reading before argv.
TEST(OptionReader, NoWordsNoOperands) {
    char *argv[] = {nullptr};
    bool flag = false;
    const zyl::option_spec table[] = {zyl::flag_option("flag", 'f', &flag)};
    const auto operands = zyl::read_options(0, argv, table);
    ASSERT_TRUE(operands.has_value());
    EXPECT_TRUE(operands->empty());
}

std::string whole_word(int, char *const *, const char *, const struct option *) {
    return "not this: '" + std::to_string(optopt) + "'";
}

TEST(OptionReader, CommandMayWordItsOwnRefusal) {
    char name[] = "cgi";
    char word[] = "-q";
    char *argv[] = {name, word, nullptr};
    bool filter = false;
    const zyl::option_spec table[] = {zyl::flag_option("filter", 'f', &filter)};
    zyl_clear_error();
    EXPECT_FALSE(zyl::read_options(2, argv, table, nullptr, whole_word));
    EXPECT_STREQ(zyl_get_error(), "not this: '113'");  // 'q'
}

struct duration_case {
    const char *text;
    std::optional<uint64_t> seconds;
};

TEST(ParseDuration, UnitLettersAndRefusals) {
    const duration_case cases[] = {
        {"5s", 5},
        {"5m", 300},
        {"2h", 7200},
        {"1d", 86400},
        {"1w", 604800},
        {"1y", 31536000},
        {"0m", 0},
        {"300", std::nullopt},  // a plain count is not a duration
        {"m", std::nullopt},
        {"", std::nullopt},
        {"5M", std::nullopt},
        {"-5m", std::nullopt},
        {"+5m", std::nullopt},
        {" 5m", std::nullopt},
        {"5mm", std::nullopt},
        {"99999999999999999999m", std::nullopt},  // the count itself out of range
        {"18446744073709551615m", UINT64_MAX},    // the product overflows
    };
    for (const duration_case &c : cases) {
        EXPECT_EQ(zyl::parse_duration(c.text), c.seconds) << c.text;
    }
}

// An overflowing duration once read as UINT64_MAX seconds, which a range
// up to ULONG_MAX let through as the longest span there is.
TEST(ParseSpan, CountsAndDurationsButNoOverflow) {
    const duration_case cases[] = {
        {"300", 300},
        {"0", 0},
        {"5m", 300},
        {"0m", 0},
        {"1y", 31536000},
        {"18446744073709551615", UINT64_MAX},  // a plain count keeps its whole range
        {"18446744073709551615m", std::nullopt},
        {"18446744073709551615s", std::nullopt},  // the overflow's own value
        {"18446744073709551614s", UINT64_MAX - 1},
        {"5min", std::nullopt},
        {"1.5h", std::nullopt},
        {"-5", std::nullopt},
        {"", std::nullopt},
    };
    for (const duration_case &c : cases) {
        EXPECT_EQ(zyl::parse_span(c.text), c.seconds) << c.text;
    }
}

TEST(ParseCount, WholeDigitsOnly) {
    EXPECT_EQ(zyl::parse_count("0"), 0u);
    EXPECT_EQ(zyl::parse_count("18446744073709551615"), UINT64_MAX);
    for (const char *bad : {"", "-1", "+1", " 1", "1 ", "1.0", "18446744073709551616", "0x10"}) {
        EXPECT_EQ(zyl::parse_count(bad), std::nullopt) << bad;
    }
}

TEST(SplitFields, ColonsAndEscapedColons) {
    using fields = std::vector<std::string>;
    EXPECT_EQ(zyl::split_fields(""), fields{""});
    EXPECT_EQ(zyl::split_fields("a:b::c"), (fields{"a", "b", "", "c"}));
    EXPECT_EQ(zyl::split_fields("v#f00:at 12\\:00:"), (fields{"v#f00", "at 12:00", ""}));
    EXPECT_EQ(zyl::split_fields("a\\nb\\"), fields{"a\\nb\\"});  // other escapes stay
}

}  // namespace
