// The CGI request of one page: the name=value pairs of a GET query string,
// a POST body or, outside a web server, lines typed on standard input.
// Decoding never fails: input that cannot be read, or is too large, is simply
// no request, and every lookup then finds nothing.
#ifndef ZYL_CGI_REQUEST_H
#define ZYL_CGI_REQUEST_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace zyl::cgi {

// A POST body above this many bytes is no request (the length would size
// the read buffer).
constexpr size_t max_post_length = 1 << 20;

struct request_var {
    std::string name;   // as it arrived, '+' turned into a space
    std::string value;  // %-decoded; several values of one name joined by '\n'
};

class request {
public:
    // The variables in order of first appearance, one per distinct name.
    const std::vector<request_var> &vars() const { return vars_; }
    // The value of the variable with exactly this name, or nullptr.
    const std::string *value(std::string_view name) const;

    // Splits raw request text ("a=1&b=2", '+' not yet replaced) into
    // variables; pieces without '=' are skipped.  Throws std::bad_alloc.
    static request parse(std::string text);

private:
    std::vector<request_var> vars_;
};

// Decodes %XX escapes in place (either case); a '%' without two hexadecimal
// digits after it is dropped.  Returns text.
std::string &decode_string(std::string &text);

// Reads the raw request text as the environment says: QUERY_STRING for GET,
// one line of at most CONTENT_LENGTH bytes of in for POST, and for any other
// method (or none) every line of in, after a prompt on out, each newline
// turned into '&'.  False when there is no request text.
bool read_request_text(FILE *in, FILE *out, std::string &text);

// read_request_text and parse; false (and no variables) for no request,
// also when memory runs out.
bool read_request(FILE *in, FILE *out, request &req);

}  // namespace zyl::cgi

#endif
