/* ZYL: the library's operations for Ruby.  Each module function turns its
 * arguments (Strings, Integers as their decimal text, objects with to_path
 * or to_str) into an argument vector, makes one library call and turns the
 * result into Ruby values; a failure raises ZYLError with the library's
 * message.  Everything that may raise runs either before the vector is
 * allocated or under rb_ensure, so that no exception leaves the vector or a
 * library result behind. */
#include <getopt.h>
#include <limits.h>
#include <math.h>
#include <ruby.h>
#include <stdlib.h>
#include <string.h>

#include "zyl.h"

static VALUE zyl_error_class;

static char dummy_word[] = "dummy";

static ID id_to_path;

/* The String standing for one argument: a String itself, an Integer its
 * decimal text (any size: times beyond 2038 included), a Pathname or any
 * other object with to_path what that gives, anything else what its to_str
 * gives, raising TypeError as Ruby's own methods do ("no implicit conversion
 * of Array into String").  A NUL, which would cut the text short unseen, is
 * refused.  May run Ruby code and raise. */
static VALUE arg_text(VALUE arg, long index) {
    VALUE text = arg;
    if (RB_INTEGER_TYPE_P(arg)) {
        text = FIXNUM_P(arg) ? rb_fix2str(arg, 10) : rb_big2str(arg, 10);
    } else if (!RB_TYPE_P(arg, T_STRING)) {
        if (rb_respond_to(arg, id_to_path)) text = rb_funcall(arg, id_to_path, 0);
        text = rb_str_to_str(text);
    }
    if (memchr(RSTRING_PTR(text), '\0', (size_t)RSTRING_LEN(text)) != NULL) {
        rb_raise(rb_eArgError, "string contains null byte on index %ld", index);
    }
    return text;
}

/* The Strings of the call's arguments, made before anything is allocated so
 * that a refusal leaves nothing behind. */
static VALUE arg_texts(VALUE args) {
    const long count = RARRAY_LEN(args);
    /* The library counts its arguments in an int. */
    if (count > INT_MAX - 1) rb_raise(rb_eArgError, "too many arguments");
    VALUE texts = rb_ary_new_capa(count);
    for (long i = 0; i < RARRAY_LEN(args); ++i) {
        rb_ary_push(texts, arg_text(RARRAY_AREF(args, i), i));
    }
    return texts;
}

static void free_argv(char **argv, int argc) {
    if (argv == NULL) return;
    for (int i = 1; i < argc; ++i) free(argv[i]);
    free(argv);
}

/* "dummy" and a copy of each String of texts; NULL if memory runs out.
 * Calls nothing that raises. */
static char **copy_args(VALUE texts, int *argc) {
    const long count = RARRAY_LEN(texts);
    char **argv = calloc((size_t)count + 1, sizeof(char *));
    if (argv == NULL) return NULL;
    argv[0] = dummy_word;
    for (long i = 0; i < count; ++i) {
        const VALUE text = RARRAY_AREF(texts, i);
        const size_t len = (size_t)RSTRING_LEN(text);
        char *copy = malloc(len + 1);
        if (copy == NULL) {
            free_argv(argv, (int)i + 1);
            return NULL;
        }
        memcpy(copy, RSTRING_PTR(text), len);
        copy[len] = '\0';
        argv[i + 1] = copy;
    }
    *argc = (int)count + 1;
    return argv;
}

/* The vector of the call's arguments, the library's state made ready for a
 * call. */
static char **make_argv(VALUE args, int *argc) {
    VALUE texts = arg_texts(args);
    char **argv = copy_args(texts, argc);
    RB_GC_GUARD(texts);
    if (argv == NULL) rb_memerror();
    optind = 0;
    opterr = 0;
    zyl_clear_error();
    return argv;
}

/* Raises ZYLError with the message as it is (never as a format) when the
 * call failed. */
static void raise_if_failed(int failed) {
    if (!zyl_test_error() && !failed) return;
    rb_exc_raise(rb_exc_new_cstr(zyl_error_class, zyl_get_error()));
}

static VALUE text_value(const char *text) { return text != NULL ? rb_str_new_cstr(text) : Qnil; }

static VALUE string_array(char **strings, unsigned long count) {
    VALUE array = rb_ary_new_capa((long)count);
    for (unsigned long i = 0; i < count; ++i) rb_ary_push(array, text_value(strings[i]));
    return array;
}

/* (end - start) / step rows; none for a range the library would never give. */
static unsigned long row_count(time_t start, time_t end, unsigned long step) {
    if (step == 0 || end <= start) return 0;
    return (unsigned long)(end - start) / step;
}

/* Unknown values stay NaN Floats.  The rows gather in a buffer the
 * collector marks (ALLOCV) and the table is made from it at once: pushing
 * each row paid a write barrier and a growth check per row. */
