// Holt-Winters archives: initial states of their records, shared by
// creation, tune and the update engine.
#ifndef ZYL_HW_H
#define ZYL_HW_H

#include "zyl.h"

namespace zyl {

// intercept, slope and their last_* copies NaN; both NaN counts 1.
void init_hwpredict_cdp(cdp_prep_t *cdp);
// seasonal (deviation) and its last_* copy NaN; init_seasonal 1.
void init_seasonal_cdp(cdp_prep_t *cdp);

}  // namespace zyl

#endif
