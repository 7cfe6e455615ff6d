// The database file format: record layout checks, keyword conversions and
// the header size.  The layout is the on-disk format of every existing
// file: the static_asserts below must never be relaxed.
#include "core/format.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "core/error.h"

// Pins the struct sizes and field offsets at compile time, so a build whose types would read or
// write another layout stops here. The rest converts keywords to codes and back, and does the
// arithmetic on rows and header lengths. Both directions of a conversion scan the same constant
// table, so a keyword is added in one place. The zyl:: lookups stay silent, while dst_conv and
// cf_conv go through them and add the error message. checked_row_span comes before covered_fits,
// which takes its result.
static_assert(sizeof(param_cell_t) == 8);
static_assert(sizeof(stat_head_t) == 128);
static_assert(offsetof(stat_head_t, cookie) == 0);
static_assert(offsetof(stat_head_t, version) == 4);
static_assert(offsetof(stat_head_t, float_cookie) == 16);
static_assert(offsetof(stat_head_t, ds_count) == 24);
static_assert(offsetof(stat_head_t, rra_count) == 32);
static_assert(offsetof(stat_head_t, step) == 40);
static_assert(offsetof(stat_head_t, params) == 48);
static_assert(sizeof(ds_def_t) == 120);
static_assert(offsetof(ds_def_t, type) == 20);
static_assert(offsetof(ds_def_t, params) == 40);
static_assert(sizeof(rra_def_t) == 120);
static_assert(offsetof(rra_def_t, rows) == 24);
static_assert(offsetof(rra_def_t, pdp_per_row) == 32);
static_assert(offsetof(rra_def_t, params) == 40);
static_assert(sizeof(live_head_t) == 16);
static_assert(offsetof(live_head_t, last_up_usec) == 8);
static_assert(sizeof(pdp_prep_t) == 112);
static_assert(offsetof(pdp_prep_t, scratch) == 32);
static_assert(sizeof(cdp_prep_t) == 80);
static_assert(sizeof(rra_ptr_t) == 8);
static_assert(sizeof(zyl_infoval_t) == 16);

