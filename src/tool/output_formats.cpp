// See output_formats.h.
#include "tool/output_formats.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace zyl::tool {
namespace {

// Shortest exact form; JSON has no infinities, so they are written as
// numbers too large for a double, which JSON readers take as infinite.
void put_number(FILE *out, double v, const char *unknown) {
    // NaN and infinity must be dealt with before the conversion below, because std::to_chars would
    // spell them as words, which are not JSON numbers. The caller picks the text for an unknown
    // value: null in JSON, an empty field in CSV.
    if (std::isnan(v)) {
        std::fputs(unknown, out);
        return;
    }
    if (std::isinf(v)) {
        std::fputs(v > 0 ? "1e999" : "-1e999", out);
        return;
    }
    char buf[64];
    // std::to_chars ignores the locale, so the decimal separator is always a point, and a comma
    // can't split a CSV field or break the JSON. It writes no terminating zero, hence the fwrite
    // with a length taken from r.ptr.
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    std::fwrite(buf, 1, static_cast<size_t>(r.ptr - buf), out);
}

// RFC 4180: quoted when it holds a comma, a quote or a line break.
void put_csv_field(FILE *out, std::string_view s) {
    if (s.find_first_of(",\"\r\n") == std::string_view::npos) {
        std::fwrite(s.data(), 1, s.size(), out);
        return;
    }
    // Inside the quotes a quote is doubled and everything else, line breaks included, goes out as
    // it is: a"b becomes "a""b".
    std::fputc('"', out);
    for (char c : s) {
        if (c == '"') std::fputc('"', out);
        std::fputc(c, out);
    }
    std::fputc('"', out);
}

// Turns each group of up to three bytes into four digits, so the length is always a multiple of
// four; no bytes give an empty string. The single byte 0x4D makes v 0x4D0000, whose top two 6-bit
// groups are 19 and 16, giving "TQ==".
std::string base64(const unsigned char *p, size_t n) {
    static constexpr char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    s.reserve((n + 2) / 3 * 4);
    for (size_t i = 0; i < n; i += 3) {
        // Bytes past the end count as zero here, so p is never read beyond n; the two tests below
        // then write '=' for the digits that would hold only those missing bytes.
        const unsigned v =
            (p[i] << 16) | (i + 1 < n ? p[i + 1] << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
        s += digits[(v >> 18) & 63];
        s += digits[(v >> 12) & 63];
        s += i + 1 < n ? digits[(v >> 6) & 63] : '=';
        s += i + 2 < n ? digits[v & 63] : '=';
    }
    return s;
}

}  // namespace

// Writes s as a quoted JSON string that is valid UTF-8 whatever bytes s holds. The length comes
// from the view, so an embedded zero byte is escaped like other control characters and does not
// end the text.
void put_json_string(FILE *out, std::string_view s) {
    std::fputc('"', out);
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = p[i];
        if (c >= 0x80) {
            unsigned long code = 0;
            const size_t len = utf8_sequence(p + i, s.size() - i, &code);
            if (len == 0) {
                std::fprintf(out, "\\u%04x", c);
            } else {
                std::fwrite(p + i, 1, len, out);
                // The loop's own ++i steps over the last byte of the sequence.
                i += len - 1;
            }
            continue;
        }
        switch (c) {
            case '"':
                std::fputs("\\\"", out);
                break;
            case '\\':
                std::fputs("\\\\", out);
                break;
            case '\n':
                std::fputs("\\n", out);
                break;
            case '\r':
                std::fputs("\\r", out);
                break;
            case '\t':
                std::fputs("\\t", out);
                break;
            default:
                if (c < 0x20)
                    std::fprintf(out, "\\u%04x", c);
                else
                    std::fputc(c, out);
        }
    }
    std::fputc('"', out);
}

// Returns the length of the multibyte sequence at p, or 0 if it is malformed or cut off by n;
// *code is set only on success. At least one byte must be readable. ASCII also yields 0, so
// callers handle bytes below 0x80 themselves. Example: E2 82 AC starts with cp 2, grows to 0x82,
// then to 0x20AC, and the result is 3.
size_t utf8_sequence(const unsigned char *p, size_t n, unsigned long *code) {
    const unsigned char lead = p[0];
    size_t len = 0;
    unsigned long cp = 0, least = 0;
    // The lead bytes C0 and C1 could only begin overlong forms, and those above F4 only code
    // points past 0x10FFFF, so no branch accepts them.
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2, cp = lead & 0x1Fu, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3, cp = lead & 0x0Fu, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4, cp = lead & 0x07u, least = 0x10000;
    } else {
        return 0;
    }
    if (n < len) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0u) != 0x80u) return 0;
        cp = (cp << 6) | (p[i] & 0x3Fu);
    }
    // least catches overlong forms the lead byte doesn't reveal: E0 80 80 decodes to 0, below
    // 0x800. Surrogates are refused too, as UTF-8 may not encode them: ED A0 80 would be 0xD800.
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    *code = cp;
    return len;
}

