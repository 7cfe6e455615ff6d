// zylcgi: the interpreter of HTML templates with ZYL:: tags.  A template
// names zylcgi on its first line and runs as a CGI program; zylcgi decodes
// the request, replaces the tags and writes the HTTP header and the page.
// With --filter it processes any text file, with no request and no header.
// One page per process: nothing is kept beyond it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "cgi/engine.h"
#include "cgi/request.h"
#include "cgi/tags.h"
#include "core/options.h"
#include "zyl.h"

namespace {

using namespace zyl::cgi;

// The word an unknown option came in, read from getopt_long's state by the
// option reader: a long one getopt has stepped over; a short one may stand
// in a cluster it has not finished, so that is the first word of options
// whose letters before it are all known.
std::string unknown_word(int argc, char *const *argv, const char *known, const struct option *) {
    const char *word = "";
    if (optopt == 0) {
        if (optind >= 1 && optind - 1 < argc) word = argv[optind - 1];
    } else {
        for (int i = 1; i < argc && *word == '\0'; ++i) {
            const char *w = argv[i];
            if (w[0] != '-' || w[1] == '-' || w[1] == '\0') continue;
            const char *p = w + 1;
            while (*p != '\0' && *p != optopt && std::strchr(known, *p) != nullptr) ++p;
            if (*p == optopt) word = w;
        }
    }
    return std::string("unknown commandline option '") + word + "'";
}

int run(int argc, char **argv) {
    bool filter = false;
    const zyl::option_spec options[] = {zyl::flag_option("filter", 'f', &filter)};
    const auto files = zyl::read_options(argc, argv, options, nullptr, unknown_word);
    if (!files) {
        std::printf("%s\n", zyl_get_error());
        return 255;
    }

    // The request is read before the template: a template on standard
    // input comes after it.
    request req;
    const bool have_request = !filter && read_request(stdin, stdout, req);

    if (files->empty()) {
        std::fputs("ERROR: expected a filename\n", stderr);
        return 1;
    }
    std::string page;
    if (readfile(files->front(), true, page) < 0) {
        std::fprintf(stderr, "ERROR: %s\n", zyl_get_error());
        return 1;
    }
    page.resize(std::strlen(page.c_str()));  // the page is a C string

    engine e(filter, have_request ? &req : nullptr, page_tags(filter), arg_tags());
    e.expand_page(page);

    std::string out;
    if (!filter) out = http_header(page.size(), e.goodfor, std::time(nullptr));
    out += page;
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "ERROR: writing the page: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (const fatal &f) {
        std::fputs(f.what(), stderr);
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "ERROR: %s\n", std::strerror(ENOMEM));
    }
    return 1;
}
