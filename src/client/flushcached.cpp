// flushcached: asks the caching daemon to write its pending values of the
// named files now.  Without a daemon (no --daemon, no ZYLCACHED_ADDRESS)
// there is nothing to flush, which is an error: the caller asked for one.
#include <getopt.h>

#include <string>

#include "zyl.h"
#include "zyl_client.h"
#include "core/error.h"
#include "core/options.h"

namespace {

int flushcached(int argc, char **argv) {
    static const option long_options[] = {{"daemon", required_argument, nullptr, 'd'},
                                          {nullptr, 0, nullptr, 0}};
    std::string daemon;
    optind = 0;
    opterr = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, "d:", long_options, nullptr)) != -1) {
        if (opt == 'd') {
            daemon = optarg;
        } else {
            zyl::set_option_error(argc, argv, "d:", long_options);
            return -1;
        }
    }
    if (optind >= argc) {
        zyl_set_error("Usage: zyltool flushcached [--daemon <address>] <file> [<file> ...]");
        return -1;
    }
    const char *address = daemon.empty() ? nullptr : daemon.c_str();
    int status = zylc_connect(address);
    if (status != 0) return status < 0 ? status : -1;
    if (!zylc_is_connected(address)) {
        zyl_set_error("flushcached needs a daemon: use --daemon <address> or set %s",
                      ZYLCACHED_ADDRESS_ENV);
        return -1;
    }
    for (int i = optind; i < argc; ++i) {
        zyl_clear_error();
        status = zylc_flush(argv[i]);
        if (status == 0) continue;
        if (!zyl_test_error()) {
            if (status > 0) {
                zyl_set_error("zylc_flush (%s) failed: %s", argv[i], zyl_strerror(status));
            } else {
                zyl_set_error("zylc_flush (%s) failed with status %i.", argv[i], status);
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
