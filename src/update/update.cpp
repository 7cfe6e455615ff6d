// The update engine: turns readings into primary data points (PDPs),
// consolidates them into the rows of every archive and records the time of
// each reading in the live header, all in place in the shared mapping.
//
// Design: each reading is checked in full (time, value count, every value,
// every COMPUTE expression, the archives' CFs) before the first header field
// changes, so a refused reading leaves the file exactly as it was.  The
// steps after that point cannot fail.  Per-call state (working arrays, type
// codes, expanded expressions, the copy of the reading) is allocated once,
// so the loop over readings allocates nothing unless verbose results are
// collected.  Numbers are read with std::from_chars: the "C" conventions,
// whatever the process locale, without touching that locale.  The one
// reading "-" streams readings from standard input into the same engine,
// batch by batch.
#include "update/update.h"

#include <limits.h>
#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/diff.h"
#include "core/error.h"
#include "core/format.h"
#include "core/open_db.h"
#include "core/options.h"
#include "core/standard_input.h"
#include "core/sys.h"
#include "rpn/rpn.h"
#include "time/local_mktime.h"
#include "time/parsetime.h"
#include "update/hw.h"
#include "zyl.h"
#include "zyl_client.h"
#include "zyl_undo.h"

namespace zyl {

namespace {

constexpr const char *unknown_reading = "U";
constexpr size_t max_rpn_nodes = ZYL_RPN_MAX_COMPACT + 1;

double dnan() { return std::numeric_limits<double>::quiet_NaN(); }

struct clock_time {
    int64_t sec;
    int64_t usec;
};

// The system clock with microseconds; a negative microsecond part borrows
// one second (normalize_time).
clock_time now_time() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    clock_time t{static_cast<int64_t>(tv.tv_sec), static_cast<int64_t>(tv.tv_usec)};
    if (t.usec < 0) {
        t.sec -= 1;
        t.usec += 1000000;
    }
    return t;
}

// A working array inside the per-call block; the block owns the memory.
template <typename T>
struct work_array {
    T *items = nullptr;
    T *get() const noexcept { return items; }
};

// Everything one _zyl_update call works with.
struct update_state {
    const char *filename = nullptr;
    zyl_t db{};
    zyl_file_t *file = nullptr;
    long version = 0;
    uint64_t ds_cnt = 0, rra_cnt = 0, step = 0;
    uint64_t data_start = 0;

    // The working arrays, carved out of one block per call (inline_work
    // or work_block below).
    work_array<const char *> updvals;  // [0] time text, [1..D] value texts
    work_array<double> pdp_temp;
    work_array<char> skip_update;
    work_array<long> tmpl_idx;
    work_array<uint64_t> rra_step_cnt;
    work_array<double> pdp_new;
    uint64_t tmpl_cnt = 0;

    // Per-call caches: type codes, CF codes, one row, the reading's copy.
    work_array<int> ds_type;
    work_array<int> cf_code;
    long unknown_cf = -1;  // first archive with an unknown CF, if any
    work_array<double> row_buf;
    // The block: inside the state for the usual small file, else work_block.
    alignas(std::max_align_t) char inline_work[1024];
    c_ptr<char> work_block;
    // The reading's copy: inline for the usual short reading.
    char inline_arg[256];
    c_ptr<char> arg_copy;
    size_t arg_capacity = 0;
    double *last_seasonal_coefs = nullptr;  // D values, owned (free)
    double *seasonal_coefs = nullptr;

    // COMPUTE data sources: expression expanded once per call, evaluated on
    // a copy whose references are replaced by numbers.
    c_ptr<rpn_node_t *> cdef;
    rpn_stack_t stack{};
    rpn_node_t work[max_rpn_nodes];

    int64_t current_time = 0;
    int64_t current_time_usec = 0;
    bool smooth_due = false;
    zyl_info_t **summary = nullptr;  // tail of the verbose results, or NULL
    bool results_lost = false;

    update_state() { rpnstack_init(&stack); }
    ~update_state() {
        if (file != nullptr) {  // only on an unexpected exit; run_update closes
            (void)zyl_close(file);
            zyl_free(&db);
        }
        std::free(last_seasonal_coefs);
        std::free(seasonal_coefs);
        if (cdef) {
            for (uint64_t i = 0; i < ds_cnt; ++i) std::free(cdef.get()[i]);
        }
        rpnstack_free(&stack);
    }
    update_state(const update_state &) = delete;
    update_state &operator=(const update_state &) = delete;
};

// ---------------------------------------------------------------------------
// Templates and readings.

int parse_template(update_state &st, const char *tmplt) {
    st.tmpl_cnt = 1;
    size_t len = std::strlen(tmplt);
    c_ptr<char> copy(static_cast<char *>(sys.malloc(len + 1)));
    if (!copy) {
        zyl_set_error("error copying tmplt '%s'", tmplt);
        return -1;
    }
    std::memcpy(copy.get(), tmplt, len + 1);
    char *piece = copy.get();
    for (;;) {
        char *colon = std::strchr(piece, ':');
        if (colon != nullptr) *colon = '\0';
        if (st.tmpl_cnt > st.ds_cnt) {
            zyl_set_error("tmplt contains more DS definitions than ZYL");
            return -1;
        }
        long idx = ds_match(&st.db, piece);
        if (idx < 0) {
            zyl_set_error("unknown DS name '%s'", piece);
            return -1;
        }
        st.tmpl_idx.get()[st.tmpl_cnt++] = idx + 1;
        if (colon == nullptr) break;
        piece = colon + 1;
    }
    return 0;
}

int get_time_from_reading(update_state &st, char timesyntax, const char *time_text) {
    if (timesyntax == '@') {
        zyl_time_value_t tv;
        std::memset(&tv, 0, sizeof tv);
        long usec = 0;
        const char *msg = parse_time_usec(time_text, &tv, &usec);
        if (msg != nullptr) {
            zyl_set_error("ds time: %s: %s", time_text, msg);
            return -1;
        }
        if (tv.type == TIME_START_RELATIVE || tv.type == TIME_END_RELATIVE) {
            zyl_set_error(
                "specifying time relative to the 'start' or 'end' makes no sense here: %s",
                time_text);
            return -1;
        }
        st.current_time = static_cast<int64_t>(local_mktime(&tv.tm)) + tv.offset;
        st.current_time_usec = usec;
    } else if (std::strcmp(time_text, "N") == 0) {
        clock_time now = now_time();
        st.current_time = now.sec;
        st.current_time_usec = now.usec;
    } else {
        parsed_number num = parse_c_double(time_text);
        double t = num.value;
        // No number at all, or one that is no usable time, is refused
        // rather than taken as time 0 or cast out of range.
        constexpr double limit = 4.6e18;
        int err = num.error;
        if (err == 0 && !(t > -limit && t < limit)) err = ERANGE;
        if (err != 0) {
            zyl_set_error("converting '%s' to float: %s", time_text, zyl_strerror(err));
            return -1;
        }
        if (t < 0.0) {  // relative to now
            clock_time now = now_time();
            t += static_cast<double>(now.sec) + static_cast<double>(now.usec) * 1e-6;
        }
        double whole = std::floor(t);
        st.current_time = static_cast<int64_t>(whole);
        st.current_time_usec = static_cast<int64_t>((t - whole) * 1e6);
    }
    if (st.version < 3) st.current_time_usec = 0;
    // A later time would make the file one that zyl_open calls damaged.
    if (st.current_time >= zyl::max_time) {
        zyl_set_error("illegal attempt to update using time %ld: times must be below %ld",
                      static_cast<long>(st.current_time), static_cast<long>(zyl::max_time));
        return -1;
    }
    const live_head_t *live = st.db.live_head;
    if (st.current_time < live->last_up ||
        (st.current_time == live->last_up && st.current_time_usec <= live->last_up_usec)) {
        zyl_set_error(
            "illegal attempt to update using time %ld when last update time is %ld (minimum one "
            "second step)",
            static_cast<long>(st.current_time), static_cast<long>(live->last_up));
        return -1;
    }
    return 0;
}

int parse_ds(update_state &st, char *arg, const char *original) {
    const char **updvals = st.updvals.get();
    const long *tmpl_idx = st.tmpl_idx.get();
    updvals[0] = arg;
    for (uint64_t i = 1; i <= st.ds_cnt; ++i) updvals[i] = unknown_reading;

    char *sep = std::strchr(arg, '@');
    char timesyntax = '@';
    if (sep == nullptr) {
        sep = std::strchr(arg, ':');
        timesyntax = ':';
    }
    if (sep == nullptr) {
        zyl_set_error("expected timestamp not found in data source from %s", original);
        return -1;
    }
    *sep = '\0';
    if (st.tmpl_cnt > 1) updvals[tmpl_idx[1]] = sep + 1;
    uint64_t counter = 2;
    for (char *p = std::strchr(sep + 1, ':'); p != nullptr; p = std::strchr(p + 1, ':')) {
        *p = '\0';
        if (counter < st.tmpl_cnt) {
            updvals[tmpl_idx[counter++]] = p + 1;
        } else {
            zyl_set_error("found extra data on update argument: %s", p + 1);
            return -1;
        }
    }
    if (counter != st.tmpl_cnt) {
        zyl_set_error("expected %lu data source readings (got %lu) from %s",
                      static_cast<unsigned long>(st.tmpl_cnt - 1),
                      static_cast<unsigned long>(counter - 1), updvals[0]);
        return -1;
    }
    return get_time_from_reading(st, timesyntax, updvals[0]);
}

// ---------------------------------------------------------------------------
// Primary data points.

bool simple_integer(const char *r, bool is_signed) {
    const char *p = r;
    if (is_signed && *p == '-') ++p;
    if (*p == '\0') return false;  // an empty value is no number
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
    }
    return true;
}

