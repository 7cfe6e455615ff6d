// Standard input as the programs' "-": readings piped into zyltool update,
// updatev and zylupdate (batches, line numbers, a writer that waits between
// lines, the caching daemon), restore reading the document from a pipe and
// dump writing to standard output, and "./-" still naming a file.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "daemon/daemon_fixture.h"
#include "support/test_util.h"
#include "tool/zyltool_test_util.h"
#include "update/update_fixture.h"
#include "zyl.h"

namespace {

using zyl::test::at;
using zyl::test::file_exists;
using zyl::test::read_file;
using zyl::test::run;
using zyl::test::run_result;
using zyl::test::wait_for;
using zyl::test::zyltool;

// The time the databases are created with. Until a reading is accepted zyl_last_r reports this
// value, which the tests use to show that nothing was written.
constexpr time_t T = zyl::test::aligned_start;

// A child whose standard input the test writes itself, line by line.
class piped_child {
public:
    // Starts the program with a pipe as its input and one file for both output streams. If the
    // pipe cannot be made, pid_ and fd_ stay -1, so write reports failure and the destructor has
    // nothing to do.
    piped_child(const std::vector<std::string> &argv, const std::string &out_path) {
        int in[2];
        // The close-on-exec flag matters for the write end: a child that kept its own copy open
        // would never see the end of its input. The copies dup2 makes do not carry the flag, so
        // descriptors 0 to 2 survive the exec.
        if (pipe2(in, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // _exit skips the exit handlers and stdio buffers inherited from the test process,
            // which must not run or be flushed twice. The codes 126 and 127 tell a failed output
            // file from a failed exec.
            if (out < 0) _exit(126);
            dup2(in[0], 0);
            dup2(out, 1);
            dup2(out, 2);
            // Fixes the locale, and removes the daemon address so that the updates go straight to
            // the file.
            setenv("LC_ALL", "C", 1);
            unsetenv("ZYLCACHED_ADDRESS");
            std::vector<char *> args;
            for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        // With the parent's read end closed, writing to a child that has exited fails instead of
        // filling a pipe nobody reads.
        close(in[0]);
        fd_ = in[1];
    }
    // Closes the input first, then kills and reaps a child that was not waited for, so a failed
    // assertion leaves no process behind. After wait_status pid_ is -1 and the kill is skipped.
    ~piped_child() {
        close_input();
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            (void)wait_status();
        }
    }
    // A partial write counts as a failure. So does a reader that has gone, which arrives as an
    // error because the fixture ignores SIGPIPE.
    bool write(const std::string &text) {
        return fd_ >= 0 &&
               ::write(fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // May be called again: the -1 keeps the destructor from closing a descriptor number that has
    // since been given to something else.
    void close_input() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    int wait_status() {
        int status = 0;
        // A signal can interrupt the wait, in which case it is simply repeated.
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        // The process is reaped and its number may be reused, so the destructor must not signal it
        // any more.
        pid_ = -1;
        // An exit gives its own code, and a death by signal gives 128 plus the signal number, as
        // shells report it. SIGKILL, for example, gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

class StdinTest : public zyl::test::temp_dir_test {
protected:
    void SetUp() override {
        temp_dir_test::SetUp();
        // A program that refuses early leaves the rest of the pipe unread.
        signal(SIGPIPE, SIG_IGN);
    }
    // One GAUGE data source, step 1 s, two archives.
    std::string make(const std::string &name) {
        const std::string p = path(name);
        zyl::test::create_db(p, 1, T,
                             {"DS:x:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:300", "RRA:MAX:0.5:7:300"});
        return p;
    }
    // A byte copy: the same archive positions, which creation chooses.
    std::string twin_of(const std::string &file, const std::string &name) {
        zyl::test::write_file(path(name), read_file(file));
        return path(name);
    }
    // Writes the document next to the database, replacing an earlier one, and returns its text for
    // comparing two databases. The error is cleared first so that a failure shows the message of
    // this call.
    std::string dump(const std::string &file) {
        const std::string out = file + ".xml";
        zyl_clear_error();
        EXPECT_EQ(zyl_dump_r(file.c_str(), out.c_str()), 0) << zyl_get_error();
        return read_file(out);
    }
};

// ---------------------------------------------------------------------------
// The table: what is piped in, and the line of the first refused reading.

struct stdin_case {
    const char *name;
    std::string input;
    int refused_line;  // 0: every reading is taken
};

// Readings T+1:1 ... T+n:n, per_line to a line, the separators turning
// through space, tab, spaces with tabs; every fifth line blank and every
// seventh ended by CR LF.
std::string readings_text(int n, int per_line) {
    static const char *const separators[] = {" ", "\t", "  \t "};
    std::string text;
    int line = 0;
    for (int i = 1; i <= n; ++i) {
        text += at(T + i, std::to_string(i));
        // The last reading ends its line even when the line is not full, so the text always ends
        // with a line feed for n above 0 and further lines can be appended to it.
        if (i % per_line == 0 || i == n) {
            ++line;
            text += line % 7 == 0 ? "\r\n" : "\n";
            if (line % 5 == 0) text += "\n";
        } else {
            // With three readings to a line, index 0 falls on the line ends, so those inputs
            // contain just the tab and the mixed separator.
            text += separators[i % 3];
        }
    }
    return text;
}

std::vector<stdin_case> stdin_cases() {
    std::vector<stdin_case> cases = {
        {"OneReading", at(T + 1, "1") + "\n", 0},
        {"NoFinalLineEnd", at(T + 1, "1") + " " + at(T + 2, "2"), 0},
        {"ManyReadingsSeveralPerLine", readings_text(9000, 3), 0},
        {"EmptyInput", "", 0},
        {"BlankLinesOnly", "\n \t\n\n", 0},
        {"TimeGoingBackAtLine8",
         readings_text(12, 2) + at(T + 20, "5") + "\t" + at(T + 19, "6") + "\n" + at(T + 30, "7"),
         0},
        {"BadValueAtLine3",
         at(T + 1, "1") + "\n\n" + at(T + 2, "2") + " " + at(T + 3, "abc") + "\n" + at(T + 4, "4") +
             "\n",
         3},
        {"MissingTimeAtLine2", at(T + 1, "1") + "\n42\n", 2},
        {"RefusedAfterSeveralBatches", readings_text(9000, 1) + at(T + 5, "5") + "\n", 0},
    };
    // The lines the inputs above give the refused reading: a blank line
    // follows every fifth line of readings_text.
    cases[5].refused_line = 8;
    // 9000 lines, 1800 blank ones after every fifth, and the appended reading on the next line:
    // 10801. Its time, T+5, lies far behind the last one taken.
    cases[8].refused_line = 9000 + 9000 / 5 + 1;
    return cases;
}

struct program_case {
    const char *name;
    bool zylupdate;
};

void PrintTo(const stdin_case &c, std::ostream *os) { *os << c.name; }
void PrintTo(const program_case &p, std::ostream *os) { *os << p.name; }

class StdinTableTest : public StdinTest,
                       public ::testing::WithParamInterface<std::tuple<stdin_case, program_case>> {
};

// The readings of text in order, as the argv form would take them.
std::vector<std::string> words_of(const std::string &text) {
    std::vector<std::string> words;
    std::string word;
    // The added line feed ends a last word that has no separator behind it. Runs of separators add
    // no empty words, because a word is stored only when it has characters.
    for (char c : text + "\n") {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    return words;
}

TEST_P(StdinTableTest, AppliesReadingsAndNamesTheRefusedLine) {
    // Each input runs once per program. The expected result comes from a twin database updated
    // through the library, so the table needs no message texts, just line numbers.
    const auto &[c, program] = GetParam();
    const std::string piped = make("piped.zyl");
    const std::string twin = twin_of(piped, "twin.zyl");

    // The twin gets the same readings on the argument path, up to the
    // first it refuses, whose message the piped run must repeat.
    std::string message;
    const std::vector<std::string> words = words_of(c.input);
    // Input without readings is not passed on, as there is nothing to give the argument path. The
    // twin then stays as created, which is what the piped run has to match.
    if (!words.empty()) (void)zyl::test::update_db(twin, words, nullptr, &message);
    // Checks the table against the library: a message must exist exactly when a refused line is
    // listed.
    ASSERT_EQ(message.empty(), c.refused_line == 0) << message;
    // The message may name the database file, and the two runs use different files, so the twin's
    // path is exchanged for the piped one.
    if (const size_t at = message.find(twin); at != std::string::npos) {
        message.replace(at, twin.size(), piped);
    }

    run_result r = program.zylupdate
                       ? run({ZYLUPDATE_PATH, piped, "-"}, c.input, zyl::test::plain_env)
                       : zyltool({"update", piped, "-"}, c.input);
    if (c.refused_line == 0) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // A successful update is silent on both streams.
        EXPECT_EQ(r.out + r.err, "");
    } else {
        EXPECT_EQ(r.status, 1);
        const std::string line =
            "ERROR: line " + std::to_string(c.refused_line) + ": " + message + "\n";
        if (program.zylupdate) {
            // zylupdate reports on standard output, where other text may come first, so just the
            // end is compared. The size test keeps the subtraction from wrapping around when the
            // output is shorter than the expected line.
            EXPECT_EQ(r.out.substr(r.out.size() < line.size() ? 0 : r.out.size() - line.size()),
                      line)
                << r.out;
        } else {
            EXPECT_EQ(r.err, line);
        }
    }
    // Holds for refused inputs too: the readings before the refused one must be stored in both
    // files. EXPECT_TRUE keeps a mismatch from printing two whole documents.
    EXPECT_TRUE(dump(piped) == dump(twin));
}

INSTANTIATE_TEST_SUITE_P(Inputs, StdinTableTest,
                         ::testing::Combine(::testing::ValuesIn(stdin_cases()),
                                            ::testing::Values(program_case{"zyltool", false},
                                                              program_case{"zylupdate", true})),
                         [](const auto &info) {
                             // GoogleTest wants unique names of letters, digits and underscores,
                             // which gives OneReading_zyltool, for example.
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// ---------------------------------------------------------------------------

TEST_F(StdinTest, UpdatevListsTheResultsOfEveryBatch) {
    const std::string piped = make("piped.zyl");
    const std::string twin = twin_of(piped, "twin.zyl");
    const std::string text = readings_text(5000, 2);
    // The reference passes all 5000 readings as arguments in a single run. The piped run may split
    // them into batches, but its output has to be identical.
    std::vector<std::string> args{"updatev", twin};
    for (const std::string &w : words_of(text)) args.push_back(w);
    const run_result expected = zyltool(args);
    ASSERT_EQ(expected.status, 0) << expected.err;
    const run_result r = zyltool({"updatev", piped, "-"}, text);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == expected.out);
    // The result line stands at the very start. Together with the equality above, this means that
    // batches do not add result lines of their own.
    EXPECT_EQ(r.out.rfind("return_value = 0\n", 0), 0u);
}

TEST_F(StdinTest, DashAmongReadingsIsRefused) {
    const std::string f = make("f.zyl");
    for (const auto &args :
         std::vector<std::vector<std::string>>{{"update", f, at(T + 1, "1"), "-"},
                                               {"update", f, "-", "-"},
                                               {"updatev", f, "-", at(T + 1, "1")}}) {
        // Standard input holds a valid reading, so a program that read it despite the refusal
        // would move the last update time.
        const run_result r = zyltool(args, at(T + 2, "2") + "\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "ERROR: '-' (readings from standard input) must be the only reading\n");
    }
    // Still the creation time: the refusal comes before even the valid reading in front of the
    // dash is applied.
    EXPECT_EQ(zyl_last_r(f.c_str()), T);
}

// Regression: in remote mode standard input carries the commands; reading
// readings from it would swallow (or, past stdio's buffer, skip) them.
TEST_F(StdinTest, RemoteModeRefusesStandardInput) {
    const std::string f = make("f.zyl");
    // Three commands, two of which ask for the input that carries them. The last one shows that
    // the commands behind a refused one are still read.
    const run_result r = zyltool(
        {"-"}, "update " + f + " -\n" + "restore - " + path("n.zyl") + "\nlast " + f + "\n");
    // A command that fails in remote mode does not change the exit status. Its message goes to
    // standard output, in order with the other results.
    EXPECT_EQ(r.status, 0);
    const auto lines = zyl::test::split_lines(r.out);
    // Two errors, the answer to last, and the line that closes a successful command in remote
    // mode.
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[0], "ERROR: standard input is already read by this program");
    EXPECT_EQ(lines[1], "ERROR: standard input is already read by this program");
    EXPECT_EQ(lines[2], std::to_string(T));
    EXPECT_FALSE(file_exists(path("n.zyl")));
}

TEST_F(StdinTest, EachReadingOfASlowWriterIsAppliedBeforeTheNext) {
    const std::string f = make("f.zyl");
    for (const bool zylupdate : {false, true}) {
        // Read anew in each round, because the first program has already moved the same file on:
        // the base is T for zyltool and T + 3 for zylupdate.
        const time_t base = zyl_last_r(f.c_str());
        piped_child child(zylupdate ? std::vector<std::string>{ZYLUPDATE_PATH, f, "-"}
                                    : std::vector<std::string>{ZYLTOOL_PATH, "update", f, "-"},
                          path("child.out"));
        // The pipe stays open: only a batch closed at "nothing more to
        // read" can make the reading show.
        ASSERT_TRUE(child.write(at(base + 1, "1") + "\n"));
        EXPECT_TRUE(wait_for([&] { return zyl_last_r(f.c_str()) == base + 1; }, 120.0));
        // The space completes the second reading, but nothing completes the third, whose value
        // could still go on. The file must therefore stop at base + 2 while the pipe is open.
        ASSERT_TRUE(child.write(at(base + 2, "2") + " " + at(base + 3, "3")));
        EXPECT_TRUE(wait_for([&] { return zyl_last_r(f.c_str()) == base + 2; }, 120.0));
        // The end of input completes the pending third reading, which is why the last update time
        // then reaches base + 3.
        child.close_input();
        EXPECT_EQ(child.wait_status(), 0) << read_file(path("child.out"));
        EXPECT_EQ(zyl_last_r(f.c_str()), base + 3);
    }
}

TEST_F(StdinTest, RestoreReadsAPipeOfDump) {
    const std::string f = make("f.zyl");
    std::vector<std::string> readings;
    for (int i = 1; i <= 50; ++i) readings.push_back(at(T + i, std::to_string(i * 0.5)));
    ASSERT_EQ(zyl::test::update_db(f, readings), 0);
    const std::string copy = path("copy.zyl");
    const std::string tool = ZYLTOOL_PATH;
    // The arguments after the script become $0, $1 and $2, so the paths need no quoting inside it.
    // The status is that of restore, the last command of the pipe, and the comparison of the dumps
    // checks the content.
    const run_result r =
        run({"/bin/sh", "-c", "\"$0\" dump \"$1\" | \"$0\" restore - \"$2\"", tool, f, copy}, "",
            zyl::test::plain_env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dump(copy), dump(f));

    // A document that is no such: the message names standard input.
    const run_result bad = zyltool({"restore", "-", path("bad.zyl")}, "<zyl>\n");
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err.rfind("ERROR: standard input:", 0), 0u) << bad.err;
    // A failed restore must not leave a file behind.
    EXPECT_FALSE(file_exists(path("bad.zyl")));
}

TEST_F(StdinTest, DumpToDashIsStandardOutputAndDotSlashDashAFile) {
    const std::string f = make("f.zyl");
    // Runs in the test's directory, so a dash wrongly taken as a file name would create the file
    // that is looked for below.
    const run_result plain = zyltool({"dump", f}, "", dir_);
    const run_result dashed = zyltool({"dump", f, "-"}, "", dir_);
    EXPECT_EQ(dashed.status, 0) << dashed.err;
    EXPECT_EQ(dashed.out, plain.out);
    EXPECT_NE(plain.out.find("<zyl>"), std::string::npos);
    EXPECT_FALSE(file_exists(path("-")));

    // "./-" is the file of that name, for dump and for restore (whose
    // standard input holds something else).
    EXPECT_EQ(zyltool({"dump", f, "./-"}, "", dir_).status, 0);
    EXPECT_EQ(read_file(path("-")), plain.out);
    // The input holds text that cannot be restored, so the run succeeds only if the document comes
    // from the file named "-".
    const run_result r = zyltool({"restore", "./-", "copy.zyl"}, "not a document", dir_);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dump(path("copy.zyl")), dump(f));
}

// ---------------------------------------------------------------------------
// Through the caching daemon.

class StdinDaemonTest : public zyl::test::DaemonTest {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        signal(SIGPIPE, SIG_IGN);
    }
    std::string make(const std::string &name) {
        const std::string p = path(name);
        // One row per second and 5000 rows, so the 3000 readings of the test below stay separate
        // and none is overwritten.
        zyl::test::create_db(p, 1, T, {"DS:x:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:5000"});
        return p;
    }
    // The daemon may still hold updates in memory, so the tests flush before they look at the file
    // itself.
    run_result flush(const std::string &f) {
        return zyltool({"flushcached", "--daemon", "unix:" + sock(), f});
    }
};

TEST_F(StdinDaemonTest, ReadingsGoToTheDaemonInRequestsThatFit) {
    ASSERT_TRUE(start_daemon());
    const std::string f = make("f.zyl");
    const int n = 3000;  // far more than one request line holds
    const run_result r =
        zyltool({"update", "--daemon", "unix:" + sock(), f, "-"}, readings_text(n, 4));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(flush(f).status, 0);
    // Reading i is stored at T + i with the value i, so the count shows that no reading was lost
    // between requests, and the last value must be n itself.
    const auto stored = zyl::test::stored_values(f, T, T + n);
    EXPECT_EQ(stored.size(), static_cast<size_t>(n));
    // Looks the entry up only if it exists: a missing one compares as 0 and fails the check, where
    // at would throw.
    EXPECT_EQ(stored.count(T + n) == 1 ? stored.at(T + n) : 0.0, n);

    // The environment's address serves as well.
    const std::string g = make("g.zyl");
    // Without --daemon the address comes from the environment. The last reading has no line end
    // and must still be sent.
    const run_result e = zyltool({"update", g, "-"}, at(T + 1, "7") + "\n" + at(T + 2, "8"), "",
                                 {"ZYLCACHED_ADDRESS=unix:" + sock()});
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(flush(g).status, 0);
    EXPECT_EQ(zyl_last_r(g.c_str()), T + 2);
}

TEST_F(StdinDaemonTest, RefusedReadingNamesItsLine) {
    ASSERT_TRUE(start_daemon());
    const std::string f = make("f.zyl");
    const std::string input = readings_text(8, 2) + at(T + 20, "1") + " " + at(T + 20, "2") + "\n";
    const run_result r = zyltool({"update", "--daemon", "unix:" + sock(), f, "-"}, input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: line 5: zylcached: illegal attempt to update using time " +
                         std::to_string(T + 20) + " when last update time is " +
                         std::to_string(T + 20) + " (minimum one second step)\n");
    // The readings before it were taken.
    EXPECT_EQ(flush(f).status, 0);
    // The first reading of the refused line was accepted, so the last update is T + 20 and not the
    // T + 8 of the line before.
    EXPECT_EQ(zyl_last_r(f.c_str()), T + 20);

    const run_result bad = zyltool({"update", "--daemon", "unix:" + sock(), f, "-"},
                                   at(T + 30, "1") + "\n" + "\n" + "oops\n");
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "ERROR: line 3: zylcached: Cannot find timestamp in 'oops'!\n");
}

}  // namespace
