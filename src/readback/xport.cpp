// Export: computes DEF and CDEF series over a time range (through the
// series set) and hands back the columns named by the XPORT definitions,
// row by row on one common step, at most maxrows rows.
#include <getopt.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "zyl.h"
#include "core/error.h"
#include "core/numbers.h"
#include "readback/fetch.h"
#include "core/options.h"
#include "readback/series.h"
#include "core/sys.h"

namespace {

constexpr unsigned long default_max_rows = 400;
constexpr unsigned long max_max_rows = 1000000;

enum long_only { opt_step = 256, opt_enumds };

struct column {
    size_t series;
    std::string legend;
};

// "XPORT:vname[:legend]"; a colon in the legend is kept as it is.
bool add_column(const zyl::series_set &set, std::string_view text, std::vector<column> *columns) {
    const size_t colon = text.find(':');
    const std::string vname(text.substr(0, colon));
    const long idx = set.find(vname);
    if (idx < 0) {
        zyl_set_error("XPORT refers to '%s', which is not defined", vname.c_str());
        return false;
    }
    columns->push_back(
        {static_cast<size_t>(idx), colon == std::string_view::npos ? vname : std::string(text.substr(colon + 1))});
    return true;
}

bool parse_count(const char *text, unsigned long *out) {
    auto v = zyl::parse_whole<unsigned long>(text);
    if (v) *out = *v;
    return v.has_value();
}

int xport_command(int argc, char **argv, time_t *start, time_t *end, unsigned long *step, unsigned long *col_count,
                  char ***legends, zyl_value_t **data) {
    static const struct option long_options[] = {{"start", required_argument, nullptr, 's'},
                                                 {"end", required_argument, nullptr, 'e'},
                                                 {"maxrows", required_argument, nullptr, 'm'},
                                                 {"step", required_argument, nullptr, opt_step},
                                                 {"enumds", no_argument, nullptr, opt_enumds},
                                                 {"daemon", required_argument, nullptr, 'd'},
                                                 {nullptr, 0, nullptr, 0}};
    const char *start_text = "end-1d";
    const char *end_text = "now";
    std::string daemon;
    bool have_daemon = false;
    zyl::series_range range;
    range.max_rows = default_max_rows;
    optind = 0;
    opterr = 0;
    for (;;) {
        int opt = getopt_long(argc, argv, "s:e:m:d:", long_options, nullptr);
        if (opt == -1) break;
        switch (opt) {
        case 's':
            start_text = optarg;
            break;
        case 'e':
            end_text = optarg;
            break;
        case 'm':
            if (!parse_count(optarg, &range.max_rows) || range.max_rows < 1 || range.max_rows > max_max_rows) {
                zyl_set_error("maxrows must be a whole number from 1 to %lu, not '%s'", max_max_rows, optarg);
                return -1;
            }
            break;
        case opt_step:
            if (!parse_count(optarg, &range.step) || range.step < 1) {
                zyl_set_error("step must be a whole number of seconds, at least 1, not '%s'", optarg);
                return -1;
            }
            break;
        case opt_enumds:
            break;  // the front end names the value elements
        case 'd':
            daemon = optarg;
            have_daemon = true;
            break;
        default:
            zyl::set_option_error(
                argc, argv, "s:e:m:d:", long_options,
                "Usage: zyltool xport [-s start] [-e end] [-m|--maxrows rows] [--step seconds] [--enumds] "
                "[--daemon <addr>] DEF:vname=file:ds:CF CDEF:vname=rpn-expression XPORT:vname[:legend]");
            return -1;
        }
    }

    zyl::series_set set;
    std::vector<std::string_view> exports;
    for (int i = optind; i < argc; ++i) {
        std::string_view arg = argv[i];
        bool ok = true;
        if (arg.rfind("DEF:", 0) == 0) {
            ok = set.add_def(arg.substr(4));
        } else if (arg.rfind("CDEF:", 0) == 0) {
            ok = set.add_cdef(arg.substr(5));
        } else if (arg.rfind("XPORT:", 0) == 0) {
            exports.push_back(arg.substr(6));
        } else {
            zyl_set_error("can't parse argument '%s'", argv[i]);
            return -1;
        }
        if (!ok) return -1;
    }
    if (exports.empty()) {
        zyl_set_error("no XPORT found, nothing to do");
        return -1;
    }
    std::vector<column> columns;
    for (std::string_view x : exports) {
        if (!add_column(set, x, &columns)) return -1;
    }

    if (!zyl::resolve_range(start_text, end_text, &range.start, &range.end)) return -1;
    range.daemon = have_daemon ? daemon.c_str() : nullptr;
    if (!set.compute(range)) return -1;

    const uint64_t rows = set.rows();
    const size_t n = columns.size();
    zyl::c_ptr<zyl_value_t> values(static_cast<zyl_value_t *>(zyl::sys.malloc(rows * n * sizeof(zyl_value_t) + 1)));
    zyl::c_ptr<char *> texts(static_cast<char **>(zyl::sys.calloc(n, sizeof(char *))));
    if (!values || !texts) {
        zyl_set_error("%s", zyl::out_of_memory_message);
        return -1;
    }
    for (size_t j = 0; j < n; ++j) {
        texts.get()[j] = strdup(columns[j].legend.c_str());
        if (texts.get()[j] == nullptr) {
            for (size_t i = 0; i < j; ++i) std::free(texts.get()[i]);
            zyl_set_error("%s", zyl::out_of_memory_message);
            return -1;
        }
        const double *src = set.values(columns[j].series);
        for (uint64_t k = 0; k < rows; ++k) values.get()[k * n + j] = src[k];
    }
    *start = set.start();
    *end = set.end();
    *step = set.step();
    *col_count = n;
    *legends = texts.release();
    *data = values.release();
    return 0;
}

}  // namespace

extern "C" {

ZYL_API int zyl_xport(int argc, char **argv, int *, time_t *start, time_t *end, unsigned long *step,
                      unsigned long *col_count, char ***legends, zyl_value_t **data) {
    return zyl::guarded(-1, [&] { return xport_command(argc, argv, start, end, step, col_count, legends, data); });
}

}  // extern "C"