// update_pdp_prep: the amount each value contributes (pdp_new), checked for
// every data source before anything is stored; last_ds is stored later by
// store_last_ds, once the whole reading is known to be good.
int update_pdp_prep(update_state &st, double interval) {
    const char *const *updvals = st.updvals.get();
    double *pdp_new = st.pdp_new.get();
    for (uint64_t i = 0; i < st.ds_cnt; ++i) {
        const ds_def_t &def = st.db.ds_def[i];
        const char *r = updvals[i + 1];
        int type = st.ds_type.get()[i];
        pdp_new[i] = dnan();
        if (type == DST_COMPUTE) continue;
        if (type < 0) {
            std::string_view kw = zyl::field_view(def.type, sizeof def.type);
            zyl_set_error("zyl contains unknown DS type : '%.*s'", static_cast<int>(kw.size()),
                          kw.data());
            return -1;
        }
        uint64_t heartbeat = def.params[ZYL_DS_MINIMAL_HEARTBEAT].as_count;
        if (r[0] == 'U' || interval > static_cast<double>(heartbeat)) continue;

        double rate = dnan();
        switch (type) {
            case DST_COUNTER:
            case DST_DERIVE: {
                bool is_signed = type == DST_DERIVE;
                if (!simple_integer(r, is_signed)) {
                    zyl_set_error("not a simple %s integer: '%s'",
                                  is_signed ? "signed" : "unsigned", r);
                    return -1;
                }
                const char *last = st.db.pdp_prep[i].last_ds;
                if (last[0] != 'U') {
                    char prev[ZYL_LAST_DS_LEN + 1];
                    std::memcpy(prev, last, ZYL_LAST_DS_LEN);
                    prev[ZYL_LAST_DS_LEN] = '\0';
                    double diff = zyl_diff(r, prev);
                    if (type == DST_COUNTER && diff < 0) {
                        diff += 4294967296.0;                          // 32-bit wrap
                        if (diff < 0) diff += 18446744069414584320.0;  // 64-bit wrap
                    }
                    pdp_new[i] = diff;
                    rate = diff / interval;
                }
                break;
            }
            case DST_ABSOLUTE:
            case DST_GAUGE: {
                if (r[0] == '\0') {
                    zyl_set_error("converting '%s' to float: %s", r, zyl_strerror(EINVAL));
                    return -1;
                }
                parsed_number num = parse_c_double(r);
                if (num.error == ERANGE) {
                    zyl_set_error("converting '%s' to float: %s", r, zyl_strerror(ERANGE));
                    return -1;
                }
                if (*num.end != '\0') {
                    zyl_set_error("conversion of '%s' to float not complete: tail '%s'", r,
                                  num.end);
                    return -1;
                }
                if (type == DST_ABSOLUTE) {
                    pdp_new[i] = num.value;
                    rate = num.value / interval;
                } else {
                    pdp_new[i] = num.value * interval;
                    rate = num.value;
                }
                break;
            }
            default: {
                std::string_view kw = zyl::field_view(def.type, sizeof def.type);
                zyl_set_error("zyl contains unknown DS type : '%.*s'", static_cast<int>(kw.size()),
                              kw.data());
                return -1;
            }
        }
        // A message left from before the call fails the reading too.
        if (zyl_test_error()) return -1;
        double max = def.params[ZYL_DS_MAX].as_value;
        double min = def.params[ZYL_DS_MIN].as_value;
        if (!std::isnan(rate) &&
            ((!std::isnan(max) && rate > max) || (!std::isnan(min) && rate < min))) {
            pdp_new[i] = dnan();
        }
    }
    return 0;
}

// The reading as received becomes last_ds (at most 29 characters).
void store_last_ds(update_state &st) {
    const char *const *updvals = st.updvals.get();
    for (uint64_t i = 0; i < st.ds_cnt; ++i) {
        char *last = st.db.pdp_prep[i].last_ds;
        size_t n = strnlen(updvals[i + 1], ZYL_LAST_DS_LEN - 1);
        std::memcpy(last, updvals[i + 1], n);
        std::memset(last + n, 0, ZYL_LAST_DS_LEN - n);
    }
}

void simple_update(update_state &st, double interval) {
    const double *pdp_new = st.pdp_new.get();
    for (uint64_t i = 0; i < st.ds_cnt; ++i) {
        param_cell_t *scratch = st.db.pdp_prep[i].scratch;
        if (std::isnan(pdp_new[i])) {
            scratch[ZYL_PDP_UNKNOWN_SEC].as_count += static_cast<uint64_t>(std::floor(interval));
        } else if (std::isnan(scratch[ZYL_PDP_VALUE].as_value)) {
            scratch[ZYL_PDP_VALUE].as_value = pdp_new[i];
        } else {
            scratch[ZYL_PDP_VALUE].as_value += pdp_new[i];
        }
    }
}

// Evaluates the COMPUTE data source i on this step's PDPs of the others.
int compute_pdp(update_state &st, uint64_t i) {
    rpn_node_t *&nodes = st.cdef.get()[i];
    if (nodes == nullptr) {
        nodes = rpn_expand(reinterpret_cast<const rpn_compact_t *>(st.db.ds_def[i].params));
        if (nodes == nullptr) return -1;
    }
    const double *pdp_temp = st.pdp_temp.get();
    size_t n = 0;
    for (;;) {
        if (n == max_rpn_nodes) {
            std::string_view name = zyl::field_view(st.db.ds_def[i].name, ZYL_DS_NAM_SIZE);
            zyl_set_error("expression of COMPUTE data source '%.*s' is damaged",
                          static_cast<int>(name.size()), name.data());
            return -1;
        }
        rpn_node_t &node = st.work[n];
        node = nodes[n];
        if (node.op == OP_END) break;
        if (node.op == OP_VARIABLE) {
            if (node.ds_index < 0 || static_cast<uint64_t>(node.ds_index) >= st.ds_cnt) {
                std::string_view name = zyl::field_view(st.db.ds_def[i].name, ZYL_DS_NAM_SIZE);
                zyl_set_error(
                    "COMPUTE data source '%.*s' refers to data source %ld, which "
                    "does not exist",
                    static_cast<int>(name.size()), name.data(), static_cast<long>(node.ds_index));
                return -1;
            }
            node.op = OP_NUMBER;
            node.constant = pdp_temp[node.ds_index];
        }
        ++n;
    }
    return rpn_calc(st.work, &st.stack, 0, st.pdp_temp.get(), static_cast<int>(i));
}