// Counts the whole steps after start up to and including end; a partial last step is dropped. From
// 1000 to 1700 by 300 there are two rows, at 1300 and 1600. The early return avoids a division by
// zero and keeps a negative span from turning into a huge unsigned count.
unsigned long row_count(time_t start, time_t end, unsigned long step) {
    if (step == 0 || end <= start) return 0;
    return static_cast<unsigned long>(end - start) / step;
}

// Removes every --format option from argv, so that later argument handling sees only the rest.
// With several the last one wins, with none the format is text. On false the error text is set,
// but options met earlier have already been removed.
bool take_format_option(int *argc, char **argv, bool csv_allowed, output_format *format) {
    *format = output_format::text;
    for (int i = 1; i < *argc; ++i) {
        const char *value = nullptr;
        int words = 0;
        if (std::strcmp(argv[i], "--format") == 0) {
            if (i + 1 >= *argc) {
                zyl_set_error("option '--format' needs a value: %s",
                              csv_allowed ? "text, json or csv" : "text or json");
                return false;
            }
            value = argv[i + 1];
            words = 2;
        } else if (std::strncmp(argv[i], "--format=", 9) == 0) {
            value = argv[i] + 9;
            words = 1;
        } else {
            continue;
        }
        if (std::strcmp(value, "text") == 0) {
            *format = output_format::text;
        } else if (std::strcmp(value, "json") == 0) {
            *format = output_format::json;
        } else if (csv_allowed && std::strcmp(value, "csv") == 0) {
            *format = output_format::csv;
        } else {
            zyl_set_error("unknown output format '%s': use %s", value,
                          csv_allowed ? "text, json or csv" : "text or json");
            return false;
        }
        // Closes the gap left by one or two words. For {prog, --format, json, a} with i = 1 and
        // words = 2, a moves to argv[1] and *argc drops from 4 to 2.
        for (int j = i; j + words < *argc; ++j) argv[j] = argv[j + words];
        *argc -= words;
        // Keeps the rule of main's argv that the element at argc is null.
        argv[*argc] = nullptr;
        // The word moved into position i has not been looked at yet, so the loop must visit the
        // same index again.
        --i;
    }
    return true;
}

// data holds the rows one after another, columns values each, with at least row_count() rows.
// names_key is written unescaped, so it must be text that needs no JSON escaping; the names
// themselves are escaped.
void print_rows_json(FILE *out, const char *names_key, time_t start, time_t end, unsigned long step,
                     unsigned long columns, char *const *names, const zyl_value_t *data) {
    const unsigned long rows = row_count(start, end, step);
    // The start reported is the time of the first row, not the argument: with start 1000 and step
    // 300 it is 1300. The end is reported as given, even when the last row falls before it.
    std::fprintf(out,
                 "{\"meta\": {\"start\": %lld, \"step\": %lu, \"end\": %lld, \"rows\": %lu, "
                 "\"columns\": %lu, \"%s\": [",
                 static_cast<long long>(start) + static_cast<long long>(step), step,
                 static_cast<long long>(end), rows, columns, names_key);
    for (unsigned long j = 0; j < columns; ++j) {
        if (j > 0) std::fputs(", ", out);
        put_json_string(out, names[j]);
    }
    std::fputs("]},\n \"data\": [", out);
    // k counts from 1 because a row carries the time at the end of its step, while its values sit
    // at row k - 1 of data.
    for (unsigned long k = 1; k <= rows; ++k) {
        std::fprintf(out, "%s\n  {\"t\": %lld, \"values\": [", k > 1 ? "," : "",
                     static_cast<long long>(start) + static_cast<long long>(k * step));
        const zyl_value_t *row = data + (k - 1) * columns;
        for (unsigned long j = 0; j < columns; ++j) {
            if (j > 0) std::fputs(", ", out);
            put_number(out, row[j], "null");
        }
        std::fputs("]}", out);
    }
    std::fputs(rows > 0 ? "\n ]}\n" : "]}\n", out);
}

