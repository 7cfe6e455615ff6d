// Creation of a new database file from DS: and RRA: definitions.  All
// definitions are parsed and checked before anything touches the disk; the
// file is written under a temporary name in the target directory and only
// renamed (or linked, for --no-overwrite) into place once complete, so a
// refused or failed creation leaves nothing behind.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/archives.h"
#include "core/definitions.h"
#include "core/error.h"
#include "core/format.h"
#include "core/named_file.h"
#include "core/numbers.h"
#include "core/options.h"
#include "core/sys.h"
#include "rpn/rpn.h"
#include "zyl.h"

using zyl::sys;

namespace {

// Turns a list of textual definitions into a new round-robin database file filled with unknown
// values. Both public entry points end in create_file, which feeds each definition to a
// create_plan; the plan collects data sources and archives, adds the missing Holt-Winters
// companions, resolves links and compiles COMPUTE expressions. Parsing errors travel as the empty
// exception refused, whose text is already in the library's error state, and create_file turns it
// into -1. Only after the plan is finished and its limits are checked does create_file open the
// temporary file, let write_database fill it in layout order, flush, close and commit it.
constexpr time_t min_start = 315360000;  // 1980-01-01
constexpr uint64_t default_step = 300;
// Used for both deviations of a FAILURES archive, whether it was written out or implied, as the
// definition syntax has no field for them.
constexpr double default_delta = 2.0;
constexpr double default_smoothing_window = 0.05;
// The threshold and window here serve only the implied FAILURES archive; a written FAILURES
// definition must give both itself.
constexpr uint64_t default_failure_threshold = 7;
constexpr uint64_t default_failure_window = 9;

// A definition failed: the message is already set.
struct refused {};

// fmt must take exactly two strings, the definition and then the detail. The message is formatted
// before the throw, so detail may point into a buffer or string local to the caller, which
// unwinding destroys.
[[noreturn]] void refuse(const char *fmt, const std::string &def, const char *detail) {
    zyl_set_error(fmt, def.c_str(), detail);
    throw refused{};
}

// Keeps empty fields, so "a::b" gives "a", "" and "b", and an empty text gives one empty part.
// Callers rely on this: the number of parts is the number of fields the user typed, and a blank
// field is then refused by its own check instead of shifting the later ones.
std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t pos = text.find(sep, start);
        // On the last part pos is npos and the length becomes huge; substr cuts it to what is left
        // of the text.
        parts.emplace_back(text.substr(start, pos - start));
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return parts;
}

std::optional<double> parse_number(const std::string &text) {
    return zyl::parse_whole<double>(text);
}

// One archive being defined, with the 1-based link given by the user (0 when
// none) until the links are resolved.
struct rra_plan {
    // Value-initialised, so parameters that an archive kind does not set are written to the file
    // as zero.
    rra_def_t def{};
    int cf = 0;
    uint64_t link = 0;
    std::string text;  // the definition, for messages
};

// Collects and checks the definitions in memory. The order of use is add() for each argument,
// finish() once, then check_limits(); only then do ds() and rras() hold what may be written.
// Archives keep the order in which they were given, because user links count positions in that
// order. add(), finish() and check_limits() throw refused after setting the message, and a plan
// that threw is to be dropped, not continued.
class create_plan {
public:
    explicit create_plan(uint64_t step) : step_(step) {}

    // The prefix test is case-sensitive and anchored at the start: rfind with position 0 can match
    // only there, so it does not search the rest of the argument.
    void add(const std::string &arg) {
        if (arg.rfind("DS:", 0) == 0) {
            add_ds(arg);
        } else if (arg.rfind("RRA:", 0) == 0) {
            add_rra(arg);
        } else {
            zyl_set_error("can't parse argument '%s'", arg.c_str());
            throw refused{};
        }
    }

    void finish() {
        if (ds_.empty()) {
            zyl_set_error("you must define at least one Data Source");
            throw refused{};
        }
        if (rras_.empty()) {
            zyl_set_error("you must define at least one Round Robin Archive");
            throw refused{};
        }
        // The order matters: the implied archives must exist before links are resolved, since a
        // forecasting archive without a link gets one pointing at them, and their own links go
        // through the same check as the user's.
        add_implied_hw_archives();
        resolve_links();
        compile_compute();
    }

