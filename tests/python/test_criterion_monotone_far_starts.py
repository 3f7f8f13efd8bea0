"""Constrained fits whose split search reads other targets than the gradients, from start margins
far off their labels. Under "rank" a true-sign constraint costs a "poisson" fit little: there the
gradients' ranks are those of the labels whatever the margins, so every early tree would search
one partition and pile its steps up along the constrained column at the same cuts, which no later
tree may take back; the search ranks the rows' own steps instead. Under "sign" and "auc" a
"binary" fit grows one partition every round, whose bounded refit could drag the side of rows
already past their labels further on: its training loss does not climb. Each fit still follows
its direction."""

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


def classes(seed, n, sign, shift, weighted):
    """The counts' level as the logit of 0/1 labels (2 x level - 0.5); start margins `shift` - 0.5."""
    x, _, _, weights = counts(seed, n, sign, shift, weighted)
    level = 0.6 * sign * x[:, 0] + 0.4 * np.sin(2.0 * x[:, 1]) + EFFECTS[x[:, 3].astype(int)]
    rng = np.random.default_rng([seed, 1])
    y = (rng.random(n) < 1.0 / (1.0 + np.exp(0.5 - 2.0 * level))).astype(np.float64)
    return x, y, np.full(n, shift - 0.5), weights


def fitted(x, y, start, weights, signs, settings, task="poisson", rounds=150):
    model = OrnavexModel(task=task, max_depth=4, seed=3, cat_features=CATS, monotone_constraints=signs,
                         **{"learning_rate": 0.3, "split_criterion": "rank", **settings})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model.fit(x, y, rounds, init_score=start, sample_weight=weights)
    return model


def follows_direction(model, x, start, sign):
    base = np.asarray(model.predict(x, init_score=start))
    for step in (0.05, 0.5, 2.0):
        raised = x.copy()
        raised[:, 0] += step
        assert (sign * (np.asarray(model.predict(raised, init_score=start)) - base)).min() >= 0.0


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
    follows_direction(model, x_new, start_new, sign)


def log_loss(y, margins, weights):
    p = np.clip(1.0 / (1.0 + np.exp(-margins)), 1e-15, 1.0 - 1e-15)
    return float(np.average(-(y * np.log(p) + (1.0 - y) * np.log(1.0 - p)), weights=weights))


# (criterion, data seed, sign, start off the labels' level, sample weights, learning rate): the
# training loss climbed between 20 and 200 trees when the refit's pooling weighed
# the rows past their labels by their vanishing hessians.
BINARY_CASES = [
    ("sign", 0, 1, -4.0, False, 0.3),
    ("sign", 0, 1, 2.0, True, 0.3),
    ("sign", 10, -1, -4.0, True, 0.5),
    ("auc", 10, 1, 2.0, True, 0.5),
    ("auc", 0, -1, -4.0, True, 0.3),
    ("auc", 10, -1, 2.0, False, 0.3),
]


@pytest.mark.parametrize("criterion, seed, sign, shift, weighted, rate", BINARY_CASES,
                         ids=[f"{c} {s} {g:+d} {h:+g}{' weights' if w else ''} lr {r}"
                              for c, s, g, h, w, r in BINARY_CASES])
def test_a_binary_training_loss_does_not_climb_from_far_off(criterion, seed, sign, shift, weighted, rate):
    x, y, start, weights = classes(seed, 1000, sign, shift, weighted)
    model = fitted(x, y, start, weights, [sign, 0, 0, 0], {"split_criterion": criterion, "learning_rate": rate},
                   task="binary", rounds=200)
    losses = [log_loss(y, np.asarray(model.predict_truncated(x, k, init_score=start)), weights)
              for k in range(20, 201, 20)]
    assert max(b - min(losses[:i + 1]) for i, b in enumerate(losses)) <= 1e-9, np.round(losses, 4)
    follows_direction(model, x, start, sign)
