#include "model/internals/residual_focus.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "model/row_kernels.h"
#include "model/setting_choices.h"

namespace ornavex {

namespace {

// The typical gradient size: the |g| at position m / 2 of the m finite ones in ascending
// order (the upper middle for even m), at least 1e-12. None when no gradient is finite.
bool typical_gradient_size(std::span<const double> gradients, double& size) {
    std::vector<double> sizes;
    sizes.reserve(gradients.size());
    for (double g : gradients) {
        if (std::isfinite(g)) sizes.push_back(std::fabs(g));
    }
    if (sizes.empty()) return false;
    const auto middle = sizes.begin() + static_cast<std::ptrdiff_t>(sizes.size() / 2);
    std::nth_element(sizes.begin(), middle, sizes.end());
    size = std::fmax(*middle, 1e-12);
    return true;
}

struct FocusShape {
    double value;       // s(r)
    double derivative;  // s'(r)
};

FocusShape focus_shape(double r, double tau) {
    const double bounded = r / (1.0 + r);
    const double bounded_sq = (1.0 + r) * (1.0 + r);
    if (!(tau > 0.0)) return {bounded, 1.0 / bounded_sq};
    // Redescending: extreme rows are damped by tau / (tau + r) so outliers fall back.
    const double damp = tau / (tau + r);
    const double damp_slope = tau / ((tau + r) * (tau + r));
    return {std::fmax(bounded * damp, 0.0), damp / bounded_sq - damp_slope * r / (1.0 + r)};
}

}  // namespace

void apply_residual_focus(const OrnavexModel& model, std::span<double> gradients, std::span<double> hessians) {
    const double alpha = model.residual_focus_alpha;
    if (!(alpha > 0.0) || gradients.size() != hessians.size() || gradients.empty()) return;
    if (!binary_or_regression(task_of(model))) return;
    double typical = 0.0;
    if (!typical_gradient_size(gradients, typical)) return;

    const double cap = std::fmax(model.residual_focus_max_scale, 1.0);
    const double tau = model.residual_focus_redescend_tau;
    const FocusHessianMode rule = focus_hessian_mode_of(model);
    for_each_row(gradients.size(), [&](std::size_t i) {
        const double r = std::fmin(std::fmax(std::fabs(gradients[i]) / typical, 0.0), 50.0);
        const FocusShape shape = focus_shape(r, tau);
        const double v = std::fmin(cap, std::fmax(1.0 + alpha * shape.value, 1e-6));
        double w = v;
        if (rule == FocusHessianMode::Unscaled) w = 1.0;
        // The derivative of r (1 + alpha s(r)): the curvature of the focused loss.
        if (rule == FocusHessianMode::Curvature) w = 1.0 + alpha * (shape.value + r * shape.derivative);
        gradients[i] *= v;
        hessians[i] = std::fmax(std::fmin(cap, std::fmax(w, 1e-6)) * hessians[i], 1e-16);
    });
}

}  // namespace ornavex

