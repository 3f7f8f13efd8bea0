// Agreement between the fields of a model record read from a file. Training writes fields that
// agree with one another; a file whose fields disagree would load and serve another model than
// the one saved, so loading refuses it. Every check costs one pass over the nodes and edges.
#pragma once

#include <optional>
#include <string>

#include "model/model.h"

namespace ornavex {

// A `task` text that names none of the five tasks (prediction would take it for a single-output one).
std::optional<std::string> unknown_task_fault(const OrnavexModel& model);

// The first disagreement of a record whose structure and derived columns are sound (structural_fault
// and the derived-column checks of loading find none): a `multiclass_trees_per_class` of 0; a
// multiclass tree count that is not whole rounds of classes × `multiclass_trees_per_class`, or a
// single-output task with the class layout of several classes; a `learning_rate` or `base_score`
// that fit refuses, or a `multiclass_tree_lr_scale`, class base score, vertical prior term (of a
// prior in use) or category offset that is not finite; bin
// edges (of the binned data or the vertical prior) out of ascending order or NaN; a column flagged
// categorical that training codes as numeric; a `cfe_tuples` column that `cat_features` does not
// mark categorical; and in the trees: a node value, an oblique split's weights or threshold, a
// score split's threshold, a leaf lookup's cells or default, or a slope that is not finite; a node
// reached from two parents; a split on the running score without `self_score_splits`; and, at a
// node that routes by them, `split_bins` beyond its feature's bins, a mask on a numeric column that
// is no run of its bins, an oblique split without its first feature, a categorical-pair split
// without its bucket maps or on a numeric feature, oblique features, a mask or bucket maps at a
// node of another kind; a leaf lookup with an empty table or keyed by category on a column
// without lookup codes.
std::optional<std::string> field_agreement_fault(const OrnavexModel& model);

}  // namespace ornavex
