// Numbers in the "C" conventions whatever the process locale: whole-text
// conversion for the option and definition parsers, the value reader of
// the update engine (which the daemon checks its UPDATE values with, so
// that both accept the same texts), and printing for
// everything people and scripts read ("." as the decimal point, no
// grouping, an unknown value without a sign).  Header-only, so that the
// programs can print the same way as the library.
#ifndef ZYL_NUMBERS_H
#define ZYL_NUMBERS_H

#include <locale.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace zyl {

// The whole of text as a T, or nullopt (empty, out of range, trailing text).
template <typename T>
std::optional<T> parse_whole(std::string_view text) noexcept {
    T v{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// A count (rows, seconds, an index): the whole of text as digits, or nullopt.
inline std::optional<uint64_t> parse_count(std::string_view text) noexcept {
    return parse_whole<uint64_t>(text);
}

// "5m", "1h", "30d": a whole number with one unit letter, s m h d w or y
// (365 days), in seconds. nullopt when the text is not of that shape (a
// plain count, say); UINT64_MAX when the product overflows.
inline std::optional<uint64_t> parse_duration(std::string_view text) noexcept {
    if (text.size() < 2) return std::nullopt;
    uint64_t unit = 0;
    switch (text.back()) {
        case 's':
            unit = 1;
            break;
        case 'm':
            unit = 60;
            break;
        case 'h':
            unit = 3600;
            break;
        case 'd':
            unit = 86400;
            break;
        case 'w':
            unit = 7 * 86400;
            break;
        case 'y':
            unit = 365 * 86400;
            break;
        default:
            return std::nullopt;
    }
    const std::string_view digits = text.substr(0, text.size() - 1);
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    const std::optional<uint64_t> n = parse_count(digits);
    if (!n) return std::nullopt;
    uint64_t seconds = 0;
    if (__builtin_mul_overflow(*n, unit, &seconds)) return UINT64_MAX;
    return seconds;
}

// A span of time in seconds wherever one is asked: a plain count as
// parse_count reads it, or a duration as parse_duration reads it. nullopt
// for anything else and for a duration that overflows (its UINT64_MAX
// cannot be told from "18446744073709551615s", which is refused with it).
inline std::optional<uint64_t> parse_span(std::string_view text) noexcept {
    if (const std::optional<uint64_t> d = parse_duration(text)) {
        if (*d == UINT64_MAX) return std::nullopt;
        return d;
    }
    return parse_count(text);
}

// A decimal floating-point number read with the "C" conventions whatever
// the process locale (leading blanks, a sign, digits with '.', exponent,
// inf, nan).  error: 0, EINVAL when no number starts the text (end = its
// start), ERANGE when it is out of the range of a double.
struct parsed_number {
    double value;
    const char *end;
    int error;
};

// Reads no further than the end of text, which need not end in a NUL.
inline parsed_number parse_c_double(std::string_view text) noexcept {
    const char *p = text.data();
    const char *const end = p + text.size();
    while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;
    if (p < end && *p == '+') {
        ++p;
        if (p < end && (*p == '-' || *p == '+')) return {0.0, text.data(), EINVAL};
    }
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(p, end, value, std::chars_format::general);
    if (ec == std::errc::invalid_argument) return {0.0, text.data(), EINVAL};
    if (ec == std::errc::result_out_of_range) return {value, ptr, ERANGE};
    return {value, ptr, 0};
}

inline parsed_number parse_c_double(const char *text) noexcept {
    return parse_c_double(std::string_view(text));
}

// Whether the whole of text is one such number, in range: what the update
// takes as a value.
inline bool is_whole_c_number(std::string_view text) noexcept {
    const parsed_number n = parse_c_double(text);
    return n.error == 0 && n.end == text.data() + text.size();
}

// While one lives, printf and its family format numbers on this thread in
// the "C" conventions; other threads and the process locale are not
// touched.  Put one around code that prints numbers, and nothing else: the
// whole locale of the thread is "C" meanwhile, messages included.  (A copy
// of the thread's locale with only LC_NUMERIC changed would keep them, but
// glibc's newlocale leaks memory on each such call when LOCPATH is set.)
class c_numbers {
public:
    c_numbers() noexcept {
        static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
        if (c != static_cast<locale_t>(0)) previous_ = uselocale(c);
    }
    ~c_numbers() {
        if (previous_ != static_cast<locale_t>(0)) uselocale(previous_);
    }
    c_numbers(const c_numbers &) = delete;
    c_numbers &operator=(const c_numbers &) = delete;

private:
    locale_t previous_ = static_cast<locale_t>(0);
};

// v, with the sign of a NaN cleared: printf writes "nan", never "-nan".
// The sign of an unknown value carries no meaning.
inline double unsigned_nan(double v) noexcept { return std::isnan(v) ? std::fabs(v) : v; }

// v through a printf format holding one double conversion (such as
// "%0.10e" or "%.10g"), in the "C" conventions, a NaN without a sign.
inline std::string format_number(const char *format, double v) {
    const c_numbers c_conventions;
    char buf[128];
    int n = std::snprintf(buf, sizeof buf, format, unsigned_nan(v));
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), format, unsigned_nan(v));
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace zyl

#endif
