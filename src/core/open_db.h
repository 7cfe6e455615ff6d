// RAII owner of one open database for the operations: closes the file and
// frees the zyl_t on every path out.  Also the header-only open of readers
// that read their rows with pread.
#ifndef ZYL_OPEN_DB_H
#define ZYL_OPEN_DB_H

#include "core/sys.h"
#include "zyl.h"

namespace zyl {

// Opens path read-only for a reader that reads a few rows itself: the
// header is read into memory (*header, which db points into) instead of
// the whole file being mapped, with the checks and messages of zyl_open;
// file->simple->map is NULL, so rows are read from file->simple->fd, never
// with zyl_read.  A file whose header cannot be what it claims is opened
// by zyl_open, which names the fault (the mapping is then set).  Release
// with zyl_close, then zyl_free(db), then *header.
zyl_file_t *open_header_only(const char *path, zyl_t *db, c_ptr<char> *header);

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
