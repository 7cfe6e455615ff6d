// Info lists (typed key/value lists) and the header report built on them.
// The report reads a file read-only without a lock; text fields come from
// the file, so each is copied with its field width as the bound.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/format.h"
#include "core/info_list.h"
#include "core/numbers.h"
#include "core/open_db.h"
#include "core/options.h"
#include "core/sys.h"
#include "rpn/rpn.h"
#include "zyl.h"
#include "zyl_client.h"

using zyl::sys;

namespace {

// Builds a linked list of typed key/value entries that describes one database file, and supplies
// the C functions that extend, print and free such lists. The command entry parses its arguments
// and makes the daemon flush call before it reaches the reader that the plain file entry calls
// directly. The reader adds the file-wide entries first, then one group per data source, then one
// group per archive, so the list order follows the header. Nodes own their key and any string or
// blob value, which is why a finished list goes back through the free function here.
void report_ds(zyl::info_list &b, const zyl_t &db, uint64_t i) {
    const ds_def_t &ds = db.ds_def[i];
    const std::string name = zyl::field_text(ds.name, sizeof ds.name);
    const char *n = name.c_str();
    b.count(sprintf_alloc("ds[%s].index", n), i);
    const std::string type = zyl::field_text(ds.type, sizeof ds.type);
    b.string(sprintf_alloc("ds[%s].type", n), type);
    // A computed source keeps its compiled expression in the params bytes, so heartbeat, min and
    // max exist only in the other branch; reading them here would reinterpret expression bytes as
    // numbers.
    if (dst_conv(type.c_str()) == DST_COMPUTE) {
        char *text = nullptr;
        // The definitions and their count go along with the expression because the text form needs
        // the sources it refers to.
        rpn_compact2str_n(reinterpret_cast<const rpn_compact_t *>(ds.params), db.ds_def,
                          db.stat_head->ds_count, &text);
        if (text == nullptr) throw std::bad_alloc();
        // The text is copied and released at once, so the entry added next has no C buffer left to
        // clean up if it throws.
        std::string expr(text);
        std::free(text);
        b.string(sprintf_alloc("ds[%s].cdef", n), expr);
    } else {
        b.count(sprintf_alloc("ds[%s].minimal_heartbeat", n),
                ds.params[ZYL_DS_MINIMAL_HEARTBEAT].as_count);
        b.value(sprintf_alloc("ds[%s].min", n), ds.params[ZYL_DS_MIN].as_value);
        b.value(sprintf_alloc("ds[%s].max", n), ds.params[ZYL_DS_MAX].as_value);
    }
    const pdp_prep_t &pdp = db.pdp_prep[i];
    b.string(sprintf_alloc("ds[%s].last_ds", n), zyl::field_text(pdp.last_ds, sizeof pdp.last_ds));
    b.value(sprintf_alloc("ds[%s].value", n), pdp.scratch[ZYL_PDP_VALUE].as_value);
    b.count(sprintf_alloc("ds[%s].unknown_sec", n), pdp.scratch[ZYL_PDP_UNKNOWN_SEC].as_count);
}

// Adds the entries of archive a: the common fields, the parameters that its consolidation function
// uses, then the prepared state for each data source. Both switches go by the same cf value, so a
// new function with its own layout needs a case in both.
void report_rra(zyl::info_list &b, const zyl_t &db, uint64_t a, int version) {
    const rra_def_t &rra = db.rra_def[a];
    // The key formats use %d, so the 64-bit index is narrowed to int before it is passed as a
    // variadic argument.
    const int ai = static_cast<int>(a);
    const std::string cf_text = zyl::field_text(rra.cf, sizeof rra.cf);
    b.string(sprintf_alloc("rra[%d].cf", ai), cf_text);
    b.count(sprintf_alloc("rra[%d].rows", ai), rra.rows);
    b.count(sprintf_alloc("rra[%d].cur_row", ai), db.rra_ptr[a].cur_row);
    b.count(sprintf_alloc("rra[%d].pdp_per_row", ai), rra.pdp_per_row);
    const int cf = cf_conv(cf_text.c_str());
    switch (cf) {
        case CF_HWPREDICT:
        case CF_MHWPREDICT:
            b.value(sprintf_alloc("rra[%d].alpha", ai), rra.params[ZYL_RRA_ALPHA].as_value);
            b.value(sprintf_alloc("rra[%d].beta", ai), rra.params[ZYL_RRA_BETA].as_value);
            break;
        case CF_SEASONAL:
        case CF_DEVSEASONAL:
            b.value(sprintf_alloc("rra[%d].gamma", ai), rra.params[ZYL_RRA_GAMMA].as_value);
            // The smoothing window is reported only from file version 4 on; for older files the
            // key is left out rather than given a default.
            if (version >= 4) {
                b.value(sprintf_alloc("rra[%d].smoothing_window", ai),
                        rra.params[ZYL_RRA_SMOOTHING_WINDOW].as_value);
            }
            break;
        case CF_FAILURES:
            b.value(sprintf_alloc("rra[%d].delta_pos", ai), rra.params[ZYL_RRA_DELTA_POS].as_value);
            b.value(sprintf_alloc("rra[%d].delta_neg", ai), rra.params[ZYL_RRA_DELTA_NEG].as_value);
            b.count(sprintf_alloc("rra[%d].failure_threshold", ai),
                    rra.params[ZYL_RRA_FAILURE_THRESHOLD].as_count);
            b.count(sprintf_alloc("rra[%d].window_length", ai),
                    rra.params[ZYL_RRA_WINDOW_LENGTH].as_count);
            break;
        // This kind has no parameters to report, and the empty case keeps it from reaching the
        // default, which would print an xff for it.
        case CF_DEVPREDICT:
            break;
        default:
            b.value(sprintf_alloc("rra[%d].xff", ai), rra.params[ZYL_RRA_XFF].as_value);
            break;
    }
    const uint64_t d = db.stat_head->ds_count;
    for (uint64_t i = 0; i < d; ++i) {
        // The records lie archive by archive, with one per data source inside each: with 3
        // sources, archive 2 and source 1 use record 2 * 3 + 1 = 7.
        const cdp_prep_t &cdp = db.cdp_prep[a * d + i];
        const int di = static_cast<int>(i);
        switch (cf) {
            case CF_HWPREDICT:
            case CF_MHWPREDICT:
                b.value(sprintf_alloc("rra[%d].cdp_prep[%d].intercept", ai, di),
                        cdp.scratch[ZYL_CDP_INTERCEPT].as_value);
                b.value(sprintf_alloc("rra[%d].cdp_prep[%d].slope", ai, di),
                        cdp.scratch[ZYL_CDP_SLOPE].as_value);
                b.count(sprintf_alloc("rra[%d].cdp_prep[%d].NaN_count", ai, di),
                        cdp.scratch[ZYL_CDP_NAN_COUNT].as_count);
                break;
            case CF_SEASONAL:
                b.value(sprintf_alloc("rra[%d].cdp_prep[%d].seasonal", ai, di),
                        cdp.scratch[ZYL_CDP_SEASONAL].as_value);
                break;
            case CF_DEVSEASONAL:
                b.value(sprintf_alloc("rra[%d].cdp_prep[%d].deviation", ai, di),
                        cdp.scratch[ZYL_CDP_DEVIATION].as_value);
                break;
            case CF_DEVPREDICT:
                break;
            case CF_FAILURES: {
                // The history bytes start the record; a damaged window length
                // must not read past the 28 bytes they may occupy.
                const uint64_t window = std::min<uint64_t>(
                    rra.params[ZYL_RRA_WINDOW_LENGTH].as_count, ZYL_MAX_FAILURES_WINDOW);
                const auto *bytes = reinterpret_cast<const unsigned char *>(cdp.scratch);
                std::string history;
                // One character per byte, in stored order: bytes 1, 0, 1 with a window of 3 give
                // "101". Any byte other than 1 counts as '0', and a window of 0 gives an empty
                // string.
                for (uint64_t k = 0; k < window; ++k) history += bytes[k] == 1 ? '1' : '0';
                b.string(sprintf_alloc("rra[%d].cdp_prep[%d].history", ai, di), history);
                break;
            }
            default:
                b.value(sprintf_alloc("rra[%d].cdp_prep[%d].value", ai, di),
                        cdp.scratch[ZYL_CDP_VALUE].as_value);
                b.count(sprintf_alloc("rra[%d].cdp_prep[%d].unknown_datapoints", ai, di),
                        cdp.scratch[ZYL_CDP_UNKNOWN_DATAPOINTS].as_count);
                break;
        }
    }
}

// Opens the file read-only and returns the report as a list that the caller owns, or nullptr if
// the open fails. The db reference points into od, so od has to outlive the report calls.
zyl_info_t *info_r(const char *filename) {
    zyl::open_db od;
    if (!od.open(filename, ZYL_OPEN_READONLY)) return nullptr;
    const zyl_t &db = od.db();
    const int version = zyl::file_version(db.stat_head);
    zyl::info_list b;
    // Even fixed keys are made with sprintf_alloc, since zyl_info_free hands keys to std::free and
    // a literal could not go there.
    b.string(sprintf_alloc("filename"), filename);
    b.string(sprintf_alloc("zyl_version"),
             zyl::field_text(db.stat_head->version, sizeof db.stat_head->version));
    b.count(sprintf_alloc("step"), db.stat_head->step);
    b.count(sprintf_alloc("last_update"), static_cast<uint64_t>(db.live_head->last_up));
    b.count(sprintf_alloc("header_size"), static_cast<uint64_t>(zyl_get_header_size(&db)));
    for (uint64_t i = 0; i < db.stat_head->ds_count; ++i) report_ds(b, db, i);
    for (uint64_t a = 0; a < db.stat_head->rra_count; ++a) report_rra(b, db, a, version);
    return b.release();
}

zyl_info_t *info_command(int argc, char **argv) {
    const char *command = argc > 0 ? argv[0] : "info";
    const std::string usage =
        std::string("Usage: zyltool ") + command + " [--daemon <addr>] <file>";
    std::optional<std::string> daemon;
    // The option entry holds the address of daemon, so daemon is declared first and is read only
    // after read_options has run.
    const zyl::option_spec options[] = {zyl::daemon_option(&daemon)};
    const auto operands = zyl::read_options(argc, argv, options, usage.c_str());
    if (!operands) return nullptr;
    // Exactly one operand is accepted; none, or two or more, sets the usage text as the error.
    if (operands->size() != 1) {
        zyl_set_error("%s", usage.c_str());
        return nullptr;
    }
    const char *file = (*operands)[0];
    // This has to come before info_r opens the file, so that the report reflects what a flush
    // wrote. Without the option the address passed is null, and a nonzero result ends the command
    // with no report.
    if (zylc_flush_if_daemon(daemon ? daemon->c_str() : nullptr, file) != 0) return nullptr;
    return info_r(file);
}

}  // namespace

