// The drawing module as the graph operations use it: loaded through
// graph_backend(), scenes rendered into every format, PNGs decoded with
// cairo and checked pixel by pixel, text measured the way it is drawn; the
// refusals of the module and of the loader; and the programs that never
// draw, which must map none of the drawing libraries.
#include "graph/module.h"

#include <cairo.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_util.h"
#include "zyl.h"

namespace {

using zyl::test::run;

// Components run from 0 to 1 in the order red, green, blue, alpha. These are the values given to
// primitives; the _px constants below are the same colours as decoded pixels.
constexpr zyl_rgba_t white = {1, 1, 1, 1};
constexpr zyl_rgba_t black = {0, 0, 0, 1};
constexpr zyl_rgba_t red = {1, 0, 0, 1};
constexpr zyl_rgba_t blue = {0, 0, 1, 1};
// Exact comparison with these works because all four are opaque: with alpha 0xff a premultiplied
// pixel equals the plain colour.
constexpr uint32_t white_px = 0xffffffff, black_px = 0xff000000, red_px = 0xffff0000,
                   blue_px = 0xff0000ff;
// A pair of these in a point list stands for a gap: the line stops before it and starts again
// after it.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Scenes and measurements point to this style without copying it, so it has static storage. Tests
// that need a variant copy it and change the copy.
const zyl_text_style_t sans12 = {"DejaVu Sans", 12, 0, 40};

// The result is dereferenced without a check throughout the tests. ModuleTest::SetUp asserts that
// it is not null before any test body runs.
const zyl_graph_backend_t *backend() { return zyl::graph::graph_backend(); }

// A scene in scene units on a white background; the image is zoom times
// its size.  Keeps the arrays and texts its primitives point to.
class scene {
public:
    // Only the image size is multiplied by zoom here; primitives keep scene units, so a 60x40
    // scene at zoom 2 asks for 120x80 pixels while its background stays 60x40. The background
    // takes index 0 of the primitives, so the first one a test adds is number 1 in error messages.
    // Without it, undrawn pixels stay transparent.
    scene(double width, double height, double zoom = 1, bool background = true) {
        s_.width = static_cast<int>(std::lround(width * zoom));
        s_.height = static_cast<int>(std::lround(height * zoom));
        s_.zoom = zoom;
        s_.format = ZYL_IMAGE_PNG;
        if (background) rect(0, 0, width, height, white);
    }
    // Gives write access to the scene's settings, which is how tests choose another format or put
    // in invalid values. The values set by the constructor hold until then.
    zyl_scene_t &options() { return s_; }
    scene &rect(double x, double y, double w, double h, zyl_rgba_t color) {
        zyl_prim_t p = prim(ZYL_PRIM_RECT, color);
        p.x = x, p.y = y, p.w = w, p.h = h;
        prims_.push_back(p);
        return *this;
    }
    // Points are x, y pairs in one flat list. Without dashes the dash fields keep the null and
    // zero they got from prim(), which draws a solid line.
    scene &line(std::vector<double> points, double width, zyl_rgba_t color,
                std::vector<double> dashes = {}, double dash_offset = 0) {
        zyl_prim_t p = with_points(ZYL_PRIM_LINE, color, std::move(points));
        p.line_width = width;
        if (!dashes.empty()) {
            // The array is moved into arrays_ first and the primitive points at it there; the
            // parameter itself is gone when the call returns. The count on the next line is read
            // from the stored array, since the parameter is empty after the move.
            p.dashes = arrays_.emplace_back(std::move(dashes)).data();
            p.dash_count = arrays_.back().size();
            p.dash_offset = dash_offset;
        }
        prims_.push_back(p);
        return *this;
    }
    scene &polygon(std::vector<double> points, zyl_rgba_t color) {
        prims_.push_back(with_points(ZYL_PRIM_POLYGON, color, std::move(points)));
        return *this;
    }
    // The text is kept in texts_, so a temporary string may be passed. The style is kept as a bare
    // pointer and must outlive the scene.
    scene &text(double x, double y, std::string text, int anchor = ZYL_ANCHOR_LEFT_TOP,
                double angle = 0, const zyl_text_style_t *style = &sans12) {
        zyl_prim_t p = prim(ZYL_PRIM_TEXT, black);
        p.x = x, p.y = y;
        p.text = texts_.emplace_back(std::move(text)).c_str();
        p.style = style;
        p.anchor = anchor;
        p.angle = angle;
        prims_.push_back(p);
        return *this;
    }
    // A clip of zero width and height ends the innermost one still in force, so calls nest like
    // brackets: clip(10, 10, 30, 30) opens and clip(0, 0, 0, 0) closes.
    scene &clip(double x, double y, double w, double h) {
        zyl_prim_t p = prim(ZYL_PRIM_CLIP, black);
        p.x = x, p.y = y, p.w = w, p.h = h;
        prims_.push_back(p);
        return *this;
    }
    // Adds a primitive as it stands, for kinds that the other methods cannot produce. Whatever it
    // points to must outlive the scene.
    scene &raw(const zyl_prim_t &p) {
        prims_.push_back(p);
        return *this;
    }
    // The pointer and count are set here and not while adding, because prims_ may move its storage
    // whenever it grows. Call this again after adding a primitive; an earlier result would hold a
    // stale pointer.
    const zyl_scene_t &get() {
        s_.prims = prims_.data();
        s_.prim_count = prims_.size();
        return s_;
    }

private:
    // Value initialisation zeroes each field that the caller does not set, so unused pointers are
    // null and unused counts are 0.
    static zyl_prim_t prim(int kind, zyl_rgba_t color) {
        zyl_prim_t p{};
        p.kind = kind;
        p.color = color;
        return p;
    }
    zyl_prim_t with_points(int kind, zyl_rgba_t color, std::vector<double> points) {
        zyl_prim_t p = prim(kind, color);
        // Counts pairs, and must be read before the move below empties the vector. The ten numbers
        // of a line with one nan pair, for instance, make five points.
        p.point_count = points.size() / 2;
        p.points = arrays_.emplace_back(std::move(points)).data();
        return p;
    }

