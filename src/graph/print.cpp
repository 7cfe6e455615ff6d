// PRINT/GPRINT and --imginfo formats: one scanner reads a printf-style
// format into literal text and conversions; each use says which
// conversions it takes, and formatting prints each conversion on its own
// through a spec rebuilt from the parsed flags, width and precision, so no
// user text is ever a printf format.
#include "graph/print.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "core/numbers.h"
#include "zyl.h"

namespace zyl::graph {

namespace {

constexpr size_t max_number_digits = 3;  // width and precision: at most 999

struct conversion {
    std::string flags;
    std::string width;
    std::optional<std::string> precision;
    std::string length;  // "", "l", or a modifier no use accepts
    char kind = 0;
    std::string text;  // as written, for messages
};

struct piece {
    bool is_text = true;
    std::string text;  // literal text, %% already made a single %
    conversion conv;
};

// Reads format into pieces; on a conversion it cannot read (a lone %, '*',
// too many digits, no conversion letter) returns false with *bad set to the
// conversion as written so far.
bool scan(std::string_view format, std::vector<piece> *out, std::string *bad) {
    std::string text;
    size_t i = 0;
    while (i < format.size()) {
        const char c = format[i];
        if (c != '%') {
            text += c;
            ++i;
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            text += '%';
            i += 2;
            continue;
        }
        const size_t begin = i++;
        conversion conv;
        auto written = [&] {
            return std::string(format.substr(begin, std::min(i + 1, format.size()) - begin));
        };
        while (i < format.size() && std::strchr("-+ #0", format[i]) != nullptr &&
               conv.flags.size() < 5) {
            conv.flags += format[i++];
        }
        while (i < format.size() && format[i] >= '0' && format[i] <= '9') conv.width += format[i++];
        if (i < format.size() && format[i] == '.') {
            ++i;
            conv.precision.emplace();
            while (i < format.size() && format[i] >= '0' && format[i] <= '9')
                *conv.precision += format[i++];
        }
        while (i < format.size() && std::strchr("hlLqjzt", format[i]) != nullptr &&
               conv.length.size() < 2) {
            conv.length += format[i++];
        }
        if (i >= format.size() || conv.width.size() > max_number_digits ||
            (conv.precision && conv.precision->size() > max_number_digits) ||
            std::strchr("-+ #0123456789.hlLqjzt", format[i]) != nullptr) {
            *bad = written();
            return false;
        }
        conv.kind = format[i];
        conv.text = written();
        ++i;
        if (!text.empty()) out->push_back({true, std::move(text), {}});
        text.clear();
        out->push_back({false, {}, std::move(conv)});
    }
    if (!text.empty()) out->push_back({true, std::move(text), {}});
    return true;
}

bool is_value(const conversion &c) {
    return (c.kind == 'f' || c.kind == 'e' || c.kind == 'g') &&
           (c.length.empty() || c.length == "l");
}
bool is_prefix(const conversion &c) { return c.kind == 's' && c.length.empty(); }

// The conversion as a spec of one argument of the given length and kind.
std::string rebuilt(const conversion &c, const char *length, char kind) {
    // Flags a conversion does not define ("#" or "0" with %s, "#" with %d)
    // are undefined behaviour in printf: keep only those that apply.
    const char *defined = kind == 's' ? "-" : kind == 'd' || kind == 'u' ? "-+ 0" : "-+ #0";
    std::string flags;
    for (char f : c.flags) {
        if (std::strchr(defined, f) != nullptr) flags += f;
    }
    std::string spec = "%" + flags + c.width;
    if (c.precision) spec += "." + *c.precision;
    return spec + length + kind;
}

std::string format_text(const conversion &c, const char *text) {
    const std::string spec = rebuilt(c, "", 's');
    const int n = std::snprintf(nullptr, 0, spec.c_str(), text);
    if (n <= 0) return std::string();
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), spec.c_str(), text);
    out.resize(static_cast<size_t>(n));
    return out;
}

template <typename T>
std::string format_integer(const conversion &c, const char *length, char kind, T v) {
    const std::string spec = rebuilt(c, length, kind);
    char buf[64];  // a width of at most 999 needs more: fall back below
    const int n = std::snprintf(buf, sizeof buf, spec.c_str(), v);
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), spec.c_str(), v);
    out.resize(static_cast<size_t>(n));
    return out;
}

void refuse(std::string_view element, std::string_view format, const std::string &what) {
    zyl_set_error("'%.*s': format '%.*s' %s", static_cast<int>(element.size()), element.data(),
                  static_cast<int>(format.size()), format.data(), what.c_str());
}

// SI prefixes from 10^-18 to 10^18, three decades apart.
constexpr const char *si_prefixes[] = {"a", "f", "p", "n", "u", "m", "",
                                       "k", "M", "G", "T", "P", "E"};
constexpr int si_none = 6;

}  // namespace

