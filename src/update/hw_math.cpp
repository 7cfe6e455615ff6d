// Holt-Winters model arithmetic: the additive and the multiplicative
// variant of prediction, intercept, slope, seasonal coefficient and
// deviation.  Unknown inputs propagate as NaN; the multiplicative model
// refuses non-positive divisors by answering NaN.
#include "update/hw_math.h"

#include <cmath>

namespace zyl {

namespace {
double dnan() { return std::nan(""); }
}  // namespace

double hw_additive_calculate_prediction(double intercept, double slope, int null_count,
                                        double seasonal) {
    // The trend is carried over null_count steps, which is 1 after a known reading and one more
    // for each unknown reading since. Intercept 100, slope 2, count 3 and seasonal 10 give 100 + 6
    // + 10 = 116.
    return intercept + slope * null_count + seasonal;
}

double hw_additive_calculate_intercept(double alpha, double y, double seasonal,
                                       const cdp_prep_t *forecast) {
    double intercept = forecast->scratch[ZYL_CDP_INTERCEPT].as_value;
    double slope = forecast->scratch[ZYL_CDP_SLOPE].as_value;
    auto n = static_cast<double>(forecast->scratch[ZYL_CDP_NAN_COUNT].as_count);
    // Blends the deseasonalised reading with the level the old trend expects. With alpha 0.1, y
    // 120, seasonal 10, intercept 100, slope 2 and n 1 this is 0.1 * 110 + 0.9 * 102 = 102.8.
    return alpha * (y - seasonal) + (1 - alpha) * (intercept + slope * n);
}

double hw_additive_calculate_seasonality(double gamma, double y, double intercept,
                                         double seasonal) {
    return gamma * (y - intercept) + (1 - gamma) * seasonal;
}

double hw_additive_init_seasonality(double y, double intercept) { return y - intercept; }

double hw_multiplicative_calculate_prediction(double intercept, double slope, int null_count,
                                              double seasonal) {
    // The seasonal coefficient scales the whole level here: intercept 100, slope 2, count 3 and
    // seasonal 1.1 give 106 * 1.1 = 116.6.
    return (intercept + slope * null_count) * seasonal;
}

double hw_multiplicative_calculate_intercept(double alpha, double y, double seasonal,
                                             const cdp_prep_t *forecast) {
    // Only zero and negative coefficients stop here. A NaN coefficient compares false and reaches
    // the division, which yields NaN as well.
    if (seasonal <= 0) return dnan();
    double intercept = forecast->scratch[ZYL_CDP_INTERCEPT].as_value;
    double slope = forecast->scratch[ZYL_CDP_SLOPE].as_value;
    auto n = static_cast<double>(forecast->scratch[ZYL_CDP_NAN_COUNT].as_count);
    return alpha * (y / seasonal) + (1 - alpha) * (intercept + slope * n);
}

double hw_multiplicative_calculate_seasonality(double gamma, double y, double intercept,
                                               double seasonal) {
    if (intercept <= 0) return dnan();
    return gamma * (y / intercept) + (1 - gamma) * seasonal;
}

double hw_multiplicative_init_seasonality(double y, double intercept) {
    // Without a previous coefficient there is nothing to blend with, so the plain ratio starts the
    // season: y 120 over intercept 100 gives 1.2.
    if (intercept <= 0) return dnan();
    return y / intercept;
}

// Call this after the new intercept is stored and while last_intercept still holds the previous
// one, as update_hwpredict does; otherwise the difference measures no change. With beta 0.1,
// intercept 102.8, last intercept 100 and slope 2 the result is 0.28 + 1.8 = 2.08.
double hw_calculate_slope(double beta, const cdp_prep_t *forecast) {
    double intercept = forecast->scratch[ZYL_CDP_INTERCEPT].as_value;
    double last_intercept = forecast->scratch[ZYL_CDP_LAST_INTERCEPT].as_value;
    double slope = forecast->scratch[ZYL_CDP_SLOPE].as_value;
    return beta * (intercept - last_intercept) + (1 - beta) * slope;
}

double hw_calculate_seasonal_deviation(double gamma, double prediction, double y,
                                       double deviation) {
    // The miss counts by size, not by direction. Gamma 0.1, prediction 112, y 120 and deviation 5
    // give 0.8 + 4.5 = 5.3.
    return gamma * std::fabs(prediction - y) + (1 - gamma) * deviation;
}

double hw_init_seasonal_deviation(double prediction, double y) { return std::fabs(prediction - y); }

// The entries are matched to hw_model_t by position, so their order must follow the struct. Slope
// and deviation do not depend on how the season is combined, and both models share those
// functions.
const hw_model_t hw_additive_model = {hw_additive_calculate_prediction,
                                      hw_additive_calculate_intercept,
                                      hw_calculate_slope,
                                      hw_additive_calculate_seasonality,
                                      hw_additive_init_seasonality,
                                      hw_calculate_seasonal_deviation,
                                      hw_init_seasonal_deviation,
                                      0.0};

// The identity is 1 because multiplying by it leaves a prediction unchanged; update_seasonal
// stores it while a forecast that updates later in the pass has no intercept or slope yet.
const hw_model_t hw_multiplicative_model = {hw_multiplicative_calculate_prediction,
                                            hw_multiplicative_calculate_intercept,
                                            hw_calculate_slope,
                                            hw_multiplicative_calculate_seasonality,
                                            hw_multiplicative_init_seasonality,
                                            hw_calculate_seasonal_deviation,
                                            hw_init_seasonal_deviation,
                                            1.0};

}  // namespace zyl
