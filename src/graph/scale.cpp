// Scales and grids: the y range and its lines, the time grid and its
// labels.  Steps are 1, 2 or 5 x 10^n so that labels read as round numbers;
// every loop over lines is bounded by the pixels it covers, so no option
// can ask for millions of lines.
#include "graph/scale.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/numbers.h"
#include "graph/print.h"
#include "time/local_mktime.h"

namespace zyl::graph {

namespace {

constexpr double eps = 1e-9;

// A grid may not have more lines than this per pixel of the axis.
constexpr double max_lines_per_px = 0.5;

double pow10(int e) { return std::pow(10.0, e); }

// Digits after the point that show x (a step or a shift) exactly, at most
// max_decimals: 0.25 needs 2, 0.5 needs 1, 20 needs 0.
int decimals_for(double x) {
    constexpr int max_decimals = 12;
    x = std::fabs(x);
    if (!std::isfinite(x) || x == 0) return 0;
    for (int d = 0; d < max_decimals; ++d) {
        const double scaled = x * pow10(d);
        if (std::fabs(scaled - std::round(scaled)) <= 1e-6 * std::max(1.0, scaled)) return d;
    }
    return max_decimals;
}

std::string fixed(double v, int decimals) {
    const std::string format = "%." + std::to_string(decimals) + "f";
    return format_number(format.c_str(), v);
}

struct range {
    double lo = unset, hi = unset;
    bool lo_fixed = false, hi_fixed = false;  // by --rigid: not rounded
};

// The data's range widened by the limits (a rigid limit is the edge).
// limit_ok filters limits a scale cannot take (not above 0 for log).
template <typename Ok>
range limited_range(const options &opt, double data_lo, double data_hi, Ok limit_ok) {
    range r;
    r.lo = data_lo;
    r.hi = data_hi;
    if (!std::isnan(opt.lower_limit) && limit_ok(opt.lower_limit)) {
        r.lo = opt.rigid || std::isnan(r.lo) ? opt.lower_limit : std::min(r.lo, opt.lower_limit);
        r.lo_fixed = opt.rigid;
    }
    if (!std::isnan(opt.upper_limit) && limit_ok(opt.upper_limit)) {
        r.hi = opt.rigid || std::isnan(r.hi) ? opt.upper_limit : std::max(r.hi, opt.upper_limit);
        r.hi_fixed = opt.rigid;
    }
    if (std::isnan(r.lo)) r.lo = r.hi;
    if (std::isnan(r.hi)) r.hi = r.lo;
    return r;
}

// ---------------------------------------------------------------------------
// linear

// Minor lines per label step: as many as keep minor_px apart, from the
// subdivisions that stay on round numbers (a 1 step in 5 or 2, a 2 step in
// 4 or 2, a 5 step in 5).
long minor_divisions(double label_step, double px_per_label, double minor_px) {
    const double mantissa =
        label_step / pow10(static_cast<int>(std::floor(std::log10(label_step) + eps)));
    std::vector<long> choices = {2};
    if (std::fabs(mantissa - 1) < 1e-6) choices = {5, 2};
    if (std::fabs(mantissa - 2) < 1e-6) choices = {4, 2};
    if (std::fabs(mantissa - 5) < 1e-6) choices = {5};
    for (long c : choices) {
        if (px_per_label / static_cast<double>(c) >= minor_px) return c;
    }
    return 1;
}

// Labels of a user's --units-exponent stay plain up to this many digits
// (where a double's digits run out), not only up to the automatic nine.
constexpr int given_exponent_digits = 18;

int label_exponent_for(const options &opt, double largest) {
    if (opt.alt_y_grid) return 0;
    return opt.units_exponent != INT_MIN ? opt.units_exponent : label_exponent(largest);
}

std::string right_text(const options &opt, double v, int exponent, int decimals) {
    return opt.right_axis_format.empty() ? format_axis_label(v, exponent, decimals)
                                         : format_value(opt.right_axis_format, v);
}

// The right axis of a linear one: its own round step over the right
// values the plot spans (value x scale + shift), placed at the left values
// they stand for.
std::vector<y_right_label> right_labels(const options &opt, const y_axis &axis, double height,
                                        double label_px) {
    const double a = axis.min * opt.right_scale + opt.right_shift;
    const double b = axis.max * opt.right_scale + opt.right_shift;
    const double lo = std::min(a, b), hi = std::max(a, b);
    std::vector<y_right_label> out;
    if (!(hi > lo) || !std::isfinite(hi - lo)) return out;
    const double step = nice_step(hi - lo, height, label_px);
    const long first = static_cast<long>(std::ceil(lo / step - eps));
    const long last = static_cast<long>(std::floor(hi / step + eps));
    if (static_cast<double>(last - first) > height * max_lines_per_px) return out;
    const double largest = std::max(std::fabs(static_cast<double>(first) * step),
                                    std::fabs(static_cast<double>(last) * step));
    const int exponent = opt.alt_y_grid ? 0 : label_exponent(largest);
    const int decimals = decimals_for(step / pow10(exponent));
    for (long k = first; k <= last; ++k) {
        double rv = static_cast<double>(k) * step;
        if (std::fabs(rv) < step * eps) rv = 0;
        y_right_label l;
        l.value = rv;
        l.at = (rv - opt.right_shift) / opt.right_scale;
        l.text = right_text(opt, rv, exponent, decimals);
        out.push_back(std::move(l));
    }
    // Ascending in the plot, like the left lines, whatever the scale's sign.
    if (opt.right_scale < 0) std::reverse(out.begin(), out.end());
    return out;
}

y_axis linear_axis(const options &opt, const data_extent &data, double height,
                   const y_spacing &spacing) {
    range r = limited_range(opt, data.min, data.max, [](double) { return true; });
    if (std::isnan(r.lo)) {
        r.lo = r.lo_fixed ? r.lo : 0;
        r.hi = r.hi_fixed ? r.hi : 1;
        if (std::isnan(r.lo)) r.lo = 0;
        if (std::isnan(r.hi)) r.hi = 1;
    }
    if (r.hi < r.lo) {
        if (r.lo_fixed && r.hi_fixed) {
            std::swap(r.lo, r.hi);
        } else if (r.hi_fixed) {
            r.lo = r.hi;  // the data lie above a rigid top: show below it
        } else {
            r.hi = r.lo;
        }
    }
    if (r.hi == r.lo) {
        const double open = r.lo == 0 ? 1 : std::fabs(r.lo) / 10;
        if (!r.lo_fixed || r.hi_fixed) r.lo -= r.hi_fixed && !r.lo_fixed ? 2 * open : open;
        if (!r.hi_fixed || r.lo_fixed) r.hi += r.lo_fixed && !r.hi_fixed ? 2 * open : open;
        if (r.lo_fixed && r.hi_fixed) r.hi = r.lo + open;
    }

    const bool round_lo = !r.lo_fixed && !opt.alt_autoscale;
    const bool round_hi = !r.hi_fixed && !opt.alt_autoscale && !opt.alt_autoscale_max;
    const double label_px = opt.alt_y_grid ? spacing.label_px * 0.75 : spacing.label_px;
    const bool user_grid = opt.y_grid.given && !opt.y_grid.none && opt.y_grid.step > 0;
    const long user_factor = std::max(1, opt.y_grid.label_factor);

    y_axis axis;
    axis.min = r.lo;
    axis.max = r.hi;
    double label_step = 1;
    // Rounding widens the span, which may call for a larger step: settle.
    for (int round = 0; round < 8; ++round) {
        const double step = user_grid ? opt.y_grid.step * static_cast<double>(user_factor)
                                      : nice_step(axis.max - axis.min, height, label_px);
        const double lo = round_lo ? std::floor(r.lo / step + eps) * step : r.lo;
        const double hi = round_hi ? std::ceil(r.hi / step - eps) * step : r.hi;
        const bool settled = step == label_step && round > 0;
        label_step = step;
        axis.min = lo;
        axis.max = hi > lo ? hi : lo + step;
        if (settled || user_grid) break;
    }
    if (opt.y_grid.given && opt.y_grid.none) return axis;

    const double span = axis.max - axis.min;
    const double px_per_label = label_step / span * height;
    // Minor lines per labelled one (1: none).
    long divisions =
        user_grid ? user_factor : minor_divisions(label_step, px_per_label, spacing.minor_px);
    double minor_step = label_step / static_cast<double>(divisions);
    const double max_lines = std::max(2.0, height * max_lines_per_px);
    if (span / minor_step > max_lines) {
        minor_step = label_step;
        divisions = 1;
    }
    if (span / minor_step > max_lines) return axis;  // a -y step far too fine to draw

    const long first = static_cast<long>(std::ceil(axis.min / minor_step - eps));
    const long last = static_cast<long>(std::floor(axis.max / minor_step + eps));
    // The prefix suits the largest label drawn, not the edge beyond it.
    const double largest =
        std::max(std::fabs(std::ceil(axis.min / label_step - eps) * label_step),
                 std::fabs(std::floor(axis.max / label_step + eps) * label_step));
    const int exponent = label_exponent_for(opt, largest);
    const int decimals = decimals_for(label_step / pow10(exponent));
    const int max_digits = opt.units_exponent != INT_MIN ? given_exponent_digits : 9;

    for (long k = first; k <= last; ++k) {
        y_grid_line line;
        line.value = static_cast<double>(k) * minor_step;
        if (std::fabs(line.value) < minor_step * eps) line.value = 0;
        line.major = k % divisions == 0;
        if (line.major) line.label = format_axis_label(line.value, exponent, decimals, max_digits);
        axis.lines.push_back(std::move(line));
    }
    if (opt.right_axis) axis.right = right_labels(opt, axis, height, label_px);
    return axis;
}

// ---------------------------------------------------------------------------
// logarithmic

// Each decade on its own: plain below 10 000, then the prefix of its
// thousands (10 k, 100 k, 1 M), so that no label reads "1000 k".
std::string log_label(const options &opt, double v) {
    int e = label_exponent_for(opt, v);
    if (!opt.alt_y_grid && opt.units_exponent == INT_MIN && v >= 1e4 * (1 - eps)) {
        e = si_exponent(v);
    }
    return format_axis_label(v, e, decimals_for(v / pow10(e)),
                             opt.units_exponent != INT_MIN ? given_exponent_digits : 9);
}

y_axis log_axis(const options &opt, const data_extent &data, double height,
                const y_spacing &spacing) {
    const double data_hi = data.max > 0 ? data.max : unset;
    range r = limited_range(opt, data.min_positive, data_hi, [](double v) { return v > 0; });
    if (std::isnan(r.lo)) {
        r.lo = 1;
        r.hi = 10;
    }
    if (r.hi < r.lo) {
        if (r.lo_fixed && r.hi_fixed) {
            std::swap(r.lo, r.hi);
        } else if (r.hi_fixed) {
            r.lo = r.hi / 10;
        } else {
            r.hi = r.lo * 10;
        }
    }
    y_axis axis;
    axis.log = true;
    const bool round_lo = !r.lo_fixed && !opt.alt_autoscale;
    const bool round_hi = !r.hi_fixed && !opt.alt_autoscale && !opt.alt_autoscale_max;
    axis.min = round_lo ? pow10(static_cast<int>(std::floor(std::log10(r.lo) + eps))) : r.lo;
    axis.max = round_hi ? pow10(static_cast<int>(std::ceil(std::log10(r.hi) - eps))) : r.hi;
    if (axis.max <= axis.min) {
        if (!r.hi_fixed) {
            axis.max = axis.min * 10;
        } else {
            axis.min = axis.max / 10;
        }
    }
    if (opt.y_grid.given && opt.y_grid.none) return axis;

    const double lmin = std::log10(axis.min), lmax = std::log10(axis.max);
    const double px_per_decade = height / (lmax - lmin);
    // Label every k-th decade, k from 1, 2, 3, 5, 10, 20, 30, 50, ...
    long every = 1;
    for (int i = 0; every * px_per_decade < spacing.label_px && i < 40; ++i) {
        static const long steps[] = {1, 2, 3, 5};
        every = steps[(i + 1) % 4] * static_cast<long>(pow10((i + 1) / 4));
    }
    // 9 to 10 is the tightest gap of the 2..9 lines: 0.046 of a decade.
    const bool minors = px_per_decade * std::log10(10.0 / 9.0) >= spacing.minor_px / 3;
    const long first = static_cast<long>(std::floor(lmin + eps));
    const long last = static_cast<long>(std::floor(lmax + eps));
    long labelled_decades = 0;
    for (long n = first; n <= last; ++n) {
        if (static_cast<double>(n) >= lmin - eps && n % every == 0) ++labelled_decades;
    }
    // Within about one decade the 2 and 5 lines are labelled too.
    const bool label_minors =
        labelled_decades < 2 && px_per_decade * std::log10(2.0) >= spacing.label_px;
    if (last - first > static_cast<long>(height)) return axis;  // more decades than pixels

    for (long n = first; n <= last; ++n) {
        const double decade = pow10(static_cast<int>(n));
        for (int m = 1; m <= 9; ++m) {
            if (m > 1 && !minors && !(label_minors && (m == 2 || m == 5))) continue;
            const double v = decade * m;
            if (v < axis.min * (1 - eps) || v > axis.max * (1 + eps)) continue;
            y_grid_line line;
            line.value = v;
            line.major = m == 1 ? n % every == 0 : label_minors && (m == 2 || m == 5);
            if (line.major) {
                line.label = log_label(opt, v);
                // A scaled decade is a round number too: the right labels
                // of a logarithmic axis keep the left's places.
                if (opt.right_axis) {
                    const double rv = v * opt.right_scale + opt.right_shift;
                    axis.right.push_back({rv, v,
                                          opt.right_axis_format.empty()
                                              ? log_label(opt, rv)
                                              : format_value(opt.right_axis_format, rv)});
                }
            }
            axis.lines.push_back(std::move(line));
        }
    }
    return axis;
}

// ---------------------------------------------------------------------------
// time

constexpr long minute = 60, hour = 3600, day = 86400, week = 7 * day;

// Used only to bound line counts: months and years have no fixed length.
double approx_seconds(const time_interval &i) {
    static const double unit[] = {1, 60, 3600, 86400, 604800, 2629746, 31556952};
    return unit[static_cast<int>(i.unit)] * static_cast<double>(i.count);
}

long utc_offset(time_t t) {
    struct tm tm {};
    if (localtime_r(&t, &tm) == nullptr) return 0;
    return tm.tm_gmtoff;
}

long floor_mod(long a, long b) {
    const long m = a % b;
    return m < 0 ? m + b : m;
}

time_t local_midnight_of_day(long local_day) {
    struct tm tm {};
    tm.tm_year = 70;
    tm.tm_mday = static_cast<int>(1 + local_day);
    tm.tm_isdst = -1;
    return local_mktime(&tm);
}

constexpr x_grid_rule rules[] = {
    // spp     grid                        major                        label shift     format
    {1.2, {time_unit::second, 10}, {time_unit::minute, 1}, {time_unit::minute, 1}, 0, "%H:%M"},
    {2.4, {time_unit::second, 30}, {time_unit::minute, 2}, {time_unit::minute, 2}, 0, "%H:%M"},
    {6, {time_unit::minute, 1}, {time_unit::minute, 5}, {time_unit::minute, 5}, 0, "%H:%M"},
    {12, {time_unit::minute, 2}, {time_unit::minute, 10}, {time_unit::minute, 10}, 0, "%H:%M"},
    {18, {time_unit::minute, 5}, {time_unit::minute, 15}, {time_unit::minute, 15}, 0, "%H:%M"},
    {36, {time_unit::minute, 5}, {time_unit::minute, 30}, {time_unit::minute, 30}, 0, "%H:%M"},
    {72, {time_unit::minute, 10}, {time_unit::hour, 1}, {time_unit::hour, 1}, 0, "%H:%M"},
    {144, {time_unit::minute, 30}, {time_unit::hour, 2}, {time_unit::hour, 2}, 0, "%H:%M"},
    {288, {time_unit::hour, 1}, {time_unit::hour, 4}, {time_unit::hour, 4}, 0, "%H:%M"},
    {432, {time_unit::hour, 1}, {time_unit::hour, 6}, {time_unit::hour, 6}, 0, "%a %H:%M"},
    {720, {time_unit::hour, 3}, {time_unit::hour, 12}, {time_unit::hour, 12}, 0, "%a %H:%M"},
    {1440, {time_unit::hour, 6}, {time_unit::day, 1}, {time_unit::day, 1}, 12 * hour, "%a %d"},
    {2160, {time_unit::hour, 12}, {time_unit::day, 1}, {time_unit::day, 1}, 12 * hour, "%a"},
    {10080, {time_unit::day, 1}, {time_unit::week, 1}, {time_unit::week, 1}, 0, "%b %d"},
    {20160, {time_unit::day, 1}, {time_unit::week, 1}, {time_unit::week, 2}, 0, "%b %d"},
    {65745, {time_unit::week, 1}, {time_unit::month, 1}, {time_unit::month, 1}, 15 * day, "%b"},
    {197235, {time_unit::month, 1}, {time_unit::month, 3}, {time_unit::month, 3}, 45 * day, "%b"},
    {394470, {time_unit::month, 1}, {time_unit::month, 6}, {time_unit::month, 6}, 0, "%b %Y"},
    {788940, {time_unit::month, 3}, {time_unit::year, 1}, {time_unit::year, 1}, 182 * day, "%Y"},
    {1577880, {time_unit::month, 6}, {time_unit::year, 2}, {time_unit::year, 2}, 0, "%Y"},
    {3944700, {time_unit::year, 1}, {time_unit::year, 5}, {time_unit::year, 5}, 0, "%Y"},
    {1e300, {time_unit::year, 10}, {time_unit::year, 50}, {time_unit::year, 50}, 0, "%Y"},
};

// Boundaries of interval in [from, to], at most max_count of them (a grid
// denser than that is dropped: nobody could read it).
std::vector<time_t> boundaries(time_t from, time_t to, const time_interval &interval,
                               double max_count) {
    std::vector<time_t> out;
    if (interval.count <= 0 || to < from) return out;
    if (static_cast<double>(to - from) / approx_seconds(interval) > max_count) return out;
    for (time_t t = floor_time(from, interval); t <= to;) {
        if (t >= from) out.push_back(t);
        const time_t next = next_time(t, interval);
        if (next <= t) break;  // beyond what the calendar can represent
        t = next;
    }
    return out;
}

}  // namespace

double y_axis::offset(double v, double height) const {
    if (std::isnan(v)) return v;
    if (log) {
        if (v <= 0) return -HUGE_VAL;
        return (std::log10(v) - std::log10(min)) / (std::log10(max) - std::log10(min)) * height;
    }
    return (v - min) / (max - min) * height;
}

double nice_step(double span, double pixels, double min_px) {
    if (!(span > 0) || !std::isfinite(span) || !(pixels > 0)) return 1;
    const double need = span * std::max(min_px, 1.0) / pixels;
    const double magnitude = pow10(static_cast<int>(std::floor(std::log10(need))));
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * magnitude >= need * (1 - eps)) return m * magnitude;
    }
    return 10 * magnitude;
}

