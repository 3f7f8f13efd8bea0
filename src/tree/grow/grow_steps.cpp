/*
 * Supplies the work on one node that a depth-first grower strings together: choosing the features
 * to search, scaling the search noise, splitting the node's rows, deriving the children's
 * histograms and valuing or tabulating a leaf. The functions keep no state between calls; what
 * they change is what the caller hands in, namely the row span, the histogram pool, the node
 * arrays and the cell buffer. Rows have to be partitioned before the children's histograms are
 * made, because those take the left and right rows as separate spans and still need the parent's
 * set for the subtraction.
 */
#include "tree/grow/grow_steps.h"

#include <algorithm>
#include <cmath>

#include "helpers/failure.h"
#include "helpers/format.h"
#include "helpers/pools.h"
#include "helpers/rng.h"
#include "helpers/saturating.h"
#include "tree/algorithms/split_gain.h"
#include "tree/grow/row_partition.h"
#include "tree/node_ops.h"

namespace ornavex {

namespace {

// base^exponent by repeated squaring, the exponent's bits from the lowest up.
double integer_power(double base, uint64_t exponent) {
    // Exponent 5, binary 101, multiplies in base and then base^4. Exponent 0 gives 1 for every
    // base, and the return sits before the squaring so that no unused power is computed.
    double result = 1.0;
    for (;;) {
        if ((exponent & 1) != 0) result *= base;
        exponent >>= 1;
        if (exponent == 0) return result;
        base *= base;
    }
}

constexpr std::size_t kMaxNodeReservation = 65536;

// `column`, when not null, is the code column goes_left reads, for prefetching.
template <class GoesLeft>
std::size_t partition_by(std::span<uint32_t> rows, GoesLeft goes_left, const uint16_t* column = nullptr) {
    const auto side = [&](NoTally&, uint32_t r) { return goes_left(r); };
    const auto prefetch = [column](uint32_t r) {
        if (column != nullptr) __builtin_prefetch(column + r);
    };
    const auto start = [](std::size_t) { return NoTally{}; };
    return partition_tallied(rows, kPartitionChunk, start, side, prefetch).left_rows;
}

std::span<const uint16_t> feature_codes(const BinnedData& binned, uint64_t feature) {
    const std::size_t begin = checked_mul_size(feature, binned.n_rows);
    // The codes lie feature after feature, n_rows each. Testing begin against the size first keeps
    // the unsigned subtraction after it from wrapping around.
    internal_check(feature < binned.n_features && begin <= binned.bin_indices.size() &&
                       binned.bin_indices.size() - begin >= binned.n_rows,
                   "a split feature's codes lie outside the binned matrix");
    return std::span<const uint16_t>(binned.bin_indices).subspan(begin, binned.n_rows);
}

void check_code_row(std::span<const uint16_t> codes, uint32_t row) {
    internal_check(row < codes.size(), "a node row is beyond the binned matrix");
}

}  // namespace

// std::fmax prefers a number to a NaN; std::max with the weight as first argument would pass the
// NaN on.
double floored_min_child_weight(double min_child_weight) { return std::fmax(min_child_weight, 1e-10); }

SplitParams tree_split_params(const TreeSettings& s, std::span<const int8_t> monotone_signs) {
    SplitParams search;
    search.lambda_reg = s.lambda_reg;
    search.l1_reg = s.l1_reg;
    search.gamma = s.gamma;
    search.min_child_weight = floored_min_child_weight(s.min_child_weight);
    search.random_strength = s.random_strength;
    search.cat_smooth = s.cat_smooth;
    search.gain_penalty = s.gain_penalty;
    search.gain_unit = s.gain_unit;
    search.contrast_unit = s.contrast_unit;
    search.monotone_constraints.assign(monotone_signs.begin(), monotone_signs.end());
    return search;
}

std::size_t node_reservation(uint64_t depth_limit, std::size_t n_rows) {
    // The exponent is capped at 64 before the cast, so a huge depth limit cannot be truncated to a
    // small shift. Depth limit 6 over 50 rows gives 128 by depth and 99 by rows, hence 99.
    const uint64_t by_depth = sat_shl_u64(1, static_cast<unsigned>(std::min<uint64_t>(sat_add_u64(depth_limit, 1), 64)));
    // A binary tree with n leaves has 2n - 1 nodes; without rows there is still the root.
    const uint64_t by_rows = n_rows == 0 ? 1 : sat_sub_u64(sat_mul_u64(n_rows, 2), 1);
    return static_cast<std::size_t>(std::min({by_depth, uint64_t{kMaxNodeReservation}, by_rows}));
}

std::size_t separable_nodes(std::span<const RowRange> ranges) {
    return static_cast<std::size_t>(
        std::count_if(ranges.begin(), ranges.end(), [](const RowRange& r) { return r.size() >= 2; }));
}

bool oblivious_level_fits(std::size_t tree_nodes, std::size_t level_nodes) {
    constexpr uint64_t kMaxObliviousNodes = uint64_t{1} << 24;
    // Each split node stays and adds two children. A full tree whose last level has 2^22 nodes
    // would grow to 2^24 - 1 nodes and fits; with 2^23 nodes on that level it does not.
    return sat_add_u64(tree_nodes, sat_mul_u64(level_nodes, 2)) <= kMaxObliviousNodes;
}

std::vector<uint64_t> allowed_features(const BinnedData& binned, std::span<const uint8_t> mask) {
    if (mask.size() < binned.n_features) {
        internal_fail(format_text("a feature mask of {} entries for {} features", mask.size(), binned.n_features));
    }
    std::vector<uint64_t> out;
    for (uint64_t f = 0; f < binned.n_features; ++f) {
        if (mask[f] == 1) out.push_back(f);
    }
    return out;
}

uint64_t features_per_node(double fraction, std::size_t n_allowed) {
    // Written as a negated comparison so that a NaN fraction also ends here, as no sampling.
    if (!(fraction < 1.0)) return 0;
    // A fraction of 0.25 over 10 features gives 2. A fraction of 0.05 floors to 0 and is raised to
    // 1, because 0 would be read as no sampling.
    return std::max<uint64_t>(1, saturating_f64_to_u64(std::floor(fraction * static_cast<double>(n_allowed))));
}

std::vector<uint64_t> sample_node_features(std::span<const uint64_t> allowed, uint64_t k, uint64_t depth,
                                           uint64_t seed, uint64_t node) {
    std::vector<uint64_t> shuffled(allowed.begin(), allowed.end());
    // The seed depends on the node's place and the tree's seed alone, so a node draws the same
    // features whatever order nodes are processed in. The unsigned arithmetic wraps, which is
    // harmless for a seed. The result keeps the shuffled order, not the ascending one, and k = 0
    // gives an empty list rather than all features, so the 0 of features_per_node must be handled
    // before this call.
    Rng(depth * 1000003ULL + seed * 2654435761ULL + node).shuffle(shuffled);
    shuffled.resize(std::min<uint64_t>(k, shuffled.size()));
    return shuffled;
}

uint64_t max_bin_count(const BinnedData& binned) {
    if (binned.n_features == 0) return 1;
    uint64_t most = 0;
    for (uint64_t f = 0; f < binned.n_features; ++f) most = std::max(most, slot_bin_count(binned, f));
    return most;
}

double noise_amplitude(const TreeSettings& s, std::size_t k, uint64_t depth, std::size_t n) {
    // A NaN thermal takes this path too, and random_strength is returned without the cap of 3 that
    // the schedule has.
    if (!(s.thermal > 0.0)) return s.random_strength;
    // The spread grows slowly with the number of candidates: k of 2 or less gives sqrt(2 ln 128),
    // about 3.12, and k = 200 about 4.35.
    const double spread = std::sqrt(2.0 * std::log(64.0 * static_cast<double>(std::max<std::size_t>(k, 2))));
    return std::min(3.0, spread * s.thermal * integer_power(s.thermal_depth_gamma, depth) /
                             std::pow(static_cast<double>(n), s.thermal_n_exp));
}

double leaf_quotient(double numerator, double denominator) {
    if (numerator == 0.0 && denominator == 0.0) return 0.0;
    return -numerator / denominator;
}

double node_curvature(double hess, std::size_t n, double lambda_reg) {
    const double n_rows = static_cast<double>(std::max<std::size_t>(n, 1));
    return hess + (lambda_reg / std::sqrt(n_rows) + lambda_reg);
}

double node_value(double grad, double hess, std::size_t n, double lambda_reg, double l1_reg) {
    // With grad -6, l1_reg 1, hess 10, lambda_reg 1 and 4 rows, the numerator is -5 and the
    // curvature 10 + 0.5 + 1 = 11.5, so the value is about 0.435.
    return leaf_quotient(soft_threshold(grad, l1_reg), node_curvature(hess, n, lambda_reg));
}

RowSplitParams node_row_split_params(const TreeBuildParams& p, double mcw, GradHessSum node, uint64_t seed) {
    return {.grad_sum = node.grad,
            .hess_sum = node.hess,
            .lambda_reg = p.settings.lambda_reg,
            .gamma = p.settings.gamma,
            .min_child_weight = mcw,
            .seed = seed,
            .monotone_signs = p.monotone_signs,
            .gain_unit = p.settings.gain_unit};
}

std::size_t partition_rows(const BinnedData& binned, const SplitCandidate& candidate, std::span<uint32_t> rows) {
    // Pairs and oblique splits read two features; bin masks and thresholds one column, which
    // is read directly.
    if (candidate.is_oblique_split || candidate.is_cat_pair_split) {
        // No single code column decides the side here, so none is passed for prefetching.
        return partition_by(rows, [&](uint32_t r) { return candidate_goes_left(candidate, binned, r); });
    }
    const std::span<const uint16_t> codes = feature_codes(binned, candidate.feature);
    const bool missing_left = candidate.missing_goes_left;
    if (candidate.is_cat_split) {
        const std::span<const uint64_t> mask = candidate.cat_left_mask;
        return partition_by(rows, [&](uint32_t r) {
            check_code_row(codes, r);
            const uint16_t b = codes[r];
            // The missing code has to be tested before the mask, or it would be looked up as if it
            // were a category.
            if (b == kMissingBin) return missing_left;
            const std::size_t word = b / 64;
            // Bin 70 is bit 6 of word 1. A bin past the end of the mask goes right, so a mask may
            // stop at its last word with a left bin.
            return word < mask.size() && ((mask[word] >> (b % 64)) & 1) != 0;
        }, codes.data());
    }
    const uint16_t split_bin = candidate.split_bin;
    return partition_by(rows, [&](uint32_t r) {
        check_code_row(codes, r);
        const uint16_t b = codes[r];
        // The split bin itself goes left: with split_bin 5, bin 5 goes left and bin 6 right.
        return b == kMissingBin ? missing_left : b <= split_bin;
    }, codes.data());
}

std::size_t partition_positions(std::span<const uint8_t> goes_left, std::span<uint32_t> positions) {
    internal_check(positions.size() >= goes_left.size(), "fewer positions than partitioned rows");
    const std::span<uint32_t> order = positions.first(goes_left.size());
    // The positions start as the identity, so each value doubles as the index of its row's flag
    // while it is moved. Flags 0, 1, 0, 1 turn 0 1 2 3 into 1 3 2 0 with a left count of 2.
    // Positions beyond the flags are not touched.
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    return partition_by(order, [&](uint32_t i) { return goes_left[i] != 0; });
}

ChildHistograms child_histograms(const BinnedData& binned, std::span<const double> gradients,
                                 std::span<const double> hessians, std::span<const uint32_t> left_rows,
                                 std::span<const uint32_t> right_rows, std::span<const uint64_t> features,
                                 const HistogramSet& parent, HistogramPool& pool) {
    // Leaves before any set is taken from the pool, so nothing has to be returned.
    if (left_rows.size() < 2 && right_rows.size() < 2) return {};
    const bool build_left = left_rows.size() <= right_rows.size();
    const std::span<const uint32_t> small_rows = build_left ? left_rows : right_rows;
    HistogramSet built = take_histogram_set(pool);
    HistogramSet derived = take_histogram_set(pool);
    build_node_histograms(binned, gradients, hessians, small_rows, features, built);
    // Needs the built set even when its child has a single row and will not keep it, so that set
    // can go back to the pool only after this step.
    subtract_histograms(parent, built, derived);
    ChildHistograms out;
    (build_left ? out.right : out.left) = std::move(derived);
    // Only the smaller child needs this test: past the early return the larger one has at least
    // two rows. With 1 left and 9 right rows, the left set is built, subtracted and returned, and
    // the right child keeps the derived one.
    if (small_rows.size() >= 2) {
        (build_left ? out.left : out.right) = std::move(built);
    } else {
        return_histogram_set(pool, std::move(built));
    }
    return out;
}

namespace {

// A categorical split sends a prefix of its cells, ordered by their noisy ratios, to one side: of
// the noise a table of those cells draws, such a cut draws about 2 / pi (half-normal deviations
// of sorted pure-noise cells, cut at the middle).
constexpr double kCutShareOfCellNoise = 0.6366197723675814;

// Whether the split `rival` cuts the cells of a categorical column.
bool cuts_cells(const BinnedData& binned, const SplitCandidate& rival) {
    // The bounds test comes before the index, so a feature without a categorical flag counts as
    // not categorical.
    return rival.is_cat_split && !rival.is_cat_pair_split && !rival.is_oblique_split &&
           rival.feature < binned.is_categorical.size() && binned.is_categorical[rival.feature];
}

}  // namespace

double lookup_cut_noise(const BinnedData& binned, const TreeBuildParams& p, double smooth, GradHessSum sums,
                        std::span<const uint32_t> rows, const SplitCandidate& split, LookupColumnCells& cut) {
    // On this path `cut` stays as the caller passed it, so its cells describe this node only when
    // the split does cut a lookup column. The negated comparisons send NaN here as well.
    if (!(smooth > 0.0) || !(split.gain > 0.0) || !cuts_cells(binned, split) || !is_lookup_column(binned, split.feature)) {
        return 0.0;
    }
    sum_column_cells(binned, p.gradients, p.hessians, rows, split.feature, cut);
    // Counted for every cell that holds a row, without lambda_reg or min_child_weight: the cut
    // orders all of them by their ratios and pools them into two sides whose hessian dwarfs both,
    // so the noise of cells that a table would shrink or leave at its leaf's value reaches the
    // sides whole (cells of a row or two, as many levels leave a deep node, carry most of it).
    return kCutShareOfCellNoise * lookup_cell_noise_gain(cut.grad, cut.hess, cut.moments, sums.grad, sums.hess, 0.0,
                                                         0.0, TableGain::LessCellNoise);
}

std::vector<uint64_t> features_except(std::span<const uint64_t> features, uint64_t left_out) {
    std::vector<uint64_t> out;
    for (const uint64_t f : features) {
        if (f != left_out) out.push_back(f);
    }
    return out;
}

std::optional<CatLookupCandidate> lookup_leaf_candidate(const BinnedData& binned, const TreeBuildParams& p,
                                                        double smooth, GradHessSum sums,
                                                        std::span<const uint32_t> rows, double split_gain,
                                                        NodeHistograms histograms, const LookupColumnCells* summed) {
    if (!(smooth > 0.0)) return std::nullopt;
    const TreeSettings& s = p.settings;
    // A leaf that will not split takes a table only if it gains on rows it was not fitted to, as
    // a grown leaf does; one that challenges a split is weighed against it with both less noise.
    const bool splits = split_gain > 0.0;
    // A split gain of 5 sets the bar at 5 and counts gains less cell noise; a gain of -1, 0 or NaN
    // sets the bar at 0 and counts gains on other rows.
    const TableScoring scoring{.counted = splits ? TableGain::LessCellNoise : TableGain::OnOtherRows,
                               .smooth = smooth,
                               .bar = splits ? split_gain : 0.0,
                               .summed = summed};
    return find_best_cat_lookup_feature(binned, p.gradients, p.hessians, sums.grad, sums.hess, s.lambda_reg, s.gamma,
                                        s.min_child_weight, rows, scoring, histograms);
}

void store_lookup_leaf(NodeArrays& nodes, uint32_t node, const CatLookupCandidate& found, double v, double smooth,
                       const TreeSettings& settings) {
    nodes.values[node] = v;
    // The table is smoothed toward the same v that is stored as the node's value, and built under
    // the lambda_reg and unfloored min_child_weight that lookup_leaf_candidate searched with.
    // Changing one side alone would store a table other than the one that was scored.
    nodes.cat_lookups[node] = build_cat_lookup(found, v, smooth, settings.lambda_reg, settings.min_child_weight);
}

}  // namespace ornavex
