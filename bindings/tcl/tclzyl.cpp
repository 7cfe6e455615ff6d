// The Tcl package Zyl: commands in the namespace Zyl, each turning its words
// into the arguments of one library operation and the result or the error
// context's message into the interpreter's result.  create and update parse
// their own options; graph can write the image to a Tcl channel.  Linked with
// libzyl_th, whose error context is per thread like Tcl's interpreters.
// Keeps no state between commands; no way out of a command keeps memory or a
// descriptor, and no word, however odd, may bring the interpreter down.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tcl.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "core/version.h"
#include "zyl.h"

namespace {

constexpr time_t earliest_start = 315360000;  // 1980-01-01
constexpr unsigned long default_step = 300;

// A command's words as private copies the option walk may clear: each entry
// malloc'ed, a cleared one NULL until squeeze() closes the gaps, and one
// NULL past the last, as in argv.  Everything left is freed on every path.
class word_copy {
public:
    word_copy() = default;
    word_copy(const word_copy &) = delete;
    word_copy &operator=(const word_copy &) = delete;
    ~word_copy() {
        if (words_ == nullptr) return;
        for (int i = 0; i < allocated_; ++i) free(words_[i]);
        free(words_);
    }

    // Copies argv[0..argc); false if out of memory.
    bool init(int argc, const char *const *argv) noexcept {
        words_ = static_cast<char **>(calloc(static_cast<size_t>(argc) + 1, sizeof *words_));
        if (words_ == nullptr) return false;
        allocated_ = argc;
        for (int i = 0; i < argc; ++i) {
            words_[i] = strdup(argv[i]);
            if (words_[i] == nullptr) return false;
        }
        count_ = argc;
        return true;
    }
    // Replaces word i by a copy of text; false if out of memory.
    bool set(int i, const char *text) noexcept {
        char *copy = strdup(text);
        if (copy == nullptr) return false;
        free(words_[i]);
        words_[i] = copy;
        return true;
    }
    void clear(int i) noexcept {
        free(words_[i]);
        words_[i] = nullptr;
    }
    // Moves the words not cleared to the front, in order.
    void squeeze() noexcept {
        int kept = 0;
        for (int i = 0; i < count_; ++i) {
            if (words_[i] != nullptr) words_[kept++] = words_[i];
        }
        for (int i = kept; i < count_; ++i) words_[i] = nullptr;
        count_ = kept;
    }
    int count() const noexcept { return count_; }
    char **argv() noexcept { return words_; }
    const char **from(int i) noexcept { return const_cast<const char **>(words_ + i); }
    const char *operator[](int i) const noexcept { return words_[i]; }

private:
    char **words_ = nullptr;
    int allocated_ = 0;  // entries the destructor frees
    int count_ = 0;      // entries in use
};

struct free_deleter {
    void operator()(void *p) const noexcept { free(p); }
};

// An array of n malloc'ed strings handed out by the library.
class string_array {
public:
    string_array(char **strings, unsigned long n) noexcept : strings_(strings), n_(n) {}
    string_array(const string_array &) = delete;
    string_array &operator=(const string_array &) = delete;
    ~string_array() {
        if (strings_ == nullptr) return;
        for (unsigned long i = 0; i < n_; ++i) free(strings_[i]);
        free(strings_);
    }
    const char *operator[](unsigned long i) const noexcept { return strings_[i]; }

private:
    char **strings_;
    unsigned long n_;
};

// Appends "ZYL Error: " and the texts to the result; TCL_ERROR.
int fail(Tcl_Interp *interp, const char *a, const char *b = nullptr, const char *c = nullptr) {
    Tcl_AppendResult(interp, "ZYL Error: ", a, b, c, static_cast<char *>(nullptr));
    return TCL_ERROR;
}

int out_of_memory(Tcl_Interp *interp) { return fail(interp, "out of memory"); }

// The outcome of a library call: a message in the error context is the
// failure, reported once and cleared.
int library_result(Tcl_Interp *interp) {
    if (!zyl_test_error()) return TCL_OK;
    fail(interp, zyl_get_error());
    zyl_clear_error();
    return TCL_ERROR;
}

bool is(const char *word, const char *a, const char *b) {
    return strcmp(word, a) == 0 || strcmp(word, b) == 0;
}

// A start time of create: an absolute time specification, from 1980 on.
int parse_start(Tcl_Interp *interp, const char *word, time_t *start) {
    zyl_time_value_t tv;
    if (zyl_parsetime(word, &tv) != nullptr)
        return fail(interp, "invalid time format: '", word, "'");
    if (tv.type == TIME_START_RELATIVE || tv.type == TIME_END_RELATIVE) {
        return fail(interp, "specifying time relative to the 'start' ",
                    "or 'end' makes no sense here");
    }
    // A time the calendar cannot hold is no time at all; the offset must not
    // overflow either.
    const time_t base = mktime(&tv.tm);
    time_t t;
    if (base == -1 || __builtin_add_overflow(base, tv.offset, &t)) {
        return fail(interp, "invalid time format: '", word, "'");
    }
    if (t < earliest_start) return fail(interp, "the first entry to the ZYL should be after 1980");
    *start = t;
    return TCL_OK;
}

// A step of create: a whole number of seconds, the whole word.  "3.5",
// "5m" or a list "300 600" is refused, not read as its leading digits.
int parse_step(Tcl_Interp *interp, const char *word, unsigned long *step) {
    char *end = nullptr;
    errno = 0;
    const long v = strtol(word, &end, 10);
    if (end == word || *end != '\0' || errno != 0 || v < 1) {
        return fail(interp, "step size should be no less than one second");
    }
    *step = static_cast<unsigned long>(v);
    return TCL_OK;
}

// Zyl::create ?options? file definition...
int create_cmd(ClientData, Tcl_Interp *interp, int argc, const char *argv[]) {
    unsigned long step = default_step;
    time_t start = time(nullptr) - 10;
    word_copy words;
    if (!words.init(argc, argv)) return out_of_memory(interp);
    for (int i = 1; i < argc; ++i) {
        const char *word = argv[i];
        const bool start_option = is(word, "--start", "-b");
        if (start_option || is(word, "--step", "-s")) {
            if (i + 1 == argc) return fail(interp, "option '", word, "' needs an argument");
            const int status = start_option ? parse_start(interp, argv[i + 1], &start)
                                            : parse_step(interp, argv[i + 1], &step);
            if (status != TCL_OK) return status;
            words.clear(i);
            words.clear(++i);
        } else if (strcmp(word, "--") == 0) {
            words.clear(i);
            break;
        } else if (word[0] == '-') {
            return fail(interp, "unknown option '", word, "'");
        }
    }
    words.squeeze();
    if (words.count() < 2) return fail(interp, "needs zyl filename");
    zyl_clear_error();
    zyl_create_r(words[1], step, start, words.count() - 2, words.from(2));
    return library_result(interp);
}

// Zyl::update ?--template names? file reading...
int update_cmd(ClientData, Tcl_Interp *interp, int argc, const char *argv[]) {
    const char *tmplt = nullptr;  // one of argv, which outlives the call
    word_copy words;
    if (!words.init(argc, argv)) return out_of_memory(interp);
    for (int i = 1; i < argc; ++i) {
        const char *word = argv[i];
        if (is(word, "--template", "-t")) {
            if (i + 1 == argc) return fail(interp, "option '", word, "' needs an argument");
            tmplt = argv[i + 1];
            words.clear(i);
            words.clear(++i);
        } else if (strcmp(word, "--") == 0) {
            words.clear(i);
            break;
        } else if (word[0] == '-') {
            return fail(interp, "unknown option '", word, "'");
        }
    }
    words.squeeze();
    if (words.count() < 2) return fail(interp, "needs zyl filename");
    zyl_clear_error();
    zyl_update_r(words[1], tmplt, words.count() - 2, words.from(2));
    return library_result(interp);
}

// Zyl::dump file: the XML form on the process's standard output.
int dump_cmd(ClientData, Tcl_Interp *interp, int argc, const char *argv[]) {
    if (argc < 2) return fail(interp, "needs zyl filename");
    // What the script wrote to stdout before must come out before the dump.
    if (Tcl_Channel out = Tcl_GetStdChannel(TCL_STDOUT)) Tcl_Flush(out);
    zyl_clear_error();
    zyl_dump_r(argv[1], nullptr);
    return library_result(interp);
}

// Zyl::flushcached ?--daemon address? file...
int flushcached_cmd(ClientData, Tcl_Interp *interp, int argc, const char *argv[]) {
    if (argc < 2) return fail(interp, "needs zyl filename");
    // The option parser may reorder the words: it gets a copy.
    word_copy words;
    if (!words.init(argc, argv)) return out_of_memory(interp);
    zyl_clear_error();
    zyl_flushcached(words.count(), words.argv());
    return library_result(interp);
}

// Zyl::last file: the time of the last update.
int last_cmd(ClientData, Tcl_Interp *interp, int argc, const char *argv[]) {
    if (argc < 2) return fail(interp, "needs zyl filename");
    zyl_clear_error();
    const time_t last = zyl_last_r(argv[1]);
    if (library_result(interp) != TCL_OK) return TCL_ERROR;
    Tcl_SetObjResult(interp, Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(last)));
    return TCL_OK;
}

