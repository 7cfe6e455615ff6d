// zyltool: the library's operations for Python programs.  Each function turns
// its positional arguments (str, bytes, path-like objects, int and float, or
// lists of them) into an argument vector, runs one library operation and
// converts what the library handed out into Python values; a failure raises
// zyltool.error with the library's message.
// The interpreter lock is held across every call: libzyl keeps one
// process-wide error context and parses options with the C library's global
// scanner, so calls must not overlap.
// Nothing here may throw or crash on any argument; every path releases the
// vector, every reference it made and everything the library handed out.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/version.h"
#include "zyl.h"

namespace {

PyObject *error_class;  // zyltool.error; one for the process, never released

// An owned reference, released on every path.
class py_ref {
public:
    explicit py_ref(PyObject *obj = nullptr) noexcept : obj_(obj) {}
    py_ref(const py_ref &) = delete;
    py_ref &operator=(const py_ref &) = delete;
    py_ref &operator=(py_ref &&other) noexcept {
        PyObject *old = obj_;
        obj_ = other.release();
        Py_XDECREF(old);
        return *this;
    }
    ~py_ref() { Py_XDECREF(obj_); }
    PyObject *get() const noexcept { return obj_; }
    PyObject *release() noexcept {
        PyObject *obj = obj_;
        obj_ = nullptr;
        return obj;
    }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

private:
    PyObject *obj_;
};

// The argument vector: entry 0 the function's name, then the text of each
// argument, a list contributing its elements in place.  str gives its UTF-8
// form, bytes its bytes, an os.PathLike what os.fspath gives, int and float
// their decimal text ("." whatever the locale).
// The entries point into str and bytes objects that texts_ owns for the
// whole call; the library only reads them, and no Python code runs between
// building and the call.
class arg_vector {
public:
    arg_vector() = default;
    arg_vector(const arg_vector &) = delete;
    arg_vector &operator=(const arg_vector &) = delete;
    ~arg_vector() { PyMem_Free(argv_); }

    // False with a Python exception set; no library call must follow.
    bool build(const char *name, PyObject *args);
    int argc() const noexcept { return argc_; }
    char **argv() const noexcept { return argv_; }

private:
    py_ref texts_;  // list of the str and bytes objects argv_ points into
    int argc_ = 0;
    char **argv_ = nullptr;
};

// Where a value sits in the call, for messages: arguments are counted from
// 1, as Python counts positional arguments; items of a list are indexes.
struct place {
    Py_ssize_t position;  // from 1
    Py_ssize_t item;      // index in a list argument, or -1
};

// Sets exc with "argument P " or "item I of argument P ", then the texts.
void place_error(PyObject *exc, place at, const char *what, const char *detail = "") {
    if (at.item < 0) {
        PyErr_Format(exc, "argument %zd %s%s", at.position, what, detail);
    } else {
        PyErr_Format(exc, "item %zd of argument %zd %s%s", at.item, at.position, what, detail);
    }
}

// The UTF-8 text of a str, or NULL with ValueError: the library takes
// NUL-terminated text, so a str it cannot be given whole is refused rather
// than cut short or mangled.
const char *text_of(PyObject *str, place at) {
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(str, &size);
    if (text == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return nullptr;  // out of memory
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        py_ref owned_type(type), owned_value(value), owned_traceback(traceback);
        py_ref reason(value != nullptr ? PyUnicodeEncodeError_GetReason(value) : nullptr);
        if (!reason) {
            PyErr_Clear();
            reason = py_ref(PyUnicode_FromString("not encodable"));
            if (!reason) return nullptr;
        }
        const char *why = PyUnicode_AsUTF8(reason.get());
        if (why == nullptr) return nullptr;
        place_error(PyExc_ValueError, at, "cannot be encoded in UTF-8: ", why);
        return nullptr;
    }
    if (std::strlen(text) != static_cast<size_t>(size)) {
        place_error(PyExc_ValueError, at, "contains a NUL character");
        return nullptr;
    }
    return text;
}

// The bytes of a bytes object, or NULL with ValueError for a NUL in them.
const char *bytes_of(PyObject *bytes, place at) {
    const char *text = PyBytes_AS_STRING(bytes);
    if (std::strlen(text) != static_cast<size_t>(PyBytes_GET_SIZE(bytes))) {
        place_error(PyExc_ValueError, at, "contains a NUL character");
        return nullptr;
    }
    return text;
}

PyObject *fspath_name;  // "__fspath__", interned; one for the process, never released

// A path-like object is one whose type or a base defines __fspath__, as
// os.fspath asks.  Read from the class dicts: no attribute lookup that
// raises and clears an AttributeError for every non-path argument.
bool is_path_like(PyObject *obj) {
    PyObject *mro = Py_TYPE(obj)->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject *dict = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i))->tp_dict;
        if (dict != nullptr && PyDict_GetItemWithError(dict, fspath_name) != nullptr) return true;
        if (PyErr_Occurred()) PyErr_Clear();
    }
    return false;
}

