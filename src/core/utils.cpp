// Small shared utilities: formatted allocation, the random source, growable
// pointer arrays and recursive directory creation.  No error messages are
// set here; results and errno tell the caller what failed.
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/sys.h"
#include "zyl.h"

using zyl::sys;

extern "C" {

// Returns a malloc'ed string that the caller frees, or NULL if allocation or formatting fails. The
// room is fixed before formatting: for "%s" maxlen is 2 + 1024 = 1026, so at most 1025 characters
// are kept.
ZYL_API char *sprintf_alloc(const char *fmt, ...) {
    size_t maxlen = std::strlen(fmt) + 1024;
    auto *str = static_cast<char *>(sys.malloc(maxlen + 1));
    if (str == nullptr) return nullptr;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(str, maxlen, fmt, ap);
    va_end(ap);
    if (n < 0) {
        std::free(str);
        return nullptr;
    }
    return str;
}

ZYL_API long zyl_random(void) {
    // Seeded once; a race between two first callers only seeds twice.
    static bool seeded = false;
    if (!seeded) {
        srandom(static_cast<unsigned>(std::time(nullptr) + getpid()));
        seeded = true;
    }
    return random();
}

// Grows the array by one slot per call; a NULL *dest with a count of 0 starts a new one. On
// failure (0) array and count are unchanged and ptr still belongs to the caller.
ZYL_API int zyl_add_ptr(void ***dest, size_t *count, void *ptr) {
    assert(dest != nullptr);
    auto *grown = static_cast<void **>(sys.realloc(*dest, (*count + 1) * sizeof(void *)));
    if (grown == nullptr) return 0;
    grown[*count] = ptr;
    *dest = grown;
    ++*count;
    return 1;
}

ZYL_API int zyl_add_strdup(char ***dest, size_t *count, const char *src) {
    assert(dest != nullptr);
    assert(src != nullptr);
    size_t len = std::strlen(src) + 1;
    auto *copy = static_cast<char *>(sys.malloc(len));
    if (copy == nullptr) return 0;
    std::memcpy(copy, src, len);
    // The array takes ownership of the copy only on success, so a failed append must free it here.
    if (!zyl_add_ptr(reinterpret_cast<void ***>(dest), count, copy)) {
        std::free(copy);
        return 0;
    }
    return 1;
}

// Frees the elements from last to first, then the array. It ends as NULL with a count of 0, ready
// for zyl_add_ptr again.
ZYL_API void zyl_free_ptrs(void ***src, size_t *count) {
    assert(src != nullptr);
    if (*src == nullptr) return;
    while (*count > 0) {
        --*count;
        std::free((*src)[*count]);
    }
    std::free(*src);
    *src = nullptr;
}

// Works from the leaf upwards: for "a/b/c" with only "a" present, it recurses to "a/b" and then
// "a", which ends the recursion, and creates "a/b" and "a/b/c" on the way back.
ZYL_API int zyl_mkdir_p(const char *path, mode_t mode) {
    if (path == nullptr || *path == '\0') {
        errno = EINVAL;
        return -1;
    }
    struct stat st;
    if (stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode)) return 0;
        errno = ENOTDIR;
        return -1;
    }
    // Only a missing path is created; any other stat error goes to the caller in errno.
    if (errno != ENOENT) return -1;
    try {
        std::string parent(path);
        while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
        // With trailing slashes gone, "a/b/" yields the parent "a", not "a/b" again.
        size_t slash = parent.rfind('/');
        if (slash == std::string::npos) {
            parent = ".";
        } else if (slash == 0) {
            parent = "/";
        } else {
            parent.resize(slash);
        }
        if (zyl_mkdir_p(parent.c_str(), mode) != 0) return -1;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
    if (mkdir(path, mode) != 0) {
        // Another process may have made it between our stat and mkdir.
        if (errno == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
        return -1;
    }
    return 0;
}

}  // extern "C"
