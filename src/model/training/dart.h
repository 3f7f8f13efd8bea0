// DART: each round drops random earlier trees from the training margins before its gradients
// are taken, and puts them back afterwards with their weights scaled so that the dropped trees
// and the round's new trees together weigh what the dropped ones weighed before.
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

// The trees a round dropped (ascending) and the sum of their weights.
struct DartDrop {
    std::vector<std::size_t> dropped;
    double weight_sum = 0.0;
};

// One draw of the stream per existing tree (dropped when below `dart_rate`); the dropped trees
// leave the training margins at learning_rate x their weight. Nothing is drawn without trees.
DartDrop drop_dart_trees(const OrnavexModel& model, Rng& rng, const DartRecord& record, const BinnedData& binned,
                         std::span<double> margins);

// The weight of each new tree of a round: D / (m + 1) after m >= 1 drops, else 1.
double dart_new_tree_weight(const DartDrop& drop);

// Each dropped tree's weight times m / (m + 1); the training margins take it back at its new
// weight and the evaluation margins (when there are evaluation rows) follow the change.
void restore_dart_trees(OrnavexModel& model, const DartDrop& drop, const DartRecord& record,
                        const BinnedData& binned, std::span<double> margins, const EvalSet* eval,
                        std::span<double> eval_margins);

}  // namespace ornavex
