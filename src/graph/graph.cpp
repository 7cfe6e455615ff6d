// The graph operations: zyl_graph draws a chart into a file, a stream or
// standard output and hands back its printed lines and size; zyl_graph_v
// returns the same facts as an info list.  Parse, evaluate, load the
// drawing module, lay out, render.  An image file appears only complete: it
// is written under a temporary name beside the target and renamed into
// place, so no failure leaves a partial file; a device, FIFO or socket
// named as the image receives it directly.
//
// zyl_graph_v's list, in this order: image_info (string, with --imginfo),
// graph_left, graph_top, graph_width, graph_height (the plot area),
// image_width, image_height, graph_start, graph_end (counts; pixels with
// the zoom applied, seconds), value_min, value_max (the y range), print[i]
// (string per PRINT), then per legend entry legend[i] (its text, escape
// removed) and coords[i] ("x0,y0,x1,y1", the pixels its colour box and
// text cover), and with the file name "-" the image as the blob "image".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/info_list.h"
#include "core/named_file.h"
#include "core/sys.h"
#include "graph/layout.h"
#include "graph/model.h"
#include "graph/module.h"
#include "graph/print.h"
#include "zyl.h"

namespace zyl::graph {
namespace {

int append_bytes(void *closure, const unsigned char *data, size_t size) {
    static_cast<std::string *>(closure)->append(reinterpret_cast<const char *>(data), size);
    return 0;
}

// The database files the DEFs read, from the words after "DEF:" (a colon
// in a file name is written "\:").
std::vector<std::string> def_files(int argc, char **argv) {
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.rfind("DEF:", 0) != 0) continue;
        const size_t eq = arg.find('=');
        if (eq == std::string_view::npos) continue;
        std::string file;
        for (size_t k = eq + 1; k < arg.size() && arg[k] != ':'; ++k) {
            if (arg[k] == '\\' && k + 1 < arg.size() && arg[k + 1] == ':') ++k;
            file += arg[k];
        }
        files.push_back(std::move(file));
    }
    return files;
}

// --lazy: the image exists and was written in a later second than the last
// update of every DEF file.  Comparing whole seconds the other way round
// would keep an image written in the same second as a later update.
// false with the message set when a file's last update cannot be read.
bool image_is_fresh(const std::string &image, int argc, char **argv, bool *fresh) {
    *fresh = false;
    struct stat st {};
    if (stat(image.c_str(), &st) != 0) return true;  // no image: draw it
    // A device or FIFO keeps no image to compare: always drawn, never read.
    if (!S_ISREG(st.st_mode)) return true;
    for (const std::string &file : def_files(argc, argv)) {
        const time_t last = zyl_last_r(file.c_str());
        if (last == -1) return false;
        if (st.st_mtim.tv_sec <= last) return true;
    }
    *fresh = true;
    return true;
}

// The width and height a PNG file's header gives; false when the file is
// no PNG or cannot be read.
bool png_size(const std::string &path, long *width, long *height) {
    // Without waiting: the file was a regular one when looked at, but a
    // FIFO put in its place must not block the open.
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    unsigned char head[24];
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::pread(fd.get(), head, sizeof head, 0) != static_cast<ssize_t>(sizeof head))
        return false;
    static constexpr unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (std::memcmp(head, signature, 8) != 0 || std::memcmp(head + 12, "IHDR", 4) != 0)
        return false;
    const auto be32 = [&](int at) {
        return static_cast<long>((static_cast<unsigned long>(head[at]) << 24) |
                                 (head[at + 1] << 16) | (head[at + 2] << 8) | head[at + 3]);
    };
    *width = be32(16);
    *height = be32(20);
    return true;
}

bool write_stream(FILE *stream, const std::string &bytes) {
    const char *what = stream == stdout ? "standard output" : "the output stream";
    if (std::fwrite(bytes.data(), 1, bytes.size(), stream) != bytes.size() ||
        std::fflush(stream) != 0) {
        zyl_set_error("writing the image to %s: %s", what, zyl_strerror(errno));
        return false;
    }
    return true;
}

// A regular file is replaced whole; a device, FIFO or socket (or
// /dev/stdout) receives the bytes directly (core/named_file.h).
bool write_file(const std::string &path, const std::string &bytes) {
    output_target out;
    if (!out.open(path.c_str(), output_kind::document)) return false;
    if (!write_all(out.fd(), bytes.data(), bytes.size())) {
        zyl_set_error("writing '%s': %s", path.c_str(), zyl_strerror(errno));
        return false;
    }
    // Not synced: readers still never see a partial image, and what a crash
    // of the machine may spoil is drawn again from the data; the sync cost
    // more than drawing the chart.
    return out.commit(false, false);
}

// What one graph call produced.
struct drawn_graph {
    graph_spec spec;
    chart layout;
    std::string image;         // the rendered bytes when kept in memory
    std::string imginfo_line;  // --imginfo filled in, when given
};

// Where an image named "-" goes: to stream (standard output when NULL),
// or kept in g->image for the caller.
enum class stream_image { write, keep };

