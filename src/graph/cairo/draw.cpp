// Rendering a scene: one cairo surface per image format, writing through the
// caller's function, the primitives drawn in order in scene units scaled by
// the zoom.  Grid fitting works in device pixels: axis-parallel strokes are
// centred on pixel rows or columns (odd widths) or pixel edges (even ones)
// and filled edges land on pixel edges, so grids and frames come out crisp.
// Once a render fails nothing more reaches the caller's function (a surface
// dropped on a failure path would flush what it holds); vector surfaces may
// have written part of the image before, so callers keep bytes on success.
#include "graph/cairo/draw.h"

#include <cairo-pdf.h>
#include <cairo-ps.h>
#include <cairo-svg.h>

#include <algorithm>
#include <cmath>
#include <new>

#include "graph/cairo/handles.h"
#include "graph/cairo/png.h"
#include "graph/cairo/text.h"

namespace zyl::graph::drawing {

namespace {

const char *format_name(int format) {
    switch (format) {
        case ZYL_IMAGE_PNG:
            return "PNG";
        case ZYL_IMAGE_SVG:
            return "SVG";
        case ZYL_IMAGE_EPS:
            return "EPS";
        case ZYL_IMAGE_PDF:
            return "PDF";
        default:
            return nullptr;
    }
}

// Where the image's bytes go.  Once the caller's function refused bytes, or
// the image is abandoned, nothing more reaches it.
struct sink {
    zyl_write_fn write;
    void *closure;
    bool refused = false;  // the caller's function returned -1 (and set the message)
    bool discard = false;  // the image failed: drop what cairo still writes
};

int write_through(void *closure, const unsigned char *data, size_t size) noexcept {
    auto *out = static_cast<sink *>(closure);
    if (out->refused || out->discard) {
        return -1;
    }
    if (size == 0) {
        return 0;
    }
    // The caller's function is C++ behind a C pointer; what it might throw
    // must not cross cairo's C frames.
    int rc = -1;
    try {
        rc = out->write(out->closure, data, size);
    } catch (const std::bad_alloc &) {
        report("out of memory");
    } catch (...) {
        report("cannot write the image: its output failed");
    }
    if (rc != 0) {
        out->refused = true;
        return -1;
    }
    return 0;
}

cairo_status_t write_to_sink(void *closure, const unsigned char *data, unsigned int length) {
    return write_through(closure, data, length) == 0 ? CAIRO_STATUS_SUCCESS
                                                     : CAIRO_STATUS_WRITE_ERROR;
}

// Marks the sink discarded when a render leaves before its image is
// complete; declared after the surface, so it runs before the surface's
// destruction flushes what it holds.
class discard_unless_done {
public:
    explicit discard_unless_done(sink &out) : out_(out) {}
    discard_unless_done(const discard_unless_done &) = delete;
    discard_unless_done &operator=(const discard_unless_done &) = delete;
    ~discard_unless_done() {
        if (!done_) {
            out_.discard = true;
        }
    }
    void done() { done_ = true; }

private:
    sink &out_;
    bool done_ = false;
};

surface_ptr make_surface(const zyl_scene_t &scene, sink &out) {
    switch (scene.format) {
        case ZYL_IMAGE_PNG:
            return surface_ptr(
                cairo_image_surface_create(CAIRO_FORMAT_ARGB32, scene.width, scene.height));
        case ZYL_IMAGE_SVG: {
            surface_ptr surface(cairo_svg_surface_create_for_stream(write_to_sink, &out,
                                                                    scene.width, scene.height));
            // In pixels, as the scene counts: points would show it 4/3 larger.
            cairo_svg_surface_set_document_unit(surface.get(), CAIRO_SVG_UNIT_PX);
            return surface;
        }
        case ZYL_IMAGE_PDF:
            return surface_ptr(cairo_pdf_surface_create_for_stream(write_to_sink, &out, scene.width,
                                                                   scene.height));
        case ZYL_IMAGE_EPS: {
            surface_ptr surface(
                cairo_ps_surface_create_for_stream(write_to_sink, &out, scene.width, scene.height));
            cairo_ps_surface_set_eps(surface.get(), TRUE);
            return surface;
        }
        default:
            return nullptr;
    }
}

bool finite(double x, double y) { return std::isfinite(x) && std::isfinite(y); }

class painter {
public:
    painter(const zyl_scene_t &scene, cairo_t *cr, PangoContext *text_context,
            const cairo_font_options_t *base_options)
        : scene_(scene),
          cr_(cr),
          text_context_(text_context),
          base_options_(base_options),
          zoom_(scene.zoom),
          gridfit_(!scene.no_gridfit) {}

