// What a graph command says, once read: its options, its definitions (the
// DEF/CDEF series live in a series_set, the VDEFs here) and its elements in
// the order given.  The definitions unit fills it from the argument vector
// (parse_graph), then evaluate_graph fetches and computes every value; the
// layout and drawing units only read it.  Plain values and standard
// containers; owned by the caller of parse_graph.
#ifndef ZYL_GRAPH_MODEL_H
#define ZYL_GRAPH_MODEL_H

#include <climits>
#include <cmath>
#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "graph/backend.h"
#include "readback/series.h"

namespace zyl::graph {

constexpr double unset = std::numeric_limits<double>::quiet_NaN();

enum class color_tag { back, canvas, shadea, shadeb, grid, mgrid, font, axis, frame, arrow, count };
enum class font_tag { default_font, title, axis, unit, legend, watermark, count };

// After parse_graph every tag has both: what -n gave it, else derived from
// the DEFAULT tag (its family; its size scaled by the tag's usual ratio,
// e.g. a title 18 where the default is 14), else the built-in theme.
struct font_spec {
    double size = 0;     // points at zoom 1
    std::string family;  // fontconfig family list
};

// The units of -x, in the order of the layout's own time units.
enum class calendar_unit { second, minute, hour, day, week, month, year };

// -x GTM:GST:MTM:MST:LTM:LST:LPR:LFM: base grid, major grid and labels, each
// every count units, the label's strftime format and its precision (the
// label is placed every label interval, shifted by label_precision
// seconds); none: no x grid at all.  The *_seconds fields hold count x the
// unit's nominal length (a month 30 days, a year 365 days) for the layout's
// arithmetic; calendar placement reads the unit and count.
struct x_grid_spec {
    bool given = false;
    bool none = false;
    long grid_seconds = 0;
    long major_seconds = 0;
    long label_seconds = 0;
    long label_precision = 0;
    std::string label_format;  // checked as a strftime format
    calendar_unit grid_unit = calendar_unit::second, major_unit = calendar_unit::second,
                  label_unit = calendar_unit::second;
    long grid_count = 0, major_count = 0, label_count = 0;
};

// -y: "grid step:label factor", or none.
struct y_grid_spec {
    bool given = false;
    bool none = false;
    double step = 0;
    int label_factor = 0;
};

enum class text_align { left, right, center, justified };

struct options {
    std::string file;  // image file; "-": the stream or standard output
    std::string start_text = "end-1d";
    std::string end_text = "now";
    time_t start = 0;  // resolved by parse_graph
    time_t end = 0;
    long width = 400;  // plot area (whole image with full_size_mode)
    long height = 100;
    bool full_size_mode = false;
    bool only_graph = false;
    std::string title, vertical_label, watermark;
    double upper_limit = unset, lower_limit = unset;
    bool rigid = false, alt_autoscale = false, alt_autoscale_max = false;
    bool logarithmic = false;
    int units_exponent = INT_MIN;  // INT_MIN: chosen by the scale
    int units_length = 9;
    x_grid_spec x_grid;
    y_grid_spec y_grid;
    bool alt_y_grid = false;
    bool right_axis = false;
    double right_scale = 1, right_shift = 0;
    std::string right_axis_label;
    std::string right_axis_format;  // checked as a value format (graph/print.h)
    bool no_legend = false, force_rules_legend = false, lazy = false;
    unsigned long step = 0;  // 0: from the width
    double zoom = 1;
    zyl_rgba_t colors[static_cast<int>(color_tag::count)]{};  // defaults set by parse_graph
    font_spec fonts[static_cast<int>(font_tag::count)];
    bool mono_graph = false;
    int font_render = ZYL_FONT_NORMAL;
    double font_smoothing_threshold = 0;
    bool pango_markup = false, no_gridfit = false, slope_mode = false;
    int tab_width = 40;
    int border = 2;
    int format = ZYL_IMAGE_PNG;
    bool imginfo_given = false;
    std::string imginfo;  // checked: fill it with format_imginfo (graph/print.h)
    std::string daemon;   // empty: the environment's
    text_align default_align = text_align::left;  // before any TEXTALIGN
};

enum class vdef_fn {
    maximum,
    minimum,
    average,
    stdev,
    last,
    first,
    total,
    percent,
    percentnan,
    lslslope,
    lslint,
    lslcorrel
};

struct vdef_def {
    std::string vname;
    long series = -1;  // index in the series_set
    vdef_fn fn = vdef_fn::average;
    double param = 0;  // PERCENT, PERCENTNAN: the percentile
    // Filled by evaluate_graph (graph/vdef.h says what each function
    // gives): the value, NaN when unknown, and the time where one belongs
    // (MAXIMUM, MINIMUM, LAST, FIRST: the row's stamp; 0 otherwise).
    double value = unset;
    time_t when = 0;
};

enum class element_kind {
    line,
    area,
    tick,
    hrule,
    vrule,
    comment,
    print,
    gprint,
    textalign,
    shift
};

struct element {
    element_kind kind = element_kind::comment;
    long series = -1;  // LINE, AREA, TICK, SHIFT: index in the series_set
    long vdef = -1;    // PRINT, GPRINT; HRULE/VRULE/SHIFT given by a VDEF
    // HRULE value, VRULE time, TICK fraction, SHIFT seconds (a SHIFT by a
    // VDEF: filled by evaluate_graph); unset where a VDEF gives it.
    double value = unset;
    bool has_color = false;  // without one, a LINE/AREA is not drawn (legend still shown)
    zyl_rgba_t color{};
    double line_width = 1;       // LINE[width]
    std::vector<double> dashes;  // LINE, HRULE, VRULE ...:dashes[=on,off...]; empty: solid
    double dash_offset = 0;
    bool stack = false;
    // LINE, AREA, TICK, HRULE, VRULE legend; COMMENT text.  As typed with
    // "\:" made ":", its trailing escape (\l \r \c \j \g \s, see
    // graph/print.h) kept.  GPRINT's formatted text is in gprint_texts.
    std::string legend;
    std::string format;                   // PRINT, GPRINT: checked at parse time
    bool strftime_format = false;         // PRINT/GPRINT ...:strftime: the VDEF's time
    text_align align = text_align::left;  // TEXTALIGN: its own; others: the one in force
};

struct graph_spec {
    options opt;
    series_set series;
    std::vector<vdef_def> vdefs;
    std::vector<element> elements;
    // Filled by evaluate_graph: one line per PRINT element, formatted, in order.
    std::vector<std::string> print_lines;
    // GPRINT texts formatted by evaluate_graph, one per element (empty
    // for elements that are not GPRINT), for the legend.
    std::vector<std::string> gprint_texts;
};

// Reads argv (argv[0] ignored; options first as a command line, then the
// image file name and the definitions and elements) into *spec, a
// default-constructed one, resolving start/end with the time language.
// Options are read by the option reader (core/options.h), afresh on each
// call, as for every command.  Definitions come before their use;
// every format is checked here.  false with one message naming the element
// (as typed) and the field.
bool parse_graph(int argc, char **argv, graph_spec *spec);

// Fetches and computes every series (DEF, CDEF, SHIFT) over the graph's
// range at a step fitting the width, then every VDEF, the PRINT lines and
// the GPRINT texts.  false with the message set.
bool evaluate_graph(graph_spec *spec);

}  // namespace zyl::graph

#endif
