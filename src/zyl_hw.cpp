// Holt-Winters record initialisation.
#include "zyl_hw.h"

namespace zyl {

// Writes only these six scratch slots and leaves the record's others as the caller had them.
void init_hwpredict_cdp(cdp_prep_t *cdp) {
    double dnan = zyl_set_to_DNAN();
    cdp->scratch[ZYL_CDP_INTERCEPT].as_value = dnan;
    cdp->scratch[ZYL_CDP_LAST_INTERCEPT].as_value = dnan;
    cdp->scratch[ZYL_CDP_SLOPE].as_value = dnan;
    cdp->scratch[ZYL_CDP_LAST_SLOPE].as_value = dnan;
    cdp->scratch[ZYL_CDP_NAN_COUNT].as_count = 1;
    cdp->scratch[ZYL_CDP_LAST_NAN_COUNT].as_count = 1;
}

// Touches three slots only. The count goes through as_count, not as_value like the two NaNs before
// it.
void init_seasonal_cdp(cdp_prep_t *cdp) {
    double dnan = zyl_set_to_DNAN();
    cdp->scratch[ZYL_CDP_SEASONAL].as_value = dnan;
    cdp->scratch[ZYL_CDP_LAST_SEASONAL].as_value = dnan;
    cdp->scratch[ZYL_CDP_INIT_SEASONAL].as_count = 1;
}

}  // namespace zyl
