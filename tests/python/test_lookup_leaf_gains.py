"""A lookup leaf wins over a split, or joins a grown leaf, only by what its table gains beyond
the noise its cells fit. Judged by their in-sample gain, tables of a many-level column won at the
root of nearly every tree: the numeric columns were never split on, the training loss stalled and
held-out fits were 13 to 30 % worse than without lookup leaves."""

import json

import numpy as np
import pytest

import ornavex

OrnavexModel = ornavex.OrnavexModel

CATEGORICAL = [True, True, False, False, False, False]


def level_and_numeric_rows(seed, n_rows=1500):
    """A 200- and a 10-level code column with real effects, and four numeric columns that carry
    as much signal again: sin(2 x2) + x3 x4 + 0.5 x5."""
    rng = np.random.default_rng(seed)
    effects = np.random.default_rng(100)
    levels = rng.integers(0, 200, n_rows), rng.integers(0, 10, n_rows)
    num = rng.standard_normal((n_rows, 4))
    signal = (effects.normal(0, 1, 200)[levels[0]] + effects.normal(0, 1, 10)[levels[1]] + np.sin(2 * num[:, 0])
              + num[:, 1] * num[:, 2] + 0.5 * num[:, 3])
    x = np.column_stack([*levels, num]).astype(np.float64)
    labels = {
        "regression": signal + rng.standard_normal(n_rows),
        "poisson": rng.poisson(np.exp(0.3 * signal)).astype(np.float64),
        "binary": (rng.random(n_rows) < 1.0 / (1.0 + np.exp(-signal))).astype(np.float64),
        "multiclass": np.digitize(signal + rng.standard_normal(n_rows), [-1.0, 1.0]).astype(np.float64),
    }
    return x, labels


def loss(task, y, prediction):
    p = np.asarray(prediction)
    if task == "regression":
        return np.mean((y - p) ** 2)
    if task == "poisson":
        return np.mean(p - y * np.log(p))
    if task == "binary":
        return np.mean(np.logaddexp(0.0, p) - y * p)
    z = p.reshape(len(y), -1)
    z = z - z.max(axis=1, keepdims=True)
    return -np.mean((z - np.log(np.exp(z).sum(axis=1, keepdims=True)))[np.arange(len(y)), y.astype(int)])


def root_table_share(model, path):
    """The share of trees that are a single leaf holding a table."""
    model.save_model(str(path))
    trees = json.loads(path.read_text())["model"]["trees"]
    return sum(len(t["split_features"]) == 1 and t["cat_lookups"][0] is not None for t in trees) / len(trees)


POLICIES = [{}, {"grow_policy": "leafwise"}, {"grow_policy": "adaptive"}, {"extra_trees": True},
            {"grow_policy": "oblivious"}]
CASES = [(task, p) for task in ("regression", "poisson") for p in POLICIES] + \
        [("binary", {}), ("multiclass", {}), ("multiclass", {"grow_policy": "leafwise"})]


@pytest.mark.parametrize("task, policy", CASES, ids=[f"{t} {p}" for t, p in CASES])
def test_lookup_trees_keep_learning(tmp_path, task, policy):
    x, labels = level_and_numeric_rows(0)
    y = labels[task]
    per_round = 3 if task == "multiclass" else 1
    model = OrnavexModel(task=task, cat_features=CATEGORICAL, cat_lookup_smooth=1.0, seed=0, **policy)
    model.fit(x, y, 60)
    assert root_table_share(model, tmp_path / "m.json") < 0.5
    at = [loss(task, y, model.predict_truncated(x, k * per_round)) for k in (20, 40, 60)]
    # "adaptive" ends trees whose splits it finds insignificant, with or without lookup leaves.
    assert at[2] <= at[1] < at[0]


@pytest.mark.parametrize("task", ["regression", "poisson"])
def test_lookup_leaves_hold_out_no_worse_than_splits(task):
    ratios = []
    for seed in (1, 2, 3, 4):
        x, labels = level_and_numeric_rows(seed)
        xt, held_out = level_and_numeric_rows(seed + 10)
        fits = []
        for smooth in (1.0, 0.0):
            model = OrnavexModel(task=task, cat_features=CATEGORICAL, cat_lookup_smooth=smooth, seed=seed)
            model.fit(x, labels[task], 60)
            fits.append(loss(task, held_out[task], model.predict(xt)))
        ratios.append(fits[0] / fits[1])
    assert np.mean(ratios) < 1.0 and max(ratios) < 1.1


