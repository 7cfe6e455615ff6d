/* The zyl library's public C API: the database file records, the file access
 * layer, the error context, the header report, the time parser and every
 * library operation the front ends call.
 *
 * Conventions: every operation reports failure by its result (-1 or NULL)
 * and by one message in the error context (zyl_get_error); clear the context
 * before a call and read it after.  Memory handed out is malloc'ed and freed
 * by the caller with free() or zyl_freemem() unless a *_free call is named.
 * Nothing here throws. */
#ifndef ZYL_H
#define ZYL_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>
#include <time.h>

#include "zyl_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Database file format.  The file is these records in host byte order with
 * natural 64-bit alignment; sizes and offsets are part of the format. */

typedef double zyl_value_t; /* one stored value; NaN means unknown */

#define ZYL_COOKIE "ZYL"
#define ZYL_FLOAT_COOKIE 8.642135e+130
#define ZYL_VERSION_MAX "0004"     /* highest file version this code reads */
#define ZYL_DS_NAM_SIZE 20         /* name field incl. NUL: 19 characters */
#define ZYL_DST_SIZE 20            /* type keyword field */
#define ZYL_CF_NAM_SIZE 20         /* consolidation keyword field */
#define ZYL_LAST_DS_LEN 30         /* last_ds field; byte 29 always NUL */
#define ZYL_MAX_PARAMS 10          /* cells per parameter/scratch area */
#define ZYL_MAX_FAILURES_WINDOW 28 /* FAILURES history bytes at most */

/* One 8-byte cell read as a count or as a double; which reading applies is
 * fixed per slot (enums below). */
typedef union param_cell_t {
    uint64_t as_count;
    zyl_value_t as_value;
} param_cell_t;

typedef struct stat_head_t {
    char cookie[4];                      /* "ZYL" and NUL */
    char version[5];                     /* four digits and NUL, "0003" or "0004" */
    double float_cookie;                 /* ZYL_FLOAT_COOKIE; detects a foreign host */
    uint64_t ds_count;                   /* D, number of data sources */
    uint64_t rra_count;                  /* R, number of archives */
    uint64_t step;                       /* seconds per primary data point */
    param_cell_t params[ZYL_MAX_PARAMS]; /* not used by the core */
} stat_head_t;

typedef struct ds_def_t {
    char name[ZYL_DS_NAM_SIZE];          /* NUL-terminated, at most 19 characters */
    char type[ZYL_DST_SIZE];             /* keyword: COUNTER, ABSOLUTE, GAUGE, ... */
    param_cell_t params[ZYL_MAX_PARAMS]; /* enum zyl_ds_param */
} ds_def_t;

typedef struct rra_def_t {
    char cf[ZYL_CF_NAM_SIZE];            /* keyword: AVERAGE, MIN, ..., MHWPREDICT */
    uint64_t rows;                       /* rows in the ring, >= 1 */
    uint64_t pdp_per_row;                /* primary points per row, >= 1 */
    param_cell_t params[ZYL_MAX_PARAMS]; /* enum zyl_rra_param */
} rra_def_t;

typedef struct live_head_t {
    int64_t last_up;      /* seconds since the epoch of the last reading */
    int64_t last_up_usec; /* microseconds of that reading, < 1000000 */
} live_head_t;

typedef struct pdp_prep_t {
    char last_ds[ZYL_LAST_DS_LEN];        /* last reading as received; "U" unknown */
    param_cell_t scratch[ZYL_MAX_PARAMS]; /* enum zyl_pdp_scratch */
} pdp_prep_t;

typedef struct cdp_prep_t {
    param_cell_t scratch[ZYL_MAX_PARAMS]; /* enum zyl_cdp_scratch */
} cdp_prep_t;

typedef struct rra_ptr_t {
    uint64_t cur_row; /* row written most recently, < rows */
} rra_ptr_t;

/* Slots of ds_def_t.params. */
enum zyl_ds_param {
    ZYL_DS_MINIMAL_HEARTBEAT = 0, /* count: longest gap with a rate, s */
    ZYL_DS_MIN = 1,               /* value: lowest accepted rate, NaN none */
    ZYL_DS_MAX = 2,               /* value: highest accepted rate, NaN none */
    ZYL_DS_CDEF = 0               /* COMPUTE: whole area, compact RPN */
};

