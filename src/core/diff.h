// Exact difference of two decimal integer texts, for counters whose values
// pass 2^53 where a conversion to double first would lose the low digits.
#ifndef ZYL_DIFF_H
#define ZYL_DIFF_H

namespace zyl {

// zyl_diff: a - b of the digit runs of a and b (the first run of digits in
// each; a minus sign before it makes the number negative), computed digit by
// digit and rounded once to a double.  NaN when either has no digit, when
// exactly one is negative, or when a run is longer than 30 digits.  The
// texts are only read.
double zyl_diff(const char *a, const char *b) noexcept;

}  // namespace zyl

#endif
