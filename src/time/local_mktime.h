// mktime without the zone check: glibc's mktime looks at /etc/localtime
// (a stat of a symlinked path) on every call when TZ is unset, which cost
// more than the whole read of a day's rows.  This one works through
// localtime_r, which uses the zone loaded once per process.
#ifndef ZYL_TIME_LOCAL_MKTIME_H
#define ZYL_TIME_LOCAL_MKTIME_H

#include <cstdint>
#include <ctime>

namespace zyl {

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar
// (month 1-12), negative before it.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day);

// As std::mktime: normalises *tm (fields out of range, tm_wday, tm_yday,
// tm_isdst) and returns the time, or -1 when it cannot be represented.
// Times within two days of a change of the zone's offset, and a requested
// daylight-saving flag that the time does not have, go to std::mktime, so
// the choices in gaps and repeated hours are the C library's.
time_t local_mktime(struct tm *tm);

}  // namespace zyl

#endif
