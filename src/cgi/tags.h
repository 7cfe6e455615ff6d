// The ZYL:: tags of a template and their handlers, in the two orders the
// engine tries them: on the page, and inside the arguments of another tag.
#ifndef ZYL_CGI_TAGS_H
#define ZYL_CGI_TAGS_H

#include <span>
#include <string>
#include <string_view>

#include "cgi/engine.h"

namespace zyl::cgi {

// The page table; without the CV and GETENV tags in filter mode.
std::span<const tag> page_tags(bool filter_mode);
// The argument table (the same in both modes).
std::span<const tag> arg_tags();

// Text from outside the template with '<' and '>' turned into '_', so that
// it never forms a tag when the scan reaches it.
std::string strip(std::string_view text);
// The stripped value in double quotes for a shell-style command line, each
// '"' written as "'"'" (close, a quoted quote, open again).
std::string quote_value(std::string_view text);
// The stripped value as a plain relative path: every pair of dots becomes
// two underscores, every leading '/' an underscore, and every character not
// safe in a file name or a URL path (quotes, '`', '&', '#', '?', '%', '\\',
// blanks, control characters) an underscore, as is a ':' before the first
// '/', which would begin a URL scheme.
std::string path_value(std::string_view text);

}  // namespace zyl::cgi

#endif
