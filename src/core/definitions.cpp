/*
 * Checks one value or one small group of values at a time and answers with nullptr or a string
 * literal, which the caller must not free. No state is kept between calls, but some checks lean on
 * others: a failure threshold is measured against a window length that window_length_problem
 * judges, and covered_problem takes a row span already computed. Keywords are judged by the code
 * lookups, and fractions by two helpers that differ in whether 0 passes.
 */
#include "core/definitions.h"

#include <cmath>

#include "core/format.h"
#include "zyl.h"

namespace zyl {

namespace {

// Explicit ranges also refuse the bytes of UTF-8 letters, whether char is signed or not; isalnum
// would be undefined for negative values.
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
    // The size limit leaves a byte for the terminating NUL: 19 characters pass, 20 do not.
    if (name.empty() || name.size() >= ZYL_DS_NAM_SIZE) return reason;
    for (char c : name) {
        if (!ascii_name_char(c)) return reason;
    }
    return nullptr;
}

const char *ds_name_unique_problem(bool taken) {
    return taken ? "the name is already in use" : nullptr;
}

const char *ds_type_problem(const char *keyword) {
    return zyl::dst_code(keyword) >= 0 ? nullptr : "unknown data source type";
}

const char *cf_problem(const char *keyword) {
    return zyl::cf_code(keyword) >= 0 ? nullptr : "unknown consolidation function";
}

// The argument is unsigned, so only 0 fails here; a negative number must be refused before
// conversion, or it arrives as a huge one and passes.
const char *heartbeat_problem(uint64_t seconds) {
    return seconds >= 1 ? nullptr : "heartbeat must be a whole number of seconds, at least 1";
}

const char *limits_problem(double min, double max) {
    // Equal limits are refused, so 5 and 5 fail. The NaN tests must come first, as min < max is
    // false with a NaN on either side.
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
    // Infinity is greater than 0, hence isfinite; NaN already fails the comparison.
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
    // A window of 0 refuses every threshold. With a window of 9, 7 passes and 10 fails.
    if (threshold >= 1 && threshold <= window) return nullptr;
    return "failure threshold must be from 1 to the window length";
}

const char *steps_problem(uint64_t steps) {
    return steps >= 1 ? nullptr : "steps must be a whole number, at least 1";
}

const char *step_problem(uint64_t step) {
    static_assert(max_row_span == 4294967296, "the reason below names the limit");
    if (step < 1) return "step size should be no less than one second";
    return step <= max_row_span ? nullptr : "step size should be no more than 4294967296 seconds";
}

const char *row_span_problem(uint64_t step, uint64_t steps) {
    // A result of 0 means refusal. A plain 64-bit product could wrap: 2^32 steps of 2^32 seconds
    // would come out as 0.
    return checked_row_span(step, steps) != 0 ? nullptr : "spans more than 4294967296 seconds";
}

const char *covered_problem(uint64_t row_span, uint64_t rows) {
    static_assert(max_covered == 2305843009213693952, "the reason below names the limit");
    // This limit is exclusive, unlike the one on a row: rows of 2^32 seconds reach 2^61 at 2^29
    // rows and are refused.
    return covered_fits(row_span, rows) ? nullptr : "span 2305843009213693952 seconds or more";
}

const char *rows_problem(uint64_t rows) {
    return rows >= 1 ? nullptr : "rows must be a whole number, at least 1";
}

const char *period_problem(uint64_t period) {
    return period >= 1 ? nullptr : "period must be a whole number, at least 1";
}

const char *link_problem(int cf, uint64_t self, uint64_t target, uint64_t count, int target_cf,
                         uint64_t target_link) {
    // This must precede any use of target_cf and target_link. It and the next test run for every
    // cf, even one without a link.
    if (target >= count) return "the link names no archive of the file";
    if (target == self) return "the link names the archive itself";
    switch (cf) {
        case CF_HWPREDICT:
        case CF_MHWPREDICT:
            // The pair must be mutual: if archive 0 names SEASONAL archive 1, archive 1 must name
            // 0.
            if (target_cf == CF_SEASONAL && target_link == self) return nullptr;
            return "the link must name a SEASONAL archive that links back to this one";
        case CF_SEASONAL:
        case CF_DEVSEASONAL:
            // No link back is required here, so a SEASONAL and a DEVSEASONAL archive may both name
            // the same HWPREDICT archive.
            if (target_cf == CF_HWPREDICT || target_cf == CF_MHWPREDICT) return nullptr;
            return "the link must name a HWPREDICT or MHWPREDICT archive";
        case CF_DEVPREDICT:
        case CF_FAILURES:
            if (target_cf == CF_DEVSEASONAL) return nullptr;
            return "the link must name a DEVSEASONAL archive";
        default:
            return nullptr;  // the consolidating archives have no link
    }
}

}  // namespace zyl
