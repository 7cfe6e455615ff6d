// zyltool's writers of a named output (graph, graphv, dump, create,
// restore, resize) on every kind of file the name may lead to: devices,
// FIFOs, sockets, links, directories.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/sys.h"
#include "tool/zyltool_test_util.h"

namespace {

using namespace zyl::test;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Output targets: every writer of a named output on every kind of file the
// name may lead to.  Each node is made in the test's directory; afterwards
// it is the same kind of file (the same inode for a device or FIFO, a link
// still a link), and it received the output where it can take one.

// Collects what a FIFO's reader or a socket's peer receives while a child
// writes it; the reader is in place before the child starts.
class target_reader {
public:
    // FIFO: opened for reading at once, without waiting for a writer.
    static std::unique_ptr<target_reader> fifo(const std::string &p) {
        // Without O_NONBLOCK the open would wait until a writer came, and the child that writes
        // starts later. The descriptor stays non-blocking, so a read with a writer present but no
        // data fails at once, and drain takes that as a reason to look again.
        return std::unique_ptr<target_reader>(
            new target_reader(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC), false));
    }
    // Socket: bound and listening at p; one peer is accepted.
    static std::unique_ptr<target_reader> socket(const std::string &p) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // addr is zeroed and at most sizeof sun_path - 1 bytes are copied, so the name keeps its
        // ending null. With the 108 bytes Linux has there, a path longer than 107 bytes is cut.
        std::memcpy(addr.sun_path, p.c_str(), std::min(p.size(), sizeof addr.sun_path - 1));
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0)
            << std::strerror(errno);
        EXPECT_EQ(::listen(fd, 1), 0);
        return std::unique_ptr<target_reader>(new target_reader(fd, true));
    }
    // A test that leaves early through a failed ASSERT never calls finish, and destroying a
    // std::thread that is still joinable ends the program. After a normal finish the thread is no
    // longer joinable and nothing happens here.
    ~target_reader() {
        if (thread_.joinable()) finish();
    }
    // Call once the writer has ended: what it received.
    std::string finish() {
        // Setting done_ before the join lets the thread make one last look and return; the other
        // order could wait forever on a FIFO. The join also makes bytes_ readable here without a
        // lock, as the thread that appended to it has ended.
        done_ = true;
        thread_.join();
        return bytes_;
    }

private:
    target_reader(int fd, bool listening) : fd_(fd) {
        EXPECT_GE(fd, 0) << std::strerror(errno);
        thread_ = std::thread([this, listening] { listening ? serve() : drain(fd_.get(), true); });
    }
    // Reads fd until the writer is gone; a FIFO reads end of file also
    // before its writer came, so only the end of the writer's process
    // (done_) ends it.
    void drain(int fd, bool fifo) {
        char buf[8192];
        for (;;) {
            // done_ is sampled before the read, not after it. Suppose a read finds nothing, then
            // the writer writes ten bytes and ends and done_ is set: last is still false in this
            // round, so one more round picks the ten bytes up. Sampled after the read, they would
            // be lost.
            const bool last = done_;
            pollfd p{fd, POLLIN, 0};
            (void)::poll(&p, 1, 100);
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                bytes_.append(buf, static_cast<size_t>(n));
                // Data found always leads to another read, even in the last round, so a backlog
                // larger than buf is taken whole: 20000 bytes come as 8192, 8192 and 3616 before
                // an empty read may end the loop.
                continue;
            }
            if (n == 0 && !fifo) return;
            if (last) return;
            if (n == 0) ::usleep(10000);  // no writer yet, or gone: poll says so at once
        }
    }
    // Accepts one peer; a peer that came and went before the writer's end
    // was seen is still accepted by the last look.
    void serve() {
        for (;;) {
            const bool last = done_;
            pollfd p{fd_.get(), POLLIN, 0};
            // The last look does not wait: a peer that connected before the writer ended is
            // already queued by listen, so a poll of zero milliseconds sees it. Earlier looks wait
            // at most 100 ms, which bounds the time finish may need.
            if (::poll(&p, 1, last ? 0 : 100) > 0) {
                zyl::unique_fd peer(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (peer) drain(peer.get(), false);
                return;
            }
            if (last) return;
        }
    }

    zyl::unique_fd fd_;
    // Shared between the test's thread, which sets it in finish, and the reading thread, which
    // polls it. bytes_ needs no such care, since it is read after the join.
    std::atomic<bool> done_{false};
    std::string bytes_;
    std::thread thread_;
};

