// Default system-call table: thin wrappers over the C library, so that the
// fault-injection tests can swap any entry.
#include "core/sys.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "zyl.h"

namespace zyl {

namespace {
int sys_open(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int sys_fcntl_lock(int fd, int cmd, struct flock *lock) { return ::fcntl(fd, cmd, lock); }
int sys_posix_fallocate(int fd, off_t offset, off_t len) {
    return ::posix_fallocate(fd, offset, len);
}
int sys_fcntl_int(int fd, int cmd, int arg) { return ::fcntl(fd, cmd, arg); }

// ---------------------------------------------------------------------------
// Recording mode (see sys.h).  Only the test harness turns it on; the cost
// (a readlink per write, a copy of each shared mapping) is of no concern.

struct recorded_map {
    char *addr;
    size_t len;
    std::string path;
    std::vector<char> shadow;  // the contents last recorded
};

struct recorder {
    std::mutex lock;
    std::string log;        // the log file's path
    std::string root;       // with a trailing '/'
    std::string fail_sync;  // syncs of paths holding it fail; empty: none
    uint64_t next_id = 1;
    std::vector<recorded_map> maps;
};

recorder *rec = nullptr;  // set once, before any thread, when recording

bool under_root(const std::string &path) {
    return path.compare(0, rec->root.size(), rec->root) == 0;
}

// The file a descriptor refers to, links resolved; empty if not known.
std::string fd_path(int fd) {
    char link[48], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return {};
    return std::string(target, static_cast<size_t>(n));
}

// rec->lock held.  One append per record.
void put_record(record_kind kind, const std::string &path, uint64_t id, const std::string &data) {
    record_head h{};
    h.kind = kind;
    h.pid = static_cast<uint32_t>(getpid());
    h.id = id;
    h.path_len = static_cast<uint32_t>(path.size());
    h.data_len = data.size();
    std::string out(reinterpret_cast<const char *>(&h), sizeof h);
    out += path;
    out += data;
    // Opened for each record: a write process closes the descriptors it
    // inherited, and whatever the daemon's start opened with them.
    const int fd = ::open(rec->log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();  // a log with holes would prove nothing
    const char *p = out.data();
    size_t left = out.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) std::abort();
        p += n;
        left -= static_cast<size_t>(n);
    }
    ::close(fd);
}

void add_chunk(std::string *data, uint64_t offset, const char *bytes, uint64_t len) {
    record_chunk c{offset, len};
    data->append(reinterpret_cast<const char *>(&c), sizeof c);
    data->append(bytes, len);
}

// rec->lock held: the pages of m changed since they were last recorded,
// as one record (the pages of one flush reach the log together).
void record_map_changes(recorded_map &m) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::string data;
    for (size_t at = 0; at < m.len; at += page) {
        const size_t n = std::min(page, m.len - at);
        if (std::memcmp(m.addr + at, m.shadow.data() + at, n) == 0) continue;
        std::memcpy(m.shadow.data() + at, m.addr + at, n);
        add_chunk(&data, at, m.addr + at, n);
    }
    if (!data.empty()) put_record(record_data, m.path, 0, data);
}

int rec_open(const char *path, int flags, mode_t mode) {
    const bool existed = !(flags & O_CREAT) || ::access(path, F_OK) == 0;
    const int fd = ::open(path, flags, mode);
    if (fd >= 0 && !existed) {
        std::string p = fd_path(fd);
        std::lock_guard g(rec->lock);
        if (under_root(p)) put_record(record_create, p, 0, {});
    }
    return fd;
}

ssize_t rec_write(int fd, const void *buf, size_t count) {
    std::lock_guard g(rec->lock);
    const ssize_t n = ::write(fd, buf, count);
    if (n > 0) {
        const int err = errno;
        std::string p = fd_path(fd);
        const off_t end = ::lseek(fd, 0, SEEK_CUR);
        if (under_root(p) && end >= n) {
            std::string data;
            add_chunk(&data, static_cast<uint64_t>(end - n), static_cast<const char *>(buf),
                      static_cast<uint64_t>(n));
            put_record(record_data, p, 0, data);
        }
        errno = err;
    }
    return n;
}

void *rec_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) {
    void *r = ::mmap(addr, len, prot, flags, fd, off);
    if (r == MAP_FAILED || !(flags & MAP_SHARED) || !(prot & PROT_WRITE) || off != 0) return r;
    std::string p = fd_path(fd);
    std::lock_guard g(rec->lock);
    if (!under_root(p)) return r;
    recorded_map m{static_cast<char *>(r), len, p, {}};
    struct stat st;
    // Only the bytes the file holds: a mapping may reach beyond its end.
    const size_t held = ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) < len
                            ? static_cast<size_t>(st.st_size)
                            : len;
    m.len = held;
    m.shadow.assign(m.addr, m.addr + held);
    rec->maps.push_back(std::move(m));
    return r;
}