    // The limits of core/format.h that zyl_open checks on every file: the
    // time a row and an archive cover.
    void check_limits(uint64_t step) const {
        for (const auto &r : rras_) {
            const unsigned long long steps = r.def.pdp_per_row, rows = r.def.rows;
            char detail[256];
            // Must pass before checked_row_span is used below. With a step of 300 and 12 steps per
            // row, the span is 3600 seconds, and 24 such rows cover 86400 seconds, the figure that
            // covered_problem judges.
            if (const char *why = zyl::row_span_problem(step, steps)) {
                std::snprintf(detail, sizeof detail, "a row of %llu steps of %llu seconds %s",
                              steps, static_cast<unsigned long long>(step), why);
                refuse("invalid archive definition '%s': %s", r.text, detail);
            }
            const unsigned long long span = zyl::checked_row_span(step, steps);
            if (const char *why = zyl::covered_problem(span, rows)) {
                std::snprintf(detail, sizeof detail, "%llu rows of %llu seconds %s", rows, span,
                              why);
                refuse("invalid archive definition '%s': %s", r.text, detail);
            }
        }
    }

    std::vector<ds_def_t> &ds() { return ds_; }
    std::vector<rra_plan> &rras() { return rras_; }
    // Decides the format version in create_file, so it has to be asked after finish(), when
    // implied SEASONAL and DEVSEASONAL archives are in the list too.
    bool has_seasonal() const {
        for (const auto &r : rras_) {
            if (r.cf == CF_SEASONAL || r.cf == CF_DEVSEASONAL) return true;
        }
        return false;
    }

private:
    // Validates one data source and appends it to ds_. Each check stands before the code that
    // relies on it: the field count before indexing, the name and type rules before the copies
    // into the fixed arrays of ds_def_t.
    void add_ds(const std::string &arg) {
        // DS:name:TYPE:heartbeat:min:max, or DS:name:COMPUTE:expression
        // (the expression uses commas, so it holds no colon).
        std::vector<std::string> f = split(arg, ':');
        if (f.size() < 3)
            refuse("invalid data source definition '%s': %s", arg, "expected DS:name:type:...");
        const std::string &name = f[1];
        if (const char *why = zyl::ds_name_problem(name)) {
            refuse("invalid data source definition '%s': %s", arg, why);
        }
        // insert reports false in second when the name is already present, so a single call both
        // tests for a duplicate and records the name.
        if (const char *why = zyl::ds_name_unique_problem(!names_.insert(name).second)) {
            refuse("invalid data source definition '%s': %s", arg, why);
        }
        ds_def_t def{};
        // The copy includes the terminating zero and has no bound of its own; it depends on
        // ds_name_problem having refused names that do not fit.
        std::memcpy(def.name, name.c_str(), name.size() + 1);
        if (const char *why = zyl::ds_type_problem(f[2].c_str())) {
            refuse("invalid data source definition '%s': %s", arg, why);
        }
        const int type = zyl::dst_code(f[2].c_str());
        std::memcpy(def.type, f[2].c_str(), f[2].size() + 1);
        if (type == DST_COMPUTE) {
            if (f.size() != 4 || f[3].empty()) {
                refuse("invalid data source definition '%s': %s", arg,
                       "expected DS:name:COMPUTE:rpn-expression");
            }
            // ds_ has not grown yet, so its size is the index this data source is about to get.
            // The expression is only stored here, since it may be compiled only once all data
            // sources are known.
            compute_.push_back({ds_.size(), f[3]});
        } else {
            if (f.size() != 6) {
                refuse("invalid data source definition '%s': %s", arg,
                       "expected DS:name:type:heartbeat:min:max");
            }
            // The duration form is tried first, then a plain count of seconds.
            auto heartbeat = zyl::parse_duration(f[3]);
            if (!heartbeat) heartbeat = zyl::parse_count(f[3]);
            if (!heartbeat) heartbeat = 0;  // refused as below 1
            if (const char *why = zyl::heartbeat_problem(*heartbeat)) {
                refuse("invalid data source definition '%s': %s", arg, why);
            }
            double min = limit(arg, f[4], "minimum");
            double max = limit(arg, f[5], "maximum");
            // Either side may be NaN here, the stored form of an unlimited "U".
            if (const char *why = zyl::limits_problem(min, max)) {
                refuse("invalid data source definition '%s': %s", arg, why);
            }
            def.params[ZYL_DS_MINIMAL_HEARTBEAT].as_count = *heartbeat;
            def.params[ZYL_DS_MIN].as_value = min;
            def.params[ZYL_DS_MAX].as_value = max;
        }
        ds_.push_back(def);
    }

