/*
 * Puts wrappers into the system-call table that count calls and make one chosen call fail with a
 * fixed errno instead of reaching the real function. The constructor saves the table, clears the
 * counters and installs the wrappers; the destructor writes the saved table back. The counters
 * live in one object for the whole program, not in the injector, so a second injector resets the
 * first one's numbers, and nested injectors must end in reverse order.
 */
#include "support/fault_injection.h"

#include <cerrno>

namespace zyl::test {

namespace {

struct state {
    int fail_at = 0;
    int calls = 0;
    bool failed = false;
    int fds = 0;
    int maps = 0;
} st;

bool fail_now(int err) {
    // Counting comes before the comparison, so the first call is number 1 and a fail_at of 0
    // matches none. With fail_at 3, calls 1 and 2 go through, the third fails and the fourth goes
    // through again.
    if (++st.calls == st.fail_at) {
        st.failed = true;
        errno = err;
        return true;
    }
    return false;
}

int f_open(const char *p, int f, mode_t m) {
    if (fail_now(EACCES)) return -1;
    int fd = ::open(p, f, m);
    if (fd >= 0) ++st.fds;
    return fd;
}
int f_close(int fd) {
    // Close is no failure point: it adds nothing to calls, and the count drops whatever the real
    // close returns.
    --st.fds;
    return ::close(fd);
}
int f_fstat(int fd, struct stat *s) { return fail_now(EIO) ? -1 : ::fstat(fd, s); }
off_t f_lseek(int fd, off_t o, int w) { return fail_now(ESPIPE) ? -1 : ::lseek(fd, o, w); }
ssize_t f_write(int fd, const void *b, size_t n) {
    return fail_now(ENOSPC) ? -1 : ::write(fd, b, n);
}
ssize_t f_pread(int fd, void *b, size_t n, off_t o) {
    return fail_now(EIO) ? -1 : ::pread(fd, b, n, o);
}
void *f_mmap(void *a, size_t l, int p, int f, int fd, off_t o) {
    if (fail_now(ENOMEM)) return MAP_FAILED;
    void *r = ::mmap(a, l, p, f, fd, o);
    if (r != MAP_FAILED) ++st.maps;
    return r;
}
int f_munmap(void *a, size_t l) {
    --st.maps;
    return ::munmap(a, l);
}
int f_msync(void *a, size_t l, int f) { return fail_now(EIO) ? -1 : ::msync(a, l, f); }
int f_fcntl(int fd, int cmd, struct flock *l) {
    return fail_now(EAGAIN) ? -1 : ::fcntl(fd, cmd, l);
}
int f_fcntl_int(int fd, int cmd, int arg) {
    if (fail_now(EBADF)) return -1;
    const int r = ::fcntl(fd, cmd, arg);
    // F_DUPFD_CLOEXEC yields a new descriptor that must be closed too, so it counts as an open.
    if (r >= 0 && cmd == F_DUPFD_CLOEXEC) ++st.fds;
    return r;
}
int f_fsync(int fd) { return fail_now(EIO) ? -1 : ::fsync(fd); }
int f_rename(const char *a, const char *b) { return fail_now(EXDEV) ? -1 : ::rename(a, b); }
void *f_malloc(size_t n) { return fail_now(ENOMEM) ? nullptr : std::malloc(n); }
void *f_calloc(size_t n, size_t s) { return fail_now(ENOMEM) ? nullptr : std::calloc(n, s); }
// As with the real realloc, p stays valid and owned by the caller on failure.
void *f_realloc(void *p, size_t n) { return fail_now(ENOMEM) ? nullptr : std::realloc(p, n); }
// Returns the error number, as posix_fallocate does: a full file system.
int f_posix_fallocate(int fd, off_t o, off_t l) {
    return fail_now(ENOSPC) ? ENOSPC : ::posix_fallocate(fd, o, l);
}

}  // namespace

fault_injector::fault_injector(int fail_at) : saved_(sys) {
    st = state{};
    st.fail_at = fail_at;
    sys.open = f_open;
    sys.close = f_close;
    sys.fstat = f_fstat;
    sys.lseek = f_lseek;
    sys.write = f_write;
    sys.mmap = f_mmap;
    sys.munmap = f_munmap;
    sys.msync = f_msync;
    sys.fcntl_lock = f_fcntl;
    sys.fsync = f_fsync;
    sys.rename = f_rename;
    sys.malloc = f_malloc;
    sys.calloc = f_calloc;
    sys.realloc = f_realloc;
    sys.posix_fallocate = f_posix_fallocate;
    sys.pread = f_pread;
    sys.fcntl_int = f_fcntl_int;
}

fault_injector::~fault_injector() { sys = saved_; }
int fault_injector::calls() const { return st.calls; }
bool fault_injector::failed() const { return st.failed; }
int fault_injector::open_fds() const { return st.fds; }
int fault_injector::live_mappings() const { return st.maps; }

}  // namespace zyl::test
