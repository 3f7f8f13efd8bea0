// The joint Newton step of every node of a vector-leaf tree over all K classes, from the full
// K x K softmax curvature of the rows reaching the node, and the rule by which it replaces a
// class copy's refitted values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "model/model.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace ornavex {

struct CoupledLeafSteps {
    std::vector<double> steps;    // class k of node u at u * K + k; 0 where no row arrives
    std::vector<uint32_t> counts;  // rows whose path passes through the node
};

// Over `rows` (each below labels.size(), with K probabilities in `probs` at row * K): per node
// the class-weighted gradient and curvature sums, a ridge-stabilised solve, the step centred to
// sum 0 and its Newton decrement capped at cap^2 (cap = `newton_decrement_cap`, 1 when not
// positive). A node whose system fails gets the zero step. Reads `lambda_reg`,
// `newton_decrement_cap` and `class_weights` (used only with exactly K entries).
CoupledLeafSteps coupled_leaf_newton(const OrnavexModel& model, const DecisionTree& tree, const BinnedData& binned,
                                     std::span<const double> labels, double label_smooth,
                                     std::span<const double> probs, std::span<const uint32_t> rows, std::size_t K);

// Every node of `copy` with a nonzero count takes the class-k step as its value; the rest, and
// everything but `values`, stay as the refit left them.
void apply_coupled_steps(DecisionTree& copy, const CoupledLeafSteps& coupled, std::size_t k, std::size_t K);

}  // namespace ornavex
