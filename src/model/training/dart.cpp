/*
 * Carries out the tree bookkeeping of a DART round on the training margins. record_dart_tree
 * stores a finished tree's row outputs, drop_dart_trees draws the trees to leave out and subtracts
 * them, and restore_dart_trees lowers their weights and adds them back. Both directions go through
 * add_dart_tree, which reads the stored outputs or walks the tree again. Tree indices tie the
 * model's trees, their weights and the record together, so a tree must be recorded once, in model
 * order, and a drop must be restored before those indices shift.
 */
#include "model/training/dart.h"

#include "helpers/failure.h"
#include "helpers/saturating.h"
#include "model/internals/eval_margins.h"
#include "model/internals/objectives.h"
#include "model/setting_choices.h"
#include "model/row_kernels.h"
#include "tree/predict/tree_adders.h"

namespace ornavex {

namespace {

// The same walk the margin adders take, so a record holds exactly what they add.
void tree_output_rows(const DecisionTree& tree, const BinnedData& binned, std::vector<double>& out) {
    // The adder accumulates into its target, so the buffer has to start at zero.
    out.assign(binned.n_rows, 0.0);
    add_tree_output(tree, binned, out, 1.0);
}

double tree_weight(const OrnavexModel& m, std::size_t t) {
    // A tree with no stored weight counts at full weight.
    return t < m.dart_tree_weights.size() ? m.dart_tree_weights[t] : 1.0;
}

// The learning rate of the normalisation; a negative or NaN one, which no fit learns from,
// counts as 1 so that the weights stay finite.
double normalising_rate(double learning_rate) { return learning_rate >= 0.0 ? learning_rate : 1.0; }

}  // namespace

void record_dart_tree(DartRecord& record, const DecisionTree& tree, const BinnedData& binned) {
    const std::size_t bytes = checked_mul_size(binned.n_rows, sizeof(double));
    // Comparing with budget minus bytes avoids an overflowing sum, and the first test keeps that
    // subtraction from wrapping. With a budget of 100 and 40 bytes per tree, two trees are stored
    // and the third fails because 80 > 60.
    const bool fits = bytes <= record.budget_bytes && record.used_bytes <= record.budget_bytes - bytes;
    // The entry is added even when the output does not fit, so that outputs[t] stays the entry of
    // tree t; an empty one means recompute.
    record.outputs.emplace_back();
    if (fits) {
        tree_output_rows(tree, binned, record.outputs.back());
        record.used_bytes += bytes;
    }
    // A copy is needed only where the outputs are not stored; the other trees get an empty slot to
    // keep the indices aligned.
    if (record.keep_copies) record.finished.push_back(fits ? std::nullopt : std::optional<DecisionTree>(tree));
}

void refresh_dart_tree(DartRecord& record, std::size_t t, const DecisionTree& tree, std::span<const double> outputs) {
    // Only what was kept is replaced: a tree that was over budget stays unrecorded, and used_bytes
    // does not move.
    if (t < record.outputs.size() && !record.outputs[t].empty()) {
        record.outputs[t].assign(outputs.begin(), outputs.end());
    }
    if (t < record.finished.size() && record.finished[t].has_value()) record.finished[t] = tree;
}

void add_dart_tree(const DartRecord& record, std::size_t t, const DecisionTree& tree, const BinnedData& binned,
                   std::span<double> margins, double factor) {
    internal_check(t < record.outputs.size(), "a dropped tree without a DART record entry");
    const std::vector<double>& o = record.outputs[t];
    if (!o.empty()) {
        for_each_row(margins.size(), [&](std::size_t i) { margins[i] = o[i] * factor + margins[i]; });
        return;
    }
    const bool copied = t < record.finished.size() && record.finished[t].has_value();
    add_tree_output(copied ? *record.finished[t] : tree, binned, margins, factor);
}

DartDrop drop_dart_trees(const OrnavexModel& m, Rng& rng, const DartRecord& record, const BinnedData& binned,
                         std::span<double> margins) {
    DartDrop drop;
    for (std::size_t t = 0; t < m.trees.size(); ++t) {
        // Each tree costs one draw whether it is dropped or not, so the stream advances by the
        // tree count and not by the outcome.
        if (rng.next_f64() < m.dart_rate) drop.dropped.push_back(t);
    }
    for (std::size_t t : drop.dropped) {
        // m + o x (-f) is m - f x o to the bit.
        add_dart_tree(record, t, m.trees[t], binned, margins, -(m.learning_rate * tree_weight(m, t)));
    }
    return drop;
}

bool dart_gradients_linearised(const OrnavexModel& m) { return task_of(m) == Task::Poisson; }

void linearised_dart_gradients(const OrnavexModel& m, std::span<const double> y, SampleWeights weights,
                               std::span<const double> full, std::span<const double> reduced,
                               std::span<double> gradients, std::span<double> hessians) {
    internal_check(full.size() == gradients.size() && reduced.size() == gradients.size(),
                   "DART margins do not match the gradients");
    compute_gradients(m, y, weights, full, gradients, hessians);
    // With g = 2, h = 4, a full margin of 1.5 and a reduced one of 1.0, the gradient becomes 2 - 4
    // x 0.5 = 0.
    for_each_row(gradients.size(), [&](std::size_t i) {
        gradients[i] -= hessians[i] * (full[i] - reduced[i]);
    });
}

double dart_new_tree_weight(const DartDrop& drop, double learning_rate) {
    if (drop.dropped.empty()) return 1.0;
    return 1.0 / (static_cast<double>(drop.dropped.size()) + normalising_rate(learning_rate));
}

void restore_dart_trees(OrnavexModel& m, const DartDrop& drop, const DartRecord& record, const BinnedData& binned,
                        std::span<double> margins, const EvalSet* eval, std::span<double> eval_margins) {
    if (drop.dropped.empty()) return;
    const double count = static_cast<double>(drop.dropped.size());
    // With two drops and a rate of 0.5, c is 2 / 2.5 = 0.8 and a new tree's weight is 0.4; 0.8 +
    // 0.5 x 0.4 = 1, so the dropped output is replaced in full.
    const double c = count / (count + normalising_rate(m.learning_rate));
    for (std::size_t t : drop.dropped) {
        internal_check(t < m.dart_tree_weights.size(), "a dropped tree without a weight");
        const double old_weight = m.dart_tree_weights[t];
        m.dart_tree_weights[t] *= c;
        add_dart_tree(record, t, m.trees[t], binned, margins, m.learning_rate * m.dart_tree_weights[t]);
        if (eval != nullptr) {
            // The evaluation margins never lost the tree, so they take only the change in weight.
            // At rate 0.5 and a weight going from 1 to 0.8, the training margins gain 0.4 of the
            // output and these move by -0.1.
            const double step = m.learning_rate * (m.dart_tree_weights[t] - old_weight);
            add_tree_to_eval_margins(m.trees[t], *eval, binned, eval_margins, step);
        }
    }
}

}  // namespace ornavex
