// The boundary between the graph operations of the library and the drawing
// module (libzyl_graph_cairo.so, built beside the library, the only file
// that links cairo, pango and fontconfig).  The library lays a chart out
// and describes it as a scene of plain records; the module measures text
// and renders scenes.  Only C types cross: the module links no build of
// the library (that would give a process two error contexts) and reports
// failures through the host table it is handed at load.
//
// Units: a scene unit is one pixel at zoom 1, and a font size of s points
// is an em of s units; measure gives unhinted extents, so that a text
// drawn at zoom z in any font rendering mode takes z times its measure.  With grid fitting, a
// horizontal or vertical LINE of odd device width is centred on the pixel row (column) holding its
// coordinate, one of even width on the nearest pixel edge; RECT, CLIP and axis-parallel POLYGON
// edges round to the nearest pixel edge.  A write function that returns -1 sets the message itself;
// it must not throw (it is called from C code).
#ifndef ZYL_GRAPH_BACKEND_H
#define ZYL_GRAPH_BACKEND_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZYL_GRAPH_BACKEND_ABI 1
/* The one symbol the module exports. */
#define ZYL_GRAPH_BACKEND_ENTRY "zyl_graph_backend_open"
#define ZYL_GRAPH_MODULE_FILE "libzyl_graph_cairo.so"

typedef struct zyl_rgba_t {
    double r, g, b, a; /* 0..1 each */
} zyl_rgba_t;

enum zyl_image_format {
    ZYL_IMAGE_PNG = 0,
    ZYL_IMAGE_SVG = 1,
    ZYL_IMAGE_EPS = 2,
    ZYL_IMAGE_PDF = 3
};

enum zyl_font_render { ZYL_FONT_NORMAL = 0, ZYL_FONT_LIGHT = 1, ZYL_FONT_MONO = 2 };

typedef struct zyl_text_style_t {
    const char *family; /* fontconfig family list, e.g. "DejaVu Sans Mono,monospace" */
    double size;        /* points at 1x zoom; the scene's zoom scales it */
    int markup;         /* 1: text is pango markup */
    int tab_width;      /* pixels per tab stop */
} zyl_text_style_t;

enum zyl_anchor {
    /* where (x, y) is on the text's box */
    ZYL_ANCHOR_LEFT_TOP = 0,
    ZYL_ANCHOR_CENTER_TOP = 1,
    ZYL_ANCHOR_RIGHT_TOP = 2,
    ZYL_ANCHOR_LEFT_MIDDLE = 3,
    ZYL_ANCHOR_CENTER_MIDDLE = 4,
    ZYL_ANCHOR_RIGHT_MIDDLE = 5,
    ZYL_ANCHOR_LEFT_BOTTOM = 6,
    ZYL_ANCHOR_CENTER_BOTTOM = 7,
    ZYL_ANCHOR_RIGHT_BOTTOM = 8
};

enum zyl_prim_kind {
    ZYL_PRIM_RECT = 0,    /* filled rectangle x, y, w, h */
    ZYL_PRIM_LINE = 1,    /* stroked open path through points */
    ZYL_PRIM_POLYGON = 2, /* filled closed path through points */
    ZYL_PRIM_TEXT = 3,    /* text at x, y with anchor and angle */
    ZYL_PRIM_CLIP = 4,    /* clip to rectangle x, y, w, h; w <= 0 ends the clip */
};

typedef struct zyl_prim_t {
    int kind; /* enum zyl_prim_kind */
    zyl_rgba_t color;
    double x, y, w, h;    /* RECT, CLIP; TEXT uses x, y */
    const double *points; /* LINE, POLYGON: x0, y0, x1, y1, ...; NaN pair breaks a line */
    size_t point_count;   /* number of (x, y) pairs */
    double line_width;    /* LINE */
    const double *dashes; /* LINE: on/off lengths, NULL for solid */
    size_t dash_count;
    double dash_offset;
    const char *text; /* TEXT, UTF-8 */
    const zyl_text_style_t *style;
    int anchor;   /* enum zyl_anchor */
    double angle; /* degrees, counter-clockwise (90: reads bottom to top) */
} zyl_prim_t;

typedef struct zyl_scene_t {
    int width, height;          /* image pixels (zoom applied) */
    double zoom;                /* scale of every coordinate and font size below */
    int format;                 /* enum zyl_image_format */
    int mono_graph;             /* 1: no antialiasing of shapes */
    int font_render;            /* enum zyl_font_render */
    double smoothing_threshold; /* fonts below this size (points) are not antialiased; 0: none */
    int no_gridfit;             /* 1: do not snap lines to pixel centres */
    const zyl_prim_t *prims;
    size_t prim_count;
} zyl_scene_t;

/* Where rendered bytes go; returns 0, or -1 (the render then fails). */
typedef int (*zyl_write_fn)(void *closure, const unsigned char *data, size_t size);

/* What the library hands the module. */
typedef struct zyl_graph_host_t {
    int abi; /* ZYL_GRAPH_BACKEND_ABI */
    /* Sets the message of the calling thread's error context. */
    void (*set_error)(const char *fmt, ...);
} zyl_graph_host_t;

/* What the module hands back; static, valid for the life of the process. */
typedef struct zyl_graph_backend_t {
    int abi; /* ZYL_GRAPH_BACKEND_ABI */
    /* Logical size (scene units, zoom 1) of text as laid out in one
     * paragraph; 0, or -1 with the message set. */
    int (*measure)(const zyl_text_style_t *style, const char *text, double *width, double *height);
    /* Renders the scene in its format, writing the bytes through write;
     * 0, or -1 with the message set. */
    int (*render)(const zyl_scene_t *scene, zyl_write_fn write, void *closure);
} zyl_graph_backend_t;

/* The module's entry point: NULL (with host->set_error called) when the
 * ABI differs or the drawing libraries cannot start. */
typedef const zyl_graph_backend_t *(*zyl_graph_backend_open_fn)(const zyl_graph_host_t *host);

#ifdef __cplusplus
}
#endif

#endif
