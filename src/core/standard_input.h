// The name "-" as standard input (or output) of an operation: update's
// readings, restore's document.  Standard input is read on a descriptor of
// its own, never through stdio, so that poll() tells what is available; a
// process that has already read it through stdio (zyltool's remote mode
// reads its commands there) is refused, since what stdio buffered would be
// skipped.  A file really named "-" is reached as "./-".
#ifndef ZYL_STANDARD_INPUT_H
#define ZYL_STANDARD_INPUT_H

#include <stdio_ext.h>

#include <cstdio>

#include "core/sys.h"
#include "zyl.h"

namespace zyl {

inline bool is_dash(const char *name) noexcept {
    return name != nullptr && name[0] == '-' && name[1] == '\0';
}

// A descriptor of standard input that the caller owns (closing it leaves
// descriptor 0 open), or an empty one with the message "standard input is
// already read by this program" or "reading standard input: <reason>".
inline unique_fd take_standard_input() {
    // stdio allocates a stream's buffer on its first read only.
    if (__fbufsize(stdin) != 0) {
        zyl_set_error("standard input is already read by this program");
        return unique_fd();
    }
    unique_fd fd(sys.fcntl_int(STDIN_FILENO, F_DUPFD_CLOEXEC, 0));
    if (!fd) zyl_set_error("reading standard input: %s", zyl_strerror(errno));
    return fd;
}

}  // namespace zyl

#endif
