// The module's one exported function and its backend table.  The host table
// the library hands over is kept for messages; every C entry point runs
// its body in a guard, so no C++ exception leaves the module.  Nothing here
// needs an X server, a home directory or a writable font cache.
#include <fontconfig/fontconfig.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <new>

#include "graph/backend.h"
#include "graph/cairo/draw.h"
#include "graph/cairo/handles.h"
#include "graph/cairo/text.h"

namespace zyl::graph::drawing {

namespace {

// Set once the library opened the module with a matching interface.
std::atomic<const zyl_graph_host_t *> host{nullptr};

template <typename F>
int guarded(F &&body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        report("out of memory");
    } catch (const std::exception &e) {
        report("internal error: %s", e.what());
    } catch (...) {
        report("internal error");
    }
    return -1;
}

int measure(const zyl_text_style_t *style, const char *text, double *width, double *height) {
    return guarded([&] { return measure_text(style, text, width, height); });
}

int render(const zyl_scene_t *scene, zyl_write_fn write, void *closure) {
    return guarded([&] { return render_scene(scene, write, closure); });
}

constexpr zyl_graph_backend_t backend = {ZYL_GRAPH_BACKEND_ABI, measure, render};

}  // namespace

void report(const char *fmt, ...) {
    const zyl_graph_host_t *to = host.load(std::memory_order_acquire);
    if (to == nullptr) {
        return;
    }
    char message[4096];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(message, sizeof message, fmt, ap);
    va_end(ap);
    to->set_error("%s", message);
}

}  // namespace zyl::graph::drawing

extern "C" __attribute__((visibility("default"))) const zyl_graph_backend_t *zyl_graph_backend_open(
    const zyl_graph_host_t *host) {
    using zyl::graph::drawing::backend;
    if (host == nullptr || host->set_error == nullptr) {
        return nullptr;
    }
    // The host of another interface version is not kept: only its first
    // two fields, which every version shares, are read.
    if (host->abi != ZYL_GRAPH_BACKEND_ABI) {
        host->set_error("graph drawing module %s speaks interface version %d, not %d",
                        ZYL_GRAPH_MODULE_FILE, ZYL_GRAPH_BACKEND_ABI, host->abi);
        return nullptr;
    }
    // Reads the font configuration now, so that a broken one is reported
    // here; fontconfig falls back to its built-in one when there is none.
    if (!FcInit()) {
        host->set_error("graph drawing module %s: fontconfig cannot load its configuration",
                        ZYL_GRAPH_MODULE_FILE);
        return nullptr;
    }
    zyl::graph::drawing::host.store(host, std::memory_order_release);
    return &backend;
}
