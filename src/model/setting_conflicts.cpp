#include "model/setting_conflicts.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>

#include "helpers/format.h"
#include "helpers/target_transforms.h"
#include "model/internals/leaf_refit.h"
#include "model/multiclass/pair_sequence_round.h"
#include "model/setting_choices.h"
#include "model/training/phase_schedule.h"
#include "model/training/sampling.h"
#include "tree/monotone_bounds.h"

namespace ornavex {

namespace {

struct Conflicts {
    std::vector<std::string> lines;
    void add(std::string_view setting, std::string_view other, std::string_view why) {
        lines.push_back(format_text("{} is switched off by {}: {}", setting, other, why));
    }
    // Whether a line already names `setting` as switched off.
    bool names(std::string_view setting) const {
        const std::string start = format_text("{} is switched off by ", setting);
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
    }
};

constexpr std::string_view kSoftLeavesTasks = "the soft leaf refit fits \"regression\" and \"binary\" leaves only";
constexpr std::string_view kSoftLeavesMonotone =
    "soft routing drops its smallest shares, which may undo a monotone direction";

constexpr std::string_view kTrackMean =
    "a fold-ordered tree takes the mean of its tracks' leaf values in place of the values this setting gives";

// What switches off the fold tracks of single-output rounds; true when they stay on.
bool single_output_tracks_stay(const OrnavexModel& m, Conflicts& out) {
    bool stay = true;
    if (m.ordered_boost && m.subsample_rate < 1.0) {
        out.add("fold_ordered", "ordered_boost",
                "with subsample_rate below 1 the round's gradients come from the out-of-bag blend, not the tracks");
        stay = false;
    }
    if (m.dart_rate > 0.0) {
        out.add("fold_ordered", "dart_rate",
                "trees DART drops and rescales would leave the tracks holding other trees than the model");
        stay = false;
    }
    if (m.ncl_lambda > 0.0) {
        out.add("fold_ordered", "ncl_lambda",
                "negative correlation takes a round's trees from gradients at the training margins, not the tracks");
        stay = false;
    }
    return stay;
}

// What switches off the fold tracks of multiclass rounds; true when they stay on.
bool multiclass_tracks_stay(const OrnavexModel& m, Conflicts& out) {
    if (m.multi_output_tree) {
        out.add("fold_ordered", "multi_output_tree", "vector-leaf rounds keep no fold tracks");
        return false;
    }
    if (pair_sequence_settings(m)) {
        out.add("fold_ordered", "multiclass_pair_sequence",
                "pair-sequence rounds move the training margins alone, so the tracks would stay at their start");
        return false;
    }
    return true;
}

// Whether the caller's columns (those a fit reads, with their directions) hold a categorical one.
bool any_categorical_column(const OrnavexModel& m) {
    const std::vector<bool> read = cat_features_read(m.cat_features, m.monotone_constraints);
    return std::find(read.begin(), read.end(), true) != read.end();
}

// Whether a transformed search's trees take their node values and hessian sums from the round's
// own hessians after growth (predict_pruned reads those sums).
bool criterion_transform_on(const OrnavexModel& m) {
    return split_criterion_of(m) != SplitCriterion::Newton && !split_criterion_switch_off(m);
}

// Whether "split" confines the residual focus to the split search where "full" would also focus
// the leaf values, and nothing else of the fit reads the difference: the round's gradients
// (row sampling, expert leaves, lookups) or the node hessian sums the grower stores or a
// transformed search's trees take afterwards. Soft routing weighs a split's children by their row
// counts, which the focus leaves alone.
bool focus_mode_decides_leaves_only(const OrnavexModel& m) {
    if (!binary_or_regression(task_of(m)) || !(m.residual_focus_alpha > 0.0) ||
        residual_focus_mode_of(m) != ResidualFocusMode::SplitOnly) {
        return false;
    }
    const bool gradients_read = (m.goss_top_rate > 0.0 && m.goss_other_rate > 0.0) || m.bagging_temperature > 0.0 ||
                                m.expert_leaf_admission || m.adaptive_leaf_experts || m.cat_lookup_smooth > 0.0 ||
                                m.cyclic_partner_features || m.adaptive_cyclic_order;
    const bool hessian_sums_read = m.n_refine != 0 || m.n_leaf_splits != 0 || m.newton_decrement_cap > 0.0 ||
                                   m.hierarchical_shrinkage > 0.0 || m.leaf_eb || criterion_transform_on(m);
    return !gradients_read && !hessian_sums_read;
}

// The leaf values the track mean overwrites.
void leaf_values_under_tracks(const OrnavexModel& m, Conflicts& out) {
    // Expert admission judges each leaf from the values these settings give, and its terms stay.
    if (m.expert_leaf_admission && !expert_admission_switch_off(m)) return;
    if (m.stein_leaves && !m.honest) out.add("stein_leaves", "fold_ordered", kTrackMean);
    if (focus_mode_decides_leaves_only(m)) out.add("residual_focus_mode", "fold_ordered", kTrackMean);
    if (task_of(m) != Task::Regression) return;
    const RobustLeafSettings r = robust_leaf_settings(m);
    if (r.median) out.add("leaf_median", "fold_ordered", kTrackMean);
    if (!(r.trim_pct <= 0.0)) out.add("leaf_trim_pct", "fold_ordered", kTrackMean);
    if (!(r.mad_clip <= 0.0)) out.add("leaf_mad_clip", "fold_ordered", kTrackMean);
    if (!(r.median_blend <= 0.0)) out.add("leaf_median_blend", "fold_ordered", kTrackMean);
    if (r.kappa != 0.0) out.add("leaf_adaptive_blend_kappa", "fold_ordered", kTrackMean);
}

// Settings a task leaves unread: those of "regression" and "binary" fits only, and those class trees
// and vector leaves grow without.
void off_for_the_task(const OrnavexModel& m, Conflicts& out) {
    const Task task = task_of(m);
    if (task != Task::Poisson && task != Task::Rank && task != Task::Multiclass) return;
    const std::string by = format_text("task \"{}\"", m.task);
    if (m.corrective_block_refit) {
        out.add("corrective_block_refit", by, "the block weights are fitted for \"regression\" and \"binary\" only");
    }
    if (m.soft_leaf_bandwidth != 0.0) out.add("soft_leaf_bandwidth", by, kSoftLeavesTasks);
    if (task != Task::Multiclass) return;
    if (m.leaf_correction > 0) out.add("leaf_correction", by, "class trees and vector leaves take no leaf correction");
    constexpr std::string_view kClassTrees = "class trees and vector leaves are grown without it";
    if (!m.feature_gain_prior.empty()) out.add("feature_gain_prior", by, kClassTrees);
    if (m.thermal > 0.0) out.add("thermal", by, kClassTrees);
    if (m.leaf_var_shrink > 0.0) out.add("leaf_var_shrink", by, kClassTrees);
    if (m.adaptive_root_anchor && m.ncl_lambda > 0.0) out.add("adaptive_root_anchor", by, kClassTrees);
}

// Steps whose new values know no monotone bounds, skipped by a constrained fit; each is named
// only where the task reads it.
void off_under_monotone_constraints(const OrnavexModel& m, Conflicts& out) {
    if (!any_monotone_sign(m.monotone_constraints)) return;
    const Task task = task_of(m);
    const bool single_pass_task = binary_or_regression(task);
    const auto off = [&](bool set, std::string_view setting, std::string_view why) {
        if (set) out.add(setting, "monotone_constraints", why);
    };
    off(m.n_refine > 0, "n_refine", "refitted leaf values know no monotone bounds");
    off(m.n_leaf_splits > 0, "n_leaf_splits", "the values of new leaves know no monotone bounds");
    off(m.refine_every > 0, "refine_every", "refitted leaf values know no monotone bounds");
    off(single_pass_task && m.soft_leaf_bandwidth != 0.0, "soft_leaf_bandwidth", kSoftLeavesMonotone);
    // The passes are the only reader of the slopes, unless the lookahead scores children by
    // leaf models or expert admission is switched off by it.
    const std::optional<SwitchOff> experts_off =
        m.expert_leaf_admission ? expert_admission_switch_off(m) : std::nullopt;
    const bool linear_read_elsewhere = m.lookahead_alpha > 0.0 || (experts_off && experts_off->by == "leaf_linear");
    off(m.leaf_linear && (m.n_refine > 0 || m.n_leaf_splits > 0) && !linear_read_elsewhere, "leaf_linear",
        "only the n_refine and n_leaf_splits passes fit its slopes, and the constraint switches them off");
    // The passes are its only reader; alone it may switch off expert admission instead.
    off(m.leaf_quadratic && m.leaf_linear && (m.n_refine > 0 || m.n_leaf_splits > 0) && task != Task::Multiclass,
        "leaf_quadratic", "only the n_refine and n_leaf_splits passes fit its pair terms, and the constraint switches "
                          "them off");
    off(single_pass_task && m.corrective_block_refit, "corrective_block_refit",
        "a negative block weight would turn its trees' monotone directions round");
    off(single_pass_task && m.vertical_init, "vertical_init", "the vertical prior knows no monotone directions");
    off(m.adaptive_leaf_experts && !(m.cat_lookup_smooth > 0.0), "adaptive_leaf_experts",
        "the bounds would drop its slope models, and without cat_lookup_smooth it fits no lookup tables");
}

// Settings that one path of the rounds reads, set where another path runs.
void off_for_the_path(const OrnavexModel& m, Conflicts& out) {
    if (m.self_score_splits) {
        if (const std::optional<SwitchOff> off = self_score_switch_off(m)) out.add("self_score_splits", off->by, off->why);
    }
    if (m.expert_leaf_admission) {
        if (const std::optional<SwitchOff> off = expert_admission_switch_off(m)) {
            out.add("expert_leaf_admission", off->by, off->why);
        }
    }
    if (task_of(m) == Task::Multiclass && m.multiclass_pair_sequence) {
        if (const std::optional<SwitchOff> off = pair_sequence_switch_off(m)) {
            out.add("multiclass_pair_sequence", off->by, off->why);
        }
    }
}

// What keeps hetero_trees from varying the trees of a round: single-output rounds that weight
// their rows or decorrelate their trees grow them one after another, each in the policy's shape,
// and ordered vector rounds grow every tree as a lone one.
std::optional<SwitchOff> hetero_switch_off(const OrnavexModel& m) {
    if (task_of(m) == Task::Multiclass) {
        if (m.multi_output_tree && m.ordered_boost && !m.prob_avg && !m.honest) {
            return SwitchOff{"ordered_boost", "ordered vector rounds grow every tree in the shape of a lone tree"};
        }
        return std::nullopt;
    }
    constexpr std::string_view kOneByOne = "the round grows its trees one after another, each in the shape grow_policy "
                                           "gives";
    if (m.bagging_temperature > 0.0) return SwitchOff{"bagging_temperature", kOneByOne};
    if (m.ncl_lambda > 0.0) return SwitchOff{"ncl_lambda", kOneByOne};
    return std::nullopt;
}

// Whether hetero_trees would vary a round's trees but for hetero_switch_off: rounds of three or
// more trees (single-output rounds, or vector leaves).
bool hetero_rounds_requested(const OrnavexModel& m) {
    if (!m.hetero_trees || (task_of(m) == Task::Multiclass && !m.multi_output_tree)) return false;
    return m.cyclic_features || m.n_trees_per_round >= 3;
}

// Whether some trees of a round may take another shape than grow_policy gives it.
bool mixed_tree_shapes(const OrnavexModel& m) { return hetero_rounds_requested(m) && !hetero_switch_off(m); }

// Whether the single-output rounds vary their trees by a fixed pattern of depth-wise and oblivious
// trees, whatever grow_policy says (vector-leaf rounds swap the policy's shape instead).
bool hetero_pattern_replaces_policy(const OrnavexModel& m) {
    return task_of(m) != Task::Multiclass && mixed_tree_shapes(m);
}

// Whether every round grows its trees in the hetero pattern: cyclic rounds count their trees by
// the columns, so only rounds of n_trees_per_round trees are sure to.
bool hetero_pattern_every_round(const OrnavexModel& m) {
    return hetero_pattern_replaces_policy(m) && !m.cyclic_features;
}

// Whether every tree takes the shape grow_policy gives it: no main-effect trees, which are
// "depthwise" ones, and no mixed rounds.
bool every_tree_by_policy(const OrnavexModel& m) { return m.main_effect_interval == 0 && !mixed_tree_shapes(m); }

// Whether a phase of the schedule may grow trees deeper than a root: its entries set depths of
// their own, in single-output rounds only.
bool phase_schedule_splits(const OrnavexModel& m) {
    if (task_of(m) == Task::Multiclass) return false;
    const std::vector<PhaseEntry> entries = parse_phase_schedule(m.phase_schedule, m.max_depth);
    return std::any_of(entries.begin(), entries.end(),
                       [](const PhaseEntry& e) { return e.fraction > 0.0 && e.depth > 0; });
}

// Whether max_depth 0 holds every tree the growth policy shapes at its root.
bool policy_trees_at_root(const OrnavexModel& m) { return m.max_depth == 0 && !phase_schedule_splits(m); }

// Whether every entry of a gain prior is finite: offered one feature, a tree then splits as
// without the prior.
bool finite_gain_prior(const OrnavexModel& m) {
    const std::vector<double>& prior = m.feature_gain_prior;
    return std::all_of(prior.begin(), prior.end(), [](double w) { return std::isfinite(w); });
}

// Whether every tree of the fit is oblivious but the main-effect trees, whose single feature
// leaves nothing to sample or pair.
bool oblivious_trees_only(const OrnavexModel& m) {
    return growth_policy_of(m) == GrowthPolicy::Oblivious && !mixed_tree_shapes(m);
}

// Whether the after-round passes run, which refit leaves and split them once more.
bool after_round_leaf_passes(const OrnavexModel& m) {
    return (m.n_refine != 0 || m.n_leaf_splits != 0) && !any_monotone_sign(m.monotone_constraints);
}

// The leaf-split passes search their splits with the split settings whatever grew the trees.
bool leaf_split_passes(const OrnavexModel& m) {
    return m.n_leaf_splits != 0 && !any_monotone_sign(m.monotone_constraints);
}

// Whether every cyclic round of a fit on `n_columns` columns grows two trees or more, whatever
// negative correlation would make of the count.
bool cyclic_rounds_of_several_trees(const OrnavexModel& m, std::size_t n_columns) {
    return m.cyclic_features && !(m.ncl_lambda > 0.0) && trees_per_round(m, n_columns) >= 2;
}

// What keeps GOSS from drawing a round's rows: goss_switch_off, or cyclic rounds of several trees.
std::optional<SwitchOff> goss_switch_off_for(const OrnavexModel& m, std::size_t n_columns) {
    if (std::optional<SwitchOff> off = goss_switch_off(m)) return off;
    if (!cyclic_rounds_of_several_trees(m, n_columns)) return std::nullopt;
    return SwitchOff{"cyclic_features", "GOSS draws the rows of rounds of one tree only, and a cyclic round grows "
                                        "one tree per feature"};
}

// The most trees negative correlation grows in any round of a fit on `n_columns` columns, where
// the data cannot change it: the square root of half the features' effective count, which is at
// most their number (on one feature it keeps the planned count). Only the caller's columns, plus
// the running-score column, bound the training matrix: derived columns and virtual features
// follow the data.
std::optional<std::size_t> ncl_round_tree_limit(const OrnavexModel& m, std::size_t n_columns) {
    if (!(m.ncl_lambda > 0.0) || m.auto_interactions || m.auto_cat_interactions || m.ordered_ctr ||
        m.cat_fold_evidence || m.jit_ltso_enabled || n_columns < 2) {
        return std::nullopt;
    }
    const std::size_t widest = n_columns + (m.self_score_splits ? 1 : 0);
    std::size_t limit = 1;
    while (2 * (limit + 1) * (limit + 1) <= widest) ++limit;
    return limit;
}

// Whether negative correlation grows one tree in every round: on fewer than 8 features whatever
// their gains.
bool ncl_rounds_of_one_tree(const OrnavexModel& m, std::size_t n_columns) {
    const std::optional<std::size_t> limit = ncl_round_tree_limit(m, n_columns);
    return limit && *limit == 1;
}

// Whether GOSS draws the rows of every round: rounds of one tree each, whatever the data.
bool goss_draws_every_round(const OrnavexModel& m, std::size_t n_columns) {
    if (task_of(m) == Task::Multiclass || !(m.goss_top_rate > 0.0 && m.goss_other_rate > 0.0)) return false;
    if (goss_switch_off_for(m, n_columns)) return false;
    if (ncl_rounds_of_one_tree(m, n_columns)) return true;
    // A cyclic round grows a tree per column of the binned matrix, which derived columns and the
    // running-score column widen: only a cap of one tree holds whatever the columns.
    if (m.cyclic_features) {
        return m.cyclic_max_features_per_round == 1 && !(m.adaptive_cyclic_order && m.cyclic_feature_reuse);
    }
    return trees_per_round(m, n_columns) <= 1;
}

// The row sample that a GOSS sample replaces. With ordered_boost a subsample_rate below 1 also
// switches on the out-of-bag blend, so there it still acts.
void off_under_goss(const OrnavexModel& m, std::size_t n_columns, Conflicts& out) {
    if (!goss_draws_every_round(m, n_columns)) return;
    constexpr std::string_view kGossRows = "the GOSS sample takes the place of the row sample";
    if (!(m.subsample_rate >= 1.0) && !m.ordered_boost) out.add("subsample_rate", "goss_top_rate", kGossRows);
    if (m.use_bootstrap) out.add("use_bootstrap", "goss_top_rate", kGossRows);
}

// Whether the rounds of a fit on `n_columns` columns grow three trees or more (true), fewer
// (false), or either as derived columns widen the binned matrix (none): a cyclic round grows a
// tree per column, up to its cap.
std::optional<bool> rounds_of_three_trees(const OrnavexModel& m, std::size_t n_columns) {
    if (task_of(m) == Task::Multiclass) return m.n_trees_per_round >= 3;
    if (trees_per_round(m, n_columns) >= 3) return true;
    const std::size_t cap = m.cyclic_max_features_per_round;
    if (!m.cyclic_features || (cap != 0 && trees_per_round(m, cap) < 3)) return false;
    return std::nullopt;
}

// hetero_trees where its rounds grow no mixed trees, and what its fixed pattern leaves unread.
void off_for_hetero_rounds(const OrnavexModel& m, std::size_t n_columns, Conflicts& out) {
    if (!hetero_rounds_requested(m) || rounds_of_three_trees(m, n_columns) != true) return;
    if (const std::optional<SwitchOff> off = hetero_switch_off(m)) {
        out.add("hetero_trees", off->by, off->why);
        return;
    }
    if (!hetero_pattern_replaces_policy(m)) return;
    const GrowthPolicy p = growth_policy_of(m);
    if (p == GrowthPolicy::Depthwise || p == GrowthPolicy::Other) return;
    constexpr std::string_view kPattern =
        "rounds of three or more trees grow depth-wise, oblivious and depth-wise extra trees in turn";
    out.add("grow_policy", "hetero_trees", kPattern);
    if (m.max_leaves != 0 && (p == GrowthPolicy::Leafwise || p == GrowthPolicy::Trunk1Balanced)) {
        out.add("max_leaves", "hetero_trees", kPattern);
    }
}

// Row sampling and split-search settings that a round's tree count or a grower leaves unread.
void off_for_the_rounds(const OrnavexModel& m, std::size_t n_columns, Conflicts& out) {
    const Task task = task_of(m);
    if (task == Task::Multiclass) return;
    if (m.goss_top_rate > 0.0 && m.goss_other_rate > 0.0) {
        if (const std::optional<SwitchOff> off = goss_switch_off_for(m, n_columns)) {
            out.add("goss_top_rate", off->by, off->why);
            out.add("goss_other_rate", off->by, off->why);
        }
    }
    off_under_goss(m, n_columns, out);
    const SplitCriterion criterion = split_criterion_of(m);
    if (criterion != SplitCriterion::Newton && criterion != SplitCriterion::Other) {
        if (const std::optional<SwitchOff> off = split_criterion_switch_off(m)) {
            out.add("split_criterion", off->by, off->why);
        }
    }
    if (!m.honest) return;
    if (m.honest_arbitration) {
        if (const std::optional<SwitchOff> off = honest_arbitration_switch_off(m)) {
            out.add("honest_arbitration", off->by, off->why);
        }
    }
    if (m.complement_debias_mode != 0) {
        if (const std::optional<SwitchOff> off = complement_debias_switch_off(m)) {
            out.add("complement_debias_mode", off->by, off->why);
        }
    }
}

// Whether every tree is offered every feature, so that an anchored root feature is in its mask
// already.
bool full_feature_masks(const OrnavexModel& m) {
    return m.colsample_bytree >= 1.0 && m.feature_view_groups.empty() && !m.adaptive_feature_mask;
}

// What keeps every negative-correlation round from forcing its trees' roots (adaptive_root_anchor),
// though the anchor would still join a sampled feature mask; cyclic rounds take no anchor.
std::optional<SwitchOff> root_anchor_switch_off(const OrnavexModel& m) {
    if (!(m.ncl_lambda > 0.0) || m.cyclic_features || task_of(m) == Task::Multiclass) return std::nullopt;
    const GrowthPolicy p = growth_policy_of(m);
    const bool other_grower =
        p == GrowthPolicy::Leafwise || p == GrowthPolicy::Trunk1Balanced || p == GrowthPolicy::Oblivious;
    if (!other_grower || mixed_tree_shapes(m) || !full_feature_masks(m)) return std::nullopt;
    return SwitchOff{"grow_policy", "only depth-wise trees take a forced root"};
}

// Settings every grower of the fit leaves unread.
void off_for_the_growers(const OrnavexModel& m, Conflicts& out) {
    if (m.colsample_bylevel < 1.0) {
        if (const std::optional<SwitchOff> off = level_sampling_switch_off(m)) {
            out.add("colsample_bylevel", off->by, off->why);
        }
    }
    if (m.jit_catpair_enabled) {
        if (const std::optional<SwitchOff> off = cat_pair_switch_off(m)) out.add("jit_catpair_enabled", off->by, off->why);
    }
    if (m.stein_leaves) {
        if (const std::optional<SwitchOff> off = stein_leaves_switch_off(m)) out.add("stein_leaves", off->by, off->why);
    }
    if (m.extra_trees) {
        if (const std::optional<SwitchOff> off = extra_trees_switch_off(m)) out.add("extra_trees", off->by, off->why);
    }
    // The leaf-split passes order categories with it whatever the trees.
    if (m.cat_smooth != 0.0 && oblivious_trees_only(m) && every_tree_by_policy(m) && !leaf_split_passes(m)) {
        out.add("cat_smooth", "grow_policy", "\"oblivious\" trees order categories without it");
    }
    if (m.adaptive_root_anchor) {
        if (const std::optional<SwitchOff> off = root_anchor_switch_off(m)) {
            out.add("adaptive_root_anchor", off->by, off->why);
        }
    }
    if (!vector_leaf_rounds(m)) return;
    constexpr std::string_view kVectorTrees = "vector-leaf trees are grown without it";
    if (m.lookahead_alpha > 0.0) out.add("lookahead_alpha", "multi_output_tree", kVectorTrees);
    if (m.sparse_oblique_splits) out.add("sparse_oblique_splits", "multi_output_tree", kVectorTrees);
    if (m.interval_splits) out.add("interval_splits", "multi_output_tree", kVectorTrees);
    if (m.split_contrast_penalty > 0.0 && !leaf_split_passes(m)) {
        out.add("split_contrast_penalty", "multi_output_tree", kVectorTrees);
    }
    const GrowthPolicy policy = growth_policy_of(m);
    if (policy == GrowthPolicy::Leafwise || policy == GrowthPolicy::Trunk1Balanced) {
        constexpr std::string_view kDepthwise =
            "vector-leaf trees grow depth-wise unless grow_policy is \"oblivious\" or \"adaptive\"";
        out.add("grow_policy", "multi_output_tree", kDepthwise);
        if (m.max_leaves != 0) out.add("max_leaves", "multi_output_tree", kDepthwise);
    }
    // The after-round passes take it into the leaves they refit.
    if (m.l1_reg != 0.0 && !after_round_leaf_passes(m)) {
        out.add("l1_reg", "multi_output_tree", "vector leaves are fitted without it");
    }
}

// The leaf limit of best-first trees that max_depth 0 keeps at their root, unless mixed rounds
// or vector leaves have switched it off already.
void off_at_depth_zero(const OrnavexModel& m, Conflicts& out) {
    const GrowthPolicy p = growth_policy_of(m);
    const bool best_first = p == GrowthPolicy::Leafwise || p == GrowthPolicy::Trunk1Balanced;
    if (m.max_leaves == 0 || !best_first || !policy_trees_at_root(m) || out.names("max_leaves")) return;
    out.add("max_leaves", "max_depth",
            "a depth of 0 keeps every tree at its root, a single leaf whatever the leaf limit");
}

// Settings that a cyclic tree, offered one feature (and its partner, if any), leaves unread.
void off_for_cyclic_trees(const OrnavexModel& m, std::size_t n_columns, Conflicts& out) {
    if (!m.cyclic_features || task_of(m) == Task::Multiclass) return;
    // Negative correlation keeps at most sqrt(features / 2) trees of a round offered every feature,
    // so the adaptive queue never runs dry and no revisit tree is grown.
    if (m.cyclic_feature_reuse && m.adaptive_cyclic_order && m.ncl_lambda > 0.0 &&
        m.cyclic_max_features_per_round == 0 && n_columns >= 2) {
        out.add("cyclic_feature_reuse", "ncl_lambda",
                "negative correlation grows fewer trees a round than there are features, so none is revisited");
    }
    // A cap no smaller than the count negative correlation keeps leaves the rounds as they are.
    if (const std::optional<std::size_t> limit = ncl_round_tree_limit(m, n_columns);
        limit && m.cyclic_max_features_per_round >= *limit) {
        out.add("cyclic_max_features_per_round", "ncl_lambda",
                format_text("a round of negative correlation grows no more trees than the square root of half "
                            "the features' count, {} here, which the cap allows", *limit));
    }
    constexpr std::string_view kOneFeature = "each cyclic tree is offered one feature";
    if (!(m.colsample_bytree >= 1.0)) out.add("colsample_bytree", "cyclic_features", kOneFeature);
    // Revisit trees are counted by it; expert admission reads it as the round's tree count.
    const bool revisits_counted = m.adaptive_cyclic_order && m.cyclic_feature_reuse && m.cyclic_revisit_trees == 0;
    const std::optional<SwitchOff> experts_off =
        m.expert_leaf_admission ? expert_admission_switch_off(m) : std::nullopt;
    if (m.n_trees_per_round != 1 && !revisits_counted && !(experts_off && experts_off->by == "n_trees_per_round")) {
        out.add("n_trees_per_round", "cyclic_features", "a cyclic round grows one tree per feature");
    }
    // With a partner, or the running-score column beside it, a tree has two columns to choose from.
    const std::optional<SwitchOff> self_score_off = m.self_score_splits ? self_score_switch_off(m) : std::nullopt;
    if (m.cyclic_partner_features || (m.self_score_splits && !self_score_off)) return;
    constexpr std::string_view kAlone = "each cyclic tree is offered one feature, without cyclic_partner_features";
    if (m.colsample_bylevel < 1.0 && !level_sampling_switch_off(m)) {
        out.add("colsample_bylevel", "cyclic_features", kAlone);
    }
    // A weight that is not finite leaves the one feature without a split.
    if (!m.feature_gain_prior.empty() && finite_gain_prior(m)) out.add("feature_gain_prior", "cyclic_features", kAlone);
    if (m.lookahead_alpha > 0.0) out.add("lookahead_alpha", "cyclic_features", kAlone);
    // Set, it keeps the running-score column out of the trees.
    const bool keeps_score_out = self_score_off && self_score_off->by == "sparse_oblique_splits";
    if (m.sparse_oblique_splits && !keeps_score_out) out.add("sparse_oblique_splits", "cyclic_features", kAlone);
}

// The settings of the histogram search and its challengers that the extra-trees search leaves
// unread, where no other tree of the fit reads them either. The extra-trees search serves the
// "depthwise" family (the honest trees' fallback included) and the leaf-wise family, whose
// categorical-pair challenger still runs; an oblivious tree draws one threshold per level and
// reads the rest as before. Main-effect trees are plain depth-wise trees offered one feature, and
// the second tree of three in mixed rounds is an oblivious one. A setting that another setting
// already switched off, or that switches another off itself, is not named.
void off_under_extra_trees(const OrnavexModel& m, Conflicts& out) {
    if (!m.extra_trees || extra_trees_switch_off(m) || vector_leaf_rounds(m)) return;
    const GrowthPolicy p = growth_policy_of(m);
    const bool mixed = mixed_tree_shapes(m);
    if (p == GrowthPolicy::Oblivious && !mixed) return;
    const bool depthwise_family = p != GrowthPolicy::Leafwise && p != GrowthPolicy::Trunk1Balanced;
    // Cyclic single-output rounds grow no main-effect tree.
    const bool main_effect = m.main_effect_interval != 0 && (task_of(m) == Task::Multiclass || !m.cyclic_features);
    const bool oblivious_too = mixed || main_effect;
    const bool pairs_searched = !depthwise_family && m.jit_catpair_enabled && !cat_pair_switch_off(m);
    const bool leaf_splits_run = m.n_leaf_splits != 0 && !any_monotone_sign(m.monotone_constraints);
    // The probe trees of derived columns search with the split strengths of the binned matrix.
    const bool probes = m.auto_interactions || m.auto_cat_interactions || m.cat_fold_evidence;
    const std::optional<SwitchOff> self_score_off = m.self_score_splits ? self_score_switch_off(m) : std::nullopt;
    const auto off = [&](bool set, std::string_view setting, std::string_view why) {
        if (!set || out.names(setting) || (self_score_off && self_score_off->by == setting)) return;
        out.add(setting, "extra_trees", why);
    };
    constexpr std::string_view kNoNoise =
        "the extra-trees search draws its thresholds at random and adds no gain noise";
    constexpr std::string_view kPlainGain = "the extra-trees search scores its drawn thresholds without this term";
    constexpr std::string_view kNoFamily = "the extra-trees search tries no other split family";
    constexpr std::string_view kOwnOrder = "the extra-trees search orders categories by a fixed smoothing of its own";
    // Read by the one-feature main-effect trees; unread by oblivious ones.
    off(m.random_strength > 0.0 && !main_effect, "random_strength", kNoNoise);
    off(m.interval_splits && !main_effect, "interval_splits", kNoFamily);
    // The leaf-split passes and the pair challenger of leaf-wise trees order categories with it.
    off(m.cat_smooth != 0.0 && !main_effect && !leaf_splits_run && !pairs_searched, "cat_smooth", kOwnOrder);
    off(m.honest && m.complement_debias_mode != 0 && !main_effect, "complement_debias_mode",
        "extra trees are grown without the honest grower, which combines the gains of the two row sets");
    // Read by oblivious trees (and the leaf-split passes) as well.
    off(m.gain_penalty > 0.0 && !oblivious_too, "gain_penalty", kPlainGain);
    off(m.split_contrast_penalty > 0.0 && !oblivious_too && !probes && !leaf_splits_run, "split_contrast_penalty",
        kPlainGain);
    off(m.cat_audit_strength > 0.0 && !oblivious_too && !probes && !leaf_splits_run, "cat_audit_strength", kPlainGain);
    // Read by no tree offered one feature.
    off(m.sparse_oblique_splits, "sparse_oblique_splits", kNoFamily);
    // Settings of depth-wise trees only, as the leaf-wise grower reads none of them.
    if (!depthwise_family && !mixed) return;
    off(m.thermal > 0.0 && !main_effect, "thermal", kNoNoise);
    off(!m.feature_gain_prior.empty() && (!main_effect || finite_gain_prior(m)), "feature_gain_prior", kPlainGain);
    off(m.lookahead_alpha > 0.0, "lookahead_alpha", kNoFamily);
    off(m.jit_catpair_enabled && (depthwise_family || hetero_pattern_every_round(m)), "jit_catpair_enabled",
        kNoFamily);
}

// Whether every tree of a single-output fit searches its splits on the signs of the gradients
// ("sign") or, under "binary", on the centred labels ("auc"): depth-wise trees transform their
// own search, and the mixed trees of a round all search the round's transformed vectors.
bool every_search_on_signs_or_labels(const OrnavexModel& m) {
    if (task_of(m) == Task::Multiclass ||
        (growth_policy_of(m) != GrowthPolicy::Depthwise && !hetero_pattern_every_round(m))) {
        return false;
    }
    const SplitCriterion c = split_criterion_of(m);
    return c == SplitCriterion::Sign || (c == SplitCriterion::Auc && task_of(m) == Task::Binary);
}

// Whether expert leaves may be admitted, whatever the data.
bool expert_leaves_may_be_admitted(const OrnavexModel& m) {
    return m.expert_leaf_admission && !m.prob_avg && !m.ramp && !expert_admission_switch_off(m);
}

// Whether single-output rounds keep their fold tracks, a fold count too large for the rows aside.
bool single_output_fold_tracks(const OrnavexModel& m) {
    return task_of(m) != Task::Multiclass && m.fold_ordered >= 2 && !(m.ordered_boost && m.subsample_rate < 1.0) &&
           !(m.ncl_lambda > 0.0) && !(m.dart_rate > 0.0);
}

// Whether a "binary" fit keeps its leave-one-out track whatever the data: no honest trees, no
// expert leaves that may be enabled, no fold tracks that may be kept.
bool leave_one_out_track_kept(const OrnavexModel& m) {
    return task_of(m) == Task::Binary && !m.honest && !expert_leaves_may_be_admitted(m) &&
           !single_output_fold_tracks(m);
}

constexpr std::string_view kLabelSplits =
    "the split search reads the centred labels and the leaves the gradients at the served margins, so the round's "
    "gradients this shapes are read by nothing that reaches the model";

// Whether the round's own gradients reach no tree of an "auc" fit on "binary": every tree
// searches the centred labels and takes its leaf values from gradients at the served margins,
// so those gradients only move the leave-one-out track they are taken at. Unless a feature score
// (cyclic trees, the negative-correlation masks and anchors) reads them.
bool label_splits_read_no_round_gradients(const OrnavexModel& m) {
    if (split_criterion_of(m) != SplitCriterion::Auc || !every_search_on_signs_or_labels(m) ||
        !leave_one_out_track_kept(m)) {
        return false;
    }
    return !m.cyclic_features && !(m.ncl_lambda > 0.0 && (m.adaptive_feature_mask || m.adaptive_root_anchor));
}

// The shaping settings such a fit leaves unread, where no GOSS sample reads the gradients either.
void off_under_label_splits(const OrnavexModel& m, std::size_t n_columns, Conflicts& out) {
    if (!label_splits_read_no_round_gradients(m)) return;
    if (m.goss_top_rate > 0.0 && m.goss_other_rate > 0.0 && !goss_switch_off_for(m, n_columns)) return;
    if (m.grad_clip > 0.0) out.add("grad_clip", "split_criterion", kLabelSplits);
    if (m.grad_momentum > 0.0) out.add("grad_momentum", "split_criterion", kLabelSplits);
    if (m.ortho_alpha > 0.0) out.add("ortho_alpha", "split_criterion", kLabelSplits);
    if (m.residual_focus_alpha > 0.0) out.add("residual_focus_alpha", "split_criterion", kLabelSplits);
    if (m.bagging_temperature > 0.0) {
        if (const std::optional<SwitchOff> off = bagging_switch_off(m)) out.add("bagging_temperature", off->by, off->why);
    }
}

// Whether the fold tracks' values replace every value the round's gradients give a tree while
// every split search reads only the gradients' signs ("sign") or, under "binary", the centred
// labels ("auc"), and nothing else reads the gradients' size: a GOSS sample, lookup tables and
// leaf models, leaf_eb, expert leaves, adaptive cyclic scores and partners, the sign-agreement
// scale, virtual features.
bool fold_tracks_under_sign_search(const OrnavexModel& m) {
    if (!single_output_fold_tracks(m) || !every_search_on_signs_or_labels(m)) return false;
    const bool goss = m.goss_top_rate > 0.0 && m.goss_other_rate > 0.0 && !goss_switch_off(m);
    const bool cyclic_scores = m.cyclic_features && (m.adaptive_cyclic_order || m.cyclic_partner_features);
    const bool size_read = goss || m.cat_lookup_smooth > 0.0 || m.adaptive_leaf_experts || m.leaf_eb ||
                           expert_leaves_may_be_admitted(m) || cyclic_scores || m.sign_confidence_gamma > 0.0 ||
                           m.jit_ltso_enabled;
    return !size_read;
}

constexpr std::string_view kClipUnderTracks =
    "clipping keeps every gradient's sign, which is all the split search reads, and the fold tracks' values take "
    "the place of the leaf values the clipped gradients give";
constexpr std::string_view kOrthoUnderTracks =
    "the split search reads the centred labels, and the fold tracks' values take the place of the leaf values the "
    "orthogonalised gradients give";

// The gradient shaping such a fit leaves unread.
void off_under_fold_tracks_and_signs(const OrnavexModel& m, Conflicts& out) {
    if (m.grad_clip > 0.0) {
        if (const std::optional<SwitchOff> off = grad_clip_switch_off(m)) out.add("grad_clip", off->by, off->why);
    }
    if (m.ortho_alpha > 0.0) {
        if (const std::optional<SwitchOff> off = ortho_switch_off(m)) out.add("ortho_alpha", off->by, off->why);
    }
}

// Whether the depth-wise trees of a single-output fit are grown by the honest grower, which
// combines the gains of its two row sets: honest trees with a complement_debias_mode and no
// extra trees (main-effect trees are depth-wise too).
bool honest_grower_grows_depthwise_trees(const OrnavexModel& m) {
    return task_of(m) != Task::Multiclass && m.honest && m.complement_debias_mode != 0 && !m.extra_trees;
}

constexpr std::string_view kOwnSplitsOnly =
    "the honest grower re-scores each column's own best split on the estimation rows and runs none of the other "
    "split searches";
constexpr std::string_view kOwnSplitsOnlyMixed =
    "the honest grower re-scores each column's own best split on the estimation rows and runs none of the other "
    "split searches, and the oblivious and extra trees of the mixed rounds run none either";

// The checks and challengers of the plain depth-wise search that the honest grower leaves
// unread, where it grows every tree, or the depth-wise ones of rounds that all mix their trees.
// A setting another setting already switched off, or that switches self_score_splits off itself,
// is not named.
void off_under_the_honest_grower(const OrnavexModel& m, Conflicts& out) {
    if (!honest_grower_grows_depthwise_trees(m)) return;
    const bool every_tree = growth_policy_of(m) == GrowthPolicy::Depthwise && !mixed_tree_shapes(m);
    if (!every_tree && !hetero_pattern_every_round(m)) return;
    const auto off = [&](bool set, std::string_view setting, std::string_view why) {
        if (set && !out.names(setting)) out.add(setting, "complement_debias_mode", why);
    };
    const std::string_view own_splits = every_tree ? kOwnSplitsOnly : kOwnSplitsOnlyMixed;
    off(m.sparse_oblique_splits && !m.self_score_splits, "sparse_oblique_splits", own_splits);
    off(m.interval_splits && !m.self_score_splits, "interval_splits", own_splits);
    off(m.lookahead_alpha > 0.0, "lookahead_alpha", own_splits);
    off(m.jit_catpair_enabled, "jit_catpair_enabled", own_splits);
    // The oblivious trees of mixed rounds gate their levels, and their extra trees check their
    // splits on the estimation rows.
    if (!every_tree) return;
    off(m.honest_arbitration, "honest_arbitration",
        "the honest grower weighs every split's gain on the estimation rows itself");
    // The probe trees of derived columns gate their splits with it.
    const bool probes = m.auto_interactions || m.auto_cat_interactions || m.cat_fold_evidence;
    off(m.signal_gate > 0.0 && !probes, "signal_gate",
        "the honest grower checks its splits on the estimation rows, not on shuffled gradients");
    // The leaf_correction passes still shrink their leaves by it.
    off(m.leaf_var_shrink > 0.0 && m.leaf_correction == 0, "leaf_var_shrink",
        "the honest grower weighs no split's gain by its signal-to-noise factor");
    // The anchor would still join a sampled feature mask.
    off(m.adaptive_root_anchor && m.ncl_lambda > 0.0 && !m.cyclic_features && full_feature_masks(m),
        "adaptive_root_anchor",
        "the honest grower takes no forced root, and every tree is offered every feature");
}

// The caller's numeric columns of a fit on `n_columns` columns (a categorical one with a
// direction among them), and how many of them no direction constrains.
struct NumericColumns {
    std::size_t total = 0;
    std::size_t free = 0;
};

NumericColumns numeric_columns(const OrnavexModel& m, std::size_t n_columns) {
    const std::vector<bool> read = cat_features_read(m.cat_features, m.monotone_constraints);
    NumericColumns out;
    for (std::size_t c = 0; c < n_columns; ++c) {
        if (c < read.size() && read[c]) continue;
        ++out.total;
        if (!constrains_feature(m.monotone_constraints, c)) ++out.free;
    }
    return out;
}

// The split families that only a numeric column without a direction takes part in: an interval
// bands one such column, an oblique split pairs two. Of the columns a fit appends, the fold
// evidence of categorical columns is numeric and takes no direction, and a virtual feature may
// join one free column; the product columns pair free columns only, and the running-score
// column is switched off by either setting. A setting another setting switched off already is
// not named again.
void off_without_free_numeric_columns(const OrnavexModel& m, std::size_t n_columns, Conflicts& out) {
    if (n_columns == 0 || !any_monotone_sign(m.monotone_constraints)) return;
    if ((m.cat_fold_evidence || m.ordered_ctr) && any_categorical_column(m)) return;
    const NumericColumns numeric = numeric_columns(m, n_columns);
    if (numeric.free == numeric.total) return;
    if (m.interval_splits && numeric.free == 0 && !out.names("interval_splits")) {
        out.add("interval_splits", "monotone_constraints",
                "an interval split bands the values of a numeric column without a direction, and every numeric "
                "column has one");
    }
    const bool virtual_partner = m.jit_ltso_enabled && binary_or_regression(task_of(m)) && numeric.free == 1;
    if (m.sparse_oblique_splits && numeric.free < 2 && !virtual_partner && !out.names("sparse_oblique_splits")) {
        out.add("sparse_oblique_splits", "monotone_constraints",
                format_text("an oblique split pairs two numeric columns without a direction, and {}",
                            numeric.free == 0 ? "every numeric column has one" : "only one numeric column has none"));
    }
}

// "cat_features is switched off by monotone_constraints" for the columns listed.
std::string ordinal_columns_warning(std::span<const std::size_t> columns) {
    std::string listed;
    for (const std::size_t c : columns) listed += format_text("{}{}", listed.empty() ? "" : ", ", c);
    Conflicts out;
    out.add("cat_features", "monotone_constraints",
            format_text("column{} {} {} a direction, so {} codes are read in their order, as a numeric column's "
                        "values",
                        columns.size() == 1 ? "" : "s", listed, columns.size() == 1 ? "has" : "have",
                        columns.size() == 1 ? "its" : "their"));
    return std::move(out.lines.front());
}

}  // namespace

std::vector<std::string> switched_off_warnings(const OrnavexModel& m, std::size_t n_columns) {
    // The fit reads its per-column lists cut to the columns, and a categorical column with a
    // direction as a numeric one.
    const std::vector<std::size_t> ordinal = ordinal_categorical_columns(m.cat_features, m.monotone_constraints);
    if ((n_columns != 0 && column_lists_longer_than(m, n_columns)) || !ordinal.empty()) {
        OrnavexModel read = settings_of(m);
        if (n_columns != 0) cut_column_lists(read, n_columns);
        const std::vector<std::size_t> read_ordinal =
            ordinal_categorical_columns(read.cat_features, read.monotone_constraints);
        read.cat_features = cat_features_read(std::move(read.cat_features), read.monotone_constraints);
        std::vector<std::string> lines;
        if (!read_ordinal.empty()) lines.push_back(ordinal_columns_warning(read_ordinal));
        for (std::string& line : switched_off_warnings(read, n_columns)) lines.push_back(std::move(line));
        return lines;
    }
    Conflicts out;
    const bool multiclass = task_of(m) == Task::Multiclass;
    if (m.fold_ordered != 0) {
        const bool stay = multiclass ? multiclass_tracks_stay(m, out) : single_output_tracks_stay(m, out);
        if (stay) leaf_values_under_tracks(m, out);
    }
    if (multiclass && m.multi_output_tree && m.ordered_boost && !m.prob_avg && !m.honest && m.ncl_lambda > 0.0) {
        out.add("ncl_lambda", "ordered_boost", "ordered vector rounds grow each bucket's trees without it");
    }
    off_for_the_task(m, out);
    if (binary_or_regression(task_of(m)) && m.corrective_block_refit && m.dart_rate > 0.0) {
        out.add("corrective_block_refit", "dart_rate", "DART rescales the trees the block weights would multiply");
    }
    off_under_monotone_constraints(m, out);
    off_for_the_path(m, out);
    off_for_hetero_rounds(m, n_columns, out);
    off_for_the_rounds(m, n_columns, out);
    off_for_the_growers(m, out);
    off_at_depth_zero(m, out);
    off_for_cyclic_trees(m, n_columns, out);
    off_under_extra_trees(m, out);
    off_under_the_honest_grower(m, out);
    if (m.adam_beta2 > 0.0) {
        if (const std::optional<SwitchOff> off = adam_switch_off(m)) out.add("adam_beta2", off->by, off->why);
    }
    off_under_label_splits(m, n_columns, out);
    off_under_fold_tracks_and_signs(m, out);
    off_without_free_numeric_columns(m, n_columns, out);
    return std::move(out.lines);
}

std::vector<std::string> start_margin_switched_off_warnings(const OrnavexModel& m) {
    Conflicts out;
    // Under a constraint it is switched off by that already.
    if (m.vertical_init && binary_or_regression(task_of(m)) && !any_monotone_sign(m.monotone_constraints)) {
        out.add("vertical_init", "init_score", "the start margins the caller gives take the place of the vertical "
                                               "prior's");
    }
    return std::move(out.lines);
}

std::vector<std::string> binned_fit_switched_off_warnings(const OrnavexModel& m) {
    Conflicts out;
    if (m.supervised_bins) {
        out.add("supervised_bins", "fit_binned", "the OrnavexDataset's bins are used as they were built, without the "
                                                 "labels");
    }
    return std::move(out.lines);
}

std::optional<SwitchOff> self_score_switch_off(const OrnavexModel& m) {
    const Task task = task_of(m);
    if (task == Task::Poisson || task == Task::Multiclass) {
        return SwitchOff{format_text("task \"{}\"", m.task),
                         "the running score is a column of \"regression\", \"binary\" and \"rank\" trees only"};
    }
    if (growth_policy_of(m) != GrowthPolicy::Depthwise && !hetero_pattern_replaces_policy(m)) {
        return SwitchOff{"grow_policy", "only \"depthwise\" trees split on the running score"};
    }
    constexpr std::string_view kReroutes = "splits on the running score are left out where other terms reroute or "
                                           "rescale the rows";
    const std::pair<bool, std::string_view> reroutes[] = {
        {!(m.dart_rate <= 0.0), "dart_rate"},
        {m.refine_every != 0, "refine_every"},
        {m.n_refine != 0, "n_refine"},
        {m.n_leaf_splits != 0, "n_leaf_splits"},
        {!(m.sign_confidence_gamma <= 0.0), "sign_confidence_gamma"},
        {m.leaf_linear, "leaf_linear"},
        {m.adaptive_leaf_experts, "adaptive_leaf_experts"},
        {!(m.cat_lookup_smooth <= 0.0), "cat_lookup_smooth"},
        {m.sparse_oblique_splits, "sparse_oblique_splits"},
        {m.interval_splits, "interval_splits"},
        {m.ordered_boost && m.subsample_rate < 1.0, "ordered_boost"},
    };
    for (const auto& [set, setting] : reroutes) {
        if (set) return SwitchOff{std::string(setting), kReroutes};
    }
    if (any_monotone_sign(m.monotone_constraints)) {
        return SwitchOff{"monotone_constraints", "the running score reads every feature, the constrained ones too"};
    }
    return std::nullopt;
}

namespace {

// Whether the phases of the schedule reach the last round, so that no round grows its trees to
// max_depth.
bool phases_take_every_round(const OrnavexModel& m) {
    const std::vector<PhaseEntry> entries = parse_phase_schedule(m.phase_schedule, m.max_depth);
    return std::any_of(entries.begin(), entries.end(), [](const PhaseEntry& e) { return e.fraction >= 1.0; });
}

}  // namespace

std::optional<SingleLeafTrees> single_leaf_trees(const OrnavexModel& m, std::size_t n_columns) {
    if (leaf_split_passes(m)) return std::nullopt;
    // Mixed rounds grow the first tree of every three in the policy's shape, at max_depth, and the
    // other two at depths of their own (at least 2 and max_depth + 1), whatever the leaf limit;
    // rounds of fewer trees grow every tree in the policy's shape.
    const std::optional<bool> three_trees = mixed_tree_shapes(m) ? rounds_of_three_trees(m, n_columns) : false;
    if (!three_trees) return std::nullopt;
    const bool mixed = *three_trees;
    const GrowthPolicy p = growth_policy_of(m);
    // A leaf limit of 1 holds the trees of every phase as well, and so does the limit of 2 to the
    // power max_depth that max_leaves 0 takes at depth 0.
    const bool one_leaf_limit = m.max_leaves == 1 || (m.max_leaves == 0 && m.max_depth == 0);
    const bool one_leaf = !mixed && one_leaf_limit &&
                          (p == GrowthPolicy::Leafwise || p == GrowthPolicy::Trunk1Balanced) && !vector_leaf_rounds(m);
    const bool phases_split = !one_leaf && phase_schedule_splits(m);
    if (!one_leaf && m.max_depth != 0) return std::nullopt;
    if (phases_split && phases_take_every_round(m)) return std::nullopt;
    std::vector<std::string> splitting;
    // A main-effect tree is grown only in a round where one feature's gain stands out, which on
    // data whose signal several columns share may be none; at max_depth 0 it is one split deep.
    if (m.main_effect_interval != 0) {
        splitting.push_back(format_text("the main-effect trees ({}grown only in rounds where one feature's gain "
                                        "stands out from the rest, which may be none)",
                                        m.max_depth == 0 ? "one split deep, " : ""));
    }
    if (mixed) splitting.push_back("the deeper two of every three trees of a hetero_trees round");
    if (phases_split) splitting.push_back("the trees of phase_schedule's phases");
    SingleLeafTrees out{m.max_depth == 0 ? "max_depth" : "max_leaves", ""};
    for (std::size_t i = 0; i < splitting.size(); ++i) {
        const bool last = i + 1 == splitting.size();
        out.splitting += format_text("{}{}", i == 0 ? "" : (last ? " and " : ", "), splitting[i]);
    }
    return out;
}

std::optional<SwitchOff> expert_admission_switch_off(const OrnavexModel& m) {
    if (!binary_or_regression(task_of(m))) {
        return SwitchOff{format_text("task \"{}\"", m.task), "expert leaves are admitted for \"regression\" and "
                                                             "\"binary\" trees only"};
    }
    // The bounds drop every leaf's slopes, which would leave an admitted leaf its expert's
    // intercept alone, a value fitted beside the slopes.
    if (any_monotone_sign(m.monotone_constraints)) {
        return SwitchOff{"monotone_constraints", "the bounds would drop the admitted experts' slopes"};
    }
    constexpr std::string_view kPlain = "expert leaves are admitted only where leaves hold plain values";
    const std::pair<bool, std::string_view> other_leaves[] = {
        {m.honest, "honest"},
        {m.leaf_linear, "leaf_linear"},
        {m.leaf_quadratic, "leaf_quadratic"},
        {m.leaf_correction != 0, "leaf_correction"},
        // Without categorical columns no leaf holds a lookup table.
        {!(m.cat_lookup_smooth <= 0.0) && any_categorical_column(m), "cat_lookup_smooth"},
        // Its leaves hold models of their own.
        {m.adaptive_leaf_experts, "adaptive_leaf_experts"},
    };
    for (const auto& [set, setting] : other_leaves) {
        if (set) return SwitchOff{std::string(setting), kPlain};
    }
    if (m.n_trees_per_round != 1) {
        return SwitchOff{"n_trees_per_round", "expert leaves are admitted in rounds of one tree only"};
    }
    constexpr std::string_view kReweighted = "expert leaves are judged on held-out rows, which a sample that reweights "
                                             "its rows draws none of";
    if (m.bagging_temperature > 0.0) return SwitchOff{"bagging_temperature", kReweighted};
    // Cyclic rounds of several trees draw no GOSS sample.
    if (m.goss_top_rate > 0.0 && m.goss_other_rate > 0.0 && !goss_switch_off(m) && !m.cyclic_features) {
        return SwitchOff{"goss_top_rate", kReweighted};
    }
    return std::nullopt;
}

std::optional<SwitchOff> pair_sequence_switch_off(const OrnavexModel& m) {
    if (m.multi_output_tree) return SwitchOff{"multi_output_tree", "vector-leaf rounds grow one tree for every class"};
    if (m.n_trees_per_round != 1) {
        return SwitchOff{"n_trees_per_round", "a pair round grows one tree, so rounds of several trees grow them per "
                                              "class"};
    }
    if (m.honest) return SwitchOff{"honest", "honest rounds grow their trees per class"};
    // A pair tree moves its second class against its own values, which would turn a monotone
    // direction round there.
    if (any_monotone_sign(m.monotone_constraints)) {
        return SwitchOff{"monotone_constraints", "a pair tree moves its second class against its own values"};
    }
    return std::nullopt;
}

bool vector_leaf_rounds(const OrnavexModel& m) { return task_of(m) == Task::Multiclass && m.multi_output_tree; }

std::optional<SwitchOff> goss_switch_off(const OrnavexModel& m) {
    if (m.honest) return SwitchOff{"honest", "honest trees draw their own structure and estimation rows"};
    if (m.n_trees_per_round >= 2 && !m.cyclic_features && !(m.ncl_lambda > 0.0)) {
        return SwitchOff{"n_trees_per_round", "GOSS draws the rows of rounds of one tree only"};
    }
    if (m.bagging_temperature > 0.0) {
        return SwitchOff{"bagging_temperature", "the bagging weights take the place of a GOSS sample"};
    }
    return std::nullopt;
}

std::optional<SwitchOff> split_criterion_switch_off(const OrnavexModel& m) {
    // The pattern of mixed rounds grows depth-wise trees whatever the policy.
    if (growth_policy_of(m) == GrowthPolicy::Depthwise || hetero_pattern_replaces_policy(m)) return std::nullopt;
    return SwitchOff{"grow_policy", "the split search reads transformed gradients under \"depthwise\" only"};
}

std::optional<SwitchOff> honest_arbitration_switch_off(const OrnavexModel& m) {
    const GrowthPolicy p = growth_policy_of(m);
    // "adaptive" trees and those of an unknown policy text are grown depth-wise.
    const bool other_grower =
        p == GrowthPolicy::Leafwise || p == GrowthPolicy::Trunk1Balanced || p == GrowthPolicy::Oblivious;
    if (!other_grower || !every_tree_by_policy(m)) return std::nullopt;
    return SwitchOff{"grow_policy", "only depth-wise trees check their splits on the estimation rows"};
}

std::optional<SwitchOff> complement_debias_switch_off(const OrnavexModel& m) {
    if (growth_policy_of(m) == GrowthPolicy::Depthwise || !every_tree_by_policy(m)) return std::nullopt;
    return SwitchOff{"grow_policy", "the honest grower, which combines the gains of the two row sets, grows "
                                    "\"depthwise\" trees only"};
}

std::optional<SwitchOff> level_sampling_switch_off(const OrnavexModel& m) {
    if (!oblivious_trees_only(m)) return std::nullopt;
    return SwitchOff{"grow_policy", "an \"oblivious\" level offers all of the tree's features"};
}

std::optional<SwitchOff> cat_pair_switch_off(const OrnavexModel& m) {
    // Oblivious vector-leaf trees do search pairs.
    if (!oblivious_trees_only(m) || vector_leaf_rounds(m)) return std::nullopt;
    return SwitchOff{"grow_policy", "\"oblivious\" trees search no categorical pairs, whatever the jit_catpair_* "
                                    "settings"};
}

std::optional<SwitchOff> stein_leaves_switch_off(const OrnavexModel& m) {
    if (vector_leaf_rounds(m)) return SwitchOff{"multi_output_tree", "vector leaves are fitted without it"};
    if (m.honest) {
        return SwitchOff{"honest", "honest leaves take their values from the estimation rows in place of the shrunk "
                                   "ones"};
    }
    return std::nullopt;
}

bool soft_leaf_refit_runs(const OrnavexModel& m) {
    return binary_or_regression(task_of(m)) && !any_monotone_sign(m.monotone_constraints);
}

std::optional<SwitchOff> extra_trees_switch_off(const OrnavexModel& m) {
    if (!vector_leaf_rounds(m) || m.prob_avg) return std::nullopt;
    return SwitchOff{"multi_output_tree", "vector-leaf trees search every threshold"};
}

std::optional<SwitchOff> adam_switch_off(const OrnavexModel& m) {
    if (!every_search_on_signs_or_labels(m)) return std::nullopt;
    if (split_criterion_of(m) == SplitCriterion::Sign) {
        return SwitchOff{"split_criterion", "the split search reads only the signs of the gradients, which the "
                                            "positive Adam factors leave as they are"};
    }
    return SwitchOff{"split_criterion", "the split search reads the centred labels in place of the gradients the "
                                        "Adam factors reweight"};
}

bool adam_scaling_on(const OrnavexModel& m) { return m.adam_beta2 > 0.0 && !adam_switch_off(m); }

std::optional<SwitchOff> bagging_switch_off(const OrnavexModel& m) {
    // Bagging itself switches off GOSS, mixed rounds and expert admission: with any of them set
    // it still acts by that.
    const bool goss = m.goss_top_rate > 0.0 && m.goss_other_rate > 0.0;
    if (goss || hetero_rounds_requested(m) || m.expert_leaf_admission || !label_splits_read_no_round_gradients(m)) {
        return std::nullopt;
    }
    return SwitchOff{"split_criterion", kLabelSplits};
}

bool bagging_weights_on(const OrnavexModel& m) { return m.bagging_temperature > 0.0 && !bagging_switch_off(m); }

std::optional<SwitchOff> grad_clip_switch_off(const OrnavexModel& m) {
    // A bound inside the sign transform's zero band would turn every gradient's sign into 0.
    if (!(m.grad_clip > kSignZeroBand) || !fold_tracks_under_sign_search(m)) return std::nullopt;
    return SwitchOff{"split_criterion", kClipUnderTracks};
}

std::optional<SwitchOff> ortho_switch_off(const OrnavexModel& m) {
    if (split_criterion_of(m) != SplitCriterion::Auc || !fold_tracks_under_sign_search(m)) return std::nullopt;
    return SwitchOff{"split_criterion", kOrthoUnderTracks};
}

}  // namespace ornavex
