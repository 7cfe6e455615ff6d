// zyltool's remote mode through the binary: commands read line by line
// from standard input, the remote-only commands, the working directory and
// its confinement, with and without superuser rights.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tool/zyltool_test_util.h"

namespace {

using namespace zyl::test;
namespace fs = std::filesystem;

bool setpriv_available() { return file_exists("/usr/bin/setpriv"); }

// Runs zyltool without superuser rights: as user and group 65534 when the
// test runs as root, directly otherwise.
run_result zyltool_unprivileged(std::vector<std::string> args, const std::string &input,
                                const std::string &cwd) {
    // Without root there are no rights to drop, and setpriv is not needed.
    if (getuid() != 0) return zyltool(std::move(args), input, cwd);
    // Both insertions go to the front, so the later one ends up first: setpriv and its options,
    // "--", the zyltool path, then the arguments. --clear-groups also drops root's supplementary
    // groups, which could otherwise still grant access.
    args.insert(args.begin(), ZYLTOOL_PATH);
    args.insert(args.begin(),
                {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    return zyl::test::run(args, input, plain_env, cwd);
}

// ---------------------------------------------------------------------------
// Remote mode through the binary.

class ZylToolRemote : public temp_dir_test {};

TEST_F(ZylToolRemote, SpacesOnlyAtEndOfInputIsNotEnoughArguments) {
    // Four spaces without a newline still count as a line. It holds no words, yet unlike an empty
    // line it is an error and does not print the help.
    const run_result r = zyltool({"-"}, "    ", dir_);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ERROR: not enough arguments\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(ZylToolRemote, EmptyLinePrintsHelpWithRemoteCommandsAndTiming) {
    const run_result r = zyltool({"-"}, "\n", dir_);
    EXPECT_EQ(r.status, 0);
    // The timing line comes last, so the search runs from the end and everything before the match
    // is the help text.
    const size_t ok = r.out.rfind("OK ");
    ASSERT_NE(ok, std::string::npos) << r.out;
    // The final newline is cut off because regex_match has to cover the whole string.
    EXPECT_TRUE(std::regex_match(r.out.substr(ok, r.out.size() - ok - 1), timing_line));
    EXPECT_EQ(help_body(r.out.substr(0, ok)), general_list + remote_list);
}

TEST_F(ZylToolRemote, HelpWordsListTheRemoteCommands) {
    // In remote mode "help info" and a bare "info" give the general list too, not the text of that
    // one command.
    for (const char *line : {"help\n", "help info\n", "-h\n", "info\n", "--help a b\n"}) {
        const run_result r = zyltool({"-"}, line, dir_);
        EXPECT_EQ(r.status, 0);
        const size_t ok = r.out.rfind("OK ");
        ASSERT_NE(ok, std::string::npos) << r.out;
        EXPECT_EQ(help_body(r.out.substr(0, ok)), general_list + remote_list) << line;
    }
}

TEST_F(ZylToolRemote, UnbalancedQuoteIsRefused) {
    // One line for each kind of quote. An open quote does not run on into the next line: two lines
    // give two errors.
    const run_result r = zyltool({"-"}, "info 'my file\ninfo \"x\n", dir_);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ERROR: creating arguments\nERROR: creating arguments\n");
}

TEST_F(ZylToolRemote, QuotedArgumentKeepsItsSpaces) {
    // Quoted pieces that touch form one word, so "a b" followed by 'c d' becomes the single name
    // "a bc d".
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
    // In remote mode command errors go to standard output, in order with the answers, so standard
    // error stays empty.
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = split_lines(r.out);
    // The five lines are one for nosuch, two for last (its "-1" and the error) and two for pwd
    // (path and timing).
    ASSERT_EQ(lines.size(), 5u) << r.out;
    EXPECT_EQ(lines[0], "ERROR: unknown function 'nosuch'");
    EXPECT_EQ(lines[1], "-1");
    EXPECT_EQ(lines[2], "ERROR: opening 'missing.zyl': No such file or directory");
    // Both sides are made canonical, so a symbolic link in the path of the temporary directory
    // makes no difference.
    EXPECT_EQ(fs::canonical(lines[3]), fs::canonical(dir_));
    EXPECT_TRUE(std::regex_match(lines[4], timing_line)) << lines[4];
}

TEST_F(ZylToolRemote, QuitWithExtraWordIsRefusedAndQuitAloneEnds) {
    const run_result r = zyltool({"-"}, "quit now\nquit\npwd\n", dir_);
    EXPECT_EQ(r.status, 0);
    // The refused quit leaves the session running. The second one ends it before pwd is read, so
    // no path appears.
    EXPECT_EQ(r.out, "ERROR: invalid parameter count for quit\n");
}

TEST_F(ZylToolRemote, TimingTotalsNeverDecrease) {
    std::string input;
    // Twelve rounds of two commands give the 24 timing lines counted at the end.
    for (int i = 0; i < 12; ++i) input += "help\npwd\n";
    const run_result r = zyltool({"-"}, input, dir_);
    ASSERT_EQ(r.status, 0);
    double last[3] = {0, 0, 0};
    int timings = 0;
    for (const std::string &line : split_lines(r.out)) {
        std::smatch m;
        // Help text and paths are skipped; only timing lines carry the three figures.
        if (!std::regex_match(line, m, timing_line)) continue;
        ++timings;
        for (int k = 0; k < 3; ++k) {
            // m[0] is the whole line, so the figures are groups 1 to 3. Equal values are allowed,
            // since a quick command may not move a total.
            const double v = std::stod(m[k + 1].str());
            EXPECT_GE(v, last[k]) << line;
            last[k] = v;
        }
    }
    EXPECT_EQ(timings, 24);
}

TEST_F(ZylToolRemote, WordLimitsOfRemoteCommands) {
    // cd and mkdir take exactly one word, so they are tried with none and with two; pwd, ls and
    // quit are tried with extra words.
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
    // The refused "mkdir a b" must not have created its first directory before failing.
    EXPECT_FALSE(file_exists(path("a")));
}

TEST_F(ZylToolRemote, DirectoryCommands) {
    const run_result r =
        zyltool({"-"}, "mkdir sub\nmkdir sub\ncd sub\npwd\ncd nosuch\ncd ..\npwd\n", dir_);
    EXPECT_EQ(r.status, 0);
    const std::vector<std::string> lines = split_lines(r.out);
    // Successful mkdir and cd commands give one timing line each, pwd gives a path and a timing,
    // and a failure gives one error: 1+1+1+2+1+1+2 makes nine.
    ASSERT_EQ(lines.size(), 9u) << r.out;
    EXPECT_TRUE(std::regex_match(lines[0], timing_line));
    EXPECT_EQ(lines[1], "ERROR: mkdir sub: File exists");
    EXPECT_TRUE(std::regex_match(lines[2], timing_line));
    EXPECT_EQ(fs::path(lines[3]), fs::canonical(path("sub")));
    EXPECT_TRUE(std::regex_match(lines[4], timing_line));
    EXPECT_EQ(lines[5], "ERROR: chdir nosuch No such file or directory");
    EXPECT_TRUE(std::regex_match(lines[6], timing_line));
    // The failed "cd nosuch" left the session in sub, so one ".." leads back to the start.
    EXPECT_EQ(fs::path(lines[7]), fs::canonical(dir_));
    EXPECT_TRUE(std::regex_match(lines[8], timing_line));
    struct stat st;
    // Checked from the test's own process, to show that the directory really exists on disk.
    ASSERT_EQ(stat(path("sub").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(ZylToolRemote, LsListsDirectoriesAndDatabaseFilesOnly) {
    // Only the endings ".zyl" and ".ZYL" after a name count. The mixed-case "c.Zyl", the bare
    // ".zyl", the "zyl" without a dot and the ".bak" copy must not be listed.
    for (const char *name : {"a.zyl", "B.ZYL", "x.zyl.bak", "c.Zyl", ".zyl", "notes.txt", "zyl"}) {
        write_file(path(name), "x");
    }
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    // A directory is listed as one whatever its name, so this has to appear with "d" and not as a
    // database.
    ASSERT_EQ(mkdir(path("dir.zyl").c_str(), 0755), 0);
    // Links are judged by what they point to: link.zyl is listed as a file and linkdir as a
    // directory, while dangling.zyl has no target and is left out.
    ASSERT_EQ(symlink("a.zyl", path("link.zyl").c_str()), 0);
    ASSERT_EQ(symlink("sub", path("linkdir").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", path("dangling.zyl").c_str()), 0);

    const run_result r = zyltool({"-"}, "ls\n", dir_);
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> lines = split_lines(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines.back(), timing_line));
    // The timing line has to go before the sort, which would mix it in with the entries.
    lines.pop_back();
    // The order in which a directory is read is not fixed. After sorting, "-" comes before "d" and
    // upper case before lower case, as in the expected list.
    std::sort(lines.begin(), lines.end());
    const std::vector<std::string> expected = {"- B.ZYL", "- a.zyl",   "- link.zyl", "d .",
                                               "d ..",    "d dir.zyl", "d linkdir",  "d sub"};
    EXPECT_EQ(lines, expected);
}

TEST_F(ZylToolRemote, CommandsUseTheWorkingDirectory) {
    std::string input = "mkdir data\ncd data\ncreate a.zyl";
    // The words of small_database complete the create command on the same input line.
    for (const std::string &w : small_database) input += " " + w;
    input += "\nls\nlast a.zyl\n";
    const run_result r = zyltool({"-"}, input, dir_);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines = split_lines(r.out);
    // Drops the timing lines, so that only the listing and the answer of last remain.
    lines.erase(
        std::remove_if(lines.begin(), lines.end(),
                       [](const std::string &l) { return std::regex_match(l, timing_line); }),
        lines.end());
    // The final line is the answer of last, so everything before it is the listing.
    const std::vector<std::string> listing(lines.begin(), lines.end() - 1);
    EXPECT_NE(std::find(listing.begin(), listing.end(), "- a.zyl"), listing.end()) << r.out;
    EXPECT_EQ(lines.back(), "1000000000");
    // The relative name given to create was resolved in data, where the session had gone, not in
    // the directory it started from.
    EXPECT_TRUE(file_exists(path("data/a.zyl")));
}

TEST_F(ZylToolRemote, LongLinesAreReadWhole) {
    // Lines spanning several 10000-byte read chunks; the last one has no
    // newline before the end of input.
    const std::string padding(25000, ' ');
    // The first line has 3 + 25000 + 1 = 25004 bytes and the second 12000 + 10 + 25000 + 1 =
    // 37011. The padding must not turn into words, since pwd refuses an extra one.
    const std::string input = "pwd" + padding + "\n" + std::string(12000, ' ') + "info 'a b'" +
                              padding + "\npwd" + padding;
    const run_result r = zyltool({"-"}, input, dir_);
    EXPECT_EQ(r.status, 0);
    const std::vector<std::string> lines = split_lines(r.out);
    // Each pwd gives a path and a timing and the failed info one error, so the paths are at 0 and
    // 3 and the error is at 2.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(fs::canonical(lines[0]), fs::canonical(dir_));
    EXPECT_EQ(lines[2], "ERROR: opening 'a b': No such file or directory");
    EXPECT_EQ(fs::canonical(lines[3]), fs::canonical(dir_));
}

TEST_F(ZylToolRemote, EmptyDirectoryArgumentChangesNothing) {
    // An empty directory argument is accepted and the session stays where it was started.
    const run_result r = zyltool({"-", ""}, "pwd\n", dir_);
    EXPECT_EQ(r.status, 0);
    ASSERT_FALSE(split_lines(r.out).empty());
    EXPECT_EQ(fs::canonical(split_lines(r.out)[0]), fs::canonical(dir_));
}

TEST_F(ZylToolRemote, SuperuserIsConfinedToTheDirectory) {
    // Changing the root directory needs superuser rights, so this behaviour can't be seen without
    // them.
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
    // Without timings, pwd, ls and the two later pwd give 1 + 4 + 1 + 1 lines; the cd commands add
    // nothing else.
    ASSERT_EQ(lines.size(), 7u) << r.out;
    // The session sees the given directory as its root, not by its real path.
    EXPECT_EQ(lines[0], "/");
    std::vector<std::string> listing(lines.begin() + 1, lines.begin() + 5);
    std::sort(listing.begin(), listing.end());
    EXPECT_EQ(listing, (std::vector<std::string>{"- db.zyl", "d .", "d ..", "d sub"}));
    // ".." at the root stays at the root, so the session can't climb out of jail.
    EXPECT_EQ(lines[5], "/");
    // An absolute path is resolved from the new root, so "/sub" is jail/sub on the real file
    // system.
    EXPECT_EQ(lines[6], "/sub");
}

TEST_F(ZylToolRemote, SuperuserWithMissingDirectoryFailsToChangeRoot) {
    if (getuid() != 0) GTEST_SKIP() << "needs superuser rights";
    const std::string missing = path("nosuch");
    const run_result r = zyltool({"-", missing}, "pwd\n");
    // The exit status is the errno value itself. The session never starts: pwd is not answered and
    // the error goes to standard error.
    EXPECT_EQ(r.status, ENOENT);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ERROR: chroot " + missing + ": No such file or directory\n");
}

class ZylToolUnprivileged : public temp_dir_test {
protected:
    void SetUp() override {
        // The base set-up must run first, because the lines below use dir_.
        temp_dir_test::SetUp();
        if (getuid() == 0 && !setpriv_available()) GTEST_SKIP() << "no setpriv to drop rights";
        // Another user must reach the directory.
        ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
        // A trial session that only quits shows whether the program can be started at all with the
        // lowered rights. It runs from "/", which does not depend on access to the test's own
        // directories.
        if (zyltool_unprivileged({"-"}, "quit\n", "/").status != 0) {
            GTEST_SKIP() << "the build tree is not reachable without superuser rights";
        }
    }
};

TEST_F(ZylToolUnprivileged, DirectoryIsOnlyTheStartingPoint) {
    ASSERT_EQ(mkdir(path("start").c_str(), 0755), 0);
    // The session is started from "/", so the first path can only come from the directory
    // argument.
    const run_result r = zyltool_unprivileged({"-", path("start")}, "pwd\ncd ..\npwd\n", "/");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out;
    EXPECT_EQ(fs::path(lines[0]), fs::canonical(path("start")));
    // Here ".." leaves the starting directory, whereas a superuser's session would stay inside it.
    EXPECT_EQ(fs::path(lines[3]), fs::canonical(dir_));
}

TEST_F(ZylToolUnprivileged, MissingDirectoryFailsToChangeDirectory) {
    const std::string missing = path("nosuch");
    const run_result r = zyltool_unprivileged({"-", missing}, "pwd\n", "/");
    // As with the superuser, the status is the errno value, but the message below names chdir
    // because no change of root is tried.
    EXPECT_EQ(r.status, ENOENT);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ERROR: chdir " + missing + " No such file or directory\n");
}

TEST_F(ZylToolUnprivileged, ListingAnUnreadableDirectoryFails) {
    ASSERT_EQ(mkdir(path("locked").c_str(), 0755), 0);
    // Set in a separate step because mkdir's mode is reduced by the umask, while chmod sets it
    // exactly.
    ASSERT_EQ(chmod(path("locked").c_str(), 0311), 0);  // search, no read
    const run_result r = zyltool_unprivileged({"-", dir_}, "cd locked\nls\nmkdir x\npwd\n", "/");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out;
    // Search permission is enough to enter a directory, so cd succeeds although the directory
    // can't be read.
    EXPECT_TRUE(std::regex_match(lines[0], timing_line));
    // Listing needs read permission. ls opens the working directory as ".", so that is the name in
    // the error.
    EXPECT_EQ(lines[1], "ERROR: opendir .: Permission denied");
    EXPECT_EQ(lines[2], "ERROR: mkdir x: Permission denied");
    // The failed commands leave the session in locked, and pwd can still name it.
    EXPECT_EQ(fs::path(lines[3]), fs::canonical(path("locked")));
}

}  // namespace
