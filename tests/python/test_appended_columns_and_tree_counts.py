"""Settings that the shape of a fit leaves unread: the columns a fit appends to its training matrix
(derived columns, virtual features, the running score), the tree count of negative-correlation
rounds and the tree pattern of mixed rounds. Fit warns "<setting> is switched off by <other>: ..."
exactly where the fit is the one without the setting; per-column lists reach the caller's columns
only."""
import json
import warnings

import numpy as np
import pytest

from ornavex import OrnavexDataset, OrnavexModel

N = 240
CATEGORICAL = [False, False, False, False, True, True]
NUMERIC = [False] * 6


def data(task, rows=N, seed=5):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 4))
    codes = np.column_stack([rng.integers(0, 5, size=rows), rng.integers(0, 30, size=rows)]).astype(float)
    signal = (x[:, 0] + 0.5 * x[:, 1] - 0.8 * x[:, 2] * x[:, 3] + 0.5 * (codes[:, 0] == codes[:, 1] % 5)
              + 0.6 * np.sin(codes[:, 1]))
    x = np.hstack([x, codes])
    noisy = signal + 0.3 * rng.normal(size=rows)
    labels = {"regression": noisy, "binary": (noisy > 0.0).astype(float), "rank": (noisy > 0.0).astype(float),
              "poisson": rng.poisson(np.exp(0.3 * signal)).astype(float)}
    return x, labels[task]


def fit(task, settings, with_eval=False):
    """Predictions, validation history, UserWarning texts and the saved model's settings."""
    x, y = data(task)
    settings = {"cat_features": CATEGORICAL, "jit_catpair_min_node_rows": 16, **settings}
    model = OrnavexModel(task=task, seed=2, max_depth=3, **settings)
    evaluation = {}
    if with_eval:
        eval_x, eval_y = data(task, rows=120, seed=9)
        evaluation = {"eval_x": eval_x, "eval_y": eval_y}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model.fit(x, y, 8, **evaluation)
    messages = [str(w.message) for w in caught if w.category is UserWarning]
    return model.predict(x), model.val_loss_history(), messages, model


def switched_off(messages, name):
    return [m for m in messages if m.startswith(f"{name} is switched off by ")]


def warned_exactly_where_inert(task, context, name, value, with_eval=False):
    """The switch-off lines naming `name`, after checking that there is one exactly where the
    setting leaves predictions and validation history as they are without it."""
    without, history, _, _ = fit(task, context, with_eval)
    with_setting, history_with, messages, _ = fit(task, {**context, name: value}, with_eval)
    warned = switched_off(messages, name)
    assert len(warned) <= 1, messages
    inert = np.array_equal(with_setting, without) and history_with == history
    assert bool(warned) == inert, (task, context, name, messages)
    return warned


SOFT = {"soft_predict_bandwidth": 0.5}
# (task, context, the setting whose columns the trees also split on): the soft leaf refit, which
# routes rows by the caller's columns, is switched off and the caller's soft routing stays.
APPENDED = [
    ("regression", {"auto_interactions": True}, "auto_interactions"),
    ("binary", {"auto_interactions": True}, "auto_interactions"),
    ("regression", {"cat_fold_evidence": True}, "cat_fold_evidence"),
    ("binary", {"cat_fold_evidence": True}, "cat_fold_evidence"),
    ("binary", {"auto_cat_interactions": True}, "auto_cat_interactions"),
    ("regression", {"self_score_splits": True, "cat_features": NUMERIC}, "self_score_splits"),
    ("binary", {"jit_ltso_enabled": True}, "jit_ltso_enabled"),
]


@pytest.mark.parametrize("with_eval", [False, True])
@pytest.mark.parametrize("task, context, by", APPENDED)
@pytest.mark.parametrize("bandwidth", [0.5, -1.0])
def test_appended_columns_switch_off_the_soft_leaf_refit(task, context, by, bandwidth, with_eval):
    hard = fit(task, context, with_eval)[0]
    routed = fit(task, {**context, **SOFT}, with_eval)[0]
    assert not np.array_equal(hard, routed), "the case must show soft routing acting"
    warned = warned_exactly_where_inert(task, {**context, **SOFT}, "soft_leaf_bandwidth", bandwidth, with_eval)
    assert warned and warned[0].startswith(f"soft_leaf_bandwidth is switched off by {by}: "), warned


