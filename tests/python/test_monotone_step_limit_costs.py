"""A fit with a monotone constraint of the true sign and max_delta_step holds out about the loss
of the same fit without the constraint, from start margins well off the labels: the constrained
tree must choose its splits and cut its bounds on the values the step limit lets it keep, or a
split whose children both reach the limit holds its upper subtree's leaves there, and rows of that
subtree already past their labels move further along the sign tree after tree; and the clip
after the clamp must only hold back the leaves of subtrees that overlap, or it carries rows near
their labels past them."""

import numpy as np
import pytest

import ornavex
from support import true_sign_columns


def rows(task, seed, sign, shift, n):
    """Labels that rise (sign 1) or fall with x0, with a sine of x1 and a six-level code in x3
    (10 % NaN in x2), and start margins `shift` units (log, logit or label standard deviations)
    off the labels' level."""
    rng = np.random.default_rng(seed)
    x, level = true_sign_columns(rng, sign, n)
    if task == "poisson":
        size = rng.uniform(0.2, 2.0, size=n)
        return x, rng.poisson(20.0 * size * np.exp(level)).astype(float), np.log(20.0 * size) + shift
    if task == "binary":
        y = (rng.random(n) < 1.0 / (1.0 + np.exp(0.5 - 2.0 * level))).astype(float)
        return x, y, np.full(n, shift - 0.5)
    y = 3.0 * level + 0.5 * rng.normal(size=n)
    return x, y, np.full(n, shift * float(np.std(y)))


def held_out_loss(task, y, raw):
    if task == "poisson":
        terms = np.where(y > 0, y * np.log(np.where(y > 0, y, 1.0) / raw) - (y - raw), raw)
        return float(np.mean(terms))
    if task == "binary":
        return float(np.mean(np.logaddexp(0.0, raw) - y * raw))
    return float(np.sqrt(np.mean((y - raw) ** 2)))


def fitted(task, settings, constraint, shift, sign, rounds=150, seed=0):
    x, y, start = rows(task, seed, sign, shift, 1000)
    model = ornavex.OrnavexModel(**{"task": task, "max_depth": 4, "seed": 1,
                                    "cat_features": [False, False, False, True],
                                    "monotone_constraints": constraint, **settings})
    model.fit(x, y, rounds, init_score=start)
    return model


def free_and_constrained(task, settings, sign, shift, rounds=150):
    losses = []
    for constraint in ([0, 0, 0, 0], [sign, 0, 0, 0]):
        model = fitted(task, settings, constraint, shift, sign, rounds=rounds)
        x_new, y_new, start_new = rows(task, 1, sign, shift, 2000)
        losses.append(held_out_loss(task, y_new, np.asarray(model.predict(x_new, init_score=start_new))))
    return losses


# (task, settings, sign, start shift): samplings, policies and a split criterion, from below and
# from above, at the learning rates and limits where the constrained fit held out 1.21x to 1.29x
# the free loss before (1.08x to 1.15x now).
COST_CASES = [
    ("regression", dict(grow_policy="adaptive", use_bootstrap=True, learning_rate=0.5, max_delta_step=0.5), -1, 3.0),
    ("regression", dict(split_criterion="sign", max_depth=3, learning_rate=0.5, max_delta_step=0.5), -1, 2.0),
    ("poisson", dict(subsample_rate=0.7, learning_rate=0.5, max_delta_step=0.1), 1, -3.0),
    ("poisson", dict(grow_policy="adaptive", use_bootstrap=True, learning_rate=0.3, max_delta_step=0.1), 1, 2.0),
    ("poisson", dict(goss_top_rate=0.2, goss_other_rate=0.1, learning_rate=0.3, max_delta_step=0.1), 1, 2.0),
]


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("task,settings,sign,shift", COST_CASES,
                         ids=["regression_bootstrap_falling_above", "regression_sign_criterion", "poisson_subsample_below",
                              "poisson_bootstrap_above", "poisson_goss_above"])
def test_true_sign_constraint_with_a_step_limit_costs_little(task, settings, sign, shift):
    free, constrained = free_and_constrained(task, settings, sign, shift)
    assert constrained <= 1.2 * free


# (task, settings, sign, start shift, rounds, tolerance): fits that land on their labels long
# before their last round. Once a row's leaf stands near its labels, the clamp leaves its far
# neighbours at the limit and their subtrees overlap; a cut between them carried the near rows
# past their labels along the sign, which no later tree could take back (1.14x to 1.29x before;
# now 1.03x to 1.18x, as the clip only holds leaves back).
LANDED_CASES = [
    ("poisson", dict(grow_policy="trunk1_balanced", learning_rate=0.5, max_delta_step=0.1), -1, 2.0, 300, 1.2),
    ("poisson", dict(n_trees_per_round=2, learning_rate=0.5, max_delta_step=0.1), -1, 2.0, 300, 1.2),
    ("poisson", dict(learning_rate=0.5, max_delta_step=0.1), -1, 3.0, 400, 1.2),
    ("regression", dict(learning_rate=0.5, max_delta_step=0.1), -1, 2.0, 400, 1.1),
    ("regression", dict(max_depth=3, n_trees_per_round=2, learning_rate=0.5, max_delta_step=0.1), -1, -2.0, 300,
     1.1),
]


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("task,settings,sign,shift,rounds,tolerance", LANDED_CASES,
                         ids=["poisson_trunk_above", "poisson_two_trees_a_round_above", "poisson_depthwise_far_above",
                              "regression_falling_above", "regression_two_trees_a_round_below"])