/* Slots of pdp_prep_t.scratch. */
enum zyl_pdp_scratch {
    ZYL_PDP_UNKNOWN_SEC = 0, /* count: unknown seconds of the current step */
    ZYL_PDP_VALUE = 1        /* value: rate x seconds known so far */
};

/* Slots of rra_def_t.params; the meaning depends on the CF. */
enum zyl_rra_param {
    ZYL_RRA_XFF = 0,                 /* AVERAGE..LAST: x-files factor */
    ZYL_RRA_ALPHA = 1,               /* (M)HWPREDICT */
    ZYL_RRA_BETA = 2,                /* (M)HWPREDICT */
    ZYL_RRA_GAMMA = 1,               /* (DEV)SEASONAL */
    ZYL_RRA_SMOOTHING_WINDOW = 2,    /* (DEV)SEASONAL, version >= 4 */
    ZYL_RRA_DELTA_POS = 1,           /* FAILURES */
    ZYL_RRA_DELTA_NEG = 2,           /* FAILURES */
    ZYL_RRA_DEPENDENT_RRA_IDX = 3,   /* Holt-Winters family: linked archive */
    ZYL_RRA_SEASONAL_SMOOTH_IDX = 4, /* (DEV)SEASONAL: row of the smoother */
    ZYL_RRA_WINDOW_LENGTH = 4,       /* FAILURES, <= 28 */
    ZYL_RRA_FAILURE_THRESHOLD = 5    /* FAILURES */
};

/* Slots of cdp_prep_t.scratch; the meaning depends on the CF. */
enum zyl_cdp_scratch {
    ZYL_CDP_VALUE = 0,              /* AVERAGE..LAST: running consolidation */
    ZYL_CDP_UNKNOWN_DATAPOINTS = 1, /* AVERAGE..LAST: count */
    ZYL_CDP_INTERCEPT = 2,          /* (M)HWPREDICT */
    ZYL_CDP_LAST_INTERCEPT = 3,
    ZYL_CDP_SLOPE = 4,
    ZYL_CDP_LAST_SLOPE = 5,
    ZYL_CDP_NAN_COUNT = 6,      /* count */
    ZYL_CDP_LAST_NAN_COUNT = 7, /* count */
    ZYL_CDP_SEASONAL = 2,       /* SEASONAL */
    ZYL_CDP_LAST_SEASONAL = 3,
    ZYL_CDP_DEVIATION = 2, /* DEVSEASONAL */
    ZYL_CDP_LAST_DEVIATION = 3,
    ZYL_CDP_INIT_SEASONAL = 6,  /* (DEV)SEASONAL: burn-in counter */
    ZYL_CDP_PRIMARY_VALUE = 8,  /* first row completed by a reading */
    ZYL_CDP_SECONDARY_VALUE = 9 /* further rows completed by it */
};

/* Data-source type codes (dst_conv). */
enum zyl_dst { DST_COUNTER = 0, DST_ABSOLUTE = 1, DST_GAUGE = 2, DST_DERIVE = 3, DST_COMPUTE = 4 };

/* Consolidation function codes (cf_conv); 4-9 are the Holt-Winters family. */
enum zyl_cf {
    CF_AVERAGE = 0,
    CF_MINIMUM = 1,
    CF_MAXIMUM = 2,
    CF_LAST = 3,
    CF_HWPREDICT = 4,
    CF_SEASONAL = 5,
    CF_DEVPREDICT = 6,
    CF_DEVSEASONAL = 7,
    CF_FAILURES = 8,
    CF_MHWPREDICT = 9
};

/* In-memory image of one open database: each pointer addresses its section
 * inside the mapping made by zyl_open, valid until zyl_close.  For a version
 * 1 or 2 file legacy_last_up points into the mapping and live_head to a
 * private copy that zyl_free releases. */
typedef struct zyl_t {
    stat_head_t *stat_head;
    ds_def_t *ds_def;   /* D records */
    rra_def_t *rra_def; /* R records */
    live_head_t *live_head;
    int64_t *legacy_last_up; /* versions 1 and 2 only, else NULL */
    pdp_prep_t *pdp_prep;    /* D records */
    cdp_prep_t *cdp_prep;    /* R x D records, archive-major */
    rra_ptr_t *rra_ptr;      /* R records */
    zyl_value_t *values;     /* reserved, always NULL */
} zyl_t;

/* dst_conv: type code of an exactly matching keyword; otherwise -1 with
 * "unknown data acquisition function '%s'". */
