// The image compressor (see deflate.h): a greedy parse that takes the
// longest of the candidate matches at each byte, then one block whose
// Huffman codes are built from the whole image's symbol counts.
#include "graph/cairo/deflate.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace zyl::graph::drawing {

namespace {

constexpr size_t window = 32768;
constexpr size_t min_match = 3, max_match = 258;
constexpr int end_of_block = 256;
constexpr size_t short_match = 12;  // shorter matches with neighbours look further
constexpr int recent_bits = 14;
constexpr int length_symbols = 29, distance_symbols = 30;

constexpr uint16_t length_base[length_symbols] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                  15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                  67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t length_extra[length_symbols] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t distance_base[distance_symbols] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t distance_extra[distance_symbols] = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                      4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                      9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Lengths 3..258 to their symbol's index.
struct length_table {
    uint8_t index[max_match + 1] = {};
    length_table() {
        int s = 0;
        for (size_t len = min_match; len <= max_match; ++len) {
            while (s + 1 < length_symbols && length_base[s + 1] <= len) ++s;
            index[len] = static_cast<uint8_t>(s);
        }
    }
};
const length_table length_of_table;

int distance_index(size_t d) {
    int s = distance_symbols - 1;
    while (distance_base[s] > d) --s;
    return s;
}

// How far a and b agree, up to max bytes.
size_t agree(const unsigned char *a, const unsigned char *b, size_t max) {
    size_t n = 0;
    while (n + 8 <= max) {
        uint64_t x, y;
        std::memcpy(&x, a + n, 8);
        std::memcpy(&y, b + n, 8);
        if (x != y) return n + static_cast<size_t>(__builtin_ctzll(x ^ y)) / 8;
        n += 8;
    }
    while (n < max && a[n] == b[n]) ++n;
    return n;
}

// Bits into bytes, least significant first, as deflate packs them.
class bit_writer {
public:
    explicit bit_writer(std::vector<unsigned char> &out) : out_(out) {}
    void put(uint32_t bits, int count) {
        acc_ |= static_cast<uint64_t>(bits) << fill_;
        fill_ += count;
        while (fill_ >= 8) {
            out_.push_back(static_cast<unsigned char>(acc_));
            acc_ >>= 8;
            fill_ -= 8;
        }
    }
    void flush() {
        if (fill_ > 0) out_.push_back(static_cast<unsigned char>(acc_));
        acc_ = 0;
        fill_ = 0;
    }

private:
    std::vector<unsigned char> &out_;
    uint64_t acc_ = 0;
    int fill_ = 0;
};

// Code lengths of at most max_len bits for the counts (0: unused symbol).
// A tree too deep is rebuilt from halved counts, which flattens it; counts
// of one give a balanced tree, so this ends.
std::vector<uint8_t> code_lengths(std::vector<uint32_t> count, int max_len) {
    std::vector<uint8_t> len(count.size(), 0);
    for (;;) {
        // Two queues, leaves by weight and joined nodes as made (which come
        // out in weight order too): the two lightest are at their fronts.
        struct node {
            uint64_t weight;
            int left, right;  // left < 0: a leaf of symbol right
        };
        std::vector<node> nodes;
        for (size_t i = 0; i < count.size(); ++i) {
            if (count[i] != 0) nodes.push_back({count[i], -1, static_cast<int>(i)});
        }
        // At most 286 symbols: an insertion sort (std::sort would export a
        // symbol of the standard library from the module).
        for (size_t i = 1; i < nodes.size(); ++i) {
            const node n = nodes[i];
            size_t j = i;
            for (; j > 0 && nodes[j - 1].weight > n.weight; --j) nodes[j] = nodes[j - 1];
            nodes[j] = n;
        }
        const size_t leaves = nodes.size();
        size_t next_leaf = 0, next_joined = leaves;
        auto lightest = [&]() {
            if (next_leaf < leaves && (next_joined == nodes.size() ||
                                       nodes[next_leaf].weight <= nodes[next_joined].weight))
                return next_leaf++;
            return next_joined++;
        };
        for (size_t k = 1; k < leaves; ++k) {
            const size_t a = lightest();
            const size_t b = lightest();
            nodes.push_back(
                {nodes[a].weight + nodes[b].weight, static_cast<int>(a), static_cast<int>(b)});
        }
        // Children come before their parent: depths from the root down.
        std::vector<int> depth(nodes.size(), 0);
        int deepest = 0;
        for (size_t k = nodes.size(); k-- > 0;) {
            if (nodes[k].left < 0) {
                len[static_cast<size_t>(nodes[k].right)] =
                    static_cast<uint8_t>(std::max(depth[k], 1));
                deepest = std::max(deepest, depth[k]);
            } else {
                depth[static_cast<size_t>(nodes[k].left)] = depth[k] + 1;
                depth[static_cast<size_t>(nodes[k].right)] = depth[k] + 1;
            }
        }
        if (deepest <= max_len) return len;
        for (uint32_t &c : count) c = c == 0 ? 0 : (c + 1) / 2;
    }
}

// The canonical codes of the lengths, bit-reversed for writing least
// significant bit first.
std::vector<uint16_t> canonical_codes(const std::vector<uint8_t> &len) {
    int per_length[16] = {}, next[16] = {};
    for (uint8_t l : len) {
        if (l != 0) ++per_length[l];
    }
    int code = 0;
    for (int b = 1; b < 16; ++b) {
        code = (code + per_length[b - 1]) << 1;
        next[b] = code;
    }
    std::vector<uint16_t> out(len.size(), 0);
    for (size_t i = 0; i < len.size(); ++i) {
        const int l = len[i];
        if (l == 0) continue;
        uint32_t v = static_cast<uint32_t>(next[l]++), reversed = 0;
        for (int k = 0; k < l; ++k) {
            reversed = (reversed << 1) | (v & 1);
            v >>= 1;
        }
        out[i] = static_cast<uint16_t>(reversed);
    }
    return out;
}

}  // namespace

