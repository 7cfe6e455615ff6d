// See stats.h.  Statistic names come from the daemon: they are escaped for
// JSON and reduced to metric-name characters for the exposition format, so
// an unexpected name can never break either document.
#include "tool/stats.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "core/options.h"
#include "tool/output_formats.h"
#include "zyl.h"

namespace zyl::tool {
namespace {

// Turns the daemon's linked list of statistics into one of three documents. run_stats parses the
// options, settles that an address exists, connects, fetches the list, hands it to print_stats and
// frees it. print_stats walks the list once and builds each line from value_text, with metric_name
// and help_text added for the exposition format. Errors travel through the library's error context
// rather than a return value, so every check comes before the first byte is printed.
constexpr const char *stats_usage =
    "Usage: zyltool stats [--daemon <address>] [--format text|json|prometheus]";

// What each statistic the daemon reports means; others get a plain text.
struct stats_help {
    const char *name;
    const char *text;
};
// Keys are compared exactly, case included, with the name as the daemon sends it, not with the
// converted metric name.
constexpr stats_help help_texts[] = {
    {"QueueLength", "Files waiting in the write queue."},
    {"UpdatesReceived", "UPDATE requests received."},
    {"FlushesReceived", "Flush requests received."},
    {"UpdatesWritten", "Writes of a file's pending readings."},
    {"DataSetsWritten", "Readings written to database files."},
    {"TreeNodesNumber", "Files held in the cache."},
    {"TreeDepth", "Depth of the cache's tree."},
    {"JournalBytes", "Bytes written to the journal."},
    {"JournalRotate", "Rotations of the journal."},
};

bool is_counter(const zylc_stats_t *s) { return s->type == ZYLC_STATS_TYPE_COUNTER; }

// Shortest exact form in the "C" conventions; the exposition format spells
// the non-finite values NaN, +Inf and -Inf, which JSON lacks (null there).
std::string number_text(double v, bool exposition) {
    // Non-finite values must be caught before to_chars, which would spell them "nan" and "inf",
    // valid in neither format.
    if (std::isnan(v)) return exposition ? "NaN" : "null";
    if (std::isinf(v)) return exposition ? (v > 0 ? "+Inf" : "-Inf") : "null";
    char buf[64];
    // Without a precision argument to_chars gives the shortest digits that read back to the same
    // double, 0.1 as "0.1", and ignores the locale. It writes no terminator, so the string is
    // built from r.ptr.
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string value_text(const zylc_stats_t *s, bool exposition) {
    // The type tag decides which member of value holds the number. Counters stay integers
    // throughout, so large ones lose no digits to a double.
    if (is_counter(s)) return std::to_string(s->value.counter);
    return number_text(s->value.gauge, exposition);
}

const char *help_text(const char *name) {
    for (const stats_help &h : help_texts) {
        if (std::strcmp(h.name, name) == 0) return h.text;
    }
    return "A statistic of the caching daemon.";
}

}  // namespace

std::string metric_name(const char *name, bool counter) {
    std::string out = "zylcached_";
    const size_t prefix = out.size();
    for (const char *p = name; *p != '\0'; ++p) {
        // The ctype functions accept only unsigned char values or EOF; a negative plain char would
        // be undefined behaviour.
        const unsigned char c = static_cast<unsigned char>(*p);
        if (std::isupper(c) && c < 0x80) {
            // A capital starts a word, unless it follows another capital
            // that ends none (a run of capitals is one word).
            const unsigned char prev = p > name ? static_cast<unsigned char>(p[-1]) : 0;
            const unsigned char next = static_cast<unsigned char>(p[1]);
            // In "CPUTime" the P and U follow capitals and precede capitals, so they join the
            // word; T follows a capital but precedes a lowercase letter, so it opens a new one:
            // cpu_time.
            const bool starts_word = p > name && (std::islower(prev) || std::isdigit(prev) ||
                                                  (std::isupper(prev) && std::islower(next)));
            // The fixed prefix ends in '_', and so does a replaced character, hence the test
            // against a doubled underscore: "Queue-Length" gives queue_length.
            if (starts_word && out.back() != '_') out += '_';
            out += static_cast<char>(std::tolower(c));
        } else if (c < 0x80 && (std::islower(c) || std::isdigit(c))) {
            out += static_cast<char>(c);
        } else if (out.size() > prefix && out.back() != '_') {
            // A run of other characters yields one '_', and leading ones yield nothing because the
            // name is still only the prefix.
            out += '_';
        }
    }
    while (out.size() > prefix && out.back() == '_') out.pop_back();
    // An empty name, or one without ASCII letters or digits, still gets a usable metric name.
    if (out.size() == prefix) out += "unnamed";
    if (counter) out += "_total";
    return out;
}

void print_stats(FILE *out, const zylc_stats_t *stats, stats_format format) {
    switch (format) {
        case stats_format::text:
            for (const zylc_stats_t *s = stats; s != nullptr; s = s->next)
                std::fprintf(out, "%s: %s\n", s->name, value_text(s, true).c_str());
            break;
        case stats_format::json: {
            std::fputc('{', out);
            for (const zylc_stats_t *s = stats; s != nullptr; s = s->next) {
                // The separator goes before each entry, so no comma trails the last one; an empty
                // list prints as {}.
                std::fputs(s == stats ? "\n  " : ",\n  ", out);
                put_json_string(out, s->name);
                std::fprintf(out, ": %s", value_text(s, false).c_str());
            }
            std::fputs(stats != nullptr ? "\n}\n" : "}\n", out);
            break;
        }
        case stats_format::prometheus:
            for (const zylc_stats_t *s = stats; s != nullptr; s = s->next) {
                const std::string metric = metric_name(s->name, is_counter(s));
                std::fprintf(out, "# HELP %s %s\n# TYPE %s %s\n%s %s\n", metric.c_str(),
                             help_text(s->name), metric.c_str(),
                             is_counter(s) ? "counter" : "gauge", metric.c_str(),
                             value_text(s, true).c_str());
            }
            break;
    }
}

void run_stats(int argc, char **argv) {
    std::optional<std::string> address;
    stats_format format = stats_format::text;
    const option_spec table[] = {
        daemon_option(&address),
        text_option("format", 0,
                    [&format](const char *arg) {
                        if (std::strcmp(arg, "text") == 0) {
                            format = stats_format::text;
                        } else if (std::strcmp(arg, "json") == 0) {
                            format = stats_format::json;
                        } else if (std::strcmp(arg, "prometheus") == 0) {
                            format = stats_format::prometheus;
                        } else {
                            // Returning false rejects the option, and the message set here is what
                            // the user sees.
                            zyl_set_error(
                                "unknown output format '%s': use text, json or prometheus", arg);
                            return false;
                        }
                        return true;
                    }),
    };
    const auto operands = read_options(argc, argv, table, stats_usage);
    if (!operands) return;
    if (!operands->empty()) {
        zyl_set_error("%s", stats_usage);
        return;
    }
    // An empty address is none, as in the environment.
    if (address && address->empty()) address.reset();
    const char *env = std::getenv(ZYLCACHED_ADDRESS_ENV);
    // The environment value is only tested here; without --daemon, zylc_connect receives a null
    // address.
    if (!address && (env == nullptr || *env == '\0')) {
        zyl_set_error("no daemon to ask: give --daemon <address> or set ZYLCACHED_ADDRESS");
        return;
    }
    if (zylc_connect(address ? address->c_str() : nullptr) != 0) return;
    zylc_stats_t *stats = nullptr;
    const int status = zylc_stats_get(&stats);
    if (status != 0) {
        // A message the client library already left is kept, being more specific; otherwise a
        // positive status is read as an error number.
        if (!zyl_test_error())
            zyl_set_error("zylcached STATS: %s", status > 0 ? zyl_strerror(status) : "failed");
        return;
    }
    print_stats(stdout, stats, format);
    zylc_stats_free(stats);
}

}  // namespace zyl::tool