ZYL_API int dst_conv(const char *keyword);
/* cf_conv: CF code of an exactly matching keyword; otherwise -1 with
 * "unknown consolidation function '%s'". */
ZYL_API int cf_conv(const char *keyword);
/* ds_match: index of the first data source named exactly name; otherwise -1
 * with "unknown data source name '%s'". */
ZYL_API long ds_match(const zyl_t *db, const char *name);
/* zyl_get_header_size: 152 + 232 D + 128 R + 80 D R, from db->stat_head. */
ZYL_API long zyl_get_header_size(const zyl_t *db);

/* ------------------------------------------------------------------------ */
/* File access layer. */

#define ZYL_OPEN_READONLY 1u
#define ZYL_OPEN_READWRITE 2u
#define ZYL_OPEN_CREATE 4u
#define ZYL_OPEN_RESERVED 8u /* accepted and ignored */
#define ZYL_OPEN_SEQUENTIAL 16u
#define ZYL_OPEN_EXCLUSIVE 32u

typedef struct zyl_simple_file_t {
    int fd;        /* open descriptor, O_CLOEXEC */
    char *map;     /* mapping of the whole file */
    int map_prot;  /* PROT_* of the mapping */
    int map_flags; /* MAP_* of the mapping */
} zyl_simple_file_t;

typedef struct zyl_file_t {
    uint64_t header_length; /* bytes before the data area; 0 in create mode */
    uint64_t file_length;   /* length of the file and of the mapping */
    uint64_t position;      /* byte position of zyl_read / zyl_write */
    zyl_simple_file_t *simple;
} zyl_file_t;

/* zyl_open: opens and maps path.  Normal mode fills db (cleared with
 * zyl_init) after checking every section; create mode (ZYL_OPEN_CREATE with
 * db->stat_head set) sizes the file from db's header and fills it with 0xFF
 * but the last byte.  Only a regular file is opened: anything else (a FIFO,
 * whose open would wait for a writer, a device, a directory) fails at once
 * with "'<path>' is not a regular file".  NULL on failure with the message
 * set; after a header check fails db->stat_head is NULL.  Release with
 * zyl_close, then zyl_free(db), also after a failed open. */
ZYL_API zyl_file_t *zyl_open(const char *path, zyl_t *db, unsigned mode);
/* zyl_close: async write-back, unmap, close, free; result of close (0/-1).
 * Each failing step sets its message and the others still run.  NULL is
 * accepted and returns 0.  Drops the lock of zyl_lock. */
ZYL_API int zyl_close(zyl_file_t *file);
/* zyl_lock: non-blocking exclusive advisory lock on the whole file; 0 taken,
 * -1 held elsewhere or failed (no message: the caller words it). */
ZYL_API int zyl_lock(zyl_file_t *file);
/* zyl_seek: SEEK_SET / SEEK_CUR / SEEK_END; other whence values leave the
 * position.  Always 0; no bounds check. */
ZYL_API long zyl_seek(zyl_file_t *file, int64_t offset, int whence);
ZYL_API long zyl_tell(const zyl_file_t *file);
/* zyl_read: copies min(count, rest) bytes at the position; bytes copied,
 * 0 at or past the end, -1 for a NULL buffer. */
ZYL_API long zyl_read(zyl_file_t *file, void *buf, size_t count);
/* zyl_write: copies count bytes to the position of a read-write file; count,
 * 0 for count 0, -1 for a NULL buffer or a read-only file, -1 with
 * "attempting to write beyond end of file" when it would pass the end. */
ZYL_API long zyl_write(zyl_file_t *file, const void *buf, size_t count);
ZYL_API void zyl_flush(zyl_file_t *file); /* no-op: the mapping is shared */
/* zyl_dontneed: lets the page cache drop data pages the next updates will
 * not touch; keeps the header and each active row page due within 600 s. */
ZYL_API void zyl_dontneed(zyl_file_t *file, zyl_t *db);
ZYL_API void zyl_init(zyl_t *db);      /* all pointers NULL */
ZYL_API void zyl_free(zyl_t *db);      /* frees the private live head, if any */
ZYL_API void zyl_freemem(void *block); /* free() for memory handed out */
/* zyl_notify_row: hook called after each row written; does nothing. */
ZYL_API void zyl_notify_row(zyl_file_t *file, int rra_idx, long rra_row, time_t rra_time);
/* zyl_select_initial_row: zyl_random() mod def->rows. */
ZYL_API uint64_t zyl_select_initial_row(zyl_file_t *file, int rra_idx, const rra_def_t *def);

