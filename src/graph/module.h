// The drawing module, loaded on the first graph call: the programs that
// never draw map none of the drawing libraries.
#ifndef ZYL_GRAPH_MODULE_H
#define ZYL_GRAPH_MODULE_H

#include "graph/backend.h"

namespace zyl::graph {

// The drawing module's backend table, valid for the life of the process.
// The first call loads the module: the file the environment variable
// ZYL_GRAPH_MODULE names (a full path; ignored in set-user-id programs), else
// libzyl_graph_cairo.so in the directory of the library file this code
// is in.  Once loaded, later calls return the same table whatever the
// environment says; a failed load is tried again by the next call.  NULL
// with one message, e.g. "graph drawing module <path> cannot be loaded:
// <the loader's reason>".  Safe to call from several threads.
const zyl_graph_backend_t *graph_backend();

}  // namespace zyl::graph

#endif