// process_pdp_st: the PDP of the steps completed by this reading for data
// source i, into pdp_temp[i]; changes nothing in the header.
int process_pdp_st(update_state &st, uint64_t i, double interval, double pre_interval,
                   double diff_pdp_st) {
    if (st.ds_type.get()[i] == DST_COMPUTE) return compute_pdp(st, i);
    const param_cell_t *scratch = st.db.pdp_prep[i].scratch;
    double pdp_new = st.pdp_new.get()[i];
    double value = scratch[ZYL_PDP_VALUE].as_value;
    double pre_unknown = 0.0;
    if (std::isnan(pdp_new)) {
        pre_unknown = pre_interval;
    } else {
        if (std::isnan(value)) value = 0.0;
        value += pdp_new / interval * pre_interval;
    }
    uint64_t unknown_sec = scratch[ZYL_PDP_UNKNOWN_SEC].as_count;
    uint64_t heartbeat = st.db.ds_def[i].params[ZYL_DS_MINIMAL_HEARTBEAT].as_count;
    double &out = st.pdp_temp.get()[i];
    // More than half a step unknown before this reading: the step is unknown.
    if (interval > static_cast<double>(heartbeat) || st.step / 2 < unknown_sec) {
        out = dnan();
    } else {
        out = value / ((diff_pdp_st - static_cast<double>(unknown_sec)) - pre_unknown);
    }
    return 0;
}

// The part of this reading after the last boundary starts the new step.
void start_next_step(update_state &st, uint64_t i, double interval, double post_interval) {
    param_cell_t *scratch = st.db.pdp_prep[i].scratch;
    double pdp_new = st.pdp_new.get()[i];
    if (std::isnan(pdp_new)) {
        scratch[ZYL_PDP_UNKNOWN_SEC].as_count = static_cast<uint64_t>(std::floor(post_interval));
        scratch[ZYL_PDP_VALUE].as_value = dnan();
    } else {
        scratch[ZYL_PDP_UNKNOWN_SEC].as_count = 0;
        scratch[ZYL_PDP_VALUE].as_value = pdp_new / interval * post_interval;
    }
}

int process_all_pdp_st(update_state &st, double interval, double pre_interval, double post_interval,
                       uint64_t elapsed_steps) {
    double diff_pdp_st = static_cast<double>(elapsed_steps * st.step);
    // A COMPUTE expression that refers to a later data source sees NaN, not
    // a value left from an earlier reading.
    double *pdp_temp = st.pdp_temp.get();
    for (uint64_t i = 0; i < st.ds_cnt; ++i) pdp_temp[i] = dnan();
    for (uint64_t i = 0; i < st.ds_cnt; ++i) {
        if (process_pdp_st(st, i, interval, pre_interval, diff_pdp_st) != 0) return -1;
    }
    for (uint64_t i = 0; i < st.ds_cnt; ++i) start_next_step(st, i, interval, post_interval);
    return 0;
}

// ---------------------------------------------------------------------------
// Consolidation.

void reset_cdp(update_state &st, uint64_t elapsed_steps, unsigned long a, uint64_t d, int cf) {
    param_cell_t *scratch = st.db.cdp_prep[a * st.ds_cnt + d].scratch;
    double pdp = st.pdp_temp.get()[d];
    switch (cf) {
        case CF_SEASONAL:
        case CF_DEVSEASONAL:
            // The cached coefficients must match the rows passed over.
            scratch[ZYL_CDP_LAST_SEASONAL].as_value = st.last_seasonal_coefs[d];
            scratch[ZYL_CDP_SEASONAL].as_value = st.seasonal_coefs[d];
            break;
        case CF_HWPREDICT:
        case CF_MHWPREDICT:
            scratch[ZYL_CDP_NAN_COUNT].as_count += elapsed_steps;
            scratch[ZYL_CDP_LAST_NAN_COUNT].as_count += elapsed_steps - 1;
            [[fallthrough]];
        case CF_DEVPREDICT:
            scratch[ZYL_CDP_PRIMARY_VALUE].as_value = dnan();
            scratch[ZYL_CDP_SECONDARY_VALUE].as_value = dnan();
            break;
        case CF_FAILURES:
            // Missed points do not count as failures.
            scratch[ZYL_CDP_PRIMARY_VALUE].as_value = 0.0;
            scratch[ZYL_CDP_SECONDARY_VALUE].as_value = 0.0;
            erase_violations(&st.db, a * st.ds_cnt + d, a);
            break;
        default:
            scratch[ZYL_CDP_PRIMARY_VALUE].as_value = pdp;
            scratch[ZYL_CDP_SECONDARY_VALUE].as_value = pdp;
            break;
    }
}

int update_cdp_prep(update_state &st, uint64_t elapsed_steps, uint64_t start_pdp_offset,
                    unsigned long a, int cf) {
    const rra_def_t &def = st.db.rra_def[a];
    for (uint64_t d = 0; d < st.ds_cnt; ++d) {
        if (def.pdp_per_row > 1) {
            update_cdp(st.db.cdp_prep[a * st.ds_cnt + d].scratch, cf, st.pdp_temp.get()[d],
                       st.rra_step_cnt.get()[a], elapsed_steps, start_pdp_offset, def.pdp_per_row,
                       def.params[ZYL_RRA_XFF].as_value);
        } else if (elapsed_steps > 2) {
            reset_cdp(st, elapsed_steps, a, d, cf);
        }
        // With one PDP per row and one or two steps, update_aberrant_cdps
        // fills the row values.
        if (zyl_test_error()) return -1;
    }
    return 0;
}

int update_all_cdp_prep(update_state &st, uint64_t elapsed_steps, uint64_t processed_steps) {
    uint64_t archive_start = st.data_start;
    for (unsigned long a = 0; a < st.rra_cnt; ++a) {
        const rra_def_t &def = st.db.rra_def[a];
        int cf = st.cf_code.get()[a];
        uint64_t per_row = def.pdp_per_row;
        uint64_t start_pdp_offset = per_row - processed_steps % per_row;
        uint64_t &step_cnt = st.rra_step_cnt.get()[a];
        st.skip_update.get()[a] = 0;
        step_cnt =
            start_pdp_offset > elapsed_steps ? 0 : (elapsed_steps - start_pdp_offset) / per_row + 1;
        if (is_seasonal_cf(cf)) {
            if (step_cnt > 1) {
                // Rows passed over are not written; the cached coefficients
                // follow the ring instead.
                st.skip_update.get()[a] = 1;
                lookup_seasonal(&st.db, a, archive_start, st.file, elapsed_steps,
                                &st.last_seasonal_coefs);
                lookup_seasonal(&st.db, a, archive_start, st.file, elapsed_steps + 1,
                                &st.seasonal_coefs);
            }
            if (do_schedule_smooth(&st.db, a, elapsed_steps)) st.smooth_due = true;
        }
        if (zyl_test_error()) return -1;
        if (update_cdp_prep(st, elapsed_steps, start_pdp_offset, a, cf) != 0) return -1;
        archive_start += def.rows * st.ds_cnt * sizeof(double);
    }
    return 0;
}

