// Finding a value's code among a feature's edges or levels: the searches shared by the binning
// of training columns, of new rows and of appended columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "helpers/saturating.h"

namespace ornavex {

// The first position whose entry is not less than `v` (sorted.size() when there is none).
// Branch-free: codes of a million rows cost one mispredicted jump each otherwise. `v` is not NaN.
inline std::size_t lower_bound_position(std::span<const double> sorted, double v) {
    if (sorted.empty()) return 0;
    const double* base = sorted.data();
    std::size_t len = sorted.size();
    while (len > 1) {
        const std::size_t half = len / 2;
        base = base[half - 1] < v ? base + half : base;
        len -= half;
    }
    return static_cast<std::size_t>(base - sorted.data()) + (*base < v ? 1 : 0);
}

// Codes values[0], values[stride], ... (n of them) into codes[0 .. n - 1] as
// code_of(value, lower_bound_position(sorted, value)). The searches of eight values run side by
// side: every step of one search waits for its previous load, and eight independent chains
// keep the loads overlapping. Every search takes the same steps, which depend only on the
// list's length. NaN values get position 0; code_of decides what they become.
template <class CodeOf>
void code_by_lower_bound(std::span<const double> sorted, const double* values, std::size_t stride, std::size_t n,
                         uint16_t* codes, CodeOf code_of) {
    constexpr std::size_t kLanes = 8;
    if (sorted.empty()) {
        for (std::size_t r = 0; r < n; ++r) codes[r] = code_of(values[r * stride], 0);
        return;
    }
    const double* const first = sorted.data();
    std::size_t r = 0;
    for (; r + kLanes <= n; r += kLanes) {
        double v[kLanes];
        std::size_t at[kLanes];
        for (std::size_t i = 0; i < kLanes; ++i) {
            v[i] = values[(r + i) * stride];
            at[i] = 0;
        }
        for (std::size_t len = sorted.size(); len > 1;) {
            const std::size_t half = len / 2;
            // A mask, not a conditional: compilers turn the conditional into a jump here.
            for (std::size_t i = 0; i < kLanes; ++i) at[i] += half & (0 - std::size_t{first[at[i] + half - 1] < v[i]});
            len -= half;
        }
        for (std::size_t i = 0; i < kLanes; ++i) codes[r + i] = code_of(v[i], at[i] + (first[at[i]] < v[i] ? 1 : 0));
    }
    for (; r < n; ++r) codes[r] = code_of(values[r * stride], lower_bound_position(sorted, values[r * stride]));
}

// Numeric code: the bin whose upper edge is the first one not below `v`; a value above the last
// edge takes the last bin. `edges` is not empty and `v` is not NaN.
inline uint16_t numeric_bin_code(std::span<const double> edges, double v) {
    const std::size_t i = lower_bound_position(edges, v);
    return static_cast<uint16_t>(i < edges.size() ? i : edges.size() - 1);
}

// Position of the level equal to `v`, or levels.size() when no level equals it.
inline std::size_t level_position(std::span<const double> levels, double v) {
    const std::size_t i = lower_bound_position(levels, v);
    return i < levels.size() && levels[i] == v ? i : levels.size();
}

// Whether `v` is one of a categorical feature's sorted other-bin values.
inline bool is_other_bin_value(std::span<const double> other, double v) {
    return level_position(other, v) < other.size();
}

// Lookup code of a hashed categorical value: the top byte of its integer key times the 64-bit
// golden-ratio constant. `v` is not NaN.
inline uint16_t lookup_hash_code(double v) {
    const auto key = static_cast<uint64_t>(saturating_f64_to_i64(v));
    return static_cast<uint16_t>((key * 0x9E3779B97F4A7C15ULL) >> 56);
}

}  // namespace ornavex
