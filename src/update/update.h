// Inner steps of the update engine that tests reach directly: number
// conversion in the "C" conventions, step arithmetic and the consolidation
// of one primary data point into one archive record.  The entry points are
// in zyl.h; everything here is pure and sets no message.
#ifndef ZYL_UPDATE_H
#define ZYL_UPDATE_H

#include <cstdint>

#include "core/numbers.h"
#include "zyl.h"

namespace zyl {

// parse_c_double and parsed_number: core/numbers.h.

// calculate_elapsed_steps: step boundaries between the previous reading
// (the live head) and current_time; pre_interval: seconds up to the last
// boundary crossed, post_interval: seconds after it; processed_steps: index
// of the step that held the previous reading.
uint64_t calculate_elapsed_steps(const zyl_t *db, int64_t current_time, int64_t current_time_usec,
                                 double interval, double *pre_interval, double *post_interval,
                                 uint64_t *processed_steps);

// Consolidation of one PDP into a record of an archive with pdp_per_row > 1.
double initialize_cdp_val(param_cell_t *scratch, int cf, double pdp_temp_val,
                          uint64_t start_pdp_offset, uint64_t pdp_per_row);
double initialize_carry_over(double pdp_temp_val, int cf, uint64_t elapsed_steps,
                             uint64_t start_pdp_offset, uint64_t pdp_per_row);
double calculate_cdp_val(double cdp_val, double pdp_temp_val, uint64_t elapsed_steps, int cf);
void update_cdp(param_cell_t *scratch, int cf, double pdp_temp_val, uint64_t rra_step_cnt,
                uint64_t elapsed_steps, uint64_t start_pdp_offset, uint64_t pdp_per_row,
                double xff);

// do_schedule_smooth: whether the seasonal smoother is due after this
// reading moves archive rra_idx by elapsed_steps rows; during burn-in it
// counts the wrap in init_seasonal.
int do_schedule_smooth(zyl_t *db, unsigned long rra_idx, uint64_t elapsed_steps);

}  // namespace zyl

#endif
