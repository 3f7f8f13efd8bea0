/*
 * Turns text such as "0.3:4,1.0:full" into pairs of a progress fraction and a tree depth, and
 * looks up the depth for a round. phase_parts splits at commas, parse_phase_entry reads one piece,
 * and parse_phase_schedule collects the pieces that parse, in the order written. phase_depth
 * relies on that order, as it takes the first entry that reaches the round's progress.
 */
#include "model/training/phase_schedule.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>

namespace ornavex {

namespace {

// The code points of Unicode's White_Space property, so no-break and ideographic spaces are
// trimmed as well as ASCII ones.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the well-formed UTF-8 sequence of `len` bytes at `p`, or none.
std::optional<char32_t> decode_at(std::string_view s, std::size_t p, std::size_t len) {
    if (p + len > s.size()) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[p + i]); };
    // The shifted mask drops the length marker of the lead byte, leaving five bits for two bytes
    // and four for three. E2 80 89 thus gives 2, 0 and 9, which join to U+2009.
    char32_t c = len == 1 ? byte(0) : byte(0) & (0x7F >> len);
    for (std::size_t i = 1; i < len; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
        c = (c << 6) | (byte(i) & 0x3F);
    }
    return c;
}

// The white-space characters are all below U+3001: at most three bytes long.
std::size_t leading_space_bytes(std::string_view s) {
    for (std::size_t len = 1; len <= 3; ++len) {
        const auto c = decode_at(s, 0, len);
        if (c && is_white_space(*c)) return len;
    }
    return 0;
}

std::size_t trailing_space_bytes(std::string_view s) {
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
        const auto c = decode_at(s, s.size() - len, len);
        if (c && is_white_space(*c)) return len;
    }
    return 0;
}

// Each pass removes at least one byte, and both helpers return 0 on an empty view, so the loops
// end even for text made of spaces alone.
std::string_view trim_white_space(std::string_view s) {
    while (std::size_t n = leading_space_bytes(s)) s.remove_prefix(n);
    while (std::size_t n = trailing_space_bytes(s)) s.remove_suffix(n);
    return s;
}

std::string lowercase(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is required: tolower is undefined for negative values other than
    // EOF, which a plain char can hold.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Reads the whole of s as a number or returns none. The sign is taken off by hand because
// from_chars does not accept a leading plus.
std::optional<double> parse_decimal_f64(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // A second sign has to be refused here, since from_chars would take the minus in "+-1".
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
    double value = 0.0;
    // Words are matched in full, in any letter case, before from_chars can see them; it would also
    // accept forms such as "nan(1)".
    if (std::isalpha(static_cast<unsigned char>(s.front())) != 0) {
        const std::string word = lowercase(s);
        if (word == "inf" || word == "infinity") {
            value = std::numeric_limits<double>::infinity();
        } else if (word == "nan") {
            value = std::numeric_limits<double>::quiet_NaN();
        } else {
            return std::nullopt;
        }
    } else {
        // The general format takes fixed and scientific notation but no hexadecimal.
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
        // Out-of-range magnitudes round to infinity or zero, as decimal parsing does.
        if (end != s.data() + s.size()) return std::nullopt;
        if (ec == std::errc::result_out_of_range) value = std::strtod(std::string(s).c_str(), nullptr);
        else if (ec != std::errc{}) return std::nullopt;
    }
    return negative ? -value : value;
}

// "full" stands for max_depth, whereas a written number is returned as it is, even above
// max_depth. Signs other than one leading plus, empty text and values beyond 64 bits give none.
std::optional<uint64_t> parse_depth(std::string_view s, uint64_t max_depth) {
    if (s == "full") return max_depth;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<PhaseEntry> parse_phase_entry(std::string_view part, uint64_t max_depth) {
    part = trim_white_space(part);
    const std::size_t colon = part.find(':');
    // Exactly one colon is allowed: "0.5" and "0.5:3:1" are both refused.
    if (colon == std::string_view::npos || part.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    // Spaces are trimmed around the whole entry and around the depth, but not between fraction and
    // colon: "0.5: 3" parses and "0.5 :3" does not.
    const auto fraction = parse_decimal_f64(part.substr(0, colon));
    const auto depth = parse_depth(trim_white_space(part.substr(colon + 1)), max_depth);
    if (!fraction || !depth) return std::nullopt;
    return PhaseEntry{*fraction, *depth};
}

std::vector<std::string_view> phase_parts(std::string_view text) {
    std::vector<std::string_view> parts;
    // Empty text gives no parts, yet a trailing or doubled comma gives an empty one, which
    // parse_phase_entry refuses for want of a colon.
    if (text.empty()) return parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return parts;
}

std::vector<PhaseEntry> parse_phase_schedule(std::string_view text, uint64_t max_depth) {
    std::vector<PhaseEntry> entries;
    for (const std::string_view part : phase_parts(text)) {
        // A piece that does not parse is skipped without an error, and its neighbours still count.
        if (const auto entry = parse_phase_entry(part, max_depth)) entries.push_back(*entry);
    }
    return entries;
}

uint64_t phase_depth(const std::vector<PhaseEntry>& entries, std::size_t round, std::size_t n_rounds,
                     uint64_t max_depth) {
    // Progress counts the current round as done, so it runs from 1 / n_rounds to 1. With 10 rounds
    // and "0.3:4,1.0:8", rounds 0 to 2 get depth 4 and rounds 3 to 9 get depth 8.
    const double q = static_cast<double>(round + 1) / static_cast<double>(n_rounds);
    for (const PhaseEntry& e : entries) {
        // The entries are not sorted: written as "1.0:8,0.3:4", the first would match each round
        // and the second would not be reached. A NaN fraction matches no round.
        if (e.fraction >= q) return e.depth;
    }
    // Reached by rounds past the largest fraction, and by all rounds when the schedule is empty.
    return max_depth;
}

}  // namespace ornavex
