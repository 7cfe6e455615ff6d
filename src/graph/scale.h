// Scales and grids of a chart: the value range of the y axis with its grid
// lines and labels (linear with SI prefixes, or logarithmic by decades, and
// the optional right axis), and the time grid of the x axis with its
// labels.  Pure: no drawing, no text measuring; sizes come in as pixels.
// Time labels use the process's time zone and the "C" locale's names.
#ifndef ZYL_GRAPH_SCALE_H
#define ZYL_GRAPH_SCALE_H

#include <ctime>
#include <string>
#include <vector>

#include "graph/model.h"

namespace zyl::graph {

// ---------------------------------------------------------------------------
// y axis

// What the drawn series reach (LINE and AREA after stacking, invisible ones
// included; HRULEs through with_rules): NaN when nothing is known.
// min_positive is the smallest value above 0, for a logarithmic axis.
struct data_extent {
    double min = unset;
    double max = unset;
    double min_positive = unset;
};

struct y_grid_line {
    double value = 0;
    bool major = false;  // a labelled line (drawn in MGRID)
    std::string label;   // empty on minor lines
};

// A label of the right axis, with its tick.
struct y_right_label {
    double value = 0;  // in the right axis' units
    double at = 0;     // the left axis' value at the same height
    std::string text;
};

struct y_axis {
    double min = 0;  // value at the bottom edge of the plot
    double max = 1;  // value at the top edge; max > min (both > 0 when log)
    bool log = false;
    std::vector<y_grid_line> lines;    // ascending, within [min, max]
    std::vector<y_right_label> right;  // ascending in `at`; with --right-axis only
    // Offset in pixels of value v above the bottom edge of a plot of the
    // given height; NaN for NaN, outside [0, height] for values outside.
    double offset(double v, double height) const;
};

// Pixels the lines of a y grid keep apart: labelled lines at least
// label_px (about two text heights), unlabelled ones at least minor_px.
struct y_spacing {
    double label_px = 26;
    double minor_px = 6;
};

// The y axis of opt (limits, --rigid, --alt-autoscale(-max),
// --logarithmic, --units-exponent, --alt-y-grid, -y, --right-axis and its
// format) for the data in a plot of height pixels.
//
// Range: the data's, widened (never narrowed) by --upper-limit and
// --lower-limit; with --rigid a given limit is the edge exactly.  The
// edges are then rounded outwards to the label step, except an edge fixed
// by --rigid, both with --alt-autoscale, and the top with
// --alt-autoscale-max.  Nothing known gives 0 to 1 (1 to 10 when
// logarithmic); a flat range is opened by a tenth of its value (or 1).
// A logarithmic axis ignores limits that are not above 0 and rounds to
// whole decades.
//
// Lines: the label step is the smallest round step that keeps labels
// label_px apart, with minor lines between where they stay minor_px apart;
// -y step:factor gives both (lines every step, a label every factor
// lines); -y none gives none.  Labels are plain while the largest has at
// most four digits before the point, and carry the SI prefix that leaves
// one to four from five digits up (or that of --units-exponent, whose
// labels stay plain numbers up to 18 digits) with the digits the step
// needs; --alt-y-grid writes plain numbers and lets labels come closer
// (three quarters of label_px).  Logarithmic: a line per decade, labelled
// every 1, 2, 3, 5, 10, ... decades as space allows, the 2..9 lines
// between where they fit, and within about a decade the 2 and 5 lines
// labelled too; a decade's label is plain below 10 000 and carries its own
// prefix above.  The right axis (value x scale + shift, through
// --right-axis-format when given) has labels of its own round step over
// its own span, ticked where they fall; a logarithmic one keeps the left's
// places.
y_axis make_y_axis(const options &opt, const data_extent &data, double height,
                   const y_spacing &spacing = {});

// data widened to hold the value of every HRULE (a VDEF's when it gives
// one; unknown ones left out), so that an auto-scaled axis shows the rules
// as it shows the series; an edge fixed by --rigid stays where it is.
// VRULEs play no part.
data_extent with_rules(const graph_spec &spec, data_extent data);

// The smallest step 1, 2 or 5 x 10^n (n any integer) that keeps lines at
// least min_px apart on a span of `span` values over `pixels`.
double nice_step(double span, double pixels, double min_px);

// The exponent (a multiple of 3, -18..18) whose SI prefix suits labels up
// to max_abs in size: 3 for 1000 up to 999999, 0 for 1 up to 999, ...
int si_exponent(double max_abs);

// The exponent of an axis whose largest label is max_abs: 0 up to 9999.x,
// then the least multiple of 3 that leaves at most four digits (3 for
// 10 000 up to 9 999 999, 6 from 10 000 000); below 1 as si_exponent.
int label_exponent(double max_abs);

// The prefix of a multiple-of-3 exponent from -18 to 18 ("k" for 3, ""
// for 0, "m" for -3, "u" for -6); NULL for any other.
const char *si_prefix(int exponent);

// value / 10^exponent with `decimals` digits after the point and the
// exponent's SI prefix after a blank ("1.5 k"; "0" without one); an
// exponent without a prefix is written "e<exp>" instead.  A value that
// would need more than max_digits digits before the point, or 9 after it,
// is written with three significant digits and an exponent ("1e+300").
std::string format_axis_label(double value, int exponent, int decimals, int max_digits = 9);

// ---------------------------------------------------------------------------
// x axis

// In the order of calendar_unit (a -x spec's units).
enum class time_unit { second, minute, hour, day, week, month, year };

struct time_interval {
    time_unit unit = time_unit::second;
    long count = 1;
};

// One row of the time grid table: used while the chart shows at most
// max_seconds_per_px seconds per pixel (the first row that fits wins).
struct x_grid_rule {
    double max_seconds_per_px;
    time_interval grid;   // minor lines
    time_interval major;  // major lines
    time_interval label;  // a label at every such boundary ...
    long label_shift;     // ... shown this many seconds later
    const char *format;   // strftime format of the boundary's local time
};

// The rule for a chart of `seconds` over `pixels`.
const x_grid_rule &pick_x_rule(double seconds_per_px);

// The latest boundary of interval at or before t, in local time (minutes
// and hours counted from local midnight, weeks begin on Monday, months and
// years on their first day at 00:00), and the next one after boundary b.
time_t floor_time(time_t t, const time_interval &interval);
time_t next_time(time_t b, const time_interval &interval);

struct x_label {
    time_t at = 0;     // where the label goes (boundary + shift)
    std::string text;  // strftime of the boundary
};

struct x_axis {
    std::vector<time_t> minor;  // minor lines, without those on a major one
    std::vector<time_t> major;
    std::vector<x_label> labels;
};

// The time grid of start..end over pixels: from the table, or from a -x
// spec (its units and counts, placed as floor_time does); -x none gives an
// empty axis.  Lines and labels within the range; a grid of more lines
// than half the pixels is left out.
x_axis make_x_axis(const x_grid_spec &spec, time_t start, time_t end, double pixels);

// strftime of when's local time in the "C" locale.
std::string format_local_time(const char *format, time_t when);

}  // namespace zyl::graph

#endif
