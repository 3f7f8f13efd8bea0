/*
 * Splits a tree's sampled rows into growth and estimation parts, either by estimating on the pool
 * rows outside the bag or by cutting one shuffled copy in two.
 */
#include "model/multiclass/honest_rows.h"

#include <algorithm>
#include <cmath>

#include "helpers/saturating.h"
#include "model/training/ordered_boost.h"

namespace ornavex {

HonestRows split_honest_rows(const OrnavexModel& m, Rng& rng, const RowList& rows, std::span<const uint32_t> pool,
                             std::size_t n_rows) {
    HonestRows s;
    if (m.honest_fraction <= 0.0 && m.subsample_rate < 1.0) {
        s.growth = rows;
        s.in_bag = row_bitset(rows, n_rows);
        s.estimation = rows_outside_bag(pool, s.in_bag);
        return s;
    }
    RowList shuffled = rows;
    if (shuffled.size() > 1) rng.shuffle(shuffled);
    const double fraction = std::min(0.9, std::max(0.1, m.honest_fraction));
    // Ten rows at fraction 0.25 give round(2.5) = 3 estimation rows and 7 for growth; one row at
    // 0.5 goes to estimation, leaving growth empty.
    const std::size_t n_est = std::min(
        shuffled.size(), saturating_f64_to_usize(std::round(static_cast<double>(shuffled.size()) * fraction)));
    const auto cut = shuffled.end() - static_cast<std::ptrdiff_t>(n_est);
    s.growth.assign(shuffled.begin(), cut);
    s.estimation.assign(cut, shuffled.end());
    return s;
}

}  // namespace ornavex
