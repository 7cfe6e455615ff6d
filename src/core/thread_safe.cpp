// libzyl_th's error context: one context per thread, made on the thread's
// first use and released when it ends, so writer threads of the daemon can
// fail independently.  zyl_strerror writes into the thread's errno_text.
#include <cstdio>
#include <cstring>

#include "zyl.h"

namespace {
thread_local zyl_context_t thread_ctx;
}

extern "C" {

ZYL_API zyl_context_t *zyl_get_context(void) { return &thread_ctx; }

ZYL_API const char *zyl_strerror(int errnum) {
    zyl_context_t *ctx = zyl_get_context();
    // GNU strerror_r may return a static text instead of filling the buffer.
    const char *text = strerror_r(errnum, ctx->errno_text, sizeof ctx->errno_text);
    if (text != ctx->errno_text) {
        std::snprintf(ctx->errno_text, sizeof ctx->errno_text, "%s", text);
    }
    return ctx->errno_text;
}

}  // extern "C"
