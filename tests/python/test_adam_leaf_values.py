"""Under adam_beta2 the Adam factors reweight the rows only for the split search: leaf values,
lookup tables and leaf models are fitted to the task's own gradients, so a fit settles where the
loss does. With the factors in the leaf values, every leaf settled where the reweighted gradients
cancel: a "poisson" fit served means 10 to 40 % below its labels' and its deviance rose."""

import numpy as np
import pytest

import ornavex

OrnavexModel = ornavex.OrnavexModel

N_ROWS = 600
CATEGORICAL = [True, True, True, False, False]


@pytest.fixture(scope="module")
def data():
    """An 8-, a 40- and a 120-level code column and two numeric ones, 10 % NaN in each."""
    rng = np.random.default_rng(5)
    codes = [rng.integers(0, k, N_ROWS) for k in (8, 40, 120)]
    x1, x2 = rng.standard_normal(N_ROWS), rng.standard_normal(N_ROWS)
    eta = rng.normal(0, 0.5, 8)[codes[0]] + rng.normal(0, 0.3, 40)[codes[1]] + 0.5 * x1 + 0.3 * np.sin(2 * x2)
    x = np.column_stack([*codes, x1, x2]).astype(np.float64)
    x[rng.random(x.shape) < 0.1] = np.nan
    labels = {
        "regression": 3.0 * eta + 10.0 + rng.standard_normal(N_ROWS),
        "poisson": rng.poisson(np.exp(1.0 + eta)).astype(np.float64),
        "binary": (rng.random(N_ROWS) < 1.0 / (1.0 + np.exp(-2.0 * eta))).astype(np.float64),
    }
    weights = rng.uniform(0.3, 3.0, N_ROWS)
    return x, labels, weights


def served_mean(task, prediction):
    return 1.0 / (1.0 + np.exp(-prediction)) if task == "binary" else prediction


def training_loss(task, y, prediction, w):
    if task == "regression":
        return np.average((y - prediction) ** 2, weights=w)
    if task == "poisson":
        return np.average(prediction - y * np.log(prediction), weights=w)
    return np.average(np.logaddexp(0.0, prediction) - y * prediction, weights=w)


LEAVES = {"plain": {}, "lookups": {"cat_lookup_smooth": 5.0},
          "experts": {"cat_lookup_smooth": 5.0, "adaptive_leaf_experts": True}}
# (task, leaf kind, further settings, fit arguments)
CASES = [
    ("poisson", "plain", {"max_depth": 1}, {}),
    ("poisson", "plain", {}, {}),
    ("poisson", "plain", {"grow_policy": "leafwise"}, {"sample_weight": True}),
    ("poisson", "plain", {"grow_policy": "oblivious", "subsample_rate": 0.6}, {}),
    ("poisson", "plain", {"use_bootstrap": True}, {"init_score": True}),
    ("poisson", "plain", {"honest": True}, {}),
    ("poisson", "plain", {"bagging_temperature": 1.0}, {}),
    ("poisson", "plain", {"n_trees_per_round": 2}, {}),
    ("poisson", "lookups", {"max_depth": 1}, {}),
    ("poisson", "lookups", {"grow_policy": "oblivious"}, {"sample_weight": True}),
    ("poisson", "experts", {}, {}),
    ("regression", "plain", {"max_depth": 1}, {"sample_weight": True}),
    ("regression", "lookups", {"grow_policy": "leafwise", "honest": True}, {}),
    ("binary", "plain", {"n_trees_per_round": 2}, {}),
    ("binary", "lookups", {"honest": True}, {}),
]


@pytest.mark.parametrize("task, leaves, settings, arguments", CASES,
                         ids=[f"{t} {k} {s} {sorted(a)}" for t, k, s, a in CASES])
def test_served_mean_and_loss_follow_the_labels(data, task, leaves, settings, arguments):
    x, labels, weights = data
    y = labels[task]
    w = weights if arguments.get("sample_weight") else np.ones(N_ROWS)
    fit_args = {"sample_weight": weights} if arguments.get("sample_weight") else {}
    if arguments.get("init_score"):
        fit_args["init_score"] = 0.3 * np.nan_to_num(x[:, 3])
    model = OrnavexModel(task=task, adam_beta2=0.9, seed=1, cat_features=CATEGORICAL,
                         **{"learning_rate": 0.1, "max_depth": 3, **LEAVES[leaves], **settings})
    model.fit(x, y, 300, **fit_args)
    start = {"init_score": fit_args["init_score"]} if "init_score" in fit_args else {}
    losses = [training_loss(task, y, model.predict_truncated(x, k, **start), w) for k in (100, 200, 300)]
    assert losses[-1] <= min(losses) + 1e-3 * abs(min(losses))
    served = served_mean(task, model.predict(x, **start))
    gap = np.average(served, weights=w) - np.average(y, weights=w)
    assert abs(gap) < 0.02 * (np.std(y) if task == "regression" else np.average(y, weights=w))
