// The header report: keys in order, value kinds, print formats, and the
// file-version and FAILURES cases.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/test_util.h"
#include "zyl.h"

namespace {

using zyl::test::read_file;
using zyl::test::write_file;

class InfoTest : public zyl::test::temp_dir_test {
protected:
    // Makes db.zyl with a step of 300 and returns its path. A failed create is reported but does
    // not stop the caller, so the path comes back either way. Calls within one test reuse the same
    // name.
    std::string create(std::vector<const char *> defs, time_t start = 1700000000) {
        std::string p = path("db.zyl");
        EXPECT_EQ(zyl_create_r(p.c_str(), 300, start, static_cast<int>(defs.size()), defs.data()),
                  0)
            << zyl_get_error();
        return p;
    }
    static std::vector<std::string> keys(const zyl_info_t *info) {
        std::vector<std::string> k;
        for (; info != nullptr; info = info->next) k.push_back(info->key);
        return k;
    }
    // Returns the first entry with this key, or null when there is none. Tests that expect a key
    // to be missing compare against that null, while the others dereference the result and so rely
    // on the key being present.
    static const zyl_info_t *find(const zyl_info_t *info, const std::string &key) {
        for (; info != nullptr; info = info->next) {
            if (key == info->key) return info;
        }
        return nullptr;
    }
    // What zyl_info_print writes for a list.
    std::string printed(const zyl_info_t *info) {
        // Text already buffered must go to the real stdout before descriptor 1 is switched, or it
        // would end up in the capture file.
        std::fflush(stdout);
        int saved = dup(1);
        std::string out = path("stdout.txt");
        FILE *f = std::fopen(out.c_str(), "w");
        // Only the descriptor of f is used. The list is printed through stdout, which now leads to
        // the file.
        dup2(fileno(f), 1);
        zyl_info_print(info);
        // The flush has to come before the descriptor is restored, otherwise the buffered report
        // would go to the original stdout and the file would lack it.
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
        std::fclose(f);
        return read_file(out);
    }
};

TEST_F(InfoTest, OneGaugeOneAverageInOrder) {
    zyl_info_t *info = zyl_info_r(create({"DS:x:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10"}).c_str());
    ASSERT_NE(info, nullptr) << zyl_get_error();
    // The whole vector is compared, so an additional, missing or moved key fails the test, not
    // just a wrong name.
    const std::vector<std::string> want = {"filename",
                                           "zyl_version",
                                           "step",
                                           "last_update",
                                           "header_size",
                                           "ds[x].index",
                                           "ds[x].type",
                                           "ds[x].minimal_heartbeat",
                                           "ds[x].min",
                                           "ds[x].max",
                                           "ds[x].last_ds",
                                           "ds[x].value",
                                           "ds[x].unknown_sec",
                                           "rra[0].cf",
                                           "rra[0].rows",
                                           "rra[0].cur_row",
                                           "rra[0].pdp_per_row",
                                           "rra[0].xff",
                                           "rra[0].cdp_prep[0].value",
                                           "rra[0].cdp_prep[0].unknown_datapoints"};
    EXPECT_EQ(keys(info), want);
    EXPECT_EQ(find(info, "ds[x].min")->type, INFO_VALUE);
    // A limit of U is reported as NaN, which compares unequal even to itself, hence isnan.
    EXPECT_TRUE(std::isnan(find(info, "ds[x].min")->value.as_value));
    EXPECT_EQ(find(info, "header_size")->value.as_count, 152u + 232 + 128 + 80);
    // The start time is not on a step boundary: 1700000000 is 5666666 steps of 300 plus 200
    // seconds, so 200 unknown seconds are expected.
    EXPECT_EQ(find(info, "ds[x].unknown_sec")->value.as_count, 1700000000u % 300);

    const std::string out = printed(info);
    EXPECT_NE(out.find("filename = \"" + path("db.zyl") + "\"\n"), std::string::npos);
    EXPECT_NE(out.find("zyl_version = \"0003\"\n"), std::string::npos);
    EXPECT_NE(out.find("step = 300\n"), std::string::npos);
    EXPECT_NE(out.find("ds[x].min = NaN\n"), std::string::npos);
    EXPECT_NE(out.find("rra[0].xff = 5.0000000000e-01\n"), std::string::npos);
    zyl_info_free(info);
    zyl_info_free(nullptr);
}

TEST_F(InfoTest, PrintFormatsOfEveryKind) {
    zyl_infoval_t v{};
    v.as_int = -3;
    // Pushing onto null starts a list. The head is kept because printing and freeing both begin
    // there, while each later push goes after the tail.
    zyl_info_t *head = zyl_info_push(nullptr, sprintf_alloc("i"), INFO_INT, v);
    zyl_info_t *tail = head;
    // The largest 64-bit unsigned value would print as -1 if it were formatted as signed.
    v.as_count = 18446744073709551615u;
    tail = zyl_info_push(tail, sprintf_alloc("c"), INFO_COUNT, v);
    char text[] = "hello";
    v.as_string = text;
    tail = zyl_info_push(tail, sprintf_alloc("s"), INFO_STRING, v);
    text[0] = 'j';  // the node holds its own copy
    // The zero in the middle shows that a blob is written by its size of 3 and not as a C string,
    // which would end after the first byte.
    unsigned char bytes[] = {'a', 0, 'b'};
    v.as_blob = {3, bytes};
    tail = zyl_info_push(tail, sprintf_alloc("b"), INFO_BLOB, v);
    v.as_value = 0.5;
    tail = zyl_info_push(tail, sprintf_alloc("v"), INFO_VALUE, v);
    // Kind 9 is none of the kinds pushed above. Its key and the equals sign are still printed,
    // with no value and no newline, so the expected text ends right after them.
    tail = zyl_info_push(tail, sprintf_alloc("unknown"), 9, v);
    ASSERT_NE(tail, nullptr);
    std::string want = "i = -3\nc = 18446744073709551615\ns = \"hello\"\nb = BLOB_SIZE:3\n";
    want += std::string("a\0b", 3);
    want += "v = 5.0000000000e-01\nunknown = ";
    EXPECT_EQ(printed(head), want);
    zyl_info_free(head);
}

TEST_F(InfoTest, HoltWintersArchivesReportTheirSlots) {
    // This single HWPREDICT definition yields five archives, rra[0] to rra[4], and the checks
    // below address the companions by those indexes.
    std::string p = create({"DS:x:GAUGE:600:U:U", "RRA:HWPREDICT:20:0.5:0.25:6"});
    zyl_info_t *info = zyl_info_r(p.c_str());
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(find(info, "zyl_version")->value.as_string, "0004");
    EXPECT_EQ(find(info, "rra[0].alpha")->value.as_value, 0.5);
    EXPECT_EQ(find(info, "rra[0].beta")->value.as_value, 0.25);
    EXPECT_EQ(find(info, "rra[0].cdp_prep[0].NaN_count")->value.as_count, 1u);
    EXPECT_STREQ(find(info, "rra[1].cf")->value.as_string, "SEASONAL");
    EXPECT_EQ(find(info, "rra[1].gamma")->value.as_value, 0.5);
    EXPECT_EQ(find(info, "rra[1].smoothing_window")->value.as_value, 0.05);
    EXPECT_NE(find(info, "rra[2].cdp_prep[0].deviation"), nullptr);
    EXPECT_EQ(find(info, "rra[3].xff"), nullptr);  // DEVPREDICT has no slots
    EXPECT_EQ(find(info, "rra[4].failure_threshold")->value.as_count, 7u);
    // The history has one character per window slot, nine here. The patched file below shortens
    // the window to 7 and gets seven characters.
    EXPECT_STREQ(find(info, "rra[4].cdp_prep[0].history")->value.as_string, "000000000");
    zyl_info_free(info);

    // A version 3 file has no smoothing window; a FAILURES history reads
    // newest first, one character per window byte.
    std::string s = read_file(p);
    // The replacement is as long as the text it replaces, so all offsets computed below stay
    // valid.
    s.replace(4, 4, "0003");
    // The offsets build on each other: 128 + 120 = 248, then 248 + 600 + 16 + 112 = 976, then 976
    // + 320 = 1296 for the history of the fifth archive. A change in the file layout or in the
    // number of archives must be carried over here.
    const size_t rra_def = 128 + 120;
    const size_t cdp = rra_def + 5 * 120 + 16 + 112;
    const size_t failures = cdp + 4 * 80;
    uint64_t window = 7;
    std::memcpy(&s[rra_def + 4 * 120 + 40 + 8 * ZYL_RRA_WINDOW_LENGTH], &window, 8);
    const char history[] = {1, 0, 0, 1, 0, 0, 0};
    std::memcpy(&s[failures], history, sizeof history);
    write_file(p, s);
    info = zyl_info_r(p.c_str());
    ASSERT_NE(info, nullptr);
    EXPECT_NE(find(info, "rra[1].gamma"), nullptr);
    // The key is left out altogether for version 3, not reported with a default, while gamma
    // beside it stays.
    EXPECT_EQ(find(info, "rra[1].smoothing_window"), nullptr);
    EXPECT_STREQ(find(info, "rra[4].cdp_prep[0].history")->value.as_string, "1001000");
    zyl_info_free(info);
}

TEST_F(InfoTest, CommandFormChecksItsArguments) {
    std::string p = create({"DS:x:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10"});
    struct usage_case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string usage = "Usage: zyltool info [--daemon <addr>] <file>";
    // An option it does not take is named before the usage.
    const usage_case cases[] = {
        {{"info"}, usage},
        {{"info", p, p}, usage},
        {{"info", "--bogus", p}, "unknown option '--bogus'. " + usage},
        {{"info", "-x", p}, "unknown option '-x'. " + usage},
        {{"info", p, "--daemon"}, "option '--daemon' requires an argument. " + usage}};
    for (const auto &c : cases) {
        std::vector<char *> argv;
        // The pointers lead into the strings of the case table, which outlives the call. The casts
        // are needed because the C interface takes mutable strings.
        for (const auto &a : c.args) argv.push_back(const_cast<char *>(a.c_str()));
        // Clearing first makes sure the message compared below was set by this call and not by the
        // case before it.
        zyl_clear_error();
        EXPECT_EQ(zyl_info(static_cast<int>(argv.size()), argv.data()), nullptr);
        EXPECT_EQ(std::string(zyl_get_error()), c.message);
    }
    std::string file = p;
    char *argv[] = {const_cast<char *>("info"), file.data()};
    zyl_clear_error();
    zyl_info_t *info = zyl_info(2, argv);
    ASSERT_NE(info, nullptr);
    EXPECT_FALSE(zyl_test_error());
    zyl_info_free(info);
}

}  // namespace