    // false with the message set for a primitive the scene cannot hold.
    bool draw(const zyl_prim_t &prim, size_t index) {
        cairo_set_source_rgba(cr_, prim.color.r, prim.color.g, prim.color.b, prim.color.a);
        switch (prim.kind) {
            case ZYL_PRIM_RECT:
                fill_rect(prim);
                return true;
            case ZYL_PRIM_LINE:
            case ZYL_PRIM_POLYGON:
                if (prim.point_count > 0 && prim.points == nullptr) {
                    report("cannot draw the %s image: primitive %zu has no points",
                           format_name(scene_.format), index);
                    return false;
                }
                if (prim.kind == ZYL_PRIM_LINE) {
                    stroke_line(prim);
                } else {
                    fill_polygon(prim);
                }
                return true;
            case ZYL_PRIM_TEXT:
                return show_text(prim, index);
            case ZYL_PRIM_CLIP:
                return clip(prim, index);
            default:
                report("cannot draw the %s image: primitive %zu is of unknown kind %d",
                       format_name(scene_.format), index, prim.kind);
                return false;
        }
    }

    // Ends the clips still in force, so that the context is back in its
    // first state.
    void end_clips() {
        for (; clips_ > 0; --clips_) {
            cairo_restore(cr_);
        }
    }

private:
    // A coordinate across an axis-parallel stroke of the given width: the
    // centre of the pixel holding it for odd device widths, the nearest
    // pixel edge for even ones.
    double across(double c, double width) const {
        double device = c * zoom_;
        double pixels = std::max(1.0, std::round(width * zoom_));
        double snapped =
            std::fmod(pixels, 2.0) == 1.0 ? std::floor(device) + 0.5 : std::round(device);
        return snapped / zoom_;
    }

    // A filled edge, or the end of an axis-parallel stroke: the nearest
    // pixel edge.
    double edge(double c) const { return std::round(c * zoom_) / zoom_; }

    // Edges a and b snapped, unless that would close a box that was open.
    void snap_span(double &a, double &b) const {
        double sa = edge(a), sb = edge(b);
        if (sa != sb || a == b) {
            a = sa;
            b = sb;
        }
    }

    void box(double x, double y, double w, double h) {
        double x1 = x + w, y1 = y + h;
        if (gridfit_) {
            snap_span(x, x1);
            snap_span(y, y1);
        }
        cairo_rectangle(cr_, x, y, x1 - x, y1 - y);
    }

    void fill_rect(const zyl_prim_t &prim) {
        if (!finite(prim.x, prim.y) || !finite(prim.w, prim.h)) {
            return;  // nothing to draw, as a NaN point draws nothing
        }
        shape_antialias();
        box(prim.x, prim.y, prim.w, prim.h);
        cairo_fill(cr_);
    }

    void shape_antialias() {
        cairo_set_antialias(cr_,
                            scene_.mono_graph ? CAIRO_ANTIALIAS_NONE : CAIRO_ANTIALIAS_DEFAULT);
    }

    // Adds the pieces of a point list (split where a point is not finite)
    // as subpaths; closed ones for polygons.  With grid fitting, points of
    // axis-parallel segments are snapped: the across coordinate by
    // snap_across, the along one to the nearest pixel edge.
    template <typename SnapAcross>
    void add_pieces(const zyl_prim_t &prim, bool closed, SnapAcross snap_across) {
        const double *p = prim.points;
        size_t n = prim.point_count;
        size_t i = 0;
        while (i < n) {
            if (!finite(p[2 * i], p[2 * i + 1])) {
                ++i;
                continue;
            }
            size_t first = i;
            while (i < n && finite(p[2 * i], p[2 * i + 1])) {
                ++i;
            }
            size_t end = i;
            for (size_t k = first; k < end; ++k) {
                double x = p[2 * k], y = p[2 * k + 1];
                if (gridfit_) {
                    // Neighbours within the piece; a closed piece wraps.
                    bool has_prev = k > first || (closed && end - first > 2);
                    bool has_next = k + 1 < end || (closed && end - first > 2);
                    size_t prev = k > first ? k - 1 : end - 1;
                    size_t next = k + 1 < end ? k + 1 : first;
                    bool on_horizontal =
                        (has_prev && p[2 * prev + 1] == y) || (has_next && p[2 * next + 1] == y);
                    bool on_vertical =
                        (has_prev && p[2 * prev] == x) || (has_next && p[2 * next] == x);
                    double sx = on_vertical ? snap_across(x) : on_horizontal ? edge(x) : x;
                    double sy = on_horizontal ? snap_across(y) : on_vertical ? edge(y) : y;
                    x = sx;
                    y = sy;
                }
                if (k == first) {
                    cairo_move_to(cr_, x, y);
                } else {
                    cairo_line_to(cr_, x, y);
                }
            }
            if (closed) {
                cairo_close_path(cr_);
            }
        }
    }

