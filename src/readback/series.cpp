// Named data series shared by export and graph: parses DEF and CDEF
// definitions, fetches each DEF through the by-name fetch, resamples every
// DEF onto one common time line and evaluates the CDEFs row by row with
// rpn_calc.  Each series is one contiguous buffer of doubles, attached to
// the RPN reference nodes with a width of 1 and the common step.
#include "readback/series.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstring>
#include <numeric>
#include <optional>

#include "core/error.h"
#include "core/fields.h"
#include "core/format.h"
#include "core/numbers.h"
#include "core/sys.h"
#include "readback/fetch.h"
#include "rpn/rpn.h"

namespace zyl {

namespace {

// The limit counts bytes: a name of 255 is accepted and one of 256 is refused.
constexpr size_t max_vname_len = 255;

// The ranges are spelled out rather than taken from isalnum, so the locale cannot widen what
// counts as a letter.
bool valid_vname(std::string_view name) {
    if (name.empty() || name.size() > max_vname_len) return false;
    for (char c : name) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-')) {
            return false;
        }
    }
    return true;
}

// A DEF's step=: seconds or a duration, at least 1.
std::optional<unsigned long> parse_seconds(const std::string &text) {
    const std::optional<uint64_t> v = zyl::parse_span(text);
    // Zero is refused because an entry's step of 0 already means that the DEF named none. The
    // ULONG_MAX test matters where unsigned long is 32 bits and would otherwise cut the value
    // short in the cast.
    if (!v || *v == 0 || *v > ULONG_MAX) return std::nullopt;
    return static_cast<unsigned long>(*v);
}

// An absolute time value for t, for resolving a DEF's own start or end
// against the range's other end.
zyl_time_value_t absolute_time(time_t t) {
    zyl_time_value_t tv{};
    tv.type = TIME_ABSOLUTE;
    tv.offset = 0;
    // The fields are filled in local time.
    localtime_r(&t, &tv.tm);
    return tv;
}

// Owns one evaluator stack, so that evaluate() releases it on its early error return as well as at
// the end. Copying is deleted because two copies would free the same stack.
struct rpn_stack {
    rpn_stack_t s;
    rpn_stack() { rpnstack_init(&s); }
    ~rpn_stack() { rpnstack_free(&s); }
    rpn_stack(const rpn_stack &) = delete;
    rpn_stack &operator=(const rpn_stack &) = delete;
};

}  // namespace

struct series_set::impl {
    // One definition of any of the three kinds: is_def marks a DEF, is_value a value, and neither
    // flag a CDEF. The fields of the other kinds keep their defaults.
    struct entry {
        std::string vname;
        bool is_def = false;
        // DEF
        std::string file;
        std::string ds;
        std::string cf;
        unsigned long step = 0;  // 0: the range's
        std::optional<zyl_time_value_t> start_tv;
        std::optional<zyl_time_value_t> end_tv;
        // Known only after a fetch; compute() sets it from the block it read.
        unsigned long source_step = 0;
        std::string reduce;  // CF for finer rows; empty: cf
        int64_t shift = 0;   // seconds later on the time line
        // CDEF
        std::string expr;
        // Ends with an OP_END node, which every walk relies on to stop. The ds_index of a variable
        // or PREV(name) node is an index into entries. Rebuilt by each compute().
        c_ptr<rpn_node_t> nodes;
        // One number per common row. Nodes of this and later CDEFs point straight into this buffer
        // while they are evaluated, so it must not be resized during that time.
        std::vector<double> values;
        // A value (add_value): computed by the caller from entry `source`.
        bool is_value = false;
        // Used to follow dependencies when looking for cycles; the number itself comes from the
        // callback given to compute().
        size_t source = 0;
    };
    // In definition order and only ever appended to, so an index handed out by find() keeps its
    // meaning and "defined before" is simply "has a lower index".
    std::vector<entry> entries;
    long failed_def = -1;  // the DEF whose fetch failed in the last compute(), or -1
    // The common time line. compute() stores these four together once the row count has passed its
    // limits, so a failure before that point leaves the previous ones in place.
    int64_t start = 0;
    int64_t end = 0;
    int64_t step = 0;
    uint64_t rows = 0;

