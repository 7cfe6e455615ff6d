/* The public headers compile as C and the plain library links from C: the
 * record sizes seen by a C compiler match the file format. */
#include <assert.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zyl.h"
#include "zyl_client.h"

int main(void) {
    assert(sizeof(stat_head_t) == 128);
    assert(sizeof(ds_def_t) == 120);
    assert(sizeof(rra_def_t) == 120);
    assert(sizeof(live_head_t) == 16);
    assert(sizeof(pdp_prep_t) == 112);
    assert(sizeof(cdp_prep_t) == 80);
    assert(sizeof(rra_ptr_t) == 8);
    assert(sizeof(zyl_infoval_t) == 16);

    zyl_clear_error();
    if (dst_conv("GAUGE") != DST_GAUGE || cf_conv("MAX") != CF_MAXIMUM) return 1;
    if (zyl_info_r("/nonexistent/file.zyl") != NULL) return 1;
    if (strcmp(zyl_get_error(), "opening '/nonexistent/file.zyl': No such file or directory") != 0) {
        fprintf(stderr, "unexpected message: %s\n", zyl_get_error());
        return 1;
    }
    if (zyl_version() != 1.4004) return 1;
    if (zylc_flush_if_daemon(NULL, "x") != 0 && getenv("ZYLCACHED_ADDRESS") == NULL) return 1;
    return 0;
}