int update_aberrant_cdps(update_state &st, uint64_t elapsed_steps) {
    if (elapsed_steps > 2) return 0;  // longer gaps reset the records instead
    const double *pdp_temp = st.pdp_temp.get();
    for (uint64_t pass = 1; pass <= elapsed_steps; ++pass) {
        int slot = pass == 1 ? ZYL_CDP_PRIMARY_VALUE : ZYL_CDP_SECONDARY_VALUE;
        uint64_t archive_start = st.data_start;
        for (unsigned long a = 0; a < st.rra_cnt; ++a) {
            const rra_def_t &def = st.db.rra_def[a];
            if (def.pdp_per_row == 1) {
                int cf = st.cf_code.get()[a];
                if (is_seasonal_cf(cf)) {
                    // The row after the one this pass computes (cur_row + pass)
                    // holds the coefficient of the next step.
                    lookup_seasonal(&st.db, a, archive_start, st.file, pass + 1,
                                    &st.seasonal_coefs);
                }
                if (zyl_test_error()) return -1;
                for (uint64_t d = 0; d < st.ds_cnt; ++d) {
                    update_aberrant_CF(&st.db, pdp_temp[d], cf, a * st.ds_cnt + d, a, d, slot,
                                       st.seasonal_coefs);
                }
            }
            archive_start += def.rows * st.ds_cnt * sizeof(double);
        }
    }
    return 0;
}

int write_RRA_row(update_state &st, unsigned long a, int slot, int64_t row_time) {
    const rra_def_t &def = st.db.rra_def[a];
    const cdp_prep_t *records = st.db.cdp_prep + a * st.ds_cnt;
    double *row = st.row_buf.get();
    for (uint64_t d = 0; d < st.ds_cnt; ++d) {
        double v = records[d].scratch[slot].as_value;
        row[d] = v;
        if (st.summary != nullptr && !st.results_lost) {
            std::string_view cf = zyl::field_view(def.cf, sizeof def.cf);
            std::string_view name = zyl::field_view(st.db.ds_def[d].name, ZYL_DS_NAM_SIZE);
            char *key = sprintf_alloc("[%lli]RRA[%.*s][%lu]DS[%.*s]",
                                      static_cast<long long>(row_time), static_cast<int>(cf.size()),
                                      cf.data(), static_cast<unsigned long>(def.pdp_per_row),
                                      static_cast<int>(name.size()), name.data());
            zyl_infoval_t value;
            value.as_value = v;
            zyl_info_t *node =
                key == nullptr ? nullptr : zyl_info_push(*st.summary, key, INFO_VALUE, value);
            if (node == nullptr) {
                // The file is still written; the call reports the loss.
                st.results_lost = true;
            } else {
                *st.summary = node;
            }
        }
    }
    size_t len = st.ds_cnt * sizeof(double);
    errno = 0;
    if (zyl_write(st.file, row, len) != static_cast<long>(len)) {
        zyl_set_error("writing zyl: %s", zyl_strerror(errno));
        return -1;
    }
    return 0;
}

int write_to_rras(update_state &st) {
    uint64_t archive_start = st.data_start;
    for (unsigned long a = 0; a < st.rra_cnt; ++a) {
        const rra_def_t &def = st.db.rra_def[a];
        uint64_t &cur_row = st.db.rra_ptr[a].cur_row;
        uint64_t n = st.rra_step_cnt.get()[a];
        int64_t span = static_cast<int64_t>(def.pdp_per_row * st.step);
        int64_t row_end = st.current_time - st.current_time % span;
        uint64_t first = 1;
        if (n > def.rows && st.summary == nullptr) {
            // Rows older than one turn of the ring would be overwritten in
            // this same reading: move past them without writing.
            first = n - def.rows + 1;
            cur_row = (cur_row + (first - 1)) % def.rows;
        }
        for (uint64_t k = first; k <= n; ++k) {
            cur_row = cur_row + 1 >= def.rows ? 0 : cur_row + 1;
            uint64_t pos = archive_start + st.ds_cnt * cur_row * sizeof(double);
            if (pos != st.file->position &&
                zyl_seek(st.file, static_cast<int64_t>(pos), SEEK_SET) != 0) {
                zyl_set_error("seek error in zyl");
                return -1;
            }
            if (!st.skip_update.get()[a]) {
                int64_t row_time =
                    st.summary != nullptr ? row_end - static_cast<int64_t>(n - k) * span : 0;
                int slot = k == 1 ? ZYL_CDP_PRIMARY_VALUE : ZYL_CDP_SECONDARY_VALUE;
                if (write_RRA_row(st, a, slot, row_time) != 0) return -1;
                zyl_notify_row(st.file, static_cast<int>(a), static_cast<long>(pos), row_time);
            }
        }
        st.rra_step_cnt.get()[a] = 0;
        archive_start += def.rows * st.ds_cnt * sizeof(double);
    }
    return 0;
}

int smooth_all_rras(update_state &st) {
    uint64_t archive_start = st.data_start;
    for (unsigned long a = 0; a < st.rra_cnt; ++a) {
        const rra_def_t &def = st.db.rra_def[a];
        if (is_seasonal_cf(st.cf_code.get()[a])) {
            apply_smoother(&st.db, a, archive_start, st.file);
            if (zyl_test_error()) return -1;
        }
        archive_start += def.rows * st.ds_cnt * sizeof(double);
    }
    return 0;
}

// Names the first unknown CF through cf_conv, which words the message.
void report_unknown_cf(const update_state &st) {
    char keyword[ZYL_CF_NAM_SIZE + 1];
    std::string_view cf = zyl::field_view(st.db.rra_def[st.unknown_cf].cf, ZYL_CF_NAM_SIZE);
    std::memcpy(keyword, cf.data(), cf.size());
    keyword[cf.size()] = '\0';
    cf_conv(keyword);
}

// ---------------------------------------------------------------------------
// One reading.

int process_arg(update_state &st, char *arg, const char *original) {
    if (parse_ds(st, arg, original) != 0) return -1;
    const live_head_t *live = st.db.live_head;
    double interval = static_cast<double>(st.current_time - live->last_up) +
                      static_cast<double>(st.current_time_usec - live->last_up_usec) / 1e6;
    if (update_pdp_prep(st, interval) != 0) return -1;

    double pre_interval = 0, post_interval = 0;
    uint64_t processed_steps = 0;
    uint64_t elapsed_steps =
        calculate_elapsed_steps(&st.db, st.current_time, st.current_time_usec, interval,
                                &pre_interval, &post_interval, &processed_steps);
    if (elapsed_steps == 0) {
        store_last_ds(st);
        simple_update(st, interval);
    } else {
        if (st.unknown_cf >= 0) {
            report_unknown_cf(st);
            return -1;
        }
        if (process_all_pdp_st(st, interval, pre_interval, post_interval, elapsed_steps) != 0)
            return -1;
        // From here on nothing can refuse the reading.
        store_last_ds(st);
        if (update_all_cdp_prep(st, elapsed_steps, processed_steps) != 0) return -1;
        if (update_aberrant_cdps(st, elapsed_steps) != 0) return -1;
        if (write_to_rras(st) != 0) return -1;
    }
    st.db.live_head->last_up = st.current_time;
    st.db.live_head->last_up_usec = st.current_time_usec;
    if (st.version < 3 && st.db.legacy_last_up != nullptr) {
        *st.db.legacy_last_up = st.current_time;
    }
    if (st.results_lost) {
        zyl_set_error(
            "out of memory while recording the values written by '%s' (the reading "
            "was applied)",
            original);
        return -1;
    }
    return 0;
}

