"""What a true-sign constraint costs depth-wise and leaf-wise fits at learning_rate 0.5. Every tree
of a constrained fit moves with the sign along the constrained column, so a step one tree puts
between neighbouring values of it can grow in later trees but never shrink: the first trees' steps,
each the gap between the means of two wide halves, stayed in the fit as jumps its labels do not
have. A round now takes its signed steps at a learning rate of 0.3 at most, and the constrained fit
stays within 1.12 x the free fit's held-out deviance (1.06 x its RMSE: the same in squared error)."""

import warnings

import numpy as np
import pytest

import ornavex
from test_criterion_monotone_far_starts import CATS, follows_direction
from test_oblivious_monotone_costs import held_out_loss, rows

OrnavexModel = ornavex.OrnavexModel

TOLERANCE = {"poisson": 1.12, "regression": 1.06}

# (task, data seed, sign, start off the labels' level, sample weights, settings): each cost 1.07 to
# 1.18 times the free fit's held-out loss when every signed step was taken at the full rate (under
# max_delta_step, cut before the limit).
CASES = [
    ("poisson", 10, 1, -3.0, True, {}),
    ("poisson", 10, 1, -3.0, True, {"grow_policy": "leafwise"}),
    ("poisson", 10, 1, -3.0, True, {"n_trees_per_round": 2}),
    ("regression", 0, -1, 0.0, False, {}),
    ("regression", 10, 1, -3.0, True, {"subsample_rate": 0.7}),
    ("regression", 30, -1, -2.0, False, {"n_trees_per_round": 2}),
    ("poisson", 20, 1, 2.0, False, {"max_delta_step": 0.3}),
    ("poisson", 20, 1, 2.0, False, {"max_delta_step": 0.3, "grow_policy": "leafwise"}),
    ("regression", 20, 1, 2.0, False, {"max_delta_step": 0.3}),
]


def held_out_losses(task, seed, sign, shift, weighted, settings):
    x, y, start, weights = rows(task, seed, 1000, sign, shift, weighted)
    x_new, y_new, start_new, _ = rows(task, seed + 1, 2000, sign, shift, False)
    losses = []
    for signs in ([0, 0, 0, 0], [sign, 0, 0, 0]):
        model = OrnavexModel(task=task, max_depth=3, learning_rate=0.5, seed=3, cat_features=CATS,
                             monotone_constraints=signs, **settings)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            model.fit(x, y, 150, init_score=start, sample_weight=weights)
        losses.append(held_out_loss(task, y_new, np.asarray(model.predict(x_new, init_score=start_new))))
    follows_direction(model, x_new, start_new, sign)
    return losses


@pytest.mark.parametrize("task, seed, sign, shift, weighted, settings", CASES,
                         ids=[f"{t} {s} {g:+d} {h:+g}{' weights' if w else ''} {' '.join(o)}".strip()
                              for t, s, g, h, w, o in CASES])
def test_a_true_sign_constraint_costs_a_fast_fit_little(task, seed, sign, shift, weighted, settings):
    free, constrained = held_out_losses(task, seed, sign, shift, weighted, settings)
    assert constrained <= TOLERANCE[task] * free, (free, constrained)



STEP_ROWS = 2000


def first_round_step(task, learning_rate, signs, settings):
    """What one round of stumps puts between x0 = 0.1 and x0 = 0.9 on the margin of the last
    class (the one that rises along x0), or of the one output."""
    rng = np.random.default_rng(0)
    x = rng.uniform(0.0, 1.0, (STEP_ROWS, 2))
    signal = 2.0 * x[:, 0] + 0.5 * x[:, 1] + 0.3 * rng.normal(size=STEP_ROWS)
    y = {"regression": signal, "binary": (signal > np.median(signal)).astype(float),
         "rank": (signal > np.median(signal)).astype(float),
         "poisson": rng.poisson(np.exp(signal - 1.0)).astype(float),
         "multiclass": np.searchsorted(np.quantile(signal, [1 / 3, 2 / 3]), signal).astype(float)}[task]
    model = OrnavexModel(task=task, learning_rate=learning_rate, max_depth=1, seed=1, monotone_constraints=signs,
                         **settings)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model.fit(x, y, 1)
    served = np.asarray(model.predict(np.array([[0.1, 0.5], [0.9, 0.5]])), float).reshape(2, -1)
    if task == "poisson":
        served = np.log(served)
    return served[1, -1] - served[0, -1]


# Single-output trees of each task take the cut; "multiclass" class trees and vector-leaf class
# copies, whose too steep steps the other classes' trees can take back, take their full steps.
STEP_CASES = [
    ("regression", {}), ("binary", {}), ("poisson", {}), ("rank", {}), ("regression", {"n_trees_per_round": 2}),
    ("regression", {"max_delta_step": 5.0}), ("multiclass", {}), ("multiclass", {"multi_output_tree": True}),
]


@pytest.mark.parametrize("task, settings", STEP_CASES,
                         ids=[" ".join([t, *(f"{k}={v}" for k, v in s.items())]) for t, s in STEP_CASES])
def test_a_round_takes_its_constrained_steps_at_a_rate_of_0_3_at_most(task, settings):
    # The trees of a round move a margin at 0.3 at the lower rate, twice that at the higher one:
    # the free step doubles, the constrained one stays (doubles for "multiclass").
    rate = 0.3 / settings.get("n_trees_per_round", 1)
    free = [first_round_step(task, lr, [0, 0], settings) for lr in (rate, 2 * rate)]
    constrained = [first_round_step(task, lr, [1, 0], settings) for lr in (rate, 2 * rate)]
    assert free[1] == pytest.approx(2.0 * free[0], rel=1e-6)
    assert constrained[0] > 0.0
    growth = 2.0 if task == "multiclass" else 1.0
    assert constrained[1] == pytest.approx(growth * constrained[0], rel=1e-6)
