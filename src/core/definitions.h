// The rules a data source or archive definition must keep, one predicate
// per field.  Creation, tune and restore all ask these, so a rule and its
// wording change in one place; each caller adds only its own context (the
// definition, the option, the document element).  Every predicate returns
// nullptr when the field is fine, else the reason as one fixed text.
#ifndef ZYL_CORE_DEFINITIONS_H
#define ZYL_CORE_DEFINITIONS_H

#include <cstdint>
#include <string_view>

namespace zyl {

// 1 to 19 of the ASCII letters, digits, '_' and '-', whatever the locale.
const char *ds_name_problem(std::string_view name);
const char *heartbeat_problem(uint64_t seconds);
// NaN on either side is "unknown" and leaves the pair unchecked.
const char *limits_problem(double min, double max);
const char *xff_problem(double xff);
const char *alpha_problem(double alpha);
const char *beta_problem(double beta);
const char *gamma_problem(double gamma);
const char *smoothing_window_problem(double window);
const char *delta_pos_problem(double delta);
const char *delta_neg_problem(double delta);
const char *window_length_problem(uint64_t window);
const char *failure_threshold_problem(uint64_t threshold, uint64_t window);

}  // namespace zyl

#endif
