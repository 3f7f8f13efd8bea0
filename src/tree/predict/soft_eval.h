// Two raw-row evaluations that do not send a row down a single path. The soft one replaces
// each numeric threshold by a logistic share, so a row near a threshold gets a mix of both
// subtrees; the shrunk one pulls every node's result toward the node's own value in
// proportion to how little hessian mass supported the split.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace ornavex {

// What a leaf a soft walk reaches gives: EveryTerm, its output as hard routing gives it (its
// lookup, else its value plus its ramp, pair and quadratic terms); ValuesAndRamps, the rule of
// model files without "soft_leaf_terms", its value plus its ramp terms only.
enum class SoftLeafRule { EveryTerm, ValuesAndRamps };

// Sum over the leaves a row reaches of share * (the leaf's output by `rule`), walking
// depth-first, left before right, with at most 127 pending parts; a part whose share is at or
// below 1e-4 is dropped. `widths` holds one scale per feature (1.0 where it has none or is not
// positive); `bandwidth` scales all of them.
double predict_soft_raw(const DecisionTree& tree, const BinnedData& binned, std::span<const double> row,
                        std::span<const double> widths, double bandwidth,
                        SoftLeafRule rule = SoftLeafRule::EveryTerm);

// Whether the two soft rules can read the tree differently: some leaf holds a lookup, a pair
// term or a quadratic term with a slope other than 0.
bool soft_rules_differ(const DecisionTree& tree);

// A leaf a soft walk reached, with the share of the row's weight that arrived there.
struct SoftHit {
    uint32_t leaf;
    double weight;
};

// The leaves predict_soft_raw's walk reaches, in walk order, written over `hits` (kept by the
// caller so rows need no allocation). Weight stopped at a blend node whose children carry no
// training weight reaches no leaf and is not listed.
void soft_leaf_hits(const DecisionTree& tree, const BinnedData& binned, std::span<const double> row,
                    std::span<const double> widths, double bandwidth, std::vector<SoftHit>& hits);

// The subtree output below `start` at depth `depth`, each internal node giving
// (1 - w) * value + w * (children's output) with w = h / (2^min(depth, 20) * strength + h),
// h the node's hessian sum. Leaves give their bare value.
double predict_raw_shrunk(const DecisionTree& tree, uint32_t start, const BinnedData& binned,
                          std::span<const double> row, uint64_t depth, double strength);

// predict_raw_shrunk from the root for a row of a feature-major code matrix, which reaches one
// leaf (score splits go the missing way).
double predict_bins_shrunk(const DecisionTree& tree, std::span<const uint16_t> codes, uint64_t stride,
                           uint64_t row, double strength);

}  // namespace ornavex