static VALUE row_array(const zyl_value_t *data, unsigned long rows, unsigned long columns) {
    if (rows == 0) return rb_ary_new();
    VALUE buffer;
    VALUE *table_rows = ALLOCV_N(VALUE, buffer, rows);
    for (unsigned long r = 0; r < rows; ++r) table_rows[r] = Qnil;
    /* Rows of a few columns are made whole from the stack. */
    enum { few = 16 };
    VALUE values[few];
    for (unsigned long r = 0; r < rows; ++r) {
        const zyl_value_t *row_data = data + r * columns;
        VALUE row;
        if (columns <= few) {
            for (unsigned long c = 0; c < columns; ++c) values[c] = DBL2NUM(row_data[c]);
            row = rb_ary_new_from_values((long)columns, values);
        } else {
            row = rb_ary_new_capa((long)columns);
            for (unsigned long c = 0; c < columns; ++c) rb_ary_push(row, DBL2NUM(row_data[c]));
        }
        table_rows[r] = row;
    }
    VALUE table = rb_ary_new_from_values((long)rows, table_rows);
    ALLOCV_END(buffer);
    return table;
}

static void free_strings(char **strings, unsigned long count) {
    if (strings == NULL) return;
    for (unsigned long i = 0; i < count; ++i) zyl_freemem(strings[i]);
    zyl_freemem(strings);
}

/* ---- Operations that return nil ---------------------------------------- */

typedef int (*plain_op)(int, char **);

static VALUE plain_call(VALUE args, plain_op op) {
    int argc;
    char **argv = make_argv(args, &argc);
    const int rc = op(argc, argv);
    free_argv(argv, argc);
    raise_if_failed(0);
    (void)rc;
    return Qnil;
}

static VALUE zyl_rb_create(VALUE self, VALUE args) {
    (void)self;
    return plain_call(args, zyl_create);
}
static VALUE zyl_rb_dump(VALUE self, VALUE args) {
    (void)self;
    return plain_call(args, zyl_dump);
}
static VALUE zyl_rb_resize(VALUE self, VALUE args) {
    (void)self;
    return plain_call(args, zyl_resize);
}
static VALUE zyl_rb_restore(VALUE self, VALUE args) {
    (void)self;
    return plain_call(args, zyl_restore);
}
static VALUE zyl_rb_tune(VALUE self, VALUE args) {
    (void)self;
    return plain_call(args, zyl_tune);
}
static VALUE zyl_rb_update(VALUE self, VALUE args) {
    (void)self;
    return plain_call(args, zyl_update);
}
static VALUE zyl_rb_flushcached(VALUE self, VALUE args) {
    (void)self;
    return plain_call(args, zyl_flushcached);
}

/* ---- Info lists --------------------------------------------------------- */

static VALUE info_hash(VALUE list_value) {
    const zyl_info_t *list = (const zyl_info_t *)list_value;
    VALUE hash = rb_hash_new();
    for (const zyl_info_t *node = list; node != NULL; node = node->next) {
        VALUE value;
        switch (node->type) {
            case INFO_VALUE:
                value = isnan(node->value.as_value) ? Qnil : DBL2NUM(node->value.as_value);
                break;
            case INFO_COUNT:
                value = ULL2NUM(node->value.as_count);
                break;
            case INFO_INT:
                value = INT2NUM(node->value.as_int);
                break;
            case INFO_STRING:
                value = text_value(node->value.as_string);
                break;
            case INFO_BLOB:
                /* A NULL pointer is an empty blob, whatever its size says. */
                value = node->value.as_blob.ptr != NULL
                            ? rb_str_new((const char *)node->value.as_blob.ptr,
                                         (long)node->value.as_blob.size)
                            : rb_str_new(NULL, 0);
                break;
            default:
                continue;
        }
        if (node->key != NULL) rb_hash_aset(hash, rb_str_new_cstr(node->key), value);
    }
    return hash;
}

static VALUE free_info(VALUE list_value) {
    zyl_info_free((zyl_info_t *)list_value);
    return Qnil;
}

typedef zyl_info_t *(*info_op)(int, char **);

static VALUE info_call(VALUE args, info_op op) {
    int argc;
    char **argv = make_argv(args, &argc);
    zyl_info_t *list = op(argc, argv);
    free_argv(argv, argc);
    if (zyl_test_error() || list == NULL) {
        zyl_info_free(list);
        raise_if_failed(1);
    }
    zyl_clear_error();
    return rb_ensure(info_hash, (VALUE)list, free_info, (VALUE)list);
}

static VALUE zyl_rb_info(VALUE self, VALUE args) {
    (void)self;
    return info_call(args, zyl_info);
}
static VALUE zyl_rb_updatev(VALUE self, VALUE args) {
    (void)self;
    return info_call(args, zyl_update_v);
}
static VALUE zyl_rb_graphv(VALUE self, VALUE args) {
    (void)self;
    return info_call(args, zyl_graph_v);
}

/* ---- Fetch and export --------------------------------------------------- */

/* What zyl_fetch and zyl_xport hand out; freed by free_table. */
struct table {
    time_t start, end;
    unsigned long step, columns;
    char **names;
    zyl_value_t *data;
    int is_export;
};

