"""A setting the caller set that another setting the caller set switches off draws one
UserWarning at fit naming both, and the fit is indeed the one without it for every reader."""
import warnings

import numpy as np
import pytest

from ornavex import OrnavexDataset, OrnavexModel
from support import every_reader, readers_that_differ

ROBUST = ["leaf_median", "leaf_trim_pct", "leaf_mad_clip", "leaf_median_blend", "leaf_adaptive_blend_kappa"]
ROBUST_VALUES = {"leaf_median": True, "leaf_trim_pct": 0.1, "leaf_mad_clip": 2.0, "leaf_median_blend": 0.5,
                 "leaf_adaptive_blend_kappa": 1.0}


def data(task):
    rng = np.random.default_rng(4)
    x = rng.normal(size=(240, 3))
    # Two columns of category codes, for the settings that read categorical features.
    codes = rng.integers(0, 4, size=(240, 2)).astype(float)
    signal = x[:, 0] + 0.5 * x[:, 1] + 0.4 * (codes[:, 0] == codes[:, 1])
    x = np.hstack([x, codes])
    if task == "regression":
        return x, signal + 0.3 * rng.normal(size=240)
    if task in ("binary", "rank"):
        return x, (signal + 0.3 * rng.normal(size=240) > 0.0).astype(float)
    return x, np.searchsorted([-0.5, 0.5], signal).astype(float)


def fit(task, settings, **fit_arguments):
    x, y = data(task)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model = OrnavexModel(**{"task": task, "seed": 3, "max_depth": 3, **settings})
        # Enough trees for the corrective block refit to apply.
        model.fit(x, y, 20, **fit_arguments)
    return every_reader(model, x), [str(w.message) for w in caught if w.category is UserWarning]


MONOTONE = {"monotone_constraints": [1, 0, 0]}
GOSS = {"goss_top_rate": 0.2, "goss_other_rate": 0.1}
# The pair search looks at nodes of 16 rows or more, so that it acts on these 240.
CATEGORIES = {"cat_features": [False, False, False, True, True], "jit_catpair_min_node_rows": 16}
NCL = {"ncl_lambda": 0.5, "n_trees_per_round": 3}
ONE_FEATURE = {"colsample_bylevel": 0.4, "feature_gain_prior": [0.2, 1.0, 3.0, 1.0, 1.0], "lookahead_alpha": 0.5,
               "sparse_oblique_splits": True}
FOCUS = {"residual_focus_alpha": 1.0}
HONEST_DEBIAS = {"honest": True, "complement_debias_mode": 2}

