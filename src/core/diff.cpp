// Exact subtraction of decimal integer texts.  Counters are 64-bit on the
// devices that report them; converting each reading to a double first would
// round away the low digits above 2^53, so the difference is formed on the
// digits and only the (small) result is rounded.  Allocates nothing.
#include "core/diff.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace zyl {

namespace {

constexpr size_t max_digits = 30;

struct digit_run {
    const char *first = nullptr;  // most significant digit
    size_t length = 0;
    bool negative = false;
};

digit_run find_run(const char *text) noexcept {
    digit_run run;
    const char *p = text;
    while (*p != '\0' && (*p < '0' || *p > '9')) {
        if (*p == '-') run.negative = true;
        ++p;
    }
    run.first = p;
    while (*p >= '0' && *p <= '9') ++p;
    run.length = static_cast<size_t>(p - run.first);
    return run;
}

}  // namespace

double zyl_diff(const char *a, const char *b) noexcept {
    const double dnan = std::nan("");
    digit_run ra = find_run(a);
    digit_run rb = find_run(b);
    if (ra.length == 0 || rb.length == 0) return dnan;
    if (ra.negative != rb.negative) return dnan;
    size_t m = ra.length > rb.length ? ra.length : rb.length;
    if (m > max_digits) return dnan;

    // res holds the m result digits, most significant first.
    char res[max_digits];
    int borrow = 0;
    for (size_t i = 0; i < m; ++i) {  // i counts from the least significant end
        int da = i < ra.length ? ra.first[ra.length - 1 - i] - '0' : 0;
        int db = i < rb.length ? rb.first[rb.length - 1 - i] - '0' : 0;
        int d = da - db - borrow;
        if (d < 0) {
            d += 10;
            borrow = 1;
        } else {
            borrow = 0;
        }
        res[m - 1 - i] = static_cast<char>('0' + d);
    }
    bool result_negative = false;
    if (borrow != 0) {
        // |a| < |b|: the digits are 10^m - (|b| - |a|); take the ten's complement.
        int carry = 1;
        for (size_t i = 0; i < m; ++i) {
            int d = 9 - (res[m - 1 - i] - '0') + carry;
            carry = d / 10;
            res[m - 1 - i] = static_cast<char>('0' + d % 10);
        }
        result_negative = true;
    }
    double value = 0.0;
    // A run of up to 30 digits always converts; from_chars rounds correctly.
    std::from_chars(res, res + m, value);
    if (result_negative) value = -value;
    if (ra.negative) value = -value;  // both negative: |a| - |b| = -(a - b)
    return value;
}

}  // namespace zyl