int si_exponent(double max_abs) {
    if (!std::isfinite(max_abs) || max_abs <= 0) return 0;
    // A hair over, so that 999.9999999 computed for 1000 still counts as 1000.
    const int e = static_cast<int>(std::floor(std::log10(max_abs * (1 + eps)) / 3)) * 3;
    return std::clamp(e, -18, 18);
}

const char *si_prefix(int exponent) {
    static const char *const prefixes[] = {"a", "f", "p", "n", "u", "m", "",
                                           "k", "M", "G", "T", "P", "E"};
    if (exponent % 3 != 0 || exponent < -18 || exponent > 18) return nullptr;
    return prefixes[exponent / 3 + 6];
}

int label_exponent(double max_abs) {
    if (!std::isfinite(max_abs) || max_abs <= 0) return 0;
    if (max_abs < 1) return si_exponent(max_abs);
    // Up to four digits read better plain than with a prefix ("1400", not
    // "1.4 k"); from five on, the prefix that leaves one to four.
    const int digits = static_cast<int>(std::floor(std::log10(max_abs * (1 + eps)))) + 1;
    return std::clamp(digits <= 4 ? 0 : (digits - 2) / 3 * 3, 0, 18);
}

std::string format_axis_label(double value, int exponent, int decimals, int max_digits) {
    if (value == 0) return "0";
    double scaled = value / pow10(exponent);
    if (std::fabs(scaled) < 0.5 * pow10(-decimals)) return "0";
    // Beyond what prefixes and a few digits can show (sizes past 10^27,
    // below 10^-27): three significant digits with an exponent.
    if (std::fabs(scaled) >= pow10(max_digits) || decimals > 9) return format_number("%.3g", value);
    std::string text = fixed(scaled, decimals);
    const char *prefix = si_prefix(exponent);
    if (prefix == nullptr) return text + "e" + std::to_string(exponent);
    if (*prefix != '\0') text += std::string(" ") + prefix;
    return text;
}

