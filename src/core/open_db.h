// RAII owner of one open database for the operations: closes the file and
// frees the zyl_t on every path out.  Also the header-only open of readers
// that read their rows with pread.
#ifndef ZYL_OPEN_DB_H
#define ZYL_OPEN_DB_H

#include <cstddef>
#include <cstdint>

#include "core/format.h"
#include "core/sys.h"
#include "zyl.h"

namespace zyl {

// The file version as file_version gives it, without its conversion for
// the usual four digits and NUL.
inline int version_number(const stat_head_t *head) noexcept {
    const char *v = head->version;
    int n = 0;
    for (int i = 0; i < 4; ++i) {
        if (v[i] < '0' || v[i] > '9') return file_version(head);
        n = n * 10 + (v[i] - '0');
    }
    return v[4] == '\0' ? n : file_version(head);
}

// Opens path read-only for a reader that reads a few rows itself: the
// header is read into memory (*header, which db points into) instead of
// the whole file being mapped, with the checks and messages of zyl_open;
// file->simple->map is NULL, so rows are read from file->simple->fd, never
// with zyl_read.  A file whose header cannot be what it claims is opened
// by zyl_open, which names the fault (the mapping is then set).  Release
// with zyl_close, then zyl_free(db), then *header.
zyl_file_t *open_header_only(const char *path, zyl_t *db, c_ptr<char> *header);

// The header of a database read into memory, with the checks and
// messages of zyl_open, for a reader that reads a few rows itself with
// pread on fd(): no mapping to set up and fault in, and no allocation for
// the usual header, which is held inside the object.  A file whose header
// cannot be what it claims is handed to zyl_open, which names the fault.
class header_copy {
public:
    header_copy() noexcept { zyl_init(&db_); }
    header_copy(const header_copy &) = delete;
    header_copy &operator=(const header_copy &) = delete;
    ~header_copy();
    // false with the message set.
    bool open(const char *path);
    const zyl_t &db() const noexcept { return db_; }
    int fd() const noexcept { return mapped_ != nullptr ? mapped_->simple->fd : fd_.get(); }
    uint64_t header_length() const noexcept { return header_length_; }
    uint64_t file_length() const noexcept { return file_length_; }

private:
    unique_fd fd_;
    zyl_t db_;
    uint64_t header_length_ = 0;
    uint64_t file_length_ = 0;
    zyl_file_t *mapped_ = nullptr;  // the zyl_open of a damaged-looking header
    c_ptr<char> large_;             // a header longer than inline_
    alignas(std::max_align_t) char inline_[4096];
};

class open_db {
public:
    open_db() noexcept { zyl_init(&db_); }
    open_db(const open_db &) = delete;
    open_db &operator=(const open_db &) = delete;
    ~open_db() {
        (void)close();
        zyl_free(&db_);
    }
    // false with the message of zyl_open.
    bool open(const char *path, unsigned mode) {
        file_ = zyl_open(path, &db_, mode);
        return file_ != nullptr;
    }
    // Read-only, with the header in memory and the rows left to the caller
    // (open_header_only); false with the message set.
    bool open_header(const char *path) {
        file_ = open_header_only(path, &db_, &header_);
        return file_ != nullptr;
    }
    // Closes now; the result of zyl_close (its message is set on failure).
    int close() {
        if (file_ == nullptr) return 0;
        zyl_file_t *f = file_;
        file_ = nullptr;
        return zyl_close(f);
    }
    zyl_t &db() noexcept { return db_; }
    zyl_file_t *file() noexcept { return file_; }

private:
    zyl_t db_;
    zyl_file_t *file_ = nullptr;
    c_ptr<char> header_;  // what db_ points into after open_header
};

}  // namespace zyl

#endif
