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

#include "tree/algorithms/histograms.h"
#include "tree/binned_data.h"
#include "tree/grow/tree_build_params.h"
#include "tree/split_candidate.h"

namespace ornavex {

// What a row weighs in a tree's routes, counted only where the tree fits the row, that is where
// its hessian summed over the tree's outputs is positive (rows left out of its sample, or of
// weight 0, have none and pin no route): that hessian, or its sample weight. Hessians lie
// output-major (output c of row r at c * n_rows + r).
struct RowWeights {
    std::span<const double> hessians;
    RouteWeighing weighing{};
    uint64_t n_rows = 0;
    uint64_t n_outputs = 1;
    // Every row of the tree's list is fitted and weighs 1, so the weight of a list is its length
    // (set by with_tree_rows).
    bool rows_weigh_one = false;
    // Every row of the tree's list weighs above 0, so no row of a node takes a route its weighted
    // rows do not (set by with_tree_rows).
    bool rows_weigh_above_0 = false;
};

// Weights of a single-output tree.
inline RowWeights single_output_weights(std::span<const double> hessians, RouteWeighing weighing) {
    return {hessians, weighing, hessians.size(), 1};
}

// `weights` marked with whether every row of `tree_rows` weighs 1, and whether every one weighs
// above 0: one pass over the tree's rows that spares pin_and_partition a pass over each node's.
RowWeights with_tree_rows(RowWeights weights, std::span<const uint32_t> tree_rows);

// A single-output tree's row weights marked by with_tree_rows, and its rows' gradient and
// hessian sums (sum_node_gradients' bits).
struct WeighedTreeRows {
    RowWeights weights;
    GradHessSum root;
};

// with_tree_rows and the root's sums over `tree_rows`: where the weights follow from the hessians
// alone, the one pass that sums them marks them too.
WeighedTreeRows weigh_and_sum_tree_rows(RowWeights weights, std::span<const double> gradients,
                                        std::span<const uint32_t> tree_rows);

// Sends every route of `candidate` that no row of `rows` or `estimation_rows` with positive
// weight takes to the child those rows weigh more in (left on a tie), each row counted as often
// as the lists hold it: the missing rule of any kind of split; the bins of a categorical
// feature's mask (which then covers every bin of the feature); the cells of a categorical pair.
// Routes a weighted row takes keep their direction; a candidate whose rows have no weight at
// all is left as it is. `estimation_rows` are the node's rows that the search did not read but
// the tree's values are fitted on (honest and audited trees): they take the node's routes like
// the others.
void pin_untaken_routes(SplitCandidate& candidate, const BinnedData& binned, const RowWeights& weights,
                        std::span<const uint32_t> rows, std::span<const uint32_t> estimation_rows = {});

// A node's rows after pin_and_partition: the length of the left part, and the weight each part
// holds, estimation rows included (a child's node weight).
struct PartitionedRows {
    std::size_t left_rows = 0;
    double left_weight = 0.0;
    double right_weight = 0.0;
    bool estimation_sides = false;  // the estimation rows' sides were written (EstimationRows::sides)
};

// A node's estimation rows: their ids and, where the grower keeps contiguous copies of them in the
// same order, their hessians of a single output and their codes of the split's feature (empty:
// read by id). The copies spare the pins a gather over the whole matrix; a grower that gives them
// reads no part's weight, so where the node's rows took every route of the split the estimation
// rows, which can then move no pin, are not read, and the parts' weights are NaN (not known).
// Where every estimation row weighs above 0 (no pin can then move one) and the copies are given,
// `sides`, as long as the rows, may receive each row's side (1: left) from the pass that tallies
// them, which spares the grower a pass of its own.
struct EstimationRows {
    std::span<const uint32_t> rows;
    std::span<const double> hessians;
    std::span<const uint16_t> split_codes;
    bool rows_weigh_above_0 = false;
    bool rows_weigh_one = false;  // then a part's weight is its count
    std::span<uint8_t> sides{};
};

// Whether every row of a list weighs 1, and whether every one weighs above 0.
struct ListWeighs {
    bool one = true;
    bool above_0 = true;
};

// How the estimation rows weigh under `weights` (of a single output), each row's hessian read from
// `hessians`, copies in the order of `rows`.
ListWeighs copies_weigh(const RowWeights& weights, std::span<const uint32_t> rows, std::span<const double> hessians);

// pin_untaken_routes, then the partition of `rows` by the candidate (partition_rows). A threshold
// on a feature no training row misses leaves only its missing rule untaken, which moves no
// training row: it is pinned after the partition instead, from the split search's left hessian sum
// and `node_weight` under the hessian rule, from the parts' lengths where every row weighs 1
// (`weights` from with_tree_rows), else from a pass over the shorter part's weights and
// `node_weight` (a parent's left or right weight; NaN when not known: both parts are passed over).
// Any other split, where every row of the tree weighs above 0, moves no row of `rows` by its pins
// either: the partition pass itself weighs the parts and notes the routes the rows take, a pass
// over the estimation rows alone (their copies where given) adds theirs, writing their sides where
// asked, and the pins follow; the weights are the same bits as pin_untaken_routes sums.
PartitionedRows pin_and_partition(SplitCandidate& candidate, const BinnedData& binned, const RowWeights& weights,
                                  std::span<uint32_t> rows, const EstimationRows& estimation = {},
                                  double node_weight = std::numeric_limits<double>::quiet_NaN());

}  // namespace ornavex