    zyl_scene_t s_{};
    std::vector<zyl_prim_t> prims_;
    // Deques, because adding at the end leaves existing elements where they are, while a growing
    // vector would move short strings and leave their c_str() pointers dangling. Moving a scene
    // keeps the elements too, so sample_scene can return one; a copied scene would still point
    // into the arrays of the original.
    std::deque<std::vector<double>> arrays_;
    std::deque<std::string> texts_;
};

// Output arrives in pieces of any size, so each one is appended. Returning 0 asks for more, while
// other writers in these tests return -1 to stop. The closure must be a std::string.
int collect(void *closure, const unsigned char *data, size_t size) {
    static_cast<std::string *>(closure)->append(reinterpret_cast<const char *>(data), size);
    return 0;
}

// Renders through the module; the bytes ("" with a test failure).
std::string render(scene &s) {
    // Clears what an earlier call left, so that the message shown on failure belongs to this
    // render.
    zyl_clear_error();
    std::string out;
    int rc = backend()->render(&s.get(), collect, &out);
    EXPECT_EQ(rc, 0) << zyl_get_error();
    // Part of the output may have been collected before a failure; it is dropped so that callers
    // never decode a truncated image.
    return rc == 0 ? out : std::string();
}

// A decoded PNG: 0xAARRGGBB pixels (premultiplied; opaque ones are plain).
struct image {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
    // Pixels are stored row by row from the top. There is no bounds check, so tests compare the
    // size or look at ink() first where the image could be empty.
    uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
    // The box of the pixels other than background: x0, y0, x1, y1 (x1, y1
    // one past); all -1 when there are none.
    std::vector<int> ink(uint32_t background = white_px) const {
        // The lower bounds start past the last pixel and the upper ones at -1, so the first inked
        // pixel sets all four. If x1 is still -1 after the scan, there was no such pixel. A single
        // pixel at (3, 4) gives 3, 4, 4, 5.
        int x0 = width, y0 = height, x1 = -1, y1 = -1;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                if (at(x, y) != background) {
                    x0 = std::min(x0, x), y0 = std::min(y0, y);
                    x1 = std::max(x1, x + 1), y1 = std::max(y1, y + 1);
                }
            }
        }
        if (x1 < 0) return {-1, -1, -1, -1};
        return {x0, y0, x1, y1};
    }
    // Whether some pixel is neither of the two colours (an antialiased edge).
    bool has_blend(uint32_t a, uint32_t b) const {
        return std::any_of(pixels.begin(), pixels.end(),
                           [&](uint32_t p) { return p != a && p != b; });
    }
};

// Holds a reference, so the string must outlive the reader. The position at moves forward with
// each read and never passes the end.
struct png_reader {
    const std::string &bytes;
    size_t at = 0;
};

cairo_status_t read_png(void *closure, unsigned char *data, unsigned int length) {
    auto *r = static_cast<png_reader *>(closure);
    // cairo wants exactly length bytes or an error. Subtracting the position from the size cannot
    // wrap, because at is at most the size.
    if (r->bytes.size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(data, r->bytes.data() + r->at, length);
    r->at += length;
    return CAIRO_STATUS_SUCCESS;
}

// On a decoding failure the test is marked failed and an image of size 0x0 comes back. Its ink()
// is all -1, but at() must not be called on it.
image decode_png(const std::string &bytes) {
    image img;
    png_reader reader{bytes};
    cairo_surface_t *surface = cairo_image_surface_create_from_png_stream(read_png, &reader);
    // cairo returns a surface in an error state and not a null pointer, so the status is what
    // tells failure. Such a surface is destroyed like any other.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        ADD_FAILURE() << "PNG does not decode: "
                      << cairo_status_to_string(cairo_surface_status(surface));
        cairo_surface_destroy(surface);
        return img;
    }
    // cairo requires a flush before its pixel memory is read directly, so that pending drawing has
    // reached it.
    cairo_surface_flush(surface);
    img.width = cairo_image_surface_get_width(surface);
    img.height = cairo_image_surface_get_height(surface);
    // In the RGB24 format the top byte of each pixel is undefined. It is set to 0xff below so that
    // opaque pixels compare equal to the _px constants.
    bool opaque = cairo_image_surface_get_format(surface) == CAIRO_FORMAT_RGB24;
    const unsigned char *data = cairo_image_surface_get_data(surface);
    // Rows may be padded, so the next row starts stride bytes further on and not width * 4.
    int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < img.height; ++y) {
        const auto *row =
            reinterpret_cast<const uint32_t *>(data + static_cast<size_t>(y) * stride);
        for (int x = 0; x < img.width; ++x) {
            img.pixels.push_back(opaque ? (row[x] | 0xff000000) : row[x]);
        }
    }
    cairo_surface_destroy(surface);
    return img;
}

image render_png(scene &s) { return decode_png(render(s)); }

class ModuleTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so a module that does not load gives
    // one clear message and no crash on a null backend.
    void SetUp() override {
        zyl_clear_error();
        ASSERT_NE(backend(), nullptr) << zyl_get_error();
    }
};

// Every format: the image's own signature, PNG at the scene's size.
struct format_case {
    const char *name;
    int format;
    // Several beginnings are allowed because an SVG may open with an XML declaration or directly
    // with its root element.
    std::vector<std::string> starts;  // the output begins with one of these
    const char *contains;             // and holds this
};

// GoogleTest finds this by overload and prints the case's name where it would otherwise dump the
// bytes of the struct. The other PrintTo functions do the same for their tables.
void PrintTo(const format_case &c, std::ostream *os) { *os << c.name; }

class ModuleFormats : public ModuleTest, public ::testing::WithParamInterface<format_case> {};

// Holds a rectangle, a dashed line, a polygon and a text, so that every format has to handle each
// of these kinds.
scene sample_scene(int format) {
    scene s(120, 80);
    s.options().format = format;
    s.rect(10, 10, 30, 20, red)
        .line({5, 50, 115, 50}, 1, black, {4, 2})
        .polygon({60, 10, 100, 10, 80, 40}, blue)
        .text(60, 60, "Temperature", ZYL_ANCHOR_CENTER_MIDDLE);
    return s;
}

TEST_P(ModuleFormats, RendersItsSignature) {
    const format_case &c = GetParam();
    scene s = sample_scene(c.format);
    std::string bytes = render(s);
    ASSERT_FALSE(bytes.empty());
    // rfind with position 0 can only match at the very start, which makes it a prefix test that
    // does not search the rest of the output.
    bool starts = std::any_of(c.starts.begin(), c.starts.end(),
                              [&](const std::string &p) { return bytes.rfind(p, 0) == 0; });
    EXPECT_TRUE(starts) << bytes.substr(0, 40);
    EXPECT_NE(bytes.find(c.contains), std::string::npos) << c.contains;
    if (c.format == ZYL_IMAGE_PNG) {
        image img = decode_png(bytes);
        EXPECT_EQ(img.width, 120);
        EXPECT_EQ(img.height, 80);
        // The red rectangle covers 10 to 39 across and 10 to 29 down, so (20, 20) lies well inside
        // and is untouched by antialiasing.
        EXPECT_EQ(img.at(20, 20), red_px);
    }
}

// Refuses at the first call and counts the calls. The refusal tests pass it to show that the scene
// was rejected before any output: the count must stay 0.
int refuse(void *closure, const unsigned char *, size_t) {
    ++*static_cast<int *>(closure);
    zyl_set_error("the disk is full");
    return -1;
}

// Takes the first writes, then refuses one and counts what follows.
struct refuse_later {
    int accept;
    int calls = 0;
};

int refuse_after(void *closure, const unsigned char *, size_t) {
    auto *r = static_cast<refuse_later *>(closure);
    // The count goes up before the comparison. With accept 2, calls 1 and 2 succeed and call 3 is
    // refused, so a writer left alone afterwards ends at accept + 1 calls.
    if (++r->calls <= r->accept) return 0;
    zyl_set_error("the disk is full");
    return -1;
}

