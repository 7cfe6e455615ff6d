// tune: changes the definitions of an existing database in place (data
// source heartbeat, limits, type and name; Holt-Winters parameters) and
// resets learned Holt-Winters state.  All options are applied to a copy of
// the header first and checked together; only when every one is valid is
// the copy put into the file, so a refused tune changes nothing.  Takes the
// write lock like an update.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/definitions.h"
#include "core/error.h"
#include "core/format.h"
#include "core/numbers.h"
#include "core/options.h"
#include "core/sys.h"
#include "rpn/rpn.h"
#include "update/hw.h"
#include "update/update.h"
#include "zyl.h"

namespace zyl {

namespace {

// The values need only be distinct, as run_tune hands the short letter to the option reader
// separately; numbering from 256 keeps the long-only options clear of the letters. The four from
// opt_alpha to opt_gamma_deviation must stay consecutive and in this order, because apply_option
// uses their distance from opt_alpha as an index into its names table.
enum tune_option {
    opt_heartbeat = 'h',
    opt_minimum = 'i',
    opt_maximum = 'a',
    opt_type = 'd',
    opt_rename = 'r',
    opt_deltapos = 256,
    opt_deltaneg,
    opt_failure_threshold,
    opt_window_length,
    opt_alpha,
    opt_beta,
    opt_gamma,
    opt_gamma_deviation,
    opt_smoothing_window,
    opt_aberrant_reset
};

// The argument text is borrowed, not copied, so it has to outlive the list of actions until the
// last one has been applied.
struct tune_action {
    int option;
    const char *arg;
};

// The header sections tune may change, copied so that options can be tried
// before anything reaches the file.
struct staged_header {
    std::vector<ds_def_t> ds_def;
    std::vector<rra_def_t> rra_def;
    std::vector<pdp_prep_t> pdp_prep;
    std::vector<cdp_prep_t> cdp_prep;
    zyl_t db{};  // stat_head from the file, the rest pointing at the copies

    // Copies whole sections out of the mapped file. The caller must already hold the lock, since
    // commit later writes these copies back in full.
    explicit staged_header(const zyl_t &file_db) {
        const uint64_t d = file_db.stat_head->ds_count, r = file_db.stat_head->rra_count;
        ds_def.assign(file_db.ds_def, file_db.ds_def + d);
        rra_def.assign(file_db.rra_def, file_db.rra_def + r);
        pdp_prep.assign(file_db.pdp_prep, file_db.pdp_prep + d);
        // There is one record per archive and data source, r * d in all; the record of archive a
        // and source j sits at a * d + j. With 3 sources, archive 2 and source 1 use index 7.
        cdp_prep.assign(file_db.cdp_prep, file_db.cdp_prep + r * d);
        db = file_db;
        db.ds_def = ds_def.data();
        db.rra_def = rra_def.data();
        db.pdp_prep = pdp_prep.data();
        db.cdp_prep = cdp_prep.data();
    }

