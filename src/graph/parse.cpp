// The graph command read into a graph_spec: the options by the option
// reader's table (core/options.h), the image file name, then
// each definition and element in order.  DEF and CDEF go to the series_set
// unchanged; everything else is checked here, formats included, so that
// evaluation and layout meet only what they can use.  Nothing is read from
// a database here; times are resolved with the time language.
#include <strings.h>

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/fields.h"
#include "core/numbers.h"
#include "core/options.h"
#include "graph/model.h"
#include "graph/print.h"
#include "graph/vdef.h"
#include "readback/fetch.h"
#include "zyl.h"

namespace zyl::graph {

namespace {

// The bound holds for --width and --height separately, on the numbers as typed; --zoom is a
// separate option and is not multiplied in here.
constexpr long max_pixels = 10000;
// line_options compares the list's size with this before adding a length, so a sixteenth length is
// accepted and a seventeenth refused.
constexpr size_t max_dashes = 16;

constexpr const char *usage =
    "Usage: zyltool graph filename [-s|--start start] [-e|--end end] [options] "
    "DEF:vname=file:ds:CF CDEF:vname=rpn-expression VDEF:vname=vname,FUNCTION elements";

// The position in this list is the color_tag value: color_option stores what it parses at the
// index where the name matched. The assertion below compares the counts but not the order, so a
// new tag must go in at the same place here, in default_colors and in the enum.
constexpr const char *color_names[] = {"BACK",  "CANVAS", "SHADEA", "SHADEB", "GRID",
                                       "MGRID", "FONT",   "AXIS",   "FRAME",  "ARROW"};
static_assert(std::size(color_names) == static_cast<size_t>(color_tag::count));

// The built-in theme: light, quiet grid, dark text.
constexpr const char *default_colors[] = {"#f7f8fa",   "#ffffff", "#e8eaee", "#c4c8cf", "#e3e6ea80",
                                          "#c2c7cfc0", "#1f2329", "#5c636e", "#5c636e", "#5c636e"};
// read_options dereferences the parsed form of each entry without a test, so every string in the
// table has to be a well-formed #rrggbb or #rrggbbaa.
static_assert(std::size(default_colors) == static_cast<size_t>(color_tag::count));

// Indexed by font_tag, as the colour names are by color_tag: font_option uses the matching
// position for the font itself and for the two flags that finish reads.
constexpr const char *font_names[] = {"DEFAULT", "TITLE", "AXIS", "UNIT", "LEGEND", "WATERMARK"};
static_assert(std::size(font_names) == static_cast<size_t>(font_tag::count));
constexpr const char *default_family = "DejaVu Sans";
// In font_tag order, one for each tag. Apart from being the sizes of the built-in theme, they act
// as ratios: finish scales a tag without a size of its own by its entry over the first one, 14.
constexpr double default_font_sizes[] = {14, 18, 16, 14, 14, 11};

struct unit_name {
    const char *name;
    calendar_unit unit;
    long seconds;
};
// The seconds serve two purposes in x_grid_option: they give the nominal length of an interval,
// and they bound its count so that the product fits a long. A count of 2 with MONTH comes to 2 *
// 2592000 = 5184000 seconds.
constexpr unit_name time_units[] = {
    {"SECOND", calendar_unit::second, 1},       {"MINUTE", calendar_unit::minute, 60},
    {"HOUR", calendar_unit::hour, 3600},        {"DAY", calendar_unit::day, 86400},
    {"WEEK", calendar_unit::week, 604800},      {"MONTH", calendar_unit::month, 30 * 86400},
    {"YEAR", calendar_unit::year, 365 * 86400},
};

bool fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The false result lets a bool method set the message and give up in one statement. The text is
// formatted into a local buffer first, cut to ZYL_ERROR_SIZE if longer, and then passed on as an
// argument of "%s", so a percent sign in something the user typed is not read as a conversion.
bool fail(const char *fmt, ...) {
    char buf[ZYL_ERROR_SIZE];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    zyl_set_error("%s", buf);
    return false;
}

// NaN and the infinities are refused here because the callers' range tests would not stop a NaN:
// it compares false with both bounds. A NaN would also look like the unset value that marks a
// limit or an element's value as not given.
std::optional<double> finite_number(std::string_view text) {
    auto v = parse_whole<double>(text);
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return v;
}

// Both bounds are inclusive. Text that is not a number and a number out of range give the same
// empty result, so a caller's message has to cover both cases.
std::optional<long> whole_number(std::string_view text, long lo, long hi) {
    auto v = parse_whole<long>(text);
    if (!v || *v < lo || *v > hi) return std::nullopt;
    return v;
}

// Takes both cases of a to f and returns -1 for anything else. Unlike isxdigit, the comparisons do
// not depend on the locale.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "#rrggbb" or "#rrggbbaa"; alpha ff when not given.
std::optional<zyl_rgba_t> parse_color(std::string_view text) {
    // The length is tested before the first character is read, which makes empty text a plain
    // failure. It also guarantees whole pairs of digits for the loop below, so reading text[i + 1]
    // stays within the text.
    if ((text.size() != 7 && text.size() != 9) || text[0] != '#') return std::nullopt;
    double c[4] = {1, 1, 1, 1};
    // The pairs start at 1, 3, 5 and, with alpha, 7. For "#ff800080" they give 255/255 = 1,
    // 128/255 = about 0.502, 0 and an alpha of about 0.502; with six digits the loop stops after k
    // = 2 and c[3] keeps its 1.
    for (size_t i = 1, k = 0; i < text.size(); i += 2, ++k) {
        const int hi = hex_digit(text[i]);
        const int lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        c[k] = (hi * 16 + lo) / 255.0;
    }
    return zyl_rgba_t{c[0], c[1], c[2], c[3]};
}

// A DEF's text without its ":reduce=CF" field, which add_def does not read
// (set_reduce takes it apart), and that CF; the fields keep their escapes.
std::string without_reduce(std::string_view text, std::string *reduce) {
    std::vector<std::string_view> raw;
    size_t begin = 0;
    // The loop runs one step past the end so that the last field is closed by the same branch as a
    // field ended by a colon. A backslash with a colon after it is stepped over as a pair, which
    // keeps an escaped colon in a file name from splitting it.
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] == '\\' && i + 1 < text.size() && text[i + 1] == ':') {
            ++i;
        } else if (i == text.size() || text[i] == ':') {
            raw.push_back(text.substr(begin, i - begin));
            begin = i + 1;
        }
    }
    std::string out;
    for (size_t k = 0; k < raw.size(); ++k) {
        // The first three fields are vname=file, ds and CF, so a data source whose name begins
        // with "reduce=" is left alone. From "v=a.db:ds:AVERAGE:reduce=MAX", field 3 is taken out:
        // *reduce becomes "MAX" and the result is "v=a.db:ds:AVERAGE". When the field is repeated,
        // the last one counts.
        if (k >= 3 && raw[k].substr(0, 7) == "reduce=") {
            *reduce = std::string(raw[k].substr(7));
            continue;
        }
        if (!out.empty() || k > 0) out += ':';
        out += raw[k];
    }
    return out;
}

