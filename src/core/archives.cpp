// Keyword codes, archive links and initial Holt-Winters records (see
// core/archives.h).
#include "core/archives.h"

#include <string_view>
#include <utility>

#include "core/format.h"

namespace zyl {

// Writes six scratch slots and leaves the others as the caller had them; counts go through
// as_count and values through as_value.
void init_hwpredict_cdp(cdp_prep_t *cdp) {
    double dnan = zyl_set_to_DNAN();
    cdp->scratch[ZYL_CDP_INTERCEPT].as_value = dnan;
    cdp->scratch[ZYL_CDP_LAST_INTERCEPT].as_value = dnan;
    cdp->scratch[ZYL_CDP_SLOPE].as_value = dnan;
    cdp->scratch[ZYL_CDP_LAST_SLOPE].as_value = dnan;
    cdp->scratch[ZYL_CDP_NAN_COUNT].as_count = 1;
    cdp->scratch[ZYL_CDP_LAST_NAN_COUNT].as_count = 1;
}

void init_seasonal_cdp(cdp_prep_t *cdp) {
    double dnan = zyl_set_to_DNAN();
    cdp->scratch[ZYL_CDP_SEASONAL].as_value = dnan;
    cdp->scratch[ZYL_CDP_LAST_SEASONAL].as_value = dnan;
    cdp->scratch[ZYL_CDP_INIT_SEASONAL].as_count = 1;
}

// sizeof yields the field's full width because def is a reference to the record; with a bare
// pointer it would be the pointer's size.
int lookup_cf(const rra_def_t &def) noexcept {
    return cf_code(zyl::field_view(def.cf, sizeof def.cf));
}

int lookup_dst(const ds_def_t &def) noexcept {
    return dst_code(zyl::field_view(def.type, sizeof def.type));
}

// The index a is not checked, so it must be below rra_count. Of 4 archives, links 0 to 3 pass and
// 4 gives -1. The comparison is made unsigned and before the cast, so a huge stored value cannot
// turn into a negative index.
long dependent_rra(const zyl_t *db, unsigned long a) noexcept {
    uint64_t dep = db->rra_def[a].params[ZYL_RRA_DEPENDENT_RRA_IDX].as_count;
    if (dep >= db->stat_head->rra_count) return -1;
    return static_cast<long>(dep);
}

}  // namespace zyl
