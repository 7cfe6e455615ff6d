// The library's version as a number (core/version.h: 1.4.4 -> 1.4004).
#include "core/version.h"

#include "zyl.h"

extern "C" ZYL_API double zyl_version(void) { return ZYL_VERSION_NUMBER; }
