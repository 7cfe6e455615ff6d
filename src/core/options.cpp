// The option reader: the table becomes getopt_long's short and long
// options, getopt_long scans (so every command keeps its rules of
// abbreviation, clustering and permutation), and each argument goes to its
// entry's take. Relies on the public time language for the time kind; must
// never leave getopt's state changed for a caller.
#include "core/options.h"

#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace zyl {

namespace {

// getopt_long's state, process-wide: one scan at a time, and the caller's
// state back afterwards.
std::mutex scan_mutex;

class saved_getopt_state {
public:
    saved_getopt_state() noexcept
        : optind_(optind), opterr_(opterr), optopt_(optopt), optarg_(optarg) {}
    ~saved_getopt_state() {
        optind = optind_;
        opterr = opterr_;
        optopt = optopt_;
        optarg = optarg_;
    }
    saved_getopt_state(const saved_getopt_state &) = delete;
    saved_getopt_state &operator=(const saved_getopt_state &) = delete;

private:
    int optind_, opterr_, optopt_;
    char *optarg_;
};

bool takes_argument(option_kind kind) {
    return kind != option_kind::flag && kind != option_kind::help;
}

// What getopt_long returns for an entry: its letter, else a value no
// letter has.
int value_of(const option_spec &spec, size_t index) {
    return spec.letter != '\0' ? static_cast<unsigned char>(spec.letter)
                               : 256 + static_cast<int>(index);
}

}  // namespace

std::string option_problem(int argc, char *const *argv, const char *short_options,
                           const struct option *long_options) {
    const int word_at = optind - 1;  // a long option has always been stepped over
    const std::string_view word = word_at >= 1 && word_at < argc ? argv[word_at] : "";
    const bool long_word = word.size() > 2 && word.substr(0, 2) == "--";
    std::string_view name;
    bool with_value = false;
    if (long_word) {
        name = word.substr(2);
        const size_t eq = name.find('=');
        with_value = eq != std::string_view::npos;
        if (with_value) name = name.substr(0, eq);
    }
    const std::string written =
        "'" + std::string(long_word ? word.substr(0, name.size() + 2) : word) + "'";

    // The long option that name selects: the exact one, else the only one
    // it abbreviates; how many it abbreviates tells an ambiguous word.
    const struct option *match = nullptr;
    int prefixed = 0;
    for (const struct option *o = long_options; long_word && o != nullptr && o->name != nullptr;
         ++o) {
        if (name == o->name) {
            match = o;
            prefixed = 1;
            break;
        }
        if (std::string_view(o->name).substr(0, name.size()) == name) {
            ++prefixed;
            match = o;
        }
    }
    if (prefixed != 1) match = nullptr;

    if (optopt == 0) {  // a long option the scanner does not know
        return (prefixed > 1 ? "ambiguous option " : "unknown option ") + written;
    }
    // A long option whose argument is missing or not allowed: only the last
    // word can lack its argument; "=" gives one.
    if (match != nullptr && match->flag == nullptr && match->val == optopt) {
        if (with_value && match->has_arg == no_argument) {
            return "option " + written + " doesn't allow an argument";
        }
        if (!with_value && match->has_arg == required_argument && optind >= argc) {
            return "option " + written + " requires an argument";
        }
    }
    // A short option, alone or in a cluster.
    const char letter = static_cast<char>(optopt);
    const std::string shown = std::string("'-") + letter + "'";
    const char *spec =
        letter != ':' && short_options != nullptr ? std::strchr(short_options, letter) : nullptr;
    if (spec != nullptr && spec[1] == ':') return "option " + shown + " requires an argument";
    return "unknown option " + shown;
}