    // DEFs, CDEFs and values share one name space, hence the search through all entries. e is not
    // yet in the list, so it cannot clash with itself, and its name is set only on success.
    bool add_name(entry &e, std::string_view vname, std::string_view what, std::string_view text) {
        if (!valid_vname(vname)) {
            zyl_set_error(
                "invalid vname '%.*s' in %.*s:%.*s: use 1 to 255 letters, digits, '_' or '-'",
                static_cast<int>(vname.size()), vname.data(), static_cast<int>(what.size()),
                what.data(), static_cast<int>(text.size()), text.data());
            return false;
        }
        for (const auto &other : entries) {
            if (other.vname == vname) {
                zyl_set_error("vname '%.*s' is defined twice", static_cast<int>(vname.size()),
                              vname.data());
                return false;
            }
        }
        e.vname = std::string(vname);
        return true;
    }

    bool parse_cdefs();
    bool depends_on(size_t from, size_t target) const;
    const char *kind(size_t i) const {
        return entries[i].is_def ? "DEF" : entries[i].is_value ? "VDEF" : "CDEF";
    }
    bool fetch_def(entry &e, const series_range &range, unsigned long want, fetch_result *res);
    void resample(entry &e, const fetch_result &res, size_t column);
    bool evaluate(entry &e);
};

series_set::series_set() : impl_(std::make_unique<impl>()) {}
series_set::~series_set() = default;

bool series_set::add_def(std::string_view text) {
    auto fail = [&] {
        zyl_set_error(
            "invalid DEF 'DEF:%.*s': expected DEF:vname=file:ds:CF[:step=s][:start=t][:end=t]",
            static_cast<int>(text.size()), text.data());
        return false;
    };
    // Only the first '=' separates the name; those in options such as step=300 stay in the rest.
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos) return fail();
    impl::entry e;
    e.is_def = true;
    if (!impl_->add_name(e, text.substr(0, eq), "DEF", text)) return false;
    std::vector<std::string> f = split_fields(text.substr(eq + 1));
    if (f.size() < 3 || f[0].empty() || f[1].empty() || f[2].empty()) return fail();
    e.file = f[0];
    e.ds = f[1];
    e.cf = f[2];
    if (cf_code(e.cf.c_str()) < 0) {
        zyl_set_error("unknown consolidation function '%s' in DEF:%.*s", e.cf.c_str(),
                      static_cast<int>(text.size()), text.data());
        return false;
    }
    // Options may come in any order, and one given twice takes its last value.
    for (size_t i = 3; i < f.size(); ++i) {
        const std::string &opt = f[i];
        zyl_time_value_t tv;
        if (opt.rfind("step=", 0) == 0) {
            auto s = parse_seconds(opt.substr(5));
            if (!s) {
                zyl_set_error(
                    "invalid DEF 'DEF:%.*s': step must be a whole number of seconds, at least 1",
                    static_cast<int>(text.size()), text.data());
                return false;
            }
            e.step = *s;
        } else if (opt.rfind("start=", 0) == 0 || opt.rfind("end=", 0) == 0) {
            // Only "start=" and "end=" reach this branch, so the first letter tells them apart;
            // the prefixes to cut are 6 and 4 characters long.
            const bool is_start = opt[0] == 's';
            const std::string spec = opt.substr(is_start ? 6 : 4);
            // A non-null result is the parser's error text; null means tv was filled.
            if (const char *msg = zyl_parsetime(spec.c_str(), &tv)) {
                zyl_set_error("DEF:%.*s: %s time: %s", static_cast<int>(text.size()), text.data(),
                              is_start ? "start" : "end", msg);
                return false;
            }
            (is_start ? e.start_tv : e.end_tv) = tv;
        } else {
            return fail();
        }
    }
    // Appended last, so a definition refused at any point above leaves the set unchanged.
    impl_->entries.push_back(std::move(e));
    return true;
}

