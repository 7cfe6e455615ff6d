/* ZYLs: the library's operations for Perl.  Each function turns its
 * arguments into an argument vector, makes one library call and turns the
 * result into fresh mortal values; a failure returns undef and leaves the
 * message for ZYLs::error.  Nothing here may die on a caller's argument, and
 * a stringification that dies (a tied or overloaded value) must leave no
 * copy behind: every copy is freed through the save stack. */
#define PERL_NO_GET_CONTEXT
#include "EXTERN.h"
#include "perl.h"
#include "XSUB.h"

#include <limits.h>
#include <math.h>
#include <string.h>

#include "core/version.h"
#include "zyl.h"

static char dummy_word[] = "dummy";

/* A reference stringifies as "ARRAY(0x55c...)", which no caller means as an
 * argument: it is refused, unless it is an object whose class gives it a
 * text of its own (overloads ""), as path and URI objects do. */
static int refused_reference(pTHX_ SV *arg, int position) {
    if (!SvROK(arg)) return 0;
    SV *target = SvRV(arg);
    const char *kind;
    const char *noun;
    if (SvOBJECT(target)) {
        HV *stash = SvSTASH(target);
        if (SvAMAGIC(arg) && gv_fetchmeth_pvn(stash, "(\"\"", 3, -1, 0) != NULL) return 0;
        kind = HvNAME(stash) != NULL ? HvNAME(stash) : "__ANON__";
        noun = "object";
    } else {
        kind = sv_reftype(target, 0);
        noun = "reference";
    }
    zyl_set_error("argument %d must be a string, not %s %s %s", position,
                  kind[0] != '\0' && strchr("AEIOUaeiou", kind[0]) != NULL ? "an" : "a", kind,
                  noun);
    return 1;
}

/* Fills *argv with "dummy" and copies of the string values of the call's
 * items (get-magic applied once); the copies and the vector belong to the
 * caller's ENTER/LEAVE scope.  Returns the count, or -1 with the message set
 * for an argument that is no text: a reference, or a string a C string
 * cannot carry.  Positions in messages count from 1. */
static int make_argv(pTHX_ I32 ax, I32 items, char ***argv) {
    /* The library counts its arguments in an int. */
    if (items > INT_MAX - 1) {
        zyl_set_error("too many arguments");
        return -1;
    }
    char **vector;
    Newx(vector, items + 1, char *);
    SAVEFREEPV(vector);
    vector[0] = dummy_word;
    for (I32 i = 0; i < items; ++i) {
        /* Get-magic may run Perl code that moves the stack: look ST(i) up
         * afresh each time; the value itself stays put. */
        SV *arg = ST(i);
        SvGETMAGIC(arg);
        if (refused_reference(aTHX_ arg, (int)i + 1)) return -1;
        STRLEN len;
        const char *text = SvPV_nomg_const(arg, len);
        /* A NUL would cut the argument short unseen ("db.zyl\0x" naming
         * db.zyl). */
        if (memchr(text, '\0', len) != NULL) {
            zyl_set_error("argument %d contains a NUL byte", (int)i + 1);
            return -1;
        }
        char *copy = savepvn(text, len);
        SAVEFREEPV(copy);
        vector[i + 1] = copy;
    }
    *argv = vector;
    return (int)items + 1;
}

/* The unknown value is undef; infinities stay numbers. */
static SV *value_sv(pTHX_ double value) {
    return isnan(value) ? newSV(0) : newSVnv(value);
}

static SV *string_array(pTHX_ char **strings, unsigned long count) {
    AV *array = newAV();
    if (count > 0) av_extend(array, (SSize_t)count - 1);
    for (unsigned long i = 0; i < count; ++i) {
        av_push(array, strings[i] != NULL ? newSVpv(strings[i], 0) : newSV(0));
    }
    return newRV_noinc((SV *)array);
}

/* An array of count values filled in place: no per-element growth check.
 * Its slots start NULL, so that freeing it half filled is safe. */
