// The chart compressor writes its own zlib streams: every one must inflate,
// with the stock decoder, to exactly the bytes given, whatever their shape
// (runs, repeated rows, noise, rows wider than the window, tiny inputs).
#include "graph/cairo/deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using zyl::graph::drawing::deflate_image;
using zyl::graph::drawing::deflate_token;

std::vector<unsigned char> inflated(const std::vector<unsigned char> &stream, size_t expected) {
    std::vector<unsigned char> out(expected + 16);
    uLongf len = out.size();
    const int rc = uncompress(out.data(), &len, stream.data(), stream.size());
    EXPECT_EQ(rc, Z_OK) << "zlib refused the stream";
    out.resize(rc == Z_OK ? len : 0);
    return out;
}

struct image_case {
    const char *what;
    size_t width, height, pixel;
    int kind;  // 0 one colour, 1 stripes and runs, 2 noise, 3 sparse noise on a plain ground
};

std::vector<unsigned char> make_image(const image_case &c, std::mt19937 &rng) {
    const size_t line = 1 + c.width * c.pixel;  // each row begins with its filter byte
    std::vector<unsigned char> data(line * c.height, 0);
    std::uniform_int_distribution<int> byte(0, 255);
    for (size_t y = 0; y < c.height; ++y) {
        for (size_t x = 1; x < line; ++x) {
            unsigned char &b = data[y * line + x];
            switch (c.kind) {
                case 0:
                    b = 0xee;
                    break;
                case 1:
                    b = static_cast<unsigned char>(((x / 7) + (y / 3)) % 4 * 60);
                    break;
                case 2:
                    b = static_cast<unsigned char>(byte(rng));
                    break;
                default:
                    b = byte(rng) < 8 ? static_cast<unsigned char>(byte(rng)) : 0xff;
                    break;
            }
        }
    }
    return data;
}

TEST(ChartCompressor, EveryStreamInflatesToItsInput) {
    const image_case cases[] = {
        {"one pixel", 1, 1, 4, 2},
        {"one row of noise", 300, 1, 4, 2},
        {"plain chart", 800, 300, 4, 0},
        {"stripes", 640, 200, 4, 1},
        {"noise", 256, 256, 4, 2},
        {"sparse noise", 500, 400, 4, 3},
        {"grey pixels", 333, 77, 1, 1},
        {"wider than the window", 12000, 4, 4, 1},
        {"two rows beyond the window", 5000, 6, 4, 3},
        {"eight-byte pixels", 100, 50, 8, 2},
    };
    std::mt19937 rng(7);
    std::vector<deflate_token> tokens;  // reused, as the callers do
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<unsigned char> data = make_image(c, rng);
        std::vector<unsigned char> stream = {'x', 'y'};  // appended to, never replaced
        deflate_image(data.data(), data.size(), 1 + c.width * c.pixel, c.pixel, stream, tokens);
        ASSERT_GT(stream.size(), 2u);
        EXPECT_EQ(stream[0], 'x');
        stream.erase(stream.begin(), stream.begin() + 2);
        EXPECT_EQ(inflated(stream, data.size()), data);
    }
}

// Skewed symbol counts push Huffman trees past 15 bits unless they are
// limited; every such stream must still decode.
TEST(ChartCompressor, SkewedSymbolCountsKeepValidCodes) {
    std::vector<unsigned char> data;
    // Literal i appears about 1.6^i times: a Fibonacci-like skew, the worst
    // case for code lengths.
    double n = 1;
    for (int symbol = 0; symbol < 40; ++symbol, n *= 1.6) {
        for (int k = 0; k < static_cast<int>(n) && data.size() < 2000000; ++k) {
            data.push_back(static_cast<unsigned char>(symbol * 6 + (k % 2)));
        }
    }
    std::vector<deflate_token> tokens;
    std::vector<unsigned char> stream;
    deflate_image(data.data(), data.size(), 997, 1, stream, tokens);
    EXPECT_EQ(inflated(stream, data.size()), data);
}

}  // namespace