    // Reads a minimum or maximum. "U" becomes NaN, meaning no limit; a number that parses as
    // infinite or NaN is refused, so NaN in the result can come only from "U".
    static double limit(const std::string &arg, const std::string &text, const char *what) {
        if (text == "U") return zyl_set_to_DNAN();
        auto v = parse_number(text);
        if (!v || !std::isfinite(*v)) {
            std::string detail = std::string(what) + " must be a number or U";
            refuse("invalid data source definition '%s': %s", arg, detail.c_str());
        }
        return *v;
    }

    // A fraction parsed and judged by its field's rule.
    static double fraction(const rra_plan &r, const std::string &text,
                           const char *(*problem)(double)) {
        // The rule is passed in as a function, so one routine serves xff, alpha, beta, gamma and
        // the smoothing window, each with its own range and wording. The NaN given for unreadable
        // text makes that rule produce the message as well.
        auto v = parse_number(text);
        const double value = v ? *v : std::nan("");  // unparsable: out of every range
        if (const char *why = problem(value)) {
            refuse("invalid archive definition '%s': %s", r.text, why);
        }
        return value;
    }

    // A count of steps (per = the step) or rows (per = the row's seconds),
    // also given as the duration it covers, which must divide evenly.
    // problem judges the count when the field has a rule of its own.
    static uint64_t count(const rra_plan &r, const std::string &text, const char *what,
                          const char *(*problem)(uint64_t) = nullptr, uint64_t per = 0,
                          const char *per_what = "steps") {
        // With per at 0 the duration form is switched off and only a plain count is accepted, as
        // for rra-num. Otherwise the seconds are divided by per: 86400 seconds gives 288 at a
        // 300-second step and 24 for rows of 3600 seconds, while 1000 seconds at a step of 300 is
        // refused because it leaves 100 over.
        if (per > 0) {
            if (auto seconds = zyl::parse_duration(text)) {
                char detail[256];
                if (*seconds == 0 || *seconds % per != 0) {
                    std::snprintf(detail, sizeof detail,
                                  "%s %s is not a whole number of %llu-second %s", what,
                                  text.c_str(), static_cast<unsigned long long>(per), per_what);
                    refuse("invalid archive definition '%s': %s", r.text, detail);
                }
                return *seconds / per;
            }
        }
        auto v = zyl::parse_count(text);
        // A field with its own rule leaves the whole judgement, lower bound included, to that
        // rule; the generic "at least 1" test below covers only fields without one.
        if (problem != nullptr) {
            const uint64_t n = v ? *v : 0;  // unparsable: refused as below 1
            if (const char *why = problem(n))
                refuse("invalid archive definition '%s': %s", r.text, why);
            return n;
        }
        if (!v || *v < 1) {
            std::string detail = std::string(what) + " must be a whole number, at least 1";
            refuse("invalid archive definition '%s': %s", r.text, detail.c_str());
        }
        return *v;
    }

