// Shared test helpers: a fresh temporary directory per test, running a
// program as a child process, and reading or writing whole files.
#ifndef ZYL_TEST_UTIL_H
#define ZYL_TEST_UTIL_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zyl.h"

namespace zyl::test {

struct run_result {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs argv[0] with argv; stdin_text is fed to its standard input.  env
// entries "NAME=value" are added to (or "NAME=" removes from) the
// environment of the child.
run_result run(const std::vector<std::string> &argv, const std::string &stdin_text = "",
               const std::vector<std::string> &env = {}, const std::string &cwd = "");

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);
bool file_exists(const std::string &path);
std::vector<std::string> list_dir(const std::string &path);

// Damaged headers: a good file with one header field overwritten through a
// read-write mapping.  The operations refuse each with the message
// "'<file>' is damaged: " followed by message.
struct header_damage {
    const char *what;
    bool holt_winters;  // made from the Holt-Winters file (below), else the plain one
    std::function<void(zyl_t &)> apply;
    std::string message;
};
// Plain: step 300, DS x GAUGE and y COUNTER, rra[0] AVERAGE 1 x 10 rows,
// rra[1] MAX 2 x 5 rows.  Holt-Winters: step 300, DS x GAUGE, rra[0]
// AVERAGE 1 x 10, rra[1] HWPREDICT 10 rows of period 5 and its family
// rra[2] SEASONAL, rra[3] DEVSEASONAL, rra[4] DEVPREDICT, rra[5] FAILURES.
// Both last updated at damaged_last_up.
const std::vector<header_damage> &header_damages();
constexpr time_t damaged_last_up = 1700000000;
// Writes the good file for c at path and damages it; false (with a test
// failure) when that did not work.
bool make_damaged(const std::string &path, const header_damage &c);

// A small tmpfs mounted on a directory, to be filled up; unmounted (lazily,
// so that nothing can keep it) on destruction.  Needs the privilege to
// mount: mount() false with errno EPERM (or EACCES) otherwise.
class small_tmpfs {
public:
    small_tmpfs() = default;
    small_tmpfs(const small_tmpfs &) = delete;
    small_tmpfs &operator=(const small_tmpfs &) = delete;
    ~small_tmpfs() { unmount(); }
    // Creates dir and mounts a tmpfs of size (e.g. "200k") on it.
    bool mount(const std::string &dir, const char *size);
    void unmount();

private:
    std::string dir_;
};

// A fresh directory under $TMPDIR for each test, removed afterwards.
class temp_dir_test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    std::string dir_;
};

}  // namespace zyl::test

#endif