// Zyl::lastupdate file: the names, the time and the last readings, each a
// list element padded as the command-line report prints them.
int lastupdate_cmd(ClientData, Tcl_Interp *interp, int argc, const char *argv[]) {
    if (argc != 2) return fail(interp, "needs a single zyl filename");
    time_t last = 0;
    unsigned long ds_count = 0;
    char **names = nullptr;
    char **values = nullptr;
    zyl_clear_error();
    if (zyl_lastupdate_r(argv[1], &last, &ds_count, &names, &values) != 0) {
        return library_result(interp);
    }
    const string_array name_owner(names, ds_count), value_owner(values, ds_count);
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    for (unsigned long i = 0; i < ds_count; ++i) {
        Tcl_ListObjAppendElement(nullptr, list, Tcl_ObjPrintf(" %28s", name_owner[i]));
    }
    char stamp[32];
    snprintf(stamp, sizeof stamp, "\n\n%10lu:", static_cast<unsigned long>(last));
    Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj(stamp, -1));
    for (unsigned long i = 0; i < ds_count; ++i) {
        Tcl_ListObjAppendElement(nullptr, list, Tcl_ObjPrintf(" %s", value_owner[i]));
    }
    Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj("\n", 1));
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}

// One fetched value as "%.2f" prints it, written to end before the end of
// a buffer of 400 bytes (DBL_MAX needs 313); returns where the text
// begins.  An unknown value is "nan" whatever its sign.  printf's exact
// conversion took most of a fetch's time, so a value below 2^31 is rounded
// in hundredths directly: v * 100 is within 2^-14 of the exact product
// there, so only a fraction near one half can round otherwise, and that
// goes to printf (as do exact ties, which round to even).
constexpr size_t value_text_size = 400;
char *value_text(zyl_value_t v, char *end) {
    if (isnan(v)) return static_cast<char *>(memcpy(end - 3, "nan", 3));
    const double hundredths = fabs(v) * 100;
    const double whole = floor(hundredths);
    if (fabs(v) < 2147483648.0 && fabs(hundredths - whole - 0.5) > 1e-3) {
        uint64_t r = static_cast<uint64_t>(whole) + (hundredths - whole > 0.5);
        char *p = end;
        *--p = static_cast<char>('0' + r % 10);
        r /= 10;
        *--p = static_cast<char>('0' + r % 10);
        r /= 10;
        *--p = '.';
        do {
            *--p = static_cast<char>('0' + r % 10);
            r /= 10;
        } while (r != 0);
        if (signbit(v)) *--p = '-';
        return p;
    }
    char *begin = end - value_text_size;
    const int length = snprintf(begin, value_text_size, "%.2f", v);
    return static_cast<char *>(memmove(end - length, begin, static_cast<size_t>(length)));
}

