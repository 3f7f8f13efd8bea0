/*
 * Shared steps for growing a tree: they derive search parameters from the settings, pick the
 * features to try, value nodes, send a split node's rows to its children and produce the
 * children's histograms. partition_rows reorders the node's row ids in place, left rows first, and
 * returns the count at which the caller cuts the span in two. child_histograms can then take both
 * parts, together with the parent's histograms, because the larger child is found by subtraction.
 * Both partition paths keep the rows' relative order, so the result depends on neither the path
 * nor the number of threads.
 */
#include "tree/build/grow_steps.h"

#include <algorithm>
#include <cmath>

#include "helpers/failure.h"
#include "helpers/format.h"
#include "helpers/pools.h"
#include "helpers/rng.h"
#include "helpers/saturating.h"
#include "tree/algorithms/split_gain.h"
#include "tree/node_ops.h"

namespace ornavex {

namespace {

// Bounds only the capacity node_reservation suggests, not the number of nodes a tree may have.
constexpr std::size_t kMaxNodeReservation = 65536;

// Left rows to the front in order, right rows through the scratch behind them in order.
// Every row is written to both sides and only its own side advances: the side is data, not a
// branch, so a node's random directions cost no mispredictions.
template <class GoesLeft>
std::size_t stable_partition(std::span<uint32_t> rows, std::span<uint32_t> scratch, GoesLeft goes_left) {
    std::size_t n_left = 0;
    std::size_t n_right = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const uint32_t r = rows[i];
        const bool left = goes_left(r);
        rows[n_left] = r;  // n_left <= i: that position has been read already
        scratch[n_right] = r;
        n_left += left ? 1 : 0;
        n_right += left ? 0 : 1;
    }
    // With rows 5, 2, 9, 4 where 2 and 4 go left, the loop leaves 2, 4, 9, 4 in rows and 5, 9 at
    // the front of the scratch; this copy makes it 2, 4, 5, 9.
    std::copy_n(scratch.begin(), n_right, rows.begin() + static_cast<std::ptrdiff_t>(n_left));
    return n_left;
}

// Nodes this large are partitioned in fixed chunks on the pool: their rows are gathered from
// far apart in the code matrix, so the pass waits on memory more than it computes.
constexpr std::size_t kParallelPartitionRows = std::size_t{1} << 14;
constexpr std::size_t kPartitionChunk = std::size_t{1} << 12;

// The same result from fixed chunks: each chunk sorts its rows into its own stretch of the
// scratch (left rows from the front, right rows from the back), then both runs of every
// chunk are copied to their final places. Chunk boundaries depend on the row count only.
template <class GoesLeft>
std::size_t stable_partition_chunked(std::span<uint32_t> rows, std::span<uint32_t> scratch, GoesLeft goes_left) {
    // The tasks only read rows and write disjoint stretches of the scratch, so rows must stay
    // untouched until all of them have finished. goes_left runs on several threads at once and
    // must not change shared state.
    const auto left_counts = parallel_chunks(rows.size(), kPartitionChunk, [&](std::size_t begin, std::size_t end) {
        std::size_t n_left = 0;
        std::size_t n_right = 0;
        for (std::size_t i = begin; i < end; ++i) {
            const uint32_t r = rows[i];
            const bool left = goes_left(r);
            // Both slots are free; for the chunk's last row they are the same slot.
            scratch[begin + n_left] = r;
            scratch[end - 1 - n_right] = r;
            n_left += left ? 1 : 0;
            n_right += left ? 0 : 1;
        }
        return n_left;
    });
    std::vector<std::size_t> left_start(left_counts.size());
    std::vector<std::size_t> right_start(left_counts.size());
    std::size_t n_left = 0;
    for (std::size_t k = 0; k < left_counts.size(); ++k) {
        left_start[k] = n_left;
        n_left += left_counts[k];
    }
    // Right runs begin where the last left run ends, so the total left count must be known first.
    std::size_t next_right = n_left;
    for (std::size_t k = 0; k < left_counts.size(); ++k) {
        right_start[k] = next_right;
        // The last chunk may be short: of 20000 rows the fifth chunk holds 3616, and if 1000 of
        // them go left the next start moves on by 2616.
        next_right += std::min(kPartitionChunk, rows.size() - k * kPartitionChunk) - left_counts[k];
    }
    // The running starts give each chunk its own destination ranges, so these copies cannot
    // overlap.
    parallel_for(left_counts.size(), 1, [&](std::size_t k) {
        const std::size_t begin = k * kPartitionChunk;
        const std::size_t end = std::min(rows.size(), begin + kPartitionChunk);
        std::copy_n(scratch.begin() + static_cast<std::ptrdiff_t>(begin), left_counts[k],
                    rows.begin() + static_cast<std::ptrdiff_t>(left_start[k]));
        const std::size_t n_right = end - begin - left_counts[k];
        // Right rows were stored from the chunk's end backwards, so scratch[end - 1] is the first
        // one met; reading downwards restores their order.
        for (std::size_t j = 0; j < n_right; ++j) rows[right_start[k] + j] = scratch[end - 1 - j];
    });
    return n_left;
}

template <class GoesLeft>
std::size_t partition_by(std::span<uint32_t> rows, std::span<uint32_t> scratch, GoesLeft goes_left) {
    if (rows.size() >= kParallelPartitionRows) return stable_partition_chunked(rows, scratch, goes_left);
    return stable_partition(rows, scratch, goes_left);
}

std::span<const uint16_t> feature_codes(const BinnedData& binned, uint64_t feature) {
    // Codes are stored feature by feature, so a feature's column is one contiguous run of n_rows
    // codes.
    const std::size_t begin = checked_mul_size(feature, binned.n_rows);
    // begin is compared with the size before the subtraction, which would otherwise wrap around in
    // unsigned arithmetic.
    internal_check(feature < binned.n_features && begin <= binned.bin_indices.size() &&
                       binned.bin_indices.size() - begin >= binned.n_rows,
                   "a split feature's codes lie outside the binned matrix");
    return std::span<const uint16_t>(binned.bin_indices).subspan(begin, binned.n_rows);
}

void check_code_row(std::span<const uint16_t> codes, uint32_t row) {
    internal_check(row < codes.size(), "a node row is beyond the binned matrix");
}

}  // namespace

