// Shared test helpers: a fresh temporary directory per test, running a
// program as a child process, and reading or writing whole files.
#ifndef ZYL_TEST_UTIL_H
#define ZYL_TEST_UTIL_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