# (task, settings, the single the pair trains as, the switched-off (setting, by) pairs)
CASES = [
    ("regression", {"fold_ordered": 2, "ncl_lambda": 0.5}, {"ncl_lambda": 0.5}, [("fold_ordered", "ncl_lambda")]),
    ("regression", {"fold_ordered": 2, "dart_rate": 0.2}, {"dart_rate": 0.2}, [("fold_ordered", "dart_rate")]),
    ("regression", {"fold_ordered": 2, "ordered_boost": True, "subsample_rate": 0.8},
     {"ordered_boost": True, "subsample_rate": 0.8}, [("fold_ordered", "ordered_boost")]),
    ("regression", {"fold_ordered": 2, "stein_leaves": True}, {"fold_ordered": 2}, [("stein_leaves", "fold_ordered")]),
    # Without tracks Stein shrinkage keeps its values: only the tracks are switched off.
    ("regression", {"fold_ordered": 2, "stein_leaves": True, "dart_rate": 0.2}, {"stein_leaves": True, "dart_rate": 0.2},
     [("fold_ordered", "dart_rate")]),
    *[("regression", {"fold_ordered": 2, name: ROBUST_VALUES[name]}, {"fold_ordered": 2}, [(name, "fold_ordered")])
      for name in ROBUST],
    ("multiclass", {"fold_ordered": 2, "multiclass_pair_sequence": True}, {"multiclass_pair_sequence": True},
     [("fold_ordered", "multiclass_pair_sequence")]),
    ("multiclass", {"fold_ordered": 2, "multi_output_tree": True}, {"multi_output_tree": True},
     [("fold_ordered", "multi_output_tree")]),
    ("multiclass", {"multi_output_tree": True, "ordered_boost": True, "ncl_lambda": 0.5, "n_trees_per_round": 2},
     {"multi_output_tree": True, "ordered_boost": True, "n_trees_per_round": 2}, [("ncl_lambda", "ordered_boost")]),
    *[(task, {name: value}, {}, [(name, f'task "{task}"')]) for task, name, value in [
        ("poisson", "corrective_block_refit", True), ("rank", "corrective_block_refit", True),
        ("multiclass", "corrective_block_refit", True), ("poisson", "soft_leaf_bandwidth", 0.5),
        ("rank", "soft_leaf_bandwidth", 0.5), ("multiclass", "leaf_correction", 2),
        ("multiclass", "feature_gain_prior", [0.2, 1.0, 1.0]), ("multiclass", "thermal", 1.0),
        ("multiclass", "leaf_var_shrink", 1.0)]],
    ("regression", {"corrective_block_refit": True, "dart_rate": 0.2}, {"dart_rate": 0.2},
     [("corrective_block_refit", "dart_rate")]),
    *[(task, {**MONOTONE, name: value}, MONOTONE, [(name, "monotone_constraints")]) for task, name, value in [
        ("regression", "n_refine", 2), ("multiclass", "n_refine", 2), ("binary", "n_leaf_splits", 1),
        ("multiclass", "n_leaf_splits", 1), ("regression", "refine_every", 3), ("multiclass", "refine_every", 3),
        ("regression", "soft_leaf_bandwidth", 0.5), ("binary", "corrective_block_refit", True),
        ("regression", "corrective_block_refit", True), ("regression", "vertical_init", True),
        ("binary", "self_score_splits", True), ("multiclass", "multiclass_pair_sequence", True),
        ("regression", "adaptive_leaf_experts", True), ("multiclass", "adaptive_leaf_experts", True)]],
    *[("multiclass", {"multiclass_pair_sequence": True, **other}, other, [("multiclass_pair_sequence", by)])
      for other, by in [({"honest": True}, "honest"), ({"n_trees_per_round": 2}, "n_trees_per_round"),
                        ({"multi_output_tree": True}, "multi_output_tree")]],
    *[(task, {name: True}, {}, [(name, f'task "{task}"')]) for task, name in [
        ("poisson", "self_score_splits"), ("multiclass", "self_score_splits"), ("rank", "expert_leaf_admission"),
        ("multiclass", "expert_leaf_admission")]],
    *[("regression", {"expert_leaf_admission": True, **other}, other, [("expert_leaf_admission", next(iter(other)))])
      for other in [{"honest": True}, {"leaf_linear": True}, {"leaf_quadratic": True}, {"leaf_correction": 1},
                    {"cat_lookup_smooth": 1.0, **CATEGORIES}, {"n_trees_per_round": 2}]],
    *[(task, {"expert_leaf_admission": True, "expert_min_leaf": 8, "adaptive_leaf_experts": True},
       {"adaptive_leaf_experts": True}, [("expert_leaf_admission", "adaptive_leaf_experts")])
      for task in ["regression", "binary"]],
    # Honest leaf values take the place of the shrunk ones, with or without fold tracks.
    *[(task, {"stein_leaves": True, **other}, other, [("stein_leaves", "honest")]) for task, other in [
        ("binary", {"honest": True}), ("multiclass", {"honest": True, "fold_ordered": 2})]],
    *[(task, {"self_score_splits": True, **other}, other, [("self_score_splits", by)]) for task, other, by in [
        ("regression", {"grow_policy": "oblivious"}, "grow_policy"), ("rank", {"dart_rate": 0.2}, "dart_rate"),
        ("binary", {"sign_confidence_gamma": 1.0}, "sign_confidence_gamma"),
        ("regression", {"leaf_linear": True}, "leaf_linear"),
        ("regression", {"sparse_oblique_splits": True}, "sparse_oblique_splits"),
        ("regression", {"ordered_boost": True, "subsample_rate": 0.8}, "ordered_boost")]],
    # Without the pair sequence the fold tracks stay.
    ("multiclass", {**MONOTONE, "fold_ordered": 2, "multiclass_pair_sequence": True}, {**MONOTONE, "fold_ordered": 2},
     [("multiclass_pair_sequence", "monotone_constraints")]),
    *[(task, {**GOSS, **other}, other, [("goss_top_rate", by), ("goss_other_rate", by)]) for task, other, by in [
        ("regression", {"honest": True}, "honest"), ("rank", {"honest": True}, "honest"),
        ("binary", {"n_trees_per_round": 2}, "n_trees_per_round"),
        ("poisson", {"bagging_temperature": 1.0}, "bagging_temperature")]],
    *[(task, {name: value, **other}, other, [(name, "grow_policy")]) for task, name, value, other in [
        ("regression", "split_criterion", "sign", {"grow_policy": "leafwise"}),
        ("binary", "split_criterion", "rank", {"grow_policy": "oblivious"}),
        ("regression", "honest_arbitration", True, {"honest": True, "grow_policy": "leafwise"}),
        ("binary", "honest_arbitration", True, {"honest": True, "grow_policy": "oblivious"}),
        ("regression", "complement_debias_mode", 2, {"honest": True, "grow_policy": "oblivious"}),
        ("rank", "complement_debias_mode", 1, {"honest": True, "grow_policy": "leafwise"}),
        # "adaptive" trees are grown depth-wise but never by the honest grower.
        ("binary", "complement_debias_mode", 2, {"honest": True, "grow_policy": "adaptive"}),
        ("regression", "colsample_bylevel", 0.4, {"grow_policy": "oblivious"}),
        ("multiclass", "colsample_bylevel", 0.4, {"grow_policy": "oblivious", "multi_output_tree": True}),
        ("binary", "jit_catpair_enabled", True, {**CATEGORIES, "grow_policy": "oblivious"}),
        ("multiclass", "jit_catpair_enabled", True, {**CATEGORIES, "grow_policy": "oblivious"})]],
    *[("multiclass", {name: value, "multi_output_tree": True}, {"multi_output_tree": True}, [(name, "multi_output_tree")])
      for name, value in [("lookahead_alpha", 0.5), ("sparse_oblique_splits", True), ("interval_splits", True),
                          ("stein_leaves", True), ("split_contrast_penalty", 1.0), ("extra_trees", True)]],
    # Vector leaves take no Stein shrinkage with or without honest leaves: one warning.
    ("multiclass", {"stein_leaves": True, "multi_output_tree": True, "honest": True},
     {"multi_output_tree": True, "honest": True}, [("stein_leaves", "multi_output_tree")]),
    # Vector-leaf trees grow depth-wise, oblivious or adaptive, and their leaves take no L1.
    ("multiclass", {"multi_output_tree": True, "grow_policy": "leafwise", "max_leaves": 3}, {"multi_output_tree": True},
     [("grow_policy", "multi_output_tree"), ("max_leaves", "multi_output_tree")]),
    ("multiclass", {"multi_output_tree": True, "grow_policy": "trunk1_balanced", "honest": True},
     {"multi_output_tree": True, "honest": True}, [("grow_policy", "multi_output_tree")]),
    *[("multiclass", {"multi_output_tree": True, "l1_reg": 1.0, **other}, {"multi_output_tree": True, **other},
       [("l1_reg", "multi_output_tree")]) for other in [{}, {"grow_policy": "oblivious"}]],
    *[(task, {**CATEGORIES, "grow_policy": "oblivious", "cat_smooth": 5.0, **other},
       {**CATEGORIES, "grow_policy": "oblivious", **other}, [("cat_smooth", "grow_policy")]) for task, other in [
        ("regression", {}), ("binary", {"honest": True}), ("multiclass", {"multi_output_tree": True})]],
    # Only depth-wise trees take the anchored root; class trees take none.
    *[(task, {**NCL, "adaptive_root_anchor": True, **other}, {**NCL, **other}, [("adaptive_root_anchor", by)])
      for task, other, by in [("regression", {"grow_policy": "leafwise"}, "grow_policy"),
                              ("binary", {"grow_policy": "oblivious"}, "grow_policy"),
                              ("multiclass", {}, 'task "multiclass"')]],
    # A cyclic round grows one tree per feature, each offered that feature alone.
    ("regression", {"cyclic_features": True, "colsample_bytree": 0.5, "n_trees_per_round": 2, **GOSS},
     {"cyclic_features": True}, [("goss_top_rate", "cyclic_features"), ("goss_other_rate", "cyclic_features"),
                                 ("colsample_bytree", "cyclic_features"), ("n_trees_per_round", "cyclic_features")]),
    ("binary", {"cyclic_features": True, **ONE_FEATURE}, {"cyclic_features": True},
     [(name, "cyclic_features") for name in ONE_FEATURE]),
    # Rounds grown one tree after another, and ordered vector rounds, vary no tree shape.
    *[(task, {"hetero_trees": True, **other}, other, [("hetero_trees", by)]) for task, other, by in [
        ("regression", {"n_trees_per_round": 3, "bagging_temperature": 1.0}, "bagging_temperature"),
        ("poisson", {"n_trees_per_round": 4, "bagging_temperature": 1.0}, "bagging_temperature"),
        ("binary", NCL, "ncl_lambda"),
        ("multiclass", {"multi_output_tree": True, "ordered_boost": True, "n_trees_per_round": 3}, "ordered_boost")]],
    # A switched-off mix leaves the oblivious trees, which sample no levels.
    ("rank", {"grow_policy": "oblivious", "hetero_trees": True, "n_trees_per_round": 3, "bagging_temperature": 1.0,
              "colsample_bylevel": 0.4}, {"grow_policy": "oblivious", "n_trees_per_round": 3, "bagging_temperature": 1.0},
     [("hetero_trees", "bagging_temperature"), ("colsample_bylevel", "grow_policy")]),
    # The mix's fixed pattern takes the policy's place, and its depth-wise trees read the criterion.
    ("regression", {"hetero_trees": True, "n_trees_per_round": 3, "grow_policy": "leafwise", "max_leaves": 5,
                    "split_criterion": "sign"}, {"hetero_trees": True, "n_trees_per_round": 3, "split_criterion": "sign"},
     [("grow_policy", "hetero_trees"), ("max_leaves", "hetero_trees")]),
    *[(task, {"hetero_trees": True, "n_trees_per_round": 3, "grow_policy": policy},
       {"hetero_trees": True, "n_trees_per_round": 3}, [("grow_policy", "hetero_trees")])
      for task, policy in [("binary", "oblivious"), ("poisson", "adaptive"), ("rank", "trunk1_balanced")]],
    # Reweighting samples hold no calibration rows out.
    *[(task, {"expert_leaf_admission": True, "expert_min_leaf": 8, **other}, other, [("expert_leaf_admission", by)])
      for task, other, by in [("regression", GOSS, "goss_top_rate"), ("binary", GOSS, "goss_top_rate"),
                              ("regression", {"bagging_temperature": 1.0}, "bagging_temperature"),
                              ("binary", {"bagging_temperature": 1.0}, "bagging_temperature")]],
    ("regression", {"cyclic_features": True, "adaptive_cyclic_order": True, "cyclic_feature_reuse": True,
                    "ncl_lambda": 0.5}, {"cyclic_features": True, "adaptive_cyclic_order": True, "ncl_lambda": 0.5},
     [("cyclic_feature_reuse", "ncl_lambda")]),
    # Negative correlation grows one tree a round on five columns, whatever the cap.
    ("regression", {"cyclic_features": True, "ncl_lambda": 0.5, "cyclic_max_features_per_round": 2},
     {"cyclic_features": True, "ncl_lambda": 0.5}, [("cyclic_max_features_per_round", "ncl_lambda")]),
    # The bounds drop every leaf's slopes: an admitted leaf would keep its expert's intercept alone
    # (a constrained "regression" fit's training loss then rose between rounds).
    *[(task, {**MONOTONE, "expert_leaf_admission": True, "expert_min_leaf": 8}, MONOTONE,
       [("expert_leaf_admission", "monotone_constraints")]) for task in ["regression", "binary"]],
    # The passes are the only reader of the pair terms.
    ("binary", {**MONOTONE, "n_refine": 1, "leaf_linear": True, "leaf_quadratic": True}, MONOTONE,
     [("n_refine", "monotone_constraints"), ("leaf_linear", "monotone_constraints"),
      ("leaf_quadratic", "monotone_constraints")]),
    # The soft leaf refit stores the bandwidth it chooses.
    ("binary", {"soft_leaf_bandwidth": 0.1, "soft_predict_bandwidth": 0.5}, {"soft_leaf_bandwidth": 0.1},
     [("soft_predict_bandwidth", "soft_leaf_bandwidth")]),
    # The track means replace the leaf values that "split" and "full" tell apart.
    *[(task, {**FOCUS, "fold_ordered": 2, "residual_focus_mode": "split"}, {**FOCUS, "fold_ordered": 2},
       [("residual_focus_mode", "fold_ordered")]) for task in ["regression", "binary"]],
    # The honest grower re-scores each column's own best split on the estimation rows: it runs no
    # challenger, and its combined gains take the place of the arbitration and the gate.
    *[(task, {**HONEST_DEBIAS, "complement_debias_mode": mode, name: value, **other},
       {**HONEST_DEBIAS, "complement_debias_mode": mode, **other}, [(name, "complement_debias_mode")])
      for task, mode, name, value, other in [
        ("regression", 1, "honest_arbitration", True, {}), ("binary", 2, "signal_gate", 1.0, {}),
        ("poisson", 3, "sparse_oblique_splits", True, {}), ("rank", 2, "lookahead_alpha", 0.5, {}),
        ("regression", 2, "interval_splits", True, {}), ("binary", 1, "jit_catpair_enabled", True, CATEGORIES),
        # Mixed rounds: their oblivious and extra trees run no challenger either.
        ("regression", 2, "lookahead_alpha", 0.5, {"hetero_trees": True, "n_trees_per_round": 3}),
        # It weighs no gain by a signal-to-noise factor.
        ("regression", 1, "leaf_var_shrink", 1.0, {}), ("poisson", 3, "leaf_var_shrink", 2.0, {}),
        ("binary", 2, "leaf_var_shrink", 1.0, {"main_effect_interval": 2})]],
    # A categorical column with a direction is read by its codes' order, as a numeric one.
    *[(task, {"cat_features": [False, False, False, True, True], **other},
       {"cat_features": [False, False, False, False, True], **other}, [("cat_features", "monotone_constraints")])
      for task, other in [("regression", {"monotone_constraints": [0, 0, 0, 1, 0]}),
                          ("binary", {"monotone_constraints": [0, 0, 0, -1, 0], "grow_policy": "leafwise"}),
                          ("multiclass", {"monotone_constraints": [0, 0, 0, 1, 0], "cat_lookup_smooth": 1.0})]],
    # Soft routing weighs children by their row counts, which the focus leaves alone.
    *[(task, {**FOCUS, **soft, "fold_ordered": 2, "residual_focus_mode": "split"}, {**FOCUS, **soft, "fold_ordered": 2},
       [("residual_focus_mode", "fold_ordered")])
      for task, soft in [("regression", {"soft_predict_bandwidth": 0.5}),
                         ("binary", {"soft_predict_bandwidth": 0.5, "grow_policy": "oblivious"}),
                         ("binary", {"soft_predict_bandwidth": 0.5, "grow_policy": "trunk1_balanced"})]],
]


