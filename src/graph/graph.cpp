// Operations whose units are not in this build yet.  Each fails with a clear
// message instead of being missing, so every front end can offer the whole
// command set; a unit that implements one removes it from here.
#include "zyl.h"

namespace {
int not_available(const char *what) {
    zyl_set_error("%s is not available in this build", what);
    return -1;
}
}  // namespace

extern "C" {

ZYL_API int zyl_graph(int, char **, char ***, int *, int *, FILE *, double *, double *) {
    return not_available("graph");
}
ZYL_API zyl_info_t *zyl_graph_v(int, char **) {
    not_available("graphv");
    return nullptr;
}

}  // extern "C"

