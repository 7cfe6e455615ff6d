// Restore: builds a database file from its XML form (docs/xml-format.md).
// The document is read as a stream with expat, element by element in a
// fixed order, so memory holds the header only: rows go straight to a
// scratch file beside the target as they are read.  Once the whole document
// has checked out, the header and the rows are written under a temporary
// name, synced and renamed into place; any failure leaves no output file.
// Every message names the document line it is about.  The name "-" reads
// the document from standard input.
#include <expat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "core/definitions.h"
#include "core/dynload.h"
#include "core/error.h"
#include "core/format.h"
#include "core/named_file.h"
#include "core/numbers.h"
#include "core/options.h"
#include "core/standard_input.h"
#include "core/sys.h"
#include "readback/xml_format.h"
#include "rpn/rpn.h"
#include "zyl.h"

using zyl::sys;

namespace {

namespace x = zyl::xml;

// A check failed; the message is set.
struct refused {};

// ---------------------------------------------------------------------------
// The XML parser, expat, opened when the first restore runs.  Its ABI has
// kept the soname libexpat.so.1 through every 2.x release.

static_assert(XML_MAJOR_VERSION == 2, "the functions below are those of expat 2");
static_assert(std::is_same_v<XML_Char, char>, "expat must deliver UTF-8");

constexpr const char *expat_soname = "libexpat.so.1";

struct expat_api {
    decltype(&XML_ParserCreate_MM) parser_create;
    decltype(&XML_ParserFree) parser_free;
    decltype(&XML_SetUserData) set_user_data;
    decltype(&XML_SetElementHandler) set_element_handler;
    decltype(&XML_SetCharacterDataHandler) set_character_data_handler;
    decltype(&XML_SetEntityDeclHandler) set_entity_decl_handler;
    decltype(&XML_SetSkippedEntityHandler) set_skipped_entity_handler;
    decltype(&XML_GetBuffer) get_buffer;
    decltype(&XML_ParseBuffer) parse_buffer;
    decltype(&XML_StopParser) stop_parser;
    decltype(&XML_GetErrorCode) get_error_code;
    decltype(&XML_ErrorString) error_string;
    decltype(&XML_GetCurrentLineNumber) current_line;
};

// The parser's functions, loaded once per process; nullptr with the
// message set (a later call tries again).
const expat_api *expat() {
    static std::mutex lock;
    static expat_api api{};
    static bool loaded = false;
    const std::lock_guard<std::mutex> hold(lock);
    if (!loaded) {
        expat_api a{};
        const zyl::symbol_ref symbols[] = {
            {"XML_ParserCreate_MM", reinterpret_cast<void **>(&a.parser_create)},
            {"XML_ParserFree", reinterpret_cast<void **>(&a.parser_free)},
            {"XML_SetUserData", reinterpret_cast<void **>(&a.set_user_data)},
            {"XML_SetElementHandler", reinterpret_cast<void **>(&a.set_element_handler)},
            {"XML_SetCharacterDataHandler",
             reinterpret_cast<void **>(&a.set_character_data_handler)},
            {"XML_SetEntityDeclHandler", reinterpret_cast<void **>(&a.set_entity_decl_handler)},
            {"XML_SetSkippedEntityHandler",
             reinterpret_cast<void **>(&a.set_skipped_entity_handler)},
            {"XML_GetBuffer", reinterpret_cast<void **>(&a.get_buffer)},
            {"XML_ParseBuffer", reinterpret_cast<void **>(&a.parse_buffer)},
            {"XML_StopParser", reinterpret_cast<void **>(&a.stop_parser)},
            {"XML_GetErrorCode", reinterpret_cast<void **>(&a.get_error_code)},
            {"XML_ErrorString", reinterpret_cast<void **>(&a.error_string)},
            {"XML_GetCurrentLineNumber", reinterpret_cast<void **>(&a.current_line)},
        };
        if (!zyl::load_library("restore", expat_soname, symbols, std::size(symbols))) {
            return nullptr;
        }
        api = a;
        loaded = true;
    }
    return &api;
}

// The parser allocates through the system-call table like the rest of the
// library, so that its failures can be provoked too.
void *xml_malloc(size_t n) { return sys.malloc(n); }
void *xml_realloc(void *p, size_t n) { return sys.realloc(p, n); }
void xml_free(void *p) { std::free(p); }

// ---------------------------------------------------------------------------
// The document reader: significant nodes only (element starts and ends,
// text), with one node of look-ahead.  expat pushes what it parses into a
// queue, one chunk of the document at a time, and the reader pulls from the
// queue, so memory stays within what one chunk holds however long the
// document is.  A failure of the parser is queued too: it is reported once
// every node before it has been looked at, so a document is refused for
// its first fault whatever kind it is.

enum class node { end_of_document, start, end, text };

class reader {
public:
    explicit reader(const char *name) : name_(name) {}
    reader(const reader &) = delete;
    reader &operator=(const reader &) = delete;
    ~reader() {
        if (parser_ != nullptr) api_->parser_free(parser_);
    }

