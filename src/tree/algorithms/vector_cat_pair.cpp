/*
 * Searches one tree node for its best split on two categorical features at once. Each categorical
 * candidate is first scored alone by a diagonal PartitionScorer, and the strongest ones form a
 * pool. The pool's pairs are then tried in two passes, first on small grids of raw bin codes and
 * then on k by k grids of buckets. In both passes accumulate sums the node's rows into cells,
 * empty cells are dropped, and a second PartitionScorer rates partitions, deriving the right side
 * by subtraction from the node's sums. One running best spans both passes, so a later pair must be
 * strictly better to replace an earlier one.
 */
#include "tree/algorithms/vector_cat_pair.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "helpers/failure.h"
#include "helpers/saturating.h"
#include "tree/algorithms/vector_split_scoring.h"

namespace ornavex {

namespace {

// Minus infinity loses every strict comparison with a finite gain, so a refused partition is never
// recorded as a best.
constexpr double kNoGain = -std::numeric_limits<double>::infinity();
// Bounds the exhaustive pass: 12 occupied cells give 2^11 - 1 = 2047 partitions to score.
constexpr uint64_t kMostExactCells = 12;
// The cell mask spends one bit of a uint64_t per cell, so a grid cannot be larger than this.
constexpr uint64_t kMostCells = 64;

// Per-class sums of a set of cells (or of one side, or of the missing rows); prob and cross
// only in the coupled form.
struct ClassSums {
    // Class k of cell c sits at c * K + k in g, h and p, and the class pair (i, j) at c * K * K +
    // i * K + j in v. An empty p marks the diagonal form.
    std::vector<double> g, h, p, v;
};

ClassSums zero_sums(uint64_t n_cells, uint64_t K, bool coupled) {
    const std::size_t n = checked_mul_size(n_cells, K);
    return ClassSums{std::vector<double>(n), std::vector<double>(n), std::vector<double>(coupled ? n : 0),
                     std::vector<double>(coupled ? checked_mul_size(n, K) : 0)};
}

// Adds cell `c` of `from` into slot `to_cell` of `to`.
void add_cell(ClassSums& to, uint64_t to_cell, const ClassSums& from, uint64_t c, uint64_t K) {
    for (uint64_t k = 0; k < K; ++k) {
        to.g[to_cell * K + k] += from.g[c * K + k];
        to.h[to_cell * K + k] += from.h[c * K + k];
    }
    // The destination decides the form, so a coupled `to` needs a coupled `from`, while a diagonal
    // one can read either.
    if (to.p.empty()) return;
    for (uint64_t k = 0; k < K; ++k) to.p[to_cell * K + k] += from.p[c * K + k];
    for (uint64_t i = 0; i < K * K; ++i) to.v[to_cell * K * K + i] += from.v[c * K * K + i];
}

uint64_t bin_code_count(const BinnedData& b, uint64_t f) {
    internal_check(f < b.bin_edges.size(), "pair feature beyond the bin edges");
    // A categorical feature has one code more than it has edges: 4 edges give the codes 0 to 4.
    return b.bin_edges[f].size() + (b.is_categorical[f] ? 1 : 0);
}

uint16_t code_of(const BinnedData& b, uint64_t f, uint32_t row) {
    internal_check(row < b.n_rows, "pair search row beyond the matrix");
    // Codes are stored one feature after another: with 1000 rows, row 5 of feature 2 is at 2005.
    return b.bin_indices[f * b.n_rows + row];
}

// One pass over the rows into cells (cell_of gives the cell, or none for a missing row).
template <class CellOf>
void accumulate(const VectorRoundData& data, std::span<const uint32_t> rows, ClassSums& cells, ClassSums& missing,
                uint64_t n_cells, CellOf cell_of) {
    const uint64_t K = data.n_classes;
    const bool coupled = !cells.p.empty();
    for (const uint32_t r : rows) {
        const uint64_t c = cell_of(r);
        // The value n_cells is the sentinel for a missing row. Those rows go to slot 0 of
        // `missing`, which holds a single cell, and so stay out of the grid.
        ClassSums& into = c == n_cells ? missing : cells;
        const uint64_t slot = c == n_cells ? 0 : c;
        for (uint64_t k = 0; k < K; ++k) {
            // Gradients and hessians are laid out class by class, whereas the probabilities below
            // are laid out row by row, hence the two different index forms.
            into.g[slot * K + k] += data.gradients[k * data.n_rows + r];
            into.h[slot * K + k] += data.hessians[k * data.n_rows + r];
        }
        if (!coupled) continue;
        const double* p = data.probs.data() + std::size_t{r} * K;
        for (uint64_t i = 0; i < K; ++i) {
            into.p[slot * K + i] += p[i];
            // Adds the outer product of the row's probabilities. The index expands to slot * K * K
            // + i * K + j, the layout that add_cell reads.
            for (uint64_t j = 0; j < K; ++j) into.v[(slot * K + i) * K + j] += p[i] * p[j];
        }
    }
}

double hess_of_cell(const ClassSums& s, uint64_t c, uint64_t K) {
    double t = 0.0;
    for (uint64_t k = 0; k < K; ++k) t += s.h[c * K + k];
    return t;
}

std::vector<uint64_t> occupied_cells(const ClassSums& s, uint64_t n_cells, uint64_t K) {
    std::vector<uint64_t> out;
    for (uint64_t c = 0; c < n_cells; ++c) {
        // A cell without hessian has nothing to score. Leaving it out also keeps its mask bit
        // clear, so it counts as a right cell. The result is in ascending cell order, which later
        // stable sorts use to settle ties.
        if (hess_of_cell(s, c, K) > 0.0) out.push_back(c);
    }
    return out;
}

// sum_k dir_k (G_k - mG_k) / sum_k (H_k - mH_k), or 0 when the denominator is not above 1e-10.
double present_prior(const VectorCatPairNode& node, const ClassSums& missing, uint64_t K) {
    double num = 0.0, den = 0.0;
    for (uint64_t k = 0; k < K; ++k) {
        const double d = k < node.direction.size() ? node.direction[k] : 0.0;
        num += d * (node.grad_sums[k] - missing.g[k]);
        den += node.hess_sums[k] - missing.h[k];
    }
    return den > 1e-10 ? num / den : 0.0;
}

struct Scored {
    double gain = kNoGain;
    bool missing_left = true;
};

// Scores partitions of one node: both missing directions, the Newton score of the form, the
// split cost, the leaf-variance penalty and the two shrinks.
struct PartitionScorer {
    uint64_t K;
    bool coupled;
    // Held by reference, as is the node, so both must outlive the scorer.
    const VectorSplitSettings& settings;
    const VectorCatPairNode& node;
    // Must be in the same form as side_score, diagonal or coupled, or the difference in
    // direction_gain mixes two scales.
    double parent;
    double pessimism;
    double audit;
    double n_features;
    // These initialisers read K and coupled, so those members have to stay declared above them.
    ClassSums left = zero_sums(1, K, coupled), right = zero_sums(1, K, coupled);
    std::vector<double> scratch_matrix = std::vector<double>(K * K), scratch_rhs = std::vector<double>(K);

