// The time parser for callers inside the library that keep sub-second
// times (update readings); everyone else calls zyl_parsetime.
#ifndef ZYL_TIME_PARSETIME_H
#define ZYL_TIME_PARSETIME_H

#include "zyl.h"

namespace zyl {

// As zyl_parsetime, and *usec (not null) receives the microseconds of an
// ISO 8601 fraction of a second (truncated), 0 when the text has none or
// the parse fails.  The same process-wide restriction applies.
char *parse_time_usec(const char *spec, zyl_time_value_t *tv, long *usec);

}  // namespace zyl

#endif
