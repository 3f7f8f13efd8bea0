"""Settings that shape the round's gradients (Adam factors, bagging weights, clipping, momentum,
orthogonalisation, residual focus) where every split search reads the signs of the gradients or,
for "binary", the centred labels: fit warns "<setting> is switched off by split_criterion: ..."
exactly where the fit is the one without the setting, and stays silent where it still acts."""
import warnings

import numpy as np
import pytest

from ornavex import OrnavexModel
from support import every_reader, readers_that_differ

N = 240
CATEGORICAL = [False, False, False, False, True, True]
MONOTONE = [1, 0, 0, 0, 0, 0]


def data(task, soft_labels=False):
    rng = np.random.default_rng(5)
    x = rng.normal(size=(N, 4))
    codes = np.column_stack([rng.integers(0, 5, size=N), rng.integers(0, 30, size=N)]).astype(float)
    signal = x[:, 0] + 0.5 * x[:, 1] - 0.4 * x[:, 2] * x[:, 3] + 0.6 * np.sin(codes[:, 1])
    x = np.hstack([x, codes])
    noisy = signal + 0.3 * rng.normal(size=N)
    labels = {"regression": noisy, "binary": (noisy > 0.0).astype(float), "rank": (noisy > 0.0).astype(float),
              "poisson": rng.poisson(np.exp(0.3 * signal)).astype(float)}
    y = labels[task]
    if soft_labels:
        y = np.clip(0.8 * y + 0.1 + 0.05 * rng.normal(size=N), 0.0, 1.0)
    return x, y


def fit(task, settings, soft_labels=False):
    x, y = data(task, soft_labels)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model = OrnavexModel(task=task, seed=2, max_depth=3, cat_features=CATEGORICAL, **settings)
        model.fit(x, y, 12)
    return every_reader(model, x), [str(w.message) for w in caught if w.category is UserWarning]


def switched_off(messages, name):
    return [m for m in messages if m.startswith(f"{name} is switched off by ")]


ADAM = ("adam_beta2", 0.9)
SHAPING = [("grad_clip", 0.05), ("grad_momentum", 0.5), ("ortho_alpha", 1.0), ("residual_focus_alpha", 1.0),
           ("bagging_temperature", 1.0)]
SIGN = {"split_criterion": "sign"}
AUC = {"split_criterion": "auc"}
FOLDS = {"fold_ordered": 2}

# (task, context, setting, value): switched off by split_criterion.
OFF = [
    # The sign of a gradient times a positive factor is its own sign.
    *[(task, SIGN, *ADAM) for task in ("regression", "binary", "poisson", "rank")],
    ("rank", {**SIGN, "hetero_trees": True, "n_trees_per_round": 3}, *ADAM),
    ("regression", {**SIGN, "monotone_constraints": MONOTONE}, *ADAM),
    ("binary", AUC, *ADAM),
    # "auc" splits on the labels, and the leaves take gradients at the served margins.
    *[("binary", AUC, name, value) for name, value in SHAPING],
    # Without weights the fit draws its row samples, masks and tree seeds from the same stream,
    # grows several trees a round at once, and takes the plain step under a constraint.
    *[("binary", {**AUC, **context}, "bagging_temperature", 1.0) for context in (
        {"subsample_rate": 0.7, "colsample_bytree": 0.5}, {"extra_trees": True, "random_strength": 1.0},
        {"n_trees_per_round": 2}, {"monotone_constraints": MONOTONE}, {"dart_rate": 0.2})],
    *[("binary", {**AUC, "n_trees_per_round": 2, "ncl_lambda": 0.5}, name, value) for name, value in SHAPING],
    # The fold tracks' values replace the leaves', and clipping keeps every gradient's sign.
    *[(task, {**SIGN, **FOLDS}, "grad_clip", 0.05) for task in ("regression", "binary", "poisson", "rank")],
    ("regression", {**SIGN, **FOLDS, "fold_ordered": 3, "honest": True, "n_trees_per_round": 2}, "grad_clip", 0.05),
    # Under "auc" the search reads the labels, which no orthogonalisation reaches.
    *[("binary", {**AUC, **FOLDS, **context}, name, value) for name, value in (("grad_clip", 0.05), ("ortho_alpha", 1.0))
      for context in ({}, {"hetero_trees": True, "n_trees_per_round": 3})],
]

# (task, context, setting, value): the setting still acts, and fit does not warn.
ACTS = [
    # Leaf-wise trees search the gradients themselves, ranks and "auc" outside "binary" follow
    # the factors.
    ("binary", {**SIGN, "grow_policy": "leafwise"}, *ADAM),
    ("regression", {"split_criterion": "rank"}, *ADAM),
    ("regression", AUC, *ADAM),
    # A GOSS sample, honest leaves and cyclic feature scores read the shaped gradients.
    ("binary", {**AUC, "goss_top_rate": 0.3, "goss_other_rate": 0.2}, "grad_clip", 0.05),
    ("binary", {**AUC, "honest": True}, "grad_momentum", 0.5),
    ("binary", {**AUC, "cyclic_features": True, "adaptive_cyclic_order": True}, "grad_momentum", 0.5),
    # Bagging switches off GOSS and mixed rounds, and then acts by that.
    ("binary", {**AUC, "goss_top_rate": 0.3, "goss_other_rate": 0.2}, "bagging_temperature", 1.0),
    ("binary", {**AUC, "hetero_trees": True, "n_trees_per_round": 3}, "bagging_temperature", 1.0),
    # Under fold tracks a GOSS sample or lookup tables read the clipped gradients' size, and
    # "sign" reads the signs the orthogonalisation may turn; momentum and residual focus move the
    # hessians whose node sums predict_pruned weighs.
    ("regression", {**SIGN, **FOLDS, "goss_top_rate": 0.3, "goss_other_rate": 0.2}, "grad_clip", 0.05),
    ("poisson", {**SIGN, **FOLDS, "cat_lookup_smooth": 1.0}, "grad_clip", 0.05),
    ("regression", {**SIGN, **FOLDS}, "ortho_alpha", 1.0),
    ("binary", {**AUC, **FOLDS}, "grad_momentum", 0.5),
    *[(task, {**SIGN, **FOLDS, "residual_focus_alpha": 1.0}, "residual_focus_mode", "split")
      for task in ("regression", "binary")],
]


@pytest.mark.parametrize("task, context, name, value", OFF + ACTS)
def test_gradient_shaping_warns_exactly_where_the_split_targets_leave_it_unread(task, context, name, value):
    without, _ = fit(task, context)
    with_setting, messages = fit(task, {**context, name: value})
    warned = switched_off(messages, name)
    assert len(warned) <= 1, messages
    assert bool(warned) == ((task, context, name, value) in OFF), messages
    assert (readers_that_differ(with_setting, without) == []) == bool(warned), (task, context, name, messages)
    if warned:
        assert warned[0].startswith(f"{name} is switched off by split_criterion: "), warned


@pytest.mark.parametrize("name, value", SHAPING)
def test_soft_labels_let_the_sign_search_see_the_shaped_gradients(name, value):
    # With labels 0 and 1 the sign of a "binary" gradient is the label's; between them it
    # follows the margins, which these settings move.
    without, _ = fit("binary", SIGN, soft_labels=True)
    with_setting, messages = fit("binary", {**SIGN, name: value}, soft_labels=True)
    assert not switched_off(messages, name), messages
    assert "predict" in readers_that_differ(with_setting, without)
