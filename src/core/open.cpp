// File access layer: opens a database file, maps it whole and points a
// zyl_t at each header section inside the mapping; rows are copied to and
// from the mapping at a byte position.  Readers that read only a few rows
// (fetch) may instead have the header read into memory and read the rows
// with pread: no mapping to set up and fault in.  Every header count comes
// from the file itself, so each section is
// bounds-checked (with overflow-safe arithmetic) before it is used, and the
// header's counts, times and links are checked against the limits of
// core/format.h: this is the one header check every operation goes through.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/archives.h"
#include "core/error.h"
#include "core/format.h"
#include "core/named_file.h"
#include "core/open_db.h"
#include "core/sys.h"
#include "zyl.h"

using zyl::sys;

namespace {

uint64_t page_start(uint64_t x, uint64_t page) { return x - x % page; }

// ZYL_VERSION_MAX as a number, worked out once by the compiler.
constexpr int parse_version(const char *text) {
    int v = 0;
    for (; *text >= '0' && *text <= '9'; ++text) v = v * 10 + (*text - '0');
    return v;
}
constexpr int highest_version = parse_version(ZYL_VERSION_MAX);

void advise(char *map, uint64_t from, uint64_t len, int advice) {
    // Advice is a hint: a refusal changes nothing we rely on.
    if (len > 0) (void)sys.madvise(map + from, len, advice);
}

// The two records of an open file live in one block: one allocation per
// open, released by zyl_close with the zyl_file_t.
struct file_block {
    zyl_file_t file;
    zyl_simple_file_t simple;
};

// Owns the records of an open file until they are handed out.
struct file_records {
    zyl::c_ptr<file_block> block;
    zyl_file_t *file = nullptr;
    zyl_simple_file_t *simple = nullptr;

    // Allocates both records; false with the message set.
    bool allocate(const char *path) {
        block.reset(static_cast<file_block *>(sys.calloc(1, sizeof(file_block))));
        if (!block) {
            zyl_set_error("allocating zyl_file descriptor for '%s'", path);
            return false;
        }
        file = &block->file;
        simple = &block->simple;
        return true;
    }
    zyl_file_t *release() {
        file->simple = simple;
        return &block.release()->file;
    }
};

// Bytes needed for count records of size bytes; false on overflow.
bool section_bytes(uint64_t count, uint64_t size, uint64_t *bytes) {
    return !__builtin_mul_overflow(count, size, bytes);
}

// Walks the header sections of a normal-mode open.  Returns false with the
// message set; db->stat_head is then reset by the caller.
class header_walker {
public:
    header_walker(char *map, uint64_t length) : map_(map), length_(length) {}

    // Points *member at the next section of count records of size bytes.
    template <typename T>
    bool locate(T **member, uint64_t count, const char *name) {
        uint64_t bytes = 0;
        uint64_t end = 0;
        if (!section_bytes(count, sizeof(T), &bytes) ||
            __builtin_add_overflow(offset_, bytes, &end) || end > length_) {
            zyl_set_error("reached EOF while loading header zyl->%s", name);
            return false;
        }
        *member = reinterpret_cast<T *>(map_ + offset_);
        offset_ = end;
        return true;
    }

