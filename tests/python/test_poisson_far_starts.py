"""An unconstrained "poisson" fit from start margins far below its counts (an exposure offset
with counts in the tens per unit of it) ends near the same fit started at the labels' level:
the first trees' leaves, whose Newton values grow with their labels over their means, must not
scatter the served values so that early stopping keeps a poor model. Over growth policies, leaf
kinds, row sampling, sample weights and several trees a round."""

import numpy as np
import pytest

import ornavex


def fleet_counts(seed, n):
    """Claims of about 20 per unit of exposure in (0.1, 1), with a 12-level region in x5 and 10 %
    NaN in x1; the offsets log(exposure) lie 3 log units below the counts."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 6))
    x[:, 5] = rng.integers(0, 12, n)
    region = np.random.default_rng(99).normal(0.0, 0.3, 12)[x[:, 5].astype(int)]
    exposure = rng.uniform(0.1, 1.0, n)
    rate = 20.0 * np.exp(0.4 * x[:, 0] - 0.3 * x[:, 1] + 0.2 * np.sin(2.0 * x[:, 2]) + region)
    x[rng.random(n) < 0.1, 1] = np.nan
    return x, rng.poisson(exposure * rate).astype(np.float64), np.log(exposure), rng.uniform(0.3, 3.0, n)


def deviance(y, mu):
    terms = np.where(y > 0, y * np.log(np.where(y > 0, y, 1.0) / mu) - (y - mu), mu)
    return 2.0 * float(np.mean(terms))


# (settings, weighted, tolerance): before the mend the far-started fit of each case held out
# 1.1x to 3x the deviance of the same fit from the labels' level. Fold tracks keep a few percent
# of cost from far below that max_delta_step=0.7 leaves them too. Leaf experts held out 1.07x to
# 1.10x while their linear terms kept the spread of their Newton steps, which far below grows
# with the leaf's labels over its means where the log gaps spread by that over the leaf's rate.
CASES = [
    (dict(), False, 1.05),
    (dict(), True, 1.05),
    (dict(grow_policy="leafwise", subsample_rate=0.7), False, 1.05),
    (dict(grow_policy="oblivious"), True, 1.05),
    (dict(grow_policy="adaptive", use_bootstrap=True), False, 1.05),
    (dict(grow_policy="trunk1_balanced", n_trees_per_round=2), False, 1.05),
    (dict(cat_features=[False] * 5 + [True], cat_lookup_smooth=10.0), False, 1.05),
    (dict(adaptive_leaf_experts=True), False, 1.05),
    (dict(adaptive_leaf_experts=True, goss_top_rate=0.2, goss_other_rate=0.1, grow_policy="oblivious"), True, 1.05),
    (dict(fold_ordered=3), False, 1.15),
    (dict(goss_top_rate=0.2, goss_other_rate=0.1, leaf_correction=1), True, 1.08),
]


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("settings,weighted,tolerance", CASES,
                         ids=["plain", "weighted", "leafwise_subsample", "oblivious_weighted", "adaptive_bootstrap",
                              "trunk_two_trees", "lookups", "experts", "experts_goss_oblivious_weighted", "fold_ordered",
                              "goss_correction_weighted"])
def test_far_start_ends_near_the_fit_from_the_level(settings, weighted, tolerance):
    x, y, offsets, weights = fleet_counts(0, 5500)
    train, valid, held = slice(0, 2000), slice(2000, 3000), slice(3000, None)
    w = weights[train] if weighted else None
    level = np.log(np.average(y[train], weights=w) / np.average(np.exp(offsets[train]), weights=w))
    losses = []
    for start in (offsets, offsets + level):
        model = ornavex.OrnavexModel(task="poisson", learning_rate=0.1, early_stopping_rounds=20, seed=1, **settings)
        model.fit(x[train], y[train], 600, init_score=start[train], sample_weight=w, eval_x=x[valid],
                  eval_y=y[valid], eval_init_score=start[valid])
        losses.append(deviance(y[held], np.asarray(model.predict(x[held], init_score=start[held]))))
    assert losses[0] <= tolerance * losses[1]
