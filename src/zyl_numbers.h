// Whole-text number conversion shared by the option and definition parsers:
// "C" conventions whatever the process locale, no blanks, nothing after.
#ifndef ZYL_NUMBERS_H
#define ZYL_NUMBERS_H

#include <charconv>
#include <optional>
#include <string_view>

namespace zyl {

// The whole of text as a T, or nullopt (empty, out of range, trailing text).
template <typename T>
std::optional<T> parse_whole(std::string_view text) noexcept {
    T v{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

}  // namespace zyl

#endif