    uint64_t offset() const { return offset_; }

private:
    char *map_;
    uint64_t length_;
    uint64_t offset_ = 0;
};

// "'<path>' is damaged: <what>", naming the field as the header report
// (zyltool info) and the XML form name it; always false.
bool damaged(const char *path, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
bool damaged(const char *path, const char *fmt, ...) {
    char what[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(what, sizeof what, fmt, ap);
    va_end(ap);
    zyl_set_error("'%s' is damaged: %s", path, what);
    return false;
}

// The counts of the static header that every operation divides by or
// loops over.
bool check_counts(const char *path, const stat_head_t &head) {
    if (head.ds_count == 0)
        return damaged(path, "ds_count is 0 (at least one data source is needed)");
    if (head.rra_count == 0)
        return damaged(path, "rra_count is 0 (at least one archive is needed)");
    if (head.step == 0) return damaged(path, "step is 0 (at least 1 second is needed)");
    if (head.step > zyl::max_row_span) {
        return damaged(path, "step %" PRIu64 " is above %" PRIu64 " seconds", head.step,
                       zyl::max_row_span);
    }
    return true;
}

// Rows, points per row, the time an archive covers and the links between
// Holt-Winters archives.  Unknown CF keywords pass: the operations that
// need the CF name it (cf_conv's message), the others do not care.
bool check_archives(const char *path, const zyl_t &db) {
    const uint64_t step = db.stat_head->step;
    const uint64_t r = db.stat_head->rra_count;
    for (uint64_t a = 0; a < r; ++a) {
        const rra_def_t &rra = db.rra_def[a];
        if (rra.rows == 0)
            return damaged(path, "rra[%" PRIu64 "].rows is 0 (at least 1 is needed)", a);
        if (rra.pdp_per_row == 0) {
            return damaged(path, "rra[%" PRIu64 "].pdp_per_row is 0 (at least 1 is needed)", a);
        }
        const uint64_t span = zyl::checked_row_span(step, rra.pdp_per_row);
        if (span == 0 || !zyl::covered_fits(span, rra.rows)) {
            return damaged(path,
                           "rra[%" PRIu64 "] covers more time than a file can hold (step %" PRIu64
                           " x pdp_per_row %" PRIu64 " x rows %" PRIu64 ")",
                           a, step, rra.pdp_per_row, rra.rows);
        }
        const int cf = zyl::lookup_cf(rra);
        if (cf >= CF_HWPREDICT) {
            const uint64_t dep = rra.params[ZYL_RRA_DEPENDENT_RRA_IDX].as_count;
            if (dep >= r) {
                return damaged(path,
                               "rra[%" PRIu64 "].dependent_rra_idx %" PRIu64
                               " names no archive (there are %" PRIu64 ")",
                               a, dep, r);
            }
        }
        if (cf == CF_FAILURES) {
            const uint64_t window = rra.params[ZYL_RRA_WINDOW_LENGTH].as_count;
            if (window < 1 || window > ZYL_MAX_FAILURES_WINDOW) {
                return damaged(path,
                               "rra[%" PRIu64 "].window_length %" PRIu64 " is not from 1 to %d", a,
                               window, ZYL_MAX_FAILURES_WINDOW);
            }
        }
    }
    return true;
}

bool check_live_head(const char *path, const live_head_t &live) {
    if (live.last_up < 0 || live.last_up >= zyl::max_time) {
        return damaged(path, "last_update %" PRId64 " is not from 0 to %" PRId64, live.last_up,
                       zyl::max_time - 1);
    }
    if (live.last_up_usec < 0 || live.last_up_usec >= 1000000) {
        return damaged(path, "last_update_usec %" PRId64 " is not from 0 to 999999",
                       live.last_up_usec);
    }
    return true;
}

bool check_row_pointers(const char *path, const zyl_t &db) {
    for (uint64_t a = 0; a < db.stat_head->rra_count; ++a) {
        const uint64_t cur = db.rra_ptr[a].cur_row;
        if (cur >= db.rra_def[a].rows) {
            return damaged(path,
                           "rra[%" PRIu64 "].cur_row %" PRIu64 " is not below its %" PRIu64 " rows",
                           a, cur, db.rra_def[a].rows);
        }
    }
    return true;
}

// The header checks of a normal open over the length bytes at map of a
// file of file_length bytes; false with the message set.
bool load_header(const char *path, char *map, uint64_t length, uint64_t file_length, zyl_t *db,
                 uint64_t *header_len) {
    header_walker walk(map, length);
    if (!walk.locate(&db->stat_head, 1, "stat_head")) return false;
    const stat_head_t *head = db->stat_head;
    if (std::memcmp(head->cookie, ZYL_COOKIE, sizeof head->cookie) != 0) {
        zyl_set_error("'%s' is not an ZYL file", path);
        return false;
    }
    if (head->float_cookie != ZYL_FLOAT_COOKIE) {
        zyl_set_error("This ZYL was created on another architecture");
        return false;
    }
    const int version = zyl::version_number(head);
    if (version > highest_version) {
        char text[sizeof head->version + 1] = {};
        std::memcpy(text, head->version, sizeof head->version);
        zyl_set_error("can't handle ZYL file version %s", text);
        return false;
    }
    if (!check_counts(path, *head)) return false;
    const uint64_t d = head->ds_count;
    const uint64_t r = head->rra_count;
    uint64_t dr = 0;
    if (!walk.locate(&db->ds_def, d, "ds_def") || !walk.locate(&db->rra_def, r, "rra_def") ||
        !check_archives(path, *db)) {
        return false;
    }
    if (version < 3) {
        if (!walk.locate(&db->legacy_last_up, 1, "legacy_last_up")) return false;
        auto *live = static_cast<live_head_t *>(sys.malloc(sizeof(live_head_t)));
        if (live == nullptr) {
            db->legacy_last_up = nullptr;
            zyl_set_error("live_head_t malloc");
            return false;
        }
        live->last_up = *db->legacy_last_up;
        live->last_up_usec = 0;
        db->live_head = live;
    } else if (!walk.locate(&db->live_head, 1, "live_head")) {
        return false;
    }
    if (!check_live_head(path, *db->live_head)) return false;
    if (!walk.locate(&db->pdp_prep, d, "pdp_prep")) return false;
    if (__builtin_mul_overflow(d, r, &dr)) {
        zyl_set_error("reached EOF while loading header zyl->cdp_prep");
        return false;
    }
    if (!walk.locate(&db->cdp_prep, dr, "cdp_prep") || !walk.locate(&db->rra_ptr, r, "rra_ptr") ||
        !check_row_pointers(path, *db)) {
        return false;
    }
    *header_len = walk.offset();

    // The data area must be complete; a longer file is accepted.
    uint64_t rows = 0;
    bool overflow = false;
    for (uint64_t i = 0; i < r && !overflow; ++i) {
        overflow = __builtin_add_overflow(rows, db->rra_def[i].rows, &rows);
    }
    uint64_t data = 0;
    uint64_t need = 0;
    overflow = overflow || !section_bytes(rows, d * sizeof(zyl_value_t), &data) ||
               __builtin_mul_overflow(d, sizeof(zyl_value_t), &need) ||
               __builtin_add_overflow(*header_len, data, &need);
    if (overflow || file_length < need) {
        zyl_set_error("'%s' is too small (should be %ld bytes)", path,
                      overflow ? -1L : static_cast<long>(need));
        return false;
    }
    return true;
}

// Size of a file created from the header in db: zyl_get_header_size plus
// the data area; false when it does not fit 64 bits.
bool new_file_size(const zyl_t &db, uint64_t *size) {
    const uint64_t d = db.stat_head->ds_count;
    const uint64_t r = db.stat_head->rra_count;
    uint64_t rows = 0;
    for (uint64_t i = 0; i < r; ++i) {
        if (__builtin_add_overflow(rows, db.rra_def[i].rows, &rows)) return false;
    }
    // 152 + 232 D + 128 R + 80 D R + 8 D rows
    uint64_t total = 152;
    auto add_product = [&](uint64_t a, uint64_t b, uint64_t c) {
        uint64_t p = 0;
        return !__builtin_mul_overflow(a, b, &p) && !__builtin_mul_overflow(p, c, &p) &&
               !__builtin_add_overflow(total, p, &total);
    };
    if (!add_product(232, d, 1) || !add_product(128, r, 1) || !add_product(80, d, r) ||
        !add_product(sizeof(zyl_value_t), d, rows)) {
        return false;
    }
    *size = total;
    return true;
}

// Opens a database file without waiting for a FIFO's writer and refuses
// anything but a regular file, with open_regular's messages.  O_NONBLOCK
// stays set: for a regular file it changes no read, write, mapping or
// lock, and clearing it would add two system calls to every open.
zyl::unique_fd open_database(const char *path, int flags, mode_t mode, struct stat *st) {
    zyl::unique_fd fd(sys.open(path, flags | O_NONBLOCK | O_CLOEXEC, mode));
    if (!fd) {
        zyl_set_error("opening '%s': %s", path, zyl_strerror(errno));
        return fd;
    }
    if (sys.fstat(fd.get(), st) != 0) {
        zyl_set_error("fstat '%s': %s", path, zyl_strerror(errno));
        return zyl::unique_fd();
    }
    if (!S_ISREG(st->st_mode)) {
        zyl_set_error("'%s' is not a regular file", path);
        return zyl::unique_fd();
    }
    return fd;
}

// Undoes what a failed header load left in db: the private live head.
void reset_db(zyl_t *db) {
    if (db->legacy_last_up != nullptr) std::free(db->live_head);
    zyl_init(db);
}

zyl_file_t *open_file(const char *path, zyl_t *db, unsigned mode) {
    const bool create = (mode & ZYL_OPEN_CREATE) && db->stat_head != nullptr;
    uint64_t new_size = 0;
    bool too_large = false;
    if (create) too_large = !new_file_size(*db, &new_size);

    file_records rec;
    if (!rec.allocate(path)) return nullptr;
    // A library must not end its host process: both bits is a plain error.
    if ((mode & ZYL_OPEN_READONLY) && (mode & ZYL_OPEN_READWRITE)) {
        zyl_set_error("in read/write request mask");
        return nullptr;
    }
    if (!(mode & (ZYL_OPEN_READONLY | ZYL_OPEN_READWRITE))) {
        zyl_set_error("opening '%s': neither read-only nor read-write access requested", path);
        return nullptr;
    }

    int flags = O_CLOEXEC;
    int prot = PROT_READ;
    int map_flags = 0;
    if (mode & ZYL_OPEN_READONLY) {
        flags |= O_RDONLY;
        map_flags = MAP_PRIVATE | MAP_NORESERVE;
    } else {
        flags |= O_RDWR;
        prot |= PROT_WRITE;
        map_flags = MAP_SHARED;
        if (mode & ZYL_OPEN_CREATE) flags |= O_CREAT | O_TRUNC;
        if (mode & ZYL_OPEN_EXCLUSIVE) flags |= O_EXCL;
    }

    // Only a regular file can be mapped and locked: a FIFO would block
    // the open, a device would take the mapping to mean something else.
    struct stat st;
    zyl::unique_fd fd = open_database(path, flags, 0666, &st);
    if (!fd) return nullptr;

    uint64_t length = 0;
    if (create) {
        // The blocks are reserved, not only the length set: writing through
        // the shared mapping into a hole of a full file system would end
        // the process with SIGBUS instead of failing here.
        length = new_size;
        if (too_large || new_size == 0 || !zyl::reserve_space(fd.get(), new_size)) {
            zyl_set_error("write '%s': %s", path,
                          zyl_strerror(too_large       ? EFBIG
                                       : new_size == 0 ? EINVAL
                                                       : errno));
            return nullptr;
        }
    } else {
        length = static_cast<uint64_t>(st.st_size);
    }

    void *addr = sys.mmap(nullptr, length, prot, map_flags, fd.get(), 0);
    if (addr == MAP_FAILED) {
        zyl_set_error("mmaping file '%s': %s", path, zyl_strerror(errno));
        return nullptr;
    }
    zyl::mapping map(addr, length);
    rec.file->file_length = length;

    if (create) {
        // Every 8-byte value reads as NaN until the creator writes it.
        std::memset(map.data(), 0xFF, length - 1);
    } else {
        // No access advice for the usual few reads and writes: random
        // access would stop the kernel from mapping the neighbouring pages
        // of a read fault in one go, and the pages needed are few.
        if (mode & ZYL_OPEN_SEQUENTIAL) {
            advise(map.data(), 0, length, MADV_WILLNEED);
            advise(map.data(), 0, length, MADV_SEQUENTIAL);
        }
        // A read-write open is made to write the header: its first page is
        // faulted in writable now by an atomic add of 0, which changes no
        // byte (also under a concurrent writer), so that the checks below
        // and the update's writes cost one fault there rather than a read
        // fault followed by a write-protect fault.
        if ((prot & PROT_WRITE) && length >= sizeof(uint64_t)) {
            __atomic_fetch_add(reinterpret_cast<uint64_t *>(map.data()), 0, __ATOMIC_RELAXED);
        }
        uint64_t header_len = 0;
        if (!load_header(path, map.data(), length, length, db, &header_len)) {
            reset_db(db);
            return nullptr;
        }
        rec.file->header_length = header_len;
        rec.file->position = header_len;
    }

    rec.simple->fd = fd.release();
    rec.simple->map = static_cast<char *>(map.release());
    rec.simple->map_prot = prot;
    rec.simple->map_flags = map_flags;
    return rec.release();
}

// Bytes of the header sections of a file with this static header, and the
// least its data area can hold (one row per archive); false on overflow.
bool header_extent(const stat_head_t &head, uint64_t *header, uint64_t *least_data) {
    const uint64_t d = head.ds_count;
    const uint64_t r = head.rra_count;
    const uint64_t live = zyl::version_number(&head) < 3 ? sizeof(int64_t) : sizeof(live_head_t);
    uint64_t total = sizeof(stat_head_t) + live;
    auto add = [&](uint64_t count, uint64_t size) {
        uint64_t p = 0;
        return !__builtin_mul_overflow(count, size, &p) &&
               !__builtin_add_overflow(total, p, &total);
    };
    uint64_t dr = 0;
    if (!add(d, sizeof(ds_def_t)) || !add(r, sizeof(rra_def_t)) || !add(d, sizeof(pdp_prep_t)) ||
        __builtin_mul_overflow(d, r, &dr) || !add(dr, sizeof(cdp_prep_t)) ||
        !add(r, sizeof(rra_ptr_t)) || __builtin_mul_overflow(dr, sizeof(zyl_value_t), least_data)) {
        return false;
    }
    *header = total;
    return true;
}

// Reads count bytes at offset, retrying short reads and EINTR; false with
// errno set (EIO when the file ends first).
bool read_at(int fd, void *buf, uint64_t count, uint64_t offset) {
    char *to = static_cast<char *>(buf);
    while (count > 0) {
        const ssize_t got =
            sys.pread(fd, to, static_cast<size_t>(count), static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got == 0) errno = EIO;
            return false;
        }
        to += got;
        count -= static_cast<uint64_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return true;
}

}  // namespace

namespace zyl {

namespace {

// What reading a header into memory came to.
enum class header_read { done, failed, damaged };

// Reads and checks the header of the regular file open on fd (length
// bytes) into inline_buf (inline_size bytes) or, when it is longer, into
// *large; db points into whichever holds it.  damaged (no message) when
// the header cannot be what it claims, or no row per archive fits after
// it: the mapping open then names the fault.
header_read read_header(const char *path, int fd, uint64_t length, char *inline_buf,
                        uint64_t inline_size, c_ptr<char> *large, zyl_t *db, uint64_t *header_len) {
    // One read takes the whole header of most files.
    const uint64_t got = std::min<uint64_t>(length, inline_size);
    if (!read_at(fd, inline_buf, got, 0)) {
        zyl_set_error("reading '%s': %s", path, zyl_strerror(errno));
        return header_read::failed;
    }
    // Only a header that the file can hold, with a row per archive after
    // it, is read here: that bounds the buffer by the file.
    stat_head_t head;
    uint64_t size = 0;
    uint64_t least_data = 0;
    if (got < sizeof head) return header_read::damaged;
    std::memcpy(&head, inline_buf, sizeof head);
    if (!header_extent(head, &size, &least_data) || size > length || least_data > length - size) {
        return header_read::damaged;
    }
    char *buf = inline_buf;
    if (size > got) {
        large->reset(static_cast<char *>(sys.malloc(size)));
        if (!*large) {
            zyl_set_error("%s", out_of_memory_message);
            return header_read::failed;
        }
        buf = large->get();
        std::memcpy(buf, inline_buf, got);
        if (!read_at(fd, buf + got, size - got, got)) {
            zyl_set_error("reading '%s': %s", path, zyl_strerror(errno));
            return header_read::failed;
        }
    }
    if (!load_header(path, buf, size, length, db, header_len)) {
        reset_db(db);
        return header_read::failed;
    }
    return header_read::done;
}

}  // namespace

zyl_file_t *open_header_only(const char *path, zyl_t *db, c_ptr<char> *header) {
    file_records rec;
    if (!rec.allocate(path)) return nullptr;
    struct stat st;
    unique_fd fd = open_database(path, O_RDONLY, 0, &st);
    if (!fd) return nullptr;
    const uint64_t length = static_cast<uint64_t>(st.st_size);
    // The header is read straight into its own block, sized for the usual.
    constexpr uint64_t first = 4096;
    c_ptr<char> buf(static_cast<char *>(sys.malloc(first)));
    if (!buf) {
        zyl_set_error("%s", out_of_memory_message);
        return nullptr;
    }
    c_ptr<char> large;
    uint64_t header_len = 0;
    switch (read_header(path, fd.get(), length, buf.get(), first, &large, db, &header_len)) {
        case header_read::failed:
            return nullptr;
        case header_read::damaged:
            return open_file(path, db, ZYL_OPEN_READONLY);
        case header_read::done:
            break;
    }
    rec.file->header_length = header_len;
    rec.file->file_length = length;
    rec.file->position = header_len;
    rec.simple->fd = fd.release();
    rec.simple->map = nullptr;
    rec.simple->map_prot = PROT_READ;
    rec.simple->map_flags = 0;
    *header = large ? std::move(large) : std::move(buf);
    return rec.release();
}

header_copy::~header_copy() {
    if (mapped_ != nullptr) (void)zyl_close(mapped_);
    zyl_free(&db_);
}

bool header_copy::open(const char *path) {
    struct stat st;
    fd_ = open_database(path, O_RDONLY, 0, &st);
    if (!fd_) return false;
    file_length_ = static_cast<uint64_t>(st.st_size);
    switch (read_header(path, fd_.get(), file_length_, inline_, sizeof inline_, &large_, &db_,
                        &header_length_)) {
        case header_read::failed:
            return false;
        case header_read::damaged:
            break;
        case header_read::done:
            return true;
    }
    // zyl_open names the fault; should it take the file after all, its
    // mapping serves.
    fd_.reset();
    mapped_ = open_file(path, &db_, ZYL_OPEN_READONLY);
    if (mapped_ == nullptr) return false;
    header_length_ = mapped_->header_length;
    file_length_ = mapped_->file_length;
    return true;
}

}  // namespace zyl

extern "C" {

ZYL_API zyl_file_t *zyl_open(const char *path, zyl_t *db, unsigned mode) {
    return zyl::guarded<zyl_file_t *>(nullptr, [&] { return open_file(path, db, mode); });
}

ZYL_API int zyl_close(zyl_file_t *file) {
    if (file == nullptr) return 0;
    zyl_simple_file_t *simple = file->simple;
    int result = 0;
    if (simple != nullptr) {
        if (simple->map != nullptr) {
            if (sys.msync(simple->map, file->file_length, MS_ASYNC) != 0) {
                zyl_set_error("msync zyl_file: %s", zyl_strerror(errno));
            }
            if (sys.munmap(simple->map, file->file_length) != 0) {
                zyl_set_error("munmap zyl_file: %s", zyl_strerror(errno));
            }
        }
        result = sys.close(simple->fd);
        if (result != 0) zyl_set_error("closing file: %s", zyl_strerror(errno));
    }
    // The simple record is part of the same block (file_block).
    std::free(file);
    return result;
}

ZYL_API int zyl_lock(zyl_file_t *file) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return sys.fcntl_lock(file->simple->fd, F_SETLK, &lock);
}

ZYL_API long zyl_seek(zyl_file_t *file, int64_t offset, int whence) {
    switch (whence) {
        case SEEK_SET:
            file->position = static_cast<uint64_t>(offset);
            break;
        case SEEK_CUR:
            file->position += static_cast<uint64_t>(offset);
            break;
        case SEEK_END:
            file->position = file->file_length + static_cast<uint64_t>(offset);
            break;
        default:
            break;
    }
    return 0;
}

ZYL_API long zyl_tell(const zyl_file_t *file) { return static_cast<long>(file->position); }

ZYL_API long zyl_read(zyl_file_t *file, void *buf, size_t count) {
    if (file->position > file->file_length || count == 0) return 0;
    if (buf == nullptr) return -1;
    uint64_t rest = file->file_length - file->position;
    uint64_t n = count < rest ? count : rest;
    std::memcpy(buf, file->simple->map + file->position, n);
    file->position += n;
    return static_cast<long>(n);
}

ZYL_API long zyl_write(zyl_file_t *file, const void *buf, size_t count) {
    if (count == 0) return 0;
    if (buf == nullptr) return -1;
    if (!(file->simple->map_prot & PROT_WRITE)) {
        zyl_set_error("attempting to write to a file opened read-only");
        return -1;
    }
    uint64_t end = 0;
    if (__builtin_add_overflow(file->position, count, &end) || end > file->file_length) {
        zyl_set_error("attempting to write beyond end of file");
        return -1;
    }
    std::memcpy(file->simple->map + file->position, buf, count);
    file->position = end;
    return static_cast<long>(count);
}

ZYL_API void zyl_flush(zyl_file_t *) {}

ZYL_API void zyl_dontneed(zyl_file_t *file, zyl_t *db) {
    if (file == nullptr) {
        std::fprintf(stderr, "zyl_dontneed: Argument 'zyl_file' is NULL.\n");
        return;
    }
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const uint64_t d = db->stat_head->ds_count;
    const uint64_t step = db->stat_head->step;
    char *map = file->simple->map;
    uint64_t archive_start = file->header_length;
    uint64_t release_from = page_start(archive_start, page) + page;
    for (uint64_t i = 0; i < db->stat_head->rra_count; ++i) {
        uint64_t active =
            page_start(archive_start + db->rra_ptr[i].cur_row * d * sizeof(zyl_value_t), page);
        if (active > release_from) advise(map, release_from, active - release_from, MADV_DONTNEED);
        release_from = active;
        uint64_t span = db->rra_def[i].pdp_per_row * step;
        if (span > 0) {
            uint64_t due = span - static_cast<uint64_t>(db->live_head->last_up) % span;
            if (due < 600) release_from += page;
        }
        archive_start += db->rra_def[i].rows * d * sizeof(zyl_value_t);
    }
    if (release_from < file->file_length) {
        advise(map, release_from, file->file_length - release_from, MADV_DONTNEED);
    }
}

ZYL_API void zyl_init(zyl_t *db) { *db = zyl_t{}; }

ZYL_API void zyl_free(zyl_t *db) {
    if (db->legacy_last_up != nullptr) {
        std::free(db->live_head);
        db->live_head = nullptr;
    }
}

ZYL_API void zyl_freemem(void *block) { std::free(block); }

ZYL_API void zyl_notify_row(zyl_file_t *, int, long, time_t) {}

ZYL_API uint64_t zyl_select_initial_row(zyl_file_t *, int, const rra_def_t *def) {
    return static_cast<uint64_t>(zyl_random()) % def->rows;
}

}  // extern "C"
