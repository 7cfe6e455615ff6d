// The PNG writer (see png.h): signature, IHDR, IDAT chunks as the deflate
// output fills its buffer, IEND, each chunk with its CRC.  Chart rows
// repeat the row above far more often than not, so the "up" filter alone
// with deflate at level 2 keeps images within a third of the best size in
// a fifth of the time of an every-filter search at the default level.
#include "graph/cairo/png.h"

#include <zlib.h>

#include <cstdint>
#include <vector>

#include "graph/cairo/handles.h"

namespace zyl::graph::drawing {

namespace {

constexpr int compression_level = 2;
constexpr size_t idat_size = 32768;  // deflate output per IDAT chunk

void put32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// A deflate stream, ended on every path.
class deflater {
public:
    deflater() = default;
    deflater(const deflater &) = delete;
    deflater &operator=(const deflater &) = delete;
    ~deflater() {
        if (started_) {
            (void)deflateEnd(&z_);  // only frees; its result says whether data was pending
        }
    }
    int start() {
        int rc = deflateInit(&z_, compression_level);
        started_ = rc == Z_OK;
        return rc;
    }
    z_stream &z() { return z_; }

private:
    z_stream z_{};
    bool started_ = false;
};

class png_out {
public:
    png_out(png_write_fn write, void *closure) : write_(write), closure_(closure) {}

    bool bytes(const unsigned char *data, size_t size) { return write_(closure_, data, size) == 0; }

    bool chunk(const char type[4], const unsigned char *data, size_t size) {
        unsigned char head[8];
        put32(head, static_cast<uint32_t>(size));
        for (int i = 0; i < 4; ++i) head[4 + i] = static_cast<unsigned char>(type[i]);
        uLong crc = crc32(0, head + 4, 4);
        if (size > 0) crc = crc32(crc, data, static_cast<uInt>(size));
        unsigned char tail[4];
        put32(tail, static_cast<uint32_t>(crc));
        return bytes(head, sizeof head) && (size == 0 || bytes(data, size)) &&
               bytes(tail, sizeof tail);
    }

private:
    png_write_fn write_;
    void *closure_;
};

bool opaque(const unsigned char *data, int width, int height, int stride) {
    for (int y = 0; y < height; ++y) {
        const auto *row =
            reinterpret_cast<const uint32_t *>(data + static_cast<size_t>(y) * stride);
        for (int x = 0; x < width; ++x) {
            if ((row[x] >> 24) != 0xff) return false;
        }
    }
    return true;
}

// One row as PNG bytes: RGB, or RGBA with the colours unpremultiplied.
void convert_row(const uint32_t *row, int width, bool rgb, unsigned char *out) {
    for (int x = 0; x < width; ++x) {
        uint32_t px = row[x];
        unsigned a = px >> 24, r = (px >> 16) & 0xff, g = (px >> 8) & 0xff, b = px & 0xff;
        if (rgb) {
            *out++ = static_cast<unsigned char>(r);
            *out++ = static_cast<unsigned char>(g);
            *out++ = static_cast<unsigned char>(b);
            continue;
        }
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

bool zlib_failed(int rc) {
    report("cannot write the PNG image: %s",
           rc == Z_MEM_ERROR ? "out of memory" : "the compressor failed");
    return false;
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
    bool rgb = opaque(data, width, height, stride);
    size_t row_bytes = static_cast<size_t>(width) * (rgb ? 3 : 4);

    deflater deflate_stream;
    if (int rc = deflate_stream.start(); rc != Z_OK) {
        zlib_failed(rc);
        return -1;
    }
    z_stream &z = deflate_stream.z();
    std::vector<unsigned char> previous(row_bytes, 0), current(row_bytes), filtered(row_bytes + 1);
    std::vector<unsigned char> idat(idat_size);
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

    // Feeds input (none, to finish) and sends every full output buffer;
    // false when the compressor failed (with the message) or the bytes were
    // refused.
    auto pump = [&](const unsigned char *input, size_t size, int flush) {
        z.next_in = const_cast<Bytef *>(input);
        z.avail_in = static_cast<uInt>(size);
        for (;;) {
            if (z.avail_out == 0) {
                if (!out.chunk("IDAT", idat.data(), idat.size())) return false;
                z.next_out = idat.data();
                z.avail_out = static_cast<uInt>(idat.size());
            }
            int rc = deflate(&z, flush);
            if (rc == Z_STREAM_END) return true;
            if (rc != Z_OK && rc != Z_BUF_ERROR) return zlib_failed(rc);
            if (flush == Z_NO_FLUSH && z.avail_in == 0 && z.avail_out > 0) return true;
            // Room for output and still no progress: the stream is broken.
            if (rc == Z_BUF_ERROR && z.avail_out > 0) return zlib_failed(rc);
        }
    };
    z.next_out = idat.data();
    z.avail_out = static_cast<uInt>(idat.size());
    for (int y = 0; y < height; ++y) {
        const auto *row =
            reinterpret_cast<const uint32_t *>(data + static_cast<size_t>(y) * stride);
        convert_row(row, width, rgb, current.data());
        filtered[0] = 2;  // up: the difference to the row above
        for (size_t i = 0; i < row_bytes; ++i) {
            filtered[i + 1] = static_cast<unsigned char>(current[i] - previous[i]);
        }
        if (!pump(filtered.data(), filtered.size(), Z_NO_FLUSH)) return -1;
        previous.swap(current);
    }
    if (!pump(nullptr, 0, Z_FINISH)) return -1;
    size_t rest = idat.size() - z.avail_out;
    if ((rest > 0 && !out.chunk("IDAT", idat.data(), rest)) || !out.chunk("IEND", nullptr, 0)) {
        return -1;
    }
    return 0;
}

}  // namespace zyl::graph::drawing
