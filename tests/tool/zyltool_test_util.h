// Helpers shared by the zyltool tests: the program run as a child in a
// plain environment, the layout of its help texts and timing lines, and
// names for parameterised cases made from the command-line text they run.
#ifndef ZYL_TESTS_TOOL_ZYLTOOL_TEST_UTIL_H
#define ZYL_TESTS_TOOL_ZYLTOOL_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace zyl::test {

// A plain environment: English texts, no daemon.
inline const std::vector<std::string> plain_env = {
    "LC_ALL=C", "LANG=", "LANGUAGE=", "ZYL_LOCALEDIR=", "ZYLCACHED_ADDRESS="};

inline run_result zyltool(std::vector<std::string> args, const std::string &input = "",
                          const std::string &cwd = "",
                          const std::vector<std::string> &extra_env = {}) {
    args.insert(args.begin(), ZYLTOOL_PATH);
    std::vector<std::string> env = plain_env;
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return zyl::test::run(args, input, env, cwd);
}

inline std::vector<std::string> split_lines(const std::string &text) {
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

inline const std::string general_list =
    "Valid commands: create, update, updatev, graph, graphv,  dump, restore,\n"
    "\t\tlast, lastupdate, first, info, fetch, tune,\n"
    "\t\tresize, xport, flushcached, stats\n\n";
inline const std::string remote_list = "Valid remote commands: quit, ls, cd, mkdir, pwd\n\n";
inline const std::string closing_end = "\n\nFor more information read the ZYL manpages\n";
inline const std::regex compiled_line(
    R"(^ {15}Compiled ([A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4}) ([0-9]{2}:[0-9]{2}:[0-9]{2})$)");
inline const std::regex timing_line(
    R"(^OK u:([0-9]+\.[0-9]{2}) s:([0-9]+\.[0-9]{2}) r:([0-9]+\.[0-9]{2})$)");

// Checks the four banner lines and the closing notice of a help output
// starting at `from`; returns what lies between them.
inline std::string help_body(const std::string &out, size_t from = 0) {
    const std::string text = out.substr(from);
    const std::vector<std::string> lines = split_lines(text);
    EXPECT_GE(lines.size(), 4u) << text;
    if (lines.size() < 4) return "";
    EXPECT_EQ(lines[0].rfind("ZYLtool 1.4.4 ", 0), 0u) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], compiled_line)) << lines[1];
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[3], "Usage: zyltool [options] command command_options");
    size_t body_start = 0;
    for (int i = 0; i < 4; ++i) body_start = text.find('\n', body_start) + 1;
    const size_t close = text.find(closing_end, body_start);
    EXPECT_NE(close, std::string::npos) << text;
    if (close == std::string::npos) return "";
    // The notice is the last paragraph before the closing line.
    const size_t notice = text.rfind("\n\n", close - 1);
    EXPECT_NE(notice, std::string::npos);
    return text.substr(body_start, notice + 2 - body_start);
}

// Command-line text as a test name: blanks, dashes, '=' and '.' become '_';
// the other marks and bytes are spelt out, so that no two cases collide.
inline std::string text_name(const std::string &text) {
    static const char marks[] = " -=.\n\t\r'\"\\?";
    static const char *const words[] = {"_",  "_", "_",  "_",  "NL", "TAB",
                                        "CR", "Q", "DQ", "BS", "QM"};
    std::string name;
    for (char ch : text) {
        const unsigned char byte = static_cast<unsigned char>(ch);
        if (std::isalnum(byte)) {
            name += ch;
        } else if (const char *m = ch != '\0' ? std::strchr(marks, ch) : nullptr) {
            name += words[m - marks];
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "x%02X", byte);
            name += hex;
        }
    }
    return name.empty() ? "empty" : name;
}

inline std::string joined(const std::vector<std::string> &words) {
    std::string text;
    for (const std::string &w : words) text += (text.empty() ? "" : " ") + w;
    return text;
}

// Text in quotes with control and non-ASCII bytes escaped, so that a case
// lists on one line.
inline std::string quoted(const std::string &text) {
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
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            out += hex;
        }
    }
    return out + '"';
}

inline const std::vector<std::string> small_database = {
    "--start", "1000000000", "--step", "300", "DS:x:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10"};

// Runs zyltool under a guard that ends it if it hangs, as a FIFO opened
// the plain way would make it: killed, it exits with 128 + 9.
inline run_result zyltool_guarded(std::vector<std::string> args, const std::string &cwd = "",
                                  int seconds = 120) {
    args.insert(args.begin(),
                {"/usr/bin/timeout", "-s", "KILL", std::to_string(seconds), ZYLTOOL_PATH});
    return zyl::test::run(args, "", plain_env, cwd);
}

}  // namespace zyl::test

#endif
