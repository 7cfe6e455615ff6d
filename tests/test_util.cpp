/*
 * Supplies what the tests share: run starts a program and returns its status and captured output,
 * small helpers handle whole files and directory listings, and temp_dir_test gives each test a
 * directory of its own. run blocks until the child's output has ended and the child has exited; it
 * has no time limit.
 */
#include "test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char **environ;

namespace zyl::test {

run_result run(const std::vector<std::string> &argv, const std::string &stdin_text,
               const std::vector<std::string> &env, const std::string &cwd) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {};
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // These changes happen after fork, in the child's own copy of the environment, so the test
        // process keeps its variables.
        for (const auto &e : env) {
            auto eq = e.find('=');
            std::string name = e.substr(0, eq);
            if (eq + 1 == e.size()) {
                unsetenv(name.c_str());
            } else {
                setenv(name.c_str(), e.c_str() + eq + 1, 1);
            }
        }
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    // A write end left open here would keep the reads below from ever seeing end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    run_result r;
    size_t written = 0;
    if (stdin_text.empty()) close(in[1]), in[1] = -1;
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    int open_reads = 2;
    while (open_reads > 0) {
        // Once the input pipe is closed its entry is left out by count; a finished output stays in
        // the array with fd -1, which poll ignores.
        int nfds = in[1] >= 0 ? 3 : 2;
        if (poll(fds, nfds, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
                char buf[4096];
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                // End of file and a read error both finish the stream; what was read before is
                // kept.
                if (n <= 0) {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open_reads;
                } else {
                    (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
                }
            }
        }
        if (in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write(in[1], stdin_text.data() + written, stdin_text.size() - written);
            if (n > 0) written += static_cast<size_t>(n);
            if (n < 0 || written == stdin_text.size()) {
                close(in[1]);
                in[1] = -1;
                fds[2].fd = -1;
            }
        }
    }
    // A child still waiting for input would otherwise make waitpid block forever.
    if (in[1] >= 0) close(in[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by SIGSEGV, signal 11, gives 139.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

std::string read_file(const std::string &path) {
    // A missing file reads as an empty string.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
}

bool file_exists(const std::string &path) {
    struct stat st;
    // stat follows links, so a link to nothing counts as absent, while a directory counts as
    // existing.
    return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string &path) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(path)) {
        names.push_back(e.path().filename().string());
    }
    return names;
}

void temp_dir_test::SetUp() {
    const char *tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/zyltest.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // On failure the assertion leaves SetUp at once and dir_ stays empty.
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    dir_ = buf.data();
}

void temp_dir_test::TearDown() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

}  // namespace zyl::test
