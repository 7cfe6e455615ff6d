// Client of the caching daemon.  Until the daemon exists this unit only
// decides whether a daemon is in use: with no address anywhere every entry
// is a no-op success; with an address it fails clearly instead of silently
// writing the file behind the user's back.
#include <cerrno>
#include <cstdlib>

#include "zyl.h"
#include "zyl_client.h"

namespace {

const char *daemon_address(const char *address) {
    if (address != nullptr && *address != '\0') return address;
    const char *env = std::getenv(ZYLCACHED_ADDRESS_ENV);
    return (env != nullptr && *env != '\0') ? env : nullptr;
}

}  // namespace

extern "C" {

ZYL_API int zylc_connect(const char *address) {
    if (daemon_address(address) == nullptr) return 0;
    zyl_set_error("Unable to connect to zylcached: %s",
                  "this build has no caching daemon client");
    return -1;
}

ZYL_API int zylc_disconnect(void) { return 0; }

ZYL_API int zylc_is_connected(const char *) { return 0; }

ZYL_API int zylc_update(const char *, int, const char *const *) { return ENOTCONN; }

ZYL_API int zylc_flush(const char *file) { return file == nullptr ? -1 : ENOTCONN; }

ZYL_API int zylc_flush_if_daemon(const char *address, const char *file) {
    if (daemon_address(address) == nullptr) return 0;
    int status = zylc_connect(address);
    if (status != 0) return status;
    return zylc_flush(file);
}

ZYL_API int zylc_stats_get(zylc_stats_t **stats) {
    if (stats != nullptr) *stats = nullptr;
    return ENOTCONN;
}

ZYL_API void zylc_stats_free(zylc_stats_t *stats) {
    while (stats != nullptr) {
        zylc_stats_t *next = stats->next;
        std::free(stats->name);
        std::free(stats);
        stats = next;
    }
}

}  // extern "C"