    // Parses one archive into a local plan and appends it at the end, so a refusal part-way leaves
    // rras_ unchanged. The field layout depends on the consolidation function, which is therefore
    // checked and decoded first.
    void add_rra(const std::string &arg) {
        std::vector<std::string> f = split(arg, ':');
        rra_plan r;
        r.text = arg;
        if (f.size() < 2) refuse("invalid archive definition '%s': %s", arg, "expected RRA:CF:...");
        if (const char *why = zyl::cf_problem(f[1].c_str())) {
            refuse("invalid archive definition '%s': %s", arg, why);
        }
        r.cf = zyl::cf_code(f[1].c_str());
        std::memcpy(r.def.cf, f[1].c_str(), f[1].size() + 1);
        // The Holt-Winters kinds have no steps field and keep this value, one step per row. That
        // is why their row counts and periods below are converted with step_ alone.
        r.def.pdp_per_row = 1;
        // Points into the local r, so it must not be used after r is moved into rras_ at the end.
        param_cell_t *p = r.def.params;
        // Must run first in each case: it guarantees that the fields indexed after it exist.
        auto want = [&](size_t lo, size_t hi, const char *shape) {
            if (f.size() < lo || f.size() > hi)
                refuse("invalid archive definition '%s': %s", arg, shape);
        };
        switch (r.cf) {
            case CF_AVERAGE:
            case CF_MINIMUM:
            case CF_MAXIMUM:
            case CF_LAST:
                want(5, 5, "expected RRA:CF:xff:steps:rows");
                p[ZYL_RRA_XFF].as_value = fraction(r, f[2], zyl::xff_problem);
                // Has to be read before the rows, because the length of a row is the unit in which
                // a duration for the rows is measured.
                r.def.pdp_per_row = count(r, f[3], "steps", zyl::steps_problem, step_);
                {
                    uint64_t row_seconds = 0;
                    // If steps times step does not fit in 64 bits, 0 turns off the duration form
                    // for rows instead of dividing by a wrapped number. The row span itself is
                    // judged later in check_limits.
                    if (__builtin_mul_overflow(r.def.pdp_per_row, step_, &row_seconds))
                        row_seconds = 0;
                    r.def.rows = count(r, f[4], "rows", zyl::rows_problem, row_seconds, "rows");
                }
                break;
            case CF_HWPREDICT:
            case CF_MHWPREDICT:
                want(6, 7, "expected RRA:HWPREDICT:rows:alpha:beta:period[:rra-num]");
                r.def.rows = count(r, f[2], "rows", zyl::rows_problem, step_);
                p[ZYL_RRA_ALPHA].as_value = fraction(r, f[3], zyl::alpha_problem);
                p[ZYL_RRA_BETA].as_value = fraction(r, f[4], zyl::beta_problem);
                // Stored beside the archive, not in it: the period is needed only to size the
                // implied SEASONAL and DEVSEASONAL archives. The matching push of 0 for other
                // kinds follows the switch.
                period_.push_back(count(r, f[5], "period", zyl::period_problem, step_));
                // Omitting rra-num leaves link at 0, the mark by which add_implied_hw_archives
                // recognises that the companions have to be created. A given 0 cannot be confused
                // with it, since count refuses values below 1.
                if (f.size() == 7) r.link = count(r, f[6], "rra-num");
                break;
            case CF_SEASONAL:
            case CF_DEVSEASONAL:
                want(5, 6,
                     "expected RRA:SEASONAL:period:gamma:rra-num[:smoothing-window=fraction]");
                // A seasonal archive holds one row per step of the season, so its period is its
                // row count.
                r.def.rows = count(r, f[2], "period", zyl::period_problem, step_);
                p[ZYL_RRA_GAMMA].as_value = fraction(r, f[3], zyl::gamma_problem);
                r.link = count(r, f[4], "rra-num");
                p[ZYL_RRA_SMOOTHING_WINDOW].as_value = default_smoothing_window;
                if (f.size() == 6) {
                    constexpr std::string_view key = "smoothing-window=";
                    // The key is matched in full with its equals sign, and only the text after it
                    // is parsed as the fraction.
                    if (f[5].rfind(key, 0) != 0) {
                        refuse("invalid archive definition '%s': %s", arg,
                               "expected smoothing-window=fraction");
                    }
                    p[ZYL_RRA_SMOOTHING_WINDOW].as_value =
                        fraction(r, f[5].substr(key.size()), zyl::smoothing_window_problem);
                }
                break;
            case CF_DEVPREDICT:
                want(4, 4, "expected RRA:DEVPREDICT:rows:rra-num");
                r.def.rows = count(r, f[2], "rows", zyl::rows_problem, step_);
                r.link = count(r, f[3], "rra-num");
                break;
            case CF_FAILURES: {
                want(6, 6, "expected RRA:FAILURES:rows:threshold:window:rra-num");
                r.def.rows = count(r, f[2], "rows", zyl::rows_problem, step_);
                // Unparsable: 0, out of either range.
                const uint64_t threshold = zyl::parse_count(f[3]).value_or(0);
                const uint64_t window = zyl::parse_count(f[4]).value_or(0);
                // The window is checked before the threshold because the threshold's rule takes
                // the window as an argument.
                if (const char *why = zyl::window_length_problem(window)) {
                    refuse("invalid archive definition '%s': %s", arg, why);
                }
                if (const char *why = zyl::failure_threshold_problem(threshold, window)) {
                    refuse("invalid archive definition '%s': %s", arg, why);
                }
                r.link = count(r, f[5], "rra-num");
                p[ZYL_RRA_DELTA_POS].as_value = default_delta;
                p[ZYL_RRA_DELTA_NEG].as_value = default_delta;
                p[ZYL_RRA_FAILURE_THRESHOLD].as_count = threshold;
                p[ZYL_RRA_WINDOW_LENGTH].as_count = window;
                break;
            }
        }
        // Keeps period_ the same length as rras_, so that period_[i] belongs to rras_[i]; a new
        // archive kind must push exactly one entry as well.
        if (r.cf != CF_HWPREDICT && r.cf != CF_MHWPREDICT) period_.push_back(0);
        rras_.push_back(std::move(r));
    }

