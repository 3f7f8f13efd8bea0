/*
 * Derives each row's target and weight for a class gradient, and the limits under which margins
 * follow a stored tree.
 */
#include "model/multiclass/multiclass_state.h"

#include "model/training/loo_track.h"
#include "tree/monotone_bounds.h"

namespace ornavex {

ClassTarget class_target(const OrnavexModel& m, const MulticlassFit& fit, std::size_t i, std::size_t k) {
    const uint32_t y = fit.labels[i];
    ClassTarget c{y == k ? 1.0 : 0.0, 1.0};
    // With 4 classes and smoothing 0.1, the row's own class gets 0.925 and the others 0.025, still
    // summing to 1.
    if (m.label_smooth > 0.0) {
        c.target = (1.0 - m.label_smooth) * c.target + m.label_smooth / static_cast<double>(fit.n_classes);
    }
    if (m.class_weights.size() == fit.n_classes && y < fit.n_classes) c.weight = m.class_weights[y];
    if (!fit.row_weights.empty()) c.weight *= fit.row_weights[i];
    return c;
}

ServedFollow served_follow(const OrnavexModel& m, const MulticlassFit& fit, const DecisionTree& stored,
                           double factor) {
    ServedFollow follow{.bounds = stored_output_bounds(m, factor)};
    if (!fit.served || !any_monotone_sign(fit.monotone)) return follow;
    // The result keeps a pointer to the caller's tree, which must outlive it.
    if (splits_a_signed_feature(stored, fit.monotone)) follow.stored = &stored;
    follow.step = m.learning_rate;
    return follow;
}

}  // namespace ornavex
