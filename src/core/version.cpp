// The library's version as a number: major + minor / 1000 (1.4.4 -> 1.4004).
#include "zyl.h"

extern "C" ZYL_API double zyl_version(void) { return 1.4004; }