    // A forecasting archive without a link gets its whole family, appended
    // after the given definitions and linked to each other.
    void add_implied_hw_archives() {
        // Fixed before the loop, which appends to rras_: the appended archives are not visited,
        // and period_ has no entries for them.
        const size_t given = rras_.size();
        for (size_t i = 0; i < given; ++i) {
            if ((rras_[i].cf != CF_HWPREDICT && rras_[i].cf != CF_MHWPREDICT) ||
                rras_[i].link != 0) {
                continue;
            }
            const uint64_t period = period_[i];
            const uint64_t rows = rras_[i].def.rows;
            const double gamma = rras_[i].def.params[ZYL_RRA_ALPHA].as_value;
            // Example: with a single HWPREDICT given, hw is 1, SEASONAL becomes 2, DEVSEASONAL 3,
            // DEVPREDICT 4 and FAILURES 5. The forecast links to 2, archives 2 and 3 link back to
            // 1, and 4 and 5 link to 3. The numbers are computed ahead, so the four push_back
            // calls below must keep this order.
            const uint64_t hw = i + 1;  // 1-based, like user links
            const uint64_t seasonal = rras_.size() + 1;
            const uint64_t devseasonal = seasonal + 1;
            rras_[i].link = seasonal;
            // Copies the forecasting archive's text, so that an error in an implied archive is
            // reported against the definition the user wrote. All four plans are built before the
            // first push_back, which may move the elements of rras_.
            auto make = [&](const char *cf, int code, uint64_t r, uint64_t link) {
                rra_plan p;
                std::memcpy(p.def.cf, cf, std::strlen(cf) + 1);
                p.cf = code;
                p.def.rows = r;
                p.def.pdp_per_row = 1;
                p.link = link;
                p.text = rras_[i].text;
                return p;
            };
            rra_plan s = make("SEASONAL", CF_SEASONAL, period, hw);
            // The implied archives take the forecast's alpha as their gamma, since the short form
            // offers no separate value.
            s.def.params[ZYL_RRA_GAMMA].as_value = gamma;
            s.def.params[ZYL_RRA_SMOOTHING_WINDOW].as_value = default_smoothing_window;
            rra_plan ds = make("DEVSEASONAL", CF_DEVSEASONAL, period, hw);
            ds.def.params[ZYL_RRA_GAMMA].as_value = gamma;
            ds.def.params[ZYL_RRA_SMOOTHING_WINDOW].as_value = default_smoothing_window;
            rra_plan dp = make("DEVPREDICT", CF_DEVPREDICT, rows, devseasonal);
            rra_plan fl = make("FAILURES", CF_FAILURES, rows, devseasonal);
            fl.def.params[ZYL_RRA_DELTA_POS].as_value = default_delta;
            fl.def.params[ZYL_RRA_DELTA_NEG].as_value = default_delta;
            fl.def.params[ZYL_RRA_FAILURE_THRESHOLD].as_count = default_failure_threshold;
            fl.def.params[ZYL_RRA_WINDOW_LENGTH].as_count = default_failure_window;
            rras_.push_back(std::move(s));
            rras_.push_back(std::move(ds));
            rras_.push_back(std::move(dp));
            rras_.push_back(std::move(fl));
        }
    }

    // Every Holt-Winters link must name an archive of the kind the update
    // relies on, else the update would read unrelated records.
    void resolve_links() {
        // Turns the 1-based link into the 0-based index stored in the file, after link_problem has
        // approved the pair. A link of 2 becomes target 1, the second archive.
        for (size_t i = 0; i < rras_.size(); ++i) {
            rra_plan &r = rras_[i];
            // Relies on the plain consolidation codes being numbered below CF_HWPREDICT and the
            // Holt-Winters ones from it upwards.
            if (r.cf < CF_HWPREDICT) continue;
            // 1-based: no link (0) wraps to a target beyond every archive.
            const uint64_t target = r.link - 1;
            const bool inside = target < rras_.size();
            if (const char *why =
                    zyl::link_problem(r.cf, i, target, rras_.size(), inside ? rras_[target].cf : -1,
                                      inside ? rras_[target].link - 1 : 0)) {
                refuse("invalid archive definition '%s': %s", r.text, why);
            }
            r.def.params[ZYL_RRA_DEPENDENT_RRA_IDX].as_count = r.link - 1;
        }
    }

