/*
 * Gives tests what they need around the code under test: child processes with captured output,
 * whole-file reads and writes, damaged database files, a size-limited file system and a temporary
 * directory per test. run feeds and drains the child through three pipes in one poll loop and
 * reaps it before returning. header_damages supplies the table of cases, and make_damaged builds a
 * good file for one of them and applies its change. A failed pipe, create, open or unmount is
 * reported as a test failure, while small_tmpfs::mount just returns false.
 */
#include "support/test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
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
    // Close-on-exec keeps the original pipe ends out of the new program; dup2 below makes copies
    // without that flag. If the child kept in[1], it would never see the end of its own input.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {};
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (const auto &e : env) {
            // The split is at the first '=', so A=b=c sets A to b=c. An entry must contain an '='.
            auto eq = e.find('=');
            std::string name = e.substr(0, eq);
            if (eq + 1 == e.size()) {
                unsetenv(name.c_str());
            } else {
                setenv(name.c_str(), e.c_str() + eq + 1, 1);
            }
        }
        // The directory changes before execv, so a relative argv[0] is looked up from cwd; execv
        // does not search PATH. From here, 126 means that chdir failed and 127 that the program
        // could not be started.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent must drop its copies of the child's ends: while it holds out[1] or err[1], the
    // reads never reach end of file and the loop below would not finish.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    run_result r;
    size_t written = 0;
    if (stdin_text.empty()) close(in[1]), in[1] = -1;
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    int open_reads = 2;
    // Both outputs are watched together, so a child that fills one pipe while the other is idle
    // does not stall. The loop ends at end of file on both, so a grandchild that inherited them
    // also keeps it going.
    while (open_reads > 0) {
        int nfds = in[1] >= 0 ? 3 : 2;
        if (poll(fds, nfds, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A closed pipe may report POLLHUP alone; the read then returns 0 and retires the
            // entry. poll skips entries with a negative fd.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
                char buf[4096];
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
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
    // Reached when the child closed both outputs before taking all its input. It may still be
    // waiting for more, so the pipe is closed before waitpid.
    if (in[1] >= 0) close(in[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by SIGKILL, signal 9, gives 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    // A file that cannot be opened gives an empty string, the same as an empty file.
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
}

bool file_exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string &path) {
    std::vector<std::string> names;
    // The order is unspecified, and . and .. are left out. A path that cannot be opened throws
    // std::filesystem::filesystem_error.
    for (const auto &e : std::filesystem::directory_iterator(path)) {
        names.push_back(e.path().filename().string());
    }
    return names;
}

// The table is built on the first call and shared afterwards. Cases that touch rra[5] set the
// Holt-Winters flag, since the plain file has only rra[0] and rra[1].
const std::vector<header_damage> &header_damages() {
    constexpr uint64_t big = uint64_t{1} << 63;
    static const std::vector<header_damage> cases = {
        {"step 0", false, [](zyl_t &db) { db.stat_head->step = 0; },
         "step is 0 (at least 1 second is needed)"},
        {"step 2^33", false, [](zyl_t &db) { db.stat_head->step = uint64_t{1} << 33; },
         "step 8589934592 is above 4294967296 seconds"},
        {"no data sources", false, [](zyl_t &db) { db.stat_head->ds_count = 0; },
         "ds_count is 0 (at least one data source is needed)"},
        {"no archives", false, [](zyl_t &db) { db.stat_head->rra_count = 0; },
         "rra_count is 0 (at least one archive is needed)"},
        {"no rows", false, [](zyl_t &db) { db.rra_def[1].rows = 0; },
         "rra[1].rows is 0 (at least 1 is needed)"},
        {"no points per row", false, [](zyl_t &db) { db.rra_def[0].pdp_per_row = 0; },
         "rra[0].pdp_per_row is 0 (at least 1 is needed)"},
        {"Holt-Winters archive without points per row", true,
         [](zyl_t &db) { db.rra_def[1].pdp_per_row = 0; },
         "rra[1].pdp_per_row is 0 (at least 1 is needed)"},
        {"2^63 points per row", false, [](zyl_t &db) { db.rra_def[0].pdp_per_row = big; },
         "rra[0] covers more time than a file can hold (step 300 x pdp_per_row 9223372036854775808 "
         "x rows 10)"},
        {"a row of more than 2^32 s", false,
         [](zyl_t &db) { db.rra_def[1].pdp_per_row = 14316558; },
         "rra[1] covers more time than a file can hold (step 300 x pdp_per_row 14316558 x rows 5)"},
        {"step x points per row x rows beyond 64 bits", false,
         [](zyl_t &db) {
             // 300 x 14316557 is 4294967100, just under 2^32, so a single row is still in range;
             // the 2^40 rows take the product to about 2^72, more than 64 bits hold.
             db.rra_def[0].pdp_per_row = 14316557;
             db.rra_def[0].rows = uint64_t{1} << 40;
         },
         "rra[0] covers more time than a file can hold (step 300 x pdp_per_row 14316557 x rows "
         "1099511627776)"},
        {"an archive of 2^61 s or more", false,
         [](zyl_t &db) {
             // 300 x 1000000 x 10000000000 is 3 x 10^18: it fits in 64 bits but lies above 2^61,
             // about 2.3 x 10^18.
             db.rra_def[0].pdp_per_row = 1000000;
             db.rra_def[0].rows = 10000000000;
         },
         "rra[0] covers more time than a file can hold (step 300 x pdp_per_row 1000000 x rows "
         "10000000000)"},
        {"link past the last archive", true,
         [](zyl_t &db) { db.rra_def[1].params[ZYL_RRA_DEPENDENT_RRA_IDX].as_count = 6; },
         "rra[1].dependent_rra_idx 6 names no archive (there are 6)"},
        {"link 2^63", true,
         [](zyl_t &db) { db.rra_def[5].params[ZYL_RRA_DEPENDENT_RRA_IDX].as_count = big; },
         "rra[5].dependent_rra_idx 9223372036854775808 names no archive (there are 6)"},
        {"failure window 0", true,
         [](zyl_t &db) { db.rra_def[5].params[ZYL_RRA_WINDOW_LENGTH].as_count = 0; },
         "rra[5].window_length 0 is not from 1 to 28"},
        {"failure window 29", true,
         [](zyl_t &db) { db.rra_def[5].params[ZYL_RRA_WINDOW_LENGTH].as_count = 29; },
         "rra[5].window_length 29 is not from 1 to 28"},
        {"cur_row past the ring", false, [](zyl_t &db) { db.rra_ptr[0].cur_row = 10; },
         "rra[0].cur_row 10 is not below its 10 rows"},
        {"last update INT64_MAX", false, [](zyl_t &db) { db.live_head->last_up = INT64_MAX; },
         "last_update 9223372036854775807 is not from 0 to 2305843009213693951"},
        {"last update INT64_MIN", false, [](zyl_t &db) { db.live_head->last_up = INT64_MIN; },
         "last_update -9223372036854775808 is not from 0 to 2305843009213693951"},
        {"last update -1", true, [](zyl_t &db) { db.live_head->last_up = -1; },
         "last_update -1 is not from 0 to 2305843009213693951"},
        {"last update 2^61", false, [](zyl_t &db) { db.live_head->last_up = int64_t{1} << 61; },
         "last_update 2305843009213693952 is not from 0 to 2305843009213693951"},
        {"microseconds 10^6", false, [](zyl_t &db) { db.live_head->last_up_usec = 1000000; },
         "last_update_usec 1000000 is not from 0 to 999999"},
        {"microseconds INT64_MIN", false, [](zyl_t &db) { db.live_head->last_up_usec = INT64_MIN; },
         "last_update_usec -9223372036854775808 is not from 0 to 999999"},
    };
    return cases;
}

bool make_damaged(const std::string &path, const header_damage &c) {
    std::vector<const char *> defs = {"DS:x:GAUGE:600:U:U", "DS:y:COUNTER:600:U:U",
                                      "RRA:AVERAGE:0.5:1:10", "RRA:MAX:0.5:2:5"};
    if (c.holt_winters)
        defs = {"DS:x:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10", "RRA:HWPREDICT:10:0.1:0.1:5"};
    zyl_clear_error();
    if (zyl_create_r(path.c_str(), 300, damaged_last_up, static_cast<int>(defs.size()),
                     defs.data()) != 0) {
        ADD_FAILURE() << c.what << ": " << zyl_get_error();
        return false;
    }
    zyl_t db;
    zyl_init(&db);
    zyl_file_t *f = zyl_open(path.c_str(), &db, ZYL_OPEN_READWRITE);
    if (f == nullptr) {
        ADD_FAILURE() << c.what << ": " << zyl_get_error();
        zyl_free(&db);
        return false;
    }
    // The good header has passed zyl_open by now; the change goes through the open file's mapping
    // and so must come before zyl_close.
    c.apply(db);
    zyl_close(f);
    zyl_free(&db);
    return true;
}

bool small_tmpfs::mount(const std::string &dir, const char *size) {
    unmount();
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    const std::string options = std::string("size=") + size;
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        return false;
    // Set only after success, so after a failed mount the destructor has nothing to undo.
    dir_ = dir;
    return true;
}

void small_tmpfs::unmount() {
    if (dir_.empty()) return;
    if (::umount2(dir_.c_str(), MNT_DETACH) != 0)
        ADD_FAILURE() << "umount " << dir_ << ": " << std::strerror(errno);
    // Cleared even when umount2 failed, so the destructor does not try again.
    dir_.clear();
}

void temp_dir_test::SetUp() {
    const char *tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/zyltest.XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable buffer ending in a null byte.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    dir_ = buf.data();
}

void temp_dir_test::TearDown() {
    std::error_code ec;
    // With an error_code the removal does not throw; what cannot be removed stays behind.
    std::filesystem::remove_all(dir_, ec);
}

}  // namespace zyl::test
