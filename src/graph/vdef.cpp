// VDEF functions over one series.  Sums go through two passes (mean first,
// then deviations from it), so that a series of large, nearly equal values
// keeps its spread and its slope.
#include "graph/vdef.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace zyl::graph {

namespace {

// Reduces an array of rows, in which NaN marks an unknown one, to a single number and, for some
// functions, a timestamp. compute_vdef counts and sums the known rows in a first pass, then
// switches on the function, and several branches walk the rows again. Its result starts as NaN
// with time 0, so a branch that breaks early reports unknown. The two name lookups search one
// shared table and therefore stay each other's inverse.
struct fn_name {
    vdef_fn fn;
    const char *name;
};

// Row order is free, but a function left out here is printed as "?" and cannot be found by name.
constexpr fn_name fn_names[] = {
    {vdef_fn::maximum, "MAXIMUM"},
    {vdef_fn::minimum, "MINIMUM"},
    {vdef_fn::average, "AVERAGE"},
    {vdef_fn::stdev, "STDEV"},
    {vdef_fn::last, "LAST"},
    {vdef_fn::first, "FIRST"},
    {vdef_fn::total, "TOTAL"},
    {vdef_fn::percent, "PERCENT"},
    {vdef_fn::percentnan, "PERCENTNAN"},
    {vdef_fn::lslslope, "LSLSLOPE"},
    {vdef_fn::lslint, "LSLINT"},
    {vdef_fn::lslcorrel, "LSLCORREL"},
};

// Rank ceil(p / 100 x n) - 1 within [0, n - 1]; n > 0.
size_t percentile_rank(double p, size_t n) {
    // For p = 95 and n = 10 this is ceil(9.5) - 1 = 9, the last rank; p = 50 gives rank 4.
    const double r = std::ceil(p / 100.0 * static_cast<double>(n)) - 1;
    // Written as a negated test so that NaN lands here too, as does the -1 that p = 0 produces;
    // neither may be converted to size_t.
    if (!(r > 0)) return 0;
    return std::min(n - 1, static_cast<size_t>(r));
}

}  // namespace

const char *vdef_fn_name(vdef_fn fn) {
    for (const fn_name &f : fn_names) {
        if (f.fn == fn) return f.name;
    }
    return "?";
}

std::optional<vdef_fn> vdef_fn_from_name(std::string_view name) {
    for (const fn_name &f : fn_names) {
        // The whole keyword has to match, case included: "average" finds nothing.
        if (name == f.name) return f.fn;
    }
    return std::nullopt;
}

bool vdef_has_time(vdef_fn fn) {
    // These are the functions whose branches in compute_vdef set r.when; the two have to change
    // together.
    return fn == vdef_fn::maximum || fn == vdef_fn::minimum || fn == vdef_fn::last ||
           fn == vdef_fn::first;
}

bool vdef_takes_param(vdef_fn fn) { return fn == vdef_fn::percent || fn == vdef_fn::percentnan; }