// A fetched value keeps its double and gets its text only when a script
// first reads it: one allocation per value instead of two, and no
// formatting for values never looked at.  To a script it is the text and
// nothing else; a numeric use parses that text, as for any string.  The
// package cannot be unloaded, so the type outlives every value.
void update_value_text(Tcl_Obj *obj) {
    char text[value_text_size];
    char *const end = text + sizeof text;
    const char *begin = value_text(obj->internalRep.doubleValue, end);
    const size_t length = static_cast<size_t>(end - begin);
    obj->bytes = Tcl_Alloc(static_cast<unsigned>(length) + 1);
    memcpy(obj->bytes, begin, length);
    obj->bytes[length] = '\0';
    obj->length = static_cast<int>(length);
}

const Tcl_ObjType value_type = {"zylvalue", nullptr, nullptr, update_value_text, nullptr};

Tcl_Obj *value_obj(zyl_value_t v) {
    Tcl_Obj *obj = Tcl_NewObj();
    obj->bytes = nullptr;  // was the shared empty text: nothing to free
    obj->internalRep.doubleValue = v;
    obj->typePtr = &value_type;
    return obj;
}

// Zyl::fetch file cf ?options?: every value of every row, row by row.
int fetch_cmd(ClientData, Tcl_Interp *interp, int argc, const char *argv[]) {
    word_copy words;
    if (!words.init(argc, argv)) return out_of_memory(interp);
    time_t start = 0, end = 0;
    unsigned long step = 0, ds_count = 0;
    char **names = nullptr;
    zyl_value_t *data = nullptr;
    zyl_clear_error();
    if (zyl_fetch(words.count(), words.argv(), &start, &end, &step, &ds_count, &names, &data) !=
        0) {
        return library_result(interp);
    }
    const string_array name_owner(names, ds_count);
    const std::unique_ptr<zyl_value_t, free_deleter> data_owner(data);
    const unsigned long rows = step > 0 && end > start ? (end - start) / step : 0;
    // The list is made at its full length at once.
    const unsigned long count = rows * ds_count;
    if (count > static_cast<unsigned long>(INT_MAX)) return fail(interp, "out of memory");
    const std::unique_ptr<Tcl_Obj *, free_deleter> values(
        static_cast<Tcl_Obj **>(malloc(count * sizeof(Tcl_Obj *) + 1)));
    if (values == nullptr) return out_of_memory(interp);
    // Unknown rows are common (a range past the last update): they share
    // one value, as Tcl lets any list.
    Tcl_Obj *unknown = nullptr;
    for (unsigned long i = 0; i < count; ++i) {
        if (!isnan(data[i])) {
            values.get()[i] = value_obj(data[i]);
        } else {
            if (unknown == nullptr) unknown = value_obj(data[i]);
            values.get()[i] = unknown;
        }
    }
    Tcl_SetObjResult(interp, Tcl_NewListObj(static_cast<int>(count), values.get()));
    return library_result(interp);
}