// A str or bytes object standing for one argument, new reference, or NULL
// with an exception.  bool is an int to Python but no number to anyone who
// writes one, so it is refused with the other kinds.
PyObject *text_object(PyObject *obj) {
    if (PyUnicode_Check(obj) || PyBytes_Check(obj)) return Py_NewRef(obj);
    if (PyBool_Check(obj)) return nullptr;
    if (PyLong_Check(obj)) return PyNumber_ToBase(obj, 10);
    if (PyFloat_Check(obj)) {
        // The shortest text that reads back as the same double, as repr
        // writes it but with no ".0" on whole numbers (2.0 is "2", which the
        // library's integer options take), never the locale's separator.
        char *text = PyOS_double_to_string(PyFloat_AS_DOUBLE(obj), 'r', 0, 0, nullptr);
        if (text == nullptr) return PyErr_NoMemory();
        PyObject *str = PyUnicode_FromString(text);
        PyMem_Free(text);
        return str;
    }
    if (is_path_like(obj)) return PyOS_FSPath(obj);
    return nullptr;
}

// Appends the text of obj to texts; false with an exception set.
bool add_text(PyObject *texts, PyObject *obj, place at) {
    py_ref text(text_object(obj));
    if (!text) {
        if (PyErr_Occurred()) return false;
        place_error(PyExc_TypeError, at,
                    at.item < 0 ? "must be str, bytes, os.PathLike, int, float or list, not "
                                : "must be str, bytes, os.PathLike, int or float, not ",
                    Py_TYPE(obj)->tp_name);
        return false;
    }
    // Checked now, so that a refused value is named by its place.
    const char *checked =
        PyUnicode_Check(text.get()) ? text_of(text.get(), at) : bytes_of(text.get(), at);
    return checked != nullptr && PyList_Append(texts, text.get()) == 0;
}

bool arg_vector::build(const char *name, PyObject *args) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    // argc is an int: more values than it holds are refused before anything
    // is converted or their sum can overflow.
    Py_ssize_t count = 1;
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        PyObject *arg = PyTuple_GET_ITEM(args, i);
        count += PyList_CheckExact(arg) ? PyList_GET_SIZE(arg) : 1;
        if (count > INT_MAX) {
            PyErr_Format(PyExc_OverflowError, "too many arguments: more than %d strings",
                         INT_MAX - 1);
            return false;
        }
    }
    texts_ = py_ref(PyList_New(0));
    if (!texts_) return false;
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        PyObject *arg = PyTuple_GET_ITEM(args, i);
        if (!PyList_CheckExact(arg)) {
            if (!add_text(texts_.get(), arg, {i + 1, -1})) return false;
            continue;
        }
        // An __fspath__ may change the list: its size is read afresh and
        // each item held while it is converted.
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(arg); ++j) {
            py_ref item(Py_NewRef(PyList_GET_ITEM(arg, j)));
            if (!add_text(texts_.get(), item.get(), {i + 1, j})) return false;
        }
    }
    const Py_ssize_t n = PyList_GET_SIZE(texts_.get());
    if (n >= INT_MAX) {
        PyErr_Format(PyExc_OverflowError, "too many arguments: more than %d strings", INT_MAX - 1);
        return false;
    }
    // One more entry for the NULL that ends a C argument vector.
    argv_ = PyMem_New(char *, n + 2);
    if (argv_ == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    argv_[0] = const_cast<char *>(name);
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject *text = PyList_GET_ITEM(texts_.get(), k);
        // The UTF-8 form was made and cached by the check above.
        argv_[k + 1] = PyUnicode_Check(text) ? const_cast<char *>(PyUnicode_AsUTF8(text))
                                             : PyBytes_AS_STRING(text);
    }
    argv_[n + 1] = nullptr;
    argc_ = static_cast<int>(n + 1);
    return true;
}

