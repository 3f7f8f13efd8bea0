/*
 * Turns raw environment values into flags, whole numbers and reals. Every parser goes through
 * switch_text first, so null and malformed UTF-8 are handled in one place and the rest works on
 * valid text. Number parsers reject a value as a whole and never return a partly read one.
 */
#include "helpers/env_switches.h"

#include <charconv>
#include <cstddef>

#include "helpers/utf8.h"

namespace ornavex {

namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        // Only A to Z are folded, independent of locale; other bytes must match exactly.
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        char y = b[i];
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string_view> switch_text(const char* value) {
    if (value == nullptr) return std::nullopt;
    const std::string_view text(value);
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

bool switch_on_exactly(const char* value, std::string_view on_text) {
    const std::optional<std::string_view> text = switch_text(value);
    return text && *text == on_text;
}

bool switch_on_unless_off_word(const char* value, bool when_unset, std::span<const std::string_view> off_words) {
    const std::optional<std::string_view> text = switch_text(value);
    if (!text) return when_unset;
    // "0" turns a switch off whatever words the caller lists.
    if (*text == "0") return false;
    for (std::string_view word : off_words) {
        if (equal_ignoring_ascii_case(*text, word)) return false;
    }
    return true;
}

std::optional<uint64_t> parse_unsigned_switch(const char* value) {
    const std::optional<std::string_view> text = switch_text(value);
    if (!text) return std::nullopt;
    std::string_view digits = *text;
    // Only one plus is dropped: "++5" fails at the digit test, and a lone "+" is left empty.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    uint64_t result = 0;
    for (char ch : digits) {
        if (ch < '0' || ch > '9') return std::nullopt;
        const auto digit = static_cast<uint64_t>(ch - '0');
        // Tests before multiplying, so nothing wraps: after 1844674407370955161 a digit 5 still
        // fits and gives the 64-bit maximum, while 6 is refused.
        if (result > (UINT64_MAX - digit) / 10) return std::nullopt;
        result = result * 10 + digit;
    }
    return result;
}

std::optional<double> parse_real_switch(const char* value) {
    const std::optional<std::string_view> text = switch_text(value);
    if (!text || text->empty()) return std::nullopt;
    double result = 0.0;
    const char* end = text->data() + text->size();
    const auto [ptr, ec] = std::from_chars(text->data(), end, result);
    // from_chars stops at the first character it cannot use, so "1.5x" parses but leaves ptr short
    // of the end.
    if (ec != std::errc{} || ptr != end) return std::nullopt;
    return result;
}

}  // namespace ornavex
