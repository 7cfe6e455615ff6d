// The per-step update of each Holt-Winters archive kind: forecast,
// seasonal coefficient, seasonal deviation, deviation for prediction and
// failure detection.  Archives of one pass are updated in index order, so a
// linked archive with a lower index has already moved this step's values
// into its last_* slots (the order rule below).
#include <cmath>
#include <cstring>

#include "update/hw.h"

namespace zyl {

namespace {

cdp_prep_t &record(zyl_t *db, uint64_t a, uint64_t d) {
    return db->cdp_prep[a * db->stat_head->ds_count + d];
}

double &val(cdp_prep_t &rec, int slot) { return rec.scratch[slot].as_value; }
uint64_t &cnt(cdp_prep_t &rec, int slot) { return rec.scratch[slot].as_count; }

double param(const zyl_t *db, uint64_t a, int slot) { return db->rra_def[a].params[slot].as_value; }

// Order rule: a linked archive b already updated in this pass (b < a)
// holds this step's value in its last_* slot, one not yet updated in the
// current slot.
int pick(unsigned long b, unsigned long a, int current, int last) { return b < a ? last : current; }

int null_count(uint64_t n) { return static_cast<int>(n); }

}  // namespace

void update_hwpredict(zyl_t *db, double y, unsigned long a, unsigned long d, int slot,
                      const hw_model_t &model) {
    cdp_prep_t &rec = record(db, a, d);
    val(rec, ZYL_CDP_LAST_INTERCEPT) = val(rec, ZYL_CDP_INTERCEPT);
    val(rec, ZYL_CDP_LAST_SLOPE) = val(rec, ZYL_CDP_SLOPE);
    cnt(rec, ZYL_CDP_LAST_NAN_COUNT) = cnt(rec, ZYL_CDP_NAN_COUNT);

    long k = dependent_rra(db, a);
    double s = std::nan("");
    if (k >= 0) {
        s = val(record(db, k, d),
                pick(static_cast<unsigned long>(k), a, ZYL_CDP_SEASONAL, ZYL_CDP_LAST_SEASONAL));
    }
    double intercept = val(rec, ZYL_CDP_INTERCEPT);
    double slope = val(rec, ZYL_CDP_SLOPE);
    if (std::isnan(intercept) || std::isnan(slope) || std::isnan(s)) {
        val(rec, slot) = std::nan("");
        if (std::isnan(intercept) && !std::isnan(y)) {  // first known value
            val(rec, ZYL_CDP_INTERCEPT) = val(rec, ZYL_CDP_LAST_INTERCEPT) = y;
            val(rec, ZYL_CDP_SLOPE) = val(rec, ZYL_CDP_LAST_SLOPE) = 0.0;
            cnt(rec, ZYL_CDP_NAN_COUNT) = cnt(rec, ZYL_CDP_LAST_NAN_COUNT) = 1;
        }
        return;
    }
    // The prediction written for this step uses the coefficients before y.
    val(rec, slot) =
        model.calc_prediction(intercept, slope, null_count(cnt(rec, ZYL_CDP_NAN_COUNT)), s);
    if (std::isnan(y)) {
        cnt(rec, ZYL_CDP_NAN_COUNT) += 1;
        return;
    }
    val(rec, ZYL_CDP_INTERCEPT) = model.calc_intercept(param(db, a, ZYL_RRA_ALPHA), y, s, &rec);
    val(rec, ZYL_CDP_SLOPE) = model.calc_slope(param(db, a, ZYL_RRA_BETA), &rec);
    cnt(rec, ZYL_CDP_NAN_COUNT) = 1;
}

void update_seasonal(zyl_t *db, double y, unsigned long a, unsigned long d, int slot,
                     const double *coefs, const hw_model_t &model) {
    cdp_prep_t &rec = record(db, a, d);
    double old = val(rec, ZYL_CDP_SEASONAL);
    val(rec, ZYL_CDP_LAST_SEASONAL) = old;
    // The coefficient of the row after this one serves the next step.
    val(rec, ZYL_CDP_SEASONAL) = coefs != nullptr ? coefs[d] : std::nan("");
    if (std::isnan(y)) {
        val(rec, slot) = old;
        return;
    }
    long h = dependent_rra(db, a);  // valid: checked by update_aberrant_CF
    cdp_prep_t &hrec = record(db, h, d);
    double gamma = param(db, a, ZYL_RRA_GAMMA);
    if (static_cast<unsigned long>(h) < a) {
        if (std::isnan(val(hrec, ZYL_CDP_LAST_INTERCEPT)) ||
            std::isnan(val(hrec, ZYL_CDP_LAST_SLOPE))) {
            val(rec, slot) = std::nan("");
        } else if (std::isnan(old)) {
            val(rec, slot) = model.init_seasonality(y, val(hrec, ZYL_CDP_LAST_INTERCEPT));
        } else {
            val(rec, slot) = model.calc_seasonality(gamma, y, val(hrec, ZYL_CDP_INTERCEPT), old);
        }
        return;
    }
    if (std::isnan(val(hrec, ZYL_CDP_INTERCEPT)) || std::isnan(val(hrec, ZYL_CDP_SLOPE))) {
        val(rec, slot) = model.identity;
    } else if (std::isnan(old)) {
        val(rec, slot) = model.init_seasonality(y, val(hrec, ZYL_CDP_INTERCEPT));
    } else {
        // The intercept the forecast update is about to compute for this step.
        double next = model.calc_intercept(param(db, h, ZYL_RRA_ALPHA), y, old, &hrec);
        val(rec, slot) = model.calc_seasonality(gamma, y, next, old);
    }
}

void update_devseasonal(zyl_t *db, double y, unsigned long a, unsigned long d, int slot,
                        const double *coefs, const hw_model_t &model) {
    cdp_prep_t &rec = record(db, a, d);
    val(rec, ZYL_CDP_LAST_DEVIATION) = val(rec, ZYL_CDP_DEVIATION);
    val(rec, ZYL_CDP_DEVIATION) = coefs != nullptr ? coefs[d] : std::nan("");

    long h = dependent_rra(db, a);  // valid: checked by update_aberrant_CF
    long k = dependent_rra(db, static_cast<unsigned long>(h));
    cdp_prep_t &hrec = record(db, h, d);
    double s = std::nan("");
    if (k >= 0) {
        s = val(record(db, k, d),
                pick(static_cast<unsigned long>(k), a, ZYL_CDP_SEASONAL, ZYL_CDP_LAST_SEASONAL));
    }
    bool h_done = static_cast<unsigned long>(h) < a;
    double intercept = val(hrec, h_done ? ZYL_CDP_LAST_INTERCEPT : ZYL_CDP_INTERCEPT);
    double slope = val(hrec, h_done ? ZYL_CDP_LAST_SLOPE : ZYL_CDP_SLOPE);
    uint64_t n = cnt(hrec, h_done ? ZYL_CDP_LAST_NAN_COUNT : ZYL_CDP_NAN_COUNT);
    if (std::isnan(intercept) || std::isnan(slope) || std::isnan(s)) {
        val(rec, slot) = std::nan("");
        return;
    }
    double p = model.calc_prediction(intercept, slope, null_count(n), s);
    double last = val(rec, ZYL_CDP_LAST_DEVIATION);
    if (std::isnan(y)) {
        val(rec, slot) = last;
    } else if (std::isnan(last)) {
        val(rec, slot) = model.init_seasonal_deviation(p, y);
    } else {
        val(rec, slot) = model.calc_seasonal_deviation(param(db, a, ZYL_RRA_GAMMA), p, y, last);
    }
}

void update_devpredict(zyl_t *db, unsigned long a, unsigned long d, int slot) {
    cdp_prep_t &rec = record(db, a, d);
    long v = dependent_rra(db, a);
    if (v < 0) {
        val(rec, slot) = std::nan("");
        return;
    }
    val(rec, slot) = val(record(db, v, d), pick(static_cast<unsigned long>(v), a, ZYL_CDP_DEVIATION,
                                                ZYL_CDP_LAST_DEVIATION));
}

int update_failures(zyl_t *db, double y, unsigned long a, unsigned long d, int slot,
                    const hw_model_t &model) {
    cdp_prep_t &rec = record(db, a, d);
    const rra_def_t &def = db->rra_def[a];
    // Links valid up to the forecasting archive: checked by update_aberrant_CF.
    long v = dependent_rra(db, a);
    long h = dependent_rra(db, static_cast<unsigned long>(v));
    long k = dependent_rra(db, static_cast<unsigned long>(h));

    double dev = val(record(db, v, d), a < static_cast<unsigned long>(v) ? ZYL_CDP_DEVIATION
                                                                         : ZYL_CDP_LAST_DEVIATION);
    unsigned char violation = 0;
    if (!std::isnan(dev)) {
        double s = std::nan("");
        if (k >= 0) {
            s = val(record(db, k, d),
                    a < static_cast<unsigned long>(k) ? ZYL_CDP_SEASONAL : ZYL_CDP_LAST_SEASONAL);
        }
        cdp_prep_t &hrec = record(db, h, d);
        bool h_later = a < static_cast<unsigned long>(h);
        double p = model.calc_prediction(
            val(hrec, h_later ? ZYL_CDP_INTERCEPT : ZYL_CDP_LAST_INTERCEPT),
            val(hrec, h_later ? ZYL_CDP_SLOPE : ZYL_CDP_LAST_SLOPE),
            null_count(cnt(hrec, h_later ? ZYL_CDP_NAN_COUNT : ZYL_CDP_LAST_NAN_COUNT)), s);
        if (std::isnan(y)) {
            violation = 1;  // an unknown reading counts against the series
        } else {
            // A NaN prediction compares false both ways: no violation.
            violation = (y > p + param(db, a, ZYL_RRA_DELTA_POS) * dev ||
                         y < p - param(db, a, ZYL_RRA_DELTA_NEG) * dev)
                            ? 1
                            : 0;
        }
    }
    // History: window_length bytes at the start of the record, newest first.
    auto *history = reinterpret_cast<unsigned char *>(rec.scratch);
    uint64_t window = def.params[ZYL_RRA_WINDOW_LENGTH].as_count;
    if (window > ZYL_MAX_FAILURES_WINDOW) window = ZYL_MAX_FAILURES_WINDOW;
    if (window < 1) window = 1;
    std::memmove(history + 1, history, window - 1);
    history[0] = violation;
    uint64_t count = 0;
    for (uint64_t i = 0; i < window; ++i) count += history[i] == 1 ? 1 : 0;
    int failed = count >= def.params[ZYL_RRA_FAILURE_THRESHOLD].as_count ? 1 : 0;
    val(rec, slot) = failed ? 1.0 : 0.0;
    return failed;
}

}  // namespace zyl
