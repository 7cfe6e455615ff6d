// Formatting of PRINT and GPRINT values and of the --imginfo line.  User
// formats are read here, never handed to printf: each is checked at parse
// time against what it may hold, and formatting rebuilds every conversion
// from its parsed parts, so a format that passed the check cannot reach
// printf with a conversion that takes another argument type.
//
// Value formats: text with exactly one value conversion, %f, %e or %g
// (optionally "l": %lf, %le, %lg) with flags (-+ #0), a width and a
// precision of up to three digits each; at most one %s, which prints the SI
// prefix of the value (a f p n u m, none, k M G T P E) and makes the value
// printed scaled to it; %% for a percent sign.  Numbers always in the "C"
// conventions; an unknown value prints "nan", an infinite one "inf".
//
// Time formats (PRINT/GPRINT ...:strftime): strftime conversions of the
// VDEF's time in the process's time zone, the "C" locale's names.
//
// Legend escapes: a legend, COMMENT or GPRINT text may end with a
// backslash and one letter, kept in the text for the layout: \l, \r, \c,
// \j end the line, aligned left, right, centred or justified; \g drops the
// blank that would follow the text; \s ends the line (aligned as the
// TEXTALIGN in force) with a small gap below it.
#ifndef ZYL_GRAPH_PRINT_H
#define ZYL_GRAPH_PRINT_H

#include <ctime>
#include <string>
#include <string_view>

namespace zyl::graph {

// Checks a value format; false with "'<element>': format '<format>' ..."
// naming what it may not hold.
bool check_value_format(std::string_view element, std::string_view format);
// Checks a strftime format; false with the same kind of message.
bool check_time_format(std::string_view element, std::string_view format);
// Checks an --imginfo format: text, %%, and in this order at most one %s
// (the image file name) and two unsigned conversions (%lu, %u, %ld, %d,
// with flags and a width): width and height.  false with
// "--imginfo: format '<format>' ...".
bool check_imginfo_format(std::string_view format);

// format (checked by check_value_format) filled with value.
std::string format_value(std::string_view format, double value);
// format (checked by check_time_format) filled with the local time of when.
std::string format_time(std::string_view format, time_t when);
// format (checked by check_imginfo_format) filled with the image's file
// name, width and height.
std::string format_imginfo(std::string_view format, std::string_view file, unsigned long width,
                           unsigned long height);

}  // namespace zyl::graph

#endif
