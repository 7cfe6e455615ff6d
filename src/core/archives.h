// What the file core, creation and the update engine share about archives
// and data sources: the codes of their keyword fields, the links between
// Holt-Winters archives, and the initial records of those archives.
#ifndef ZYL_CORE_ARCHIVES_H
#define ZYL_CORE_ARCHIVES_H

#include "zyl.h"

namespace zyl {

// intercept, slope and their last_* copies NaN; both NaN counts 1.
void init_hwpredict_cdp(cdp_prep_t *cdp);
// seasonal (deviation) and its last_* copy NaN; init_seasonal 1.
void init_seasonal_cdp(cdp_prep_t *cdp);

// Codes of the keyword fields without touching the error context (the
// fields need not be NUL-terminated); -1 for an unknown keyword.
int lookup_cf(const rra_def_t &def) noexcept;
int lookup_dst(const ds_def_t &def) noexcept;
inline bool is_seasonal_cf(int cf) { return cf == CF_SEASONAL || cf == CF_DEVSEASONAL; }

// Index of the archive that archive a is linked to, or -1 when the link
// points outside the file (a damaged header must not make us read past it).
long dependent_rra(const zyl_t *db, unsigned long a) noexcept;

}  // namespace zyl

#endif