// The argument vector passed whole to a library operation.
int pass_words(Tcl_Interp *interp, int argc, const char *argv[], int (*op)(int, char **)) {
    word_copy words;
    if (!words.init(argc, argv)) return out_of_memory(interp);
    zyl_clear_error();
    op(words.count(), words.argv());
    return library_result(interp);
}

int tune_cmd(ClientData, Tcl_Interp *interp, int argc, const char *argv[]) {
    return pass_words(interp, argc, argv, zyl_tune);
}

int resize_cmd(ClientData, Tcl_Interp *interp, int argc, const char *argv[]) {
    return pass_words(interp, argc, argv, zyl_resize);
}

int restore_cmd(ClientData, Tcl_Interp *interp, int argc, const char *argv[]) {
    return pass_words(interp, argc, argv, zyl_restore);
}

// The channel messages of graph carry no "ZYL Error: " prefix.
int channel_fail(Tcl_Interp *interp, const char *before, const char *name, const char *after,
                 const char *reason = nullptr) {
    Tcl_AppendResult(interp, before, "\"", name, "\"", after, reason, static_cast<char *>(nullptr));
    return TCL_ERROR;
}

struct file_closer {
    void operator()(FILE *f) const noexcept { fclose(f); }
};
using stream_ptr = std::unique_ptr<FILE, file_closer>;

// A stream on a duplicate of the output descriptor of a writable channel,
// flushed first so that the image follows what the script wrote to it.
int open_channel_stream(Tcl_Interp *interp, Tcl_Channel chan, int mode, const char *name,
                        stream_ptr *stream) {
    if ((mode & TCL_WRITABLE) == 0) {
        return channel_fail(interp, "channel ", name, " wasn't opened for writing");
    }
    if (Tcl_Flush(chan) != TCL_OK) {
        return channel_fail(interp, "flush failed for ", name, ": ", zyl_strerror(Tcl_GetErrno()));
    }
    ClientData handle = nullptr;
    if (Tcl_GetChannelHandle(chan, TCL_WRITABLE, &handle) != TCL_OK) {
        // The refusal is reported here; left on the channel it would come
        // back as the failure of the script's next close.
        Tcl_Obj *refusal = nullptr;
        Tcl_GetChannelError(chan, &refusal);
        if (refusal != nullptr) Tcl_DecrRefCount(refusal);
        return channel_fail(interp, "cannot get file descriptor associated with ", name, "");
    }
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(handle));
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return channel_fail(interp, "dup() failed for file descriptor associated with ", name, ": ",
                            zyl_strerror(errno));
    }
    stream->reset(fdopen(copy, "wb"));
    if (*stream == nullptr) {
        const int saved = errno;
        close(copy);
        return channel_fail(interp, "fdopen() failed for file descriptor associated with ", name,
                            ": ", zyl_strerror(saved));
    }
    return TCL_OK;
}

