// Libraries loaded on first use (see core/dynload.h).  RTLD_LOCAL keeps the
// loaded library's symbols out of the global namespace, so that nothing
// else in the process binds to them by accident; RTLD_NOW makes a broken
// library fail here, with a message, and not at its first call.
#include "core/dynload.h"

#include <dlfcn.h>

#include <string>

#include "zyl.h"

namespace zyl {

bool open_library(const char *failure, const char *file, const symbol_ref *symbols, size_t count) {
    // dlerror() is per thread; clear what an earlier call may have left.
    (void)dlerror();
    void *handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *why = dlerror();
        zyl_set_error("%s: %s", failure, why != nullptr ? why : "it cannot be loaded");
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        void *address = dlsym(handle, symbols[i].name);
        if (address == nullptr) {
            zyl_set_error("%s: it has no function %s", failure, symbols[i].name);
            // Nothing of it is in use yet; a failed close changes nothing.
            (void)dlclose(handle);
            return false;
        }
        *symbols[i].address = address;
    }
    // Kept open for good: the addresses handed out stay valid as long as
    // the process runs.
    return true;
}

bool load_library(const char *purpose, const char *file, const symbol_ref *symbols, size_t count) {
    const std::string failure = std::string(purpose) + " needs " + file;
    return open_library(failure.c_str(), file, symbols, count);
}

}  // namespace zyl
