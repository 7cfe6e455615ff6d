// Evaluation of a parsed graph command: the series over the graph's range
// at about one row per pixel of the plot's width, the SHIFTs, every VDEF,
// and the PRINT and GPRINT texts.  A VDEF is computed when the series set
// reaches it in the definition order, so that CDEFs after it read it.  A
// SHIFT by a VDEF takes the VDEF's value over the unshifted series, so the
// series are computed a second time when one is present.
#include <cmath>
#include <cstdint>
#include <string>

#include "graph/model.h"
#include "graph/print.h"
#include "graph/vdef.h"
#include "zyl.h"

namespace zyl::graph {

namespace {

constexpr double max_shift = 1099511627776.0;  // 2^40 seconds, as parse_graph allows

void compute_vdef_into(const series_set &set, vdef_def *d) {
    const vdef_result r = compute_vdef(d->fn, d->param, set.values(static_cast<size_t>(d->series)),
                                       set.rows(), set.start(), set.step());
    d->value = r.value;
    d->when = r.when;
}

// Computes the series and, at their places in the definition order, the
// VDEFs a CDEF may read; then the VDEFs of the older PRINT:vname:CF form,
// which no CDEF can name.
bool compute_all(graph_spec *spec, const series_range &range) {
    series_set &set = spec->series;
    auto value_of = [spec, &set](size_t i, double *value) {
        for (vdef_def &d : spec->vdefs) {
            if (d.vname != set.vname(i)) continue;
            compute_vdef_into(set, &d);
            *value = d.value;
            return true;
        }
        return true;  // every value of the set is a VDEF: not reached
    };
    if (!set.compute(range, value_of)) return false;
    for (vdef_def &d : spec->vdefs) {
        if (set.find(d.vname) < 0) compute_vdef_into(set, &d);
    }
    return true;
}

std::string formatted(const element &e, const vdef_def &d) {
    if (!e.strftime_format) return format_value(e.format, d.value);
    if (std::isnan(d.value) || d.when == 0) return "nan";
    return format_time(e.format, d.when);
}

// A failed read of a DEF names the DEF, as every other failure of one does.
bool name_failed_def(const series_set &set) {
    const long i = set.failed_def();
    const std::string message = zyl_get_error();
    if (i >= 0 && message.rfind("DEF '", 0) != 0) {
        zyl_set_error("DEF '%s': %s", set.vname(static_cast<size_t>(i)).c_str(), message.c_str());
    }
    return false;
}

}  // namespace

bool evaluate_graph(graph_spec *spec) {
    series_set &set = spec->series;
    const options &opt = spec->opt;
    bool shift_by_vdef = false;
    for (const element &e : spec->elements) {
        if (e.kind != element_kind::shift) continue;
        if (e.vdef >= 0) {
            shift_by_vdef = true;
            set.set_shift(static_cast<size_t>(e.series), 0);  // its VDEF reads the unshifted rows
        } else {
            set.set_shift(static_cast<size_t>(e.series), static_cast<int64_t>(e.value));
        }
    }
    series_range range;
    range.start = opt.start;
    range.end = opt.end;
    range.step = opt.step;
    // About one row per pixel: a finer step draws nothing more.
    range.max_rows = static_cast<unsigned long>(opt.width);
    range.daemon = opt.daemon.empty() ? nullptr : opt.daemon.c_str();
    if (!compute_all(spec, range)) return name_failed_def(set);

    if (shift_by_vdef) {
        for (element &e : spec->elements) {
            if (e.kind != element_kind::shift || e.vdef < 0) continue;
            const vdef_def &d = spec->vdefs[static_cast<size_t>(e.vdef)];
            if (!(std::fabs(d.value) <= max_shift)) {
                zyl_set_error(
                    "SHIFT of '%s' by VDEF '%s': its value is unknown or too large for an offset "
                    "in seconds",
                    set.vname(static_cast<size_t>(e.series)).c_str(), d.vname.c_str());
                return false;
            }
            e.value = static_cast<double>(std::llround(d.value));
            set.set_shift(static_cast<size_t>(e.series), static_cast<int64_t>(e.value));
        }
        if (!compute_all(spec, range)) return name_failed_def(set);
    }

    spec->print_lines.clear();
    spec->gprint_texts.assign(spec->elements.size(), std::string());
    for (size_t i = 0; i < spec->elements.size(); ++i) {
        const element &e = spec->elements[i];
        if (e.kind != element_kind::print && e.kind != element_kind::gprint) continue;
        std::string text = formatted(e, spec->vdefs[static_cast<size_t>(e.vdef)]);
        if (e.kind == element_kind::print) {
            spec->print_lines.push_back(std::move(text));
        } else {
            spec->gprint_texts[i] = std::move(text);
        }
    }
    return true;
}

}  // namespace zyl::graph