    void stroke_line(const zyl_prim_t &prim) {
        shape_antialias();
        cairo_set_line_width(cr_, prim.line_width);
        cairo_set_line_join(cr_, CAIRO_LINE_JOIN_ROUND);
        cairo_set_line_cap(cr_, CAIRO_LINE_CAP_BUTT);
        cairo_set_dash(cr_, prim.dash_count > 0 ? prim.dashes : nullptr,
                       prim.dashes != nullptr ? static_cast<int>(prim.dash_count) : 0,
                       prim.dash_offset);
        double width = prim.line_width;
        add_pieces(prim, false, [&](double c) { return across(c, width); });
        cairo_stroke(cr_);
    }

    void fill_polygon(const zyl_prim_t &prim) {
        shape_antialias();
        add_pieces(prim, true, [&](double c) { return edge(c); });
        cairo_fill(cr_);
    }

    // The font options of one text: the scene's rendering mode, and no
    // antialiasing below the smoothing threshold.
    void set_text_options(const zyl_text_style_t &style) {
        font_options_ptr options(cairo_font_options_copy(base_options_));
        cairo_antialias_t antialias = CAIRO_ANTIALIAS_GRAY;
        cairo_hint_style_t hinting = CAIRO_HINT_STYLE_FULL;
        if (scene_.font_render == ZYL_FONT_LIGHT) {
            hinting = CAIRO_HINT_STYLE_SLIGHT;
        } else if (scene_.font_render == ZYL_FONT_MONO) {
            antialias = CAIRO_ANTIALIAS_NONE;
        }
        if (scene_.smoothing_threshold > 0 && style.size < scene_.smoothing_threshold) {
            antialias = CAIRO_ANTIALIAS_NONE;
        }
        cairo_font_options_set_antialias(options.get(), antialias);
        cairo_font_options_set_hint_style(options.get(), hinting);
        // A failed copy is the nil object, whose status cairo_status will
        // not show; the options' own status does.
        if (cairo_font_options_status(options.get()) == CAIRO_STATUS_SUCCESS) {
            pango_cairo_context_set_font_options(text_context_, options.get());
        }
    }

    bool show_text(const zyl_prim_t &prim, size_t index) {
        if (prim.anchor < ZYL_ANCHOR_LEFT_TOP || prim.anchor > ZYL_ANCHOR_RIGHT_BOTTOM) {
            report("cannot draw the %s image: text %zu has unknown anchor %d",
                   format_name(scene_.format), index, prim.anchor);
            return false;
        }
        if (!finite(prim.x, prim.y) || !std::isfinite(prim.angle)) {
            return true;  // nowhere to put it
        }
        if (prim.style != nullptr) {
            set_text_options(*prim.style);
        }
        cairo_save(cr_);
        cairo_translate(cr_, prim.x, prim.y);
        if (prim.angle != 0) {
            cairo_rotate(cr_, -prim.angle * M_PI / 180);
        }
        pango_cairo_update_context(cr_, text_context_);
        layout_ptr layout = make_layout(text_context_, prim.style, prim.text);
        if (layout == nullptr) {
            cairo_restore(cr_);
            return false;
        }
        PangoRectangle logical;
        pango_layout_get_extents(layout.get(), nullptr, &logical);
        // The anchor's column and row on the logical box: 0, 1/2 or all of it.
        double fx = (prim.anchor % 3) / 2.0, fy = (prim.anchor / 3) / 2.0;
        double dx = -(logical.x + fx * logical.width) / PANGO_SCALE;
        double dy = -(logical.y + fy * logical.height) / PANGO_SCALE;
        cairo_move_to(cr_, dx, dy);
        pango_cairo_show_layout(cr_, layout.get());
        cairo_restore(cr_);
        return true;
    }

