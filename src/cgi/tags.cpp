// The tag handlers.  A handler never stops the page on bad arguments: it
// returns an error text in square brackets that shows in place of the tag.
// Library failures arrive through the error context, which INCLUDE,
// TIME::LAST and a failing GRAPH report and clear; TIME::STRFTIME leaves its
// failures there for the next of them.  Every handler tells the engine
// whether its text carries request or environment text, which the page
// escapes: the values themselves, and what a tag made of arguments that
// took them.
#include "cgi/tags.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "core/version.h"
#include "zyl.h"

namespace zyl::cgi {

namespace {

using args_t = std::vector<std::string>;

long count(const args_t &args) { return static_cast<long>(args.size()) - 1; }

// The message in the error context as "[ERROR: %s]", clearing it; empty
// when there is none.  It may quote the arguments of this tag or of the one
// that left it.
std::string take_error(engine &e) {
    if (!zyl_test_error()) return "";
    std::string text = std::string("[ERROR: ") + zyl_get_error() + "]";
    zyl_clear_error();
    e.output_outside(e.args_outside() || e.error_outside);
    e.error_outside = false;
    return text;
}

// A text made of the tag's arguments: it carries what they took.
std::string from_args(engine &e, std::string text) {
    e.output_outside(e.args_outside());
    return text;
}

// A value from the request or the environment.
std::string from_outside(engine &e, std::string text) {
    e.output_outside();
    return text;
}

// "[ERROR:_getenv_'name'_failed" and the like, cut to 127 bytes.
std::string not_found(const char *what, const std::string &name) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "[ERROR:_%s_'%s'_failed", what, name.c_str());
    return buf;
}

// Local time t with format into at most limit bytes (the terminator
// included); empty when the result does not fit or is empty.
std::string format_time(time_t t, const std::string &format, size_t limit) {
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr) return "";
    std::unique_ptr<char[]> buf(new (std::nothrow) char[limit]);
    if (!buf) throw std::bad_alloc();
    const size_t n = std::strftime(buf.get(), limit, format.c_str(), &tm);
    return std::string(buf.get(), n);
}

const std::string *cgi_value(engine &e, const std::string &name) {
    return e.cgi_request() != nullptr ? e.cgi_request()->value(name) : nullptr;
}

std::string cgiget(engine &e, args_t &args) {
    if (count(args) < 1) return "[ERROR: not enough arguments for ZYL::CV]";
    const std::string *v = cgi_value(e, args[1]);
    return v != nullptr ? from_outside(e, strip(*v)) : "";
}

std::string cgigetq(engine &e, args_t &args) {
    if (count(args) < 1) return "[ERROR: not enough argument for ZYL::CV::QUOTE]";
    const std::string *v = cgi_value(e, args[1]);
    if (v == nullptr) return "";
    try {
        return from_outside(e, quote_value(*v));
    } catch (const std::bad_alloc &) {
        fail_system("Malloc Buffer", ENOMEM);
    }
}

std::string cgigetqp(engine &e, args_t &args) {
    if (count(args) < 1) return "[ERROR: not enough arguments for ZYL::CV::PATH]";
    const std::string *v = cgi_value(e, args[1]);
    if (v == nullptr) return "";
    try {
        return from_outside(e, path_value(*v));
    } catch (const std::bad_alloc &) {
        fail_system("cgigetqp(): Malloc Path Buffer", ENOMEM);
    }
}

std::string zylgetenv(engine &e, args_t &args) {
    if (count(args) != 1) return "[ERROR: getenv failed because it did not get 1 argument only]";
    const char *v = std::getenv(args[1].c_str());
    return v != nullptr ? from_outside(e, strip(v)) : from_args(e, not_found("getenv", args[1]));
}

// A variable the template wrote prints as written; one that took outside
// text is escaped.
std::string zylgetvar(engine &e, args_t &args) {
    if (count(args) != 1) return "[ERROR: getvar failed because it did not get 1 argument only]";
    const std::string *v = e.vars.get(args[1]);
    if (v == nullptr) return from_args(e, not_found("getvar", args[1]));
    e.output_outside(e.vars.outside(args[1]));
    return *v;
}

std::string setvar(engine &e, args_t &args, bool is_const) {
    if (count(args) < 2) return "[ERROR: putvar failed because not enough arguments were defined]";
    return e.vars.put(args[1], args[2], is_const, e.arg_outside(2)) != nullptr
               ? ""
               : "[ERROR: putvar failed]";
}
std::string zylsetvar(engine &e, args_t &args) { return setvar(e, args, false); }
std::string zylsetvarconst(engine &e, args_t &args) { return setvar(e, args, true); }

std::string zylsetenv(engine &, args_t &args) {
    if (count(args) < 2) return "[ERROR: setenv failed because not enough arguments were defined]";
    // The environment keeps the buffer it is given: it is released only
    // when putenv refuses it.
    char *entry = sprintf_alloc("%s=%s", args[1].c_str(), args[2].c_str());
    if (entry == nullptr) return "[ERROR: allocating setenv buffer]";
    if (putenv(entry) != 0) {
        std::free(entry);
        return "[ERROR: failed to do putenv]";
    }
    return "";
}

