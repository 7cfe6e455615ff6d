// The PNG writer (see png.h): signature, IHDR, IDAT chunks of the
// compressed image, IEND, each chunk with its CRC.  Rows are stored
// unfiltered: the compressor's matches with the row above and the pixel to
// the left do what the filters would, and find what a filter hides (a
// colour run along a row that differs from the row above).
#include "graph/cairo/png.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "graph/cairo/deflate.h"
#include "graph/cairo/handles.h"

namespace zyl::graph::drawing {

namespace {

constexpr size_t idat_size = 65536;     // compressed bytes per IDAT chunk
constexpr size_t max_kept = 16u << 20;  // buffers a thread keeps between images

void put32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

class png_out {
public:
    png_out(png_write_fn write, void *closure) : write_(write), closure_(closure) {}

    bool bytes(const unsigned char *data, size_t size) { return write_(closure_, data, size) == 0; }

    bool chunk(const char type[4], const unsigned char *data, size_t size) {
        unsigned char head[8];
        put32(head, static_cast<uint32_t>(size));
        for (int i = 0; i < 4; ++i) head[4 + i] = static_cast<unsigned char>(type[i]);
        uint32_t crc = libdeflate_crc32(0, head + 4, 4);
        if (size > 0) crc = libdeflate_crc32(crc, data, size);
        unsigned char tail[4];
        put32(tail, static_cast<uint32_t>(crc));
        return bytes(head, sizeof head) && (size == 0 || bytes(data, size)) &&
               bytes(tail, sizeof tail);
    }

private:
    png_write_fn write_;
    void *closure_;
};

// One row as RGB bytes; false (at the first pixel that is not opaque)
// when it cannot be.
bool rgb_row(const uint32_t *row, int width, unsigned char *out) {
    for (int x = 0; x < width; ++x) {
        const uint32_t px = row[x];
        if ((px >> 24) != 0xff) return false;
        out[0] = static_cast<unsigned char>(px >> 16);
        out[1] = static_cast<unsigned char>(px >> 8);
        out[2] = static_cast<unsigned char>(px);
        out += 3;
    }
    return true;
}

// One row as RGBA bytes, the colours unpremultiplied.
void rgba_row(const uint32_t *row, int width, unsigned char *out) {
    for (int x = 0; x < width; ++x) {
        const uint32_t px = row[x];
        unsigned a = px >> 24, r = (px >> 16) & 0xff, g = (px >> 8) & 0xff, b = px & 0xff;
        if (a != 0 && a != 0xff) {
            r = (r * 255 + a / 2) / a;
            g = (g * 255 + a / 2) / a;
            b = (b * 255 + a / 2) / a;
        }
        *out++ = static_cast<unsigned char>(r);
        *out++ = static_cast<unsigned char>(g);
        *out++ = static_cast<unsigned char>(b);
        *out++ = static_cast<unsigned char>(a);
    }
}

}  // namespace

int write_png(cairo_surface_t *surface, png_write_fn write, void *closure) {
    const unsigned char *data = cairo_image_surface_get_data(surface);
    int width = cairo_image_surface_get_width(surface);
    int height = cairo_image_surface_get_height(surface);
    int stride = cairo_image_surface_get_stride(surface);
    if (data == nullptr || cairo_image_surface_get_format(surface) != CAIRO_FORMAT_ARGB32) {
        report("cannot write the PNG image: the drawing is not an ARGB32 image");
        return -1;
    }
    bool rgb = true;  // until a pixel is not opaque

    // The rows as PNG stores them, each after its filter byte (0: none).
    // The buffers stay with the thread: a megabyte fresh from the kernel
    // for every chart cost more than compressing it.
    struct buffers {
        std::vector<unsigned char> image, compressed;
        std::vector<deflate_token> tokens;
    };
    thread_local buffers kept;
    std::vector<unsigned char> &image = kept.image, &compressed = kept.compressed;
    size_t line = 0;
    // Whatever happens below, a huge image's buffers are not kept.
    struct trim {
        buffers &b;
        ~trim() {
            if (b.image.capacity() > max_kept) b = buffers{};
        }
    } trimmed{kept};
    compressed.clear();
    try {
        // Every row through convert (false: stop), each after its filter byte.
        auto rows = [&](size_t pixel_bytes, auto convert) {
            line = static_cast<size_t>(width) * pixel_bytes + 1;
            image.resize(line * static_cast<size_t>(height));
            for (int y = 0; y < height; ++y) {
                const auto *row =
                    reinterpret_cast<const uint32_t *>(data + static_cast<size_t>(y) * stride);
                unsigned char *out = image.data() + static_cast<size_t>(y) * line;
                out[0] = 0;
                if (!convert(row, out + 1)) return false;
            }
            return true;
        };
        // A pixel that is not opaque: the image is RGBA, from the top.
        rgb = rows(
            3, [&](const uint32_t *row, unsigned char *out) { return rgb_row(row, width, out); });
        if (!rgb) {
            rows(4, [&](const uint32_t *row, unsigned char *out) {
                rgba_row(row, width, out);
                return true;
            });
        }
        deflate_image(image.data(), image.size(), line, rgb ? 3 : 4, compressed, kept.tokens);
    } catch (const std::bad_alloc &) {
        report("cannot write the PNG image: out of memory");
        return -1;
    }

    png_out out(write, closure);
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    unsigned char ihdr[13];
    put32(ihdr, static_cast<uint32_t>(width));
    put32(ihdr + 4, static_cast<uint32_t>(height));
    ihdr[8] = 8;                         // bits per sample
    ihdr[9] = rgb ? 2 : 6;               // RGB or RGBA
    ihdr[10] = ihdr[11] = ihdr[12] = 0;  // deflate, adaptive filtering, no interlace
    if (!out.bytes(signature, sizeof signature) || !out.chunk("IHDR", ihdr, sizeof ihdr)) {
        return -1;
    }
    for (size_t at = 0; at < compressed.size(); at += idat_size) {
        const size_t n = std::min(idat_size, compressed.size() - at);
        if (!out.chunk("IDAT", compressed.data() + at, n)) return -1;
    }
    if (!out.chunk("IEND", nullptr, 0)) return -1;
    return 0;
}

}  // namespace zyl::graph::drawing