    // Runs after the last add(), so an expression can name a data source defined later in the
    // argument list. The zyl_t is a shell around the plan's own vectors: it borrows ds_.data() and
    // a local header, owns neither, and is not used beyond this function.
    void compile_compute() {
        stat_head_t head{};
        head.ds_count = ds_.size();
        zyl_t db;
        zyl_init(&db);
        db.stat_head = &head;
        db.ds_def = ds_.data();
        for (const auto &c : compute_) {
            parseCDEF_DS(c.expr.c_str(), &db, static_cast<int>(c.ds_idx));
            // Failure is detected through the error state, not a return value. The inner message
            // is copied to a string before zyl_set_error replaces it with the one that names the
            // definition.
            if (zyl_test_error()) {
                std::string inner = zyl_get_error();
                zyl_set_error("invalid data source definition 'DS:%s:COMPUTE:%s': %s",
                              ds_[c.ds_idx].name, c.expr.c_str(), inner.c_str());
                throw refused{};
            }
        }
    }

    struct compute_def {
        size_t ds_idx;
        std::string expr;
    };
    // Must be the same step that create_file passes to check_limits and write_database, or
    // durations would be converted by a different unit than the file uses.
    uint64_t step_;  // seconds per step, for counts given as durations
    std::vector<ds_def_t> ds_;
    std::unordered_set<std::string> names_;
    std::vector<rra_plan> rras_;
    std::vector<uint64_t> period_;  // per archive: HWPREDICT period, else 0
    std::vector<compute_def> compute_;
};

// The message set by a lower layer about the temporary file, about the
// file asked for instead.
void name_target(const std::string &tmp, const char *target) {
    // Copied before the message is set anew. A message that does not mention the temporary path is
    // left as it is, and the new text goes through "%s" so that a percent sign in a file name is
    // not read as a format.
    std::string msg = zyl_get_error();
    const size_t at = msg.find(tmp);
    if (at == std::string::npos) return;
    msg.replace(at, tmp.size(), target);
    zyl_set_error("%s", msg.c_str());
}

// Writes the whole database through the file access layer.
bool write_database(zyl_file_t *file, create_plan &plan, unsigned long step, time_t start,
                    int version) {
    // Builds the header structures in memory, then writes them in sequence, followed by the rows.
    // Returns false on the first short write; the caller keeps ownership of file and closes it in
    // either case.
    const uint64_t d = plan.ds().size();
    const uint64_t r = plan.rras().size();
    stat_head_t head{};
    std::memcpy(head.cookie, ZYL_COOKIE, sizeof head.cookie);
    std::snprintf(head.version, sizeof head.version, "%04d", version);
    head.float_cookie = ZYL_FLOAT_COOKIE;
    head.ds_count = d;
    head.rra_count = r;
    head.step = step;

    live_head_t live{start, 0};
    std::vector<pdp_prep_t> pdp(d);
    for (auto &p : pdp) {
        std::memcpy(p.last_ds, "U", 2);
        // The part of the current step that passed before start counts as unknown. For start
        // 1000000130 and a step of 300 that is 230 seconds.
        p.scratch[ZYL_PDP_UNKNOWN_SEC].as_count = static_cast<uint64_t>(start) % step;
        p.scratch[ZYL_PDP_VALUE].as_value = zyl_set_to_DNAN();
    }
    std::vector<rra_def_t> rra(r);
    // One record per archive and data source, grouped by archive: data source i of archive a is at
    // a * d + i. The file is written straight from this vector, so the order is part of the
    // format.
    std::vector<cdp_prep_t> cdp(r * d);
    std::vector<rra_ptr_t> ptr(r);
    // start rounded down to a step boundary; 1000000130 becomes 999999900 at a step of 300.
    const uint64_t aligned = static_cast<uint64_t>(start) - static_cast<uint64_t>(start) % step;
    for (uint64_t a = 0; a < r; ++a) {
        const rra_plan &p = plan.rras()[a];
        rra[a] = p.def;
        if (p.cf == CF_SEASONAL || p.cf == CF_DEVSEASONAL) {
            // Gives each seasonal archive a random smoothing position within its rows, so the
            // positions of different archives tend not to coincide. The remainder needs a row
            // count of at least 1, which the period rule ensures.
            rra[a].params[ZYL_RRA_SEASONAL_SMOOTH_IDX].as_count =
                static_cast<uint64_t>(zyl_random()) % p.def.rows;
        }
        for (uint64_t i = 0; i < d; ++i) {
            cdp_prep_t &c = cdp[a * d + i];
            switch (p.cf) {
                case CF_HWPREDICT:
                case CF_MHWPREDICT:
                    zyl::init_hwpredict_cdp(&c);
                    break;
                case CF_SEASONAL:
                case CF_DEVSEASONAL:
                    zyl::init_seasonal_cdp(&c);
                    break;
                case CF_DEVPREDICT:
                case CF_FAILURES:
                    break;  // zeroed: an empty failure history
                default:
                    c.scratch[ZYL_CDP_VALUE].as_value = zyl_set_to_DNAN();
                    // The whole steps of the current row that passed before start are unknown.
                    // With 12 steps of 300 seconds per row, 999999900 is 2700 seconds into its
                    // 3600-second row, which makes 9 unknown steps.
                    c.scratch[ZYL_CDP_UNKNOWN_DATAPOINTS].as_count =
                        (aligned % (p.def.pdp_per_row * step)) / step;
                    break;
            }
        }
        ptr[a].cur_row = zyl_select_initial_row(file, static_cast<int>(a), &rra[a]);
    }

    auto put = [&](const void *buf, size_t bytes) {
        // Empty sections count as written without calling zyl_write; anything but the full length
        // is a failure.
        return bytes == 0 || zyl_write(file, buf, bytes) == static_cast<long>(bytes);
    };
    // This sequence is the file's layout, and the || chain keeps it while stopping at the first
    // failure.
    if (!put(&head, sizeof head) || !put(plan.ds().data(), d * sizeof(ds_def_t)) ||
        !put(rra.data(), r * sizeof(rra_def_t)) || !put(&live, sizeof live) ||
        !put(pdp.data(), d * sizeof(pdp_prep_t)) ||
        !put(cdp.data(), cdp.size() * sizeof(cdp_prep_t)) ||
        !put(ptr.data(), r * sizeof(rra_ptr_t))) {
        return false;
    }
    // Unknown rows, written in blocks to bound memory for large archives.
    uint64_t values = 0;
    // All archives can be summed together, since their rows hold nothing but the same unknown
    // value and need no boundaries here.
    for (const auto &a : rra) values += a.rows * d;
    std::vector<zyl_value_t> block(std::min<uint64_t>(values, 8192), zyl_set_to_DNAN());
    while (values > 0) {
        // The last block may be shorter: 20000 values go out as 8192, 8192 and 3616.
        uint64_t n = std::min<uint64_t>(values, block.size());
        if (!put(block.data(), n * sizeof(zyl_value_t))) return false;
        values -= n;
    }
    return true;
}

