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
     "e1e5342e2ffaa4c13fa76b17f99e96c5fa1d4a3eaaa00b9d5ee21277fb4967ee"),
    ("binary", dict(seed=11, colsample_bylevel=0.7, gamma=0.05, random_strength=0.3, cat_smooth=3.0), True,
     "b83e8e150dfe2cededadebee1613d90f3c9c7b1970b3c9865b39a528c0b93620"),
    ("poisson", dict(seed=6, fold_ordered=3), False,
     "369cec1fc87ac19c882577d813a64e6a68e0b9edd88af245a9b0a75bbfcfae5d"),
    # The file holds the validation history and best round, by the pair loss for "rank".
    ("rank", dict(seed=7, supervised_bins=True), False,
     "b531caf5cdb12bfc527154a5240f8e22ae6c64fcb7f83c8d0bba53ea2acbc047"),
    ("binary", dict(seed=12, grow_policy="breadthwise", split_criterion="rank"), True,
     "b2eac993732d8d804c5c27dc3386269012a2b98416e33e281bbdea597f1a9df3"),
]


# One case pins the fallback of an unknown growth policy, which fit warns about.
@pytest.mark.filterwarnings("ignore:grow_policy")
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
