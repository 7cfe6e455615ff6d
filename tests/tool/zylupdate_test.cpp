// The zylupdate program as a user runs it: silent success, the banner,
// usage and message with exit status 1 on every failure (also on every
// damaged header, where a signal would show), times past the file's limit
// refused, a second writer refused while another process holds the
// file's lock, and --sync leaving the file on the disk before exit 0.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <vector>

#include "core/sys.h"
#include "support/power_cut.h"
#include "support/test_util.h"
#include "update/update_fixture.h"
#include "zyl.h"

namespace {

using zyl::test::at;
using zyl::test::create_db;
using zyl::test::db_view;
using zyl::test::read_file;
using zyl::test::run;

constexpr time_t T = zyl::test::aligned_start;

const std::string usage =
    "ZYLtool 1.4.4  Copyright by the zyl authors\n\n"
    "Usage: zylupdate filename\n"
    "\t\t\t[--template|-t ds-name:ds-name:...]\n"
    "\t\t\ttime|N:value[:value...]\n\n"
    "\t\t\tat-time@value[:value...]\n\n"
    "\t\t\t[ time:value[:value...] ..]\n\n";

class ZylupdateTest : public zyl::test::temp_dir_test {
protected:
    std::string make() {
        std::string p = path("db.zyl");
        create_db(p, 300, T, {"DS:a:GAUGE:600:U:U", "DS:b:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10"});
        return p;
    }
};

TEST_F(ZylupdateTest, SuccessIsSilent) {
    std::string p = make();
    auto r = run({ZYLUPDATE_PATH, p, at(T + 300, "1:2"), at(T + 600, "3:4")}, "",
                 {"ZYLCACHED_ADDRESS="});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    r = run({ZYLUPDATE_PATH, p, "--template", "b:a", at(T + 900, "5:6")}, "",
            {"ZYLCACHED_ADDRESS="});
    EXPECT_EQ(r.status, 0) << r.out;
    // A negative (relative) time needs "--" so it is not read as an option.
    r = run({ZYLUPDATE_PATH, p, "--", "-1:7:8"}, "", {"ZYLCACHED_ADDRESS="});
    EXPECT_EQ(r.status, 0) << r.out;
    db_view v(p);
    EXPECT_STREQ(v.pdp(0).last_ds, "7");
}

TEST_F(ZylupdateTest, FailuresPrintUsageAndMessage) {
    std::string p = make();
    // A FIFO is refused at once: opened the plain way, it would wait for a
    // writer forever (the guard below ends such a run).
    const std::string fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "Not enough arguments"},
        {{p}, "Not enough arguments"},
        {{"-x", p, "N:1:2"}, "unknown option '-x'"},
        {{p, "N:1"}, p + ": expected 2 data source readings (got 1) from N"},
        {{p, "-t", "zz", "N:1"}, "unknown DS name 'zz'"},
        {{path("none.zyl"), "N:1:2"},
         "opening '" + path("none.zyl") + "': No such file or directory"},
        {{fifo, "N:1:2"}, "'" + fifo + "' is not a regular file"},
    };
    for (auto &c : cases) {
        std::vector<std::string> argv = {"/usr/bin/timeout", "-s", "KILL", "60", ZYLUPDATE_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = run(argv, "", {"ZYLCACHED_ADDRESS="});
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_EQ(r.out, usage + "ERROR: " + c.message + "\n");
    }
}

