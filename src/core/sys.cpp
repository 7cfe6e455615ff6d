// Default system-call table: thin wrappers over the C library, so that the
// fault-injection tests can swap any entry.
#include "core/sys.h"

#include <string>

#include "zyl.h"

namespace zyl {

namespace {
int sys_open(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int sys_fcntl_lock(int fd, int cmd, struct flock *lock) { return ::fcntl(fd, cmd, lock); }
int sys_posix_fallocate(int fd, off_t offset, off_t len) {
    return ::posix_fallocate(fd, offset, len);
}
int sys_fcntl_int(int fd, int cmd, int arg) { return ::fcntl(fd, cmd, arg); }
}  // namespace

sys_table default_sys_table() {
    return sys_table{
        sys_open, ::close,      ::fstat,     ::lseek,     ::write,        ::read,
        ::mmap,   ::munmap,     ::msync,     ::madvise,   sys_fcntl_lock, ::fsync,
        ::rename, ::unlink,     std::malloc, std::calloc, std::realloc,   sys_posix_fallocate,
        ::pread,  sys_fcntl_int};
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

bool reserve_space(int fd, uint64_t len) noexcept {
    if (len > static_cast<uint64_t>(INT64_MAX)) {
        errno = EFBIG;
        return false;
    }
    if (len == 0) return true;
    int err = 0;
    do {
        err = sys.posix_fallocate(fd, 0, static_cast<off_t>(len));
    } while (err == EINTR);
    if (err == 0) return true;
    if (err != EOPNOTSUPP && err != ENOSYS) {
        errno = err;
        return false;
    }
    // No reservation here: extend the file by its last byte.
    const char zero = 0;
    return sys.lseek(fd, static_cast<off_t>(len - 1), SEEK_SET) >= 0 && write_all(fd, &zero, 1) &&
           sys.lseek(fd, 0, SEEK_SET) >= 0;
}

bool temp_file::create(const std::string &target, const char *kind, const char *shown) {
    remove();
    if (shown == nullptr) shown = target.c_str();
    for (int attempt = 0;; ++attempt) {
        std::string name = target + "." + kind + "-" + std::to_string(getpid()) + "-" +
                           std::to_string(zyl_random());
        fd_ = unique_fd(sys.open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fd_) {
            path_ = std::move(name);
            return true;
        }
        if (errno != EEXIST || attempt == 10) {
            zyl_set_error("opening '%s': %s", shown, zyl_strerror(errno));
            return false;
        }
    }
}

bool temp_file::install(const char *target, bool no_overwrite, bool sync, const char *shown) {
    if (shown == nullptr) shown = target;
    if (fd_ && ((sync && sys.fsync(fd_.get()) != 0) || fd_.close() != 0)) {
        zyl_set_error("writing '%s': %s", shown, zyl_strerror(errno));
        return false;
    }
    if (no_overwrite) {
        // link() refuses an existing target atomically, unlike rename().
        if (link(path_.c_str(), target) != 0) {
            zyl_set_error("opening '%s': %s", shown, zyl_strerror(errno));
            return false;
        }
        remove();
        return true;
    }
    if (sys.rename(path_.c_str(), target) != 0) {
        // The temporary name is gone once the caller sees the message.
        if (errno == EISDIR) {
            zyl_set_error("'%s' is a directory", shown);
        } else {
            zyl_set_error("replacing '%s': %s", shown, zyl_strerror(errno));
        }
        return false;
    }
    path_.clear();
    return true;
}

void temp_file::unlink_name() noexcept {
    if (!path_.empty()) (void)sys.unlink(path_.c_str());
    path_.clear();
}

void temp_file::remove() noexcept {
    fd_.reset();
    if (!path_.empty()) (void)sys.unlink(path_.c_str());
    path_.clear();
}

}  // namespace zyl
