#include "tree/algorithms/honest_splits.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "helpers/failure.h"
#include "helpers/pools.h"
#include "helpers/saturating.h"
#include "tree/algorithms/split_gain.h"
#include "tree/algorithms/split_scan.h"

namespace ornavex {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// How far ahead the re-scoring pass prefetches a row's gradient pair and codes.
constexpr std::size_t kPrefetchRows = 16;

bool positive_finite(double x) { return x > 0.0 && std::isfinite(x); }

int8_t monotone_sign(const SplitParams& params, uint64_t feature) {
    return feature < params.monotone_constraints.size() ? params.monotone_constraints[feature] : 0;
}

void check_honest_settings(const SplitParams& params) {
    internal_check(!params.interval_splits, "the honest search runs without interval splits");
}

// The pessimism shrink of the scan, with the candidate count of the feature's bins.
double shrink_by_pessimism(const BinnedData& binned, uint64_t feature, double gain, double left_hess,
                           double right_hess, double hess_sum, double lambda_reg) {
    const double s = binned.split_pessimism;
    if (!(s > 0.0) || !positive_finite(gain)) return gain;
    const bool categorical = feature < binned.is_categorical.size() && binned.is_categorical[feature];
    const uint64_t width = binned.bin_edges[feature].size() + (categorical ? 1 : 0);
    const uint64_t cuts = std::max<uint64_t>(width == 0 ? 0 : width - 1, 1);
    const uint64_t n = sat_mul_u64(std::max<uint64_t>(binned.n_features, 1), cuts);
    const double p = s * std::log(std::max(static_cast<double>(n), 2.0));
    // An unordered pair (a NaN side) counts the left side.
    const double smaller = right_hess < left_hess ? right_hess : left_hess;
    const double m = std::fmax(smaller, 0.0);
    const double spread = 0.5 * (1.0 / std::max(right_hess + lambda_reg, 1e-12) +
                                 1.0 / std::max(left_hess + lambda_reg, 1e-12) -
                                 1.0 / std::max(hess_sum + lambda_reg, 1e-12));
    return gain * m / std::max(m + p, 1e-12) - p * std::max(0.0, spread);
}

// What a fixed split gathers over some rows: its left sums and the hessian of missing codes.
struct RowSplitSums {
    double left_grad = 0.0;
    double left_hess = 0.0;
    double missing_hess = 0.0;
};

// Where a row's code of a feature lies: in the row-major copy when it is complete (the codes a
// row needs for all candidates then share a cache line), else in the feature's column.
struct CodeLookup {
    const uint16_t* codes;
    std::size_t row_step;
    std::size_t feature_step;

    const uint16_t& at(uint32_t row, uint64_t feature) const {
        return codes[row * row_step + feature * feature_step];
    }
};

CodeLookup code_lookup(const BinnedData& binned) {
    if (!binned.row_major_bins.empty() &&
        binned.row_major_bins.size() == sat_mul_u64(binned.n_features, binned.n_rows)) {
        return {binned.row_major_bins.data(), binned.n_features, 1};
    }
    internal_check(binned.bin_indices.size() == sat_mul_u64(binned.n_features, binned.n_rows),
                   "the binned matrix holds fewer codes than its shape");
    return {binned.bin_indices.data(), 1, binned.n_rows};
}

// Which codes of one feature a fixed split sends left, as a table over the codes: a code beyond
// the table goes right, the missing code follows the split's missing direction.
struct LeftCodes {
    uint64_t feature = 0;
    std::vector<uint8_t> left;
    bool missing_left = false;