@pytest.mark.parametrize("task, settings, single, switched_off", CASES)
def test_a_setting_switched_off_by_another_warns_once(task, settings, single, switched_off):
    pair, messages = fit(task, settings)
    expected = [f"{setting} is switched off by {by}: " for setting, by in switched_off]
    assert len(messages) == len(expected), messages
    for start, message in zip(expected, messages):
        assert message.startswith(start), message
    alone, alone_messages = fit(task, single)
    assert alone_messages == []
    assert readers_that_differ(pair, alone) == []


@pytest.mark.parametrize("task, settings", [
    ("regression", {"fold_ordered": 2}),
    ("regression", {"fold_ordered": 2, "ordered_boost": True}),
    ("multiclass", {"fold_ordered": 2, "honest": True}),
    ("multiclass", {"fold_ordered": 2, "ncl_lambda": 0.5, "n_trees_per_round": 2}),
    ("binary", {"corrective_block_refit": True, "soft_leaf_bandwidth": 0.5, "leaf_correction": 1}),
    ("binary", {"expert_leaf_admission": True, "stein_leaves": True}),
    ("regression", {**MONOTONE, "leaf_correction": 1, "n_trees_per_round": 2}),
    ("multiclass", {"n_refine": 1, "n_leaf_splits": 1, "refine_every": 3}),
    ("multiclass", {"multiclass_pair_sequence": True}),
    ("rank", {"self_score_splits": True, "ordered_boost": True}),
    # Without categorical columns no leaf holds a lookup table.
    ("regression", {"expert_leaf_admission": True, "cat_lookup_smooth": 1.0}),
])
def test_settings_that_work_together_draw_no_warning(task, settings):
    # A soft refit that the loss refuses on these rows warns of that, which is no switch-off.
    assert [m for m in fit(task, settings)[1] if "soft leaf refit is not kept" not in m] == []


