// zyltool: runs the library operation named by its first argument and prints
// what the operation returns, or (argument "-") serves commands read line by
// line from standard input, answering each success with a timing line.
// It calls the library only through include/zyl.h and judges every call by
// the error context the call leaves, so no failure passes as success.
// Messages follow the locale; numbers are printed in the "C" conventions
// (core/numbers.h, header-only), so that scripts can read them anywhere.
#include "tool/zyltool.h"

#include <dirent.h>
#include <libintl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/numbers.h"
#include "core/version.h"
#include "tool/output_formats.h"
#include "tool/stats.h"
#include "zyl.h"

#ifndef ZYL_LOCALEDIR
#error "ZYL_LOCALEDIR must name the installed message catalogue directory"
#endif
#ifndef ZYL_BIN_TO_LOCALEDIR
#define ZYL_BIN_TO_LOCALEDIR "../share/locale"
#endif

#define _(text) translated(text)
#define N_(text) text

namespace zyl::tool {

// The catalogue directory of the installed tree this program runs from
// (ZYL_BIN_TO_LOCALEDIR from its own directory), so that a tree installed
// under any prefix finds its translations; else the configured one.
std::string catalogue_dir() {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0 && static_cast<size_t>(n) < sizeof exe - 1) {
        std::string dir(exe, static_cast<size_t>(n));
        dir.erase(dir.rfind('/') + 1);
        dir += ZYL_BIN_TO_LOCALEDIR;
        struct stat st;
        if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir;
    }
    return ZYL_LOCALEDIR;
}

// Whether this run of main has bound the catalogue yet.
bool catalogue_bound = false;

// The translation of a usage text.  The catalogue is bound on the first
// text asked for: only the help needs it, so a command that runs does not
// pay for looking up the program's own place and the catalogue directory.
const char *translated(const char *text) {
    if (!catalogue_bound) {
        catalogue_bound = true;
        const char *localedir = std::getenv("ZYL_LOCALEDIR");
        const std::string installed = catalogue_dir();
        bindtextdomain("zyltool",
                       localedir != nullptr && *localedir != '\0' ? localedir : installed.c_str());
        textdomain("zyltool");
    }
    return gettext(text);
}

constexpr const char *tool_version = ZYL_VERSION_TEXT;

// 1 while serving commands from standard input; selects the remote-only
// commands, the error stream and the remote part of the general help.
int RemoteMode = 0;

// ---------------------------------------------------------------------------
// Help texts.  Every text is a message id of the catalogue "zyltool".

// Filled with the version, the build date and the build time.
const char *const banner_text =
    // TRANSLATORS: keep the three %s in this order: version, build date,
    // build time.  Any other conversion makes zyltool use the English text.
    N_("ZYLtool %s  Copyright (C) the ZYL project developers\n"
       "               Compiled %s %s\n"
       "\n"
       "Usage: zyltool [options] command command_options\n");

const char *const general_help_text =
    N_("Valid commands: create, update, updatev, graph, graphv,  dump, restore,\n"
       "\t\tlast, lastupdate, first, info, fetch, tune,\n"
       "\t\tresize, xport, flushcached, stats\n");

const char *const remote_help_text = N_("Valid remote commands: quit, ls, cd, mkdir, pwd\n");

const char *const closing_text =
    N_("ZYLtool is free software; you may use, copy and share it under the terms\n"
       "of its licence, which comes with the sources.\n"
       "\n"
       "For more information read the ZYL manpages\n");

// The graph options shared by graph and graphv, in three pieces.
const char *const graph_options_1 =
    N_("\t\t[-x|--x-grid x-axis grid and label]\n"
       "\t\t[-Y|--alt-y-grid] [--full-size-mode]\n"
       "\t\t[-y|--y-grid y-axis grid and label]\n"
       "\t\t[-v|--vertical-label string] [-w|--width pixels]\n"
       "\t\t[--right-axis scale:shift] [--right-axis-label label]\n"
       "\t\t[--right-axis-format format]\n"
       "\t\t[-h|--height pixels] [-o|--logarithmic]\n"
       "\t\t[-u|--upper-limit value] [-z|--lazy]\n"
       "\t\t[-l|--lower-limit value] [-r|--rigid]\n"
       "\t\t[-g|--no-legend] [--daemon <address>]\n"
       "\t\t[-F|--force-rules-legend]\n"
       "\t\t[-j|--only-graph]\n");

const char *const graph_options_2 =
    N_("\t\t[-n|--font FONTTAG:size:font]\n"
       "\t\t[-m|--zoom factor]\n"
       "\t\t[-A|--alt-autoscale]\n"
       "\t\t[-M|--alt-autoscale-max]\n"
       "\t\t[-G|--graph-render-mode {normal,mono}]\n"
       "\t\t[-R|--font-render-mode {normal,light,mono}]\n"
       "\t\t[-B|--font-smoothing-threshold size]\n"
       "\t\t[-T|--tabwidth width]\n"
       "\t\t[-E|--slope-mode]\n"
       "\t\t[-P|--pango-markup]\n"
       "\t\t[-N|--no-gridfit]\n"
       "\t\t[-X|--units-exponent value]\n"
       "\t\t[-L|--units-length value]\n"
       "\t\t[-S|--step seconds]\n"
       "\t\t[-f|--imginfo printfstr]\n"
       "\t\t[-a|--imgformat PNG]\n"
       "\t\t[-c|--color COLORTAG#rrggbb[aa]]\n"
       "\t\t[--border width\n"
       "\t\t[-t|--title string]\n"
       "\t\t[-W|--watermark string]\n"
       "\t\t[DEF:vname=zyl:ds-name:CF]\n");

