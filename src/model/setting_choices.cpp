#include "model/setting_choices.h"

#include <string>

namespace ornavex {

namespace {

template <class E>
struct Named {
    std::string_view text;
    E value;
};

template <class E, std::size_t N>
E value_named(const Named<E> (&table)[N], std::string_view text) {
    for (const Named<E>& entry : table) {
        if (entry.text == text) return entry.value;
    }
    return E::Other;
}

constexpr Named<Task> kTasks[] = {{"regression", Task::Regression},
                                  {"binary", Task::Binary},
                                  {"poisson", Task::Poisson},
                                  {"rank", Task::Rank},
                                  {"multiclass", Task::Multiclass}};

constexpr Named<GrowthPolicy> kPolicies[] = {{"depthwise", GrowthPolicy::Depthwise},
                                             {"adaptive", GrowthPolicy::Adaptive},
                                             {"leafwise", GrowthPolicy::Leafwise},
                                             {"trunk1_balanced", GrowthPolicy::Trunk1Balanced},
                                             {"oblivious", GrowthPolicy::Oblivious}};

constexpr Named<SplitCriterion> kCriteria[] = {{"newton", SplitCriterion::Newton},
                                               {"auc", SplitCriterion::Auc},
                                               {"rank", SplitCriterion::Rank},
                                               {"sign", SplitCriterion::Sign}};

constexpr Named<EvalMetric> kMetrics[] = {
    {"auto", EvalMetric::Auto}, {"auc", EvalMetric::Auc}, {"1-auc", EvalMetric::Auc}, {"roc_auc", EvalMetric::Auc}};

constexpr Named<ResidualFocusMode> kFocusModes[] = {{"full", ResidualFocusMode::Full},
                                                    {"split", ResidualFocusMode::SplitOnly},
                                                    {"structure", ResidualFocusMode::SplitOnly},
                                                    {"split_only", ResidualFocusMode::SplitOnly},
                                                    {"structure_only", ResidualFocusMode::SplitOnly}};

constexpr Named<FocusHessianMode> kHessianModes[] = {{"equal", FocusHessianMode::Equal},
                                                     {"raw", FocusHessianMode::Unscaled},
                                                     {"none", FocusHessianMode::Unscaled},
                                                     {"gradient_only", FocusHessianMode::Unscaled},
                                                     {"true", FocusHessianMode::Curvature},
                                                     {"curvature", FocusHessianMode::Curvature}};

}  // namespace

Task task_from_text(std::string_view text) { return value_named(kTasks, text); }

GrowthPolicy growth_policy_from_text(std::string_view text) { return value_named(kPolicies, text); }

std::string_view growth_policy_text(GrowthPolicy policy) {
    for (const Named<GrowthPolicy>& entry : kPolicies) {
        if (entry.value == policy) return entry.text;
    }
    return {};
}

SplitCriterion split_criterion_from_text(std::string_view text) { return value_named(kCriteria, text); }

EvalMetric eval_metric_from_text(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return value_named(kMetrics, lower);
}

ResidualFocusMode residual_focus_mode_from_text(std::string_view text) { return value_named(kFocusModes, text); }

FocusHessianMode focus_hessian_mode_from_text(std::string_view text) { return value_named(kHessianModes, text); }

}  // namespace ornavex
