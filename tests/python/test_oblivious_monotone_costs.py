"""What a true-sign constraint costs oblivious trees at learning_rate 0.5. A signed level splits
every node of the level, most of them not at their own best split, and the monotone order keeps
only the differences between children that follow the sign: where a split there is noise, the
noise along the sign stays and the noise against it is pooled away, so every tree would steepen
the fit along the constrained column, which no later tree, moving with the sign as each must,
can take back. A signed level therefore splits a node only where its children's values lie apart
beyond their noise, and the constrained fit stays within 5 % of the free one."""

import warnings

import numpy as np
import pytest

import ornavex

OrnavexModel = ornavex.OrnavexModel

CATS = [False, False, False, True]
EFFECTS = np.array([0.2, -0.3, 0.1, 0.4, -0.1, 0.0])


def rows(task, seed, n, sign, shift, weighted):
    """A level rising with x0 by `sign`, a sine of x1 and a six-level code in x3: "poisson" counts
    of mean 20 x size x exp(level) from start margins log(20 x size) + `shift`, or "regression"
    labels 3 x level plus noise from `shift` label deviations."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    x[:, 3] = rng.integers(0, 6, size=n)
    level = 0.6 * sign * x[:, 0] + 0.4 * np.sin(2.0 * x[:, 1]) + EFFECTS[x[:, 3].astype(int)]
    size = rng.uniform(0.2, 2.0, size=n)
    counts = rng.poisson(20.0 * size * np.exp(level)).astype(np.float64)
    weights = rng.uniform(0.2, 2.0, size=n) if weighted else None
    if task == "poisson":
        return x, counts, np.log(20.0 * size) + shift, weights
    y = 3.0 * level + 0.5 * np.random.default_rng([seed, 2]).normal(size=n)
    return x, y, np.full(n, shift * float(np.std(y))), weights


def held_out_loss(task, y, served):
    if task == "regression":
        return float(np.sqrt(np.mean((y - served) ** 2)))
    terms = np.where(y > 0, y * np.log(np.where(y > 0, y, 1.0) / served), 0.0) - (y - served)
    return 2.0 * float(np.mean(terms))


# (task, data seed, sign, start off the labels' level, sample weights, settings): each cost 1.07 to
# 1.21 times the free fit's held-out loss when every node of a signed level was split.
CASES = [
    ("poisson", 0, -1, -2.0, False, {}),
    ("poisson", 10, -1, -2.0, True, {}),
    ("poisson", 20, 1, 3.0, False, {}),
    ("poisson", 10, -1, 3.0, True, {}),
    ("poisson", 20, 1, -2.0, False, {"max_delta_step": 0.3}),
    ("poisson", 10, -1, -2.0, False, {"max_delta_step": 0.3}),
    ("regression", 20, 1, 2.0, False, {}),
]


@pytest.mark.parametrize("task, seed, sign, shift, weighted, settings", CASES,
                         ids=[f"{t} {s} {g:+d} {h:+g}{' weights' if w else ''} {' '.join(o)}".strip()
                              for t, s, g, h, w, o in CASES])
def test_a_true_sign_constraint_costs_oblivious_trees_little(task, seed, sign, shift, weighted, settings):
    x, y, start, weights = rows(task, seed, 1000, sign, shift, weighted)
    x_new, y_new, start_new, _ = rows(task, seed + 1, 2000, sign, shift, False)
    losses = []
    for signs in ([0, 0, 0, 0], [sign, 0, 0, 0]):
        model = OrnavexModel(task=task, max_depth=3, learning_rate=0.5, grow_policy="oblivious", seed=3,
                             cat_features=CATS, monotone_constraints=signs, **settings)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            model.fit(x, y, 150, init_score=start, sample_weight=weights)
        losses.append(held_out_loss(task, y_new, np.asarray(model.predict(x_new, init_score=start_new))))
    free, constrained = losses
    assert constrained <= 1.05 * free, (free, constrained)
    base = np.asarray(model.predict(x_new, init_score=start_new))
    for step in (0.05, 0.5, 2.0):
        raised = x_new.copy()
        raised[:, 0] += step
        assert (sign * (np.asarray(model.predict(raised, init_score=start_new)) - base)).min() >= 0.0
