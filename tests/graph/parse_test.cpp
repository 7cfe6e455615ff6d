// The graph command parser: options in their short and long forms with the
// fields they fill, every definition and element into the model, the theme
// defaults, option state reset between calls, and each refused input with
// its exact message.  Parsing reads no database, so the DEFs name files
// that need not exist.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "graph/model.h"
#include "zyl.h"

namespace {

using zyl::graph::calendar_unit;
using zyl::graph::color_tag;
using zyl::graph::element_kind;
using zyl::graph::font_tag;
using zyl::graph::graph_spec;
using zyl::graph::text_align;
using zyl::graph::vdef_fn;

// Holds the outcome of one parser call. The spec is allocated by its initializer, so it exists
// even when the parse fails, and it lives on the heap, so its address stays the same when a parsed
// value is moved out of parse().
struct parsed {
    bool ok = false;
    std::string error;
    std::unique_ptr<graph_spec> spec = std::make_unique<graph_spec>();
};

// Runs the parser the way a main() would, with a C-style argument vector. The arguments come in by
// value because the function prepends to them and hands out writable pointers into them, which
// must not touch the strings of the case tables.
parsed parse(std::vector<std::string> args) {
    // Element 0 is the command name, which getopt-style parsers skip. It has to go in before any
    // pointer is taken: inserting moves the strings, and the characters of a short string may move
    // with it.
    args.insert(args.begin(), "graph");
    std::vector<char *> argv;
    // The loop variable must be a reference. A copy would die at the end of each round and leave a
    // dangling pointer in argv. data() gives writable, null-terminated text.
    for (auto &a : args) argv.push_back(a.data());
    // The closing null follows the C convention argv[argc] == nullptr. It is not counted: argc
    // below is taken from args.size(), not argv.size().
    argv.push_back(nullptr);
    parsed p;
    // Drops a message left by an earlier test, so that an empty error after a success says
    // something about this call.
    zyl_clear_error();
    p.ok = zyl::graph::parse_graph(static_cast<int>(args.size()), argv.data(), p.spec.get());
    // Stored in a std::string of its own before the next clear, so the result does not depend on
    // the library's error state afterwards.
    p.error = zyl_get_error();
    zyl_clear_error();
    return p;
}

// In these definitions the first name is the vname and the later x is the data source in the file.
// Both strings must stay above the tables: initialization within one source file runs from top to
// bottom, and the tables copy them.
const std::string def_x = "DEF:x=db.zyl:x:AVERAGE";
const std::string def_y = "DEF:y=db.zyl:x:MAX";

// Compares the four components on a scale of 0 to 1. EXPECT_DOUBLE_EQ allows for the last bits of
// rounding, as values such as 0x80 / 255.0 have no exact binary form. The expectations are not
// fatal, so one run reports every wrong component.
void expect_color(const zyl_rgba_t &c, double r, double g, double b, double a) {
    EXPECT_DOUBLE_EQ(c.r, r);
    EXPECT_DOUBLE_EQ(c.g, g);
    EXPECT_DOUBLE_EQ(c.b, b);
    EXPECT_DOUBLE_EQ(c.a, a);
}

// Uses the enum value directly as the array index, so the order of color_tag and of the colors
// array must agree. The reference points into the spec and is valid only as long as the spec is.
const zyl_rgba_t &color(const graph_spec &s, color_tag t) {
    return s.opt.colors[static_cast<int>(t)];
}
// The same indexing for fonts: font_tag values double as positions in the fonts array.
const zyl::graph::font_spec &font(const graph_spec &s, font_tag t) {
    return s.opt.fonts[static_cast<int>(t)];
}

// One command line that must parse, with the check of the model it produces. The name becomes part
// of the test's name, so it must be unique in the table and hold only letters, digits and
// underscores.
struct good_case {
    const char *name;
    // Without the command name, which parse() puts in front.
    std::vector<std::string> args;
    // Called only after a successful parse. It returns void because the ASSERT macros need that. A
    // failed ASSERT leaves just the lambda, which is enough here as nothing follows the call in
    // the test body.
    std::function<void(const graph_spec &)> check;
};
// googletest finds this by argument-dependent lookup when it prints a parameter. Without it the
// struct would be shown as raw bytes.
void PrintTo(const good_case &c, std::ostream *os) { *os << c.name; }

// Each row is a name, the arguments and a check. The checks rely on indexes: series, vdefs and
// elements are numbered from 0 in the order in which the command line gives them.
const good_case good_cases[] = {
    {"defaults",
     {"out.png", def_x},
     [](const graph_spec &s) {
         EXPECT_EQ(s.opt.file, "out.png");
         EXPECT_EQ(s.opt.width, 400);
         EXPECT_EQ(s.opt.height, 100);
         EXPECT_EQ(s.opt.format, ZYL_IMAGE_PNG);
         EXPECT_FALSE(s.opt.x_grid.given);
         // The time texts are kept beside the resolved times. The default start is written
         // relative to the end, so moving the end alone moves the whole range.
         EXPECT_EQ(s.opt.start_text, "end-1d");
         EXPECT_EQ(s.opt.end_text, "now");
         // A day of local time: 23 to 25 hours where the clocks change.
         EXPECT_GE(s.opt.end - s.opt.start, 23 * 3600);
         EXPECT_LE(s.opt.end - s.opt.start, 25 * 3600);
         // A DEF adds a series but draws nothing, so there is one series and no element. The
         // parser accepts this: a definition alone is enough to get past the "nothing to draw"
         // refusal.
         EXPECT_EQ(s.series.size(), 1u);
         EXPECT_TRUE(s.elements.empty());
         // The count enumerator serves as the loop bound, so a colour added before it is covered
         // here without a change. Alpha above 0 means that no theme colour is invisible by
         // default.
         for (int i = 0; i < static_cast<int>(color_tag::count); ++i)
             EXPECT_GT(s.opt.colors[i].a, 0) << i;
         expect_color(color(s, color_tag::canvas), 1, 1, 1, 1);
         // The same pattern for fonts. The index is streamed into the message because the line
         // number alone would not tell which tag failed.
         for (int i = 0; i < static_cast<int>(font_tag::count); ++i) {
             EXPECT_EQ(s.opt.fonts[i].family, "DejaVu Sans") << i;
             EXPECT_GT(s.opt.fonts[i].size, 6) << i;
         }
         EXPECT_GT(font(s, font_tag::title).size, font(s, font_tag::legend).size);
     }},
    {"short_options",
     {"-s",      "1700000000", "-e",  "1700086400", "-w",
      "800",     "-h",         "300", "-j",         "-t",
      "T",       "-v",         "V",   "-W",         "M",
      "-u",      "100",        "-l",  "-5.5",       "-r",
      "-A",      "-M",         "-o",  "-X",         "3",
      "-L",      "7",          "-Y",  "-g",         "-F",
      "-z",      "-S",         "600", "-m",         "2",
      "-G",      "mono",       "-R",  "light",      "-B",
      "10",      "-P",         "-N",  "-T",         "20",
      "-E",      "-a",         "svg", "-f",         "<img src='%s' w=%lu h=%lu>",
      "out.svg", def_x},
     [](const graph_spec &s) {
         const auto &o = s.opt;
         EXPECT_EQ(o.start, 1700000000);
         EXPECT_EQ(o.end, 1700086400);
         EXPECT_EQ(o.width, 800);
         EXPECT_EQ(o.height, 300);
         EXPECT_TRUE(o.only_graph);
         EXPECT_EQ(o.title, "T");
         EXPECT_EQ(o.vertical_label, "V");
         EXPECT_EQ(o.watermark, "M");
         // Exact comparison is fine for these limits, since 100 and -5.5 can be represented
         // exactly in binary.
         EXPECT_EQ(o.upper_limit, 100);
         // The argument "-5.5" starts with a dash but follows an option that takes a value, so it
         // must be read as that value and not as further short options.
         EXPECT_EQ(o.lower_limit, -5.5);
         EXPECT_TRUE(o.rigid && o.alt_autoscale && o.alt_autoscale_max && o.logarithmic);
         EXPECT_EQ(o.units_exponent, 3);
         EXPECT_EQ(o.units_length, 7);
         EXPECT_TRUE(o.alt_y_grid && o.no_legend && o.force_rules_legend && o.lazy);
         EXPECT_EQ(o.step, 600u);
         EXPECT_EQ(o.zoom, 2);
         EXPECT_TRUE(o.mono_graph);
         EXPECT_EQ(o.font_render, ZYL_FONT_LIGHT);
         EXPECT_EQ(o.font_smoothing_threshold, 10);
         EXPECT_TRUE(o.pango_markup && o.no_gridfit && o.slope_mode);
         EXPECT_EQ(o.tab_width, 20);
         EXPECT_EQ(o.format, ZYL_IMAGE_SVG);
         EXPECT_TRUE(o.imginfo_given);
         // The template is stored as given, with its conversions not yet filled in. Parsing only
         // checks that they are permitted ones.
         EXPECT_EQ(o.imginfo, "<img src='%s' w=%lu h=%lu>");
         EXPECT_EQ(o.file, "out.svg");
     }},
    {"long_options",
     {"--start",
      "1700000000",
      "--end",
      "start+2h",
      "--width",
      "640",
      "--height",
      "200",
      "--full-size-mode",
      "--only-graph",
      "--title",
      "T",
      "--vertical-label",
      "V",
      "--watermark",
      "M",
      "--upper-limit",
      "1e3",
      "--lower-limit",
      "0",
      "--rigid",
      "--alt-autoscale",
      "--alt-autoscale-max",
      "--logarithmic",
      "--units-exponent",
      "-6",
      "--units-length",
      "5",
      "--alt-y-grid",
      "--right-axis",
      "2:-10",
      "--right-axis-label",
      "R",
      "--right-axis-format",
      "%.1lf%s",
      "--no-legend",
      "--force-rules-legend",
      "--lazy",
      "--step",
      "60",
      "--zoom",
      "1.5",
      "--graph-render-mode",
      "normal",
      "--font-render-mode",
      "mono",
      "--font-smoothing-threshold",
      "0",
      "--pango-markup",
      "--no-gridfit",
      "--tabwidth",
      "30",
      "--slope-mode",
      "--border",
      "0",
      "--imgformat",
      "PDF",
      "--imginfo",
      "%s",
      "--daemon",
      "unix:/tmp/d.sock",
      "-",
      def_x},
     [](const graph_spec &s) {
         const auto &o = s.opt;
         // The end is given as "start+2h", so it is resolved from the start: 2 * 3600 = 7200
         // seconds later. The default has the opposite dependency, with the start hanging on the
         // end.
         EXPECT_EQ(o.end - o.start, 7200);
         EXPECT_EQ(o.width, 640);
         EXPECT_EQ(o.height, 200);
         EXPECT_TRUE(o.full_size_mode && o.only_graph);
         // Exponent notation is accepted for limits: "1e3" is 1000.
         EXPECT_EQ(o.upper_limit, 1000);
         EXPECT_EQ(o.lower_limit, 0);
         EXPECT_EQ(o.units_exponent, -6);
         EXPECT_EQ(o.units_length, 5);
         // Giving "2:-10" both switches the right axis on and splits at the colon into scale 2 and
         // shift -10.
         EXPECT_TRUE(o.right_axis);
         EXPECT_EQ(o.right_scale, 2);
         EXPECT_EQ(o.right_shift, -10);
         EXPECT_EQ(o.right_axis_label, "R");
         EXPECT_EQ(o.right_axis_format, "%.1lf%s");
         EXPECT_EQ(o.step, 60u);
         EXPECT_EQ(o.zoom, 1.5);
         EXPECT_FALSE(o.mono_graph);
         EXPECT_EQ(o.font_render, ZYL_FONT_MONO);
         EXPECT_EQ(o.tab_width, 30);
         EXPECT_EQ(o.border, 0);
         // Format names are accepted in either case: "PDF" in capitals here, "svg" in small
         // letters in the short options.
         EXPECT_EQ(o.format, ZYL_IMAGE_PDF);
         EXPECT_EQ(o.daemon, "unix:/tmp/d.sock");
         // A lone dash is a file name, not an option, and must come through unchanged.
         EXPECT_EQ(o.file, "-");
     }},
    {"colors_and_fonts",
     {"-c", "BACK#102030", "--color", "CANVAS#ffffff80", "-c", "ARROW#ABCDEF", "-n",
      "DEFAULT:12:DejaVu Serif", "--font", "TITLE:20", "-n", "LEGEND:0:DejaVu Sans Mono:bold",
      "out.png", def_x},
     [](const graph_spec &s) {
         // Each pair of hex digits is one byte divided by 255, so 0x10 gives 16 / 255, about
         // 0.063. With six digits there is no alpha pair and alpha becomes 1.
         expect_color(color(s, color_tag::back), 0x10 / 255.0, 0x20 / 255.0, 0x30 / 255.0, 1);
         // The fourth pair is alpha: 0x80 is 128, and 128 / 255 is about 0.502.
         expect_color(color(s, color_tag::canvas), 1, 1, 1, 0x80 / 255.0);
         expect_color(color(s, color_tag::arrow), 0xab / 255.0, 0xcd / 255.0, 0xef / 255.0, 1);
         EXPECT_EQ(font(s, font_tag::default_font).size, 12);
         EXPECT_EQ(font(s, font_tag::default_font).family, "DejaVu Serif");
         EXPECT_EQ(font(s, font_tag::title).size, 20);
         // "TITLE:20" names no family, so the title takes the one given for DEFAULT instead of the
         // built-in family.
         EXPECT_EQ(font(s, font_tag::title).family, "DejaVu Serif");
         // Not given: the DEFAULT size scaled by the tag's ratio, its family.
         EXPECT_EQ(font(s, font_tag::legend).size, 12);
         // LEGEND was given size 0, which leaves the size to DEFAULT (12 above) while the family
         // is still replaced. Only the first two colons separate fields, so ":bold" stays part of
         // the family text.
         EXPECT_EQ(font(s, font_tag::legend).family, "DejaVu Sans Mono:bold");
         // AXIS was not mentioned at all, so its size follows DEFAULT: 12 * 16 / 14, about 13.71.
         EXPECT_DOUBLE_EQ(font(s, font_tag::axis).size, 12.0 * 16 / 14);
         EXPECT_EQ(font(s, font_tag::watermark).family, "DejaVu Serif");
     }},
    {"grids",
     {"-x", "MINUTE:10:HOUR:1:HOUR:2:0:%H:%M", "-y", "0.5:4", "out.png", def_x},
     [](const graph_spec &s) {
         const auto &x = s.opt.x_grid;
         EXPECT_TRUE(x.given);
         EXPECT_FALSE(x.none);
         // The argument is read as three pairs of unit and count (grid, major grid, label), then
         // the precision and the format. The seconds fields are count times unit length: 10
         // minutes are 600, 1 hour is 3600, 2 hours are 7200.
         EXPECT_EQ(x.grid_unit, calendar_unit::minute);
         EXPECT_EQ(x.grid_count, 10);
         EXPECT_EQ(x.grid_seconds, 600);
         EXPECT_EQ(x.major_unit, calendar_unit::hour);
         EXPECT_EQ(x.major_seconds, 3600);
         EXPECT_EQ(x.label_count, 2);
         EXPECT_EQ(x.label_seconds, 7200);
         EXPECT_EQ(x.label_precision, 0);
         // The format is the last field and takes the rest of the text, so its own colon needs no
         // escape.
         EXPECT_EQ(x.label_format, "%H:%M");
         EXPECT_TRUE(s.opt.y_grid.given);
         EXPECT_EQ(s.opt.y_grid.step, 0.5);
         EXPECT_EQ(s.opt.y_grid.label_factor, 4);
     }},
    {"no_grids",
     {"--x-grid", "none", "--y-grid", "none", "out.png", def_x},
     [](const graph_spec &s) {
         // "none" counts as given. The two flags together tell a grid that was switched off from
         // one that was never mentioned, where given stays false.
         EXPECT_TRUE(s.opt.x_grid.given && s.opt.x_grid.none);
         EXPECT_TRUE(s.opt.y_grid.given && s.opt.y_grid.none);
     }},
    {"options_after_the_elements",
     {"out.png", def_x, "--width", "123", "LINE1:x#ff0000"},
     [](const graph_spec &s) {
         // An option is recognized even between elements: "--width" and "123" are taken out of the
         // list, and the DEF and LINE1 around them are still read as definition and element.
         EXPECT_EQ(s.opt.width, 123);
         EXPECT_EQ(s.elements.size(), 1u);
     }},
    {"lines_and_areas",
     {"out.png", def_x, def_y, "CDEF:z=x,y,+", "LINE2.5:x#ff000080:Inbound\\: bytes\\l",
      "AREA:y#00ff00::STACK", "LINE:z", "LINE1:x#0000ff:dashed:dashes=4,2,1:dash-offset=3",
      "LINE3:y#000000:d:dashes", "STACK:z#123456:more"},
     [](const graph_spec &s) {
         // Fatal, because the lines below index up to 5 and would read past the end of a shorter
         // list. The DEFs and the CDEF are not elements and do not count.
         ASSERT_EQ(s.elements.size(), 6u);
         const auto &l = s.elements[0];
         EXPECT_EQ(l.kind, element_kind::line);
         // An index into the series in order of definition: x is 0, y is 1 and the CDEF z is 2.
         EXPECT_EQ(l.series, 0);
         EXPECT_EQ(l.line_width, 2.5);
         EXPECT_TRUE(l.has_color);
         expect_color(l.color, 1, 0, 0, 0x80 / 255.0);
         // Two kinds of backslash are treated differently. The escaped colon becomes a plain
         // colon, while the \l marker stays in the legend text.
         EXPECT_EQ(l.legend, "Inbound: bytes\\l");
         EXPECT_FALSE(l.stack);
         const auto &a = s.elements[1];
         EXPECT_EQ(a.kind, element_kind::area);
         EXPECT_EQ(a.series, 1);
         // In "AREA:y#00ff00::STACK" the empty field holds the place of the legend. With a single
         // colon STACK would stand in the legend's position.
         EXPECT_TRUE(a.stack);
         EXPECT_EQ(a.legend, "");
         const auto &bare = s.elements[2];
         EXPECT_EQ(bare.series, 2);
         // "LINE:z" has neither colour nor width. The missing colour is recorded in a flag, so it
         // can be told from an explicit one, and the width falls back to 1.
         EXPECT_FALSE(bare.has_color);
         EXPECT_EQ(bare.line_width, 1);
         // The first field after the colour is the legend, here "dashed". The named fields come
         // after it and fill the list in the order written.
         EXPECT_EQ(s.elements[3].dashes, (std::vector<double>{4, 2, 1}));
         EXPECT_EQ(s.elements[3].dash_offset, 3);
         // "dashes" without a list stands for 5 on, 5 off.
         EXPECT_EQ(s.elements[4].dashes, (std::vector<double>{5, 5}));
         const auto &st = s.elements[5];
         EXPECT_EQ(st.kind, element_kind::line);
         // STACK has no width of its own. It takes both kind and width from the element it stacks
         // on, here LINE3.
         EXPECT_EQ(st.line_width, 3);
         EXPECT_TRUE(st.stack);
         EXPECT_EQ(st.legend, "more");
     }},
    {"stack_takes_the_kind_of_the_element_below",
     {"out.png", def_x, def_y, "AREA:x#ff0000", "COMMENT:between", "STACK:y#00ff00"},
     [](const graph_spec &s) {
         ASSERT_EQ(s.elements.size(), 3u);
         // The COMMENT in between has no shape to take over, so the search goes back past it to
         // the AREA.
         EXPECT_EQ(s.elements[2].kind, element_kind::area);
         EXPECT_TRUE(s.elements[2].stack);
         EXPECT_EQ(s.elements[2].series, 1);
     }},
    {"vdefs_and_prints",
     {"out.png", def_x, "VDEF:mx=x,MAXIMUM", "VDEF:p=x,95,PERCENT", "VDEF:pn=x,5.5,PERCENTNAN",
      "VDEF:s=x,LSLSLOPE", "PRINT:mx:max %6.2lf %s", "GPRINT:mx:at %H\\:%M:strftime",
      "GPRINT:x:AVERAGE:avg %lf", "PRINT:x:MIN:%le", "GPRINT:x:MAX:%lg\\j",
      "PRINT:x:LAST:%5.1lf%%"},
     [](const graph_spec &s) {
         // Four VDEFs are written out, and the four prints that name a DEF and a CF add one each,
         // which makes 8. The added ones come last here because those prints follow the written
         // VDEFs.
         ASSERT_EQ(s.vdefs.size(), 8u);
         EXPECT_EQ(s.vdefs[0].vname, "mx");
         EXPECT_EQ(s.vdefs[0].fn, vdef_fn::maximum);
         EXPECT_EQ(s.vdefs[0].series, 0);
         EXPECT_EQ(s.vdefs[1].fn, vdef_fn::percent);
         // The number stands before the function name, as in "x,95,PERCENT". The other functions
         // take none.
         EXPECT_EQ(s.vdefs[1].param, 95);
         EXPECT_EQ(s.vdefs[2].fn, vdef_fn::percentnan);
         EXPECT_EQ(s.vdefs[2].param, 5.5);
         EXPECT_EQ(s.vdefs[3].fn, vdef_fn::lslslope);
         // The older forms add a VDEF of their CF each.
         EXPECT_EQ(s.vdefs[4].fn, vdef_fn::average);
         EXPECT_EQ(s.vdefs[5].fn, vdef_fn::minimum);
         EXPECT_EQ(s.vdefs[6].fn, vdef_fn::maximum);
         EXPECT_EQ(s.vdefs[7].fn, vdef_fn::last);
         ASSERT_EQ(s.elements.size(), 6u);
         EXPECT_EQ(s.elements[0].kind, element_kind::print);
         // An index into vdefs, not into series: mx is the first VDEF, although x stands before it
         // among the series.
         EXPECT_EQ(s.elements[0].vdef, 0);
         EXPECT_EQ(s.elements[0].format, "max %6.2lf %s");
         EXPECT_EQ(s.elements[1].kind, element_kind::gprint);
         EXPECT_TRUE(s.elements[1].strftime_format);
         // The colon inside the time format had to be escaped, since a plain one would end the
         // field before ":strftime" is reached. The stored format has the escape removed.
         EXPECT_EQ(s.elements[1].format, "at %H:%M");
         // Refers to the VDEF added for this very print: indexes 0 to 3 are the written ones, so
         // the first added one is 4.
         EXPECT_EQ(s.elements[2].vdef, 4);
         EXPECT_EQ(s.elements[2].format, "avg %lf");
         EXPECT_EQ(s.elements[4].format, "%lg\\j");
         // The doubled percent sign in this format is literal text and does not count as a second
         // value conversion.
         EXPECT_EQ(s.elements[5].vdef, 7);
     }},
    {"rules_ticks_comments",
     {"out.png", def_x, "VDEF:mx=x,MAXIMUM", "VDEF:a=x,AVERAGE", "HRULE:42.5#ff0000:limit",
      "HRULE:a#00ff00", "VRULE:1700003600#0000ff:then:dashes=2,2", "VRULE:mx#000000",
      "TICK:x#ff000040", "TICK:x#ff0000:0.5:ticks", "COMMENT:a\\: b: c\\c"},
     [](const graph_spec &s) {
         ASSERT_EQ(s.elements.size(), 7u);
         EXPECT_EQ(s.elements[0].kind, element_kind::hrule);
         EXPECT_EQ(s.elements[0].value, 42.5);
         // -1 says that the rule has a fixed value. A rule tied to a VDEF holds that VDEF's index
         // instead, and index 0 is a valid one, so 0 could not mark "none".
         EXPECT_EQ(s.elements[0].vdef, -1);
         EXPECT_EQ(s.elements[0].legend, "limit");
         EXPECT_EQ(s.elements[1].vdef, 1);
         EXPECT_EQ(s.elements[2].kind, element_kind::vrule);
         EXPECT_EQ(s.elements[2].value, 1700003600);
         EXPECT_EQ(s.elements[2].dashes, (std::vector<double>{2, 2}));
         EXPECT_EQ(s.elements[3].vdef, 0);
         EXPECT_EQ(s.elements[4].kind, element_kind::tick);
         // The fraction left out falls back to 0.1. The next TICK gives 0.5 in the field before
         // the legend.
         EXPECT_EQ(s.elements[4].value, 0.1);
         EXPECT_EQ(s.elements[5].value, 0.5);
         EXPECT_EQ(s.elements[5].legend, "ticks");
         EXPECT_EQ(s.elements[6].kind, element_kind::comment);
         // A comment takes everything after its keyword as text. A plain colon does not end it, an
         // escaped one loses its backslash, and the \c marker stays.
         EXPECT_EQ(s.elements[6].legend, "a: b: c\\c");
     }},
    // A VRULE at "now" or "end-1h" was refused: its time is one of the time
    // language, resolved against the chart's start and end.
    {"vrule_times",
     {"-s", "1700000000", "-e", "1700086400", "out.png", def_x, "VDEF:mx=x,MAXIMUM",
      "VRULE:end-1h#ff0000", "VRULE:start+30min#ff0000", "VRULE:1700003600#ff0000",
      "VRULE:mx#ff0000", "VRULE:20231115#ff0000", "VRULE:now#ff0000"},
     [](const graph_spec &s) {
         ASSERT_EQ(s.elements.size(), 6u);
         // The time words refer to the range given by -s and -e, so this is 1700082800, and
         // "start+30min" below is 1700001800.
         EXPECT_EQ(s.elements[0].value, 1700086400 - 3600);
         EXPECT_EQ(s.elements[1].value, 1700000000 + 1800);
         EXPECT_EQ(s.elements[2].value, 1700003600);  // a number: seconds
         EXPECT_EQ(s.elements[3].vdef, 0);
         EXPECT_EQ(s.elements[4].value, 20231115);  // a whole number stays seconds
         // Read after the parse, so the time the parser resolved for "now" cannot be later than
         // this.
         const double now = static_cast<double>(time(nullptr));
         EXPECT_LE(s.elements[5].value, now);
         EXPECT_GT(s.elements[5].value, now - 600);  // a timeout guard, not a speed bound
     }},
    {"vrule_relative_to_a_relative_start",
     {"-s", "end-2h", "-e", "1700086400", "out.png", def_x, "VRULE:start+1h#ff0000"},
     [](const graph_spec &s) {
         ASSERT_EQ(s.elements.size(), 1u);
         // Two steps have to be resolved in order. The start is 1700086400 - 7200 = 1700079200,
         // and one hour after it is 1700082800, which is the end minus 3600.
         EXPECT_EQ(s.elements[0].value, 1700086400 - 3600);
     }},
    {"vdefs_take_their_place_among_the_series",
     {"out.png", def_x, "VDEF:a=x,AVERAGE", "CDEF:dev=x,a,-", "VDEF:d=dev,MAXIMUM", "LINE:dev"},
     [](const graph_spec &s) {
         // VDEFs occupy a place in the series list too, because a later CDEF may use them as
         // operands: x is 0, a is 1, dev is 2 and d is 3. is_value() tells a single value from a
         // real series.
         ASSERT_EQ(s.series.size(), 4u);
         EXPECT_TRUE(s.series.is_value(1));
         EXPECT_FALSE(s.series.is_value(2));
         // Two numberings meet here. d is the second VDEF, so it is vdefs[1], and it works on dev,
         // which is series 2 because a takes place 1.
         EXPECT_EQ(s.vdefs[1].series, 2);
         EXPECT_EQ(s.elements[0].series, 2);
     }},
    {"shift_and_textalign",
     {"out.png", def_x, def_y, "VDEF:l=x,LAST", "SHIFT:x:86400", "SHIFT:y:l", "COMMENT:one",
      "TEXTALIGN:center", "COMMENT:two", "TEXTALIGN:justified", "LINE:x"},
     [](const graph_spec &s) {
         // Two SHIFTs, two COMMENTs, two TEXTALIGNs and the LINE. TEXTALIGN is an element itself,
         // so its place among the others is kept.
         ASSERT_EQ(s.elements.size(), 7u);
         EXPECT_EQ(s.elements[0].kind, element_kind::shift);
         EXPECT_EQ(s.elements[0].series, 0);
         EXPECT_EQ(s.elements[0].value, 86400);
         EXPECT_EQ(s.elements[1].series, 1);
         EXPECT_EQ(s.elements[1].vdef, 0);
         // Left is the alignment until the first TEXTALIGN. Each element records the alignment in
         // force when it was read, so a later change does not alter earlier ones.
         EXPECT_EQ(s.elements[2].align, text_align::left);
         EXPECT_EQ(s.elements[3].kind, element_kind::textalign);
         EXPECT_EQ(s.elements[3].align, text_align::center);
         EXPECT_EQ(s.elements[4].align, text_align::center);
         // The setting carries over to whatever follows, drawn elements included, not only
         // comments.
         EXPECT_EQ(s.elements[6].align, text_align::justified);
     }},
    {"def_options",
     {"out.png", "DEF:x=my\\:db.zyl:x:AVERAGE:step=3600:reduce=MAX:start=end-2h", "LINE:x"},
     [](const graph_spec &s) {
         // The row shows that the escaped colon in the file name and the options after the CF are
         // accepted. An unescaped colon would end the file name at "my" and shift every later
         // field.
         EXPECT_EQ(s.series.size(), 1u);
         EXPECT_EQ(s.series.vname(0), "x");
     }},
};

class ParseGood : public ::testing::TestWithParam<good_case> {};

// Runs once for each row of good_cases.
TEST_P(ParseGood, FillsTheModel) {
    const good_case &c = GetParam();
    const parsed p = parse(c.args);
    // Fatal, so that the check never looks at a spec that a failed parse left partly filled. The
    // parser's message is printed to show why it was refused.
    ASSERT_TRUE(p.ok) << p.error;
    // A success must leave no message behind. parse() cleared the error beforehand, so any text
    // here comes from this call.
    EXPECT_EQ(p.error, "");
    c.check(*p.spec);
}

// The generator turns the row's name into the last part of the test name, so a single row can be
// picked with a filter, for example Table/ParseGood.FillsTheModel/grids.
INSTANTIATE_TEST_SUITE_P(Table, ParseGood, ::testing::ValuesIn(good_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// One command line that must be refused, with the message expected for it. The rules for name are
// those of good_case.
struct bad_case {
    const char *name;
    std::vector<std::string> args;
    // The full text, or its beginning followed by "..." where the rest is not compared.
    const char *message;
};
void PrintTo(const bad_case &c, std::ostream *os) { *os << c.name; }

// The rows also fix the order of the checks. Many option rows give an image name but no definition
// and still expect the option's own message, so a bad option must be reported before "nothing to
// draw". Messages about an element mostly begin with the whole argument in quotes, to show which
// one of a long command line is meant.
const bad_case bad_cases[] = {
    {"unknown_long_option",
     {"--widht", "10", "out.png"},
     "unknown option '--widht'. Usage: zyltool graph..."},
    {"unknown_short_option", {"-Q", "out.png"}, "unknown option '-Q'. Usage: zyltool graph..."},
    {"missing_argument",
     {"out.png", "-w"},
     "option '-w' requires an argument. Usage: zyltool graph..."},
    {"no_file", {"-w", "100"}, "missing the image file name. Usage: zyltool graph..."},
    {"width_zero",
     {"-w", "0", "out.png"},
     "--width must be a whole number of pixels from 1 to 10000, not '0'"},
    {"height_too_large",
     {"--height", "10001", "out.png"},
     "--height must be a whole number of pixels from 1 to 10000, not '10001'"},
    {"width_not_a_number",
     {"-w", "12px", "out.png"},
     "--width must be a whole number of pixels from 1 to 10000, not '12px'"},
    {"end_before_start",
     {"-s", "1700086400", "-e", "1700000000", "out.png"},
     "start (1700086400) should be less than end (1700000000)"},
    {"bad_start", {"-s", "yesterday+", "out.png"}, "start time: unparsable time: yesterday+"},
    {"nothing_to_draw",
     {"-w", "300", "out.png"},
     "nothing to draw: give DEF, CDEF, VDEF and the elements after the image name"},
    {"color_not_hex",
     {"-c", "BACK#12345g", "out.png"},
     "--color BACK: '#12345g' is not a colour: use #rrggbb or #rrggbbaa in hex digits"},
    {"color_short",
     {"-c", "BACK#fff", "out.png"},
     "--color BACK: '#fff' is not a colour: use #rrggbb or #rrggbbaa in hex digits"},
    {"color_tag",
     {"-c", "PAPER#ffffff", "out.png"},
     "--color: unknown colour tag 'PAPER' (BACK, CANVAS, SHADEA, SHADEB, GRID, MGRID, FONT, AXIS, "
     "FRAME, ARROW)"},
    {"font_tag",
     {"-n", "BODY:10", "out.png"},
     "--font: unknown font tag 'BODY' (DEFAULT, TITLE, AXIS, UNIT, LEGEND, WATERMARK)"},
    {"font_size",
     {"-n", "TITLE:big", "out.png"},
     "--font TITLE: size must be a number of points from 0 to 1000, not 'big'"},
    {"x_grid_fields",
     {"-x", "MINUTE:10:HOUR", "out.png"},
     "--x-grid: 'MINUTE:10:HOUR' is not GTM:GST:MTM:MST:LTM:LST:LPR:LFM or none"},
    {"x_grid_unit",
     {"-x", "MINUTES:10:HOUR:1:HOUR:1:0:%H", "out.png"},
     "--x-grid: GTM 'MINUTES' is not SECOND, MINUTE, HOUR, DAY, WEEK, MONTH or YEAR"},
    {"x_grid_count",
     {"-x", "MINUTE:0:HOUR:1:HOUR:1:0:%H", "out.png"},
     "--x-grid: GST must be a whole number of MINUTEs, at least 1, not '0'"},
    {"x_grid_format",
     {"-x", "MINUTE:1:HOUR:1:HOUR:1:0:%lf", "out.png"},
     "'--x-grid': format '%lf' may not hold '%l' (strftime conversions only)"},
    {"y_grid",
     {"-y", "0:2", "out.png"},
     "--y-grid: the grid step must be a number above 0, not '0'"},
    {"units_exponent",
     {"-X", "4", "out.png"},
     "--units-exponent must be a multiple of 3 from -18 to 18, not '4'"},
    {"right_axis",
     {"--right-axis", "0:1", "out.png"},
     "--right-axis must be scale:shift, two numbers with a scale other than 0, not '0:1'"},
    {"right_axis_format",
     {"--right-axis-format", "%d", "out.png"},
     "'--right-axis-format': format '%d' may not hold '%d' (only %lf, %le, %lg, %s and %%)"},
    {"imgformat", {"-a", "GIF", "out.png"}, "--imgformat must be PNG, SVG, EPS or PDF, not 'GIF'"},
    {"imginfo",
     {"-f", "%s %s", "out.png"},
     "--imginfo: format '%s %s' may not hold '%s' (%s for the file name, then %lu for width and "
     "height)"},
    {"imginfo_n",
     {"-f", "%n", "out.png"},
     "--imginfo: format '%n' may not hold '%n' (%s for the file name, then %lu for width and "
     "height)"},
    {"render_mode",
     {"-G", "fast", "out.png"},
     "--graph-render-mode must be normal or mono, not 'fast'"},
    {"zoom", {"-m", "0", "out.png"}, "--zoom must be a number above 0 and at most 100, not '0'"},
    {"step",
     {"-S", "-5", "out.png"},
     "--step must be a whole number of seconds, at least 1, not '-5'"},
    {"unknown_element",
     {"out.png", def_x, "LIN:x#ff0000"},
     "'LIN:x#ff0000': unknown element 'LIN'"},
    {"no_keyword",
     {"out.png", "x#ff0000"},
     "'x#ff0000': not a definition or element (expected KEYWORD:...)"},
    {"missing_vname", {"out.png", def_x, "LINE1:#ff0000"}, "'LINE1:#ff0000': missing vname"},
    {"undefined_vname",
     {"out.png", def_x, "AREA:q#ff0000"},
     "'AREA:q#ff0000': vname 'q' is not defined"},
    {"vdef_as_line",
     {"out.png", def_x, "VDEF:v=x,LAST", "LINE:v#ff0000"},
     "'LINE:v#ff0000': 'v' is a VDEF, not a DEF or CDEF"},
    {"line_color",
     {"out.png", def_x, "LINE1:x#ff00zz"},
     "'LINE1:x#ff00zz': '#ff00zz' is not a colour: use #rrggbb or #rrggbbaa in hex digits"},
    {"line_width",
     {"out.png", def_x, "LINEx:x"},
     "'LINEx:x': line width 'x' must be a number from 0 to 1000"},
    {"line_field",
     {"out.png", def_x, "LINE:x#ff0000:legend:STAKC"},
     "'LINE:x#ff0000:legend:STAKC': unknown field 'STAKC' (STACK, dashes[=on,off...], "
     "dash-offset=n)"},
    {"area_dashes",
     {"out.png", def_x, "AREA:x#ff0000::dashes"},
     "'AREA:x#ff0000::dashes': unknown field 'dashes' (STACK)"},
    {"dashes",
     {"out.png", def_x, "LINE:x#ff0000::dashes=1,0"},
     "'LINE:x#ff0000::dashes=1,0': dashes must be 1 to 16 lengths above 0, separated by commas, "
     "not '1,0'"},
    {"def_twice", {"out.png", def_x, "DEF:x=db.zyl:x:MAX"}, "vname 'x' is defined twice"},
    {"cdef_as_vdef_name",
     {"out.png", def_x, "VDEF:v=x,LAST", "CDEF:v=x,2,*"},
     "vname 'v' is defined twice"},
    {"vdef_twice", {"out.png", def_x, "VDEF:x=x,LAST"}, "vname 'x' is defined twice"},
    {"vdef_of_unknown_series",
     {"out.png", def_x, "VDEF:v=q,LAST"},
     "'VDEF:v=q,LAST': 'q' is not a DEF or CDEF defined before it"},
    {"vdef_function",
     {"out.png", def_x, "VDEF:v=x,MEDIAN"},
     "'VDEF:v=x,MEDIAN': unknown function 'MEDIAN' (MAXIMUM, MINIMUM, AVERAGE, STDEV, LAST, FIRST, "
     "TOTAL, PERCENT, PERCENTNAN, LSLSLOPE, LSLINT, LSLCORREL)"},
    {"vdef_percent",
     {"out.png", def_x, "VDEF:v=x,PERCENT"},
     "'VDEF:v=x,PERCENT': PERCENT takes a percentile from 0 to 100 before it: vname,N,PERCENT"},
    {"vdef_percent_range",
     {"out.png", def_x, "VDEF:v=x,101,PERCENT"},
     "'VDEF:v=x,101,PERCENT': PERCENT takes a percentile from 0 to 100 before it: vname,N,PERCENT"},
    {"vdef_extra",
     {"out.png", def_x, "VDEF:v=x,5,LAST"},
     "'VDEF:v=x,5,LAST': LAST takes no number: expected VDEF:vname=vname,LAST"},
    {"vdef_bad_name",
     {"out.png", def_x, "VDEF:a.b=x,LAST"},
     "'VDEF:a.b=x,LAST': invalid vname 'a.b': use 1 to 255 letters, digits, '_' or '-'"},
    {"vdef_no_name",
     {"out.png", def_x, "VDEF:=x,LAST"},
     "'VDEF:=x,LAST': missing vname: expected VDEF:vname=vname,FUNCTION"},
    {"print_two_values",
     {"out.png", def_x, "VDEF:v=x,LAST", "PRINT:v:%lf %lf"},
     "'PRINT:v:%lf %lf': format '%lf %lf' holds more than one value conversion"},
    {"print_no_value",
     {"out.png", def_x, "VDEF:v=x,LAST", "PRINT:v:%s"},
     "'PRINT:v:%s': format '%s' holds no value conversion (%lf, %le or %lg)"},
    {"print_int",
     {"out.png", def_x, "VDEF:v=x,LAST", "GPRINT:v:%d"},
     "'GPRINT:v:%d': format '%d' may not hold '%d' (only %lf, %le, %lg, %s and %%)"},
    {"print_n",
     {"out.png", def_x, "VDEF:v=x,LAST", "GPRINT:v:%lf%n"},
     "'GPRINT:v:%lf%n': format '%lf%n' may not hold '%n' (only %lf, %le, %lg, %s and %%)"},
    {"print_star",
     {"out.png", def_x, "VDEF:v=x,LAST", "GPRINT:v:%*lf"},
     "'GPRINT:v:%*lf': format '%*lf' may not hold '%*' (only %lf, %le, %lg, %s and %%)"},
    {"print_long_double",
     {"out.png", def_x, "VDEF:v=x,LAST", "GPRINT:v:%Lf"},
     "'GPRINT:v:%Lf': format '%Lf' may not hold '%Lf' (only %lf, %le, %lg, %s and %%)"},
    {"print_missing_format",
     {"out.png", def_x, "VDEF:v=x,LAST", "PRINT:v"},
     "'PRINT:v': expected PRINT:vdef:format[:strftime]"},
    {"print_undefined",
     {"out.png", def_x, "PRINT:q:%lf"},
     "'PRINT:q:%lf': vname 'q' is not defined"},
    {"print_old_cf",
     {"out.png", def_x, "PRINT:x:MEDIAN:%lf"},
     "'PRINT:x:MEDIAN:%lf': unknown consolidation function 'MEDIAN' (AVERAGE, MIN, MAX, LAST)"},
    {"strftime_without_time",
     {"out.png", def_x, "VDEF:a=x,AVERAGE", "GPRINT:a:%H:strftime"},
     "'GPRINT:a:%H:strftime': VDEF 'a' (AVERAGE) has no time to format"},
    {"strftime_printf",
     {"out.png", def_x, "VDEF:v=x,LAST", "GPRINT:v:%lf:strftime"},
     "'GPRINT:v:%lf:strftime': format '%lf' may not hold '%l' (strftime conversions only)"},
    {"hrule_value",
     {"out.png", def_x, "HRULE:high#ff0000"},
     "'HRULE:high#ff0000': 'high' is neither a number nor a VDEF"},
    {"hrule_color",
     {"out.png", def_x, "HRULE:5"},
     "'HRULE:5': missing colour: expected 5#rrggbb[aa]"},
    // A name defined as something else says what it is.
    {"vdef_of_a_vdef",
     {"out.png", def_x, "VDEF:v=x,LAST", "VDEF:w=v,MAXIMUM"},
     "'VDEF:w=v,MAXIMUM': 'v' is a VDEF, not a DEF or CDEF"},
    {"shift_of_a_vdef",
     {"out.png", def_x, "VDEF:v=x,LAST", "SHIFT:v:60"},
     "'SHIFT:v:60': 'v' is a VDEF, not a DEF or CDEF"},
    {"shift_by_a_series",
     {"out.png", def_x, def_y, "SHIFT:x:y"},
     "'SHIFT:x:y': the offset 'y' is a DEF, not a whole number of seconds or a VDEF"},
    {"hrule_of_a_series",
     {"out.png", def_x, "CDEF:c=x,2,*", "HRULE:c#ff0000"},
     "'HRULE:c#ff0000': 'c' is a CDEF, not a number or a VDEF"},
    {"vrule_of_a_series",
     {"out.png", def_x, "VRULE:x#ff0000"},
     "'VRULE:x#ff0000': 'x' is a DEF, not a time or a VDEF"},
    {"tick_of_a_vdef",
     {"out.png", def_x, "VDEF:v=x,LAST", "TICK:v#ff0000"},
     "'TICK:v#ff0000': 'v' is a VDEF, not a DEF or CDEF"},
    {"print_old_form_of_a_vdef",
     {"out.png", def_x, "VDEF:v=x,LAST", "PRINT:v:AVERAGE:%lf"},
     "'PRINT:v:AVERAGE:%lf': expected PRINT:vdef:format[:strftime]"},
    {"vrule_time",
     {"out.png", def_x, "VRULE:noon-tomorrow-x#ff0000"},
     "'VRULE:noon-tomorrow-x#ff0000': 'noon-tomorrow-x' is neither a time nor a VDEF: There "
     "should be number after '-'"},
    {"vrule_vdef_without_time",
     {"out.png", def_x, "VDEF:a=x,TOTAL", "VRULE:a#ff0000"},
     "'VRULE:a#ff0000': VDEF 'a' (TOTAL) has no time"},
    {"tick_fraction",
     {"out.png", def_x, "TICK:x#ff0000:2"},
     "'TICK:x#ff0000:2': the fraction must be a number from -1 to 1, not '2'"},
    {"stack_alone",
     {"out.png", def_x, "STACK:x#ff0000"},
     "'STACK:x#ff0000': there is no LINE or AREA before it to stack on"},
    {"shift_offset",
     {"out.png", def_x, "SHIFT:x:1h"},
     "'SHIFT:x:1h': the offset '1h' is neither a whole number of seconds nor a VDEF"},
    {"shift_twice",
     {"out.png", def_x, "SHIFT:x:60", "SHIFT:x:120"},
     "'SHIFT:x:120': 'x' is shifted twice"},
    {"textalign",
     {"out.png", "TEXTALIGN:middle"},
     "'TEXTALIGN:middle': the alignment must be left, right, justified or center"},
    {"reduce",
     {"out.png", "DEF:x=db.zyl:x:AVERAGE:reduce=MEDIAN"},
     "'DEF:x=db.zyl:x:AVERAGE:reduce=MEDIAN': unknown consolidation function 'MEDIAN' in "
     "reduce=MEDIAN"},
    // Cut short: each names what is missing (and reads nothing beyond the text).
    {"cut_line", {"out.png", "LINE:"}, "'LINE:': missing vname"},
    {"cut_def",
     {"out.png", "DEF:"},
     "invalid DEF 'DEF:': expected DEF:vname=file:ds:CF[:step=s][:start=t][:end=t]"},
    {"cut_cdef", {"out.png", "CDEF:"}, "invalid CDEF 'CDEF:': expected CDEF:vname=rpn-expression"},
    {"cut_vdef",
     {"out.png", "VDEF:"},
     "'VDEF:': missing vname: expected VDEF:vname=vname,FUNCTION"},
    {"cut_vdef_function",
     {"out.png", def_x, "VDEF:v=x"},
     "'VDEF:v=x': expected VDEF:vname=vname,FUNCTION or vname,N,PERCENT"},
    {"cut_print", {"out.png", "PRINT:"}, "'PRINT:': missing vname"},
    {"cut_gprint_format",
     {"out.png", def_x, "GPRINT:x:AVERAGE"},
     "'GPRINT:x:AVERAGE': expected GPRINT:vname:CF:format with a DEF or CDEF"},
    {"cut_tick", {"out.png", def_x, "TICK:x"}, "'TICK:x': missing colour: expected x#rrggbb[aa]"},
    {"cut_hrule", {"out.png", "HRULE:"}, "'HRULE:': missing value"},
    {"cut_vrule", {"out.png", "VRULE:#ff0000"}, "'VRULE:#ff0000': missing time"},
    {"cut_shift", {"out.png", def_x, "SHIFT:x"}, "'SHIFT:x': expected SHIFT:vname:offset"},
    {"cut_area", {"out.png", "AREA:#ff0000"}, "'AREA:#ff0000': missing vname"},
    {"cut_color",
     {"out.png", def_x, "LINE:x#"},
     "'LINE:x#': '#' is not a colour: use #rrggbb or #rrggbbaa in hex digits"},
    {"cut_keyword",
     {"out.png", "LINE"},
     "'LINE': not a definition or element (expected KEYWORD:...)"},
    {"def_fields",
     {"out.png", "DEF:x=db.zyl:x"},
     "invalid DEF 'DEF:x=db.zyl:x': expected DEF:vname=file:ds:CF[:step=s][:start=t][:end=t]"},
};

class ParseBad : public ::testing::TestWithParam<bad_case> {};

// A message ending in "..." is compared by its beginning (usage texts,
// long keyword lists), every other one whole.
TEST_P(ParseBad, IsRefusedWithItsMessage) {
    const bad_case &c = GetParam();
    const parsed p = parse(c.args);
    // Fatal: after an unexpected success there is no message worth comparing.
    ASSERT_FALSE(p.ok);
    std::string want = c.message;
    // The size test comes first because size() - 3 is unsigned and would wrap around for a shorter
    // text, making compare() throw. It also excludes a bare "...", whose empty beginning would
    // match any error.
    if (want.size() > 3 && want.compare(want.size() - 3, 3, "...") == 0) {
        want.resize(want.size() - 3);
        // substr() stops at the end of the string, so an error shorter than the expected beginning
        // shows up as a plain mismatch and not as an exception.
        EXPECT_EQ(p.error.substr(0, want.size()), want);
    } else {
        EXPECT_EQ(p.error, want);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ParseBad, ::testing::ValuesIn(bad_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Regression: option state must not leak from one call into the next
// (getopt's position, and flags of the previous spec).
TEST(ParseGraph, EachCallStartsAfresh) {
    // Stops in the middle of a command line on a refused width, which is the state most likely to
    // disturb the next call.
    const parsed first = parse({"-w", "0", "out.png"});
    ASSERT_FALSE(first.ok);
    const parsed second = parse({"--title", "T", "out.png", def_x});
    ASSERT_TRUE(second.ok) << second.error;
    // The default again, not the 0 of the refused call.
    EXPECT_EQ(second.spec->opt.width, 400);
    EXPECT_EQ(second.spec->opt.title, "T");
    // Gives no title, so the "T" of the call before would show up here if it were kept. parse()
    // makes a new spec each time, so such a leftover could only come from state held outside the
    // spec.
    const parsed third = parse({"out.png", def_x});
    ASSERT_TRUE(third.ok) << third.error;
    EXPECT_EQ(third.spec->opt.title, "");
}

}  // namespace
