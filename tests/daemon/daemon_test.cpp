// Tests of zylcached as its users meet it: the real daemon in the
// foreground on a UNIX socket in a temporary directory (and on 127.0.0.1),
// every command's replies, batches, pipelining, limits, permissions, the
// base directory, options and exit statuses, the pid file, signals, the
// journal with its replay, and the writer threads.
#include <grp.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "daemon/daemon_fixture.h"
#include "zyl.h"

namespace zyl::test {
namespace {

// The expected text is taken from strerror rather than written out, so the replies are compared
// with whatever wording the C library in use gives for the error number.
std::string enoent_text() { return std::strerror(ENOENT); }
std::string eacces_text() { return std::strerror(EACCES); }

// Returns bare names, not paths, so a caller has to put the directory in front. The prefix test
// accepts "zyl.journal", "zyl.journal.old" and the names with a time stamp alike. The result is
// sorted by name, which puts stamped files of equal width in order of age, and callers rely on
// that when they take the last name as the newest file.
std::vector<std::string> journal_files(const std::string &dir) {
    std::vector<std::string> out;
    // A directory that does not exist counts as one without journals, so a test can ask before or
    // after the daemon has made it.
    if (!file_exists(dir)) return out;
    for (auto &n : list_dir(dir)) {
        if (n.rfind("zyl.journal", 0) == 0) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Joins the contents in name order. Comparing the result with one exact string therefore also
// shows that no second journal file holds further entries.
std::string journal_text(const std::string &dir) {
    std::string all;
    for (auto &n : journal_files(dir)) all += read_file(dir + "/" + n);
    return all;
}

// ---------------------------------------------------------------------------
// Commands and their replies.

class DaemonCommands : public DaemonTest {
protected:
    // The database has to exist before a test sends its first UPDATE. The long intervals keep the
    // timers out of the way: with -w 3600 no value becomes due while a test runs, so the pending
    // lists and "0 in queue." are predictable. 7200 is twice 3600, the smallest flush interval
    // that goes with it without a warning.
    void SetUp() override {
        DaemonTest::SetUp();
        db_ = make_db("a.zyl");
        ASSERT_TRUE(start_daemon({"-w", "3600", "-f", "7200"})) << daemon_.log();
        ASSERT_TRUE(connect(c_));
    }
    // The exit status is checked here for each test of this class, so a daemon that crashed after
    // its last reply still fails the test. GoogleTest runs TearDown even when an ASSERT in SetUp
    // has failed.
    void TearDown() override {
        c_.close();
        EXPECT_EQ(daemon_.stop(), 0) << daemon_.log();
        DaemonTest::TearDown();
    }
    std::string db_;
    line_client c_;
};

// The number that opens a reply is the count of lines after it: "10 Command overview" is followed
// by ten lines, so the vector has eleven elements. Command words and the argument of HELP are
// matched without regard to case, which the mixed spellings below exercise.
TEST_F(DaemonCommands, HelpTexts) {
    auto overview = c_.request("HELP");
    std::vector<std::string> expected{"10 Command overview",
                                      "UPDATE <filename> <values> [<values> ...]",
                                      "FLUSH <filename>",
                                      "FLUSHALL",
                                      "PENDING <filename>",
                                      "FORGET <filename>",
                                      "QUEUE",
                                      "STATS",
                                      "HELP [<command>]",
                                      "BATCH",
                                      "QUIT"};
    EXPECT_EQ(overview, expected);
    // WROTE and "." have no texts; an unknown word gives the overview too.
    EXPECT_EQ(c_.request("HELP wrote"), expected);
    EXPECT_EQ(c_.request("HELP ."), expected);
    EXPECT_EQ(c_.request("HELP nosuch"), expected);

    // Empty lines belong to the count. The ten lines after the heading are the usage line, three
    // empty lines and six lines of text, and the last empty one has to be read too, or it would be
    // taken for the start of the next reply.
    std::vector<std::string> update{
        "10 Help for UPDATE",
        "Usage: UPDATE <filename> <values> [<values> ...]",
        "",
        "Adds the given file to the internal cache if it is not yet known and",
        "appends the given value(s) to the entry. See the zylcached(1) manpage",
        "for details.",
        "",
        "Each <values> has the following form:",
        "  <values> = <time>:<value>[:<value>[...]]",
        "See the zylupdate(1) manpage for details.",
        ""};
    EXPECT_EQ(c_.request("HELP update"), update);
    EXPECT_EQ(c_.request("help HELP"),
              (std::vector<std::string>{"2 Help for HELP", "Usage: HELP [<command>]", ""}));
    EXPECT_EQ(c_.request("HELP quit"),
              (std::vector<std::string>{"4 Help for QUIT", "Usage: QUIT", "",
                                        "Disconnect from zylcached.", ""}));
    auto batch = c_.request("HELP BATCH");
    // Nineteen counted lines and the heading make twenty. This has to be an ASSERT, since the
    // checks below index up to 19.
    ASSERT_EQ(batch.size(), 20u);
    EXPECT_EQ(batch[0], "19 Help for BATCH");
    EXPECT_EQ(batch[1], "Usage: BATCH");
    EXPECT_EQ(batch[4], "   of commands to zylcached.");
    EXPECT_EQ(batch[9], "    server: 0 Go ahead.  End with dot '.' on its own line.");
    EXPECT_EQ(batch[18], "For more information, consult the zylcached(1) documentation.");
    EXPECT_EQ(batch[19], "");
}

// One exchange on a single line each way. Both strings are templates, because the path of the
// database is not known until the test has its directory.
struct reply_case {
    std::string request;  // %s: the database path
    std::string reply;    // %s: the database path
};

// Replaces each %s in turn, searching from the start again after a replacement. The path put in
// must therefore contain no %s itself, or the loop would not end.
std::string fill(const std::string &fmt, const std::string &db) {
    std::string s = fmt;
    size_t p;
    while ((p = s.find("%s")) != std::string::npos) s.replace(p, 2, db);
    return s;
}

// Checks the first line of the reply for wrong, incomplete and empty requests. A reply starting
// with -1 is an error and one starting with 0 a success. The connection must stay usable after
// each error, because all of them run over the same one.
TEST_F(DaemonCommands, StatusLines) {
    const std::string missing = path("missing.zyl");
    ASSERT_EQ(mkdir(path("dir.zyl").c_str(), 0755), 0);
    // The order of the rows matters. PENDING, FORGET and FLUSH with the database name come first,
    // while the daemon has no entry for it. The later "update %s" without values creates that
    // entry, and after it the same three requests would be answered differently.
    const reply_case cases[] = {
        {"PENDING %s", "-1 " + enoent_text()},
        {"FORGET %s", "-1 " + enoent_text()},
        {"FLUSH %s", "0 Nothing to flush: %s."},
        {"NOSUCH a b", "-1 Unknown command: NOSUCH"},
        {"", "-1 Unknown command: "},
        {".", "-1 Can't use '.' here."},
        {"wrote %s", "-1 Can't use 'wrote' here."},
        {"UPDATE", "-1 Usage: UPDATE <filename> <values> [<values> ...]"},
        {"update %s", "-1 No values updated."},
        {"UPDATE %s 1.5:1", "-1 Cannot find timestamp in '1.5:1'!"},
        {"UPDATE %s N:1", "-1 Cannot find timestamp in 'N:1'!"},
        {"UPDATE %s 12", "-1 Cannot find timestamp in '12'!"},
        {"FLUSH", "-1 Usage: FLUSH <filename>"},
        {"PENDING", "-1 Usage: PENDING <filename>"},
        {"FORGET", "-1 Usage: FORGET <filename>"},
        {"FLUSHALL", "0 Started flush."},
        {"QUEUE", "0 in queue."},
    };
    for (const auto &tc : cases) {
        // The unfilled template is printed on failure, so the message can be matched to its row
        // directly.
        EXPECT_EQ(c_.status_line(fill(tc.request, db_)), fill(tc.reply, db_)) << tc.request;
    }
    // These stand outside the table because fill can insert only the one database path. Note the
    // full stop: FLUSH ends its message with one and UPDATE does not.
    EXPECT_EQ(c_.status_line("UPDATE " + missing + " 100:1"), "-1 No such file: " + missing);
    EXPECT_EQ(c_.status_line("FLUSH " + missing), "-1 No such file: " + missing + ".");
    EXPECT_EQ(c_.status_line("UPDATE " + path("dir.zyl") + " 100:1"),
              "-1 Not a regular file: " + path("dir.zyl"));
    // Refused files make no entry; "update" without values made db_'s.
    auto stats = c_.request("STATS");
    // Twelve statistics and the heading line make thirteen. Several tests pick statistics by
    // position, so this size is checked before an index is used.
    ASSERT_EQ(stats.size(), 13u);
    EXPECT_EQ(stats[6], "TreeNodesNumber: 1");
}

// Mode 0444 still lets the daemon read the file. The refusal therefore shows that write permission
// is asked for when the value arrives, not first when it is to be written.
TEST_F(DaemonCommands, UnreadableFileIsRefused) {
    if (geteuid() == 0) GTEST_SKIP() << "root may read and write any file";
    ASSERT_EQ(chmod(db_.c_str(), 0444), 0);
    EXPECT_EQ(c_.status_line("UPDATE " + db_ + " 100:1"),
              "-1 Cannot read/write " + db_ + ": " + std::strerror(EACCES));
}

// Follows one file through its life in the cache: two values accepted, a request refused halfway,
// the pending list, the statistics, and the entry dropped.
TEST_F(DaemonCommands, UpdatePendingQueueForget) {
    EXPECT_EQ(c_.status_line("UPDATE " + db_ + " 1000000100:1 1000000200:2"),
              "0 errors, enqueued 2 value(s).");
    // Times must grow across requests; earlier values of the request stay.
    EXPECT_EQ(c_.status_line("update " + db_ + " 1000000300:3 1000000300:4"),
              "-1 illegal attempt to update using time 1000000300 when last update time is "
              "1000000300 (minimum one second step)");
    EXPECT_EQ(c_.request("PENDING " + db_),
              (std::vector<std::string>{"3 updates pending", "1000000100:1", "1000000200:2",
                                        "1000000300:3"}));
    // Pending values are not in the queue. An entry gets there when it is due or flushed, and
    // neither has happened under the fixture's long intervals.
    EXPECT_EQ(c_.request("QUEUE"), std::vector<std::string>{"0 in queue."});

    auto stats = c_.request("STATS");
    std::vector<std::string> keys;
    // Starts at 1 to skip the heading. The order of the names is checked as well as their
    // presence, since other tests read a statistic by its index, such as stats[9] for
    // JournalRotate.
    for (size_t i = 1; i < stats.size(); ++i)
        keys.push_back(stats[i].substr(0, stats[i].find(':')));
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "QueueLength", "UpdatesReceived", "FlushesReceived", "UpdatesWritten",
                        "DataSetsWritten", "TreeNodesNumber", "TreeDepth", "JournalBytes",
                        "JournalRotate", "ValuesRefused", "WritesRetried", "JournalFailing"}));
    EXPECT_EQ(stats[0], "12 Statistics follow");
    // Requests are counted here, not values: two UPDATE lines carried four values, three of them
    // accepted. The request answered with an error is counted too.
    EXPECT_EQ(stats[2], "UpdatesReceived: 2");
    EXPECT_EQ(stats[6], "TreeNodesNumber: 1");
    EXPECT_EQ(stats[7], "TreeDepth: 1");

