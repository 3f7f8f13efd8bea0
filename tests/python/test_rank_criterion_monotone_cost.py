"""Under split_criterion "rank" a true-sign monotone constraint costs a "poisson" fit little even
from start margins far below its labels. There the gradients' ranks are those of the labels
whatever the margins, so every early tree would search one partition and pile its steps up along
the constrained column at the same cuts, which no later tree may take back; the search ranks the
rows' own steps instead. The constrained fit still follows its direction."""

import warnings

import numpy as np
import pytest

import ornavex

OrnavexModel = ornavex.OrnavexModel

CATS = [False, False, False, True]
EFFECTS = np.array([0.2, -0.3, 0.1, 0.4, -0.1, 0.0])


def counts(seed, n, sign, shift, weighted):
    """Counts of mean 20 x size x exp(level), the level rising with x0 by `sign`, a sine of x1 and
    a six-level code in x3; start margins log(20 x size) + `shift`."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    x[:, 3] = rng.integers(0, 6, size=n)
    level = 0.6 * sign * x[:, 0] + 0.4 * np.sin(2.0 * x[:, 1]) + EFFECTS[x[:, 3].astype(int)]
    size = rng.uniform(0.2, 2.0, size=n)
    y = rng.poisson(20.0 * size * np.exp(level)).astype(np.float64)
    weights = rng.uniform(0.2, 2.0, size=n) if weighted else None
    return x, y, np.log(20.0 * size) + shift, weights


def deviance(y, mu):
    terms = np.where(y > 0, y * np.log(np.where(y > 0, y, 1.0) / mu), 0.0) - (y - mu)
    return 2.0 * float(np.mean(terms))


def fitted(x, y, start, weights, signs, settings):
    model = OrnavexModel(task="poisson", max_depth=4, learning_rate=0.3, seed=3, split_criterion="rank",
                         cat_features=CATS, monotone_constraints=signs, **settings)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model.fit(x, y, 150, init_score=start, sample_weight=weights)
    return model


# (data seed, sign, start off the labels' level, sample weights, settings): each cost 1.06 to 1.55
# times the free fit's held-out deviance when the search ranked the gradients.
CASES = [
    (10, 1, -4.0, True, {}),
    (0, -1, -4.0, False, {}),
    (10, 1, -4.0, False, {"honest": True}),
    (10, -1, -4.0, True, {"subsample_rate": 0.7}),
    (10, 1, -4.0, False, {"use_bootstrap": True}),
    (10, 1, -4.0, True, {"leaf_correction": 1}),
    (10, 1, -4.0, False, {"hetero_trees": True, "n_trees_per_round": 3}),
]


@pytest.mark.parametrize("seed, sign, shift, weighted, settings", CASES,
                         ids=[f"{s} {g:+d} {h:+g}{' weights' if w else ''} {' '.join(o)}".strip()
                              for s, g, h, w, o in CASES])
def test_a_true_sign_constraint_costs_little_from_far_below(seed, sign, shift, weighted, settings):
    x, y, start, weights = counts(seed, 1000, sign, shift, weighted)
    x_new, y_new, start_new, _ = counts(seed + 1, 2000, sign, shift, False)
    losses = []
    for signs in ([0, 0, 0, 0], [sign, 0, 0, 0]):
        model = fitted(x, y, start, weights, signs, settings)
        losses.append(deviance(y_new, np.asarray(model.predict(x_new, init_score=start_new))))
    free, constrained = losses
    assert constrained <= 1.05 * free, (free, constrained)
    base = np.asarray(model.predict(x_new, init_score=start_new))
    for step in (0.05, 0.5, 2.0):
        raised = x_new.copy()
        raised[:, 0] += step
        moved = sign * (np.asarray(model.predict(raised, init_score=start_new)) - base)
        assert moved.min() >= 0.0