// Allocates the working arrays and the per-call caches; fills the template.
int prepare(update_state &st, const char *tmplt) {
    const uint64_t d = st.ds_cnt, r = st.rra_cnt;
    // One block for all of them, widest items first so that each array is
    // aligned.  The counts were checked against the file's length, so the
    // sum cannot overflow.
    const size_t wide = (d + 1) * sizeof(const char *) + (d + 1) * sizeof(long) +
                        3 * d * sizeof(double) + r * sizeof(uint64_t);
    const size_t bytes = wide + (d + r) * sizeof(int) + r;
    char *block = st.inline_work;
    if (bytes > sizeof st.inline_work) {
        st.work_block.reset(static_cast<char *>(sys.malloc(bytes)));
        if (!st.work_block) {
            zyl_set_error("allocating update state.");
            return -1;
        }
        block = st.work_block.get();
    }
    auto carve = [&block]<typename T>(work_array<T> &out, uint64_t count) {
        out.items = reinterpret_cast<T *>(block);
        block += count * sizeof(T);
    };
    carve(st.updvals, d + 1);
    carve(st.tmpl_idx, d + 1);
    carve(st.pdp_temp, d);
    carve(st.pdp_new, d);
    carve(st.row_buf, d);
    carve(st.rra_step_cnt, r);
    carve(st.ds_type, d);
    carve(st.cf_code, r);
    carve(st.skip_update, r);
    for (uint64_t i = 0; i < d; ++i) st.pdp_temp.get()[i] = dnan();
    for (uint64_t a = 0; a < r; ++a) {
        st.skip_update.get()[a] = 0;
        st.rra_step_cnt.get()[a] = 0;
    }

    bool any_compute = false, any_seasonal = false;
    for (uint64_t i = 0; i < d; ++i) {
        st.ds_type.get()[i] = lookup_dst(st.db.ds_def[i]);
        any_compute = any_compute || st.ds_type.get()[i] == DST_COMPUTE;
    }
    for (uint64_t a = 0; a < r; ++a) {
        int cf = lookup_cf(st.db.rra_def[a]);
        st.cf_code.get()[a] = cf;
        if (cf < 0 && st.unknown_cf < 0) st.unknown_cf = static_cast<long>(a);
        any_seasonal = any_seasonal || is_seasonal_cf(cf);
    }
    if (any_compute) {
        st.cdef.reset(static_cast<rpn_node_t **>(sys.calloc(d, sizeof(rpn_node_t *))));
        if (!st.cdef) {
            zyl_set_error("allocating update state.");
            return -1;
        }
    }
    if (any_seasonal) {
        // Allocated here so that reading the seasonal rows cannot fail
        // half-way through a reading.
        st.last_seasonal_coefs = static_cast<double *>(sys.malloc(d * sizeof(double)));
        st.seasonal_coefs = static_cast<double *>(sys.malloc(d * sizeof(double)));
        if (st.last_seasonal_coefs == nullptr || st.seasonal_coefs == nullptr) {
            zyl_set_error("memory allocation failure: seasonal coef");
            return -1;
        }
    }

    // Default template: every data source that takes readings, in order.
    long *tmpl_idx = st.tmpl_idx.get();
    tmpl_idx[0] = 0;
    st.tmpl_cnt = 1;
    for (uint64_t i = 0; i < d; ++i) {
        if (st.ds_type.get()[i] != DST_COMPUTE) tmpl_idx[st.tmpl_cnt++] = static_cast<long>(i) + 1;
    }
    if (tmplt != nullptr && parse_template(st, tmplt) != 0) return -1;
    return 0;
}

// Copies a reading into the reused buffer (parse_ds cuts it in place).
char *copy_reading(update_state &st, const char *reading) {
    size_t len = std::strlen(reading) + 1;
    if (len <= sizeof st.inline_arg) {
        std::memcpy(st.inline_arg, reading, len);
        return st.inline_arg;
    }
    if (len > st.arg_capacity) {
        auto *grown = static_cast<char *>(sys.realloc(st.arg_copy.get(), len));
        if (grown == nullptr) {
            zyl_set_error("failed duplication argv entry");
            return nullptr;
        }
        (void)st.arg_copy.release();
        st.arg_copy.reset(grown);
        st.arg_capacity = len;
    }
    std::memcpy(st.arg_copy.get(), reading, len);
    return st.arg_copy.get();
}

// The calling thread's undo area (zyl_undo.h), or none.
thread_local zyl_update_undo_t *update_undo_area = nullptr;

