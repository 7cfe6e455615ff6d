// libFuzzer target for zylcgi's argument splitter and tag scan.  The input
// is a page (up to its first NUL, as pages are C strings); its tags are those
// of a small table whose outputs are their arguments, re-arranged so that
// outputs hold tags again.  Checks what the splitter promises: a split ends
// inside the text, a failed one leaves no terminator behind, and a scan
// either ends within the page bound or stops with its message.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cgi/engine.h"

namespace {

using zyl::cgi::engine;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

std::string echo(engine &, std::vector<std::string> &args) {
    std::string out;
    for (size_t i = 1; i < args.size(); ++i) out += (i > 1 ? " " : "") + args[i];
    return out;
}
// Its arguments wrapped into an ECHO tag one character on.
std::string wrap(engine &, std::vector<std::string> &args) {
    std::string out = " <ZYL::ECHO";
    for (size_t i = 1; i < args.size(); ++i) out += " " + args[i];
    return out + ">";
}
std::string count(engine &, std::vector<std::string> &args) {
    return std::to_string(args.size() - 1);
}

const zyl::cgi::tag tags[] = {{"<ZYL::ECHO", echo}, {"<ZYL::WRAP", wrap}, {"<ZYL::N", count}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data),
                            strnlen(reinterpret_cast<const char *>(data), size));

    // One split from the start, as parse does right after a tag name.
    {
        engine e(false, nullptr, tags, tags);
        std::string buf = input;
        std::vector<std::string> args;
        size_t end = 0;
        try {
            if (e.scanargs(buf, 0, args, end)) {
                check(end <= buf.size());
                check(!args.empty() && args[0] == "zylcgi");
            } else {
                check(buf.size() == input.size());
                check(buf.find('\0') == std::string::npos);
            }
        } catch (const zyl::cgi::fatal &) {
        }
    }
    // The whole page.
    {
        engine e(false, nullptr, tags, tags);
        std::string page = input;
        try {
            e.expand_page(page);
            check(page.size() <= zyl::cgi::max_page_size);
            check(page.find('\0') == std::string::npos);
        } catch (const zyl::cgi::fatal &f) {
            check(std::strncmp(f.what(), "ERROR: ", 7) == 0);
        }
    }
    return 0;
}
