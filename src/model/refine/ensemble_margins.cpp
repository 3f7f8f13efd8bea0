#include "model/refine/ensemble_margins.h"

#include "helpers/failure.h"
#include "helpers/pools.h"
#include "model/setting_choices.h"
#include "tree/predict/routing.h"

namespace ornavex {

namespace {

constexpr std::size_t kParallelRows = 5000;

}  // namespace

double pass_tree_scale(const OrnavexModel& m, std::size_t tree) {
    const double w = tree < m.dart_tree_weights.size() ? m.dart_tree_weights[tree] : 1.0;
    const double scale = task_of(m) == Task::Multiclass ? m.learning_rate * m.multiclass_tree_lr_scale : m.learning_rate;
    return scale * w;
}

std::vector<double> ensemble_margins(const OrnavexModel& m, const BinnedData& binned, std::span<const double> start) {
    const std::size_t n = start.size();
    internal_check(n == binned.n_rows, "start margins do not match the training rows");
    std::vector<double> margins(start.begin(), start.end());
    std::vector<double> scales(m.trees.size());
    for (std::size_t t = 0; t < scales.size(); ++t) scales[t] = pass_tree_scale(m, t);
    const auto row_margin = [&](std::size_t r) {
        for (std::size_t t = 0; t < m.trees.size(); ++t) {
            margins[r] += scales[t] * leaf_output_binned(m.trees[t], binned, r);
        }
    };
    if (n < kParallelRows) {
        for (std::size_t r = 0; r < n; ++r) row_margin(r);
    } else {
        parallel_for(n, 1024, row_margin);
    }
    return margins;
}

}  // namespace ornavex