// A backslash is dropped just where a colon follows it; every other one is kept, because the
// layout still needs trailing escapes such as \l.
std::string unescape(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == ':') ++i;
        out += text[i];
    }
    return out;
}

// Fills one graph_spec in three stages, in this order: read_options, add_element for each
// following word, finish. The order matters, since VRULE times are resolved from the start and end
// texts while elements are read, and fonts can be derived once all the options are known. Names
// are looked up among the definitions read so far, which is what makes a definition come before
// its use. A method that fails has set the message and may leave the spec partly filled.
class parser {
public:
    // Keeps references to the caller's spec and its options, so the spec has to outlive the
    // parser.
    parser(graph_spec *spec) : spec_(*spec), opt_(spec->opt) {}

    // The words after the options, the image file name first; nullopt with
    // the message set.
    std::optional<std::span<char *>> read_options(int argc, char **argv);
    bool add_element(const char *arg);
    bool finish();

private:
    bool color_option(const char *text);
    bool font_option(const char *text);
    bool x_grid_option(const char *text);
    bool y_grid_option(const char *text);
    bool right_axis_option(const char *text);
    bool font_render_option(const char *text);
    bool image_format_option(const char *text);

    bool check_new_vname(std::string_view vname);
    bool vdef(const std::string &arg, std::string_view text);
    bool graph_line(const std::string &arg, element_kind kind, std::string_view width,
                    std::string_view text);
    bool stack(const std::string &arg, std::string_view text);
    bool tick(const std::string &arg, std::string_view text);
    bool rule(const std::string &arg, element_kind kind, std::string_view text);
    bool print(const std::string &arg, element_kind kind, std::string_view text);
    bool shift(const std::string &arg, std::string_view text);
    bool textalign(const std::string &arg, std::string_view text);

    // "vname#color" (the color optional unless required) into e.
    bool series_and_color(const std::string &arg, const std::string &field, bool color_required,
                          element *e);
    bool line_options(const std::string &arg, const std::vector<std::string> &f, size_t from,
                      bool stack_ok, bool dashes_ok, element *e);
    long find_vdef(std::string_view vname) const;
    // Index of a DEF or CDEF in the series_set, or -1 (a VDEF is none).
    long find_series(std::string_view vname) const;
    // "a VDEF", "a DEF", "a CDEF" for a defined name; NULL for another.
    const char *kind_of(std::string_view vname) const;
    // The time of a VRULE: a whole number of seconds or a time of the
    // time language, relative to the chart's start and end.
    bool rule_time(const std::string &arg, const std::string &where, element *e);
    void push(element e);

    graph_spec &spec_;
    options &opt_;
    // The alignment in force, changed by textalign and copied into the elements that push adds
    // after it.
    text_align align_ = text_align::left;
    // Set for a family given with -n, while the array below is set for a size. They are kept apart
    // so that -n TITLE:20 fixes the title's size and still lets its family follow DEFAULT.
    bool font_given_[static_cast<int>(font_tag::count)]{};
    bool font_size_given_[static_cast<int>(font_tag::count)]{};
};

// The value is TAG#rrggbb[aa], with the tag in upper case. The tag is looked up first, so an
// unknown tag is reported even where the colour is bad too.
bool parser::color_option(const char *text) {
    const std::string_view t = text;
    const size_t hash = t.find('#');
    const std::string_view tag = t.substr(0, hash);
    for (size_t i = 0; i < std::size(color_names); ++i) {
        if (tag != color_names[i]) continue;
        // Without a '#', substr(0, npos) has made the whole text the tag, and the missing colour
        // joins the malformed one in the error below.
        auto c = hash == std::string_view::npos ? std::nullopt : parse_color(t.substr(hash));
        if (!c) {
            return fail("--color %s: '%s' is not a colour: use #rrggbb or #rrggbbaa in hex digits",
                        color_names[i], hash == std::string_view::npos ? "" : text + hash);
        }
        opt_.colors[i] = *c;
        return true;
    }
    return fail(
        "--color: unknown colour tag '%.*s' (BACK, CANVAS, SHADEA, SHADEB, GRID, MGRID, FONT, "
        "AXIS, FRAME, "
        "ARROW)",
        static_cast<int>(tag.size()), tag.data());
}

// TAG:size[:family]; a size of 0 keeps the size, an empty family the family.
bool parser::font_option(const char *text) {
    // For "TITLE:20:DejaVu Sans" the first colon ends the tag, and the next one, looked for in the
    // remainder, ends the size. The rest is the family as it stands, further colons included.
    const std::string_view t = text;
    const size_t c1 = t.find(':');
    const std::string_view tag = t.substr(0, c1);
    size_t i = 0;
    while (i < std::size(font_names) && tag != font_names[i]) ++i;
    if (i == std::size(font_names)) {
        return fail(
            "--font: unknown font tag '%.*s' (DEFAULT, TITLE, AXIS, UNIT, LEGEND, WATERMARK)",
            static_cast<int>(tag.size()), tag.data());
    }
    if (c1 == std::string_view::npos)
        return fail("--font %s: expected %s:size[:family]", font_names[i], font_names[i]);
    const std::string_view rest = t.substr(c1 + 1);
    const size_t c2 = rest.find(':');
    const std::string_view size_text = rest.substr(0, c2);
    auto size = finite_number(size_text);
    if (!size || *size < 0 || *size > 1000) {
        return fail("--font %s: size must be a number of points from 0 to 1000, not '%.*s'",
                    font_names[i], static_cast<int>(size_text.size()), size_text.data());
    }
    font_spec &f = opt_.fonts[i];
    // An accepted 0 leaves both the stored size and its flag alone. After TITLE:20, a later
    // TITLE:0:Serif keeps 20 and changes the family; with no earlier size, finish derives one.
    if (*size > 0) {
        f.size = *size;
        font_size_given_[i] = true;
    }
    if (c2 != std::string_view::npos && c2 + 1 < rest.size()) {
        f.family = std::string(rest.substr(c2 + 1));
        font_given_[i] = true;
    }
    return true;
}

