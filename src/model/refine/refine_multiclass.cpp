#include "model/refine/refine_multiclass.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "helpers/failure.h"
#include "helpers/pools.h"
#include "helpers/saturating.h"
#include "model/class_labels.h"
#include "model/internals/leaf_refit.h"
#include "model/refine/ensemble_margins.h"
#include "model/refine/leaf_splits.h"
#include "model/refine/pass_loss.h"
#include "model/refine/pass_runs.h"
#include "model/refine/refine_terms.h"
#include "tree/predict/routing.h"
#include "tree/refit/shrinkage.h"

namespace ornavex {

namespace {

constexpr std::size_t kParallelRows = 4096;
constexpr std::size_t kMarginChunk = 256;
constexpr std::size_t kGradientChunk = 1024;

// Rows in fixed chunks from 4096 rows on; each row writes only its own slots.
void for_rows(std::size_t n, std::size_t chunk, const auto& fn) {
    if (n < kParallelRows) {
        for (std::size_t r = 0; r < n; ++r) fn(r);
    } else {
        parallel_for(n, chunk, fn);
    }
}

struct GradHess {
    double g = 0.0;
    double h = 0.0;
};

// The softmax gradient of class c for one row whose class-c margin is `own` (the others as in
// `row`), with the arithmetic of softmax_rows.
GradHess class_gradient(std::span<const double> row, std::size_t c, double own, bool of_class) {
    double top = -std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < row.size(); ++k) top = std::fmax(top, k == c ? own : row[k]);
    double sum = 0.0;
    for (std::size_t k = 0; k < row.size(); ++k) sum += std::exp((k == c ? own : row[k]) - top);
    const double p = std::exp(own - top) / sum;
    return {p - (of_class ? 1.0 : 0.0), std::max(p * (1.0 - p), 1e-16)};
}

struct ClassPass {
    const BinnedData& binned;
    std::span<const double> labels;
    std::size_t n_classes;
    std::vector<double> margins;      // rows x K, row-major
    std::vector<double> row_weights;  // per row: sample weight x class weight
};

// A class tree's share of its round: every class tree of a round of n_trees_per_round trees per
// class carries 1 / n_trees_per_round of its step.
double class_round_share(const OrnavexModel& m) {
    return m.n_trees_per_round > 1 ? 1.0 / static_cast<double>(m.n_trees_per_round) : 1.0;
}

bool label_is(const ClassPass& s, std::size_t r, std::size_t c) { return class_index(s.labels[r]) == c; }

std::span<const double> margin_row(const ClassPass& s, std::size_t r) {
    return std::span<const double>(s.margins).subspan(r * s.n_classes, s.n_classes);
}

// The weighted training log loss at `margins` (rows x K, row-major), in fixed row chunks combined
// in order.
double class_margins_loss(std::span<const double> margins, std::span<const double> labels,
                          std::span<const double> row_weights, std::size_t n_classes) {
    const std::size_t n = row_weights.size();
    std::vector<double> losses(n);
    for_rows(n, kGradientChunk, [&](std::size_t r) {
        const std::span<const double> row = margins.subspan(r * n_classes, n_classes);
        losses[r] = row_weights[r] * class_row_loss(row, 0, row[0], class_index(labels[r]));
    });
    return sum_loss_change(losses, losses, {}).all_before;
}

double class_margins_loss(const ClassPass& s) {
    return class_margins_loss(s.margins, s.labels, s.row_weights, s.n_classes);
}

// Splits the leaves of tree t on the gradients of its class at the ensemble's margins; the tree
// keeps its old leaves unless the split lowers the weighted training log loss. Returns whether it
// kept the split.
bool extend_class_tree(OrnavexModel& m, ClassPass& s, std::size_t t, std::vector<double>& g, std::vector<double>& h) {
    DecisionTree& tree = m.trees[t];
    const std::size_t n = s.binned.n_rows;
    const std::size_t K = s.n_classes;
    const std::size_t c = tree_class(m, t, K);
    const double scale = pass_tree_scale(m, t);
    if (!(scale > 0.0)) return false;
    const std::vector<uint32_t> leaves = route_rows(tree, s.binned);
    std::vector<double> outputs(n);
    for_rows(n, kMarginChunk, [&](std::size_t r) {
        outputs[r] = output_of_leaf_binned(tree, leaves[r], s.binned, r);
        s.margins[r * K + c] -= scale * outputs[r];
    });
    for_rows(n, kGradientChunk, [&](std::size_t r) {
        const GradHess gh =
            class_gradient(margin_row(s, r), c, s.margins[r * K + c] + scale * outputs[r], label_is(s, r, c));
        g[r] = s.row_weights[r] * gh.g;
        h[r] = s.row_weights[r] * gh.h;
    });
    DecisionTree extended = tree;
    bool kept = false;
    if (split_leaves_on_rows(m, extended, s.binned, leaves, g, h, {}, class_round_share(m)) > 0) {
        std::vector<double> new_out(n), before(n), after(n);
        for_rows(n, kGradientChunk, [&](std::size_t r) {
            new_out[r] = leaf_output_binned(extended, s.binned, r);
            const ClassRowRest rest = class_row_rest(margin_row(s, r), c, class_index(s.labels[r]));
            before[r] = s.row_weights[r] * class_row_loss(rest, s.margins[r * K + c] + scale * outputs[r]);
            after[r] = s.row_weights[r] * class_row_loss(rest, s.margins[r * K + c] + scale * new_out[r]);
        });
        if (change_improves(sum_loss_change(before, after, {}))) {
            tree = std::move(extended);
            outputs = std::move(new_out);
            kept = true;
        }
    }
    for_rows(n, kMarginChunk, [&](std::size_t r) { s.margins[r * K + c] += scale * outputs[r]; });
    return kept;
}

struct ClassRefine {
    ClassPass pass;
    RefineTerms terms;
    double alpha = 1.0;
    std::vector<std::vector<uint32_t>> cached_leaves{};
    std::vector<double> g{};
    std::vector<double> h{};
};

// Corrects tree t by one tree's step at the ensemble's margins: every refitted leaf adds
// `refine_alpha` x its Newton correction (value and linear slopes) at the tree's share of its
// round, its value kept within `max_delta_step` and the tree within the Newton-decrement cap as a
// new tree is. The tree keeps its old values unless the correction lowers the weighted log
// loss of its used rows without raising that of all rows. Returns whether it kept it.
bool refine_class_tree(ClassRefine& s, OrnavexModel& m, std::size_t t) {
    DecisionTree& tree = m.trees[t];
    const BinnedData& binned = s.pass.binned;
    const std::size_t n = binned.n_rows;
    const std::size_t K = s.pass.n_classes;
    const std::size_t c = tree_class(m, t, K);
    const double scale = pass_tree_scale(m, t);
    if (!(scale > 0.0)) return false;
    std::vector<uint32_t> routed{};
    if (s.cached_leaves.empty()) routed = route_rows(tree, binned);
    const std::span<const uint32_t> leaves = s.cached_leaves.empty() ? routed : s.cached_leaves[t];
    const std::span<const uint64_t> bits = tree_sample_bits(m, t);
    std::vector<uint8_t> used(n);
    for (std::size_t r = 0; r < n; ++r) used[r] = !row_in_sample(bits, r);
    const RefineLeafGroups groups = group_leaves(tree, leaves, used);

    std::vector<double>& margins = s.pass.margins;
    std::vector<double> old_out(n);
    for_rows(n, kMarginChunk, [&](std::size_t r) {
        old_out[r] = output_of_leaf_binned(tree, leaves[r], binned, r);
        margins[r * K + c] -= scale * old_out[r];
    });
    // What the other classes give each row's softmax, shared by its gradient and its losses; the
    // gradients are taken at the ensemble's margins, the tree included.
    std::vector<ClassRowRest> rests(n);
    for_rows(n, kGradientChunk, [&](std::size_t r) {
        rests[r] = class_row_rest(margin_row(s.pass, r), c, class_index(s.pass.labels[r]));
        if (!used[r]) return;
        const double p = class_probability(rests[r], margins[r * K + c] + scale * old_out[r]);
        s.g[r] = s.pass.row_weights[r] * (p - (rests[r].label_is_c ? 1.0 : 0.0));
        s.h[r] = s.pass.row_weights[r] * std::max(p * (1.0 - p), 1e-16);
    });
    const std::vector<uint8_t> missed = missed_slots(s.terms, tree, binned, leaves, s.pass.row_weights);
    std::vector<LeafRefit> staged(groups.fate.size(), zero_refit(s.terms));
    for (std::size_t node = 0; node < groups.fate.size(); ++node) {
        if (groups.fate[node] != LeafFate::Refit) continue;
        staged[node] = fit_refine_leaf(s.terms, tree, binned, static_cast<uint32_t>(node), groups.row_count[node],
                                       groups.used_rows[node], s.g, s.h, leaf_slot_flags(missed, node, s.terms.k));
    }
    DecisionTree refit = tree;
    add_to_leaves(refit, binned, s.terms, groups, staged, s.alpha * class_round_share(m), m.max_delta_step);
    cap_newton_decrement(refit, m.lambda_reg, m.newton_decrement_cap);
    std::vector<double> new_out(n), before(n), after(n);
    for_rows(n, kGradientChunk, [&](std::size_t r) {
        new_out[r] = output_of_leaf_binned(refit, leaves[r], binned, r);
        before[r] = s.pass.row_weights[r] * class_row_loss(rests[r], margins[r * K + c] + scale * old_out[r]);
        after[r] = s.pass.row_weights[r] * class_row_loss(rests[r], margins[r * K + c] + scale * new_out[r]);
    });
    const bool better = change_improves(sum_loss_change(before, after, used));
    if (better) tree = std::move(refit);
    const std::vector<double>& out = better ? new_out : old_out;
    for_rows(n, kMarginChunk, [&](std::size_t r) { margins[r * K + c] += scale * out[r]; });
    return better;
}

void check_pass_inputs(const BinnedData& binned, std::span<const double> labels, std::span<const double> start,
                       std::size_t n_classes) {
    internal_check(n_classes > 0, "a multiclass pass without classes");
    internal_check(labels.size() >= binned.n_rows, "fewer labels than training rows");
    internal_check(start.size() == checked_mul_size(binned.n_rows, n_classes),
                   "start margins do not match the training rows and classes");
}

}  // namespace

