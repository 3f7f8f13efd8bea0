// Mapping a pure per-row kernel over the rows of a training or evaluation set. Each row writes
// only its own slots, so the result is the same on any pool and at any thread count.
#pragma once

#include <cstddef>
#include <cstdint>

#include "helpers/pools.h"

namespace ornavex {

// Below this many rows the fork-join overhead outweighs the work.
inline constexpr std::size_t kParallelRowThreshold = 4096;
inline constexpr std::size_t kRowChunk = 1024;
// One row's walk down a tree costs about as much as reading this many rows in order; a soft walk,
// which visits every node, about kSoftWalkReads.
inline constexpr uint64_t kTreeWalkReads = 16;
inline constexpr uint64_t kSoftWalkReads = 256;

// kernel(i) for every row i in [0, n): sequentially for small n, else on the current pool.
template <class Kernel>
void for_each_row(std::size_t n, Kernel&& kernel) {
    if (n < kParallelRowThreshold) {
        for (std::size_t i = 0; i < n; ++i) kernel(i);
        return;
    }
    parallel_for(n, kRowChunk, kernel);
}

// As for_each_row when each row reads about `reads` rows' worth of data (trees walked, say):
// the host may stop the loop between batches of rows that take a small part of a second
// (interruptible_parallel_rows).
template <class Kernel>
void for_each_row_interruptibly(std::size_t n, uint64_t reads, Kernel&& kernel) {
    if (n >= kParallelRowThreshold) {
        interruptible_parallel_rows(n, reads, kRowChunk, kernel);
        return;
    }
    const std::size_t batch = interrupt_batch(reads);
    for (std::size_t begin = 0; begin < n; begin += batch) {
        stop_if_interrupted();
        const std::size_t end = n - begin < batch ? n : begin + batch;
        for (std::size_t i = begin; i < end; ++i) kernel(i);
    }
}

}  // namespace ornavex