// Zyl::graph file|channel ?arguments?: the size of the image, "%d %d".
int graph_cmd(ClientData, Tcl_Interp *interp, int argc, const char *argv[]) {
    word_copy words;
    if (!words.init(argc, argv)) return out_of_memory(interp);
    stream_ptr stream;
    if (argc >= 2) {
        int mode = 0;
        if (Tcl_Channel chan = Tcl_GetChannel(interp, argv[1], &mode)) {
            if (open_channel_stream(interp, chan, mode, argv[1], &stream) != TCL_OK) {
                return TCL_ERROR;
            }
            if (!words.set(1, "-")) return out_of_memory(interp);
        } else {
            Tcl_ResetResult(interp);  // the failed lookup's message
        }
    }
    char **lines = nullptr;
    int width = 0, height = 0;
    double ymin = 0, ymax = 0;
    zyl_clear_error();
    const int status =
        zyl_graph(words.count(), words.argv(), &lines, &width, &height, stream.get(), &ymin, &ymax);
    if (status == 0 && lines != nullptr) {
        for (char **line = lines; *line != nullptr; ++line) free(*line);
        free(lines);
    }
    // The image is complete on the channel only once the stream is closed.
    const bool written = stream == nullptr || fclose(stream.release()) == 0;
    const int write_errno = errno;
    if (status == 0 && !zyl_test_error()) {
        if (!written) {
            return channel_fail(interp, "write failed for ", argv[1], ": ",
                                zyl_strerror(write_errno));
        }
        char size[32];
        snprintf(size, sizeof size, "%d %d", width, height);
        Tcl_AppendResult(interp, size, static_cast<char *>(nullptr));
    }
    return library_result(interp);
}

struct command_def {
    const char *name;  // fully qualified, whatever namespace the load runs in
    Tcl_CmdProc *proc;
    bool in_safe;  // also created in a safe interpreter
};

// In the order they are created.
constexpr command_def commands[] = {
    {"::Zyl::create", create_cmd, false},
    {"::Zyl::dump", dump_cmd, true},
    {"::Zyl::flushcached", flushcached_cmd, true},
    {"::Zyl::last", last_cmd, true},
    {"::Zyl::lastupdate", lastupdate_cmd, true},
    {"::Zyl::update", update_cmd, false},
    {"::Zyl::fetch", fetch_cmd, true},
    {"::Zyl::graph", graph_cmd, false},
    {"::Zyl::tune", tune_cmd, false},
    {"::Zyl::resize", resize_cmd, false},
    {"::Zyl::restore", restore_cmd, false},
};

int init(Tcl_Interp *interp, bool safe) {
    // Any Tcl 8 from 8.5 on: the stub table of 8.5 is a prefix of the later.
    if (Tcl_InitStubs(interp, "8.5", 0) == nullptr) return TCL_ERROR;
    if (Tcl_PkgRequire(interp, "Tcl", "8.5", 0) == nullptr) return TCL_ERROR;
    if (Tcl_SetVar2(interp, "zyl", "version", ZYL_VERSION_TEXT,
                    TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG) == nullptr) {
        return TCL_ERROR;
    }
    for (const command_def &c : commands) {
        Tcl_CmdInfo info;
        if (Tcl_GetCommandInfo(interp, c.name, &info)) {
            Tcl_AppendResult(interp, "command \"", c.name + 2, "\" already exists",
                             static_cast<char *>(nullptr));
            return TCL_ERROR;
        }
        if (safe && !c.in_safe) continue;
        Tcl_CreateCommand(interp, c.name, c.proc, nullptr, nullptr);
    }
    return Tcl_PkgProvide(interp, "Zyl", ZYL_VERSION_TEXT);
}

}  // namespace

extern "C" {

DLLEXPORT int Tclzyl_Init(Tcl_Interp *interp) { return init(interp, false); }

DLLEXPORT int Tclzyl_SafeInit(Tcl_Interp *interp) { return init(interp, true); }

}  // extern "C"
