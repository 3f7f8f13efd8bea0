"""Leaf corrections under a true-sign monotone constraint cost the fit little against the same fit
without the constraint, from start margins well above or below the labels: the monotone clip of a
corrected tree must not hold one side of a signed split at values its leaves have left, which
steepens the fit along the constrained feature where no later tree can flatten it."""

import numpy as np
import pytest

import ornavex
from support import eval_loss


def true_sign_rows(task, seed, sign, shift, n):
    """Labels that follow x0 with `sign`, a sine of x1 and a six-level code in x3 besides (10 % NaN
    in x2); start margins `shift` units off the labels' level ("poisson": counts of mean 20 times a
    size in (0.2, 2), log(size) in the margins), and sample weights."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    x[rng.random(n) < 0.1, 2] = np.nan
    x[:, 3] = rng.integers(0, 6, size=n)
    level = 0.6 * sign * x[:, 0] + 0.4 * np.sin(2.0 * x[:, 1]) + np.array([0.3, -0.2, 0.1, 0.0, -0.4, 0.2])[
        x[:, 3].astype(int)]
    if task == "poisson":
        size = rng.uniform(0.2, 2.0, size=n)
        y = rng.poisson(20.0 * size * np.exp(level)).astype(np.float64)
        start = np.log(20.0 * size) + shift
    elif task == "binary":
        y = (rng.random(n) < 1.0 / (1.0 + np.exp(0.5 - 2.0 * level))).astype(np.float64)
        start = np.full(n, shift - 0.5)
    else:
        y = 3.0 * level + 0.5 * rng.normal(size=n)
        start = np.full(n, shift * float(np.std(y)))
    return x, y, start, rng.uniform(0.2, 2.0, size=n)


# (task, settings, sign, start shift, weighted): before the mend the first three constrained fits
# held out 1.8x to 1.9x the loss of the unconstrained ones.
CASES = [
    ("poisson", dict(learning_rate=0.5, leaf_correction=2), 1, 3.0, False),
    ("poisson", dict(learning_rate=0.5, leaf_correction=2, grow_policy="leafwise"), -1, 3.0, True),
    ("poisson", dict(learning_rate=0.5, leaf_correction=2, subsample_rate=0.7), 1, 3.0, False),
    ("poisson", dict(learning_rate=0.3, leaf_correction=2, n_trees_per_round=3), -1, 3.0, False),
    ("poisson", dict(learning_rate=0.5, leaf_correction=1, cat_lookup_smooth=10.0), 1, -3.0, True),
    ("binary", dict(learning_rate=0.3, leaf_correction=1, n_trees_per_round=3), 1, 2.0, False),
    ("regression", dict(learning_rate=0.5, leaf_correction=2, grow_policy="oblivious"), 1, -3.0, False),
]


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("task,settings,sign,shift,weighted", CASES,
                         ids=["poisson_above", "poisson_above_leafwise_falling_weighted", "poisson_above_subsample",
                              "poisson_above_three_trees_falling", "poisson_below_lookups_weighted",
                              "binary_above_three_trees", "regression_below_oblivious"])
def test_true_sign_constraint_costs_little_with_leaf_corrections(task, settings, sign, shift, weighted):
    x, y, start, weights = true_sign_rows(task, 0, sign, shift, 1000)
    x_new, y_new, start_new, _ = true_sign_rows(task, 1, sign, shift, 2000)
    losses = []
    for constraint in ([0, 0, 0, 0], [sign, 0, 0, 0]):
        model = ornavex.OrnavexModel(task=task, max_depth=3, seed=1, monotone_constraints=constraint,
                                     cat_features=[False, False, False, True], **settings)
        model.fit(x, y, 150, init_score=start, sample_weight=weights if weighted else None)
        losses.append(eval_loss(task, y_new, np.asarray(model.predict(x_new, init_score=start_new))))
    assert losses[1] <= 1.2 * losses[0]


# (settings, sign, weighted): rows of one class along the low end of x0, so that a leaf holds no
# positive label while the set's rate, which its pseudo-rows read, lies above its probability.
ONE_CLASS_LEAF_CASES = [
    (dict(leaf_correction=1), [1, 0, 0, 0], False),
    (dict(leaf_correction=2, grow_policy="leafwise"), [1, 0, 0, 0], True),
    (dict(leaf_correction=1), [0, 0, 0, 0], False),
]


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("settings,constraint,weighted", ONE_CLASS_LEAF_CASES,
                         ids=["constrained", "constrained_leafwise_weighted", "free"])
def test_binary_leaf_of_one_class_stays_near_its_labels_under_corrections(settings, constraint, weighted):
    # The correction pooled such a leaf, under the monotone clip, with leaves whose full-step
    # landing lay far past their labels: the first tree moved its rows 24 logits down, and every
    # held-out row of the class it lacks there was served near probability 0.
    x, y, start, weights = true_sign_rows("binary", 0, 1, -3.0, 1000)
    y[x[:, 0] < -1.3] = 0.0
    model = ornavex.OrnavexModel(task="binary", max_depth=4, learning_rate=0.3, seed=1,
                                 monotone_constraints=constraint, cat_features=[False, False, False, True],
                                 **settings)
    model.fit(x, y, 1, init_score=start, sample_weight=weights if weighted else None)
    moves = np.asarray(model.predict(x, init_score=start)) - start
    assert moves.min() > -1.0
