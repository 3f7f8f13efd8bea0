/*
 * Checks the parsers that turn setting texts into enum values for the task, growth policy, split
 * criterion, evaluation metric, residual focus mode and focus Hessian mode. One test walks through
 * them in turn, giving each its accepted texts and then near misses that must fall to Other. The
 * growth policy also has an inverse, so its known values are taken from text to enum and back.
 * Several texts may share one value, which is why the later groups loop over synonyms.
 */
#include "model/setting_choices.h"

#include <gtest/gtest.h>

#include <string>

namespace ornavex {
namespace {

// Every text is compared exactly (eval_metric after lower-casing); anything else is Other.
TEST(SettingChoices, TextsAreComparedExactlyAndUnknownOnesAreOther) {
    EXPECT_EQ(task_from_text("regression"), Task::Regression);
    EXPECT_EQ(task_from_text("binary"), Task::Binary);
    EXPECT_EQ(task_from_text("poisson"), Task::Poisson);
    EXPECT_EQ(task_from_text("rank"), Task::Rank);
    EXPECT_EQ(task_from_text("multiclass"), Task::Multiclass);
    // The near misses differ by one capital, one trailing space or no characters, so a parser that
    // trimmed or folded case would fail here. The streamed text names the entry that broke, as the
    // line number is the same for each.
    for (const char* text : {"Binary", "binary ", "", "quantile"}) EXPECT_EQ(task_from_text(text), Task::Other) << text;

    struct PolicyCase {
        const char* text;
        GrowthPolicy policy;
    };
    const PolicyCase policies[] = {
        {"depthwise", GrowthPolicy::Depthwise}, {"adaptive", GrowthPolicy::Adaptive},
        {"leafwise", GrowthPolicy::Leafwise},   {"trunk1_balanced", GrowthPolicy::Trunk1Balanced},
        {"oblivious", GrowthPolicy::Oblivious}, {"Adaptive", GrowthPolicy::Other},
        {"leafwise ", GrowthPolicy::Other},     {"", GrowthPolicy::Other},
        {"breadthwise", GrowthPolicy::Other},
    };
    for (const PolicyCase& c : policies) {
        EXPECT_EQ(growth_policy_from_text(c.text), c.policy) << c.text;
        // Other is left out of the round trip because many texts lead to it, so the inverse could
        // not give back "Adaptive" or "breadthwise".
        if (c.policy != GrowthPolicy::Other) {
            EXPECT_EQ(growth_policy_text(c.policy), c.text);
        }
    }
    // The empty text parses to Other as well, so writing Other out and reading it again still
    // gives Other.
    EXPECT_EQ(growth_policy_text(GrowthPolicy::Other), "");

    EXPECT_EQ(split_criterion_from_text("newton"), SplitCriterion::Newton);
    EXPECT_EQ(split_criterion_from_text("auc"), SplitCriterion::Auc);
    EXPECT_EQ(split_criterion_from_text("rank"), SplitCriterion::Rank);
    EXPECT_EQ(split_criterion_from_text("sign"), SplitCriterion::Sign);
    for (const char* text : {"Rank", "ranks", "sign ", "", "SIGN"}) {
        EXPECT_EQ(split_criterion_from_text(text), SplitCriterion::Other) << text;
    }

    for (const char* text : {"auc", "AUC", "1-Auc", "roc_auc", "ROC_AUC"}) {
        EXPECT_EQ(eval_metric_from_text(text), EvalMetric::Auc) << text;
    }
    EXPECT_EQ(eval_metric_from_text("Auto"), EvalMetric::Auto);
    // Lower-casing does not trim, so "auc " is refused, and the hyphen in "roc-auc" does not stand
    // in for the underscore.
    for (const char* text : {"rmse", "auc ", "", "roc-auc"}) EXPECT_EQ(eval_metric_from_text(text), EvalMetric::Other);

    EXPECT_EQ(residual_focus_mode_from_text("full"), ResidualFocusMode::Full);
    for (const char* text : {"split", "structure", "split_only", "structure_only"}) {
        EXPECT_EQ(residual_focus_mode_from_text(text), ResidualFocusMode::SplitOnly) << text;
    }
    for (const char* text : {"Split", "", "splits"}) {
        EXPECT_EQ(residual_focus_mode_from_text(text), ResidualFocusMode::Other) << text;
    }

    EXPECT_EQ(focus_hessian_mode_from_text("equal"), FocusHessianMode::Equal);
    for (const char* text : {"raw", "none", "gradient_only"}) {
        EXPECT_EQ(focus_hessian_mode_from_text(text), FocusHessianMode::Unscaled) << text;
    }
    for (const char* text : {"true", "curvature"}) {
        EXPECT_EQ(focus_hessian_mode_from_text(text), FocusHessianMode::Curvature) << text;
    }
    for (const char* text : {"Raw", "", "equal "}) {
        EXPECT_EQ(focus_hessian_mode_from_text(text), FocusHessianMode::Other) << text;
    }
}

}  // namespace
}  // namespace ornavex
