/* The public headers compile as C and the plain library links from C: the
 * record sizes seen by a C compiler match the file format. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zyl.h"
#include "zyl_client.h"

/* Checked by the compiler, so that they hold in every build type. */
_Static_assert(sizeof(stat_head_t) == 128, "stat_head_t is 128 bytes in the file");
_Static_assert(sizeof(ds_def_t) == 120, "ds_def_t is 120 bytes in the file");
_Static_assert(sizeof(rra_def_t) == 120, "rra_def_t is 120 bytes in the file");
_Static_assert(sizeof(live_head_t) == 16, "live_head_t is 16 bytes in the file");
_Static_assert(sizeof(pdp_prep_t) == 112, "pdp_prep_t is 112 bytes in the file");
_Static_assert(sizeof(cdp_prep_t) == 80, "cdp_prep_t is 80 bytes in the file");
_Static_assert(sizeof(rra_ptr_t) == 8, "rra_ptr_t is 8 bytes in the file");
_Static_assert(sizeof(zyl_infoval_t) == 16, "zyl_infoval_t is 16 bytes");

int main(void) {
    zyl_clear_error();
    if (dst_conv("GAUGE") != DST_GAUGE || cf_conv("MAX") != CF_MAXIMUM) return 1;
    if (zyl_info_r("/nonexistent/file.zyl") != NULL) return 1;
    if (strcmp(zyl_get_error(), "opening '/nonexistent/file.zyl': No such file or directory") !=
        0) {
        fprintf(stderr, "unexpected message: %s\n", zyl_get_error());
        return 1;
    }
    if (zyl_version() != 1.4004) return 1;
    if (zylc_flush_if_daemon(NULL, "x") != 0 && getenv("ZYLCACHED_ADDRESS") == NULL) return 1;
    return 0;
}
