// Tests of where zylcached lets a database name lead: with -b DIR -B the
// name is resolved at UPDATE and again, on the descriptor it opens, at the
// write, and both decide alike (links inside work, absolute or relative;
// links out, trailing slashes, names that cannot be resolved and files with
// a second hard link are refused); a name is never opened in a way that can
// block (a FIFO), also while a client races a swap of the name.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "daemon/daemon_fixture.h"
#include "zyl.h"

namespace zyl::test {
namespace {

constexpr time_t t0 = 1000000000;  // creation time of the test databases

const std::string accepted = "0 errors, enqueued 1 value(s).";
std::string refused() { return "-1 " + std::string(std::strerror(EACCES)); }
std::string not_regular(const std::string &f) { return "-1 Not a regular file: " + f; }
std::string flushed(const std::string &f) { return "0 Successfully flushed " + f + "."; }

// A base directory with files and links of every kind, and a directory
// outside it with databases that must never be touched.
class BaseDir : public DaemonTest {
protected:
    std::string base() const { return path("base"); }
    std::string out() const { return path("out"); }
    std::string in(const std::string &name) const { return base() + "/" + name; }

    void SetUp() override {
        DaemonTest::SetUp();
        ASSERT_EQ(mkdir(base().c_str(), 0755), 0);
        ASSERT_EQ(mkdir(in("sub").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(out().c_str(), 0755), 0);
        make_db("base/in.zyl", t0);
        make_db("base/real.zyl", t0);
        make_db("base/sub/deep.zyl", t0);
        make_db("base/twice.zyl", t0);
        make_db("out/v.zyl", t0);
        make_db("out/w.zyl", t0);
        const std::pair<std::string, std::string> links[] = {
            {base(), "self"},                   // absolute, stays inside
            {base() + "/real.zyl", "abs.zyl"},  // absolute, stays inside
            {"real.zyl", "rel.zyl"},            // relative, stays inside
            {"sub/../real.zyl", "around.zyl"},  // relative through "..", stays inside
            {out(), "o"},                       // leads out
            {out() + "/v.zyl", "out.zyl"},      // leads out
            {"../out/v.zyl", "up.zyl"},         // leads out, relative
            {"missing.zyl", "dangling.zyl"},    // leads nowhere, inside
            {out() + "/none.zyl", "dangling-out.zyl"},
            {"loop.zyl", "loop.zyl"},
        };
        for (const auto &[target, name] : links) {
            ASSERT_EQ(symlink(target.c_str(), in(name).c_str()), 0) << name;
        }
        // A second name outside for a file inside, and one inside for a
        // file outside: neither can be told from a path.
        ASSERT_EQ(link(in("twice.zyl").c_str(), path("out/twice.zyl").c_str()), 0);
        ASSERT_EQ(link(path("out/w.zyl").c_str(), in("hard.zyl").c_str()), 0);
        ASSERT_EQ(mkfifo(in("fifo").c_str(), 0644), 0);
    }
};

struct name_case {
    const char *name;   // as sent; "@" stands for the test's directory
    const char *reply;  // "ok", "refused", "not regular", "missing"
};

const name_case restricted_names[] = {
    {"in.zyl", "ok"},
    {"@/base/sub/deep.zyl", "ok"},
    {"self/in.zyl", "ok"},
    {"self/self/sub/deep.zyl", "ok"},
    {"abs.zyl", "ok"},
    {"rel.zyl", "ok"},
    {"around.zyl", "ok"},
    {"missing.zyl", "missing"},
    {"sub", "not regular"},
    {"fifo", "not regular"},
    {"self/fifo", "not regular"},
    // Out of the base by the text.
    {"@/out/v.zyl", "refused"},
    {"../out/v.zyl", "refused"},
    {"@/base/../out/v.zyl", "refused"},
    {"@/basex/in.zyl", "refused"},
    {"sub/..", "refused"},
    // Out of the base once links are followed.
    {"out.zyl", "refused"},
    {"up.zyl", "refused"},
    {"o/v.zyl", "refused"},
    {"self/o/v.zyl", "refused"},
    // A trailing slash; o leads out.
    {"in.zyl/", "refused"},
    {"o/v.zyl/", "refused"},
    {"o/", "refused"},
    {"in.zyl/.", "refused"},
    {"sub/.", "refused"},
    // Resolution that fails otherwise than at the last component.
    {"nodir/x.zyl", "refused"},
    {"in.zyl/x.zyl", "refused"},
    {"o/nodir/x.zyl", "refused"},
    {"loop.zyl", "refused"},
    {"dangling.zyl", "refused"},
    {"dangling-out.zyl", "refused"},
    // More than one hard link.
    {"hard.zyl", "refused"},
    {"twice.zyl", "refused"},
};

std::string expand(const std::string &s, const std::string &dir) {
    std::string out = s;
    if (size_t at = out.find('@'); at != std::string::npos) out.replace(at, 1, dir);
    return out;
}

// An absolute link that stays inside passed UPDATE and then failed every
// write; `o/v.zyl/` (o leading out) and a hard link to a file outside were
// accepted at UPDATE, and the file outside was read.
TEST_F(BaseDir, UpdateResolvesTheNameAsTheWriteWill) {
    ASSERT_TRUE(start_daemon({"-b", base(), "-B"})) << daemon_.log();
    line_client c;
    ASSERT_TRUE(connect(c));
    for (const auto &tc : restricted_names) {
        const std::string name = expand(tc.name, dir_);
        const std::string full = name[0] == '/' ? name : in(name);
        std::string want;
        if (std::strcmp(tc.reply, "ok") == 0) want = accepted;
        if (std::strcmp(tc.reply, "refused") == 0) want = refused();
        if (std::strcmp(tc.reply, "not regular") == 0) want = not_regular(full);
        if (std::strcmp(tc.reply, "missing") == 0) want = "-1 No such file: " + full;
        EXPECT_EQ(c.status_line("UPDATE " + name + " 1000000100:1"), want) << name;
        // FLUSH of a file not cached looks at the file: checked alike.
        if (want == refused()) {
            EXPECT_EQ(c.status_line("FLUSH " + name), refused()) << name;
        }
    }
    // Only the accepted names made entries.
    const long ok =
        std::count_if(std::begin(restricted_names), std::end(restricted_names),
                      [](const name_case &tc) { return std::strcmp(tc.reply, "ok") == 0; });
    EXPECT_EQ(c.request("STATS")[6], "TreeNodesNumber: " + std::to_string(ok));
    EXPECT_EQ(c.status_line("FLUSH real.zyl"), "0 Nothing to flush: " + in("real.zyl") + ".");
    EXPECT_EQ(c.status_line("FLUSH fifo"), "-1 No such file: " + in("fifo") + ".");
    EXPECT_EQ(daemon_.stop(), 0) << daemon_.log();
    EXPECT_EQ(zyl_last_r(path("out/v.zyl").c_str()), t0);
    EXPECT_EQ(zyl_last_r(path("out/w.zyl").c_str()), t0);
    EXPECT_EQ(zyl_last_r(in("twice.zyl").c_str()), t0);
}

// The same names reach their files end to end: links inside the base,
// absolute or relative, are written.
TEST_F(BaseDir, LinksInsideTheBaseAreWritten) {
    ASSERT_TRUE(start_daemon({"-b", base(), "-B"})) << daemon_.log();
    line_client c;
    ASSERT_TRUE(connect(c));
    const std::pair<std::string, time_t> writes[] = {
        {"abs.zyl", t0 + 1}, {"rel.zyl", t0 + 2}, {"around.zyl", t0 + 3}};
    for (const auto &[name, t] : writes) {
        EXPECT_EQ(c.status_line("UPDATE " + name + " " + std::to_string(t) + ":" +
                                std::to_string(t - t0)),
                  accepted)
            << name;
        EXPECT_EQ(c.status_line("FLUSH " + name), flushed(in(name))) << daemon_.log();
    }
    EXPECT_EQ(c.status_line("UPDATE self/self/sub/deep.zyl 1000000005:5"), accepted);
    EXPECT_EQ(c.status_line("FLUSH self/self/sub/deep.zyl"), flushed(in("self/self/sub/deep.zyl")));
    EXPECT_EQ(c.status_line("UPDATE " + base() + "/self/in.zyl 1000000006:6"), accepted);
    EXPECT_EQ(c.status_line("FLUSH self/in.zyl"), flushed(in("self/in.zyl")));
    EXPECT_EQ(daemon_.stop(), 0) << daemon_.log();
    EXPECT_EQ(stored_values(in("real.zyl"), t0, t0 + 3),
              (std::map<time_t, double>{{t0 + 1, 1}, {t0 + 2, 2}, {t0 + 3, 3}}));
    EXPECT_EQ(zyl_last_r(in("sub/deep.zyl").c_str()), t0 + 5);
    EXPECT_EQ(zyl_last_r(in("in.zyl").c_str()), t0 + 6);
}

// A name changed between UPDATE and write: the write refuses it as UPDATE
// would have, keeps the values and FLUSH reports why; once the name leads
// to the file again the values are written.
enum swap_kind { LINK_OUT, DIR_LINK_OUT, HARD_LINK, FIFO };

struct swap_case {
    const char *what;
    swap_kind kind;
    bool restrict_base;  // -B
};

void PrintTo(const swap_case &tc, std::ostream *os) { *os << tc.what; }

class NameSwap : public BaseDir, public ::testing::WithParamInterface<swap_case> {
protected:
    // The name in the request and the database it leads to.
    std::string name() const { return GetParam().kind == DIR_LINK_OUT ? "d/t.zyl" : "t.zyl"; }

