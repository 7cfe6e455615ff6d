// Export: computes DEF and CDEF series over a time range (through the
// series set) and hands back the columns named by the XPORT definitions,
// row by row on one common step, at most maxrows rows.
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/numbers.h"
#include "core/options.h"
#include "core/sys.h"
#include "readback/fetch.h"
#include "readback/series.h"
#include "zyl.h"

namespace {

// Turns a command line of DEF, CDEF and XPORT words into one table of values plus a legend for
// each column. The words are read in order: definitions go straight into the series set, while
// XPORT words are set aside and resolved after the last word, so an XPORT may stand before the
// definition it names. Then the time range is resolved, the set computes, and the wanted series
// are copied into memory the caller takes over. The output pointers are written last, so a call
// that fails one of the checks leaves them as they were.
constexpr unsigned long default_max_rows = 400;
constexpr unsigned long max_max_rows = 1000000;

struct column {
    // Index in the series set as find() gave it; values() takes the same number.
    size_t series;
    std::string legend;
};

// "XPORT:vname[:legend]"; a colon in the legend is kept as it is.
bool add_column(const zyl::series_set &set, std::string_view text, std::vector<column> *columns) {
    const size_t colon = text.find(':');
    // Without a colon the length is npos, and substr then takes the whole text.
    const std::string vname(text.substr(0, colon));
    const long idx = set.find(vname);
    if (idx < 0) {
        zyl_set_error("XPORT refers to '%s', which is not defined", vname.c_str());
        return false;
    }
    // "in:Rate: in" gives the name in and the legend "Rate: in"; "in" alone uses in for both;
    // "in:" gives an empty legend, not the name.
    columns->push_back({static_cast<size_t>(idx), colon == std::string_view::npos
                                                      ? vname
                                                      : std::string(text.substr(colon + 1))});
    return true;
}

int xport_command(int argc, char **argv, time_t *start, time_t *end, unsigned long *step,
                  unsigned long *col_count, char ***legends, zyl_value_t **data) {
    static const char usage_text[] =
        "Usage: zyltool xport [-s start] [-e end] [-m|--maxrows rows] [--step seconds] [--enumds] "
        "[--daemon <addr>] DEF:vname=file:ds:CF CDEF:vname=rpn-expression XPORT:vname[:legend]";
    const char *start_text = "end-1d";
    const char *end_text = "now";
    std::optional<std::string> daemon;
    bool enumds = false;  // the front end names the value elements
    zyl::series_range range;
    range.max_rows = default_max_rows;
    const zyl::option_spec options[] = {
        zyl::text_option("start", 's', &start_text),
        zyl::text_option("end", 'e', &end_text),
        zyl::count_option<unsigned long>("maxrows", 'm', 1, max_max_rows,
                                         "maxrows must be a whole number from 1 to " +
                                             std::to_string(max_max_rows) + ", not '%s'",
                                         &range.max_rows),
        zyl::duration_option("step", 0, 1, ULONG_MAX,
                             "step must be a whole number of seconds, at least 1, not '%s'",
                             [&range](uint64_t seconds) {
                                 range.step = static_cast<unsigned long>(seconds);
                                 return true;
                             }),
        zyl::flag_option("enumds", 0, &enumds),
        zyl::daemon_option(&daemon)};
    const auto operands = zyl::read_options(argc, argv, options, usage_text);
    if (!operands) return -1;

    zyl::series_set set;
    std::vector<std::string_view> exports;
    for (const char *word : *operands) {
        const std::string_view arg = word;
        bool ok = true;
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test and "CDEF:" does not pass as "DEF:".
        if (arg.rfind("DEF:", 0) == 0) {
            ok = set.add_def(arg.substr(4));
        } else if (arg.rfind("CDEF:", 0) == 0) {
            ok = set.add_cdef(arg.substr(5));
        } else if (arg.rfind("XPORT:", 0) == 0) {
            exports.push_back(arg.substr(6));
        } else {
            zyl_set_error("can't parse argument '%s'", word);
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
    // Borrowed, not copied: daemon has to outlive the compute() call below.
    range.daemon = daemon ? daemon->c_str() : nullptr;
    if (!set.compute(range)) return -1;

    const uint64_t rows = set.rows();
    const size_t n = columns.size();
    // The extra byte keeps the request above zero when there are no rows, so a null result means
    // that memory ran out.
    zyl::c_ptr<zyl_value_t> values(
        static_cast<zyl_value_t *>(zyl::sys.malloc(rows * n * sizeof(zyl_value_t) + 1)));
    zyl::c_ptr<char *> texts(static_cast<char **>(zyl::sys.calloc(n, sizeof(char *))));
    if (!values || !texts) {
        zyl_set_error("%s", zyl::out_of_memory_message);
        return -1;
    }
    for (size_t j = 0; j < n; ++j) {
        // The columns vector dies with this call, so the caller gets copies of its own.
        texts.get()[j] = strdup(columns[j].legend.c_str());
        if (texts.get()[j] == nullptr) {
            // The holder frees the array of pointers but not the strings behind them, so the
            // copies made so far are freed by hand.
            for (size_t i = 0; i < j; ++i) std::free(texts.get()[i]);
            zyl_set_error("%s", zyl::out_of_memory_message);
            return -1;
        }
        const double *src = set.values(columns[j].series);
        // Rows lie one after another: with 3 columns, column 1 of row 2 lands at index 2 * 3 + 1 =
        // 7.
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
    return zyl::guarded(
        -1, [&] { return xport_command(argc, argv, start, end, step, col_count, legends, data); });
}

}  // extern "C"