y_axis make_y_axis(const options &opt, const data_extent &data, double height,
                   const y_spacing &spacing) {
    height = std::max(height, 1.0);
    return opt.logarithmic ? log_axis(opt, data, height, spacing)
                           : linear_axis(opt, data, height, spacing);
}

data_extent with_rules(const graph_spec &spec, data_extent data) {
    for (const element &e : spec.elements) {
        if (e.kind != element_kind::hrule) continue;
        const double v = e.vdef >= 0 && static_cast<size_t>(e.vdef) < spec.vdefs.size()
                             ? spec.vdefs[static_cast<size_t>(e.vdef)].value
                             : e.value;
        if (!std::isfinite(v)) continue;
        if (std::isnan(data.min) || v < data.min) data.min = v;
        if (std::isnan(data.max) || v > data.max) data.max = v;
        if (v > 0 && (std::isnan(data.min_positive) || v < data.min_positive))
            data.min_positive = v;
    }
    return data;
}

const x_grid_rule &pick_x_rule(double seconds_per_px) {
    for (const x_grid_rule &r : rules) {
        if (seconds_per_px <= r.max_seconds_per_px) return r;
    }
    return rules[std::size(rules) - 1];
}

time_t floor_time(time_t t, const time_interval &interval) {
    const long n = std::max(1L, interval.count);
    switch (interval.unit) {
        case time_unit::second:
        case time_unit::minute:
        case time_unit::hour: {
            const long unit = interval.unit == time_unit::second   ? 1
                              : interval.unit == time_unit::minute ? minute
                                                                   : hour;
            const long off = utc_offset(t);
            const long local = static_cast<long>(t) + off;
            return static_cast<time_t>(local - floor_mod(local, n * unit) - off);
        }
        case time_unit::day:
        case time_unit::week: {
            const long local = static_cast<long>(t) + utc_offset(t);
            const long local_day = (local - floor_mod(local, day)) / day;
            // Day 4 of the epoch (1970-01-05) was a Monday.
            const long base = interval.unit == time_unit::week ? 4 : 0;
            const long len = interval.unit == time_unit::week ? 7 * n : n;
            const long first = local_day - floor_mod(local_day - base, len);
            const time_t b = local_midnight_of_day(first);
            // A midnight skipped by a change of offset is resolved to later.
            return b > t ? local_midnight_of_day(first - len) : b;
        }
        case time_unit::month:
        case time_unit::year: {
            struct tm tm {};
            if (localtime_r(&t, &tm) == nullptr) return t;
            if (interval.unit == time_unit::month) {
                const long months = static_cast<long>(tm.tm_year) * 12 + tm.tm_mon;
                const long m = months - floor_mod(months, n);
                tm.tm_year = static_cast<int>((m - floor_mod(m, 12)) / 12);
                tm.tm_mon = static_cast<int>(floor_mod(m, 12));
            } else {
                const long year = tm.tm_year + 1900L;
                tm.tm_year = static_cast<int>(year - floor_mod(year, n) - 1900);
                tm.tm_mon = 0;
            }
            tm.tm_mday = 1;
            tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
            tm.tm_isdst = -1;
            const time_t b = local_mktime(&tm);
            return b == -1 ? t : b;
        }
    }
    return t;
}

