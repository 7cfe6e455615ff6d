// Fetch: the rows of one consolidation function over a time range, chosen
// from the archive that fits the range and resolution best.  The header
// comes through the access layer (read into memory, not mapped); the rows
// are read with pread straight into the result, one call per run of rows
// (at most two: the ring wraps once), which costs less than setting up and
// faulting in a fresh mapping.
// Every count that sizes memory or a loop is checked against the file's
// real extent first, so a damaged header fails with a message.
#include "readback/fetch.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/format.h"
#include "core/numbers.h"
#include "core/open_db.h"
#include "core/options.h"
#include "core/sys.h"
#include "update/hw.h"
#include "zyl.h"
#include "zyl_client.h"

namespace zyl {

namespace {

// Times the row arithmetic handles without overflow.
constexpr int64_t time_limit = max_time;

bool damaged(const char *path, const char *why) {
    zyl_set_error("'%s' is damaged: %s", path, why);
    return false;
}

uint64_t distance(uint64_t a, uint64_t b) noexcept { return a > b ? a - b : b - a; }

// Reads bytes at offset of the file into to, retrying short reads and
// EINTR; false with "reading '%s': %s" set.  zyl_open found the data area
// complete, so an end of file here means the file was cut meanwhile.
bool read_rows(int fd, const char *path, char *to, uint64_t bytes, uint64_t offset) {
    while (bytes > 0) {
        const ssize_t got =
            sys.pread(fd, to, static_cast<size_t>(bytes), static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            zyl_set_error("reading '%s': %s", path,
                          got == 0 ? "the file ends before its rows" : zyl_strerror(errno));
            return false;
        }
        to += got;
        bytes -= static_cast<uint64_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return true;
}

}  // namespace

bool check_readable(const char *path, const zyl_t &db) {
    // Counts, spans, times, row pointers, links and windows: zyl_open.
    const stat_head_t &head = *db.stat_head;
    for (uint64_t i = 0; i < head.ds_count; ++i) {
        if (lookup_dst(db.ds_def[i]) < 0) return damaged(path, "a data source has an unknown type");
    }
    for (uint64_t a = 0; a < head.rra_count; ++a) {
        if (lookup_cf(db.rra_def[a]) < 0)
            return damaged(path, "an archive has an unknown consolidation function");
    }
    return true;
}

int64_t row_span(const zyl_t &db, uint64_t a) noexcept {
    return static_cast<int64_t>(db.rra_def[a].pdp_per_row * db.stat_head->step);
}

int64_t floor_to(int64_t t, int64_t step) noexcept {
    int64_t r = t % step;
    return r < 0 ? t - r - step : t - r;
}

int64_t ceil_to(int64_t t, int64_t step) noexcept {
    int64_t f = floor_to(t, step);
    return f == t ? t : f + step;
}

int64_t newest_row_time(const zyl_t &db, uint64_t a) noexcept {
    return floor_to(db.live_head->last_up, row_span(db, a));
}

uint64_t archive_offset(uint64_t header_length, const zyl_t &db, uint64_t a) noexcept {
    uint64_t rows = 0;
    for (uint64_t i = 0; i < a; ++i) rows += db.rra_def[i].rows;
    return header_length + rows * db.stat_head->ds_count * sizeof(zyl_value_t);
}

uint64_t archive_offset(const zyl_file_t &file, const zyl_t &db, uint64_t a) noexcept {
    return archive_offset(file.header_length, db, a);
}

bool resolve_range(const char *start_text, const char *end_text, time_t *start, time_t *end) {
    zyl_time_value_t start_tv;
    zyl_time_value_t end_tv;
    if (const char *msg = zyl_parsetime(start_text, &start_tv)) {
        zyl_set_error("start time: %s", msg);
        return false;
    }
    if (const char *msg = zyl_parsetime(end_text, &end_tv)) {
        zyl_set_error("end time: %s", msg);
        return false;
    }
    time_t s = 0;
    time_t e = 0;
    if (zyl_proc_start_end(&start_tv, &end_tv, &s, &e) != 0) return false;
    if (s >= e) {
        zyl_set_error("start (%lld) should be less than end (%lld)", static_cast<long long>(s),
                      static_cast<long long>(e));
        return false;
    }
    *start = s;
    *end = e;
    return true;
}

namespace {

// The archive of code cf that serves [start, ...] at resolution best; -1
// when the file has none of that CF.
long choose_archive(const zyl_t &db, int cf, int64_t start, uint64_t resolution) {
    long best = -1;
    bool best_reaches = false;
    int64_t best_reach = 0;
    uint64_t best_span = 0;
    for (uint64_t a = 0; a < db.stat_head->rra_count; ++a) {
        if (lookup_cf(db.rra_def[a]) != cf) continue;
        const int64_t span = row_span(db, a);
        // The oldest row covers the span before its stamp.
        const int64_t reach =
            newest_row_time(db, a) - static_cast<int64_t>(db.rra_def[a].rows) * span;
        const bool reaches = reach <= start;
        const uint64_t uspan = static_cast<uint64_t>(span);
        bool better = false;
        if (best < 0) {
            better = true;
        } else if (reaches != best_reaches) {
            better = reaches;
        } else if (!reaches && reach != best_reach) {
            better = reach < best_reach;
        } else {
            const uint64_t d = distance(uspan, resolution);
            const uint64_t best_d = distance(best_span, resolution);
            better = d < best_d || (d == best_d && uspan < best_span);
        }
        if (better) {
            best = static_cast<long>(a);
            best_reaches = reaches;
            best_reach = reach;
            best_span = uspan;
        }
    }
    return best;
}

}  // namespace

bool fetch_by_name(const fetch_request &req, fetch_result *out) {
    if (zylc_flush_if_daemon(req.daemon, req.file) != 0) return false;
    const int cf = cf_code(req.cf);
    if (cf < 0) {
        zyl_set_error("unknown consolidation function '%s'", req.cf);
        return false;
    }
    if (req.start >= req.end) {
        zyl_set_error("start (%lld) should be less than end (%lld)",
                      static_cast<long long>(req.start), static_cast<long long>(req.end));
        return false;
    }
    if (req.start < -time_limit || req.end > time_limit) {
        zyl_set_error("the time range from %lld to %lld is out of bounds",
                      static_cast<long long>(req.start), static_cast<long long>(req.end));
        return false;
    }

    // A fetch reads the rows of one archive over its range, often a small
    // part of the file: the header is read into memory and the rows with
    // pread below; mapping the file would cost more than the reading.
    header_copy hc;
    if (!hc.open(req.file)) return false;
    const zyl_t &db = hc.db();
    if (!check_readable(req.file, db)) return false;
    const uint64_t resolution = req.resolution != 0 ? req.resolution : db.stat_head->step;
    const long a = choose_archive(db, cf, req.start, resolution);
    if (a < 0) {
        zyl_set_error("'%s' has no %s archive", req.file, req.cf);
        return false;
    }

    const int64_t span = row_span(db, static_cast<uint64_t>(a));
    const int64_t start = floor_to(req.start, span);
    const int64_t end = ceil_to(req.end, span);
    const uint64_t rows = static_cast<uint64_t>(end - start) / static_cast<uint64_t>(span);
    const uint64_t d = db.stat_head->ds_count;
    if (rows > max_fetch_values / d) {
        zyl_set_error("fetching %" PRIu64 " rows of %" PRIu64
                      " data sources is too much (at most %" PRIu64 " values)",
                      rows, d, max_fetch_values);
        return false;
    }
    c_ptr<zyl_value_t> data(
        static_cast<zyl_value_t *>(sys.malloc(rows * d * sizeof(zyl_value_t) + 1)));
    if (!data) {
        zyl_set_error("%s", out_of_memory_message);
        return false;
    }
    std::vector<std::string> names;
    names.reserve(d);
    for (uint64_t i = 0; i < d; ++i)
        names.push_back(zyl::field_text(db.ds_def[i].name, ZYL_DS_NAM_SIZE));

    // Output row k (1-based) is stamped start + k * span; the archive holds
    // the stamps newest - j * span for j < rows_a, at ring index cur_row - j.
    const uint64_t rows_a = db.rra_def[a].rows;
    const int64_t newest = newest_row_time(db, static_cast<uint64_t>(a));
    const int64_t oldest = newest - static_cast<int64_t>(rows_a - 1) * span;
    const double nan = zyl_set_to_DNAN();
    zyl_value_t *dst = data.get();
    const int64_t first_held = std::max(start + span, oldest);
    const int64_t last_held = std::min(end, newest);
    uint64_t k_lo = rows;  // first output row (0-based) held by the archive
    uint64_t k_hi = rows;  // one past the last
    if (first_held <= last_held) {
        k_lo = static_cast<uint64_t>((first_held - start) / span) - 1;
        k_hi = static_cast<uint64_t>((last_held - start) / span);
    }
    for (uint64_t i = 0; i < std::min(k_lo, rows) * d; ++i) dst[i] = nan;
    if (k_lo < k_hi) {
        const uint64_t row_bytes = d * sizeof(zyl_value_t);
        const uint64_t base = archive_offset(hc.header_length(), db, static_cast<uint64_t>(a));
        const int fd = hc.fd();
        const uint64_t cur = db.rra_ptr[a].cur_row;
        // Ring index of output row k_lo.
        const uint64_t back = static_cast<uint64_t>(
            (newest - (start + static_cast<int64_t>(k_lo + 1) * span)) / span);
        uint64_t idx = (cur + rows_a - back % rows_a) % rows_a;
        uint64_t k = k_lo;
        while (k < k_hi) {
            const uint64_t run = std::min(k_hi - k, rows_a - idx);
            if (!read_rows(fd, req.file, reinterpret_cast<char *>(dst + k * d), run * row_bytes,
                           base + idx * row_bytes)) {
                return false;
            }
            k += run;
            idx = 0;
        }
    }
    for (uint64_t i = k_hi * d; i < rows * d; ++i) dst[i] = nan;

    out->start = static_cast<time_t>(start);
    out->end = static_cast<time_t>(end);
    out->step = static_cast<unsigned long>(span);
    out->names = std::move(names);
    out->data = std::move(data);
    return true;
}

}  // namespace zyl

namespace {

// "fetch file CF [--resolution|-r s] [--start|-s t] [--end|-e t] [--daemon|-d addr]"
int fetch_command(int argc, char **argv, time_t *start, time_t *end, unsigned long *step,
                  unsigned long *ds_count, char ***ds_names, zyl_value_t **data) {
    static const char usage_text[] =
        "Usage: zyltool fetch <file> <CF> [--resolution|-r <seconds>] [--start|-s <time>] "
        "[--end|-e <time>] [--daemon <addr>]";
    auto usage = [] {
        zyl_set_error("%s", usage_text);
        return -1;
    };
    const char *start_text = "end-1d";
    const char *end_text = "now";
    std::optional<std::string> daemon;
    unsigned long resolution = 0;
    const zyl::option_spec options[] = {
        zyl::duration_option(
            "resolution", 'r', 1, ULONG_MAX,
            "the resolution must be a whole number of seconds, at least 1, not '%s'",
            [&resolution](uint64_t seconds) {
                resolution = static_cast<unsigned long>(seconds);
                return true;
            }),
        zyl::text_option("start", 's', &start_text), zyl::text_option("end", 'e', &end_text),
        zyl::daemon_option(&daemon)};
    const auto operands = zyl::read_options(argc, argv, options, usage_text);
    if (!operands) return -1;
    if (operands->size() != 2) return usage();

    zyl::fetch_request req;
    req.file = (*operands)[0];
    req.cf = (*operands)[1];
    req.resolution = resolution;
    req.daemon = daemon ? daemon->c_str() : nullptr;
    if (!zyl::resolve_range(start_text, end_text, &req.start, &req.end)) return -1;
    zyl::fetch_result res;
    if (!zyl::fetch_by_name(req, &res)) return -1;

    // Hand the names out as malloc'ed strings the caller frees.
    const size_t n = res.names.size();
    zyl::c_ptr<char *> names(static_cast<char **>(zyl::sys.calloc(n, sizeof(char *))));
    if (!names) {
        zyl_set_error("%s", zyl::out_of_memory_message);
        return -1;
    }
    for (size_t i = 0; i < n; ++i) {
        names.get()[i] = strdup(res.names[i].c_str());
        if (names.get()[i] == nullptr) {
            for (size_t j = 0; j < i; ++j) std::free(names.get()[j]);
            zyl_set_error("%s", zyl::out_of_memory_message);
            return -1;
        }
    }
    *start = res.start;
    *end = res.end;
    *step = res.step;
    *ds_count = n;
    *ds_names = names.release();
    *data = res.data.release();
    return 0;
}

}  // namespace

extern "C" {

ZYL_API int zyl_fetch(int argc, char **argv, time_t *start, time_t *end, unsigned long *step,
                      unsigned long *ds_count, char ***ds_names, zyl_value_t **data) {
    return zyl::guarded(
        -1, [&] { return fetch_command(argc, argv, start, end, step, ds_count, ds_names, data); });
}

}  // extern "C"