vdef_result compute_vdef(vdef_fn fn, double param, const double *values, uint64_t rows,
                         time_t start, unsigned long step) {
    vdef_result r;
    // A row is stamped with the end of its step: with start 1000 and step 300, row 0 gets 1300.
    auto stamp = [&](uint64_t k) { return start + static_cast<time_t>((k + 1) * step); };
    uint64_t known = 0;
    double sum = 0;
    for (uint64_t k = 0; k < rows; ++k) {
        // A single NaN added to the sum would turn all of it into NaN.
        if (std::isnan(values[k])) continue;
        ++known;
        sum += values[k];
    }
    switch (fn) {
        case vdef_fn::maximum:
        case vdef_fn::minimum:
            for (uint64_t k = 0; k < rows; ++k) {
                const double v = values[k];
                if (std::isnan(v)) continue;
                // A NaN result means no known row has been met yet, so the first one is taken as
                // it is. The strict comparisons keep the earliest row when values tie.
                if (std::isnan(r.value) || (fn == vdef_fn::maximum ? v > r.value : v < r.value)) {
                    r.value = v;
                    r.when = stamp(k);
                }
            }
            break;
        case vdef_fn::first:
            for (uint64_t k = 0; k < rows; ++k) {
                if (std::isnan(values[k])) continue;
                r.value = values[k];
                r.when = stamp(k);
                break;
            }
            break;
        case vdef_fn::last:
            // The test comes before the decrement, so row 0 is still visited and an empty series
            // ends at once without the unsigned counter wrapping.
            for (uint64_t k = rows; k-- > 0;) {
                if (std::isnan(values[k])) continue;
                r.value = values[k];
                r.when = stamp(k);
                break;
            }
            break;
        case vdef_fn::average:
            if (known > 0) r.value = sum / static_cast<double>(known);
            break;
        case vdef_fn::total:
            if (known > 0) r.value = sum * static_cast<double>(step);
            break;
        case vdef_fn::stdev:
            if (known > 0) {
                const double mean = sum / static_cast<double>(known);
                double squares = 0;
                for (uint64_t k = 0; k < rows; ++k) {
                    if (!std::isnan(values[k])) squares += (values[k] - mean) * (values[k] - mean);
                }
                // Dividing by known rather than known - 1 makes a single known value give 0
                // instead of a division by zero.
                r.value = std::sqrt(squares / static_cast<double>(known));
            }
            break;
        case vdef_fn::percent:
        case vdef_fn::percentnan: {
            // PERCENT ranks every row, an unknown one below every number;
            // PERCENTNAN ranks the known values alone.
            const size_t unknown = fn == vdef_fn::percent ? static_cast<size_t>(rows - known) : 0;
            std::vector<double> sorted;
            sorted.reserve(known);
            for (uint64_t k = 0; k < rows; ++k) {
                if (!std::isnan(values[k])) sorted.push_back(values[k]);
            }
            const size_t n = sorted.size() + unknown;
            if (n == 0) break;
            const size_t rank = percentile_rank(param, n);
            // With 10 rows, 6 of them unknown, PERCENT 50 has rank 4 and stays NaN; PERCENT 95 has
            // rank 9, which is index 3 of the 4 sorted values.
            if (rank < unknown) break;  // an unknown row: NaN
            auto nth = sorted.begin() + static_cast<std::ptrdiff_t>(rank - unknown);
            // Only the element at this one position is needed, so a partial ordering replaces a
            // full sort.
            std::nth_element(sorted.begin(), nth, sorted.end());
            r.value = *nth;
            break;
        }
        case vdef_fn::lslslope:
        case vdef_fn::lslint:
        case vdef_fn::lslcorrel: {
            // Two known rows have different x values as long as step is not 0, which keeps sxx
            // above 0 for the division below.
            if (known < 2) break;
            double sx = 0;
            for (uint64_t k = 0; k < rows; ++k) {
                if (!std::isnan(values[k])) sx += static_cast<double>((k + 1) * step);
            }
            const double n = static_cast<double>(known);
            const double mx = sx / n;
            const double my = sum / n;
            double sxx = 0, syy = 0, sxy = 0;
            for (uint64_t k = 0; k < rows; ++k) {
                if (std::isnan(values[k])) continue;
                const double dx = static_cast<double>((k + 1) * step) - mx;
                const double dy = values[k] - my;
                sxx += dx * dx;
                syy += dy * dy;
                sxy += dx * dy;
            }
            // Values 1 and 3 with step 1 have x 1 and 2, mx 1.5, my 2, sxx 0.5 and sxy 1: the
            // slope is 2 and the value at start 2 - 2 * 1.5 = -1.
            const double slope = sxy / sxx;
            if (fn == vdef_fn::lslslope) {
                r.value = slope;
            } else if (fn == vdef_fn::lslint) {
                r.value = my - slope * mx;
            } else if (syy > 0) {
                // A constant series has syy 0 and would divide 0 by 0; it skips this line and
                // keeps the initial NaN.
                r.value = sxy / std::sqrt(sxx * syy);
            }
            break;
        }
    }
    return r;
}

}  // namespace zyl::graph
