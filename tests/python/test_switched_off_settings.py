"""A setting the caller set that another setting the caller set switches off draws one
UserWarning at fit naming both, and the fit is indeed the one without it."""
import warnings

import numpy as np
import pytest

from ornavex import OrnavexModel

ROBUST = ["leaf_median", "leaf_trim_pct", "leaf_mad_clip", "leaf_median_blend", "leaf_adaptive_blend_kappa"]
ROBUST_VALUES = {"leaf_median": True, "leaf_trim_pct": 0.1, "leaf_mad_clip": 2.0, "leaf_median_blend": 0.5,
                 "leaf_adaptive_blend_kappa": 1.0}


def data(task):
    rng = np.random.default_rng(4)
    x = rng.normal(size=(240, 3))
    signal = x[:, 0] + 0.5 * x[:, 1]
    if task == "regression":
        return x, signal + 0.3 * rng.normal(size=240)
    if task in ("binary", "rank"):
        return x, (signal + 0.3 * rng.normal(size=240) > 0.0).astype(float)
    return x, np.searchsorted([-0.5, 0.5], signal).astype(float)


def fit(task, settings):
    x, y = data(task)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model = OrnavexModel(task=task, seed=3, max_depth=3, **settings)
        # Enough trees for the corrective block refit to apply.
        model.fit(x, y, 20)
    return model.predict(x), [str(w.message) for w in caught if w.category is UserWarning]


MONOTONE = {"monotone_constraints": [1, 0, 0]}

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
        ("binary", "self_score_splits", True), ("multiclass", "multiclass_pair_sequence", True)]],
    *[("multiclass", {"multiclass_pair_sequence": True, **other}, other, [("multiclass_pair_sequence", by)])
      for other, by in [({"honest": True}, "honest"), ({"n_trees_per_round": 2}, "n_trees_per_round"),
                        ({"multi_output_tree": True}, "multi_output_tree")]],
    *[(task, {name: True}, {}, [(name, f'task "{task}"')]) for task, name in [
        ("poisson", "self_score_splits"), ("multiclass", "self_score_splits"), ("rank", "expert_leaf_admission"),
        ("multiclass", "expert_leaf_admission")]],
    *[("regression", {"expert_leaf_admission": True, **other}, other, [("expert_leaf_admission", next(iter(other)))])
      for other in [{"honest": True}, {"leaf_linear": True}, {"leaf_quadratic": True}, {"leaf_correction": 1},
                    {"cat_lookup_smooth": 1.0}, {"n_trees_per_round": 2}]],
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
    np.testing.assert_array_equal(pair, alone)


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
])
def test_settings_that_work_together_draw_no_warning(task, settings):
    # A soft refit that the loss refuses on these rows warns of that, which is no switch-off.
    assert [m for m in fit(task, settings)[1] if "soft leaf refit is not kept" not in m] == []
