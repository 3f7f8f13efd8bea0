"""Saved model files of a few fixed fits, pinned byte for byte.

A refactoring that changes any of these hashes changed what training computes. Each fit covers
a different path: plain regression with evaluation rows and row sampling, categorical data
whose trees are audited on held-out rows, fold-ordered boosting, supervised bins, and a
policy text that names no grower.
"""
import hashlib

import numpy as np
import pytest

import ornavex


def make_data(task, n, seed, categorical):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 9))
    x[rng.random(n) < 0.1, 8] = np.nan
    if categorical:
        x[:, :3] = rng.integers(0, 60, size=(n, 3))
    signal = 1.5 * np.sin(x[:, 0]) + np.sin(2.0 * x[:, 2]) + 0.5 * x[:, 3] * x[:, 2] + 0.2 * (x[:, 1] % 3)
    if task == "regression":
        return x, signal + 0.5 * rng.normal(size=n)
    if task == "poisson":
        return x, rng.poisson(np.exp(0.3 * signal)).astype(np.float64)
    return x, (signal + rng.normal(size=n) > 0.0).astype(np.float64)


CASES = [
    ("regression", dict(seed=4, subsample_rate=0.7, colsample_bytree=0.8, max_depth=4, l1_reg=0.2), False,
     "0f624ebaaf195363b40e07648dd0a221e42a2c53947992050fb3f66c591b02a4"),
    ("binary", dict(seed=11, colsample_bylevel=0.7, gamma=0.05, random_strength=0.3, cat_smooth=3.0), True,
     "dc272f2b82aa3561dc890e253434f8e48e1a5d3fc56d2c9e753c7195fd252bbb"),
    ("poisson", dict(seed=6, fold_ordered=3), False,
     "c7f5466a70083651075fee1e49030125f2d957f1fcd96e413df9c5f219d3cda8"),
    ("rank", dict(seed=7, supervised_bins=True), False,
     "b59facfe1fb0dffb8b1b85e7da4dce82597881d0445a46af6a644fdad32c0acb"),
    ("binary", dict(seed=12, grow_policy="breadthwise", split_criterion="rank"), True,
     "25330fa2e4a80c07da9c1a85380792170c6ef3f77e426d06390367ef7966be49"),
]


@pytest.mark.parametrize("task, settings, categorical, expected", CASES)
def test_saved_model_bytes_are_pinned(tmp_path, task, settings, categorical, expected):
    x, y = make_data(task, 1200, 1, categorical)
    eval_x, eval_y = make_data(task, 300, 2, categorical)
    if categorical:
        settings = dict(settings, cat_features=[True] * 3 + [False] * 6)
    model = ornavex.OrnavexModel(task=task, **settings)
    model.fit(x, y, 20, eval_x=eval_x, eval_y=eval_y)
    path = tmp_path / "model.json"
    model.save_model(str(path))
    assert hashlib.sha256(path.read_bytes()).hexdigest() == expected