    bool clip(const zyl_prim_t &prim, size_t index) {
        if (!(prim.w > 0)) {
            if (clips_ == 0) {
                report("cannot draw the %s image: primitive %zu ends a clip where none began",
                       format_name(scene_.format), index);
                return false;
            }
            cairo_restore(cr_);
            --clips_;
            return true;
        }
        cairo_save(cr_);
        ++clips_;
        if (finite(prim.x, prim.y) && std::isfinite(prim.w) && std::isfinite(prim.h)) {
            box(prim.x, prim.y, prim.w, prim.h);
        }
        // A clip to no finite box leaves nothing to draw on until it ends.
        cairo_clip(cr_);
        return true;
    }

    const zyl_scene_t &scene_;
    cairo_t *cr_;
    PangoContext *text_context_;
    const cairo_font_options_t *base_options_;
    double zoom_;
    bool gridfit_;
    size_t clips_ = 0;  // clips in force, each one cairo_save deep
};

bool check(cairo_status_t status, const char *format) {
    if (status != CAIRO_STATUS_SUCCESS) {
        report("cannot draw the %s image: %s", format, cairo_status_to_string(status));
        return false;
    }
    return true;
}

}  // namespace

int render_scene(const zyl_scene_t *scene, zyl_write_fn write, void *closure) {
    if (scene == nullptr || write == nullptr) {
        report("cannot draw an image: %s is missing",
               scene == nullptr ? "the scene" : "its output");
        return -1;
    }
    const char *format = format_name(scene->format);
    if (format == nullptr) {
        report("cannot draw an image of unknown format %d", scene->format);
        return -1;
    }
    if (scene->width <= 0 || scene->height <= 0) {
        report("cannot draw the %s image: its size %dx%d is not positive", format, scene->width,
               scene->height);
        return -1;
    }
    if (!(scene->zoom > 0) || !std::isfinite(scene->zoom)) {
        report("cannot draw the %s image: its zoom %g is not a positive number", format,
               scene->zoom);
        return -1;
    }
    if (scene->prim_count > 0 && scene->prims == nullptr) {
        report("cannot draw the %s image: it has no primitives", format);
        return -1;
    }

    sink out{write, closure};
    surface_ptr surface = make_surface(*scene, out);
    discard_unless_done guard(out);
    if (surface == nullptr || !check(cairo_surface_status(surface.get()), format)) {
        return -1;
    }
    cairo_ptr cr(cairo_create(surface.get()));
    if (!check(cairo_status(cr.get()), format)) {
        return -1;
    }
    cairo_scale(cr.get(), scene->zoom, scene->zoom);

    font_options_ptr base_options = layout_font_options();
    if (base_options == nullptr) {
        return -1;
    }
    pango_context_ptr text_context(pango_cairo_create_context(cr.get()));
    prepare_context(text_context.get(), base_options.get());

    painter paint(*scene, cr.get(), text_context.get(), base_options.get());
    for (size_t i = 0; i < scene->prim_count; ++i) {
        if (!paint.draw(scene->prims[i], i)) {
            return -1;
        }
        // cairo's errors are sticky: once one happens, nothing more is drawn.
        if (!check(cairo_status(cr.get()), format)) {
            return -1;
        }
    }
    paint.end_clips();
    if (!check(cairo_status(cr.get()), format)) {
        return -1;
    }
    cr.reset();

    cairo_status_t status;
    if (scene->format == ZYL_IMAGE_PNG) {
        cairo_surface_flush(surface.get());
        if (write_png(surface.get(), write_through, &out) != 0) {
            return -1;  // the message is set, by the caller's function when it refused
        }
        status = cairo_surface_status(surface.get());
    } else {
        // Vector surfaces write their last bytes when finished.
        cairo_surface_finish(surface.get());
        status = cairo_surface_status(surface.get());
    }
    if (out.refused) {
        return -1;  // the caller's function set the message
    }
    if (!check(status, format)) {
        return -1;
    }
    guard.done();
    return 0;
}

}  // namespace zyl::graph::drawing