/* ------------------------------------------------------------------------ */
/* Error context and shared utilities.  libzyl has one process-wide context;
 * libzyl_th one per thread, created on first use and freed at thread end. */

#define ZYL_ERROR_SIZE 4096
#define ZYL_ERRNO_TEXT_SIZE 256

typedef struct zyl_context_t {
    char errno_text[ZYL_ERRNO_TEXT_SIZE]; /* zyl_strerror's text (_th build) */
    char message[ZYL_ERROR_SIZE];         /* last error; "" means none */
} zyl_context_t;

/* zyl_set_error: replaces the message, printf-style, cut to 4095 bytes. */
ZYL_API void zyl_set_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
ZYL_API int zyl_test_error(void); /* 1 if a message is set */
ZYL_API void zyl_clear_error(void);
ZYL_API const char *zyl_get_error(void); /* owned by the context */
ZYL_API zyl_context_t *zyl_get_context(void);
ZYL_API zyl_context_t *zyl_new_context(void);      /* NULL if out of memory */
ZYL_API void zyl_free_context(zyl_context_t *ctx); /* NULL accepted */
/* zyl_strerror: the system text of errnum; in libzyl_th it lives in the
 * calling thread's context until that thread's next call. */
ZYL_API const char *zyl_strerror(int errnum);
/* sprintf_alloc: formats into a new block of strlen(fmt) + 1025 bytes (at
 * most strlen(fmt) + 1023 characters kept); NULL if out of memory. Caller
 * frees. */