std::string zylgoodfor(engine &e, args_t &args) {
    if (count(args) != 1) return "[ERROR: goodfor expected 1 argument]";
    e.goodfor = std::strtol(args[1].c_str(), nullptr, 10);
    return e.goodfor != 0 ? "" : "[ERROR: goodfor value must not be 0]";
}

std::string zylgetinternal(engine &, args_t &args) {
    if (count(args) != 1) return "[ERROR: internal expected 1 argument]";
    if (strcasecmp(args[1].c_str(), "VERSION") == 0) return ZYL_VERSION_TEXT;
    if (strcasecmp(args[1].c_str(), "COMPILETIME") == 0) return __DATE__ " " __TIME__;
    return "[ERROR: internal unknown argument]";
}

// The content is the server's file, shown as it is, even when a request
// value chose its name; "-" is a file of that name, not standard input.
std::string includefile(engine &e, args_t &args) {
    if (count(args) < 1) return "[ERROR: No Inclue file defined]";
    // A failure left before (TIME::STRFTIME) shows instead of the file.
    if (!zyl_test_error()) {
        if (const std::string *cached = e.included.find(args[1])) return *cached;
    }
    std::string content;
    readfile(args[1], false, content, false);
    if (zyl_test_error()) return take_error(e);
    e.included.store(args[1], content);
    return content;
}

struct lines_owner {
    char **lines = nullptr;
    ~lines_owner() {
        if (lines == nullptr) return;
        for (char **p = lines; *p != nullptr; ++p) std::free(*p);
        std::free(lines);
    }
};

const char img_prefix[] = "<IMG SRC=\"./";
const char img_size[] = "\" WIDTH=\"";

// The default image line with its file name escaped for the attribute; the
// rest of the line is the library's digits.
std::string escape_img_name(const std::string &line) {
    const size_t from = sizeof img_prefix - 1;
    const size_t to = line.rfind(img_size);
    if (!line.starts_with(img_prefix) || to == std::string::npos || to < from) return "";
    return line.substr(0, from) + html_escape(line.substr(from, to - from)) + line.substr(to);
}

std::string drawgraph(engine &e, args_t &args) {
    bool imginfo = false;
    for (size_t i = 1; i < args.size(); ++i)
        if (args[i] == "--imginfo" || args[i] == "-f") imginfo = true;
    if (!imginfo) {
        args.emplace_back("--imginfo");
        args.emplace_back(std::string(img_prefix) + "%s" + img_size + "%lu\" HEIGHT=\"%lu\">");
    }
    e.calcpr.reset();
    e.included.clear();  // the graph may write a file the page includes
    // PRINT formats are arguments too: their lines carry what they took.
    e.calcpr_outside = e.args_outside();
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    lines_owner printed;
    int xsize = 0, ysize = 0;
    double ymin = 0, ymax = 0;
    const int status = zyl_graph(static_cast<int>(args.size()), argv.data(), &printed.lines, &xsize,
                                 &ysize, nullptr, &ymin, &ymax);
    if (printed.lines != nullptr) {
        std::vector<std::string> lines;
        for (char **p = printed.lines; *p != nullptr; ++p) lines.emplace_back(*p);
        e.calcpr = std::move(lines);
    }
    if (status == -1) return take_error(e);
    if (!e.calcpr || e.calcpr->empty()) return "";
    std::string &line = e.calcpr->front();
    if (!imginfo) {
        if (std::string escaped = escape_img_name(line); !escaped.empty()) {
            line = std::move(escaped);
            return line;
        }
        e.output_outside();  // not the line asked for: shown as text
        return line;
    }
    // Its own format is the template's markup; with outside text in the
    // arguments it is shown as text.
    return from_args(e, line);
}

std::string drawprint(engine &e, args_t &args) {
    const char *error = "[ERROR: ZYL::PRINT argument error]";
    if (count(args) != 1 || !e.calcpr) return error;
    const long n = std::strtol(args[1].c_str(), nullptr, 10);
    const long lines = static_cast<long>(e.calcpr->size());
    if (n < 0 || n >= lines - 1) return error;
    e.output_outside(e.calcpr_outside);
    return (*e.calcpr)[static_cast<size_t>(n) + 1];
}

std::string printtimelast(engine &e, args_t &args) {
    // The tag's own name shows as entities, or the scan would take it for
    // a tag again.
    if (count(args) != 2)
        return "[ERROR: expected &lt;ZYL::TIME::LAST file.zyl strftime-format&gt;]";
    char *argv[] = {args[0].data(), args[1].data(), nullptr};
    const time_t last = zyl_last(2, argv);
    if (zyl_test_error()) return take_error(e);
    try {
        return from_args(e, format_time(last, args[2], 254));
    } catch (const std::bad_alloc &) {
        return "[ERROR: allocating strftime buffer]";
    }
}

