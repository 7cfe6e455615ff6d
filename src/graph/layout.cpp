// Layout: blocks placed from the outside in (border, title, vertical
// label, y labels, plot area, time labels, legend, watermark), then the
// scene in painting order.  Coordinates are scene units (zoom 1); the
// module scales them by the zoom and snaps axis-parallel strokes to pixels.
// With --full-size-mode the image size is given and the plot area takes
// what the texts leave, otherwise the plot size is given.
#include "graph/layout.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string_view>
#include <tuple>
#include <utility>

#include "zyl.h"

namespace zyl::graph {

namespace {

constexpr double pad = 8;         // inside the border, around everything
constexpr double gap = 6;         // between blocks
constexpr double label_gap = 5;   // between axis labels and the plot
constexpr double line_gap = 3;    // between legend lines
constexpr double arrow = 7;       // the axes reach this far beyond the plot
constexpr double far_away = 1e5;  // drawn values are clamped this far outside the plot

zyl_rgba_t color(const options &opt, color_tag tag) { return opt.colors[static_cast<int>(tag)]; }

struct text_size {
    double w = 0, h = 0;
};

// Measures through the module, each text once per layout; after the first
// failure measures nothing more, so that its message stays.
class measurer {
public:
    explicit measurer(const zyl_graph_backend_t &backend) : backend_(backend) {}
    text_size operator()(const zyl_text_style_t *style, const std::string &text) {
        if (failed_) return {};
        auto key = std::make_pair(style, text);
        auto it = cache_.find(key);
        if (it != cache_.end()) return it->second;
        text_size s;
        if (backend_.measure(style, text.c_str(), &s.w, &s.h) != 0) {
            failed_ = true;
            return {};
        }
        cache_.emplace(std::move(key), s);
        return s;
    }
    bool failed() const { return failed_; }

private:
    const zyl_graph_backend_t &backend_;
    std::map<std::pair<const zyl_text_style_t *, std::string>, text_size> cache_;
    bool failed_ = false;
};

// A legend entry before placement.
struct legend_item {
    std::string text;
    char escape = 0;  // l r c j g s, w (a COMMENT wrapped at a blank here), or 0
    char kind = 0;    // b: with a colour box, t: text only, c: COMMENT, p: GPRINT
    bool has_box = false;
    zyl_rgba_t box{};
    text_align align = text_align::left;
    text_size size;    // of the text
    double width = 0;  // box and text
};

struct legend_line {
    std::vector<size_t> items;
    text_align align = text_align::left;
    bool stretch = false;  // justified and not the legend's last line
    double extra_below = 0;
    std::vector<double> offsets;  // of each item from the line's start
    double used = 0;              // width of the items and gaps
};

constexpr const char *ellipsis = "\u2026";

// The length of the UTF-8 sequence that starts with byte c.
size_t utf8_length(unsigned char c) {
    if (c >= 0xf0) return 4;
    if (c >= 0xe0) return 3;
    if (c >= 0xc0) return 2;
    return 1;
}

// Splits a trailing "\x" escape off text.
std::pair<std::string, char> split_escape(const std::string &text) {
    if (text.size() >= 2 && text[text.size() - 2] == '\\' &&
        std::string_view("lrcjgs").find(text.back()) != std::string_view::npos) {
        return {text.substr(0, text.size() - 2), text.back()};
    }
    return {text, 0};
}

}  // namespace

// Builds one chart; its members are the working state of lay_out.
class chart_builder {
public:
    chart_builder(const graph_spec &spec, const zyl_graph_backend_t &backend, chart *out)
        : spec_(spec), opt_(spec.opt), measure_(backend), out_(*out) {}

    bool run();

private:
    // --- styles and series
    void make_styles();
    const zyl_text_style_t *style(font_tag tag) const {
        return &out_.styles_[static_cast<int>(tag)];
    }
    void stack_series();
    data_extent extent() const;
    double rule_value(const element &e) const;

    // --- texts that must fit
    std::string shorten(font_tag tag, const std::string &t, double width);
    std::vector<std::string> wrap(font_tag tag, const std::string &t, double width);

    // --- blocks
    void collect_legend();
    void place_legend_lines();
    double wrap_legend(double width);  // height of the legend block
    double left_width();               // border to plot
    double right_width();              // plot to border
    double above_plot();               // border to plot
    double below_plot();               // plot to legend (time labels)
    double bottom_height();            // below the legend

    // --- scene
    double xs(double t) const;
    double ys(double v) const;
    void rect(zyl_rgba_t c, double x, double y, double w, double h);
    void line(zyl_rgba_t c, double width, std::vector<double> pts,
              const std::vector<double> &dashes = {}, double dash_offset = 0);
    void polygon(zyl_rgba_t c, std::vector<double> pts);
    void text(zyl_rgba_t c, font_tag tag, const std::string &t, double x, double y, int anchor,
              double angle = 0);
    void clip(double x, double y, double w, double h);
    void draw();
    void draw_grid();
    void draw_series(size_t drawn_index);
    void stepped_line(const element &e, const std::vector<double> &pts);
    void draw_tick(const element &e);
    void draw_rules(const element &e);
    void draw_axes();
    void draw_texts();
    void draw_legend();

    const graph_spec &spec_;
    const options &opt_;
    measurer measure_;
    chart &out_;

    // Stacked values of each LINE and AREA, rows of the series set.
    struct drawn_series {
        size_t element;
        std::vector<double> top, base;  // base: 0 where nothing lies below
    };
    std::vector<drawn_series> drawn_;
    uint64_t first_row_ = 0, end_row_ = 0;  // rows that reach into start..end

