// Helpers over the database file layout shared by the units that read or
// write whole files (open, create, info, fetch, dump, resize).
#ifndef ZYL_FORMAT_H
#define ZYL_FORMAT_H

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "zyl.h"

namespace zyl {

// A fixed-width text field of the file, up to its NUL or its width: a
// damaged file may lack the NUL.
inline std::string_view field_view(const char *text, size_t width) noexcept {
    return {text, strnlen(text, width)};
}
inline std::string field_text(const char *text, size_t width) {
    return std::string(field_view(text, width));
}

// The limits every database file keeps.  zyl_open refuses a header outside
// them (as damaged), and creation, restore and resize never write one, so
// the row arithmetic of every operation on signed 64-bit times (row stamps
// last_up - rows x span and the like) cannot overflow.
//   - a row covers step x pdp_per_row seconds, at least 1 and at most
//     max_row_span (2^32 s, some 136 years);
//   - an archive covers rows x that span, less than max_covered (2^61 s);
//   - the last update time lies in 0 .. max_time - 1 (2^61 s).
inline constexpr uint64_t max_row_span = uint64_t{1} << 32;
inline constexpr uint64_t max_covered = uint64_t{1} << 61;
inline constexpr int64_t max_time = int64_t{1} << 61;

// Seconds one row covers, or 0 when a factor is 0 or the span exceeds
// max_row_span.
uint64_t checked_row_span(uint64_t step, uint64_t pdp_per_row) noexcept;
// true when rows rows of span seconds (a checked_row_span) stay below
// max_covered.
bool covered_fits(uint64_t span, uint64_t rows) noexcept;

// Decimal value of the version field (leading digits; none give 0).
int file_version(const stat_head_t *head) noexcept;
// Rows of all archives together.
uint64_t total_rows(const zyl_t *db) noexcept;
// Byte length of the header sections for a given version.
uint64_t header_length(uint64_t ds_count, uint64_t rra_count, int version) noexcept;
// Keyword of a CF or data-source type code; nullptr for an unknown code.
const char *cf_keyword(int cf) noexcept;
const char *dst_keyword(int dst) noexcept;
// The CF code of an archive or the type code of a data source without
// touching the error context; -1 when unknown (or nullptr).
int cf_code(std::string_view keyword) noexcept;
int dst_code(std::string_view keyword) noexcept;
int cf_code(const char *keyword) noexcept;
int dst_code(const char *keyword) noexcept;

}  // namespace zyl

#endif
