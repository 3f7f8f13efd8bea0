"""Ordered boosting with row subsampling and leaf models (expert terms, lookup tables) keeps
lowering the training loss of the served model: every term of a stored tree is fitted at the
training margins, not at the margins blended toward the out-of-bag predictions."""
import numpy as np
import pytest

from ornavex import OrnavexModel

CATEGORICAL = [False, False, False, True]


def make_data(task, levels):
    """1,000 rows of four normal columns; with levels, the last one a categorical column of that
    many levels with effects of their own."""
    rng = np.random.default_rng(1)
    n = 1000
    x = rng.normal(size=(n, 4))
    signal = x[:, 0] - 0.5 * x[:, 1] + np.sin(2 * x[:, 2])
    if levels:
        level = rng.integers(0, levels, size=n)
        x[:, 3] = level
        signal = signal + rng.normal(size=levels)[level]
    else:
        signal = signal + 0.3 * x[:, 3]
    if task == "regression":
        return x, signal + 0.5 * rng.normal(size=n)
    if task == "binary":
        return x, (signal + 0.5 * rng.normal(size=n) > 0.0).astype(float)
    return x, rng.poisson(np.exp(0.4 * signal)).astype(float)


def training_loss(task, served, y):
    if task == "regression":
        return np.mean((served - y) ** 2)
    if task == "binary":
        return np.mean(np.logaddexp(0.0, served) - y * served)
    return np.mean(served - y * np.log(served))


EXPERTS = {"adaptive_leaf_experts": True}
LOOKUPS = {"cat_lookup_smooth": 10.0, "cat_features": CATEGORICAL}


@pytest.mark.parametrize("task", ["regression", "binary", "poisson"])
@pytest.mark.parametrize("leaf_model, levels", [(EXPERTS, 0), (LOOKUPS, 40)], ids=["experts", "lookups"])
def test_ordered_leaf_models_keep_lowering_the_training_loss(task, leaf_model, levels):
    x, y = make_data(task, levels)
    model = OrnavexModel(task=task, learning_rate=0.3, seed=7, ordered_boost=True, subsample_rate=0.7, **leaf_model)
    model.fit(x, y, 500)
    losses = {}
    for rounds in (50, 150, 300, 500):
        served = np.asarray(model.predict_truncated(x, rounds))
        assert np.all(np.isfinite(served))
        losses[rounds] = training_loss(task, served, y)
    assert losses[500] <= 1.02 * min(losses[50], losses[150], losses[300]), losses
