// Reading data back out of a database: the checks every whole-file reader
// makes beyond those of zyl_open, the time arithmetic of archive rows, and
// the by-name fetch that zyl_fetch, the export and the graph share.  The
// header comes through the access layer, the rows are read with pread into
// the result; nothing here writes to a database.
#ifndef ZYL_FETCH_H
#define ZYL_FETCH_H

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "core/sys.h"
#include "zyl.h"

namespace zyl {

// The most values (rows x data sources) one fetch hands out: 512 MiB.  A
// range that would need more is refused before anything is allocated.
inline constexpr uint64_t max_fetch_values = uint64_t{1} << 26;

// The header sanity a whole-file reader relies on beyond the header check
// of zyl_open (counts, spans, times, row pointers, links and windows within
// the limits of core/format.h): known type and CF keywords, which zyl_open
// lets pass for the operations that do not need them.  false with
// "'%s' is damaged: %s".
bool check_readable(const char *path, const zyl_t &db);

// Seconds covered by one row of archive a (pdp_per_row x step).
int64_t row_span(const zyl_t &db, uint64_t a) noexcept;
// Stamp of the newest row of archive a: last_up rounded down to its span.
int64_t newest_row_time(const zyl_t &db, uint64_t a) noexcept;
// Byte offset in the file of the first row of archive a.
uint64_t archive_offset(const zyl_file_t &file, const zyl_t &db, uint64_t a) noexcept;
uint64_t archive_offset(uint64_t header_length, const zyl_t &db, uint64_t a) noexcept;

// Rounds t down / up to a multiple of step (> 0), also for negative t.
int64_t floor_to(int64_t t, int64_t step) noexcept;
int64_t ceil_to(int64_t t, int64_t step) noexcept;

// Resolves the start/end pair of a reading operation from at-style texts:
// parse errors become "start time: %s" / "end time: %s", then
// zyl_proc_start_end; the start must come before the end.  false with the
// message set.
bool resolve_range(const char *start_text, const char *end_text, time_t *start, time_t *end);

struct fetch_request {
    const char *file = nullptr;
    const char *cf = nullptr;  // CF keyword, e.g. "AVERAGE"
    time_t start = 0;          // resolved, start < end
    time_t end = 0;
    unsigned long resolution = 0;  // wished seconds per row; 0: the file's step
    const char *daemon = nullptr;  // daemon address; NULL: the environment's, if any
};

struct fetch_result {
    time_t start = 0;                // rounded down to step; first row is start + step
    time_t end = 0;                  // rounded up to step; last row is end
    unsigned long step = 0;          // seconds per row of the chosen archive
    std::vector<std::string> names;  // one per data source, in index order
    c_ptr<zyl_value_t> data;         // rows() x names.size() values, row-major
    uint64_t rows() const { return step == 0 ? 0 : static_cast<uint64_t>(end - start) / step; }
};

// The fetch by name.  With a daemon in use the file is flushed first.
// Chooses, among the archives of the CF that reach back to the start, the
// one whose row span is closest to the resolution (the finer one on a tie);
// when none reaches back, the one reaching furthest.  Rows the archive does
// not hold are NaN.  false with the message set (out is then unchanged).
bool fetch_by_name(const fetch_request &req, fetch_result *out);

}  // namespace zyl

#endif
