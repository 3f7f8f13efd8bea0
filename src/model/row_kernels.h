// Mapping a pure per-row kernel over the rows of a training or evaluation set. Each row writes
// only its own slots, so the result is the same on any pool and at any thread count.
#pragma once

#include <cstddef>

#include "helpers/pools.h"

namespace ornavex {

// Below this many rows the fork-join overhead outweighs the work.
inline constexpr std::size_t kParallelRowThreshold = 4096;
inline constexpr std::size_t kRowChunk = 1024;

// kernel(i) for every row i in [0, n): sequentially for small n, else on the current pool.
template <class Kernel>
void for_each_row(std::size_t n, Kernel&& kernel) {
    if (n < kParallelRowThreshold) {
        for (std::size_t i = 0; i < n; ++i) kernel(i);
        return;
    }
    parallel_for(n, kRowChunk, kernel);
}

}  // namespace ornavex