    EXPECT_EQ(c_.status_line("FORGET " + db_), "0 Gone!");
    // The error speaks of the cache entry, not of the file, which is still on disk.
    EXPECT_EQ(c_.status_line("PENDING " + db_), "-1 " + enoent_text());
    // A forgotten file starts afresh: older times are accepted again.
    EXPECT_EQ(c_.status_line("UPDATE " + db_ + " 1000000050:1"), "0 errors, enqueued 1 value(s).");
}

// Fields are split at spaces, so a name that contains one has to be sent with a backslash before
// it. The tests keep the plain path for the file system and the escaped one for the protocol.
TEST_F(DaemonCommands, EscapedAndEmptyFields) {
    std::string spaced = make_db("with space.zyl");
    std::string escaped = path("with\\ space.zyl");
    EXPECT_EQ(c_.status_line("UPDATE " + escaped + " 1000000100:1"),
              "0 errors, enqueued 1 value(s).");
    EXPECT_EQ(c_.request("PENDING " + escaped),
              (std::vector<std::string>{"1 updates pending", "1000000100:1"}));
    EXPECT_EQ(c_.status_line("QUEUE"), "0 in queue.");
    // Two spaces: the file name field is empty.
    EXPECT_EQ(c_.status_line("UPDATE  " + db_ + " 1000000100:1"), "-1 No such file: ");
    // A backslash escapes any character, the backslash itself is dropped.
    EXPECT_EQ(c_.status_line("PENDING " + path("with\\ sp\\ace.zyl")), "1 updates pending");
}

// The backslash stands directly before the line feed and so has no character left to escape. Such
// a line cannot be split into fields, and the daemon logs that and closes the connection instead
// of sending a reply.
TEST_F(DaemonCommands, LoneBackslashClosesTheConnection) {
    ASSERT_TRUE(c_.send("HELP\\\n"));
    EXPECT_TRUE(c_.closed_by_peer());
    EXPECT_TRUE(wait_log("handle_request: Unable parse command."));
}

// Inside a batch nothing is answered line by line. Errors are collected under the number of their
// line and sent after the dot, behind a first line that gives their count.
TEST_F(DaemonCommands, BatchMode) {
    EXPECT_EQ(c_.status_line("BATCH"), "0 Go ahead.  End with dot '.' on its own line.");
    ASSERT_TRUE(c_.send("UPDATE " + db_ +
                        " 1000000100:1\n"
                        "nosuch\n"
                        "UPDATE " +
                        db_ +
                        " 1000000200:2\n"
                        "BATCH\n"
                        "STATS\n"
                        "UPDATE " +
                        db_ +
                        " 1000000150:3\n"
                        ".\n"));
    EXPECT_EQ(c_.read_reply(), (std::vector<std::string>{
                                   "4 errors", "2 Unknown command: nosuch",
                                   "4 Can't use 'BATCH' here.", "5 Can't use 'STATS' here.",
                                   "6 illegal attempt to update using time 1000000150 when last "
                                   "update time is 1000000200 (minimum one second step)"}));
    EXPECT_EQ(c_.request("PENDING " + db_),
              (std::vector<std::string>{"2 updates pending", "1000000100:1", "1000000200:2"}));
    // The next batch counts from 1 again; one without errors says 0 errors.
    ASSERT_TRUE(c_.send("BATCH\nfoo\n.\nBATCH\n.\n"));
    EXPECT_EQ(c_.read_reply()[0], "0 Go ahead.  End with dot '.' on its own line.");
    EXPECT_EQ(c_.read_reply(), (std::vector<std::string>{"1 errors", "1 Unknown command: foo"}));
    EXPECT_EQ(c_.read_reply()[0], "0 Go ahead.  End with dot '.' on its own line.");
    EXPECT_EQ(c_.read_reply(), std::vector<std::string>{"0 errors"});
    // QUIT inside a batch closes the connection; held-back lines are lost.
    ASSERT_TRUE(c_.send("BATCH\nfoo\nQUIT\n"));
    EXPECT_EQ(c_.read_reply()[0], "0 Go ahead.  End with dot '.' on its own line.");
    EXPECT_TRUE(c_.closed_by_peer());
}

// Six requests in one send, four ending in a carriage return and line feed and two of those after
// them in a line feed alone. The carriage return must not become part of the last field: the reply
// to NOSUCH would otherwise show it after the word.
TEST_F(DaemonCommands, PipeliningAndCrlf) {
    ASSERT_TRUE(c_.send("UPDATE " + db_ + " 1000000100:1\r\nPENDING " + db_ +
                        "\r\nNOSUCH\r\nQUEUE\nQUIT\nHELP\n"));
    EXPECT_EQ(c_.read_reply(), std::vector<std::string>{"0 errors, enqueued 1 value(s)."});
    EXPECT_EQ(c_.read_reply(), (std::vector<std::string>{"1 updates pending", "1000000100:1"}));
    EXPECT_EQ(c_.read_reply(), std::vector<std::string>{"-1 Unknown command: NOSUCH"});
    EXPECT_EQ(c_.read_reply(), std::vector<std::string>{"0 in queue."});
    // QUIT: no reply, the connection closes, HELP after it is not served.
    EXPECT_TRUE(c_.closed_by_peer());
}

TEST_F(DaemonCommands, LineLimits) {
    // A line that fills the 8192-byte buffer without a line feed: closed at
    // once (it used to wait for the client's next bytes).
    ASSERT_TRUE(c_.send(std::string(8192, 'x')));
    EXPECT_TRUE(c_.closed_by_peer());

    // A line of 8191 bytes and its line feed is served.
    ASSERT_TRUE(connect(c_));
    std::string head = "UPDATE " + db_ + " 1000000100:U";  // a long unknown value
    // Pads the request to 8191 bytes. With the line feed it takes 8192, the longest line that
    // still fits.
    std::string line = head + std::string(8191 - head.size(), '7');
    EXPECT_EQ(c_.status_line(line), "0 errors, enqueued 1 value(s).");
    // Replies that would pass 4096 bytes are cut and keep their line feed.
    auto pending = c_.request("PENDING " + db_);
    ASSERT_EQ(pending.size(), 2u);
    // 4094 characters and the line feed stay below the limit of 4096 bytes. The list still has two
    // elements, so the shortened line did not run into the next reply.
    EXPECT_EQ(pending[1].size(), 4094u);
    // Builds the expected line from the last field of the request. "1000000100:U" has 12
    // characters, so 4082 sevens remain after the cut to 4094; the 8191 sevens added here are
    // merely more than enough.
    EXPECT_EQ(pending[1],
              (head.substr(head.rfind(' ') + 1) + std::string(8191, '7')).substr(0, 4094));
    // The field has no colon and is quoted in the error message, so an overlong request makes an
    // overlong error. The start of the message has to survive the cut, because the client reads
    // the status from it.
    std::string bad = "UPDATE " + db_ + " " + std::string(5000, 'y');
    std::string reply = c_.status_line(bad);
    EXPECT_EQ(reply.size(), 4094u);
    EXPECT_EQ(reply.rfind("-1 Cannot find timestamp in 'yyy", 0), 0u);
    // The connection is still in step.
    EXPECT_EQ(c_.status_line("QUEUE"), "0 in queue.");
}

TEST_F(DaemonCommands, LinesSentTogetherAreServedInOrder) {
    // More lines than one read takes, sent at once: a file first seen in
    // the middle, a line of the longest length, then STATS, which counts
    // every UPDATE before it.
    const std::string b = make_db("b.zyl");
    const std::vector<std::string> ok{"0 errors, enqueued 1 value(s)."};
    const int n = 3000;
    std::string out;
    // Writes 3000 updates with times one second apart. After i = 1500 a line for the second
    // database is slipped in, so a new entry has to be made while lines for the first one are
    // still waiting on both sides of it.
    for (int i = 0; i < n; ++i) {
        out += "UPDATE " + db_ + " " + std::to_string(1000000100 + i) + ":" + std::to_string(i);
        out += '\n';
        if (i == n / 2) out += "UPDATE " + b + " 1000000100:1\n";
    }
    const std::string head = "UPDATE " + b + " 1000000200:U";
    out += head + std::string(8191 - head.size(), '7') + "\nSTATS\n";
    ASSERT_TRUE(c_.send(out));
    // One reply for each UPDATE: 3000 for the first file and two for the second. They must all be
    // read before the reply to STATS, which would otherwise be taken for one of them.
    for (int i = 0; i < n + 2; ++i) ASSERT_EQ(c_.read_reply(), ok) << "line " << i;
    auto stats = c_.read_reply();
    ASSERT_GT(stats.size(), 2u);
    // STATS was the last line of the same send. A count of 3002 shows that it was served after the
    // updates before it and not ahead of some of them.
    EXPECT_EQ(stats[2], "UpdatesReceived: " + std::to_string(n + 2));
    auto pending = c_.request("PENDING " + db_);
    ASSERT_EQ(pending.size(), static_cast<size_t>(n) + 1);
    // The heading is element 0, so element n is the last value stored: time 1000003099 with the
    // value 2999.
    EXPECT_EQ(pending[n], std::to_string(1000000100 + n - 1) + ":" + std::to_string(n - 1));
    EXPECT_EQ(c_.request("PENDING " + b).front(), "2 updates pending");

    // Lines before one that cannot end are answered; then the connection
    // is closed.
    ASSERT_TRUE(c_.send("UPDATE " + db_ + " 1000009000:1\n" + std::string(9000, 'x')));
    EXPECT_EQ(c_.read_reply(), ok);
    EXPECT_TRUE(c_.closed_by_peer());
}

// ---------------------------------------------------------------------------
// Sockets: TCP, several -l, permissions, file modes.

TEST_F(DaemonTest, TcpSocketServesTheProtocol) {
    int port = free_tcp_port();
    ASSERT_GT(port, 0);
    std::string db = make_db("a.zyl");
    ASSERT_TRUE(start_daemon({"-l", "127.0.0.1:" + std::to_string(port)}));
    line_client tcp;
    // Retried until the port accepts a connection.
    ASSERT_TRUE(wait_for([&] { return tcp.connect_tcp(port); }));
    EXPECT_EQ(tcp.status_line("UPDATE " + db + " 1000000100:1"), "0 errors, enqueued 1 value(s).");
    line_client unix_client;
    ASSERT_TRUE(connect(unix_client));
    EXPECT_EQ(unix_client.request("PENDING " + db),
              (std::vector<std::string>{"1 updates pending", "1000000100:1"}));
    EXPECT_EQ(daemon_.stop(), 0) << daemon_.log();
}

// Compares a socket with full rights and one limited to two commands on the same daemon. The
// limited one still serves HELP and QUIT, which are not in the list given to -P.
TEST_F(DaemonTest, SocketPermissions) {
    std::string db = make_db("a.zyl");
    std::string second = path("second.sock");
    ASSERT_TRUE(start_daemon({"-P", "update,flush", "-l", "unix:" + second}));
    line_client full, limited, limited2;
    ASSERT_TRUE(connect(full));
    ASSERT_TRUE(limited.connect_unix(second));
    // -P applies to the -l after it only; the first -l permits everything.
    EXPECT_EQ(full.status_line("STATS"), "12 Statistics follow");
    EXPECT_EQ(limited.status_line("UPDATE " + db + " 1000000100:1"),
              "0 errors, enqueued 1 value(s).");
    // The error about the missing file proves that FLUSH itself ran; a command that is not
    // permitted gets a different reply.
    EXPECT_EQ(limited.status_line("FLUSH " + path("missing")),
              "-1 No such file: " + path("missing") + ".");
    // The dot is in the list although it would be an error in any case outside a batch. Permission
    // is looked at before the command is carried out, so the client gets the refusal and not
    // "Can't use '.' here."
    for (const char *refused :
         {"STATS", "PENDING x", "QUEUE", "FORGET x", "BATCH", ".", "FLUSHALL"}) {
        EXPECT_EQ(limited.status_line(refused), "-1 Permission denied.") << refused;
    }
    // Unknown words are unknown before they are refused.
    EXPECT_EQ(limited.status_line("bogus"), "-1 Unknown command: bogus");
    EXPECT_EQ(limited.status_line("HELP").substr(0, 3), "10 ");
    ASSERT_TRUE(limited.send("QUIT\n"));
    EXPECT_TRUE(limited.closed_by_peer());
    EXPECT_EQ(daemon_.stop(), 0);
}

// Here the words are separated by a space, where the test above uses a comma; both forms are
// accepted. One -P is followed by two -l, and the second must be limited like the first.
TEST_F(DaemonTest, PermissionWordsApplyToEveryFollowingSocket) {
    std::string s1 = path("s1.sock"), s2 = path("s2.sock");
    // Started without the fixture's own socket, so that both sockets of this daemon come after the
    // -P. The wait below is then needed, because nothing else tells when the two are ready.
    daemon_.start(
        {"-g", "-p", pid_file(), "-P", "update flush", "-l", "unix:" + s1, "-l", "unix:" + s2},
        log_file());
    line_client a, b;
    ASSERT_TRUE(wait_for([&] { return a.connect_unix(s1) && b.connect_unix(s2); }));
    EXPECT_EQ(a.status_line("STATS"), "-1 Permission denied.");
    EXPECT_EQ(b.status_line("STATS"), "-1 Permission denied.");
    EXPECT_EQ(b.status_line("FLUSH " + path("x")), "-1 No such file: " + path("x") + ".");
    EXPECT_EQ(daemon_.stop(), 0);
}

TEST_F(DaemonTest, SocketGroupAndMode) {
    // A group given by number must be above 0 (0 is taken as a name).
    gid_t gid = getegid();
    if (gid == 0) {
        // Root's own group has the number 0, which -s would take as a name, so another existing
        // group is looked up. If there is none under this number, the test has nothing to work
        // with and is skipped.
        struct group *g = getgrgid(65534);
        if (g == nullptr) GTEST_SKIP() << "no group to hand the socket to";
        gid = g->gr_gid;
    }
    // The second -m replaces the first for the socket after it. The last -l is given without the
    // "unix:" prefix, and the check of n.sock shows that a plain path makes a UNIX socket as well.
    ASSERT_TRUE(start_daemon({"-s", std::to_string(gid), "-m", "0640", "-l",
                              "unix:" + path("m.sock"), "-m", "0600", "-l", path("n.sock")}));
    struct stat st;
    ASSERT_EQ(stat(path("m.sock").c_str(), &st), 0);
    // The mask removes the file type bits from st_mode and keeps the permission bits and the three
    // special ones, so a stray set-id or sticky bit would also fail the comparison.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_gid, gid);
    ASSERT_EQ(stat(path("n.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(daemon_.stop(), 0);
    // Every UNIX socket file is removed at shutdown.
    EXPECT_FALSE(file_exists(path("m.sock")));
    EXPECT_FALSE(file_exists(path("n.sock")));
    EXPECT_FALSE(file_exists(sock()));
}

// With -s and no -m the mode is 0760: everything for the owner, read and write for the group,
// nothing for others. Write permission is what a group member needs to connect to a UNIX socket on
// Linux.
TEST_F(DaemonTest, SocketGroupAloneGivesGroupReadWrite) {
    struct group *g = getgrgid(getegid());
    ASSERT_NE(g, nullptr);
    ASSERT_TRUE(start_daemon({"-s", g->gr_name, "-l", "unix:" + path("g.sock")}));
    struct stat st;
    ASSERT_EQ(stat(path("g.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0760u);
    EXPECT_EQ(daemon_.stop(), 0);
}

TEST_F(DaemonTest, ASocketThatCannotBeBoundLeavesTheOthers) {
    ASSERT_EQ(mkdir(path("blocked").c_str(), 0755), 0);
    write_file(path("blocked/file"), "");
    std::string bad = path("blocked/file/x.sock");  // parent is a regular file
    // The daemon has to make the socket's directory first, and that is impossible below a regular
    // file. It logs the failure and goes on with the fixture's socket, so start_daemon still
    // succeeds.
    ASSERT_TRUE(start_daemon({"-l", "unix:" + bad}));
    EXPECT_NE(daemon_.log().find("Failed to create socket directory"), std::string::npos)
        << daemon_.log();
    EXPECT_EQ(daemon_.stop(), 0);

    // Nothing at all to listen on: start-up fails and the pid file goes.
    daemon_.start({"-g", "-p", pid_file(), "-l", "unix:" + bad}, log_file());
    EXPECT_EQ(daemon_.wait_exit(), 1);
    EXPECT_NE(daemon_.log().find("zylcached: FATAL: cannot open any listen sockets"),
              std::string::npos);
    EXPECT_NE(daemon_.log().find("zylcached: daemonize failed, exiting."), std::string::npos);
    EXPECT_FALSE(file_exists(pid_file()));
}

// A socket passed by a service manager is served in place of the default
// one, and left in place at shutdown: it belongs to the manager.
TEST_F(DaemonTest, ServesASocketPassedByTheServiceManager) {
    const std::string path_name = path("activated.sock");
    // The test plays the manager's part: it creates, binds and listens, and hands the finished
    // descriptor to the daemon. No -l is given to the daemon below.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_name.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    // The socket listens before the daemon is started. The kernel queues connections from here on,
    // so the client further down can connect at once and needs no wait.
    ASSERT_EQ(::listen(fd, 16), 0);
    daemon_.start({"-g", "-p", pid_file()}, log_file(), fd);
    ::close(fd);
    line_client c;
    ASSERT_TRUE(c.connect_unix(path_name));
    const std::string db = make_db("a.zyl");
    EXPECT_EQ(c.status_line("UPDATE " + db + " 1000000300:1"), "0 errors, enqueued 1 value(s).")
        << daemon_.log();
    EXPECT_EQ(c.status_line("FLUSH " + db), "0 Successfully flushed " + db + ".");
    c.close();
    EXPECT_EQ(daemon_.stop(), 0) << daemon_.log();
    // The daemon removes socket files it has made itself, as the tests of -l show, but bind was
    // called here and the file has to outlive it.
    EXPECT_TRUE(file_exists(path_name));
}

// Without -p the daemon creates no directories for the default pid file:
// they belong to the system.  -p makes the ones its path lacks.
TEST_F(DaemonTest, OnlyAGivenPidFileGetsItsDirectoriesMade) {
    struct stat st;
    // The check for directories made by the daemon means nothing if this one is there already.
    if (stat("/usr/local/var", &st) == 0) GTEST_SKIP() << "/usr/local/var exists here";
    daemon_.start({"-g", "-l", "unix:" + path("d.sock")}, log_file());
    EXPECT_EQ(daemon_.wait_exit(), 1);
    EXPECT_NE(
        daemon_.log().find("zylcached: can't open pid file '/usr/local/var/run/zylcached.pid'"),
        std::string::npos)
        << daemon_.log();
    EXPECT_NE(stat("/usr/local/var", &st), 0) << "the default pid file's directories were made";

    // Neither "run" nor "run/deeper" exists at this point, so more than one level has to be
    // created.
    const std::string nested = path("run/deeper/zylcached.pid");
    ASSERT_TRUE(start_daemon({"-p", nested}));
    EXPECT_TRUE(file_exists(nested));
    EXPECT_EQ(daemon_.stop(), 0);
}

// ---------------------------------------------------------------------------
// Base directory.

TEST_F(DaemonTest, BaseDirectoryRules) {
    std::string base = path("base");
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    std::string inside = base + "/in.zyl";
    make_db("base/in.zyl");
    std::string outside = make_db("out.zyl");
    ASSERT_EQ(symlink(outside.c_str(), (base + "/link.zyl").c_str()), 0);
    // The link "up" leads to the directory above the base, so "up/out.zyl" has no ".." in it and
    // still ends at out.zyl outside.
    ASSERT_EQ(symlink(path("").c_str(), (base + "/up").c_str()), 0);
    ASSERT_TRUE(start_daemon({"-b", base, "-B"}));
    line_client c;
    ASSERT_TRUE(connect(c));
    EXPECT_EQ(c.status_line("UPDATE in.zyl 1000000100:1"), "0 errors, enqueued 1 value(s).");
    // The value was sent under a relative name and is found under the absolute one, so entries are
    // kept under the path completed with the base.
    EXPECT_EQ(c.request("PENDING " + inside),
              (std::vector<std::string>{"1 updates pending", "1000000100:1"}));
    const std::string refused = "-1 " + eacces_text();
    EXPECT_EQ(c.status_line("UPDATE " + outside + " 1000000100:1"), refused);
    EXPECT_EQ(c.status_line("UPDATE ../out.zyl 1000000100:1"), refused);
    // This name starts with the base as text. Comparing prefixes without resolving the ".." would
    // let it pass.
    EXPECT_EQ(c.status_line("UPDATE " + base + "/../out.zyl 1000000100:1"), refused);
    // The name of the neighbour "basex" also begins with the text of the base. The comparison has
    // to end at a slash, not in the middle of a name.
    EXPECT_EQ(c.status_line("UPDATE " + base + "x/in.zyl 1000000100:1"), refused);
    // Inside by its text, outside once its links are resolved.
    EXPECT_EQ(c.status_line("UPDATE link.zyl 1000000100:1"), refused);
    EXPECT_EQ(c.status_line("UPDATE up/out.zyl 1000000100:1"), refused);
    EXPECT_EQ(c.status_line("FLUSH " + outside), refused);
    EXPECT_EQ(c.status_line("FORGET " + outside), refused);
    // PENDING is not checked: it is answered normally.
    EXPECT_EQ(c.status_line("PENDING " + outside), "-1 " + enoent_text());
    // The message shows the completed path, followed by the full stop that FLUSH adds.
    EXPECT_EQ(c.status_line("FLUSH missing.zyl"), "-1 No such file: " + base + "/missing.zyl.");
    EXPECT_EQ(daemon_.stop(), 0);
}

// Without -B the base is merely where relative names start. An absolute path outside is accepted,
// and the relative name again leads to the entry of the completed path.
TEST_F(DaemonTest, BaseDirectoryWithoutRestrictionTakesRelativeNames) {
    std::string base = path("base");
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    make_db("base/in.zyl");
    std::string outside = make_db("out.zyl");
    ASSERT_TRUE(start_daemon({"-b", base}));
    line_client c;
    ASSERT_TRUE(connect(c));
    EXPECT_EQ(c.status_line("UPDATE in.zyl 1000000100:1"), "0 errors, enqueued 1 value(s).");
    EXPECT_EQ(c.status_line("UPDATE " + outside + " 1000000100:1"),
              "0 errors, enqueued 1 value(s).");
    EXPECT_EQ(c.status_line("PENDING " + base + "/in.zyl"), "1 updates pending");
    EXPECT_EQ(daemon_.stop(), 0);
}

// ---------------------------------------------------------------------------
// Options and exit statuses.

struct option_case {
    std::vector<std::string> args;  // "@" stands for the test's directory
    int status;
    const char *output;  // expected in standard output or error
};

// Each kind of bad option has its own exit status, and scripts can tell them apart by it. No
// daemon may be left running by a row, so each either contains an error or ends with -h.
TEST_F(DaemonTest, OptionErrorsAndExitStatuses) {
    write_file(path("plain"), "");
    ASSERT_EQ(mkdir(path("real").c_str(), 0755), 0);
    ASSERT_EQ(symlink(path("real").c_str(), path("link").c_str()), 0);
    // -h turns the status into 0 even after a bad option, while the message about that option is
    // still printed: compare -w 0 with status 2 and -w 0 -h with status 0. The rows for warnings
    // use this to see them without starting a daemon. For -w 3000 the flush interval would have to
    // be 6000 or more, which the default is not.
    const option_case cases[] = {
        {{"-h"}, 0, "Usage: zylcached [options]"},
        {{"-h"}, 0, "  -m <mode>     File permissions (octal) of all following UNIX sockets"},
        {{"-?"}, 1, "ZYLCacheD 1.4.4"},
        {{"-x"}, 1, "to the zylcached(1) manual page."},
        {{"-t", "0"}, 1, "Invalid thread count: -t 0"},
        {{"-w", "0"}, 2, "Invalid write interval: 0"},
        {{"-w", "0", "-h"}, 0, "Invalid write interval: 0"},
        {{"-z", "-3"}, 2, "Invalid write jitter: -z -3"},
        {{"-f", "x"}, 3, "Invalid flush interval: x"},
        {{"-m", "0800"}, 5, "read_options: Invalid file mode \"0800\"."},
        {{"-m", "17777"}, 5, "read_options: Invalid file mode \"17777\"."},
        {{"-s", "no-such-group-here"},
         5,
         "read_options: couldn't map \"no-such-group-here\" to a group, Sorry"},
        {{"-b", "/"}, 4, "Invalid base directory: /"},
        {{"-b", "@/link"}, 5, "Base directory (-b) resolved via file system links!"},
        {{"-b", "@/plain/x"}, 3, "Failed to create base directory '@/plain/x'"},
        {{"-j", "@/plain"}, 6, "Failed to create journal directory '@/plain'"},
        {{"-P", "update,bogus", "-l", "unix:@/x.sock"},
         4,
         "read_options: Adding permission \"bogus\" to socket failed. Most likely, this permission "
         "doesn't exist. Check your command line."},
        {{"-w", "3000", "-h"},
         0,
         "WARNING: flush interval (-f) should be at least 2x write interval (-w) !"},
        {{"-w", "10", "-f", "100", "-z", "20", "-h"},
         0,
         "WARNING: write delay (-z) should NOT be larger than write interval (-w) !"},
        {{"-B", "-h"},
         0,
         "WARNING: -B does not make sense without -b!\n  Consult the zylcached documentation"},
    };
    // Puts the test's directory in place of each "@". The expected output goes through it as well,
    // because some messages repeat the path. The directory's own name must contain no "@", or the
    // loop would not end.
    auto fill_dir = [&](std::string s) {
        size_t p;
        while ((p = s.find('@')) != std::string::npos) s.replace(p, 1, dir_);
        return s;
    };
    for (const auto &tc : cases) {
        std::vector<std::string> argv{ZYLCACHED_PATH};
        for (auto a : tc.args) argv.push_back(fill_dir(a));
        auto r = run(argv);
        EXPECT_EQ(r.status, tc.status) << tc.args[0] << " " << r.err;
        // Both streams are searched together, since the usage text goes to standard output and the
        // complaints about options to standard error.
        EXPECT_NE((r.out + r.err).find(fill_dir(tc.output)), std::string::npos)
            << tc.args[0] << ": " << r.out << r.err;
    }
    // No warning for a sound pair.
    auto r = run({ZYLCACHED_PATH, "-w", "600", "-h"});
    EXPECT_EQ(r.err.find("WARNING"), std::string::npos) << r.err;
    // The row with the unknown permission word also names a socket. Start-up must have stopped
    // before it was created.
    EXPECT_FALSE(file_exists(path("x.sock")));
}

// The intervals and the write timeout take whole seconds or durations; the
// value read shows in the warnings that compare them and in the timeout's
// upper bound of a day.
struct interval_case {
    std::vector<std::string> args;
    int status;
    const char *output;  // expected on standard error; nullptr: no warning at all
};

TEST_F(DaemonTest, IntervalsAndWriteTimeoutTakeDurations) {
    const char *flush_warning =
        "WARNING: flush interval (-f) should be at least 2x write interval (-w) !";
    const char *delay_warning =
        "WARNING: write delay (-z) should NOT be larger than write interval (-w) !";
    // Pairs of rows sit one step apart around a bound, so a unit read with the wrong factor fails
    // one of the two. With -w 10s and -f 20s a delay of 10 passes and 11 warns. 119m is 7140
    // seconds, below twice 1h, or 7200. A year counts as 365 days: 730d is just twice 1y and 729d
    // is too little. Rows expecting "Invalid" leave out -h, which would change their status to 0.
    const interval_case cases[] = {
        // Each unit on both sides of the bound a warning draws.
        {{"-w", "10s", "-f", "20s", "-z", "10", "-h"}, 0, nullptr},
        {{"-w", "10s", "-f", "20s", "-z", "11", "-h"}, 0, delay_warning},
        {{"-w", "30m", "-h"}, 0, nullptr},
        {{"-w", "31m", "-h"}, 0, flush_warning},
        {{"-w", "1h", "-f", "2h", "-z", "3600s", "-h"}, 0, nullptr},
        {{"-w", "1h", "-f", "119m", "-h"}, 0, flush_warning},
        {{"-w", "86400", "-f", "2d", "-z", "1d", "-h"}, 0, nullptr},
        {{"-w", "86399", "-f", "2d", "-z", "1d", "-h"}, 0, delay_warning},
        {{"-w", "1w", "-f", "14d", "-z", "7d", "-h"}, 0, nullptr},
        {{"-w", "1w", "-f", "13d", "-h"}, 0, flush_warning},
        {{"-w", "1y", "-f", "730d", "-z", "365d", "-h"}, 0, nullptr},
        {{"-w", "1y", "-f", "729d", "-h"}, 0, flush_warning},
        {{"-w", "17y", "-f", "34y", "-z", "17y", "-h"}, 0, nullptr},  // within every bound
        // Zero, trailing text once read as its leading digits, a fraction,
        // an overflow and beyond each option's own bound.
        {{"-w", "0m"}, 2, "Invalid write interval: 0m"},
        {{"-w", "5min"}, 2, "Invalid write interval: 5min"},
        {{"-w", "1.5m"}, 2, "Invalid write interval: 1.5m"},
        {{"-w", "18446744073709551615m"}, 2, "Invalid write interval: 18446744073709551615m"},
        {{"-w", "69y"}, 2, "Invalid write interval: 69y"},
        {{"-z", "0s"}, 2, "Invalid write jitter: -z 0s"},
        {{"-z", "18y"}, 2, "Invalid write jitter: -z 18y"},
        {{"-f", "0h"}, 3, "Invalid flush interval: 0h"},
        {{"-f", "1x"}, 3, "Invalid flush interval: 1x"},
        {{"--write-timeout", "24h", "-h"}, 0, nullptr},
        {{"--write-timeout=1440m", "-h"}, 0, nullptr},
        {{"--write-timeout", "25h"}, 1, "Invalid write timeout: --write-timeout 25h"},
        {{"--write-timeout=1441m"}, 1, "Invalid write timeout: --write-timeout 1441m"},
        {{"--write-timeout", "0s"}, 1, "Invalid write timeout: --write-timeout 0s"},
        {{"--write-timeout", "5min"}, 1, "Invalid write timeout: --write-timeout 5min"},
    };
    for (const auto &tc : cases) {
        std::vector<std::string> argv{ZYLCACHED_PATH};
        argv.insert(argv.end(), tc.args.begin(), tc.args.end());
        std::string shown;
        // Many rows start with the same option, so the whole command line is shown on failure.
        for (const auto &a : tc.args) shown += a + " ";
        auto r = run(argv);
        EXPECT_EQ(r.status, tc.status) << shown << r.err;
        // Status 0 does not prove that a value was accepted, since -h gives 0 after a bad option
        // too. The output therefore must contain neither a warning nor a complaint.
        if (tc.output == nullptr) {
            EXPECT_EQ(r.err.find("WARNING"), std::string::npos) << shown << r.err;
            EXPECT_EQ(r.err.find("Invalid"), std::string::npos) << shown << r.err;
        } else {
            EXPECT_NE(r.err.find(tc.output), std::string::npos) << shown << r.err;
        }
    }
    EXPECT_FALSE(file_exists(path("x.sock")));
}

// Three levels are missing and all are made. The first journal file is there as soon as the daemon
// is up, before any value has arrived.
TEST_F(DaemonTest, MissingJournalDirectoryIsCreated) {
    std::string dir = path("deep/er/journal");
    ASSERT_TRUE(start_daemon({"-j", dir}));
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(journal_files(dir).size(), 1u);
    EXPECT_EQ(daemon_.stop(), 0);
}

// ---------------------------------------------------------------------------
// Pid file.

TEST_F(DaemonTest, PidFileWrittenAndRemoved) {
    // The daemon runs in the foreground, so the pid in the file is that of the process the test
    // started. The line feed is part of the format.
    ASSERT_TRUE(start_daemon());
    EXPECT_EQ(read_file(pid_file()), std::to_string(daemon_.pid()) + "\n");
    EXPECT_EQ(daemon_.stop(), 0);
    EXPECT_FALSE(file_exists(pid_file()));
}

TEST_F(DaemonTest, StalePidFileIsReused) {
    pid_t child = fork();
    // _exit leaves without running the exit handlers or flushing the buffers that the child has
    // inherited from the test program.
    if (child == 0) _exit(0);
    // An ended child keeps its pid until it has been waited for, and a check whether that process
    // exists would still find it. Without this call the pid file would not look stale.
    waitpid(child, nullptr, 0);  // a pid that no process has now
    write_file(pid_file(), std::to_string(child) + "\n");
    ASSERT_TRUE(start_daemon());
    EXPECT_EQ(read_file(pid_file()), std::to_string(daemon_.pid()) + "\n");
    EXPECT_NE(daemon_.log().find("zylcached: removed stale PID file (no zylcached on pid " +
                                 std::to_string(child) + ")\nzylcached: starting normally."),
              std::string::npos)
        << daemon_.log();
    EXPECT_EQ(daemon_.stop(), 0);
}

// The test's own pid serves as one that is certainly in use. The daemon must then give up with
// status 1 before it touches the pid file or opens its socket.
TEST_F(DaemonTest, RunningDaemonInPidFileStopsStartUp) {
    write_file(pid_file(), std::to_string(getpid()) + "\n");
    daemon_.start({"-g", "-p", pid_file(), "-l", "unix:" + sock()}, log_file());
    EXPECT_EQ(daemon_.wait_exit(), 1);
    EXPECT_NE(daemon_.log().find("FATAL: Another zylcached daemon is running?? (pid " +
                                 std::to_string(getpid()) + ")"),
              std::string::npos)
        << daemon_.log();
    // Not ours: left alone, and no socket was opened.
    EXPECT_EQ(read_file(pid_file()), std::to_string(getpid()) + "\n");
    EXPECT_FALSE(file_exists(sock()));

    // Contents that are not a number are no proof of a dead daemon, so this file is not treated as
    // stale: start-up fails and the file stays as it was.
    write_file(pid_file(), "garbage\n");
    daemon_.start({"-g", "-p", pid_file(), "-l", "unix:" + sock()}, log_file());
    EXPECT_EQ(daemon_.wait_exit(), 1);
    EXPECT_EQ(read_file(pid_file()), "garbage\n");
}

// Without -g the started process returns with status 0 and a child goes on as the daemon. That
// child is not managed by daemon_, so this test has to find its pid in the file and end it itself.
TEST_F(DaemonTest, BackgroundModeForksAndWritesTheChildPid) {
    auto r = run({ZYLCACHED_PATH, "-p", pid_file(), "-l", "unix:" + sock()});
    EXPECT_EQ(r.status, 0);
    std::string pid_text;
    ASSERT_TRUE(wait_for([&] {
        pid_text = read_file(pid_file());
        // The file may be seen while it is being written. Waiting for the line feed makes sure
        // that the number is complete before it is parsed.
        return !pid_text.empty() && pid_text.back() == '\n';
    }));
    pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    // kill treats 0 and negative numbers as process groups, so a wrong number must not get as far
    // as the call below.
    ASSERT_GT(pid, 0);
    line_client c;
    ASSERT_TRUE(wait_for([&] { return connect(c); }));
    EXPECT_EQ(c.status_line("QUEUE"), "0 in queue.");
    c.close();
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_TRUE(wait_for([&] { return !file_exists(pid_file()); }));
    // Signal 0 is not delivered; kill merely reports whether the process still exists. The wait
    // keeps the daemon from outliving the test's directory.
    EXPECT_TRUE(wait_for([&] { return ::kill(pid, 0) != 0; }));
}

// ---------------------------------------------------------------------------
// Signals, shutdown and the journal.

TEST_F(DaemonTest, SigtermClosesIdleConnectionsAndKeepsJournal) {
    std::string db = make_db("a.zyl");
    ASSERT_TRUE(start_daemon({"-j", journal()}));
    line_client c;
    ASSERT_TRUE(connect(c));
    EXPECT_EQ(c.status_line("UPDATE " + db + " 1000000100:1"), "0 errors, enqueued 1 value(s).");
    ::kill(daemon_.pid(), SIGTERM);
    // The client has sent nothing since its last reply and does not close. The daemon has to end
    // the connection itself rather than wait for the client.
    EXPECT_TRUE(c.closed_by_peer(5.0));
    EXPECT_EQ(daemon_.wait_exit(), 0);
    std::string log = daemon_.log();
    EXPECT_NE(log.find("caught SIGTERM"), std::string::npos);
    EXPECT_NE(log.find("expedited shutdown; journals will be used at next startup"),
              std::string::npos);
    EXPECT_NE(log.find("goodbye"), std::string::npos);
    EXPECT_FALSE(file_exists(sock()));
    EXPECT_FALSE(file_exists(pid_file()));
    // The journal has the command word in lower case although the client sent UPDATE. The pending
    // value is left to the next start, since SIGTERM with a journal writes nothing to the
    // database.
    EXPECT_EQ(journal_text(journal()), "update " + db + " 1000000100:1\n");
}

// A client that sends and never reads must not keep the daemon from ending.
TEST_F(DaemonTest, ShutdownWithAClientThatDoesNotRead) {
    ASSERT_TRUE(start_daemon());
    line_client c;
    ASSERT_TRUE(connect(c));
    int small = 4096;
    // A small receive buffer fills after a few replies. The daemon's own sends then block, which
    // is the state that the shutdown has to cope with.
    setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string help;
    // 2000 requests with a reply of twenty lines each, far more than the buffers between the two
    // processes are meant to take.
    for (int i = 0; i < 2000; ++i) help += "HELP BATCH\n";
    // Sent from a thread: the daemon stops reading once its replies back up.
    std::thread sender([&] { c.send(help); });
    ASSERT_TRUE(wait_for([&] { return daemon_.running(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(daemon_.stop(), 0) << daemon_.log();
    // Joined after the stop: the send in the thread may be blocked until the daemon's end of the
    // connection is gone.
    sender.join();
}

// -F asks for a flush at shutdown, and SIGUSR2 overrules it. The missing "clean shutdown" message,
// the journal and the untouched database each show this.
TEST_F(DaemonTest, Sigusr2KeepsJournalsEvenWithFlushAtShutdown) {
    std::string db = make_db("a.zyl");
    ASSERT_TRUE(start_daemon({"-j", journal(), "-F"}));
    line_client c;
    ASSERT_TRUE(connect(c));
    EXPECT_EQ(c.status_line("UPDATE " + db + " 1000000100:1"), "0 errors, enqueued 1 value(s).");
    EXPECT_EQ(daemon_.stop(SIGUSR2), 0);
    EXPECT_NE(daemon_.log().find("caught SIGUSR2"), std::string::npos);
    EXPECT_EQ(daemon_.log().find("clean shutdown"), std::string::npos);
    EXPECT_EQ(journal_text(journal()), "update " + db + " 1000000100:1\n");
    // 1000000000 is the last update time of a freshly made test database, so nothing was written
    // to the file.
    EXPECT_EQ(zyl_last_r(db.c_str()), 1000000000);

    // The next start replays them: the value is pending again.
    ASSERT_TRUE(start_daemon({"-j", journal()}));
    ASSERT_TRUE(connect(c));
    EXPECT_EQ(c.request("PENDING " + db),
              (std::vector<std::string>{"1 updates pending", "1000000100:1"}));
    EXPECT_NE(daemon_.log().find("Replayed 1 entries (0 failures)"), std::string::npos);
    auto stats = c.request("STATS");
    // No client has sent an UPDATE to this second daemon. The count comes from the replayed entry.
    EXPECT_EQ(stats[2], "UpdatesReceived: 1");
    EXPECT_EQ(daemon_.stop(), 0);
}

// SIGUSR1 writes the pending values although a journal is in use, where SIGTERM would leave them
// to the next start. The journals have no purpose after that and are removed.
TEST_F(DaemonTest, Sigusr1WritesEverythingAndRemovesJournals) {
    std::string a = make_db("a.zyl"), b = make_db("b.zyl");
    ASSERT_TRUE(start_daemon({"-j", journal()}));
    line_client c;
    ASSERT_TRUE(connect(c));
    EXPECT_EQ(c.status_line("UPDATE " + a + " 1000000100:1 1000000101:2"),
              "0 errors, enqueued 2 value(s).");
    EXPECT_EQ(c.status_line("UPDATE " + b + " 1000000200:1"), "0 errors, enqueued 1 value(s).");
    EXPECT_EQ(daemon_.stop(SIGUSR1), 0) << daemon_.log();
    std::string log = daemon_.log();
    EXPECT_NE(log.find("caught SIGUSR1"), std::string::npos);
    EXPECT_NE(log.find("clean shutdown; all ZYLs flushed"), std::string::npos);
    EXPECT_NE(log.find("removing journals"), std::string::npos);
    EXPECT_TRUE(journal_files(journal()).empty());
    EXPECT_EQ(zyl_last_r(a.c_str()), 1000000101);
    EXPECT_EQ(zyl_last_r(b.c_str()), 1000000200);
}

// Without a journal the pending values exist in memory alone, so an ordinary end has to write
// them. The last update time in the file shows that it did.
TEST_F(DaemonTest, WithoutJournalShutdownWritesEverything) {
    std::string a = make_db("a.zyl");
    ASSERT_TRUE(start_daemon());
    line_client c;
    ASSERT_TRUE(connect(c));
    EXPECT_EQ(c.status_line("UPDATE " + a + " 1000000100:1"), "0 errors, enqueued 1 value(s).");
    EXPECT_EQ(daemon_.stop(SIGINT), 0) << daemon_.log();
    EXPECT_NE(daemon_.log().find("caught SIGINT"), std::string::npos);
    EXPECT_EQ(zyl_last_r(a.c_str()), 1000000100);
}

// SIGUSR2 means an end without writing, with or without a journal. Without one the acknowledged
// value is lost, and the database still has its initial time.
TEST_F(DaemonTest, WithoutJournalSigusr2DropsPendingValues) {
    std::string a = make_db("a.zyl");
    ASSERT_TRUE(start_daemon());
    line_client c;
    ASSERT_TRUE(connect(c));
    EXPECT_EQ(c.status_line("UPDATE " + a + " 1000000100:1"), "0 errors, enqueued 1 value(s).");
    EXPECT_EQ(daemon_.stop(SIGUSR2), 0);
    EXPECT_EQ(zyl_last_r(a.c_str()), 1000000000);
}

// Every acknowledged value survives kill -9: it reached the journal file
// before its reply was sent.
TEST_F(DaemonTest, AcknowledgedValuesSurviveKill9) {
    std::vector<std::string> dbs;
    for (int i = 0; i < 5; ++i) dbs.push_back(make_db("f" + std::to_string(i) + ".zyl"));
    ASSERT_TRUE(start_daemon({"-j", journal()}));
    line_client c1, c2;
    ASSERT_TRUE(connect(c1));
    ASSERT_TRUE(connect(c2));
    // Pipelined plain requests on one connection, a batch on the other.
    std::string pipelined, batch = "BATCH\n";
    const int per_file = 40;
    for (int t = 1; t <= per_file; ++t) {
        // Four files share the pipelined connection and the fifth goes through the batch, with
        // times 1000000001 to 1000000040 for each file. The requests for different files
        // alternate, so their journal entries are mixed as well.
        for (int f = 0; f < 4; ++f) {
            pipelined += "UPDATE " + dbs[f] + " " + std::to_string(1000000000 + t) + ":" +
                         std::to_string(t) + "\n";
        }
        batch += "UPDATE " + dbs[4] + " " + std::to_string(1000000000 + t) + ":" +
                 std::to_string(t) + "\n";
    }
    batch += ".\n";
    ASSERT_TRUE(c1.send(pipelined));
    ASSERT_TRUE(c2.send(batch));
    // All 160 replies are read before the kill. A value counts as acknowledged once its reply has
    // arrived, and the test may demand no more than those back.
    for (int i = 0; i < 4 * per_file; ++i) {
        ASSERT_EQ(c1.read_reply(), std::vector<std::string>{"0 errors, enqueued 1 value(s)."});
    }
    EXPECT_EQ(c2.read_reply()[0], "0 Go ahead.  End with dot '.' on its own line.");
    // In a batch this line, sent after the dot, is what acknowledges the forty values.
    EXPECT_EQ(c2.read_reply(), std::vector<std::string>{"0 errors"});
    daemon_.kill_now();

    ASSERT_TRUE(start_daemon({"-j", journal()}));
    line_client c;
    ASSERT_TRUE(connect(c));
    for (const auto &db : dbs) {
        auto pending = c.request("PENDING " + db);
        // One heading and forty values. The first and the last are then compared, which together
        // with the count leaves no gap.
        ASSERT_EQ(pending.size(), static_cast<size_t>(per_file) + 1) << db;
        EXPECT_EQ(pending[1], "1000000001:1");
        EXPECT_EQ(pending[per_file], "1000000040:40");
    }
    // Replayed and written: the journal files are gone after a flushing stop.
    EXPECT_EQ(daemon_.stop(SIGUSR1), 0) << daemon_.log();
    for (const auto &db : dbs) EXPECT_EQ(zyl_last_r(db.c_str()), 1000000040) << db;
    EXPECT_TRUE(journal_files(journal()).empty());
}

TEST_F(DaemonTest, LongRequestLinesAreJournaledAndReplayedWhole) {
    std::string db = make_db("a.zyl");
    ASSERT_TRUE(start_daemon({"-j", journal()}));
    line_client c;
    ASSERT_TRUE(connect(c));
    std::string line = "UPDATE " + db;
    // Each field added below takes 13 bytes, a space and "1000000100:1". The loop adds one while
    // the line is shorter than 8179 bytes, so it ends at no more than 8191, the longest line that
    // is served. The journal entry has to hold all of it.
    int n = 0;
    while (line.size() + 12 < 8191) line += " " + std::to_string(1000000100 + n++) + ":1";
    ASSERT_GT(line.size(), 8000u);
    EXPECT_EQ(c.status_line(line), "0 errors, enqueued " + std::to_string(n) + " value(s).");
    daemon_.kill_now();
    ASSERT_TRUE(start_daemon({"-j", journal()}));
    ASSERT_TRUE(connect(c));
    auto pending = c.request("PENDING " + db);
    ASSERT_EQ(pending.size(), static_cast<size_t>(n) + 1);
    // The last value would be the first to go if the entry had been cut while writing or replaying
    // it.
    EXPECT_EQ(pending.back(), std::to_string(1000000100 + n - 1) + ":1");
    EXPECT_EQ(daemon_.stop(), 0);
}

// Regression: a NUL byte after the file name ended the journal entry there
// while the fields after it were split and acknowledged, so kill -9 lost
// them (found by fuzz/zylcached_request_fuzz).
TEST_F(DaemonTest, ANulByteInARequestNeverLosesAnAcknowledgedValue) {
    std::string db = make_db("a.zyl");
    ASSERT_TRUE(start_daemon({"-j", journal()}));
    line_client c;
    ASSERT_TRUE(connect(c));
    // The name as a client sends it, canonical and absolute, so the request
    // would be journaled as received.
    const std::string line = "UPDATE " + db + std::string(1, '\0') + "1000000100:1";
    const std::string reply = c.status_line(line);
    // The test accepts either reply, a refusal or an acknowledgement. What it demands is that the
    // state after the replay agrees with the one the client was given.
    const bool acknowledged = reply.rfind("0 ", 0) == 0;
    daemon_.kill_now();
    ASSERT_TRUE(start_daemon({"-j", journal()}));
    ASSERT_TRUE(connect(c));
    const auto pending = c.request("PENDING " + db);
    if (acknowledged) {
        EXPECT_EQ(pending, (std::vector<std::string>{"1 updates pending", "1000000100:1"}))
            << "acknowledged with '" << reply << "'";
    } else {
        // After a refusal nothing may be pending. That can show as no reply, as an error because
        // there is no entry, or as an entry without values.
        EXPECT_TRUE(pending.empty() || pending[0].rfind("-1 ", 0) == 0 ||
                    pending[0] == "0 updates pending")
            << "refused with '" << reply << "'";
    }
    EXPECT_EQ(daemon_.stop(), 0);
}

// Puts five journal files in place, each for one rule of the replay: two old names, a stamped file
// with a refused and a cut entry, one with wrong permissions and one with a wrong owner.
TEST_F(DaemonTest, JournalReplayChecksAndLayouts) {
    std::string db = make_db("a.zyl");
    ASSERT_EQ(mkdir(journal().c_str(), 0755), 0);
    // Older layout names are replayed first, in their order.
    write_file(journal() + "/zyl.journal.old", "update " + db + " 1000000100:1\n");
    write_file(journal() + "/zyl.journal", "update " + db + " 1000000200:2\nwrote " + db + "\n");
    // A cut last line is malformed, the others count; a refused entry fails.
    write_file(journal() + "/zyl.journal.1500000000.000001",
               "update " + db + " 1000000300:3\nupdate " + db + " 1000000250:9\nupdate " + db +
                   " 1000000400:4");
    // Group-writable: refused, kept until rotations delete it.
    std::string gw = journal() + "/zyl.journal.1500000000.000002";
    write_file(gw, "update " + db + " 1000000500:5\n");
    ASSERT_EQ(chmod(gw.c_str(), 0664), 0);
    std::string foreign = journal() + "/zyl.journal.1500000000.000003";
    write_file(foreign, "update " + db + " 1000000600:6\n");
    bool as_root = geteuid() == 0;
    // Only root can give a file away. Run by another user, the test leaves the file its own, and
    // it is then replayed like the rest.
    if (as_root) {
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    }

    // The modes are set explicitly because the umask may allow group writing, and these files
    // would then be refused like the one above. That one is left out of the list on purpose.
    for (const char *n : {"zyl.journal.old", "zyl.journal", "zyl.journal.1500000000.000001",
                          "zyl.journal.1500000000.000003"}) {
        ASSERT_EQ(chmod((journal() + "/" + n).c_str(), 0644), 0);
    }
    ASSERT_TRUE(start_daemon({"-j", journal()}));
    line_client c;
    ASSERT_TRUE(connect(c));
    // The "wrote" line dropped the values before it; the foreign file is
    // refused only when it can be given to another user.
    std::vector<std::string> expected{"1 updates pending", "1000000300:3"};
    if (!as_root) expected = {"2 updates pending", "1000000300:3", "1000000600:6"};
    EXPECT_EQ(c.request("PENDING " + db), expected);
    std::string log = daemon_.log();
    EXPECT_NE(log.find("replaying from journal: " + journal() + "/zyl.journal.0000"),
              std::string::npos)
        << log;
    // The two old names have been given numbers by the time they are read. The file ending in .old
    // has to come before the plain one, as its values are older.
    EXPECT_LT(log.find("zyl.journal.0000"), log.find("zyl.journal.0001")) << log;
    EXPECT_NE(log.find("Malformed journal entry at line 3"), std::string::npos) << log;
    EXPECT_NE(log.find("Replayed 1 entries (2 failures)"), std::string::npos) << log;
    EXPECT_NE(log.find("journal_replay: " + gw + " : " + std::strerror(EACCES) +
                       " (must not be user/group writable)"),
              std::string::npos)
        << log;
    if (as_root) {
        EXPECT_NE(log.find("journal_replay: " + foreign + " : " + std::strerror(EACCES) +
                           " (not owned by daemon user)"),
                  std::string::npos)
            << log;
    }
    // The files read are gone, their pending values restated in the new
    // file; the refused ones stay for the rotations.
    auto names = journal_files(journal());
    // Both refused names carry the stamp 1500000000, which is earlier than the one of the file
    // made by this start. In sorted order they come first and the new file is last.
    std::vector<std::string> kept{"zyl.journal.1500000000.000002"};
    if (as_root) kept.push_back("zyl.journal.1500000000.000003");
    ASSERT_EQ(names.size(), kept.size() + 1) << journal_text(journal());
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), names.begin())) << journal_text(journal());
    // The pending values are restated in a single line, even when they came from different files.
    EXPECT_EQ(read_file(journal() + "/" + names.back()),
              "update " + db + " 1000000300:3" + (as_root ? "" : " 1000000600:6") + "\n");
    EXPECT_EQ(daemon_.stop(SIGUSR2), 0);
}

// What each journal line leaves pending after a replay.  A finished write's
// line ("written FILE TIME", FILE escaped) drops the values up to TIME and
// no later one; the older "wrote FILE" (FILE verbatim) drops all of them,
// and the restatement that follows it in such journals comes back.
TEST_F(DaemonTest, JournalLinesReplayToTheirPendingValues) {
    const std::string a = make_db("a.zyl");
    const std::string spaced = make_db("s p.zyl");
    const std::string escaped = path("s\\ p.zyl");
    struct replay_case {
        const char *name;
        std::string journal;  // %a: a.zyl, %s: "s p.zyl" verbatim, %e: escaped
        std::string file;     // as PENDING names it
        std::vector<std::string> pending;
        const char *replayed;  // the log's count line
    };
    // In the first row the written line names 1000000101, so the values at 100 and 101 go and the
    // one at 102 stays. The last row has three ways to be malformed: no time, a word in its place,
    // and a field too many. Each counts as a failure and drops nothing, because dropping a value
    // that was not written would lose it.
    const replay_case cases[] = {
        {"written drops up to its time",
         "update %a 1000000100:1 1000000101:2 1000000102:3\nwritten %a 1000000101\n",
         a,
         {"1 updates pending", "1000000102:3"},
         "Replayed 2 entries (0 failures)"},
        {"values after the written line stay",
         "update %a 1000000100:1\nupdate %a 1000000101:2\nwritten %a 1000000100\n"
         "update %a 1000000102:3\n",
         a,
         {"2 updates pending", "1000000101:2", "1000000102:3"},
         "Replayed 4 entries (0 failures)"},
        {"written with an escaped name",
         "update %e 1000000100:1 1000000101:2\nwritten %e 1000000100\n",
         escaped,
         {"1 updates pending", "1000000101:2"},
         "Replayed 2 entries (0 failures)"},
        {"an older wrote line and its restatement",
         "update %a 1000000100:1 1000000101:2\nwrote %a\nupdate %a 1000000101:2\n",
         a,
         {"1 updates pending", "1000000101:2"},
         "Replayed 3 entries (0 failures)"},
        {"an older wrote line names the file verbatim",
         "update %e 1000000100:1\nwrote %s\n",
         escaped,
         {"0 updates pending"},
         "Replayed 2 entries (0 failures)"},
        {"malformed written lines drop nothing",
         "update %a 1000000100:1\nwritten %a\nwritten %a soon\nwritten %a 1000000100 7\n",
         a,
         {"1 updates pending", "1000000100:1"},
         "Replayed 1 entries (3 failures)"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        std::string text = tc.journal;
        for (auto [key, value] :
             {std::pair<std::string, std::string>{"%a", a}, {"%s", spaced}, {"%e", escaped}}) {
            for (size_t p; (p = text.find(key)) != std::string::npos;) text.replace(p, 2, value);
        }
        // Each row gets a directory of its own, numbered by its place in the table, so the
        // journals of one row are not replayed in the next.
        const std::string dir = journal() + "-" + std::to_string(&tc - cases);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        write_file(dir + "/zyl.journal.1500000000.000001", text);
        ASSERT_EQ(chmod((dir + "/zyl.journal.1500000000.000001").c_str(), 0644), 0);
        // Emptied before each start, so the count line looked for below cannot be that of an
        // earlier row.
        write_file(log_file(), "");
        ASSERT_TRUE(start_daemon({"-j", dir})) << daemon_.log();
        line_client c;
        ASSERT_TRUE(connect(c));
        EXPECT_EQ(c.request("PENDING " + tc.file), tc.pending);
        EXPECT_NE(daemon_.log().find(tc.replayed), std::string::npos) << daemon_.log();
        // SIGUSR2 ends the daemon without writing. The databases keep their last time 1000000000,
        // and the next rows can use the same times again.
        EXPECT_EQ(daemon_.stop(SIGUSR2), 0);
    }
}

// The files a start replays are deleted once their pending values are in
// the new journal file; one holding values of a database that could not
// be used (here: not there yet) is kept, so that a later start finds them.
TEST_F(DaemonTest, JournalWithValuesOfAMissingDatabaseIsKept) {
    const std::string a = make_db("a.zyl");
    const std::string late = path("late.zyl");
    ASSERT_EQ(mkdir(journal().c_str(), 0755), 0);
    const std::string kept = journal() + "/zyl.journal.1500000000.000001";
    // One file holds values for both databases. The unusable one decides for the whole file: it
    // stays, although the other value in it could be replayed.
    write_file(kept, "update " + late + " 1000000100:1\nupdate " + a + " 1000000100:2\n");
    ASSERT_EQ(chmod(kept.c_str(), 0644), 0);
    const std::string gone = journal() + "/zyl.journal.1500000000.000002";
    write_file(gone, "update " + a + " 1000000101:3\n");
    ASSERT_EQ(chmod(gone.c_str(), 0644), 0);

    ASSERT_TRUE(start_daemon({"-j", journal()})) << daemon_.log();
    line_client c;
    ASSERT_TRUE(connect(c));
    EXPECT_EQ(c.request("PENDING " + a),
              (std::vector<std::string>{"2 updates pending", "1000000100:2", "1000000101:3"}));
    EXPECT_TRUE(file_exists(kept));
    EXPECT_FALSE(file_exists(gone));
    EXPECT_EQ(daemon_.stop(), 0);

    // The database is made between the two runs, so the second start finds it and can take up the
    // value that the first could not.
    make_db("late.zyl");
    ASSERT_TRUE(start_daemon({"-j", journal()})) << daemon_.log();
    ASSERT_TRUE(connect(c));
    EXPECT_EQ(c.request("PENDING " + late),
              (std::vector<std::string>{"1 updates pending", "1000000100:1"}));
    // The value at 1000000100 is now in the kept file and in the restatement written by the first
    // start. It must be pending once, not twice.
    EXPECT_EQ(c.request("PENDING " + a),
              (std::vector<std::string>{"2 updates pending", "1000000100:2", "1000000101:3"}));
    // Each value in it has now found its database, so there is no longer a reason to keep the
    // file.
    EXPECT_FALSE(file_exists(kept));
    EXPECT_EQ(c.status_line("FLUSH " + late), "0 Successfully flushed " + late + ".");
    EXPECT_EQ(daemon_.stop(), 0);
    EXPECT_EQ(zyl_last_r(late.c_str()), 1000000100);
}

// Values that arrive while a writer writes the file are journaled before
// the writer's line for that write; a replay must not drop them with it.
TEST_F(DaemonTest, ValuesArrivingDuringAWriteSurviveReplay) {
    std::string db = make_db("a.zyl");
    ASSERT_TRUE(start_daemon({"-j", journal(), "-t", "1"}));
    line_client c;
    ASSERT_TRUE(connect(c));
    std::string many = "UPDATE " + db;
    // 300 values give the write something to do, so that the UPDATE from the other connection has
    // a chance to arrive while it is going on.
    for (int i = 1; i <= 300; ++i)
        many += " " + std::to_string(1000000000 + i) + ":" + std::to_string(i);
    EXPECT_EQ(c.status_line(many), "0 errors, enqueued 300 value(s).");
    // A second connection updates while the first one's FLUSH is written.
    line_client c2;
    // A second connection is needed because requests on one are served in order: an UPDATE sent
    // behind the FLUSH would wait for its reply.
    ASSERT_TRUE(connect(c2));
    ASSERT_TRUE(c.send("FLUSH " + db + "\n"));
    ASSERT_TRUE(c2.send("UPDATE " + db + " 1000000900:9\n"));
    EXPECT_EQ(c.read_reply()[0], "0 Successfully flushed " + db + ".");
    EXPECT_EQ(c2.read_reply()[0], "0 errors, enqueued 1 value(s).");
    daemon_.kill_now();
    ASSERT_TRUE(start_daemon({"-j", journal()}));
    ASSERT_TRUE(connect(c));
    EXPECT_EQ(c.status_line("FLUSH " + db), "0 Successfully flushed " + db + ".");
    // Whichever of the two requests was served first, the value at 1000000900 must reach the file.
    // The check after it makes sure that the replay did not bring back values already written,
    // which the database would refuse.
    EXPECT_EQ(zyl_last_r(db.c_str()), 1000000900);
    EXPECT_EQ(daemon_.log().find("failed with status"), std::string::npos) << daemon_.log();
    EXPECT_EQ(daemon_.stop(), 0);
}

TEST_F(DaemonTest, ForgetIsJournaled) {
    std::string spaced = make_db("a b.zyl");
    std::string other = make_db("c.zyl");
    // The escaped form is needed in the journal too. A forget entry with a bare space would not be
    // read back as this name, and the values would return.
    std::string esc = path("a\\ b.zyl");
    ASSERT_TRUE(start_daemon({"-j", journal()}));
    line_client c;
    ASSERT_TRUE(connect(c));
    EXPECT_EQ(c.status_line("UPDATE " + esc + " 1000000100:1"), "0 errors, enqueued 1 value(s).");
    EXPECT_EQ(c.status_line("UPDATE " + other + " 1000000100:1"), "0 errors, enqueued 1 value(s).");
    EXPECT_EQ(c.status_line("FORGET " + esc), "0 Gone!");
    // Killed rather than stopped, so that what the next daemon knows comes from the journal alone.
    daemon_.kill_now();
    ASSERT_TRUE(start_daemon({"-j", journal()}));
    ASSERT_TRUE(connect(c));
    EXPECT_EQ(c.status_line("PENDING " + esc), "-1 " + enoent_text());
    // The other file's value proves that the replay took place and that the forget entry touched
    // just the one name.
    EXPECT_EQ(c.status_line("PENDING " + other), "1 updates pending");
    EXPECT_EQ(daemon_.stop(), 0);
}

TEST_F(DaemonTest, JournalRotationDeletesOldFiles) {
    std::string db = make_db("a.zyl");
    // The journal is rotated at the flush interval, so -f 1 brings a rotation about once a second.
    ASSERT_TRUE(start_daemon({"-j", journal(), "-f", "1", "-w", "1"}));
    line_client c;
    ASSERT_TRUE(connect(c));
    auto first = journal_files(journal());
    ASSERT_EQ(first.size(), 1u);
    // Two rotations later the first file is gone.
    ASSERT_TRUE(wait_for([&] {
        auto stats = c.request("STATS");
        // Takes the number behind the space in "JournalRotate: 2". The size is tested first
        // because a short reply would make the index invalid.
        return stats.size() == 13 && std::stoul(stats[9].substr(stats[9].find(' ') + 1)) >= 2;
    }));
    ASSERT_TRUE(wait_for([&] {
        auto now = journal_files(journal());
        return std::find(now.begin(), now.end(), first[0]) == now.end();
    }));
    EXPECT_EQ(daemon_.stop(), 0);
}

// Regression: every start added a journal file and kept the ones it had
// replayed, so restarts piled them up.  Twenty restarts, each with new
// values, some written and some not, ended by SIGTERM, SIGUSR2 or kill -9.
TEST_F(DaemonTest, RestartsLeaveAtMostTwoJournalFiles) {
    std::string db = make_db("a.zyl");
    const std::vector<std::string> args{"-j", journal()};
    time_t t = 1000000000;
    for (int restart = 0; restart < 20; ++restart) {
        SCOPED_TRACE("restart " + std::to_string(restart));
        ASSERT_TRUE(start_daemon(args)) << daemon_.log();
        EXPECT_LE(journal_files(journal()).size(), 2u) << journal_text(journal());
        line_client c;
        ASSERT_TRUE(connect(c));
        for (int request = 0; request < 3; ++request) {
            // The time goes up by one second for each request over all restarts, and the value is
            // its distance from 1000000000. Twenty rounds of three requests give 60 values, and
            // each can be recomputed at the end.
            ++t;
            EXPECT_EQ(c.status_line("UPDATE " + db + " " + std::to_string(t) + ":" +
                                    std::to_string(t - 1000000000)),
                      "0 errors, enqueued 1 value(s).");
            // Flushes after the first, second or third request in turn, and not at all in every
            // fourth round. The way of ending below repeats every three rounds, so twelve rounds
            // go through all pairings of the two.
            if (restart % 4 == request) {
                EXPECT_EQ(c.status_line("FLUSH " + db), "0 Successfully flushed " + db + ".");
            }
        }
        EXPECT_LE(journal_files(journal()).size(), 2u) << journal_text(journal());
        if (restart % 3 == 0) {
            daemon_.kill_now();
        } else {
            EXPECT_EQ(daemon_.stop(restart % 3 == 1 ? SIGTERM : SIGUSR2), 0) << daemon_.log();
        }
        EXPECT_LE(journal_files(journal()).size(), 2u) << journal_text(journal());
    }
    ASSERT_TRUE(start_daemon(args)) << daemon_.log();
    EXPECT_LE(journal_files(journal()).size(), 2u) << journal_text(journal());
    line_client c;
    ASSERT_TRUE(connect(c));
    EXPECT_EQ(c.status_line("FLUSH " + db), "0 Successfully flushed " + db + ".");
    EXPECT_EQ(daemon_.stop(), 0);
    // The stored values are the real test of the restarts. 60 entries, each with the value
    // belonging to its time, mean that none was lost, although a third or so of the runs ended by
    // kill -9.
    auto values = stored_values(db, 1000000000, t);
    EXPECT_EQ(values.size(), static_cast<size_t>(t - 1000000000));
    for (time_t v = 1000000001; v <= t; ++v) {
        EXPECT_EQ(values[v], static_cast<double>(v - 1000000000)) << v;
    }
}

// Values that stay pending longer than two rotations keep their journal
// files: a rotation must not delete the only record of unwritten values.
TEST_F(DaemonTest, RotationKeepsFilesOfPendingValues) {
    std::string db = make_db("a.zyl");
    // The flush pass runs every second, but with -w 3600 the value is not due and stays pending.
    // The rotations therefore pass over a file that is still needed.
    ASSERT_TRUE(start_daemon({"-j", journal(), "-f", "1", "-w", "3600"}));
    line_client c;
    ASSERT_TRUE(connect(c));
    EXPECT_EQ(c.status_line("UPDATE " + db + " 1000000100:1"), "0 errors, enqueued 1 value(s).");
    ASSERT_TRUE(wait_for([&] {
        auto stats = c.request("STATS");
        // One rotation more than the two after which a file without pending values would be gone.
        return stats.size() == 13 && std::stoul(stats[9].substr(stats[9].find(' ') + 1)) >= 3;
    }));
    daemon_.kill_now();
    ASSERT_TRUE(start_daemon({"-j", journal()}));
    ASSERT_TRUE(connect(c));
    EXPECT_EQ(c.request("PENDING " + db),
              (std::vector<std::string>{"1 updates pending", "1000000100:1"}));
    // Once written, the files are let go at the following rotations.
    EXPECT_EQ(c.status_line("FLUSH " + db), "0 Successfully flushed " + db + ".");
    EXPECT_EQ(daemon_.stop(SIGUSR2), 0);
}

// ---------------------------------------------------------------------------
// Writers.

TEST_F(DaemonTest, FlushWritesTheValues) {
    std::string db = make_db("a.zyl");
    ASSERT_TRUE(start_daemon({"-j", journal()}));
    line_client c;
    ASSERT_TRUE(connect(c));
    EXPECT_EQ(c.status_line("UPDATE " + db + " 1000000100:1 1000000101:2"),
              "0 errors, enqueued 2 value(s).");
    EXPECT_EQ(c.status_line("FLUSH " + db), "0 Successfully flushed " + db + ".");
    EXPECT_EQ(zyl_last_r(db.c_str()), 1000000101);
    EXPECT_EQ(c.status_line("PENDING " + db), "0 updates pending");
    // Nothing is pending now, and the request still succeeds. It is counted as received but causes
    // no write, so UpdatesWritten stays at 1, while DataSetsWritten counts the two values of that
    // one write.
    EXPECT_EQ(c.status_line("FLUSH " + db), "0 Successfully flushed " + db + ".");
    auto stats = c.request("STATS");
    EXPECT_EQ(stats[3], "FlushesReceived: 2");
    EXPECT_EQ(stats[4], "UpdatesWritten: 1");
    EXPECT_EQ(stats[5], "DataSetsWritten: 2");

    // A value the file refuses is dropped: logged, not counted, journaled
    // as finished anyway, and the FLUSH that waited for it hears why.
    EXPECT_EQ(c.status_line("FORGET " + db), "0 Gone!");
    EXPECT_EQ(c.status_line("UPDATE " + db + " 1000000050:1"), "0 errors, enqueued 1 value(s).");
    EXPECT_EQ(c.status_line("FLUSH " + db),
              "-1 " + db +
                  ": illegal attempt to update using time 1000000050 when last update time is "
                  "1000000101 (minimum one second step)");
    EXPECT_TRUE(wait_log("queue_thread_main: zyl_update_r (" + db + ") failed with status -1."));
    stats = c.request("STATS");
    EXPECT_EQ(stats[4], "UpdatesWritten: 1");
    EXPECT_EQ(daemon_.stop(), 0);
    // Each write, refused or not, left its line with the last time it finished.
    std::string text = journal_text(journal());
    // The whole journal is compared. The second FLUSH left no line, as it wrote nothing, and the
    // refused value has a written line like the good ones; without it each replay would bring the
    // value back and fail again.
    EXPECT_EQ(text, "update " + db + " 1000000100:1 1000000101:2\nwritten " + db +
                        " 1000000101\nforget " + db + "\nupdate " + db + " 1000000050:1\nwritten " +
                        db + " 1000000050\n");
}

// No FLUSH is sent here. The value has to reach the file through the intervals alone, which are a
// second or two, well within the ten seconds allowed.
TEST_F(DaemonTest, DueEntriesAreQueuedAndWritten) {
    std::string db = make_db("a.zyl");
    ASSERT_TRUE(start_daemon({"-w", "1", "-f", "2"}));
    line_client c;
    ASSERT_TRUE(connect(c));
    EXPECT_EQ(c.status_line("UPDATE " + db + " 1000000100:1"), "0 errors, enqueued 1 value(s).");
    // Once -w has passed, the next update queues it, or the flush pass does.
    ASSERT_TRUE(wait_for([&] { return zyl_last_r(db.c_str()) == 1000000100; }, 10.0));
    EXPECT_EQ(daemon_.stop(), 0);
}

TEST_F(DaemonTest, FlushallQueuesEverything) {
    std::vector<std::string> dbs;
    for (int i = 0; i < 20; ++i) dbs.push_back(make_db("f" + std::to_string(i) + ".zyl"));
    ASSERT_TRUE(start_daemon({"-t", "2"}));
    line_client c;
    ASSERT_TRUE(connect(c));
    for (const auto &db : dbs) {
        EXPECT_EQ(c.status_line("UPDATE " + db + " 1000000100:1"),
                  "0 errors, enqueued 1 value(s).");
    }
    EXPECT_EQ(c.status_line("FLUSHALL"), "0 Started flush.");
    ASSERT_TRUE(wait_for([&] {
        auto stats = c.request("STATS");
        // Both conditions are needed to know that the writers are done: all twenty values counted
        // as written and nothing left in the queue.
        return stats.size() == 13 && stats[5] == "DataSetsWritten: 20" &&
               stats[1] == "QueueLength: 0";
    }));
    for (const auto &db : dbs) EXPECT_EQ(zyl_last_r(db.c_str()), 1000000100) << db;
    EXPECT_EQ(daemon_.stop(), 0);
}

// One writer per file: flushes of a file that is being written wait for
// the next hand-over instead of starting a second writer on it.
TEST_F(DaemonTest, OneWriterPerFile) {
    std::string db = make_db("a.zyl");
    ASSERT_TRUE(start_daemon({"-t", "4"}));
    std::atomic<bool> done{false};
    const int values = 400;
    std::thread updater([&] {
        line_client c;
        if (!connect(c)) return;
        for (int i = 1; i <= values; ++i) {
            c.send("UPDATE " + db + " " + std::to_string(1000000000 + i) + ":" + std::to_string(i) +
                   "\n");
            c.read_reply();
            // The updating connection also flushes now and then, and so waits for a write in the
            // middle of its own updates.
            if (i % 20 == 0) c.request("FLUSH " + db);
        }
        // Set after the last update. The flushing threads watch it and stop, which has to happen
        // before they can be joined.
        done = true;
    });
    std::vector<std::thread> flushers;
    for (int k = 0; k < 3; ++k) {
        flushers.emplace_back([&] {
            line_client c;
            if (!connect(c)) return;
            while (!done) c.request("FLUSH " + db);
        });
    }
    updater.join();
    for (auto &t : flushers) t.join();
    line_client c;
    ASSERT_TRUE(connect(c));
    EXPECT_EQ(c.status_line("FLUSH " + db), "0 Successfully flushed " + db + ".");
    EXPECT_EQ(zyl_last_r(db.c_str()), 1000000000 + values);
    auto stats = c.request("STATS");
    // Exactly 400: fewer would mean a lost value and more one that was written twice.
    EXPECT_EQ(stats[5], "DataSetsWritten: " + std::to_string(values));
    EXPECT_EQ(daemon_.log().find("failed with status"), std::string::npos) << daemon_.log();
    EXPECT_EQ(daemon_.stop(), 0);
}

// Writes run in one child per writer thread.  A child must not keep the
// daemon's descriptors: a client connection it held open would never see
// its end when the daemon closes it.
TEST_F(DaemonTest, WriteProcessesHoldOnlyTheirPipes) {
    std::string db = make_db("a.zyl");
    ASSERT_TRUE(start_daemon({"-j", journal(), "-t", "3"}));
    line_client c;
    ASSERT_TRUE(connect(c));  // a connection open before the write
    EXPECT_EQ(c.status_line("UPDATE " + db + " 1000000100:1"), "0 errors, enqueued 1 value(s).");
    EXPECT_EQ(c.status_line("FLUSH " + db), "0 Successfully flushed " + db + ".");
    EXPECT_EQ(zyl_last_r(db.c_str()), 1000000100);
    auto children = live_children(daemon_.pid());
    // Three writer threads, three children. The number is the same after a write as before it, so
    // a child is kept for further jobs and not started for each.
    ASSERT_EQ(children.size(), 3u);
    // Each names itself once it runs (after the exec).
    for (pid_t pid : children) {
        EXPECT_TRUE(wait_for([&] {
            return read_file("/proc/" + std::to_string(pid) + "/comm") == "zylcached-write\n";
        }));
    }
    for (pid_t pid : children) {
        std::string proc = "/proc/" + std::to_string(pid);
        EXPECT_EQ(read_file(proc + "/comm"), "zylcached-write\n");
        // Its request and answer pipes are 0 and 1; 2 is the daemon's
        // standard error; nothing else.
        std::set<std::string> kinds;
        int beyond_stdio = 0;
        for (auto &fd : list_dir(proc + "/fd")) {
            // The names in the fd directory are the descriptor numbers. Anything above 2 would be
            // a descriptor taken over from the daemon, such as its listening socket, the journal
            // or the client's connection.
            if (std::stoi(fd) > 2) ++beyond_stdio;
            if (std::stoi(fd) > 1) continue;
            char target[256] = {};
            ssize_t n = readlink((proc + "/fd/" + fd).c_str(), target, sizeof target - 1);
            // The link of a pipe reads "pipe:" and a number in brackets, and the first five
            // characters are enough to tell the kind. readlink adds no terminating zero, so the
            // length comes from its result. Descriptors 0 and 1 both enter the set, and a set with
            // the single element "pipe:" means that both are pipes.
            kinds.insert(std::string(target, n > 0 ? static_cast<size_t>(n) : 0).substr(0, 5));
        }
        EXPECT_EQ(beyond_stdio, 0) << pid;
        EXPECT_EQ(kinds, std::set<std::string>{"pipe:"}) << pid;
    }
    EXPECT_EQ(daemon_.stop(), 0);
    // Every child was reaped and ended with the daemon.
    for (pid_t pid : children) EXPECT_NE(::kill(pid, 0), 0) << pid;
}

// A write process that dies is replaced: jobs it had not begun are still
// written, and later writes go to the new one.
TEST_F(DaemonTest, ADeadWriteProcessIsReplaced) {
    std::string a = make_db("a.zyl"), b = make_db("b.zyl");
    ASSERT_TRUE(start_daemon({"-t", "1"}));
    std::vector<pid_t> before;
    ASSERT_TRUE(wait_for([&] {
        before = live_children(daemon_.pid());
        return before.size() == 1;
    }));
    ASSERT_EQ(::kill(before[0], SIGKILL), 0);
    // Waiting until the child is gone makes sure that the next job meets a dead process, instead
    // of being finished by it just before the end.
    ASSERT_TRUE(wait_for([&] { return live_children(daemon_.pid()).empty(); }));

    line_client c;
    ASSERT_TRUE(connect(c));
    EXPECT_EQ(c.status_line("UPDATE " + a + " 1000000100:1"), "0 errors, enqueued 1 value(s).");
    EXPECT_EQ(c.status_line("FLUSH " + a), "0 Successfully flushed " + a + ".");
    EXPECT_EQ(zyl_last_r(a.c_str()), 1000000100);
    EXPECT_TRUE(wait_log("write process was killed by signal 9; starting another"));
    std::vector<pid_t> after;
    ASSERT_TRUE(wait_for([&] {
        after = live_children(daemon_.pid());
        return after.size() == 1;
    }));
    // A different pid shows that a new process was started and that the thread did not go on
    // without one.
    EXPECT_NE(after[0], before[0]);

    EXPECT_EQ(c.status_line("UPDATE " + b + " 1000000200:2"), "0 errors, enqueued 1 value(s).");
    EXPECT_EQ(c.status_line("FLUSH " + b), "0 Successfully flushed " + b + ".");
    EXPECT_EQ(zyl_last_r(b.c_str()), 1000000200);
    auto stats = c.request("STATS");
    // Two writes for two files. The job that met the dead process was sent again, but counts once.
    EXPECT_EQ(stats[4], "UpdatesWritten: 2");
    EXPECT_EQ(daemon_.log().find("failed with status"), std::string::npos) << daemon_.log();
    EXPECT_EQ(daemon_.stop(), 0);
}

// Regression: a write process whose answers filled their pipe (failed
// writes of files with long names, so long messages) while its writer
// thread was still sending it requests waited for the thread, and the
// thread for it.
TEST_F(DaemonTest, LongAnswersAndRequestsDoNotStallTheWriter) {
    std::string rel = "a";
    // Each level adds a slash and 250 characters, so the relative name has 1 + 15 * 251 = 3766.
    // The single names stay below the 255 and the whole path below the 4096 characters that Linux
    // allows.
    for (int level = 0; level < 15; ++level) rel += "/" + std::string(250, 'd');
    ASSERT_EQ(zyl_mkdir_p(path(rel).c_str(), 0777), 0);
    std::vector<std::string> failing;
    // 63 names of over 3766 characters come to more than 237,000, while a Linux pipe holds 65,536
    // bytes by default. Numbers from 100 on have the same width, so the files sort in the order
    // they were made.
    for (int i = 0; i < 63; ++i) {
        failing.push_back(make_db(rel + "/f" + std::to_string(100 + i) + ".zyl"));
    }
    std::string last = make_db("zz.zyl");  // the last of the first batch, in key order
    ASSERT_TRUE(start_daemon({"-t", "1"}));
    line_client c;
    ASSERT_TRUE(connect(c));
    std::string req = "BATCH\n";
    for (const auto &f : failing)
        req += "UPDATE " + f + " 999999999:1\n";  // before the last update
    req += "UPDATE " + last + " 1000000100:1\n.\n";
    ASSERT_TRUE(c.send(req));
    EXPECT_EQ(c.read_reply()[0], "0 Go ahead.  End with dot '.' on its own line.");
    EXPECT_EQ(c.read_reply(), std::vector<std::string>{"0 errors"});
    EXPECT_EQ(c.status_line("FLUSHALL"), "0 Started flush.");
    // This file comes after the 63 failing ones, so its value is written only if the writer got
    // through all of them. The long limit leaves time for a slow machine, and a stall would still
    // run into it.
    EXPECT_TRUE(wait_for([&] { return zyl_last_r(last.c_str()) == 1000000100; }, 20.0))
        << daemon_.log().substr(0, 2000);
    // The last failure is in the log as well, so the answers were read to the end and not dropped
    // to avoid the stall.
    EXPECT_TRUE(wait_log("zyl_update_r (" + failing.back() + ") failed with status -1."));
    EXPECT_EQ(daemon_.stop(), 0);
}

TEST_F(DaemonTest, ConcurrentClientsOnManyFiles) {
    const int clients = 6, files_per_client = 8, rounds = 25;
    std::vector<std::vector<std::string>> dbs(clients);
    for (int k = 0; k < clients; ++k) {
        for (int f = 0; f < files_per_client; ++f) {
            dbs[k].push_back(make_db("c" + std::to_string(k) + "_" + std::to_string(f) + ".zyl"));
        }
    }
    // The short intervals make entries due while the clients are still sending, so timers, flushes
    // and updates all compete for the same files.
    ASSERT_TRUE(start_daemon({"-j", journal(), "-w", "1", "-f", "2", "-z", "1"}));
    // The threads count their failures, and the main thread checks the sum after joining them.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < clients; ++k) {
        // k is captured by value because the loop changes it while the threads already run. The
        // rest is shared by reference and outlives them, as they are joined in this function.
        threads.emplace_back([&, k] {
            line_client c;
            if (!connect(c)) {
                ++failures;
                return;
            }
            for (int r = 1; r <= rounds; ++r) {
                // Clients with an even number use batches and the others plain requests, so both
                // ways into the cache are in use at once. The replies below are read to match: two
                // for a batch, eight single ones otherwise.
                std::string req = (k % 2 == 0) ? "BATCH\n" : "";
                for (const auto &db : dbs[k]) {
                    req += "UPDATE " + db + " " + std::to_string(1000000000 + r) + ":" +
                           std::to_string(r) + "\n";
                }
                if (k % 2 == 0) req += ".\n";
                c.send(req);
                if (k % 2 == 0) {
                    if (c.read_reply()[0].rfind("0 Go ahead", 0) != 0) ++failures;
                    if (c.read_reply() != std::vector<std::string>{"0 errors"}) ++failures;
                } else {
                    for (size_t i = 0; i < dbs[k].size(); ++i) {
                        if (c.read_reply() !=
                            std::vector<std::string>{"0 errors, enqueued 1 value(s)."})
                            ++failures;
                    }
                }
                if (r % 10 == 0) c.request("FLUSH " + dbs[k][0]);
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    line_client c;
    ASSERT_TRUE(connect(c));
    EXPECT_EQ(c.status_line("FLUSHALL"), "0 Started flush.");
    // 6 clients, 8 files each and 25 rounds make 1200 values. FLUSHALL returns before the writing
    // is done, so the count is polled until it is reached.
    ASSERT_TRUE(wait_for([&] {
        auto stats = c.request("STATS");
        return stats.size() == 13 &&
               stats[5] ==
                   "DataSetsWritten: " + std::to_string(clients * files_per_client * rounds);
    })) << daemon_.log();
    for (const auto &group : dbs) {
        for (const auto &db : group) EXPECT_EQ(zyl_last_r(db.c_str()), 1000000000 + rounds) << db;
    }
    EXPECT_EQ(daemon_.stop(), 0) << daemon_.log();
}

// A FLUSH still waiting when the writers stop is answered, so shutdown
// always completes.
TEST_F(DaemonTest, FlushWaitingAtShutdownIsAnswered) {
    std::string big = make_db("a.zyl"), small = make_db("b.zyl");
    ASSERT_TRUE(start_daemon({"-j", journal(), "-t", "1"}));
    line_client c, f;
    ASSERT_TRUE(connect(c));
    ASSERT_TRUE(connect(f));
    std::string req = "BATCH\n";
    // 50 lines of 400 values give the big file 20,000, enough to keep the single writer busy for a
    // while. A line has up to 17 bytes for a value, 6800 in all, and so stays under the line
    // limit.
    for (int chunk = 0; chunk < 50; ++chunk) {
        std::string line = "UPDATE " + big;
        for (int i = 1; i <= 400; ++i) {
            // Numbers the values through all chunks: the second chunk starts at 401, right after
            // the 400 that ended the first, so the times keep rising.
            int t = chunk * 400 + i;
            line += " " + std::to_string(1000000000 + t) + ":" + std::to_string(t);
        }
        req += line + "\n";
    }
    req += "UPDATE " + small + " 1000000100:1\n.\n";
    ASSERT_TRUE(c.send(req));
    EXPECT_EQ(c.read_reply()[0], "0 Go ahead.  End with dot '.' on its own line.");
    EXPECT_EQ(c.read_reply(), std::vector<std::string>{"0 errors"});
    // The only writer takes the big file first (key order), then SIGUSR2
    // stops the writers while the small file's FLUSH still waits.
    EXPECT_EQ(c.status_line("FLUSHALL"), "0 Started flush.");
    // Sent on its own connection, since its reply may be long in coming. The other connection
    // stays free to ask for the statistics in the meantime.
    ASSERT_TRUE(f.send("FLUSH " + small + "\n"));
    // Signalled once the FLUSH is in the daemon's hands.
    ASSERT_TRUE(wait_for([&] { return c.request("STATS")[3] == "FlushesReceived: 1"; }));
    ::kill(daemon_.pid(), SIGUSR2);
    std::string reply;
    ASSERT_TRUE(f.read_line(reply));
    // Which reply comes depends on how far the writer got before the signal, so both are right.
    // What must not happen is that the client gets none, or that the daemon waits for the FLUSH
    // and does not end.
    EXPECT_TRUE(reply == "0 Successfully flushed " + small + "." ||
                reply == "-1 Not flushed, zylcached is shutting down: " + small + ".")
        << reply;
    EXPECT_EQ(daemon_.wait_exit(), 0) << daemon_.log();
}

// ---------------------------------------------------------------------------
// Help and invalid options: the usage text once, whatever asked for it.

size_t count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

struct usage_case {
    std::vector<std::string> args;
    int status;
    const char *named;  // expected on standard error, or nullptr
};

// An invalid option decides the status even when -h is present. Scanning does not stop at the
// first bad one either: with -xy the second letter is named as well, and the usage text still
// appears once, after everything has been read.
TEST_F(DaemonTest, UsageIsPrintedOnceWithItsStatus) {
    const usage_case cases[] = {
        {{"--help"}, 0, nullptr},
        {{"-h"}, 0, nullptr},
        {{"-h", "--help"}, 0, nullptr},
        {{"-w", "600", "--help"}, 0, nullptr},
        {{"-x"}, 1, "invalid option -- 'x'"},
        {{"-xy"}, 1, "invalid option -- 'y'"},
        {{"-x", "-y", "-?"}, 1, "invalid option -- 'x'"},
        {{"-h", "-x"}, 1, "invalid option -- 'x'"},
        {{"--bogus"}, 1, "zylcached: unknown option '--bogus'"},
        {{"--help=me"}, 1, "zylcached: unknown option '--help=me'"},
        {{"-l"}, 1, "option requires an argument -- 'l'"},
    };
    for (const auto &tc : cases) {
        std::vector<std::string> argv{ZYLCACHED_PATH};
        argv.insert(argv.end(), tc.args.begin(), tc.args.end());
        auto r = run(argv);
        EXPECT_EQ(r.status, tc.status) << tc.args[0] << " " << r.err;
        EXPECT_EQ(count_of(r.out + r.err, "Usage: zylcached [options]"), 1u)
            << tc.args[0] << ": " << r.out << r.err;
        // The last line of the usage text is looked for in standard output alone, so the text has
        // to go there for errors as well as for -h.
        EXPECT_EQ(count_of(r.out, "to the zylcached(1) manual page.\n"), 1u) << tc.args[0];
        if (tc.named != nullptr) {
            EXPECT_NE(r.err.find(tc.named), std::string::npos) << tc.args[0] << ": " << r.err;
        }
    }
}

// The version word may follow other options. The output is compared as a whole, so nothing may be
// printed beside the version, and no daemon is started.
TEST_F(DaemonTest, VersionWordsPrintTheVersionAndSucceed) {
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"-V"}, {"--version"}, {"-g", "-V"}, {"-w", "600", "--version"}}) {
        std::vector<std::string> argv{ZYLCACHED_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto r = run(argv);
        EXPECT_EQ(r.status, 0) << args.back() << " " << r.err;
        EXPECT_EQ(r.out, "ZYLCacheD 1.4.4\n") << args.back();
        EXPECT_EQ(r.err, "");
    }
}

// The arguments of the scanner's own options are theirs, whatever they look
// like: only words in option position are read as long options.
TEST_F(DaemonTest, OptionArgumentsThatLookLikeLongOptionsStayArguments) {
    // -s needs an argument and takes the next word, so "--help" is looked up as a group name.
    // Status 5 is that of an unknown group; reading the word as an option would give 0 and the
    // usage text.
    auto r = run({ZYLCACHED_PATH, "-s", "--help"});
    EXPECT_EQ(r.status, 5) << r.out << r.err;
    EXPECT_NE(r.err.find("read_options: couldn't map \"--help\" to a group, Sorry"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("Usage: zylcached"), std::string::npos) << r.out;
    // In the cluster -Bs the last letter is the one that takes an argument, so the next word
    // belongs to it here too. A check for a separate -s alone would miss this form.
    r = run({ZYLCACHED_PATH, "-Bs", "--bogus"});
    EXPECT_EQ(r.status, 5) << r.out << r.err;
    EXPECT_NE(r.err.find("couldn't map \"--bogus\""), std::string::npos) << r.err;
}

}  // namespace
}  // namespace zyl::test
