/*
 * Searches a node for a split on two categorical features at once. Each categorical feature is
 * first scored alone by its best one-feature cut, and the strongest few have their ratio-sorted
 * categories grouped into k buckets. For each pair of these features the node's rows are summed
 * into k x k cells, the cells are sorted and cut like categories, and the cut is then audited on
 * the same rows. A pair wins on its blend of audited and in-sample gain, which must beat both the
 * node's baseline and the pairs before it. The node's sums in `params` must match `rows`, because
 * several sides are found by subtracting from them.
 */
#include "tree/algorithms/cat_pair_splits.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "helpers/failure.h"
#include "helpers/saturating.h"
#include "helpers/sort.h"
#include "tree/algorithms/histograms.h"
#include "tree/algorithms/split_drivers.h"
#include "tree/algorithms/split_gain.h"

namespace ornavex {

namespace {

// One bit of the uint64_t cell mask per cell, which limits k to 8 buckets a feature.
constexpr std::size_t kMaxCells = 64;

// A ranked categorical feature: its categories in smoothed-ratio order.
struct RankedFeature {
    uint64_t feature = 0;
    double gain = 0.0;
    // Holds just the categories with a positive hessian sum in this node; bucket_map relies on
    // their order.
    std::vector<CategoryStat> categories;
};

// Two-way partition gain with soft threshold and pessimism, no noise or missing cost.
struct PartitionGain {
    // Borrowed, so the parameters must outlive this object. Their sums give the parent term for
    // every call.
    const SplitParams& p;
    double pessimism_strength = 0.0;  // split_pessimism of the matrix
    double n_features = 1.0;

