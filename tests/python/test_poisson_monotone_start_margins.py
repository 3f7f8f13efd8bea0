"""A "poisson" fit under monotone constraints from start margins (an exposure offset) serves the
labels' mean, as the same fit without the constraint does, and keeps its direction: the clip that
makes a tree monotone must not lift the leaves the rise bound brought back onto their labels, under
every growth policy, row sampling, leaf kind, sample weights and several trees a round."""

import numpy as np
import pytest

import ornavex

GRID = np.linspace(-3.0, 3.0, 13)


def exposure_rows(mean, seed=0, n=300):
    """Counts of mean `mean` times an exposure in (0.01, 1] times exp(0.5 x0); 10 % NaN in x1 and
    a six-level code in x3."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    x[rng.random(n) < 0.1, 1] = np.nan
    x[:, 3] = rng.integers(0, 6, size=n)
    exposure = np.clip(rng.beta(2.0, 1.0, size=n), 0.01, 1.0)
    y = rng.poisson(mean * exposure * np.exp(0.5 * x[:, 0])).astype(np.float64)
    return x, y, np.log(exposure), rng.uniform(0.2, 3.0, size=n)


# (label mean, settings, weighted): before the mend each of these served 1.05x to 15x the labels'
# mean or was refused in round 0 with non-finite margins.
CASES = [
    (100, dict(), False),
    (1e4, dict(), True),
    (1e4, dict(grow_policy="oblivious", leaf_eb=True), False),
    (1e4, dict(leaf_correction=1), True),
    (100, dict(grow_policy="leafwise", adaptive_leaf_experts=True), False),
    (1e4, dict(grow_policy="adaptive", subsample_rate=0.5), False),
    (1e4, dict(use_bootstrap=True, leaf_linear=True), False),
    (1e4, dict(grow_policy="trunk1_balanced", goss_top_rate=0.2, goss_other_rate=0.1, cat_lookup_smooth=10.0),
     True),
    (1e4, dict(honest=True, n_trees_per_round=2), False),
]


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("mean,settings,weighted", CASES,
                         ids=["plain", "weights", "oblivious_eb", "leaf_correction", "leafwise_experts",
                              "adaptive_subsample", "bootstrap_linear", "trunk_goss_lookups", "honest_two_trees"])
def test_served_mean_follows_the_labels_and_the_direction_holds(mean, settings, weighted):
    x, y, start, weights = exposure_rows(mean)
    w = weights if weighted else None
    model = ornavex.OrnavexModel(task="poisson", learning_rate=0.3, max_depth=3, monotone_constraints=[1, 0, 0, 0],
                                 seed=1, **settings)
    model.fit(x, y, 100, init_score=start, sample_weight=w)
    served = np.asarray(model.predict(x, init_score=start))
    assert np.average(served, weights=w) / np.average(y, weights=w) == pytest.approx(1.0, abs=0.05)
    # Rising along x0 for 40 rows, whatever their other columns.
    along = np.repeat(x[:40], len(GRID), axis=0)
    along[:, 0] = np.tile(GRID, 40)
    curves = np.asarray(model.predict(along, init_score=np.repeat(start[:40], len(GRID)))).reshape(40, -1)
    assert np.all(np.diff(curves, axis=1) >= -1e-12 * np.max(curves))


def sized_counts(seed, sign, start, n=1000):
    """Counts of mean 20 times a size in (0.2, 2) times exp(0.6 sign x0), with the start margins
    `start` names: log(size), zeros for counts of size 1 (3 log units below their level), or
    log(size) moved 4 below or 3 above."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    x[rng.random(n) < 0.1, 1] = np.nan
    x[:, 3] = rng.integers(0, 6, size=n)
    size = np.ones(n) if start == "zeros" else rng.uniform(0.2, 2.0, size=n)
    y = rng.poisson(20.0 * size * np.exp(0.6 * sign * x[:, 0])).astype(np.float64)
    shift = {"offsets": 0.0, "zeros": 0.0, "far_below": -4.0, "above": 3.0}[start]
    return x, y, np.log(size) + shift, rng.uniform(0.5, 2.0, size=n)


def deviance(y, mu):
    terms = np.where(y > 0, y * np.log(np.where(y > 0, y, 1.0) / mu) - (y - mu), mu)
    return 2.0 * float(np.mean(terms))


# (settings, start margins, sign, weighted): before the mend, the constrained fits of every case
# started below the labels held out 1.9x to 10x the deviance of the unconstrained one.
COST_CASES = [
    (dict(), "offsets", 1, False),
    (dict(), "zeros", 1, False),
    (dict(), "far_below", -1, True),
    (dict(), "above", 1, False),
    (dict(max_depth=1), "zeros", 1, False),
    (dict(grow_policy="leafwise"), "offsets", -1, False),
    (dict(grow_policy="oblivious", subsample_rate=0.5), "zeros", 1, False),
    (dict(grow_policy="adaptive", use_bootstrap=True), "offsets", 1, False),
    (dict(grow_policy="trunk1_balanced", max_depth=5, goss_top_rate=0.2, goss_other_rate=0.1), "offsets", -1, False),
    (dict(honest=True, n_trees_per_round=2), "offsets", 1, True),
    (dict(cat_features=[False, False, False, True], cat_lookup_smooth=10.0, leaf_correction=1), "zeros", 1, False),
    (dict(fold_ordered=3), "offsets", 1, False),
    (dict(ordered_boost=True, subsample_rate=0.8), "far_below", 1, False),
]


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("settings,start,sign,weighted", COST_CASES,
                         ids=["offsets", "zeros", "far_below_falling_weighted", "above", "stumps",
                              "leafwise_falling", "oblivious_subsample", "adaptive_bootstrap",
                              "trunk_goss_falling", "honest_two_trees_weighted", "lookup_correction",
                              "fold_ordered", "ordered_far_below"])
def test_true_sign_constraint_costs_little_from_any_start(settings, start, sign, weighted):
    x, y, margins, weights = sized_counts(0, sign, start)
    x_new, y_new, margins_new, _ = sized_counts(1, sign, start)
    losses = []
    for constraint in ([0, 0, 0, 0], [sign, 0, 0, 0]):
        model = ornavex.OrnavexModel(**{"task": "poisson", "learning_rate": 0.1, "max_depth": 3, "seed": 1,
                                        "monotone_constraints": constraint, **settings})
        model.fit(x, y, 120, init_score=margins, sample_weight=weights if weighted else None)
        losses.append(deviance(y_new, np.asarray(model.predict(x_new, init_score=margins_new))))
    assert losses[1] <= 1.2 * losses[0]
