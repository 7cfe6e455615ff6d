// PNG encoding of a drawn image surface, tuned for charts: encoding took
// two thirds of the time of a chart with the general-purpose writer, and
// a third with zlib at a low level; the compressor of deflate.h needs a
// fraction of that for smaller files.
#ifndef ZYL_GRAPH_CAIRO_PNG_H
#define ZYL_GRAPH_CAIRO_PNG_H

#include <cairo.h>

#include <cstddef>

namespace zyl::graph::drawing {

// Where the encoded bytes go: 0, or -1 when they were refused.
using png_write_fn = int (*)(void *closure, const unsigned char *data, size_t size);

// Writes the ARGB32 surface (flushed) as an 8-bit PNG: RGB when every pixel
// is opaque, else RGBA with its colours unpremultiplied; rows unfiltered,
// compressed by deflate_image.  0; -1 with the message set ("cannot write
// the PNG image: out of memory"), or without one when write refused bytes
// (which stops the encoding).
int write_png(cairo_surface_t *surface, png_write_fn write, void *closure);

}  // namespace zyl::graph::drawing

#endif
