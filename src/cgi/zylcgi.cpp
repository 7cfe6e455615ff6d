// zylcgi: the interpreter of HTML templates with ZYL:: tags.  A template
// names zylcgi on its first line and runs as a CGI program; zylcgi decodes
// the request, replaces the tags and writes the HTTP header and the page.
// With --filter it processes any text file, with no request and no header.
// One page per process: nothing is kept beyond it.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "cgi/engine.h"
#include "cgi/request.h"
#include "cgi/tags.h"
#include "zyl.h"

namespace {

using namespace zyl::cgi;

// The word an unknown option came in: a long one getopt has stepped over;
// a short one may stand in a cluster it has not finished, so that is the
// first word of options whose letters before it are all known.
const char *offending_word(int argc, char **argv, const char *known) {
    if (optopt == 0) return optind >= 1 && optind - 1 < argc ? argv[optind - 1] : "";
    for (int i = 1; i < argc; ++i) {
        const char *w = argv[i];
        if (w[0] != '-' || w[1] == '-' || w[1] == '\0') continue;
        const char *p = w + 1;
        while (*p != '\0' && *p != optopt && std::strchr(known, *p) != nullptr) ++p;
        if (*p == optopt) return w;
    }
    return "";
}

int run(int argc, char **argv) {
    static const struct option long_options[] = {{"filter", no_argument, nullptr, 'f'},
                                                 {nullptr, 0, nullptr, 0}};
    bool filter = false;
    opterr = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, "f", long_options, nullptr)) != -1) {
        if (opt == 'f') {
            filter = true;
        } else {
            std::printf("unknown commandline option '%s'\n", offending_word(argc, argv, "f"));
            return 255;
        }
    }

    // The request is read before the template: a template on standard
    // input comes after it.
    request req;
    const bool have_request = !filter && read_request(stdin, stdout, req);

    if (optind >= argc) {
        std::fputs("ERROR: expected a filename\n", stderr);
        return 1;
    }
    std::string page;
    if (readfile(argv[optind], true, page) < 0) {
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
