// RAII owner of one open database for the operations: closes the file and
// frees the zyl_t on every path out.
#ifndef ZYL_OPEN_DB_H
#define ZYL_OPEN_DB_H

#include "zyl.h"

namespace zyl {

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
};

}  // namespace zyl

#endif
