// The VDEF functions: one value (and, for some, one time) from a whole
// series on the common time line of a series_set, row k stamped
// start + (k + 1) * step.  Unknown rows are NaN; pure functions, no state.
#ifndef ZYL_GRAPH_VDEF_H
#define ZYL_GRAPH_VDEF_H

#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>

#include "graph/model.h"

namespace zyl::graph {

struct vdef_result {
    double value = unset;  // NaN when no row gives one
    time_t when = 0;       // the row's stamp where a time belongs; 0: none
};

// What each function gives:
//   MAXIMUM, MINIMUM  the extreme known value, at the earliest row holding it
//   AVERAGE           mean of the known values
//   STDEV             population standard deviation of the known values
//   LAST, FIRST       the newest / oldest known value, at its row
//   TOTAL             sum of value x step over the known rows (a rate
//                     per second becomes an amount)
//   PERCENT N         all rows sorted ascending, unknowns before every
//                     number, the one at rank ceil(N / 100 x rows) - 1
//                     (clamped to the first): NaN while the rank falls
//                     among the unknowns
//   PERCENTNAN N      the same over the known values alone (unknown rows
//                     left out), NaN only when no row is known
//   LSLSLOPE, LSLINT  the least-squares line through the known rows, x
//                     being seconds since start: its slope (per second) and
//                     its value at start
//   LSLCORREL         the correlation coefficient of that fit
// Only MAXIMUM, MINIMUM, LAST and FIRST have a time.  A function with no
// known row (or, for the line, fewer than two; for the correlation, a
// constant series) gives NaN.
vdef_result compute_vdef(vdef_fn fn, double param, const double *values, uint64_t rows,
                         time_t start, unsigned long step);

// Whether fn gives a time.
bool vdef_has_time(vdef_fn fn);
// The keyword of fn ("MAXIMUM", ...), and the function of a keyword.
const char *vdef_fn_name(vdef_fn fn);
std::optional<vdef_fn> vdef_fn_from_name(std::string_view name);
// PERCENT and PERCENTNAN take a number before the keyword.
bool vdef_takes_param(vdef_fn fn);

}  // namespace zyl::graph

#endif