    void open(int fd) {
        api_ = expat();
        if (api_ == nullptr) throw refused{};
        static const XML_Memory_Handling_Suite memory{xml_malloc, xml_realloc, xml_free};
        parser_ = api_->parser_create(nullptr, &memory, nullptr);
        if (parser_ == nullptr) throw std::bad_alloc();
        fd_ = fd;
        api_->set_user_data(parser_, this);
        api_->set_element_handler(parser_, on_start, on_end);
        api_->set_character_data_handler(parser_, on_text);
        // The document is data only: no entities but the markup ones, and
        // nothing loaded from elsewhere (expat reads no external DTD).
        api_->set_entity_decl_handler(parser_, on_entity_decl);
        api_->set_skipped_entity_handler(parser_, on_skipped_entity);
    }

    [[noreturn]] void fail_at(long line, const char *fmt, ...)
        __attribute__((format(printf, 3, 4))) {
        char what[1024];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(what, sizeof what, fmt, ap);
        va_end(ap);
        zyl_set_error("%s:%ld: %s", name_, line, what);
        throw refused{};
    }
    // At the line of the node last looked at.
    [[noreturn]] void fail(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        char what[1024];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(what, sizeof what, fmt, ap);
        va_end(ap);
        zyl_set_error("%s:%ld: %s", name_, line_, what);
        throw refused{};
    }

    long line() const { return line_; }

    // Opens element tag.
    void start(const char *tag) {
        peek(false);
        if (type_ != node::start || !name_is(tag)) {
            fail("expected <%s>, found %s", tag, found().c_str());
        }
        consume();
    }
    void end(const char *tag) {
        peek(false);
        if (type_ != node::end || !name_is(tag)) {
            fail("expected </%s>, found %s", tag, found().c_str());
        }
        consume();
    }
    // True when the next node opens element tag.
    bool at(const char *tag) {
        peek(false);
        return type_ == node::start && name_is(tag);
    }
    // <tag>text</tag>; the text may be empty.
    const std::string &text(const char *tag) {
        start(tag);
        const long at = line_;
        text_.clear();
        peek(true);
        if (type_ == node::text) {
            // The event's buffer and the reader's trade places: no copy,
            // and both keep their capacity for the next rows.
            std::swap(text_, events_[head_].text);
            consume();
        }
        end(tag);
        line_ = at;  // what is wrong with the text is at its element
        return text_;
    }
    // Nothing may follow the root element.
    void finish() {
        peek(false);
        if (type_ != node::end_of_document) {
            fail("expected the end of the document, found %s", found().c_str());
        }
    }

private:
    struct event {
        node type = node::end_of_document;
        long line = 0;
        std::string text;  // the element name, or the text
    };

    static constexpr int chunk_bytes = 64 * 1024;

    // The parser's callbacks.  No exception may cross expat's C frames:
    // a failure stops the parser and is raised once it has returned.
    static void XMLCALL on_start(void *self, const XML_Char *name, const XML_Char **) {
        static_cast<reader *>(self)->push(node::start, name, std::strlen(name));
    }
    static void XMLCALL on_end(void *self, const XML_Char *name) {
        static_cast<reader *>(self)->push(node::end, name, std::strlen(name));
    }
    static void XMLCALL on_text(void *self, const XML_Char *s, int len) {
        static_cast<reader *>(self)->push(node::text, s, static_cast<size_t>(len));
    }
    static void XMLCALL on_entity_decl(void *self, const XML_Char *, int, const XML_Char *, int,
                                       const XML_Char *, const XML_Char *, const XML_Char *,
                                       const XML_Char *) {
        static_cast<reader *>(self)->refuse("entity declarations are not accepted");
    }
    static void XMLCALL on_skipped_entity(void *self, const XML_Char *, int) {
        static_cast<reader *>(self)->refuse("entity references are not accepted");
    }

    void push(node type, const char *s, size_t n) noexcept {
        if (stopped_) return;  // expat may still report what it had begun
        try {
            // Text arrives in pieces (at line ends, references, chunk
            // borders); one run of text becomes one event.
            if (type == node::text && size_ > head_ && events_[size_ - 1].type == node::text) {
                events_[size_ - 1].text.append(s, n);
                return;
            }
            if (size_ == events_.size()) events_.emplace_back();
            event &e = events_[size_];
            e.type = type;
            e.line = static_cast<long>(api_->current_line(parser_));
            e.text.assign(s, n);
            ++size_;
            if (type == node::start) {
                if (depth_ == open_.size()) open_.emplace_back();
                open_[depth_++].assign(s, n);
                seen_root_ = true;
            } else if (type == node::end && depth_ > 0) {
                --depth_;
            }
        } catch (...) {
            out_of_memory_ = true;
            stop();
        }
    }

