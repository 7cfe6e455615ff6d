// Private helpers around the error context: the guard every exported
// function runs its body in, so that no C++ exception reaches a C caller.
#ifndef ZYL_ERROR_PRIV_H
#define ZYL_ERROR_PRIV_H

#include <exception>
#include <new>

#include "zyl.h"

namespace zyl {

inline constexpr const char *out_of_memory_message = "out of memory";

// Runs body(); on an exception sets a message and returns fail instead.
template <typename R, typename F>
R guarded(R fail, F &&body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        zyl_set_error("%s", out_of_memory_message);
    } catch (const std::exception &e) {
        zyl_set_error("internal error: %s", e.what());
    } catch (...) {
        zyl_set_error("internal error");
    }
    return fail;
}

template <typename F>
void guarded_void(F &&body) noexcept {
    guarded<int>(0, [&] {
        body();
        return 0;
    });
}

}  // namespace zyl

#endif
