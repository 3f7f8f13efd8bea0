/*
 * Supplies the steps around a leaf fit: find each row's leaf, decide what happens to each leaf,
 * and write the fits back. Leaf ids come from cache_leaf_ids or route_rows, group_leaves turns
 * them into per-node row lists and fates, and add_to_leaves follows those fates.
 * check_sample_bitsets has to run before rows are looked up, because row_in_sample does not check
 * its index. Per-leaf slots lie in flat lists, node after node.
 */
#include "model/refine/refine_leaves.h"

#include <algorithm>

#include "helpers/failure.h"
#include "helpers/pools.h"
#include "helpers/saturating.h"
#include "model/row_kernels.h"
#include "tree/predict/routing.h"
#include "tree/refit/shrinkage.h"

namespace ornavex {

namespace {

// Writes `scale` x the refit into leaf n's value and the slots the pass refits.
void write_leaf(DecisionTree& tree, const RefineTerms& terms, uint32_t n, const LeafRefit& fit, double scale) {
    // Assigns where add_to_leaf adds. Its one caller passes a zero refit at scale 0 to clear a
    // leaf; the missing codes stay as they are.
    tree.values[n] = scale * fit.value;
    if (terms.mode != TermMode::None) {
        for (std::size_t w = 0; w < terms.k; ++w) {
            // With k = 3, slot 2 of node 4 is at 4 * 3 + 2 = 14. A tree whose slope list ends
            // before that has no such slot and is skipped, not grown.
            const std::size_t at = static_cast<std::size_t>(n) * terms.k + w;
            if (at < tree.ramp_slopes.size()) tree.ramp_slopes[at] = scale * fit.ramp[w];
        }
    }
    for (std::size_t q = 0; q < terms.quad_pairs.size(); ++q) {
        const std::size_t at = static_cast<std::size_t>(n) * terms.quad_pairs.size() + q;
        if (at < tree.quad_slopes.size()) tree.quad_slopes[at] = scale * fit.quad[q];
    }
}

// Gives leaf n's slots the codes the refit sets for their missing values. A tree without codes
// first takes a list of 0, which reads a missing value as no list does.
void write_missing_codes(DecisionTree& tree, const RefineTerms& terms, uint32_t n, const LeafRefit& fit) {
    for (std::size_t w = 0; w < fit.missing_codes.size(); ++w) {
        const std::size_t at = static_cast<std::size_t>(n) * terms.k + w;
        const std::optional<double>& code = fit.missing_codes[w];
        // An unset code leaves the slot's present code alone.
        if (!code || at >= tree.ramp_slopes.size()) continue;
        if (tree.ramp_missing_codes.size() != tree.ramp_slopes.size()) {
            // A code of 0 with no entry to overwrite needs no list. A 0 over an existing entry
            // goes on, since it may replace another code.
            if (*code == 0.0 && at >= tree.ramp_missing_codes.size()) continue;
            tree.ramp_missing_codes.resize(tree.ramp_slopes.size(), 0.0);
        }
        tree.ramp_missing_codes[at] = *code;
    }
}

// Adds `scale` x the refit to leaf n's value and the slots the pass refits; the leaf's output
// as a whole (value and terms) is then kept within `max_delta_step` when that is positive.
void add_to_leaf(DecisionTree& tree, const BinnedData& binned, const RefineTerms& terms, uint32_t n,
                 const LeafRefit& fit, double scale, double max_delta_step) {
    tree.values[n] += scale * fit.value;
    if (terms.mode != TermMode::None) {
        for (std::size_t w = 0; w < terms.k; ++w) {
            const std::size_t at = static_cast<std::size_t>(n) * terms.k + w;
            if (at < tree.ramp_slopes.size()) tree.ramp_slopes[at] += scale * fit.ramp[w];
        }
    }
    for (std::size_t q = 0; q < terms.quad_pairs.size(); ++q) {
        const std::size_t at = static_cast<std::size_t>(n) * terms.quad_pairs.size() + q;
        if (at < tree.quad_slopes.size()) tree.quad_slopes[at] += scale * fit.quad[q];
    }
    // The codes are set outright, not scaled, so even a small step takes them in full. They go in
    // before the clamp so that it works on the finished leaf.
    write_missing_codes(tree, terms, n, fit);
    clamp_node_outputs(tree, binned, n, max_delta_step);
}

}  // namespace

double round_share_of(std::span<const double> round_shares, std::size_t t) {
    return t < round_shares.size() ? round_shares[t] : 1.0;
}

void check_sample_bitsets(const OrnavexModel& m, std::size_t n) {
    // Rounds up without adding to n first, which could overflow: 130 rows give 2 full words and a
    // remainder of 2, so 3 words.
    const std::size_t words = n / 64 + (n % 64 != 0 ? 1 : 0);
    for (const auto& bits : m.tree_in_sample) {
        internal_check(bits.empty() || bits.size() >= words, "a tree's sample bitset does not cover the rows");
    }
}

std::span<const uint64_t> tree_sample_bits(const OrnavexModel& m, std::size_t t) {
    // row_in_sample reads an empty span as "not in the sample", which leaves all rows usable for
    // this tree.
    if (t >= m.tree_in_sample.size()) return {};
    return m.tree_in_sample[t];
}

bool row_in_sample(std::span<const uint64_t> bits, std::size_t r) {
    // Row 70 is bit 6 of word 1.
    return !bits.empty() && ((bits[r / 64] >> (r % 64)) & 1) != 0;
}

std::vector<std::vector<uint32_t>> cache_leaf_ids(const std::vector<DecisionTree>& trees, const BinnedData& binned,
                                                  std::size_t budget_bytes) {
    // The products saturate, because a wrapped one could look small enough for the budget.
    // 1,000,000 rows and 500 trees need 2,000,000,000 bytes, above the default 1,073,741,824, so
    // nothing is cached.
    const uint64_t bytes = sat_mul_u64(sat_mul_u64(binned.n_rows, trees.size()), sizeof(uint32_t));
    if (bytes > budget_bytes) return {};
    const std::size_t batch = interrupt_batch(sat_mul_u64(binned.n_rows, kTreeWalkReads));
    return interruptible_parallel_map(trees.size(), batch, [&](std::size_t t) {
        std::vector<uint32_t> leaves(binned.n_rows);
        // A plain loop over the rows, as the trees are what is mapped in parallel here; route_rows
        // has one tree and hands its rows to for_each_row.
        for (std::size_t r = 0; r < leaves.size(); ++r) leaves[r] = leaf_index_binned(trees[t], binned, r);
        return leaves;
    });
}

std::vector<uint32_t> route_rows(const DecisionTree& tree, const BinnedData& binned) {
    std::vector<uint32_t> leaves(binned.n_rows);
    for_each_row(leaves.size(), [&](std::size_t r) { leaves[r] = leaf_index_binned(tree, binned, r); });
    return leaves;
}

RefineLeafGroups group_leaves(const DecisionTree& tree, std::span<const uint32_t> leaves, const std::vector<uint8_t>& used) {
    const std::size_t nodes = tree.split_features.size();
    RefineLeafGroups g{.row_count = std::vector<std::size_t>(nodes, 0), .used_rows = std::vector<std::vector<uint32_t>>(nodes),
                 .fate = std::vector<LeafFate>(nodes, LeafFate::Kept)};
    for (std::size_t r = 0; r < leaves.size(); ++r) {
        internal_check(leaves[r] < nodes, "leaf index outside the tree");
        ++g.row_count[leaves[r]];
        // Going through the rows in order is what keeps each list increasing.
        if (used[r]) g.used_rows[leaves[r]].push_back(static_cast<uint32_t>(r));
    }
    for (std::size_t n = 0; n < nodes; ++n) {
        const bool lookup = n < tree.cat_lookups.size() && tree.cat_lookups[n].has_value();
        if (tree.split_features[n] != kLeafFeature || lookup) continue;
        // Counts all rows, not just the used ones: a leaf reached by 5 rows, all in the tree's
        // sample, stays Kept, while one reached by none is Cleared.
        if (g.row_count[n] == 0) {
            g.fate[n] = LeafFate::Cleared;
        } else if (!g.used_rows[n].empty()) {
            g.fate[n] = LeafFate::Refit;
        }
    }
    return g;
}

void add_to_leaves(DecisionTree& tree, const BinnedData& binned, const RefineTerms& terms, const RefineLeafGroups& groups,
                   const std::vector<LeafRefit>& fits, double scale, double max_delta_step) {
    const LeafRefit cleared = zero_refit(terms);
    for (std::size_t n = 0; n < groups.fate.size(); ++n) {
        const auto node = static_cast<uint32_t>(n);
        // `fits` needs an entry for every node up to the last refitted one, as it is indexed by
        // node id, not by leaf order.
        if (groups.fate[n] == LeafFate::Refit) add_to_leaf(tree, binned, terms, node, fits[n], scale, max_delta_step);
        // Clearing ignores `scale`, so it happens even at a step of 0.
        if (groups.fate[n] == LeafFate::Cleared) write_leaf(tree, terms, node, cleared, 0.0);
    }
}

}  // namespace ornavex
