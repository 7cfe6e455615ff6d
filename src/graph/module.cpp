// Finds, loads (core/dynload: local symbols, bound at once) and opens the
// drawing module (see module.h).  A module once opened stays loaded: the
// drawing libraries do not all survive being unloaded.
#include "graph/module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>

#include "core/dynload.h"
#include "core/error.h"
#include "zyl.h"

namespace zyl::graph {

namespace {

std::mutex load_mutex;                                     // one load at a time
std::atomic<const zyl_graph_backend_t *> loaded{nullptr};  // set once, under load_mutex

const zyl_graph_host_t host_table = {ZYL_GRAPH_BACKEND_ABI, zyl_set_error};

// The module's path, or empty with the message set.
std::string module_path() {
    if (const char *named = secure_getenv("ZYL_GRAPH_MODULE"); named != nullptr && *named != '\0') {
        return named;
    }
    // The file this function is in: libzyl.so or libzyl_th.so (or a program
    // the library was linked into).
    Dl_info self{};
    const char *slash = nullptr;
    if (dladdr(reinterpret_cast<void *>(&module_path), &self) != 0 && self.dli_fname != nullptr) {
        slash = std::strrchr(self.dli_fname, '/');
    }
    if (slash == nullptr) {
        // Without a directory the loader would search its path, or the
        // current directory: no place to take code from.
        zyl_set_error(
            "graph drawing module %s cannot be found: the library's own directory is "
            "unknown (set ZYL_GRAPH_MODULE to its path)",
            ZYL_GRAPH_MODULE_FILE);
        return {};
    }
    const std::string dir(self.dli_fname, static_cast<size_t>(slash - self.dli_fname) + 1);
    std::string path = dir + ZYL_GRAPH_MODULE_FILE;
    // A program the library was linked into runs from the bindir, where
    // the module is not: it is in the libdir beside the installed program
    // (in the build tree both are in one directory).
    if (access(path.c_str(), F_OK) != 0) {
        std::string installed = dir + ZYL_BIN_TO_LIBDIR + "/" ZYL_GRAPH_MODULE_FILE;
        if (access(installed.c_str(), F_OK) == 0) return installed;
    }
    return path;
}

const zyl_graph_backend_t *load() {
    std::string path = module_path();
    if (path.empty()) {
        return nullptr;
    }
    void *entry = nullptr;
    const symbol_ref symbols[] = {{ZYL_GRAPH_BACKEND_ENTRY, &entry}};
    const std::string failure = "graph drawing module " + path + " cannot be loaded";
    if (!open_library(failure.c_str(), path.c_str(), symbols, std::size(symbols))) return nullptr;
    auto open = reinterpret_cast<zyl_graph_backend_open_fn>(entry);
    const zyl_graph_backend_t *backend = open(&host_table);
    if (backend == nullptr) {
        if (!zyl_test_error()) {
            zyl_set_error("graph drawing module %s refused to start", path.c_str());
        }
        return nullptr;
    }
    if (backend->abi != ZYL_GRAPH_BACKEND_ABI || backend->measure == nullptr ||
        backend->render == nullptr) {
        zyl_set_error("graph drawing module %s offers interface version %d, not %d", path.c_str(),
                      backend->abi, ZYL_GRAPH_BACKEND_ABI);
        return nullptr;
    }
    return backend;
}

}  // namespace

const zyl_graph_backend_t *graph_backend() {
    if (const zyl_graph_backend_t *backend = loaded.load(std::memory_order_acquire)) {
        return backend;
    }
    return guarded<const zyl_graph_backend_t *>(nullptr, [] {
        std::lock_guard<std::mutex> lock(load_mutex);
        const zyl_graph_backend_t *backend = loaded.load(std::memory_order_relaxed);
        if (backend == nullptr) {
            backend = load();
            loaded.store(backend, std::memory_order_release);
        }
        return backend;
    });
}

}  // namespace zyl::graph