    // Example with lambda 1, no l1, gamma or pessimism, and a node gradient of 0: sides (4, 3) and
    // (-4, 3) gain 0.5 * (16/4 + 16/4 - 0) = 4.
    double operator()(GradHessSum left, GradHessSum right, double candidates) const {
        const double a = p.l1_reg;
        const double sl = soft_threshold(left.grad, a);
        const double sr = soft_threshold(right.grad, a);
        const double sg = soft_threshold(p.grad_sum, a);
        double gain = 0.5 * (sl * sl / (left.hess + p.lambda_reg) + sr * sr / (right.hess + p.lambda_reg) -
                             sg * sg / (p.hess_sum + p.lambda_reg)) -
                      p.gamma;
        // The penalty grows with the log of how many cuts and features competed, since the best of
        // many tries looks good by chance. Gains that are not positive or not finite pass through
        // unshrunk.
        if (pessimism_strength > 0.0 && std::isfinite(gain) && gain > 0.0) {
            const double strength = pessimism_strength * ln_count(candidates * n_features);
            gain = pessimism_shrink(gain, strength, left.hess, right.hess, p.hess_sum, p.lambda_reg);
        }
        return gain;
    }
};

// Pulls a ratio toward the prior, the more so the smaller its hessian: grad 6, hess 2, prior 1 and
// smoothing 2 give 8 / 4 = 2 instead of the raw 3. This keeps thin categories from taking the ends
// of the order on noise.
double smoothed_ratio(double grad, double hess, double prior, double smoothing) {
    return (grad + prior * smoothing) / (hess + smoothing);
}

// The gradient ratio of the rows that are not missing. It falls back to 0 when missing rows hold
// practically all the hessian, where the division would blow up.
double present_prior(const SplitParams& p, GradHessSum missing) {
    const double h = p.hess_sum - missing.hess;
    return h > 1e-10 ? (p.grad_sum - missing.grad) / h : 0.0;
}

uint16_t checked_code(std::span<const uint16_t> codes, uint32_t row) {
    internal_check(row < codes.size(), "a pair-split row is beyond the binned matrix");
    return codes[row];
}

// Per-category sums of `feature` over the node's rows, sorted by smoothed ratio, with the best
// prefix gain as the ranking gain; nothing when the feature has no finite prefix gain.
std::optional<RankedFeature> rank_feature(const BinnedData& binned, std::span<const double> gradients,
                                          std::span<const double> hessians, std::span<const uint32_t> rows,
                                          uint64_t feature, const PartitionGain& gain_of) {
    // n edges separate n + 1 bins, so a feature without edges has one bin and nothing to cut.
    const std::size_t n_bins = binned.bin_edges[feature].size() + 1;
    if (n_bins < 2) return std::nullopt;
    const auto codes = feature_column(binned, feature);
    std::vector<double> grad(n_bins, 0.0), hess(n_bins, 0.0);
    GradHessSum missing{};
    for (const uint32_t r : rows) {
        const uint16_t code = checked_code(codes, r);
        if (code == kMissingBin) {
            missing.grad += gradients[r];
            missing.hess += hessians[r];
            continue;
        }
        internal_check(code < n_bins, "a categorical code is beyond its feature's bins");
        grad[code] += gradients[r];
        hess[code] += hessians[r];
    }
    RankedFeature record{.feature = feature, .gain = -std::numeric_limits<double>::infinity(), .categories = {}};
    for (std::size_t b = 0; b < n_bins; ++b) {
        // Categories without hessian in this node have no usable ratio and are left out. The right
        // side below comes from subtraction, so any gradient they hold is counted there.
        if (hess[b] > 0.0) record.categories.push_back({b, grad[b], hess[b]});
    }
    const std::size_t count = record.categories.size();
    if (count < 2) return std::nullopt;
    const double prior = present_prior(gain_of.p, missing);
    const double s = gain_of.p.cat_smooth;
    // In ratio order only the count - 1 prefixes need trying, not every subset of categories. The
    // stable sort keeps equal ratios in bin order, so the result is reproducible.
    stable_sort_by_key(record.categories,
                       [&](const CategoryStat& c) { return smoothed_ratio(c.grad_sum, c.hess_sum, prior, s); },
                       SortOrder::Ascending);
    const GradHessSum present{gain_of.p.grad_sum - missing.grad, gain_of.p.hess_sum - missing.hess};
    GradHessSum left{};
    bool found = false;
    // Stops before the last category, as a prefix of all of them would leave the right side empty.
    for (std::size_t i = 0; i + 1 < count; ++i) {
        left.grad += record.categories[i].grad_sum;
        left.hess += record.categories[i].hess_sum;
        const GradHessSum right{present.grad - left.grad, present.hess - left.hess};
        const double mcw = gain_of.p.min_child_weight;
        // Written as a negated test so that a NaN hessian sum is rejected too.
        if (!(left.hess >= mcw && right.hess >= mcw)) continue;
        const double gain = gain_of(left, right, static_cast<double>(count - 1));
        if (std::isfinite(gain) && (!found || gain > record.gain)) {
            record.gain = gain;
            found = true;
        }
    }
    if (!found) return std::nullopt;
    return record;
}

// Cuts the ranking into k runs of nearly equal category count, not equal hessian. Ten categories
// with k = 4 get buckets 0,0,0,1,1,2,2,2,3,3. With fewer categories than buckets some buckets stay
// unused: three with k = 8 get 0, 2 and 5. Bins absent from the ranking keep bucket 0. k must be
// at least 1.
std::vector<uint8_t> bucket_map(const BinnedData& binned, const RankedFeature& record, uint8_t k) {
    std::vector<uint8_t> map(binned.bin_edges[record.feature].size() + 1, 0);
    const std::size_t count = record.categories.size();
    for (std::size_t r = 0; r < count; ++r) {
        map[record.categories[r].bin] = static_cast<uint8_t>(std::min<std::size_t>(k - 1, r * k / count));
    }
    return map;
}

// Sums by cell; a row missing either of the two codes goes to `missing` and to no cell.
struct PairCells {
    std::array<double, kMaxCells> grad{};
    std::array<double, kMaxCells> hess{};
    GradHessSum missing{};
};

// Reads features, bucket maps and k from `pair`, so these must be set before the call.
PairCells pair_cells(const BinnedData& binned, std::span<const double> gradients, std::span<const double> hessians,
                     std::span<const uint32_t> rows, const SplitCandidate& pair) {
    const auto codes_a = feature_column(binned, pair.feature);
    const auto codes_b = feature_column(binned, pair.cat_pair_feat2);
    const auto& map_a = pair.cat_pair_bucket_map_a;
    const auto& map_b = pair.cat_pair_bucket_map_b;
    PairCells cells;
    for (const uint32_t r : rows) {
        const uint16_t a = checked_code(codes_a, r);
        const uint16_t b = checked_code(codes_b, r);
        if (a == kMissingBin || b == kMissingBin) {
            cells.missing.grad += gradients[r];
            cells.missing.hess += hessians[r];
            continue;
        }
        internal_check(a < map_a.size() && b < map_b.size(), "a categorical code is beyond its bucket map");
        // Row-major cell number, which is also its bit in the mask: with k = 4, buckets 2 and 3
        // give 4 * 2 + 3 = 11.
        const std::size_t cell = std::size_t{pair.cat_pair_k_buckets} * map_a[a] + map_b[b];
        internal_check(cell < kMaxCells, "a pair cell is beyond the 64 cells");
        cells.grad[cell] += gradients[r];
        cells.hess[cell] += hessians[r];
    }
    return cells;
}

// Scans the prefixes of the cells in smoothed-ratio order, missing rows left first, and writes
// the best cut into `pair` (mask, direction, gain); false when no cut is admissible.
bool best_cell_cut(const PairCells& cells, const PartitionGain& gain_of, SplitCandidate& pair) {
    std::vector<std::size_t> order;
    for (std::size_t c = 0; c < kMaxCells; ++c) {
        // Cells without hessian are never ranked, so their mask bits stay 0.
        if (cells.hess[c] > 0.0) order.push_back(c);
    }
    if (order.size() < 2) return false;
    const double prior = present_prior(gain_of.p, cells.missing);
    const double s = gain_of.p.cat_smooth;
    stable_sort_by_key(order, [&](std::size_t c) { return smoothed_ratio(cells.grad[c], cells.hess[c], prior, s); },
                       SortOrder::Ascending);
    const GradHessSum present{gain_of.p.grad_sum - cells.missing.grad, gain_of.p.hess_sum - cells.missing.hess};
    const GradHessSum m = cells.missing;
    const double mcw = gain_of.p.min_child_weight;
    const double candidates = static_cast<double>(order.size() - 1);
    GradHessSum prefix{};
    double best = -std::numeric_limits<double>::infinity();
    std::size_t best_len = 0;
    bool best_left = true;
    for (std::size_t i = 0; i + 1 < order.size(); ++i) {
        prefix.grad += cells.grad[order[i]];
        prefix.hess += cells.hess[order[i]];
        const GradHessSum rest{present.grad - prefix.grad, present.hess - prefix.hess};
        // Each prefix is tried with the missing rows on the left, then on the right. Both sides
        // together cover the whole node, as the parent term does.
        const std::array<std::pair<GradHessSum, GradHessSum>, 2> sides{
            std::pair{GradHessSum{m.grad + prefix.grad, m.hess + prefix.hess}, rest},
            std::pair{prefix, GradHessSum{rest.grad + m.grad, rest.hess + m.hess}}};
        for (std::size_t dir = 0; dir < 2; ++dir) {
            const auto& [left, right] = sides[dir];
            if (!(left.hess >= mcw && right.hess >= mcw)) continue;
            const double gain = gain_of(left, right, candidates);
            // Strictly greater, so a tie keeps the shorter prefix and, within one prefix, missing
            // left. Without missing rows both directions tie and the answer is left.
            if (std::isfinite(gain) && gain > best) {
                best = gain;
                best_len = i + 1;
                best_left = dir == 0;
            }
        }
    }
    // No cut met the minimum child weight with a finite gain; `pair` has not been touched.
    if (best_len == 0) return false;
    pair.cat_pair_cell_mask = 0;
    // An order starting 5, 0 with best_len 2 sets bits 5 and 0, a mask of 33.
    for (std::size_t i = 0; i < best_len; ++i) pair.cat_pair_cell_mask |= uint64_t{1} << order[i];
    pair.missing_goes_left = best_left;
    pair.gain = best;
    return true;
}

// Depends on nothing but the two features and the depth, so a repeated fit audits a pair with the
// same seed. The products wrap, which is well defined for unsigned integers.
uint64_t pair_audit_seed(uint64_t a, uint64_t b, uint64_t depth) {
    return (a * 0x9E3779B97F4A7C15ULL) ^ (b * 0xBF58476D1CE4E5B9ULL) ^ (depth * 0x94D049BB133111EBULL);
}

}  // namespace

SplitCandidate find_best_cat_pair_split(const BinnedData& binned, std::span<const double> gradients,
                                        std::span<const double> hessians, const CatPairNode& node,
                                        std::span<const uint32_t> rows, std::span<const uint64_t> features,
                                        const JitCatPairConfig& config) {
    if (!config.enabled || node.depth > config.max_node_depth || rows.size() < config.min_node_rows) return {};
    const SplitParams& p = node.params;
    const PartitionGain gain_of{p, binned.split_pessimism,
                                static_cast<double>(std::max<uint64_t>(binned.n_features, 1))};
    std::vector<RankedFeature> ranked;
    for (const uint64_t f : features) {
        // A feature beyond the flag list counts as not categorical.
        if (f >= binned.is_categorical.size() || !binned.is_categorical[f]) continue;
        internal_check(f < binned.bin_edges.size(), "a categorical feature has no bin edges");
        if (auto record = rank_feature(binned, gradients, hessians, rows, f, gain_of)) ranked.push_back(std::move(*record));
    }
    if (ranked.size() < 2) return {};
    // Stable, so equal gains keep the order of `features`. The order also decides which feature of
    // a pair comes first, and with it the cell numbering and the audit seed.
    stable_sort_by_key(ranked, [](const RankedFeature& r) { return r.gain; }, SortOrder::Descending);
    const std::size_t t = std::min<uint64_t>(config.top_k, ranked.size());
    // k = 8 fills the 64 cells exactly; k = 9 would need 81 and is refused below.
    const uint8_t k = config.k_buckets;
    // With fewer than two buckets every row shares one cell, so no pair can split.
    if (k < 2 || std::size_t{k} * k > kMaxCells || t == 0) return {};
    // Built once per feature and copied into each pair, since a feature takes part in several.
    // Every pair costs its own pass over the rows, and t features make t * (t - 1) / 2 pairs: 6
    // for t = 4.
    std::vector<std::vector<uint8_t>> maps;
    for (std::size_t i = 0; i < t; ++i) maps.push_back(bucket_map(binned, ranked[i], k));
    // A baseline of 2 with a margin of 1.5 asks for more than 3. Without a positive finite
    // baseline any gain above 0 will do.
    const double threshold =
        std::isfinite(node.baseline_gain) && node.baseline_gain > 0.0 ? node.baseline_gain * config.gain_margin : 0.0;
    SplitCandidate accepted;
    for (std::size_t a = 0; a < t; ++a) {
        for (std::size_t b = a + 1; b < t; ++b) {
            SplitCandidate pair;
            pair.feature = ranked[a].feature;
            pair.cat_pair_feat2 = static_cast<uint32_t>(ranked[b].feature);
            pair.is_cat_pair_split = true;
            pair.cat_pair_bucket_map_a = maps[a];
            pair.cat_pair_bucket_map_b = maps[b];
            pair.cat_pair_k_buckets = k;
            const PairCells cells = pair_cells(binned, gradients, hessians, rows, pair);
            if (!best_cell_cut(cells, gain_of, pair)) continue;
            // Must follow best_cell_cut, which writes the mask and missing direction into `pair`.
            const AuditScores audit = cross_fit_audit(
                binned, gradients, hessians, p.grad_sum, p.hess_sum, p.lambda_reg, p.l1_reg, p.min_child_weight, rows,
                pair, pair_audit_seed(pair.feature, pair.cat_pair_feat2, node.depth));
            const double audited = audit.score_a + audit.score_b;
            // The two audit scores are judged by their sum, so one may be negative if the other
            // outweighs it.
            if (!audit.ok || !std::isfinite(audited) || !(audited > 0.0)) continue;
            const double blended = audited_gain_blend(audited, pair.gain);
            if (blended > threshold && blended > accepted.gain) {
                // The blended gain replaces the in-sample one, so later pairs and the caller
                // compare against the audited figure. On a tie the earlier pair, found from
                // higher-ranked features, stays.
                pair.gain = blended;
                accepted = std::move(pair);
            }
        }
    }
    return accepted;
}

}  // namespace ornavex
