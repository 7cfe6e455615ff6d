// The fields of a definition or graph element as written on a command line
// ("v=file:ds:AVERAGE", "LINE1:v#ff0000:legend"): colons separate them, and
// "\:" stands for a colon inside one. Header-only.
#ifndef ZYL_FIELDS_H
#define ZYL_FIELDS_H

#include <string>
#include <string_view>
#include <vector>

namespace zyl {

// Splits text at the colons not written "\:"; those escapes become plain
// colons, every other backslash stays (a legend's own escapes). Always at
// least one field, empty for an empty text.
inline std::vector<std::string> split_fields(std::string_view text) {
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == ':') {
            parts.back() += ':';
            ++i;
        } else if (text[i] == ':') {
            parts.emplace_back();
        } else {
            parts.back() += text[i];
        }
    }
    return parts;
}

}  // namespace zyl

#endif