// Common path of both entry points; argv holds definitions only, without a program name or file
// name. Returns 0, or -1 with the message set.
int create_file(const char *filename, unsigned long step, time_t start, int argc, const char **argv,
                bool no_overwrite) {
    // Checked before the plan is built, because the plan divides durations by the step.
    if (const char *why = zyl::step_problem(step)) {
        zyl_set_error("%s", why);
        return -1;
    }
    if (start < min_start) {
        zyl_set_error("the first entry to the ZYL should be after 1980");
        return -1;
    }
    if (start >= zyl::max_time) {
        zyl_set_error("the first entry to the ZYL should be before %lld (seconds since 1970)",
                      static_cast<long long>(zyl::max_time));
        return -1;
    }
    create_plan plan(step);
    try {
        for (int i = 0; i < argc; ++i) plan.add(argv[i]);
        plan.finish();
        plan.check_limits(step);
    } catch (const refused &) {
        return -1;
    }
    // zyl_open sizes the new file from the header it is given.
    stat_head_t head{};
    // Only the two counts are filled in, with the archive definitions beside them; the header that
    // reaches the file is built in write_database. head and rra_defs are borrowed by db and must
    // outlive the zyl_open call.
    head.ds_count = plan.ds().size();
    head.rra_count = plan.rras().size();
    std::vector<rra_def_t> rra_defs;
    for (const auto &r : plan.rras()) rra_defs.push_back(r.def);
    zyl_t db;
    zyl_init(&db);
    db.stat_head = &head;
    db.rra_def = rra_defs.data();

    // Claim a fresh name first, so that whatever fails later the file at
    // that name is ours to remove.  The temporary file is removed on every
    // way out (out's destructor); messages name the file asked for, not the
    // temporary name.  A database needs a regular file: one in place is
    // replaced, a link is followed to the file it names.
    zyl::output_target out;
    if (!out.open(filename, zyl::output_kind::database)) return -1;
    // An early answer that spares the work of writing. It does not settle the matter, as the file
    // could appear meanwhile, so commit gets no_overwrite again.
    if (no_overwrite && access(out.file().c_str(), F_OK) == 0) {
        zyl_set_error("opening '%s': %s", filename, zyl_strerror(EEXIST));
        return -1;
    }
    zyl::temp_file &tmp = out.temp();
    // Gives up the descriptor from claiming the name, since zyl_open opens the file again by its
    // path.
    tmp.handle().reset();
    // zyl_open reserves the whole file's space before anything is written
    // through the mapping: a full file system fails here ("write '%s': No
    // space left on device"), not with SIGBUS half-way through.
    zyl_file_t *file = zyl_open(tmp.path().c_str(), &db, ZYL_OPEN_READWRITE | ZYL_OPEN_CREATE);
    if (file == nullptr) {
        name_target(tmp.path(), filename);
        return -1;
    }
    const int version = plan.has_seasonal() ? 4 : 3;
    // The version is 4 as soon as the plan holds a SEASONAL or DEVSEASONAL archive, given or
    // implied, and 3 otherwise.
    bool ok = write_database(file, plan, step, start, version);
    // The rename must not expose a file whose pages are still in flight.
    if (ok && (sys.msync(file->simple->map, file->file_length, MS_SYNC) != 0 ||
               sys.fsync(file->simple->fd) != 0)) {
        zyl_set_error("writing '%s': %s", filename, zyl_strerror(errno));
        ok = false;
    }
    // zyl_close reports a failed write-back only through the context.
    const bool had_message = zyl_test_error();
    if (zyl_close(file) != 0 || (!had_message && zyl_test_error())) ok = false;
    if (!ok) {
        name_target(tmp.path(), filename);
        return -1;
    }
    // Comes last, after the file has been synced and closed; returning without it leaves the
    // target name untouched.
    if (!out.commit(no_overwrite)) return -1;
    return 0;
}