bool refine_ensemble_multiclass(OrnavexModel& m, const BinnedData& binned, std::span<const double> labels,
                                std::optional<std::span<const double>> weights, std::span<const double> start,
                                std::size_t n_classes, std::size_t passes, std::size_t leaf_cache_bytes) {
    if (m.trees.empty() || passes == 0) return false;
    check_pass_inputs(binned, labels, start, n_classes);
    check_sample_bitsets(m, binned.n_rows);
    ClassRefine s{.pass = {.binned = binned, .labels = labels, .n_classes = n_classes, .margins = {},
                           .row_weights = class_row_weights(m, labels, binned.n_rows, n_classes, weights)},
                  .terms = refine_terms(m, binned),
                  .alpha = m.refine_alpha};
    lay_out_refine_slots(m.trees, s.terms, binned, m.max_delta_step);
    keep_scaled_codes(s.terms, binned);
    s.cached_leaves = cache_leaf_ids(m.trees, binned, leaf_cache_bytes);
    s.pass.margins = class_ensemble_margins(m, binned, start, n_classes);
    s.g.assign(binned.n_rows, 0.0);
    s.h.assign(binned.n_rows, 0.0);
    bool changed = false;
    run_passes(
        passes,
        [&] {
            const bool kept =
                pass_over_trees(m.trees.size(), [&](std::size_t t) { return refine_class_tree(s, m, t); });
            changed = changed || kept;
            return kept;
        },
        [&] { return class_margins_loss(s.pass); });
    return changed;
}

