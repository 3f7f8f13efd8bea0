/*
 * Translates the texts of the model's settings into enum values and lists the accepted texts of
 * its choice settings. The constant tables serve both directions, so an entry added to one is
 * parsed and, for the tables choice_settings uses, also listed. An unknown text raises no error
 * here: it becomes the enum's Other value, which choice_settings reports as not recognised.
 */
#include "model/setting_choices.h"

#include <string>

namespace ornavex {

namespace {

template <class E>
struct Named {
    // The views point at string literals, which live as long as the program, so they can be handed
    // out freely.
    std::string_view text;
    E value;
};

// Compares exactly, case included, and the first match wins. An enum used here must have an Other
// value.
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

// growth_policy_text also reads this table backwards, so if two texts shared a policy, the earlier
// one would be returned for it.
constexpr Named<GrowthPolicy> kPolicies[] = {{"depthwise", GrowthPolicy::Depthwise},
                                             {"adaptive", GrowthPolicy::Adaptive},
                                             {"leafwise", GrowthPolicy::Leafwise},
                                             {"trunk1_balanced", GrowthPolicy::Trunk1Balanced},
                                             {"oblivious", GrowthPolicy::Oblivious}};

constexpr Named<SplitCriterion> kCriteria[] = {{"newton", SplitCriterion::Newton},
                                               {"auc", SplitCriterion::Auc},
                                               {"rank", SplitCriterion::Rank},
                                               {"sign", SplitCriterion::Sign}};

// Keys must be in lower case, because eval_metric_from_text lowers its input before the lookup.
// Three spellings lead to Auc.
constexpr Named<EvalMetric> kMetrics[] = {
    {"auto", EvalMetric::Auto}, {"auc", EvalMetric::Auc}, {"1-auc", EvalMetric::Auc}, {"roc_auc", EvalMetric::Auc}};

// Four of the texts are synonyms for SplitOnly, so the spelling the user chose cannot be recovered
// from the enum value.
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

// Keeps table order and includes the synonyms, so the focus modes yield five texts for two values.
template <class E, std::size_t N>
std::vector<std::string_view> texts_of(const Named<E> (&table)[N]) {
    std::vector<std::string_view> out;
    for (const Named<E>& entry : table) out.push_back(entry.text);
    return out;
}

}  // namespace

// An entry holds the setting's name, its current text, whether that text was recognised, a
// description of what an unrecognised one leads to, and the accepted texts. The fields are filled
// by position, so their order must follow ChoiceSetting.
std::vector<ChoiceSetting> choice_settings(const OrnavexModel& m) {
    return {
        {"grow_policy", m.grow_policy, growth_policy_of(m) != GrowthPolicy::Other, "depth-wise trees",
         texts_of(kPolicies)},
        {"eval_metric", m.eval_metric, eval_metric_of(m) != EvalMetric::Other, "the task's own loss",
         texts_of(kMetrics)},
        {"split_criterion", m.split_criterion, split_criterion_of(m) != SplitCriterion::Other,
         "splits on the gradients as \"newton\" does; under depth-wise growth it then refits every leaf value "
         "from the round's gradients, which \"newton\" does not, so the trees' values differ from \"newton\"'s",
         texts_of(kCriteria)},
        {"residual_focus_mode", m.residual_focus_mode, residual_focus_mode_of(m) != ResidualFocusMode::Other,
         "\"full\"", texts_of(kFocusModes)},
        {"residual_focus_hessian_mode", m.residual_focus_hessian_mode,
         focus_hessian_mode_of(m) != FocusHessianMode::Other, "\"equal\"", texts_of(kHessianModes)},
    };
}

// The match is case-sensitive: "Binary" gives Task::Other.
Task task_from_text(std::string_view text) { return value_named(kTasks, text); }

GrowthPolicy growth_policy_from_text(std::string_view text) { return value_named(kPolicies, text); }

std::string_view growth_policy_text(GrowthPolicy policy) {
    for (const Named<GrowthPolicy>& entry : kPolicies) {
        if (entry.value == policy) return entry.text;
    }
    // A policy without a table entry, such as Other, gives an empty view.
    return {};
}

SplitCriterion split_criterion_from_text(std::string_view text) { return value_named(kCriteria, text); }

// Ignores case, unlike the other lookups here: "ROC_AUC" is found as "roc_auc". Just the letters A
// to Z are changed, so the result does not depend on the locale.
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