// The step as --step gives it: a duration ("5m"), else a signed whole number
// as strtoll reads it; below one second is refused after the options.
bool read_step(const char *arg, long long *step) {
    // A negative count such as "-5" is read successfully here and refused by create_command, which
    // is why the result is signed.
    if (auto seconds = zyl::parse_duration(arg)) {
        // Beyond LLONG_MAX: refused as too large later.
        *step = *seconds > static_cast<uint64_t>(LLONG_MAX) ? LLONG_MAX
                                                            : static_cast<long long>(*seconds);
        return true;
    }
    char *end = nullptr;
    // strtoll reports overflow only through errno and does not clear it on success, so it must be
    // zeroed beforehand.
    errno = 0;
    *step = std::strtoll(arg, &end, 10);
    if (end == arg || *end != '\0' || errno != 0) {
        zyl_set_error("step size should be no less than one second");
        return false;
    }
    return true;
}

// The command-line form: options, then the file name, then the definitions. start defaults to ten
// seconds before now, so a first update made right away is later than the start.
int create_command(int argc, char **argv) {
    time_t start = std::time(nullptr) - 10;
    long long step = static_cast<long long>(default_step);
    bool no_overwrite = false;
    const zyl::option_spec options[] = {
        zyl::time_option("start", 'b', &start),
        // A duration, read create's own way: a plain step keeps strtoll's rules.
        {"step", 's', zyl::option_kind::duration,
         [&step](const char *arg) { return read_step(arg, &step); }},
        zyl::flag_option("no-overwrite", 'O', &no_overwrite)};
    const auto operands = zyl::read_options(argc, argv, options);
    if (!operands) return -1;
    // Tested while still signed: converted to unsigned long first, a negative step would turn into
    // a huge positive one.
    if (step < 1) {
        zyl_set_error("step size should be no less than one second");
        return -1;
    }
    if (operands->empty()) {
        zyl_set_error("what is the name of the ZYL file you want to create?");
        return -1;
    }
    const char *filename = operands->front();
    // Holds pointers to the operands, not copies; they need to stay valid only during the call
    // below.
    std::vector<const char *> defs(operands->begin() + 1, operands->end());
    return create_file(filename, static_cast<unsigned long>(step), start,
                       static_cast<int>(defs.size()), defs.data(), no_overwrite);
}

}  // namespace

extern "C" {

// The lambda runs inside guarded because C++ exceptions must not cross into C callers; -1 is the
// value given for failure.
ZYL_API int zyl_create(int argc, char **argv) {
    return zyl::guarded(-1, [&] { return create_command(argc, argv); });
}

// Takes the step and start directly, with no option parsing, and an existing file is replaced, as
// no_overwrite is fixed to false.
ZYL_API int zyl_create_r(const char *file, unsigned long step, time_t last_up, int argc,
                         const char **argv) {
    return zyl::guarded(-1, [&] { return create_file(file, step, last_up, argc, argv, false); });
}

}  // extern "C"
