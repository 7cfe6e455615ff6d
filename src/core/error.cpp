// The error-context operations shared by both library builds; the context
// itself comes from zyl_get_context, defined by the build's context unit.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zyl.h"

extern "C" {

ZYL_API void zyl_set_error(const char *fmt, ...) {
    zyl_context_t *ctx = zyl_get_context();
    ctx->message[0] = '\0';
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(ctx->message, sizeof ctx->message, fmt, ap);
    va_end(ap);
}

ZYL_API int zyl_test_error(void) { return zyl_get_context()->message[0] != '\0'; }

ZYL_API void zyl_clear_error(void) { zyl_get_context()->message[0] = '\0'; }

ZYL_API const char *zyl_get_error(void) { return zyl_get_context()->message; }

ZYL_API zyl_context_t *zyl_new_context(void) {
    return static_cast<zyl_context_t *>(std::calloc(1, sizeof(zyl_context_t)));
}

ZYL_API void zyl_free_context(zyl_context_t *ctx) { std::free(ctx); }

}  // extern "C"
