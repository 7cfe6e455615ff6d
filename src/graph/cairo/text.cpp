// Fonts and layouts of text (see text.h).  Measuring runs on a pango context
// of the calling thread's own (pango's font maps serve one thread each),
// made once per thread and kept; drawing makes one per image on its cairo
// context.
#include "graph/cairo/text.h"

#include <cmath>

namespace zyl::graph::drawing {

namespace {

// Above this the size in pango units no longer fits pango's int.
constexpr double largest_font_size = 100000;

}  // namespace

font_options_ptr layout_font_options() {
    font_options_ptr options(cairo_font_options_create());
    if (cairo_font_options_status(options.get()) != CAIRO_STATUS_SUCCESS) {
        report("cannot lay text out: %s",
               cairo_status_to_string(cairo_font_options_status(options.get())));
        return nullptr;
    }
    cairo_font_options_set_hint_metrics(options.get(), CAIRO_HINT_METRICS_OFF);
    return options;
}

void prepare_context(PangoContext *context, const cairo_font_options_t *options) {
    pango_context_set_round_glyph_positions(context, FALSE);
    pango_cairo_context_set_font_options(context, options);
}

layout_ptr make_layout(PangoContext *context, const zyl_text_style_t *style, const char *text) {
    if (style == nullptr || text == nullptr) {
        report("cannot lay text out: %s is missing", style == nullptr ? "its style" : "the text");
        return nullptr;
    }
    if (!(style->size > 0 && style->size <= largest_font_size)) {
        report("font size %g of text '%s' is not above 0 and at most %g", style->size, text,
               largest_font_size);
        return nullptr;
    }
    // pango replaces invalid bytes too, but with a warning on standard error.
    gstring_ptr valid;
    if (!g_utf8_validate(text, -1, nullptr)) {
        valid.reset(g_utf8_make_valid(text, -1));
        text = valid.get();
    }

    layout_ptr layout(pango_layout_new(context));
    font_description_ptr font(
        pango_font_description_from_string(style->family != nullptr ? style->family : ""));
    pango_font_description_set_absolute_size(font.get(), style->size * PANGO_SCALE);
    pango_layout_set_font_description(layout.get(), font.get());
    if (style->tab_width > 0) {
        tab_array_ptr tabs(
            pango_tab_array_new_with_positions(1, TRUE, PANGO_TAB_LEFT, style->tab_width));
        pango_layout_set_tabs(layout.get(), tabs.get());
    }

    if (style->markup) {
        // Parsed here rather than by pango_layout_set_markup, which only
        // warns on standard error about invalid markup.
        PangoAttrList *attributes = nullptr;
        char *plain = nullptr;
        GError *error = nullptr;
        if (!pango_parse_markup(text, -1, 0, &attributes, &plain, nullptr, &error)) {
            gerror_ptr owned(error);
            report("text '%s' is not valid markup: %s", text,
                   owned != nullptr ? owned->message : "pango gives no reason");
            return nullptr;
        }
        attr_list_ptr owned_attributes(attributes);
        gstring_ptr owned_plain(plain);
        pango_layout_set_text(layout.get(), plain, -1);
        pango_layout_set_attributes(layout.get(), attributes);
    } else {
        pango_layout_set_text(layout.get(), text, -1);
    }
    return layout;
}

int measure_text(const zyl_text_style_t *style, const char *text, double *width, double *height) {
    if (width == nullptr || height == nullptr) {
        report("cannot measure text: no place for its size");
        return -1;
    }
    // pango's default font map is the calling thread's own, so is this.
    thread_local pango_context_ptr context;
    if (context == nullptr) {
        font_options_ptr options = layout_font_options();
        if (options == nullptr) {
            return -1;
        }
        pango_context_ptr made(pango_font_map_create_context(pango_cairo_font_map_get_default()));
        prepare_context(made.get(), options.get());
        context = std::move(made);
    }
    layout_ptr layout = make_layout(context.get(), style, text);
    if (layout == nullptr) {
        return -1;
    }
    PangoRectangle logical;
    pango_layout_get_extents(layout.get(), nullptr, &logical);
    *width = static_cast<double>(logical.width) / PANGO_SCALE;
    *height = static_cast<double>(logical.height) / PANGO_SCALE;
    return 0;
}

}  // namespace zyl::graph::drawing
