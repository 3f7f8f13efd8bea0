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