TEST_P(ModuleFormats, WriterRefusalFailsWithItsMessage) {
    // 0 refuses the first write, 2 refuses after some output has already been taken. Both must
    // report the writer's own message and not a general one from the drawing library.
    for (int accept : {0, 2}) {
        scene s = sample_scene(GetParam().format);
        refuse_later r{accept};
        zyl_clear_error();
        EXPECT_EQ(backend()->render(&s.get(), refuse_after, &r), -1) << accept;
        EXPECT_STREQ(zyl_get_error(), "the disk is full");
        EXPECT_EQ(r.calls, accept + 1) << "no write after the first refusal";
    }
}

int throw_bad_alloc(void *, const unsigned char *, size_t) { throw std::bad_alloc(); }

// A write function that throws must not unwind through the drawing library.
TEST_P(ModuleFormats, ThrowingWriterFailsWithoutUnwinding) {
    scene s = sample_scene(GetParam().format);
    zyl_clear_error();
    // The writer ignores its closure, so null will do. The exception has to be turned into an
    // ordinary failure with the library's out of memory message.
    EXPECT_EQ(backend()->render(&s.get(), throw_bad_alloc, nullptr), -1);
    EXPECT_STREQ(zyl_get_error(), "out of memory");
}

// The sizes in the SVG text are those of sample_scene, 120 by 80, so the two must be changed
// together. The text to find in PNG and PDF output is their end marker, which shows that the
// output was finished.
INSTANTIATE_TEST_SUITE_P(
    All, ModuleFormats,
    ::testing::Values(
        format_case{"PNG", ZYL_IMAGE_PNG, {"\x89PNG\r\n"}, "IEND"},
        format_case{"SVG", ZYL_IMAGE_SVG, {"<?xml", "<svg"}, "width=\"120px\" height=\"80px\""},
        format_case{"EPS", ZYL_IMAGE_EPS, {"%!PS-Adobe"}, "EPSF"},
        format_case{"PDF", ZYL_IMAGE_PDF, {"%PDF"}, "%%EOF"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ModuleTest, PngKeepsTransparencyAndLargeImages) {
    scene clear(40, 20, 1, false);
    // Covers the left half of the image in half-transparent red, leaving the right half untouched.
    clear.rect(0, 0, 20, 20, {1, 0, 0, 0.5});
    image img = render_png(clear);
    EXPECT_EQ(img.at(30, 10), 0u) << "untouched pixels stay transparent";
    uint32_t half = img.at(10, 10);
    // Half of 255 is 127.5, which may round either way, hence the tolerance of 1. Red has the same
    // value as alpha because full red times alpha is alpha.
    EXPECT_NEAR(static_cast<int>(half >> 24), 128, 1);
    EXPECT_NEAR(static_cast<int>((half >> 16) & 0xff), 128, 1) << "premultiplied as decoded";
    EXPECT_EQ(half & 0xffff, 0u);

    // Enough detail for the compressed rows to fill several chunks.
    scene busy(1000, 1000);
    // Lines of changing slope and colour compress badly, which makes the file exceed the 98304
    // bytes checked below. The red square is drawn last so that no line crosses the pixel tested.
    for (int i = 0; i < 1000; i += 3) {
        busy.line({0, static_cast<double>(i), 1000, static_cast<double>((i * 7) % 1000)}, 1,
                  {i % 2 ? 1.0 : 0.0, 0, i % 3 ? 1.0 : 0.0, 1});
    }
    busy.rect(500, 500, 10, 10, red);
    std::string bytes = render(busy);
    EXPECT_GT(bytes.size(), 3 * 32768u);
    img = decode_png(bytes);
    EXPECT_EQ(img.width, 1000);
    EXPECT_EQ(img.at(505, 505), red_px) << "the last rows decode too";
}

// The PNG compressor's matches (pixel to the left, row above, two of each)
// and literals decode to exactly the pixels drawn: cells of colours that
// repeat along rows, down columns and neither, opaque and translucent, an
// image too wide for matches with the row above, and a single pixel.
TEST_F(ModuleTest, PngDecodesToThePixelsDrawn) {
    struct png_case {
        const char *name;
        int width, height, cell;
        bool background;
    } cases[] = {{"cells", 300, 200, 3, true},
                 {"translucent_cells", 120, 90, 2, false},
                 {"too_wide_for_the_row_above", 12000, 6, 7, true},
                 {"one_pixel", 1, 1, 1, true}};
    for (const png_case &c : cases) {
        SCOPED_TRACE(c.name);
        scene s(c.width, c.height, 1, c.background);
        // A fixed seed gives the same cells on each run, so a failure can be repeated. The
        // multiplication wraps, which is well defined for unsigned, and bits 16 to 30 give numbers
        // from 0 to 32767.
        unsigned seed = 12345;
        auto next = [&seed] {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 16) & 0x7fff;
        };
        // Each cell one of a few colours (so that runs repeat), the
        // background, or a colour of its own.
        struct cell {
            bool painted;
            unsigned r, g, b;
        };
        // Rounds up so that the cells cover the whole image: 12000 pixels in cells of 7 make 1715
        // cells, the last starting at 11998 and running past the right edge, where it is cut off.
        const int across = (c.width + c.cell - 1) / c.cell, down = (c.height + c.cell - 1) / c.cell;
        std::vector<cell> cells;
        for (int j = 0; j < down; ++j) {
            for (int i = 0; i < across; ++i) {
                // Values 0 to 2 give three fixed colours with red 0, 100 or 200, values 3 and 4
                // leave the cell unpainted, and 5 to 7 give a random colour. The initial red of
                // the last group is out of range but is replaced on the next line but one.
                const unsigned pick = next() % 8;
                cell k{pick < 3 || pick >= 5, pick * 100, 50, 200};
                // Braces evaluate their elements from left to right, so the three numbers are
                // drawn in a fixed order on every compiler.
                if (pick >= 5) k = {true, next() % 256, next() % 256, next() % 256};
                // Unpainted cells are stored as well, so that a pixel's cell can be found by its
                // row and column alone.
                cells.push_back(k);
                if (!k.painted) continue;
                s.rect(i * c.cell, j * c.cell, c.cell, c.cell,
                       {k.r / 255.0, k.g / 255.0, k.b / 255.0, c.background ? 1 : 0.5});
            }
        }
        const std::string bytes = render(s);
        const image img = decode_png(bytes);
        ASSERT_EQ(img.width, c.width);
        ASSERT_EQ(img.height, c.height);
        uint32_t half_alpha = 0;  // whatever 0.5 rounds to: the first painted pixel's
        for (uint32_t p : img.pixels) {
            if (p != 0) {
                half_alpha = p >> 24;
                break;
            }
        }
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                // Integer division maps a pixel to its cell. In the first case, with cells of 3
                // and 100 of them across, pixel (7, 4) falls in column 2 of row 1, which is index
                // 102.
                const cell &k = cells[static_cast<size_t>(y / c.cell) * across + x / c.cell];
                const uint32_t p = img.at(x, y);
                if (c.background) {
                    // A component of k / 255.0 has to come back as exactly k, so opaque pixels are
                    // compared without tolerance.
                    const uint32_t want =
                        k.painted ? 0xff000000u | k.r << 16 | k.g << 8 | k.b : white_px;
                    ASSERT_EQ(p, want) << std::hex << p << " at " << std::dec << x << "," << y;
                } else if (!k.painted) {
                    ASSERT_EQ(p, 0u) << x << "," << y;
                } else {
                    // Premultiplied as decoded: within rounding of colour x alpha.
                    const uint32_t a = p >> 24;
                    // The exact alpha is left to the drawing library's rounding, but it must be
                    // the same for all painted pixels.
                    ASSERT_EQ(a, half_alpha) << x << "," << y;
                    // With red 200 and alpha 128 the expected value is 200 * 128 / 255, which is
                    // 100 after integer division.
                    ASSERT_NEAR(static_cast<int>((p >> 16) & 0xff), static_cast<int>(k.r * a / 255),
                                1);
                    ASSERT_NEAR(static_cast<int>(p & 0xff), static_cast<int>(k.b * a / 255), 1);
                }
            }
        }
        // Compares the encoded bytes of a second render, so nothing that changes between calls,
        // such as a time, may enter the file.
        EXPECT_EQ(bytes, render(s)) << "the same scene encodes alike";
    }
}

