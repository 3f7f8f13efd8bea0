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

// The first disagreement of a record whose structure is sound (structural_fault finds none): a
// multiclass tree count that is not whole rounds of classes × `multiclass_trees_per_class`;
// bin edges (of the binned data or the vertical prior) out of ascending order or NaN; a node
// reached from two parents; and, at a node that routes by them, `split_bins` beyond its
// feature's bins, a mask on a numeric column that is no run of its bins, an oblique split without
// its first feature, a categorical-pair split without its bucket maps; a leaf lookup with an
// empty table or keyed by category on a column without lookup codes.
std::optional<std::string> field_agreement_fault(const OrnavexModel& model);

}  // namespace ornavex
