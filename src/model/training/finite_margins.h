// The stop for a fit whose training margins stop being numbers: extreme but finite settings
// (a huge learning rate, class weight or sample weight scale) can overflow them, and every tree
// after that is NaN.
#pragma once

#include <cstddef>
#include <span>

namespace ornavex {

// Whether every value is finite; a parallel scan in fixed chunks.
bool all_finite(std::span<const double> values);

// Throws a ValueError naming the round and the settings that can cause it when the margins
// hold an infinite or NaN value. The fit's record is a copy, so the caller's model stays as it was.
void stop_if_margins_not_finite(std::span<const double> margins, std::size_t round);

}  // namespace ornavex