# (task, the context, the setting and its value): a warning comes exactly where the setting
# leaves the predictions as they are, and never where it still acts.
NEAR_MISSES = [
    # The bounds switch adaptive_leaf_experts off, and expert admission with it back on.
    ("regression", {**MONOTONE, "adaptive_leaf_experts": True, "expert_min_leaf": 8}, "expert_leaf_admission", True),
    ("regression", {"goss_other_rate": 0.1, "honest": True}, "goss_top_rate", 0.2),
    ("regression", {"goss_other_rate": 0.1, "n_trees_per_round": 2, "ncl_lambda": 0.5}, "goss_top_rate", 0.2),
    ("binary", {"goss_top_rate": 0.2, "n_trees_per_round": 2, "cyclic_features": True,
                "cyclic_max_features_per_round": 1}, "goss_other_rate", 0.1),
    ("regression", {"grow_policy": "oblivious"}, "split_criterion", "sign"),
    ("regression", {"honest": True, "grow_policy": "leafwise"}, "honest_arbitration", True),
    ("regression", {"honest": True, "grow_policy": "adaptive"}, "honest_arbitration", True),
    ("regression", {"honest": True, "grow_policy": "leafwise", "main_effect_interval": 1, "main_effect_depth": 3},
     "honest_arbitration", True),
    ("binary", {"honest": True, "grow_policy": "oblivious", "hetero_trees": True, "n_trees_per_round": 3},
     "complement_debias_mode", 2),
    ("regression", {"grow_policy": "oblivious"}, "colsample_bylevel", 0.4),
    ("regression", {"grow_policy": "oblivious", "hetero_trees": True, "n_trees_per_round": 3}, "colsample_bylevel", 0.4),
    ("binary", {**CATEGORIES, "grow_policy": "oblivious", "hetero_trees": True, "n_trees_per_round": 3},
     "jit_catpair_enabled", True),
    ("multiclass", {**CATEGORIES, "grow_policy": "oblivious", "multi_output_tree": True}, "jit_catpair_enabled", True),
    ("multiclass", {"multi_output_tree": True}, "extra_trees", True),
    ("multiclass", {}, "extra_trees", True),
    # Under a constraint the experts still fit lookup tables.
    ("binary", {**MONOTONE, **CATEGORIES, "cat_lookup_smooth": 1.0}, "adaptive_leaf_experts", True),
    ("multiclass", {"multi_output_tree": True, "n_refine": 1}, "l1_reg", 1.0),
    # The leaf-split passes score their splits with it, vector leaves too.
    ("multiclass", {"multi_output_tree": True, "n_leaf_splits": 1}, "split_contrast_penalty", 1.0),
    ("multiclass", {"multi_output_tree": True}, "split_contrast_penalty", 1.0),
    ("multiclass", {"grow_policy": "leafwise"}, "l1_reg", 1.0),
    ("binary", {**CATEGORIES}, "cat_smooth", 5.0),
    ("binary", {**CATEGORIES, "grow_policy": "leafwise"}, "cat_smooth", 5.0),
    ("regression", {"cyclic_features": True, "cyclic_partner_features": True}, "lookahead_alpha", 0.5),
    ("regression", {"cyclic_features": True, "adaptive_cyclic_order": True, "cyclic_feature_reuse": True},
     "n_trees_per_round", 2),
    ("regression", {"cyclic_features": True, "self_score_splits": True}, "sparse_oblique_splits", True),
    ("regression", {**FOCUS}, "residual_focus_mode", "split"),
    # Leaves refitted after a search on transformed targets are shrunk in turn.
    *[(task, {"split_criterion": criterion}, "stein_leaves", True)
      for task, criterion in [("regression", "sign"), ("poisson", "sign"), ("rank", "sign"), ("regression", "rank")]],
    ("regression", {"hetero_trees": True, "n_trees_per_round": 3}, "grow_policy", "leafwise"),
    ("multiclass", {"hetero_trees": True, "n_trees_per_round": 3, "multi_output_tree": True}, "grow_policy",
     "oblivious"),
    ("regression", {"cyclic_features": True, "adaptive_cyclic_order": True}, "cyclic_feature_reuse", True),
    ("regression", {**FOCUS, "fold_ordered": 2, **GOSS}, "residual_focus_mode", "split"),
    ("binary", {**FOCUS, "fold_ordered": 2, "hierarchical_shrinkage": 5.0}, "residual_focus_mode", "split"),
    # Expert admission judges the leaves from the values these give, before the tracks replace them.
    *[("regression", {"fold_ordered": 2, "expert_leaf_admission": True}, name, ROBUST_VALUES[name])
      for name in ROBUST if name != "leaf_adaptive_blend_kappa"],
    ("regression", {"fold_ordered": 2, "expert_leaf_admission": True}, "stein_leaves", True),
    # The honest grower takes these into its gains.
    ("regression", HONEST_DEBIAS, "l1_reg", 0.5), ("rank", {**HONEST_DEBIAS, "complement_debias_mode": 3}, "l1_reg", 0.5),
    ("binary", {**HONEST_DEBIAS, "complement_debias_mode": 1}, "feature_gain_prior", [0.2, 1.0, 3.0, 1.0, 1.0]),
    ("poisson", HONEST_DEBIAS, "thermal", 1.0),
    # The leaf_correction passes shrink by the factor.
    ("regression", {**HONEST_DEBIAS, "leaf_correction": 2}, "leaf_var_shrink", 1.0),
    # Without categorical columns a lookup smoothing leaves the experts their plain leaves.
    ("binary", {"cat_lookup_smooth": 1.0, "expert_min_leaf": 8}, "expert_leaf_admission", True),
    # Depth 0 keeps best-first trees at their root, main-effect trees are depth-wise; phases of a
    # depth of their own grow best-first trees to the leaf limit.
    ("regression", {"grow_policy": "leafwise", "max_depth": 0}, "max_leaves", 4),
    ("binary", {"grow_policy": "trunk1_balanced", "max_depth": 0, "main_effect_interval": 1}, "max_leaves", 4),
    ("regression", {"grow_policy": "leafwise", "max_depth": 0, "phase_schedule": "0.5:3"}, "max_leaves", 4),
]


