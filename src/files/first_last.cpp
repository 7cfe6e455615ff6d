// The time operations: last update, oldest row of an archive, and the last
// reading of every data source.  Each opens the file read-only for the
// moment of the call; a configured daemon flushes the file first.
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "zyl.h"
#include "zyl_client.h"
#include "core/error.h"
#include "core/numbers.h"
#include "core/open_db.h"
#include "core/options.h"
#include "core/sys.h"

namespace {

struct time_args {
    const char *file = nullptr;
    std::optional<std::string> daemon;
    long rraindex = 0;
};

// Parses "[--daemon|-d addr] [--rraindex n] file"; false with the message.
bool parse_args(int argc, char **argv, bool with_index, time_args *out) {
    const char *command = argc > 0 ? argv[0] : "last";
    const std::string usage_text = std::string("Usage: zyltool ") + command + " [--daemon <addr>]" +
                                   (with_index ? " [--rraindex <number>]" : "") + " <file>";
    auto usage = [&] {
        zyl_set_error("%s", usage_text.c_str());
        return false;
    };
    // first takes --rraindex, last and lastupdate only --daemon.
    const zyl::option_spec all_options[] = {
        zyl::count_option<long>("rraindex", 0, 0, LONG_MAX, "invalid rraindex number '%s'",
                                &out->rraindex),
        zyl::daemon_option(&out->daemon)};
    const auto options = with_index ? std::span(all_options) : std::span(all_options).subspan(1);
    const auto operands = zyl::read_options(argc, argv, options, usage_text.c_str());
    if (!operands) return false;
    if (operands->size() != 1) return usage();
    out->file = (*operands)[0];
    return zylc_flush_if_daemon(out->daemon ? out->daemon->c_str() : nullptr, out->file) == 0;
}

time_t last_r(const char *file) {
    zyl::open_db od;
    if (!od.open(file, ZYL_OPEN_READONLY)) return -1;
    return static_cast<time_t>(od.db().live_head->last_up);
}

time_t first_r(const char *file, long rraindex) {
    zyl::open_db od;
    if (!od.open(file, ZYL_OPEN_READONLY)) return -1;
    const zyl_t &db = od.db();
    if (rraindex < 0 || static_cast<uint64_t>(rraindex) >= db.stat_head->rra_count) {
        zyl_set_error("invalid rraindex number %ld (the file has %lu archives)", rraindex,
                      static_cast<unsigned long>(db.stat_head->rra_count));
        return -1;
    }
    const rra_def_t &rra = db.rra_def[rraindex];
    // A row is stamped with the end of its span.  zyl_open has checked that
    // span, span x rows and last_up lie within the limits of core/format.h,
    // so none of this overflows.
    const int64_t span = static_cast<int64_t>(rra.pdp_per_row * db.stat_head->step);
    const int64_t last = db.live_head->last_up;
    return static_cast<time_t>((last - last % span) - static_cast<int64_t>(rra.rows - 1) * span);
}

int lastupdate_r(const char *file, time_t *last_update, unsigned long *ds_count, char ***ds_names,
                 char ***last_ds) {
    zyl::open_db od;
    if (!od.open(file, ZYL_OPEN_READONLY)) return -1;
    const zyl_t &db = od.db();
    const size_t d = db.stat_head->ds_count;
    char **names = nullptr;
    char **values = nullptr;
    size_t n_names = 0;
    size_t n_values = 0;
    for (size_t i = 0; i < d; ++i) {
        std::string name(db.ds_def[i].name, strnlen(db.ds_def[i].name, ZYL_DS_NAM_SIZE));
        std::string value(db.pdp_prep[i].last_ds, strnlen(db.pdp_prep[i].last_ds, ZYL_LAST_DS_LEN));
        if (!zyl_add_strdup(&names, &n_names, name.c_str()) ||
            !zyl_add_strdup(&values, &n_values, value.c_str())) {
            zyl_free_ptrs(reinterpret_cast<void ***>(&names), &n_names);
            zyl_free_ptrs(reinterpret_cast<void ***>(&values), &n_values);
            zyl_set_error("%s", zyl::out_of_memory_message);
            return -1;
        }
    }
    *last_update = static_cast<time_t>(db.live_head->last_up);
    *ds_count = d;
    *ds_names = names;
    *last_ds = values;
    return 0;
}

void free_strings(char **list, unsigned long count) {
    size_t n = count;
    zyl_free_ptrs(reinterpret_cast<void ***>(&list), &n);
}

}  // namespace

extern "C" {

ZYL_API time_t zyl_last_r(const char *file) {
    return zyl::guarded<time_t>(-1, [&] { return last_r(file); });
}

ZYL_API time_t zyl_last(int argc, char **argv) {
    return zyl::guarded<time_t>(-1, [&]() -> time_t {
        time_args args;
        if (!parse_args(argc, argv, false, &args)) return -1;
        return last_r(args.file);
    });
}

ZYL_API time_t zyl_first_r(const char *file, int rraindex) {
    return zyl::guarded<time_t>(-1, [&] { return first_r(file, rraindex); });
}

ZYL_API time_t zyl_first(int argc, char **argv) {
    return zyl::guarded<time_t>(-1, [&]() -> time_t {
        time_args args;
        if (!parse_args(argc, argv, true, &args)) return -1;
        return first_r(args.file, args.rraindex);
    });
}

ZYL_API int zyl_lastupdate_r(const char *file, time_t *last_update, unsigned long *ds_count,
                             char ***ds_names, char ***last_ds) {
    return zyl::guarded(-1, [&] { return lastupdate_r(file, last_update, ds_count, ds_names, last_ds); });
}

ZYL_API int zyl_lastupdate(int argc, char **argv) {
    return zyl::guarded(-1, [&] {
        time_args args;
        if (!parse_args(argc, argv, false, &args)) return -1;
        time_t last = 0;
        unsigned long count = 0;
        char **names = nullptr;
        char **values = nullptr;
        if (lastupdate_r(args.file, &last, &count, &names, &values) != 0) return -1;
        for (unsigned long i = 0; i < count; ++i) std::printf(" %s", names[i]);
        std::printf("\n\n");
        std::printf("%10lu:", static_cast<unsigned long>(last));
        for (unsigned long i = 0; i < count; ++i) std::printf(" %s", values[i]);
        std::printf("\n");
        free_strings(names, count);
        free_strings(values, count);
        return 0;
    });
}

}  // extern "C"
