// Default system-call table: thin wrappers over the C library, so that the
// fault-injection tests can swap any entry.
#include "zyl_sys.h"

namespace zyl {

namespace {
int sys_open(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int sys_fcntl_lock(int fd, int cmd, struct flock *lock) { return ::fcntl(fd, cmd, lock); }
}  // namespace

sys_table default_sys_table() {
    return sys_table{sys_open,  ::close,   ::fstat,  ::lseek,      ::write,  ::read,
                     ::mmap,    ::munmap,  ::msync,  ::madvise,    sys_fcntl_lock,
                     ::fsync,   ::rename,  ::unlink, std::malloc,  std::calloc,
                     std::realloc};
}

sys_table sys = default_sys_table();

bool write_all(int fd, const void *buf, size_t count) noexcept {
    auto *p = static_cast<const char *>(buf);
    while (count > 0) {
        ssize_t n = sys.write(fd, p, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace zyl