static VALUE table_result(VALUE table_value) {
    const struct table *t = (const struct table *)table_value;
    VALUE names = string_array(t->names, t->columns);
    VALUE rows = row_array(t->data, row_count(t->start, t->end, t->step), t->columns);
    if (t->is_export) {
        return rb_ary_new_from_args(6, LL2NUM((long long)t->start), LL2NUM((long long)t->end),
                                    ULONG2NUM(t->step), ULONG2NUM(t->columns), names, rows);
    }
    return rb_ary_new_from_args(5, LL2NUM((long long)t->start), LL2NUM((long long)t->end), names,
                                rows, ULONG2NUM(t->step));
}

static VALUE free_table(VALUE table_value) {
    struct table *t = (struct table *)table_value;
    free_strings(t->names, t->columns);
    zyl_freemem(t->data);
    t->names = NULL;
    t->data = NULL;
    return Qnil;
}

static VALUE table_call(struct table *t, int rc) {
    if (zyl_test_error() || rc == -1) {
        free_table((VALUE)t);
        raise_if_failed(1);
    }
    zyl_clear_error();
    return rb_ensure(table_result, (VALUE)t, free_table, (VALUE)t);
}

static VALUE zyl_rb_fetch(VALUE self, VALUE args) {
    (void)self;
    int argc;
    char **argv = make_argv(args, &argc);
    struct table t = {0, 0, 0, 0, NULL, NULL, 0};
    const int rc = zyl_fetch(argc, argv, &t.start, &t.end, &t.step, &t.columns, &t.names, &t.data);
    free_argv(argv, argc);
    return table_call(&t, rc);
}

static VALUE zyl_rb_xport(VALUE self, VALUE args) {
    (void)self;
    int argc;
    char **argv = make_argv(args, &argc);
    struct table t = {0, 0, 0, 0, NULL, NULL, 1};
    int unused = 0;
    const int rc =
        zyl_xport(argc, argv, &unused, &t.start, &t.end, &t.step, &t.columns, &t.names, &t.data);
    free_argv(argv, argc);
    return table_call(&t, rc);
}

/* ---- Graph and last ----------------------------------------------------- */

struct graph_result {
    char **lines; /* NULL-terminated, or NULL */
    int width, height;
};

static VALUE graph_result(VALUE result_value) {
    const struct graph_result *g = (const struct graph_result *)result_value;
    VALUE lines = rb_ary_new();
    for (char **p = g->lines; p != NULL && *p != NULL; ++p) rb_ary_push(lines, rb_str_new_cstr(*p));
    return rb_ary_new_from_args(3, lines, INT2NUM(g->width), INT2NUM(g->height));
}

static VALUE free_graph_result(VALUE result_value) {
    struct graph_result *g = (struct graph_result *)result_value;
    if (g->lines != NULL) {
        for (char **p = g->lines; *p != NULL; ++p) zyl_freemem(*p);
        zyl_freemem(g->lines);
        g->lines = NULL;
    }
    return Qnil;
}

static VALUE zyl_rb_graph(VALUE self, VALUE args) {
    (void)self;
    int argc;
    char **argv = make_argv(args, &argc);
    struct graph_result g = {NULL, 0, 0};
    double ymin = 0, ymax = 0;
    const int rc = zyl_graph(argc, argv, &g.lines, &g.width, &g.height, NULL, &ymin, &ymax);
    free_argv(argv, argc);
    if (zyl_test_error() || rc == -1) {
        free_graph_result((VALUE)&g);
        raise_if_failed(1);
    }
    zyl_clear_error();
    return rb_ensure(graph_result, (VALUE)&g, free_graph_result, (VALUE)&g);
}

static VALUE zyl_rb_last(VALUE self, VALUE args) {
    (void)self;
    int argc;
    char **argv = make_argv(args, &argc);
    const time_t t = zyl_last(argc, argv);
    free_argv(argv, argc);
    raise_if_failed(0);
    zyl_clear_error();
    return rb_time_new(t, 0);
}

void Init_ZYL(void) {
    id_to_path = rb_intern("to_path");
    VALUE module = rb_define_module("ZYL");
    zyl_error_class = rb_define_class("ZYLError", rb_eStandardError);
    rb_gc_register_address(&zyl_error_class);
    rb_define_module_function(module, "create", zyl_rb_create, -2);
    rb_define_module_function(module, "dump", zyl_rb_dump, -2);
    rb_define_module_function(module, "fetch", zyl_rb_fetch, -2);
    rb_define_module_function(module, "graph", zyl_rb_graph, -2);
    rb_define_module_function(module, "last", zyl_rb_last, -2);
    rb_define_module_function(module, "resize", zyl_rb_resize, -2);
    rb_define_module_function(module, "restore", zyl_rb_restore, -2);
    rb_define_module_function(module, "tune", zyl_rb_tune, -2);
    rb_define_module_function(module, "update", zyl_rb_update, -2);
    rb_define_module_function(module, "flushcached", zyl_rb_flushcached, -2);
    rb_define_module_function(module, "info", zyl_rb_info, -2);
    rb_define_module_function(module, "updatev", zyl_rb_updatev, -2);
    rb_define_module_function(module, "graphv", zyl_rb_graphv, -2);
    rb_define_module_function(module, "xport", zyl_rb_xport, -2);
}