std::optional<std::span<char *>> read_options(int argc, char **argv,
                                              std::span<const option_spec> table, const char *usage,
                                              option_wording wording) {
    std::string short_options;
    std::vector<struct option> long_options;
    for (size_t i = 0; i < table.size(); ++i) {
        const option_spec &spec = table[i];
        const bool with_argument = takes_argument(spec.kind);
        if (spec.letter != '\0') {
            short_options += spec.letter;
            if (with_argument) short_options += ':';
        }
        if (spec.name != nullptr) {
            long_options.push_back({spec.name, with_argument ? required_argument : no_argument,
                                    nullptr, value_of(spec, i)});
        }
    }
    long_options.push_back({nullptr, 0, nullptr, 0});

    const std::lock_guard<std::mutex> lock(scan_mutex);
    const saved_getopt_state saved;
    optind = 0;  // 0, not 1: glibc then starts afresh, forgetting a cluster left half read
    opterr = 0;
    for (;;) {
        const int got =
            getopt_long(argc, argv, short_options.c_str(), long_options.data(), nullptr);
        if (got == -1) break;
        const option_spec *found = nullptr;
        for (size_t i = 0; i < table.size() && found == nullptr; ++i) {
            if (value_of(table[i], i) == got) found = &table[i];
        }
        if (found == nullptr) {  // '?': getopt_long refused the word
            const std::string problem = (wording != nullptr ? wording : option_problem)(
                argc, argv, short_options.c_str(), long_options.data());
            if (usage != nullptr && *usage != '\0') {
                zyl_set_error("%s. %s", problem.c_str(), usage);
            } else {
                zyl_set_error("%s", problem.c_str());
            }
            return std::nullopt;
        }
        if (!found->take(takes_argument(found->kind) ? optarg : nullptr)) return std::nullopt;
    }
    // With no words at all (argc 0) the scanner still steps past argv[0].
    const int first = optind < argc ? optind : (argc > 0 ? argc : 0);
    return std::span<char *>(argv + first, static_cast<size_t>(argc > first ? argc - first : 0));
}

void set_bad_value(const std::string &bad_value, const char *arg) {
    std::string text = bad_value;
    const size_t at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, arg);
    zyl_set_error("%s", text.c_str());
}

bool parse_absolute_time(const char *text, time_t *out) {
    const std::string_view s = text;
    if (!s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos) {
        const std::optional<uint64_t> v = parse_count(s);
        if (!v || *v > static_cast<uint64_t>(INT64_MAX)) {
            zyl_set_error("invalid time format: '%s'", text);
            return false;
        }
        *out = static_cast<time_t>(*v);
        return true;
    }
    zyl_time_value_t tv;
    if (const char *msg = zyl_parsetime(text, &tv)) {
        zyl_set_error("invalid time format: '%s'", msg);
        return false;
    }
    if (tv.type == TIME_START_RELATIVE || tv.type == TIME_END_RELATIVE) {
        zyl_set_error("specifying time relative to the 'start' or 'end' makes no sense here");
        return false;
    }
    // Both ends absolute: the pair resolves each on its own, with the
    // library's calendar conversion and a message when out of range.
    zyl_time_value_t same = tv;
    time_t unused = 0;
    return zyl_proc_start_end(&tv, &same, out, &unused) == 0;
}

option_spec flag_option(const char *name, char letter, bool *out) {
    return {name, letter, option_kind::flag, [out](const char *) {
                *out = true;
                return true;
            }};
}

option_spec text_option(const char *name, char letter, option_taker take) {
    return {name, letter, option_kind::text, std::move(take)};
}

option_spec text_option(const char *name, char letter, const char **out) {
    return text_option(name, letter, [out](const char *arg) {
        *out = arg;
        return true;
    });
}

option_spec text_option(const char *name, char letter, std::string *out) {
    return text_option(name, letter, [out](const char *arg) {
        *out = arg;
        return true;
    });
}

option_spec daemon_option(std::optional<std::string> *address, char letter) {
    return {"daemon", letter, option_kind::daemon, [address](const char *arg) {
                *address = arg;
                return true;
            }};
}

option_spec help_option(bool *asked) {
    return {"help", 'h', option_kind::help, [asked](const char *) {
                *asked = true;
                return true;
            }};
}

option_spec time_option(const char *name, char letter, std::function<bool(time_t)> take) {
    return {name, letter, option_kind::time, [take = std::move(take)](const char *arg) {
                time_t t = 0;
                return parse_absolute_time(arg, &t) && take(t);
            }};
}

option_spec time_option(const char *name, char letter, time_t *out) {
    return time_option(name, letter, [out](time_t t) {
        *out = t;
        return true;
    });
}

option_spec duration_option(const char *name, char letter, uint64_t min, uint64_t max,
                            std::string bad_value, std::function<bool(uint64_t)> take) {
    return {name, letter, option_kind::duration,
            [=, bad = std::move(bad_value), take = std::move(take)](const char *arg) {
                const std::optional<uint64_t> v = parse_span(arg);
                if (!v || *v < min || *v > max) {
                    set_bad_value(bad, arg);
                    return false;
                }
                return take(*v);
            }};
}

option_spec duration_option(const char *name, char letter, uint64_t min, uint64_t max,
                            std::string bad_value, uint64_t *out) {
    return duration_option(name, letter, min, max, std::move(bad_value), [out](uint64_t v) {
        *out = v;
        return true;
    });
}

}  // namespace zyl
