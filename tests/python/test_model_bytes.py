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
     "df1fce704588521cc470eba246021383e4e4e74dd210c2c654f3ecaaec0b9a52"),
    ("binary", dict(seed=11, colsample_bylevel=0.7, gamma=0.05, random_strength=0.3, cat_smooth=3.0), True,
     "b1521f64db3133b0120f3839894cd6fa92160b22be666d1facb5205468fcd71b"),
    ("poisson", dict(seed=6, fold_ordered=3), False,
     "e51ebc27726f57a522fc723e3c92daf4f3ae28487681f13bcead6c16e20b2a93"),
    # The file holds the validation history and best round, by the pair loss for "rank".
    ("rank", dict(seed=7, supervised_bins=True), False,
     "38a92d98606048456e18bead6e94d28db83194d0ad96fbc6f0b274091e489f47"),
    ("binary", dict(seed=12, grow_policy="breadthwise", split_criterion="rank"), True,
     "98a1bb32154a388f6f7c903693ececa556da2433174cb5b0a979d223f890d7e4"),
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
