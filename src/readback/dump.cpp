// Dump: the XML form of a whole database (docs/xml-format.md), written to
// standard output (no name, or "-") or to a named file.  The database is
// read in place from a read-only sequential mapping; the text is built in a
// large buffer and written in blocks.  A named output appears only
// complete: it is written under a temporary name beside it and renamed into
// place; a device, FIFO or socket named as the output receives the
// document directly.  A file named "-" is reached as "./-".
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/format.h"
#include "core/named_file.h"
#include "core/open_db.h"
#include "core/options.h"
#include "core/standard_input.h"
#include "core/sys.h"
#include "readback/fetch.h"
#include "readback/xml_format.h"
#include "rpn/rpn.h"
#include "update/hw.h"
#include "zyl.h"
#include "zyl_client.h"

using zyl::sys;

namespace {

// Writes an opened database as one XML document: general fields first, then the data sources, then
// the archives with their rows. Both entry points end in dump_r, which opens and checks the
// database, chooses the output and passes an xml_writer to write_document. That function appends
// to the writer's buffer, partly through its helpers and partly directly; the buffer is drained
// between rows once it holds 256 KiB, and again at the end. A failure comes back as false or -1,
// and a named output is committed only after the last flush has succeeded.
constexpr size_t flush_size = 1 << 18;

// Collects the document and hands it to a descriptor or a stdio stream.
class xml_writer {
public:
    // A non-null stream takes precedence and fd is then unused. The name serves error messages
    // only and is kept as a pointer, so it has to outlive the writer.
    xml_writer(FILE *stream, int fd, const char *name) : stream_(stream), fd_(fd), name_(name) {
        // The size is checked after a row has been appended, so the buffer normally runs past
        // flush_size; the extra 4096 bytes absorb that without a reallocation unless rows are
        // long.
        buf_.reserve(flush_size + 4096);
    }

    // The reference stays good across flushes, because flush empties this same string;
    // write_document holds on to it for the whole run.
    std::string &buf() { return buf_; }
    // false with the message set.
    bool maybe_flush() { return buf_.size() < flush_size || flush(); }
    bool flush() {
        if (buf_.empty()) return true;
        bool ok = stream_ != nullptr
                      ? std::fwrite(buf_.data(), 1, buf_.size(), stream_) == buf_.size()
                      : zyl::write_all(fd_, buf_.data(), buf_.size());
        // The text is dropped even when the write failed, so the caller has to stop at false: a
        // later flush would continue after a gap.
        buf_.clear();
        if (!ok) zyl_set_error("writing '%s': %s", name_, zyl_strerror(errno));
        return ok;
    }

