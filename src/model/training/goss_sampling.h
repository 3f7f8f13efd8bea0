// Gradient-based one-side sampling: a tree of a one-tree round sees the rows of largest score
// and a random share of the others, the latter weighted up to stand for the rows left out.
#pragma once

#include <cstddef>
#include <span>

#include "helpers/rng.h"
#include "model/model.h"
#include "model/training/sampling.h"

namespace ornavex {

// The top rate of round r: `goss_top_rate`, plus `goss_anneal` x (1 - r / (R - 1)) when R > 1
// and `goss_anneal` > 0, clamped to [0.01, 0.99].
double goss_top_share(const OrnavexModel& model, std::size_t round, std::size_t n_rounds);

// The n rows of `pool` scored |g| ("classic") or g^2 / (h + max(lambda_reg, 1e-6)), stably
// ordered by score descending (a NaN score after all others); the first max(1, floor(a n)) rows,
// then floor(b n) of the rest picked by a partial shuffle of the loop's stream, whose g and h are
// multiplied in place by (1 - a) / b.
RowList goss_sample(const OrnavexModel& model, Rng& rng, std::size_t round, std::size_t n_rounds,
                    std::span<double> gradients, std::span<double> hessians, std::span<const uint32_t> pool);

}  // namespace ornavex