TEST_F(ModuleTest, RectangleEdgesLandOnPixelEdges) {
    // Grid fitting rounds the edges 10.4 and 30.4 to 10 and 30.
    scene fitted(60, 40);
    fitted.rect(10.4, 10.4, 20, 20, red);
    image img = render_png(fitted);
    EXPECT_EQ(img.at(10, 10), red_px);
    EXPECT_EQ(img.at(29, 29), red_px);
    EXPECT_EQ(img.at(9, 9), white_px);
    EXPECT_EQ(img.at(30, 30), white_px);

    scene loose(60, 40);
    loose.options().no_gridfit = 1;
    loose.rect(10.4, 10.4, 20, 20, red);
    img = render_png(loose);
    // Without grid fitting the rectangle begins at 10.4 in both directions and covers 0.6 x 0.6,
    // or about a third, of this pixel. The next pixel along the diagonal is covered completely.
    EXPECT_NE(img.at(10, 10), red_px) << "partly covered pixel is blended";
    EXPECT_NE(img.at(10, 10), white_px);
    EXPECT_EQ(img.at(11, 11), red_px);

    // Zoom scales coordinates: (10, 10, 20, 20) covers pixels 20 to 59.
    scene zoomed(60, 40, 2);
    zoomed.rect(10, 10, 20, 20, red);
    img = render_png(zoomed);
    EXPECT_EQ(img.width, 120);
    EXPECT_EQ(img.ink(), (std::vector<int>{20, 20, 60, 60}));
}

// An axis-parallel line across the image: the rows (or columns) it colours.
struct line_case {
    const char *name;
    bool vertical;
    double at;  // y of a horizontal line, x of a vertical one
    double width;
    double zoom;
    bool no_gridfit;
    int first;   // first row/column coloured
    int count;   // rows/columns coloured
    bool crisp;  // each of them fully in the line's colour
};

// Prints the name of the case in failure messages.
void PrintTo(const line_case &c, std::ostream *os) { *os << c.name; }

class ModuleLines : public ModuleTest, public ::testing::WithParamInterface<line_case> {};

