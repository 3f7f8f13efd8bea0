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

// Softmax gradient and full curvature sums over groups of rows (nodes, or lookup cells).
struct SoftmaxSums {
    std::vector<double> grad;       // group-major, K per group
    std::vector<double> curvature;  // group u's K x K block from u * K * K, row-major
    std::vector<uint32_t> counts;
};

SoftmaxSums make_softmax_sums(std::size_t n_groups, std::size_t K);

// The row's class weight (`class_weights`[label] with exactly K entries and label below K,
// else 1) and its K targets, smoothed by `label_smooth` when positive.
double row_targets(const OrnavexModel& model, double label, double label_smooth, std::span<double> targets);

// Adds a row of class probabilities p, targets t and weight w to group u.
void add_softmax_row(SoftmaxSums& sums, uint32_t u, double w, std::span<const double> p, std::span<const double> t);

// Group u's joint Newton step into `step`: its curvature with max(lambda / sqrt(max(n, 1)) +
// lambda, 1e-6) on the diagonal (n its row count), solved against -G (zeros when the solve
// fails), centred to sum 0 and scaled so its decrement stays at or below cap^2.
void joint_newton_step(const SoftmaxSums& sums, std::size_t u, std::size_t K, double lambda, double cap,
                       std::span<double> step);

// Over `rows` (each below labels.size(), with K probabilities in `probs` at row * K): per node
// the class-weighted gradient and curvature sums (times each row's `row_weights` entry unless
// that list is empty), a ridge-stabilised solve, the step centred to
// sum 0 and its Newton decrement capped at cap^2 (cap = `newton_decrement_cap`, 1 when not
// positive). A node whose system fails gets the zero step. Reads `lambda_reg`,
// `newton_decrement_cap` and `class_weights` (used only with exactly K entries).
CoupledLeafSteps coupled_leaf_newton(const OrnavexModel& model, const DecisionTree& tree, const BinnedData& binned,
                                     std::span<const double> labels, std::span<const double> row_weights,
                                     double label_smooth, std::span<const double> probs,
                                     std::span<const uint32_t> rows, std::size_t K);

// Every node of `copy` with a nonzero count takes the class-k step as its value; the rest, and
// everything but `values`, stay as the refit left them.
void apply_coupled_steps(DecisionTree& copy, const CoupledLeafSteps& coupled, std::size_t k, std::size_t K);

}  // namespace ornavex