ZYL_API char *sprintf_alloc(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
ZYL_API double zyl_set_to_DNAN(void); /* quiet NaN, the unknown value */
ZYL_API double zyl_set_to_DINF(void); /* +infinity */
/* zyl_random: random(), seeded once with time + pid on first use. */
ZYL_API long zyl_random(void);
/* zyl_add_ptr: appends ptr to the malloc'ed array *dest of *count; 1 on
 * success, 0 (nothing changed) if growing fails. */
ZYL_API int zyl_add_ptr(void ***dest, size_t *count, void *ptr);
/* zyl_add_strdup: appends a copy of src; 1 or 0. */
ZYL_API int zyl_add_strdup(char ***dest, size_t *count, const char *src);
/* zyl_free_ptrs: frees every element last to first, then the array; sets
 * *src NULL and *count 0.  A NULL *src does nothing. */
ZYL_API void zyl_free_ptrs(void ***src, size_t *count);
/* zyl_mkdir_p: makes path a directory with its parents; 0, or -1 with
 * errno set (ENOTDIR for an existing non-directory). */
ZYL_API int zyl_mkdir_p(const char *path, mode_t mode);

/* ------------------------------------------------------------------------ */
/* Info lists: the header report and the verbose update results. */

enum zyl_info_type {
    INFO_VALUE = 0,  /* as_value, printed "%0.10e" or "NaN" */
    INFO_COUNT = 1,  /* as_count, "%lu" */
    INFO_STRING = 2, /* as_string, in double quotes */
    INFO_INT = 3,    /* as_int, "%d" */
    INFO_BLOB = 4    /* as_blob, "BLOB_SIZE:%lu" then the bytes */
};

typedef struct zyl_blob_t {
    uint64_t size;
    unsigned char *ptr;
} zyl_blob_t;

typedef union zyl_infoval_t {
    double as_value;
    uint64_t as_count;
    char *as_string;
    int32_t as_int;
    zyl_blob_t as_blob;
} zyl_infoval_t;

typedef struct zyl_info_t {
    char *key;           /* owned */
    int type;            /* enum zyl_info_type */
    zyl_infoval_t value; /* strings and blob bytes owned */
    struct zyl_info_t *next;
} zyl_info_t;

/* zyl_info_push: new node after tail (NULL starts a list); takes ownership
 * of key, copies the value (strings and blobs duplicated).  NULL if out of
 * memory, in which case key is freed and tail is unchanged. */
ZYL_API zyl_info_t *zyl_info_push(zyl_info_t *tail, char *key, int type, zyl_infoval_t value);
ZYL_API void zyl_info_free(zyl_info_t *head);        /* NULL accepted */
ZYL_API void zyl_info_print(const zyl_info_t *head); /* to stdout */
/* zyl_info_r: header report of file; NULL with the open message. Free with
 * zyl_info_free. */
ZYL_API zyl_info_t *zyl_info_r(const char *file);
/* zyl_info: "info [--daemon|-d addr] file"; flushes the file through the
 * daemon when one is in use, then zyl_info_r. */
ZYL_API zyl_info_t *zyl_info(int argc, char **argv);

/* ------------------------------------------------------------------------ */
/* Time specifications (at-style).  The parser's message buffer is per
 * thread; a returned message stays valid until the thread's next parse. */

enum zyl_time_type { TIME_ABSOLUTE = 0, TIME_START_RELATIVE = 1, TIME_END_RELATIVE = 2 };

typedef struct zyl_time_value_t {
    int type;       /* enum zyl_time_type */
    int64_t offset; /* seconds added after the calendar conversion */
    struct tm tm;   /* absolute: local date and time; relative: adjustments */
} zyl_time_value_t;

/* zyl_parsetime: NULL on success, else the message (not in the context). */
ZYL_API char *zyl_parsetime(const char *spec, zyl_time_value_t *tv);
/* zyl_proc_start_end: resolves a start/end pair; 0, or -1 with the message
 * set in the error context. */
ZYL_API int zyl_proc_start_end(zyl_time_value_t *start_tv, zyl_time_value_t *end_tv, time_t *start,
                               time_t *end);

/* ------------------------------------------------------------------------ */
/* Library operations.  Vector forms take argc/argv like a command line,
 * argv[0] being the command word (never interpreted); options are parsed
 * afresh on every call. */

ZYL_API int zyl_create(int argc, char **argv);
/* zyl_create_r: creates file from definitions ("DS:..." / "RRA:..."),
 * step in seconds, last_up the time of the first reading; 0 or -1. */
ZYL_API int zyl_create_r(const char *file, unsigned long step, time_t last_up, int argc,
                         const char **argv);
ZYL_API int zyl_update(int argc, char **argv);
/* zyl_update_r: applies readings to file directly (no daemon); tmplt may be
 * NULL.  0 or -1. */
ZYL_API int zyl_update_r(const char *file, const char *tmplt, int argc, const char **argv);
/* zyl_update_v: verbose update; the list starts with "return_value". */
ZYL_API zyl_info_t *zyl_update_v(int argc, char **argv);
ZYL_API int zyl_tune(int argc, char **argv);
ZYL_API int zyl_resize(int argc, char **argv);
ZYL_API int zyl_dump(int argc, char **argv);
/* zyl_dump_r: XML form of file to outname (NULL: standard output). */
ZYL_API int zyl_dump_r(const char *file, const char *outname);
ZYL_API int zyl_restore(int argc, char **argv);
ZYL_API int zyl_flushcached(int argc, char **argv);
/* zyl_last: time of the last update, -1 on failure. */
ZYL_API time_t zyl_last(int argc, char **argv);
ZYL_API time_t zyl_last_r(const char *file);
/* zyl_first: time of the oldest row of archive --rraindex n (default 0). */
ZYL_API time_t zyl_first(int argc, char **argv);
ZYL_API time_t zyl_first_r(const char *file, int rraindex);
/* zyl_lastupdate: prints the names and last values of a file. 0 or -1. */
ZYL_API int zyl_lastupdate(int argc, char **argv);
/* zyl_lastupdate_r: the time, the names and the last_ds texts; the caller
 * frees each string and both arrays.  0 or -1. */
ZYL_API int zyl_lastupdate_r(const char *file, time_t *last_update, unsigned long *ds_count,
                             char ***ds_names, char ***last_ds);
/* zyl_fetch: rows of one CF; data holds (end - start) / step rows of
 * ds_count values, row k (from 1) at start + k * step.  0 or -1. */
ZYL_API int zyl_fetch(int argc, char **argv, time_t *start, time_t *end, unsigned long *step,
                      unsigned long *ds_count, char ***ds_names, zyl_value_t **data);
ZYL_API int zyl_xport(int argc, char **argv, int *unused, time_t *start, time_t *end,
                      unsigned long *step, unsigned long *col_count, char ***legends,
                      zyl_value_t **data);
ZYL_API int zyl_graph(int argc, char **argv, char ***prdata, int *xsize, int *ysize, FILE *stream,
                      double *ymin, double *ymax);
ZYL_API zyl_info_t *zyl_graph_v(int argc, char **argv);
ZYL_API double zyl_version(void); /* 1.4004 */

#ifdef __cplusplus
}
#endif

#endif /* ZYL_H */
