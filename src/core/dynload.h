// Libraries loaded on first use: an operation that needs a large or rarely
// used library (the XML parser of restore) opens it with dlopen when it runs,
// so that the programs that never call it do not pay for loading it at
// start-up.  A library once opened stays loaded for the life of the process.
#ifndef ZYL_DYNLOAD_H
#define ZYL_DYNLOAD_H

#include <cstddef>

namespace zyl {

// One function a loaded library must provide, and where its address goes.
struct symbol_ref {
    const char *name;
    void **address;
};

// Opens the shared library file (a soname such as "libexpat.so.1", searched
// for as the loader searches, or a path) and fills every reference from
// it.  false with "<failure>: <reason>" set, the reason being the loader's
// or "it has no function <name>"; a library opened but lacking a symbol is
// closed again.  Safe to call from several threads.
bool open_library(const char *failure, const char *file, const symbol_ref *symbols, size_t count);

// open_library with the failure "<purpose> needs <file>".
bool load_library(const char *purpose, const char *file, const symbol_ref *symbols, size_t count);

}  // namespace zyl

#endif
