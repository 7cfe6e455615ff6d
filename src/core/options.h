// Command lines read by one table: a command lists its options (long name,
// letter, kind of argument, what takes the value) and read_options scans
// argv with getopt_long's rules (abbreviations, clustered letters,
// "--name=value", "--" ending the options, operands moved after them),
// converts each argument by its kind and words every refusal one way: the
// option as written, then the command's usage, in one line (so that the
// remote mode of zyltool answers with one line).
// getopt's state is process-wide: the reader scans under a lock and puts
// the state back afterwards, so commands may run one after another in one
// process (zyltool's remote mode) or side by side in threads.
#ifndef ZYL_OPTIONS_H
#define ZYL_OPTIONS_H

#include <getopt.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "core/numbers.h"
#include "zyl.h"

namespace zyl {

enum class option_kind {
    flag,      // no argument
    text,      // any text
    count,     // a whole number within a range
    duration,  // seconds: a whole number, or one with a unit letter (5m, 1h)
    time,      // an absolute time: seconds since the epoch, or the time language
    daemon,    // the caching daemon's address: the shared --daemon/-d
    help,      // --help/-h: the command shows its usage
};

// Takes one option's argument as written (nullptr for flag and help); false
// refuses it, with the message set, and ends the reading.
using option_taker = std::function<bool(const char *arg)>;

struct option_spec {
    const char *name;  // long name without "--"; nullptr for a letter only
    char letter;       // short letter (not '?' or ':'); 0 for a long name only
    option_kind kind;
    option_taker take;
};

// How a refused option is worded, read from getopt_long's state right after
// it returned '?'; option_problem is every command's wording but zylcgi's.
using option_wording = std::string (*)(int argc, char *const *argv, const char *short_options,
                                       const struct option *long_options);

// Reads the options of argv[1..argc-1] by table, calling each option's take
// in the order given. The operands (the words that are not options, in
// order; argv is permuted as getopt_long does) on success. nullopt when an
// option is refused: unknown, ambiguous, missing or with an argument it
// does not take ("unknown option '--strat'. Usage: ...", without a usage
// only the first part), or a take returned false (its message stays).
// A take runs under the reader's lock: it must not read options itself.
std::optional<std::span<char *>> read_options(int argc, char **argv,
                                              std::span<const option_spec> table,
                                              const char *usage = nullptr,
                                              option_wording wording = nullptr);

// What getopt_long's '?' was about, read from its state: the option as
// written ("--strat", "-x") and what is wrong with it.
std::string option_problem(int argc, char *const *argv, const char *short_options,
                           const struct option *long_options);

// Sets bad_value as the message, its one "%s" replaced by arg: the
// wording a command gives to an argument it cannot use.
void set_bad_value(const std::string &bad_value, const char *arg);

// An absolute time: all digits are seconds since the epoch, anything else
// the time language, which must not be relative to a start or an end.
// false with the message ("invalid time format: '...'").
bool parse_absolute_time(const char *text, time_t *out);

// The tables' entries, each storing what it reads.
option_spec flag_option(const char *name, char letter, bool *out);
option_spec text_option(const char *name, char letter, option_taker take);
option_spec text_option(const char *name, char letter, const char **out);
option_spec text_option(const char *name, char letter, std::string *out);
// Every time the option is given, the address is kept; never given, none.
option_spec daemon_option(std::optional<std::string> *address, char letter = 'd');
option_spec help_option(bool *asked);
// A time as parse_absolute_time reads it; take gets it.
option_spec time_option(const char *name, char letter, std::function<bool(time_t)> take);
option_spec time_option(const char *name, char letter, time_t *out);
// Seconds (a count, or a duration as parse_duration reads it) from min to
// max; otherwise bad_value (see set_bad_value). take gets the seconds.
option_spec duration_option(const char *name, char letter, uint64_t min, uint64_t max,
                            std::string bad_value, std::function<bool(uint64_t)> take);
option_spec duration_option(const char *name, char letter, uint64_t min, uint64_t max,
                            std::string bad_value, uint64_t *out);

// A whole number of type T from min to max, read as parse_whole<T> reads
// it; otherwise bad_value (see set_bad_value). take gets the number.
template <typename T>
option_spec count_option(const char *name, char letter, T min, T max, std::string bad_value,
                         std::function<bool(T)> take) {
    return {name, letter, option_kind::count,
            [=, bad = std::move(bad_value), take = std::move(take)](const char *arg) {
                const std::optional<T> v = parse_whole<T>(arg);
                if (!v || *v < min || *v > max) {
                    set_bad_value(bad, arg);
                    return false;
                }
                return take(*v);
            }};
}

template <typename T>
option_spec count_option(const char *name, char letter, T min, T max, std::string bad_value,
                         T *out) {
    return count_option<T>(name, letter, min, max, std::move(bad_value), [out](T v) {
        *out = v;
        return true;
    });
}

}  // namespace zyl

#endif