bool check_value_format(std::string_view element, std::string_view format) {
    std::vector<piece> pieces;
    std::string bad;
    if (!scan(format, &pieces, &bad)) {
        refuse(element, format, "may not hold '" + bad + "' (only %lf, %le, %lg, %s and %%)");
        return false;
    }
    int values = 0;
    int prefixes = 0;
    for (const piece &p : pieces) {
        if (p.is_text) continue;
        if (is_value(p.conv)) {
            ++values;
        } else if (is_prefix(p.conv)) {
            ++prefixes;
        } else {
            refuse(element, format,
                   "may not hold '" + p.conv.text + "' (only %lf, %le, %lg, %s and %%)");
            return false;
        }
    }
    if (values != 1) {
        refuse(element, format,
               values == 0 ? "holds no value conversion (%lf, %le or %lg)"
                           : "holds more than one value conversion");
        return false;
    }
    if (prefixes > 1) {
        refuse(element, format, "holds more than one %s");
        return false;
    }
    return true;
}

bool check_time_format(std::string_view element, std::string_view format) {
    // The conversions of the C and POSIX strftime, with the E and O
    // modifiers where they apply and glibc's padding flags; nothing that a
    // printf would read (%f, %l..., %s) and no width.
    static constexpr const char *plain = "aAbBcCdDeFgGhHIjmMnprRStTuUVwWxXyYzZ%";
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') continue;
        const size_t begin = i++;
        while (i < format.size() && std::strchr("_-0^#", format[i]) != nullptr && i - begin < 3)
            ++i;
        const char k = i < format.size() ? format[i] : '\0';
        bool ok = false;
        if (k == 'E' || k == 'O') {
            const char *takes = k == 'E' ? "cCxXyY" : "deHImMSuUVwWy";
            ok = i + 1 < format.size() && format[i + 1] != '\0' &&
                 std::strchr(takes, format[i + 1]) != nullptr;
            if (i + 1 < format.size()) ++i;
        } else {
            ok = k != '\0' && std::strchr(plain, k) != nullptr;
        }
        if (!ok) {
            const size_t end = std::min(i + 1, format.size());
            refuse(element, format,
                   "may not hold '" + std::string(format.substr(begin, end - begin)) +
                       "' (strftime conversions only)");
            return false;
        }
    }
    return true;
}

bool check_imginfo_format(std::string_view format) {
    std::vector<piece> pieces;
    std::string bad;
    auto fail = [&](const std::string &what) {
        zyl_set_error("--imginfo: format '%.*s' %s", static_cast<int>(format.size()), format.data(),
                      what.c_str());
        return false;
    };
    if (!scan(format, &pieces, &bad)) return fail("may not hold '" + bad + "'");
    int next = 0;  // 0: the file name, 1 and 2: width and height
    for (const piece &p : pieces) {
        if (p.is_text) continue;
        const conversion &c = p.conv;
        const bool text = c.kind == 's' && c.length.empty();
        const bool number =
            std::strchr("udi", c.kind) != nullptr && (c.length.empty() || c.length == "l");
        if (next > 2 || (next == 0 && !text) || (next > 0 && !number)) {
            return fail("may not hold '" + c.text +
                        "' (%s for the file name, then %lu for width and height)");
        }
        ++next;
    }
    return true;
}

std::string format_value(std::string_view format, double value) {
    std::vector<piece> pieces;
    std::string bad;
    if (!scan(format, &pieces, &bad)) return std::string();
    int prefix = si_none;
    bool scaled = false;
    for (const piece &p : pieces) scaled |= !p.is_text && is_prefix(p.conv);
    if (scaled && std::isfinite(value) && value != 0) {
        const int e = static_cast<int>(std::floor(std::log10(std::fabs(value)) / 3));
        prefix = std::max(0, std::min(12, si_none + e));
        value /= std::pow(1000.0, prefix - si_none);
    }
    std::string out;
    for (const piece &p : pieces) {
        if (p.is_text) {
            out += p.text;
        } else if (is_value(p.conv)) {
            out += format_number(rebuilt(p.conv, "", p.conv.kind).c_str(), value);
        } else if (is_prefix(p.conv)) {
            out += format_text(p.conv, si_prefixes[prefix]);
        }
    }
    return out;
}

std::string format_time(std::string_view format, time_t when) {
    struct tm tm {};
    if (localtime_r(&when, &tm) == nullptr) return "nan";
    const std::string f(format);
    const c_numbers c_names;  // the whole thread locale is "C": names too
    // Every conversion gives at most some dozens of bytes.
    std::string out(64 + 64 * f.size(), '\0');
    const size_t n = std::strftime(out.data(), out.size(), f.c_str(), &tm);
    out.resize(n);
    return out;
}

std::string format_imginfo(std::string_view format, std::string_view file, unsigned long width,
                           unsigned long height) {
    std::vector<piece> pieces;
    std::string bad;
    if (!scan(format, &pieces, &bad)) return std::string();
    const std::string name(file);
    int next = 0;
    std::string out;
    for (const piece &p : pieces) {
        if (p.is_text) {
            out += p.text;
            continue;
        }
        const unsigned long n = next == 1 ? width : height;
        if (next == 0) {
            out += format_text(p.conv, name.c_str());
        } else if (p.conv.kind == 'u') {
            out += format_integer(p.conv, "l", 'u', n);
        } else {
            out += format_integer(p.conv, "l", 'd', static_cast<long>(n));
        }
        ++next;
    }
    return out;
}

}  // namespace zyl::graph