    void refuse(const char *why) noexcept {
        if (stopped_) return;
        try {
            error_ = why;
        } catch (...) {
            out_of_memory_ = true;
        }
        error_line_ = static_cast<long>(api_->current_line(parser_));
        stop();
    }

    void stop() noexcept {
        stopped_ = true;
        (void)api_->stop_parser(parser_, XML_FALSE);
    }

    // Records why the parser gave up; last: it was told the document ended.
    void parse_failed(bool last) {
        if (out_of_memory_) throw std::bad_alloc();
        if (!error_.empty()) return;  // refused by a callback
        const XML_Error code = api_->get_error_code(parser_);
        if (code == XML_ERROR_NO_MEMORY) throw std::bad_alloc();
        error_line_ = static_cast<long>(api_->current_line(parser_));
        if (last && depth_ > 0) {
            error_ = "the document ends before <" + open_[depth_ - 1] + "> is closed";
        } else if (last && !seen_root_) {
            error_ = "the document holds no element";
        } else {
            const XML_LChar *what = api_->error_string(code);
            error_ = what != nullptr ? what : "the document is not well formed";
        }
    }

    // Feeds the parser the next chunk of the document.
    void parse_chunk() {
        void *buf = api_->get_buffer(parser_, chunk_bytes);
        if (buf == nullptr) throw std::bad_alloc();
        ssize_t got = 0;
        do {
            got = sys.read(fd_, buf, chunk_bytes);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            zyl_set_error("reading '%s': %s", name_, zyl_strerror(errno));
            throw refused{};
        }
        const bool last = got == 0;
        if (api_->parse_buffer(parser_, static_cast<int>(got), last) != XML_STATUS_OK) {
            parse_failed(last);
            done_ = true;
            return;
        }
        if (last) {
            end_line_ = static_cast<long>(api_->current_line(parser_));
            done_ = true;
        }
    }

    // Makes the next event available unless the document is exhausted.  A
    // text event at the end of the queue may go on in the next chunk, so it
    // is handed out only once something follows it or the document ended.
    void fill() {
        while (!done_ &&
               (head_ == size_ || (head_ + 1 == size_ && events_[head_].type == node::text))) {
            if (head_ == size_) {
                head_ = size_ = 0;
            } else if (head_ > 0) {
                std::swap(events_[0], events_[head_]);
                head_ = 0;
                size_ = 1;
            }
            parse_chunk();
        }
    }

    // Looks at the next significant node; blank text between elements is
    // skipped unless keep_blank.  At the end of the queue, a parser failure
    // is reported.
    void peek(bool keep_blank) {
        if (held_) return;
        for (;;) {
            fill();
            if (head_ == size_) {
                if (!error_.empty()) fail_at(error_line_, "%s", error_.c_str());
                type_ = node::end_of_document;
                line_ = end_line_;
                break;
            }
            const event &e = events_[head_];
            if (e.type == node::text && !keep_blank &&
                e.text.find_first_not_of(" \t\r\n") == std::string::npos) {
                ++head_;
                continue;
            }
            type_ = e.type;
            line_ = e.line;
            break;
        }
        held_ = true;
    }

    void consume() {
        held_ = false;
        ++head_;
    }

    bool name_is(const char *tag) const { return events_[head_].text == tag; }

    std::string found() const {
        if (type_ == node::end_of_document) return "the end of the document";
        const std::string &t = events_[head_].text;
        if (type_ == node::start) return "<" + t + ">";
        if (type_ == node::end) return "</" + t + ">";
        return "the text '" + (t.size() > 40 ? t.substr(0, 40) + "..." : t) + "'";
    }

