"""Settings that change stored trees during the rounds, taken together with others: the periodic
leaf refit keeps the step limit and the values it does not estimate (internal nodes, which pruned
prediction reads, and leaves no training row reaches)."""

import json

import numpy as np
import pytest

import ornavex

OrnavexModel = ornavex.OrnavexModel

N_ROWS = 1000


def rows(task, seed=1):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(N_ROWS, 4))
    s = x[:, 0] - 0.5 * x[:, 1] + np.sin(2.0 * x[:, 2])
    noisy = s + 0.5 * rng.normal(size=N_ROWS)
    if task == "poisson":
        return x, rng.poisson(np.exp(0.4 * s)).astype(np.float64)
    if task == "binary":
        return x, (noisy > 0.3).astype(np.float64)
    if task == "multiclass":
        return x, np.digitize(noisy, [-0.5, 0.7]).astype(np.float64)
    return x, noisy


def stored_values(model, tmp_path):
    path = tmp_path / "model.json"
    model.save_model(str(path))
    return np.array([v for tree in json.loads(path.read_text())["model"]["trees"] for v in tree["values"]])


# (task, settings, rounds)
STEP_LIMIT_CASES = [
    ("regression", {"refine_every": 5}, 60),
    ("poisson", {"refine_every": 5}, 60),
    ("binary", {"refine_every": 3, "n_trees_per_round": 2}, 40),
    ("multiclass", {"refine_every": 5}, 30),
    ("regression", {"refine_every": 2, "refine_alpha": 0.5, "grow_policy": "oblivious"}, 40),
]


@pytest.mark.parametrize("task, settings, rounds", STEP_LIMIT_CASES,
                         ids=[f"{t} {s}" for t, s, _ in STEP_LIMIT_CASES])
def test_the_periodic_refit_keeps_the_step_limit(tmp_path, task, settings, rounds):
    x, y = rows(task)
    model = OrnavexModel(task=task, learning_rate=0.3, max_delta_step=0.3, seed=7, **settings)
    model.fit(x, y, rounds, sample_weight=np.random.default_rng(5).uniform(0.5, 2.0, N_ROWS))
    assert np.max(np.abs(stored_values(model, tmp_path))) <= 0.3


# Internal node values were divided by the learning rate at every pass: 1e66 after 150 passes.
@pytest.mark.parametrize("settings", [{}, {"grow_policy": "oblivious", "max_depth": 4}], ids=["depthwise", "oblivious"])
def test_the_periodic_refit_leaves_other_nodes_alone(tmp_path, settings):
    x, y = rows("regression")
    model = OrnavexModel(learning_rate=0.3, seed=1, refine_every=1, **settings)
    model.fit(x, y, 150)
    assert np.max(np.abs(stored_values(model, tmp_path))) < 50.0
    wide = 3.0 * np.random.default_rng(2).normal(size=(500, 4))
    assert np.max(np.abs(model.predict_pruned(wide, 2.0))) < 50.0
    assert np.max(np.abs(model.predict(wide))) < 50.0