int rec_msync(void *addr, size_t len, int flags) {
    uint64_t id = 0;
    std::string path;
    {
        std::lock_guard g(rec->lock);
        for (auto &m : rec->maps) {
            if (m.addr != addr) continue;
            record_map_changes(m);
            if (flags & MS_SYNC) {
                id = rec->next_id++;
                path = m.path;
                put_record(record_sync_begin, path, id, {});
            }
        }
    }
    const int r = ::msync(addr, len, flags);
    if (r == 0 && id != 0) {
        std::lock_guard g(rec->lock);
        put_record(record_sync_end, path, id, {});
    }
    return r;
}

int rec_munmap(void *addr, size_t len) {
    {
        std::lock_guard g(rec->lock);
        for (auto it = rec->maps.begin(); it != rec->maps.end(); ++it) {
            if (it->addr != addr) continue;
            record_map_changes(*it);
            rec->maps.erase(it);
            break;
        }
    }
    return ::munmap(addr, len);
}

// A sync covers what was recorded for the file before it started,
// including the pages changed through its mappings.
template <int (*call)(int)>
int rec_sync(int fd) {
    uint64_t id = 0;
    std::string p = fd_path(fd);
    if (!rec->fail_sync.empty() && p.find(rec->fail_sync) != std::string::npos) {
        errno = EIO;
        return -1;
    }
    {
        std::lock_guard g(rec->lock);
        if (under_root(p) || p + "/" == rec->root) {
            for (auto &m : rec->maps) {
                if (m.path == p) record_map_changes(m);
            }
            id = rec->next_id++;
            put_record(record_sync_begin, p, id, {});
        }
    }
    const int r = call(fd);
    if (r == 0 && id != 0) {
        const int err = errno;
        std::lock_guard g(rec->lock);
        put_record(record_sync_end, p, id, {});
        errno = err;
    }
    return r;
}

int rec_unlink(const char *path) {
    std::string p;
    if (path[0] == '/') {
        // The directory resolved, the last component as given.
        const char *slash = std::strrchr(path, '/');
        char dir[4096];
        std::string d(path, static_cast<size_t>(slash - path));
        if (::realpath(d.empty() ? "/" : d.c_str(), dir) != nullptr) p = std::string(dir) + slash;
    }
    const int r = ::unlink(path);
    if (r == 0 && !p.empty()) {
        const int err = errno;
        std::lock_guard g(rec->lock);
        if (under_root(p)) put_record(record_unlink, p, 0, {});
        errno = err;
    }
    return r;
}

// The table a process starts with: the plain one, or the recording one
// when the environment asks for it.
sys_table initial_sys_table() {
    sys_table t = default_sys_table();
    const char *log = std::getenv(record_log_env);
    const char *root = std::getenv(record_root_env);
    if (log == nullptr || root == nullptr || *log == '\0' || *root == '\0') return t;
    static recorder the_recorder;
    the_recorder.log = log;
    char real[4096];
    if (::realpath(root, real) == nullptr) std::abort();
    the_recorder.root = std::string(real) + "/";
    if (const char *fail = std::getenv(record_fail_sync_env)) the_recorder.fail_sync = fail;
    rec = &the_recorder;
    t.open = rec_open;
    t.write = rec_write;
    t.mmap = rec_mmap;
    t.msync = rec_msync;
    t.munmap = rec_munmap;
    t.fsync = rec_sync<::fsync>;
    t.fdatasync = rec_sync<::fdatasync>;
    t.unlink = rec_unlink;
    return t;
}

}  // namespace

sys_table default_sys_table() {
    return sys_table{
        sys_open, ::close,       ::fstat,     ::lseek,     ::write,        ::read,
        ::mmap,   ::munmap,      ::msync,     ::madvise,   sys_fcntl_lock, ::fsync,
        ::rename, ::unlink,      std::malloc, std::calloc, std::realloc,   sys_posix_fallocate,
        ::pread,  sys_fcntl_int, ::fdatasync};
}

sys_table sys = initial_sys_table();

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
