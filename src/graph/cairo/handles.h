// Owners of the drawing libraries' objects: each a unique_ptr whose deleter
// is the object's destroy call, so every path out of a drawing releases
// what it made.  Also the one way the module reports failures (through the
// host table it was handed at load) and the guard of its C entry points.
#ifndef ZYL_GRAPH_CAIRO_HANDLES_H
#define ZYL_GRAPH_CAIRO_HANDLES_H

#include <cairo.h>
#include <pango/pangocairo.h>

#include <memory>

namespace zyl::graph::drawing {

template <auto destroy>
struct destroyer {
    template <typename T>
    void operator()(T *object) const noexcept {
        destroy(object);
    }
};

using cairo_ptr = std::unique_ptr<cairo_t, destroyer<cairo_destroy>>;
using surface_ptr = std::unique_ptr<cairo_surface_t, destroyer<cairo_surface_destroy>>;
using font_options_ptr =
    std::unique_ptr<cairo_font_options_t, destroyer<cairo_font_options_destroy>>;
using pango_context_ptr = std::unique_ptr<PangoContext, destroyer<g_object_unref>>;
using layout_ptr = std::unique_ptr<PangoLayout, destroyer<g_object_unref>>;
using font_description_ptr =
    std::unique_ptr<PangoFontDescription, destroyer<pango_font_description_free>>;
using attr_list_ptr = std::unique_ptr<PangoAttrList, destroyer<pango_attr_list_unref>>;
using tab_array_ptr = std::unique_ptr<PangoTabArray, destroyer<pango_tab_array_free>>;
using gerror_ptr = std::unique_ptr<GError, destroyer<g_error_free>>;
using gstring_ptr = std::unique_ptr<char, destroyer<g_free>>;

// Sets the message of the calling thread's error context in the library
// that loaded the module (printf-style, cut to 4095 bytes; allocates
// nothing, so it serves out-of-memory paths too).
void report(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zyl::graph::drawing

#endif