// Raises zyltool.error with the library's message and clears the context.
// The message may hold bytes from a file that are not UTF-8; they show as
// escapes rather than hiding the error behind a decoding one.
PyObject *library_error() {
    const char *message = zyl_get_error();
    py_ref text(PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)),
                                     "backslashreplace"));
    zyl_clear_error();
    if (!text) return nullptr;
    PyErr_SetObject(error_class, text.get());
    return nullptr;
}

// Text the library handed out (names, printed lines, info strings); bytes
// that are not UTF-8 survive as surrogate escapes, as in the os module.
// A missing string is None.
PyObject *text_value(const char *text) {
    if (text == nullptr) Py_RETURN_NONE;
    return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)),
                                "surrogateescape");
}

PyObject *value_or_none(zyl_value_t value) {
    if (std::isnan(value)) Py_RETURN_NONE;
    return PyFloat_FromDouble(value);
}

// Owners of what the operations hand out.
struct info_list {
    zyl_info_t *head = nullptr;
    ~info_list() { zyl_info_free(head); }
};

struct string_array {  // count strings, then the array
    char **strings = nullptr;
    unsigned long count = 0;
    ~string_array() {
        if (strings == nullptr) return;
        for (unsigned long i = 0; i < count; ++i) zyl_freemem(strings[i]);
        zyl_freemem(strings);
    }
};

struct printed_lines {  // NULL-terminated
    char **lines = nullptr;
    ~printed_lines() {
        if (lines == nullptr) return;
        for (char **line = lines; *line != nullptr; ++line) zyl_freemem(*line);
        zyl_freemem(lines);
    }
};

struct value_block {
    zyl_value_t *data = nullptr;
    ~value_block() { zyl_freemem(data); }
};

