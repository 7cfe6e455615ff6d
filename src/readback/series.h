// Named data series for the export and graph operations: DEF definitions
// read from database files, CDEF definitions computed from them with the
// RPN evaluator, all brought to one common time line.  The set owns every
// buffer; nothing here keeps a database open after compute() returns.
//
// Time line: after compute(), row k (0-based) of every series covers the
// seconds (start + k * step, start + (k + 1) * step] and is stamped with its
// end, start + (k + 1) * step.  start and end are multiples of step.
//
// Common step: each DEF is fetched at the resolution asked for (its own
// step=, else the range's step and max_rows), which picks an archive and so
// a row step per DEF.  The common step is a multiple of the greatest common
// divisor of those row steps, the smallest one that keeps the rows within
// max_rows.  A DEF coarser than it repeats each row over the rows it
// covers; a finer one is consolidated with its own CF (MIN: smallest known,
// MAX: largest known, LAST: newest known, any other: the time-weighted mean
// of the known values); a row with nothing known is NaN.
//
// CDEFs are evaluated in definition order, row by row, with every name in
// the expression attached to its series (one value per row, the common
// step), so TIME, PREV, PREV(name), COUNT, TREND and PREDICT all see the
// common time line.  A CDEF may use only names defined before it, and
// PREV(its own name) for its previous row.
//
// Values: a name the caller computes during compute() (a graph's VDEF, one
// number from a series defined before it).  It takes its place in the
// definition order, so a CDEF after it sees that number at every row and a
// later value may be computed from such a CDEF in turn.
#ifndef ZYL_SERIES_H
#define ZYL_SERIES_H

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zyl.h"

namespace zyl {

struct series_range {
    time_t start = 0;  // resolved, start < end
    time_t end = 0;
    unsigned long step = 0;        // wished seconds per row; 0: none
    unsigned long max_rows = 0;    // the common step grows until rows fit; 0: no limit
    const char *daemon = nullptr;  // daemon to flush each file through; NULL: the environment's
};

class series_set {
public:
    series_set();
    ~series_set();
    series_set(const series_set &) = delete;
    series_set &operator=(const series_set &) = delete;

    // "vname=file:ds:CF[:step=s][:start=t][:end=t]" (the text after "DEF:");
    // a colon inside the file name is written "\:".  false with the message.
    bool add_def(std::string_view text);
    // "vname=rpn-expression" (the text after "CDEF:").  The names in the
    // expression are resolved by compute().  false with the message.
    bool add_cdef(std::string_view text);
    // A value named vname, computed by the caller from series `source`
    // (an earlier index) when compute() reaches it.  false with the
    // message when the name is invalid or taken.
    bool add_value(std::string_view vname, size_t source);

    // Consolidates DEF i with cf (AVERAGE, MIN, MAX or LAST) where its rows
    // are finer than the common step, instead of with its own CF.  false
    // with "unknown consolidation function '%s' in reduce=%s" otherwise.
    bool set_reduce(size_t i, std::string_view cf);
    // Moves series i by seconds along the time line (positive: later) from
    // the next compute() on: a DEF is read that much earlier, so that the
    // rows moved in hold data; a CDEF's rows move by the whole rows nearest
    // to seconds, the rows moved in being NaN.  CDEFs after it see the
    // moved rows.
    void set_shift(size_t i, int64_t seconds);

    // Index of a vname, or -1.
    long find(std::string_view vname) const;
    size_t size() const;
    const std::string &vname(size_t i) const;
    bool is_def(size_t i) const;
    bool is_value(size_t i) const;
    // Row step of the archive a DEF was read from (after compute); the
    // common step for a CDEF.
    unsigned long source_step(size_t i) const;
    // After a compute() that failed reading a DEF (a missing file, say):
    // that DEF's index; -1 otherwise.
    long failed_def() const;

    // Gives the value of entry i (one added by add_value) once every entry
    // before it is computed: through *value, NaN when unknown.  false with
    // the message set fails compute().
    using value_source = std::function<bool(size_t i, double *value)>;

    // Resolves the CDEF names (all before anything is read), fetches every
    // DEF, brings all to the common step and evaluates the CDEFs and the
    // values in definition order; without a value_source every value is
    // NaN.  May be called again with another range.  false with the
    // message set.
    bool compute(const series_range &range, const value_source &value_of = {});

    time_t start() const;
    time_t end() const;
    unsigned long step() const;
    uint64_t rows() const;
    // rows() values of series i (of a value: its number in every row);
    // valid until the next compute() or the end of the set.
    const double *values(size_t i) const;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

}  // namespace zyl

#endif