// Takes the same data layout and gives the same row times as print_rows_json. The header line is
// written even when there are no rows.
void print_rows_csv(FILE *out, time_t start, time_t end, unsigned long step, unsigned long columns,
                    char *const *names, const zyl_value_t *data) {
    std::fputs("time", out);
    for (unsigned long j = 0; j < columns; ++j) {
        std::fputc(',', out);
        put_csv_field(out, names[j]);
    }
    // RFC 4180 ends its records with CR LF, so the line ends are written out in full here and
    // below.
    std::fputs("\r\n", out);
    const unsigned long rows = row_count(start, end, step);
    for (unsigned long k = 1; k <= rows; ++k) {
        std::fprintf(out, "%lld", static_cast<long long>(start) + static_cast<long long>(k * step));
        const zyl_value_t *row = data + (k - 1) * columns;
        for (unsigned long j = 0; j < columns; ++j) {
            std::fputc(',', out);
            put_number(out, row[j], "");
        }
        std::fputs("\r\n", out);
    }
}

namespace {

// One step of a key's path: a name (".type", the leading "ds") or an index
// ("[0]" counts, "[temp]" names).
struct path_step {
    std::string text;
    bool is_count;
};

// A whole number written the plain way: digits, no leading zero.
bool is_index_count(std::string_view s) {
    // Nine digits at most keep the value within a 32-bit unsigned long, so the std::stoul in
    // member() can't overflow. Text such as "01" counts as a name, since as an index it would be
    // the same as "1".
    return !s.empty() && s.size() <= 9 &&
           s.find_first_not_of("0123456789") == std::string_view::npos &&
           (s.size() == 1 || s[0] != '0');
}

// Splits "name[index].field[index].field..." into its steps; false for a
// key of any other shape, which is then kept whole.
bool split_key(std::string_view key, std::vector<path_step> *steps) {
    // want_name is true at the start and after a dot, where a name must follow. "ds[temp].type"
    // gives ds, temp and type; "a[0]" gives a and the count 0. On false, steps may hold a partial
    // result.
    steps->clear();
    size_t i = 0;
    bool want_name = true;
    while (i < key.size()) {
        if (want_name) {
            const size_t end = key.find_first_of(".[]", i);
            const size_t stop = end == std::string_view::npos ? key.size() : end;
            // Refuses an empty name, as in "a..b" or a key that starts with a bracket.
            if (stop == i) return false;
            steps->push_back({std::string(key.substr(i, stop - i)), false});
            i = stop;
            want_name = false;
        } else if (key[i] == '[') {
            const size_t close = key.find(']', i + 1);
            if (close == std::string_view::npos || close == i + 1) return false;
            const std::string_view inside = key.substr(i + 1, close - i - 1);
            if (inside.find('[') != std::string_view::npos) return false;
            steps->push_back({std::string(inside), is_index_count(inside)});
            i = close + 1;
        } else if (key[i] == '.') {
            ++i;
            want_name = true;
        } else {
            // Reached by a stray ']' or by text straight after a closing bracket, as in "a[0]b".
            return false;
        }
    }
    // want_name is still set for an empty key and after a trailing dot, so both are refused.
    return !want_name && !steps->empty();
}

// The tree the keys describe: objects keep their members in the order
// first seen, arrays are printed by index.
struct json_node {
    // The default kind lets a plain json_node serve as the root. The kind is settled when a node
    // is made, and decides whether value or members is used.
    enum kind_t { leaf, object, array } kind = object;
    const zyl_info_t *value = nullptr;                       // leaf
    std::vector<std::pair<std::string, json_node>> members;  // object and array
    unsigned long index = 0;                                 // as a member of an array
};

// The member text of parent, made of kind when missing; nullptr when it
// exists with another kind.
json_node *member(json_node &parent, const path_step &step, json_node::kind_t kind) {
    for (auto &m : parent.members) {
        if (m.first == step.text) return m.second.kind == kind ? &m.second : nullptr;
    }
    json_node node;
    node.kind = kind;
    // place() has already checked that a member of an array is a count, so std::stoul gets digits
    // only.
    if (parent.kind == json_node::array) node.index = std::stoul(step.text);
    parent.members.emplace_back(step.text, std::move(node));
    // The pointer stays good only until parent gets another member, which may move the vector's
    // elements. place() uses it just to go one level down.
    return &parent.members.back().second;
}

// Places one entry at its path; false when the path runs into an entry of
// another shape (a value where members are, counts and names mixed).
bool place(json_node &root, const std::vector<path_step> &steps, const zyl_info_t *entry) {
    json_node *at = &root;
    // A node's kind follows from the step after it: in "ds[0].type" ds is an array, 0 an object
    // and type a leaf. Failure comes only from a clash with nodes already there, before a new one
    // is made, so a refused key leaves the tree unchanged.
    for (size_t i = 0; i < steps.size(); ++i) {
        const bool last = i + 1 == steps.size();
        json_node::kind_t kind = json_node::object;
        if (last)
            kind = json_node::leaf;
        else if (steps[i + 1].is_count)
            kind = json_node::array;
        // An array's members are counts, an object's names.
        if ((at->kind == json_node::array) != steps[i].is_count) return false;
        json_node *next = member(*at, steps[i], kind);
        if (next == nullptr) return false;
        at = next;
    }
    at->value = entry;  // a key seen again replaces the earlier value
    return true;
}

// Writes a single value in the JSON form for its type. Counts and ints are printed as integers,
// not passed through a double, and so keep all their digits; blobs become base64 strings, as JSON
// has no binary type.
void put_info_value(FILE *out, const zyl_info_t *n) {
    switch (n->type) {
        case INFO_VALUE:
            put_number(out, n->value.as_value, "null");
            break;
        case INFO_COUNT:
            std::fprintf(out, "%llu", static_cast<unsigned long long>(n->value.as_count));
            break;
        case INFO_INT:
            std::fprintf(out, "%d", n->value.as_int);
            break;
        case INFO_STRING:
            put_json_string(out, n->value.as_string ? n->value.as_string : "");
            break;
        case INFO_BLOB:
            put_json_string(out, base64(n->value.as_blob.ptr, n->value.as_blob.size));
            break;
        default:
            std::fputs("null", out);
            break;
    }
}

// Writes a node and everything below it. The opening bracket goes where the caller left off, after
// a member's name or an array's indent, so depth affects only the lines that follow. Empty objects
// and arrays stay on one line.
void put_node(FILE *out, const json_node &node, int depth) {
    if (node.kind == json_node::leaf) {
        put_info_value(out, node.value);
        return;
    }
    const std::string indent(2 * static_cast<size_t>(depth + 1), ' ');
    const std::string closing(2 * static_cast<size_t>(depth), ' ');
    if (node.kind == json_node::object) {
        std::fputc('{', out);
        bool first = true;
        for (const auto &m : node.members) {
            std::fprintf(out, "%s\n%s", first ? "" : ",", indent.c_str());
            first = false;
            put_json_string(out, m.first);
            std::fputs(": ", out);
            put_node(out, m.second, depth + 1);
        }
        if (!first) std::fprintf(out, "\n%s", closing.c_str());
        std::fputc('}', out);
        return;
    }
    // Indexes from 0 up to the highest, a missing one as null.
    std::vector<const json_node *> slots;
    // Members are stored in order of arrival, so they are sorted into place by index here: with
    // only [2] and [0] seen, slots has three elements and the middle one stays null.
    for (const auto &m : node.members) {
        if (m.second.index >= slots.size()) slots.resize(m.second.index + 1, nullptr);
        slots[m.second.index] = &m.second;
    }
    std::fputc('[', out);
    for (size_t i = 0; i < slots.size(); ++i) {
        std::fprintf(out, "%s\n%s", i > 0 ? "," : "", indent.c_str());
        if (slots[i] == nullptr)
            std::fputs("null", out);
        else
            put_node(out, *slots[i], depth + 1);
    }
    if (!slots.empty()) std::fprintf(out, "\n%s", closing.c_str());
    std::fputc(']', out);
}

}  // namespace

// The whole tree is built before anything is printed, because entries that belong to one object
// may lie far apart in the list. Nodes point at the entries without copying them, so the list must
// stay unchanged until the output is done. An empty list prints {}.
void print_info_json(FILE *out, const zyl_info_t *list) {
    json_node root;
    std::vector<path_step> steps;
    for (const zyl_info_t *n = list; n != nullptr; n = n->next) {
        if (n->key == nullptr) continue;
        // A key of another shape, or one that would collide with the tree,
        // stays a member of the top object under its whole text.
        if (split_key(n->key, &steps) && place(root, steps, n)) continue;
        place(root, {{n->key, false}}, n);
    }
    put_node(out, root, 0);
    std::fputc('\n', out);
}

}  // namespace zyl::tool
