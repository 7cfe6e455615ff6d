// libFuzzer target for the RPN language.  Each input is read twice: as an
// expression text against a fixed set of names (parsed, compacted, expanded,
// rendered, re-parsed and evaluated over attached series at several
// positions), and as the raw bytes of a stored 80-byte compact area
// (expanded, rendered and evaluated).  Besides the sanitizers it checks the
// results the library promises: messages on failure, untouched output, and
// that the stored form renders to a text which stores the same again.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "rpn/rpn.h"
#include "zyl.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};
template <typename T>
struct owned {
    T *p = nullptr;
    owned() = default;
    explicit owned(T *q) : p(q) {}
    owned(const owned &) = delete;
    owned &operator=(const owned &) = delete;
    ~owned() { std::free(p); }
};

// Data-source names with their indexes; "far" has an index that the stored
// form cannot hold.  None looks like a number or a keyword.
struct name {
    const char *text;
    long index;
};
constexpr name names[] = {{"a", 0},    {"b", 1},   {"c", 2},      {"speed", 3},
                          {"in_2", 4}, {"x-y", 5}, {"far", 40000}};
constexpr uint64_t ds_count = 6;  // names with a stored form

void *lookup_key() { return const_cast<name *>(names); }

long lookup(void *key, const char *text) {
    check(key == lookup_key());  // passed through unchanged
    for (const name &n : names)
        if (std::strcmp(n.text, text) == 0) return n.index;
    return -1;
}

const ds_def_t *ds_defs() {
    static ds_def_t defs[ds_count];
    static bool made = false;
    if (!made) {
        for (uint64_t i = 0; i < ds_count; ++i) {
            std::strncpy(defs[i].name, names[i].text, sizeof defs[i].name - 1);
            std::strcpy(defs[i].type, "COMPUTE");
        }
        made = true;
    }
    return defs;
}

// Series buffer: width columns, a column per data source (index modulo
// width); the references start lead rows in, so walking back as far as the
// output position allows stays inside whatever the time pattern.
constexpr int positions = 8;
constexpr int64_t width = 3;
constexpr int64_t lead = positions + 1;
constexpr int64_t rows = lead + positions + 2;
constexpr int64_t step = 300;

double series_value(int64_t row, int64_t col) {
    int64_t k = row * width + col;
    if (k % 7 == 3) return std::nan("");
    if (k == 11) return INFINITY;
    if (k == 25) return -INFINITY;
    return static_cast<double>(k) * 1.5 - 20.0;
}

void attach(rpn_node_t *nodes, double *buf) {
    for (rpn_node_t *n = nodes; n->op != OP_END; ++n) {
        if (n->op != OP_VARIABLE && n->op != OP_PREV_NAMED) continue;
        int64_t col = (n->ds_index % width + width) % width;
        n->series = buf + lead * width + col;
        n->series_width = width;
        n->series_step = step;
    }
}

// Evaluates nodes at consecutive positions, times t0 + i * dt, as the series
// machinery of export and graph does, on one stack kept across positions.
void evaluate(rpn_node_t *nodes, int64_t t0, int64_t dt) {
    double buf[rows * width];
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t c = 0; c < width; ++c) buf[r * width + c] = series_value(r, c);
    attach(nodes, buf);

    const double sentinel = -12345.678;
    double out[positions];
    for (double &v : out) v = sentinel;
    rpn_stack_t stack;
    rpnstack_init(&stack);
    for (int i = 0; i < positions; ++i) {
        zyl_clear_error();
        int rc = rpn_calc(nodes, &stack, t0 + i * dt, out, i);
        check(rc == 0 || rc == -1);
        if (rc == 0) {
            check(!zyl_test_error());
        } else {
            // A failure has its message and leaves the output element alone.
            check(zyl_test_error() && zyl_get_error()[0] != '\0');
            check(std::memcmp(&out[i], &sentinel, sizeof sentinel) == 0);
            break;
        }
    }
    rpnstack_free(&stack);
    zyl_clear_error();
}

