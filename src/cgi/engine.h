// The template engine of zylcgi: the page buffer and the scan that replaces
// each tag by its handler's output, the argument splitter with its quotes and
// nested tags, the template variables, and the HTTP header.  One engine
// serves one page; handlers reach the state of the page through it.
#ifndef ZYL_CGI_ENGINE_H
#define ZYL_CGI_ENGINE_H

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <map>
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
// the tag; empty for none.  A handler whose text carries a value from the
// request or the environment says so with engine::output_outside.
using tag_handler = std::string (*)(engine &, std::vector<std::string> &args);

struct tag {
    const char *text;  // "<ZYL::GETVAR"
    tag_handler handler;
};

// text with '&', '"' and '\'' written as "&amp;", "&quot;" and "&#39;": the
// same text to a browser, in an element or in any quoted attribute.
std::string html_escape(std::string_view text);

// The template variables: names compare exactly; a constant keeps its first
// value.  Each value remembers whether it took text from the request or the
// environment.
class variables {
public:
    variables();  // room for 10; prints a message (and goes on) when that fails
    const std::string *get(std::string_view name) const;
    // Whether the value of name took text from outside; false when unset.
    bool outside(std::string_view name) const;
    // Sets name to value (with its origin) unless it is constant; returns
    // the value the name now has, or nullptr (after a message on standard
    // error) when the store cannot grow.
    const std::string *put(std::string_view name, std::string_view value, bool is_const,
                           bool outside = false);

private:
    struct var {
        bool is_const;
        bool outside;  // the value took text from the request or the environment
        std::string name;
        std::string value;
    };
    std::vector<var> vars_;
};

// The files INCLUDE has read in this page, by name: a page is built from
// one reading of each, so a file included again and again is read once.
// Holds at most max_page_size bytes; GRAPH, which writes files, clears it.
class file_cache {
public:
    const std::string *find(const std::string &name) const;  // nullptr: not read yet
    void store(const std::string &name, const std::string &content);
    void clear();

private:
    std::map<std::string, std::string> files_;
    size_t bytes_ = 0;
};

class engine {
public:
    // req is nullptr when there is no request (filter mode included); it
    // must outlive the engine, as must both tables.
    engine(bool filter_mode, const request *req, std::span<const tag> page_tags,
           std::span<const tag> arg_tags);

    // Replaces every tag of the page table in page, left to right, going on
    // inside every output; an output that carries text from outside is
    // HTML-escaped first.  Throws fatal when a bound is passed.
    void expand_page(std::string &page);
    // The same for one argument with the argument table, nothing escaped.
    std::string expand_vars(std::string text);

    // Splits the arguments that start at pos in place (arguments compacted
    // behind the read position, NUL-terminated), expanding those that hold
    // a nested tag.  On success args holds "zylcgi" and the arguments and
    // end the position just past the closing '>' (or the end of the text);
    // false when a quote stays open, with every NUL written turned back
    // into a space.  Throws fatal for tags nested beyond max_nesting.
    bool scanargs(std::string &buf, size_t pos, std::vector<std::string> &args, size_t &end);

    bool filter_mode() const { return filter_; }
    const request *cgi_request() const { return req_; }

    // For the handler being called: whether argument k (1 on), or any
    // argument, took text from the request or the environment through a
    // nested tag.
    bool arg_outside(size_t k) const { return k < args_outside_.size() && args_outside_[k]; }
    bool args_outside() const { return any_arg_outside_; }
    // Marks the text the running handler returns as carrying such text.
    void output_outside(bool outside = true) { output_outside_ = outside; }

    variables vars;
    file_cache included;
    std::optional<std::vector<std::string>> calcpr;  // lines of the last graph
    bool calcpr_outside = false;  // the last graph's arguments took text from outside
    // The message in the error context was left by a tag whose arguments
    // took text from outside (it may quote them).
    bool error_outside = false;
    long goodfor = 0;  // seconds; <0 adds Refresh

private:
    // The text not scanned yet: buf from start on.  The bytes before start
    // are free, so an output goes in front of the rest without moving it.
    struct pending {
        std::string buf;
        size_t start = 0;
    };
    std::string scan(std::string text, std::span<const tag> tags, bool for_page, bool &outside);
    bool parse(pending &rest, const tag &t, bool for_page, size_t done, bool &outside);
    void splice(pending &rest, size_t end, const std::string &output, size_t done);
    std::string expand_arg(std::string text, bool &outside);
    bool split(std::string &buf, size_t pos, std::vector<std::string> &args,
               std::vector<bool> &outside, size_t &end);

    bool filter_;
    const request *req_;
    std::span<const tag> page_tags_;
    std::span<const tag> arg_tags_;
    unsigned long expansions_ = 0;
    int nesting_ = 0;
    std::vector<bool> args_outside_;  // of the handler being called
    bool any_arg_outside_ = false;    // args_outside_ holds a true (it is empty otherwise)
    bool output_outside_ = false;     // set by the handler being called
};

// Reads a whole file into out, without its first line when
// skip_first_line; the name "-" is standard input when dash_is_stdin.  The
// file is opened without waiting (a FIFO never blocks) and must be a
// regular file.  Returns the length, or -1 with "opening '%s': %s", "'%s' is
// not a regular file" or "reading '%s': %s" in the error context.  Throws
// fatal when memory runs out or the file exceeds max_page_size.
long readfile(const std::string &name, bool skip_first_line, std::string &out,
              bool dash_is_stdin = true);

// The HTTP date of t, "Sun, 06 Nov 1994 08:49:37 GMT", in English always.
std::string http_time(time_t t);

// The header of a page of length bytes: Content-Type, Content-Length, and
// with goodfor != 0 Last-Modified (now), Expires (now + |goodfor|) and for a
// negative goodfor Refresh; then the empty line.
std::string http_header(size_t length, long goodfor, time_t now);

}  // namespace zyl::cgi

#endif
