"""Rows of sample weight 0: the loss does not see them, so neither may anything else a fit does."""

import warnings

import numpy as np
import pytest

import ornavex
from support import relabelled

N = 300
CLASSES = 3


def rows(task, seed=0):
    """Training rows with a code column and missing values, 15 % of them of weight 0, and held-out
    rows from the same generator."""
    rng = np.random.default_rng(seed)
    total = 2 * N
    x = rng.normal(size=(total, 4))
    x[:, 3] = rng.integers(0, 6, total)
    x[rng.random(total) < 0.05, 1] = np.nan
    s = np.nan_to_num(x[:, 0] + np.sin(2 * x[:, 1]) + 0.5 * x[:, 2] * x[:, 0] + 0.3 * (x[:, 3] % 3))
    if task == "regression":
        y = s + 0.5 * rng.normal(size=total)
    elif task in ("binary", "rank"):
        y = (s + 0.8 * rng.normal(size=total) > 0).astype(float)
    elif task == "multiclass":
        y = np.digitize(s + 0.6 * rng.normal(size=total), [-0.5, 0.5]).astype(float)
    else:
        y = rng.poisson(np.exp(0.8 * s)).astype(float)
    w = rng.uniform(0.5, 2.0, N)
    w[rng.random(N) < 0.15] = 0.0
    return x[:N], y[:N], w, x[N:], y[N:]


def fitted(task, x, y, w, init, **settings):
    model = ornavex.OrnavexModel(task=task, max_depth=4, learning_rate=0.3, seed=3,
                                 cat_features=[False, False, False, True], **settings)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model.fit(x, y, 15, sample_weight=w, init_score=init)
    return model


# (task, settings): each split criterion, growth policy, row sampling and leaf kind at least once.
CASES = [
    ("regression", dict(split_criterion="rank")),
    ("poisson", dict(split_criterion="rank")),
    ("binary", dict(split_criterion="sign")),
    ("binary", dict(split_criterion="auc", min_child_weight=0.0)),
    ("regression", dict(split_criterion="sign", subsample_rate=0.7)),
    ("rank", {}),
    ("rank", dict(grow_policy="leafwise", use_bootstrap=True)),
    ("binary", dict(rank_mix_alpha=0.5)),
    ("regression", dict(huber_delta=-1.0, grow_policy="oblivious")),
    ("poisson", dict(goss_top_rate=0.2, goss_other_rate=0.2, grow_policy="adaptive")),
    ("regression", dict(honest=True, honest_fraction=0.0, subsample_rate=0.7)),
    ("binary", dict(ordered_boost=True, subsample_rate=0.7)),
    ("regression", dict(fold_ordered=3, cat_lookup_smooth=5.0)),
    ("binary", dict(expert_leaf_admission=True, expert_min_leaf=16)),
    ("poisson", dict(grow_policy="trunk1_balanced", bagging_temperature=1.0, leaf_correction=1)),
    ("multiclass", dict(subsample_rate=0.7, n_trees_per_round=2)),
    ("multiclass", dict(multiclass_pair_sequence=True)),
    ("multiclass", dict(multi_output_tree=True, ordered_boost=True, subsample_rate=0.7)),
]


@pytest.mark.parametrize("task, settings", CASES, ids=lambda c: str(c))
def test_labels_and_start_margins_of_weightless_rows_change_nothing(task, settings):
    """The fit serves every row the same bits whatever the rows of weight 0 carry, and no leaf
    holds such rows alone."""
    x, y, w, hx, _ = rows(task)
    zero = w == 0
    per_class = CLASSES if task == "multiclass" else 1
    rng = np.random.default_rng(1)
    init = 0.3 * rng.normal(size=N * per_class)
    moved = init.reshape(N, per_class).copy()
    moved[zero] += 3.0 * rng.normal(size=(zero.sum(), per_class))
    a = fitted(task, x, y, w, init, **settings)
    b = fitted(task, x, relabelled(task, y, zero, rng), w, moved.ravel(), **settings)
    held_init = np.zeros(len(hx) * per_class)
    assert np.array_equal(a.predict(x, init_score=init), b.predict(x, init_score=init))
    assert np.array_equal(a.predict(hx, init_score=held_init), b.predict(hx, init_score=held_init))
    if settings.get("grow_policy") != "oblivious":  # oblivious levels leave rowless leaves by design
        leaves = np.asarray(a.leaf_indices(x)).reshape(N, -1)
        alone = [np.setdiff1d(leaves[zero, t], leaves[~zero, t]) for t in range(leaves.shape[1])]
        assert sum(len(a) for a in alone) == 0


@pytest.mark.parametrize("task", ["regression", "binary", "poisson"])
def test_rank_criterion_serves_held_out_rows_like_the_fit_without_weightless_rows(task):
    """The centred ranks once gave a weightless row a middle rank and a search weight of 1: the
    search isolated such rows in leaves whose values stayed in rank units, which held-out rows
    then reached ("poisson" served up to 1e37). Now the held-out loss is that of the fit without
    them, up to the binning edges they still shape, which move a single seed's loss by up to
    12 %: the mean ratio over seeds is held to 10 %."""
    def loss(p, hy):
        if task == "regression":
            return np.mean((hy - p) ** 2)
        if task == "binary":
            return np.mean(np.logaddexp(0, p) - hy * p)
        return 2.0 * np.mean(np.where(hy > 0, hy * np.log(np.where(hy > 0, hy, 1.0) / p), 0.0) - (hy - p))

    ratios = []
    for seed in range(5):
        x, y, w, hx, hy = rows(task, seed=seed)
        keep = w > 0
        kw = dict(split_criterion="rank")
        with_rows = fitted(task, x, y, w, None, **kw).predict(hx)
        without = fitted(task, x[keep], y[keep], w[keep], None, **kw).predict(hx)
        ratios.append(loss(with_rows, hy) / loss(without, hy))
        if task == "poisson":
            assert np.max(with_rows) <= 10 * np.max(y), seed
    assert np.mean(ratios) <= 1.1, ratios


def test_rank_criterion_fit_follows_the_labels_units():
    """Labels x 1/8 serve the predictions x 1/8 with weightless rows too."""
    x, y, w, hx, _ = rows("regression", seed=2)
    a = fitted("regression", x, y, w, None, split_criterion="rank").predict(hx)
    b = fitted("regression", x, y / 8, w, None, split_criterion="rank").predict(hx)
    np.testing.assert_allclose(8 * b, a, rtol=1e-9, atol=1e-9 * np.std(a))
