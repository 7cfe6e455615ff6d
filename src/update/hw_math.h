// The two Holt-Winters forecasting models (additive and multiplicative) as
// tables of functions, so that the per-archive updates are written once and
// run with either model.  Pure arithmetic: NaN in, NaN out; nothing fails.
#ifndef ZYL_HW_MATH_H
#define ZYL_HW_MATH_H

#include "zyl.h"

namespace zyl {

struct hw_model_t {
    // Prediction from intercept, slope, NaN count and seasonal coefficient.
    double (*calc_prediction)(double intercept, double slope, int null_count, double seasonal);
    // New intercept from a known PDP y; reads intercept, slope and NaN count
    // of the forecasting record as they stand.
    double (*calc_intercept)(double alpha, double y, double seasonal, const cdp_prep_t *forecast);
    // New slope; reads the (new) intercept, last_intercept and slope.
    double (*calc_slope)(double beta, const cdp_prep_t *forecast);
    double (*calc_seasonality)(double gamma, double y, double intercept, double seasonal);
    double (*init_seasonality)(double y, double intercept);
    double (*calc_seasonal_deviation)(double gamma, double prediction, double y, double deviation);
    double (*init_seasonal_deviation)(double prediction, double y);
    double identity;  // neutral seasonal coefficient: 0 additive, 1 multiplicative
};

double hw_additive_calculate_prediction(double intercept, double slope, int null_count,
                                        double seasonal);
double hw_additive_calculate_intercept(double alpha, double y, double seasonal,
                                       const cdp_prep_t *forecast);
double hw_additive_calculate_seasonality(double gamma, double y, double intercept, double seasonal);
double hw_additive_init_seasonality(double y, double intercept);

double hw_multiplicative_calculate_prediction(double intercept, double slope, int null_count,
                                              double seasonal);
double hw_multiplicative_calculate_intercept(double alpha, double y, double seasonal,
                                             const cdp_prep_t *forecast);
double hw_multiplicative_calculate_seasonality(double gamma, double y, double intercept,
                                               double seasonal);
double hw_multiplicative_init_seasonality(double y, double intercept);

double hw_calculate_slope(double beta, const cdp_prep_t *forecast);
double hw_calculate_seasonal_deviation(double gamma, double prediction, double y, double deviation);
double hw_init_seasonal_deviation(double prediction, double y);

extern const hw_model_t hw_additive_model;
extern const hw_model_t hw_multiplicative_model;

}  // namespace zyl

#endif
