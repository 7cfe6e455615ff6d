/* Client of the caching daemon zylcached: one connection per process,
 * shared by all threads under one mutex.  Request results: 0 success, a
 * negative status with the message set, or a positive errno value that the
 * caller words. */
#ifndef ZYL_CLIENT_H
#define ZYL_CLIENT_H

#include <stdint.h>

#include "zyl_export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZYLCACHED_DEFAULT_ADDRESS "unix:/tmp/zylcached.sock"
#define ZYLCACHED_DEFAULT_PORT "42217"
#define ZYLCACHED_ADDRESS_ENV "ZYLCACHED_ADDRESS"

#define ZYLC_STATS_TYPE_GAUGE 1
#define ZYLC_STATS_TYPE_COUNTER 2

typedef struct zylc_stats_t {
    char *name;    /* owned */
    uint16_t type; /* ZYLC_STATS_TYPE_* */
    union {
        double gauge;
        uint64_t counter;
    } value;
    struct zylc_stats_t *next;
} zylc_stats_t;

/* zylc_connect: connects to address (NULL: $ZYLCACHED_ADDRESS); 0 when
 * connected or when no address is known, else the failure status with
 * "Unable to connect to zylcached: %s". */
ZYL_API int zylc_connect(const char *address);
ZYL_API int zylc_disconnect(void); /* always 0 */
/* zylc_is_connected: 1 when a connection for address (NULL: any, or the
 * environment's) is open. */
ZYL_API int zylc_is_connected(const char *address);
ZYL_API int zylc_update(const char *file, int values_num, const char *const *values);
ZYL_API int zylc_flush(const char *file);
/* zylc_flush_if_daemon: 0 when no daemon is in use or the flush succeeded;
 * otherwise the failure status with a message. */
ZYL_API int zylc_flush_if_daemon(const char *address, const char *file);
ZYL_API int zylc_stats_get(zylc_stats_t **stats);
ZYL_API void zylc_stats_free(zylc_stats_t *stats); /* NULL accepted */

#ifdef __cplusplus
}
#endif

#endif