void deflate_image(const unsigned char *data, size_t size, size_t line, size_t pixel,
                   std::vector<unsigned char> &out, std::vector<deflate_token> &tokens) {
    constexpr size_t count = 4;
    const size_t candidates[count] = {line, pixel, 2 * line, 2 * pixel};
    const uint8_t *length_of = length_of_table.index;

    tokens.clear();
    std::vector<uint32_t> lit_count(end_of_block + 1 + length_symbols, 0);
    std::vector<uint32_t> dist_count(distance_symbols, 0);
    size_t symbol[count] = {};
    for (size_t c = 0; c < count; ++c) {
        symbol[c] =
            candidates[c] <= window ? static_cast<size_t>(distance_index(candidates[c])) : 0;
    }
    size_t last = 0;  // the candidate of the latest match, tried first
    std::vector<uint32_t> recent(size_t{1} << recent_bits, 0);  // position + 1 by hash
    for (size_t i = 0; i < size;) {
        const size_t max = std::min(max_match, size - i);
        size_t best = 0, chosen = last;
        // Runs go on at the distance they had: when it reaches as far as a
        // match can, the others need no look.
        if (candidates[last] <= i && candidates[last] <= window) {
            best = agree(data + i, data + i - candidates[last], max);
        }
        if (best < max) {
            best = 0;
            for (size_t c = 0; c < count && best < max; ++c) {
                const size_t d = candidates[c];
                if (d > i || d > window) continue;
                const size_t n = agree(data + i, data + i - d, max);
                if (n > best) {
                    best = n;
                    chosen = c;
                }
            }
        }
        // Where the neighbours do not repeat (text, a jagged line), the
        // latest place with the same next four bytes may.
        size_t far = 0;
        if (best < short_match && i + 4 <= size) {
            uint32_t quad;
            std::memcpy(&quad, data + i, 4);
            uint32_t &slot = recent[(quad * 2654435761u) >> (32 - recent_bits)];
            const size_t before = slot;
            slot = static_cast<uint32_t>(i + 1);
            if (before != 0 && i + 1 - before <= window) {
                const size_t at = before - 1;
                const size_t n = agree(data + i, data + at, max);
                if (n > best) {
                    best = n;
                    far = i - at;
                }
            }
        }
        if (best >= min_match && far != 0) {
            tokens.push_back({static_cast<uint16_t>(best), static_cast<uint16_t>(far)});
            ++lit_count[end_of_block + 1 + length_of[best]];
            ++dist_count[static_cast<size_t>(distance_index(far))];
            i += best;
        } else if (best >= min_match) {
            tokens.push_back(
                {static_cast<uint16_t>(best), static_cast<uint16_t>(candidates[chosen])});
            ++lit_count[end_of_block + 1 + length_of[best]];
            ++dist_count[symbol[chosen]];
            last = chosen;
            i += best;
        } else {
            tokens.push_back({data[i], 0});
            ++lit_count[data[i]];
            ++i;
        }
    }
    lit_count[end_of_block] = 1;
    // Two distance codes at least, so that the code is complete for every
    // decoder (one, or none, would be a code some refuse).
    dist_count[0] = std::max<uint32_t>(dist_count[0], 1);
    dist_count[1] = std::max<uint32_t>(dist_count[1], 1);

    const std::vector<uint8_t> lit_len = code_lengths(lit_count, 15);
    const std::vector<uint8_t> dist_len = code_lengths(dist_count, 15);
    size_t hlit = lit_len.size(), hdist = dist_len.size();
    while (hlit > end_of_block + 1 && lit_len[hlit - 1] == 0) --hlit;
    while (hdist > 1 && dist_len[hdist - 1] == 0) --hdist;

    // The code lengths themselves, each sent as one symbol 0..15 under a
    // code of their own (no run-length symbols: they would save a few
    // dozen bytes of a chart).
    // (Element by element: a range insert would export a symbol of the
    // standard library from the module.)
    std::vector<uint8_t> lengths;
    lengths.reserve(hlit + hdist);
    for (size_t k = 0; k < hlit; ++k) lengths.push_back(lit_len[k]);
    for (size_t k = 0; k < hdist; ++k) lengths.push_back(dist_len[k]);
    std::vector<uint32_t> len_count(19, 0);
    for (uint8_t l : lengths) ++len_count[l];
    size_t used = 0;
    for (uint32_t c : len_count) used += c != 0 ? 1 : 0;
    for (size_t k = 0; used < 2; ++k) {
        if (len_count[k] == 0) {
            len_count[k] = 1;
            ++used;
        }
    }
    const std::vector<uint8_t> len_len = code_lengths(len_count, 7);
    static constexpr int order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                      11, 4,  12, 3, 13, 2, 14, 1, 15};
    size_t hclen = std::size(order);
    while (hclen > 4 && len_len[static_cast<size_t>(order[hclen - 1])] == 0) --hclen;

    const std::vector<uint16_t> lit_code = canonical_codes(lit_len);
    const std::vector<uint16_t> dist_code = canonical_codes(dist_len);
    const std::vector<uint16_t> len_code = canonical_codes(len_len);

    out.reserve(out.size() + tokens.size() + 1024);
    out.push_back(0x78);  // deflate with a 32 KiB window
    out.push_back(0x01);  // the check bits of 0x78 and the fastest level
    bit_writer w(out);
    w.put(1, 1);  // the last block
    w.put(2, 2);  // with dynamic codes
    w.put(static_cast<uint32_t>(hlit - 257), 5);
    w.put(static_cast<uint32_t>(hdist - 1), 5);
    w.put(static_cast<uint32_t>(hclen - 4), 4);
    for (size_t k = 0; k < hclen; ++k) w.put(len_len[static_cast<size_t>(order[k])], 3);
    for (uint8_t l : lengths) w.put(len_code[l], len_len[l]);
    for (const deflate_token &t : tokens) {
        if (t.distance == 0) {
            w.put(lit_code[t.value], lit_len[t.value]);
            continue;
        }
        const size_t ls = length_of[t.value];
        w.put(lit_code[end_of_block + 1 + ls], lit_len[end_of_block + 1 + ls]);
        if (length_extra[ls] != 0) w.put(t.value - length_base[ls], length_extra[ls]);
        const auto ds = static_cast<size_t>(distance_index(t.distance));
        w.put(dist_code[ds], dist_len[ds]);
        if (distance_extra[ds] != 0) w.put(t.distance - distance_base[ds], distance_extra[ds]);
    }
    w.put(lit_code[end_of_block], lit_len[end_of_block]);
    w.flush();
    const uint32_t adler = libdeflate_adler32(1, data, size);
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(adler >> shift));
}

}  // namespace zyl::graph::drawing
