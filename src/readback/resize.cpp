// Resize: writes a copy of a database with one archive grown by unknown
// rows (as its oldest) or shrunk by dropping its oldest rows, to
// "resize.zyl" in the working directory (or the file -o names); the
// original is only read.  The
// copy is written under a temporary name, synced and renamed into place.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/format.h"
#include "core/named_file.h"
#include "core/numbers.h"
#include "core/open_db.h"
#include "core/sys.h"
#include "readback/fetch.h"
#include "update/hw.h"
#include "zyl.h"

using zyl::sys;

namespace {

constexpr const char *default_output = "resize.zyl";

int resize_r(const char *file, uint64_t a, bool grow, uint64_t n, const char *output_name) {
    zyl::open_db od;
    if (!od.open(file, ZYL_OPEN_READONLY | ZYL_OPEN_SEQUENTIAL)) return -1;
    const zyl_t &db = od.db();
    if (!zyl::check_readable(file, db)) return -1;
    const uint64_t r = db.stat_head->rra_count;
    const uint64_t d = db.stat_head->ds_count;
    if (a >= r) {
        zyl_set_error("archive %" PRIu64 " does not exist: '%s' has archives 0 to %" PRIu64, a,
                      file, r - 1);
        return -1;
    }
    const rra_def_t &def = db.rra_def[a];
    const int cf = zyl::lookup_cf(def);
    if (zyl::is_seasonal_cf(cf)) {
        // Their rows are the seasonal period; another count would misplace
        // every coefficient.
        zyl_set_error("archive %" PRIu64
                      " is a %s archive, whose rows are its seasonal period: it cannot be resized",
                      a, zyl::cf_keyword(cf));
        return -1;
    }
    const uint64_t old_rows = def.rows;
    uint64_t new_rows = 0;
    const uint64_t row_bytes = d * sizeof(zyl_value_t);
    if (grow) {
        // The same bounds a readable file keeps: bytes and covered time.
        if (__builtin_add_overflow(old_rows, n, &new_rows) || new_rows > (uint64_t{1} << 40) / d ||
            !zyl::covered_fits(static_cast<uint64_t>(zyl::row_span(db, a)), new_rows)) {
            zyl_set_error("archive %" PRIu64 " cannot grow by %" PRIu64 " rows", a, n);
            return -1;
        }
    } else {
        if (n >= old_rows) {
            zyl_set_error("archive %" PRIu64 " has %" PRIu64 " rows: it cannot shrink by %" PRIu64,
                          a, old_rows, n);
            return -1;
        }
        new_rows = old_rows - n;
    }

    // The header of the copy: the original's, with the new row count and
    // the row pointer moved into the new ring where needed.
    const char *map = od.file()->simple->map;
    const uint64_t header_len = od.file()->header_length;
    std::vector<char> header(map, map + header_len);
    const uint64_t cur = db.rra_ptr[a].cur_row;
    const uint64_t new_cur = std::min(cur, new_rows - 1);
    const auto field_offset = [&](const void *p) {
        return static_cast<size_t>(static_cast<const char *>(p) - map);
    };
    std::memcpy(header.data() + field_offset(&def.rows), &new_rows, sizeof new_rows);
    std::memcpy(header.data() + field_offset(&db.rra_ptr[a].cur_row), &new_cur, sizeof new_cur);

    // Messages name the output, not its temporary name, which is gone
    // once the call returns.
    const uint64_t spare = static_cast<uint64_t>(zyl_get_header_size(&db)) - header_len;
    const uint64_t out_size =
        header_len + (zyl::total_rows(&db) - old_rows + new_rows) * row_bytes + spare;
    // A copy needs a regular file: one in place is replaced, a link is
    // followed to the file it names.
    zyl::output_target out;
    if (!out.open(output_name, zyl::output_kind::database)) return -1;
    if (!zyl::reserve_space(out.fd(), out_size)) {
        zyl_set_error("writing '%s': %s", output_name, zyl_strerror(errno));
        return -1;
    }
    auto put = [&](const void *p, uint64_t bytes) {
        if (bytes == 0 || zyl::write_all(out.fd(), p, static_cast<size_t>(bytes))) return true;
        zyl_set_error("writing '%s': %s", output_name, zyl_strerror(errno));
        return false;
    };
    if (!put(header.data(), header.size())) return -1;

    const uint64_t start_a = zyl::archive_offset(*od.file(), db, a);
    if (!put(map + header_len, start_a - header_len)) return -1;
    // Position p of the new ring holds the row of age (new_cur - p) mod
    // new_rows, age 0 being the newest; ages the original lacks are unknown.
    const uint64_t kept = std::min(old_rows, new_rows);
    std::vector<zyl_value_t> unknown(std::min<uint64_t>(new_rows, 4096) * d, zyl_set_to_DNAN());
    uint64_t p = 0;
    while (p < new_rows) {
        const uint64_t age = (new_cur + new_rows - p) % new_rows;
        if (age < kept) {
            // Ages fall as p rises: a run of old rows until age 0 or the
            // original ring wraps.
            const uint64_t idx = (cur + old_rows - age) % old_rows;
            const uint64_t run = std::min({age + 1, old_rows - idx, new_rows - p});
            if (!put(map + start_a + idx * row_bytes, run * row_bytes)) return -1;
            p += run;
        } else {
            // Unknown rows run until the age falls back into the kept ones.
            const uint64_t run = std::min(age - kept + 1, new_rows - p);
            for (uint64_t done = 0; done < run;) {
                const uint64_t chunk = std::min<uint64_t>(run - done, unknown.size() / d);
                if (!put(unknown.data(), chunk * row_bytes)) return -1;
                done += chunk;
            }
            p += run;
        }
    }
    const uint64_t after = start_a + old_rows * row_bytes;
    const uint64_t data_end = header_len + zyl::total_rows(&db) * row_bytes;
    if (!put(map + after, data_end - after)) return -1;
    // The spare bytes at the end of every created file, as creation leaves
    // them: all 0xFF but the last.
    char tail[16];
    std::memset(tail, 0xFF, sizeof tail);
    tail[spare - 1] = 0;
    if (!put(tail, spare)) return -1;
    return out.commit() ? 0 : -1;
}

int resize_command(int argc, char **argv) {
    // -o FILE / --output FILE, anywhere after the command word.
    const char *output = default_output;
    std::vector<char *> words(argv, argv + argc);
    for (size_t i = 1; i < words.size(); ++i) {
        if (std::strcmp(words[i], "-o") != 0 && std::strcmp(words[i], "--output") != 0) continue;
        if (i + 1 >= words.size() || words[i + 1][0] == '\0') {
            zyl_set_error("option '%s' needs the name of the output file", words[i]);
            return -1;
        }
        output = words[i + 1];
        words.erase(words.begin() + static_cast<std::ptrdiff_t>(i),
                    words.begin() + static_cast<std::ptrdiff_t>(i) + 2);
        --i;
    }
    argc = static_cast<int>(words.size());
    argv = words.data();
    if (argc != 5) {
        zyl_set_error("Usage: zyltool resize <file> <rranum> GROW|SHRINK <rows>");
        return -1;
    }
    const std::optional<uint64_t> a = zyl::parse_count(argv[2]);
    if (!a) {
        zyl_set_error("invalid archive number '%s'", argv[2]);
        return -1;
    }
    const bool grow = std::strcmp(argv[3], "GROW") == 0;
    if (!grow && std::strcmp(argv[3], "SHRINK") != 0) {
        zyl_set_error("the operation must be GROW or SHRINK, not '%s'", argv[3]);
        return -1;
    }
    const uint64_t n = zyl::parse_count(argv[4]).value_or(0);
    if (n == 0) {
        zyl_set_error("the number of rows must be a whole number, at least 1, not '%s'", argv[4]);
        return -1;
    }
    return resize_r(argv[1], *a, grow, n, output);
}

}  // namespace

extern "C" {

ZYL_API int zyl_resize(int argc, char **argv) {
    return zyl::guarded(-1, [&] { return resize_command(argc, argv); });
}

}  // extern "C"