static AV *filled_array(pTHX_ unsigned long count) {
    if (count == 0) return newAV();
#ifdef newAV_alloc_xz
    /* The head and the slots in one step, without av_extend's rounding. */
    AV *array = newAV_alloc_xz((SSize_t)count);
#else
    AV *array = newAV();
    av_extend(array, (SSize_t)count - 1);
#endif
    AvFILLp(array) = (SSize_t)count - 1;
    return array;
}

static SV *row_array(pTHX_ const zyl_value_t *data, unsigned long rows, unsigned long columns) {
    AV *table = filled_array(aTHX_ rows);
    SV **table_slots = AvARRAY(table);
    for (unsigned long r = 0; r < rows; ++r) {
        AV *row = filled_array(aTHX_ columns);
        SV **slots = AvARRAY(row);
        const zyl_value_t *values = data + r * columns;
        for (unsigned long c = 0; c < columns; ++c) slots[c] = value_sv(aTHX_ values[c]);
        table_slots[r] = newRV_noinc((SV *)row);
    }
    return newRV_noinc((SV *)table);
}

/* (end - start) / step rows; none for a range the library would never give. */
static unsigned long row_count(time_t start, time_t end, unsigned long step) {
    if (step == 0 || end <= start) return 0;
    return (unsigned long)(end - start) / step;
}

static void free_strings(char **strings, unsigned long count) {
    if (strings == NULL) return;
    for (unsigned long i = 0; i < count; ++i) zyl_freemem(strings[i]);
    zyl_freemem(strings);
}

static void free_null_terminated(char **strings) {
    if (strings == NULL) return;
    for (char **p = strings; *p != NULL; ++p) zyl_freemem(*p);
    zyl_freemem(strings);
}

/* A reference to a hash of the info list, later keys replacing earlier. */
static SV *info_hash(pTHX_ const zyl_info_t *list) {
    HV *hash = newHV();
    for (const zyl_info_t *node = list; node != NULL; node = node->next) {
        SV *value;
        switch (node->type) {
        case INFO_VALUE:
            value = value_sv(aTHX_ node->value.as_value);
            break;
        case INFO_COUNT:
            value = newSVuv((UV)node->value.as_count);
            break;
        case INFO_INT:
            value = newSViv((IV)node->value.as_int);
            break;
        case INFO_STRING:
            value = node->value.as_string != NULL ? newSVpv(node->value.as_string, 0) : newSV(0);
            break;
        case INFO_BLOB:
            /* newSVpvn makes undef of a NULL pointer: an empty blob is "". */
            value = node->value.as_blob.ptr != NULL
                        ? newSVpvn((const char *)node->value.as_blob.ptr,
                                   (STRLEN)node->value.as_blob.size)
                        : newSVpvs("");
            break;
        default:
            continue;
        }
        if (node->key == NULL ||
            hv_store(hash, node->key, (I32)strlen(node->key), value, 0) == NULL) {
            SvREFCNT_dec(value);
        }
    }
    return newRV_noinc((SV *)hash);
}

typedef int (*plain_op)(int, char **);
typedef time_t (*time_op)(int, char **);
typedef zyl_info_t *(*info_op)(int, char **);

/* Indexed by the ALIAS numbers below. */
static const plain_op plain_ops[] = {zyl_create, zyl_update, zyl_tune, zyl_dump, zyl_restore,
                                     zyl_flushcached};
static const time_op time_ops[] = {zyl_last, zyl_first};
static const info_op info_ops[] = {zyl_info, zyl_update_v, zyl_graph_v};

/* Opens the call's scope and builds its vector; on a refused argument the
 * scope is closed and the XSUB returns undef. */
#define ZYLS_BEGIN_CALL(argc, argv)                    \
    ENTER;                                             \
    argc = make_argv(aTHX_ ax, items, &argv);          \
    if (argc < 0) {                                    \
        LEAVE;                                         \
        XSRETURN_UNDEF;                                \
    }                                                  \
    zyl_clear_error()

/* The functions' registration, generated from the section below. */
XS_EXTERNAL(boot_ZYLs_functions);

/* Loading: the module's version must match the one the loader asks for (an
 * explicit version, else $ZYLs::XS_VERSION if it holds a value, else
 * $ZYLs::VERSION; none of them, no check) as a string, before any function
 * is registered.  The loader's arguments are read under its mark, which the
 * registration takes. */
