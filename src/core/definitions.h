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
// taken: another data source of the file has the name already.
const char *ds_name_unique_problem(bool taken);
const char *ds_type_problem(const char *keyword);
const char *cf_problem(const char *keyword);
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
// An archive's steps per row and its rows; a seasonal archive's rows are
// its period.
const char *steps_problem(uint64_t steps);
const char *rows_problem(uint64_t rows);
const char *period_problem(uint64_t period);
// The spans of time a file may hold: a step and a row of steps at most
// max_row_span seconds, an archive's rows less than max_covered seconds.
// The caller names the numbers in its context ("a row of N steps of S
// seconds " + reason).
const char *step_problem(uint64_t step);
const char *row_span_problem(uint64_t step, uint64_t steps);
const char *covered_problem(uint64_t row_span, uint64_t rows);

// The link of Holt-Winters archive self (cf) to archive target (0-based)
// of count archives: it must name another archive of the kind the update
// relies on.  target_cf and target_link are that archive's CF and link,
// read only when target is inside the file.
const char *link_problem(int cf, uint64_t self, uint64_t target, uint64_t count, int target_cf,
                         uint64_t target_link);

}  // namespace zyl

#endif
