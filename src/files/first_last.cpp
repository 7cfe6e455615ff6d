// The time operations: last update, oldest row of an archive, and the last
// reading of every data source.  Each opens the file read-only for the
// moment of the call; a configured daemon flushes the file first.
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/numbers.h"
#include "core/open_db.h"
#include "core/options.h"
#include "core/sys.h"
#include "zyl.h"
#include "zyl_client.h"

namespace {

struct time_args {
    const char *file = nullptr;
    std::optional<std::string> daemon;
    long rraindex = 0;
    bool json = false;  // lastupdate's --format json
};

// Which options a command reads besides --daemon.
enum class extra_option { none, rraindex, format };

// Parses "[--daemon|-d addr] [--rraindex n | --format text|json] file";
// false with the message.
bool parse_args(int argc, char **argv, extra_option extra, time_args *out) {
    const char *command = argc > 0 ? argv[0] : "last";
    const std::string usage_text =
        std::string("Usage: zyltool ") + command + " [--daemon <addr>]" +
        (extra == extra_option::rraindex ? " [--rraindex <number>]" : "") +
        (extra == extra_option::format ? " [--format text|json]" : "") + " <file>";
    auto usage = [&] {
        zyl_set_error("%s", usage_text.c_str());
        return false;
    };
    // first takes --rraindex, lastupdate --format, last only --daemon (the
    // front end reads last's and first's --format, as it prints their time).
    const zyl::option_spec all_options[] = {
        zyl::daemon_option(&out->daemon),
        extra == extra_option::rraindex
            ? zyl::count_option<long>("rraindex", 0, 0, LONG_MAX, "invalid rraindex number '%s'",
                                      &out->rraindex)
            : zyl::text_option("format", 0, [out](const char *arg) {
                  if (std::strcmp(arg, "json") == 0 || std::strcmp(arg, "text") == 0) {
                      out->json = arg[0] == 'j';
                      return true;
                  }
                  zyl_set_error("unknown output format '%s': use text or json", arg);
                  return false;
              })};
    const auto options =
        extra == extra_option::none ? std::span(all_options).first(1) : std::span(all_options);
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

// A stored reading as a JSON number: the text itself when it is one
// (a counter keeps all its digits), else the value it reads as in the "C"
// conventions; null for an unknown or unreadable one ("U").
std::string json_reading(const char *text) {
    const std::string_view s = text;
    size_t i = 0;
    const auto digits = [&] {
        const size_t from = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i - from;
    };
    bool number = true;
    if (i < s.size() && s[i] == '-') ++i;
    const size_t lead = i;
    if (digits() == 0 || (s[lead] == '0' && i - lead > 1)) number = false;
    if (number && i < s.size() && s[i] == '.') {
        ++i;
        if (digits() == 0) number = false;
    }
    if (number && i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (digits() == 0) number = false;
    }
    if (number && i == s.size()) return std::string(s);
    double v = 0;
    const std::string_view trimmed = !s.empty() && s[0] == '+' ? s.substr(1) : s;
    const auto r = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), v);
    if (r.ec != std::errc() || r.ptr != trimmed.data() + trimmed.size() || !std::isfinite(v))
        return "null";
    char buf[64];
    const auto w = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, w.ptr);
}

// {"time": T, "ds": {"NAME": VALUE, ...}}.  A valid name needs no
// escaping, but the names come from the file, which may be damaged.
void print_lastupdate_json(time_t last, unsigned long count, char *const *names,
                           char *const *values) {
    std::printf("{\"time\": %lld, \"ds\": {", static_cast<long long>(last));
    for (unsigned long i = 0; i < count; ++i) {
        std::fputs(i > 0 ? ", \"" : "\"", stdout);
        for (const char *p = names[i]; *p != '\0'; ++p) {
            const unsigned char c = static_cast<unsigned char>(*p);
            if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\')
                std::printf("\\u%04x", c);
            else
                std::putchar(c);
        }
        std::printf("\": %s", json_reading(values[i]).c_str());
    }
    std::printf("}}\n");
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
        if (!parse_args(argc, argv, extra_option::none, &args)) return -1;
        return last_r(args.file);
    });
}

ZYL_API time_t zyl_first_r(const char *file, int rraindex) {
    return zyl::guarded<time_t>(-1, [&] { return first_r(file, rraindex); });
}

ZYL_API time_t zyl_first(int argc, char **argv) {
    return zyl::guarded<time_t>(-1, [&]() -> time_t {
        time_args args;
        if (!parse_args(argc, argv, extra_option::rraindex, &args)) return -1;
        return first_r(args.file, args.rraindex);
    });
}

ZYL_API int zyl_lastupdate_r(const char *file, time_t *last_update, unsigned long *ds_count,
                             char ***ds_names, char ***last_ds) {
    return zyl::guarded(
        -1, [&] { return lastupdate_r(file, last_update, ds_count, ds_names, last_ds); });
}

ZYL_API int zyl_lastupdate(int argc, char **argv) {
    return zyl::guarded(-1, [&] {
        time_args args;
        if (!parse_args(argc, argv, extra_option::format, &args)) return -1;
        time_t last = 0;
        unsigned long count = 0;
        char **names = nullptr;
        char **values = nullptr;
        if (lastupdate_r(args.file, &last, &count, &names, &values) != 0) return -1;
        if (args.json) {
            print_lastupdate_json(last, count, names, values);
        } else {
            for (unsigned long i = 0; i < count; ++i) std::printf(" %s", names[i]);
            std::printf("\n\n");
            std::printf("%10lu:", static_cast<unsigned long>(last));
            for (unsigned long i = 0; i < count; ++i) std::printf(" %s", values[i]);
            std::printf("\n");
        }
        free_strings(names, count);
        free_strings(values, count);
        return 0;
    });
}

}  // extern "C"
