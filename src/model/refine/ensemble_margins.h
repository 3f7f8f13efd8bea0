// The training margins the after-round passes work on: the fit's starting margins plus every
// tree's full output, scaled and weighted as prediction scales and weights it.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "model/model.h"
#include "tree/binned_data.h"

namespace ornavex {

// `learning_rate` (x `multiclass_tree_lr_scale` for "multiclass") x the tree's `dart_tree_weights` entry (1 when
// the list is empty or has no entry for it): the factor of tree t's output in the margins.
double pass_tree_scale(const OrnavexModel& model, std::size_t tree);

// start[r] + sum over the trees in order of pass_tree_scale x leaf_output_binned, per row
// (rows in parallel on large inputs; each row's sum is the same either way). The host may stop it
// between batches of rows.
std::vector<double> ensemble_margins(const OrnavexModel& model, const BinnedData& binned,
                                     std::span<const double> start);

// The class of tree t of a "multiclass" ensemble: (t / max(`multiclass_trees_per_class`, 1)) mod K.
std::size_t tree_class(const OrnavexModel& model, std::size_t tree, std::size_t n_classes);

// The same for "multiclass" models: `start` and the result hold n rows x K margins, row-major,
// and each tree adds to the margin of its class.
std::vector<double> class_ensemble_margins(const OrnavexModel& model, const BinnedData& binned,
                                           std::span<const double> start, std::size_t n_classes);

}  // namespace ornavex
