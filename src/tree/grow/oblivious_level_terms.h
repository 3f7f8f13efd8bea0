// What the single-output and the vector-leaf oblivious level searches share: the gate of the
// gain shrinks and the threshold an extra-trees level draws.
#pragma once

#include <cmath>
#include <cstdint>

namespace ornavex {

inline bool positive_finite(double x) { return std::isfinite(x) && x > 0.0; }

// The one threshold (0 .. n_bins - 2) an extra-trees level tries on a numeric feature of
// `n_bins` >= 2 bins: a hash of the level, the feature and the tree seed, so every node of the
// level and every thread draws the same.
inline uint64_t extra_trees_level_threshold(uint64_t level, uint64_t feature, uint64_t seed, uint64_t n_bins) {
    constexpr uint64_t kSeedMix = 0x517CC1B727220A95ULL;
    constexpr uint64_t kMix = 0x9E3779B97F4A7C15ULL;
    return (((level + feature + seed * kSeedMix) * kMix) >> 33) % (n_bins - 1);
}

}  // namespace ornavex
