// Error context and shared utilities of the plain build.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "support/test_util.h"
#include "zyl.h"

namespace {

using zyl::test::temp_dir_test;

TEST(ErrorContext, MessagesAreCutToTheBufferAndReplaced) {
    zyl_clear_error();
    EXPECT_EQ(zyl_test_error(), 0);
    EXPECT_STREQ(zyl_get_error(), "");

    std::string big(5000, 'x');
    // Only 4095 of the 5000 characters survive, which is what a 4096-byte buffer holds once its
    // terminator is counted.
    zyl_set_error("%s", big.c_str());
    EXPECT_EQ(std::string(zyl_get_error()), big.substr(0, 4095));
    EXPECT_EQ(zyl_test_error(), 1);

    // A new message replaces the long one outright, so none of the earlier text may follow the
    // shorter one.
    zyl_set_error("no conversions here");
    EXPECT_STREQ(zyl_get_error(), "no conversions here");
    zyl_clear_error();
    EXPECT_STREQ(zyl_get_error(), "");
}

TEST(ErrorContext, NewContextsStartEmpty) {
    zyl_context_t *ctx = zyl_new_context();
    ASSERT_NE(ctx, nullptr);
    EXPECT_STREQ(ctx->message, "");
    EXPECT_STREQ(ctx->errno_text, "");
    zyl_free_context(ctx);
    zyl_free_context(nullptr);
}

TEST(Utilities, SprintfAllocKeepsFormatLengthPlus1023) {
    std::string arg(2000, 'a');
    char *s = sprintf_alloc("%s", arg.c_str());
    ASSERT_NE(s, nullptr);
    // The room is the format's length plus 1023: "%s" has 2 characters, so 2 + 1023 = 1025 of the
    // 2000 are kept and the rest is dropped without a failure.
    EXPECT_EQ(std::string(s), arg.substr(0, 1025));
    std::free(s);
}

TEST(Utilities, NanAndInfinity) {
    EXPECT_TRUE(std::isnan(zyl_set_to_DNAN()));
    EXPECT_TRUE(std::isinf(zyl_set_to_DINF()));
    EXPECT_GT(zyl_set_to_DINF(), 0);
}

TEST(Utilities, PointerArrays) {
    char **list = nullptr;
    size_t count = 0;
    ASSERT_EQ(zyl_add_strdup(&list, &count, "one"), 1);
    EXPECT_EQ(count, 1u);
    // The result is 1 again although the list now holds two entries: it reports success, not the
    // new count.
    ASSERT_EQ(zyl_add_strdup(&list, &count, "two"), 1);
    EXPECT_STREQ(list[0], "one");
    EXPECT_STREQ(list[1], "two");
    zyl_free_ptrs(reinterpret_cast<void ***>(&list), &count);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(count, 0u);

    void **none = nullptr;
    size_t kept = 7;
    // With no array to free the count is not touched, so 7 stays 7, whereas the real list above
    // ends as null and 0.
    zyl_free_ptrs(&none, &kept);
    EXPECT_EQ(kept, 7u);
}

class MkdirP : public temp_dir_test {};

TEST_F(MkdirP, CreatesMissingParentsAndRefusesFiles) {
    ASSERT_EQ(mkdir(path("a").c_str(), 0755), 0);
    EXPECT_EQ(zyl_mkdir_p(path("a/b/c").c_str(), 0755), 0);
    struct stat st;
    ASSERT_EQ(stat(path("a/b/c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(zyl_mkdir_p(path("a/b/c").c_str(), 0755), 0);  // already there

    zyl::test::write_file(path("file"), "x");
    // errno is cleared first so that ENOTDIR can only come from the call below.
    errno = 0;
    EXPECT_EQ(zyl_mkdir_p(path("file").c_str(), 0755), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(zyl_mkdir_p(path("file/sub").c_str(), 0755), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(zyl_mkdir_p("", 0755), -1);
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