// Applies argv[0..argc-1] under one open and lock.  tail, when not NULL,
// is the last node of the verbose results, moved on as values are added;
// applied, when not NULL, receives the count of readings that took effect.
int run_update(const char *filename, const char *tmplt, int argc, const char **argv,
               zyl_info_t **tail, int *applied = nullptr, bool sync = false) {
    if (applied != nullptr) *applied = 0;
    if (argc < 1) {
        zyl_set_error("Not enough arguments");
        return -1;
    }
    update_state st;
    st.filename = filename;
    zyl_init(&st.db);
    st.file = zyl_open(filename, &st.db, ZYL_OPEN_READWRITE);
    if (st.file == nullptr) {
        zyl_free(&st.db);
        return -1;
    }
    // --sync: the readings applied are on the disk before the call returns.
    // fdatasync writes back the pages dirtied through the shared mapping
    // too, so no msync is needed first.
    bool changed = false;
    auto close_all = [&] {
        if (sync && changed && sys.fdatasync(st.file->simple->fd) != 0) {
            const int err = errno;
            if (!zyl_test_error()) zyl_set_error("syncing '%s': %s", filename, zyl_strerror(err));
            (void)zyl_close(st.file);
            st.file = nullptr;
            zyl_free(&st.db);
            return -1;
        }
        int rc = zyl_close(st.file);
        st.file = nullptr;
        zyl_free(&st.db);
        return rc;
    };
    st.data_start = st.file->header_length;
    st.version = zyl::version_number(st.db.stat_head);
    st.ds_cnt = st.db.stat_head->ds_count;
    st.rra_cnt = st.db.stat_head->rra_count;
    st.step = st.db.stat_head->step;

    clock_time now = now_time();
    st.current_time = now.sec;
    st.current_time_usec = st.version < 3 ? 0 : now.usec;

    if (zyl_lock(st.file) != 0) {
        zyl_set_error("could not lock ZYL");
        close_all();
        return -1;
    }
    if (prepare(st, tmplt) != 0) {
        close_all();
        return -1;
    }
    // From here on the file changes: keep the changing header part where
    // the caller can put it back should this process die midway.  Disarmed
    // when run_update returns, after the file is closed.
    struct undo_guard {
        zyl_update_undo_t *area = nullptr;
        ~undo_guard() {
            if (area != nullptr) area->armed = 0;
        }
    } undo;
    if (zyl_update_undo_t *area = update_undo_area) {
        const uint64_t offset =
            sizeof(stat_head_t) + st.ds_cnt * sizeof(ds_def_t) + st.rra_cnt * sizeof(rra_def_t);
        const uint64_t end = static_cast<uint64_t>(st.data_start);
        if (end > offset && end - offset <= area->capacity) {
            std::memcpy(area->data, reinterpret_cast<const char *>(st.db.stat_head) + offset,
                        end - offset);
            area->offset = offset;
            area->length = end - offset;
            area->file_size = st.file->file_length;
            __atomic_store_n(&area->armed, 1u, __ATOMIC_RELEASE);
            undo.area = area;
        }
    }
    st.summary = tail;
    changed = true;

    for (int i = 0; i < argc; ++i) {
        char *arg = copy_reading(st, argv[i]);
        if (arg == nullptr) break;
        if (process_arg(st, arg, argv[i]) != 0) {
            if (zyl_test_error()) {
                char message[ZYL_ERROR_SIZE];
                std::snprintf(message, sizeof message, "%s", zyl_get_error());
                zyl_set_error("%s: %s", filename, message);
            }
            break;
        }
        if (applied != nullptr) *applied = i + 1;
    }

    if (zyl_test_error()) {
        if (st.smooth_due) {
            // The readings applied before the failing one asked for
            // smoothing; it still runs, and the reading's message stays the
            // one reported.
            char message[ZYL_ERROR_SIZE];
            std::snprintf(message, sizeof message, "%s", zyl_get_error());
            smooth_all_rras(st);
            zyl_set_error("%s", message);
        }
        close_all();
        return -1;
    }
    // A smoothing failure leaves its message but does not fail the update.
    if (st.smooth_due) smooth_all_rras(st);
    bool smooth_failed = zyl_test_error();
    int close_rc = close_all();
    // Closing reports a failed write-back only by its message.
    if (close_rc != 0 || (!smooth_failed && zyl_test_error())) return -1;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pure steps (update/update.h).

uint64_t calculate_elapsed_steps(const zyl_t *db, int64_t current_time, int64_t current_time_usec,
                                 double interval, double *pre_interval, double *post_interval,
                                 uint64_t *processed_steps) {
    const uint64_t step = db->stat_head->step;
    const auto last_up = static_cast<uint64_t>(db->live_head->last_up);
    const auto now = static_cast<uint64_t>(current_time);
    uint64_t proc_pdp_st = last_up - last_up % step;
    *processed_steps = proc_pdp_st / step;
    uint64_t age = now % step;
    uint64_t occu_pdp_st = now - age;
    if (occu_pdp_st > proc_pdp_st) {
        *pre_interval = static_cast<double>(occu_pdp_st - last_up) -
                        static_cast<double>(db->live_head->last_up_usec) / 1e6;
        *post_interval = static_cast<double>(age) + static_cast<double>(current_time_usec) / 1e6;
        return (occu_pdp_st - proc_pdp_st) / step;
    }
    *pre_interval = interval;
    *post_interval = 0;
    return 0;
}

double initialize_cdp_val(param_cell_t *scratch, int cf, double pdp_temp_val,
                          uint64_t start_pdp_offset, uint64_t pdp_per_row) {
    double cum = scratch[ZYL_CDP_VALUE].as_value;
    uint64_t unknown = scratch[ZYL_CDP_UNKNOWN_DATAPOINTS].as_count;
    const double inf = std::numeric_limits<double>::infinity();
    switch (cf) {
        case CF_AVERAGE: {
            double v = std::isnan(cum) ? 0.0 : cum;
            double p = std::isnan(pdp_temp_val) ? 0.0 : pdp_temp_val;
            return (v + p * static_cast<double>(start_pdp_offset)) /
                   (static_cast<double>(pdp_per_row) - static_cast<double>(unknown));
        }
        case CF_MAXIMUM: {
            double v = std::isnan(cum) ? -inf : cum;
            double p = std::isnan(pdp_temp_val) ? -inf : pdp_temp_val;
            return p > v ? p : v;
        }
        case CF_MINIMUM: {
            double v = std::isnan(cum) ? inf : cum;
            double p = std::isnan(pdp_temp_val) ? inf : pdp_temp_val;
            return p < v ? p : v;
        }
        default:
            return pdp_temp_val;
    }
}

double initialize_carry_over(double pdp_temp_val, int cf, uint64_t elapsed_steps,
                             uint64_t start_pdp_offset, uint64_t pdp_per_row) {
    uint64_t carried = (elapsed_steps - start_pdp_offset) % pdp_per_row;
    const double inf = std::numeric_limits<double>::infinity();
    if (carried == 0 || std::isnan(pdp_temp_val)) {
        switch (cf) {
            case CF_AVERAGE:
                return 0.0;
            case CF_MINIMUM:
                return inf;
            case CF_MAXIMUM:
                return -inf;
            default:
                return dnan();
        }
    }
    if (cf == CF_AVERAGE) return pdp_temp_val * static_cast<double>(carried);
    return pdp_temp_val;
}

double calculate_cdp_val(double cdp_val, double pdp_temp_val, uint64_t elapsed_steps, int cf) {
    if (std::isnan(cdp_val)) {
        if (cf == CF_AVERAGE) return pdp_temp_val * static_cast<double>(elapsed_steps);
        return pdp_temp_val;
    }
    switch (cf) {
        case CF_AVERAGE:
            return cdp_val + pdp_temp_val * static_cast<double>(elapsed_steps);
        case CF_MINIMUM:
            return pdp_temp_val < cdp_val ? pdp_temp_val : cdp_val;
        case CF_MAXIMUM:
            return pdp_temp_val > cdp_val ? pdp_temp_val : cdp_val;
        default:
            return pdp_temp_val;
    }
}

void update_cdp(param_cell_t *scratch, int cf, double pdp_temp_val, uint64_t rra_step_cnt,
                uint64_t elapsed_steps, uint64_t start_pdp_offset, uint64_t pdp_per_row,
                double xff) {
    uint64_t &unknown = scratch[ZYL_CDP_UNKNOWN_DATAPOINTS].as_count;
    double &value = scratch[ZYL_CDP_VALUE].as_value;
    if (rra_step_cnt > 0) {
        // The reading completes the current row (and maybe more).
        if (std::isnan(pdp_temp_val)) {
            unknown += start_pdp_offset;
            scratch[ZYL_CDP_SECONDARY_VALUE].as_value = dnan();
        } else {
            scratch[ZYL_CDP_SECONDARY_VALUE].as_value = pdp_temp_val;
        }
        if (static_cast<double>(unknown) > static_cast<double>(pdp_per_row) * xff) {
            scratch[ZYL_CDP_PRIMARY_VALUE].as_value = dnan();
        } else {
            scratch[ZYL_CDP_PRIMARY_VALUE].as_value =
                initialize_cdp_val(scratch, cf, pdp_temp_val, start_pdp_offset, pdp_per_row);
        }
        value =
            initialize_carry_over(pdp_temp_val, cf, elapsed_steps, start_pdp_offset, pdp_per_row);
        unknown = std::isnan(pdp_temp_val) ? (elapsed_steps - start_pdp_offset) % pdp_per_row : 0;
    } else if (std::isnan(pdp_temp_val)) {
        unknown += elapsed_steps;
    } else {
        value = calculate_cdp_val(value, pdp_temp_val, elapsed_steps, cf);
    }
}

int do_schedule_smooth(zyl_t *db, unsigned long rra_idx, uint64_t elapsed_steps) {
    const rra_def_t &def = db->rra_def[rra_idx];
    uint64_t cur_row = db->rra_ptr[rra_idx].cur_row;
    uint64_t rows = def.rows;
    uint64_t smooth_idx = def.params[ZYL_RRA_SEASONAL_SMOOTH_IDX].as_count;
    uint64_t &burn_in =
        db->cdp_prep[rra_idx * db->stat_head->ds_count].scratch[ZYL_CDP_INIT_SEASONAL].as_count;
    uint64_t reached = cur_row + elapsed_steps;
    if (burn_in > 3) {
        if (smooth_idx > cur_row) return reached >= smooth_idx;
        return reached >= rows && reached >= rows + smooth_idx;
    }
    if (reached >= rows) {  // each of the first wraps smooths
        ++burn_in;
        return 1;
    }
    return 0;
}

}  // namespace zyl

// ---------------------------------------------------------------------------
// Entry points.

using zyl::guarded;

