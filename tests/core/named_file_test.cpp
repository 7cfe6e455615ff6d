// Named inputs and outputs in process: an input that is not a regular file
// is refused without waiting, an output goes where its name leads (the
// final file of a chain of links, a FIFO's reader, a socket's peer, the
// descriptor behind /dev/fd/N), and every failure point of an output
// leaves no descriptor and no stray file.  The programs' view of every
// writer on every kind of target is in tests/tool/zyltool_targets_test.cpp.
#include "core/named_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/fault_injection.h"
#include "support/test_util.h"
#include "zyl.h"

namespace {

using zyl::output_kind;
using zyl::output_target;
using zyl::test::list_dir;
using zyl::test::read_file;
using zyl::test::write_file;

class NamedFileTest : public zyl::test::temp_dir_test {
protected:
    // A character device of our own with the numbers of the null device;
    // false when this process may not make one.
    bool make_null_device(const std::string &p) {
        return ::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    }
    std::vector<std::string> names() {
        std::vector<std::string> n = list_dir(dir_);
        std::sort(n.begin(), n.end());
        return n;
    }
    std::string error() { return zyl_get_error(); }
};

// Reads everything from fd until the other end closes; the thread owns fd.
class drain {
public:
    explicit drain(int fd)
        : thread_([this, fd] {
              char buf[4096];
              for (;;) {
                  const ssize_t n = ::read(fd, buf, sizeof buf);
                  if (n < 0 && errno == EINTR) continue;
                  if (n <= 0) break;
                  bytes_.append(buf, static_cast<size_t>(n));
              }
              ::close(fd);
          }) {}
    std::string join() {
        thread_.join();
        return bytes_;
    }

private:
    std::string bytes_;
    std::thread thread_;
};

// Writes bytes through out (already open) and commits; false with the
// message set.
bool write_through(output_target &out, const std::string &bytes, const std::string &name = "") {
    if (!zyl::write_all(out.fd(), bytes.data(), bytes.size())) {
        zyl_set_error("writing '%s': %s", name.c_str(), zyl_strerror(errno));
        return false;
    }
    return out.commit();
}

TEST_F(NamedFileTest, AnInputThatIsNoRegularFileIsRefusedWithoutWaiting) {
    // A FIFO without a writer: a plain open would wait for one forever.
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(path("dir").c_str(), 0700), 0);
    std::vector<std::string> refused = {"fifo", "dir"};
    if (make_null_device(path("null"))) refused.push_back("null");
    for (const std::string &name : refused) {
        for (int flags : {O_RDONLY, O_RDWR}) {
            if (name == "dir" && flags == O_RDWR) continue;  // the open itself fails
            zyl_clear_error();
            const std::string p = path(name);
            EXPECT_FALSE(zyl::open_regular(p.c_str(), flags)) << name;
            EXPECT_EQ(error(), "'" + p + "' is not a regular file");
        }
    }
    zyl_clear_error();
    EXPECT_FALSE(zyl::open_regular(path("missing").c_str(), O_RDONLY));
    EXPECT_EQ(error(), "opening '" + path("missing") + "': No such file or directory");

