// Structural soundness of a model record. Training always builds sound records; a record read
// from a model file holds whatever the file held, and loading refuses it unless it is sound.
#pragma once

#include <optional>
#include <string>

#include "model/model.h"

namespace ornavex {

// The first structural fault of `model`, or none: a tree without nodes, a per-node list whose
// length is not the tree's node count, a linear-term list shorter than its slots, ramp lists
// that do not hold `ramp_k` (1 to 4096) slots per node within the node count, a child index
// that does not lead further down the tree, a feature id outside the binned data, a lookup or
// categorical-pair feature that rows of the training width do not hold (these read the row
// itself), a split on the running score in a multiclass model (which never routes on it), binned data
// whose per-feature lists disagree with its feature count or hold more bin edges than 16-bit
// codes can tell apart, a non-empty tree-weight list shorter than the trees or holding a
// non-finite weight, or a multiclass model whose class count is 0, above 65536 or above its
// tree count. Loading a model file refuses a record with a fault; code that walks the trees or
// sizes per-class buffers from the record (prediction, leaf_indices, the editing methods) calls
// this first and stops with an internal failure carrying the text, as only a fault of the
// module itself can reach it.
std::optional<std::string> structural_fault(const OrnavexModel& model);

// The first fault of a record read from a model file: no binned data (every saved model is
// trained), a `virtual_first_id` that is no column of the binned data or disagrees with the
// definitions, its structural fault, a feature count other than training leaves it (the binned
// columns, less the running-score column of score splits; the virtual features' end), derived-
// column tables wider than the rows, naming columns, outputs or sums the rows do not have, or
// without a table for each entry, a training width (the lookup lists' columns less the virtual
// features) that the derived columns do not fill up to the rows the trees read, a virtual
// definition reading beyond the rows, a categorical "other" value list that is not sorted,
// holds NaN or a kept level, or belongs to no categorical feature (new rows would take other
// codes than the training rows did), an unknown `task`, or fields that disagree with one another
// (field_agreement_fault). A record that passes reads rows of one training width.
std::optional<std::string> loaded_model_fault(const OrnavexModel& model);

// Stops with an internal failure carrying the fault's text when the model is not sound.
void require_sound_model(const OrnavexModel& model);

}  // namespace ornavex