@pytest.mark.parametrize("task", ["regression", "binary"])
def test_the_honest_grower_switches_the_root_anchor_off_where_every_tree_is_offered_every_feature(task):
    """On ten columns of like gains negative correlation grows several trees a round, whose roots
    the anchor forces in plain and honest trees; the honest grower of complement_debias_mode takes
    no forced root, and only a sampled feature mask, which the anchored feature joins, still
    reads it."""
    rng = np.random.default_rng(1)
    x = rng.normal(size=(400, 10))
    y = x.sum(axis=1) + 0.3 * rng.normal(size=400)
    y = y if task == "regression" else (y > 0).astype(float)

    def served(settings):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            model = OrnavexModel(task=task, max_depth=3, seed=2, ncl_lambda=0.5, n_trees_per_round=3, **settings)
            model.fit(x, y, 15)
        return every_reader(model, x), [str(w.message) for w in caught if w.category is UserWarning]

    for context, switched_off in [({}, False), ({"honest": True}, False), (HONEST_DEBIAS, True),
                                  ({**HONEST_DEBIAS, "colsample_bytree": 0.5}, False)]:
        without, _ = served(context)
        anchored, messages = served({**context, "adaptive_root_anchor": True})
        warned = [m for m in messages if m.startswith("adaptive_root_anchor is switched off by complement_debias_mode: ")]
        assert len(warned) == switched_off, (context, messages)
        assert (readers_that_differ(anchored, without) == []) == switched_off, context


