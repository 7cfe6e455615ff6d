// The XML form of a database shared by dump and restore: which parameter
// and scratch slots each consolidation function writes, under which element
// names and in which order, and the number formats.  Both sides read these
// tables, so the document and its reader cannot drift apart.
#ifndef ZYL_XML_FORMAT_H
#define ZYL_XML_FORMAT_H

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zyl.h"

namespace zyl::xml {

inline constexpr const char *root_element = "zyl";

enum class cell { value, count, history };

struct slot {
    const char *name;
    int index;  // cell of the params / scratch area
    cell kind;
};

// Parameters of an archive of code cf, in document order; version decides
// whether SEASONAL and DEVSEASONAL carry smoothing_window.
inline std::vector<slot> rra_params(int cf, int version) {
    switch (cf) {
        case CF_HWPREDICT:
        case CF_MHWPREDICT:
            return {{"alpha", ZYL_RRA_ALPHA, cell::value},
                    {"beta", ZYL_RRA_BETA, cell::value},
                    {"dependent_rra_idx", ZYL_RRA_DEPENDENT_RRA_IDX, cell::count}};
        case CF_SEASONAL:
        case CF_DEVSEASONAL:
            if (version >= 4) {
                return {{"gamma", ZYL_RRA_GAMMA, cell::value},
                        {"smoothing_window", ZYL_RRA_SMOOTHING_WINDOW, cell::value},
                        {"dependent_rra_idx", ZYL_RRA_DEPENDENT_RRA_IDX, cell::count},
                        {"seasonal_smooth_idx", ZYL_RRA_SEASONAL_SMOOTH_IDX, cell::count}};
            }
            return {{"gamma", ZYL_RRA_GAMMA, cell::value},
                    {"dependent_rra_idx", ZYL_RRA_DEPENDENT_RRA_IDX, cell::count},
                    {"seasonal_smooth_idx", ZYL_RRA_SEASONAL_SMOOTH_IDX, cell::count}};
        case CF_DEVPREDICT:
            return {{"dependent_rra_idx", ZYL_RRA_DEPENDENT_RRA_IDX, cell::count}};
        case CF_FAILURES:
            return {{"delta_pos", ZYL_RRA_DELTA_POS, cell::value},
                    {"delta_neg", ZYL_RRA_DELTA_NEG, cell::value},
                    {"window_length", ZYL_RRA_WINDOW_LENGTH, cell::count},
                    {"failure_threshold", ZYL_RRA_FAILURE_THRESHOLD, cell::count},
                    {"dependent_rra_idx", ZYL_RRA_DEPENDENT_RRA_IDX, cell::count}};
        default:
            return {{"xff", ZYL_RRA_XFF, cell::value}};
    }
}

// The cdp_prep slots an archive of code cf uses, in document order.
inline std::vector<slot> cdp_slots(int cf) {
    const slot primary{"primary_value", ZYL_CDP_PRIMARY_VALUE, cell::value};
    const slot secondary{"secondary_value", ZYL_CDP_SECONDARY_VALUE, cell::value};
    switch (cf) {
        case CF_HWPREDICT:
        case CF_MHWPREDICT:
            return {{"intercept", ZYL_CDP_INTERCEPT, cell::value},
                    {"last_intercept", ZYL_CDP_LAST_INTERCEPT, cell::value},
                    {"slope", ZYL_CDP_SLOPE, cell::value},
                    {"last_slope", ZYL_CDP_LAST_SLOPE, cell::value},
                    {"NaN_count", ZYL_CDP_NAN_COUNT, cell::count},
                    {"last_NaN_count", ZYL_CDP_LAST_NAN_COUNT, cell::count},
                    primary,
                    secondary};
        case CF_SEASONAL:
            return {{"seasonal", ZYL_CDP_SEASONAL, cell::value},
                    {"last_seasonal", ZYL_CDP_LAST_SEASONAL, cell::value},
                    {"init_seasonal", ZYL_CDP_INIT_SEASONAL, cell::count},
                    primary,
                    secondary};
        case CF_DEVSEASONAL:
            return {{"deviation", ZYL_CDP_DEVIATION, cell::value},
                    {"last_deviation", ZYL_CDP_LAST_DEVIATION, cell::value},
                    {"init_seasonal", ZYL_CDP_INIT_SEASONAL, cell::count},
                    primary,
                    secondary};
        case CF_DEVPREDICT:
            return {primary, secondary};
        case CF_FAILURES:
            return {{"history", 0, cell::history}, primary, secondary};
        default:
            return {{"value", ZYL_CDP_VALUE, cell::value},
                    {"unknown_datapoints", ZYL_CDP_UNKNOWN_DATAPOINTS, cell::count},
                    primary,
                    secondary};
    }
}

// Appends the shortest text that reads back as exactly v; NaN as "NaN",
// infinities as "Inf" and "-Inf".
inline void append_value(std::string &out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
    } else if (std::isinf(v)) {
        out += v > 0 ? "Inf" : "-Inf";
    } else {
        char buf[32];
        auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, static_cast<size_t>(p - buf));
    }
}

inline void append_count(std::string &out, uint64_t v) {
    char buf[24];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<size_t>(p - buf));
}

inline void append_time(std::string &out, int64_t v) {
    char buf[24];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<size_t>(p - buf));
}

// Reads a whole value text ("NaN", "Inf", "-Inf" or a decimal number, in
// any letter case for the words); nullopt for anything else.  Every NaN is
// the one quiet NaN: a sign ("-NaN") or a payload ("nan(5)") is not kept.
inline std::optional<double> parse_value(std::string_view t) {
    double v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size() || t.empty()) return std::nullopt;
    if (std::isnan(v)) return std::numeric_limits<double>::quiet_NaN();
    return v;
}

inline std::optional<int64_t> parse_time(std::string_view t) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size() || t.empty()) return std::nullopt;
    return v;
}

}  // namespace zyl::xml

#endif