    double side_score(const ClassSums& s) {
        // The scratch buffers belong to the scorer and are reused, which spares an allocation for
        // each scored side.
        if (coupled) return vector_newton_score(s.g, s.p, s.v, settings.lambda_reg, scratch_matrix, scratch_rhs);
        double score = 0.0;
        for (uint64_t k = 0; k < K; ++k) score += s.g[k] * s.g[k] / (s.h[k] + settings.lambda_reg);
        return score;
    }

    // Builds both sides and rates them. Missing rows are only ever added to the left; since the
    // right is the node minus the left, they fall to the right by themselves when they are not
    // added.
    double direction_gain(const ClassSums& present_left, const ClassSums& missing, bool missing_left, double count) {
        const double lambda = settings.lambda_reg;
        left = present_left;
        if (missing_left) add_cell(left, 0, missing, 0, K);
        double tl = 0.0, tr = 0.0;
        for (uint64_t k = 0; k < K; ++k) {
            right.g[k] = node.grad_sums[k] - left.g[k];
            right.h[k] = node.hess_sums[k] - left.h[k];
            tl += left.h[k];
            tr += right.h[k];
        }
        if (coupled) {
            for (uint64_t k = 0; k < K; ++k) right.p[k] = node.prob_sums[k] - left.p[k];
            for (uint64_t i = 0; i < K * K; ++i) right.v[i] = node.cross_sums[i] - left.v[i];
        }
        // Tested before the costlier side scores. A side whose hessian equals min_child_weight
        // exactly still passes.
        if (tl < settings.min_child_weight || tr < settings.min_child_weight) return kNoGain;
        double gain = 0.5 * (side_score(left) + side_score(right) - parent) - settings.gamma;
        if (settings.gain_penalty > 0.0) {
            // Measures how much less certain the two leaves are than their parent. With lambda 1
            // and a class hessian of 3 on each side, the class adds 1/4 + 1/4 - 1/7, about 0.357.
            double spread = 0.0;
            for (uint64_t k = 0; k < K; ++k) {
                spread += 1.0 / (left.h[k] + lambda) + 1.0 / (right.h[k] + lambda) - 1.0 / (node.hess_sums[k] + lambda);
            }
            gain -= 0.5 * settings.gain_penalty * spread;
        }
        // The lighter side's hessian sets how far the gain is trusted, and the 1e-12 floors below
        // keep the divisions defined when a side and lambda are both near zero.
        const double m = std::max(0.0, std::min(tl, tr));
        const double d = std::max(0.0, 0.5 * (1.0 / std::max(tl + lambda, 1e-12) + 1.0 / std::max(tr + lambda, 1e-12) -
                                              1.0 / std::max(tl + tr + lambda, 1e-12)));
        // Scales the gain by m / (m + c), then takes off c * d. With lambda 0, 4 of hessian on
        // each side and c = 1, d is 0.1875 and a gain of 10 becomes 10 * 4/5 - 0.1875 = 7.8125.
        const auto shrink = [&](double c) { gain = gain * m / std::max(m + c, 1e-12) - c * d; };
        // Only positive gains are shrunk, because scaling a negative one would move it up towards
        // zero. The floor of 2 keeps the logarithm positive when there is a single cut.
        if (pessimism > 0.0 && gain > 0.0 && gain < std::numeric_limits<double>::infinity()) {
            shrink(pessimism * std::log(std::max(2.0, count * n_features)));
        }
        // Works on the gain left by the first shrink, and counts only the partitions of this
        // search, not the features.
        if (audit > 0.0 && gain > 0.0 && std::isfinite(gain)) shrink(audit * std::log(std::max(2.0, count)));
        // Turns NaN and infinities into kNoGain, so callers can compare gains with a plain
        // greater-than.
        return std::isfinite(gain) ? gain : kNoGain;
    }

