// Rendering a scene into an image (see draw.cpp).
#ifndef ZYL_GRAPH_CAIRO_DRAW_H
#define ZYL_GRAPH_CAIRO_DRAW_H

#include "graph/backend.h"

namespace zyl::graph::drawing {

// The backend's render: 0 with the whole image written through write, or
// -1 with the message set (by the caller's function when that refused
// bytes); after a failure the bytes written, if any, are not an image.
int render_scene(const zyl_scene_t *scene, zyl_write_fn write, void *closure);

}  // namespace zyl::graph::drawing

#endif