extern "C" {

ZYL_API void zyl_set_update_undo(zyl_update_undo_t *area) { zyl::update_undo_area = area; }

ZYL_API int zyl_update_r(const char *filename, const char *tmplt, int argc, const char **argv) {
    return guarded(-1, [&] { return zyl::run_update(filename, tmplt, argc, argv, nullptr); });
}

}  // extern "C"

namespace zyl {
namespace {

struct update_options {
    const char *tmplt = nullptr;  // in argv
    std::optional<std::string> daemon;
    bool sync = false;  // --sync: durable (fdatasync) before the call returns
};

// Parses the options of update and updatev; with_daemon adds --daemon.
// The operands, or nullopt with the message set.
std::optional<std::span<char *>> parse_update_options(int argc, char **argv, bool with_daemon,
                                                      update_options &opts) {
    const option_spec options[] = {text_option("template", 't', &opts.tmplt),
                                   flag_option("sync", 0, &opts.sync), daemon_option(&opts.daemon)};
    return read_options(argc, argv, with_daemon ? std::span(options) : std::span(options, 2));
}

// The one place that decides between the caching daemon and the file: 0
// with *connected set, or the failure status with the message.
int choose_daemon(const update_options &opts, bool *connected) {
    const char *daemon = opts.daemon ? opts.daemon->c_str() : nullptr;
    int status = zylc_connect(daemon);
    if (status != 0) return status;
    *connected = zylc_is_connected(daemon) != 0;
    if (opts.tmplt != nullptr && *connected) {
        zyl_set_error("The caching daemon cannot be used together with templates yet.");
        return -1;
    }
    // The daemon answers once its journal holds the values; whether that
    // survives a power cut is its --journal-sync, not the client's to ask.
    if (opts.sync && *connected) {
        zyl_set_error(
            "--sync cannot be used with the caching daemon; start the daemon with "
            "--journal-sync instead.");
        return -1;
    }
    return 0;
}

int send_to_daemon(const char *filename, int count, const char **readings) {
    const int status = zylc_update(filename, count, readings);
    if (status > 0) {
        zyl_set_error("Failed sending the values to zylcached: %s", zyl_strerror(status));
    }
    return status;
}

int update_file_or_daemon(const char *filename, const update_options &opts, int count,
                          const char **readings) {
    bool connected = false;
    if (const int status = choose_daemon(opts, &connected); status != 0) return status;
    if (connected) return send_to_daemon(filename, count, readings);
    return run_update(filename, opts.tmplt, count, readings, nullptr, nullptr, opts.sync);
}

// ---------------------------------------------------------------------------
// Readings from standard input: "-" as the only reading.
//
// The input is words separated by blanks (spaces, tabs, line ends), any
// number to a line.  They are applied in batches, each one call of the
// engine (one open and lock of the file, or one request to the daemon).  A
// batch closes when it is full or when no more input can be read without
// waiting: a writer that sends a line a minute sees each reading applied at
// once, a fast one gets full batches.

constexpr size_t batch_readings = 4096;
constexpr size_t max_reading_bytes = size_t{1} << 20;  // bounds the buffer
// The daemon's request line holds 4096 bytes with its command and path.
constexpr size_t daemon_request_bytes = 4096 - 16;

class reading_stream {
public:
    explicit reading_stream(int fd) : fd_(fd), buf_(size_t{1} << 16) {}

    enum class result { word, none_ready, end, failed };

    // The next word and the line it is on.  The word stays valid until the
    // next call.  Without wait, none_ready when the input has no complete
    // word and more cannot be read without waiting.  failed with the message.
    result next(bool wait, std::string_view *word, uint64_t *line) {
        for (;;) {
            while (begin_ < end_ && is_blank(buf_[begin_])) {
                if (buf_[begin_] == '\n') ++line_;
                ++begin_;
            }
            size_t stop = begin_;
            while (stop < end_ && !is_blank(buf_[stop])) ++stop;
            if (stop < end_ || (eof_ && stop > begin_)) {
                *word = std::string_view(buf_.data() + begin_, stop - begin_);
                *line = line_;
                begin_ = stop;
                return result::word;
            }
            if (eof_) return result::end;
            // A word cut by the end of the buffer moves to its front.
            if (begin_ > 0) {
                std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
                end_ -= begin_;
                begin_ = 0;
            }
            if (end_ == buf_.size()) {
                if (buf_.size() >= max_reading_bytes) {
                    zyl_set_error("line %lu: reading longer than %lu bytes",
                                  static_cast<unsigned long>(line_),
                                  static_cast<unsigned long>(max_reading_bytes));
                    return result::failed;
                }
                buf_.resize(buf_.size() * 2);
            }
            if (!wait) {
                const int ready = readable();
                if (ready < 0) return result::failed;
                if (ready == 0) return result::none_ready;
            }
            const ssize_t got = sys.read(fd_, buf_.data() + end_, buf_.size() - end_);
            if (got < 0) {
                if (errno == EINTR) continue;
                // A descriptor left non-blocking by whoever passed it.
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    if (wait_readable() != 0) return result::failed;
                    continue;
                }
                zyl_set_error("reading standard input: %s", zyl_strerror(errno));
                return result::failed;
            }
            if (got == 0) {
                eof_ = true;
            } else {
                end_ += static_cast<size_t>(got);
            }
        }
    }

private:
    static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    // 1 when a read would not wait (data, end of input or an error to
    // report), 0 when it would; -1 with the message.
    int poll_input(int timeout) {
        struct pollfd p = {fd_, POLLIN, 0};
        for (;;) {
            const int n = ::poll(&p, 1, timeout);
            if (n >= 0) return n > 0 ? 1 : 0;
            if (errno != EINTR) {
                zyl_set_error("reading standard input: %s", zyl_strerror(errno));
                return -1;
            }
        }
    }
    int readable() { return poll_input(0); }
    int wait_readable() { return poll_input(-1) < 0 ? -1 : 0; }

