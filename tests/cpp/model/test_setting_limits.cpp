/*
 * Checks the range rules for model settings and the messages given when a setting breaks one. Each
 * case edits a default ModelSettings, builds a model with new_model and asks that model for its
 * first refused value or its list of unknown choice texts. Since the checks read the built model
 * and not the raw settings, a value that new_model clamps has already become valid by then. Bad
 * numbers give a single error, while unknown texts give one warning each.
 */
#include "model/setting_limits.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace ornavex {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The edit is a plain function pointer, which a lambda converts to as long as it captures nothing,
// so each case must write its values inside the lambda body.
OrnavexModel with(void (*edit)(ModelSettings&)) {
    ModelSettings settings;
    edit(settings);
    return new_model(settings);
}

TEST(SettingLimits, DefaultsPass) {
    const OrnavexModel m = new_model(ModelSettings{});
    EXPECT_EQ(setting_value_error(m), std::nullopt);
    EXPECT_TRUE(unknown_choice_warnings(m).empty());
}

TEST(SettingLimits, LimitsTakeTheirValues) {
    EXPECT_FALSE(within_limit(SettingLimit::NonNegative, -0.1));
    EXPECT_TRUE(within_limit(SettingLimit::NonNegative, 0.0));
    EXPECT_FALSE(within_limit(SettingLimit::Positive, 0.0));
    // Positive sets no upper end, so infinity passes here although zero does not.
    EXPECT_TRUE(within_limit(SettingLimit::Positive, kInf));
    EXPECT_FALSE(within_limit(SettingLimit::OffOrFinite, kInf));
    // OffOrFinite treats the two infinities differently: negative infinity is accepted and
    // positive infinity is refused.
    EXPECT_TRUE(within_limit(SettingLimit::OffOrFinite, -kInf));
    EXPECT_FALSE(within_limit(SettingLimit::Finite, kNaN));
    EXPECT_TRUE(within_limit(SettingLimit::Any, kNaN));
    EXPECT_EQ(setting_limit("learning_rate"), SettingLimit::NonNegative);
    EXPECT_EQ(setting_limit("leaf_sibling_smooth"), SettingLimit::Finite);
}

TEST(SettingLimits, TheFirstRefusedSettingInKeywordOrderIsNamed) {
    // lambda_reg (keyword 7) comes before leaf_sibling_smooth (123); max_depth is declared first
    // but learning_rate is keyword 1.
    const OrnavexModel m = with([](ModelSettings& s) {
        s.leaf_sibling_smooth = kNaN;
        s.lambda_reg = -5.0;
    });
    EXPECT_EQ(setting_value_error(m), "lambda_reg = -5 is outside its valid range: a finite number of at least 0");
    // The entry number counts from zero: in {1.0, inf} the first value is fine and the message
    // names entry 1.
    const OrnavexModel list = with([](ModelSettings& s) { s.feature_gain_prior = {1.0, kInf}; });
    EXPECT_EQ(setting_value_error(list), "feature_gain_prior entry 1 = inf is outside its valid range: a finite number");
}

TEST(SettingLimits, BoundedCountsAreRefusedInKeywordOrder) {
    // The bound is inclusive, so 1024 passes and 1025 is the smallest count refused.
    const OrnavexModel at_bound = with([](ModelSettings& s) { s.n_trees_per_round = 1024; });
    EXPECT_EQ(setting_value_error(at_bound), std::nullopt);
    const OrnavexModel beyond = with([](ModelSettings& s) { s.n_trees_per_round = 1025; });
    EXPECT_EQ(setting_value_error(beyond), "n_trees_per_round = 1025 is outside its valid range: a whole number from 0 "
                                           "to 1024; use at most 1024");
    // learning_rate (keyword 1) comes first.
    const OrnavexModel both = with([](ModelSettings& s) {
        s.n_trees_per_round = 1025;
        s.learning_rate = -1.0;
    });
    EXPECT_EQ(setting_value_error(both), "learning_rate = -1 is outside its valid range: a finite number of at least 0");
    EXPECT_EQ(count_limit("n_trees_per_round"), 1024u);
    // A setting without a count bound gives no value, which callers must tell apart from a bound
    // of 0.
    EXPECT_EQ(count_limit("max_depth"), std::nullopt);
}

TEST(SettingLimits, ClampedValuesPass) {
    const OrnavexModel m = with([](ModelSettings& s) {
        // NaN and out-of-range inputs are used on purpose: each would fail a plain range check, so
        // a pass shows that the stored value is the one examined.
        s.thermal = kNaN;              // stored as 0
        s.lookahead_alpha = kInf;      // stored as 2
        s.soft_leaf_bandwidth = -3.0;  // stored as -1: automatic
        s.colsample_bytree = kNaN;
    });
    EXPECT_EQ(setting_value_error(m), std::nullopt);
}

TEST(SettingLimits, UnknownTextsAreNamedWithTheirChoices) {
    const OrnavexModel m = with([](ModelSettings& s) {
        s.grow_policy = "leafwsie";
        // Upper case is accepted for this setting, so it adds no warning; the count of two below
        // depends on that.
        s.eval_metric = "ROC_AUC";
        // The schedule is judged part by part at the comma: "0.5:3" is a valid entry and only "x"
        // is reported.
        s.phase_schedule = "0.5:3,x";
    });
    const std::vector<std::string> warnings = unknown_choice_warnings(m);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], "grow_policy \"leafwsie\" names no known choice, so training takes its default (depth-wise "
                           "trees); accepted: \"depthwise\", \"adaptive\", \"leafwise\", \"trunk1_balanced\", "
                           "\"oblivious\"");
    EXPECT_TRUE(warnings[1].starts_with("phase_schedule part \"x\" is no \"fraction:depth\" entry"));
}

}  // namespace
}  // namespace ornavex