    void SetUp() override {
        BaseDir::SetUp();
        ASSERT_EQ(mkdir(in("d").c_str(), 0755), 0);
        make_db("base/d/t.zyl", t0);
        make_db("base/t.zyl", t0);
        make_db("out/t.zyl", t0);
    }
    // Changes the name so that it no longer leads to its file below base.
    void swap() {
        const std::string db = in(name());
        switch (GetParam().kind) {
            case LINK_OUT:
                ASSERT_EQ(rename(db.c_str(), (db + ".aside").c_str()), 0);
                ASSERT_EQ(symlink((out() + "/t.zyl").c_str(), db.c_str()), 0);
                break;
            case DIR_LINK_OUT:
                ASSERT_EQ(rename(in("d").c_str(), in("d.aside").c_str()), 0);
                ASSERT_EQ(symlink(out().c_str(), in("d").c_str()), 0);
                break;
            case HARD_LINK:
                ASSERT_EQ(link(db.c_str(), (out() + "/second.zyl").c_str()), 0);
                break;
            case FIFO:
                ASSERT_EQ(rename(db.c_str(), (db + ".aside").c_str()), 0);
                ASSERT_EQ(mkfifo(db.c_str(), 0644), 0);
                break;
        }
    }
    void restore() {
        const std::string db = in(name());
        switch (GetParam().kind) {
            case LINK_OUT:
            case FIFO:
                ASSERT_EQ(unlink(db.c_str()), 0);
                ASSERT_EQ(rename((db + ".aside").c_str(), db.c_str()), 0);
                break;
            case DIR_LINK_OUT:
                ASSERT_EQ(unlink(in("d").c_str()), 0);
                ASSERT_EQ(rename(in("d.aside").c_str(), in("d").c_str()), 0);
                break;
            case HARD_LINK:
                ASSERT_EQ(unlink((out() + "/second.zyl").c_str()), 0);
                break;
        }
    }
};

TEST_P(NameSwap, IsRefusedAtTheWriteAndTheValuesAreKept) {
    const swap_case &tc = GetParam();
    std::vector<std::string> args{"-b", base()};
    if (tc.restrict_base) args.push_back("-B");
    ASSERT_TRUE(start_daemon(args)) << daemon_.log();
    line_client c;
    ASSERT_TRUE(connect(c));
    const std::string db = in(name());
    ASSERT_EQ(c.status_line("UPDATE " + name() + " 1000000001:1"), accepted);
    swap();
    const std::string why =
        tc.kind == FIFO ? not_regular(db) : "-1 " + db + ": " + std::strerror(EACCES);
    // The write is refused, not blocked, and FLUSH says why.
    EXPECT_EQ(c.status_line("FLUSH " + name()), why) << daemon_.log();
    // Kept (a retry in progress holds them for its moment).
    const std::vector<std::string> kept{"1 updates pending", "1000000001:1"};
    EXPECT_TRUE(wait_for([&] { return c.request("PENDING " + name()) == kept; }));
    EXPECT_TRUE(wait_log("queue_thread_main: writing " + db + " failed (" + why.substr(3) +
                         "); 1 value(s) kept"))
        << daemon_.log();
    // Once the name leads to the file again, the kept values are written
    // with the new ones.
    restore();
    EXPECT_EQ(c.status_line("UPDATE " + name() + " 1000000002:2"), accepted);
    EXPECT_EQ(c.status_line("FLUSH " + name()), flushed(db)) << daemon_.log();
    EXPECT_EQ(c.status_line("PENDING " + name()), "0 updates pending");
    EXPECT_EQ(daemon_.stop(), 0) << daemon_.log();
    EXPECT_EQ(stored_values(db, t0, t0 + 2), (std::map<time_t, double>{{t0 + 1, 1}, {t0 + 2, 2}}));
    EXPECT_EQ(zyl_last_r(path("out/t.zyl").c_str()), t0);
}

INSTANTIATE_TEST_SUITE_P(Daemon, NameSwap,
                         ::testing::Values(swap_case{"link_out", LINK_OUT, true},
                                           swap_case{"dir_link_out", DIR_LINK_OUT, true},
                                           swap_case{"hard_link", HARD_LINK, true},
                                           swap_case{"fifo", FIFO, true},
                                           swap_case{"fifo_unrestricted", FIFO, false}),
                         [](const auto &info) { return std::string(info.param.what); });

// An entry whose name was made to lead out after its UPDATE could not be
// forgotten: FORGET resolved the name and refused it.
TEST_F(BaseDir, AnEntryWhoseNameNowLeadsOutCanBeForgotten) {
    ASSERT_TRUE(start_daemon({"-b", base(), "-B"})) << daemon_.log();
    line_client c;
    ASSERT_TRUE(connect(c));
    make_db("base/t.zyl", t0);
    ASSERT_EQ(c.status_line("UPDATE t.zyl 1000000001:1"), accepted);
    ASSERT_EQ(unlink(in("t.zyl").c_str()), 0);
    ASSERT_EQ(symlink(path("out/v.zyl").c_str(), in("t.zyl").c_str()), 0);
    // Further values are refused as for any name that leads out.
    EXPECT_EQ(c.status_line("UPDATE t.zyl 1000000002:2"), refused());
    EXPECT_EQ(c.status_line("FORGET t.zyl"), "0 Gone!");
    EXPECT_EQ(c.status_line("PENDING t.zyl"), "-1 " + std::string(std::strerror(ENOENT)));
    EXPECT_EQ(c.status_line("FORGET o/v.zyl/"), refused());
    EXPECT_EQ(daemon_.stop(), 0) << daemon_.log();
    EXPECT_EQ(zyl_last_r(path("out/v.zyl").c_str()), t0);
}

// A database name swapped for a FIFO between the check and the open
// blocked the connection's thread in the open, and SIGTERM then never
// completed.  Swaps of the name between a database and a FIFO race
// UPDATE, FLUSH and FORGET from several clients; every request is
// answered and SIGTERM ends the daemon.  ZYL_SWAP_RACE_SWAPS sets the
// number of swaps (default 1000).
class SwapRace : public DaemonTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SwapRace, NoRequestBlocksAndSigtermCompletes) {
    const bool restrict_base = GetParam();
    long swaps = 1000;
    if (const char *e = std::getenv("ZYL_SWAP_RACE_SWAPS")) swaps = std::atol(e);
    ASSERT_EQ(mkdir(path("base").c_str(), 0755), 0);
    const std::string db = make_db("base/t.zyl", t0);
    const std::string fifo = path("base/fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::vector<std::string> args{"-b", path("base")};
    if (restrict_base) args.push_back("-B");
    ASSERT_TRUE(start_daemon(args)) << daemon_.log();

    std::atomic<bool> done{false};
    std::atomic<long> swapped{0};
    std::thread swapper([&] {
        for (long i = 0; i < swaps; ++i) {
            // One atomic exchange; where the file system cannot, two renames
            // through a third name (the name is missing meanwhile).
            if (renameat2(AT_FDCWD, db.c_str(), AT_FDCWD, fifo.c_str(), RENAME_EXCHANGE) != 0) {
                const std::string aside = db + ".aside";
                if (rename(db.c_str(), aside.c_str()) != 0 ||
                    rename(fifo.c_str(), db.c_str()) != 0 ||
                    rename(aside.c_str(), fifo.c_str()) != 0) {
                    break;
                }
            }
            ++swapped;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        done = true;
    });

    // A reply without the database's name and the numbers in it.
    auto kind = [&](std::string r) {
        for (size_t at; (at = r.find(db)) != std::string::npos;) r.replace(at, db.size(), "DB");
        r.erase(std::remove_if(r.begin() + 2, r.end(), [](char ch) { return std::isdigit(ch); }),
                r.end());
        return r;
    };
    std::mutex m;
    std::map<std::string, long> outcomes;  // reply kinds, for the log
    std::vector<std::string> unexpected;
    auto client = [&](int id) {
        line_client c;
        if (!connect(c)) {
            std::lock_guard g(m);
            unexpected.push_back("client " + std::to_string(id) + " cannot connect");
            return;
        }
        std::map<std::string, long> seen;
        std::vector<std::string> bad;
        for (long round = 0; !done; ++round) {
            const std::string t = std::to_string(t0 + 1 + round);
            std::string r = c.status_line("UPDATE t.zyl " + t + ":1");
            if (r == accepted || r.rfind("-1 illegal attempt to update", 0) == 0 ||
                r == not_regular(db) || r == "-1 No such file: " + db) {
                seen["UPDATE " + kind(r)]++;
            } else {
                bad.push_back("UPDATE: " + r);
                break;
            }
            if (round % 8 == 0) {
                r = c.status_line("FLUSH t.zyl");
                if (r == "<no reply>") {
                    bad.push_back("FLUSH: no reply");
                    break;
                }
                seen["FLUSH " + kind(r)]++;
            }
            r = c.status_line("FORGET t.zyl");
            if (r != "0 Gone!" && r != "-1 " + std::string(std::strerror(ENOENT))) {
                bad.push_back("FORGET: " + r);
                break;
            }
        }
        std::lock_guard g(m);
        for (auto &[k, n] : seen) outcomes[k] += n;
        unexpected.insert(unexpected.end(), bad.begin(), bad.end());
    };
    std::vector<std::thread> clients;
    for (int i = 0; i < 3; ++i) clients.emplace_back(client, i);
    swapper.join();
    for (auto &t : clients) t.join();
    EXPECT_EQ(swapped.load(), swaps);
    EXPECT_TRUE(unexpected.empty()) << unexpected.front();
    for (auto &[k, n] : outcomes) std::cout << "  " << n << " x " << k << "\n";
    // A generous bound against a hang, not a measure of speed.
    ASSERT_EQ(::kill(daemon_.pid(), SIGTERM), 0);
    EXPECT_EQ(daemon_.wait_exit(120), 0) << daemon_.log();
}

INSTANTIATE_TEST_SUITE_P(Daemon, SwapRace, ::testing::Values(false, true), [](const auto &info) {
    return std::string(info.param ? "restricted" : "unrestricted");
});

}  // namespace
}  // namespace zyl::test
