// Decoding of the CGI request: the raw text from the query string, the POST
// body or standard input, split at '&' into name=value pairs.  Relies only on
// the C library; the length a client states is checked before it sizes
// anything.
#include "cgi/request.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>

namespace zyl::cgi {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// CONTENT_LENGTH as a count of bytes: decimal digits only, at most
// max_post_length; false for anything else (negative, empty, huge).
bool parse_content_length(const char *text, size_t &length) {
    if (text == nullptr || *text == '\0') return false;
    size_t n = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        n = n * 10 + static_cast<size_t>(*p - '0');
        if (n > max_post_length) return false;
    }
    length = n;
    return true;
}

// One read of at most limit bytes that stops after a newline, cut at the
// first NUL as the text is a C string everywhere after this.  False at end
// of input before any byte.
bool read_piece(FILE *in, size_t limit, std::string &piece) {
    piece.clear();
    while (piece.size() < limit) {
        int c = std::getc(in);
        if (c == EOF) break;
        piece.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    if (piece.empty()) return false;
    piece.resize(std::strlen(piece.c_str()));
    return true;
}

}  // namespace

std::string &decode_string(std::string &text) {
    size_t w = 0;
    for (size_t r = 0; r < text.size();) {
        if (text[r] == '%') {
            int hi = r + 1 < text.size() ? hex_digit(text[r + 1]) : -1;
            int lo = r + 2 < text.size() ? hex_digit(text[r + 2]) : -1;
            if (hi >= 0 && lo >= 0) {
                text[w++] = static_cast<char>(hi * 16 + lo);
                r += 3;
            } else {
                ++r;  // a lone '%' is dropped, what follows is plain text
            }
            continue;
        }
        text[w++] = text[r++];
    }
    text.resize(w);
    return text;
}

const std::string *request::value(std::string_view name) const {
    for (const auto &v : vars_)
        if (v.name == name) return &v.value;
    return nullptr;
}

request request::parse(std::string text) {
    for (char &c : text)
        if (c == '+') c = ' ';
    request req;
    // Name to index, so that a long body of distinct names stays linear.
    std::unordered_map<std::string_view, size_t> index;
    size_t start = 0;
    while (start <= text.size() && !text.empty()) {
        size_t end = text.find('&', start);
        if (end == std::string::npos) end = text.size();
        std::string_view piece(text.data() + start, end - start);
        size_t eq = piece.find('=');
        if (eq != std::string_view::npos) {
            std::string_view name = piece.substr(0, eq);
            std::string value(piece.substr(eq + 1));
            decode_string(value);
            auto it = index.find(name);
            if (it != index.end()) {
                std::string &have = req.vars_[it->second].value;
                have.push_back('\n');
                have += value;
            } else {
                req.vars_.push_back({std::string(name), std::move(value)});
                index.emplace(name, req.vars_.size() - 1);
            }
        }
        start = end + 1;
    }
    return req;
}

bool read_request_text(FILE *in, FILE *out, std::string &text) {
    text.clear();
    const char *method = std::getenv("REQUEST_METHOD");
    const char *length = std::getenv("CONTENT_LENGTH");
    if (method != nullptr && std::strcmp(method, "POST") == 0) {
        size_t n = 0;
        if (!parse_content_length(length, n)) return false;
        return read_piece(in, n, text) && !text.empty();
    }
    if (method != nullptr && std::strcmp(method, "GET") == 0) {
        const char *query = std::getenv("QUERY_STRING");
        if (query == nullptr || *query == '\0') return false;
        text = query;
        return true;
    }
    std::fputs("(offline mode: enter name=value pairs on standard input)\n", out);
    std::fflush(out);
    // Reads of 99 bytes at most: a longer line arrives in pieces that join
    // up again, as only a piece ending in a newline gets the '&'.
    std::string piece;
    bool any = false;
    while (read_piece(in, 99, piece)) {
        any = true;
        if (!piece.empty() && piece.back() == '\n') piece.back() = '&';
        text += piece;
    }
    if (!any || text.empty()) return false;
    if (text.back() == '&') text.pop_back();
    return !text.empty();
}

bool read_request(FILE *in, FILE *out, request &req) {
    req = request();
    try {
        std::string text;
        if (!read_request_text(in, out, text)) return false;
        req = request::parse(std::move(text));
        return true;
    } catch (const std::bad_alloc &) {
        req = request();
        return false;
    }
}

}  // namespace zyl::cgi