const char *const graph_options_3 =
    N_("\t\t[CDEF:vname=rpn-expression]\n"
       "\t\t[VDEF:vdefname=rpn-expression]\n"
       "\t\t[PRINT:vdefname:format]\n"
       "\t\t[GPRINT:vdefname:format]\n"
       "\t\t[COMMENT:text]\n"
       "\t\t[SHIFT:vname:offset]\n"
       "\t\t[TEXTALIGN:{left|right|justified|center}]\n"
       "\t\t[TICK:vname#rrggbb[aa][:[fraction][:legend]]]\n"
       "\t\t[HRULE:value#rrggbb[aa][:legend]]\n"
       "\t\t[VRULE:value#rrggbb[aa][:legend]]\n"
       "\t\t[LINE[width]:vname[#rrggbb[aa][:[legend][:STACK]]]]\n"
       "\t\t[AREA:vname[#rrggbb[aa][:[legend][:STACK]]]]\n"
       "\t\t[PRINT:vname:CF:format] (deprecated)\n"
       "\t\t[GPRINT:vname:CF:format] (deprecated)\n"
       "\t\t[STACK:vname[#rrggbb[aa][:legend]]] (deprecated)\n");

struct help_entry {
    const char *word;
    const char *pieces[4];  // printed in order, each followed by a newline
};

// Looked up in this order; the remote-only words have texts in every mode.
const help_entry help_table[] = {
    {"create",
     {N_("* create - create a new ZYL\n"
         "\n"
         "\tzyltool create filename [--start|-b start time]\n"
         "\t\t[--step|-s step]\n"
         "\t\t[--no-overwrite|-O]\n"
         "\t\t[DS:ds-name:DST:dst arguments]\n"
         "\t\t[RRA:CF:cf arguments]\n")}},
    {"dump",
     {N_("* dump - dump an ZYL to XML\n"
         "\n"
         "\tzyltool dump filename.zyl >filename.xml\n")}},
    {"info",
     {N_("* info - returns the configuration and status of the ZYL\n"
         "\n"
         "\tzyltool info filename.zyl\n")}},
    {"restore",
     {N_("* restore - restore an ZYL file from its XML form\n"
         "\n"
         "\tzyltool restore [--range-check|-r] [--force-overwrite|-f] filename.xml "
         "filename.zyl\n")}},
    {"last",
     {N_("* last - show last update time for ZYL\n"
         "\n"
         "\tzyltool last filename.zyl\n")}},
    {"lastupdate",
     {N_("* lastupdate - returns the most recent datum stored for\n"
         "  each DS in an ZYL\n"
         "\n"
         "\tzyltool lastupdate filename.zyl\n")}},
    {"first",
     {N_("* first - show first update time for RRA within an ZYL\n"
         "\n"
         "\tzyltool first filename.zyl [--rraindex number]\n")}},
    {"update",
     {N_("* update - update an ZYL\n"
         "\n"
         "\tzyltool update filename\n"
         "\t\t[--template|-t ds-name:ds-name:...]\n"
         "\t\t[--daemon <address>]\n"
         "\t\ttime|N:value[:value...]\n"
         "\n"
         "\t\tat-time@value[:value...]\n"
         "\n"
         "\t\t[ time:value[:value...] ..]\n")}},
    {"updatev",
     {N_("* updatev - a verbose version of update\n"
         "\treturns information about values, RRAs, and datasources updated\n"
         "\n"
         "\tzyltool updatev filename\n"
         "\t\t[--template|-t ds-name:ds-name:...]\n"
         "\t\ttime|N:value[:value...]\n"
         "\n"
         "\t\tat-time@value[:value...]\n"
         "\n"
         "\t\t[ time:value[:value...] ..]\n")}},
    {"fetch",
     {N_("* fetch - fetch data out of an ZYL\n"
         "\n"
         "\tzyltool fetch filename.zyl CF\n"
         "\t\t[-r|--resolution resolution]\n"
         "\t\t[-s|--start start] [-e|--end end]\n"
         "\t\t[--daemon <address>]\n")}},
    {"flushcached",
     {N_("* flushcached - flush cached data out to an ZYL file\n"
         "\n"
         "\tzyltool flushcached filename.zyl\n"
         "\t\t[--daemon <address>]\n")}},
    {"graph",
     {N_("* graph - generate a graph from one or several ZYL\n"
         "\n"
         "\tzyltool graph filename [-s|--start seconds] [-e|--end seconds]\n"),
      graph_options_1, graph_options_2, graph_options_3}},
    {"graphv",
     {N_("* graphv - generate a graph from one or several ZYL\n"
         "           with meta data printed before the graph\n"
         "\n"
         "\tzyltool graphv filename [-s|--start seconds] [-e|--end seconds]\n"),
      graph_options_1, graph_options_2, graph_options_3}},
    {"tune",
     {N_(" * tune -  Modify some basic properties of an ZYL\n"
         "\n"
         "\tzyltool tune filename\n"
         "\t\t[--heartbeat|-h ds-name:heartbeat]\n"
         "\t\t[--data-source-type|-d ds-name:DST]\n"
         "\t\t[--data-source-rename|-r old-name:new-name]\n"
         "\t\t[--minimum|-i ds-name:min] [--maximum|-a ds-name:max]\n"
         "\t\t[--deltapos scale-value] [--deltaneg scale-value]\n"
         "\t\t[--failure-threshold integer]\n"
         "\t\t[--window-length integer]\n"
         "\t\t[--alpha adaptation-parameter]\n"),
      N_("\t\t[--beta adaptation-parameter]\n"
         "\t\t[--gamma adaptation-parameter]\n"
         "\t\t[--gamma-deviation adaptation-parameter]\n"
         "\t\t[--aberrant-reset ds-name]\n")}},
    {"resize",
     {N_(" * resize - alter the length of one of the RRAs in an ZYL\n"
         "\n"
         "\tzyltool resize filename rranum GROW|SHRINK rows\n")}},
    {"xport",
     {N_("* xport - generate XML dump from one or several ZYL\n"
         "\n"
         "\tzyltool xport [-s|--start seconds] [-e|--end seconds]\n"
         "\t\t[-m|--maxrows rows]\n"
         "\t\t[--step seconds]\n"
         "\t\t[--enumds]\n"
         "\t\t[DEF:vname=zyl:ds-name:CF]\n"
         "\t\t[CDEF:vname=rpn-expression]\n"
         "\t\t[XPORT:vname:legend]\n")}},
    {"stats",
     {N_("* stats - show the caching daemon's statistics\n"
         "\n"
         "\tzyltool stats [--daemon <address>]\n"
         "\t\t[--format text|json|prometheus]\n")}},
    {"quit",
     {N_(" * quit - closing a session in remote mode\n"
         "\n"
         "\tzyltool quit\n")}},
    {"ls",
     {N_(" * ls - lists all *.zyl files in current directory\n"
         "\n"
         "\tzyltool ls\n")}},
    {"cd",
     {N_(" * cd - changes the current directory\n"
         "\n"
         "\tzyltool cd new directory\n")}},
    {"mkdir",
     {N_(" * mkdir - creates a new directory\n"
         "\n"
         "\tzyltool mkdir newdirectoryname\n")}},
    {"pwd",
     {N_(" * pwd - returns the current working directory\n"
         "\n"
         "\tzyltool pwd\n")}},
};