bool series_set::add_cdef(std::string_view text) {
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos || eq + 1 == text.size()) {
        zyl_set_error("invalid CDEF 'CDEF:%.*s': expected CDEF:vname=rpn-expression",
                      static_cast<int>(text.size()), text.data());
        return false;
    }
    impl::entry e;
    if (!impl_->add_name(e, text.substr(0, eq), "CDEF", text)) return false;
    // Kept as text: parsing needs the list of all names, which is complete only when compute()
    // runs.
    e.expr = std::string(text.substr(eq + 1));
    impl_->entries.push_back(std::move(e));
    return true;
}

bool series_set::add_value(std::string_view vname, size_t source) {
    impl::entry e;
    if (!impl_->add_name(e, vname, "VDEF", vname)) return false;
    e.is_value = true;
    e.source = source;
    impl_->entries.push_back(std::move(e));
    return true;
}

// i must be below size(); it is not checked here, nor in the other calls that take an index.
bool series_set::set_reduce(size_t i, std::string_view cf) {
    const std::string name(cf);
    const int code = cf_code(name.c_str());
    // Narrower than the test in add_def(), which takes any function cf_code() knows: only these
    // four have a defined way of merging rows in resample().
    if (code != CF_AVERAGE && code != CF_MINIMUM && code != CF_MAXIMUM && code != CF_LAST) {
        zyl_set_error("unknown consolidation function '%s' in reduce=%s", name.c_str(),
                      name.c_str());
        return false;
    }
    impl_->entries[i].reduce = name;
    return true;
}

// Only recorded here. compute() applies it in different places for a DEF and a CDEF, and not at
// all for a value, whose rows all hold the same number.
void series_set::set_shift(size_t i, int64_t seconds) { impl_->entries[i].shift = seconds; }

long series_set::find(std::string_view vname) const {
    for (size_t i = 0; i < impl_->entries.size(); ++i) {
        if (impl_->entries[i].vname == vname) return static_cast<long>(i);
    }
    return -1;
}

size_t series_set::size() const { return impl_->entries.size(); }
const std::string &series_set::vname(size_t i) const { return impl_->entries[i].vname; }
bool series_set::is_def(size_t i) const { return impl_->entries[i].is_def; }
bool series_set::is_value(size_t i) const { return impl_->entries[i].is_value; }
long series_set::failed_def() const { return impl_->failed_def; }

unsigned long series_set::source_step(size_t i) const {
    return impl_->entries[i].is_def ? impl_->entries[i].source_step
                                    : static_cast<unsigned long>(impl_->step);
}
time_t series_set::start() const { return static_cast<time_t>(impl_->start); }
time_t series_set::end() const { return static_cast<time_t>(impl_->end); }
unsigned long series_set::step() const { return static_cast<unsigned long>(impl_->step); }
uint64_t series_set::rows() const { return impl_->rows; }
const double *series_set::values(size_t i) const { return impl_->entries[i].values.data(); }

namespace {

// What the name lookup of one CDEF found wrong.
struct lookup_context {
    const std::vector<std::string> *names;
    std::string unknown;  // first name not defined anywhere
};

// Callback for rpn_parse(). The position it returns equals the index into entries, because
// parse_cdefs() builds the name list in the same order.
long lookup_vname(void *ctx, const char *name) {
    auto *c = static_cast<lookup_context *>(ctx);
    for (size_t i = 0; i < c->names->size(); ++i) {
        if ((*c->names)[i] == name) return static_cast<long>(i);
    }
    if (c->unknown.empty()) c->unknown = name;
    return -1;
}

}  // namespace

