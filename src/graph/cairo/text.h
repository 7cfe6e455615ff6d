// Text through pango: the font a style names and the layout of one
// paragraph, made the same way for measuring and for drawing, so that a
// text drawn takes exactly the room it was measured to take.
#ifndef ZYL_GRAPH_CAIRO_TEXT_H
#define ZYL_GRAPH_CAIRO_TEXT_H

#include "graph/backend.h"
#include "graph/cairo/handles.h"

namespace zyl::graph::drawing {

// Font options both measuring and drawing start from: metrics unhinted,
// so that a layout's size in scene units is the same at every zoom and in
// every font rendering mode.  nullptr with the message set.
font_options_ptr layout_font_options();

// Makes context lay text out as both measuring and drawing do (glyph
// positions not rounded to whole units, which would make a zoomed text
// narrower or wider than zoom times its measure) with options.
void prepare_context(PangoContext *context, const cairo_font_options_t *options);

// Lays text (UTF-8; invalid bytes are drawn as replacement characters) out
// in one paragraph on context: the style's family list, its size as an
// absolute size (one point is one scene unit), markup when the style asks
// for it, a tab stop every tab_width units when that is positive.  nullptr
// with the message set when the style is missing or its size is not
// positive, or the markup is invalid ("text '<text>' is not valid markup:
// <pango's reason>").
layout_ptr make_layout(PangoContext *context, const zyl_text_style_t *style, const char *text);

// The backend's measure: the logical size of the text's layout.
int measure_text(const zyl_text_style_t *style, const char *text, double *width, double *height);

}  // namespace zyl::graph::drawing

#endif
