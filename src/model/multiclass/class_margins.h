// Moving one class column of row-major margins (n rows x K, class k of row i at i * K + k) by a
// tree's outputs. Each row writes only its own entry, so the rows run in parallel with the same
// result at any thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "model/dataset.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/predict/tree_adders.h"
#include "tree/refit/shrinkage.h"

namespace ornavex {

// Which column a class tree moves, and by how much of its output.
struct ClassColumn {
    std::size_t n_classes = 1;  // K
    std::size_t k = 0;
    double step = 1.0;
};

// How F moves (see served_follow): the served tree it follows where that tree splits on a signed
// feature under a monotone sign (none elsewhere), its step on the served margins, and the bounds
// what a row takes is kept within at F's scaling, as each leaf's stored value is.
struct ServedFollow {
    const DecisionTree* stored = nullptr;
    double step = 0.0;
    OutputBounds bounds{};
};

// margins[i * K + k] += step * v for every training row i, whose leaf is leaves[i]: v the
// leave-one-out value of the leaf for an in-bag row (scaled as `scaling` says) and the leaf's
// node value otherwise, plus the offset of the leaf's lookup as prediction adds it, kept within
// its leaf's bound (node_output_bound). A leaf with linear terms (an expert leaf's ramp model)
// gives every row its full output. With a stored tree in `follow` (of the same structure) the row instead moves by
// that tree's output at follow.step, less step times its own share of its leaf's step
// (own_row_share within the limit; none for a leaf with linear terms).
void add_class_tree_output_loo(const DecisionTree& tree, const BinnedData& binned, std::span<const uint32_t> leaves,
                               std::span<double> margins, ClassColumn column, std::span<const double> gradients,
                               std::span<const double> hessians, std::span<const uint32_t> in_bag_rows,
                               LooScaling scaling, ServedFollow follow = {});

// margins[i * K + k] += step * leaf_output_binned(tree, i) for every training row i.
void add_class_tree_output(const DecisionTree& tree, const BinnedData& binned, std::span<double> margins,
                           ClassColumn column);

// As add_class_tree_output, row i's leaf given as leaves[i].
void add_class_leaf_output(const DecisionTree& tree, const BinnedData& binned, std::span<const uint32_t> leaves,
                           std::span<double> margins, ClassColumn column);

// margins[i * K + k] += step * predict_bins(tree, row i) for the rows of a feature-major code
// matrix with `n_rows` rows.
void add_class_tree_output_bins(const DecisionTree& tree, std::span<const uint16_t> codes, uint64_t n_rows,
                                std::span<const uint16_t> lookup_codes, std::span<double> margins,
                                ClassColumn column);

// As add_class_tree_output_bins on the evaluation rows' codes, or, when prediction routes
// softly, margins[i * K + k] += step * predict_soft_raw(tree, evaluation row i).
void add_class_tree_to_eval_margins(const DecisionTree& tree, const EvalSet& eval, const BinnedData& binned,
                                    std::span<double> margins, ClassColumn column);

}  // namespace ornavex
