// Holt-Winters archives (the keyword codes, links and initial records they
// share with creation and the file core are in core/archives.h): the per-step update of the
// forecasting group, the reading of seasonal rows, the seasonal smoother
// and the coefficient reset.  Records are used in place in the mapping.
#ifndef ZYL_HW_H
#define ZYL_HW_H

#include <cstdint>

#include "core/archives.h"
#include "update/hw_math.h"
#include "zyl.h"

namespace zyl {

// update_aberrant_CF: stores y into slot of record cdp_idx, then replaces
// it by the archive's Holt-Winters output for this step.  coefs: the D
// values lookup_seasonal read for a (DEV)SEASONAL archive in this pass.
// 0; -1 without a message when the archive's chain reaches no forecasting
// archive (y stays); FAILURES answer their row value 0 or 1.
int update_aberrant_CF(zyl_t *db, double y, int cf, unsigned long cdp_idx, unsigned long rra_idx,
                       unsigned long ds_idx, int slot, const double *coefs);

// Per-CF updates, run by update_aberrant_CF (names as the CFs they serve).
void update_hwpredict(zyl_t *db, double y, unsigned long a, unsigned long d, int slot,
                      const hw_model_t &model);
void update_seasonal(zyl_t *db, double y, unsigned long a, unsigned long d, int slot,
                     const double *coefs, const hw_model_t &model);
void update_devseasonal(zyl_t *db, double y, unsigned long a, unsigned long d, int slot,
                        const double *coefs, const hw_model_t &model);
void update_devpredict(zyl_t *db, unsigned long a, unsigned long d, int slot);
int update_failures(zyl_t *db, double y, unsigned long a, unsigned long d, int slot,
                    const hw_model_t &model);

// lookup_seasonal: reads the D values of row (cur_row + offset) mod rows of
// archive rra_idx (data at file offset rra_start) into *coefs, allocating
// D doubles (free()) when *coefs is NULL.  0, or -1 with a message.
int lookup_seasonal(zyl_t *db, unsigned long rra_idx, uint64_t rra_start, zyl_file_t *file,
                    uint64_t offset, double **coefs);

// erase_violations: clears the history of record cdp_idx when archive
// rra_idx is a FAILURES archive; otherwise nothing.
void erase_violations(zyl_t *db, unsigned long cdp_idx, unsigned long rra_idx);

// Fixed-capacity circular queue of doubles used by the smoother.
struct fifo_queue_t {
    double *items = nullptr;
    int capacity = 0;
    int head = 0;  // next value removed: items[head % capacity]
    int tail = 0;  // next value stored at items[tail]
};
int queue_alloc(fifo_queue_t *queue, int capacity);  // 0, -1 out of memory
void queue_push(fifo_queue_t *queue, double value);
double queue_pop(fifo_queue_t *queue);
int queue_isempty(const fifo_queue_t *queue);
void queue_dealloc(fifo_queue_t *queue);

// MyMod: v modulo m in 0 .. m-1, also for negative v.
unsigned long MyMod(long v, unsigned long m);

// apply_smoother: centred circular moving average over the rows of a
// (DEV)SEASONAL archive; a SEASONAL archive is then re-centred and its mean
// moved into the forecasting intercepts.  0, or -1 with a message.
int apply_smoother(zyl_t *db, unsigned long rra_idx, uint64_t rra_start, zyl_file_t *file);

// reset_aberrant_coefficients: forgets all Holt-Winters state of data
// source ds_idx (records and seasonal rows).  Failures leave a message.
void reset_aberrant_coefficients(zyl_t *db, zyl_file_t *file, unsigned long ds_idx);

}  // namespace zyl

#endif