// One line per option of a command, printed after its synopsis by
// "zyltool help COMMAND" and "zyltool COMMAND --help".
struct option_help_entry {
    const char *word;
    const char *text;
};

const option_help_entry option_help_table[] = {
    {"create",
     N_("Options:\n"
        "  -b, --start TIME        time of the last update before the first reading\n"
        "                          (seconds, or the time language; default now - 10 s)\n"
        "  -s, --step SECONDS      seconds per primary data point (5m, 1h: durations; default "
        "300)\n"
        "  -O, --no-overwrite      refuse to replace an existing file\n"
        "  DS:name:TYPE:heartbeat:min:max\n"
        "                          a data source (GAUGE, COUNTER, DERIVE, ABSOLUTE; heartbeat\n"
        "                          in seconds or a duration; U for no limit)\n"
        "  DS:name:COMPUTE:rpn     a data source computed from the ones before it\n"
        "  RRA:CF:xff:steps:rows   an archive (AVERAGE, MIN, MAX, LAST); steps and rows as\n"
        "                          counts or as durations (RRA:AVERAGE:0.5:1h:30d)\n"
        "  RRA:HWPREDICT:rows:alpha:beta:period[:rra-num]\n"
        "                          a Holt-Winters forecast with its family of archives\n")},
    {"dump", N_("Writes the XML form of the file to standard output, or to the file named.\n"
                "Options:\n"
                "  --daemon ADDRESS        flush the file through the caching daemon first\n")},
    {"info",
     N_("Options:\n"
        "  -d, --daemon ADDRESS    flush the file through the caching daemon first\n"
        "  --format text|json      the header as key = value lines (default) or one JSON\n"
        "                          object: ds.NAME.FIELD, rra[N].FIELD, rra[N].cdp_prep[M]\n")},
    {"restore", N_("Options:\n"
                   "  -r, --range-check       refuse values outside the data sources' limits\n"
                   "  -f, --force-overwrite   replace an existing file\n")},
    {"last", N_("Prints the time of the last update, in seconds since 1970.\n"
                "Options:\n"
                "  -d, --daemon ADDRESS    flush the file through the caching daemon first\n"
                "  --format text|json      the time alone (default) or {\"last\": TIME}\n")},
    {"lastupdate", N_("Prints the data source names and the last reading of each.\n"
                      "Options:\n"
                      "  -d, --daemon ADDRESS    flush the file through the caching daemon first\n"
                      "  --format text|json      the table (default) or {\"time\": TIME, \"ds\": "
                      "{NAME: VALUE}},\n"
                      "                          an unknown reading as null\n")},
    {"first", N_("Prints the time of the oldest row of an archive, in seconds since 1970.\n"
                 "Options:\n"
                 "  --rraindex NUMBER       the archive (from 0) whose oldest row is wanted\n"
                 "  -d, --daemon ADDRESS    flush the file through the caching daemon first\n"
                 "  --format text|json      the time alone (default) or {\"first\": TIME}\n")},
    {"update",
     N_("Options:\n"
        "  -t, --template NAMES    the data sources the values are for, separated by ':'\n"
        "  --daemon ADDRESS        send the readings to the caching daemon at ADDRESS\n"
        "  --sync                  the file on the disk (fdatasync) before success\n"
        "  time:value[:value...]   a reading: time in seconds, N for now; U for unknown\n"
        "  -                       the readings from standard input, blanks between them\n")},
    {"updatev",
     N_("Options:\n"
        "  -t, --template NAMES    the data sources the values are for, separated by ':'\n"
        "  --sync                  the file on the disk (fdatasync) before success\n"
        "  time:value[:value...]   a reading; prints what each archive received\n"
        "  -                       the readings from standard input, blanks between them\n")},
    {"fetch", N_("Options:\n"
                 "  -r, --resolution SECONDS  the row length wanted (the best archive is chosen);\n"
                 "                          seconds or a duration such as 1h\n"
                 "  -s, --start TIME        start of the range (default end-1d)\n"
                 "  -e, --end TIME          end of the range (default now)\n"
                 "  --daemon ADDRESS        flush the file through the caching daemon first\n"
                 "  --format text|json|csv  the table (default), JSON or CSV; unknown values are\n"
                 "                          null in JSON and empty in CSV\n")},
    {"flushcached", N_("Options:\n"
                       "  --daemon ADDRESS        the caching daemon that writes the files out\n")},
    {"graph",
     N_("Options (sizes in pixels, times in the time language):\n"
        "  -s, --start TIME / -e, --end TIME   the range shown (default end-1d .. now)\n"
        "  -w, --width / -h, --height          size of the plot area (default 400 x 100)\n"
        "  --full-size-mode                    width and height are the whole image\n"
        "  -j, --only-graph                    the plot area alone, no axes or legend\n"
        "  -t, --title / -v, --vertical-label / -W, --watermark  texts around the plot\n"
        "  -u, --upper-limit / -l, --lower-limit VALUE  y range; -r, --rigid keeps it\n"
        "  -A, --alt-autoscale / -M, --alt-autoscale-max  tighter automatic y ranges\n"
        "  -o, --logarithmic                   logarithmic y axis\n"
        "  -X, --units-exponent N / -L, --units-length N  y label units and width\n"
        "  -x, --x-grid SPEC|none / -y, --y-grid STEP:FACTOR|none / -Y, --alt-y-grid\n"
        "  --right-axis SCALE:SHIFT, --right-axis-label, --right-axis-format  second y axis\n"
        "  -g, --no-legend / -F, --force-rules-legend  legend shown, rules in it\n"
        "  -z, --lazy                          keep an image newer than the data\n"
        "  -S, --step SECONDS / -m, --zoom FACTOR\n"
        "  -c, --color TAG#rrggbb[aa]          BACK CANVAS SHADEA SHADEB GRID MGRID FONT AXIS\n"
        "                                      FRAME ARROW\n"
        "  -n, --font TAG:size:family          DEFAULT TITLE AXIS UNIT LEGEND WATERMARK\n"
        "  -G, --graph-render-mode normal|mono / -R, --font-render-mode normal|light|mono\n"
        "  -B, --font-smoothing-threshold SIZE / -P, --pango-markup / -N, --no-gridfit\n"
        "  -T, --tabwidth PIXELS / -E, --slope-mode / --border PIXELS\n"
        "  -a, --imgformat PNG|SVG|EPS|PDF / -f, --imginfo FORMAT / --daemon ADDRESS\n"
        "  DEF, CDEF, VDEF, LINE, AREA, TICK, HRULE, VRULE, COMMENT, PRINT, GPRINT,\n"
        "  SHIFT, TEXTALIGN: the data and the elements drawn, in order\n"
        "  VDEF:v=x,N,PERCENT     the Nth percentile of all rows, unknowns ranked lowest\n"
        "  VDEF:v=x,N,PERCENTNAN  the Nth percentile of the known values alone\n")},
    {"stats",
     N_("Options:\n"
        "  -d, --daemon ADDRESS    the caching daemon asked (default $ZYLCACHED_ADDRESS)\n"
        "  --format text|json|prometheus\n"
        "                          Name: value lines (default), one JSON object, or the\n"
        "                          text exposition format of metrics collectors\n"
        "                          (zylcached_queue_length, zylcached_updates_received_total)\n")},
    {"graphv", N_("The options of graph; prints the facts of the chart as key = value lines.\n")},
    {"tune",
     N_("Options:\n"
        "  -h, --heartbeat NAME:SECONDS        a data source's heartbeat\n"
        "  -d, --data-source-type NAME:TYPE    change a data source's type\n"
        "  -r, --data-source-rename OLD:NEW    rename a data source\n"
        "  -i, --minimum NAME:MIN / -a, --maximum NAME:MAX  limits (U for none)\n"
        "  --deltapos, --deltaneg, --failure-threshold, --window-length,\n"
        "  --alpha, --beta, --gamma, --gamma-deviation     Holt-Winters parameters\n"
        "  --aberrant-reset NAME               forget what was learnt for a data source\n")},
    {"resize",
     N_("Writes a copy with archive RRANUM longer (GROW) or shorter (SHRINK) by ROWS rows.\n"
        "Options:\n"
        "  -o, --output FILE       the copy's name (default resize.zyl in the working "
        "directory)\n")},
    {"xport",
     N_("Options:\n"
        "  -s, --start TIME / -e, --end TIME   the range (default end-1d .. now)\n"
        "  -m, --maxrows ROWS                  at most this many rows\n"
        "  --step SECONDS                      the row length wanted\n"
        "  --enumds                            number the value elements v0, v1, ...\n"
        "  --daemon ADDRESS                    flush the files through the caching daemon\n"
        "  --format text|json|csv              the XML document (default), JSON or CSV\n"
        "  DEF:vname=file:ds:CF, CDEF:vname=rpn, XPORT:vname:legend  what is exported\n")},
};

