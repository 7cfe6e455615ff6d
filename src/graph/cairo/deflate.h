// A zlib stream for PNG image data, made for charts: rows that repeat the
// row above and runs of one colour are nearly all a chart holds, so
// matches are looked for first at the pixel to the left, two pixels to the
// left, the row above and the row two above, and only where these give
// little, at the latest place of the same four bytes.  A chart compresses
// in a fraction of a general compressor's time, and smaller than one at
// its fast levels.
#ifndef ZYL_GRAPH_CAIRO_DEFLATE_H
#define ZYL_GRAPH_CAIRO_DEFLATE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zyl::graph::drawing {

// A literal byte or a match, as the parse finds them.
struct deflate_token {
    uint16_t value;     // the literal, or the match's length
    uint16_t distance;  // 0 for a literal
};

// Appends to out the zlib stream (one dynamic-Huffman block) of the size
// bytes at data, whose rows are `line` bytes long and pixels `pixel` bytes
// wide (1 to 8).  Distances beyond the 32 KiB window are not used, so any
// width works.  tokens is scratch space, kept by callers that compress
// again.  Throws std::bad_alloc only.
void deflate_image(const unsigned char *data, size_t size, size_t line, size_t pixel,
                   std::vector<unsigned char> &out, std::vector<deflate_token> &tokens);

}  // namespace zyl::graph::drawing

#endif