bool series_set::impl::parse_cdefs() {
    // Holds the names of later entries too, so that a forward reference parses and can be reported
    // as such below rather than as an undefined name.
    std::vector<std::string> names;
    for (const auto &e : entries) names.push_back(e.vname);
    // All CDEFs are parsed before any reference is checked, since depends_on() walks the nodes of
    // later entries as well.
    for (entry &e : entries) {
        if (e.is_def || e.is_value) continue;
        lookup_context ctx{&names, {}};
        e.nodes.reset(rpn_parse(&ctx, e.expr.c_str(), lookup_vname));
        if (!e.nodes) {
            // An unknown name recorded by the lookup explains the failure best; without one, the
            // expression itself is malformed.
            if (!ctx.unknown.empty()) {
                zyl_set_error("CDEF '%s' refers to '%s', which is not defined", e.vname.c_str(),
                              ctx.unknown.c_str());
            } else {
                zyl_set_error("CDEF '%s': cannot parse the expression '%s'", e.vname.c_str(),
                              e.expr.c_str());
            }
            return false;
        }
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        entry &e = entries[i];
        if (e.is_def || e.is_value) continue;
        for (const rpn_node_t *n = e.nodes.get(); n->op != OP_END; ++n) {
            if (n->op != OP_VARIABLE && n->op != OP_PREV_NAMED) continue;
            const size_t ref = static_cast<size_t>(n->ds_index);
            // PREV(own name) reads the row already computed; anything else
            // of itself or later has no value yet.
            if (ref == i && n->op == OP_VARIABLE) {
                zyl_set_error("CDEF '%s' refers to itself", e.vname.c_str());
                return false;
            }
            // Tested before the plain forward reference to give the more precise message. With
            // a=b,1,+ and b=a,1,+ the check of a finds b at a higher index and b leads back to a:
            // a cycle. Were b a DEF, a would only be told that b is defined after it.
            if (ref > i && depends_on(ref, i)) {
                zyl_set_error("CDEF '%s' refers to %s '%s', which is computed from '%s': a cycle",
                              e.vname.c_str(), kind(ref), entries[ref].vname.c_str(),
                              e.vname.c_str());
                return false;
            }
            if (ref > i) {
                zyl_set_error("CDEF '%s' refers to '%s', which is defined after it",
                              e.vname.c_str(), entries[ref].vname.c_str());
                return false;
            }
        }
    }
    return true;
}

// Whether entry `from` is computed, directly or through others, from entry
// `target`; every CDEF is parsed.
bool series_set::impl::depends_on(size_t from, size_t target) const {
    // Without these marks the walk would not end on CDEFs that refer to each other, or on one that
    // uses PREV of its own name and so leads to itself.
    std::vector<bool> seen(entries.size(), false);
    std::vector<size_t> todo{from};
    while (!todo.empty()) {
        const size_t j = todo.back();
        todo.pop_back();
        if (j == target) return true;
        if (seen[j]) continue;
        seen[j] = true;
        const entry &e = entries[j];
        if (e.is_value) {
            todo.push_back(e.source);
        } else if (!e.is_def) {
            for (const rpn_node_t *n = e.nodes.get(); n->op != OP_END; ++n) {
                if (n->op == OP_VARIABLE || n->op == OP_PREV_NAMED)
                    todo.push_back(static_cast<size_t>(n->ds_index));
            }
        }
    }
    return false;
}

bool series_set::impl::fetch_def(entry &e, const series_range &range, unsigned long want,
                                 fetch_result *res) {
    // The request borrows the strings of e and range, which must outlive the fetch.
    fetch_request req;
    req.file = e.file.c_str();
    req.cf = e.cf.c_str();
    req.resolution = e.step != 0 ? e.step : want;
    req.daemon = range.daemon;
    // A shifted DEF without a window of its own is read that much earlier,
    // so that it covers the range once moved; a window it names is read as
    // named ("end=now-1d" moved a day on lays yesterday over today).
    req.start = range.start - e.shift;
    req.end = range.end - e.shift;
    if (e.start_tv || e.end_tv) {
        // These are copies, so the parsed times in the entry stay as given and are resolved afresh
        // against the range of the next compute(). An end the DEF does not name is the range's
        // own, without the shift.
        zyl_time_value_t s = e.start_tv ? *e.start_tv : absolute_time(range.start);
        zyl_time_value_t t = e.end_tv ? *e.end_tv : absolute_time(range.end);
        if (zyl_proc_start_end(&s, &t, &req.start, &req.end) != 0) {
            // Copied before the message is replaced by one that contains it.
            std::string msg = zyl_get_error();
            zyl_set_error("DEF '%s': %s", e.vname.c_str(), msg.c_str());
            return false;
        }
        if (req.start >= req.end) {
            zyl_set_error("DEF '%s': start (%lld) should be less than end (%lld)", e.vname.c_str(),
                          static_cast<long long>(req.start), static_cast<long long>(req.end));
            return false;
        }
    }
    return fetch_by_name(req, res);
}