TEST_P(ModuleLines, CoverTheExpectedPixels) {
    const line_case &c = GetParam();
    scene s(60, 60, c.zoom);
    s.options().no_gridfit = c.no_gridfit;
    if (c.vertical) {
        s.line({c.at, 5, c.at, 55}, c.width, red);
    } else {
        s.line({5, c.at, 55, c.at}, c.width, red);
    }
    image img = render_png(s);
    // The image is square, which lets the loop below use its height for rows and columns alike.
    // This also stops the test before pixels are read from an image that did not decode.
    ASSERT_EQ(img.width, static_cast<int>(60 * c.zoom));
    // Looks across the line halfway along it, far from both ends, so that only its position and
    // thickness matter.
    int middle = static_cast<int>(30 * c.zoom);
    std::vector<int> coloured;
    bool crisp = true;
    for (int i = 0; i < img.height; ++i) {
        uint32_t p = c.vertical ? img.at(i, middle) : img.at(middle, i);
        if (p != white_px) {
            coloured.push_back(i);
            // Once a coloured pixel is not pure red, crisp stays false for the rest of the scan.
            crisp = crisp && p == red_px;
        }
    }
    std::vector<int> expected;
    for (int i = 0; i < c.count; ++i) expected.push_back(c.first + i);
    EXPECT_EQ(coloured, expected);
    EXPECT_EQ(crisp, c.crisp);
    // The ends land on pixel edges too: a line from 5 to 55 colours 5..54.
    if (!c.no_gridfit) {
        // At zoom 2 the line starts at pixel 10, so 10 must be red and 9 white. The check runs
        // along the first row or column that the line is expected to colour.
        int end = static_cast<int>(5 * c.zoom), across = expected.empty() ? 0 : expected[0];
        EXPECT_EQ(c.vertical ? img.at(across, end) : img.at(end, across), red_px);
        EXPECT_EQ(c.vertical ? img.at(across, end - 1) : img.at(end - 1, across), white_px);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ModuleLines,
    ::testing::Values(line_case{"one_px_on_a_pixel_edge", false, 20.0, 1, 1, false, 20, 1, true},
                      line_case{"one_px_inside_a_row", false, 20.7, 1, 1, false, 20, 1, true},
                      line_case{"two_px_on_the_nearest_edge", false, 20.3, 2, 1, false, 19, 2,
                                true},
                      line_case{"vertical_one_px", true, 30.2, 1, 1, false, 30, 1, true},
                      line_case{"zoomed_twice", false, 20.0, 1, 2, false, 39, 2, true},
                      line_case{"no_gridfit_blurs", false, 20.0, 1, 1, true, 19, 2, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ModuleTest, LinesBreakAtNanAndFollowTheirDashes) {
    scene broken(60, 40);
    broken.line({5, 20, 20, 20, nan, nan, 30, 20, 45, 20}, 1, red);
    image img = render_png(broken);
    EXPECT_EQ(img.at(10, 20), red_px);
    EXPECT_EQ(img.at(25, 20), white_px) << "no segment across the gap";
    EXPECT_EQ(img.at(40, 20), red_px);

    // With 5 on and 5 off, pixels 0 to 4 are red, 5 to 9 white and 10 to 14 red. An offset of 5
    // starts the pattern in its gap, which swaps the two colours at each point tested.
    for (double offset : {0.0, 5.0}) {
        scene dashed(60, 40);
        dashed.line({0, 20, 60, 20}, 1, red, {5, 5}, offset);
        img = render_png(dashed);
        uint32_t on = offset == 0 ? red_px : white_px, off = offset == 0 ? white_px : red_px;
        EXPECT_EQ(img.at(2, 20), on) << offset;
        EXPECT_EQ(img.at(7, 20), off) << offset;
        EXPECT_EQ(img.at(12, 20), on) << offset;
    }
}

TEST_F(ModuleTest, PolygonsFillAndMonoGraphBlendsNothing) {
    for (int mono : {0, 1}) {
        scene s(60, 60);
        s.options().mono_graph = mono;
        // The slanted side of the triangle runs along x + y = 60, so (15, 15) is inside and (45,
        // 45) outside. That side and the sloping line are where antialiasing would produce blended
        // pixels.
        s.polygon({10, 10, 50, 10, 10, 50}, blue).line({5, 55, 55, 35}, 2, red);
        image img = render_png(s);
        EXPECT_EQ(img.at(15, 15), blue_px);
        EXPECT_EQ(img.at(45, 45), white_px);
        // Only the two shape colours over white, or also their blends.
        bool blended = std::any_of(img.pixels.begin(), img.pixels.end(), [](uint32_t p) {
            return p != white_px && p != blue_px && p != red_px;
        });
        EXPECT_EQ(blended, mono == 0) << "mono_graph " << mono;
    }
}

TEST_F(ModuleTest, ClipsNestAndEnd) {
    scene s(60, 60);
    // The two clips overlap in 20 to 39 in both directions, and only there does the blue rectangle
    // show. The empty clip then ends the inner one, leaving 10 to 39 in force for the red square
    // that follows.
    s.clip(10, 10, 30, 30).clip(20, 20, 40, 40).rect(0, 0, 60, 60, blue).clip(0, 0, 0, 0);
    // The red square reaches from 0 to 14, of which the outer clip lets 10 to 14 through. After
    // the second empty clip nothing limits drawing, so the last square appears outside both areas.
    s.rect(0, 0, 15, 15, red).clip(0, 0, 0, 0).rect(50, 50, 10, 10, red);
    image img = render_png(s);
    EXPECT_EQ(img.at(25, 25), blue_px) << "inside both clips";
    EXPECT_EQ(img.at(15, 15), white_px) << "outside the inner clip";
    EXPECT_EQ(img.at(12, 12), red_px) << "inner clip ended, outer in force";
    EXPECT_EQ(img.at(5, 5), white_px) << "outside the outer clip";
    EXPECT_EQ(img.at(55, 55), red_px) << "every clip ended";
}

TEST_F(ModuleTest, TextInkLiesInItsMeasuredBox) {
    double w = 0, h = 0;
    // Measured once in scene units; the bounds below scale the result by zoom. Layout that
    // depended on zoom would make the text outgrow the box or fall short of it.
    ASSERT_EQ(backend()->measure(&sans12, "Hello World", &w, &h), 0) << zyl_get_error();
    for (double zoom : {1.0, 2.0}) {
        scene s(200, 60, zoom);
        s.text(10, 10, "Hello World");
        image img = render_png(s);
        std::vector<int> ink = img.ink();
        ASSERT_GE(ink[0], 0) << "text drew nothing at zoom " << zoom;
        // One pixel of slack on each side allows for antialiasing at the outline of the letters.
        EXPECT_GE(ink[0], std::floor(10 * zoom) - 1);
        EXPECT_GE(ink[1], std::floor(10 * zoom) - 1);
        EXPECT_LE(ink[2], std::ceil((10 + w) * zoom) + 1);
        EXPECT_LE(ink[3], std::ceil((10 + h) * zoom) + 1);
        // The ink fills most of the measured width at every zoom.
        EXPECT_GE(ink[2] - ink[0], 0.9 * w * zoom) << zoom;
    }
}

// Where a text's ink lies around its anchor point: each side of it, or both.
struct anchor_case {
    const char *name;
    int anchor;
    // The expected side is given for the ink and not for the layout box, so it is the visible
    // pixels that have to lie there.
    int horizontal;  // -1: left of the point, 0: across it, 1: right of it
    int vertical;    // -1: above, 0: across, 1: below
};

void PrintTo(const anchor_case &c, std::ostream *os) { *os << c.name; }

class ModuleAnchors : public ModuleTest, public ::testing::WithParamInterface<anchor_case> {};

TEST_P(ModuleAnchors, PlaceTheBoxAroundThePoint) {
    const anchor_case &c = GetParam();
    const int px = 100, py = 50;
    scene s(200, 100);
    // The H reaches up and the g goes below the baseline, so the ink spans enough height to cross
    // the point when the anchor is in the middle.
    s.text(px, py, "Hg", c.anchor);
    std::vector<int> ink = render_png(s).ink();
    ASSERT_GE(ink[0], 0);
    // With one pixel of tolerance around 100, ink from 101 to 120 gives 1, ink from 80 to 99 gives
    // -1, and ink from 90 to 110 gives 0.
    auto side = [](int lo, int hi, int at) { return lo >= at - 1 ? 1 : hi <= at + 1 ? -1 : 0; };
    EXPECT_EQ(side(ink[0], ink[2], px), c.horizontal) << ink[0] << ".." << ink[2];
    EXPECT_EQ(side(ink[1], ink[3], py), c.vertical) << ink[1] << ".." << ink[3];
}

INSTANTIATE_TEST_SUITE_P(
    All, ModuleAnchors,
    ::testing::Values(anchor_case{"left_top", ZYL_ANCHOR_LEFT_TOP, 1, 1},
                      anchor_case{"center_top", ZYL_ANCHOR_CENTER_TOP, 0, 1},
                      anchor_case{"right_top", ZYL_ANCHOR_RIGHT_TOP, -1, 1},
                      anchor_case{"left_middle", ZYL_ANCHOR_LEFT_MIDDLE, 1, 0},
                      anchor_case{"center_middle", ZYL_ANCHOR_CENTER_MIDDLE, 0, 0},
                      anchor_case{"right_middle", ZYL_ANCHOR_RIGHT_MIDDLE, -1, 0},
                      anchor_case{"left_bottom", ZYL_ANCHOR_LEFT_BOTTOM, 1, -1},
                      anchor_case{"center_bottom", ZYL_ANCHOR_CENTER_BOTTOM, 0, -1},
                      anchor_case{"right_bottom", ZYL_ANCHOR_RIGHT_BOTTOM, -1, -1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ModuleTest, TextAtNinetyDegreesReadsUpwards) {
    scene s(100, 200);
    s.text(50, 150, "Hello World", ZYL_ANCHOR_LEFT_MIDDLE, 90);
    std::vector<int> ink = render_png(s).ink();
    ASSERT_GE(ink[0], 0);
    // A text this long is several times wider than high, so the ratio shows that it was turned.
    // The checks after it tell the direction: the ink ends near y 150 and extends upwards past
    // 100.
    EXPECT_GT(ink[3] - ink[1], 3 * (ink[2] - ink[0])) << "taller than wide";
    EXPECT_LE(ink[3], 151) << "starts at the point and goes up";
    EXPECT_LT(ink[1], 100);
    EXPECT_LE(ink[0], 50);
    EXPECT_GE(ink[2], 50) << "centred across the point";
}

// Whether text comes out antialiased (grey pixels between black and white).
struct font_render_case {
    const char *name;
    int font_render;
    double smoothing_threshold;
    bool grey;
};

void PrintTo(const font_render_case &c, std::ostream *os) { *os << c.name; }

class ModuleFontRender : public ModuleTest,
                         public ::testing::WithParamInterface<font_render_case> {};

TEST_P(ModuleFontRender, AntialiasesAsAsked) {
    const font_render_case &c = GetParam();
    scene s(200, 40);
    s.options().font_render = c.font_render;
    s.options().smoothing_threshold = c.smoothing_threshold;
    s.text(5, 5, "Temperature 42");
    image img = render_png(s);
    // Without this, a text that drew nothing would have no blended pixels and pass the cases that
    // expect none.
    ASSERT_GE(img.ink()[0], 0);
    EXPECT_EQ(img.has_blend(white_px, black_px), c.grey);
}

// The text is 12 in size, so a threshold of 13 turns antialiasing off and 11 leaves it on. A
// threshold of 0 has no effect on it, which leaves the first three cases to the font_render
// setting alone.
INSTANTIATE_TEST_SUITE_P(
    Table, ModuleFontRender,
    ::testing::Values(font_render_case{"normal", ZYL_FONT_NORMAL, 0, true},
                      font_render_case{"light", ZYL_FONT_LIGHT, 0, true},
                      font_render_case{"mono", ZYL_FONT_MONO, 0, false},
                      font_render_case{"below_threshold", ZYL_FONT_NORMAL, 13, false},
                      font_render_case{"above_threshold", ZYL_FONT_NORMAL, 11, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ModuleTest, MeasureGrowsWithTextSizeTabsAndLines) {
    auto measure = [](const zyl_text_style_t &style, const char *text) {
        // Starting from -1 keeps a measurement that leaves its results unset from passing for a
        // positive size.
        double w = -1, h = -1;
        zyl_clear_error();
        EXPECT_EQ(backend()->measure(&style, text, &w, &h), 0) << zyl_get_error();
        return std::pair{w, h};
    };
    auto [short_w, short_h] = measure(sans12, "Temp");
    auto [long_w, long_h] = measure(sans12, "Temperature");
    EXPECT_GT(short_w, 0);
    EXPECT_GT(long_w, short_w);
    EXPECT_EQ(long_h, short_h) << "one line, one height";
    EXPECT_GT(short_h, 12);
    EXPECT_LT(short_h, 2 * 12);

    // Unhinted metrics: twice the size is twice the width.
    zyl_text_style_t sans24 = sans12;
    sans24.size = 24;
    // The tolerance is 2 % of the single width. Widths rounded to whole pixels per letter at each
    // size could drift further apart than this.
    EXPECT_NEAR(measure(sans24, "Temperature").first, 2 * long_w, 0.02 * long_w);

    EXPECT_NEAR(measure(sans12, "Temp\nTemp").second, 2 * short_h, 1);

    zyl_text_style_t tabs = sans12;
    // The b starts at the tab stop, so the width is the stop plus one letter: above 100 for a tab
    // of 100, and below 120. A tab width that was ignored would fail for at least one of the two
    // values.
    for (int tab : {100, 200}) {
        tabs.tab_width = tab;
        double w = measure(tabs, "a\tb").first;
        EXPECT_GT(w, tab);
        EXPECT_LT(w, tab + 20);
    }

    // Bytes that are not UTF-8 are measured as replacement characters.
    EXPECT_GT(measure(sans12, "caf\xe9").first, 0);
}

TEST_F(ModuleTest, MarkupIsLaidOutOrRefused) {
    zyl_text_style_t markup = sans12;
    markup.markup = 1;
    double plain = 0, bold = 0, literal = 0, h = 0;
    ASSERT_EQ(backend()->measure(&sans12, "Bold", &plain, &h), 0);
    ASSERT_EQ(backend()->measure(&markup, "<b>Bold</b>", &bold, &h), 0) << zyl_get_error();
    ASSERT_EQ(backend()->measure(&sans12, "<b>Bold</b>", &literal, &h), 0);
    EXPECT_GT(bold, plain) << "bold face is wider";
    // If the tags were measured as letters, the two widths would not differ this way: the same
    // string without the markup flag counts them as text.
    EXPECT_LT(bold, literal) << "tags are not text";

    zyl_clear_error();
    EXPECT_EQ(backend()->measure(&markup, "<b>open", &bold, &h), -1);
    // Only the beginning is compared, because what follows the colon is the parser's own
    // explanation. The message must quote the text as it was given.
    EXPECT_EQ(std::string(zyl_get_error()).rfind("text '<b>open' is not valid markup: ", 0), 0u)
        << zyl_get_error();

    scene s(100, 40);
    s.text(5, 5, "a <i>b</i> &amp; c", ZYL_ANCHOR_LEFT_TOP, 0, &markup);
    EXPECT_GE(render_png(s).ink()[0], 0);
    scene bad(100, 40);
    // A bare < is not allowed in markup. Rendering must refuse it just as measuring does, and not
    // draw it as plain text.
    bad.text(5, 5, "a < b", ZYL_ANCHOR_LEFT_TOP, 0, &markup);
    zyl_clear_error();
    std::string out;
    EXPECT_EQ(backend()->render(&bad.get(), collect, &out), -1);
    EXPECT_NE(std::string(zyl_get_error()).find("text 'a < b' is not valid markup"),
              std::string::npos)
        << zyl_get_error();
}

TEST_F(ModuleTest, ThreadsMeasureAndRenderAtOnce) {
    // pango's font maps serve one thread each; every thread must get its own.
    double width = 0, height = 0;
    // This thread's measurement and image are the reference. The others must match them exactly,
    // with the width compared as a double and the image byte for byte.
    ASSERT_EQ(backend()->measure(&sans12, "Temperature", &width, &height), 0);
    scene s(100, 30);
    s.text(5, 5, "Hello");
    const std::string expected = render(s);
    // Threads only count failures here, and the one assertion on the count is made after they have
    // ended.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                double w = 0, h = 0;
                if (backend()->measure(&sans12, "Temperature", &w, &h) != 0 || w != width) {
                    ++failures;
                }
                // Each thread builds its own scene because get() writes to the scene it is called
                // on; sharing s would be a data race.
                scene mine(100, 30);
                mine.text(5, 5, "Hello");
                std::string out;
                if (backend()->render(&mine.get(), collect, &out) != 0 || out != expected) {
                    ++failures;
                }
            }
        });
    }
    // All threads must be joined before the count is final, and before the variables they captured
    // by reference go out of scope.
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

// A scene the module refuses, with the message it leaves.
struct refusal_case {
    const char *name;
    // A plain function pointer is enough, since the lambdas in the table capture nothing. It gets
    // a valid scene and breaks one thing in it, so the message can only come from that.
    void (*spoil)(scene &);
    const char *message;
};

void PrintTo(const refusal_case &c, std::ostream *os) { *os << c.name; }

class ModuleRefusals : public ModuleTest, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(ModuleRefusals, FailWithTheirMessage) {
    const refusal_case &c = GetParam();
    scene s(60, 40);
    c.spoil(s);
    int calls = 0;
    zyl_clear_error();
    EXPECT_EQ(backend()->render(&s.get(), refuse, &calls), -1);
    EXPECT_STREQ(zyl_get_error(), c.message);
    // Bad scenes must be rejected before output begins, so that a file being written is not left
    // with part of an image.
    EXPECT_EQ(calls, 0) << "nothing written";
}

// Numbers in the messages count from 0 with the background first, so what a case adds is number 1.
// The messages for too_large and bad_dashes end in cairo's own status text: the width of 40000 is
// above its limit of 32767 pixels, and a dash pattern needs at least one length above zero.
INSTANTIATE_TEST_SUITE_P(
    Table, ModuleRefusals,
    ::testing::Values(
        refusal_case{"unknown_format", [](scene &s) { s.options().format = 9; },
                     "cannot draw an image of unknown format 9"},
        refusal_case{"empty_size", [](scene &s) { s.options().height = 0; },
                     "cannot draw the PNG image: its size 60x0 is not positive"},
        refusal_case{"too_large", [](scene &s) { s.options().width = 40000; },
                     "cannot draw the PNG image: invalid value (typically too big) for the "
                     "size of the input (surface, pattern, etc.)"},
        refusal_case{"zero_zoom", [](scene &s) { s.options().zoom = 0; },
                     "cannot draw the PNG image: its zoom 0 is not a positive number"},
        refusal_case{"unknown_kind",
                     [](scene &s) {
                         zyl_prim_t p{};
                         p.kind = 7;
                         s.raw(p);
                     },
                     "cannot draw the PNG image: primitive 1 is of unknown kind 7"},
        refusal_case{"unknown_anchor", [](scene &s) { s.text(5, 5, "x", 9); },
                     "cannot draw the PNG image: text 1 has unknown anchor 9"},
        refusal_case{"clip_never_begun", [](scene &s) { s.clip(0, 0, 0, 0); },
                     "cannot draw the PNG image: primitive 1 ends a clip where none began"},
        refusal_case{"zero_font_size",
                     [](scene &s) {
                         // Static, because the scene keeps the pointer and is drawn only after
                         // this function has returned.
                         static const zyl_text_style_t tiny = {"DejaVu Sans", 0, 0, 0};
                         s.text(5, 5, "x", ZYL_ANCHOR_LEFT_TOP, 0, &tiny);
                     },
                     "font size 0 of text 'x' is not above 0 and at most 100000"},
        refusal_case{"bad_dashes",
                     [](scene &s) {
                         s.line({0, 0, 10, 10}, 1, red, {0, 0});
                     },
                     "cannot draw the PNG image: invalid value for a dash setting"}),
    [](const auto &info) { return std::string(info.param.name); });

// A host that records the module's messages.
std::string host_message;
void record_error(const char *fmt, ...) {
    char buf[512];
    // Formats at once, since the arguments are gone after the call. vsnprintf cuts the message at
    // 511 characters and always ends it with a null.
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    host_message = buf;
}

TEST_F(ModuleTest, OtherInterfaceVersionIsRefused) {
    const char *path = std::getenv("ZYL_GRAPH_MODULE");
    ASSERT_NE(path, nullptr) << "the test runs with ZYL_GRAPH_MODULE set";
    // If the file is already mapped, dlopen returns the same object with its count raised. The
    // open call below then meets whatever state the regular loader has set up, which is what the
    // second half of this test relies on.
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto open = reinterpret_cast<zyl_graph_backend_open_fn>(dlsym(handle, ZYL_GRAPH_BACKEND_ENTRY));
    ASSERT_NE(open, nullptr);
    // One above the current version, so the case stays valid when the interface changes.
    zyl_graph_host_t other = {ZYL_GRAPH_BACKEND_ABI + 1, record_error};
    EXPECT_EQ(open(&other), nullptr);
    EXPECT_EQ(host_message, "graph drawing module libzyl_graph_cairo.so speaks interface version " +
                                std::to_string(ZYL_GRAPH_BACKEND_ABI) + ", not " +
                                std::to_string(ZYL_GRAPH_BACKEND_ABI + 1));
    // The refused host is not kept: messages still reach the library.
    host_message.clear();
    zyl_text_style_t markup = sans12;
    markup.markup = 1;
    double w, h;
    zyl_clear_error();
    // Invalid markup is an easy way to cause an error in the module. It has to arrive in the
    // library's error state while host_message stays empty.
    EXPECT_EQ(backend()->measure(&markup, "<x", &w, &h), -1);
    EXPECT_TRUE(zyl_test_error());
    EXPECT_EQ(host_message, "");
    dlclose(handle);
}

TEST_F(ModuleTest, ModuleExportsItsEntryAlone) {
    // nm lists the symbols that others can link to, with the name in the third column. The status
    // checked is that of awk, the last command of the pipe; if nm fails, the output is empty and
    // the comparison below fails.
    auto r =
        run({"/bin/sh", "-c", "nm -D --defined-only \"$ZYL_GRAPH_MODULE\" | awk '{print $3}'"});
    ASSERT_EQ(r.status, 0) << r.err;
    // A single line means that no helper or bundled symbol leaks out, where it could clash with
    // one of the program that loads the module.
    EXPECT_EQ(r.out, std::string(ZYL_GRAPH_BACKEND_ENTRY) + "\n");
}

// The loader's first call happens in a fresh process (a death-test child),
// where no module is loaded yet.
class ModuleLoader : public ::testing::Test {
protected:
    // In this style GoogleTest starts the test program anew for the child and does not just fork,
    // so a module loaded by an earlier test is not inherited. For the same reason this fixture
    // does not derive from ModuleTest, whose SetUp would load the module.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ModuleLoader, MissingModuleGivesMessageAndIsTriedAgain) {
    const char *real = std::getenv("ZYL_GRAPH_MODULE");
    ASSERT_NE(real, nullptr);
    // Copied, because the pointer from getenv may no longer be valid once setenv replaces the
    // variable.
    std::string module = real;
    // The child exits with 0 only if the first call fails and the second succeeds, so a failed
    // load must not be remembered. The pattern is anchored at both ends, which also rules out
    // additional output on stderr.
    EXPECT_EXIT(
        {
            setenv("ZYL_GRAPH_MODULE", "/nonexistent/libzyl_graph_cairo.so", 1);
            zyl_clear_error();
            bool refused = zyl::graph::graph_backend() == nullptr;
            std::fprintf(stderr, "%s\n", zyl_get_error());
            setenv("ZYL_GRAPH_MODULE", module.c_str(), 1);
            zyl_clear_error();
            bool loaded = zyl::graph::graph_backend() != nullptr;
            std::fprintf(stderr, "then: %s\n", loaded ? "loaded" : zyl_get_error());
            std::exit(refused && loaded ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "^graph drawing module /nonexistent/libzyl_graph_cairo.so cannot be loaded: "
        "/nonexistent/libzyl_graph_cairo.so: cannot open shared object file: No such file or "
        "directory\nthen: loaded\n$");
}

TEST_F(ModuleLoader, DrawsTextWithoutHomeDisplayOrAnyEnvironment) {
    const char *real = std::getenv("ZYL_GRAPH_MODULE");
    ASSERT_NE(real, nullptr);
    // The copy has to be made before clearenv() removes the variable, as it is the only setting
    // given back to the child.
    std::string module = real;
    // The result is passed on as the exit status, with the helpers that report test failures left
    // out. The empty pattern demands silence on stderr, so a warning from a font library about a
    // missing home directory or cache would fail the test.
    EXPECT_EXIT(
        {
            clearenv();
            setenv("ZYL_GRAPH_MODULE", module.c_str(), 1);
            const zyl_graph_backend_t *b = zyl::graph::graph_backend();
            if (b == nullptr) {
                std::fprintf(stderr, "%s\n", zyl_get_error());
                std::exit(1);
            }
            scene s(100, 30);
            s.text(5, 5, "Hello");
            std::string png;
            bool drawn = b->render(&s.get(), collect, &png) == 0 && !png.empty();
            png_reader reader{png};
            cairo_surface_t *img = cairo_image_surface_create_from_png_stream(read_png, &reader);
            bool decoded = cairo_surface_status(img) == CAIRO_STATUS_SUCCESS;
            cairo_surface_destroy(img);
            std::exit(drawn && decoded ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^$");
}

// The programs that never draw: neither linked with nor, after an update,
// mapping any drawing library.  They have the library linked in, so they
// load no libzyl.so either.
const char *const drawing_libraries[] = {"cairo",    "pango",    "fontconfig",
                                         "freetype", "harfbuzz", "pixman"};

// Returns whole lines, so that a failure shows the path of the library. The lib prefix keeps
// program or directory names that merely contain such a word from matching, and version numbers
// after the name do not matter.
std::vector<std::string> drawing_libraries_in(const std::string &text) {
    std::vector<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        for (const char *lib : drawing_libraries) {
            if (line.find(std::string("lib") + lib) != std::string::npos) found.push_back(line);
        }
    }
    return found;
}

std::string program_path(const char *name) {
    // The other programs are expected in the directory of zyltool. If the path has no slash, rfind
    // gives npos, adding 1 makes it 0, and the bare name remains.
    std::string tool = ZYLTOOL_PATH;
    return tool.substr(0, tool.rfind('/') + 1) + name;
}

class StartupTest : public zyl::test::temp_dir_test {};

TEST_F(StartupTest, UpdateProgramsLinkNoDrawingLibrary) {
    for (const std::string &program : {program_path("zylupdate"), program_path("zyltool")}) {
        auto r = run({"/usr/bin/ldd", program});
        ASSERT_EQ(r.status, 0) << program << ": " << r.err;
        // Rules out the shared library itself, through which a drawing library could be pulled in
        // later.
        EXPECT_EQ(r.out.find("libzyl"), std::string::npos) << r.out;
        EXPECT_EQ(drawing_libraries_in(r.out), std::vector<std::string>{}) << program;
    }
    // The check does see them where they are.
    EXPECT_NE(drawing_libraries_in(zyl::test::read_file("/proc/self/maps")),
              std::vector<std::string>{});
}

// A child on pipes; killed and reaped if still running at the end.
class child {
public:
    explicit child(std::vector<std::string> argv) {
        int in[2], out[2];
        // With O_CLOEXEC the original descriptors close at exec and only the copies made by dup2
        // remain. The new program therefore does not hold the write end of its own input, which
        // would keep it from ever seeing the end. If a pipe fails, pid_ stays -1 and the tests
        // stop at their check of it.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            unsetenv("ZYLCACHED_ADDRESS");
            // execv takes writable pointers and a null at the end. They point into argv, which
            // lives until the process image is replaced. The first element must be a path, since
            // PATH is not searched.
            std::vector<char *> args;
            for (auto &a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            // Reached only if execv fails. _exit skips the exit handlers and stdio buffers
            // inherited from the test program, which would otherwise run or be written twice.
            _exit(127);
        }
        // The parent must give up the ends that the child uses. If it kept the write end of the
        // output, read_line would wait for its deadline after the child ended and not see the end
        // of output.
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    // A copy would close the same descriptors and kill the same process a second time.
    child(const child &) = delete;
    child &operator=(const child &) = delete;
    ~child() {
        if (to_ >= 0) close(to_);
        if (from_ >= 0) close(from_);
        // The check matters: kill with -1 would signal every process the user may signal. wait()
        // sets pid_ to -1 after reaping, so a number that the system has since given to another
        // process is not used.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    bool send(const std::string &line) {
        // The caller supplies the newline. A partial write counts as a failure and is not
        // continued, which is enough for short commands.
        return write(to_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }
    // The next line of output (without its newline), or "" at a deadline
    // of 30 s or end of output.
    std::string read_line() {
        // The deadline covers the whole call and not each read, so output that trickles in without
        // a newline cannot extend it.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            // One read may bring several lines or part of one. What follows the newline stays in
            // buffer_ for the next call.
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p = {from_, POLLIN, 0};
            // The remaining time is tested first because poll treats a negative timeout as waiting
            // forever.
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
            char buf[4096];
            ssize_t n = read(from_, buf, sizeof buf);
            if (n <= 0) return "";
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }
    // The exit status once the child ended, or -1 after 30 s.
    int wait() {
        // 3000 rounds of 10 ms make the 30 seconds. WNOHANG returns at once while the child is
        // still running.
        for (int i = 0; i < 3000; ++i) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                // The child is reaped and its number may be reused, so the destructor must not
                // signal it any more.
                pid_ = -1;
                // A death by signal is reported the way a shell does it: SIGKILL, number 9, gives
                // 137.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(10000);  // polling with a deadline, not a synchronisation
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buffer_;
};

TEST_F(StartupTest, RemoteUpdateMapsNoDrawingLibrary) {
    std::string db = path("db.zyl");
    const char *defs[] = {"DS:x:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10"};
    zyl_clear_error();
    // The database starts 600 seconds in the past, so the update with the current time below is
    // later than its start and is accepted.
    ASSERT_EQ(zyl_create_r(db.c_str(), 300, time(nullptr) - 600, 2, defs), 0) << zyl_get_error();

    child tool({program_path("zyltool"), "-"});
    ASSERT_GT(tool.pid(), 0);
    ASSERT_TRUE(tool.send("update " + db + " N:42\n"));
    // Waiting for the answer makes sure that the update has run, and with it any loading it might
    // cause, before the map is read.
    std::string answer = tool.read_line();
    ASSERT_EQ(answer.rfind("OK ", 0), 0u) << answer;
    // The map exists only while the process runs, so it is read before quit is sent.
    std::string maps = zyl::test::read_file("/proc/" + std::to_string(tool.pid()) + "/maps");
    EXPECT_EQ(maps.find("libzyl"), std::string::npos) << maps;
    // Shows that the map was really read; an empty string would satisfy the other two checks.
    EXPECT_NE(maps.find(program_path("zyltool")), std::string::npos) << maps;
    EXPECT_EQ(drawing_libraries_in(maps), std::vector<std::string>{});
    ASSERT_TRUE(tool.send("quit\n"));
    EXPECT_EQ(tool.wait(), 0);
}

}  // namespace
