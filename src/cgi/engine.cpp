// The template engine: scan, tag recogniser, argument splitter, variables,
// file reading and the HTTP header.  Tag outputs are put in front of the
// text still to be scanned and scanned in turn, so the scan is bounded (page
// size, tag count, nesting) rather than trusted to end.  The scanned part is
// final and is appended to once; the rest keeps free room in front, so an
// output never moves the text behind it and a page costs its length.
#include "cgi/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "zyl.h"

namespace zyl::cgi {

namespace {

const char parsing_problem[] =
    "[ERROR: Parsing Problem with the following text\n"
    " Check original file. This may have been altered by parsing.]\n\n";

// Control characters count as spaces between arguments.
bool is_blank(char c) { return c == ' ' || static_cast<unsigned char>(c) < 0x20; }

struct file_closer {
    void operator()(FILE *f) const noexcept { std::fclose(f); }
};

// Closes a descriptor not yet handed to a stream.
struct fd_owner {
    int fd = -1;
    ~fd_owner() {
        if (fd >= 0) close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

}  // namespace

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

void fail_system(const char *what, int errnum) {
    std::string text(what);
    text += text.ends_with(':') ? " " : ": ";
    throw fatal(text + std::strerror(errnum) + "\n");
}

variables::variables() {
    try {
        vars_.reserve(10);
    } catch (const std::bad_alloc &) {
        std::fputs("ERROR: unable to initialize variable store\n", stderr);
    }
}

const std::string *variables::get(std::string_view name) const {
    for (const auto &v : vars_)
        if (v.name == name) return &v.value;
    return nullptr;
}

bool variables::outside(std::string_view name) const {
    for (const auto &v : vars_)
        if (v.name == name) return v.outside;
    return false;
}

const std::string *variables::put(std::string_view name, std::string_view value, bool is_const,
                                  bool outside) {
    try {
        for (auto &v : vars_) {
            if (v.name != name) continue;
            if (!v.is_const) {
                v.value.assign(value);
                v.is_const = is_const;
                v.outside = outside;
            }
            return &v.value;
        }
        vars_.push_back({is_const, outside, std::string(name), std::string(value)});
        return &vars_.back().value;
    } catch (const std::bad_alloc &) {
        std::fputs("ERROR: Unable to realloc variable heap\n", stderr);
        return nullptr;
    }
}

engine::engine(bool filter_mode, const request *req, std::span<const tag> page_tags,
               std::span<const tag> arg_tags)
    : filter_(filter_mode), req_(req), page_tags_(page_tags), arg_tags_(arg_tags) {}

void engine::expand_page(std::string &page) {
    bool outside = false;
    page = scan(std::move(page), page_tags_, true, outside);
}

std::string engine::expand_vars(std::string text) {
    bool outside = false;
    return expand_arg(std::move(text), outside);
}

std::string engine::expand_arg(std::string text, bool &outside) {
    ++nesting_;
    struct leave {
        int &n;
        ~leave() { --n; }
    } guard{nesting_};
    return scan(std::move(text), arg_tags_, false, outside);
}

std::string engine::scan(std::string text, std::span<const tag> tags, bool for_page,
                         bool &outside) {
    // Each position holding '<' is tried with every tag of the table in
    // order, on the text as the tags before left it; then the scan moves one
    // character on.  So right where an output lands only the tags after the
    // one that made it are tried, and the scan goes on inside the output.
    pending rest{std::move(text), 0};
    std::string done;
    try {
        done.reserve(rest.buf.size());
        for (;;) {
            const char *base = rest.buf.data();
            const size_t size = rest.buf.size();
            const void *lt = std::memchr(base + rest.start, '<', size - rest.start);
            const size_t i =
                lt != nullptr ? static_cast<size_t>(static_cast<const char *>(lt) - base) : size;
            done.append(base + rest.start, i - rest.start);
            rest.start = i;
            if (i == size) break;
            for (const tag &t : tags) parse(rest, t, for_page, done.size(), outside);
            if (rest.start == rest.buf.size()) break;
            done.push_back(rest.buf[rest.start++]);
        }
    } catch (const std::bad_alloc &) {
        fail_system("Realoc buf:", ENOMEM);
    }
    return done;
}

bool engine::parse(pending &rest, const tag &t, bool for_page, size_t done, bool &outside) {
    std::string &buf = rest.buf;
    const size_t i = rest.start;
    const size_t n = std::strlen(t.text);
    if (i + n >= buf.size() || buf.compare(i, n, t.text) != 0) return false;
    if (!std::isspace(static_cast<unsigned char>(buf[i + n]))) return false;

    if (++expansions_ > max_expansions) {
        throw fatal("ERROR: the template expands into more than " + std::to_string(max_expansions) +
                    " tags\n");
    }
    std::vector<std::string> args;
    std::vector<bool> taken;  // which arguments took outside text; empty for none
    size_t end = 0;
    std::string output;
    bool output_outside = false;
    if (split(buf, i + n, args, taken, end)) {
        // Nested tags ran during the split; from here on the state belongs
        // to this tag's handler.
        any_arg_outside_ = !taken.empty();
        args_outside_ = std::move(taken);
        output_outside_ = false;
        output = t.handler(*this, args);
        output_outside = output_outside_;
        if (args_outside() && zyl_test_error()) error_outside = true;
    } else {
        end = i + 1;  // only the '<': the rest of the text stays, as the split left it
        output = parsing_problem;
    }
    // Texts are C strings for the handlers and the page: an output ends at
    // its first NUL.
    output.resize(std::strlen(output.c_str()));
    if (output_outside) {
        outside = true;
        if (for_page) output = html_escape(output);
    }
    splice(rest, end, output, done);
    return true;
}

void engine::splice(pending &rest, size_t end, const std::string &output, size_t done) {
    std::string &buf = rest.buf;
    const size_t len = output.size();
    const size_t tail = buf.size() - end;
    if (done + len + tail > max_page_size) {
        throw fatal("ERROR: the page grows beyond " + std::to_string(max_page_size) + " bytes\n");
    }
    if (len <= end) {
        // The replaced range and the room before it take the output.
        std::memcpy(buf.data() + end - len, output.data(), len);
        rest.start = end - len;
        return;
    }
    // As much room again as the text now holds, so that outputs put in
    // front one after another cost their length.
    const size_t room = len + tail;
    std::string grown(room + len + tail, '\0');
    std::memcpy(grown.data() + room, output.data(), len);
    std::memcpy(grown.data() + room + len, buf.data() + end, tail);
    buf.swap(grown);
    rest.start = room;
}

bool engine::scanargs(std::string &buf, size_t pos, std::vector<std::string> &args, size_t &end) {
    std::vector<bool> outside;
    return split(buf, pos, args, outside, end);
}

bool engine::split(std::string &buf, size_t pos, std::vector<std::string> &args,
                   std::vector<bool> &outside, size_t &end) {
    args.clear();
    args.reserve(32);
    args.emplace_back("zylcgi");
    outside.clear();  // grown only for an argument that took outside text
    const size_t len = buf.size();
    size_t r = pos;
    while (r < len && is_blank(buf[r])) ++r;
    size_t w = r;  // arguments are compacted behind the read position

    char quote = 0;
    bool open = false;
    int depth = 0;        // nested '<' brackets
    bool nested = false;  // the open argument holds a nested tag
    size_t arg_start = 0;
    std::vector<size_t> nuls;  // the terminators written, undone on failure

    auto finish_arg = [&](size_t arg_end) {
        std::string arg = buf.substr(arg_start, arg_end - arg_start);
        bool arg_outside = false;
        if (nested) {
            if (nesting_ >= max_nesting) {
                throw fatal("ERROR: tags nested deeper than " + std::to_string(max_nesting) +
                            " levels\n");
            }
            arg = expand_arg(std::move(arg), arg_outside);
        }
        if (arg_outside) {
            outside.resize(args.size() + 1);
            outside[args.size()] = true;
        }
        args.push_back(std::move(arg));
        open = false;
        nested = false;
    };

    while (r < len) {
        char c = buf[r];
        if (c == '>' && quote == 0 && depth == 0) {
            ++r;
            break;
        }
        ++r;
        if (is_blank(c)) c = ' ';
        if (c == ' ') {
            if (quote != 0 || depth > 0) {
                buf[w++] = c;
            } else if (open) {
                nuls.push_back(w);
                buf[w] = '\0';
                finish_arg(w++);
            }
            continue;
        }
        if (c == '"' || c == '\'') {
            if (quote != 0) {
                if (c == quote) {
                    quote = 0;
                } else {
                    buf[w++] = c;
                }
            } else {
                if (!open) {
                    open = true;
                    arg_start = w;
                }
                quote = c;
            }
            continue;
        }
        if (!open) {
            open = true;
            arg_start = w;
        }
        buf[w++] = c;
        if (c == '>' && depth > 0) {
            --depth;
        } else if (c == '<') {
            ++depth;
            if (buf.compare(r, 5, "ZYL::") == 0) nested = true;
        }
    }
    if (w < len) {
        buf[w] = '\0';
        nuls.push_back(w);
    }
    if (open) finish_arg(w);
    if (quote != 0) {
        for (size_t p : nuls) buf[p] = ' ';
        return false;
    }
    end = r;
    return true;
}

const std::string *file_cache::find(const std::string &name) const {
    const auto it = files_.find(name);
    return it != files_.end() ? &it->second : nullptr;
}

void file_cache::store(const std::string &name, const std::string &content) {
    if (files_.contains(name) || bytes_ + content.size() > max_page_size) return;
    files_.emplace(name, content);
    bytes_ += content.size();
}

void file_cache::clear() {
    files_.clear();
    bytes_ = 0;
}

long readfile(const std::string &name, bool skip_first_line, std::string &out, bool dash_is_stdin) {
    out.clear();
    std::unique_ptr<FILE, file_closer> owned;
    FILE *f = stdin;
    struct stat st {};
    if (name != "-" || !dash_is_stdin) {
        // Opened without waiting for a writer, so that a FIFO is refused
        // instead of blocking the page; reads block again.
        fd_owner fd;
        do {
            fd.fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        } while (fd.fd < 0 && errno == EINTR);
        if (fd.fd < 0 || fstat(fd.fd, &st) != 0) {
            zyl_set_error("opening '%s': %s", name.c_str(), zyl_strerror(errno));
            return -1;
        }
        if (!S_ISREG(st.st_mode)) {
            zyl_set_error("'%s' is not a regular file", name.c_str());
            return -1;
        }
        const int flags = fcntl(fd.fd, F_GETFL);
        if (flags == -1 || fcntl(fd.fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
            zyl_set_error("opening '%s': %s", name.c_str(), zyl_strerror(errno));
            return -1;
        }
        owned.reset(fdopen(fd.fd, "rb"));
        if (!owned) {
            zyl_set_error("opening '%s': %s", name.c_str(), zyl_strerror(errno));
            return -1;
        }
        fd.release();
        f = owned.get();
    }
    if (skip_first_line) {
        int c;
        while ((c = std::getc(f)) != EOF && c != '\n') {
        }
    }
    size_t size = 1024;
    if (owned && st.st_size > 0 && static_cast<unsigned long long>(st.st_size) < max_page_size) {
        size = std::max(size, static_cast<size_t>(st.st_size) + 1);
    }
    try {
        out.reserve(size + 4);
    } catch (const std::bad_alloc &) {
        fail_system("Allocate Buffer:", ENOMEM);
    }
    char chunk[65536];
    for (;;) {
        const size_t got = std::fread(chunk, 1, sizeof chunk, f);
        if (got > 0) {
            if (out.size() + got > max_page_size) {
                throw fatal("ERROR: '" + name + "' is larger than " +
                            std::to_string(max_page_size) + " bytes\n");
            }
            try {
                out.append(chunk, got);
            } catch (const std::bad_alloc &) {
                fail_system("Realloc Buffer:", ENOMEM);
            }
        }
        if (got < sizeof chunk) break;
    }
    if (std::ferror(f)) {
        const int err = errno;
        zyl_set_error("reading '%s': %s", name.c_str(), zyl_strerror(err));
        out.clear();
        return -1;
    }
    return static_cast<long>(out.size());
}

std::string http_time(time_t t) {
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm;
    if (gmtime_r(&t, &tm) == nullptr) return "";
    char buf[60];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                  tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return buf;
}

std::string http_header(size_t length, long goodfor, time_t now) {
    std::string h = "Content-Type: text/html\nContent-Length: " + std::to_string(length) + "\n";
    if (goodfor != 0) {
        // |LONG_MIN| does not fit a long, and an expiry past the year 9999
        // has no HTTP date: it is held at the last second of that year.
        const unsigned long magnitude = goodfor < 0 ? 0UL - static_cast<unsigned long>(goodfor)
                                                    : static_cast<unsigned long>(goodfor);
        constexpr time_t last_date = 253402300799;  // 9999-12-31 23:59:59 UTC
        const time_t expires =
            now >= last_date || magnitude > static_cast<unsigned long>(last_date - now)
                ? last_date
                : now + static_cast<time_t>(magnitude);
        h += "Last-Modified: " + http_time(now) + "\n";
        h += "Expires: " + http_time(expires) + "\n";
        if (goodfor < 0) h += "Refresh: " + std::to_string(magnitude) + "\n";
    }
    h += "\n";
    return h;
}

}  // namespace zyl::cgi
