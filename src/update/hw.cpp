// Holt-Winters archives outside the per-CF arithmetic: record
// initialisation, the dispatch of one step to the CF's update, seasonal row
// lookup, violation history, the seasonal smoother and the reset of learned
// state.  Works on a zyl_t mapped read-write; every link between archives
// is bounds-checked, since tune or a damaged file may leave bad indices.
#include "update/hw.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/format.h"
#include "core/sys.h"

namespace zyl {

namespace {

// Number of data sources, which is also the number of doubles in one archive row and of cdp_prep
// records per archive.
uint64_t ds_count(const zyl_t *db) { return db->stat_head->ds_count; }

// The records lie archive by archive, one per data source within each: with 3 data sources,
// archive 2 and source 1 give index 2 * 3 + 1 = 7. Neither index is checked here.
cdp_prep_t &record(zyl_t *db, uint64_t a, uint64_t d) { return db->cdp_prep[a * ds_count(db) + d]; }

// Decimal value of the version field (leading digits; none give 0).
long file_version(const zyl_t *db) {
    // The loop is bounded by the field size, so the text needs no terminating NUL; "0003" gives 3.
    long v = 0;
    for (size_t i = 0; i < sizeof db->stat_head->version; ++i) {
        char c = db->stat_head->version[i];
        if (c < '0' || c > '9') break;
        v = v * 10 + (c - '0');
    }
    return v;
}

// Offset of the cdp_prep section in the file.
uint64_t cdp_prep_offset(const zyl_t *db) {
    // The sections before cdp_prep are, in order, the static header, data source definitions,
    // archive definitions, live header and pdp_prep records. Files below version 3 hold a bare
    // 64-bit integer where later ones hold a whole live_head_t, so the version decides the offset.
    uint64_t d = db->stat_head->ds_count, r = db->stat_head->rra_count;
    uint64_t live = file_version(db) < 3 ? sizeof(int64_t) : sizeof(live_head_t);
    return sizeof(stat_head_t) + d * sizeof(ds_def_t) + r * sizeof(rra_def_t) + live +
           d * sizeof(pdp_prep_t);
}

// Brings the file's cdp_prep section in line with db.  The records normally
// live in the shared mapping, and are then the file already; copying a
// region onto itself would only be an overlapping copy.  -1 on a short write.
int write_cdp_prep(zyl_t *db, zyl_file_t *file) {
    uint64_t off = cdp_prep_offset(db);
    size_t len = db->stat_head->rra_count * db->stat_head->ds_count * sizeof(cdp_prep_t);
    // The copy is skipped only when the records sit at exactly this offset of this file's own
    // mapping. Records held anywhere else have to be written out.
    if (file->simple != nullptr && file->simple->map != nullptr &&
        reinterpret_cast<char *>(db->cdp_prep) == file->simple->map + off) {
        return 0;
    }
    // A failed seek gives -2, apart from the -1 of a short write, so that apply_smoother can
    // report which of the two happened.
    if (zyl_seek(file, static_cast<int64_t>(off), SEEK_SET) != 0) return -2;
    if (zyl_write(file, db->cdp_prep, len) != static_cast<long>(len)) return -1;
    return 0;
}

// NULL for a CF that is not a forecasting one; callers use this to detect a link that ends at the
// wrong kind of archive.
const hw_model_t *model_of_cf(int cf) {
    if (cf == CF_HWPREDICT) return &hw_additive_model;
    if (cf == CF_MHWPREDICT) return &hw_multiplicative_model;
    return nullptr;
}

// The model of the forecasting archive reached from a after `hops` links.
const hw_model_t *model_after(const zyl_t *db, unsigned long a, int hops) {
    long idx = static_cast<long>(a);
    // Each hop replaces the index by the one the archive depends on, and a negative index ends the
    // walk with NULL. An archive reached with the wrong CF also gives NULL, through model_of_cf.
    for (int i = 0; i < hops; ++i) {
        idx = dependent_rra(db, static_cast<unsigned long>(idx));
        if (idx < 0) return nullptr;
    }
    return model_of_cf(lookup_cf(db->rra_def[idx]));
}

}  // namespace

int update_aberrant_CF(zyl_t *db, double y, int cf, unsigned long cdp_idx, unsigned long rra_idx,
                       unsigned long ds_idx, int slot, const double *coefs) {
    // y is stored before the dispatch, so for a CF without a case below it simply stays as the
    // slot's value and the call succeeds.
    db->cdp_prep[cdp_idx].scratch[slot].as_value = y;
    const hw_model_t *model = nullptr;
    switch (cf) {
        case CF_HWPREDICT:
            update_hwpredict(db, y, rra_idx, ds_idx, slot, hw_additive_model);
            return 0;
        case CF_MHWPREDICT:
            update_hwpredict(db, y, rra_idx, ds_idx, slot, hw_multiplicative_model);
            return 0;
        case CF_DEVPREDICT:
            update_devpredict(db, rra_idx, ds_idx, slot);
            return 0;
        case CF_SEASONAL:
            // The seasonal kinds link straight to their forecasting archive, hence one hop.
            // Without a model there the step is refused with -1, and no error text is set here.
            if ((model = model_after(db, rra_idx, 1)) == nullptr) return -1;
            update_seasonal(db, y, rra_idx, ds_idx, slot, coefs, *model);
            return 0;
        case CF_DEVSEASONAL:
            if ((model = model_after(db, rra_idx, 1)) == nullptr) return -1;
            update_devseasonal(db, y, rra_idx, ds_idx, slot, coefs, *model);
            return 0;
        case CF_FAILURES:
            // A FAILURES archive reaches the forecasting archive through one archive in between,
            // hence two hops.
            if ((model = model_after(db, rra_idx, 2)) == nullptr) return -1;
            return update_failures(db, y, rra_idx, ds_idx, slot, *model);
        default:
            return 0;
    }
}

int lookup_seasonal(zyl_t *db, unsigned long rra_idx, uint64_t rra_start, zyl_file_t *file,
                    uint64_t offset, double **coefs) {
    const rra_def_t &def = db->rra_def[rra_idx];
    uint64_t d = ds_count(db);
    uint64_t row = db->rra_ptr[rra_idx].cur_row + offset;
    // The archive is a ring: with 10 rows, current row 8 and offset 3, row 11 wraps to row 1.
    if (row >= def.rows) row %= def.rows;
    // The buffer is allocated only on the first call and reused while the caller keeps the
    // pointer. It belongs to the caller, also after a failed seek or read, and holds one double
    // per data source.
    if (*coefs == nullptr) {
        *coefs = static_cast<double *>(sys.malloc(d * sizeof(double)));
        if (*coefs == nullptr) {
            zyl_set_error("memory allocation failure: seasonal coef");
            return -1;
        }
    }
    uint64_t pos = rra_start + row * d * sizeof(double);
    if (zyl_seek(file, static_cast<int64_t>(pos), SEEK_SET) != 0) {
        zyl_set_error("seek operation failed in lookup_seasonal(): %lu\n",
                      static_cast<unsigned long>(pos));
        return -1;
    }
    size_t len = d * sizeof(double);
    if (zyl_read(file, *coefs, len) != static_cast<long>(len)) {
        zyl_set_error("read operation failed in lookup_seasonal(): %lu\n",
                      static_cast<unsigned long>(pos));
        return -1;
    }
    return 0;
}

void erase_violations(zyl_t *db, unsigned long cdp_idx, unsigned long rra_idx) {
    const rra_def_t &def = db->rra_def[rra_idx];
    if (lookup_cf(def) != CF_FAILURES) return;
    // The window length comes from the file, so it is capped before it serves as a byte count for
    // the memset on scratch. cdp_idx must be a record of archive rra_idx, since the length is
    // taken from that archive.
    uint64_t window =
        std::min<uint64_t>(def.params[ZYL_RRA_WINDOW_LENGTH].as_count, ZYL_MAX_FAILURES_WINDOW);
    std::memset(db->cdp_prep[cdp_idx].scratch, 0, window);
}

int queue_alloc(fifo_queue_t *queue, int capacity) {
    queue->items = static_cast<double *>(sys.malloc(sizeof(double) * capacity));
    if (queue->items == nullptr) return -1;
    queue->capacity = capacity;
    // Head starts at capacity, which queue_pop reduces to slot 0, the slot the first push fills.
    queue->head = capacity;
    queue->tail = 0;
    return 0;
}

// There is no check for a full queue: a push beyond capacity overwrites the oldest value.
// apply_smoother holds at most width values at once, which is the capacity it asks for.
void queue_push(fifo_queue_t *queue, double value) {
    queue->items[queue->tail] = value;
    queue->tail = (queue->tail + 1) % queue->capacity;
}

// Returns the oldest value. The caller must know that one is there, as an empty queue is not
// detected.
double queue_pop(fifo_queue_t *queue) {
    int i = queue->head % queue->capacity;
    queue->head = (i + 1) % queue->capacity;
    return queue->items[i];
}

int queue_isempty(const fifo_queue_t *queue) {
    return queue->head % queue->capacity == queue->tail;
}

// Clearing the pointer makes a second call harmless, and a zeroed queue that was never allocated
// can be passed too.
void queue_dealloc(fifo_queue_t *queue) {
    std::free(queue->items);
    queue->items = nullptr;
}

// Remainder in 0..m-1 for negative v as well: MyMod(-3, 10) is 10 - 3 = 7, and MyMod(-10, 10) gets
// r = 10, which becomes 0. Adding 1 before negating keeps the smallest long from overflowing. m
// must not be 0.
unsigned long MyMod(long v, unsigned long m) {
    if (v >= 0) return static_cast<unsigned long>(v) % m;
    unsigned long r = m - (static_cast<unsigned long>(-(v + 1)) + 1) % m;
    return r == m ? 0 : r;
}

int apply_smoother(zyl_t *db, unsigned long rra_idx, uint64_t rra_start, zyl_file_t *file) {
    const rra_def_t &def = db->rra_def[rra_idx];
    const uint64_t rows = def.rows;
    const uint64_t d = ds_count(db);
    double fraction = file_version(db) >= 4 ? def.params[ZYL_RRA_SMOOTHING_WINDOW].as_value : 0.05;
    // Rows on each side of the centre: 288 rows at 0.05 give floor(7.2) = 7, a window of 15. With
    // 20 rows the result is 0 and nothing is smoothed.
    double half = std::floor(fraction / 2 * static_cast<double>(rows));
    if (!(half >= 1)) return 0;  // also a NaN or negative fraction
    // A window wider than the season only wraps onto itself; keep it inside.
    const uint64_t offset =
        std::min<uint64_t>(static_cast<uint64_t>(std::min(half, 1e18)), (rows - 1) / 2);
    if (offset == 0) return 0;
    const uint64_t width = 2 * offset + 1;

    constexpr const char *oom = "apply smoother: memory allocation failure";
    const size_t total = rows * d;
    c_ptr<double> block(static_cast<double *>(sys.malloc(total * sizeof(double))));
    if (!block) {
        zyl_set_error("%s", oom);
        return -1;
    }
    double *values = block.get();
    if (zyl_seek(file, static_cast<int64_t>(rra_start), SEEK_SET) != 0) {
        zyl_set_error("seek to rra %lu failed", static_cast<unsigned long>(rra_start));
        return -1;
    }
    // Cleared so that a short read which sets no errno does not report a stale one.
    errno = 0;
    long got = zyl_read(file, values, total * sizeof(double));
    // Only complete doubles count; a read error counts as none.
    size_t whole = got > 0 ? static_cast<size_t>(got) / sizeof(double) : 0;
    if (whole < total) {
        zyl_set_error("reading value failed: %s", zyl_strerror(errno));
        // Values that could not be read are unknown: the archive is left alone.
        for (size_t i = whole; i < total; ++i) values[i] = zyl_set_to_DNAN();
    }
    // One unknown value in any data source leaves the whole archive unsmoothed. This also catches
    // the rows marked unknown after a short read, so that case returns 0 with the error text set.
    for (size_t i = 0; i < total; ++i) {
        if (std::isnan(values[i])) return 0;  // still learning: not smoothed yet
    }

    // One zeroed block serves both running sums: the first d entries are the window sums, the next
    // d the levels.
    c_ptr<double> sums(static_cast<double *>(sys.calloc(2 * d, sizeof(double))));
    // The zeroing matters: release_queues may run after only some queues were allocated, and the
    // others must then hold NULL.
    c_ptr<fifo_queue_t> queues(static_cast<fifo_queue_t *>(sys.calloc(d, sizeof(fifo_queue_t))));
    if (!sums || !queues) {
        zyl_set_error("%s", oom);
        return -1;
    }
    double *window_sum = sums.get();
    double *level = sums.get() + d;
    fifo_queue_t *q = queues.get();
    // The c_ptr frees the array of queues but not the items each one owns, so this must run on
    // each way out once allocation has begun.
    auto release_queues = [&] {
        for (uint64_t j = 0; j < d; ++j) queue_dealloc(&q[j]);
    };
    for (uint64_t j = 0; j < d; ++j) {
        if (queue_alloc(&q[j], static_cast<int>(width)) != 0) {
            release_queues();
            zyl_set_error("%s", oom);
            return -1;
        }
    }
    const long off = static_cast<long>(offset);
    // Primes the window with all but its last row. With 10 rows and an offset of 2 these are rows
    // 8, 9, 0 and 1.
    for (long i = 0; i < 2 * off; ++i) {
        uint64_t k = MyMod(i - off, rows);
        for (uint64_t j = 0; j < d; ++j) {
            queue_push(&q[j], values[k * d + j]);
            window_sum[j] += values[k * d + j];
        }
    }
    // Results go into the block at once, so once the window wraps past the
    // last row it picks up values already smoothed in this pass.
    for (long i = off; i < static_cast<long>(rows) + off; ++i) {
        // k is the row entering the window and c its centre. Continuing the example, i = 2 adds
        // row 2, stores the mean of rows 8, 9, 0, 1, 2 in row 0 and then drops row 8; the last
        // pass, i = 11, stores row 9.
        uint64_t k = MyMod(i, rows);
        uint64_t c = MyMod(i - off, rows);
        for (uint64_t j = 0; j < d; ++j) {
            window_sum[j] += values[k * d + j];
            queue_push(&q[j], values[k * d + j]);
            values[c * d + j] = window_sum[j] / static_cast<double>(width);
            level[j] += values[c * d + j];
            // The queue returns the value as it was when added. Reading it back from the block
            // would not do, since that row may have been overwritten with its mean by now.
            window_sum[j] -= queue_pop(&q[j]);
        }
    }
    release_queues();
    // Turns the sum of the smoothed values into each data source's mean over the season.
    for (uint64_t j = 0; j < d; ++j) level[j] /= static_cast<double>(rows);

    // Only SEASONAL archives are adjusted by their level; for others the smoothed rows are written
    // as they are.
    if (lookup_cf(def) == CF_SEASONAL) {
        long h = dependent_rra(db, rra_idx);
        const hw_model_t *model = h < 0 ? nullptr : model_of_cf(lookup_cf(db->rra_def[h]));
        if (model == nullptr) {
            // The CF name is printed with an explicit length because the field need not end in a
            // NUL; with no dependent archive it is empty.
            std::string_view cf =
                h < 0 ? std::string_view() : zyl::field_view(db->rra_def[h].cf, sizeof def.cf);
            zyl_set_error("apply smoother: SEASONAL rra doesn't have valid dependency: %.*s",
                          static_cast<int>(cf.size()), cf.data());
            return -1;
        }
        for (uint64_t j = 0; j < d; ++j) {
            for (uint64_t r = 0; r < rows; ++r) {
                values[r * d + j] = model->init_seasonality(values[r * d + j], level[j]);
            }
            // The intercept changed is that of the forecasting archive h, not of the archive being
            // smoothed.
            record(db, static_cast<uint64_t>(h), j).scratch[ZYL_CDP_INTERCEPT].as_value += level[j];
        }
        int rc = write_cdp_prep(db, file);
        if (rc == -2) {
            zyl_set_error("apply_smoother: seek to cdp_prep failed");
            return -1;
        }
        if (rc != 0) {
            zyl_set_error("apply_smoother: cdp_prep write failed");
            return -1;
        }
    }

    // The smoothed rows have existed only in the block so far; the failures above return with the
    // archive's rows in the file untouched.
    if (zyl_seek(file, static_cast<int64_t>(rra_start), SEEK_SET) != 0) {
        zyl_set_error("apply_smoother: seek to pos %lu failed",
                      static_cast<unsigned long>(rra_start));
        return -1;
    }
    if (zyl_write(file, values, total * sizeof(double)) !=
        static_cast<long>(total * sizeof(double))) {
        zyl_set_error("apply_smoother: write failed to %lu", static_cast<unsigned long>(rra_start));
        return -1;
    }
    return 0;
}

void reset_aberrant_coefficients(zyl_t *db, zyl_file_t *file, unsigned long ds_idx) {
    const uint64_t d = ds_count(db);
    const uint64_t r_count = db->stat_head->rra_count;
    // The archives follow the header in definition order, so a running offset finds each one.
    uint64_t archive_start = file->header_length;
    const double dnan = zyl_set_to_DNAN();
    for (uint64_t a = 0; a < r_count; ++a) {
        const rra_def_t &def = db->rra_def[a];
        cdp_prep_t &rec = record(db, a, ds_idx);
        int cf = lookup_cf(def);
        switch (cf) {
            case CF_HWPREDICT:
            case CF_MHWPREDICT:
                init_hwpredict_cdp(&rec);
                break;
            case CF_SEASONAL:
            case CF_DEVSEASONAL: {
                rec.scratch[ZYL_CDP_SEASONAL].as_value = dnan;
                rec.scratch[ZYL_CDP_LAST_SEASONAL].as_value = dnan;
                // Goes to this data source's value in the first row. With 3 data sources and
                // ds_idx 1, the writes land at 8, 32 and 56 bytes from the archive start.
                zyl_seek(file, static_cast<int64_t>(archive_start + 8 * ds_idx), SEEK_SET);
                for (uint64_t row = 0; row < def.rows; ++row) {
                    if (zyl_write(file, &dnan, sizeof dnan) != sizeof dnan) {
                        std::string_view kw = zyl::field_view(def.cf, sizeof def.cf);
                        zyl_set_error(
                            "reset_aberrant_coefficients: write failed data source %lu rra %.*s",
                            ds_idx, static_cast<int>(kw.size()), kw.data());
                        return;
                    }
                    // The write has already moved 8 bytes on, so skipping the other d - 1 values
                    // reaches the same column in the next row.
                    zyl_seek(file, static_cast<int64_t>(8 * (d - 1)), SEEK_CUR);
                }
                break;
            }
            case CF_FAILURES:
                erase_violations(db, a * d + ds_idx, a);
                break;
            default:
                break;
        }
        // Must run for archives that are not reset as well, or the offsets of all later ones would
        // be wrong.
        archive_start += def.rows * d * sizeof(double);
    }
    // The loop changed the records only in memory; this brings the file in line when they are not
    // part of its mapping.
    if (write_cdp_prep(db, file) != 0) {
        zyl_set_error("reset_aberrant_coefficients: cdp_prep write failed");
    }
}

}  // namespace zyl
