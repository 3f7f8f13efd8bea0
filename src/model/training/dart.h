// DART: each round drops random earlier trees from the training margins before its gradients
// are taken, and puts them back afterwards scaled so that the dropped trees and the round's new
// trees together add what the dropped ones added before. A new tree is fitted to a residual that
// holds the dropped trees' whole output (learning rate and weights included), so it stands for
// all of them at once: with m drops the dropped trees keep m / (m + lr) and the new tree adds
// lr x 1 / (m + lr) of that output. Weights that summed instead (new weight D / (m + 1) from the
// dropped weights' sum D) lose part of the dropped output every round and shrink geometrically,
// and the fit stalls far from the data.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "helpers/rng.h"
#include "model/dataset.h"
#include "model/model.h"
#include "tree/binned_data.h"

namespace ornavex {

// Per-row outputs kept for the trees while they fit in the byte budget; a tree without a
// record has its output recomputed when it is dropped, to the same bits. When stored trees may
// be rewritten later (`refine_every`), the recomputation reads a copy of the tree as finished.
struct DartRecord {
    std::size_t budget_bytes = 0;
    std::size_t used_bytes = 0;
    bool keep_copies = false;
    std::vector<std::vector<double>> outputs{};  // one per tree; empty: recompute
    std::vector<std::optional<DecisionTree>> finished{};  // one per tree when keeping copies
};

inline constexpr std::size_t kDartRecordBudget = std::size_t{512} << 20;

// Keeps the tree's output on every training row when the budget still allows it.
void record_dart_tree(DartRecord& record, const DecisionTree& tree, const BinnedData& binned);

// After tree t was rewritten: its record takes `outputs` (the new tree's output on every
// training row, as add_tree_output gives it) and its kept copy the new tree.
void refresh_dart_tree(DartRecord& record, std::size_t t, const DecisionTree& tree, std::span<const double> outputs);

// margins[i] += factor x (tree t's output on row i), from its record or, without one, from the
// tree (its finished copy when kept), to the same bits.
void add_dart_tree(const DartRecord& record, std::size_t t, const DecisionTree& tree, const BinnedData& binned,
                   std::span<double> margins, double factor);

// The trees a round dropped (ascending).
struct DartDrop {
    std::vector<std::size_t> dropped;
};

// One draw of the stream per existing tree (dropped when below `dart_rate`); the dropped trees
// leave the training margins at learning_rate x their weight. Nothing is drawn without trees.
DartDrop drop_dart_trees(const OrnavexModel& model, Rng& rng, const DartRecord& record, const BinnedData& binned,
                         std::span<double> margins);

// Whether the round's gradients after a drop are linearised about the full margins rather than
// taken at the reduced ones: under the log link of "poisson". (A quadratic loss needs no
// expansion, and binary log loss, whose hessian stays bounded, takes them at the reduced margins.)
bool dart_gradients_linearised(const OrnavexModel& model);

// The gradients at the reduced margins as their first-order expansion about the full ones:
// g_i := g_i(full) - h_i(full) x (full_i - reduced_i), h_i := h_i(full). A Newton step taken where
// the dropped trees left the margins, far below the labels under a log link, overshoots by the
// ratio of the two means; the expansion keeps the curvature of the margins the step lands near.
// The weights are read as compute_gradients reads them, not applied.
void linearised_dart_gradients(const OrnavexModel& model, std::span<const double> y,
                               std::optional<std::span<const double>> weights,
                               std::span<const double> full, std::span<const double> reduced,
                               std::span<double> gradients, std::span<double> hessians);

// The weight of each new tree of a round: 1 / (m + learning_rate) after m >= 1 drops, else 1.
double dart_new_tree_weight(const DartDrop& drop, double learning_rate);

// Each dropped tree's weight times m / (m + learning_rate); the training margins take it back at
// its new weight and the evaluation margins (when there are evaluation rows) follow the change.
void restore_dart_trees(OrnavexModel& model, const DartDrop& drop, const DartRecord& record,
                        const BinnedData& binned, std::span<double> margins, const EvalSet* eval,
                        std::span<double> eval_margins);

}  // namespace ornavex