def zipf_code_rows(seed, n_rows=4000):
    """A 600-level code drawn Zipf-like (most levels hold a handful of rows), a 40- and a 7-level
    code and four numeric columns, all with real effects; the effects are the same for every seed,
    so rows of another seed are held-out rows of the same generator."""
    truth = np.random.default_rng(0)
    effects = [truth.normal(0.0, s, k) for k, s in ((600, 0.6), (40, 0.5), (7, 0.5))]
    rng = np.random.default_rng(seed)
    weights = 1.0 / np.arange(1, 601) ** 1.1
    codes = np.column_stack([rng.choice(600, n_rows, p=weights / weights.sum()), rng.integers(0, 40, n_rows),
                             rng.integers(0, 7, n_rows)])
    num = rng.standard_normal((n_rows, 4))
    signal = sum(e[codes[:, c]] for c, e in enumerate(effects)) + np.sin(2 * num[:, 0]) + \
        0.5 * num[:, 1] * num[:, 2] + 0.3 * num[:, 3]
    labels = {
        "regression": signal + rng.standard_normal(n_rows),
        "binary": (rng.random(n_rows) < 1.0 / (1.0 + np.exp(-signal))).astype(np.float64),
        "poisson": rng.poisson(np.exp(0.5 * signal - 0.3)).astype(np.float64),
    }
    return np.column_stack([codes, num]).astype(np.float64), labels


@pytest.mark.parametrize("task", ["regression", "binary", "poisson"])
def test_leafwise_lookups_pay_against_categorical_splits_of_many_small_levels(task):
    # A categorical split cuts the same noisy cells a table holds; weighed against a table that
    # gave up its cells' noise while the split kept its own, it won everywhere and leaf-wise trees
    # overfit the rare levels as if there were no lookups.
    for seed in (0, 1, 2):
        x, labels = zipf_code_rows(seed)
        xt, held_out = zipf_code_rows(seed + 100)
        fits = []
        for smooth in (5.0, 0.0):
            model = OrnavexModel(task=task, grow_policy="leafwise", cat_features=[True] * 3 + [False] * 4,
                                 cat_lookup_smooth=smooth, learning_rate=0.1, seed=seed)
            model.fit(x, labels[task], 60)
            fits.append(loss(task, held_out[task], model.predict(xt)))
        assert fits[0] < 0.95 * fits[1], seed


def leaf_table_share(model, path):
    """The share of leaves that hold a table."""
    model.save_model(str(path))
    trees = json.loads(path.read_text())["model"]["trees"]
    leaves = [c for t in trees for c, f in zip(t["cat_lookups"], t["split_features"]) if f == 2**32 - 1]
    return sum(c is not None for c in leaves) / len(leaves)


@pytest.mark.parametrize("task", ["regression", "binary", "poisson"])
def test_oblivious_tables_leave_a_code_without_effect_alone(tmp_path, task):
    # A table on top of a grown oblivious leaf was admitted by an estimate of what it gains on
    # other rows; the best of many leaves' estimates clears 0 on noise alone, and a code without
    # effect took a table in 3-4 % of all leaves, each keeping its cells' noise in the fit.
    rng = np.random.default_rng(7)
    weights = 1.0 / np.arange(1, 301) ** 1.1
    x = rng.standard_normal((4000, 4))
    x[:, 0] = rng.choice(300, 4000, p=weights / weights.sum())
    signal = np.sin(2 * x[:, 1]) + 0.5 * x[:, 2] - 0.3 * x[:, 3]
    y = {"regression": signal + rng.standard_normal(4000),
         "binary": (rng.random(4000) < 1.0 / (1.0 + np.exp(-signal))).astype(np.float64),
         "poisson": rng.poisson(np.exp(0.5 * signal)).astype(np.float64)}[task]
    model = OrnavexModel(task=task, grow_policy="oblivious", cat_features=[True, False, False, False],
                         cat_lookup_smooth=5.0, learning_rate=0.1, seed=0)
    model.fit(x, y, 100)
    share = leaf_table_share(model, tmp_path / "m.json")
    assert share < 0.01
