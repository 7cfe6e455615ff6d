// placeholder, being written
#include "zyl.h"