    write_file(path("plain"), "x");
    zyl_clear_error();
    struct stat st {};
    zyl::unique_fd fd = zyl::open_regular(path("plain").c_str(), O_RDONLY, 0, &st);
    ASSERT_TRUE(fd) << error();
    EXPECT_EQ(st.st_size, 1);
    // Reads after the check wait as usual, and no child inherits it.
    const int fl = ::fcntl(fd.get(), F_GETFL);
    EXPECT_EQ(fl & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
}

// A chain of relative links through two directories ends in data/final;
// the temporary file is made there, so the rename replaces that file.
TEST_F(NamedFileTest, AChainOfLinksIsFollowedToTheFileItEndsIn) {
    ASSERT_EQ(::mkdir(path("sub").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(path("data").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("sub/mid", path("out").c_str()), 0);
    ASSERT_EQ(::symlink("../data/final", path("sub/mid").c_str()), 0);
    for (const char *content : {"first", "second"}) {  // created, then replaced
        output_target out;
        ASSERT_TRUE(out.open(path("out").c_str(), output_kind::database)) << error();
        EXPECT_FALSE(out.direct());
        EXPECT_EQ(out.file(), path("sub/../data/final"));
        EXPECT_EQ(out.temp().path().rfind(path("sub/../data/final.tmp-"), 0), 0u)
            << out.temp().path();
        ASSERT_TRUE(write_through(out, content)) << error();
        EXPECT_EQ(read_file(path("data/final")), content);
        struct stat st {};
        ASSERT_EQ(::lstat(path("out").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(list_dir(path("data")), std::vector<std::string>{"final"});
        EXPECT_EQ(list_dir(path("sub")), std::vector<std::string>{"mid"});
    }
}

// A link that another user put in a directory anyone may write to (as
// /tmp) is not followed: it would let that user have a privileged writer
// replace any file.  The caller's own links there are followed.
TEST_F(NamedFileTest, AnotherUsersLinkInASharedDirectoryIsNotFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "making another user's link needs superuser rights";
    const std::string shared = path("shared");
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    write_file(path("victim"), "precious");
    ASSERT_EQ(::symlink(path("victim").c_str(), (shared + "/foreign").c_str()), 0);
    ASSERT_EQ(::lchown((shared + "/foreign").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::symlink("../nowhere", (shared + "/foreign-dangling").c_str()), 0);
    ASSERT_EQ(::lchown((shared + "/foreign-dangling").c_str(), 65534, 65534), 0);
    for (const char *name : {"foreign", "foreign-dangling"}) {
        for (output_kind kind : {output_kind::document, output_kind::database}) {
            const std::string p = shared + "/" + name;
            output_target out;
            zyl_clear_error();
            EXPECT_FALSE(out.open(p.c_str(), kind)) << name;
            EXPECT_EQ(
                error(),
                "'" + p + "' leads through a link that another user made in a shared directory");
        }
    }
    EXPECT_EQ(read_file(path("victim")), "precious");
    EXPECT_EQ(names(), (std::vector<std::string>{"shared", "victim"}));

    ASSERT_EQ(::symlink(path("mine").c_str(), (shared + "/own").c_str()), 0);
    output_target out;
    ASSERT_TRUE(out.open((shared + "/own").c_str(), output_kind::database)) << error();
    ASSERT_TRUE(write_through(out, "ours")) << error();
    EXPECT_EQ(read_file(path("mine")), "ours");
}

TEST_F(NamedFileTest, ALoopOfLinksIsNamedAndNothingIsMade) {
    ASSERT_EQ(::symlink("b", path("a").c_str()), 0);
    ASSERT_EQ(::symlink("a", path("b").c_str()), 0);
    output_target out;
    zyl_clear_error();
    EXPECT_FALSE(out.open(path("a").c_str(), output_kind::document));
    EXPECT_EQ(error(), "opening '" + path("a") + "': Too many levels of symbolic links");
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
}

// A block device holds a file system or a disk: no output is written into
// one, nor is it replaced.  The node's numbers are of the range kept for
// local use, so nothing answers behind it.
TEST_F(NamedFileTest, ABlockDeviceIsRefusedAndKept) {
    const std::string p = path("block");
    if (::mknod(p.c_str(), S_IFBLK | 0600, makedev(240, 0)) != 0)
        GTEST_SKIP() << "may not make a device node";
    for (output_kind kind : {output_kind::document, output_kind::database}) {
        output_target out;
        zyl_clear_error();
        EXPECT_FALSE(out.open(p.c_str(), kind));
        EXPECT_EQ(error(), "'" + p + "' is not a regular file");
    }
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISBLK(st.st_mode));
    EXPECT_EQ(names(), std::vector<std::string>{"block"});
}

// A FIFO's reader may come after the writer: the writer waits for it, as
// a shell's redirection does, and the reader gets every byte in order.
TEST_F(NamedFileTest, AFifoIsWrittenForItsReaderWhicheverOpensFirst) {
    const std::string fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string bytes(200000, '\0');  // more than the pipe holds
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    bool ok = false;
    std::string message;
    std::thread writer([&] {
        output_target out;
        ok = out.open(fifo.c_str(), output_kind::document) && out.direct() &&
             write_through(out, bytes);
        message = zyl_get_error();
    });
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string got = drain(fd).join();
    writer.join();
    EXPECT_TRUE(ok) << message;
    EXPECT_TRUE(got == bytes) << got.size();
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(NamedFileTest, ASocketIsConnectedToAndADatabaseRefusesIt) {
    const std::string sock = path("sock");
    zyl::unique_fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock.c_str(), sock.size());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);

    output_target db;
    zyl_clear_error();
    EXPECT_FALSE(db.open(sock.c_str(), output_kind::database));
    EXPECT_EQ(error(), "'" + sock + "' is not a regular file");

    output_target out;
    ASSERT_TRUE(out.open(sock.c_str(), output_kind::document)) << error();
    EXPECT_TRUE(out.direct());
    const int peer = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    drain reader(peer);
    ASSERT_TRUE(write_through(out, "a document")) << error();
    EXPECT_EQ(reader.join(), "a document");
}

// /dev/fd/N and /proc/self/fd/N are this process's descriptor N: written at
// its own offset, so a file opened for appending is appended to, and a
// pipe receives the bytes.
TEST_F(NamedFileTest, ADescriptorNameWritesIntoThatDescriptor) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    drain reader(pipe_fds[0]);
    const std::string pipe_name = "/proc/self/fd/" + std::to_string(pipe_fds[1]);
    {
        output_target out;
        ASSERT_TRUE(out.open(pipe_name.c_str(), output_kind::document)) << error();
        EXPECT_TRUE(out.direct());
        ASSERT_TRUE(write_through(out, "through the pipe")) << error();
    }
    output_target db;
    zyl_clear_error();
    EXPECT_FALSE(db.open(pipe_name.c_str(), output_kind::database));
    EXPECT_EQ(error(), "'" + pipe_name + "' is not a regular file");
    ::close(pipe_fds[1]);
    EXPECT_EQ(reader.join(), "through the pipe");

    write_file(path("log"), "head ");
    zyl::unique_fd log(::open(path("log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(log);
    const std::string log_name = "/dev/fd/" + std::to_string(log.get());
    output_target out;
    ASSERT_TRUE(out.open(log_name.c_str(), output_kind::document)) << error();
    EXPECT_TRUE(out.direct());
    ASSERT_TRUE(write_through(out, "tail")) << error();
    EXPECT_EQ(read_file(path("log")), "head tail");
    EXPECT_EQ(names(), std::vector<std::string>{"log"});
}

// Every failing call on the way of an output: a message, no descriptor
// left, the target as it was and no temporary file, whatever the target.
TEST_F(NamedFileTest, EveryFailurePointLeavesTheTargetAsItWas) {
    struct target_case {
        const char *name;
        output_kind kind;
    } cases[] = {{"new", output_kind::database},
                 {"plain", output_kind::database},
                 {"link", output_kind::document},
                 {"null", output_kind::document}};
    write_file(path("plain"), "old");
    write_file(path("final"), "old");
    ASSERT_EQ(::symlink("final", path("link").c_str()), 0);
    const bool have_device = make_null_device(path("null"));
    const std::vector<std::string> before = names();
    for (const target_case &c : cases) {
        if (std::string(c.name) == "null" && !have_device) continue;
        const std::string p = path(c.name);
        for (int n = 1;; ++n) {
            zyl_clear_error();
            bool ok = false;
            bool failed = false;
            {
                zyl::test::fault_injector fi(n);
                {
                    output_target out;
                    ok = out.open(p.c_str(), c.kind) && write_through(out, "new", p);
                }
                failed = fi.failed();
                EXPECT_EQ(fi.open_fds(), 0) << c.name << " call " << n;
            }
            if (!failed) {
                ASSERT_TRUE(ok) << error();
                break;
            }
            if (!ok) {
                const std::string msg = error();
                EXPECT_NE(msg.find("'" + p + "'"), std::string::npos)
                    << c.name << " call " << n << ": " << msg;
                EXPECT_EQ(msg.find(".tmp-"), std::string::npos) << msg;
                EXPECT_EQ(names(), before) << c.name << " call " << n;
                if (std::string(c.name) == "plain") {
                    EXPECT_EQ(read_file(p), "old");
                }
                if (std::string(c.name) == "link") {
                    EXPECT_EQ(read_file(path("final")), "old");
                }
            }
            ASSERT_LT(n, 50);
        }
        if (std::string(c.name) == "new") std::remove(p.c_str());
        write_file(path("plain"), "old");
        write_file(path("final"), "old");
    }
}

}  // namespace