// GTM:GST:MTM:MST:LTM:LST:LPR:LFM (the format takes the rest, colons and
// all), or none.
bool parser::x_grid_option(const char *text) {
    x_grid_spec &x = opt_.x_grid;
    // A repeated -x replaces the earlier one completely, so no field or "none" from the first
    // remains beside the second.
    x = x_grid_spec{};
    x.given = true;
    if (std::strcmp(text, "none") == 0) {
        x.none = true;
        return true;
    }
    std::vector<std::string> f;
    std::string_view t = text;
    // Takes off seven fields and leaves the remainder in t. "HOUR:1:DAY:1:DAY:1:0:%a %H:%M" gives
    // HOUR, 1, DAY, 1, DAY, 1 and 0, and t ends as "%a %H:%M" with its colon intact. With fewer
    // than seven colons the loop stops early and the size test below refuses the text.
    for (int i = 0; i < 7; ++i) {
        const size_t colon = t.find(':');
        if (colon == std::string_view::npos) break;
        f.emplace_back(t.substr(0, colon));
        t.remove_prefix(colon + 1);
    }
    if (f.size() != 7)
        return fail("--x-grid: '%s' is not GTM:GST:MTM:MST:LTM:LST:LPR:LFM or none", text);
    // The four arrays run in parallel over the base grid, the major grid and the labels: step k
    // reads its unit from f[2k] and its count from f[2k + 1]. The first letter of names[k] also
    // builds the count's name in the message, GST, MST or LST.
    const char *names[] = {"GTM", "MTM", "LTM"};
    calendar_unit *units[] = {&x.grid_unit, &x.major_unit, &x.label_unit};
    long *counts[] = {&x.grid_count, &x.major_count, &x.label_count};
    long *seconds[] = {&x.grid_seconds, &x.major_seconds, &x.label_seconds};
    for (int k = 0; k < 3; ++k) {
        const unit_name *u = nullptr;
        for (const unit_name &n : time_units) {
            if (f[2 * k] == n.name) u = &n;
        }
        if (u == nullptr) {
            return fail("--x-grid: %s '%s' is not SECOND, MINUTE, HOUR, DAY, WEEK, MONTH or YEAR",
                        names[k], f[2 * k].c_str());
        }
        // The upper bound is the largest count whose product with the unit's seconds still fits a
        // long, so the multiplication below cannot overflow.
        auto count = whole_number(f[2 * k + 1], 1, LONG_MAX / u->seconds);
        if (!count) {
            return fail("--x-grid: %cST must be a whole number of %ss, at least 1, not '%s'",
                        names[k][0], f[2 * k].c_str(), f[2 * k + 1].c_str());
        }
        *units[k] = u->unit;
        *counts[k] = *count;
        *seconds[k] = *count * u->seconds;
    }
    // Any long is accepted, negative ones too, since this is a shift of the label and not a
    // length.
    auto precision = whole_number(f[6], LONG_MIN, LONG_MAX);
    if (!precision)
        return fail("--x-grid: LPR must be a whole number of seconds, not '%s'", f[6].c_str());
    x.label_precision = *precision;
    if (!check_time_format("--x-grid", t)) return false;
    x.label_format = std::string(t);
    return true;
}

bool parser::y_grid_option(const char *text) {
    y_grid_spec &y = opt_.y_grid;
    // As with -x, a later -y starts afresh and drops what an earlier one set.
    y = y_grid_spec{};
    y.given = true;
    if (std::strcmp(text, "none") == 0) {
        y.none = true;
        return true;
    }
    const std::string_view t = text;
    const size_t colon = t.find(':');
    if (colon == std::string_view::npos)
        return fail("--y-grid: '%s' is not step:factor or none", text);
    auto step = finite_number(t.substr(0, colon));
    if (!step || *step <= 0) {
        return fail("--y-grid: the grid step must be a number above 0, not '%.*s'",
                    static_cast<int>(colon), text);
    }
    // INT_MAX is the bound because the factor is stored as an int; the cast below therefore loses
    // nothing.
    auto factor = whole_number(t.substr(colon + 1), 1, INT_MAX);
    if (!factor) {
        return fail("--y-grid: the label factor must be a whole number, at least 1, not '%s'",
                    text + colon + 1);
    }
    y.step = *step;
    y.label_factor = static_cast<int>(*factor);
    return true;
}