    const char *name_;
    const expat_api *api_ = nullptr;
    XML_Parser parser_ = nullptr;
    int fd_ = -1;
    std::vector<event> events_;  // slots [head_, size_) are queued
    size_t head_ = 0;
    size_t size_ = 0;
    std::vector<std::string> open_;  // names of the open elements, [0, depth_)
    size_t depth_ = 0;
    bool seen_root_ = false;
    bool done_ = false;     // the parser has taken the whole document, or failed
    bool stopped_ = false;  // a callback stopped the parser
    bool out_of_memory_ = false;
    std::string error_;  // why the parser failed, reported after the queue
    long error_line_ = 0;
    long end_line_ = 0;  // the document's last line
    node type_ = node::end_of_document;
    bool held_ = false;  // the node looked at is not consumed yet
    long line_ = 0;      // of the node last looked at
    std::string text_;
};

std::string_view trimmed(std::string_view t) {
    const char *ws = " \t\r\n";
    const size_t b = t.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return t.substr(b, t.find_last_not_of(ws) - b + 1);
}

double read_value(reader &in, const char *tag) {
    const std::string &t = in.text(tag);
    auto v = x::parse_value(trimmed(t));
    if (!v) in.fail("<%s> must hold a number, NaN or Inf, not '%s'", tag, t.c_str());
    return *v;
}

uint64_t read_count(reader &in, const char *tag) {
    const std::string &t = in.text(tag);
    auto v = zyl::parse_count(trimmed(t));
    if (!v) in.fail("<%s> must hold a whole number, not '%s'", tag, t.c_str());
    return *v;
}

int64_t read_time(reader &in, const char *tag) {
    const std::string &t = in.text(tag);
    auto v = x::parse_time(trimmed(t));
    if (!v) in.fail("<%s> must hold a whole number of seconds, not '%s'", tag, t.c_str());
    return *v;
}

// Text of the document back to the bytes of the file: code points up to
// U+00FF become single bytes (the dump writes bytes 0x80.. that way).
std::string to_bytes(const std::string &utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
            out += static_cast<char>(((c & 0x03) << 6) |
                                     (static_cast<unsigned char>(utf8[i + 1]) & 0x3F));
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Copies a keyword or name into a fixed field; false when it does not fit.
bool put_field(char *field, size_t size, const std::string &text) {
    if (text.size() >= size || text.find('\0') != std::string::npos) return false;
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), text.size());
    return true;
}

bool is_seasonal(int cf) { return cf == CF_SEASONAL || cf == CF_DEVSEASONAL; }

// A value as the document writes it, for messages.
std::string shown(double v) {
    std::string s;
    x::append_value(s, v);
    return s;
}

// ---------------------------------------------------------------------------
// Files: the scratch file for the rows and the temporary output.  Their
// failures name the file being restored: the scratch file has no name and
// the temporary one is gone once the call returns.

// A new file beside base, or the failure unwinds the restore.
void create_temp(zyl::temp_file &f, const std::string &base, const char *kind, const char *shown) {
    if (!f.create(base, kind, shown)) throw refused{};
}

[[noreturn]] void io_failure(const char *outname) {
    zyl_set_error("writing '%s': %s", outname, zyl_strerror(errno));
    throw refused{};
}

// Collects rows that land next to each other in the data area and writes
// them in large blocks.
class row_sink {
public:
    row_sink(zyl::temp_file &f, const char *outname) : f_(f), outname_(outname) {
        buf_.reserve(block);
    }
    void put(uint64_t offset, const char *bytes, size_t n) {
        if (offset != start_ + buf_.size() || buf_.size() + n > block) flush();
        if (buf_.empty()) start_ = offset;
        buf_.insert(buf_.end(), bytes, bytes + n);
    }
    void flush() {
        if (buf_.empty()) return;
        if (sys.lseek(f_.fd(), static_cast<off_t>(start_), SEEK_SET) < 0 ||
            !zyl::write_all(f_.fd(), buf_.data(), buf_.size())) {
            io_failure(outname_);
        }
        buf_.clear();
    }

private:
    static constexpr size_t block = 1 << 20;
    zyl::temp_file &f_;
    const char *outname_;
    std::vector<char> buf_;
    uint64_t start_ = 0;
};

// ---------------------------------------------------------------------------
// The database being read.

struct cdef_text {
    size_t ds;
    std::string expr;
    long line;
};

struct database {
    std::string version_text;
    int version = 0;
    uint64_t step = 0;
    int64_t last_up = 0;
    int64_t last_up_usec = 0;
    std::vector<ds_def_t> ds;
    std::unordered_set<std::string> ds_names;  // for the duplicate check
    std::vector<int> ds_type;
    std::vector<pdp_prep_t> pdp;
    std::vector<cdef_text> cdefs;
    std::vector<rra_def_t> rra;
    std::vector<int> rra_cf;
    std::vector<long> rra_line;
    std::vector<cdp_prep_t> cdp;
    std::vector<rra_ptr_t> ptr;
    uint64_t data_bytes = 0;  // rows written so far, in bytes
};

