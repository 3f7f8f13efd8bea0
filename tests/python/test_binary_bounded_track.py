"""A "binary" fit grows its trees on a leave-one-out track of margins beside the served ones. The
track moved by each leaf's unbounded leave-one-out Newton value, while the served margins moved by
the stored values, which max_delta_step clamps and a monotone constraint clips into order: from a
start logits off the labels the track reached them within a few rounds while the served margins
crept toward them at the limit, so the trees answered to errors the served model no longer had
and stopped splitting along the constrained feature (oblivious trees turned to single leaves from
the twentieth round on), and the constrained fit held out 1.07 to 1.25 times the free fit's log
loss."""

import warnings

import numpy as np
import pytest

import ornavex

EFFECTS = np.array([-0.41, -0.43, -0.24, -0.18, 0.26, 0.05])


def classes(seed, n, shift):
    """Labels whose log-odds rise with x0, with a sine of x1 and a six-level code in x3 (10 % NaN
    in x2), and start margins `shift` logits off their level."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    x[rng.random(n) < 0.1, 2] = np.nan
    x[:, 3] = rng.integers(0, 6, size=n)
    level = 0.6 * x[:, 0] + 0.4 * np.sin(2.0 * x[:, 1]) + EFFECTS[x[:, 3].astype(int)]
    y = (rng.random(n) < 1.0 / (1.0 + np.exp(0.5 - 2.0 * level))).astype(np.float64)
    return x, y, np.full(n, shift - 0.5), rng.uniform(0.2, 2.0, size=n)


def log_loss(y, margins):
    return float(np.mean(np.logaddexp(0.0, margins) - y * margins))


STEP_LIMITED = {"max_depth": 4, "learning_rate": 0.5, "max_delta_step": 0.1}


@pytest.mark.parametrize(
    "settings, shift, weighted",
    [
        ({**STEP_LIMITED, "grow_policy": "oblivious"}, 2.0, False),
        ({**STEP_LIMITED, "grow_policy": "oblivious"}, -3.0, False),
        (STEP_LIMITED, -3.0, False),
        ({**STEP_LIMITED, "grow_policy": "leafwise"}, 2.0, False),
        ({**STEP_LIMITED, "learning_rate": 0.3, "n_trees_per_round": 3}, -3.0, False),
        ({**STEP_LIMITED, "subsample_rate": 0.7}, 2.0, True),
    ],
    ids=["oblivious-above", "oblivious-below", "depthwise-below", "leafwise-above", "three-a-round", "subsample-weights"],
)
def test_a_step_limited_constraint_costs_nothing(settings, shift, weighted):
    x, y, start, weights = classes(0, 1000, shift)
    x_new, y_new, start_new, _ = classes(100, 3000, shift)
    held_out = []
    for constraint in ([0, 0, 0, 0], [1, 0, 0, 0]):
        model = ornavex.OrnavexModel(task="binary", seed=5, cat_features=[False, False, False, True],
                                     monotone_constraints=constraint, **settings)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            model.fit(x, y, 150, init_score=start, sample_weight=weights if weighted else None)
        held_out.append(log_loss(y_new, np.asarray(model.predict(x_new, init_score=start_new))))
    free, constrained = held_out
    assert constrained <= 1.06 * free, (free, constrained)