// A translated banner is used as a printf format; accept it only when its
// conversions are plain %s (at most the three we pass) or %%, so a broken
// or hostile catalogue cannot make printf read arguments that do not exist.
bool banner_format_is_safe(const char *format) {
    int strings = 0;
    for (const char *p = format; *p != '\0'; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        if (*p != 's' || ++strings > 3) return false;
    }
    return true;
}

void PrintUsage(const char *command, bool with_options = false) {
    const help_entry *selected = nullptr;
    for (const help_entry &entry : help_table) {
        if (std::strcmp(command, entry.word) == 0) {
            selected = &entry;
            break;
        }
    }

    const char *banner = _(banner_text);
    if (!banner_format_is_safe(banner)) banner = banner_text;
    std::printf(banner, tool_version, __DATE__, __TIME__);
    std::fflush(stdout);

    if (selected == nullptr) {
        std::puts(_(general_help_text));
        if (RemoteMode) std::puts(_(remote_help_text));
    } else {
        for (const char *piece : selected->pieces) {
            if (piece != nullptr) std::puts(_(piece));
        }
        for (const option_help_entry &entry : option_help_table) {
            if (with_options && std::strcmp(command, entry.word) == 0) std::puts(_(entry.text));
        }
    }
    std::fputs(_(closing_text), stdout);
}

