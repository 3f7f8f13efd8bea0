#include "model/training/periodic_refit.h"

#include <vector>

#include "model/internals/objectives.h"
#include "model/training/gradient_adjustments.h"
#include "tree/predict/tree_adders.h"
#include "tree/refit/leaf_values.h"
#include "tree/refit/shrinkage.h"

namespace ornavex {

bool periodic_refit_due(const OrnavexModel& m, std::size_t round) {
    return m.refine_every != 0 && (round + 1) % m.refine_every == 0;
}

void refit_ensemble_leaves(OrnavexModel& m, const BinnedData& binned, std::span<const double> y,
                           std::optional<std::span<const double>> weights, double count_shrink,
                           std::span<const uint32_t> all_rows, std::span<double> margins, std::span<double> g,
                           std::span<double> h) {
    for (DecisionTree& tree : m.trees) {
        add_tree_output(tree, binned, margins, -m.learning_rate);
        compute_gradients(m, y, margins, g, h);
        if (weights) apply_sample_weights(g, h, *weights);
        const std::vector<double> old = tree.values;
        refit_leaf_values(tree, binned, g, h, m.lambda_reg, 0.0, m.l1_reg, all_rows);
        if (count_shrink > 0.0) shrink_leaves_by_count(tree, count_shrink);
        if (m.refine_alpha < 1.0) {
            for (std::size_t i = 0; i < tree.values.size() && i < old.size(); ++i) {
                tree.values[i] = old[i] + (tree.values[i] - old[i]) * m.refine_alpha;
            }
        }
        add_tree_output(tree, binned, margins, m.learning_rate);
    }
}

}  // namespace ornavex
