"""Settings that the extra-trees search, a GOSS sample, fit_binned, a monotone constraint or the
task leave unread: fit warns "<setting> is switched off by <other>: ..." exactly where the fit is
the one without the setting, and stays silent where the setting still acts."""
import warnings

import numpy as np
import pytest

from ornavex import OrnavexDataset, OrnavexModel
from support import every_reader, readers_that_differ

N = 240
CATEGORICAL = [False, False, False, False, True, True]


def data(task):
    rng = np.random.default_rng(5)
    x = rng.normal(size=(N, 4))
    # A column of few levels and one of many, whose smoothing and ordering matter.
    codes = np.column_stack([rng.integers(0, 5, size=N), rng.integers(0, 30, size=N)]).astype(float)
    signal = (x[:, 0] + 0.5 * x[:, 1] - 0.4 * x[:, 2] * x[:, 3] + 0.5 * (codes[:, 0] == codes[:, 1] % 5)
              + 0.6 * np.sin(codes[:, 1]))
    x = np.hstack([x, codes])
    noisy = signal + 0.3 * rng.normal(size=N)
    labels = {"regression": noisy, "binary": (noisy > 0.0).astype(float), "rank": (noisy > 0.0).astype(float),
              "poisson": rng.poisson(np.exp(0.3 * signal)).astype(float),
              "multiclass": np.searchsorted([-0.5, 0.5], signal).astype(float)}
    return x, labels[task]


def fit(task, settings):
    x, y = data(task)
    settings = {"cat_features": CATEGORICAL, "jit_catpair_min_node_rows": 16, **settings}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model = OrnavexModel(task=task, seed=2, max_depth=3, **settings)
        model.fit(x, y, 8)
    return every_reader(model, x), [str(w.message) for w in caught if w.category is UserWarning]


def switched_off(messages, name):
    return [m for m in messages if m.startswith(f"{name} is switched off by ")]


def assert_warned_exactly_where_inert(task, context, name, value):
    without, _ = fit(task, context)
    with_setting, messages = fit(task, {**context, name: value})
    warned = switched_off(messages, name)
    assert len(warned) <= 1, messages
    assert bool(warned) == (readers_that_differ(with_setting, without) == []), (task, context, name, messages)
    return warned


EXTRA = {"extra_trees": True}
PRIOR = [0.1, 1.0, 3.0, 1.0, 1.0, 1.0]
# Each of these changes the fit of its context without extra_trees.
SEARCH_TERMS = [
    ("random_strength", 1.0), ("feature_gain_prior", PRIOR), ("interval_splits", True), ("gain_penalty", 2.0),
    ("split_contrast_penalty", 1.0), ("cat_audit_strength", 2.0), ("lookahead_alpha", 0.5), ("thermal", 1.0),
    ("sparse_oblique_splits", True), ("cat_smooth", 20.0), ("jit_catpair_enabled", True),
]
# (task, context, setting, value): the extra-trees search of every tree leaves the setting unread.
EXTRA_TREES_OFF = [
    *[("regression", {}, name, value) for name, value in SEARCH_TERMS if name != "interval_splits"],
    ("multiclass", {}, "interval_splits", True),
    *[("binary", {"grow_policy": "leafwise"}, name, value) for name, value in SEARCH_TERMS
      if name in ("random_strength", "interval_splits", "gain_penalty", "split_contrast_penalty", "sparse_oblique_splits")],
    *[("multiclass", {"grow_policy": "adaptive"}, name, value) for name, value in SEARCH_TERMS
      if name in ("random_strength", "gain_penalty", "lookahead_alpha", "sparse_oblique_splits")],
    ("poisson", {"grow_policy": "trunk1_balanced"}, "cat_audit_strength", 2.0),
    ("rank", {"honest": True}, "complement_debias_mode", 2),
    ("regression", {"cyclic_features": True, "cyclic_partner_features": True}, "sparse_oblique_splits", True),
    # Mixed rounds: the oblivious tree reads none of these either.
    *[("regression", {"hetero_trees": True, "n_trees_per_round": 3}, name, value)
      for name, value in [("random_strength", 1.0), ("lookahead_alpha", 0.5), ("thermal", 1.0)]],
]


@pytest.mark.parametrize("task, context, name, value", EXTRA_TREES_OFF)
def test_extra_trees_switches_off_the_terms_of_the_histogram_search(task, context, name, value):
    plain, _ = fit(task, context)
    acting, _ = fit(task, {**context, name: value})
    assert readers_that_differ(plain, acting), "the case must show the setting acting without extra_trees"
    warned = assert_warned_exactly_where_inert(task, {**context, **EXTRA}, name, value)
    assert warned and warned[0].startswith(f"{name} is switched off by extra_trees: "), warned


# Where extra trees are drawn but another reader remains, the setting acts and no warning comes.
EXTRA_TREES_STILL_READ = [
    ("regression", {"grow_policy": "oblivious"}, "gain_penalty", 5.0),
    ("binary", {"grow_policy": "oblivious"}, "cat_audit_strength", 2.0),
    ("binary", {"grow_policy": "leafwise", "jit_catpair_enabled": True}, "cat_smooth", 20.0),
    ("regression", {"grow_policy": "leafwise"}, "jit_catpair_enabled", True),
    ("regression", {"n_leaf_splits": 1}, "split_contrast_penalty", 1.0),
    ("regression", {"hetero_trees": True, "n_trees_per_round": 3}, "split_contrast_penalty", 1.0),
    ("regression", {"main_effect_interval": 2}, "random_strength", 1.0),
]


