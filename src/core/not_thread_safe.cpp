// libzyl's error context: one process-wide context for single-threaded
// programs.  Must never be linked into libzyl_th.
#include <cstring>

#include "zyl.h"

namespace {
zyl_context_t global_ctx;
}

extern "C" {

ZYL_API zyl_context_t *zyl_get_context(void) { return &global_ctx; }

ZYL_API const char *zyl_strerror(int errnum) { return std::strerror(errnum); }

}  // extern "C"