XS_EXTERNAL(boot_ZYLs) {
    static const char expected[] = ZYL_VERSION_NUMBER_TEXT;
    const I32 ax = *PL_markstack_ptr + 1;
    const I32 items = (I32)(PL_stack_sp - PL_stack_base) - ax + 1;
    const char *module = items >= 1 ? SvPV_nolen(ST(0)) : "ZYLs";
    const char *variable = NULL;
    SV *version;
    if (items >= 2) {
        version = ST(1);
    } else {
        version = get_sv(Perl_form(aTHX_ "%s::%s", module, variable = "XS_VERSION"), 0);
        if (version == NULL || !SvOK(version)) {
            version = get_sv(Perl_form(aTHX_ "%s::%s", module, variable = "VERSION"), 0);
        }
    }
    if (version != NULL && (!SvOK(version) || strNE(expected, SvPV_nolen(version)))) {
        Perl_croak(aTHX_ "%s object version %s does not match %s%s%s%s %" SVf, module, expected,
                   variable != NULL ? "$" : "", variable != NULL ? module : "",
                   variable != NULL ? "::" : "",
                   variable != NULL ? variable : "bootstrap parameter", SVfARG(version));
    }
    boot_ZYLs_functions(aTHX_ cv);
}

MODULE = ZYLs_functions    PACKAGE = ZYLs

PROTOTYPES: DISABLE

SV *
error()
    CODE:
        RETVAL = zyl_test_error() ? newSVpv(zyl_get_error(), 0) : &PL_sv_undef;
    OUTPUT:
        RETVAL

void
create(...)
    PROTOTYPE: @
    ALIAS:
        update = 1
        tune = 2
        dump = 3
        restore = 4
        flushcached = 5
    PREINIT:
        int argc;
        char **argv;
        int rc;
    PPCODE:
        ZYLS_BEGIN_CALL(argc, argv);
        rc = plain_ops[ix](argc, argv);
        LEAVE;
        if (zyl_test_error()) XSRETURN_UNDEF;
        /* flushcached gives the operation's result, the others 1. */
        XPUSHs(sv_2mortal(newSViv(ix == 5 ? rc : 1)));

void
last(...)
    PROTOTYPE: @
    ALIAS:
        first = 1
    PREINIT:
        int argc;
        char **argv;
        time_t t;
    PPCODE:
        ZYLS_BEGIN_CALL(argc, argv);
        t = time_ops[ix](argc, argv);
        LEAVE;
        if (zyl_test_error()) XSRETURN_UNDEF;
        XPUSHs(sv_2mortal(newSViv((IV)t)));

void
info(...)
    PROTOTYPE: @
    ALIAS:
        updatev = 1
        graphv = 2
    PREINIT:
        int argc;
        char **argv;
        zyl_info_t *list;
    PPCODE:
        ZYLS_BEGIN_CALL(argc, argv);
        list = info_ops[ix](argc, argv);
        LEAVE;
        if (zyl_test_error() || list == NULL) {
            zyl_info_free(list);
            XSRETURN_UNDEF;
        }
        XPUSHs(sv_2mortal(info_hash(aTHX_ list)));
        zyl_info_free(list);

void
fetch(...)
    PROTOTYPE: @
    PREINIT:
        int argc;
        char **argv;
        int rc;
        time_t start = 0, end = 0;
        unsigned long step = 0, ds_count = 0;
        char **names = NULL;
        zyl_value_t *data = NULL;
    PPCODE:
        ZYLS_BEGIN_CALL(argc, argv);
        rc = zyl_fetch(argc, argv, &start, &end, &step, &ds_count, &names, &data);
        LEAVE;
        if (zyl_test_error() || rc == -1) {
            free_strings(names, ds_count);
            zyl_freemem(data);
            XSRETURN_UNDEF;
        }
        EXTEND(SP, 4);
        PUSHs(sv_2mortal(newSViv((IV)(start + (time_t)step))));
        PUSHs(sv_2mortal(newSVuv((UV)step)));
        PUSHs(sv_2mortal(string_array(aTHX_ names, ds_count)));
        PUSHs(sv_2mortal(row_array(aTHX_ data, row_count(start, end, step), ds_count)));
        free_strings(names, ds_count);
        zyl_freemem(data);