    // Missing left first; the right direction wins only with a strictly greater gain.
    Scored score(const ClassSums& present_left, const ClassSums& missing, double count) {
        Scored best;
        for (const bool missing_left : {true, false}) {
            const double g = direction_gain(present_left, missing, missing_left, count);
            if (g > best.gain) best = Scored{g, missing_left};
        }
        return best;
    }
};

struct Screened {
    uint64_t feature;
    double gain;
    std::vector<uint64_t> ordered_bins;
};

// Rates one feature alone: its occupied bins are sorted by projected ratio and each prefix is
// tried as the left side. The sorted bins are returned with the gain because bucket_map folds them
// later. Nothing is returned when fewer than two bins are occupied or no cut is acceptable.
std::optional<Screened> screen_feature(const BinnedData& binned, const VectorRoundData& data,
                                       const VectorCatPairNode& node, PartitionScorer& diagonal, uint64_t f) {
    const uint64_t K = data.n_classes;
    const uint64_t n = bin_code_count(binned, f);
    if (n < 2) return std::nullopt;
    ClassSums bins = zero_sums(n, K, false), missing = zero_sums(1, K, false);
    accumulate(data, node.rows, bins, missing, n, [&](uint32_t r) -> uint64_t {
        const uint16_t b = code_of(binned, f, r);
        // Has to come before the range check, so that a missing code is not judged as a category.
        if (b == kMissingBin) return n;
        internal_check(b < n, "categorical code beyond its bin count");
        return b;
    });
    std::vector<uint64_t> order = occupied_cells(bins, n, K);
    if (order.size() < 2) return std::nullopt;
    sort_categories_by_projected_ratio(order, K, bins.g, node.direction, bins.h, node.smooth,
                                       present_prior(node, missing, K));
    ClassSums left = zero_sums(1, K, false);
    double best = kNoGain;
    const double count = static_cast<double>(order.size() - 1);
    // Stops one short of the end, since a prefix of all bins would leave no category on the right.
    // Five occupied bins give 4 cuts.
    for (std::size_t t = 0; t + 1 < order.size(); ++t) {
        add_cell(left, 0, bins, order[t], K);
        best = std::max(best, diagonal.score(left, missing, count).gain);
    }
    if (best == kNoGain) return std::nullopt;
    return Screened{f, best, std::move(order)};
}

std::vector<uint8_t> bucket_map(uint64_t n_bins, std::span<const uint64_t> ordered, uint64_t k) {
    std::vector<uint8_t> map(n_bins, 0);
    const uint64_t q = ordered.size();
    // Splits the order into k runs of nearly equal length: 5 bins in 3 buckets get 0, 0, 1, 1, 2.
    // Bins absent from the order keep bucket 0, and with fewer bins than buckets some buckets stay
    // unused.
    for (uint64_t i = 0; i < q; ++i) map[ordered[i]] = static_cast<uint8_t>(std::min(k - 1, i * k / q));
    return map;
}

// The best partition of one pair's cells.
struct PairBest {
    Scored scored;
    uint64_t mask = 0;
};

PairBest exact_pair(PartitionScorer& scorer, const ClassSums& cells, const ClassSums& missing,
                    std::span<const uint64_t> occupied) {
    const uint64_t K = scorer.K, m = occupied.size();
    // The last occupied cell always stays right, so each bipartition is met once rather than also
    // as its mirror image. Nothing is lost, as both missing directions are scored. Three cells
    // give the 3 left sets {0}, {1} and {0, 1}. At least two occupied cells are required for the
    // shift to be meaningful.
    const uint64_t n_sets = (uint64_t{1} << (m - 1)) - 1;
    PairBest best;
    for (uint64_t s = 1; s <= n_sets; ++s) {
        ClassSums left = zero_sums(1, K, scorer.coupled);
        uint64_t mask = 0;
        for (uint64_t j = 0; j + 1 < m; ++j) {
            if (((s >> j) & 1) == 0) continue;
            add_cell(left, 0, cells, occupied[j], K);
            // Bits are set by cell number, not by position in `occupied`, because the mask is
            // later read against the grid.
            mask |= uint64_t{1} << occupied[j];
        }
        const Scored scored = scorer.score(left, missing, static_cast<double>(n_sets));
        if (scored.gain > best.scored.gain) best = PairBest{scored, mask};
    }
    return best;
}

// Grows one left side cell by cell along the sorted order. Sums and mask advance together, so they
// describe the same prefix: after the cells 5 and 2 the mask is 32 + 4 = 36.
PairBest bucketed_pair(PartitionScorer& scorer, const ClassSums& cells, const ClassSums& missing,
                       std::span<const uint64_t> ordered) {
    const uint64_t K = scorer.K;
    ClassSums left = zero_sums(1, K, scorer.coupled);
    uint64_t mask = 0;
    PairBest best;
    const double count = static_cast<double>(ordered.size() - 1);
    for (std::size_t u = 0; u + 1 < ordered.size(); ++u) {
        add_cell(left, 0, cells, ordered[u], K);
        mask |= uint64_t{1} << ordered[u];
        const Scored scored = scorer.score(left, missing, count);
        if (scored.gain > best.scored.gain) best = PairBest{scored, mask};
    }
    return best;
}

SplitCandidate pair_candidate(uint64_t a, uint64_t b, const PairBest& best, std::vector<uint8_t> map_a,
                              std::vector<uint8_t> map_b, uint64_t k) {
    SplitCandidate c;
    c.feature = a;
    c.cat_pair_feat2 = saturating_f64_to_u32(static_cast<double>(b));
    c.gain = best.scored.gain;
    c.missing_goes_left = best.scored.missing_left;
    c.is_cat_pair_split = true;
    c.cat_pair_bucket_map_a = std::move(map_a);
    c.cat_pair_bucket_map_b = std::move(map_b);
    // Width of the grid's second axis, needed to turn two buckets back into a cell number. It fits
    // a byte: bucketed grids have k up to 8, and exact ones at most 6, as each screened feature
    // has two codes or more.
    c.cat_pair_k_buckets = static_cast<uint8_t>(k);
    c.cat_pair_cell_mask = best.mask;
    return c;
}

std::vector<uint8_t> identity_map(uint64_t n) {
    std::vector<uint8_t> map(n);
    for (uint64_t i = 0; i < n; ++i) map[i] = static_cast<uint8_t>(i);
    return map;
}

// accumulate indexes both arrays with k * n_rows + r, so each needs an entry for every class and
// row.
bool sums_cover(const VectorRoundData& data) {
    const std::size_t need = checked_mul_size(data.n_classes, data.n_rows);
    return data.gradients.size() >= need && data.hessians.size() >= need;
}

}  // namespace

void sort_categories_by_projected_ratio(std::span<uint64_t> cells, uint64_t K, std::span<const double> cell_grad,
                                        std::span<const double> direction, std::span<const double> cell_hess,
                                        double smooth, double prior) {
    std::vector<std::pair<double, uint64_t>> keyed;
    keyed.reserve(cells.size());
    for (const uint64_t c : cells) {
        double num = 0.0, den = 0.0;
        for (uint64_t k = 0; k < K; ++k) {
            num += (k < direction.size() ? direction[k] : 0.0) * cell_grad[c * K + k];
            den += cell_hess[c * K + k];
        }
        // Smoothing pulls light cells towards the prior. With prior 0.5 and smooth 10, a cell with
        // num 3 and den 2 gets (5 + 3) / 12, about 0.67, instead of 1.5.
        keyed.emplace_back((prior * smooth + num) / (smooth + den), c);
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = keyed[i].second;
}

SplitCandidate find_best_cat_pair_split_vector(const BinnedData& binned, const VectorRoundData& data,
                                               const VectorSplitSettings& settings, const VectorCatPairNode& node,
                                               const JitCatPairConfig& jit) {
    const uint64_t K = data.n_classes;
    // Both limits are inclusive: a node at exactly max_node_depth, or with exactly min_node_rows
    // rows, is still searched.
    if (K < 2 || !jit.enabled || node.depth > jit.max_node_depth || node.rows.size() < jit.min_node_rows ||
        node.features.empty()) {
        return SplitCandidate{};
    }
    internal_check(sums_cover(data) && node.grad_sums.size() >= K && node.hess_sums.size() >= K,
                   "pair search sums shorter than the classes");
    std::vector<uint64_t> categorical;
    for (const uint64_t f : node.features) {
        if (f < binned.is_categorical.size() && binned.is_categorical[f]) categorical.push_back(f);
    }
    if (categorical.size() < 2) return SplitCandidate{};
    // Falls back to the diagonal form when a coupled input is too short, instead of failing.
    const bool coupled = node.coupled && K >= 3 && node.prob_sums.size() >= K &&
                         data.probs.size() >= checked_mul_size(K, data.n_rows) && node.cross_sums.size() >= K * K;
    double diagonal_parent = 0.0;
    for (uint64_t k = 0; k < K; ++k) {
        diagonal_parent += node.grad_sums[k] * node.grad_sums[k] / (node.hess_sums[k] + settings.lambda_reg);
    }
    const double n_features = static_cast<double>(std::max<uint64_t>(1, binned.n_features));
    // Screening is diagonal even for a coupled node, so it needs no probability or cross sums.
    PartitionScorer diagonal{K,     false, settings, node, diagonal_parent, binned.split_pessimism,
                             binned.cat_audit_strength, n_features};
    std::vector<Screened> screened;
    for (const uint64_t f : categorical) {
        if (auto s = screen_feature(binned, data, node, diagonal, f)) screened.push_back(std::move(*s));
    }
    if (screened.size() < 2) return SplitCandidate{};
    std::stable_sort(screened.begin(), screened.end(), [](const auto& x, const auto& y) { return x.gain > y.gain; });
    const uint64_t k = jit.k_buckets;
    // Leaves before either pass, so an unusable bucket count turns off the exact one too. The
    // largest accepted k is 8, which fills all 64 cells.
    if (k == 0 || k * k > kMostCells) return SplitCandidate{};
    // With fewer than two pooled features the pair loops below have nothing to visit.
    const std::size_t pool = static_cast<std::size_t>(std::min<uint64_t>(jit.top_k, screened.size()));
    std::vector<std::vector<uint8_t>> maps;
    for (std::size_t i = 0; i < pool; ++i) {
        // maps[i] must stay parallel to screened[i], as the bucketed pass looks both up by the
        // same index.
        maps.push_back(bucket_map(bin_code_count(binned, screened[i].feature), screened[i].ordered_bins, k));
    }
    // The gain a pair must exceed: a baseline of 2.0 with a margin factor of 1.1 asks for more
    // than 2.2. A baseline that is not positive and finite only asks for a positive gain.
    const double theta =
        node.baseline_gain > 0.0 && std::isfinite(node.baseline_gain) ? node.baseline_gain * jit.gain_margin : 0.0;
    PartitionScorer pair_scorer{K,    coupled, settings, node, coupled ? node.parent_score : diagonal_parent,
                                binned.split_pessimism, binned.cat_audit_strength, n_features};
    SplitCandidate best;
    const auto offer = [&](const PairBest& pair, auto make) {
        // `make` runs only on acceptance, so maps are built or copied just for a new best. On
        // equal gains the earlier pair stays.
        if (std::isfinite(pair.scored.gain) && pair.scored.gain > theta && pair.scored.gain > best.gain) best = make();
    };
    for (std::size_t i = 0; i < pool; ++i) {
        for (std::size_t j = i + 1; j < pool; ++j) {
            const uint64_t a = screened[i].feature, b = screened[j].feature;
            const uint64_t n_a = bin_code_count(binned, a), n_b = bin_code_count(binned, b);
            // Up to 12 cells, such as 3 by 4, are searched here; a 3 by 5 grid is left to the
            // bucketed pass.
            if (sat_mul_u64(n_a, n_b) > kMostExactCells) continue;
            const uint64_t n_cells = n_a * n_b;
            ClassSums cells = zero_sums(n_cells, K, coupled), missing = zero_sums(1, K, coupled);
            accumulate(data, node.rows, cells, missing, n_cells, [&](uint32_t r) -> uint64_t {
                const uint16_t ba = code_of(binned, a, r), bb = code_of(binned, b, r);
                // A row lacking either feature is missing for the pair as a whole.
                if (ba == kMissingBin || bb == kMissingBin) return n_cells;
                internal_check(ba < n_a && bb < n_b, "categorical code beyond its bin count");
                // Row-major cell number: with n_b = 4, the codes 2 and 1 give cell 9.
                return uint64_t{ba} * n_b + bb;
            });
            const std::vector<uint64_t> occupied = occupied_cells(cells, n_cells, K);
            if (occupied.size() < 2) continue;
            const PairBest pair = exact_pair(pair_scorer, cells, missing, occupied);
            // Identity maps with n_b as the width reproduce the cell numbering used above, so an
            // exact split reads like a bucketed one.
            offer(pair, [&] { return pair_candidate(a, b, pair, identity_map(n_a), identity_map(n_b), n_b); });
        }
    }
    // Visits every pooled pair, including those the exact pass has already searched.
    for (std::size_t i = 0; i < pool; ++i) {
        for (std::size_t j = i + 1; j < pool; ++j) {
            const uint64_t a = screened[i].feature, b = screened[j].feature;
            const std::vector<uint8_t>&map_a = maps[i], &map_b = maps[j];
            const uint64_t n_cells = k * k;
            ClassSums cells = zero_sums(n_cells, K, coupled), missing = zero_sums(1, K, coupled);
            accumulate(data, node.rows, cells, missing, n_cells, [&](uint32_t r) -> uint64_t {
                const uint16_t ba = code_of(binned, a, r), bb = code_of(binned, b, r);
                if (ba == kMissingBin || bb == kMissingBin) return n_cells;
                internal_check(ba < map_a.size() && bb < map_b.size(), "categorical code beyond its bin count");
                return uint64_t{map_a[ba]} * k + map_b[bb];
            });
            std::vector<uint64_t> ordered = occupied_cells(cells, n_cells, K);
            if (ordered.size() < 2) continue;
            // The prior is taken anew for each pair because the missing rows depend on both
            // features.
            sort_categories_by_projected_ratio(ordered, K, cells.g, node.direction, cells.h, node.smooth,
                                               present_prior(node, missing, K));
            const PairBest pair = bucketed_pair(pair_scorer, cells, missing, ordered);
            offer(pair, [&] { return pair_candidate(a, b, pair, map_a, map_b, k); });
        }
    }
    return best;
}

}  // namespace ornavex