@pytest.mark.parametrize("task, context", [("regression", {}), ("binary", {"cat_features": NUMERIC}),
                                           # Categorical columns keep the running score out.
                                           ("binary", {"self_score_splits": True})])
def test_the_soft_leaf_refit_runs_on_the_callers_columns(task, context):
    assert not warned_exactly_where_inert(task, {**context, **SOFT}, "soft_leaf_bandwidth", 0.5)


def test_a_switched_off_refit_routes_by_the_callers_bandwidth_not_an_earlier_choice():
    x, y = data("regression")
    flat = x.copy()
    flat[:, 1:4] = 0.0  # no numeric pair to append: the refit runs and chooses 1.2
    served = []
    for before in ("nothing", "an earlier fit", "the setter"):
        by_setter = before == "the setter"
        model = OrnavexModel(seed=2, max_depth=3, cat_features=CATEGORICAL, auto_interactions=True,
                             soft_leaf_bandwidth=1.2, **({} if by_setter else SOFT))
        if by_setter:
            model.set_soft_predict_bandwidth(0.5)
        elif before == "an earlier fit":
            model.fit(flat, y, 4)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            model.fit(x, y, 8)
        assert switched_off([str(w.message) for w in caught], "soft_leaf_bandwidth")
        served.append(model.predict(x))
    without = OrnavexModel(seed=2, max_depth=3, cat_features=CATEGORICAL, auto_interactions=True, **SOFT)
    without.fit(x, y, 8)
    for one in served:
        np.testing.assert_array_equal(one, without.predict(x))


def test_fit_binned_switches_off_the_soft_leaf_refit_under_the_running_score():
    x, y = data("regression")
    dataset = OrnavexDataset(x, y, cat_features=NUMERIC)
    fits = []
    for settings in ({}, {"soft_leaf_bandwidth": 0.5}):
        model = OrnavexModel(seed=2, max_depth=3, self_score_splits=True, **SOFT, **settings)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            model.fit_binned(dataset, 8)
        fits.append((model.predict(x), switched_off([str(w.message) for w in caught], "soft_leaf_bandwidth")))
    np.testing.assert_array_equal(fits[0][0], fits[1][0])
    assert not fits[0][1] and fits[1][1][0].startswith("soft_leaf_bandwidth is switched off by self_score_splits: ")


# (task, context, setting, list of x's width, the same list with entries past it): entries past
# the caller's columns reach no column, the appended ones included.
MONOTONE = [0, 1, 0, 0, 0, 0]
PRIOR = [1.0, 1.0, 0.2, 3.0, 1.0, 1.0]
LONG_LISTS = [
    ("regression", {"auto_interactions": True}, "monotone_constraints", MONOTONE, MONOTONE + [1, -1, 1, -1]),
    ("binary", {"auto_interactions": True}, "monotone_constraints", MONOTONE, MONOTONE + [-1] * 6),
    ("regression", {"self_score_splits": True, "cat_features": NUMERIC}, "monotone_constraints", [0] * 6,
     [0] * 6 + [1]),
    ("regression", {"jit_ltso_enabled": True}, "monotone_constraints", MONOTONE, MONOTONE + [1] * 6),
    # Entries past the columns switched the passes off, and warned so.
    ("regression", {"n_refine": 2}, "monotone_constraints", [0] * 6, [0] * 6 + [1]),
    ("binary", {"soft_leaf_bandwidth": 0.5}, "monotone_constraints", [0] * 6, [0] * 6 + [-1]),
    ("regression", {"auto_interactions": True}, "feature_gain_prior", PRIOR, PRIOR + [0.01, 50.0, 0.01, 50.0]),
    ("binary", {"cat_fold_evidence": True}, "feature_gain_prior", PRIOR, PRIOR + [0.01] * 6),
    ("regression", {"jit_ltso_enabled": True}, "feature_gain_prior", PRIOR, PRIOR + [50.0] * 6),
]