enum class target_kind { device, fifo, socket, link, chain, dangling, directory, standard_output };

struct target_case {
    target_kind kind;
    const char *what;
};

const target_case target_cases[] = {
    {target_kind::device, "a character device"},
    {target_kind::fifo, "a FIFO with a reader"},
    {target_kind::socket, "a listening socket"},
    {target_kind::link, "a link to a file"},
    {target_kind::chain, "a chain of links through two directories"},
    {target_kind::dangling, "a link to a file not made yet"},
    {target_kind::directory, "a directory"},
    {target_kind::standard_output, "a link to /proc/self/fd/1 (as /dev/stdout), a pipe"},
};

// The database flag splits the expected results: a writer with false streams into a device, FIFO,
// socket or pipe and exits with 0, while one with true must refuse these with exit status 1 and
// leave the node as it was. Both kinds follow links to regular files and refuse directories.
struct output_writer {
    const char *command;
    bool database;  // needs a regular file
    // The words after the program name, the output named out; sources in dir.
    std::function<std::vector<std::string>(const std::string &dir, const std::string &out)> words;
};

void PrintTo(const output_writer &w, std::ostream *os) { *os << w.command; }

const std::string png_signature = "\x89PNG\r\n\x1a\n";

// SetUp makes one small database and its dump; these serve as the sources of the writers and as
// the reference for expect_output. The parameter comes in through WithParamInterface because the
// fixture already has a base class with its own SetUp.
class ZylToolOutputTargets : public temp_dir_test,
                             public ::testing::WithParamInterface<output_writer> {
protected:
    void SetUp() override {
        temp_dir_test::SetUp();
        std::vector<std::string> create = {"create", path("db.zyl")};
        create.insert(create.end(), small_database.begin(), small_database.end());
        ASSERT_EQ(zyltool(create).status, 0);
        // The readings run from "1000000300:1" to "1000002400:8", each later than the one before.
        // The last time, 1000000000 + 300 * 8 = 1000002400, is what the test later expects from
        // "last" on a restored or resized copy.
        for (int i = 1; i <= 8; ++i) {
            ASSERT_EQ(zyltool({"update", path("db.zyl"),
                               std::to_string(1000000000 + 300 * i) + ":" + std::to_string(i)})
                          .status,
                      0);
        }
        const run_result dump = zyltool({"dump", path("db.zyl")});
        ASSERT_EQ(dump.status, 0) << dump.err;
        xml_ = dump.out;
        write_file(path("db.xml"), xml_);
    }

    // Whether bytes are what the writer makes.
    void expect_output(const std::string &bytes, const std::string &where) {
        const std::string command = GetParam().command;
        if (command == "graph" || command == "graphv") {
            EXPECT_EQ(bytes.substr(0, png_signature.size()), png_signature) << where;
        } else if (command == "dump") {
            EXPECT_EQ(bytes, xml_) << where;
        } else if (command == "restore") {
            // A plain comparison inside EXPECT_TRUE keeps a failure from printing two binary
            // files; the message gives the size instead. The match must be byte for byte, so dump
            // followed by restore has to lose nothing of db.zyl.
            EXPECT_TRUE(bytes == zyl::test::read_file(path("db.zyl")))
                << where << ": " << bytes.size() << " bytes";
        } else {
            // create and resize end up here. The length is given because the literal holds a null:
            // built from the pointer alone, the string would stop after three characters and the
            // fourth byte would go unchecked.
            EXPECT_EQ(bytes.substr(0, 4), std::string("ZYL\0", 4)) << where;
        }
    }

    std::vector<std::string> names(const std::string &dir) {
        std::vector<std::string> n = zyl::test::list_dir(dir);
        std::sort(n.begin(), n.end());
        return n;
    }

    std::string xml_;
};

