"""Monotone constraints hold for the served model: raising a constrained feature never lowers
(+1) or raises (-1) a prediction, whatever grows, refits or refines the trees."""

import numpy as np
import pytest

import ornavex

OrnavexModel = ornavex.OrnavexModel


def true_function(x):
    return 1.5 * x[:, 0] + 0.5 * np.sin(3.0 * x[:, 1]) * (1.0 + x[:, 0]) + 0.5 * x[:, 0] * x[:, 2]


def make_data(n_rows, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1.0, 1.0, size=(n_rows, 3))
    return x, true_function(x) + rng.normal(0.0, 0.3, n_rows)


def labels(task, sign, x, y, seed=1):
    if task == "binary":
        return (sign * y > 0.0).astype(np.float64)
    if task == "poisson":
        return np.random.default_rng(seed).poisson(np.exp(0.5 * sign * true_function(x))).astype(np.float64)
    return sign * y


def worst_step(model, x, sign, feature=0, seed=2):
    """The most the prediction moves against the direction when the feature rises."""
    rows = x[np.random.default_rng(seed).integers(0, len(x), 400)]
    base = model.predict(rows)
    worst = 0.0
    for step in (0.02, 0.2, 1.0):
        raised = rows.copy()
        raised[:, feature] += step
        worst = min(worst, float(np.min(sign * (model.predict(raised) - base))))
    return worst


SETTINGS = [
    {},
    {"grow_policy": "leafwise"},
    {"grow_policy": "trunk1_balanced"},
    {"grow_policy": "adaptive"},
    {"grow_policy": "oblivious"},
    {"honest": True},
    {"extra_trees": True},
    {"lookahead_alpha": 0.5},
    {"n_trees_per_round": 3},
    {"dart_rate": 0.2},
    {"n_refine": 1},
    {"leaf_linear": True, "n_refine": 1},
    {"leaf_correction": 2},
]


@pytest.mark.parametrize("task", ["regression", "binary", "poisson"])
@pytest.mark.parametrize("setting", SETTINGS, ids=[" ".join(f"{k}={v}" for k, v in s.items()) or "depthwise"
                                                   for s in SETTINGS])
def test_prediction_follows_the_direction(setting, task):
    x, y = make_data(1500)
    for sign in (1, -1):
        model = OrnavexModel(task=task, max_depth=4, monotone_constraints=[sign, 0, 0], seed=1, **setting)
        model.fit(x, labels(task, sign, x, y), 30)
        assert worst_step(model, x, sign) >= -1e-12, sign
