// Small text formatting: "{}" placeholders filled in order (no std::format on our compiler).
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace ornavex {

namespace format_detail {

inline void append_value(std::string& out, std::string_view v) { out.append(v); }
inline void append_value(std::string& out, const char* v) { out.append(v); }
inline void append_value(std::string& out, const std::string& v) { out.append(v); }

template <class T>
    requires std::is_integral_v<T>
void append_value(std::string& out, T v) {
    if constexpr (std::is_same_v<T, bool>) {
        out.append(v ? "true" : "false");
    } else {
        char buf[24];
        auto res = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, res.ptr);
    }
}

// Shortest text that reads back to the same double.
void append_value(std::string& out, double v);

inline void format_into(std::string& out, std::string_view pattern) { out.append(pattern); }

template <class T, class... Rest>
void format_into(std::string& out, std::string_view pattern, const T& first, const Rest&... rest) {
    auto pos = pattern.find("{}");
    if (pos == std::string_view::npos) {
        out.append(pattern);
        return;
    }
    out.append(pattern.substr(0, pos));
    append_value(out, first);
    format_into(out, pattern.substr(pos + 2), rest...);
}

}  // namespace format_detail

template <class... Args>
std::string format_text(std::string_view pattern, const Args&... args) {
    std::string out;
    out.reserve(pattern.size() + 16 * sizeof...(Args));
    format_detail::format_into(out, pattern, args...);
    return out;
}

// Fixed-point text with `digits` decimals (the "{:.6}" of progress lines).
std::string format_fixed(double v, int digits);

}  // namespace ornavex