time_t next_time(time_t b, const time_interval &interval) {
    const long n = std::max(1L, interval.count);
    switch (interval.unit) {
        case time_unit::second:
            return b + n;
        case time_unit::minute:
            return b + n * minute;
        case time_unit::hour:
            return b + n * hour;
        default:
            break;
    }
    struct tm tm {};
    if (localtime_r(&b, &tm) == nullptr) return b;
    if (interval.unit == time_unit::day) tm.tm_mday += static_cast<int>(n);
    if (interval.unit == time_unit::week) tm.tm_mday += static_cast<int>(7 * n);
    if (interval.unit == time_unit::month) tm.tm_mon += static_cast<int>(n);
    if (interval.unit == time_unit::year) tm.tm_year += static_cast<int>(n);
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    const time_t next = local_mktime(&tm);
    return next == -1 ? b : next;
}

std::string format_local_time(const char *format, time_t when) {
    struct tm tm {};
    if (localtime_r(&when, &tm) == nullptr) return std::string();
    const c_numbers c_names;  // day and month names of the "C" locale
    char buf[256];
    const size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

x_axis make_x_axis(const x_grid_spec &spec, time_t start, time_t end, double pixels) {
    x_axis axis;
    if (spec.none || end <= start) return axis;
    pixels = std::max(pixels, 1.0);
    x_grid_rule rule = pick_x_rule(static_cast<double>(end - start) / pixels);
    if (spec.given) {
        rule.grid = {static_cast<time_unit>(spec.grid_unit), spec.grid_count};
        rule.major = {static_cast<time_unit>(spec.major_unit), spec.major_count};
        rule.label = {static_cast<time_unit>(spec.label_unit), spec.label_count};
        rule.label_shift = spec.label_precision;
        rule.format = spec.label_format.c_str();
    }
    const double max_count = pixels * max_lines_per_px;
    axis.major = boundaries(start, end, rule.major, max_count);
    for (time_t t : boundaries(start, end, rule.grid, max_count)) {
        if (!std::binary_search(axis.major.begin(), axis.major.end(), t)) axis.minor.push_back(t);
    }
    for (time_t b :
         boundaries(start - rule.label_shift, end - rule.label_shift, rule.label, max_count)) {
        axis.labels.push_back({b + rule.label_shift, format_local_time(rule.format, b)});
    }
    return axis;
}

}  // namespace zyl::graph
