/*
 * Adds one tree's outputs, scaled by a step, to a single class's entries in a row-major margin
 * matrix. The matrix size is checked before the row loop, which then indexes without further
 * checks. The variants differ in where a row's value comes from: a given leaf list, routing
 * through binned data or codes, or soft routing of raw evaluation rows. The leave-one-out variant
 * first gathers in-bag sums per leaf, then uses them to take a row's own contribution out of what
 * it receives.
 */
#include "model/multiclass/class_margins.h"

#include "helpers/failure.h"
#include "helpers/saturating.h"
#include "model/row_kernels.h"
#include "tree/predict/routing.h"
#include "tree/predict/soft_eval.h"
#include "tree/predict/tree_adders.h"
#include "tree/refit/shrinkage.h"

namespace ornavex {

namespace {

// The size test alone would not catch a bad class index: with K = 3 and k = 3, row 0 would write
// entry 3, which is class 0 of row 1. A matrix longer than needed is accepted.
void check_column(std::span<double> margins, std::size_t n_rows, ClassColumn c) {
    internal_check(c.k < c.n_classes && margins.size() >= checked_mul_size(n_rows, c.n_classes),
                   "class margins shorter than rows x classes");
}

}  // namespace

void add_class_tree_output_loo(const DecisionTree& tree, const BinnedData& binned, std::span<const uint32_t> leaves,
                               std::span<double> margins, ClassColumn c, std::span<const double> gradients,
                               std::span<const double> hessians, std::span<const uint32_t> in_bag_rows,
                               LooScaling scaling, ServedFollow follow) {
    const std::size_t n = leaves.size();
    check_column(margins, n, c);
    const InBagLeafSums sums =
        in_bag_leaf_sums(tree.split_features.size(), leaves, gradients, hessians, in_bag_rows);
    const bool plain = tree_is_plain(tree);
    // Only own_row_share reads these steps, so they stay empty unless a stored tree is followed.
    const std::vector<double> steps =
        follow.stored != nullptr ? in_bag_leaf_steps(sums, scaling, follow.bounds.limit) : std::vector<double>{};
    for_each_row(n, [&](std::size_t i) {
        const uint32_t leaf = leaves[i];
        // An expert leaf's value is the intercept of its ramp model, no Newton step a row could
        // be left out of: the row takes the leaf's full output.
        const bool ramp = !plain && leaf_has_linear_terms(tree, leaf);
        double& margin = margins[i * c.n_classes + c.k];
        if (follow.stored != nullptr) {
            const double own = ramp ? 0.0 : own_row_share(sums, steps, leaf, i, gradients, hessians, scaling, follow.bounds.limit);
            // With follow.step 0.1, a stored output of 2, c.step 0.1 and an own share of 0.5, the
            // margin moves by 0.2 - 0.05 = 0.15. The return ends this row only and skips the
            // leave-one-out path below.
            margin += follow.step * output_of_leaf_binned(*follow.stored, leaf, binned, i) - c.step * own;
            return;
        }
        const double v = ramp ? output_of_leaf_binned(tree, leaf, binned, i)
                              : leave_one_out_output(tree, binned, sums, leaf, i, gradients, hessians, scaling, plain);
        // The bound applies before the step: a value of 3 under a bound of 2 moves the margin by
        // 0.2 at step 0.1, not 0.3.
        margin += c.step * within_step_limit(v, node_output_bound(tree, leaf, follow.bounds));
    });
}

void add_class_tree_output(const DecisionTree& tree, const BinnedData& binned, std::span<double> margins,
                           ClassColumn c) {
    const std::size_t n = binned.n_rows;
    check_column(margins, n, c);
    for_each_row(n, [&](std::size_t i) {
        margins[i * c.n_classes + c.k] += c.step * leaf_output_binned(tree, binned, i);
    });
}

void add_class_leaf_output(const DecisionTree& tree, const BinnedData& binned, std::span<const uint32_t> leaves,
                           std::span<double> margins, ClassColumn c) {
    const std::size_t n = binned.n_rows;
    check_column(margins, n, c);
    // The loop reads leaves[i] for every binned row, and span indexing is not guaranteed to catch
    // a short list.
    internal_check(leaves.size() == n, "a leaf list of another length than the rows");
    for_each_row(n, [&](std::size_t i) {
        margins[i * c.n_classes + c.k] += c.step * output_of_leaf_binned(tree, leaves[i], binned, i);
    });
}

void add_class_tree_output_bins(const DecisionTree& tree, std::span<const uint16_t> codes, uint64_t n_rows,
                                std::span<const uint16_t> lookup_codes, std::span<double> margins, ClassColumn c) {
    check_column(margins, n_rows, c);
    for_each_row(n_rows, [&](std::size_t i) {
        margins[i * c.n_classes + c.k] += c.step * predict_bins(tree, codes, n_rows, i, lookup_codes);
    });
}

void add_class_tree_to_eval_margins(const DecisionTree& tree, const EvalSet& eval, const BinnedData& binned,
                                    std::span<double> margins, ClassColumn c) {
    // Written as a negation so that a NaN bandwidth also takes the hard-routed path.
    if (!(eval.soft_bandwidth > 0.0)) {
        add_class_tree_output_bins(tree, eval.bins, eval.n_rows, eval.cll_bins, margins, c);
        return;
    }
    check_column(margins, eval.n_rows, c);
    const std::span<const double> rows(eval.routed_x);
    const uint64_t width = eval.routed_width;
    // The subspan calls below do no bounds checks of their own, so the shape must match exactly.
    // With width 4, row 2 reads values 8 to 11.
    internal_check(rows.size() == checked_mul_size(eval.n_rows, width), "evaluation rows of another shape");
    for_each_row(eval.n_rows, [&](std::size_t i) {
        const double out = predict_soft_raw(tree, binned, rows.subspan(i * width, width), eval.soft_widths,
                                            eval.soft_bandwidth);
        margins[i * c.n_classes + c.k] += c.step * out;
    });
}

}  // namespace ornavex