    // Writes every section back, including records no option touched, so a change made to the
    // file's header after the copy was taken would be lost. The element counts still match the
    // file, because options edit entries and never add or remove any.
    void commit(zyl_t &file_db) const {
        std::memcpy(file_db.ds_def, ds_def.data(), ds_def.size() * sizeof(ds_def_t));
        std::memcpy(file_db.rra_def, rra_def.data(), rra_def.size() * sizeof(rra_def_t));
        std::memcpy(file_db.pdp_prep, pdp_prep.data(), pdp_prep.size() * sizeof(pdp_prep_t));
        std::memcpy(file_db.cdp_prep, cdp_prep.data(), cdp_prep.size() * sizeof(cdp_prep_t));
    }
};

// "name:value" split at the first colon; false when there is none.
bool split_pair(const char *arg, std::string_view &name, const char *&value) {
    // Later colons stay in the value, so "a:b:c" gives name "a" and value "b:c". The name is a
    // view into arg without a terminator of its own, which is why messages print it with a length;
    // the value runs to the end of arg and is a normal C string.
    const char *colon = std::strchr(arg, ':');
    if (colon == nullptr) return false;
    name = std::string_view(arg, static_cast<size_t>(colon - arg));
    value = colon + 1;
    return true;
}

// Searches the staged names, so an option sees renames made by earlier options of the same
// command: after a rename from "in" to "out", a following heartbeat option must say "out".
long find_ds(const staged_header &h, std::string_view name) {
    for (size_t i = 0; i < h.ds_def.size(); ++i) {
        if (zyl::field_view(h.ds_def[i].name, ZYL_DS_NAM_SIZE) == name) return static_cast<long>(i);
    }
    return -1;
}

// Data source named in an option; sets ds_match's message when unknown.
long named_ds(const staged_header &h, std::string_view name) {
    long idx = find_ds(h, name);
    if (idx < 0) {
        zyl_set_error("unknown data source name '%.*s'", static_cast<int>(name.size()),
                      name.data());
    }
    return idx;
}

// A whole-text number in the "C" conventions; "U" gives NaN when allowed.
bool parse_number(const char *text, bool allow_unknown, double &out) {
    if (allow_unknown && std::strcmp(text, "U") == 0) {
        out = std::nan("");
        return true;
    }
    if (*text == '\0') return false;
    parsed_number num = parse_c_double(text);
    // The number must reach the end of the text, so "10x" is refused, and so are infinities and a
    // spelled-out NaN. On failure out keeps its old value.
    if (num.error != 0 || *num.end != '\0' || !std::isfinite(num.value)) return false;
    out = num.value;
    return true;
}

void set_text(char *dest, size_t size, std::string_view text) {
    // Clearing the whole field first removes the tail of a longer old text. At most size - 1 bytes
    // are copied, so the last byte stays zero: a 25-byte text in a 20-byte field keeps its first
    // 19 bytes.
    std::memset(dest, 0, size);
    std::memcpy(dest, text.data(), text.size() < size ? text.size() : size - 1);
}

// Sets one parameter on every archive whose CF is one of cfs; false (with a
// message) when the file has none.
bool set_rra_param(staged_header &h, std::initializer_list<int> cfs, int slot, param_cell_t value,
                   const char *option) {
    // The search does not stop at the first match, so all archives of the wanted kinds end up with
    // the same value.
    bool found = false;
    for (auto &def : h.rra_def) {
        int cf = lookup_cf(def);
        for (int wanted : cfs) {
            if (cf == wanted) {
                def.params[slot] = value;
                found = true;
            }
        }
    }
    if (!found) zyl_set_error("%s: the file has no archive this parameter belongs to", option);
    return found;
}

// A parameter cell can hold a double or an integer, and it must be filled through the member its
// reader uses. The update code reads alpha, beta, gamma and the deltas as as_value.
param_cell_t value_cell(double v) {
    param_cell_t c;
    c.as_value = v;
    return c;
}

// The counterpart for integers: update_failures reads the window length and the failure threshold
// through as_count.
param_cell_t count_cell(uint64_t v) {
    param_cell_t c;
    c.as_count = v;
    return c;
}

// Applies one option to the staged header; pending resets are collected.
bool apply_option(staged_header &h, const tune_action &act, long version,
                  std::vector<long> &resets) {
    const char *arg = act.arg;
    std::string_view name;
    const char *value = nullptr;
    // On success this also fills name and value for the rest of the case, so it has to run before
    // anything that uses them, including plain_ds, whose message prints name.
    auto needs_pair = [&](const char *option, const char *form) {
        if (split_pair(arg, name, value)) return true;
        zyl_set_error("%s expects %s, got '%s'", option, form, arg);
        return false;
    };
    // A COMPUTE source keeps its compiled expression in the same params area that holds heartbeat
    // and limits for the other types. Writing one of those there would overwrite part of the
    // expression.
    auto plain_ds = [&](long idx) {
        if (lookup_dst(h.ds_def[idx]) != DST_COMPUTE) return true;
        zyl_set_error("data source '%.*s' is COMPUTE: it has no heartbeat, minimum or maximum",
                      static_cast<int>(name.size()), name.data());
        return false;
    };
    double number = 0;
    uint64_t count = 0;
    switch (act.option) {
        case opt_heartbeat: {
            if (!needs_pair("--heartbeat", "ds-name:seconds")) return false;
            long idx = named_ds(h, name);
            if (idx < 0 || !plain_ds(idx)) return false;
            count = zyl::parse_span(value).value_or(0);  // seconds or "20m"; else below 1
            // Text that parse_span cannot read arrives as 0, so bad syntax and a bad value take
            // the same path and the message quotes the original text.
            if (const char *why = heartbeat_problem(count)) {
                zyl_set_error("invalid heartbeat '%s': %s", value, why);
                return false;
            }
            h.ds_def[idx].params[ZYL_DS_MINIMAL_HEARTBEAT].as_count = count;
            return true;
        }
        case opt_minimum:
        case opt_maximum: {
            bool is_min = act.option == opt_minimum;
            if (!needs_pair(is_min ? "--minimum" : "--maximum",
                            is_min ? "ds-name:min" : "ds-name:max"))
                return false;
            long idx = named_ds(h, name);
            if (idx < 0 || !plain_ds(idx)) return false;
            if (!parse_number(value, true, number)) {
                zyl_set_error("invalid %s '%s': a number or U is needed",
                              is_min ? "minimum" : "maximum", value);
                return false;
            }
            // The order of the two limits is not checked yet. Moving a source from 0..100 to
            // 200..300 passes through minimum 200 with maximum 100 when the minimum is given
            // first, and only the final pair has to be valid.
            h.ds_def[idx].params[is_min ? ZYL_DS_MIN : ZYL_DS_MAX].as_value = number;
            return true;
        }
        case opt_type: {
            if (!needs_pair("--data-source-type", "ds-name:DST")) return false;
            long idx = named_ds(h, name);
            if (idx < 0) return false;
            if (const char *why = ds_type_problem(value)) {
                zyl_set_error("%s '%s'", why, value);
                return false;
            }
            const int type = dst_code(value);
            // Changing to or from COMPUTE is refused in both directions, because params would then
            // hold an expression where limits are expected, or the reverse.
            if (type == DST_COMPUTE || lookup_dst(h.ds_def[idx]) == DST_COMPUTE) {
                zyl_set_error(
                    "the type of data source '%.*s' can only change between COUNTER, "
                    "ABSOLUTE, GAUGE and DERIVE",
                    static_cast<int>(name.size()), name.data());
                return false;
            }
            // Naming the type the source already has changes nothing, so its last reading is kept
            // and the next update can still build on it.
            if (zyl::field_view(h.ds_def[idx].type, ZYL_DST_SIZE) != std::string_view(value)) {
                set_text(h.ds_def[idx].type, ZYL_DST_SIZE, value);
                // The last reading belongs to the old type; the new one starts afresh.
                set_text(h.pdp_prep[idx].last_ds, ZYL_LAST_DS_LEN, "U");
            }
            return true;
        }
        case opt_rename: {
            if (!needs_pair("--data-source-rename", "old-name:new-name")) return false;
            long idx = named_ds(h, name);
            if (idx < 0) return false;
            std::string_view new_name(value);
            if (const char *why = ds_name_problem(new_name)) {
                zyl_set_error("invalid data source name '%s': %s", value, why);
                return false;
            }
            const long other = find_ds(h, new_name);
            // A match at the source's own index is not a clash, so renaming a source to its
            // current name is accepted.
            if (const char *why = ds_name_unique_problem(other >= 0 && other != idx)) {
                zyl_set_error("invalid data source name '%s': %s", value, why);
                return false;
            }
            set_text(h.ds_def[idx].name, ZYL_DS_NAM_SIZE, new_name);
            return true;
        }
        case opt_alpha:
        case opt_beta:
        case opt_gamma:
        case opt_gamma_deviation: {
            static const char *const names[] = {"alpha", "beta", "gamma", "gamma-deviation"};
            // This relies on the enum order: opt_gamma_deviation - opt_alpha is 3 and selects the
            // last name.
            const char *what = names[act.option - opt_alpha];
            if (!parse_number(arg, false, number)) number = std::nan("");  // out of range
            const char *why = act.option == opt_alpha  ? alpha_problem(number)
                              : act.option == opt_beta ? beta_problem(number)
                                                       : gamma_problem(number);
            if (why != nullptr) {
                // The deviation's gamma is named by its option.
                if (act.option == opt_gamma_deviation) {
                    zyl_set_error("--%s: %s, got '%s'", what, why, arg);
                } else {
                    zyl_set_error("%s, got '%s'", why, arg);
                }
                return false;
            }
            char option[32];
            std::snprintf(option, sizeof option, "--%s", what);
            // Alpha and beta live in the forecasting archives of either model. The two gammas
            // share one slot number and differ only in the kind of archive, SEASONAL or
            // DEVSEASONAL, so the list of kinds is what keeps them apart.
            switch (act.option) {
                case opt_alpha:
                    return set_rra_param(h, {CF_HWPREDICT, CF_MHWPREDICT}, ZYL_RRA_ALPHA,
                                         value_cell(number), option);
                case opt_beta:
                    return set_rra_param(h, {CF_HWPREDICT, CF_MHWPREDICT}, ZYL_RRA_BETA,
                                         value_cell(number), option);
                case opt_gamma:
                    return set_rra_param(h, {CF_SEASONAL}, ZYL_RRA_GAMMA, value_cell(number),
                                         option);
                default:
                    return set_rra_param(h, {CF_DEVSEASONAL}, ZYL_RRA_GAMMA, value_cell(number),
                                         option);
            }
        }
        case opt_deltapos:
        case opt_deltaneg: {
            bool pos = act.option == opt_deltapos;
            if (!parse_number(arg, false, number)) number = std::nan("");  // out of range
            if (const char *why = pos ? delta_pos_problem(number) : delta_neg_problem(number)) {
                zyl_set_error("%s, got '%s'", why, arg);
                return false;
            }
            // The deltas scale the deviation in update_failures: with a prediction of 100, a
            // deviation of 5 and a positive delta of 2, a reading above 110 is a violation. The
            // negative delta sets the lower bound in the same way.
            return set_rra_param(h, {CF_FAILURES}, pos ? ZYL_RRA_DELTA_POS : ZYL_RRA_DELTA_NEG,
                                 value_cell(number), pos ? "--deltapos" : "--deltaneg");
        }
        case opt_window_length: {
            count = zyl::parse_count(arg).value_or(0);  // out of range
            if (const char *why = window_length_problem(count)) {
                zyl_set_error("%s, got '%s'", why, arg);
                return false;
            }
            // The cleanup below uses the new length and is reached only when at least one FAILURES
            // archive took it.
            if (!set_rra_param(h, {CF_FAILURES}, ZYL_RRA_WINDOW_LENGTH, count_cell(count),
                               "--window-length"))
                return false;
            // History bytes beyond a shorter window must not come back later.
            const size_t d = h.ds_def.size();
            for (size_t a = 0; a < h.rra_def.size(); ++a) {
                if (lookup_cf(h.rra_def[a]) != CF_FAILURES) continue;
                for (size_t j = 0; j < d; ++j) {
                    // update_failures keeps one byte per step at the start of scratch, newest
                    // first, so the lowest count bytes are the ones to keep. With a length of 5,
                    // bytes 0 to 4 stay and the rest up to ZYL_MAX_FAILURES_WINDOW become zero.
                    // The subtraction is unsigned, so count must not exceed that maximum;
                    // window_length_problem has to refuse larger values first.
                    auto *history =
                        reinterpret_cast<unsigned char *>(h.cdp_prep[a * d + j].scratch);
                    std::memset(history + count, 0, ZYL_MAX_FAILURES_WINDOW - count);
                }
            }
            return true;
        }
        case opt_failure_threshold:
            count = zyl::parse_count(arg).value_or(0);
            // Only zero and unreadable text are refused at once. Comparing with the window here
            // would make the result depend on whether the threshold or the window option came
            // first.
            if (count < 1) {  // the window is checked with the other options
                zyl_set_error("%s, got '%s'", failure_threshold_problem(0, 0), arg);
                return false;
            }
            return set_rra_param(h, {CF_FAILURES}, ZYL_RRA_FAILURE_THRESHOLD, count_cell(count),
                                 "--failure-threshold");
        case opt_smoothing_window:
            if (!parse_number(arg, false, number)) number = std::nan("");  // out of range
            if (const char *why = smoothing_window_problem(number)) {
                zyl_set_error("%s, got '%s'", why, arg);
                return false;
            }
            if (version < 4) {
                zyl_set_error("--smoothing-window needs a file of version 4 or later");
                return false;
            }
            return set_rra_param(h, {CF_SEASONAL, CF_DEVSEASONAL}, ZYL_RRA_SMOOTHING_WINDOW,
                                 value_cell(number), "--smoothing-window");
        case opt_aberrant_reset: {
            // The whole argument is the name; no colon is looked for.
            long idx = named_ds(h, arg);
            if (idx < 0) return false;
            // The index is kept rather than the name, so a rename later in the same command does
            // not affect which source is reset. The reset itself waits until the header has been
            // committed.
            resets.push_back(idx);
            return true;
        }
        default:
            return false;
    }
}

// Checks that hold between options: limits in order, threshold in window.
bool check_combination(const staged_header &h) {
    // All sources and archives are checked, not just those an option changed, so the whole
    // resulting header has to be consistent before anything is written. COMPUTE sources are passed
    // over because their params hold no limits.
    for (const auto &def : h.ds_def) {
        if (lookup_dst(def) == DST_COMPUTE) continue;
        double min = def.params[ZYL_DS_MIN].as_value, max = def.params[ZYL_DS_MAX].as_value;
        if (const char *why = limits_problem(min, max)) {
            std::string_view name = zyl::field_view(def.name, ZYL_DS_NAM_SIZE);
            zyl_set_error("data source '%.*s': %s", static_cast<int>(name.size()), name.data(),
                          why);
            return false;
        }
    }
    for (const auto &def : h.rra_def) {
        if (lookup_cf(def) != CF_FAILURES) continue;
        uint64_t threshold = def.params[ZYL_RRA_FAILURE_THRESHOLD].as_count;
        uint64_t window = def.params[ZYL_RRA_WINDOW_LENGTH].as_count;
        // update_failures counts violations within the window only, so a threshold of 7 with a
        // window of 5 could never be reached. Both values come from the staged copy and therefore
        // include every option given.
        if (const char *why = failure_threshold_problem(threshold, window)) {
            zyl_set_error("%s, got %lu and %lu", why, static_cast<unsigned long>(threshold),
                          static_cast<unsigned long>(window));
            return false;
        }
    }
    return true;
}

// The "U" mirrors what parse_number accepts for an unknown limit. Other values are shown with ten
// significant digits, so 1234567.8912 prints as 1234567.891.
std::string format_limit(double v) {
    if (std::isnan(v)) return "U";
    return zyl::format_number("%.10g", v);  // "." whatever the locale
}

void print_definitions(const zyl_t &db) {
    for (uint64_t i = 0; i < db.stat_head->ds_count; ++i) {
        const ds_def_t &def = db.ds_def[i];
        std::string_view name = zyl::field_view(def.name, ZYL_DS_NAM_SIZE);
        std::string_view type = zyl::field_view(def.type, ZYL_DST_SIZE);
        if (lookup_dst(def) == DST_COMPUTE) {
            // Starting from null lets a failed conversion be recognised below, and the std::free
            // after printing accepts null too.
            char *expr = nullptr;
            // The expression is turned back into text with the help of the data source
            // definitions, so the names shown are the file's current ones.
            rpn_compact2str_n(reinterpret_cast<const rpn_compact_t *>(def.params), db.ds_def,
                              db.stat_head->ds_count, &expr);
            std::printf("ds[%.*s] type: %.*s cdef: %s\n", static_cast<int>(name.size()),
                        name.data(), static_cast<int>(type.size()), type.data(),
                        expr != nullptr ? expr : "?");
            std::free(expr);
            zyl_clear_error();  // a damaged expression only shows as "?"
            continue;
        }
        std::printf("ds[%.*s] type: %.*s heartbeat: %lu min: %s max: %s\n",
                    static_cast<int>(name.size()), name.data(), static_cast<int>(type.size()),
                    type.data(),
                    static_cast<unsigned long>(def.params[ZYL_DS_MINIMAL_HEARTBEAT].as_count),
                    format_limit(def.params[ZYL_DS_MIN].as_value).c_str(),
                    format_limit(def.params[ZYL_DS_MAX].as_value).c_str());
    }
    std::fflush(stdout);
}

// Closes the database on every exit, exceptions included.
struct open_database {
    zyl_t db;
    zyl_file_t *file = nullptr;
    bool freed = false;
    // Initialising here means zyl_free in close has a valid structure to work on even when opening
    // the file failed.
    open_database() { zyl_init(&db); }
    ~open_database() { (void)close(); }
    open_database(const open_database &) = delete;
    open_database &operator=(const open_database &) = delete;
    // May be called more than once: the file pointer is cleared and freed is set, so the
    // destructor does nothing after an explicit close. Success paths call it themselves to get the
    // result of zyl_close, which the destructor has to drop.
    int close() {
        int rc = file != nullptr ? zyl_close(file) : 0;
        file = nullptr;
        if (!freed) zyl_free(&db);
        freed = true;
        return rc;
    }
};

int run_tune(int argc, char **argv) {
    // Every option is kept, in order, and applied once the file is open.
    std::vector<tune_action> actions;
    // The inner function refers to actions and copies option, so actions must outlive the options
    // array and the read_options call. A letter of 0 marks options that have only a long name.
    const auto keep = [&actions](const char *name, char letter, tune_option option) {
        return zyl::text_option(name, letter, [&actions, option](const char *arg) {
            actions.push_back({option, arg});
            return true;
        });
    };
    const zyl::option_spec options[] = {keep("heartbeat", 'h', opt_heartbeat),
                                        keep("minimum", 'i', opt_minimum),
                                        keep("maximum", 'a', opt_maximum),
                                        keep("data-source-type", 'd', opt_type),
                                        keep("data-source-rename", 'r', opt_rename),
                                        keep("deltapos", 0, opt_deltapos),
                                        keep("deltaneg", 0, opt_deltaneg),
                                        keep("failure-threshold", 0, opt_failure_threshold),
                                        keep("window-length", 0, opt_window_length),
                                        keep("alpha", 0, opt_alpha),
                                        keep("beta", 0, opt_beta),
                                        keep("gamma", 0, opt_gamma),
                                        keep("gamma-deviation", 0, opt_gamma_deviation),
                                        keep("smoothing-window", 0, opt_smoothing_window),
                                        keep("aberrant-reset", 0, opt_aberrant_reset)};
    const auto operands = zyl::read_options(argc, argv, options);
    if (!operands) return -1;
    if (operands->size() != 1) {
        zyl_set_error("Usage: zyltool tune filename [options]");
        return -1;
    }
    const char *filename = (*operands)[0];

    open_database odb;
    // Without options the command only lists the definitions, so the file is opened read-only and
    // no lock is taken.
    odb.file =
        zyl_open(filename, &odb.db, actions.empty() ? ZYL_OPEN_READONLY : ZYL_OPEN_READWRITE);
    if (odb.file == nullptr) return -1;
    zyl_t &db = odb.db;
    if (actions.empty()) {
        print_definitions(db);
        return odb.close() == 0 ? 0 : -1;
    }
    // The lock must come before the staged copy. An update that ran between copy and commit would
    // otherwise have its newer preparation records overwritten with old ones.
    if (zyl_lock(odb.file) != 0) {
        zyl_set_error("could not lock ZYL");
        return -1;
    }
    staged_header staged(db);
    std::vector<long> resets;
    long version = zyl::file_version(db.stat_head);
    for (const auto &act : actions) {
        // The first refused option ends the command before commit, and odb closes the file on the
        // way out.
        if (!apply_option(staged, act, version, resets)) return -1;
    }
    if (!check_combination(staged)) return -1;
    staged.commit(db);
    // Resets work on the file itself and must follow commit. Run earlier, the records they clear
    // would be overwritten by the staged copies taken before the reset.
    for (long idx : resets) {
        reset_aberrant_coefficients(&db, odb.file, static_cast<unsigned long>(idx));
        // The reset returns nothing, so a failure shows only in the error state. Testing after
        // each source stops the loop before the next one is touched.
        if (zyl_test_error()) return -1;
    }
    // A failing close turns the whole command into a failure, even though all changes were
    // applied.
    return odb.close() == 0 ? 0 : -1;
}

}  // namespace

}  // namespace zyl

extern "C" {

ZYL_API int zyl_tune(int argc, char **argv) {
    // The vectors and strings used inside can throw, and an exception must not leave a C function.
    // The -1 passed to guarded is the same value run_tune answers on failure.
    return zyl::guarded(-1, [&] { return zyl::run_tune(argc, argv); });
}

}  // extern "C"