// ---------------------------------------------------------------------------
// Output formatters: each prints what one operation handed back.

void print_version_line(FILE *out, double library_version) {
    const c_numbers c_conventions;
    std::fprintf(out, "ZYLtool %s  Copyright (C) the ZYL project developers (%f)\n", tool_version,
                 library_version);
}

void print_fetch_table(FILE *out, time_t start, time_t end, unsigned long step,
                       unsigned long ds_count, char *const *ds_names, const zyl_value_t *data) {
    const c_numbers c_conventions;
    std::fputs("           ", out);
    for (unsigned long i = 0; i < ds_count; ++i) std::fprintf(out, "%20s", ds_names[i]);
    std::fputs("\n\n", out);
    const unsigned long rows = row_count(start, end, step);
    for (unsigned long k = 1; k <= rows; ++k) {
        const time_t t = start + static_cast<time_t>(k * step);
        std::fprintf(out, "%10lu:", static_cast<unsigned long>(t));
        const zyl_value_t *row = data + (k - 1) * ds_count;
        for (unsigned long i = 0; i < ds_count; ++i) {
            std::fprintf(out, " %0.10e", unsigned_nan(row[i]));
        }
        std::fputs("\n", out);
    }
}

// Legends are user text.  The markup characters are escaped, and every
// character outside ASCII is written as a numeric character reference, so
// that the document reads the same in any parser whatever its declared
// encoding: the text is taken as UTF-8, and a byte that starts no
// well-formed UTF-8 sequence as the ISO-8859-1 character of that value.
void print_xml_text(FILE *out, const char *text) {
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    size_t left = std::strlen(text);
    while (left > 0) {
        const unsigned char c = *p;
        size_t used = 1;
        if (c == '<') {
            std::fputs("&lt;", out);
        } else if (c == '>') {
            std::fputs("&gt;", out);
        } else if (c == '&') {
            std::fputs("&amp;", out);
        } else if (c < 0x80) {
            std::fputc(c, out);
        } else {
            unsigned long code = c;
            const size_t len = utf8_sequence(p, left, &code);
            if (len > 0) used = len;
            std::fprintf(out, "&#%lu;", code);
        }
        p += used;
        left -= used;
    }
}

void print_export_document(FILE *out, time_t start, time_t end, unsigned long step,
                           unsigned long col_count, char *const *legends, const zyl_value_t *data,
                           bool enumerate_columns) {
    // The document always uses "." as the decimal point, whatever the locale.
    const c_numbers c_conventions;

    const auto ll = [](time_t t) { return static_cast<long long>(t); };
    std::fprintf(out, "<?xml version=\"1.0\" encoding=\"%s\"?>\n\n", "ISO-8859-1");
    std::fprintf(out, "<%s>\n", "xport");
    std::fprintf(out, "  <%s>\n", "meta");
    std::fprintf(out, "    <%s>%lld</%s>\n", "start", ll(start + static_cast<time_t>(step)),
                 "start");
    std::fprintf(out, "    <%s>%lu</%s>\n", "step", step, "step");
    std::fprintf(out, "    <%s>%lld</%s>\n", "end", ll(end), "end");
    std::fprintf(out, "    <%s>%lu</%s>\n", "rows", row_count(start, end, step), "rows");
    std::fprintf(out, "    <%s>%lu</%s>\n", "columns", col_count, "columns");
    std::fprintf(out, "    <%s>\n", "legend");
    for (unsigned long j = 0; j < col_count; ++j) {
        std::fprintf(out, "      <%s>", "entry");
        print_xml_text(out, legends[j]);
        std::fprintf(out, "</%s>\n", "entry");
    }
    std::fprintf(out, "    </%s>\n", "legend");
    std::fprintf(out, "  </%s>\n", "meta");
    std::fprintf(out, "  <%s>\n", "data");
    const unsigned long rows = row_count(start, end, step);
    for (unsigned long k = 1; k <= rows; ++k) {
        const time_t t = start + static_cast<time_t>(k * step);
        std::fprintf(out, "    <%s>", "row");
        std::fprintf(out, "<%s>%lld</%s>", "t", ll(t), "t");
        const zyl_value_t *row = data + (k - 1) * col_count;
        for (unsigned long j = 0; j < col_count; ++j) {
            const std::string tag = enumerate_columns ? "v" + std::to_string(j) : "v";
            if (std::isnan(row[j])) {
                std::fprintf(out, "<%s>NaN</%s>", tag.c_str(), tag.c_str());
            } else {
                std::fprintf(out, "<%s>%0.10e</%s>", tag.c_str(), row[j], tag.c_str());
            }
        }
        std::fprintf(out, "</%s>\n", "row");
    }
    std::fprintf(out, "  </%s>\n", "data");
    std::fprintf(out, "</%s>\n", "xport");
}

