// The template engine of zylcgi: the page buffer and the scan that replaces
// each tag by its handler's output, the argument splitter with its quotes and
// nested tags, the template variables, and the HTTP header.  One engine
// serves one page; handlers reach the state of the page through it.
#ifndef ZYL_CGI_ENGINE_H
#define ZYL_CGI_ENGINE_H

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/request.h"

namespace zyl::cgi {

// A failure of the program as a whole: main prints what() on standard error
// and exits with status 1.
class fatal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// fatal with "<what>: <system text of errnum>\n".
[[noreturn]] void fail_system(const char *what, int errnum);

// Bounds of one page, so that a template whose outputs keep producing tags
// ends with a message instead of running on: the page (and any argument
// under expansion) in bytes, the tags replaced, and tags nested inside
// arguments.
constexpr size_t max_page_size = size_t{64} << 20;
constexpr unsigned long max_expansions = 1000000;
constexpr int max_nesting = 100;

class engine;

// A tag handler: args[0] is "zylcgi", the tag's arguments follow (so args
// can be passed on as an argument vector).  Returns the text that replaces
// the tag; empty for none.
using tag_handler = std::string (*)(engine &, std::vector<std::string> &args);

struct tag {
    const char *text;  // "<ZYL::GETVAR"
    tag_handler handler;
};

// The template variables: names compare exactly; a constant keeps its first
// value.
class variables {
public:
    variables();  // room for 10; prints a message (and goes on) when that fails
    const std::string *get(std::string_view name) const;
    // Sets name to value unless it is constant; returns the value the name
    // now has, or nullptr (after a message on standard error) when the store
    // cannot grow.
    const std::string *put(std::string_view name, std::string_view value, bool is_const);

private:
    struct var {
        bool is_const;
        std::string name;
        std::string value;
    };
    std::vector<var> vars_;
};

class engine {
public:
    // req is nullptr when there is no request (filter mode included); it
    // must outlive the engine, as must both tables.
    engine(bool filter_mode, const request *req, std::span<const tag> page_tags,
           std::span<const tag> arg_tags);

    // Replaces every tag of the page table in page, left to right, going on
    // inside every output.  Throws fatal when a bound is passed.
    void expand_page(std::string &page);
    // The same for one argument with the argument table.
    std::string expand_vars(std::string text);

    // Replaces the tag t at position i of buf, if the text there is t
    // followed by white space; true when it did.
    bool parse(std::string &buf, size_t i, const tag &t);
    // Splits the arguments that start at pos in place (arguments compacted
    // behind the read position, NUL-terminated), expanding those that hold
    // a nested tag.  On success args holds "zylcgi" and the arguments and
    // end the position just past the closing '>' (or the end of the text);
    // false when a quote stays open, with every NUL written turned back
    // into a space.  Throws fatal for tags nested beyond max_nesting.
    bool scanargs(std::string &buf, size_t pos, std::vector<std::string> &args, size_t &end);

    bool filter_mode() const { return filter_; }
    const request *cgi_request() const { return req_; }

    variables vars;
    std::optional<std::vector<std::string>> calcpr;  // lines of the last graph
    long goodfor = 0;                                // seconds; <0 adds Refresh

private:
    void scan(std::string &buf, std::span<const tag> tags);
    void splice(std::string &buf, size_t from, size_t to, const std::string &output);

    bool filter_;
    const request *req_;
    std::span<const tag> page_tags_;
    std::span<const tag> arg_tags_;
    unsigned long expansions_ = 0;
    int nesting_ = 0;
};

// Reads a whole file ("-": standard input) into out, without its first line
// when skip_first_line.  Returns the length, or -1 with "opening '%s': %s"
// (or "reading '%s': %s") in the error context.  Throws fatal when memory
// runs out or the file exceeds max_page_size.
long readfile(const std::string &name, bool skip_first_line, std::string &out);

// The HTTP date of t, "Sun, 06 Nov 1994 08:49:37 GMT", in English always.
std::string http_time(time_t t);

// The header of a page of length bytes: Content-Type, Content-Length, and
// with goodfor != 0 Last-Modified (now), Expires (now + |goodfor|) and for a
// negative goodfor Refresh; then the empty line.
std::string http_header(size_t length, long goodfor, time_t now);

}  // namespace zyl::cgi

#endif
