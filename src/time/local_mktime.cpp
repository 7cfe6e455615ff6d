// See local_mktime.h.
#include "time/local_mktime.h"

#include <cstdint>

namespace zyl {

int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

namespace {

// The wall-clock fields read as if they were UTC; int fields cannot
// overflow 64 bits here.
int64_t wall_seconds(const struct tm &tm) {
    int64_t year = int64_t{tm.tm_year} + 1900 + tm.tm_mon / 12;
    int64_t mon = tm.tm_mon % 12;
    if (mon < 0) {
        mon += 12;
        --year;
    }
    const int64_t days = days_from_civil(year, mon + 1, 1) + (int64_t{tm.tm_mday} - 1);
    return days * 86400 + int64_t{tm.tm_hour} * 3600 + int64_t{tm.tm_min} * 60 + tm.tm_sec;
}

bool local_at(int64_t t, struct tm *out) {
    const time_t tt = static_cast<time_t>(t);
    return localtime_r(&tt, out) != nullptr;
}

}  // namespace

time_t local_mktime(struct tm *tm) {
    const int64_t wall = wall_seconds(*tm);
    struct tm at {};
    int64_t t = wall;
    // The offset at the guess decides the next guess; away from a change
    // of offset the second guess is already a fixed point.
    bool fixed = false;
    for (int i = 0; i < 3 && !fixed; ++i) {
        if (!local_at(t, &at)) return std::mktime(tm);
        const int64_t next = wall - at.tm_gmtoff;
        fixed = next == t;
        t = next;
    }
    struct tm before {
    }, after{};
    constexpr int64_t two_days = 2 * 86400;
    if (!fixed || !local_at(t - two_days, &before) || !local_at(t + two_days, &after) ||
        before.tm_gmtoff != at.tm_gmtoff || after.tm_gmtoff != at.tm_gmtoff ||
        before.tm_isdst != at.tm_isdst || after.tm_isdst != at.tm_isdst ||
        (tm->tm_isdst >= 0 && (tm->tm_isdst > 0) != (at.tm_isdst > 0)))
        return std::mktime(tm);
    *tm = at;
    return static_cast<time_t>(t);
}

}  // namespace zyl