void read_ds(reader &in, database &db) {
    in.start("ds");
    ds_def_t def{};
    pdp_prep_t pdp{};
    const std::string name = in.text("name");
    if (const char *why = zyl::ds_name_problem(name))
        in.fail("invalid data source name '%s': %s", name.c_str(), why);
    if (const char *why = zyl::ds_name_unique_problem(!db.ds_names.insert(name).second)) {
        in.fail("invalid data source name '%s': %s", name.c_str(), why);
    }
    put_field(def.name, sizeof def.name, name);
    const std::string type = in.text("type");
    if (const char *why = zyl::ds_type_problem(type.c_str())) in.fail("%s '%s'", why, type.c_str());
    const int code = zyl::dst_code(type.c_str());
    put_field(def.type, sizeof def.type, type);
    if (code == DST_COMPUTE) {
        const std::string &expr = in.text("cdef");
        db.cdefs.push_back({db.ds.size(), expr, in.line()});
    } else {
        // What creation and tune refuse.
        const uint64_t heartbeat = read_count(in, "minimal_heartbeat");
        if (const char *why = zyl::heartbeat_problem(heartbeat))
            in.fail("<minimal_heartbeat> %" PRIu64 ": %s", heartbeat, why);
        const double min = read_value(in, "min");
        if (std::isinf(min)) in.fail("<min> must be a number or NaN, not %s", shown(min).c_str());
        const double max = read_value(in, "max");
        if (std::isinf(max)) in.fail("<max> must be a number or NaN, not %s", shown(max).c_str());
        if (const char *why = zyl::limits_problem(min, max)) {
            in.fail("<min> %s, <max> %s: %s", shown(min).c_str(), shown(max).c_str(), why);
        }
        def.params[ZYL_DS_MINIMAL_HEARTBEAT].as_count = heartbeat;
        def.params[ZYL_DS_MIN].as_value = min;
        def.params[ZYL_DS_MAX].as_value = max;
    }
    const std::string last_ds = to_bytes(in.text("last_ds"));
    if (last_ds.size() >= ZYL_LAST_DS_LEN || last_ds.find('\0') != std::string::npos) {
        in.fail("<last_ds> holds more than %d bytes", ZYL_LAST_DS_LEN - 1);
    }
    std::memcpy(pdp.last_ds, last_ds.data(), last_ds.size());
    pdp.scratch[ZYL_PDP_VALUE].as_value = read_value(in, "value");
    pdp.scratch[ZYL_PDP_UNKNOWN_SEC].as_count = read_count(in, "unknown_sec");
    in.end("ds");
    db.ds.push_back(def);
    db.ds_type.push_back(code);
    db.pdp.push_back(pdp);
}

// What creation and tune refuse of an archive parameter, at the line of its
// element.  The links are checked once all archives are known.
void check_rra_param(reader &in, int cf, const x::slot &s, const param_cell_t *cells) {
    const double v = cells[s.index].as_value;
    const char *why = nullptr;
    switch (cf) {
        case CF_HWPREDICT:
        case CF_MHWPREDICT:
            if (s.index == ZYL_RRA_ALPHA) why = zyl::alpha_problem(v);
            if (s.index == ZYL_RRA_BETA) why = zyl::beta_problem(v);
            break;
        case CF_SEASONAL:
        case CF_DEVSEASONAL:
            if (s.index == ZYL_RRA_GAMMA) why = zyl::gamma_problem(v);
            if (s.index == ZYL_RRA_SMOOTHING_WINDOW) why = zyl::smoothing_window_problem(v);
            break;
        case CF_DEVPREDICT:
            break;
        case CF_FAILURES:
            if (s.index == ZYL_RRA_DELTA_POS) why = zyl::delta_pos_problem(v);
            if (s.index == ZYL_RRA_DELTA_NEG) why = zyl::delta_neg_problem(v);
            if (s.index == ZYL_RRA_WINDOW_LENGTH) {
                const uint64_t window = cells[s.index].as_count;
                if ((why = zyl::window_length_problem(window)))
                    in.fail("<window_length> %" PRIu64 ": %s", window, why);
            } else if (s.index == ZYL_RRA_FAILURE_THRESHOLD) {  // read after window_length
                const uint64_t threshold = cells[s.index].as_count;
                const uint64_t window = cells[ZYL_RRA_WINDOW_LENGTH].as_count;
                if ((why = zyl::failure_threshold_problem(threshold, window))) {
                    in.fail("<failure_threshold> %" PRIu64 ", <window_length> %" PRIu64 ": %s",
                            threshold, window, why);
                }
            }
            break;
        default:  // AVERAGE, MIN, MAX, LAST
            if (s.index == ZYL_RRA_XFF) why = zyl::xff_problem(v);
            break;
    }
    if (why != nullptr) in.fail("<%s> %s: %s", s.name, shown(v).c_str(), why);
}

// Reads the slots into cells; param_cf >= 0: they are the parameters of an
// archive of that CF, each checked as it is read.
void read_slots(reader &in, const std::vector<x::slot> &slots, param_cell_t *cells, uint64_t window,
                int param_cf = -1) {
    for (const auto &s : slots) {
        switch (s.kind) {
            case x::cell::value:
                cells[s.index].as_value = read_value(in, s.name);
                break;
            case x::cell::count:
                cells[s.index].as_count = read_count(in, s.name);
                break;
            case x::cell::history: {
                const std::string &h = in.text(s.name);
                if (h.size() != window || h.find_first_not_of("01") != std::string::npos) {
                    in.fail("<history> must be %" PRIu64 " characters 0 or 1, not '%s'", window,
                            h.c_str());
                }
                auto *bytes = reinterpret_cast<unsigned char *>(cells);
                for (uint64_t i = 0; i < window; ++i) bytes[i] = h[i] == '1' ? 1 : 0;
                break;
            }
        }
        if (param_cf >= 0) check_rra_param(in, param_cf, s, cells);
    }
}

