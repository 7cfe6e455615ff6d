// The layout of a chart: where the title, labels, plot area, legend and
// watermark go, and the scene of drawing records that the drawing module
// renders.  Texts are measured through the module; nothing is drawn here.
//
// Legend escapes: a legend, COMMENT or GPRINT text may end in a backslash
// and a letter, which is not shown:
//   \l  ends the line, aligned left      \r  ends the line, aligned right
//   \c  ends the line, centred           \j  ends the line, justified
//   \g  no gap before the next item      \s  ends the line, a small gap below
// Lines also end where the next item would pass the image's width; such a
// line takes the alignment in force (TEXTALIGN, left by default), except
// that the last line of the legend is never stretched.
// A COMMENT wider than a line wraps at its blanks onto lines of its own;
// any other entry wider than a line, and a word that fits on none, ends in
// an ellipsis.  A run of two or more lines alike (the same kinds of items,
// glued alike, aligned alike, with a GPRINT, not stretched) is a table:
// each column starts at one x, as wide as its widest entry, when the lines
// still fit.
//
// No text passes the image's edges: the title wraps at blanks (the image
// grows), the vertical labels are shortened to the plot's height, the
// watermark to the image's width.  Markup texts are never cut.
//
// The y labels' column is as wide as the widest label, and at least
// --units-length digits.  Rules outside the plot show no legend entry
// unless --force-rules-legend.  --only-graph draws the canvas, grid and
// elements only, in an image of the plot's size.
#ifndef ZYL_GRAPH_LAYOUT_H
#define ZYL_GRAPH_LAYOUT_H

#include <deque>
#include <string>
#include <vector>

#include "graph/backend.h"
#include "graph/model.h"
#include "graph/scale.h"

namespace zyl::graph {

// One legend entry as placed: its text (escape removed) and the box it
// covers, colour box included, in image pixels (zoom applied).
struct placed_legend {
    std::string text;
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// A laid-out chart: its geometry and its scene.  The scene's records point
// into this object's storage: keep it alive, and do not copy or move it,
// while the scene is used.
class chart {
public:
    chart() = default;
    chart(const chart &) = delete;
    chart &operator=(const chart &) = delete;

    int image_width = 0, image_height = 0;  // pixels, zoom applied
    // The plot area in pixels, zoom applied.
    int graph_left = 0, graph_top = 0, graph_width = 0, graph_height = 0;
    y_axis y;  // its range: the values at the plot's bottom and top edges
    std::vector<placed_legend> legends;

    const zyl_scene_t &scene() const { return scene_; }

private:
    friend class chart_builder;
    zyl_scene_t scene_{};
    std::vector<zyl_prim_t> prims_;
    std::deque<std::vector<double>> points_;
    std::deque<std::string> texts_;
    zyl_text_style_t styles_[static_cast<int>(font_tag::count)]{};
    std::string families_[static_cast<int>(font_tag::count)];
};

// Lays out the evaluated spec into *out, measuring text with backend.
// false with the message set: the module's, or "--full-size-mode: the image of
// <w>x<h> pixels leaves no room for the plot" when --full-size-mode is
// too small for its texts.
bool lay_out(const graph_spec &spec, const zyl_graph_backend_t &backend, chart *out);

}  // namespace zyl::graph

#endif
