"""Multiclass fits honour sample weights on every path of their rounds and in the passes after
them."""

import numpy as np
import pytest

from ornavex import OrnavexModel

CATS = [False, False, False, True]


def weighted_rows(n_rows=600, seed=0):
    """Three classes; half the rows weigh 0 and carry random labels."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, 4))
    x[:, 3] = rng.integers(0, 12, n_rows)
    signal = x[:, 0] + np.sin(2.0 * x[:, 1]) + 0.3 * (x[:, 3] % 3)
    y = np.digitize(signal + 0.3 * rng.normal(size=n_rows), [-0.5, 0.7]).astype(np.float64)
    w = np.ones(n_rows)
    dropped = rng.permutation(n_rows)[: n_rows // 2]
    w[dropped] = 0.0
    y[dropped] = rng.integers(0, 3, len(dropped))
    return x, y, w


def weighted_log_loss(raw, y, w):
    z = raw.reshape(len(y), -1)
    z = z - z.max(axis=1, keepdims=True)
    rows = np.log(np.exp(z).sum(axis=1)) - z[np.arange(len(y)), y.astype(int)]
    return float(np.sum(w * rows) / np.sum(w))


PATHS = {
    "per-class rounds": {},
    "two trees per round": {"n_trees_per_round": 2},
    "vector leaves": {"multi_output_tree": True},
    "coupled vector leaves": {"multi_output_tree": True, "multiclass_coupled_leaves": True},
    "ordered vector leaves": {"multi_output_tree": True, "ordered_boost": True},
    "pair sequence": {"multiclass_pair_sequence": True},
    "periodic refit": {"refine_every": 3},
    "fold-ordered": {"fold_ordered": 3},
    "honest": {"honest": True},
    "lookups": {"cat_lookup_smooth": 1.0, "cat_features": CATS},
    "coupled lookups": {"multi_output_tree": True, "multiclass_coupled_leaves": True, "cat_lookup_smooth": 1.0,
                        "cat_features": CATS},
}


@pytest.mark.parametrize("path", PATHS, ids=str)
def test_a_weighted_fit_lowers_the_weighted_loss(path):
    x, y, w = weighted_rows()
    unweighted = OrnavexModel(task="multiclass", seed=1, max_depth=3, **PATHS[path])
    unweighted.fit(x, y, 20)
    weighted = OrnavexModel(task="multiclass", seed=1, max_depth=3, **PATHS[path])
    weighted.fit(x, y, 20, sample_weight=w)
    assert not np.array_equal(weighted.predict(x), unweighted.predict(x))
    assert weighted_log_loss(weighted.predict(x), y, w) < weighted_log_loss(unweighted.predict(x), y, w)


def test_unit_weights_change_nothing():
    x, y, _ = weighted_rows()
    plain = OrnavexModel(task="multiclass", seed=1, max_depth=3, multi_output_tree=True)
    plain.fit(x, y, 5)
    unit = OrnavexModel(task="multiclass", seed=1, max_depth=3, multi_output_tree=True)
    unit.fit(x, y, 5, sample_weight=np.ones(len(y)))
    assert np.array_equal(unit.predict(x), plain.predict(x))


@pytest.mark.parametrize("setting", [{"n_refine": 1}, {"n_leaf_splits": 1}], ids=repr)
def test_passes_after_the_rounds_fit_the_weighted_rows(setting):
    x, y, w = weighted_rows(300)
    plain = OrnavexModel(task="multiclass", seed=1, max_depth=3)
    plain.fit(x, y, 10, sample_weight=w)
    model = OrnavexModel(task="multiclass", seed=1, max_depth=3, **setting)
    model.fit(x, y, 10, sample_weight=w)
    reference = weighted_log_loss(plain.predict(x), y, w)
    assert weighted_log_loss(model.predict(x), y, w) <= reference + 1e-9 * reference
