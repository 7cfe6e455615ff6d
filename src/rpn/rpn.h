// The RPN expression language inside the library: parsed nodes, the
// evaluator and the compact form stored for COMPUTE data sources.  Used by
// creation, the update engine, the header report and the series machinery
// of export and graph.  Op codes are part of the file format.
#ifndef ZYL_RPN_H
#define ZYL_RPN_H

#include <stdint.h>
#include <time.h>

#include "zyl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* clang-format off */
/* Op codes: the numbers are stored in files and must not change. */
enum op_en {
    OP_NUMBER = 0, OP_VARIABLE, OP_INF, OP_PREV, OP_NEGINF, OP_UNKN, OP_NOW, OP_TIME,
    OP_ADD, OP_MOD, OP_SUB, OP_MUL, OP_DIV, OP_SIN, OP_DUP, OP_EXC, OP_POP, OP_COS,
    OP_LOG, OP_EXP, OP_LT, OP_LE, OP_GT, OP_GE, OP_EQ, OP_IF, OP_MIN, OP_MAX,
    OP_LIMIT, OP_FLOOR, OP_CEIL, OP_UN, OP_END, OP_LTIME, OP_NE, OP_ISINF,
    OP_PREV_NAMED, OP_COUNT, OP_ATAN, OP_SQRT, OP_SORT, OP_REV, OP_TREND,
    OP_TRENDNAN, OP_ATAN2, OP_RAD2DEG, OP_DEG2RAD, OP_PREDICT, OP_PREDICTSIGMA,
    OP_AVG, OP_ABS, OP_ADDNAN
};
/* clang-format on */

/* A reference node (OP_VARIABLE, OP_PREV_NAMED) evaluated against a stored
 * series: series points at the value of the row of the current position,
 * the next row is series_width values on, and after pushing its value the
 * node advances one row when eval_time is a multiple of series_step (> 0).
 * TREND, TRENDNAN, PREDICT and PREDICTSIGMA look back from the row the
 * reference pushed and reach at most output_idx rows back, so the attached
 * buffer must hold those rows before the current one (one row per output
 * position keeps that true). */
typedef struct rpn_node_t {
    int op;               /* enum op_en */
    double constant;      /* OP_NUMBER */
    int64_t ds_index;     /* OP_VARIABLE, OP_PREV_NAMED: lookup result */
    double *series;       /* attached series: value at the current row */
    int64_t series_width; /* values per row of the series; 0 = none */
    int64_t series_step;  /* seconds per row of the series */
} rpn_node_t;

typedef struct rpn_stack_t {
    double *elements; /* NULL until first used */
    int64_t capacity; /* doubles allocated */
    int64_t growth;   /* doubles added per enlargement, 100 */
} rpn_stack_t;

/* Stored node: 4 bytes, part of the file format. */
typedef struct rpn_compact_t {
    int8_t op;
    int8_t pad;  /* 0 */
    int16_t arg; /* constant, data-source index, or 0 */
} rpn_compact_t;

#define ZYL_RPN_MAX_COMPACT 20 /* entries in the 80-byte cdef area */

/* rpn_parse: node array ended by an OP_END node (malloc'ed, caller frees),
 * or NULL for an empty or unparsable text or an unknown name; sets no
 * message.  Numbers are read with "." whatever the process locale, which is
 * left untouched. */
rpn_node_t *rpn_parse(void *key_hash, const char *expr,
                      long (*lookup)(void *key_hash, const char *name));
long lookup_DS(void *db, const char *name); /* db: zyl_t *; no message */
/* parseCDEF_DS: stores def as ds_idx's compact expression in
 * db->ds_def[ds_idx].params (the rest of the area zeroed); failure only in
 * the error context, the area then unchanged.  Names resolve among the
 * first db->stat_head->ds_count data sources; references to ds_idx itself
 * or to a later data source, PREV(name), TIME, LTIME, PREV and COUNT are
 * refused. */
void parseCDEF_DS(const char *def, zyl_t *db, int ds_idx);

void rpnstack_init(rpn_stack_t *stack);
void rpnstack_free(rpn_stack_t *stack);
/* rpn_calc: 0 with output[output_idx] set, or -1 with a message and the
 * output untouched.  The stack grows in blocks of 100 and keeps its array
 * for the next call.  Not for concurrent use of one stack or node array. */
int rpn_calc(rpn_node_t *nodes, rpn_stack_t *stack, int64_t eval_time, double *output,
             int output_idx);
int rpn_compare_double(const void *a, const void *b);
int tzoffset(time_t t);

/* rpn_compact: 0 with a malloc'ed array and its count, or -1 with a message. */
int rpn_compact(const rpn_node_t *nodes, rpn_compact_t **compact, short *count);
/* rpn_expand: malloc'ed node array from stored entries, or NULL with a message. */
rpn_node_t *rpn_expand(const rpn_compact_t *compact);
/* rpn_compact2str: malloc'ed expression text through *text (NULL on failure). */
void rpn_compact2str(const rpn_compact_t *compact, const ds_def_t *ds_defs, char **text);
int addop2str(int op, int wanted_op, const char *token, char **text, short *length);
/* rpn_compact2str_n: as rpn_compact2str, for an area read from a file: a
 * data-source index outside 0..ds_count-1 is shown as "ds[N]" instead of
 * being looked up.  Prefer it wherever ds_count is known. */
void rpn_compact2str_n(const rpn_compact_t *compact, const ds_def_t *ds_defs, uint64_t ds_count,
                       char **text);

#ifdef __cplusplus
}
#endif

#endif