// Reads one row's text into values; the count must be d.
void parse_row(reader &in, std::string_view text, size_t d, double *values, uint64_t k,
               uint64_t a) {
    size_t n = 0;
    size_t i = 0;
    while (true) {
        while (i < text.size() &&
               (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
            ++i;
        if (i == text.size()) break;
        size_t j = i;
        while (j < text.size() && text[j] != ' ' && text[j] != '\t' && text[j] != '\n' &&
               text[j] != '\r')
            ++j;
        if (n == d)
            in.fail("row %" PRIu64 " of archive %" PRIu64 " holds more than %zu values", k, a, d);
        auto v = x::parse_value(text.substr(i, j - i));
        if (!v) {
            in.fail("row %" PRIu64 " of archive %" PRIu64 ": '%.*s' is not a number", k, a,
                    static_cast<int>(j - i), text.data() + i);
        }
        values[n++] = *v;
        i = j;
    }
    if (n != d)
        in.fail("row %" PRIu64 " of archive %" PRIu64 " holds %zu values, expected %zu", k, a, n,
                d);
}

void read_rra(reader &in, database &db, row_sink &sink, bool range_check) {
    const uint64_t a = db.rra.size();
    const size_t d = db.ds.size();
    in.start("rra");
    db.rra_line.push_back(in.line());
    rra_def_t def{};
    const std::string cf_text = in.text("cf");
    if (const char *why = zyl::cf_problem(cf_text.c_str()))
        in.fail("%s '%s'", why, cf_text.c_str());
    const int cf = zyl::cf_code(cf_text.c_str());
    put_field(def.cf, sizeof def.cf, cf_text);
    def.pdp_per_row = read_count(in, "pdp_per_row");
    if (const char *why = zyl::steps_problem(def.pdp_per_row)) in.fail("<pdp_per_row> 0: %s", why);
    if (const char *why = zyl::row_span_problem(db.step, def.pdp_per_row)) {
        in.fail("a row of %" PRIu64 " steps of %" PRIu64 " seconds %s", def.pdp_per_row, db.step,
                why);
    }
    const uint64_t span = zyl::checked_row_span(db.step, def.pdp_per_row);
    read_slots(in, x::rra_params(cf, db.version), def.params, 0, cf);
    const uint64_t window = def.params[ZYL_RRA_WINDOW_LENGTH].as_count;
    in.start("cdp_prep");
    const auto slots = x::cdp_slots(cf);
    for (size_t i = 0; i < d; ++i) {
        cdp_prep_t c{};
        in.start("ds");
        read_slots(in, slots, c.scratch, window);
        in.end("ds");
        db.cdp.push_back(c);
    }
    if (in.at("ds")) in.fail("<cdp_prep> holds more than the %zu data sources", d);
    in.end("cdp_prep");
    def.rows = read_count(in, "rows");
    const long rows_line = in.line();
    // A seasonal archive's rows are its period.
    if (const char *why =
            is_seasonal(cf) ? zyl::period_problem(def.rows) : zyl::rows_problem(def.rows)) {
        in.fail("<rows> 0: %s", why);
    }
    if (const char *why = zyl::covered_problem(span, def.rows)) {
        in.fail("%" PRIu64 " rows of %" PRIu64 " seconds %s", def.rows, span, why);
    }
    if (def.rows > (uint64_t{1} << 40) / d) in.fail("%" PRIu64 " rows are too many", def.rows);
    if ((cf == CF_SEASONAL || cf == CF_DEVSEASONAL) &&
        def.params[ZYL_RRA_SEASONAL_SMOOTH_IDX].as_count >= def.rows) {
        in.fail("<seasonal_smooth_idx> must be less than the %" PRIu64 " rows", def.rows);
    }
    rra_ptr_t ptr{};
    ptr.cur_row = read_count(in, "cur_row");
    if (ptr.cur_row >= def.rows)
        in.fail("<cur_row> must be less than the %" PRIu64 " rows", def.rows);

    // Range limits per column for --range-check: consolidated rates only.
    const bool check = range_check && cf <= CF_LAST;
    std::vector<double> lo(d, zyl_set_to_DNAN());
    std::vector<double> hi(d, zyl_set_to_DNAN());
    for (size_t i = 0; i < d && check; ++i) {
        if (db.ds_type[i] == DST_COMPUTE) continue;
        lo[i] = db.ds[i].params[ZYL_DS_MIN].as_value;
        hi[i] = db.ds[i].params[ZYL_DS_MAX].as_value;
    }

    in.start("database");
    const size_t row_bytes = d * sizeof(zyl_value_t);
    std::vector<double> values(d);
    uint64_t k = 0;
    uint64_t pos = ptr.cur_row + 1 == def.rows ? 0 : ptr.cur_row + 1;  // the oldest row
    for (; in.at("row"); ++k) {
        if (k == def.rows)
            in.fail("archive %" PRIu64 " holds more rows than the %" PRIu64 " of <rows>", a,
                    def.rows);
        const std::string &t = in.text("row");
        parse_row(in, t, d, values.data(), k, a);
        if (check) {
            for (size_t i = 0; i < d; ++i) {
                if ((!std::isnan(lo[i]) && values[i] < lo[i]) ||
                    (!std::isnan(hi[i]) && values[i] > hi[i])) {
                    values[i] = zyl_set_to_DNAN();
                }
            }
        }
        sink.put(db.data_bytes + pos * row_bytes, reinterpret_cast<const char *>(values.data()),
                 row_bytes);
        if (++pos == def.rows) pos = 0;
    }
    if (k != def.rows) {
        in.fail_at(rows_line,
                   "archive %" PRIu64 " holds %" PRIu64 " rows, but <rows> says %" PRIu64, a, k,
                   def.rows);
    }
    in.end("database");
    in.end("rra");
    db.data_bytes += def.rows * row_bytes;
    db.rra.push_back(def);
    db.rra_cf.push_back(cf);
    db.ptr.push_back(ptr);
}

void read_document(reader &in, database &db, row_sink &sink, bool range_check) {
    in.start(x::root_element);
    db.version_text = in.text("version");
    const std::string &v = db.version_text;
    if (v.size() != 4 || v.find_first_not_of("0123456789") != std::string::npos) {
        in.fail("<version> must be four digits, not '%s'", v.c_str());
    }
    db.version = std::stoi(v);
    if (db.version > 4) in.fail("can't handle ZYL file version %s", v.c_str());
    if (db.version < 1) in.fail("<version> must be from 0001 to 0004, not '%s'", v.c_str());
    db.step = read_count(in, "step");
    if (const char *why = zyl::step_problem(db.step))
        in.fail("<step> %" PRIu64 ": %s", db.step, why);
    db.last_up = read_time(in, "last_update");
    if (db.last_up < 0 || db.last_up >= zyl::max_time) in.fail("<last_update> is out of range");
    if (db.version >= 3) {
        db.last_up_usec = read_time(in, "last_update_usec");
        if (db.last_up_usec < 0 || db.last_up_usec >= 1000000)
            in.fail("<last_update_usec> must be below 1000000");
    }
    while (in.at("ds")) read_ds(in, db);
    if (db.ds.empty()) {
        in.start("ds");  // fails: says what was found instead
    }
    while (in.at("rra")) read_rra(in, db, sink, range_check);
    if (db.rra.empty()) in.start("rra");
    in.end(x::root_element);
    in.finish();

    // Links between Holt-Winters archives must stay inside the file and
    // name an archive of the kind the update relies on, as creation makes
    // them.
    for (size_t a = 0; a < db.rra.size(); ++a) {
        const int cf = db.rra_cf[a];
        if (cf < CF_HWPREDICT) continue;
        const uint64_t dep = db.rra[a].params[ZYL_RRA_DEPENDENT_RRA_IDX].as_count;
        const bool inside = dep < db.rra.size();
        const char *why =
            zyl::link_problem(cf, a, dep, db.rra.size(), inside ? db.rra_cf[dep] : -1,
                              inside ? db.rra[dep].params[ZYL_RRA_DEPENDENT_RRA_IDX].as_count : 0);
        if (why == nullptr) continue;
        if (inside && dep != a) {
            in.fail_at(db.rra_line[a],
                       "<dependent_rra_idx> of archive %zu names archive %" PRIu64 " (%s): %s", a,
                       dep, zyl::cf_keyword(db.rra_cf[dep]), why);
        }
        in.fail_at(db.rra_line[a], "<dependent_rra_idx> of archive %zu: %s", a, why);
    }
    // Computed data sources are compiled once all names are known.
    stat_head_t head{};
    head.ds_count = db.ds.size();
    zyl_t z;
    zyl_init(&z);
    z.stat_head = &head;
    z.ds_def = db.ds.data();
    for (const auto &c : db.cdefs) {
        parseCDEF_DS(c.expr.c_str(), &z, static_cast<int>(c.ds));
        if (zyl_test_error()) {
            std::string msg = zyl_get_error();
            in.fail_at(c.line, "invalid <cdef> '%s': %s", c.expr.c_str(), msg.c_str());
        }
    }
}

// The header sections of the restored file, in file order.
std::vector<char> header_bytes(const database &db) {
    std::vector<char> out;
    auto put = [&](const void *p, size_t n) {
        const char *c = static_cast<const char *>(p);
        out.insert(out.end(), c, c + n);
    };
    stat_head_t head{};
    std::memcpy(head.cookie, ZYL_COOKIE, sizeof head.cookie);
    std::memcpy(head.version, db.version_text.c_str(), 5);
    head.float_cookie = ZYL_FLOAT_COOKIE;
    head.ds_count = db.ds.size();
    head.rra_count = db.rra.size();
    head.step = db.step;
    put(&head, sizeof head);
    put(db.ds.data(), db.ds.size() * sizeof(ds_def_t));
    put(db.rra.data(), db.rra.size() * sizeof(rra_def_t));
    if (db.version >= 3) {
        live_head_t live{db.last_up, db.last_up_usec};
        put(&live, sizeof live);
    } else {
        put(&db.last_up, sizeof db.last_up);
    }
    put(db.pdp.data(), db.pdp.size() * sizeof(pdp_prep_t));
    put(db.cdp.data(), db.cdp.size() * sizeof(cdp_prep_t));
    put(db.ptr.data(), db.ptr.size() * sizeof(rra_ptr_t));
    return out;
}

// Writes header, rows and spare tail into the output file, whose space is
// reserved first: a full file system fails before the copy.
void write_output(zyl::temp_file &out, zyl::temp_file &scratch, const database &db,
                  const char *outname) {
    const std::vector<char> head = header_bytes(db);
    const size_t spare = db.version >= 3 ? 8 : 16;
    if (!zyl::reserve_space(out.fd(), head.size() + db.data_bytes + spare)) io_failure(outname);
    if (!zyl::write_all(out.fd(), head.data(), head.size())) io_failure(outname);
    if (sys.lseek(scratch.fd(), 0, SEEK_SET) < 0) io_failure(outname);
    std::vector<char> buf(1 << 20);
    uint64_t left = db.data_bytes;
    while (left > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
        const ssize_t got = sys.read(scratch.fd(), buf.data(), want);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got == 0) errno = EIO;
            zyl_set_error("writing '%s': reading its rows back from the scratch file: %s", outname,
                          zyl_strerror(errno));
            throw refused{};
        }
        if (!zyl::write_all(out.fd(), buf.data(), static_cast<size_t>(got))) io_failure(outname);
        left -= static_cast<uint64_t>(got);
    }
    // The spare bytes at the end of every created file, as creation leaves
    // them: all 0xFF but the last.
    char tail[16];
    std::memset(tail, 0xFF, sizeof tail);
    tail[spare - 1] = 0;
    if (!zyl::write_all(out.fd(), tail, spare)) io_failure(outname);
    if (sys.fsync(out.fd()) != 0 || out.handle().close() != 0) io_failure(outname);
}

