/*
 * Rebuilds the margins of the training rows by walking the finished trees over the binned matrix
 * and adding each tree's scaled output to the starting margins. The single-output form is the
 * class form with one class, so both share one loop. Scales and classes are worked out once per
 * tree, before the row loop reads them.
 */
#include "model/refine/ensemble_margins.h"

#include <algorithm>

#include "helpers/failure.h"
#include "helpers/saturating.h"
#include "model/row_kernels.h"
#include "model/setting_choices.h"
#include "tree/predict/routing.h"

namespace ornavex {

double pass_tree_scale(const OrnavexModel& m, std::size_t tree) {
    const double w = tree < m.dart_tree_weights.size() ? m.dart_tree_weights[tree] : 1.0;
    const double scale = task_of(m) == Task::Multiclass ? m.learning_rate * m.multiclass_tree_lr_scale : m.learning_rate;
    return scale * w;
}

namespace {

std::vector<double> tree_scales(const OrnavexModel& m) {
    std::vector<double> scales(m.trees.size());
    for (std::size_t t = 0; t < scales.size(); ++t) scales[t] = pass_tree_scale(m, t);
    return scales;
}

}  // namespace

std::size_t tree_class(const OrnavexModel& m, std::size_t tree, std::size_t n_classes) {
    const uint64_t per_class = std::max<uint64_t>(1, m.multiclass_trees_per_class);
    // With 2 trees per class and 3 classes, trees 0 to 6 map to classes 0, 0, 1, 1, 2, 2, 0. The
    // floor of 1 above keeps a setting of 0 from dividing by zero.
    return static_cast<std::size_t>((tree / per_class) % n_classes);
}

std::vector<double> class_ensemble_margins(const OrnavexModel& m, const BinnedData& binned,
                                           std::span<const double> start, std::size_t n_classes) {
    const std::size_t n = binned.n_rows;
    internal_check(n_classes > 0 && start.size() == checked_mul_size(n, n_classes),
                   "start margins do not match the training rows and classes");
    std::vector<double> margins(start.begin(), start.end());
    const std::vector<double> scales = tree_scales(m);
    std::vector<std::size_t> classes(m.trees.size());
    for (std::size_t t = 0; t < classes.size(); ++t) classes[t] = tree_class(m, t, n_classes);
    // Each row writes only its own n_classes slots, so rows can run in parallel without locks.
    for_each_row_interruptibly(n, sat_mul_u64(m.trees.size(), kTreeWalkReads), [&](std::size_t r) {
        for (std::size_t t = 0; t < m.trees.size(); ++t) {
            margins[r * n_classes + classes[t]] += scales[t] * leaf_output_binned(m.trees[t], binned, r);
        }
    });
    return margins;
}

std::vector<double> ensemble_margins(const OrnavexModel& m, const BinnedData& binned, std::span<const double> start) {
    return class_ensemble_margins(m, binned, start, 1);
}

}  // namespace ornavex