// Brings column `column` of a fetched block onto the common time line.
void series_set::impl::resample(entry &e, const fetch_result &res, size_t column) {
    const double nan = zyl_set_to_DNAN();
    const int cf = cf_code((e.reduce.empty() ? e.cf : e.reduce).c_str());
    const int64_t s = static_cast<int64_t>(res.step);
    // The shift is applied by moving the block's start, so the rest of the function works in
    // common time and the data stays where it is.
    const int64_t fs = static_cast<int64_t>(res.start) + e.shift;
    const int64_t m = static_cast<int64_t>(res.rows());
    // The block is stored row by row with one column per data source, so the width is the stride
    // between two rows.
    const size_t width = res.names.size();
    const double *in = res.data.get();
    e.values.assign(rows, nan);
    for (uint64_t j = 0; j < rows; ++j) {
        // Common row j covers (lo, hi].
        const int64_t lo = start + static_cast<int64_t>(j) * step;
        const int64_t hi = lo + step;
        // Input row i covers (fs + i s, fs + (i + 1) s].
        int64_t first = floor_to(lo - fs, s) / s;
        int64_t last = ceil_to(hi - fs, s) / s - 1;
        // A common row wholly outside the block ends up with first above last; the loop then does
        // not run and the row stays NaN.
        first = std::max<int64_t>(first, 0);
        last = std::min<int64_t>(last, m - 1);
        double acc = nan;
        double weight = 0;
        for (int64_t i = first; i <= last; ++i) {
            const double v = in[static_cast<size_t>(i) * width + column];
            // Unknown rows add neither value nor weight, so a mean covers the known seconds only.
            if (std::isnan(v)) continue;
            // Seconds shared by the input and the common row. They can be fewer than s when a
            // shift or a coarser row puts the edges out of line: (240, 360] shares 60 seconds with
            // (300, 600].
            const int64_t overlap = std::min(hi, fs + (i + 1) * s) - std::max(lo, fs + i * s);
            if (overlap <= 0) continue;
            switch (cf) {
                case CF_MINIMUM:
                    acc = std::isnan(acc) ? v : std::min(acc, v);
                    break;
                case CF_MAXIMUM:
                    acc = std::isnan(acc) ? v : std::max(acc, v);
                    break;
                case CF_LAST:
                    // Input rows are visited in time order, so the newest known one is the last to
                    // be stored.
                    acc = v;
                    break;
                default:
                    // A sum of value times seconds until the division below: 10 for 60 seconds and
                    // 20 for 240 give 5400, and over 300 seconds a mean of 18.
                    acc = (std::isnan(acc) ? 0.0 : acc) + v * static_cast<double>(overlap);
                    weight += static_cast<double>(overlap);
                    break;
            }
        }
        // Weight grows only in the averaging branch, so minimum, maximum and last pass through
        // undivided, and a mean with nothing known stays NaN.
        if (weight > 0) acc /= weight;
        e.values[j] = acc;
    }
}

