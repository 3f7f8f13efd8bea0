"""A "binary" fit with a monotone constraint of the true sign holds out about the log loss of the
same fit without it, from start margins logits below or above the labels' level: a leaf far from
its labels has a Newton value of about 1 / p, far beyond the logit gap, and must not close a larger
share of that gap than a nearer leaf, or the fit grows steeper than its labels along the
constrained feature where no later constrained tree can take the excess back."""

import numpy as np
import pytest

import ornavex
from support import true_sign_columns


def classes(seed, sign, shift, n=1000):
    """Labels whose log-odds rise (sign 1) or fall with x0, a sine of x1 and a six-level code in
    x3 (10 % NaN in x2), start margins `shift` logits off their level."""
    rng = np.random.default_rng(seed)
    x, level = true_sign_columns(rng, sign, n)
    y = (rng.random(n) < 1.0 / (1.0 + np.exp(0.5 - 2.0 * level))).astype(np.float64)
    return x, y, np.full(n, shift - 0.5), rng.uniform(0.2, 2.0, size=n)


def log_loss(y, margins):
    return float(np.mean(np.logaddexp(0.0, margins) - y * margins))


def held_out_losses(settings, sign, shift, weighted, rounds=150):
    """Held-out log loss of the fit without the constraint from the labels' level, and without
    and with the constraint +-1 on x0 from `shift` logits off it."""
    losses = []
    for start_shift, constraint in ((0.0, [0, 0, 0, 0]), (shift, [0, 0, 0, 0]), (shift, [sign, 0, 0, 0])):
        x, y, start, weights = classes(0, sign, start_shift)
        x_new, y_new, start_new, _ = classes(1, sign, start_shift, n=2000)
        model = ornavex.OrnavexModel(**{"task": "binary", "learning_rate": 0.5, "max_depth": 3, "seed": 1,
                                        "cat_features": [False, False, False, True],
                                        "monotone_constraints": constraint, **settings})
        model.fit(x, y, rounds, init_score=start, sample_weight=weights if weighted else None)
        losses.append(log_loss(y_new, np.asarray(model.predict(x_new, init_score=start_new))))
    return losses


# (settings, sign, start shift, weighted): the growth policies, honest trees, the row samplings,
# lookup and linear leaves and several trees a round, from 3-4 logits below or above. Before the
# mend the constrained fits held out 1.2x to 19x the better free loss, but for the row sample,
# which a line search on every training row already kept within it (0.87x).
COST_CASES = [
    (dict(), 1, -4.0, False),
    (dict(), -1, 4.0, True),
    (dict(learning_rate=0.3), -1, -3.0, False),
    (dict(grow_policy="leafwise"), 1, 4.0, False),
    (dict(grow_policy="trunk1_balanced", max_depth=5), -1, -4.0, False),
    (dict(grow_policy="oblivious", n_trees_per_round=2), 1, -4.0, False),
    (dict(grow_policy="adaptive", use_bootstrap=True), 1, -4.0, False),
    (dict(honest=True), -1, -4.0, False),
    (dict(goss_top_rate=0.2, goss_other_rate=0.1), 1, -4.0, False),
    (dict(subsample_rate=0.6), 1, -4.0, True),
    (dict(fold_ordered=3), 1, -4.0, False),
    (dict(ordered_boost=True, subsample_rate=0.8), -1, 4.0, False),
    (dict(cat_lookup_smooth=10.0, leaf_correction=1), 1, -4.0, False),
    (dict(leaf_linear=True), -1, -4.0, False),
]


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("settings,sign,shift,weighted", COST_CASES,
                         ids=["below", "above_falling_weighted", "lr03_falling_below", "leafwise_above",
                              "trunk_falling_below", "oblivious_two_trees", "adaptive_bootstrap", "honest_falling_below",
                              "goss", "subsample_weighted", "fold_ordered", "ordered_falling_above",
                              "lookup_correction", "linear_falling_below"])
def test_true_sign_constraint_costs_little_from_far_starts(settings, sign, shift, weighted):
    # Far starts also cost a free fit at this learning rate (its leaves overshoot too): the
    # constrained fit is held to the better of the free fits.
    at_level, free, constrained = held_out_losses(settings, sign, shift, weighted)
    assert constrained <= 1.2 * min(free, at_level)


# Starts near the labels' level never needed the bound: the constraint there costs nothing.
@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("settings,sign", [(dict(), 1), (dict(grow_policy="leafwise", subsample_rate=0.7), -1)],
                         ids=["depthwise", "leafwise_subsample_falling"])
def test_near_label_starts_still_cost_nothing(settings, sign):
    _, free, constrained = held_out_losses(settings, sign, 0.5, False)
    assert constrained <= 1.05 * free