std::string printtimenow(engine &e, args_t &args) {
    if (count(args) < 1) return "[ERROR: too few arguments for ZYL::TIME::NOW]";
    if (count(args) > 1) return "[ERROR: not enough arguments for ZYL::TIME::NOW]";
    try {
        return from_args(e, format_time(std::time(nullptr), args[1], 254));
    } catch (const std::bad_alloc &) {
        return "[ERROR: allocating strftime buffer]";
    }
}

std::string printstrftime(engine &e, args_t &args) {
    if (count(args) != 4) {
        zyl_set_error("wrong number of args %ld", count(args));
        return "";
    }
    zyl_time_value_t start_tv, end_tv;
    zyl_parsetime("end-24h", &start_tv);
    zyl_parsetime("now", &end_tv);
    if (const char *msg = zyl_parsetime(args[2].c_str(), &start_tv)) {
        zyl_set_error("start time: %s", msg);
        return "";
    }
    if (const char *msg = zyl_parsetime(args[3].c_str(), &end_tv)) {
        zyl_set_error("end time: %s", msg);
        return "";
    }
    time_t start = 0, end = 0;
    if (zyl_proc_start_end(&start_tv, &end_tv, &start, &end) == -1) return "";
    time_t chosen;
    if (strcasecmp(args[1].c_str(), "START") == 0) {
        chosen = start;
    } else if (strcasecmp(args[1].c_str(), "END") == 0) {
        chosen = end;
    } else {
        zyl_set_error("start/end not found in '%s'", args[1].c_str());
        return "";
    }
    std::string text = format_time(chosen, args[4], 256);
    if (text.empty()) zyl_set_error("strftime failed");
    return from_args(e, std::move(text));
}

const tag page_table[] = {
    {"<ZYL::CV", cgiget},
    {"<ZYL::CV::PATH", cgigetqp},
    {"<ZYL::CV::QUOTE", cgigetq},
    {"<ZYL::GETENV", zylgetenv},
    {"<ZYL::GETVAR", zylgetvar},
    {"<ZYL::GOODFOR", zylgoodfor},
    {"<ZYL::GRAPH", drawgraph},
    {"<ZYL::INCLUDE", includefile},
    {"<ZYL::PRINT", drawprint},
    {"<ZYL::SETCONSTVAR", zylsetvarconst},
    {"<ZYL::SETENV", zylsetenv},
    {"<ZYL::SETVAR", zylsetvar},
    {"<ZYL::TIME::LAST", printtimelast},
    {"<ZYL::TIME::NOW", printtimenow},
    {"<ZYL::TIME::STRFTIME", printstrftime},
    {"<ZYL::INTERNAL", zylgetinternal},
};
// The first four read the request and the environment.
constexpr size_t outside_tags = 4;

const tag arg_table[] = {
    {"<ZYL::CV", cgiget},
    {"<ZYL::CV::QUOTE", cgigetq},
    {"<ZYL::CV::PATH", cgigetqp},
    {"<ZYL::GETENV", zylgetenv},
    {"<ZYL::GETVAR", zylgetvar},
    {"<ZYL::TIME::LAST", printtimelast},
    {"<ZYL::TIME::NOW", printtimenow},
    {"<ZYL::TIME::STRFTIME", printstrftime},
    {"<ZYL::INTERNAL", zylgetinternal},
};

}  // namespace

std::span<const tag> page_tags(bool filter_mode) {
    std::span<const tag> all(page_table);
    return filter_mode ? all.subspan(outside_tags) : all;
}

std::span<const tag> arg_tags() { return arg_table; }

std::string strip(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        if (c == '<' || c == '>') c = '_';
    return out;
}

std::string quote_value(std::string_view text) {
    const std::string value = strip(text);
    std::string out;
    out.reserve(value.size() + 3);
    out.push_back('"');
    for (char c : value) {
        if (c == '"') {
            out += "\"'\"'\"";
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

namespace {

// Quotes, the backquote, the characters that end or escape a URL path or a
// shell word, blanks and control characters.
bool unsafe_in_path(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f || std::strchr("\"'`&#?%\\", c) != nullptr;
}

}  // namespace

std::string path_value(std::string_view text) {
    std::string out = strip(text);
    for (char &c : out)
        if (unsafe_in_path(c)) c = '_';
    for (size_t i = 0; i + 1 < out.size(); ++i) {
        if (out[i] == '.' && out[i + 1] == '.') {
            out[i] = out[i + 1] = '_';
            ++i;
        }
    }
    for (size_t i = 0; i < out.size() && out[i] == '/'; ++i) out[i] = '_';
    // A ':' before the first '/' would make a URL of another scheme
    // ("javascript:") of the name.
    for (size_t i = 0; i < out.size() && out[i] != '/'; ++i)
        if (out[i] == ':') out[i] = '_';
    return out;
}

}  // namespace zyl::cgi