// Expects e.values to be sized to rows already, and every series the expression uses to be final.
bool series_set::impl::evaluate(entry &e) {
    for (rpn_node_t *n = e.nodes.get(); n->op != OP_END; ++n) {
        if (n->op != OP_VARIABLE && n->op != OP_PREV_NAMED) continue;
        // Attached on each evaluation, because parsing makes new nodes and resampling or shifting
        // may replace a buffer. For PREV of its own name this is the buffer being filled, which is
        // how a row sees the one before it.
        n->series = entries[static_cast<size_t>(n->ds_index)].values.data();
        n->series_width = 1;
        n->series_step = step;
    }
    rpn_stack stack;
    double *out = e.values.data();
    for (uint64_t k = 0; k < rows; ++k) {
        // A row is stamped with its end: with start 600 and step 300, row 0 is evaluated at 900.
        const int64_t t = start + static_cast<int64_t>(k + 1) * step;
        if (rpn_calc(e.nodes.get(), &stack.s, t, out, static_cast<int>(k)) != 0) {
            std::string msg = zyl_get_error();
            zyl_set_error("CDEF '%s': %s", e.vname.c_str(), msg.c_str());
            return false;
        }
    }
    return true;
}

bool series_set::compute(const series_range &range, const value_source &value_of) {
    impl &m = *impl_;
    // Cleared first, so that failures other than a DEF fetch report -1.
    m.failed_def = -1;
    if (range.start >= range.end) {
        zyl_set_error("start (%lld) should be less than end (%lld)",
                      static_cast<long long>(range.start), static_cast<long long>(range.end));
        return false;
    }
    if (!m.parse_cdefs()) return false;
    const uint64_t span = static_cast<uint64_t>(range.end - range.start);
    unsigned long want = range.step;
    if (range.max_rows != 0) {
        // The span is divided by max_rows rounding up, as rounding down would ask for too many
        // rows: 1000 seconds in 300 rows gives 1299 / 300 = 4 seconds per row. A coarser wish in
        // range.step is kept.
        want = std::max<unsigned long>(
            want, static_cast<unsigned long>((span + range.max_rows - 1) / range.max_rows));
    }

    // Fetch every DEF first: their archives decide the common step.
    std::vector<fetch_result> fetched(m.entries.size());
    std::vector<size_t> column(m.entries.size());
    // Zero is the neutral start, since gcd(0, x) is x.
    uint64_t g = 0;
    for (size_t i = 0; i < m.entries.size(); ++i) {
        impl::entry &e = m.entries[i];
        if (!e.is_def) continue;
        if (!m.fetch_def(e, range, want, &fetched[i])) {
            m.failed_def = static_cast<long>(i);
            return false;
        }
        auto it = std::find(fetched[i].names.begin(), fetched[i].names.end(), e.ds);
        // The read itself succeeded here, so failed_def stays -1.
        if (it == fetched[i].names.end()) {
            zyl_set_error("DEF '%s': '%s' has no data source '%s'", e.vname.c_str(), e.file.c_str(),
                          e.ds.c_str());
            return false;
        }
        column[i] = static_cast<size_t>(it - fetched[i].names.begin());
        e.source_step = fetched[i].step;
        // Row steps of 120 and 300 give 60, which divides both.
        g = std::gcd(g, static_cast<uint64_t>(fetched[i].step));
    }
    // Without any DEF there is no archive to follow, so the wished step decides, or one second.
    if (g == 0) g = range.step != 0 ? range.step : 1;

    // The smallest multiple of g whose rows fit.
    uint64_t k = 1;
    // A starting point that cannot skip a fitting multiple, as every smaller k gives more than
    // max_rows rows. For 86400 seconds from 0, g = 60 and max_rows = 400, k starts at 3: 480 rows
    // of 180 seconds are too many, and k = 4 gives 360 rows of 240.
    if (range.max_rows != 0) k = std::max<uint64_t>(1, span / (g * range.max_rows));
    int64_t step = 0;
    int64_t start = 0;
    int64_t end = 0;
    uint64_t rows = 0;
    for (;; ++k) {
        step = static_cast<int64_t>(g * k);
        // Both ends are rounded outwards, so the range is covered in full: 1010 to 1990 with step
        // 300 becomes 900 to 2100, four rows. This can add rows, which is why the fit is tested
        // again for each k.
        start = floor_to(range.start, step);
        end = ceil_to(range.end, step);
        rows = static_cast<uint64_t>(end - start) / static_cast<uint64_t>(step);
        if (range.max_rows == 0 || rows <= range.max_rows) break;
    }
    // At least 1, so that an empty set does not divide by zero below.
    const uint64_t series = std::max<size_t>(m.entries.size(), 1);
    // Dividing the limit avoids the overflow that rows * series could have. The INT32_MAX bound is
    // needed because evaluate() passes the row number to rpn_calc() as an int.
    if (rows > max_fetch_values / series || rows > static_cast<uint64_t>(INT32_MAX)) {
        zyl_set_error("%" PRIu64 " rows of %" PRIu64 " series are too many (at most %" PRIu64
                      " values)",
                      rows, series, max_fetch_values);
        return false;
    }
    // Stored before the loops below, since resample() and evaluate() read the time line from these
    // members.
    m.step = step;
    m.start = start;
    m.end = end;
    m.rows = rows;

    for (size_t i = 0; i < m.entries.size(); ++i) {
        impl::entry &e = m.entries[i];
        if (!e.is_def) continue;
        // A first or last common row that reaches past what was fetched
        // would be consolidated from part of its span: read the whole of
        // it, unless that picks another archive.
        if (!e.start_tv && !e.end_tv &&
            (fetched[i].start + e.shift > start || fetched[i].end + e.shift < end)) {
            // Bounds on the common time line; fetch_def() takes the shift off again.
            series_range whole = range;
            whole.start = static_cast<time_t>(start);
            whole.end = static_cast<time_t>(end);
            fetch_result wider;
            if (!m.fetch_def(e, whole, want, &wider)) {
                m.failed_def = static_cast<long>(i);
                return false;
            }
            // The common step and column[i] were derived from the first block, so the wider one
            // replaces it only if it has the same row step and the same data sources in the same
            // order.
            if (wider.step == fetched[i].step && wider.names == fetched[i].names)
                fetched[i] = std::move(wider);
        }
        m.resample(e, fetched[i], column[i]);
        fetched[i] = fetch_result{};  // release the block early
    }
    // Every DEF is resampled by now, so going in definition order finds all that a CDEF or value
    // may use already computed.
    for (size_t i = 0; i < m.entries.size(); ++i) {
        impl::entry &e = m.entries[i];
        if (e.is_def) continue;
        if (e.is_value) {
            double v = zyl_set_to_DNAN();
            // The callback may read the series before i through values(). When it fails, its own
            // message is left to stand.
            if (value_of && !value_of(i, &v)) return false;
            e.values.assign(rows, v);
            continue;
        }
        // Sized before evaluate() takes pointers into it, and NaN so that no row holds a number
        // left from an earlier compute().
        e.values.assign(rows, zyl_set_to_DNAN());
        if (!m.evaluate(e)) return false;
        // Moved only after the whole series is evaluated, so its own PREV works on unmoved rows
        // while later CDEFs see the moved ones.
        if (e.shift != 0) {
            // With a step of 300, a shift of 3600 moves 12 rows, 400 moves 1 and 500 moves 2;
            // negative shifts give a negative n.
            const int64_t n = static_cast<int64_t>(
                std::llround(static_cast<double>(e.shift) / static_cast<double>(step)));
            std::vector<double> moved(rows, zyl_set_to_DNAN());
            for (uint64_t k = 0; k < rows; ++k) {
                // For n = 2, row 5 takes the value of row 3, and rows 0 and 1 have no source and
                // stay NaN.
                const int64_t from = static_cast<int64_t>(k) - n;
                if (from >= 0 && from < static_cast<int64_t>(rows)) {
                    moved[k] = e.values[static_cast<size_t>(from)];
                }
            }
            e.values = std::move(moved);
        }
    }
    return true;
}

}  // namespace zyl
