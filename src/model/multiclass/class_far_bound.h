// A class tree's leaves far from their labels. Class k's column is a "binary" problem in its
// probability p_k: a leaf's Newton value sum(w (y - p)) / sum(w p (1 - p)) grows like 1 / p far
// below its labels and like 1 / (1 - p) far above, where the logit gap that lands its rows grows
// only like the log of that. From start margins 4 logits above one class, at learning_rate 0.5,
// the first class tree carried the class some 8 logits, to 4 below its labels: the served loss
// fell, so the step stood, and each leaf overshot by its own distance, an error along every
// feature the distance follows, which under a monotone sign no later tree may take back. So each
// leaf keeps the move range a free "binary" leaf keeps (free_move_range); near its labels it
// binds nothing. A pair tree, which moves one class up and another down by the same outputs,
// keeps both classes' ranges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "model/model.h"
#include "model/multiclass/multiclass_state.h"
#include "tree/decision_tree.h"

namespace ornavex {

// The probabilities a class tree's values were fitted at, and the rows they were fitted on.
struct ClassFitPoint {
    std::span<const double> probabilities;  // row-major, n_rows x K
    std::span<const uint32_t> rows;         // as drawn: a bootstrap row as often as drawn
};

// A class a tree's outputs move, and which way: +1 for a class tree's own class, and for a pair
// tree +1 for the class it raises and -1 for the one it lowers.
struct MovedClass {
    std::size_t k = 0;
    double sign = 1.0;
};

// Keeps every leaf of a tree, whose training rows fall in `leaves`, within the move range of the
// rows it was fitted on, on every class it moves, at margin step `step`: a leaf with one output
// takes the range's edge, any other (lookups, linear terms) is scaled as a whole so that its
// rows' weighted mean move keeps in it. Then the monotone order the bound broke is restored
// toward 0 and the tree clipped into its bounds. A tree no leaf of which binds is left bit for bit
// as it was.
void bound_far_class_leaves(const OrnavexModel& model, const MulticlassFit& fit, const ClassFitPoint& at,
                            std::span<const uint32_t> leaves, std::span<const MovedClass> classes, double step,
                            DecisionTree& tree);

}  // namespace ornavex
