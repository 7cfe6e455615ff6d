// NaN (the unknown value) and +infinity, computed once and cached.  The
// caches are filled without locking: every thread computes the same bits.
#include <limits>

#include "zyl.h"

extern "C" {

ZYL_API double zyl_set_to_DNAN(void) {
    static const double dnan = std::numeric_limits<double>::quiet_NaN();
    return dnan;
}

ZYL_API double zyl_set_to_DINF(void) {
    static const double dinf = std::numeric_limits<double>::infinity();
    return dinf;
}

}  // extern "C"
