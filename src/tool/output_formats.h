// Machine-readable forms of what fetch, xport and the info-list commands
// hand back: JSON and CSV beside the fixed-width text and the export
// document.  Numbers are written in the shortest form that reads back
// exactly, in the "C" conventions whatever the locale; unknown values are
// JSON null and empty CSV fields.
#ifndef ZYL_TOOL_OUTPUT_FORMATS_H
#define ZYL_TOOL_OUTPUT_FORMATS_H

#include <cstdio>
#include <ctime>
#include <string_view>

#include "zyl.h"

namespace zyl::tool {

enum class output_format { text, json, csv };

// The length of the well-formed UTF-8 sequence at p (at most n bytes) and
// its code point, or 0 when the bytes there are no such sequence: a stray
// continuation byte, a truncated or overlong sequence, a surrogate, or a
// code point beyond U+10FFFF.
size_t utf8_sequence(const unsigned char *p, size_t n, unsigned long *code);

// s as a JSON string, quotes included.  Text is taken as UTF-8; a byte that
// starts no well-formed sequence is the ISO-8859-1 character of that value,
// so the output is always valid JSON.
void put_json_string(FILE *out, std::string_view s);

// Rows of a fetched or exported block: (end - start) / step, none when the
// range is empty or the step is 0 (which would otherwise never end a loop).
unsigned long row_count(time_t start, time_t end, unsigned long step);

// Takes "--format NAME" or "--format=NAME" out of argv[1..argc) (the
// command word stays first), so the operation never sees it; argc is
// updated.  false with the message set when NAME is not one of allowed
// ("text" is always allowed) or the value is missing.
bool take_format_option(int *argc, char **argv, bool csv_allowed, output_format *format);

// Rows k = 1..(end - start) / step at start + k * step, columns named.
// names_key is "ds" for fetch and "legend" for xport.
void print_rows_json(FILE *out, const char *names_key, time_t start, time_t end, unsigned long step,
                     unsigned long columns, char *const *names, const zyl_value_t *data);
void print_rows_csv(FILE *out, time_t start, time_t end, unsigned long step, unsigned long columns,
                    char *const *names, const zyl_value_t *data);

// One JSON object; a key seen again replaces the earlier value (as the
// bindings read info lists); blobs as base64 strings.
void print_info_json(FILE *out, const zyl_info_t *list);

}  // namespace zyl::tool

#endif
