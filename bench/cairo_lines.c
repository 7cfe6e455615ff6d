/* The least a chart program must do, written directly against cairo: read
 * a text file of rows "time a b c" (unknown values as nan), draw an image
 * of the given size with a background, a canvas with a plain grid, c as
 * an area, a and b as lines, a title and one legend line per series with
 * its average, maximum and last value (cairo's own text calls, no layout
 * library), and write it as PNG.  Compared against `zyltool graph` and
 * gnuplot by graph_process.sh; not part of the product.
 *   cairo_lines DATA OUT.png IMAGE_W IMAGE_H PLOT_W PLOT_H TITLE */
#include <cairo.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#define SERIES 3

struct series_stats {
    double sum, max, last;
    long count;
};

static double *times, *values[SERIES];
static long rows;

static int read_rows(const char *path) {
    FILE *in = fopen(path, "r");
    if (in == NULL) return -1;
    long cap = 4096;
    times = malloc(cap * sizeof *times);
    for (int s = 0; s < SERIES; ++s) values[s] = malloc(cap * sizeof *values[s]);
    char line[256];
    while (fgets(line, sizeof line, in) != NULL) {
        char *p = line, *end;
        double t = strtod(p, &end);
        if (end == p) continue;
        if (rows == cap) {
            cap *= 2;
            times = realloc(times, cap * sizeof *times);
            for (int s = 0; s < SERIES; ++s)
                values[s] = realloc(values[s], cap * sizeof *values[s]);
        }
        times[rows] = t;
        for (int s = 0; s < SERIES; ++s) {
            p = end;
            values[s][rows] = strtod(p, &end);
            if (end == p) values[s][rows] = NAN;
        }
        ++rows;
    }
    fclose(in);
    return rows > 1 ? 0 : -1;
}

/* Strokes or fills one series, breaking the path at unknown values. */
static void trace(cairo_t *cr, const double *v, double x0, double y0, double xs, double ys,
                  int area) {
    int open = 0;
    double first_x = 0, last_x = 0;
    for (long i = 0; i < rows; ++i) {
        double x = x0 + (times[i] - times[0]) * xs;
        if (isnan(v[i])) {
            if (open && area) {
                cairo_line_to(cr, last_x, y0);
                cairo_line_to(cr, first_x, y0);
                cairo_close_path(cr);
            }
            open = 0;
            continue;
        }
        double y = y0 - v[i] * ys;
        if (!open) {
            if (area) {
                cairo_move_to(cr, x, y0);
                cairo_line_to(cr, x, y);
            } else {
                cairo_move_to(cr, x, y);
            }
            first_x = x;
            open = 1;
        } else {
            cairo_line_to(cr, x, y);
        }
        last_x = x;
    }
    if (open && area) {
        cairo_line_to(cr, last_x, y0);
        cairo_line_to(cr, first_x, y0);
        cairo_close_path(cr);
    }
}

int main(int argc, char **argv) {
    if (argc != 8) {
        fprintf(stderr, "usage: cairo_lines DATA OUT.png IMAGE_W IMAGE_H PLOT_W PLOT_H TITLE\n");
        return 2;
    }
    if (read_rows(argv[1]) != 0) {
        fprintf(stderr, "cairo_lines: cannot read %s\n", argv[1]);
        return 1;
    }
    const int iw = atoi(argv[3]), ih = atoi(argv[4]);
    const double pw = atof(argv[5]), ph = atof(argv[6]);
    const double px = 60, py = 30;

    struct series_stats st[SERIES] = {{0}};
    double vmax = 0;
    for (int s = 0; s < SERIES; ++s) {
        st[s].max = -INFINITY;
        st[s].last = NAN;
        for (long i = 0; i < rows; ++i) {
            double v = values[s][i];
            if (isnan(v)) continue;
            st[s].sum += v;
            st[s].count++;
            if (v > st[s].max) st[s].max = v;
            st[s].last = v;
        }
        if (st[s].max > vmax) vmax = st[s].max;
    }
    if (vmax <= 0) vmax = 1;

    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, iw, ih);
    cairo_t *cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 0.95, 0.95, 0.95);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_rectangle(cr, px, py, pw, ph);
    cairo_fill(cr);

    cairo_set_line_width(cr, 1);
    cairo_set_source_rgba(cr, 0.6, 0.6, 0.6, 0.5);
    for (int i = 0; i <= 7; ++i) {
        cairo_move_to(cr, px + pw * i / 7 + 0.5, py);
        cairo_line_to(cr, px + pw * i / 7 + 0.5, py + ph);
    }
    for (int i = 0; i <= 5; ++i) {
        cairo_move_to(cr, px, py + ph * i / 5 + 0.5);
        cairo_line_to(cr, px + pw, py + ph * i / 5 + 0.5);
    }
    cairo_stroke(cr);

    const double xs = pw / (times[rows - 1] - times[0]), ys = ph / vmax, y0 = py + ph;
    cairo_save(cr);
    cairo_rectangle(cr, px, py, pw, ph);
    cairo_clip(cr);
    cairo_set_source_rgb(cr, 0.55, 0.85, 0.55);
    trace(cr, values[2], px, y0, xs, ys, 1);
    cairo_fill(cr);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    const double colors[2][3] = {{0.8, 0.1, 0.1}, {0.1, 0.2, 0.8}};
    for (int s = 0; s < 2; ++s) {
        cairo_set_source_rgb(cr, colors[s][0], colors[s][1], colors[s][2]);
        cairo_set_line_width(cr, s == 0 ? 1 : 2);
        trace(cr, values[s], px, y0, xs, ys, 0);
        cairo_stroke(cr);
    }
    cairo_restore(cr);

    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 13);
    cairo_move_to(cr, px, 20);
    cairo_show_text(cr, argv[7]);
    cairo_set_font_size(cr, 10);
    const char *names[SERIES] = {"a", "b", "c"};
    for (int s = 0; s < SERIES; ++s) {
        char text[128];
        snprintf(text, sizeof text, "%s  avg %8.2f  max %8.2f  last %8.2f", names[s],
                 st[s].count ? st[s].sum / st[s].count : NAN, st[s].max, st[s].last);
        cairo_move_to(cr, px, y0 + 30 + 14 * s);
        cairo_show_text(cr, text);
    }

    cairo_status_t status = cairo_surface_write_to_png(surface, argv[2]);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        fprintf(stderr, "cairo_lines: %s: %s\n", argv[2], cairo_status_to_string(status));
        return 1;
    }
    return 0;
}