// The size line, then the printed values; nothing when the image itself
// went to standard output.
void print_graph_output(FILE *out, char *const *prdata, int xsize, int ysize, bool image_on_stdout,
                        bool size_line_suppressed) {
    if (image_on_stdout) return;
    if (!size_line_suppressed) std::fprintf(out, "%dx%d\n", xsize, ysize);
    for (char *const *line = prdata; line != nullptr && *line != nullptr; ++line) {
        std::fprintf(out, "%s\n", *line);
    }
}

void free_strings(char **strings, unsigned long count) {
    if (strings == nullptr) return;
    for (unsigned long i = 0; i < count; ++i) std::free(strings[i]);
    std::free(strings);
}

void free_null_terminated(char **strings) {
    if (strings == nullptr) return;
    for (char **p = strings; *p != nullptr; ++p) std::free(*p);
    std::free(strings);
}

bool has_word(int argc, char **argv, int from, const char *word) {
    for (int i = from; i < argc; ++i) {
        if (std::strcmp(argv[i], word) == 0) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Command runners.  Each gets the command's words from the command word on
// (argv[0] is the command word) and prints the operation's result; failure
// is judged afterwards from the error context.  Those of fetch, xport and
// graph are in tool/zyltool.h, where tests run them on stand-in operations.

using plain_op = int (*)(int, char **);
using info_op = zyl_info_t *(*)(int, char **);
using time_op = time_t (*)(int, char **);
using version_op = double (*)();

// The operation prints nothing, or writes its own output.
template <plain_op op>
void without_output(int argc, char **argv) {
    op(argc, argv);
}

template <info_op op>
void with_info_list(int argc, char **argv) {
    output_format format = output_format::text;
    if (!take_format_option(&argc, argv, false, &format)) return;
    zyl_info_t *list = op(argc, argv);
    if (list == nullptr) return;
    if (format == output_format::json) {
        const c_numbers c_conventions;
        print_info_json(stdout, list);
    } else {
        zyl_info_print(list);
    }
    zyl_info_free(list);
}

// As text the time is printed also on failure: the failure value precedes
// the error line.  As JSON ({"last": T}, {"first": T}) nothing is printed
// on failure, so that no reader takes -1 for a time.
template <time_op op, const char *key>
void with_time_line(int argc, char **argv) {
    output_format format = output_format::text;
    if (!take_format_option(&argc, argv, false, &format)) return;
    const time_t t = op(argc, argv);
    if (format == output_format::text) {
        std::printf("%ld\n", static_cast<long>(t));
    } else if (!zyl_test_error()) {
        std::printf("{\"%s\": %lld}\n", key, static_cast<long long>(t));
    }
}

constexpr char last_key[] = "last";
constexpr char first_key[] = "first";

template <version_op op>
void with_version_line(int, char **) {
    print_version_line(stdout, op());
}

struct command {
    const char *word;
    void (*run)(int argc, char **argv);  // the operation and its output formatter
};

// Matched exactly, first match wins.
const command command_table[] = {
    {"create", without_output<zyl_create>},
    {"dump", without_output<zyl_dump>},
    {"info", with_info_list<zyl_info>},
    {"updatev", with_info_list<zyl_update_v>},
    {"--version", with_version_line<zyl_version>},
    {"version", with_version_line<zyl_version>},
    {"v", with_version_line<zyl_version>},
    {"-v", with_version_line<zyl_version>},
    {"-version", with_version_line<zyl_version>},
    {"restore", without_output<zyl_restore>},
    {"resize", without_output<zyl_resize>},
    {"last", with_time_line<zyl_last, last_key>},
    {"lastupdate", without_output<zyl_lastupdate>},
    {"first", with_time_line<zyl_first, first_key>},
    {"update", without_output<zyl_update>},
    {"fetch", with_fetch_table<zyl_fetch>},
    {"xport", with_export_document<zyl_xport>},
    {"graph", with_graph_output<zyl_graph>},
    {"graphv", with_info_list<zyl_graph_v>},
    {"tune", without_output<zyl_tune>},
    {"flushcached", without_output<zyl_flushcached>},
    {"stats", run_stats},
};

// ---------------------------------------------------------------------------
// Remote-only commands.  Their messages go to standard output, where the
// driving process reads them; each returns 0 on success.

int remote_quit(int argc, char **) {
    if (argc > 2) {
        std::printf("ERROR: invalid parameter count for quit\n");
        return 1;
    }
    std::fflush(stdout);
    std::exit(0);
}

int remote_cd(int argc, char **argv) {
    if (argc != 3) {
        std::printf("ERROR: invalid parameter count for cd\n");
        return 1;
    }
    if (chdir(argv[2]) != 0) {
        std::printf("ERROR: chdir %s %s\n", argv[2], zyl_strerror(errno));
        return 1;
    }
    return 0;
}

int remote_pwd(int argc, char **) {
    if (argc > 2) {
        std::printf("ERROR: invalid parameter count for pwd\n");
        return 1;
    }
    char cwd[1024];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
        std::printf("ERROR: getcwd %s\n", zyl_strerror(errno));
        return 1;
    }
    std::printf("%s\n", cwd);
    return 0;
}

int remote_mkdir(int argc, char **argv) {
    if (argc != 3) {
        std::printf("ERROR: invalid parameter count for mkdir\n");
        return 1;
    }
    if (mkdir(argv[2], 0777) != 0) {
        std::printf("ERROR: mkdir %s: %s\n", argv[2], zyl_strerror(errno));
        return 1;
    }
    return 0;
}

bool is_database_name(const char *name) {
    const size_t len = std::strlen(name);
    if (len <= 4) return false;
    const char *suffix = name + len - 4;
    return std::strcmp(suffix, ".zyl") == 0 || std::strcmp(suffix, ".ZYL") == 0;
}

int remote_ls(int argc, char **) {
    if (argc > 2) {
        std::printf("ERROR: invalid parameter count for ls\n");
        return 1;
    }
    DIR *dir = opendir(".");
    if (dir == nullptr) {
        const int error = errno;
        std::printf("ERROR: opendir .: %s\n", zyl_strerror(error));
        return error;
    }
    while (const dirent *entry = readdir(dir)) {
        // stat, not lstat: a link is listed as what it points to.
        struct stat st;
        if (stat(entry->d_name, &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            std::printf("d %s\n", entry->d_name);
        } else if (S_ISREG(st.st_mode) && is_database_name(entry->d_name)) {
            std::printf("- %s\n", entry->d_name);
        }
    }
    closedir(dir);
    return 0;
}

struct remote_command {
    const char *word;
    int (*run)(int argc, char **argv);  // gets the whole line's words
};

const remote_command remote_table[] = {
    {"quit", remote_quit},   {"cd", remote_cd}, {"pwd", remote_pwd},
    {"mkdir", remote_mkdir}, {"ls", remote_ls},
};

bool is_help_word(const char *word) {
    for (const char *help : {"help", "--help", "-help", "-?", "-h"}) {
        if (std::strcmp(word, help) == 0) return true;
    }
    return false;
}

// "COMMAND --help", and "COMMAND -h" where -h is not an option of the
// command's own (graph's height, tune's heartbeat).
bool asks_command_help(const char *command, const char *word) {
    if (std::strcmp(word, "--help") == 0) return true;
    if (std::strcmp(word, "-h") != 0) return false;
    for (const char *own : {"graph", "graphv", "tune"}) {
        if (std::strcmp(command, own) == 0) return false;
    }
    return true;
}

// Runs the command in argv[1] (argv[0] is the program name); the library's
// error line goes to out.  0 on success, else 1 (or the error number of a
// failing directory listing).
int HandleInputLine(int argc, char **argv, FILE *out) {
    if (RemoteMode && argc > 1) {
        for (const remote_command &rc : remote_table) {
            if (std::strcmp(argv[1], rc.word) == 0) return rc.run(argc, argv);
        }
    }
    if (argc < 3 || is_help_word(argv[1])) {
        PrintUsage("");
        return 0;
    }
    if (argc == 3 && asks_command_help(argv[1], argv[2])) {
        PrintUsage(argv[1], true);
        return 0;
    }

    zyl_clear_error();
    const command *found = nullptr;
    for (const command &c : command_table) {
        if (std::strcmp(argv[1], c.word) == 0) {
            found = &c;
            break;
        }
    }
    if (found != nullptr) {
        found->run(argc - 1, argv + 1);
    } else {
        zyl_set_error("unknown function '%s'", argv[1]);
    }

    if (zyl_test_error()) {
        std::fprintf(out, "ERROR: %s\n", zyl_get_error());
        zyl_clear_error();
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Remote mode: line reading and splitting.

constexpr size_t line_chunk = 10000;

// One whole line (newline kept) in a malloc'ed buffer, or NULL at end of
// input.  Out of memory ends the program.
char *fgetslong(char **line, FILE *stream) {
    *line = nullptr;
    if (std::feof(stream)) return nullptr;
    size_t size = line_chunk;
    char *buffer = static_cast<char *>(std::malloc(size));
    if (buffer == nullptr) {
        std::perror("fgetslong: malloc");
        std::exit(1);
    }
    buffer[0] = '\0';
    size_t used = 0;
    while (std::fgets(buffer + used, static_cast<int>(line_chunk), stream) != nullptr) {
        used += std::strlen(buffer + used);
        if (used > 0 && buffer[used - 1] == '\n') return *line = buffer;
        // Keep room for the next whole chunk behind the text read so far.
        size = used + line_chunk;
        char *grown = static_cast<char *>(std::realloc(buffer, size));
        if (grown == nullptr) {
            std::perror("fgetslong: realloc");
            std::exit(1);
        }
        buffer = grown;
    }
    if (buffer[0] != '\0') return *line = buffer;
    std::free(buffer);
    return nullptr;
}

// Words of a line: runs of characters other than the space after leading
// spaces.  Never less than the arguments CreateArgs makes from the line,
// since each argument starts a run.
int CountArgs(const char *line) {
    int count = 0;
    const char *p = line;
    while (*p == ' ') ++p;
    while (*p != '\0') {
        ++count;
        while (*p != '\0' && *p != ' ') ++p;
        while (*p == ' ') ++p;
    }
    return count;
}

bool is_blank_or_control(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u >= 1 && u <= 32;
}

// Splits line in place into argv[1]...; argv[0] = progname.  Quotes (" or ')
// group text and are dropped; there is no escape character.  Returns the
// count including argv[0], or -1 when a quote is left open.
int CreateArgs(char *progname, char *line, char **argv) {
    size_t len = std::strlen(line);
    while (len > 0 && is_blank_or_control(line[len - 1])) line[--len] = '\0';
    char *get = line;
    while (is_blank_or_control(*get)) ++get;

    argv[0] = progname;
    int argc = 1;
    char *put = get;
    char quote = 0;
    bool in_arg = false;
    for (; *get != '\0'; ++get) {
        const char c = *get;
        if (c == ' ') {
            if (quote) {
                *put++ = c;
            } else if (in_arg) {
                *put++ = '\0';
                in_arg = false;
            }
        } else if (c == '"' || c == '\'') {
            if (quote == c) {
                quote = 0;
            } else if (quote) {
                *put++ = c;
            } else {
                quote = c;
                if (!in_arg) {
                    argv[argc++] = put;
                    in_arg = true;
                }
            }
        } else {
            if (!in_arg) {
                argv[argc++] = put;
                in_arg = true;
            }
            *put++ = c;
        }
    }
    *put = '\0';
    return quote ? -1 : argc;
}

// "%1.2f" with "." as the decimal point whatever the process locale.
std::array<char, 32> fixed2(double v) {
    std::array<char, 32> buf{};
    auto r = std::to_chars(buf.data(), buf.data() + buf.size() - 1, v, std::chars_format::fixed, 2);
    *r.ptr = '\0';
    return buf;
}

double seconds(const timeval &tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

double seconds(const timespec &ts) { return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9; }

[[noreturn]] void run_remote_mode(int argc, char **argv) {
    // Elapsed time comes from the monotonic clock so that setting the system
    // clock back cannot make the reported total shrink.
    timespec started;
    clock_gettime(CLOCK_MONOTONIC, &started);
    RemoteMode = 1;

    const char *workdir = nullptr;
    if (argc == 3 && argv[2][0] != '\0') {
        if (getuid() == 0) {
            // The catalogue is loaded on first use; do it while its
            // directory is still reachable.
            (void)_(banner_text);
            if (chroot(argv[2]) != 0) {
                const int error = errno;
                std::fprintf(stderr, "ERROR: chroot %s: %s\n", argv[2], zyl_strerror(error));
                std::exit(error);
            }
            workdir = "/";
        } else {
            workdir = argv[2];
        }
    }
    if (workdir != nullptr && chdir(workdir) != 0) {
        const int error = errno;
        std::fprintf(stderr, "ERROR: chdir %s %s\n", workdir, zyl_strerror(error));
        std::exit(error);
    }

    char *line = nullptr;
    while (fgetslong(&line, stdin) != nullptr) {
        const int words = CountArgs(line);
        if (words == 0) {
            std::free(line);
            std::printf("ERROR: not enough arguments\n");
            std::fflush(stdout);
            continue;
        }
        // One slot for the program name, one for a terminating null that
        // option parsers may look for.
        char **args =
            static_cast<char **>(std::calloc(static_cast<size_t>(words) + 2, sizeof *args));
        if (args == nullptr) {
            std::perror("malloc");
            std::exit(1);
        }
        const int count = CreateArgs(argv[0], line, args);
        if (count < 0) {
            std::printf("ERROR: creating arguments\n");
        } else if (HandleInputLine(count, args, stdout) == 0) {
            rusage usage;
            getrusage(RUSAGE_SELF, &usage);
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            // Peers parse this line: its decimal point is "." in every locale.
            std::printf("OK u:%s s:%s r:%s\n", fixed2(seconds(usage.ru_utime)).data(),
                        fixed2(seconds(usage.ru_stime)).data(),
                        fixed2(seconds(now) - seconds(started)).data());
        }
        std::fflush(stdout);
        std::free(args);
        std::free(line);
    }
    std::exit(0);
}

int main(int argc, char **argv) {
    std::setlocale(LC_ALL, "");
    catalogue_bound = false;

    if (argc == 1) {
        PrintUsage("");
        return 0;
    }
    if ((argc == 2 || argc == 3) && std::strcmp(argv[1], "-") == 0) run_remote_mode(argc, argv);
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        print_version_line(stdout, zyl_version());
        return 0;
    }
    if (argc == 2) {
        PrintUsage(argv[1]);
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "help") == 0) {
        PrintUsage(argv[2], true);
        return 0;
    }
    int status = HandleInputLine(argc, argv, stderr);
    // Output lost to a full disk or closed pipe must not pass as success.
    if (std::fflush(stdout) != 0 && status == 0) {
        std::fprintf(stderr, "ERROR: writing standard output: %s\n", zyl_strerror(errno));
        status = 1;
    }
    return status;
}

}  // namespace zyl::tool