def test_a_switch_off_warning_comes_exactly_where_the_setting_does_nothing():
    for task, context, name, value in NEAR_MISSES:
        without, _ = fit(task, context)
        with_setting, messages = fit(task, {**context, name: value})
        warned = any(message.startswith(f"{name} is switched off by ") for message in messages)
        assert warned == (readers_that_differ(with_setting, without) == []), (task, context, name, messages)


@pytest.mark.parametrize("task", ["regression", "binary"])
def test_start_margins_switch_off_the_vertical_prior(task):
    start = np.linspace(-0.3, 0.3, 240)
    given, messages = fit(task, {"vertical_init": True}, init_score=start)
    assert len(messages) == 1 and messages[0].startswith("vertical_init is switched off by init_score: "), messages
    alone, alone_messages = fit(task, {}, init_score=start)
    assert alone_messages == [] and readers_that_differ(given, alone) == []
    assert readers_that_differ(fit(task, {"vertical_init": True})[0], fit(task, {})[0]), "the prior acts without them"
    x, y = data(task)
    with pytest.warns(UserWarning, match="^vertical_init is switched off by init_score: "):
        OrnavexModel(task=task, vertical_init=True).fit_binned(OrnavexDataset(x, y), 2, init_score=start)


def free_numeric_data(task):
    """Columns 0 and 1 act through their sum, which an oblique split follows, column 2 through a
    band, which an interval follows; column 4 holds category codes."""
    rng = np.random.default_rng(6)
    x = rng.normal(size=(600, 5))
    x[:, 4] = rng.integers(0, 5, 600)
    signal = 1.5 * (x[:, 0] + x[:, 1] > 0.3) + 2.0 * (np.abs(x[:, 2]) < 0.5) + 0.5 * x[:, 3] + 0.3 * (x[:, 4] == 2)
    noisy = signal + 0.3 * rng.normal(size=600)
    if task == "regression":
        return x, noisy
    if task in ("binary", "rank"):
        return x, (noisy > 1.3).astype(float)
    if task == "multiclass":
        return x, np.digitize(noisy, [0.8, 2.0]).astype(float)
    return x, rng.poisson(np.exp(0.5 * signal)).astype(float)