    bool goes_left(uint16_t bin) const {
        if (bin == kMissingBin) return missing_left;
        return bin < left.size() && left[bin] != 0;
    }
};

LeftCodes left_codes(const SplitCandidate& c) {
    const std::size_t len = c.is_cat_split ? c.cat_left_mask.size() * 64 : std::size_t{c.split_bin} + 1;
    LeftCodes t{c.feature, std::vector<uint8_t>(std::min<std::size_t>(len, kMissingBin), 0), c.missing_goes_left};
    for (std::size_t bin = 0; bin < t.left.size(); ++bin) {
        t.left[bin] = bin_goes_left(c, static_cast<uint16_t>(bin)) ? 1 : 0;
    }
    return t;
}

// Adds each row of `rows` (in list order) into the sums of every split of `splits`. Adding
// 0.0 for a right row leaves a sum's bits unchanged: a sum started at +0.0 never becomes -0.0.
void add_rows_into(const CodeLookup& lookup, std::span<const double> gradients, std::span<const double> hessians,
                   std::span<const uint32_t> rows, std::span<const SplitCandidate* const> splits,
                   std::span<RowSplitSums> sums) {
    std::vector<LeftCodes> tables;
    tables.reserve(splits.size());
    for (const SplitCandidate* c : splits) tables.push_back(left_codes(*c));
    const std::size_t m = rows.size();
    for (std::size_t i = 0; i < m; ++i) {
        if (i + kPrefetchRows < m && !tables.empty()) {
            // The held-out rows come in shuffled order: ask for a later row's data ahead of use.
            const uint32_t ahead = rows[i + kPrefetchRows];
            __builtin_prefetch(&lookup.at(ahead, tables.front().feature));
            __builtin_prefetch(&lookup.at(ahead, tables.back().feature));
            __builtin_prefetch(gradients.data() + ahead);
            __builtin_prefetch(hessians.data() + ahead);
        }
        const uint32_t r = rows[i];
        const double g = gradients[r];
        const double h = hessians[r];
        for (std::size_t k = 0; k < tables.size(); ++k) {
            const uint16_t bin = lookup.at(r, tables[k].feature);
            const bool left = tables[k].goes_left(bin);
            sums[k].missing_hess += bin == kMissingBin ? h : 0.0;
            sums[k].left_grad += left ? g : 0.0;
            sums[k].left_hess += left ? h : 0.0;
        }
    }
}

void check_rows(const BinnedData& binned, std::span<const double> gradients, std::span<const double> hessians,
                std::span<const uint32_t> rows) {
    const uint64_t limit = std::min<uint64_t>({binned.n_rows, gradients.size(), hessians.size()});
    for (const uint32_t r : rows) {
        internal_check(r < limit, "an estimation row is beyond the binned matrix or the gradients");
    }
}

// The sums of every split over `rows`, all gathered in one pass over the rows. Groups of splits
// run in parallel, each over all rows in list order, so no sum depends on the grouping.
std::vector<RowSplitSums> sum_splits_on_rows(const BinnedData& binned, std::span<const double> gradients,
                                             std::span<const double> hessians, std::span<const uint32_t> rows,
                                             std::span<const SplitCandidate* const> splits) {
    for (const SplitCandidate* c : splits) {
        internal_check(c->feature < binned.n_features && c->feature < binned.bin_edges.size(),
                       "a re-scored feature lies outside the binned matrix");
    }
    check_rows(binned, gradients, hessians, rows);
    const CodeLookup lookup = code_lookup(binned);
    std::vector<RowSplitSums> sums(splits.size());
    const auto threads = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    const std::size_t group = std::max<std::size_t>(1, (splits.size() + threads - 1) / threads);
    const std::size_t n_groups = (splits.size() + group - 1) / group;
    parallel_for(n_groups, 1, [&](std::size_t i) {
        const std::size_t begin = i * group;
        const std::size_t count = std::min(group, splits.size() - begin);
        // Each group adds into its own buffer: neighbouring groups would share cache lines.
        std::vector<RowSplitSums> local(count);
        add_rows_into(lookup, gradients, hessians, rows, splits.subspan(begin, count), local);
        std::copy(local.begin(), local.end(), sums.begin() + static_cast<std::ptrdiff_t>(begin));
    });
    return sums;
}

// Which codes of one feature a split sends left, for the copied form's branch-free loop: entry
// code for codes below the table's end, `beyond` for the other codes, `missing` for the missing
// code; each entry is all ones (left) or zero.
struct LeftMask {
    std::vector<uint64_t> entries;  // the codes below `beyond`, then the beyond and missing entries
    uint16_t beyond = 0;

};

// Where a code's entry lies in a LeftMask's entries, without a branch.
std::size_t mask_entry(uint16_t bin, uint32_t beyond) {
    return std::min<uint32_t>(bin, beyond) + (bin == kMissingBin ? 1U : 0U);
}

// All ones for the missing code, else zero.
uint64_t missing_mask(uint16_t bin) { return uint64_t{0} - (bin == kMissingBin ? 1U : 0U); }

LeftMask left_mask(const LeftCodes& t) {
    LeftMask m{std::vector<uint64_t>(t.left.size() + 2, 0), static_cast<uint16_t>(t.left.size())};
    for (std::size_t bin = 0; bin < t.left.size(); ++bin) m.entries[bin] = t.left[bin] != 0 ? ~uint64_t{0} : 0;
    m.entries[t.left.size() + 1] = t.missing_left ? ~uint64_t{0} : 0;
    return m;
}

// x where the mask is all ones, else +0.0: the bits of `left ? x : 0.0`.
double masked(double x, uint64_t mask) { return std::bit_cast<double>(std::bit_cast<uint64_t>(x) & mask); }

// The sums of N splits over a node's copied estimation rows, rows in list order, with the same
// additions as add_rows_into makes. The N splits' sums are independent chains held in
// registers, so adding them side by side hides the latency of each addition.
template <std::size_t N>
void sum_group_on_copy(const HeldOutCopy& copy, const std::span<const uint16_t>* columns, const LeftMask* masks,
                       RowSplitSums* out) {
    std::array<RowSplitSums, N> sums{};
    std::array<const uint16_t*, N> codes{};
    std::array<const uint64_t*, N> entries{};
    std::array<uint32_t, N> beyond{};
    for (std::size_t k = 0; k < N; ++k) {
        codes[k] = columns[k].data();
        entries[k] = masks[k].entries.data();
        beyond[k] = masks[k].beyond;
    }
    const std::size_t m = copy.gradients.size();
    for (std::size_t i = 0; i < m; ++i) {
        const double g = copy.gradients[i];
        const double h = copy.hessians[i];
        for (std::size_t k = 0; k < N; ++k) {
            const uint16_t bin = codes[k][i];
            const uint64_t left = entries[k][mask_entry(bin, beyond[k])];
            const uint64_t missing = missing_mask(bin);
            sums[k].missing_hess += masked(h, missing);
            sums[k].left_grad += masked(g, left);
            sums[k].left_hess += masked(h, left);
        }
    }
    std::copy(sums.begin(), sums.end(), out);
}

// Splits per task of the copied form: enough side by side to overlap their additions.
constexpr std::size_t kCopyGroup = 4;

// The sums of every split over the node's copied estimation rows, in groups of splits.
std::vector<RowSplitSums> sum_splits_on_copy(const HonestContext& ctx, std::span<const SplitCandidate* const> splits) {
    const HeldOutCopy& copy = *ctx.held_out;
    const std::size_t m = ctx.estimation_rows.size();
    internal_check(copy.gradients.size() == m && copy.hessians.size() == m && copy.stride >= m &&
                       (m == 0 || copy.codes != nullptr),
                   "the estimation rows' copy does not match their list");
    std::vector<RowSplitSums> sums(splits.size());
    const auto threads = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    const std::size_t group = std::clamp<std::size_t>((splits.size() + threads - 1) / threads, 1, kCopyGroup);
    parallel_for((splits.size() + group - 1) / group, 1, [&](std::size_t task) {
        const std::size_t begin = task * group;
        const std::size_t count = std::min(group, splits.size() - begin);
        std::vector<std::span<const uint16_t>> columns;
        std::vector<LeftMask> masks;
        for (std::size_t k = begin; k < begin + count; ++k) {
            const SplitCandidate& c = *splits[k];
            internal_check(c.feature < ctx.feature_slot.size() && ctx.feature_slot[c.feature] != kNoHistogramSlot,
                           "a re-scored feature has no column in the estimation rows' copy");
            columns.emplace_back(copy.codes + std::size_t{ctx.feature_slot[c.feature]} * copy.stride, m);
            masks.push_back(left_mask(left_codes(c)));
        }
        RowSplitSums* const out = sums.data() + begin;
        switch (count) {
            case 1: return sum_group_on_copy<1>(copy, columns.data(), masks.data(), out);
            case 2: return sum_group_on_copy<2>(copy, columns.data(), masks.data(), out);
            case 3: return sum_group_on_copy<3>(copy, columns.data(), masks.data(), out);
            default: return sum_group_on_copy<kCopyGroup>(copy, columns.data(), masks.data(), out);
        }
    });
    return sums;
}

// The gain of `candidate` on rows with sums grad_sum and hess_sum, of which `sums` went left,
// under the structure search's lambda, L1, gamma, least child hessian, gain penalty and cost unit.
double gain_from_row_sums(const BinnedData& binned, const RowSplitSums& sums, std::size_t n_rows, double grad_sum,
                          double hess_sum, const SplitParams& params, uint64_t feature) {
    const double min_child_weight = params.min_child_weight;
    const double gain_penalty = params.gain_penalty;
    if (n_rows < 2 || hess_sum < min_child_weight) return kNegInf;
    const double left_hess = sums.left_hess;
    const double right_hess = hess_sum - left_hess;
    if (left_hess < min_child_weight || right_hess < min_child_weight) return kNegInf;
    const double left_grad = soft_threshold(sums.left_grad, params.l1_reg);
    const double right_grad = soft_threshold(grad_sum - sums.left_grad, params.l1_reg);
    const double node_grad = soft_threshold(grad_sum, params.l1_reg);
    const double lambda = params.lambda_reg;
    double gain = 0.5 * (left_grad * left_grad / (left_hess + lambda) + right_grad * right_grad / (right_hess + lambda) -
                         node_grad * node_grad / (hess_sum + lambda)) -
                  params.gamma;
    if (gain_penalty > 0.0) {
        gain -= 0.5 * gain_penalty * (1.0 / (right_hess + lambda) + 1.0 / (left_hess + lambda) - 1.0 / (hess_sum + lambda));
    }
    gain = shrink_by_pessimism(binned, feature, gain, left_hess, right_hess, hess_sum, lambda);
    return gain - missing_cost(hess_sum, sums.missing_hess, hess_sum - sums.missing_hess, params.gain_unit);
}

// Re-scores every split of `splits` on the estimation rows in one pass and writes each
// combined gain into it.
void combine_with_estimation(const HonestContext& ctx, std::span<SplitCandidate* const> splits) {
    const std::vector<double> estimation =
        estimation_gains(ctx, std::span<const SplitCandidate* const>(splits.data(), splits.size()));
    for (std::size_t k = 0; k < splits.size(); ++k) {
        SplitCandidate& c = *splits[k];
        c.gain = combine_honest_gains(ctx.combine_mode, c.gain, estimation[k]);
    }
}

// The structure split of one feature from the histogram, or the no-split candidate when the
// feature has no slot or no positive structure gain.
SplitCandidate structure_split(const HonestContext& ctx, uint64_t feature) {
    if (feature >= ctx.feature_slot.size() || ctx.feature_slot[feature] == kNoHistogramSlot) return {};
    internal_check(ctx.histograms != nullptr, "the histogram form needs the node's histogram set");
    const HistogramSet& set = *ctx.histograms;
    const uint64_t slot = ctx.feature_slot[feature];
    internal_check(slot < set.missing_grad.size() && slot < set.missing_hess.size(),
                   "a slot beyond the histogram set's missing totals");
    SplitCandidate c = find_best_split_from_histogram(feature, ctx.binned, slot_grad(set, slot), slot_hess(set, slot),
                                                      set.missing_grad[slot], set.missing_hess[slot], ctx.params,
                                                      monotone_sign(ctx.params, feature));
    return positive_finite(c.gain) ? c : SplitCandidate{};
}

}  // namespace

