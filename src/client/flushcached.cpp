// flushcached: asks the caching daemon to write its pending values of the
// named files now.  Without a daemon (no --daemon, no ZYLCACHED_ADDRESS)
// there is nothing to flush, which is an error: the caller asked for one.
#include <optional>
#include <string>

#include "core/error.h"
#include "core/options.h"
#include "zyl.h"
#include "zyl_client.h"

namespace {

int flushcached(int argc, char **argv) {
    std::optional<std::string> daemon;
    const zyl::option_spec options[] = {zyl::daemon_option(&daemon)};
    const auto files = zyl::read_options(argc, argv, options);
    if (!files) return -1;
    if (files->empty()) {
        zyl_set_error("Usage: zyltool flushcached [--daemon <address>] <file> [<file> ...]");
        return -1;
    }
    // An empty address, as none: the environment's daemon.
    const char *address = daemon && !daemon->empty() ? daemon->c_str() : nullptr;
    int status = zylc_connect(address);
    if (status != 0) return status < 0 ? status : -1;
    if (!zylc_is_connected(address)) {
        zyl_set_error("flushcached needs a daemon: use --daemon <address> or set %s",
                      ZYLCACHED_ADDRESS_ENV);
        return -1;
    }
    for (const char *file : *files) {
        zyl_clear_error();
        status = zylc_flush(file);
        if (status == 0) continue;
        if (!zyl_test_error()) {
            if (status > 0) {
                zyl_set_error("zylc_flush (%s) failed: %s", file, zyl_strerror(status));
            } else {
                zyl_set_error("zylc_flush (%s) failed with status %i.", file, status);
            }
        }
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" ZYL_API int zyl_flushcached(int argc, char **argv) {
    return zyl::guarded(-1, [&] { return flushcached(argc, argv); });
}