@pytest.mark.parametrize("task, context, name, value", EXTRA_TREES_STILL_READ)
def test_extra_trees_names_no_setting_that_another_reader_keeps(task, context, name, value):
    assert not assert_warned_exactly_where_inert(task, {**context, **EXTRA}, name, value)


GOSS = {"goss_top_rate": 0.3, "goss_other_rate": 0.2}
SAMPLES = [("subsample_rate", 0.7), ("use_bootstrap", True)]


@pytest.mark.parametrize("task", ["regression", "binary", "poisson", "rank"])
@pytest.mark.parametrize("name, value", SAMPLES)
def test_a_goss_sample_switches_off_the_row_sample(task, name, value):
    plain, _ = fit(task, {})
    acting, _ = fit(task, {name: value})
    assert readers_that_differ(plain, acting)
    warned = assert_warned_exactly_where_inert(task, GOSS, name, value)
    assert warned and warned[0].startswith(f"{name} is switched off by goss_top_rate: "), warned


def test_a_goss_sample_of_one_tree_cyclic_rounds_switches_off_the_row_sample():
    context = {**GOSS, "cyclic_features": True, "cyclic_max_features_per_round": 1}
    assert assert_warned_exactly_where_inert("binary", context, "subsample_rate", 0.7)


@pytest.mark.parametrize("task, context, name, value", [
    # Cyclic rounds of a tree per column draw no GOSS sample.
    ("regression", {**GOSS, "cyclic_features": True}, "subsample_rate", 0.7),
    # The out-of-bag blend of ordered boosting reads subsample_rate below 1.
    ("regression", {**GOSS, "ordered_boost": True}, "subsample_rate", 0.7),
    # Where GOSS itself is off the row sample acts.
    ("binary", {**GOSS, "honest": True}, "subsample_rate", 0.7),
    ("regression", {**GOSS, "n_trees_per_round": 2}, "use_bootstrap", True),
])
def test_the_row_sample_is_named_only_where_goss_replaces_it(task, context, name, value):
    assert not assert_warned_exactly_where_inert(task, context, name, value)


# (task, context): the task or the constraint switches off the soft leaf refit, so the caller's
# soft_predict_bandwidth routes the model as it does without soft_leaf_bandwidth.
SOFT_OFF = [("multiclass", {}), ("poisson", {}), ("rank", {}),
            ("regression", {"monotone_constraints": [1, 0, 0, 0]}),
            ("binary", {"monotone_constraints": [0, -1, 0, 0]}),
            ("multiclass", {"monotone_constraints": [1, 0, 0, 0]})]


@pytest.mark.parametrize("task, context", SOFT_OFF)
def test_a_switched_off_soft_leaf_refit_keeps_the_callers_soft_routing(task, context):
    soft = {**context, "soft_predict_bandwidth": 0.5}
    hard, _ = fit(task, context)
    routed, _ = fit(task, soft)
    assert "predict" in readers_that_differ(hard, routed), "the case must show soft routing acting"
    warned = assert_warned_exactly_where_inert(task, soft, "soft_leaf_bandwidth", 0.5)
    assert len(warned) == 1


def test_fit_binned_switches_off_supervised_bins():
    x, y = data("regression")
    dataset = OrnavexDataset(x, y, cat_features=CATEGORICAL)
    predictions = []
    for settings in ({}, {"supervised_bins": True}):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            model = OrnavexModel(seed=2, max_depth=3, cat_features=CATEGORICAL, **settings)
            model.fit_binned(dataset, 8)
        predictions.append(every_reader(model, x))
        messages = [str(w.message) for w in caught]
        assert len(switched_off(messages, "supervised_bins")) == len(settings), messages
    assert readers_that_differ(*predictions) == []
    # fit bins the matrix itself and reads the setting.
    assert not switched_off(fit("regression", {"supervised_bins": True})[1], "supervised_bins")


# leaf_linear, read only by the passes, goes with them when a constraint switches them off.
@pytest.mark.parametrize("task, context", [
    ("regression", {"monotone_constraints": [1, 0, 0, 0], "n_refine": 2}),
    ("binary", {"monotone_constraints": [0, 1, 0, 0], "n_leaf_splits": 1}),
    ("multiclass", {"monotone_constraints": [1, 0, 0, 0], "n_refine": 1}),
])
def test_leaf_linear_is_switched_off_with_the_passes(task, context):
    warned = assert_warned_exactly_where_inert(task, context, "leaf_linear", True)
    assert warned and warned[0].startswith("leaf_linear is switched off by monotone_constraints: "), warned


@pytest.mark.parametrize("name, entries, text", [
    ("feature_gain_prior", [1.0] * 8, "feature_gain_prior has 8 entries but x has 6 columns; entries past the last "
                                      "column are not used"),
    ("feature_view_groups", [0, 1, 2, 1, 2, 0, 1], "feature_view_groups has 7 entries but x has 6 columns; a list of "
                                                   "another length than the columns is not used"),
    ("feature_view_groups", [0, 1, 2], "feature_view_groups has 3 entries but x has 6 columns; a list of another "
                                       "length than the columns is not used"),
])
def test_every_per_column_list_of_another_width_warns(name, entries, text):
    _, messages = fit("regression", {name: entries})
    assert text in messages, messages
    # A short gain prior leaves the columns past its end neutral, as documented: no warning.
    assert not [m for m in fit("regression", {"feature_gain_prior": [1.0, 2.0]})[1] if "entries but x has" in m]