def test_a_landed_fit_with_a_step_limit_keeps_its_rows_at_their_labels(task, settings, sign, shift, rounds,
                                                                       tolerance):
    free, constrained = free_and_constrained(task, settings, sign, shift, rounds)
    assert constrained <= tolerance * free


# (task, settings, sign, start shift, rounds, tolerance): Adam-reweighted searches, whose trees
# the clip after the clamp cuts alike: the factors keep each row's gradient sign, so a cut between
# overlapping subtrees carried rows near their labels past them as it did after a plain search
# (1.10x to 1.22x before; 1.01x to 1.12x now).
ADAM_CASES = [
    ("poisson", dict(grow_policy="trunk1_balanced", max_delta_step=0.1, adam_beta2=0.9), 1, 3.0, 300, 1.2),
    ("poisson", dict(grow_policy="trunk1_balanced", max_delta_step=0.1, adam_beta2=0.99), -1, 3.0, 150, 1.07),
    ("poisson", dict(grow_policy="leafwise", max_delta_step=0.5, adam_beta2=0.99), -1, 2.0, 150, 1.1),
    ("poisson", dict(leaf_correction=2, max_delta_step=0.5, adam_beta2=0.9), -1, 3.0, 300, 1.1),
    ("poisson", dict(max_depth=3, max_delta_step=0.1, adam_beta2=0.9), -1, -3.0, 300, 1.1),
    ("regression", dict(max_delta_step=0.1, adam_beta2=0.99), 1, 3.0, 300, 1.1),
    ("regression", dict(leaf_correction=2, max_delta_step=0.5, adam_beta2=0.99), -1, -3.0, 150, 1.05),
]


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("task,settings,sign,shift,rounds,tolerance", ADAM_CASES,
                         ids=["poisson_trunk_above", "poisson_trunk_falling_above", "poisson_leafwise_falling_above",
                              "poisson_corrected_falling_above", "poisson_depth3_falling_below",
                              "regression_above", "regression_corrected_falling_below"])
def test_an_adam_search_with_a_step_limit_costs_little(task, settings, sign, shift, rounds, tolerance):
    free, constrained = free_and_constrained(task, dict(settings, learning_rate=0.5), sign, shift, rounds)
    assert constrained <= tolerance * free


# The limit still holds every tree's move and the constraint every prediction, on the policies
# whose splits now hand their bounds on and on corrected trees, whose clip cuts alike.
@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("task,settings", [
    ("regression", dict()),
    ("poisson", dict(grow_policy="leafwise")),
    ("binary", dict(honest=True)),
    ("poisson", dict(grow_policy="trunk1_balanced", n_trees_per_round=3)),
    ("regression", dict(split_criterion="sign", subsample_rate=0.7)),
    ("poisson", dict(leaf_correction=2, n_trees_per_round=2)),
    ("poisson", dict(adam_beta2=0.9, grow_policy="trunk1_balanced")),
    ("regression", dict(adam_beta2=0.99, leaf_correction=2)),
], ids=["depthwise", "leafwise", "honest", "three_trees_a_round", "sign_criterion", "leaf_correction", "adam_trunk",
        "adam_corrected"])
def test_every_tree_keeps_the_step_limit_and_the_constraint(task, settings):
    sign, limit, rate = -1, 0.1, 0.5
    model = fitted(task, dict(settings, learning_rate=rate, max_delta_step=limit), [sign, 0, 0, 0], 3.0, sign,
                   rounds=40)
    x = rows(task, 2, sign, 3.0, 300)[0]
    mask = [0] * model.n_trees()
    base = np.asarray(model.predict_with_tree_mask(x, mask))
    for t in range(model.n_trees()):
        mask[t] = 1
        assert np.max(np.abs(np.asarray(model.predict_with_tree_mask(x, mask)) - base)) <= rate * limit * (1 + 1e-9)
        mask[t] = 0
    grid = np.linspace(-3.0, 3.0, 25)
    probes = np.repeat(x[:20], len(grid), axis=0)
    probes[:, 0] = np.tile(grid, 20)
    served = np.asarray(model.predict(probes, init_score=np.zeros(len(probes)))).reshape(20, len(grid))
    assert np.all(sign * np.diff(served, axis=1) >= -1e-12)