    int fd_;
    std::vector<char> buf_;
    size_t begin_ = 0, end_ = 0;  // unread text
    uint64_t line_ = 1;           // line of buf_[begin_]
    bool eof_ = false;
};

// One batch: the words copied out of the stream with their lines.
class reading_batch {
public:
    void clear() {
        text_.clear();
        starts_.clear();
        lines_.clear();
        request_bytes_ = 0;
    }
    void add(std::string_view word, uint64_t line) {
        starts_.push_back(text_.size());
        text_.insert(text_.end(), word.begin(), word.end());
        text_.push_back('\0');
        lines_.push_back(line);
        request_bytes_ += request_cost(word);
    }
    // The bytes the client's request gives a reading: escaped, a blank
    // after it, "N" stamped with the clock.
    static size_t request_cost(std::string_view word) {
        size_t bytes = word.size() + 1;
        for (char c : word) bytes += c == ' ' || c == '\\';
        if (word.size() >= 2 && word[0] == 'N' && word[1] == ':') bytes += 20;
        return bytes;
    }
    size_t size() const { return starts_.size(); }
    bool empty() const { return starts_.empty(); }
    size_t request_bytes() const { return request_bytes_; }
    uint64_t line(size_t i) const { return lines_[i]; }
    const char *word(size_t i) const { return text_.data() + starts_[i]; }
    // The readings argv-shaped; valid until the batch changes.
    const char **readings() {
        pointers_.resize(starts_.size());
        for (size_t i = 0; i < starts_.size(); ++i) pointers_[i] = word(i);
        return pointers_.data();
    }

private:
    std::vector<char> text_;
    std::vector<size_t> starts_;
    std::vector<uint64_t> lines_;
    std::vector<const char *> pointers_;
    size_t request_bytes_ = 0;
};

// The reading of a batch that the daemon's message names: the field it
// quotes last ('...'), or the time it calls illegal; else the first.
size_t refused_by_daemon(const char *message, const reading_batch &batch) {
    const std::string_view m = message;
    const size_t close = m.rfind('\'');
    const size_t open = close == std::string_view::npos || close == 0 ? std::string_view::npos
                                                                      : m.rfind('\'', close - 1);
    if (open != std::string_view::npos) {
        const std::string_view field = m.substr(open + 1, close - open - 1);
        for (size_t i = 0; i < batch.size(); ++i) {
            const std::string_view r = batch.word(i);
            if (r == field) return i;
            // "N:..." went out stamped with the clock.
            if (r.size() >= 2 && r.substr(0, 2) == "N:" && field.size() > r.size() - 1 &&
                field.substr(field.size() - (r.size() - 1)) == r.substr(1)) {
                return i;
            }
        }
    }
    // A time refused: the first reading with it that follows one as late
    // (refused within the request), else the first with it (refused after
    // an earlier request).
    constexpr std::string_view marker = "using time ";
    if (const size_t at = m.find(marker); at != std::string_view::npos) {
        const std::string_view rest = m.substr(at + marker.size());
        const std::optional<uint64_t> stamp = parse_count(rest.substr(0, rest.find(' ')));
        std::optional<size_t> first;
        uint64_t latest = 0;
        for (size_t i = 0; stamp && i < batch.size(); ++i) {
            const std::string_view r = batch.word(i);
            const std::optional<uint64_t> t = parse_count(r.substr(0, r.find(':')));
            if (!t) continue;
            if (*t == *stamp) {
                if (i > 0 && latest >= *t) return i;
                if (!first) first = i;
            }
            latest = std::max(latest, *t);
        }
        if (first) return *first;
    }
    return 0;
}

// Puts "line N: " before the message in force.
void prefix_line(uint64_t line) {
    char message[ZYL_ERROR_SIZE];
    std::snprintf(message, sizeof message, "%s", zyl_get_error());
    zyl_set_error("line %lu: %s", static_cast<unsigned long>(line), message);
}

// Feeds the readings on standard input to the engine (or the daemon) batch
// by batch.  tail, for the verbose form, is the last node of its results.
// 0 when every reading was taken (also when there was none); else -1 (or
// the daemon client's status) with "line N: " before the message, N the
// line of the first reading not taken.  The batches before stay applied.
int update_from_standard_input(const char *filename, const update_options &opts,
                               zyl_info_t **tail) {
    unique_fd fd = take_standard_input();
    if (!fd) return -1;
    bool connected = false;
    if (tail == nullptr) {
        if (const int status = choose_daemon(opts, &connected); status != 0) return status;
    }
    size_t byte_budget = daemon_request_bytes;
    if (connected) {
        // The client sends the file's whole path.
        char real[PATH_MAX];
        const size_t path =
            realpath(filename, real) != nullptr ? std::strlen(real) : std::strlen(filename);
        byte_budget = path < byte_budget ? byte_budget - path : 0;
    }

    reading_stream in(fd.get());
    reading_batch batch;
    std::string carried;  // the first word of the next batch, if any
    uint64_t carried_line = 0;
    for (;;) {
        batch.clear();
        if (!carried.empty()) {
            batch.add(carried, carried_line);
            carried.clear();
        }
        bool at_end = false;
        while (batch.size() < batch_readings) {
            std::string_view word;
            uint64_t line = 0;
            const auto got = in.next(batch.empty(), &word, &line);
            if (got == reading_stream::result::failed) return -1;
            if (got == reading_stream::result::end) at_end = true;
            if (got != reading_stream::result::word) break;
            // A word that would overfill the daemon's request starts the
            // next batch.
            if (connected && !batch.empty() &&
                batch.request_bytes() + reading_batch::request_cost(word) > byte_budget) {
                carried.assign(word);
                carried_line = line;
                break;
            }
            batch.add(word, line);
        }
        if (batch.empty()) return 0;  // only at the end of the input
        const int count = static_cast<int>(batch.size());
        if (connected) {
            const int status = send_to_daemon(filename, count, batch.readings());
            if (status != 0) {
                if (!zyl_test_error()) {
                    zyl_set_error("Failed sending the values to zylcached: status %d", status);
                }
                prefix_line(batch.line(refused_by_daemon(zyl_get_error(), batch)));
                return status;
            }
        } else {
            int applied = 0;
            if (run_update(filename, opts.tmplt, count, batch.readings(), tail, &applied,
                           opts.sync) != 0) {
                prefix_line(
                    batch.line(applied < count ? static_cast<size_t>(applied) : batch.size() - 1));
                return -1;
            }
        }
        if (at_end && carried.empty()) return 0;
    }
}

// True when the readings are the one word "-": read them from standard
// input.  "-" among other readings is refused, with the message.
bool readings_from_standard_input(std::span<char *> readings, bool *refused) {
    *refused = false;
    size_t dashes = 0;
    for (char *r : readings) dashes += is_dash(r);
    if (dashes == 0) return false;
    if (readings.size() > 1) {
        zyl_set_error("'-' (readings from standard input) must be the only reading");
        *refused = true;
        return false;
    }
    return true;
}

}  // namespace
}  // namespace zyl

extern "C" {

ZYL_API int zyl_update(int argc, char **argv) {
    return guarded(-1, [&] {
        zyl::update_options opts;
        if (argc < 1) {
            zyl_set_error("Not enough arguments");
            return -1;
        }
        const auto operands = zyl::parse_update_options(argc, argv, true, opts);
        if (!operands) return -1;
        if (operands->size() < 2) {
            zyl_set_error("Not enough arguments");
            return -1;
        }
        bool refused = false;
        if (zyl::readings_from_standard_input(operands->subspan(1), &refused)) {
            return zyl::update_from_standard_input((*operands)[0], opts, nullptr);
        }
        if (refused) return -1;
        return zyl::update_file_or_daemon((*operands)[0], opts,
                                          static_cast<int>(operands->size() - 1),
                                          const_cast<const char **>(operands->data() + 1));
    });
}

ZYL_API zyl_info_t *zyl_update_v(int argc, char **argv) {
    return guarded<zyl_info_t *>(nullptr, [&]() -> zyl_info_t * {
        zyl::update_options opts;
        if (argc < 1) {
            zyl_set_error("Not enough arguments");
            return nullptr;
        }
        const auto operands = zyl::parse_update_options(argc, argv, false, opts);
        if (!operands) return nullptr;
        if (std::getenv(ZYLCACHED_ADDRESS_ENV) != nullptr) {
            zyl_set_error(
                "The \"%s\" environment variable is defined, but \"%s\" cannot work "
                "with zylcached. Either unset the environment variable or use "
                "\"update\" instead.",
                ZYLCACHED_ADDRESS_ENV, argv[0]);
            return nullptr;
        }
        if (operands->size() < 2) {
            zyl_set_error("Not enough arguments");
            return nullptr;
        }
        char *key = sprintf_alloc("return_value");
        zyl_infoval_t status;
        status.as_int = 0;
        zyl_info_t *head = key == nullptr ? nullptr : zyl_info_push(nullptr, key, INFO_INT, status);
        if (head == nullptr) {
            zyl_set_error("%s", zyl::out_of_memory_message);
            return nullptr;
        }
        bool refused = false;
        const bool from_input = zyl::readings_from_standard_input(operands->subspan(1), &refused);
        if (refused) {
            zyl_info_free(head);
            return nullptr;
        }
        zyl_info_t *tail = head;
        head->value.as_int = from_input
                                 ? zyl::update_from_standard_input((*operands)[0], opts, &tail)
                                 : zyl::run_update((*operands)[0], opts.tmplt,
                                                   static_cast<int>(operands->size() - 1),
                                                   const_cast<const char **>(operands->data() + 1),
                                                   &tail, nullptr, opts.sync);
        return head;
    });
}

}  // extern "C"
