// The units of zyltool behind its main (tool/zyltool_main.cpp): dispatch,
// the remote mode's line reading and splitting, and the output formatters
// with the runners that feed them.  Declared here for the in-process tests;
// no other program uses them.  Everything writes to the FILE it is given or
// to standard output, and leaves failures in the library's error context.
#ifndef ZYL_TOOL_ZYLTOOL_H
#define ZYL_TOOL_ZYLTOOL_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "tool/output_formats.h"
#include "zyl.h"

namespace zyl::tool {

// Message ids of the catalogue "zyltool": the banner, a printf format
// filled with the version, the build date and the build time, and the list
// of remote-only commands.
extern const char *const banner_text;
extern const char *const remote_help_text;

// The whole program (the global main calls it): sets the locale and the
// catalogue, then serves the command line; returns the exit status.
int main(int argc, char **argv);

// Whether a translated banner may serve as printf format: only plain %s
// (at most three) and %% conversions.
bool banner_format_is_safe(const char *format);

// One whole line (newline kept) in a malloc'ed buffer stored in *line and
// returned, or NULL at end of input.  Out of memory ends the program.
char *fgetslong(char **line, FILE *stream);

// Words of a line: runs of characters other than the space; never less
// than the arguments CreateArgs makes from it.
int CountArgs(const char *line);

// Splits line in place into argv[1]...; argv[0] = progname.  argv needs
// CountArgs(line) + 1 slots.  Returns the count including argv[0], or -1
// when a quote is left open.
int CreateArgs(char *progname, char *line, char **argv);

// The output formatters, in the "C" numeric conventions whatever the
// locale.  Rows k = 1..(end - start) / step at start + k * step.
void print_version_line(FILE *out, double library_version);
void print_fetch_table(FILE *out, time_t start, time_t end, unsigned long step,
                       unsigned long ds_count, char *const *ds_names, const zyl_value_t *data);
void print_export_document(FILE *out, time_t start, time_t end, unsigned long step,
                           unsigned long col_count, char *const *legends, const zyl_value_t *data,
                           bool enumerate_columns);
// The size line (unless suppressed), then the printed values; nothing when
// the image itself went to standard output.  prdata may be NULL.
void print_graph_output(FILE *out, char *const *prdata, int xsize, int ysize, bool image_on_stdout,
                        bool size_line_suppressed);

// Free what the operations hand out; NULL is accepted.
void free_strings(char **strings, unsigned long count);
void free_null_terminated(char **strings);

// Whether word is one of argv[from..argc).
bool has_word(int argc, char **argv, int from, const char *word);

// Runners: each gets the command's words from the command word on, calls
// the operation, prints its result and frees it.  Nothing is printed on
// failure, which the caller reads from the error context.
using fetch_op = int (*)(int, char **, time_t *, time_t *, unsigned long *, unsigned long *,
                         char ***, zyl_value_t **);
using xport_op = int (*)(int, char **, int *, time_t *, time_t *, unsigned long *, unsigned long *,
                         char ***, zyl_value_t **);
using graph_op = int (*)(int, char **, char ***, int *, int *, FILE *, double *, double *);

template <fetch_op op>
void with_fetch_table(int argc, char **argv) {
    time_t start = 0, end = 0;
    unsigned long step = 0, ds_count = 0;
    char **ds_names = nullptr;
    zyl_value_t *data = nullptr;
    output_format format = output_format::text;
    if (!take_format_option(&argc, argv, true, &format)) return;
    if (op(argc, argv, &start, &end, &step, &ds_count, &ds_names, &data) == -1) return;
    if (format == output_format::json)
        print_rows_json(stdout, "ds", start, end, step, ds_count, ds_names, data);
    else if (format == output_format::csv)
        print_rows_csv(stdout, start, end, step, ds_count, ds_names, data);
    else
        print_fetch_table(stdout, start, end, step, ds_count, ds_names, data);
    free_strings(ds_names, ds_count);
    std::free(data);
}

template <xport_op op>
void with_export_document(int argc, char **argv) {
    int unused = 0;
    time_t start = 0, end = 0;
    unsigned long step = 0, col_count = 0;
    char **legends = nullptr;
    zyl_value_t *data = nullptr;
    const bool enumerate_columns = has_word(argc, argv, 1, "--enumds");
    output_format format = output_format::text;
    if (!take_format_option(&argc, argv, true, &format)) return;
    if (op(argc, argv, &unused, &start, &end, &step, &col_count, &legends, &data) == -1) return;
    if (format == output_format::json)
        print_rows_json(stdout, "legend", start, end, step, col_count, legends, data);
    else if (format == output_format::csv)
        print_rows_csv(stdout, start, end, step, col_count, legends, data);
    else
        print_export_document(stdout, start, end, step, col_count, legends, data,
                              enumerate_columns);
    free_strings(legends, col_count);
    std::free(data);
}

template <graph_op op>
void with_graph_output(int argc, char **argv) {
    const bool image_on_stdout = argc > 1 && std::strcmp(argv[1], "-") == 0;
    bool size_line_suppressed = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--imginfo") == 0 || std::strcmp(argv[i], "-f") == 0) {
            size_line_suppressed = true;
            break;
        }
    }
    char **prdata = nullptr;
    int xsize = 0, ysize = 0;
    double ymin = 0, ymax = 0;
    if (op(argc, argv, &prdata, &xsize, &ysize, nullptr, &ymin, &ymax) == -1) return;
    print_graph_output(stdout, prdata, xsize, ysize, image_on_stdout, size_line_suppressed);
    free_null_terminated(prdata);
}

}  // namespace zyl::tool

#endif