    x_axis x_;
    std::vector<legend_item> items_;
    std::vector<legend_line> lines_;
    std::vector<std::string> title_lines_;

    double axis_h_ = 0, legend_h_ = 0, digit_w_ = 0;
    double image_w_ = 0, image_h_ = 0;
    double plot_l_ = 0, plot_t_ = 0, plot_w_ = 0, plot_h_ = 0;
    double legend_top_ = 0, legend_left_ = 0, legend_width_ = 0;
};

void chart_builder::make_styles() {
    const font_spec &fallback = opt_.fonts[static_cast<int>(font_tag::default_font)];
    for (int i = 0; i < static_cast<int>(font_tag::count); ++i) {
        const font_spec &f = opt_.fonts[i];
        out_.families_[i] = !f.family.empty()          ? f.family
                            : !fallback.family.empty() ? fallback.family
                                                       : "DejaVu Sans";
        zyl_text_style_t &s = out_.styles_[i];
        s.family = out_.families_[i].c_str();
        s.size = f.size > 0 ? f.size : fallback.size > 0 ? fallback.size : 8;
        // Axis labels are made here, never markup.
        s.markup = opt_.pango_markup && i != static_cast<int>(font_tag::axis) ? 1 : 0;
        s.tab_width = opt_.tab_width;
    }
}

// The longest start of t (whole characters, trailing blanks dropped) that
// fits in width with an ellipsis after it; t itself when it fits, "" when
// not even the ellipsis does.  Markup is left whole: a cut could end
// inside a tag.
std::string chart_builder::shorten(font_tag tag, const std::string &t, double width) {
    const zyl_text_style_t *s = style(tag);
    if (s->markup || measure_(s, t).w <= width) return t;
    std::vector<size_t> ends;  // byte offsets after each character
    for (size_t i = 0; i < t.size(); i += utf8_length(static_cast<unsigned char>(t[i]))) {
        ends.push_back(std::min(t.size(), i + utf8_length(static_cast<unsigned char>(t[i]))));
    }
    auto candidate = [&](size_t n) {
        std::string c = t.substr(0, n == 0 ? 0 : ends[n - 1]);
        while (!c.empty() && c.back() == ' ') c.pop_back();
        return c + ellipsis;
    };
    // Characters before the ellipsis: lo fits, hi does not.
    size_t lo = 0, hi = ends.size();
    if (measure_(s, candidate(0)).w > width) return std::string();
    while (hi - lo > 1) {
        const size_t mid = (lo + hi) / 2;
        (measure_(s, candidate(mid)).w <= width ? lo : hi) = mid;
    }
    return candidate(lo);
}

// t in lines that fit in width, broken at blanks; a word that fits on no
// line is shortened.  Markup stays one line.
std::vector<std::string> chart_builder::wrap(font_tag tag, const std::string &t, double width) {
    const zyl_text_style_t *s = style(tag);
    if (s->markup || measure_(s, t).w <= width) return {t};
    std::vector<std::string> lines;
    std::string current;
    size_t i = 0;
    while (i < t.size()) {
        const size_t blank = t.find(' ', i);
        const size_t end = blank == std::string::npos ? t.size() : blank;
        const std::string word = t.substr(i, end - i);
        i = end == t.size() ? end : end + 1;
        if (word.empty()) continue;
        const std::string joined = current.empty() ? word : current + " " + word;
        if (measure_(s, joined).w <= width) {
            current = joined;
            continue;
        }
        if (!current.empty()) lines.push_back(current);
        current = shorten(tag, word, width);
    }
    if (!current.empty() || lines.empty()) lines.push_back(current);
    return lines;
}

void chart_builder::stack_series() {
    const uint64_t rows = spec_.series.rows();
    const unsigned long step = spec_.series.step();
    if (rows > 0 && step > 0) {
        const time_t s = spec_.series.start();
        // Row k covers (s + k*step, s + (k+1)*step].
        const double lo =
            std::floor(static_cast<double>(opt_.start - s) / static_cast<double>(step));
        const double hi = std::ceil(static_cast<double>(opt_.end - s) / static_cast<double>(step));
        first_row_ = static_cast<uint64_t>(std::clamp(lo, 0.0, static_cast<double>(rows)));
        end_row_ = static_cast<uint64_t>(std::clamp(hi, 0.0, static_cast<double>(rows)));
    }
    const std::vector<double> *below = nullptr;  // what the next STACK lies on
    std::vector<double> previous;
    for (size_t i = 0; i < spec_.elements.size(); ++i) {
        const element &e = spec_.elements[i];
        if (e.kind != element_kind::line && e.kind != element_kind::area) continue;
        drawn_series d;
        d.element = i;
        d.top.assign(rows, unset);
        d.base.assign(rows, 0.0);
        const double *v = e.series >= 0 && rows > 0
                              ? spec_.series.values(static_cast<size_t>(e.series))
                              : nullptr;
        for (uint64_t k = 0; k < rows && v != nullptr; ++k) {
            const double b = e.stack && below != nullptr ? (*below)[k] : 0.0;
            d.base[k] = b;
            d.top[k] = std::isnan(v[k]) ? unset : (e.stack && below != nullptr ? b + v[k] : v[k]);
        }
        previous.resize(rows);
        for (uint64_t k = 0; k < rows; ++k)
            previous[k] = std::isnan(d.top[k]) ? d.base[k] : d.top[k];
        drawn_.push_back(std::move(d));
        below = &previous;
    }
}

data_extent chart_builder::extent() const {
    data_extent x;
    for (const drawn_series &d : drawn_) {
        for (uint64_t k = first_row_; k < end_row_; ++k) {
            const double v = d.top[k];
            if (!std::isfinite(v)) continue;
            if (std::isnan(x.min) || v < x.min) x.min = v;
            if (std::isnan(x.max) || v > x.max) x.max = v;
            if (v > 0 && (std::isnan(x.min_positive) || v < x.min_positive)) x.min_positive = v;
        }
    }
    return x;
}

double chart_builder::rule_value(const element &e) const {
    if (e.vdef >= 0 && static_cast<size_t>(e.vdef) < spec_.vdefs.size()) {
        const vdef_def &v = spec_.vdefs[static_cast<size_t>(e.vdef)];
        if (e.kind == element_kind::vrule) return v.when != 0 ? static_cast<double>(v.when) : unset;
        return v.value;
    }
    return e.value;
}

void chart_builder::collect_legend() {
    if (opt_.no_legend || opt_.only_graph) return;
    for (size_t i = 0; i < spec_.elements.size(); ++i) {
        const element &e = spec_.elements[i];
        legend_item item;
        std::string raw;
        switch (e.kind) {
            case element_kind::line:
            case element_kind::area:
            case element_kind::tick:
                raw = e.legend;
                item.has_box = e.has_color;
                item.kind = item.has_box ? 'b' : 't';
                break;
            case element_kind::hrule:
            case element_kind::vrule: {
                raw = e.legend;
                item.has_box = true;
                const double v = rule_value(e);
                const bool inside = e.kind == element_kind::hrule
                                        ? v >= out_.y.min && v <= out_.y.max
                                        : v >= static_cast<double>(opt_.start) &&
                                              v <= static_cast<double>(opt_.end);
                if (!inside && !opt_.force_rules_legend) continue;
                item.kind = 'b';
                break;
            }
            case element_kind::comment:
                raw = e.legend;
                item.kind = 'c';
                break;
            case element_kind::gprint:
                raw = i < spec_.gprint_texts.size() ? spec_.gprint_texts[i] : std::string();
                item.kind = 'p';
                break;
            default:
                continue;
        }
        if (raw.empty()) continue;
        std::tie(item.text, item.escape) = split_escape(raw);
        item.box = e.color;
        item.align = e.align;
        if (item.text.empty()) item.has_box = false;  // a bare escape only ends a line
        items_.push_back(std::move(item));
    }
    legend_h_ = measure_(style(font_tag::legend), "Xg").h;
    // What is wider than a line: a COMMENT wraps at its blanks, onto lines
    // of its own; any other entry (and a word) is shortened.
    std::vector<legend_item> fitted;
    for (legend_item &item : items_) {
        const double box = item.has_box ? std::round(legend_h_ * 0.7) + legend_h_ * 0.4 : 0;
        const double room = std::max(legend_width_ - box, 0.0);
        std::vector<std::string> parts = {item.text};
        if (!item.text.empty() && measure_(style(font_tag::legend), item.text).w > room) {
            if (item.kind == 'c') {
                parts = wrap(font_tag::legend, item.text, room);
            } else {
                parts = {shorten(font_tag::legend, item.text, room)};
            }
        }
        for (size_t n = 0; n < parts.size(); ++n) {
            legend_item part = item;
            part.text = std::move(parts[n]);
            if (n + 1 < parts.size()) part.escape = 'w';
            part.size =
                part.text.empty() ? text_size{} : measure_(style(font_tag::legend), part.text);
            part.width = box + part.size.w;
            fitted.push_back(std::move(part));
        }
    }
    items_ = std::move(fitted);
}

double chart_builder::wrap_legend(double width) {
    lines_.clear();
    if (items_.empty()) return 0;
    const double space = std::max(2 * measure_(style(font_tag::legend), " ").w, 6.0);
    legend_line current;
    double used = 0;
    bool glued = false;
    auto finish = [&](text_align align, bool stretch) {
        current.align = align;
        current.stretch = stretch;
        lines_.push_back(std::move(current));
        current = legend_line{};
        used = 0;
        glued = false;
    };
    for (size_t i = 0; i < items_.size(); ++i) {
        const legend_item &item = items_[i];
        const double sep = current.items.empty() || glued ? 0 : space;
        if (!current.items.empty() && used + sep + item.width > width) {
            const text_align a = items_[current.items.front()].align;
            finish(a, a == text_align::justified);
        }
        used += (current.items.empty() || glued ? 0 : space) + item.width;
        current.items.push_back(i);
        glued = item.escape == 'g';
        switch (item.escape) {
            case 'l':
                finish(text_align::left, false);
                break;
            case 'r':
                finish(text_align::right, false);
                break;
            case 'c':
                finish(text_align::center, false);
                break;
            case 'j':
                finish(text_align::justified, true);
                break;
            case 'w':
                finish(item.align == text_align::justified ? text_align::left : item.align, false);
                break;
            case 's':
                current.extra_below = legend_h_ / 2;
                finish(item.align == text_align::justified ? text_align::left : item.align, false);
                break;
            default:
                break;
        }
    }
    if (!current.items.empty()) {
        const text_align a = items_[current.items.front()].align;
        finish(a == text_align::justified ? text_align::left : a, false);
    }
    double h = 0;
    for (const legend_line &l : lines_) h += legend_h_ + line_gap + l.extra_below;
    return h - line_gap;
}

double chart_builder::left_width() {
    double w = opt_.border + pad;
    if (!opt_.vertical_label.empty())
        w += measure_(style(font_tag::unit), opt_.vertical_label).h + gap;
    double labels = static_cast<double>(std::max(opt_.units_length, 0)) * digit_w_;
    for (const y_grid_line &l : out_.y.lines) {
        const text_size s = l.major ? measure_(style(font_tag::axis), l.label) : text_size{};
        labels = std::max(labels, s.w);
    }
    return std::ceil(w + labels + label_gap);
}

double chart_builder::right_width() {
    double w = opt_.border + pad + arrow;
    if (opt_.right_axis) {
        double labels = 0;
        for (const y_right_label &l : out_.y.right) {
            labels = std::max(labels, measure_(style(font_tag::axis), l.text).w);
        }
        w = label_gap + labels + gap + opt_.border + pad;
        if (!opt_.right_axis_label.empty())
            w += measure_(style(font_tag::unit), opt_.right_axis_label).h + gap;
    }
    return std::ceil(w);
}

double chart_builder::above_plot() {
    double h = opt_.border + pad;
    title_lines_.clear();
    if (!opt_.title.empty()) {
        title_lines_ =
            wrap(font_tag::title, opt_.title, std::max(image_w_ - 2 * (opt_.border + pad), 0.0));
        for (const std::string &l : title_lines_) h += measure_(style(font_tag::title), l).h;
        h += gap;
    }
    return std::ceil(h + std::max(axis_h_ / 2, arrow + 2));
}

double chart_builder::below_plot() { return std::ceil(label_gap + axis_h_); }

double chart_builder::bottom_height() {
    double h = opt_.border + pad;
    if (!opt_.watermark.empty()) h += measure_(style(font_tag::watermark), opt_.watermark).h + 2;
    return h;
}

bool chart_builder::run() {
    make_styles();
    stack_series();
    const text_size digit = measure_(style(font_tag::axis), "0");
    axis_h_ = digit.h;
    digit_w_ = digit.w;
    y_spacing spacing;
    spacing.label_px = std::max(2 * axis_h_, 16.0);  // a label and as much air
    const data_extent data = with_rules(spec_, extent());

    if (opt_.only_graph) {
        plot_w_ = static_cast<double>(opt_.width);
        plot_h_ = static_cast<double>(opt_.height);
        out_.y = make_y_axis(opt_, data, plot_h_, spacing);
        image_w_ = plot_w_;
        image_h_ = plot_h_;
    } else if (opt_.full_size_mode) {
        image_w_ = static_cast<double>(opt_.width);
        image_h_ = static_cast<double>(opt_.height);
        // The legend needs the y range (rules outside it have no entry),
        // the y range the plot's height, which the legend takes from:
        // start from a guess and settle.
        out_.y = make_y_axis(opt_, data, std::max(image_h_ / 2, 1.0), spacing);
        legend_width_ = image_w_ - 2 * (opt_.border + pad);
        plot_t_ = above_plot();
        for (int round = 0; round < 3; ++round) {
            items_.clear();
            collect_legend();
            const double legend = wrap_legend(legend_width_);
            plot_h_ = std::floor(image_h_ - plot_t_ - below_plot() -
                                 (legend > 0 ? gap + legend : 0) - bottom_height());
            if (plot_h_ < 1) break;
            y_axis y = make_y_axis(opt_, data, plot_h_, spacing);
            const bool settled = y.min == out_.y.min && y.max == out_.y.max;
            out_.y = std::move(y);
            if (settled) break;
        }
        if (plot_h_ >= 1) {
            plot_l_ = left_width();
            plot_w_ = std::floor(image_w_ - plot_l_ - right_width());
        }
        if (plot_h_ < 1 || plot_w_ < 1) {
            if (measure_.failed()) return false;
            zyl_set_error(
                "--full-size-mode: the image of %ldx%ld pixels leaves no room for the plot",
                opt_.width, opt_.height);
            return false;
        }
        legend_top_ = plot_t_ + plot_h_ + below_plot() + gap;
    } else {
        plot_w_ = static_cast<double>(opt_.width);
        plot_h_ = static_cast<double>(opt_.height);
        out_.y = make_y_axis(opt_, data, plot_h_, spacing);
        plot_l_ = left_width();
        image_w_ = plot_l_ + plot_w_ + right_width();
        legend_width_ = image_w_ - 2 * (opt_.border + pad);
        collect_legend();
        const double legend = wrap_legend(legend_width_);
        plot_t_ = above_plot();
        legend_top_ = plot_t_ + plot_h_ + below_plot() + gap;
        image_h_ = std::ceil(legend_top_ + (legend > 0 ? legend : -gap) + bottom_height());
    }
    legend_left_ = opt_.border + pad;
    if (measure_.failed()) return false;
    x_ = make_x_axis(opt_.x_grid, opt_.start, opt_.end, plot_w_);

    const double zoom = opt_.zoom > 0 ? opt_.zoom : 1;
    out_.image_width = static_cast<int>(std::lround(image_w_ * zoom));
    out_.image_height = static_cast<int>(std::lround(image_h_ * zoom));
    out_.graph_left = static_cast<int>(std::lround(plot_l_ * zoom));
    out_.graph_top = static_cast<int>(std::lround(plot_t_ * zoom));
    out_.graph_width = static_cast<int>(std::lround(plot_w_ * zoom));
    out_.graph_height = static_cast<int>(std::lround(plot_h_ * zoom));
    draw();
    if (measure_.failed()) return false;

    zyl_scene_t &s = out_.scene_;
    s.width = out_.image_width;
    s.height = out_.image_height;
    s.zoom = zoom;
    s.format = opt_.format;
    s.mono_graph = opt_.mono_graph ? 1 : 0;
    s.font_render = opt_.font_render;
    s.smoothing_threshold = opt_.font_smoothing_threshold;
    s.no_gridfit = opt_.no_gridfit ? 1 : 0;
    s.prims = out_.prims_.data();
    s.prim_count = out_.prims_.size();
    return true;
}

// ---------------------------------------------------------------------------
// scene

double chart_builder::xs(double t) const {
    const double span = static_cast<double>(opt_.end - opt_.start);
    const double x = plot_l_ + (t - static_cast<double>(opt_.start)) / span * plot_w_;
    return std::clamp(x, plot_l_ - far_away, plot_l_ + plot_w_ + far_away);
}

double chart_builder::ys(double v) const {
    const double off = out_.y.offset(v, plot_h_);
    if (std::isnan(off)) return off;
    return std::clamp(plot_t_ + plot_h_ - off, plot_t_ - far_away, plot_t_ + plot_h_ + far_away);
}

void chart_builder::rect(zyl_rgba_t c, double x, double y, double w, double h) {
    zyl_prim_t p{};
    p.kind = ZYL_PRIM_RECT;
    p.color = c;
    p.x = x;
    p.y = y;
    p.w = w;
    p.h = h;
    out_.prims_.push_back(p);
}

void chart_builder::line(zyl_rgba_t c, double width, std::vector<double> pts,
                         const std::vector<double> &dashes, double dash_offset) {
    if (pts.size() < 4) return;
    zyl_prim_t p{};
    p.kind = ZYL_PRIM_LINE;
    p.color = c;
    p.line_width = width;
    out_.points_.push_back(std::move(pts));
    p.points = out_.points_.back().data();
    p.point_count = out_.points_.back().size() / 2;
    if (!dashes.empty()) {
        out_.points_.push_back(dashes);
        p.dashes = out_.points_.back().data();
        p.dash_count = dashes.size();
        p.dash_offset = dash_offset;
    }
    out_.prims_.push_back(p);
}

void chart_builder::polygon(zyl_rgba_t c, std::vector<double> pts) {
    if (pts.size() < 6) return;
    zyl_prim_t p{};
    p.kind = ZYL_PRIM_POLYGON;
    p.color = c;
    out_.points_.push_back(std::move(pts));
    p.points = out_.points_.back().data();
    p.point_count = out_.points_.back().size() / 2;
    out_.prims_.push_back(p);
}

void chart_builder::text(zyl_rgba_t c, font_tag tag, const std::string &t, double x, double y,
                         int anchor, double angle) {
    if (t.empty()) return;
    zyl_prim_t p{};
    p.kind = ZYL_PRIM_TEXT;
    p.color = c;
    p.x = x;
    p.y = y;
    out_.texts_.push_back(t);
    p.text = out_.texts_.back().c_str();
    p.style = style(tag);
    p.anchor = anchor;
    p.angle = angle;
    out_.prims_.push_back(p);
}

void chart_builder::clip(double x, double y, double w, double h) {
    zyl_prim_t p{};
    p.kind = ZYL_PRIM_CLIP;
    p.x = x;
    p.y = y;
    p.w = w;
    p.h = h;
    out_.prims_.push_back(p);
}

// Each kind of grid line is one record: in a PNG a fill of one-unit boxes
// (a stroke of a path across the plot cost a third of the chart, and one
// fill blends a translucent grid once where its lines cross), in a vector
// image one path of strokes.
void chart_builder::draw_grid() {
    const double l = plot_l_, r = plot_l_ + plot_w_, t = plot_t_, b = plot_t_ + plot_h_;
    const bool boxes = opt_.format == ZYL_IMAGE_PNG;
    for (bool major : {false, true}) {
        std::vector<double> pts;
        auto add = [&](double x0, double y0, double x1, double y1) {
            if (boxes) {
                const double hx = x0 == x1 ? 0.5 : 0, hy = y0 == y1 ? 0.5 : 0;
                pts.insert(pts.end(), {x0 - hx, y0 - hy, x1 + hx, y0 - hy, x1 + hx, y1 + hy,
                                       x0 - hx, y1 + hy, unset, unset});
            } else {
                pts.insert(pts.end(), {x0, y0, x1, y1, unset, unset});
            }
        };
        for (const y_grid_line &g : out_.y.lines) {
            if (g.major == major) add(l, ys(g.value), r, ys(g.value));
        }
        for (time_t when : major ? x_.major : x_.minor) {
            const double x = xs(static_cast<double>(when));
            add(x, t, x, b);
        }
        const zyl_rgba_t c = color(opt_, major ? color_tag::mgrid : color_tag::grid);
        if (boxes) {
            polygon(c, std::move(pts));
        } else {
            line(c, 1, std::move(pts));
        }
    }
}

void chart_builder::draw_series(size_t drawn_index) {
    const drawn_series &d = drawn_[drawn_index];
    const element &e = spec_.elements[d.element];
    if (!e.has_color) return;
    const time_t s = spec_.series.start();
    const double step = static_cast<double>(spec_.series.step());
    auto row_start = [&](uint64_t k) {
        return xs(static_cast<double>(s) + static_cast<double>(k) * step);
    };
    auto row_end = [&](uint64_t k) {
        return xs(static_cast<double>(s) + static_cast<double>(k + 1) * step);
    };
    const bool slope = opt_.slope_mode;

    if (e.kind == element_kind::line) {
        std::vector<double> pts;
        pts.reserve(4 * (end_row_ - first_row_) + 2);
        bool in_run = false;
        for (uint64_t k = first_row_; k < end_row_; ++k) {
            const double y = ys(d.top[k]);
            if (std::isnan(y)) {
                if (in_run) pts.insert(pts.end(), {unset, unset});
                in_run = false;
                continue;
            }
            if (slope) {
                pts.insert(pts.end(), {row_end(k), y});
            } else if (in_run && pts[pts.size() - 1] == y) {
                pts[pts.size() - 2] = row_end(k);  // a flat stretch needs no inner points
            } else {
                pts.insert(pts.end(), {row_start(k), y, row_end(k), y});
            }
            in_run = true;
        }
        // Boxes only where pixels are made: a vector image keeps the
        // stroke (a fifth of the size, and round joins at any zoom).  A
        // dashed line stays one stroke too, its dashes going on round
        // the corners.
        if (slope || !e.dashes.empty() || opt_.format != ZYL_IMAGE_PNG) {
            line(e.color, e.line_width, std::move(pts), e.dashes, e.dash_offset);
        } else {
            stepped_line(e, pts);
        }
        return;
    }

    // AREA: one polygon per run of known rows, down to the stack below or
    // to the zero line (the bottom edge when 0 is below it or log).
    const double zero =
        out_.y.log ? plot_t_ + plot_h_ : std::clamp(ys(0), plot_t_, plot_t_ + plot_h_);
    uint64_t k = first_row_;
    while (k < end_row_) {
        while (k < end_row_ && std::isnan(d.top[k])) ++k;
        const uint64_t a = k;
        while (k < end_row_ && !std::isnan(d.top[k])) ++k;
        if (a == k) break;
        std::vector<double> pts;
        pts.reserve(8 * (k - a) + 4);
        for (uint64_t j = a; j < k; ++j) {
            const double y = ys(d.top[j]);
            if (slope) {
                pts.insert(pts.end(), {row_end(j), y});
            } else {
                pts.insert(pts.end(), {row_start(j), y, row_end(j), y});
            }
        }
        const bool on_stack = e.stack && drawn_index > 0;
        for (uint64_t j = k; j-- > a;) {
            const double y = on_stack ? ys(d.base[j]) : zero;
            const double yb = std::isnan(y) ? zero : y;
            if (slope) {
                pts.insert(pts.end(), {row_end(j), yb});
            } else {
                pts.insert(pts.end(), {row_end(j), yb, row_start(j), yb});
            }
        }
        if (slope && k - a == 1) {
            // One known row has no slope: show it as its step.
            pts = {row_start(a), ys(d.top[a]), row_end(a),   ys(d.top[a]),
                   row_end(a),   pts[3],       row_start(a), pts[3]};
        }
        polygon(e.color, std::move(pts));
    }
}

// A stepped solid line drawn as one fill of boxes, a box per horizontal
// and per vertical stretch, each as thick as the line; the horizontal ones
// reach over the corners.  Such a stroke touches whole pixels only, so the
// boxes give its pixels, at a fraction of the cost: the drawing library
// strokes a path of a thousand round joins over its whole bounding box.
// The fill takes the union of the boxes, so a translucent line is not
// darker where they meet.  Corners come out square, not rounded.
void chart_builder::stepped_line(const element &e, const std::vector<double> &pts) {
    const double half = e.line_width / 2;
    std::vector<double> boxes;
    auto box = [&](double x0, double y0, double x1, double y1) {
        boxes.insert(boxes.end(), {x0, y0, x1, y0, x1, y1, x0, y1, unset, unset});
    };
    size_t run = 0;  // first point of the current run
    const size_t n = pts.size() / 2;
    for (size_t i = 0; i + 1 < n; ++i) {
        const double x0 = pts[2 * i], y0 = pts[2 * i + 1];
        const double x1 = pts[2 * i + 2], y1 = pts[2 * i + 3];
        if (std::isnan(x0)) {
            run = i + 1;
            continue;
        }
        if (std::isnan(x1)) continue;
        const bool first = i == run;
        const bool last = i + 2 >= n || std::isnan(pts[2 * i + 4]);
        if (y0 == y1 && x0 != x1) {
            const double a = std::min(x0, x1), b = std::max(x0, x1);
            const double ea = (x0 < x1 ? first : last) ? 0 : half;
            const double eb = (x0 < x1 ? last : first) ? 0 : half;
            box(a - ea, y0 - half, b + eb, y0 + half);
        } else if (x0 == x1 && y0 != y1) {
            box(x0 - half, std::min(y0, y1), x0 + half, std::max(y0, y1));
        }
    }
    polygon(e.color, std::move(boxes));
}

void chart_builder::draw_tick(const element &e) {
    if (!e.has_color || e.series < 0 || spec_.series.rows() == 0) return;
    const double *v = spec_.series.values(static_cast<size_t>(e.series));
    const double fraction = std::clamp(std::isnan(e.value) ? 0.1 : e.value, 0.0, 1.0);
    const double h = fraction * plot_h_;
    const time_t s = spec_.series.start();
    const double step = static_cast<double>(spec_.series.step());
    // One fill of a box per run of ticked rows: ticks widened to a pixel
    // that overlap are blended once.
    std::vector<double> boxes;
    uint64_t k = first_row_;
    while (k < end_row_) {
        while (k < end_row_ && (std::isnan(v[k]) || v[k] == 0)) ++k;
        const uint64_t a = k;
        while (k < end_row_ && !std::isnan(v[k]) && v[k] != 0) ++k;
        if (a == k) break;
        double x0 = xs(static_cast<double>(s) + static_cast<double>(a) * step);
        double x1 = xs(static_cast<double>(s) + static_cast<double>(k) * step);
        if (x1 - x0 < 1) {
            const double mid = (x0 + x1) / 2;
            x0 = mid - 0.5;
            x1 = mid + 0.5;
        }
        const double y0 = plot_t_ + plot_h_ - h, y1 = plot_t_ + plot_h_;
        boxes.insert(boxes.end(), {x0, y0, x1, y0, x1, y1, x0, y1, unset, unset});
    }
    polygon(e.color, std::move(boxes));
}

void chart_builder::draw_rules(const element &e) {
    const double v = rule_value(e);
    if (std::isnan(v)) return;
    if (e.kind == element_kind::hrule) {
        if (v < out_.y.min || v > out_.y.max) return;
        const double y = ys(v);
        line(e.color, e.line_width, {plot_l_, y, plot_l_ + plot_w_, y}, e.dashes, e.dash_offset);
    } else {
        if (v < static_cast<double>(opt_.start) || v > static_cast<double>(opt_.end)) return;
        const double x = xs(v);
        line(e.color, e.line_width, {x, plot_t_, x, plot_t_ + plot_h_}, e.dashes, e.dash_offset);
    }
}

void chart_builder::draw_axes() {
    const double l = plot_l_, r = plot_l_ + plot_w_, t = plot_t_, b = plot_t_ + plot_h_;
    const zyl_rgba_t axis = color(opt_, color_tag::axis);
    const zyl_rgba_t head = color(opt_, color_tag::arrow);
    line(axis, 1, {l - 2, b, opt_.right_axis ? r : r + arrow - 3, b});
    line(axis, 1, {l, b + 2, l, t - arrow + 3});
    if (opt_.right_axis) {
        line(axis, 1, {r, b + 2, r, t});
        // Its labels fall between the left grid's lines: a tick marks each.
        std::vector<double> ticks;
        for (const y_right_label &l : out_.y.right) {
            ticks.insert(ticks.end(), {r, ys(l.at), r + 3, ys(l.at), unset, unset});
        }
        if (!ticks.empty()) line(axis, 1, std::move(ticks));
    }
    // The right axis' labels take the place of the time axis' arrow.
    if (!opt_.right_axis) polygon(head, {r + arrow - 4, b - 3, r + arrow, b, r + arrow - 4, b + 3});
    polygon(head, {l - 3, t - arrow + 4, l, t - arrow, l + 3, t - arrow + 4});
}

void chart_builder::draw_texts() {
    const zyl_rgba_t font = color(opt_, color_tag::font);
    const double b = plot_t_ + plot_h_;
    for (size_t i = 0; i < out_.y.lines.size(); ++i) {
        const y_grid_line &g = out_.y.lines[i];
        if (!g.major) continue;
        const double y = ys(g.value);
        text(font, font_tag::axis, g.label, plot_l_ - label_gap, y, ZYL_ANCHOR_RIGHT_MIDDLE);
    }
    for (const y_right_label &l : out_.y.right) {
        text(font, font_tag::axis, l.text, plot_l_ + plot_w_ + label_gap, ys(l.at),
             ZYL_ANCHOR_LEFT_MIDDLE);
    }
    // Time labels that fit in the image and do not run into the one before.
    double last_right = -HUGE_VAL;
    for (const x_label &lab : x_.labels) {
        const double x = xs(static_cast<double>(lab.at));
        const double w = measure_(style(font_tag::axis), lab.text).w;
        if (x - w / 2 < opt_.border || x + w / 2 > image_w_ - opt_.border ||
            x - w / 2 < last_right + 4)
            continue;
        text(font, font_tag::axis, lab.text, x, b + label_gap, ZYL_ANCHOR_CENTER_TOP);
        last_right = x + w / 2;
    }
    double title_y = opt_.border + pad;
    for (const std::string &l : title_lines_) {
        text(font, font_tag::title, l, image_w_ / 2, title_y, ZYL_ANCHOR_CENTER_TOP);
        title_y += measure_(style(font_tag::title), l).h;
    }
    // The side labels run along the plot's height, no further.
    if (!opt_.vertical_label.empty()) {
        const double h = measure_(style(font_tag::unit), opt_.vertical_label).h;
        text(font, font_tag::unit, shorten(font_tag::unit, opt_.vertical_label, plot_h_),
             opt_.border + pad + h / 2, plot_t_ + plot_h_ / 2, ZYL_ANCHOR_CENTER_MIDDLE, 90);
    }
    if (opt_.right_axis && !opt_.right_axis_label.empty()) {
        const double h = measure_(style(font_tag::unit), opt_.right_axis_label).h;
        text(font, font_tag::unit, shorten(font_tag::unit, opt_.right_axis_label, plot_h_),
             image_w_ - opt_.border - pad - h / 2, plot_t_ + plot_h_ / 2, ZYL_ANCHOR_CENTER_MIDDLE,
             90);
    }
    if (!opt_.watermark.empty()) {
        zyl_rgba_t faint = font;
        faint.a *= 0.5;
        text(faint, font_tag::watermark,
             shorten(font_tag::watermark, opt_.watermark, image_w_ - 2 * (opt_.border + pad)),
             image_w_ / 2, image_h_ - opt_.border - 2, ZYL_ANCHOR_CENTER_BOTTOM);
    }
}

// Where each item of each line starts, then the table: a run of two or
// more lines alike (the same kinds of items, glued alike, the same
// alignment, GPRINTs among them, not stretched) puts each column at one x,
// as wide as its widest entry, when the widened lines still fit.
void chart_builder::place_legend_lines() {
    const double space = std::max(2 * measure_(style(font_tag::legend), " ").w, 6.0);
    auto glued = [&](const legend_line &l, size_t n) {
        return n > 0 && items_[l.items[n - 1]].escape == 'g';
    };
    std::vector<std::string> patterns;
    for (legend_line &l : lines_) {
        l.offsets.clear();
        l.used = 0;
        std::string pattern(1, static_cast<char>('0' + static_cast<int>(l.align)));
        bool any_gprint = false;
        for (size_t n = 0; n < l.items.size(); ++n) {
            const legend_item &item = items_[l.items[n]];
            if (n > 0 && !glued(l, n)) l.used += space;
            l.offsets.push_back(l.used);
            l.used += item.width;
            pattern += item.kind;
            if (item.escape == 'g') pattern += 'g';
            any_gprint = any_gprint || item.kind == 'p';
        }
        patterns.push_back(any_gprint && !l.stretch ? pattern : std::string());
    }
    for (size_t a = 0; a < lines_.size();) {
        size_t b = a + 1;
        while (b < lines_.size() && !patterns[a].empty() && patterns[b] == patterns[a]) ++b;
        if (b - a >= 2) {
            const size_t columns = lines_[a].items.size();
            std::vector<double> widths(columns, 0);
            for (size_t k = a; k < b; ++k) {
                for (size_t n = 0; n < columns; ++n)
                    widths[n] = std::max(widths[n], items_[lines_[k].items[n]].width);
            }
            std::vector<double> offsets;
            double used = 0;
            for (size_t n = 0; n < columns; ++n) {
                if (n > 0 && !glued(lines_[a], n)) used += space;
                offsets.push_back(used);
                used += widths[n];
            }
            if (used <= legend_width_) {
                for (size_t k = a; k < b; ++k) {
                    lines_[k].offsets = offsets;
                    lines_[k].used = used;
                }
            }
        }
        a = b;
    }
}

void chart_builder::draw_legend() {
    const zyl_rgba_t font = color(opt_, color_tag::font);
    const zyl_rgba_t frame = color(opt_, color_tag::frame);
    const double box = std::round(legend_h_ * 0.7);
    const double zoom = opt_.zoom > 0 ? opt_.zoom : 1;
    place_legend_lines();
    double y = legend_top_;
    for (const legend_line &l : lines_) {
        size_t gaps = 0;
        for (size_t n = 1; n < l.items.size(); ++n) {
            if (items_[l.items[n - 1]].escape != 'g') ++gaps;
        }
        double start = legend_left_;
        double extra = 0;
        const double room = std::max(0.0, legend_width_ - l.used);
        if (l.align == text_align::right) start += room;
        if (l.align == text_align::center) start += room / 2;
        if (l.stretch && gaps > 0) extra = room / static_cast<double>(gaps);
        size_t gaps_before = 0;
        for (size_t n = 0; n < l.items.size(); ++n) {
            const legend_item &item = items_[l.items[n]];
            if (n > 0 && items_[l.items[n - 1]].escape != 'g') ++gaps_before;
            double x = start + l.offsets[n] + static_cast<double>(gaps_before) * extra;
            const double x0 = x;
            if (item.has_box) {
                const double by = std::round(y + (legend_h_ - box) / 2);
                rect(item.box, x, by, box, box);
                line(frame, 1, {x, by, x + box, by, x + box, by + box, x, by + box, x, by});
                x += box + legend_h_ * 0.4;
            }
            text(font, font_tag::legend, item.text, x, y, ZYL_ANCHOR_LEFT_TOP);
            x += item.size.w;
            if (!item.text.empty()) {
                out_.legends.push_back({item.text, static_cast<int>(std::lround(x0 * zoom)),
                                        static_cast<int>(std::lround(y * zoom)),
                                        static_cast<int>(std::lround(x * zoom)),
                                        static_cast<int>(std::lround((y + legend_h_) * zoom))});
            }
        }
        y += legend_h_ + line_gap + l.extra_below;
    }
}

void chart_builder::draw() {
    const double w = image_w_, h = image_h_;
    rect(color(opt_, color_tag::back), 0, 0, w, h);
    if (!opt_.only_graph && opt_.border > 0) {
        const double b = opt_.border;
        rect(color(opt_, color_tag::shadea), 0, 0, w, b);
        rect(color(opt_, color_tag::shadea), 0, 0, b, h);
        rect(color(opt_, color_tag::shadeb), 0, h - b, w, b);
        rect(color(opt_, color_tag::shadeb), w - b, 0, b, h);
    }
    rect(color(opt_, color_tag::canvas), plot_l_, plot_t_, plot_w_, plot_h_);
    clip(plot_l_, plot_t_, plot_w_, plot_h_);
    draw_grid();
    size_t drawn_index = 0;
    for (const element &e : spec_.elements) {
        switch (e.kind) {
            case element_kind::line:
            case element_kind::area:
                draw_series(drawn_index++);
                break;
            case element_kind::tick:
                draw_tick(e);
                break;
            case element_kind::hrule:
            case element_kind::vrule:
                draw_rules(e);
                break;
            default:
                break;
        }
    }
    clip(0, 0, 0, 0);
    if (opt_.only_graph) return;
    draw_axes();
    draw_texts();
    draw_legend();
}

bool lay_out(const graph_spec &spec, const zyl_graph_backend_t &backend, chart *out) {
    chart_builder builder(spec, backend, out);
    return builder.run();
}

}  // namespace zyl::graph