# (settings, whether they switch off interval_splits, and sparse_oblique_splits): an interval
# takes one numeric column without a direction, an oblique split two.
FREE_NUMERIC_CONTEXTS = [
    ({"monotone_constraints": [1, 1, 1, -1, 0]}, True, True),
    # A short list leaves only the categorical column free.
    ({"monotone_constraints": [1, 1, 1, -1]}, True, True),
    # A categorical column with a direction is a numeric one with a direction.
    ({"monotone_constraints": [1, 1, 1, 1, 1]}, True, True),
    ({"monotone_constraints": [1, 1, 0, 1, 0]}, False, True),
    ({"monotone_constraints": [0, 0, 1, 1, 0]}, False, False),
    # Product columns pair free columns only.
    ({"monotone_constraints": [1, 1, 1, 1, 0], "auto_interactions": True}, True, True),
]
# Columns a "regression" or "binary" fit appends take no direction.
APPENDED_FREE_COLUMNS = [
    ({"monotone_constraints": [1, 1, 1, -1, 0], "cat_fold_evidence": True}, False, False),
    ({"monotone_constraints": [1, 1, 0, 1, 0], "jit_ltso_enabled": True}, False, False),
]


@pytest.mark.parametrize("policy", ["depthwise", "leafwise"])
@pytest.mark.parametrize("task", ["regression", "binary", "multiclass", "poisson", "rank"])
def test_interval_and_oblique_splits_warn_exactly_where_the_constraints_leave_them_no_column(task, policy):
    x, y = free_numeric_data(task)

    def served(settings):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            model = OrnavexModel(task=task, grow_policy=policy, seed=3, max_depth=3,
                                 cat_features=[False, False, False, False, True], **settings)
            model.fit(x, y, 20)
        return every_reader(model, x), [str(w.message) for w in caught if w.category is UserWarning]

    contexts = FREE_NUMERIC_CONTEXTS + (APPENDED_FREE_COLUMNS if task in ("regression", "binary") else [])
    for context, *switched_off in contexts:
        without, _ = served(context)
        for name, off in zip(["interval_splits", "sparse_oblique_splits"], switched_off):
            with_setting, messages = served({**context, name: True})
            warned = [m for m in messages if m.startswith(f"{name} is switched off by monotone_constraints: ")]
            assert len(warned) == off, (context, name, messages)
            assert (readers_that_differ(with_setting, without) == []) == off, (context, name)
