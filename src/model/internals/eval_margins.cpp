/*
 * Adds one tree's scaled output to the running evaluation margins through one of four adders. Soft
 * routing is tried first, then the raw rows, then the bin codes, so the earlier form wins when a
 * set offers several. A tree with score splits skips the soft path whatever the bandwidth.
 */
#include "model/internals/eval_margins.h"

#include "helpers/failure.h"
#include "model/prediction.h"
#include "tree/predict/tree_adders.h"

namespace ornavex {

void add_tree_to_eval_margins(const DecisionTree& tree, const EvalSet& eval, const BinnedData& binned,
                              std::span<double> margins, double step, bool score_splits) {
    // Prediction routes a tree with score splits by the running score even when it routes softly.
    if (eval.soft_bandwidth > 0.0 && !has_score_split(tree)) {
        // Fewer margins than rows score a leading part of the set: 100 margins at width 7 read the
        // first 700 values.
        internal_check(margins.size() <= eval.n_rows, "more evaluation margins than evaluation rows");
        const std::span<const double> rows(eval.routed_x);
        add_tree_output_soft(tree, binned, rows.first(margins.size() * eval.routed_width), eval.routed_width, margins,
                             step, eval.soft_widths, eval.soft_bandwidth);
    } else if (!eval.routed_x.empty()) {
        internal_check(margins.size() <= eval.n_rows, "more evaluation margins than evaluation rows");
        const std::span<const double> rows(eval.routed_x);
        add_tree_output_raw(tree, binned, rows.first(margins.size() * eval.routed_width), eval.routed_width, margins,
                            step, score_splits);
    } else if (score_splits) {
        add_tree_output_bins_with_score(tree, eval.bins, eval.n_rows, margins, step, eval.cll_bins);
    } else {
        add_tree_output_bins(tree, eval.bins, eval.n_rows, margins, step, eval.cll_bins);
    }
}

}  // namespace ornavex
