// libFuzzer target for zylcgi's request decoding.  The first byte selects
// GET (the rest is the query string, up to a NUL), POST (a stated length in
// the text up to the first newline, the body after it) or offline input (the
// rest as standard input).  Checks that every variable is there once, that
// names hold no '&', '=' or '+', and that decoding never lengthens a text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "cgi/request.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const int mode = data[0] % 3;
    std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    unsetenv("QUERY_STRING");
    unsetenv("CONTENT_LENGTH");
    std::string stdin_text;
    if (mode == 0) {
        setenv("REQUEST_METHOD", "GET", 1);
        setenv("QUERY_STRING", rest.c_str(), 1);
    } else if (mode == 1) {
        setenv("REQUEST_METHOD", "POST", 1);
        const size_t nl = rest.find('\n');
        const std::string length = rest.substr(0, nl);
        setenv("CONTENT_LENGTH", length.c_str(), 1);
        stdin_text = nl == std::string::npos ? "" : rest.substr(nl + 1);
    } else {
        unsetenv("REQUEST_METHOD");
        stdin_text = rest;
    }

    FILE *in = stdin_text.empty() ? std::fopen("/dev/null", "r")
                                  : fmemopen(stdin_text.data(), stdin_text.size(), "r");
    FILE *out = std::fopen("/dev/null", "w");
    check(in != nullptr && out != nullptr);
    zyl::cgi::request req;
    const bool got = zyl::cgi::read_request(in, out, req);
    std::fclose(in);
    std::fclose(out);

    check(got || req.vars().empty());
    std::set<std::string> names;
    size_t total = 0;
    for (const auto &v : req.vars()) {
        check(names.insert(v.name).second);
        check(v.name.find_first_of("&=+") == std::string::npos);
        check(req.value(v.name) == &v.value);
        total += v.name.size() + v.value.size();
    }
    check(total <= rest.size() + req.vars().size());

    std::string text = rest;
    zyl::cgi::decode_string(text);
    check(text.size() <= rest.size());
    return 0;
}