namespace zyl {

namespace {

// Lookup order of dst_conv and cf_conv; the codes are the enum values.
struct keyword {
    const char *text;
    int code;
};
constexpr keyword dst_keywords[] = {{"COUNTER", DST_COUNTER},
                                    {"ABSOLUTE", DST_ABSOLUTE},
                                    {"GAUGE", DST_GAUGE},
                                    {"DERIVE", DST_DERIVE},
                                    {"COMPUTE", DST_COMPUTE}};
constexpr keyword cf_keywords[] = {{"AVERAGE", CF_AVERAGE},
                                   {"MIN", CF_MINIMUM},
                                   {"MAX", CF_MAXIMUM},
                                   {"LAST", CF_LAST},
                                   {"HWPREDICT", CF_HWPREDICT},
                                   {"MHWPREDICT", CF_MHWPREDICT},
                                   {"DEVPREDICT", CF_DEVPREDICT},
                                   {"SEASONAL", CF_SEASONAL},
                                   {"DEVSEASONAL", CF_DEVSEASONAL},
                                   {"FAILURES", CF_FAILURES}};

// Exact, case-sensitive match over the whole length, so "MIN" is found but "min" and "MINIMUM" are
// not, and text needs no NUL. Codes in the tables must stay non-negative: dst_conv and cf_conv
// take any negative result as unknown.
template <size_t N>
int find_code(const keyword (&table)[N], std::string_view text) noexcept {
    for (const auto &k : table) {
        if (text == k.text) return k.code;
    }
    return -1;
}

// Compares the stored code, not the position, so table order need not follow the enum. The result
// points to a string literal: it stays valid for the whole run and is not to be freed.
template <size_t N>
const char *find_text(const keyword (&table)[N], int code) noexcept {
    for (const auto &k : table) {
        if (k.code == code) return k.text;
    }
    return nullptr;
}

}  // namespace

// 0 can serve as the refusal because an accepted span is at least 1. Step 300 with 12 per row
// gives 3600; a product of exactly max_row_span still passes.
uint64_t checked_row_span(uint64_t step, uint64_t pdp_per_row) noexcept {
    uint64_t span = 0;
    // The overflow test must precede the comparison: a wrapped product could look small enough.
    if (step == 0 || pdp_per_row == 0 || __builtin_mul_overflow(step, pdp_per_row, &span) ||
        span > max_row_span) {
        return 0;
    }
    return span;
}

// With a span of 2^32, 2^29 rows reach 2^61 and are refused, one row fewer fits. A span of 0
// passes here, so callers test checked_row_span's result for 0 first.
bool covered_fits(uint64_t span, uint64_t rows) noexcept {
    uint64_t covered = 0;
    return !__builtin_mul_overflow(span, rows, &covered) && covered < max_covered;
}

int file_version(const stat_head_t *head) noexcept {
    // One zeroed byte more than the field, so atoi finds an end even when the field has no NUL.
    char text[sizeof head->version + 1] = {};
    std::memcpy(text, head->version, sizeof head->version);
    return std::atoi(text);
}

uint64_t total_rows(const zyl_t *db) noexcept {
    uint64_t rows = 0;
    for (uint64_t i = 0; i < db->stat_head->rra_count; ++i) rows += db->rra_def[i].rows;
    return rows;
}

uint64_t header_length(uint64_t d, uint64_t r, int version) noexcept {
    // Before version 3 this section is a single 8-byte integer; from 3 on it is the 16-byte
    // live_head_t. One data source and one archive thus take 576 or 584 bytes.
    uint64_t live = version < 3 ? sizeof(int64_t) : sizeof(live_head_t);
    return sizeof(stat_head_t) + d * sizeof(ds_def_t) + r * sizeof(rra_def_t) + live +
           d * sizeof(pdp_prep_t) + r * d * sizeof(cdp_prep_t) + r * sizeof(rra_ptr_t);
}

const char *cf_keyword(int cf) noexcept { return find_text(cf_keywords, cf); }
const char *dst_keyword(int dst) noexcept { return find_text(dst_keywords, dst); }
int cf_code(std::string_view keyword) noexcept { return find_code(cf_keywords, keyword); }
int dst_code(std::string_view keyword) noexcept { return find_code(dst_keywords, keyword); }
int cf_code(const char *keyword) noexcept {
    // The explicit string_view selects the other overload; passing the pointer itself would call
    // this function again without end. NULL is sorted out first because a string_view cannot be
    // built from it.
    return keyword != nullptr ? cf_code(std::string_view(keyword)) : -1;
}
int dst_code(const char *keyword) noexcept {
    return keyword != nullptr ? dst_code(std::string_view(keyword)) : -1;
}

}  // namespace zyl

extern "C" {

ZYL_API int dst_conv(const char *keyword) {
    int code = zyl::dst_code(keyword);
    if (code < 0) zyl_set_error("unknown data acquisition function '%s'", keyword);
    return code;
}

ZYL_API int cf_conv(const char *keyword) {
    int code = zyl::cf_code(keyword);
    if (code < 0) zyl_set_error("unknown consolidation function '%s'", keyword);
    return code;
}

// Index of the first data source with this name, so a duplicate further on is never reported. The
// length test keeps a longer name from matching a field without NUL on its leading bytes alone.
ZYL_API long ds_match(const zyl_t *db, const char *name) {
    // Bounded compare: a damaged name field may lack its NUL.
    if (std::strlen(name) < ZYL_DS_NAM_SIZE) {
        for (uint64_t i = 0; i < db->stat_head->ds_count; ++i) {
            if (std::strncmp(db->ds_def[i].name, name, ZYL_DS_NAM_SIZE) == 0) {
                return static_cast<long>(i);
            }
        }
    }
    // Reached both by a name too long for the field and by one that no data source has.
    zyl_set_error("unknown data source name '%s'", name);
    return -1;
}

ZYL_API long zyl_get_header_size(const zyl_t *db) {
    const uint64_t d = db->stat_head->ds_count;
    const uint64_t r = db->stat_head->rra_count;
    return static_cast<long>(152 + 232 * d + 128 * r + 80 * d * r);
}

}  // extern "C"
