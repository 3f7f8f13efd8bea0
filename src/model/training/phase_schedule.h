// The depth limit of each phase of a fit, from the `phase_schedule` text: comma-separated
// "fraction:depth" entries, where the depth is "full" (the `max_depth`) or an unsigned integer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ornavex {

struct PhaseEntry {
    double fraction = 0.0;
    uint64_t depth = 0;
};

// One comma-separated part, trimmed of Unicode white space, as an entry: exactly two
// ':'-separated pieces, the first an untrimmed decimal f64 (optional sign, or inf, infinity,
// nan in any case), the second, trimmed, "full" or an optional '+' and digits below 2^64.
// Anything else is no entry.
std::optional<PhaseEntry> parse_phase_entry(std::string_view part, uint64_t max_depth);

// The comma-separated parts of the text, in order; none for the empty text.
std::vector<std::string_view> phase_parts(std::string_view text);

// The valid entries of the whole text, in text order; malformed parts are skipped.
std::vector<PhaseEntry> parse_phase_schedule(std::string_view text, uint64_t max_depth);

// The depth of the first entry whose fraction reaches (round + 1) / n_rounds, else `max_depth`.
uint64_t phase_depth(const std::vector<PhaseEntry>& entries, std::size_t round, std::size_t n_rounds,
                     uint64_t max_depth);

}  // namespace ornavex
