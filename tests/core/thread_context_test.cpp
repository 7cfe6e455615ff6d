// The per-thread error context of libzyl_th: threads fail independently
// and zyl_strerror's text belongs to the calling thread.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

#include "zyl.h"

namespace {

TEST(ThreadContext, EachThreadHasItsOwnMessage) {
    zyl_clear_error();
    zyl_set_error("main thread");
    std::string seen_in_thread;
    std::thread t([&] {
        seen_in_thread = zyl_get_error();
        zyl_set_error("worker");
    });
    t.join();
    EXPECT_EQ(seen_in_thread, "");
    EXPECT_STREQ(zyl_get_error(), "main thread");
}

TEST(ThreadContext, StrerrorTextLivesInTheThreadContext) {
    const char *text = zyl_strerror(ENOENT);
    EXPECT_EQ(text, zyl_get_context()->errno_text);
    EXPECT_STREQ(text, "No such file or directory");
    std::string other;
    std::thread t([&] { other = zyl_strerror(EACCES); });
    t.join();
    EXPECT_STREQ(text, "No such file or directory");
    EXPECT_EQ(other, "Permission denied");
}

}  // namespace