[[noreturn]] void exists_failure(const char *outname) {
    zyl_set_error("'%s' already exists; use --force-overwrite to replace it", outname);
    throw refused{};
}

int restore_r(const char *inname, const char *outname, bool range_check, bool force) {
    try {
        // The database needs a regular file; a link is followed to the file
        // it names, and the temporary files go beside that one.
        zyl::output_target out;
        if (!out.open(outname, zyl::output_kind::database)) return -1;
        if (!force && access(out.file().c_str(), F_OK) == 0) exists_failure(outname);
        // "-" is standard input; a file of that name is "./-".
        const bool from_input = zyl::is_dash(inname);
        zyl::unique_fd in_fd = from_input ? zyl::take_standard_input() : zyl::open_document(inname);
        if (!in_fd) return -1;
        if (from_input) inname = "standard input";
        zyl::temp_file scratch;
        create_temp(scratch, out.file(), "rows", outname);
        // The rows need no name: nothing is left behind whatever happens.
        scratch.unlink_name();
        database db;
        {
            row_sink sink(scratch, outname);
            reader in(inname);
            in.open(in_fd.get());
            read_document(in, db, sink, range_check);
            sink.flush();
        }
        write_output(out.temp(), scratch, db, outname);
        // Without force the file is linked into place, which refuses one
        // made meanwhile atomically.
        if (out.commit(!force)) return 0;
        if (!force && access(out.file().c_str(), F_OK) == 0) exists_failure(outname);
        return -1;
    } catch (const refused &) {
        return -1;
    }
}

int restore_command(int argc, char **argv) {
    static const char usage_text[] =
        "Usage: zyltool restore [--range-check|-r] [--force-overwrite|-f] <file.xml> <file.zyl>";
    bool range_check = false;
    bool force = false;
    const zyl::option_spec options[] = {zyl::flag_option("range-check", 'r', &range_check),
                                        zyl::flag_option("force-overwrite", 'f', &force)};
    const auto operands = zyl::read_options(argc, argv, options, usage_text);
    if (!operands) return -1;
    if (operands->size() != 2) {
        zyl_set_error("%s", usage_text);
        return -1;
    }
    return restore_r((*operands)[0], (*operands)[1], range_check, force);
}

}  // namespace

extern "C" {

ZYL_API int zyl_restore(int argc, char **argv) {
    return zyl::guarded(-1, [&] { return restore_command(argc, argv); });
}

}  // extern "C"
