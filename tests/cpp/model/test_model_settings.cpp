/*
 * Checks how new_model turns a ModelSettings into an OrnavexModel: which defaults arrive, and what
 * happens to values outside a setting's range. Most checks follow one path: set a field on a fresh
 * ModelSettings, build the model, then compare the stored field. Two tables of member pointers run
 * that path for integer and double settings, and separate tests cover the sign of zero and
 * integers outside the table. The last tests pin the order of the field and keyword name lists,
 * and the text of the constructor parameter list.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "model/model.h"

namespace ornavex {
namespace {

// NaN compares unequal to everything, itself included, so rows that use it as the expected value
// need the isnan branch in the float test.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ModelSettings, DefaultModelHoldsTheDocumentedDefaults) {
    OrnavexModel m = new_model(ModelSettings{});
    // The doubles here are compared exactly, not within a tolerance. That works because a default
    // is expected to arrive as the very same double as the literal, with no arithmetic on the way.
    EXPECT_EQ(m.learning_rate, 0.3);
    EXPECT_EQ(m.max_depth, 6u);
    EXPECT_EQ(m.task, "regression");
    EXPECT_EQ(m.grow_policy, "depthwise");
    EXPECT_EQ(m.eval_metric, "auto");
    EXPECT_EQ(m.phase_schedule, "");
    EXPECT_EQ(m.split_criterion, "newton");
    EXPECT_EQ(m.residual_focus_mode, "full");
    EXPECT_EQ(m.residual_focus_hessian_mode, "equal");
    EXPECT_EQ(m.seed, 0u);
    EXPECT_EQ(m.num_bins, 256u);
    EXPECT_EQ(m.adam_eps, 1e-8);
    EXPECT_EQ(m.cfe_smooth, 20.0);
    EXPECT_EQ(m.jit_catpair_gain_margin, 1.05);
    EXPECT_EQ(m.jit_catpair_k_buckets, 8);
    EXPECT_TRUE(m.cfe_demote_raw);
    EXPECT_TRUE(m.cat_features.empty());
    // Hidden settings and learned state.
    EXPECT_TRUE(m.cfe_aggmax);
    EXPECT_EQ(m.goss_mode, "newton");
    EXPECT_EQ(m.expert_epsilon, 1e-05);
    EXPECT_EQ(m.diversity_decay, 0.9);
    // A new model holds no binned data, trees or classes. The structural tests rely on such an
    // empty record being accepted.
    EXPECT_FALSE(m.binned.has_value());
    EXPECT_TRUE(m.trees.empty());
    EXPECT_EQ(m.n_classes, 0u);
    EXPECT_EQ(m.n_features, 0u);
    EXPECT_EQ(m.best_round, 0u);
    EXPECT_EQ(m.multiclass_trees_per_class, 1u);
    EXPECT_EQ(m.multiclass_tree_lr_scale, 1.0);
    EXPECT_EQ(m.vertical_prior.mean, 0.0);
    EXPECT_TRUE(m.vertical_prior.effects.empty());
}

// One row of the integer table. The two member pointers pick the setting to write and the model
// field to read, so one loop can serve many fields. They bind only to members declared uint64_t.
struct U64Case {
    const char* name;
    uint64_t ModelSettings::*given;
    uint64_t OrnavexModel::*stored;
    uint64_t value;
    uint64_t expected;
};

// Rows pair an input with the stored result, at one or both ends of a range. For
// main_effect_depth, 0 rises to 1 and 9 falls to 4. For fold_ordered, 0 is kept as a value of its
// own while 1 rises to 2 and 40 falls to 16, so a plain clamp to 2 through 16 would fail the first
// of those rows. The max_depth row expects 1000 to pass through unchanged.
TEST(ModelSettings, IntegerClamps) {
    const U64Case cases[] = {
        {"n_trees_per_round 0", &ModelSettings::n_trees_per_round, &OrnavexModel::n_trees_per_round, 0, 1},
        {"vertical_init_cycles 0", &ModelSettings::vertical_init_cycles, &OrnavexModel::vertical_init_cycles, 0, 1},
        {"main_effect_depth 0", &ModelSettings::main_effect_depth, &OrnavexModel::main_effect_depth, 0, 1},
        {"main_effect_depth 9", &ModelSettings::main_effect_depth, &OrnavexModel::main_effect_depth, 9, 4},
        {"corrective_blocks 0", &ModelSettings::corrective_blocks, &OrnavexModel::corrective_blocks, 0, 1},
        {"corrective_blocks 1000", &ModelSettings::corrective_blocks, &OrnavexModel::corrective_blocks, 1000, 256},
        {"fold_ordered 0", &ModelSettings::fold_ordered, &OrnavexModel::fold_ordered, 0, 0},
        {"fold_ordered 1", &ModelSettings::fold_ordered, &OrnavexModel::fold_ordered, 1, 2},
        {"fold_ordered 40", &ModelSettings::fold_ordered, &OrnavexModel::fold_ordered, 40, 16},
        {"cyclic_partner_bins 1", &ModelSettings::cyclic_partner_bins, &OrnavexModel::cyclic_partner_bins, 1, 2},
        {"cyclic_partner_bins 100", &ModelSettings::cyclic_partner_bins, &OrnavexModel::cyclic_partner_bins, 100, 32},
        {"jit_catpair_min_node_rows 3", &ModelSettings::jit_catpair_min_node_rows,
         &OrnavexModel::jit_catpair_min_node_rows, 3, 16},
        {"jit_catpair_top_k 0", &ModelSettings::jit_catpair_top_k, &OrnavexModel::jit_catpair_top_k, 0, 2},
        {"leaf_eb_min_trees 0", &ModelSettings::leaf_eb_min_trees, &OrnavexModel::leaf_eb_min_trees, 0, 5},
        {"cfe_demote_min_card 0", &ModelSettings::cfe_demote_min_card, &OrnavexModel::cfe_demote_min_card, 0, 2},
        {"cfe_max_pairs huge", &ModelSettings::cfe_max_pairs, &OrnavexModel::cfe_max_pairs, UINT64_MAX, 64},
        {"cat_offset_passes 9", &ModelSettings::cat_offset_passes, &OrnavexModel::cat_offset_passes, 9, 4},
        {"soft_leaf_passes 9", &ModelSettings::soft_leaf_passes, &OrnavexModel::soft_leaf_passes, 9, 6},
        {"max_depth unclamped", &ModelSettings::max_depth, &OrnavexModel::max_depth, 1000, 1000},
    };
    for (const auto& c : cases) {
        // Settings are rebuilt for each row, so one field at a time departs from its default and
        // an earlier row cannot affect a later one.
        ModelSettings s;
        s.*c.given = c.value;
        // The row name is streamed into the failure message, since the loop gives every row the
        // same source line.
        EXPECT_EQ(new_model(s).*c.stored, c.expected) << c.name;
    }
}

// These fields are set by name instead of through U64Case, whose pointers accept only uint64_t
// members.
TEST(ModelSettings, NarrowIntegerClamps) {
    ModelSettings s;
    s.complement_debias_mode = 7;
    s.jit_catpair_k_buckets = 200;
    OrnavexModel m = new_model(s);
    EXPECT_EQ(m.complement_debias_mode, 3);
    EXPECT_EQ(m.jit_catpair_k_buckets, 8);
    // The model m was built before this change, so the lower bound needs a second new_model call.
    // Together the two calls show 200 falling to 8 and 0 rising to 2.
    s.jit_catpair_k_buckets = 0;
    EXPECT_EQ(new_model(s).jit_catpair_k_buckets, 2);
}

// The double counterpart of U64Case, with the same roles for the two member pointers.
struct F64Case {
    const char* name;
    double ModelSettings::*given;
    double OrnavexModel::*stored;
    double value;
    double expected;  // NaN means NaN is expected
};

// NaN separates the kinds of limit. Settings with a floor replace it by the floor: thermal gives
// 0.0 and jit_catpair_gain_margin gives 1.0. The range on goss_top_rate keeps NaN, although it
// moves 2 to 0.99 and -1 to 0. residual_focus_max_scale has an upper limit of 8 and still turns
// NaN into 1.0, so having two bounds does not settle the outcome. The unclamped rows expect even a
// negative learning rate to be stored as given.
TEST(ModelSettings, FloatClampsTreatNaNAndNegativeZeroByKind) {
    const F64Case cases[] = {
        {"thermal -1", &ModelSettings::thermal, &OrnavexModel::thermal, -1.0, 0.0},
        {"thermal NaN", &ModelSettings::thermal, &OrnavexModel::thermal, kNaN, 0.0},
        {"cfe_smooth 0", &ModelSettings::cfe_smooth, &OrnavexModel::cfe_smooth, 0.0, 1e-6},
        {"adam_eps 0", &ModelSettings::adam_eps, &OrnavexModel::adam_eps, 0.0, 1e-12},
        {"jit_catpair_gain_margin 0.5", &ModelSettings::jit_catpair_gain_margin, &OrnavexModel::jit_catpair_gain_margin,
         0.5, 1.0},
        {"jit_catpair_gain_margin NaN", &ModelSettings::jit_catpair_gain_margin, &OrnavexModel::jit_catpair_gain_margin,
         kNaN, 1.0},
        {"goss_top_rate NaN", &ModelSettings::goss_top_rate, &OrnavexModel::goss_top_rate, kNaN, kNaN},
        {"goss_top_rate 2", &ModelSettings::goss_top_rate, &OrnavexModel::goss_top_rate, 2.0, 0.99},
        {"goss_top_rate -1", &ModelSettings::goss_top_rate, &OrnavexModel::goss_top_rate, -1.0, 0.0},
        {"soft_leaf_bandwidth -3", &ModelSettings::soft_leaf_bandwidth, &OrnavexModel::soft_leaf_bandwidth, -3.0, -1.0},
        {"jensen_train_temp 0", &ModelSettings::jensen_train_temp, &OrnavexModel::jensen_train_temp, 0.0, 0.5},
        {"rank_pair_temperature 0", &ModelSettings::rank_pair_temperature, &OrnavexModel::rank_pair_temperature, 0.0,
         0.05},
        {"residual_focus_max_scale NaN", &ModelSettings::residual_focus_max_scale,
         &OrnavexModel::residual_focus_max_scale, kNaN, 1.0},
        {"residual_focus_max_scale 0.5", &ModelSettings::residual_focus_max_scale,
         &OrnavexModel::residual_focus_max_scale, 0.5, 1.0},
        {"residual_focus_max_scale 9", &ModelSettings::residual_focus_max_scale,
         &OrnavexModel::residual_focus_max_scale, 9.0, 8.0},
        {"soft_predict_bandwidth 7", &ModelSettings::soft_predict_bandwidth, &OrnavexModel::soft_predict_bandwidth, 7.0,
         5.0},
        {"learning_rate unclamped", &ModelSettings::learning_rate, &OrnavexModel::learning_rate, -0.1, -0.1},
        {"subsample_rate NaN unclamped", &ModelSettings::subsample_rate, &OrnavexModel::subsample_rate, kNaN, kNaN},
    };
    for (const auto& c : cases) {
        ModelSettings s;
        s.*c.given = c.value;
        double stored = new_model(s).*c.stored;
        // EXPECT_EQ would fail on two NaNs, so a NaN expectation is tested by kind and other
        // values by exact equality.
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(stored)) << c.name;
        } else {
            EXPECT_EQ(stored, c.expected) << c.name;
        }
    }
}

// Since -0.0 == 0.0 holds, an equality check cannot tell the two zeros apart, and this test reads
// the sign bit instead. Rewriting one kind of clamp in terms of the other could change the stored
// sign without failing the table above.
TEST(ModelSettings, NegativeZeroByClampKind) {
    ModelSettings s;
    s.gain_penalty = -0.0;   // float floor: becomes +0.0
    s.grad_momentum = -0.0;  // float range: kept
    OrnavexModel m = new_model(s);
    EXPECT_FALSE(std::signbit(m.gain_penalty));
    EXPECT_TRUE(std::signbit(m.grad_momentum));
}

// The two lists are ordered independently: max_depth comes before learning_rate among the fields
// and after it among the keywords. Sampled positions, some deep in each list, catch an insertion
// or removal that shifts later names. EXPECT_STREQ compares the characters, not the pointers.
TEST(ModelSettings, FieldOrderAndKeywordOrder) {
    const auto& fields = model_field_names();
    EXPECT_STREQ(fields[0], "max_depth");
    EXPECT_STREQ(fields[1], "learning_rate");
    EXPECT_STREQ(fields[4], "class_base_scores");
    EXPECT_STREQ(fields[30], "thermal_n_exp");
    EXPECT_STREQ(fields[223], "tree_in_sample");
    EXPECT_STREQ(fields[229], "sumdiff_edges");
    const auto& keywords = setting_names_in_keyword_order();
    EXPECT_STREQ(keywords[0], "learning_rate");
    EXPECT_STREQ(keywords[1], "max_depth");
    EXPECT_STREQ(keywords[28], "stein_leaves");
    EXPECT_STREQ(keywords[146], "jit_ltso_enabled");
    // ASSERT_NE ends the test at the first null entry, where EXPECT_NE would report each one.
    for (const char* k : keywords) ASSERT_NE(k, nullptr);
}

TEST(ModelSettings, ConstructorSignatureSpellsDefaults) {
    std::string params = constructor_parameter_list();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // the result is 0 when the text begins this way and npos otherwise.
    EXPECT_EQ(params.rfind("learning_rate=0.3, max_depth=6, ", 0), 0u);
    for (const char* part : {"seed=None", "task='regression'", "phase_schedule=''", "cat_features=[]",
                             "adam_eps=1e-8", "cfe_smooth=20.0", "cfe_demote_raw=True", "honest=False",
                             "jit_catpair_gain_margin=1.05"})
        EXPECT_NE(params.find(part), std::string::npos) << part;
}

}  // namespace
}  // namespace ornavex
