// zyltool's remote-mode line reading and splitting, in-process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tool/zyltool.h"
#include "tool/zyltool_test_util.h"

namespace {

using namespace zyl::test;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// In-process: line reading and splitting.

struct split_case {
    std::string line;
    int words;                      // CountArgs
    int count;                      // CreateArgs, -1 for an open quote
    std::vector<std::string> args;  // argv[1]...
};

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the same
// namespace as split_case. Failure output then shows the line quoted instead of as raw bytes.
void PrintTo(const split_case &c, std::ostream *os) { *os << quoted(c.line); }

class ZylToolSplit : public ::testing::TestWithParam<split_case> {};

TEST_P(ZylToolSplit, CountsAndSplits) {
    const split_case &c = GetParam();
    EXPECT_EQ(zyl::tool::CountArgs(c.line.c_str()), c.words);
    // CreateArgs takes a mutable buffer, so it works on a NUL-terminated copy and the shared test
    // parameter stays as it was.
    std::vector<char> line(c.line.begin(), c.line.end());
    line.push_back('\0');
    // One slot for the program name and one spare beyond the counted words. For "info db.zyl\n"
    // that is 2 + 2 = 4 slots, of which 3 get used.
    std::vector<char *> argv(static_cast<size_t>(c.words) + 2, nullptr);
    char progname[] = "zyltool";
    const int count = zyl::tool::CreateArgs(progname, line.data(), argv.data());
    ASSERT_EQ(count, c.count);
    // CountArgs may count too many but must not count too few, since the array is sized from it.
    // "\t tab\tinside \r\n" counts as 3 words yet yields one argument, a count of 2 with the
    // program name.
    EXPECT_LE(count, c.words + 1);
    // An open quote gives -1. Going on would form the range from begin() + 1 to begin() - 1, which
    // is invalid.
    if (count < 0) return;
    // Compares pointers: the first slot must be the very buffer passed in.
    EXPECT_EQ(argv[0], progname);
    std::vector<std::string> args(argv.begin() + 1, argv.begin() + count);
    EXPECT_EQ(args, c.args);
}

// The second number includes the program name, so a line without words still gives 1. Adjacent
// quoted pieces join into one argument ('a''b' becomes ab), while a lone '' stays as an empty one.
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

struct read_case {
    std::string input;
    std::vector<std::string> lines;
};

TEST(ZylToolReadLine, ReadsLinesOfAnyLength) {
    // With the line feed added, these make lines of 9999, 10000, 10001 and 25001 bytes, just
    // around 10000 and well past it. The line end must stay attached in each of them.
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
        // A stream that was written to needs a repositioning call before it may be read, and the
        // reading has to start at the first byte.
        std::rewind(f);
        std::vector<std::string> lines;
        char *line = nullptr;
        // Each line returned is a fresh allocation that the caller frees, as the loop does before
        // asking for the next.
        while (zyl::tool::fgetslong(&line, f) != nullptr) {
            lines.emplace_back(line);
            std::free(line);
        }
        // At the end of input the pointer has to be reset, or it would still hold the address of
        // the last line freed in the loop. A further call must report the end again.
        EXPECT_EQ(line, nullptr);
        EXPECT_EQ(zyl::tool::fgetslong(&line, f), nullptr);
        std::fclose(f);
        // The message gives the input size, which tells the long cases apart without another copy
        // of their text.
        EXPECT_EQ(lines, c.lines) << c.input.size() << " bytes";
    }
}

}  // namespace
