// Helpers shared by the update, Holt-Winters and tune tests: creating a
// database, running updates, and looking into (or patching) a file through
// the real access layer.
#ifndef ZYL_UPDATE_FIXTURE_H
#define ZYL_UPDATE_FIXTURE_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "support/test_util.h"
#include "zyl.h"

namespace zyl::test {

// A start time aligned to an hour (so to every step and row span used).
constexpr time_t aligned_start = 1199998800;

inline void create_db(const std::string &path, unsigned long step, time_t start,
                      std::vector<const char *> defs) {
    zyl_clear_error();
    ASSERT_EQ(zyl_create_r(path.c_str(), step, start, static_cast<int>(defs.size()), defs.data()),
              0)
        << zyl_get_error();
}

// Runs zyl_update_r; returns its result, the message in *msg.
inline int update_db(const std::string &path, const std::vector<std::string> &readings,
                     const char *tmplt = nullptr, std::string *msg = nullptr) {
    std::vector<const char *> argv;
    for (const auto &r : readings) argv.push_back(r.c_str());
    zyl_clear_error();
    int rc = zyl_update_r(path.c_str(), tmplt, static_cast<int>(argv.size()), argv.data());
    if (msg != nullptr) *msg = zyl_get_error();
    zyl_clear_error();
    return rc;
}

inline std::string at(time_t t, const std::string &values) {
    return std::to_string(static_cast<long long>(t)) + ":" + values;
}

// An open database, read-only for looking or read-write for patching.
class db_view {
public:
    explicit db_view(const std::string &path, unsigned mode = ZYL_OPEN_READONLY) {
        zyl_init(&db_);
        zyl_clear_error();
        file_ = zyl_open(path.c_str(), &db_, mode);
        if (file_ == nullptr) ADD_FAILURE() << "open " << path << ": " << zyl_get_error();
    }
    ~db_view() {
        if (file_ != nullptr) zyl_close(file_);
        zyl_free(&db_);
    }
    db_view(const db_view &) = delete;
    db_view &operator=(const db_view &) = delete;

    bool ok() const { return file_ != nullptr; }
    zyl_t &db() { return db_; }
    zyl_file_t *file() { return file_; }
    uint64_t ds_count() const { return db_.stat_head->ds_count; }
    uint64_t rra_count() const { return db_.stat_head->rra_count; }
    pdp_prep_t &pdp(uint64_t d) { return db_.pdp_prep[d]; }
    cdp_prep_t &cdp(uint64_t a, uint64_t d) { return db_.cdp_prep[a * ds_count() + d]; }
    rra_def_t &rra(uint64_t a) { return db_.rra_def[a]; }
    ds_def_t &ds(uint64_t d) { return db_.ds_def[d]; }
    uint64_t &cur_row(uint64_t a) { return db_.rra_ptr[a].cur_row; }

    uint64_t archive_start(uint64_t a) const {
        uint64_t pos = file_->header_length;
        for (uint64_t i = 0; i < a; ++i) pos += db_.rra_def[i].rows * ds_count() * 8;
        return pos;
    }
    double *row_ptr(uint64_t a, uint64_t r) {
        return reinterpret_cast<double *>(file_->simple->map + archive_start(a) +
                                          r * ds_count() * 8);
    }
    double value(uint64_t a, uint64_t r, uint64_t d) { return row_ptr(a, r)[d]; }
    // The n most recent rows of data source d, oldest first.
    std::vector<double> last_rows(uint64_t a, uint64_t n, uint64_t d = 0) {
        std::vector<double> out;
        uint64_t rows = db_.rra_def[a].rows;
        for (uint64_t k = n; k > 0; --k) {
            uint64_t r = (cur_row(a) + rows - (k - 1) % rows) % rows;
            out.push_back(value(a, r, d));
        }
        return out;
    }

private:
    zyl_t db_;
    zyl_file_t *file_ = nullptr;
};

// NaN-aware equality for EXPECT_PRED2.
inline bool same_value(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return a == b;
}

}  // namespace zyl::test

#endif