extern "C" {

// Appends a node after tail and returns the new node, not the head, so a caller keeps the first
// result and passes the latest one as the next tail. It takes over key in every case, freeing it
// on failure, while string and blob values are copied and stay the caller's.
ZYL_API zyl_info_t *zyl_info_push(zyl_info_t *tail, char *key, int type, zyl_infoval_t value) {
    // Zeroed memory makes next null, and leaves the value pointers null for an empty blob or an
    // unknown type.
    auto *node = static_cast<zyl_info_t *>(sys.calloc(1, sizeof(zyl_info_t)));
    if (node == nullptr) {
        std::free(key);
        return nullptr;
    }
    node->key = key;
    node->type = type;
    switch (type) {
        case INFO_VALUE:
        case INFO_COUNT:
        case INFO_INT:
            node->value = value;
            break;
        case INFO_STRING: {
            // A null string is stored as an empty one, so printing and freeing can rely on a real
            // buffer.
            const char *src = value.as_string != nullptr ? value.as_string : "";
            // The length includes the terminator: "GAUGE" takes 6 bytes, and memcpy then copies
            // the zero along with the text.
            size_t len = std::strlen(src) + 1;
            node->value.as_string = static_cast<char *>(sys.malloc(len));
            if (node->value.as_string == nullptr) {
                std::free(key);
                std::free(node);
                return nullptr;
            }
            std::memcpy(node->value.as_string, src, len);
            break;
        }
        case INFO_BLOB:
            node->value.as_blob.size = value.as_blob.size;
            // An empty blob allocates nothing and keeps its null pointer, so a null result from
            // malloc here means a real failure.
            if (value.as_blob.size > 0) {
                node->value.as_blob.ptr =
                    static_cast<unsigned char *>(sys.malloc(value.as_blob.size));
                if (node->value.as_blob.ptr == nullptr) {
                    std::free(key);
                    std::free(node);
                    return nullptr;
                }
                std::memcpy(node->value.as_blob.ptr, value.as_blob.ptr, value.as_blob.size);
            }
            break;
        default:
            break;  // unknown kinds carry no value
    }
    // Linking comes last, after the failure returns, so a failed push leaves the existing list as
    // it was. The old next pointer is overwritten, hence tail should be the last node.
    if (tail != nullptr) tail->next = node;
    return node;
}

ZYL_API void zyl_info_free(zyl_info_t *head) {
    while (head != nullptr) {
        // The link is read before the node is freed, since it lives inside it. A null head simply
        // ends the loop.
        zyl_info_t *next = head->next;
        if (head->key != nullptr) {
            if (head->type == INFO_STRING) std::free(head->value.as_string);
            if (head->type == INFO_BLOB) std::free(head->value.as_blob.ptr);
            std::free(head->key);
        }
        std::free(head);
        head = next;
    }
}

ZYL_API void zyl_info_print(const zyl_info_t *head) {
    const zyl::c_numbers c_conventions;  // "." whatever the locale
    for (; head != nullptr; head = head->next) {
        std::printf("%s = ", head->key);
        switch (head->type) {
            case INFO_VALUE:
                // NaN is tested by hand because the text printf gives it varies between platforms,
                // with forms such as "nan" and "-nan".
                if (std::isnan(head->value.as_value)) {
                    std::printf("NaN\n");
                } else {
                    // Ten digits follow the point, so 300 prints as 3.0000000000e+02.
                    std::printf("%0.10e\n", head->value.as_value);
                }
                break;
            case INFO_COUNT:
                std::printf("%lu\n", static_cast<unsigned long>(head->value.as_count));
                break;
            case INFO_STRING:
                std::printf("\"%s\"\n", head->value.as_string);
                break;
            case INFO_INT:
                std::printf("%d\n", head->value.as_int);
                break;
            case INFO_BLOB:
                std::printf("BLOB_SIZE:%lu\n",
                            static_cast<unsigned long>(head->value.as_blob.size));
                if (head->value.as_blob.size > 0) {
                    // Blob bytes are written raw after the size line, because they may contain
                    // zeros that would end a %s early. No newline follows them, so a reader has to
                    // use the printed size to find the end.
                    std::fwrite(head->value.as_blob.ptr, 1, head->value.as_blob.size, stdout);
                }
                break;
            default:
                break;
        }
    }
}

// Reports on the file directly, with no option parsing and no daemon flush. The work runs inside
// guarded, with nullptr as the fallback result, since building the list can throw, as report_ds
// does when it gets no expression text.
ZYL_API zyl_info_t *zyl_info_r(const char *file) {
    return zyl::guarded<zyl_info_t *>(nullptr, [&] { return info_r(file); });
}

ZYL_API zyl_info_t *zyl_info(int argc, char **argv) {
    return zyl::guarded<zyl_info_t *>(nullptr, [&] { return info_command(argc, argv); });
}

}  // extern "C"