bool draw_graph(int argc, char **argv, stream_image dash, FILE *stream, drawn_graph *g) {
    if (!parse_graph(argc, argv, &g->spec)) return false;
    if (!evaluate_graph(&g->spec)) return false;
    const options &opt = g->spec.opt;
    const bool to_stream = opt.file == "-";
    bool fresh = false;
    if (!to_stream && opt.lazy && !image_is_fresh(opt.file, argc, argv, &fresh)) return false;
    const zyl_graph_backend_t *backend = graph_backend();
    if (backend == nullptr) return false;
    // A fresh image is laid out all the same: its size is the layout's.
    if (!lay_out(g->spec, *backend, &g->layout)) return false;
    if (opt.imginfo_given) {
        g->imginfo_line =
            format_imginfo(opt.imginfo, opt.file, static_cast<unsigned long>(g->layout.image_width),
                           static_cast<unsigned long>(g->layout.image_height));
    }
    // A kept PNG must be the chart asked for: one of another size (the
    // width changed, say) is drawn again.
    if (fresh && opt.format == ZYL_IMAGE_PNG) {
        long width = 0, height = 0;
        fresh = png_size(opt.file, &width, &height) && width == g->layout.image_width &&
                height == g->layout.image_height;
    }
    if (fresh) return true;
    if (backend->render(&g->layout.scene(), append_bytes, &g->image) != 0) return false;
    if (!to_stream) return write_file(opt.file, g->image);
    if (dash == stream_image::keep) return true;
    return write_stream(stream != nullptr ? stream : stdout, g->image);
}

// A malloc'ed NULL-terminated copy of lines; NULL with the message.
char **string_list(const std::vector<const std::string *> &lines) {
    c_ptr<char *> list(static_cast<char **>(std::calloc(lines.size() + 1, sizeof(char *))));
    if (!list) {
        zyl_set_error("%s", out_of_memory_message);
        return nullptr;
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        list.get()[i] = strdup(lines[i]->c_str());
        if (list.get()[i] == nullptr) {
            for (size_t k = 0; k < i; ++k) std::free(list.get()[k]);
            zyl_set_error("%s", out_of_memory_message);
            return nullptr;
        }
    }
    return list.release();
}

int graph_command(int argc, char **argv, char ***prdata, int *xsize, int *ysize, FILE *stream,
                  double *ymin, double *ymax) {
    auto g = std::make_unique<drawn_graph>();
    if (!draw_graph(argc, argv, stream_image::write, stream, g.get())) return -1;
    if (prdata != nullptr) {
        std::vector<const std::string *> lines;
        if (g->spec.opt.imginfo_given) lines.push_back(&g->imginfo_line);
        for (const std::string &l : g->spec.print_lines) lines.push_back(&l);
        *prdata = nullptr;
        if (!lines.empty()) {
            *prdata = string_list(lines);
            if (*prdata == nullptr) return -1;
        }
    }
    if (xsize != nullptr) *xsize = g->layout.image_width;
    if (ysize != nullptr) *ysize = g->layout.image_height;
    if (ymin != nullptr) *ymin = g->layout.y.min;
    if (ymax != nullptr) *ymax = g->layout.y.max;
    return 0;
}

zyl_info_t *graph_v_command(int argc, char **argv) {
    auto g = std::make_unique<drawn_graph>();
    if (!draw_graph(argc, argv, stream_image::keep, nullptr, g.get())) return nullptr;
    const chart &c = g->layout;
    const options &opt = g->spec.opt;
    info_list list;
    if (opt.imginfo_given) list.string(sprintf_alloc("image_info"), g->imginfo_line);
    list.count(sprintf_alloc("graph_left"), static_cast<uint64_t>(c.graph_left));
    list.count(sprintf_alloc("graph_top"), static_cast<uint64_t>(c.graph_top));
    list.count(sprintf_alloc("graph_width"), static_cast<uint64_t>(c.graph_width));
    list.count(sprintf_alloc("graph_height"), static_cast<uint64_t>(c.graph_height));
    list.count(sprintf_alloc("image_width"), static_cast<uint64_t>(c.image_width));
    list.count(sprintf_alloc("image_height"), static_cast<uint64_t>(c.image_height));
    list.count(sprintf_alloc("graph_start"), static_cast<uint64_t>(opt.start));
    list.count(sprintf_alloc("graph_end"), static_cast<uint64_t>(opt.end));
    list.value(sprintf_alloc("value_min"), c.y.min);
    list.value(sprintf_alloc("value_max"), c.y.max);
    for (size_t i = 0; i < g->spec.print_lines.size(); ++i) {
        list.string(sprintf_alloc("print[%zu]", i), g->spec.print_lines[i]);
    }
    for (size_t i = 0; i < c.legends.size(); ++i) {
        const placed_legend &l = c.legends[i];
        list.string(sprintf_alloc("legend[%zu]", i), l.text);
        list.string(sprintf_alloc("coords[%zu]", i),
                    std::to_string(l.x0) + "," + std::to_string(l.y0) + "," + std::to_string(l.x1) +
                        "," + std::to_string(l.y1));
    }
    if (opt.file == "-") list.blob(sprintf_alloc("image"), g->image);
    return list.release();
}

}  // namespace
}  // namespace zyl::graph

extern "C" {

ZYL_API int zyl_graph(int argc, char **argv, char ***prdata, int *xsize, int *ysize, FILE *stream,
                      double *ymin, double *ymax) {
    return zyl::guarded(-1, [&] {
        return zyl::graph::graph_command(argc, argv, prdata, xsize, ysize, stream, ymin, ymax);
    });
}

ZYL_API zyl_info_t *zyl_graph_v(int argc, char **argv) {
    return zyl::guarded<zyl_info_t *>(nullptr,
                                      [&] { return zyl::graph::graph_v_command(argc, argv); });
}

}  // extern "C"
