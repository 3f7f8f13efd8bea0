"""An unconstrained "binary" fit from start margins far below its labels' base rate ends
near the same fit started at that rate: far from its labels a leaf's Newton value grows like
1 / p (1 - p), so the first trees' leaves would close their gaps at a multiple of the learning
rate and scatter the served values beyond what later trees take back. Over growth policies, leaf
kinds, row sampling, sample weights and several trees a round."""

import numpy as np
import pytest

import ornavex


def credit_rows(seed, n):
    """Defaults at about 8 %, with a 20-level region in x4 and 5 % NaN in x2."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5))
    x[:, 4] = rng.integers(0, 20, n)
    region = np.random.default_rng(97).normal(0.0, 0.4, 20)[x[:, 4].astype(int)]
    z = -2.7 + 0.8 * x[:, 0] - 0.6 * x[:, 1] + 0.5 * np.tanh(2.0 * x[:, 2]) + region
    x[rng.random(n) < 0.05, 2] = np.nan
    return x, (rng.random(n) < 1.0 / (1.0 + np.exp(-z))).astype(np.float64), rng.uniform(0.3, 3.0, n)


def log_loss(y, z):
    return float(np.mean(np.logaddexp(0.0, z) - y * z))


# (settings, weighted): from 4 logits below, the far-started fits held out 1.5x to 100x the log
# loss of the same fit from the labels' base rate before the hold.
CASES = [
    (dict(), False),
    (dict(), True),
    (dict(grow_policy="leafwise", subsample_rate=0.7), False),
    (dict(grow_policy="oblivious", use_bootstrap=True), True),
    (dict(grow_policy="trunk1_balanced", n_trees_per_round=2), False),
    (dict(cat_features=[False] * 4 + [True], cat_lookup_smooth=10.0), False),
    (dict(adaptive_leaf_experts=True), False),
    (dict(leaf_linear=True, n_refine=2), False),
    (dict(goss_top_rate=0.2, goss_other_rate=0.1, leaf_correction=1), True),
]


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("settings,weighted", CASES,
                         ids=["plain", "weighted", "leafwise_subsample", "oblivious_bootstrap_weighted", "trunk_two_trees",
                              "lookups", "experts", "linear_passes", "goss_correction_weighted"])
def test_far_start_ends_near_the_fit_from_the_base_rate(settings, weighted):
    x, y, weights = credit_rows(3, 5500)
    train, valid, held = slice(0, 2000), slice(2000, 3000), slice(3000, None)
    w = weights[train] if weighted else None
    rate = float(np.average(y[train], weights=w))
    level = np.log(rate / (1.0 - rate))
    losses = []
    for start in (level - 4.0, level):
        offsets = np.full(len(y), start)
        model = ornavex.OrnavexModel(task="binary", learning_rate=0.5, max_depth=4, early_stopping_rounds=20, seed=1,
                                     **settings)
        model.fit(x[train], y[train], 600, init_score=offsets[train], sample_weight=w, eval_x=x[valid],
                  eval_y=y[valid], eval_init_score=offsets[valid])
        losses.append(log_loss(y[held], np.asarray(model.predict(x[held], init_score=offsets[held]))))
    assert losses[0] <= 1.05 * losses[1]
