// Leaf models fitted after growth: one-feature lookup tables for the leaves of oblivious trees,
// and the best leaf model (lookup, ramp terms, ramp and pair terms, or nothing) for every leaf.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "tree/algorithms/leaf_lookup_fit.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace ornavex {

// Every leaf with 2+ of the listed rows gets the table over the categorical feature (its main
// bin codes, levels + 1 bins) whose gain 0.5 * (S - P) - sqrt(m) * gamma, counted for its
// smoothed cells on rows it was not fitted to (TableGain::OnOtherRows), is positive and whose
// net gain is best and positive, the lower feature on ties: what the table of each half of the
// leaf's rows (split by a hash of the row id) gains on the other half, less what the code's step
// from the tree's other leaves (fitted to the same half of their rows, beyond each row's leaf
// value) gains there and less the noise its cells keep (lookup_cell_noise_gain,
// TableGain::LessCellNoise). Entries are Newton values smoothed toward the leaf's value, which
// is also the default and stays unchanged. Other leaves and internal nodes keep what they had.
// A grower's leaf cache, where given, spares walking the rows it holds.
void fit_oblivious_lookup_leaves(DecisionTree& tree, const BinnedData& binned, std::span<const double> gradients,
                                 std::span<const double> hessians, double lambda, double gamma,
                                 double min_child_weight, double cat_lookup_smooth, std::span<const uint32_t> rows,
                                 std::span<const uint32_t> leaf_cache = {});

// Gives the tree two ramp slots and one pair term per node, then replaces the model of every
// leaf with 2+ of the listed rows by what fit_leaf_lookup finds for them: a lookup, a new value
// with ramp terms (and a pair term), or just its value. Rows are routed afresh (a grower's leaf cache
// may predate later changes to the tree). A leaf with an entry in
// `node_templates` (one per node, or empty for none) fits its table on that template.
// `gain_unit` is what one nat is worth in the gradients' units (the adaptive smoothing's).
// Under any monotone sign no leaf takes ramp terms: the monotone bounds drop every leaf's slopes,
// and a ramp's value alone is its output at code 0, not the leaf's level.
void fit_adaptive_leaf_experts(DecisionTree& tree, const BinnedData& binned, std::span<const double> gradients,
                               std::span<const double> hessians, double lambda, double gamma,
                               double min_child_weight, double cat_lookup_smooth, std::span<const uint32_t> rows,
                               bool adaptive_cat_lookup_smooth, double gain_unit,
                               std::span<const int8_t> monotone_signs, const std::optional<CatTupleConfig>& tuples,
                               std::span<const std::optional<LookupTemplate>> node_templates = {});

}  // namespace ornavex