void
xport(...)
    PROTOTYPE: @
    PREINIT:
        int argc;
        char **argv;
        int rc, unused = 0;
        time_t start = 0, end = 0;
        unsigned long step = 0, col_count = 0;
        char **legends = NULL;
        zyl_value_t *data = NULL;
    PPCODE:
        ZYLS_BEGIN_CALL(argc, argv);
        rc = zyl_xport(argc, argv, &unused, &start, &end, &step, &col_count, &legends, &data);
        LEAVE;
        if (zyl_test_error() || rc == -1) {
            free_strings(legends, col_count);
            zyl_freemem(data);
            XSRETURN_UNDEF;
        }
        EXTEND(SP, 6);
        PUSHs(sv_2mortal(newSViv((IV)(start + (time_t)step))));
        PUSHs(sv_2mortal(newSViv((IV)end)));
        PUSHs(sv_2mortal(newSVuv((UV)step)));
        PUSHs(sv_2mortal(newSVuv((UV)col_count)));
        PUSHs(sv_2mortal(string_array(aTHX_ legends, col_count)));
        PUSHs(sv_2mortal(row_array(aTHX_ data, row_count(start, end, step), col_count)));
        free_strings(legends, col_count);
        zyl_freemem(data);

void
graph(...)
    PROTOTYPE: @
    PREINIT:
        int argc;
        char **argv;
        int rc, xsize = 0, ysize = 0;
        double ymin = 0, ymax = 0;
        char **lines = NULL;
        AV *printed;
    PPCODE:
        ZYLS_BEGIN_CALL(argc, argv);
        rc = zyl_graph(argc, argv, &lines, &xsize, &ysize, NULL, &ymin, &ymax);
        LEAVE;
        if (zyl_test_error() || rc == -1) {
            free_null_terminated(lines);
            XSRETURN_UNDEF;
        }
        printed = newAV();
        for (char **p = lines; p != NULL && *p != NULL; ++p) av_push(printed, newSVpv(*p, 0));
        free_null_terminated(lines);
        EXTEND(SP, 3);
        PUSHs(sv_2mortal(newRV_noinc((SV *)printed)));
        PUSHs(sv_2mortal(newSViv(xsize)));
        PUSHs(sv_2mortal(newSViv(ysize)));

void
times(start, end)
        SV *start
        SV *end
    PREINIT:
        const char *spec;
        STRLEN len;
        zyl_time_value_t start_tv, end_tv;
        time_t start_time = 0, end_time = 0;
        char *problem;
    PPCODE:
        zyl_clear_error();
        /* Each specification is parsed before the next is stringified, whose
         * magic might run Perl code that changes the first. */
        SvGETMAGIC(start);
        if (refused_reference(aTHX_ start, 1)) XSRETURN_UNDEF;
        spec = SvPV_nomg_const(start, len);
        if (memchr(spec, '\0', len) != NULL) {
            zyl_set_error("start time: %s", "the time contains a NUL byte");
            XSRETURN_UNDEF;
        }
        if ((problem = zyl_parsetime(spec, &start_tv)) != NULL) {
            zyl_set_error("start time: %s", problem);
            XSRETURN_UNDEF;
        }
        SvGETMAGIC(end);
        if (refused_reference(aTHX_ end, 2)) XSRETURN_UNDEF;
        spec = SvPV_nomg_const(end, len);
        if (memchr(spec, '\0', len) != NULL) {
            zyl_set_error("end time: %s", "the time contains a NUL byte");
            XSRETURN_UNDEF;
        }
        if ((problem = zyl_parsetime(spec, &end_tv)) != NULL) {
            zyl_set_error("end time: %s", problem);
            XSRETURN_UNDEF;
        }
        if (zyl_proc_start_end(&start_tv, &end_tv, &start_time, &end_time) == -1) XSRETURN_UNDEF;
        /* Signed: a time before 1970 is a negative number, not a huge one. */
        EXTEND(SP, 2);
        PUSHs(sv_2mortal(newSViv((IV)start_time)));
        PUSHs(sv_2mortal(newSViv((IV)end_time)));
