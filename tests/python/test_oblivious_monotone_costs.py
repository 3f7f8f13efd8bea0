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
from test_criterion_monotone_far_starts import CATS, EFFECTS, counts, deviance, follows_direction

OrnavexModel = ornavex.OrnavexModel


def rows(task, seed, n, sign, shift, weighted):
    """The "poisson" counts of the far-start tests, or for "regression" labels 3 x their level plus
    noise from `shift` label deviations."""
    x, y, start, weights = counts(seed, n, sign, shift, weighted)
    if task == "poisson":
        return x, y, start, weights
    level = 0.6 * sign * x[:, 0] + 0.4 * np.sin(2.0 * x[:, 1]) + EFFECTS[x[:, 3].astype(int)]
    y = 3.0 * level + 0.5 * np.random.default_rng([seed, 2]).normal(size=n)
    return x, y, np.full(n, shift * float(np.std(y))), weights


def held_out_loss(task, y, served):
    return float(np.sqrt(np.mean((y - served) ** 2))) if task == "regression" else deviance(y, served)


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
    follows_direction(model, x_new, start_new, sign)
