// How an honest multiclass tree divides its rows between growing the structure and estimating
// the leaves. The per-class and the vector-leaf rounds draw the same way from the round
// generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "helpers/rng.h"
#include "model/model.h"
#include "model/training/sampling.h"

namespace ornavex {

struct HonestRows {
    RowList growth;                // the rows the structure is grown on
    RowList estimation;            // the rows the leaves are re-estimated on
    std::vector<uint64_t> in_bag;  // out-of-bag variant only: bit i of word i / 64 marks row i of `rows`
};

// With `honest_fraction` <= 0 and `subsample_rate` < 1: all of `rows` grow the structure and
// the rows of `pool` (the rows they were drawn from) outside them, ascending, estimate the
// leaves, no draw. Otherwise a copy of `rows` is shuffled (not a single row) and its last
// round(len x clamp(honest_fraction, 0.1, 0.9)) rows estimate the leaves. Every row is below n_rows.
HonestRows split_honest_rows(const OrnavexModel& model, Rng& rng, const RowList& rows, std::span<const uint32_t> pool,
                             std::size_t n_rows);

}  // namespace ornavex
