"""A "multiclass" fit from start margins far from one class's labels ends near the same fit
started at the classes' rates: a class tree's leaf value is a Newton step on its class's column,
which far from its labels grows like 1 / p (1 - p), so the first tree would carry the class past
its labels by about as far as it started from them, and each leaf by its own distance. Over leaf
kinds, vector leaves (ordered buckets too), row sampling, honest trees, sample weights, a monotone
sign and several trees a round."""

import numpy as np
import pytest

import ornavex


def plan_rows(seed, n):
    """Three plan tiers (about 55 / 30 / 15 %) by income x0 and a 20-level region in x3."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    x[:, 3] = rng.integers(0, 20, n)
    region = np.random.default_rng(94).normal(0.0, 0.4, (20, 3))[x[:, 3].astype(int)]
    z = np.column_stack([np.zeros(n), -0.6 + 0.8 * x[:, 0] - 0.3 * x[:, 1], -1.6 + 1.4 * x[:, 0]]) + region
    p = np.exp(z - z.max(axis=1, keepdims=True))
    p /= p.sum(axis=1, keepdims=True)
    y = (p.cumsum(axis=1) < rng.random((n, 1))).sum(axis=1).astype(np.float64)
    return x, y, rng.uniform(0.3, 3.0, n)


def log_loss(y, margins):
    z = np.asarray(margins).reshape(len(y), -1)
    top = z.max(axis=1)
    return float(np.mean(top + np.log(np.exp(z - top[:, None]).sum(axis=1)) - z[np.arange(len(y)), y.astype(int)]))


LOOKUPS = dict(cat_features=[False] * 3 + [True], cat_lookup_smooth=10.0)
# (settings, weighted): from 4 logits above class 0, at learning_rate 0.5. Before the bound the
# weighted and constrained fits held out 1.05 and 1.17 times the level-started fit's log loss;
# ordered vector-leaf buckets, whose copies started from the classes' base scores whatever the
# start margins, 2.27.
CASES = [
    (dict(), False),
    (dict(), True),
    (dict(multi_output_tree=True), False),
    (dict(monotone_constraints=[-1, 0, 0, 0]), True),
    (dict(honest=True), False),
    (dict(grow_policy="leafwise", subsample_rate=0.7), False),
    (dict(grow_policy="oblivious", use_bootstrap=True), True),
    (dict(n_trees_per_round=2), False),
    (LOOKUPS, False),
    (dict(adaptive_leaf_experts=True, **LOOKUPS), False),
    (dict(multi_output_tree=True, ordered_boost=True), False),
]


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("settings,weighted", CASES,
                         ids=["plain", "weighted", "vector", "constrained_weighted", "honest", "leafwise_subsample",
                              "oblivious_bootstrap_weighted", "two_trees", "lookups", "experts", "ordered_vector"])
def test_far_start_ends_near_the_fit_from_the_class_rates(settings, weighted):
    x, y, weights = plan_rows(5, 5500)
    train, valid, held = slice(0, 2000), slice(2000, 3000), slice(3000, None)
    w = weights[train] if weighted else None
    rates = np.bincount(y[train].astype(int), weights=w, minlength=3)
    level = np.log(rates / rates.sum())
    losses = []
    for start in (level + [4.0, 0.0, 0.0], level):
        offsets = np.tile(start, (len(y), 1))
        model = ornavex.OrnavexModel(task="multiclass", learning_rate=0.5, max_depth=4, early_stopping_rounds=20,
                                     seed=1, **settings)
        model.fit(x[train], y[train], 600, init_score=offsets[train].ravel(), sample_weight=w, eval_x=x[valid],
                  eval_y=y[valid], eval_init_score=offsets[valid].ravel())
        losses.append(log_loss(y[held], model.predict(x[held], init_score=offsets[held].ravel())))
    assert losses[0] <= 1.05 * losses[1]