// The info list as a dict; a later node with the same key replaces an
// earlier one, and nodes of an unknown kind are skipped.
PyObject *info_dict(const zyl_info_t *head) {
    py_ref dict(PyDict_New());
    if (!dict) return nullptr;
    for (const zyl_info_t *node = head; node != nullptr; node = node->next) {
        py_ref value;
        switch (node->type) {
            case INFO_VALUE:
                value = py_ref(value_or_none(node->value.as_value));
                break;
            case INFO_COUNT:
                value = py_ref(PyLong_FromUnsignedLongLong(node->value.as_count));
                break;
            case INFO_INT:
                value = py_ref(PyLong_FromLong(node->value.as_int));
                break;
            case INFO_STRING:
                value = py_ref(text_value(node->value.as_string));
                break;
            case INFO_BLOB: {
                const zyl_blob_t &blob = node->value.as_blob;
                if (blob.size > static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
                    PyErr_NoMemory();
                    return nullptr;
                }
                // No bytes is an empty blob: given NULL, Python would hand
                // out size bytes of whatever the memory held.
                const Py_ssize_t size =
                    blob.ptr != nullptr ? static_cast<Py_ssize_t>(blob.size) : 0;
                value = py_ref(
                    PyBytes_FromStringAndSize(reinterpret_cast<const char *>(blob.ptr), size));
                break;
            }
            default:
                continue;
        }
        if (!value) return nullptr;
        py_ref key(text_value(node->key));
        if (!key || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return dict.release();
}

// ---------------------------------------------------------------------------
// The calls.  Each builds the vector, clears the context, runs the operation
// and decides failure by its result.

using plain_op = int (*)(int, char **);
using time_op = time_t (*)(int, char **);
using info_op = zyl_info_t *(*)(int, char **);

PyObject *call_plain(PyObject *args, const char *name, plain_op op) {
    arg_vector v;
    if (!v.build(name, args)) return nullptr;
    zyl_clear_error();
    if (op(v.argc(), v.argv()) == -1) return library_error();
    Py_RETURN_NONE;
}

PyObject *call_time(PyObject *args, const char *name, time_op op) {
    arg_vector v;
    if (!v.build(name, args)) return nullptr;
    zyl_clear_error();
    const time_t t = op(v.argc(), v.argv());
    if (t == -1) return library_error();
    return PyLong_FromLongLong(static_cast<long long>(t));
}

PyObject *call_info(PyObject *args, const char *name, info_op op) {
    arg_vector v;
    if (!v.build(name, args)) return nullptr;
    zyl_clear_error();
    info_list list;
    list.head = op(v.argc(), v.argv());
    if (list.head == nullptr) return library_error();
    return info_dict(list.head);
}

PyObject *py_create(PyObject *, PyObject *args) { return call_plain(args, "create", zyl_create); }
PyObject *py_update(PyObject *, PyObject *args) { return call_plain(args, "update", zyl_update); }
PyObject *py_tune(PyObject *, PyObject *args) { return call_plain(args, "tune", zyl_tune); }
PyObject *py_resize(PyObject *, PyObject *args) { return call_plain(args, "resize", zyl_resize); }
PyObject *py_first(PyObject *, PyObject *args) { return call_time(args, "first", zyl_first); }
PyObject *py_last(PyObject *, PyObject *args) { return call_time(args, "last", zyl_last); }
PyObject *py_info(PyObject *, PyObject *args) { return call_info(args, "info", zyl_info); }
PyObject *py_graphv(PyObject *, PyObject *args) { return call_info(args, "graphv", zyl_graph_v); }
PyObject *py_updatev(PyObject *, PyObject *args) {
    return call_info(args, "updatev", zyl_update_v);
}

// Failure is any result but 0.
PyObject *py_flushcached(PyObject *, PyObject *args) {
    arg_vector v;
    if (!v.build("flushcached", args)) return nullptr;
    zyl_clear_error();
    if (zyl_flushcached(v.argc(), v.argv()) != 0) return library_error();
    Py_RETURN_NONE;
}

// ((start, end, step), (name, ...), [(value, ...), ...]): the times as the
// operation returned them, then (end - start) / step rows, None for unknown.
PyObject *py_fetch(PyObject *, PyObject *args) {
    arg_vector v;
    if (!v.build("fetch", args)) return nullptr;
    zyl_clear_error();
    time_t start = 0, end = 0;
    unsigned long step = 0;
    string_array names;
    value_block values;
    const int status = zyl_fetch(v.argc(), v.argv(), &start, &end, &step, &names.count,
                                 &names.strings, &values.data);
    if (status == -1) {
        names.strings = nullptr;  // handed out only on success
        values.data = nullptr;
        return library_error();
    }
    const unsigned long ds_count = names.count;
    const uint64_t rows = end > start && step > 0 ? static_cast<uint64_t>(end - start) / step : 0;
    if (ds_count > static_cast<unsigned long>(PY_SSIZE_T_MAX) ||
        rows > static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
        return PyErr_NoMemory();
    }

    py_ref range(
        Py_BuildValue("(LLk)", static_cast<long long>(start), static_cast<long long>(end), step));
    if (!range) return nullptr;
    py_ref name_tuple(PyTuple_New(static_cast<Py_ssize_t>(ds_count)));
    if (!name_tuple) return nullptr;
    for (unsigned long i = 0; i < ds_count; ++i) {
        PyObject *name = text_value(names.strings[i]);
        if (name == nullptr) return nullptr;
        PyTuple_SET_ITEM(name_tuple.get(), static_cast<Py_ssize_t>(i), name);
    }
    py_ref row_list(PyList_New(static_cast<Py_ssize_t>(rows)));
    if (!row_list) return nullptr;
    const zyl_value_t *cell = values.data;
    for (uint64_t r = 0; r < rows; ++r) {
        PyObject *row = PyTuple_New(static_cast<Py_ssize_t>(ds_count));
        if (row == nullptr) return nullptr;
        PyList_SET_ITEM(row_list.get(), static_cast<Py_ssize_t>(r), row);
        for (unsigned long i = 0; i < ds_count; ++i) {
            PyObject *value = value_or_none(*cell++);
            if (value == nullptr) return nullptr;
            PyTuple_SET_ITEM(row, static_cast<Py_ssize_t>(i), value);
        }
    }
    return PyTuple_Pack(3, range.get(), name_tuple.get(), row_list.get());
}

// (width, height, [printed line, ...] or None).  The image goes where the
// arguments say; "-" means the process's standard output.
PyObject *py_graph(PyObject *, PyObject *args) {
    arg_vector v;
    if (!v.build("graph", args)) return nullptr;
    zyl_clear_error();
    printed_lines printed;
    int width = 0, height = 0;
    double ymin = 0, ymax = 0;
    // Lines handed out before a failure are the caller's too.
    if (zyl_graph(v.argc(), v.argv(), &printed.lines, &width, &height, nullptr, &ymin, &ymax) ==
        -1) {
        return library_error();
    }
    py_ref lines;
    if (printed.lines == nullptr || printed.lines[0] == nullptr) {
        lines = py_ref(Py_NewRef(Py_None));
    } else {
        lines = py_ref(PyList_New(0));
        if (!lines) return nullptr;
        for (char **line = printed.lines; *line != nullptr; ++line) {
            py_ref text(text_value(*line));
            if (!text || PyList_Append(lines.get(), text.get()) < 0) return nullptr;
        }
    }
    return Py_BuildValue("(iiO)", width, height, lines.get());
}

// The graph synopsis follows zyltool's help for graph.
const char graph_doc[] =
    "graph(args..): Create a graph based on data from one or several ZYL\n"
    "    graph filename [-s|--start seconds] [-e|--end seconds] [-x|--x-grid x-axis grid and "
    "label] [-y|--y-grid y-axis grid and label] [-v|--vertical-label string] [-w|--width pixels] "
    "[-h|--height pixels] [-i|--interlaced] [-f|--imginfo printfstr] [-a|--imgformat PNG] "
    "[-c|--color COLORTAG#rrggbb[aa]] [-t|--title string] [-g|--no-legend] "
    "[-u|--upper-limit value] [-l|--lower-limit value] [-r|--rigid] [-S|--step seconds] "
    "[-b|--base value] [-X|--units-exponent value] [DEF:vname=zyl:ds-name:CF] "
    "[CDEF:vname=rpn-expression] [PRINT:vname:CF:format] [GPRINT:vname:CF:format] "
    "[COMMENT:text] [HRULE:value#rrggbb[aa][:legend]] [VRULE:value#rrggbb[aa][:legend]] "
    "[LINE[width]:vname[#rrggbb[aa][:legend]]] [AREA:vname[#rrggbb[aa][:legend]]] "
    "[STACK:vname[#rrggbb[aa][:legend]]]";

PyMethodDef methods[] = {
    {"create", py_create, METH_VARARGS,
     "create(args..): Set up a new Zylstore\n"
     "    create filename [--start|-b start time] [--step|-s step] "
     "[DS:ds-name:DST:heartbeat:min:max] [RRA:CF:xff:steps:rows]"},
    {"update", py_update, METH_VARARGS,
     "update(args..): Store a new set of values into the zyl\n"
     "    update filename [--template|-t ds-name[:ds-name]...] "
     "N|timestamp:value[:value...] [timestamp:value[:value...] ...]"},
    {"fetch", py_fetch, METH_VARARGS,
     "fetch(args..): fetch data from an zyl.\n"
     "    fetch filename CF [--resolution|-r resolution] [--start|-s start] [--end|-e end]"},
    {"graph", py_graph, METH_VARARGS, graph_doc},
    {"tune", py_tune, METH_VARARGS,
     "tune(args...): Modify some basic properties of a Zylstore\n"
     "    tune filename [--heartbeat|-h ds-name:heartbeat] [--minimum|-i ds-name:min] "
     "[--maximum|-a ds-name:max] [--data-source-type|-d ds-name:DST] "
     "[--data-source-rename|-r old-name:new-name]"},
    {"first", py_first, METH_VARARGS,
     "first(filename): Return the timestamp of the first data sample in an ZYL"},
    {"last", py_last, METH_VARARGS,
     "last(filename): Return the timestamp of the last data sample in an ZYL"},
    {"resize", py_resize, METH_VARARGS,
     "resize(args...): alters the size of an RRA.\n"
     "    resize filename rra-num GROW|SHRINK rows"},
    {"info", py_info, METH_VARARGS, "info(filename): extract header information from an zyl"},
    {"graphv", py_graphv, METH_VARARGS, "graphv is called in the same manner as graph"},
    {"updatev", py_updatev, METH_VARARGS, "updatev is called in the same manner as update"},
    {"flushcached", py_flushcached, METH_VARARGS,
     "flush(args..): flush ZYL files from memory\n"
     "   flush [--daemon address] file [file ...]"},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "zyltool", nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

// A failure leaves the import failing with the pending error: stopping the
// interpreter would take the importing program down with it.
PyMODINIT_FUNC PyInit_zyltool(void) {
    py_ref module(PyModule_Create(&module_def));
    if (!module) return nullptr;
    if (PyModule_AddStringConstant(module.get(), "__version__", ZYL_VERSION_TEXT) < 0) {
        return nullptr;
    }
    if (fspath_name == nullptr) {
        fspath_name = PyUnicode_InternFromString("__fspath__");
        if (fspath_name == nullptr) return nullptr;
    }
    if (error_class == nullptr) {
        error_class = PyErr_NewException("zyltool.error", nullptr, nullptr);
        if (error_class == nullptr) return nullptr;
    }
    if (PyModule_AddObjectRef(module.get(), "error", error_class) < 0) return nullptr;
    return module.release();
}
