// System-call table and RAII handles shared by the library units.
// Every unit reaches open/mmap/fcntl/write/malloc and friends through
// zyl::sys so that tests can fail the n-th call; nothing here sets a
// message: callers word the failure they understand.
#ifndef ZYL_SYS_H
#define ZYL_SYS_H

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

namespace zyl {

struct sys_table {
    int (*open)(const char *path, int flags, mode_t mode);
    int (*close)(int fd);
    int (*fstat)(int fd, struct stat *st);
    off_t (*lseek)(int fd, off_t offset, int whence);
    ssize_t (*write)(int fd, const void *buf, size_t count);
    ssize_t (*read)(int fd, void *buf, size_t count);
    void *(*mmap)(void *addr, size_t len, int prot, int flags, int fd, off_t off);
    int (*munmap)(void *addr, size_t len);
    int (*msync)(void *addr, size_t len, int flags);
    int (*madvise)(void *addr, size_t len, int advice);
    int (*fcntl_lock)(int fd, int cmd, struct flock *lock);
    int (*fsync)(int fd);
    int (*rename)(const char *from, const char *to);
    int (*unlink)(const char *path);
    void *(*malloc)(size_t size);
    void *(*calloc)(size_t n, size_t size);
    void *(*realloc)(void *ptr, size_t size);
    // Returns 0 or the error number (errno is not set), as posix_fallocate.
    int (*posix_fallocate)(int fd, off_t offset, off_t len);
    ssize_t (*pread)(int fd, void *buf, size_t count, off_t offset);
    // fcntl with an int argument: F_GETFL, F_SETFL, F_DUPFD_CLOEXEC.
    int (*fcntl_int)(int fd, int cmd, int arg);
    int (*fdatasync)(int fd);
};

// The table in force; tests replace entries and restore the defaults.
extern sys_table sys;
sys_table default_sys_table();

// Recording mode, for the power-cut tests: with ZYL_SYS_RECORD naming a log
// file and ZYL_SYS_RECORD_ROOT a directory, the table a process starts with
// appends to the log what reaches each file below that directory: writes,
// the pages changed through shared mappings (taken when the mapping is
// flushed, synced or unmapped), creations, removals, and every sync with
// its start and its completion.  The daemon and its write processes inherit
// the variables, so one log orders the records of all of them.
inline constexpr const char *record_log_env = "ZYL_SYS_RECORD";
inline constexpr const char *record_root_env = "ZYL_SYS_RECORD_ROOT";
// While recording, a sync of a file whose path holds this variable's text
// fails with EIO and covers nothing, as a failing disk's would.
inline constexpr const char *record_fail_sync_env = "ZYL_SYS_RECORD_FAIL_SYNC";

// One record of the log: this head, the path (path_len bytes), then for
// record_data chunks of (offset, length, bytes), data_len bytes in all.
// Each record reaches the log in one append, so records never interleave.
enum record_kind : uint32_t {
    record_data = 1,        // bytes written at offsets
    record_create = 2,      // the file was created
    record_unlink = 3,      // the name was removed
    record_sync_begin = 4,  // a sync of the file (or directory) started: id
    record_sync_end = 5,    // that sync completed
};
struct record_head {
    uint32_t kind;
    uint32_t pid;
    uint64_t id;  // sync records: pairs a completion with its start
    uint32_t path_len;
    uint32_t pad;
    uint64_t data_len;
};
struct record_chunk {
    uint64_t offset;
    uint64_t len;
};

// malloc'ed memory handed to C callers.
struct free_deleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
template <typename T>
using c_ptr = std::unique_ptr<T, free_deleter>;

// Owns one descriptor; close() reports the result where it matters.
class unique_fd {
public:
    unique_fd() noexcept = default;
    explicit unique_fd(int fd) noexcept : fd_(fd) {}
    unique_fd(unique_fd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    unique_fd &operator=(unique_fd &&o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    ~unique_fd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes now; never retried on EINTR (the descriptor is gone either way).
    int close() noexcept {
        if (fd_ < 0) return 0;
        return sys.close(std::exchange(fd_, -1));
    }
    void reset() noexcept {
        if (fd_ >= 0) (void)sys.close(std::exchange(fd_, -1));
    }

private:
    int fd_ = -1;
};

// Owns one mapping of a whole file.
class mapping {
public:
    mapping() noexcept = default;
    mapping(void *addr, size_t len) noexcept : addr_(addr), len_(len) {}
    mapping(mapping &&o) noexcept
        : addr_(std::exchange(o.addr_, nullptr)), len_(std::exchange(o.len_, 0)) {}
    mapping &operator=(mapping &&o) noexcept {
        if (this != &o) {
            reset();
            addr_ = std::exchange(o.addr_, nullptr);
            len_ = std::exchange(o.len_, 0);
        }
        return *this;
    }
    mapping(const mapping &) = delete;
    mapping &operator=(const mapping &) = delete;
    ~mapping() { reset(); }

    char *data() const noexcept { return static_cast<char *>(addr_); }
    size_t size() const noexcept { return len_; }
    explicit operator bool() const noexcept { return addr_ != nullptr; }
    void *release() noexcept {
        len_ = 0;
        return std::exchange(addr_, nullptr);
    }
    void reset() noexcept {
        if (addr_) (void)sys.munmap(std::exchange(addr_, nullptr), std::exchange(len_, 0));
    }

private:
    void *addr_ = nullptr;
    size_t len_ = 0;
};

// Writes all of buf, retrying short writes and EINTR; false with errno set.
bool write_all(int fd, const void *buf, size_t count) noexcept;

// Reserves the blocks of bytes 0 .. len - 1 of a new file (and sets its
// length to len), so that writing through a shared mapping cannot fail
// later for want of space (a SIGBUS) but fails here with ENOSPC; false with
// errno set.  Where the file system cannot reserve (EOPNOTSUPP), the file
// is only extended.
bool reserve_space(int fd, uint64_t len) noexcept;

// A file created exclusively beside its target under a fresh name, so that a
// new database or document appears only complete: it is removed on
// destruction unless install() moved it into place.
class temp_file {
public:
    temp_file() = default;
    temp_file(const temp_file &) = delete;
    temp_file &operator=(const temp_file &) = delete;
    ~temp_file() { remove(); }

    // Creates "<target>.<kind>-<pid>-<random>" open for reading and writing;
    // false with "opening '<shown>': <reason>" set (shown: the name the
    // user gave, target when NULL).
    bool create(const std::string &target, const char *kind = "tmp", const char *shown = nullptr);
    // Syncs (unless sync is false) and closes the file, then renames it to
    // target, or with no_overwrite links it there (refused if target
    // exists); false with a message that names shown (target when NULL),
    // never the temporary name.  The temporary name is gone afterwards
    // either way.
    bool install(const char *target, bool no_overwrite = false, bool sync = true,
                 const char *shown = nullptr);
    // Closes and removes the file now.
    void remove() noexcept;
    // Removes the name only: the descriptor stays usable as a scratch file
    // that nothing can leave behind.
    void unlink_name() noexcept;

    int fd() const noexcept { return fd_.get(); }
    unique_fd &handle() noexcept { return fd_; }
    const std::string &path() const noexcept { return path_; }

private:
    std::string path_;
    unique_fd fd_;
};

}  // namespace zyl

#endif