// Expands, renders and evaluates a stored area.
void stored_area(const rpn_compact_t *area) {
    zyl_clear_error();
    owned<rpn_node_t> nodes(rpn_expand(area));
    check(nodes.p != nullptr);
    size_t n = 0;
    while (nodes.p[n].op != OP_END) ++n;
    check(n <= ZYL_RPN_MAX_COMPACT);  // a damaged area stops at its end

    char *text = nullptr;
    rpn_compact2str_n(area, ds_defs(), ds_count, &text);
    owned<char> text_owner(text);
    check(text != nullptr);
    check(std::strlen(text) < 20 * 64);

    evaluate(nodes.p, 1700000100, step);  // a step per position
    zyl_clear_error();
}

void expression(const std::string &expr) {
    owned<rpn_node_t> nodes(rpn_parse(lookup_key(), expr.c_str(), lookup));
    if (nodes.p == nullptr) return;
    size_t n = 0;
    while (nodes.p[n].op != OP_END) ++n;
    check(n > 0);

    zyl_clear_error();
    rpn_compact_t *entries = nullptr;
    short count = 0;
    if (rpn_compact(nodes.p, &entries, &count) == 0) {
        owned<rpn_compact_t> entries_owner(entries);
        check(entries != nullptr && count == static_cast<short>(n + 1) &&
              count <= ZYL_RPN_MAX_COMPACT && entries[count - 1].op == OP_END);
        rpn_compact_t area[ZYL_RPN_MAX_COMPACT] = {};
        std::memcpy(area, entries, static_cast<size_t>(count) * sizeof *entries);

        owned<rpn_node_t> expanded(rpn_expand(area));
        check(expanded.p != nullptr);
        for (size_t i = 0; i <= n; ++i) {
            check(expanded.p[i].op == nodes.p[i].op);
            if (nodes.p[i].op == OP_NUMBER)
                check(expanded.p[i].constant == std::floor(nodes.p[i].constant));
            if (nodes.p[i].op == OP_VARIABLE || nodes.p[i].op == OP_PREV_NAMED)
                check(expanded.p[i].ds_index == nodes.p[i].ds_index);
        }

        char *text = nullptr;
        rpn_compact2str_n(area, ds_defs(), ds_count, &text);
        owned<char> text_owner(text);
        check(text != nullptr);
        // The rendered text stores the same entries again.  A number last
        // (the text ended with a comma) renders without one, and a final
        // number without a comma reads as a name, so that case is left out.
        if (nodes.p[n - 1].op != OP_NUMBER) {
            owned<rpn_node_t> again(rpn_parse(lookup_key(), text, lookup));
            check(again.p != nullptr);
            rpn_compact_t *entries2 = nullptr;
            short count2 = 0;
            check(rpn_compact(again.p, &entries2, &count2) == 0);
            owned<rpn_compact_t> entries2_owner(entries2);
            check(count2 == count &&
                  std::memcmp(entries, entries2, static_cast<size_t>(count) * sizeof *entries) ==
                      0);
        }
        evaluate(expanded.p, 1700000100, step);
    } else {
        check(zyl_test_error());
    }
    zyl_clear_error();

    // Finer output than the series (a row every third position), and one
    // position per step.
    evaluate(nodes.p, 1700000100, 100);
    evaluate(nodes.p, 1700000100, step);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // A zone with summer time for LTIME; a POSIX rule needs no tzdata.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The text as a C string: an embedded NUL ends it.
    expression(std::string(reinterpret_cast<const char *>(data), size));

    // The first 80 bytes as a stored area, zero-filled when shorter; the
    // area need not hold an end marker.
    rpn_compact_t area[ZYL_RPN_MAX_COMPACT];
    std::memset(area, 0, sizeof area);
    std::memcpy(area, data, size < sizeof area ? size : sizeof area);
    stored_area(area);
    return 0;
}
