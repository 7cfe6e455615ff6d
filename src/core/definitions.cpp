#include "core/definitions.h"

#include <cmath>

#include "zyl.h"

namespace zyl {

namespace {

bool ascii_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// Written as "in range" so that NaN is out of it.
bool open_fraction(double v) { return v > 0 && v < 1; }
bool half_open_fraction(double v) { return v >= 0 && v < 1; }

}  // namespace

const char *ds_name_problem(std::string_view name) {
    static const char reason[] = "the name must be 1 to 19 letters, digits, '_' or '-'";
    if (name.empty() || name.size() >= ZYL_DS_NAM_SIZE) return reason;
    for (char c : name) {
        if (!ascii_name_char(c)) return reason;
    }
    return nullptr;
}

const char *heartbeat_problem(uint64_t seconds) {
    return seconds >= 1 ? nullptr : "heartbeat must be a whole number of seconds, at least 1";
}

const char *limits_problem(double min, double max) {
    if (std::isnan(min) || std::isnan(max) || min < max) return nullptr;
    return "minimum must be less than maximum";
}

const char *xff_problem(double xff) {
    return half_open_fraction(xff) ? nullptr : "xff must be at least 0 and less than 1";
}

const char *alpha_problem(double alpha) {
    return open_fraction(alpha) ? nullptr : "alpha must be greater than 0 and less than 1";
}

const char *beta_problem(double beta) {
    return open_fraction(beta) ? nullptr : "beta must be greater than 0 and less than 1";
}

const char *gamma_problem(double gamma) {
    return open_fraction(gamma) ? nullptr : "gamma must be greater than 0 and less than 1";
}

const char *smoothing_window_problem(double window) {
    return half_open_fraction(window) ? nullptr
                                      : "smoothing-window must be at least 0 and less than 1";
}

const char *delta_pos_problem(double delta) {
    return delta > 0 && std::isfinite(delta) ? nullptr : "deltapos must be a positive number";
}

const char *delta_neg_problem(double delta) {
    return delta > 0 && std::isfinite(delta) ? nullptr : "deltaneg must be a positive number";
}

const char *window_length_problem(uint64_t window) {
    static_assert(ZYL_MAX_FAILURES_WINDOW == 28, "the reason below names the limit");
    if (window >= 1 && window <= ZYL_MAX_FAILURES_WINDOW) return nullptr;
    return "window length must be from 1 to 28";
}

const char *failure_threshold_problem(uint64_t threshold, uint64_t window) {
    if (threshold >= 1 && threshold <= window) return nullptr;
    return "failure threshold must be from 1 to the window length";
}

}  // namespace zyl