std::optional<std::span<char *>> parser::read_options(int argc, char **argv) {
    // The defaults go in before the options are read, so a --color replaces its own tag and leaves
    // the others at the theme's.
    for (int i = 0; i < static_cast<int>(color_tag::count); ++i)
        opt_.colors[i] = *parse_color(default_colors[i]);
    const auto flag = [](const char *name, char letter, bool *out) {
        return flag_option(name, letter, out);
    };
    const auto text = [](const char *name, char letter, option_taker take) {
        return text_option(name, letter, std::move(take));
    };
    // A whole number from min to max stored in *out; the message names the
    // option and its unit ("of pixels ").
    const auto whole = [](const char *name, char letter, long min, long max, std::string bad,
                          auto *out) {
        return count_option<long>(name, letter, min, max, std::move(bad), [out](long v) {
            *out = static_cast<std::remove_reference_t<decltype(*out)>>(v);
            return true;
        });
    };
    // An upper or lower limit that is not given stays NaN, the unset value. finite_number refuses
    // a typed NaN, so the two cannot be confused.
    const auto limit = [](const char *name, char letter, double *out) {
        return text_option(name, letter, [name, out](const char *arg) {
            auto v = finite_number(arg);
            if (!v) return fail("--%s must be a number, not '%s'", name, arg);
            *out = *v;
            return true;
        });
    };
    const std::string max_pixels_text = std::to_string(max_pixels);
    // The entries hold pointers into opt_ or callbacks that capture this, so reading an option
    // writes directly to the caller's spec. A callback returns false after setting the message.
    const option_spec table[] = {
        text_option("start", 's', &opt_.start_text),
        text_option("end", 'e', &opt_.end_text),
        whole(
            "width", 'w', 1, max_pixels,
            "--width must be a whole number of pixels from 1 to " + max_pixels_text + ", not '%s'",
            &opt_.width),
        whole(
            "height", 'h', 1, max_pixels,
            "--height must be a whole number of pixels from 1 to " + max_pixels_text + ", not '%s'",
            &opt_.height),
        flag("full-size-mode", 0, &opt_.full_size_mode),
        flag("only-graph", 'j', &opt_.only_graph),
        text_option("title", 't', &opt_.title),
        text_option("vertical-label", 'v', &opt_.vertical_label),
        text_option("watermark", 'W', &opt_.watermark),
        limit("upper-limit", 'u', &opt_.upper_limit),
        limit("lower-limit", 'l', &opt_.lower_limit),
        flag("rigid", 'r', &opt_.rigid),
        flag("alt-autoscale", 'A', &opt_.alt_autoscale),
        flag("alt-autoscale-max", 'M', &opt_.alt_autoscale_max),
        flag("logarithmic", 'o', &opt_.logarithmic),
        text("units-exponent", 'X',
             [this](const char *arg) {
                 auto v = whole_number(arg, -18, 18);
                 // The remainder is 0 for negative multiples as well: -6 passes, while -4 leaves
                 // -1 and is refused. INT_MIN, which means that the scale chooses, is outside the
                 // range and cannot be typed.
                 if (!v || *v % 3 != 0) {
                     return fail(
                         "--units-exponent must be a multiple of 3 from -18 to 18, not '%s'", arg);
                 }
                 opt_.units_exponent = static_cast<int>(*v);
                 return true;
             }),
        whole("units-length", 'L', 1, 100,
              "--units-length must be a whole number from 1 to 100, not '%s'", &opt_.units_length),
        text("x-grid", 'x', [this](const char *arg) { return x_grid_option(arg); }),
        text("y-grid", 'y', [this](const char *arg) { return y_grid_option(arg); }),
        flag("alt-y-grid", 'Y', &opt_.alt_y_grid),
        text("right-axis", 0, [this](const char *arg) { return right_axis_option(arg); }),
        text_option("right-axis-label", 0, &opt_.right_axis_label),
        text("right-axis-format", 0,
             [this](const char *arg) {
                 // Checked before it is stored, so that opt_ does not hold a format which failed
                 // the check.
                 if (!check_value_format("--right-axis-format", arg)) return false;
                 opt_.right_axis_format = arg;
                 return true;
             }),
        flag("no-legend", 'g', &opt_.no_legend),
        flag("force-rules-legend", 'F', &opt_.force_rules_legend),
        flag("lazy", 'z', &opt_.lazy),
        duration_option("step", 'S', 1, LONG_MAX,
                        "--step must be a whole number of seconds, at least 1, not '%s'",
                        [this](uint64_t seconds) {
                            opt_.step = static_cast<unsigned long>(seconds);
                            return true;
                        }),
        text("zoom", 'm',
             [this](const char *arg) {
                 auto v = finite_number(arg);
                 // The negated form and the explicit bounds rest on finite_number having refused
                 // NaN. Zero is excluded, since a zoom of 0 would leave an image without size.
                 if (!v || *v <= 0 || *v > 100)
                     return fail("--zoom must be a number above 0 and at most 100, not '%s'", arg);
                 opt_.zoom = *v;
                 return true;
             }),
        text("color", 'c', [this](const char *arg) { return color_option(arg); }),
        text("font", 'n', [this](const char *arg) { return font_option(arg); }),
        text("graph-render-mode", 'G',
             [this](const char *arg) {
                 if (std::strcmp(arg, "normal") != 0 && std::strcmp(arg, "mono") != 0)
                     return fail("--graph-render-mode must be normal or mono, not '%s'", arg);
                 // The comparison above has left just the two words "normal" and "mono", so the
                 // first letter is enough to tell them apart.
                 opt_.mono_graph = arg[0] == 'm';
                 return true;
             }),
        text("font-render-mode", 'R', [this](const char *arg) { return font_render_option(arg); }),
        text("font-smoothing-threshold", 'B',
             [this](const char *arg) {
                 auto v = finite_number(arg);
                 if (!v || *v < 0)
                     return fail(
                         "--font-smoothing-threshold must be a number of points, at least 0, not "
                         "'%s'",
                         arg);
                 opt_.font_smoothing_threshold = *v;
                 return true;
             }),
        flag("pango-markup", 'P', &opt_.pango_markup),
        flag("no-gridfit", 'N', &opt_.no_gridfit),
        whole("tabwidth", 'T', 1, 1000,
              "--tabwidth must be a whole number of pixels from 1 to 1000, not '%s'",
              &opt_.tab_width),
        flag("slope-mode", 'E', &opt_.slope_mode),
        whole("border", 0, 0, 100,
              "--border must be a whole number of pixels from 0 to 100, not '%s'", &opt_.border),
        text("imgformat", 'a', [this](const char *arg) { return image_format_option(arg); }),
        text("imginfo", 'f',
             [this](const char *arg) {
                 if (!check_imginfo_format(arg)) return false;
                 // Kept apart from the text so that an --imginfo given as an empty string can be
                 // told from one not given.
                 opt_.imginfo_given = true;
                 opt_.imginfo = arg;
                 return true;
             }),
        // Long only: -d is not a graph option.
        {"daemon", 0, option_kind::daemon,
         [this](const char *arg) {
             if (*arg == '\0') return fail("--daemon needs an address");
             opt_.daemon = arg;
             return true;
         }},
    };
    // The qualification is needed: inside this class the plain name read_options means the member,
    // which hides the function of the option reader. The words come back as a span over pointers,
    // and parse_graph passes on all but the first to add_element.
    const auto operands = zyl::read_options(argc, argv, table, usage);
    if (!operands) return std::nullopt;
    // An empty list is refused here, which is what allows front() below and subspan(1) in
    // parse_graph without another test.
    if (operands->empty()) {
        fail("missing the image file name. %s", usage);
        return std::nullopt;
    }
    opt_.file = operands->front();
    return operands;
}

bool parser::right_axis_option(const char *arg) {
    const std::string_view t = arg;
    const size_t colon = t.find(':');
    auto scale = finite_number(t.substr(0, colon));
    // A text without a colon leaves the shift empty, so it meets the same error as a bad number.
    // With "0.001:5" the scale is 0.001 and the shift 5; both parts are required, and a scale of 0
    // would map every value to one point.
    auto shift =
        colon == std::string_view::npos ? std::nullopt : finite_number(t.substr(colon + 1));
    if (!scale || *scale == 0 || !shift) {
        return fail(
            "--right-axis must be scale:shift, two numbers with a scale other than 0, not '%s'",
            arg);
    }
    opt_.right_axis = true;
    opt_.right_scale = *scale;
    opt_.right_shift = *shift;
    return true;
}

bool parser::font_render_option(const char *arg) {
    if (std::strcmp(arg, "normal") == 0) {
        opt_.font_render = ZYL_FONT_NORMAL;
    } else if (std::strcmp(arg, "light") == 0) {
        opt_.font_render = ZYL_FONT_LIGHT;
    } else if (std::strcmp(arg, "mono") == 0) {
        opt_.font_render = ZYL_FONT_MONO;
    } else {
        return fail("--font-render-mode must be normal, light or mono, not '%s'", arg);
    }
    return true;
}

bool parser::image_format_option(const char *arg) {
    // The position found in this list selects the code in the next one, so the two must stay in
    // the same order. The comparison ignores case, so "png" and "PNG" are alike.
    static constexpr const char *formats[] = {"PNG", "SVG", "EPS", "PDF"};
    static constexpr int codes[] = {ZYL_IMAGE_PNG, ZYL_IMAGE_SVG, ZYL_IMAGE_EPS, ZYL_IMAGE_PDF};
    size_t k = 0;
    while (k < std::size(formats) && strcasecmp(arg, formats[k]) != 0) ++k;
    if (k == std::size(formats))
        return fail("--imgformat must be PNG, SVG, EPS or PDF, not '%s'", arg);
    opt_.format = codes[k];
    return true;
}

// Returns an index and not a pointer because vdefs grows while elements are read, and growth may
// move its entries. Elements store the same index.
long parser::find_vdef(std::string_view vname) const {
    for (size_t i = 0; i < spec_.vdefs.size(); ++i) {
        if (spec_.vdefs[i].vname == vname) return static_cast<long>(i);
    }
    return -1;
}

long parser::find_series(std::string_view vname) const {
    const long i = spec_.series.find(vname);
    // A VDEF is entered in the series_set too, so the plain lookup finds it. is_value sorts those
    // out, which keeps a VDEF from being drawn as a line or used as the source of another VDEF.
    return i >= 0 && spec_.series.is_value(static_cast<size_t>(i)) ? -1 : i;
}