double class_ensemble_training_loss(const OrnavexModel& m, const BinnedData& binned, std::span<const double> labels,
                                    std::span<const double> row_weights, std::span<const double> start,
                                    std::size_t n_classes) {
    return class_margins_loss(class_ensemble_margins(m, binned, start, n_classes), labels, row_weights, n_classes);
}

void run_multiclass_after_round_passes(OrnavexModel& m, const BinnedData& binned, std::span<const double> labels,
                                       std::optional<std::span<const double>> weights, std::span<const double> start,
                                       std::size_t n_classes, const EvalLossOf& eval_loss) {
    if (m.n_leaf_splits == 0 && m.n_refine == 0) return;
    check_pass_inputs(binned, labels, start, n_classes);
    const std::vector<double> row_weights = class_row_weights(m, labels, binned.n_rows, n_classes, weights);
    judged_pass(m, eval_loss, [&] {
        std::vector<double> g(binned.n_rows), h(binned.n_rows);
        ClassPass s{.binned = binned, .labels = labels, .n_classes = n_classes, .margins = {},
                    .row_weights = row_weights};
        // A pass's refinement rewrites the trees behind the margins: they are built again when read next.
        bool stale = true;
        const auto current = [&]() -> ClassPass& {
            if (std::exchange(stale, false)) s.margins = class_ensemble_margins(m, binned, start, n_classes);
            return s;
        };
        run_passes(
            m.n_leaf_splits,
            [&] {
                ClassPass& p = current();
                const bool kept =
                    pass_over_trees(m.trees.size(), [&](std::size_t t) { return extend_class_tree(m, p, t, g, h); });
                const bool refined = refine_ensemble_multiclass(m, binned, labels, weights, start, n_classes, 1);
                stale = true;
                return kept || refined;
            },
            [&] { return class_margins_loss(current()); });
    });
    if (m.n_refine == 0) return;
    const std::vector<DecisionTree> before = m.trees;
    judged_pass(m, eval_loss,
                [&] { refine_ensemble_multiclass(m, binned, labels, weights, start, n_classes, m.n_refine); });
    judged_pass(m, eval_loss, [&] {
        // A "multiclass" loss is counted in nats: its gain unit is 1.
        collapse_weak_splits_within(
            m, before,
            [&](const OrnavexModel& model) {
                return class_ensemble_training_loss(model, binned, labels, row_weights, start, n_classes);
            },
            1.0);
    });
}

}  // namespace ornavex