bool bin_goes_left(const SplitCandidate& c, uint16_t bin) {
    if (bin == kMissingBin) return c.missing_goes_left;
    if (!c.is_cat_split) return bin <= c.split_bin;
    const std::size_t word = bin / 64;
    return word < c.cat_left_mask.size() && ((c.cat_left_mask[word] >> (bin % 64)) & 1) != 0;
}

double combine_honest_gains(uint8_t mode, double structure_gain, double estimation_gain) {
    const double t = structure_gain > 0.0 ? structure_gain : 0.0;
    const double e = positive_finite(estimation_gain) ? estimation_gain : 0.0;
    switch (mode) {
        case 1:
            return std::sqrt(t * e);
        case 2:
            return std::min(t, e);
        case 3:
            return (t + e) * 0.5;
        default:
            return t;
    }
}

std::vector<double> estimation_gains(const HonestContext& ctx, std::span<const SplitCandidate* const> splits) {
    const SplitParams& params = ctx.params;
    const std::vector<RowSplitSums> sums =
        ctx.held_out ? sum_splits_on_copy(ctx, splits)
                     : sum_splits_on_rows(ctx.binned, ctx.gradients, ctx.hessians, ctx.estimation_rows, splits);
    std::vector<double> gains(splits.size());
    for (std::size_t k = 0; k < splits.size(); ++k) {
        gains[k] = gain_from_row_sums(ctx.binned, sums[k], ctx.estimation_rows.size(), ctx.estimation_grad,
                                      ctx.estimation_hess, params, splits[k]->feature);
    }
    return gains;
}

SplitCandidate par_find_best_split_honest(std::span<const uint64_t> features, const HonestContext& ctx) {
    check_honest_settings(ctx.params);
    std::vector<SplitCandidate> splits(features.size());
    parallel_for(features.size(), 1, [&](std::size_t i) { splits[i] = structure_split(ctx, features[i]); });
    std::vector<SplitCandidate*> scored;
    for (SplitCandidate& c : splits) {
        if (positive_finite(c.gain)) scored.push_back(&c);
    }
    combine_with_estimation(ctx, scored);
    // With gain weights the combined gains compare weighted, only finite ones competing (a
    // negative weight would turn a feature without a split into +inf); the gain kept is unweighted.
    const std::span<const double> weights = ctx.feature_gain_weights;
    SplitCandidate best;
    double best_score = best.gain;
    for (std::size_t i = 0; i < splits.size(); ++i) {
        SplitCandidate& c = splits[i];
        if (weights.empty()) {
            if (c.gain > best.gain) best = std::move(c);
            continue;
        }
        const double score = (features[i] < weights.size() ? weights[features[i]] : 1.0) * c.gain;
        if (std::isfinite(score) && score > best_score) {
            best_score = score;
            best = std::move(c);
        }
    }
    return best;
}

}  // namespace ornavex