@pytest.mark.parametrize("task, context, name, cut, longer", LONG_LISTS)
def test_entries_past_the_columns_are_not_used(task, context, name, cut, longer, tmp_path):
    at_width, history, messages_at_width, _ = fit(task, {**context, name: cut}, with_eval=True)
    beyond, history_beyond, messages, model = fit(task, {**context, name: longer}, with_eval=True)
    np.testing.assert_array_equal(beyond, at_width)
    assert history_beyond == history
    width_warning = f"{name} has {len(longer)} entries but x has 6 columns; entries past the last column are not used"
    assert [m for m in messages if m != width_warning] == messages_at_width
    assert width_warning in messages
    # The model keeps the caller's list as given.
    model.save_model(str(tmp_path / "model.json"))
    assert json.loads((tmp_path / "model.json").read_text())["model"][name] == longer


EXTRA = {"extra_trees": True}
GOSS_NCL = {"goss_top_rate": 0.3, "goss_other_rate": 0.2, "ncl_lambda": 0.5, "n_trees_per_round": 2}
HETERO_LEAFWISE = {"hetero_trees": True, "n_trees_per_round": 3, "grow_policy": "leafwise"}
CYCLIC_MAIN_EFFECT = {**EXTRA, "cyclic_features": True, "cyclic_partner_features": True, "main_effect_interval": 2}
# (task, context, setting, value, other): every tree or round of the context leaves the setting
# unread, and fit names `other` as switching it off.
UNREAD = [
    # On fewer than 8 columns negative correlation grows one tree a round, whose rows GOSS draws.
    *[(task, GOSS_NCL, name, value, "goss_top_rate") for task in ("regression", "binary", "poisson", "rank")
      for name, value in (("subsample_rate", 0.7), ("use_bootstrap", True))],
    ("regression", {**GOSS_NCL, "self_score_splits": True, "cat_features": NUMERIC}, "subsample_rate", 0.7,
     "goss_top_rate"),
    # Side by side, the trees of a mixed round are depth-wise or oblivious whatever grow_policy says.
    ("regression", {**HETERO_LEAFWISE, **EXTRA}, "jit_catpair_enabled", True, "extra_trees"),
    ("binary", {**HETERO_LEAFWISE, **EXTRA, "grow_policy": "trunk1_balanced"}, "jit_catpair_enabled", True,
     "extra_trees"),
    # Cyclic single-output rounds grow no main-effect tree.
    *[("regression", CYCLIC_MAIN_EFFECT, name, value, "extra_trees")
      for name, value in (("random_strength", 1.0), ("thermal", 1.0), ("gain_penalty", 2.0),
                          ("interval_splits", True))],
]


@pytest.mark.parametrize("task, context, name, value, other", UNREAD)
def test_the_shape_of_the_rounds_switches_settings_off(task, context, name, value, other):
    warned = warned_exactly_where_inert(task, context, name, value)
    assert warned and warned[0].startswith(f"{name} is switched off by {other}: "), warned


# Where a reader remains, the setting acts and no warning names it.
STILL_READ = [
    # Derived columns widen the matrix, and negative correlation grows several trees in some rounds.
    ("regression", {**GOSS_NCL, "cat_fold_evidence": True}, "subsample_rate", 0.7),
    # Without extra_trees the first tree of a mixed round searches pairs.
    ("regression", HETERO_LEAFWISE, "jit_catpair_enabled", True),
    # The depth-wise main-effect trees read it.
    ("regression", {**EXTRA, "main_effect_interval": 2}, "random_strength", 1.0),
]


@pytest.mark.parametrize("task, context, name, value", STILL_READ)
def test_no_switch_off_where_a_reader_remains(task, context, name, value):
    assert not warned_exactly_where_inert(task, context, name, value)