const char *parser::kind_of(std::string_view vname) const {
    // VDEFs are tested first because find_series gives -1 for them, and they would otherwise be
    // reported as undefined.
    if (find_vdef(vname) >= 0) return "a VDEF";
    const long i = find_series(vname);
    if (i < 0) return nullptr;
    return spec_.series.is_def(static_cast<size_t>(i)) ? "a DEF" : "a CDEF";
}

bool parser::check_new_vname(std::string_view vname) {
    // This asks the series_set directly rather than through find_series, whose -1 for a VDEF would
    // hide a name already entered there. DEF, CDEF and VDEF thus share one set of names.
    if (find_vdef(vname) >= 0 || spec_.series.find(vname) >= 0) {
        return fail("vname '%.*s' is defined twice", static_cast<int>(vname.size()), vname.data());
    }
    return true;
}

void parser::push(element e) {
    // A TEXTALIGN brings its own alignment. The others take the one in force at this point, so a
    // later TEXTALIGN does not change elements already added.
    if (e.kind != element_kind::textalign) e.align = align_;
    spec_.elements.push_back(std::move(e));
}

// Reads vname=source,FUNCTION or vname=source,N,FUNCTION. The first word is the source and the
// last is the function, whatever lies between; the word count is checked once the function is
// known, because that decides whether a number belongs there.
bool parser::vdef(const std::string &arg, std::string_view text) {
    const size_t eq = text.find('=');
    const std::string_view vname = text.substr(0, eq);
    if (eq == std::string_view::npos || vname.empty()) {
        return fail("'%s': missing vname: expected VDEF:vname=vname,FUNCTION", arg.c_str());
    }
    // The rule of DEF and CDEF names, in ASCII whatever the locale.
    bool valid = vname.size() <= 255;
    for (char c : vname) {
        valid &= (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '-';
    }
    if (!valid) {
        return fail("'%s': invalid vname '%.*s': use 1 to 255 letters, digits, '_' or '-'",
                    arg.c_str(), static_cast<int>(vname.size()), vname.data());
    }
    if (!check_new_vname(vname)) return false;
    std::vector<std::string> words;
    std::string_view rest = text.substr(eq + 1);
    // Splits at every comma and keeps empty words. "load,95,PERCENT" gives three words, and text
    // without a comma gives one, which the size test below refuses.
    for (;;) {
        const size_t comma = rest.find(',');
        words.emplace_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (words.size() < 2 || words[0].empty()) {
        return fail("'%s': expected VDEF:vname=vname,FUNCTION or vname,N,PERCENT", arg.c_str());
    }
    vdef_def d;
    d.vname = std::string(vname);
    d.series = find_series(words[0]);
    if (d.series < 0) {
        if (find_vdef(words[0]) >= 0) {
            return fail("'%s': '%s' is a VDEF, not a DEF or CDEF", arg.c_str(), words[0].c_str());
        }
        return fail("'%s': '%s' is not a DEF or CDEF defined before it", arg.c_str(),
                    words[0].c_str());
    }
    auto fn = vdef_fn_from_name(words.back());
    if (!fn) {
        return fail(
            "'%s': unknown function '%s' (MAXIMUM, MINIMUM, AVERAGE, STDEV, LAST, FIRST, TOTAL, "
            "PERCENT, "
            "PERCENTNAN, LSLSLOPE, LSLINT, LSLCORREL)",
            arg.c_str(), words.back().c_str());
    }
    d.fn = *fn;
    if (vdef_takes_param(d.fn)) {
        // A wrong word count is turned into an empty number, so one message covers a missing,
        // malformed or out-of-range percentile. For "p=load,95,PERCENT" the three words give a
        // param of 95, while "p=load,PERCENT" has two and is refused.
        auto p = words.size() == 3 ? finite_number(words[1]) : std::nullopt;
        if (!p || *p < 0 || *p > 100) {
            return fail("'%s': %s takes a percentile from 0 to 100 before it: vname,N,%s",
                        arg.c_str(), words.back().c_str(), words.back().c_str());
        }
        d.param = *p;
    } else if (words.size() != 2) {
        return fail("'%s': %s takes no number: expected VDEF:vname=vname,%s", arg.c_str(),
                    words.back().c_str(), words.back().c_str());
    }
    // In the series_set too, at its place in the definition order: a CDEF
    // after it reads its value at every row.
    if (!spec_.series.add_value(d.vname, static_cast<size_t>(d.series))) return false;
    // The VDEF now stands in both lists under one name: elements refer to it by its index here,
    // CDEFs by its name in the series_set. This follows the call above because the move empties
    // d.vname.
    spec_.vdefs.push_back(std::move(d));
    return true;
}

bool parser::series_and_color(const std::string &arg, const std::string &field, bool color_required,
                              element *e) {
    // Without a '#', hash is npos and the whole field is the vname. The colour is then left unset
    // and e->has_color stays false, unless the caller requires a colour, as tick does.
    const size_t hash = field.find('#');
    const std::string vname = field.substr(0, hash);
    if (vname.empty()) return fail("'%s': missing vname", arg.c_str());
    e->series = find_series(vname);
    if (e->series < 0) {
        if (find_vdef(vname) >= 0)
            return fail("'%s': '%s' is a VDEF, not a DEF or CDEF", arg.c_str(), vname.c_str());
        return fail("'%s': vname '%s' is not defined", arg.c_str(), vname.c_str());
    }
    if (hash == std::string::npos) {
        if (color_required)
            return fail("'%s': missing colour: expected %s#rrggbb[aa]", arg.c_str(), vname.c_str());
        return true;
    }
    auto c = parse_color(std::string_view(field).substr(hash));
    if (!c) {
        return fail("'%s': '%s' is not a colour: use #rrggbb or #rrggbbaa in hex digits",
                    arg.c_str(), field.c_str() + hash);
    }
    e->has_color = true;
    e->color = *c;
    return true;
}

// The keyword fields after the legend: STACK, dashes[=on,off...],
// dash-offset=n.
bool parser::line_options(const std::string &arg, const std::vector<std::string> &f, size_t from,
                          bool stack_ok, bool dashes_ok, element *e) {
    // The fields may come in any order. One that is not allowed for the element is treated as
    // unknown, and the message lists those that are, chosen by stack_ok and dashes_ok.
    for (size_t i = from; i < f.size(); ++i) {
        const std::string &o = f[i];
        if (stack_ok && o == "STACK") {
            e->stack = true;
        } else if (dashes_ok && (o == "dashes" || o.rfind("dashes=", 0) == 0)) {
            // Cleared first so that a repeated dashes field replaces the earlier list instead of
            // extending it. Plain "dashes" means 5 on and 5 off.
            e->dashes.clear();
            if (o == "dashes") {
                e->dashes = {5, 5};
                continue;
            }
            std::string_view list = std::string_view(o).substr(7);
            for (;;) {
                const size_t comma = list.find(',');
                auto d = finite_number(list.substr(0, comma));
                // The size is tested before the new length is added, so the limit is reached when
                // one more turns up. "dashes=10,3" passes twice and leaves {10, 3}; a 0 is
                // refused.
                if (!d || *d <= 0 || e->dashes.size() == max_dashes) {
                    return fail(
                        "'%s': dashes must be 1 to %zu lengths above 0, separated by commas, not "
                        "'%s'",
                        arg.c_str(), max_dashes, o.c_str() + 7);
                }
                e->dashes.push_back(*d);
                if (comma == std::string_view::npos) break;
                list.remove_prefix(comma + 1);
            }
        } else if (dashes_ok && o.rfind("dash-offset=", 0) == 0) {
            auto d = finite_number(std::string_view(o).substr(12));
            if (!d || *d < 0) {
                return fail("'%s': dash-offset must be a number, at least 0, not '%s'", arg.c_str(),
                            o.c_str() + 12);
            }
            e->dash_offset = *d;
        } else {
            return fail("'%s': unknown field '%s' (%s)", arg.c_str(), o.c_str(),
                        stack_ok && dashes_ok ? "STACK, dashes[=on,off...], dash-offset=n"
                        : stack_ok            ? "STACK"
                                              : "dashes[=on,off...], dash-offset=n");
        }
    }
    return true;
}

// LINE[width]:vname[#color[:legend[:STACK][:dashes[=a,b]][:dash-offset=n]]]
// and AREA:vname[#color[:legend[:STACK]]].
bool parser::graph_line(const std::string &arg, element_kind kind, std::string_view width,
                        std::string_view text) {
    element e;
    e.kind = kind;
    // LINE without a width arrives with an empty one, as AREA does, and keeps the element's
    // default of 1. A width of 0 is accepted.
    if (!width.empty()) {
        auto w = finite_number(width);
        if (!w || *w < 0 || *w > 1000) {
            return fail("'%s': line width '%.*s' must be a number from 0 to 1000", arg.c_str(),
                        static_cast<int>(width.size()), width.data());
        }
        e.line_width = *w;
    }
    const std::vector<std::string> f = split_fields(text);
    if (!series_and_color(arg, f[0], false, &e)) return false;
    if (f.size() > 1) e.legend = f[1];
    // Fields from the third on are keywords, so a keyword needs a legend field before it, even an
    // empty one: LINE1:v#ff0000::STACK. Dashes are allowed for a LINE but not for an AREA.
    if (!line_options(arg, f, 2, true, kind == element_kind::line, &e)) return false;
    push(std::move(e));
    return true;
}

// STACK:vname[#color[:legend]]: of the kind of the LINE or AREA before it.
bool parser::stack(const std::string &arg, std::string_view text) {
    const element *below = nullptr;
    // Searches backwards for the nearest LINE or AREA, passing over comments, rules and the like.
    // A STACK is itself stored as one of the two, so after LINE2, STACK, STACK the last one still
    // finds a line of width 2.
    for (auto it = spec_.elements.rbegin(); it != spec_.elements.rend() && below == nullptr; ++it) {
        if (it->kind == element_kind::line || it->kind == element_kind::area) below = &*it;
    }
    if (below == nullptr)
        return fail("'%s': there is no LINE or AREA before it to stack on", arg.c_str());
    // The kind and width are copied out of *below before push, which may move the elements and
    // leave the pointer dangling.
    element e;
    e.kind = below->kind;
    e.line_width = below->line_width;
    e.stack = true;
    const std::vector<std::string> f = split_fields(text);
    if (!series_and_color(arg, f[0], false, &e)) return false;
    if (f.size() > 2) return fail("'%s': expected STACK:vname[#rrggbb[aa][:legend]]", arg.c_str());
    if (f.size() > 1) e.legend = f[1];
    push(std::move(e));
    return true;
}

// TICK:vname#color[:fraction[:legend]]
bool parser::tick(const std::string &arg, std::string_view text) {
    element e;
    e.kind = element_kind::tick;
    // The fraction used when the field is absent or empty, so TICK:v#ff0000::Failures sets a
    // legend and keeps 0.1.
    e.value = 0.1;
    const std::vector<std::string> f = split_fields(text);
    if (!series_and_color(arg, f[0], true, &e)) return false;
    if (f.size() > 3)
        return fail("'%s': expected TICK:vname#rrggbb[aa][:fraction[:legend]]", arg.c_str());
    if (f.size() > 1 && !f[1].empty()) {
        auto v = finite_number(f[1]);
        if (!v || *v < -1 || *v > 1) {
            return fail("'%s': the fraction must be a number from -1 to 1, not '%s'", arg.c_str(),
                        f[1].c_str());
        }
        e.value = *v;
    }
    if (f.size() > 2) e.legend = f[2];
    push(std::move(e));
    return true;
}

// HRULE:value#color[:legend[:dashes...]], VRULE:time#color[:legend[:dashes...]];
// the value or time may be a VDEF's; a VRULE's time is whole seconds or a
// time of the time language (now, end-1h, start+2h).
bool parser::rule(const std::string &arg, element_kind kind, std::string_view text) {
    element e;
    e.kind = kind;
    const std::vector<std::string> f = split_fields(text);
    const size_t hash = f[0].find('#');
    const std::string where = f[0].substr(0, hash);
    const char *what = kind == element_kind::hrule ? "value" : "time";
    if (where.empty()) return fail("'%s': missing %s", arg.c_str(), what);
    if (hash == std::string::npos) {
        return fail("'%s': missing colour: expected %s#rrggbb[aa]", arg.c_str(), where.c_str());
    }
    auto c = parse_color(std::string_view(f[0]).substr(hash));
    if (!c) {
        return fail("'%s': '%s' is not a colour: use #rrggbb or #rrggbbaa in hex digits",
                    arg.c_str(), f[0].c_str() + hash);
    }
    e.has_color = true;
    e.color = *c;
    // VDEFs are looked up before numbers and times are tried. A vname may consist of digits alone,
    // so with a VDEF named 100, HRULE:100 takes that VDEF's value.
    e.vdef = find_vdef(where);
    if (e.vdef >= 0) {
        const vdef_def &d = spec_.vdefs[static_cast<size_t>(e.vdef)];
        // An HRULE can stand at the value of any VDEF, but a VRULE needs a time, which not every
        // function gives. e.value stays unset in both cases, marking that the VDEF supplies it.
        if (kind == element_kind::vrule && !vdef_has_time(d.fn)) {
            return fail("'%s': VDEF '%s' (%s) has no time", arg.c_str(), where.c_str(),
                        vdef_fn_name(d.fn));
        }
    } else if (kind == element_kind::hrule) {
        auto v = finite_number(where);
        // The number is tried before this test, so a DEF or CDEF with a numeric name does not
        // stand in the way of a plain HRULE:100. The kind serves the message alone.
        if (!v && kind_of(where) != nullptr) {
            return fail("'%s': '%s' is %s, not a number or a VDEF", arg.c_str(), where.c_str(),
                        kind_of(where));
        }
        if (!v)
            return fail("'%s': '%s' is neither a number nor a VDEF", arg.c_str(), where.c_str());
        e.value = *v;
    } else if (!rule_time(arg, where, &e)) {
        return false;
    }
    if (f.size() > 1) e.legend = f[1];
    if (!line_options(arg, f, 2, false, true, &e)) return false;
    push(std::move(e));
    return true;
}

bool parser::rule_time(const std::string &arg, const std::string &where, element *e) {
    // A bare whole number is taken as seconds since the epoch, before the time language gets to
    // see it.
    if (auto v = parse_whole<long long>(where)) {
        e->value = static_cast<double>(*v);
        return true;
    }
    zyl_time_value_t tv;
    if (const char *msg = zyl_parsetime(where.c_str(), &tv)) {
        // The text is first tried as a time; the lookup of the name comes after that has failed,
        // to give a clearer message for a DEF or CDEF used by mistake.
        if (const char *k = kind_of(where)) {
            return fail("'%s': '%s' is %s, not a time or a VDEF", arg.c_str(), where.c_str(), k);
        }
        return fail("'%s': '%s' is neither a time nor a VDEF: %s", arg.c_str(), where.c_str(), msg);
    }
    // The chart's range as -s and -e give it (options come before the
    // elements); the rule resolves against it as -s does against -e.
    time_t start = 0;
    time_t end = 0;
    // opt_.start and opt_.end cannot be used yet: finish fills them after the last element. The
    // texts are complete by now, so they are resolved here into local variables.
    if (!resolve_range(opt_.start_text.c_str(), opt_.end_text.c_str(), &start, &end)) return false;
    zyl_time_value_t other{};
    other.type = TIME_ABSOLUTE;
    // A time relative to the start is resolved as the end of a range that begins at the chart's
    // start; any other as the start of a range that ends at the chart's end. So start+2h comes out
    // in t as start + 7200, and end-1h in s as end - 3600.
    const bool after_start = tv.type == TIME_START_RELATIVE;
    const time_t anchor = after_start ? start : end;
    // The anchor is handed over as an absolute local time. Its remaining fields were zeroed by the
    // initialiser, so it adds no offset of its own.
    localtime_r(&anchor, &other.tm);
    time_t s = 0;
    time_t t = 0;
    const int rc = after_start ? zyl_proc_start_end(&other, &tv, &s, &t)
                               : zyl_proc_start_end(&tv, &other, &s, &t);
    if (rc != 0) {
        // Copied before fail sets the new message, so that the old text does not depend on storage
        // which the error call may overwrite.
        const std::string msg = zyl_get_error();
        return fail("'%s': time '%s': %s", arg.c_str(), where.c_str(), msg.c_str());
    }
    e->value = static_cast<double>(after_start ? t : s);
    return true;
}

// PRINT/GPRINT:vdef:format[:strftime], and the older
// PRINT/GPRINT:vname:CF:format, which adds a VDEF of its own.
bool parser::print(const std::string &arg, element_kind kind, std::string_view text) {
    element e;
    e.kind = kind;
    const std::vector<std::string> f = split_fields(text);
    if (f[0].empty()) return fail("'%s': missing vname", arg.c_str());
    e.vdef = find_vdef(f[0]);
    // Which of the two forms is meant depends on the name and not on the number of fields: a VDEF
    // takes the first, a DEF or CDEF the second. Three fields can occur in both, as in
    // p:%lf:strftime and load:MAX:%lf.
    if (e.vdef >= 0) {
        if (f.size() < 2 || f.size() > 3 || (f.size() == 3 && f[2] != "strftime")) {
            return fail("'%s': expected %s:vdef:format[:strftime]", arg.c_str(),
                        kind == element_kind::print ? "PRINT" : "GPRINT");
        }
        e.format = f[1];
        e.strftime_format = f.size() == 3;
    } else {
        const long series = find_series(f[0]);
        if (series < 0) return fail("'%s': vname '%s' is not defined", arg.c_str(), f[0].c_str());
        static constexpr struct {
            const char *cf;
            vdef_fn fn;
        } cfs[] = {{"AVERAGE", vdef_fn::average}, {"MIN", vdef_fn::minimum},
                   {"MINIMUM", vdef_fn::minimum}, {"MAX", vdef_fn::maximum},
                   {"MAXIMUM", vdef_fn::maximum}, {"LAST", vdef_fn::last}};
        if (f.size() != 3) {
            return fail("'%s': expected %s:vname:CF:format with a DEF or CDEF", arg.c_str(),
                        kind == element_kind::print ? "PRINT" : "GPRINT");
        }
        const vdef_fn *fn = nullptr;
        for (const auto &c : cfs) {
            if (f[1] == c.cf) fn = &c.fn;
        }
        if (fn == nullptr) {
            return fail("'%s': unknown consolidation function '%s' (AVERAGE, MIN, MAX, LAST)",
                        arg.c_str(), f[1].c_str());
        }
        vdef_def d;
        // The entry goes into vdefs but not into the series_set, so it is computed for this
        // element without becoming a name that a CDEF can read. Two elements with the same vname
        // and CF add two entries, each addressed by its own index.
        d.vname = f[0] + ":" + f[1];  // a colon: no user vname can be the same
        d.series = series;
        d.fn = *fn;
        // Taken before push_back: with 3 VDEFs present the new one gets index 3.
        e.vdef = static_cast<long>(spec_.vdefs.size());
        spec_.vdefs.push_back(std::move(d));
        e.format = f[2];
    }
    // Time formats and value formats are checked by different rules, so the flag decides which
    // check applies. It can be set only in the VDEF form; the older form has no field for it.
    if (e.strftime_format) {
        const vdef_def &d = spec_.vdefs[static_cast<size_t>(e.vdef)];
        if (!vdef_has_time(d.fn)) {
            return fail("'%s': VDEF '%s' (%s) has no time to format", arg.c_str(), d.vname.c_str(),
                        vdef_fn_name(d.fn));
        }
        if (!check_time_format(arg, e.format)) return false;
    } else if (!check_value_format(arg, e.format)) {
        return false;
    }
    push(std::move(e));
    return true;
}

// SHIFT:vname:offset, the offset in seconds or a VDEF's value.
bool parser::shift(const std::string &arg, std::string_view text) {
    element e;
    e.kind = element_kind::shift;
    const std::vector<std::string> f = split_fields(text);
    if (f[0].empty()) return fail("'%s': missing vname", arg.c_str());
    e.series = find_series(f[0]);
    if (e.series < 0 && find_vdef(f[0]) >= 0)
        return fail("'%s': '%s' is a VDEF, not a DEF or CDEF", arg.c_str(), f[0].c_str());
    if (e.series < 0) return fail("'%s': '%s' is not a DEF or CDEF", arg.c_str(), f[0].c_str());
    if (f.size() != 2 || f[1].empty())
        return fail("'%s': expected SHIFT:vname:offset", arg.c_str());
    // A series can have one offset, so a second SHIFT of it is refused rather than added to the
    // first or put in its place.
    for (const element &other : spec_.elements) {
        if (other.kind == element_kind::shift && other.series == e.series) {
            return fail("'%s': '%s' is shifted twice", arg.c_str(), f[0].c_str());
        }
    }
    e.vdef = find_vdef(f[1]);
    // A numeric name of a DEF or CDEF is refused here before it is tried as a number: if 300 is a
    // CDEF, SHIFT:v:300 is an error and not a shift of 300 seconds.
    if (e.vdef < 0 && find_series(f[1]) >= 0) {
        return fail("'%s': the offset '%s' is %s, not a whole number of seconds or a VDEF",
                    arg.c_str(), f[1].c_str(), kind_of(f[1]));
    }
    if (e.vdef < 0) {
        auto v = parse_whole<long>(f[1]);
        // Two to the power of 40 seconds either way is far beyond any practical range, and a whole
        // number of that size is held exactly by the double in e.value.
        if (!v || *v < -(1L << 40) || *v > (1L << 40)) {
            return fail("'%s': the offset '%s' is neither a whole number of seconds nor a VDEF",
                        arg.c_str(), f[1].c_str());
        }
        e.value = static_cast<double>(*v);
    }
    push(std::move(e));
    return true;
}

bool parser::textalign(const std::string &arg, std::string_view text) {
    static constexpr struct {
        const char *name;
        text_align align;
    } aligns[] = {{"left", text_align::left},
                  {"right", text_align::right},
                  {"justified", text_align::justified},
                  {"center", text_align::center}};
    for (const auto &a : aligns) {
        if (text != a.name) continue;
        element e;
        e.kind = element_kind::textalign;
        e.align = a.align;
        // Takes effect for the elements after this one. The TEXTALIGN is stored as an element too,
        // with its own alignment, which push leaves unchanged.
        align_ = a.align;
        push(std::move(e));
        return true;
    }
    return fail("'%s': the alignment must be left, right, justified or center", arg.c_str());
}

// Splits at the first colon and hands the rest to the method for the keyword. Keywords are
// case-sensitive, and the methods get the whole argument as well so that their messages can quote
// it as typed.
bool parser::add_element(const char *argument) {
    const std::string arg = argument;
    const std::string_view a = arg;
    const size_t colon = a.find(':');
    const std::string_view key = a.substr(0, colon);
    if (colon == std::string_view::npos) {
        return fail("'%s': not a definition or element (expected KEYWORD:...)", arg.c_str());
    }
    const std::string_view text = a.substr(colon + 1);
    if (key == "DEF" || key == "CDEF") {
        const size_t eq = text.find('=');
        // The series_set is asked for the name before the definition is handed to it, so a clash
        // gets the same message whatever the two kinds are. Text without a '=' passes through for
        // add_def or add_cdef to judge.
        if (eq != std::string_view::npos && !check_new_vname(text.substr(0, eq))) return false;
        if (key == "CDEF") return spec_.series.add_cdef(text);
        std::string reduce;
        const std::string def = without_reduce(text, &reduce);
        if (!spec_.series.add_def(def)) return false;
        if (reduce.empty()) return true;
        // The DEF just added is the last in the set, hence size() - 1; nothing may be added
        // between the two calls.
        if (!spec_.series.set_reduce(spec_.series.size() - 1, reduce)) {
            const std::string msg = zyl_get_error();
            return fail("'%s': %s", arg.c_str(), msg.c_str());
        }
        return true;
    }
    if (key == "VDEF") return vdef(arg, text);
    // Everything after LINE is taken as the width: LINE2.5 passes "2.5" and plain LINE an empty
    // text. A misspelt keyword such as LINEX therefore ends in the message about the line width.
    if (key.substr(0, 4) == "LINE") return graph_line(arg, element_kind::line, key.substr(4), text);
    if (key == "AREA") return graph_line(arg, element_kind::area, {}, text);
    if (key == "STACK") return stack(arg, text);
    if (key == "TICK") return tick(arg, text);
    if (key == "HRULE") return rule(arg, element_kind::hrule, text);
    if (key == "VRULE") return rule(arg, element_kind::vrule, text);
    if (key == "PRINT") return print(arg, element_kind::print, text);
    if (key == "GPRINT") return print(arg, element_kind::gprint, text);
    if (key == "SHIFT") return shift(arg, text);
    if (key == "TEXTALIGN") return textalign(arg, text);
    if (key == "COMMENT") {
        element e;
        e.kind = element_kind::comment;
        // The whole remainder is the text, without splitting into fields, so plain colons are
        // kept: "12\:30 to 13:00" becomes "12:30 to 13:00".
        e.legend = unescape(text);
        push(std::move(e));
        return true;
    }
    return fail("'%s': unknown element '%.*s'", arg.c_str(), static_cast<int>(key.size()),
                key.data());
}

bool parser::finish() {
    // Fonts: what -n gave, else from DEFAULT, else the theme.
    const int def = static_cast<int>(font_tag::default_font);
    font_spec &d = opt_.fonts[def];
    // DEFAULT has to be settled before the loop, because the other tags copy its family and scale
    // its size. That this runs after all the options is what lets -n DEFAULT come after -n TITLE
    // and still count.
    if (!font_size_given_[def]) d.size = default_font_sizes[def];
    if (!font_given_[def]) d.family = default_family;
    for (int i = 0; i < static_cast<int>(font_tag::count); ++i) {
        if (i == def) continue;
        font_spec &f = opt_.fonts[i];
        // With DEFAULT at 28 the title becomes 28 * 18 / 14 = 36 and the watermark 28 * 11 / 14 =
        // 22. With no -n at all the formula gives back the theme's own sizes.
        if (!font_size_given_[i]) f.size = d.size * default_font_sizes[i] / default_font_sizes[def];
        if (!font_given_[i]) f.family = d.family;
    }
    return resolve_range(opt_.start_text.c_str(), opt_.end_text.c_str(), &opt_.start, &opt_.end);
}

}  // namespace

// Stops at the first failure, so one message is left: an error in an option comes before one in an
// element, and that before one in the time range. After a false result the spec may be partly
// filled and is not fit for evaluate_graph.
bool parse_graph(int argc, char **argv, graph_spec *spec) {
    parser p(spec);
    const auto operands = p.read_options(argc, argv);
    if (!operands) return false;
    // The first operand is the image file name, already stored by read_options; the rest are taken
    // strictly in the order given, since stacking, alignment and name lookups depend on what came
    // before.
    for (const char *element : operands->subspan(1)) {
        if (!p.add_element(element)) return false;
    }
    if (!p.finish()) return false;
    // A command with an image name and nothing else is a mistake (a word
    // taken for the file name, say), not a request for an empty frame.
    if (operands->size() < 2) {
        zyl_set_error(
            "nothing to draw: give DEF, CDEF, VDEF and the elements after the image name");
        return false;
    }
    return true;
}

}  // namespace zyl::graph