// fmax returns the other operand when one is NaN, so a NaN setting also becomes 1e-10, as zero and
// negative ones do.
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
    search.monotone_constraints.assign(monotone_signs.begin(), monotone_signs.end());
    return search;
}

// A binary tree of depth d has fewer than 2^(d+1) nodes, and one whose leaves all hold a row has
// at most 2n - 1. Depth 3 with 5 rows gives min(16, 65536, 9) = 9.
std::size_t node_reservation(uint64_t depth_limit, std::size_t n_rows) {
    // The depth is clamped to 64 before the cast, so a huge limit is not truncated to a small
    // shift.
    const uint64_t by_depth = sat_shl_u64(1, static_cast<unsigned>(std::min<uint64_t>(sat_add_u64(depth_limit, 1), 64)));
    const uint64_t by_rows = n_rows == 0 ? 1 : sat_sub_u64(sat_mul_u64(n_rows, 2), 1);
    return static_cast<std::size_t>(std::min({by_depth, uint64_t{kMaxNodeReservation}, by_rows}));
}

std::vector<uint64_t> allowed_features(const BinnedData& binned, std::span<const uint8_t> mask) {
    if (mask.size() < binned.n_features) {
        internal_fail(format_text("a feature mask of {} entries for {} features", mask.size(), binned.n_features));
    }
    std::vector<uint64_t> out;
    for (uint64_t f = 0; f < binned.n_features; ++f) {
        // Only the value 1 admits a feature; other nonzero values exclude it. The list comes out
        // in ascending order.
        if (mask[f] == 1) out.push_back(f);
    }
    return out;
}

uint64_t features_per_node(double fraction, std::size_t n_allowed) {
    // The negated test also catches NaN. Zero is a distinct answer for "no fraction below one",
    // since sampled counts are at least 1: half of 5 features gives 2, a tenth of 5 gives 1.
    if (!(fraction < 1.0)) return 0;
    return std::max<uint64_t>(1, saturating_f64_to_u64(std::floor(fraction * static_cast<double>(n_allowed))));
}

std::vector<uint64_t> sample_node_features(std::span<const uint64_t> allowed, uint64_t k, uint64_t depth,
                                           uint64_t seed, uint64_t node) {
    std::vector<uint64_t> shuffled(allowed.begin(), allowed.end());
    // The draw depends only on depth, seed, node and the order of the allowed list, so it does not
    // matter when or on which thread a node is handled.
    Rng(depth * 1000003ULL + seed * 2654435761ULL + node).shuffle(shuffled);
    // Without the minimum, a k above the list's length would pad it with zeros, which are valid
    // feature ids.
    shuffled.resize(std::min<uint64_t>(k, shuffled.size()));
    return shuffled;
}

uint64_t max_bin_count(const BinnedData& binned) {
    if (binned.n_features == 0) return 1;
    uint64_t most = 0;
    for (uint64_t f = 0; f < binned.n_features; ++f) most = std::max(most, slot_bin_count(binned, f));
    return most;
}