    // Nesting is not tracked: each open needs a close with the same tag and indent from the
    // caller.
    void open(int indent, const char *tag) {
        buf_.append(static_cast<size_t>(indent), ' ');
        buf_ += '<';
        buf_ += tag;
        buf_ += ">\n";
    }
    void close(int indent, const char *tag) {
        buf_.append(static_cast<size_t>(indent), ' ');
        buf_ += "</";
        buf_ += tag;
        buf_ += ">\n";
    }
    // The content callback appends straight to the buffer between the two tags. Nothing is escaped
    // here, so a callback has to produce text that is valid inside an element, as the one in text
    // does.
    template <typename F>
    void element(int indent, const char *tag, F &&content) {
        buf_.append(static_cast<size_t>(indent), ' ');
        buf_ += '<';
        buf_ += tag;
        buf_ += '>';
        content(buf_);
        buf_ += "</";
        buf_ += tag;
        buf_ += ">\n";
    }
    void value(int indent, const char *tag, double v) {
        element(indent, tag, [&](std::string &b) { zyl::xml::append_value(b, v); });
    }
    void count(int indent, const char *tag, uint64_t v) {
        element(indent, tag, [&](std::string &b) { zyl::xml::append_count(b, v); });
    }
    // Text of the file (bounded by size): markup characters and bytes that
    // XML cannot carry literally become character references.  Bytes 0x80
    // and up are written as the code points U+0080..U+00FF.
    void text(int indent, const char *tag, const char *s, size_t size) {
        element(indent, tag, [&](std::string &b) {
            // Stops at the size as well as at a NUL, because a fixed-size field may be filled to
            // its last byte without a terminator.
            for (size_t i = 0; i < size && s[i] != '\0'; ++i) {
                const unsigned char c = static_cast<unsigned char>(s[i]);
                if (c == '<') {
                    b += "&lt;";
                } else if (c == '>') {
                    b += "&gt;";
                } else if (c == '&') {
                    b += "&amp;";
                } else if (c >= 0x80 || c == '\t' || c == '\n' || c == '\r') {
                    // The longest reference, "&#xFF;", takes 7 bytes with its terminator. Tab,
                    // newline and carriage return have to be caught before the control character
                    // test below, which would turn them into "?"; a tab becomes "&#x9;". A literal
                    // carriage return would be read back as a newline by an XML parser.
                    char ref[8];
                    std::snprintf(ref, sizeof ref, "&#x%X;", c);
                    b += ref;
                } else if (c < 0x20 || c == 0x7f) {
                    b += '?';  // no XML 1.0 form; never part of a reading
                } else {
                    b += static_cast<char>(c);
                }
            }
        });
    }

private:
    FILE *stream_;
    int fd_;
    const char *name_;
    std::string buf_;
};

// The slot list decides which cells appear, in what order, under which name and whether as a
// number or a count. The window matters to history slots only.
void write_slots(xml_writer &w, int indent, const std::vector<zyl::xml::slot> &slots,
                 const param_cell_t *cells, uint64_t window) {
    for (const auto &s : slots) {
        switch (s.kind) {
            case zyl::xml::cell::value:
                w.value(indent, s.name, cells[s.index].as_value);
                break;
            case zyl::xml::cell::count:
                w.count(indent, s.name, cells[s.index].as_count);
                break;
            case zyl::xml::cell::history: {
                // A history slot ignores its index: the cell array is read from its beginning as
                // plain bytes, one per position of the window. Bytes 0, 1, 0 give "010", and any
                // byte other than 1 is written as 0.
                const auto *bytes = reinterpret_cast<const unsigned char *>(cells);
                w.element(indent, s.name, [&](std::string &b) {
                    for (uint64_t i = 0; i < window; ++i) b += bytes[i] == 1 ? '1' : '0';
                });
                break;
            }
        }
    }
}

bool write_document(const char *file, zyl::open_db &od, xml_writer &w) {
    const zyl_t &db = od.db();
    const stat_head_t &head = *db.stat_head;
    const int version = zyl::file_version(&head);
    const uint64_t d = head.ds_count;
    std::string &b = w.buf();

    b += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    w.open(0, zyl::xml::root_element);
    w.text(2, "version", head.version, sizeof head.version);
    w.count(2, "step", head.step);
    w.element(2, "last_update",
              [&](std::string &o) { zyl::xml::append_time(o, db.live_head->last_up); });
    // The microsecond part is written from file version 3 on; older versions get no such element.
    if (version >= 3) {
        w.element(2, "last_update_usec",
                  [&](std::string &o) { zyl::xml::append_time(o, db.live_head->last_up_usec); });
    }
    for (uint64_t i = 0; i < d; ++i) {
        const ds_def_t &ds = db.ds_def[i];
        const pdp_prep_t &pdp = db.pdp_prep[i];
        w.open(2, "ds");
        w.text(4, "name", ds.name, sizeof ds.name);
        w.text(4, "type", ds.type, sizeof ds.type);
        // A computed source keeps its compact expression in params, where other sources have
        // heartbeat, minimum and maximum, so the same bytes must be read one way or the other.
        if (zyl::lookup_dst(ds) == DST_COMPUTE) {
            char *expr = nullptr;
            rpn_compact2str_n(reinterpret_cast<const rpn_compact_t *>(ds.params), db.ds_def, d,
                              &expr);
            if (expr == nullptr) {
                // The earlier message is copied first because it becomes part of the new one that
                // replaces it. The name is cut with strnlen as it may fill its field without a
                // terminator.
                std::string msg = zyl_get_error();
                zyl_set_error("'%s': the expression of data source %s cannot be shown: %s", file,
                              std::string(ds.name, strnlen(ds.name, sizeof ds.name)).c_str(),
                              msg.c_str());
                return false;
            }
            // Keeps the expression until the end of this branch; text has copied it into the
            // buffer by then.
            zyl::c_ptr<char> owned(expr);
            w.text(4, "cdef", expr, std::strlen(expr));
        } else {
            w.count(4, "minimal_heartbeat", ds.params[ZYL_DS_MINIMAL_HEARTBEAT].as_count);
            w.value(4, "min", ds.params[ZYL_DS_MIN].as_value);
            w.value(4, "max", ds.params[ZYL_DS_MAX].as_value);
        }
        w.text(4, "last_ds", pdp.last_ds, sizeof pdp.last_ds);
        w.value(4, "value", pdp.scratch[ZYL_PDP_VALUE].as_value);
        w.count(4, "unknown_sec", pdp.scratch[ZYL_PDP_UNKNOWN_SEC].as_count);
        w.close(2, "ds");
    }

    const char *map = od.file()->simple->map;
    // Row data starts right behind the header, one archive after another; offset is the start of
    // the current archive and moves on by its full size at the end of each turn.
    uint64_t offset = od.file()->header_length;
    const size_t row_bytes = d * sizeof(zyl_value_t);
    for (uint64_t a = 0; a < head.rra_count; ++a) {
        const rra_def_t &rra = db.rra_def[a];
        const int cf = zyl::lookup_cf(rra);
        w.open(2, "rra");
        w.text(4, "cf", rra.cf, sizeof rra.cf);
        w.count(4, "pdp_per_row", rra.pdp_per_row);
        // The window is 0 here, so a history slot among the parameters would come out empty.
        write_slots(w, 4, zyl::xml::rra_params(cf, version), rra.params, 0);
        w.open(4, "cdp_prep");
        const uint64_t window = rra.params[ZYL_RRA_WINDOW_LENGTH].as_count;
        const auto slots = zyl::xml::cdp_slots(cf);
        for (uint64_t i = 0; i < d; ++i) {
            w.open(6, "ds");
            // The preparation areas lie archive by archive with one entry per source: with 3
            // sources, source 1 of archive 2 is entry 2 * 3 + 1 = 7.
            write_slots(w, 8, slots, db.cdp_prep[a * d + i].scratch, window);
            w.close(6, "ds");
        }
        w.close(4, "cdp_prep");
        const uint64_t rows = rra.rows;
        const uint64_t cur = db.rra_ptr[a].cur_row;
        w.count(4, "rows", rows);
        w.count(4, "cur_row", cur);
        w.open(4, "database");
        const int64_t span = zyl::row_span(db, a);
        // Starts from the time of the oldest row: with 5 rows, a span of 300 and the newest at
        // 10000, that is 10000 - 4 * 300 = 8800.
        int64_t t = zyl::newest_row_time(db, a) - static_cast<int64_t>(rows - 1) * span;
        // Oldest row first: the one after cur_row.
        uint64_t idx = cur + 1 == rows ? 0 : cur + 1;
        // Time and index advance together, but the index wraps: with 5 rows and cur_row 2, the
        // rows are read in the order 3, 4, 0, 1, 2, and the newest comes last.
        for (uint64_t k = 0; k < rows; ++k, t += span) {
            const char *src = map + offset + idx * row_bytes;
            b += "      <row t=\"";
            zyl::xml::append_time(b, t);
            b += "\">";
            for (uint64_t i = 0; i < d; ++i) {
                // Copied, not cast: the mapping is plain bytes.
                zyl_value_t v;
                std::memcpy(&v, src + i * sizeof v, sizeof v);
                if (i > 0) b += ' ';
                zyl::xml::append_value(b, v);
            }
            b += "</row>\n";
            // Checking after each row limits the buffer to little more than flush_size however
            // large the archive is, and stops the dump at the first failed write.
            if (!w.maybe_flush()) return false;
            if (++idx == rows) idx = 0;
        }
        w.close(4, "database");
        w.close(2, "rra");
        offset += rows * row_bytes;
    }
    w.close(0, zyl::xml::root_element);
    // Whatever is left since the last block goes out here; the writer has no destructor that would
    // do it, and an error in this last piece must still reach the caller.
    return w.flush();
}

int dump_r(const char *file, const char *outname) {
    zyl::open_db od;
    if (!od.open(file, ZYL_OPEN_READONLY | ZYL_OPEN_SEQUENTIAL)) return -1;
    // Runs before an output is opened, so a database that is refused leaves no output behind.
    if (!zyl::check_readable(file, od.db())) return -1;
    // "-" is standard output; a file of that name is "./-".
    if (outname == nullptr || zyl::is_dash(outname)) {
        xml_writer w(stdout, -1, "standard output");
        if (!write_document(file, od, w)) return -1;
        // fwrite may have left the data in stdio's own buffer, so an error such as a full disk may
        // only show up at this flush.
        if (std::fflush(stdout) != 0) {
            zyl_set_error("writing '%s': %s", "standard output", zyl_strerror(errno));
            return -1;
        }
        return 0;
    }
    zyl::output_target out;
    if (!out.open(outname, zyl::output_kind::document)) return -1;
    xml_writer w(nullptr, out.fd(), outname);
    // The commit is reached only when the document was written and flushed in full; otherwise out
    // goes out of scope uncommitted.
    if (!write_document(file, od, w) || !out.commit()) return -1;
    return 0;
}

// "dump [--daemon|-d addr] file [out.xml]"
int dump_command(int argc, char **argv) {
    static const char usage_text[] = "Usage: zyltool dump [--daemon <addr>] <file> [<output.xml>]";
    std::optional<std::string> daemon;
    const zyl::option_spec options[] = {zyl::daemon_option(&daemon)};
    const auto operands = zyl::read_options(argc, argv, options, usage_text);
    if (!operands) return -1;
    if (operands->empty() || operands->size() > 2) {
        zyl_set_error("%s", usage_text);
        return -1;
    }
    const char *file = (*operands)[0];
    // The flush has to come before dump_r opens and reads the file, or the dump could lack what it
    // writes. If it fails, the command ends before creating any output.
    if (zylc_flush_if_daemon(daemon ? daemon->c_str() : nullptr, file) != 0) return -1;
    // With a single operand the output name is null, which dump_r takes as standard output.
    return dump_r(file, operands->size() == 2 ? (*operands)[1] : nullptr);
}

}  // namespace

extern "C" {

// Building the document allocates memory and can throw, which a C caller could not handle; the
// work therefore runs inside guarded, given -1 as the failure value that dump_r itself uses.
ZYL_API int zyl_dump_r(const char *file, const char *outname) {
    return zyl::guarded(-1, [&] { return dump_r(file, outname); });
}

ZYL_API int zyl_dump(int argc, char **argv) {
    return zyl::guarded(-1, [&] { return dump_command(argc, argv); });
}

}  // extern "C"
