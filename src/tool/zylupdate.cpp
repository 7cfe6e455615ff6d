// zylupdate: applies the readings on its command line, or with "-" those on
// standard input, to one database file (directly, or through the caching
// daemon when one is configured).  On any failure it prints the banner, the
// usage text and the message and exits 1.
#include <cstdio>

#include "core/version.h"
#include "zyl.h"

int main(int argc, char **argv) {
    zyl_update(argc, argv);
    if (zyl_test_error()) {
        std::printf("ZYLtool " ZYL_VERSION_TEXT "  Copyright by the zyl authors\n\n");
        std::printf(
            "Usage: zylupdate filename\n"
            "\t\t\t[--template|-t ds-name:ds-name:...]\n"
            "\t\t\ttime|N:value[:value...]\n\n"
            "\t\t\tat-time@value[:value...]\n\n"
            "\t\t\t[ time:value[:value...] ..]\n\n");
        std::printf("ERROR: %s\n", zyl_get_error());
        zyl_clear_error();
        return 1;
    }
    return 0;
}