double leaf_quotient(double numerator, double denominator) {
    // Zero over zero would be NaN; a node without gradient or curvature is valued at 0 instead.
    if (numerator == 0.0 && denominator == 0.0) return 0.0;
    return -numerator / denominator;
}

// The ridge is lambda * (1 + 1/sqrt(n)), so small nodes are shrunk harder. With grad 6, hess 4, n
// 4, lambda 2 and l1 1, the value is -5 / (4 + 1 + 2), about -0.714.
double node_value(double grad, double hess, std::size_t n, double lambda_reg, double l1_reg) {
    const double n_rows = static_cast<double>(std::max<std::size_t>(n, 1));
    return leaf_quotient(soft_threshold(grad, l1_reg), hess + (lambda_reg / std::sqrt(n_rows) + lambda_reg));
}

// mcw is used as given and the one in the settings is ignored, so the caller passes the floored
// value.
RowSplitParams node_row_split_params(const TreeBuildParams& p, double mcw, GradHessSum node, uint64_t seed) {
    return {.grad_sum = node.grad,
            .hess_sum = node.hess,
            .lambda_reg = p.settings.lambda_reg,
            .gamma = p.settings.gamma,
            .min_child_weight = mcw,
            .seed = seed,
            .monotone_signs = p.monotone_signs};
}

// The returned left count can be 0 or the whole node, so a caller must be ready for an empty side.
std::size_t partition_rows(const BinnedData& binned, const SplitCandidate& candidate, std::span<uint32_t> rows,
                           std::span<uint32_t> scratch) {
    internal_check(scratch.size() >= rows.size(), "partition scratch shorter than the node's rows");
    // Pairs and oblique splits read two features; bin masks and thresholds one column, which
    // is read directly.
    if (candidate.is_oblique_split || candidate.is_cat_pair_split) {
        return partition_by(rows, scratch, [&](uint32_t r) { return candidate_goes_left(candidate, binned, r); });
    }
    const std::span<const uint16_t> codes = feature_codes(binned, candidate.feature);
    const bool missing_left = candidate.missing_goes_left;
    if (candidate.is_cat_split) {
        const std::span<const uint64_t> mask = candidate.cat_left_mask;
        return partition_by(rows, scratch, [&](uint32_t r) {
            check_code_row(codes, r);
            const uint16_t b = codes[r];
            // The missing code is itself a uint16_t, so it has to be tested before the mask or
            // threshold would treat it as a bin.
            if (b == kMissingBin) return missing_left;
            const std::size_t word = b / 64;
            // Bin 70 is bit 6 of word 1. Bins beyond the mask's last word go right.
            return word < mask.size() && ((mask[word] >> (b % 64)) & 1) != 0;
        });
    }
    const uint16_t split_bin = candidate.split_bin;
    return partition_by(rows, scratch, [&](uint32_t r) {
        check_code_row(codes, r);
        const uint16_t b = codes[r];
        // The threshold is inclusive: a row in split_bin itself goes left.
        return b == kMissingBin ? missing_left : b <= split_bin;
    });
}

// The two row lists must together be the parent's rows, and parent must have been built from the
// same gradients, hessians and features, or the derived histograms are wrong.
ChildHistograms child_histograms(const BinnedData& binned, std::span<const double> gradients,
                                 std::span<const double> hessians, std::span<const uint32_t> left_rows,
                                 std::span<const uint32_t> right_rows, std::span<const uint64_t> features,
                                 const HistogramSet& parent, HistogramPool& pool) {
    // A child with fewer than two rows cannot be split further, so its set is left empty; if both
    // are that small, the pool is not touched.
    if (left_rows.size() < 2 && right_rows.size() < 2) return {};
    const bool build_left = left_rows.size() <= right_rows.size();
    const std::span<const uint32_t> small_rows = build_left ? left_rows : right_rows;
    HistogramSet built = take_histogram_set(pool);
    HistogramSet derived = take_histogram_set(pool);
    build_node_histograms(binned, gradients, hessians, small_rows, features, built);
    // The subtraction reads built, so it must come before built is moved out or given back.
    subtract_histograms(parent, built, derived);
    ChildHistograms out;
    (build_left ? out.right : out.left) = std::move(derived);
    // With 1 left and 9 right rows, the left set is built only to derive the right one, then goes
    // back to the pool while out.left stays empty.
    if (small_rows.size() >= 2) {
        (build_left ? out.left : out.right) = std::move(built);
    } else {
        return_histogram_set(pool, std::move(built));
    }
    return out;
}

void fail_unbuilt(std::string_view what) { internal_fail(format_text("{} is not built yet", what)); }

}  // namespace ornavex
