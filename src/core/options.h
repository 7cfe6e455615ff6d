// The one answer every command gives to an option it cannot take: the
// option named as it was written, then the command's usage, in one message
// (one line, so that the remote mode of zyltool answers with one line).
#ifndef ZYL_OPTIONS_H
#define ZYL_OPTIONS_H

#include <getopt.h>

#include <cstring>
#include <string>
#include <string_view>

#include "zyl.h"

namespace zyl {

// What getopt_long's '?' (or ':') was about, read from its state: the
// option as written ("--strat", "-x") and what is wrong with it.
inline std::string option_problem(int argc, char *const *argv, const char *short_options,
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
    const std::string written = "'" + std::string(long_word ? word.substr(0, name.size() + 2) : word) + "'";

    // The long option that name selects: the exact one, else the only one
    // it abbreviates; how many it abbreviates tells an ambiguous word.
    const struct option *match = nullptr;
    int prefixed = 0;
    for (const struct option *o = long_options; long_word && o != nullptr && o->name != nullptr; ++o) {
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
    const char *spec = letter != ':' && short_options != nullptr ? std::strchr(short_options, letter)
                                                                  : nullptr;
    if (spec != nullptr && spec[1] == ':') return "option " + shown + " requires an argument";
    return "unknown option " + shown;
}

// Sets the error for getopt_long's '?' (or ':'), called right after it:
// "unknown option '--strat'. Usage: ..." (or "option '-r' requires an
// argument. Usage: ..."); without a usage text only the first part.
inline void set_option_error(int argc, char *const *argv, const char *short_options,
                             const struct option *long_options, const char *usage = nullptr) {
    const std::string problem = option_problem(argc, argv, short_options, long_options);
    if (usage != nullptr && *usage != '\0') {
        zyl_set_error("%s. %s", problem.c_str(), usage);
    } else {
        zyl_set_error("%s", problem.c_str());
    }
}

}  // namespace zyl

#endif