TEST_F(ZylupdateTest, DaemonAddressIsUsed) {
    std::string p = make();
    const std::string good = read_file(p);
    auto r =
        run({ZYLUPDATE_PATH, p, "N:1:2"}, "", {"ZYLCACHED_ADDRESS=unix:" + path("no-daemon.sock")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("ERROR: Unable to connect to zylcached: "), std::string::npos) << r.out;
    EXPECT_TRUE(read_file(p) == good);
}

// Two processes updating one file at once: the second fails at once and
// the file stays as the first left it.
TEST_F(ZylupdateTest, SecondWriterIsRefused) {
    std::string p = make();
    ASSERT_EQ(zyl::test::update_db(p, {at(T + 300, "1:2")}), 0);
    const std::string good = read_file(p);
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        close(release[1]);
        int fd = open(p.c_str(), O_RDWR | O_CLOEXEC);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        char c = fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        (void)!read(release[0], &c, 1);
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    auto r = run({ZYLUPDATE_PATH, p, at(T + 600, "3:4")}, "", {"ZYLCACHED_ADDRESS="});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, usage + "ERROR: could not lock ZYL\n");
    EXPECT_TRUE(read_file(p) == good);
    close(release[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    close(ready[0]);
    r = run({ZYLUPDATE_PATH, p, at(T + 600, "3:4")}, "", {"ZYLCACHED_ADDRESS="});
    EXPECT_EQ(r.status, 0) << r.out;
}

// Every damaged header of test_util's table: status 1 and the header
// check's message, never a signal, and the file as it was.
class ZylupdateDamagedTest : public zyl::test::temp_dir_test,
                             public ::testing::WithParamInterface<size_t> {};

TEST_P(ZylupdateDamagedTest, IsRefusedWithoutACrash) {
    const zyl::test::header_damage &c = zyl::test::header_damages()[GetParam()];
    const std::string p = path("db.zyl");
    ASSERT_TRUE(zyl::test::make_damaged(p, c)) << c.what;
    const std::string before = read_file(p);
    const std::string reading = c.holt_winters ? "N:1" : "N:1:2";
    for (const std::string &r_text : {reading, std::string("1700000300") + reading.substr(1)}) {
        auto r = run({ZYLUPDATE_PATH, p, r_text}, "", {"ZYLCACHED_ADDRESS="});
        EXPECT_EQ(r.status, 1) << c.what << ": " << r.err;
        EXPECT_EQ(r.out, usage + "ERROR: '" + p + "' is damaged: " + c.message + "\n") << c.what;
        EXPECT_EQ(r.err, "") << c.what;
    }
    EXPECT_TRUE(read_file(p) == before) << c.what;
}

INSTANTIATE_TEST_SUITE_P(HeaderCheck, ZylupdateDamagedTest,
                         ::testing::Range<size_t>(0, zyl::test::header_damages().size()),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                             std::string name = zyl::test::header_damages()[info.param].what;
                             for (char &ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

// A time the file could not hold is refused before it reaches the header.
TEST_F(ZylupdateTest, ATimePastTheFilesLimitIsRefused) {
    std::string p = make();
    const std::string good = read_file(p);
    auto r = run({ZYLUPDATE_PATH, p, "2305843009213693952:1:2"}, "", {"ZYLCACHED_ADDRESS="});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              usage + "ERROR: " + p +
                  ": illegal attempt to update using time 2305843009213693952: times must be below "
                  "2305843009213693952\n");
    EXPECT_TRUE(read_file(p) == good);
    r = run({ZYLUPDATE_PATH, p, "2305843009213692928:1:2"}, "", {"ZYLCACHED_ADDRESS="});
    EXPECT_EQ(r.status, 0) << r.out;
    r = run({ZYLTOOL_PATH, "last", p}, "", {"ZYLCACHED_ADDRESS="});
    EXPECT_EQ(r.out, "2305843009213692928\n") << r.err;
}

// --sync: what the update changed is covered by a completed sync before
// the program ends, so that a power cut right after exit 0 keeps it.  The
// programs run with the system-call recording; a cut that keeps nothing but
// what syncs covered must leave the file as the program did with --sync,
// and as it was before without.  The daemon is no way round it.
TEST_F(ZylupdateTest, SyncMakesTheFileDurableBeforeExit) {
    const std::string root = path("data");
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    const std::string p = root + "/db.zyl";
    struct program_case {
        const char *name;
        std::vector<std::string> argv;  // the file name and readings follow
        std::string input;              // standard input, for "-"
    };
    const program_case cases[] = {
        {"zylupdate", {ZYLUPDATE_PATH}, ""},
        {"zyltool update", {ZYLTOOL_PATH, "update"}, ""},
        {"zylupdate from standard input", {ZYLUPDATE_PATH}, "-"},
    };
    for (const auto &c : cases) {
        for (bool sync : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (sync ? " --sync" : ""));
            ::unlink(p.c_str());
            create_db(p, 300, T,
                      {"DS:a:GAUGE:600:U:U", "DS:b:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10"});
            const zyl::test::dir_state before = zyl::test::snapshot_dir(root);
            const std::string log = path("record.log");
            ::unlink(log.c_str());
            std::vector<std::string> argv = c.argv;
            if (sync) argv.push_back("--sync");
            argv.push_back(p);
            std::string input;
            if (c.input.empty()) {
                argv.push_back(at(T + 300, "1:2"));
                argv.push_back(at(T + 600, "3:4"));
            } else {
                argv.push_back(c.input);
                input = at(T + 300, "1:2") + "\n" + at(T + 600, "3:4") + "\n";
            }
            auto r = run(argv, input,
                         {"ZYLCACHED_ADDRESS=", std::string(zyl::record_log_env) + "=" + log,
                          std::string(zyl::record_root_env) + "=" + root});
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            std::vector<zyl::test::power_record> records;
            std::string why;
            ASSERT_TRUE(zyl::test::read_power_log(log, &records, &why)) << why;
            EXPECT_FALSE(records.empty()) << "nothing recorded";
            const zyl::test::dir_state cut = zyl::test::state_after_cut(before, root, records, 0);
            const std::string written = read_file(p);
            ASSERT_NE(written, before.files.at("db.zyl"));
            if (sync) {
                EXPECT_TRUE(cut.files.at("db.zyl") == written);
            } else {
                EXPECT_TRUE(cut.files.at("db.zyl") == before.files.at("db.zyl"));
            }
        }
    }
}

}  // namespace
