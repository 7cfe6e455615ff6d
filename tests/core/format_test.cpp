// Keyword conversions and header sizes of the file format.
#include "core/format.h"

#include <cstring>

#include "support/test_util.h"
#include "zyl.h"

namespace {

struct keyword_case {
    const char *text;
    int code;
};

TEST(Format, DataSourceTypes) {
    const keyword_case cases[] = {{"COUNTER", DST_COUNTER},
                                  {"ABSOLUTE", DST_ABSOLUTE},
                                  {"GAUGE", DST_GAUGE},
                                  {"DERIVE", DST_DERIVE},
                                  {"COMPUTE", DST_COMPUTE}};
    for (const auto &c : cases) {
        zyl_clear_error();
        EXPECT_EQ(dst_conv(c.text), c.code) << c.text;
        EXPECT_FALSE(zyl_test_error());
    }
    // Keywords match by case: the lower-case spelling is unknown, gives -1 and is quoted back in
    // the message.
    EXPECT_EQ(dst_conv("gauge"), -1);
    EXPECT_STREQ(zyl_get_error(), "unknown data acquisition function 'gauge'");
}

TEST(Format, ConsolidationFunctions) {
    const keyword_case cases[] = {{"AVERAGE", CF_AVERAGE},
                                  {"MIN", CF_MINIMUM},
                                  {"MAX", CF_MAXIMUM},
                                  {"LAST", CF_LAST},
                                  {"HWPREDICT", CF_HWPREDICT},
                                  {"MHWPREDICT", CF_MHWPREDICT},
                                  {"DEVPREDICT", CF_DEVPREDICT},
                                  {"SEASONAL", CF_SEASONAL},
                                  {"DEVSEASONAL", CF_DEVSEASONAL},
                                  {"FAILURES", CF_FAILURES}};
    for (const auto &c : cases) EXPECT_EQ(cf_conv(c.text), c.code) << c.text;
    EXPECT_EQ(cf_conv("average"), -1);
    EXPECT_STREQ(zyl_get_error(), "unknown consolidation function 'average'");
}

TEST(Format, DataSourceLookupAndHeaderSize) {
    stat_head_t head{};
    head.ds_count = 2;
    head.rra_count = 3;
    ds_def_t ds[2]{};
    std::strcpy(ds[0].name, "in");
    std::strcpy(ds[1].name, "abcdefghijklmnopqrs");  // 19 characters
    zyl_t db;
    zyl_init(&db);
    // The header parts are borrowed from the stack, so db is not handed to zyl_free in this test.
    db.stat_head = &head;
    db.ds_def = ds;
    EXPECT_EQ(ds_match(&db, "abcdefghijklmnopqrs"), 1);
    EXPECT_EQ(ds_match(&db, "in"), 0);
    zyl_clear_error();
    EXPECT_EQ(ds_match(&db, "out"), -1);
    EXPECT_STREQ(zyl_get_error(), "unknown data source name 'out'");

    // This size is 8 bytes above the 1472 that header_length gives below for the same counts in a
    // version 4 file.
    EXPECT_EQ(zyl_get_header_size(&db), 1480);
    // For 2 sources and 3 archives: 128 for the fixed head, 2 * 120 and 3 * 120 for the
    // definitions, 16 for the live head, 2 * 112 for pdp_prep, 2 * 3 * 80 for cdp_prep and 3 * 8
    // for rra_ptr make 1472.
    EXPECT_EQ(zyl::header_length(2, 3, 4), 1472u);
    // A version 2 file stores an 8-byte time in place of the 16-byte live head, hence 1472 - 8 =
    // 1464.
    EXPECT_EQ(zyl::header_length(2, 3, 2), 1464u);
}

}  // namespace
