// Routes of a split that no weighted row of its node takes: a missing value where the node's
// rows held none, a category bin or pair cell they did not hold. A new row that takes one would
// follow whatever the search left there, a direction nothing fitted; it follows the child that
// holds more of the node's weight instead. The direction is written into the candidate before
// any row is partitioned by it, so training rows and a walk of the stored tree agree, and the
// prediction rule stays the one every stored tree is read by.
#pragma once

#include <cstdint>
#include <limits>
#include <span>

#include "tree/binned_data.h"
#include "tree/split_candidate.h"

namespace ornavex {

// A row's weight in a tree's growth: its hessian summed over the tree's outputs, which lie
// output-major (output c of row r at c * n_rows + r). Rows the tree does not fit (left out of
// its sample, or of weight 0) have none and pin no route.
struct RowWeights {
    std::span<const double> hessians;
    uint64_t n_rows = 0;
    uint64_t n_outputs = 1;
};

// Weights of a single-output tree.
inline RowWeights single_output_weights(std::span<const double> hessians) {
    return {hessians, hessians.size(), 1};
}

// Sends every route of `candidate` that no row of `rows` or `estimation_rows` with positive
// weight takes to the child those rows weigh more in (left on a tie): the missing rule of any
// kind of split; the bins of a categorical feature's mask (which then covers every bin of the
// feature); the cells of a categorical pair. Routes a weighted row takes keep their direction;
// a candidate whose rows have no weight at all is left as it is. `estimation_rows` are the
// node's rows that the search did not read but the tree's values are fitted on (honest and
// audited trees): they take the node's routes like the others. `node_weight`, the weight of
// `rows` as the grower summed it (NaN when not known), spares the pass over the rows for a
// threshold on a feature no training row misses: its sides are the candidate's left sum and
// the rest.
void pin_untaken_routes(SplitCandidate& candidate, const BinnedData& binned, const RowWeights& weights,
                        std::span<const uint32_t> rows, std::span<const uint32_t> estimation_rows = {},
                        double node_weight = std::numeric_limits<double>::quiet_NaN());

}  // namespace ornavex
