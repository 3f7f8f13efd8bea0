"""Fold-ordered tracks beside leaf models and step limits: the tracks move by the same kind of
terms the stored trees add (lookup tables, expert terms) and by the values the step limits leave,
so the model `predict` serves keeps converging instead of drifting away from its tracks."""
import numpy as np
import pytest

from ornavex import OrnavexModel


def leaf_model_data(task, seed=0):
    """1,000 rows: two normal columns and one 6-level categorical column whose level 2 shifts
    the signal by 0.5."""
    rng = np.random.default_rng(seed)
    n = 1000
    x = np.column_stack([rng.normal(size=n), rng.normal(size=n), rng.integers(0, 6, size=n).astype(float)])
    signal = x[:, 0] + 0.5 * x[:, 1] + 0.5 * (x[:, 2] == 2)
    noisy = signal + 0.3 * rng.normal(size=n)
    if task == "regression":
        y = noisy
    elif task == "binary":
        y = (noisy > 0.0).astype(float)
    elif task == "poisson":
        y = rng.poisson(np.exp(0.5 * signal)).astype(float)
    else:
        y = np.searchsorted(np.quantile(noisy, [0.25, 0.5, 0.75]), noisy).astype(float)
    return x, y


def training_loss(task, margins, y):
    if task == "regression":
        return np.mean((margins - y) ** 2)
    if task == "binary":
        return np.mean(np.logaddexp(0.0, margins) - y * margins)
    if task == "poisson":
        return np.mean(margins - y * np.log(margins))
    logits = margins.reshape(len(y), -1)
    top = logits.max(axis=1, keepdims=True)
    log_norm = top[:, 0] + np.log(np.exp(logits - top).sum(axis=1))
    return np.mean(log_norm - logits[np.arange(len(y)), y.astype(int)])


@pytest.mark.parametrize("task", ["regression", "binary", "poisson", "multiclass"])
@pytest.mark.parametrize("leaf_model", [{"cat_lookup_smooth": 10.0}, {"adaptive_leaf_experts": True}])
def test_fold_ordered_leaf_models_keep_lowering_the_training_loss(task, leaf_model):
    x, y = leaf_model_data(task)
    losses = []
    for rounds in (30, 300):
        model = OrnavexModel(task=task, cat_features=[False, False, True], seed=1, fold_ordered=2, **leaf_model)
        model.fit(x, y, rounds)
        margins = model.predict(x)
        assert np.all(np.isfinite(margins))
        losses.append(training_loss(task, margins, y))
    assert losses[1] <= 1.02 * losses[0]


@pytest.mark.parametrize("limit", [{"max_delta_step": 0.05}, {"newton_decrement_cap": 0.5}])
def test_fold_ordered_tracks_move_by_the_limited_steps(limit):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(1600, 5))
    y = x[:, 0] + 0.5 * x[:, 1] + 0.3 * x[:, 2] * x[:, 3] + np.sin(2 * x[:, 4]) + 0.5 * rng.normal(size=1600)
    errors = []
    for folds in (0, 4):
        model = OrnavexModel(task="regression", learning_rate=0.3, max_depth=4, seed=3, fold_ordered=folds, **limit)
        model.fit(x[:1200], y[:1200], 200)
        errors.append(np.mean((model.predict(x[1200:]) - y[1200:]) ** 2))
    assert errors[1] <= 1.2 * errors[0]