// Each round makes one node in a directory of its own, records it with lstat, runs the writer
// under a time limit and compares the node again. The first switch sets the scene and the second
// judges the result, so a new kind needs a branch in both.
TEST_P(ZylToolOutputTargets, EachKindOfTargetKeepsItsKind) {
    const output_writer &w = GetParam();
    if (getuid() != 0) GTEST_SKIP() << "making a device node needs superuser rights";
    int n = 0;
    for (const target_case &c : target_cases) {
        SCOPED_TRACE(std::string(w.command) + " into " + c.what);
        const std::string dir = path("case" + std::to_string(n++));
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
        std::string out = dir + "/out";
        std::string final_file;  // the regular file a link leads to
        std::unique_ptr<target_reader> reader;
        struct stat before {};
        switch (c.kind) {
            case target_kind::device:
                ASSERT_EQ(::mknod(out.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0)
                    << std::strerror(errno);
                break;
            case target_kind::fifo:
                ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0);
                // A database writer gets no reader, since it has to refuse the FIFO without
                // waiting for one. If it opened the FIFO and hung, the time limit would kill it
                // and the status check would fail.
                if (!w.database) reader = target_reader::fifo(out);
                break;
            case target_kind::socket:
                reader = target_reader::socket(out);
                break;
            case target_kind::link:
                write_file(dir + "/target", "old");
                ASSERT_EQ(::symlink("target", out.c_str()), 0);
                final_file = dir + "/target";
                break;
            case target_kind::chain:
                // Relative, then absolute: out -> sub/mid -> DIR/final/real.
                ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0755), 0);
                ASSERT_EQ(::mkdir((dir + "/final").c_str(), 0755), 0);
                write_file(dir + "/final/real", "old");
                ASSERT_EQ(::symlink("sub/mid", out.c_str()), 0);
                ASSERT_EQ(::symlink((dir + "/final/real").c_str(), (dir + "/sub/mid").c_str()), 0);
                final_file = dir + "/final/real";
                break;
            case target_kind::dangling:
                ASSERT_EQ(::mkdir((dir + "/new").c_str(), 0755), 0);
                ASSERT_EQ(::symlink("new/made", out.c_str()), 0);
                final_file = dir + "/new/made";
                break;
            case target_kind::directory:
                ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
                break;
            case target_kind::standard_output:
                // As /dev/stdout, but made here: a program that replaced the
                // name would only replace this link.
                ASSERT_EQ(::symlink("/proc/self/fd/1", out.c_str()), 0);
                break;
        }
        // lstat looks at the link itself and not at what it leads to, so a link replaced by a
        // regular file shows up as a changed type. It runs after the setup and before the child,
        // as does the listing.
        ASSERT_EQ(::lstat(out.c_str(), &before), 0);
        const std::vector<std::string> listing = names(dir);

        const run_result r = zyltool_guarded(w.words(dir_, out));
        const std::string received = reader ? reader->finish() : "";

        struct stat after {};
        ASSERT_EQ(::lstat(out.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
        // A writer that made a temporary file and renamed it over the name would leave a new inode
        // here, even if the kind of file were the same.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(names(dir), listing) << "a temporary file was left beside the target";
        switch (c.kind) {
            case target_kind::device:
                EXPECT_EQ(after.st_rdev, makedev(1, 3));
                [[fallthrough]];
            case target_kind::fifo:
            case target_kind::socket:
            case target_kind::standard_output:
                if (w.database) {
                    EXPECT_EQ(r.status, 1);
                    EXPECT_EQ(r.err, "ERROR: '" + out + "' is not a regular file\n");
                    EXPECT_EQ(r.out, "");
                } else {
                    EXPECT_EQ(r.status, 0) << r.err;
                    if (c.kind == target_kind::standard_output)
                        expect_output(r.out, "standard output");
                    if (reader) expect_output(received, "the reader");
                }
                break;
            case target_kind::link:
            case target_kind::chain:
            case target_kind::dangling: {
                EXPECT_EQ(r.status, 0) << r.err;
                expect_output(zyl::test::read_file(final_file), final_file);
                const size_t slash = final_file.rfind('/');
                if (c.kind != target_kind::link) {
                    // For a plain link the final file lies beside the link, where the listing
                    // above already covers it. The chain and the dangling link end in another
                    // directory, so that one is checked for leftovers separately.
                    EXPECT_EQ(names(final_file.substr(0, slash)),
                              std::vector<std::string>{final_file.substr(slash + 1)})
                        << "a temporary file was left beside the final file";
                }
                if (c.kind == target_kind::chain) {
                    EXPECT_EQ(names(dir + "/sub"), std::vector<std::string>{"mid"});
                }
                if (w.database) {
                    // The same time is right for the three database writers: create gets it as its
                    // --start, while restore and resize take over the last of the eight updates,
                    // 1000000000 + 300 * 8. Reading through out also shows that the link still
                    // leads to the new file.
                    EXPECT_EQ(zyltool({"last", out}).out, "1000002400\n");
                }
                break;
            }
            case target_kind::directory:
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, "ERROR: '" + out + "' is a directory\n");
                EXPECT_TRUE(names(out).empty());
                break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Writers, ZylToolOutputTargets,
    ::testing::Values(
        output_writer{"graph", false,
                      [](const std::string &d, const std::string &out) {
                          return std::vector<std::string>{"graph",
                                                          out,
                                                          "--start",
                                                          "1000000000",
                                                          "--end",
                                                          "1000002400",
                                                          "DEF:a=" + d + "/db.zyl:x:AVERAGE",
                                                          "LINE1:a#ff0000",
                                                          "PRINT:a:AVERAGE:%lf"};
                      }},
        output_writer{"graphv", false,
                      [](const std::string &d, const std::string &out) {
                          return std::vector<std::string>{"graphv",
                                                          out,
                                                          "--start",
                                                          "1000000000",
                                                          "--end",
                                                          "1000002400",
                                                          "DEF:a=" + d + "/db.zyl:x:AVERAGE",
                                                          "LINE1:a#ff0000",
                                                          "PRINT:a:AVERAGE:%lf"};
                      }},
        output_writer{"dump", false,
                      [](const std::string &d, const std::string &out) {
                          return std::vector<std::string>{"dump", d + "/db.zyl", out};
                      }},
        output_writer{"create", true,
                      [](const std::string &, const std::string &out) {
                          std::vector<std::string> words = {"create", out, "--start", "1000002400"};
                          // Skips the first two words of small_database, its own --start and
                          // value, because another start is given just before. Whoever reorders
                          // small_database must keep that pair in front.
                          words.insert(words.end(), small_database.begin() + 2,
                                       small_database.end());
                          return words;
                      }},
        output_writer{
            "restore", true,
            [](const std::string &d, const std::string &out) {
                return std::vector<std::string>{"restore", "--force-overwrite", d + "/db.xml", out};
            }},
        output_writer{"resize", true,
                      [](const std::string &d, const std::string &out) {
                          // Reads db.zyl and writes the grown copy to the name after -o, so the
                          // source stays unchanged and out is the target under test, as with the
                          // other writers.
                          return std::vector<std::string>{"resize", d + "/db.zyl", "0", "GROW",
                                                          "2",      "-o",          out};
                      }}),
    [](const ::testing::TestParamInfo<output_writer> &info) {
        return std::string(info.param.command);
    });

}  // namespace
