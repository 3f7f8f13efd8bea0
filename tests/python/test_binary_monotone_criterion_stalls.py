"""A constrained "binary" fit at a small learning rate, from start margins logits off its labels,
whose bounded trees hold some leaves of a few rows of one class: read alone, such a leaf's label
rate lies at 0 or 1, so its move bound either lets a large raise by the monotone clip stand or
holds the leaf in place, and every leaf on the lower side of a constrained split above it is then
held there too. The fit stalled far below its labels on that side (all-zero trees, training loss
above a constant's) while the rest overshot, and held out up to 1.6x the free fit's log loss."""

import warnings

import numpy as np
import pytest

import ornavex

EFFECTS = np.array([-0.41, -0.43, -0.24, -0.18, 0.26, 0.05])


def classes(seed, sign, n):
    """Labels whose log-odds rise (sign 1) or fall with x0, with a sine of x1 and a six-level code
    in x3 (10 % NaN in x2); start margins 4 logits below their level; sample weights."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    x[rng.random(n) < 0.1, 2] = np.nan
    x[:, 3] = rng.integers(0, 6, size=n)
    level = 0.6 * sign * x[:, 0] + 0.4 * np.sin(2.0 * x[:, 1]) + EFFECTS[x[:, 3].astype(int)]
    y = (rng.random(n) < 1.0 / (1.0 + np.exp(0.5 - 2.0 * level))).astype(np.float64)
    return x, y, np.full(n, -4.5), rng.uniform(0.2, 2.0, size=n)


def log_loss(y, margins):
    return float(np.mean(np.logaddexp(0.0, margins) - y * margins))


def constrained_fit_losses(settings, sign, weighted, seed):
    """Held-out log loss of the fit without and with the constraint on x0, and the constrained
    fit's training log loss against that of the training labels' rate."""
    x, y, start, weights = classes(seed, sign, 1000)
    x_new, y_new, start_new, _ = classes(seed + 100, sign, 2000)
    held_out = []
    for constraint in ([0, 0, 0, 0], [sign, 0, 0, 0]):
        model = ornavex.OrnavexModel(task="binary", learning_rate=0.1, max_depth=4, seed=539,
                                     cat_features=[False, False, False, True], monotone_constraints=constraint,
                                     **settings)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            model.fit(x, y, 150, init_score=start, sample_weight=weights if weighted else None)
        held_out.append(log_loss(y_new, np.asarray(model.predict(x_new, init_score=start_new))))
    training = log_loss(y, np.asarray(model.predict(x, init_score=start)))
    rate = float(np.mean(y))
    return held_out, training, log_loss(y, np.full(len(y), np.log(rate / (1.0 - rate))))


# (settings, sign, weighted, seed): the split criteria that refit and re-bound their trees, with
# and without row samples. Before the mend the constrained fits held out 1.24x to 1.38x the free
# log loss, and two of them ended above a constant's training loss.
CASES = [
    (dict(split_criterion="auc", subsample_rate=0.7), 1, False, 22),
    (dict(split_criterion="auc", subsample_rate=0.7), 1, True, 13),
    (dict(split_criterion="sign"), -1, True, 4),
    (dict(split_criterion="rank", subsample_rate=0.7), 1, True, 5),
    (dict(split_criterion="rank", use_bootstrap=True), -1, False, 0),
]


@pytest.mark.parametrize("settings,sign,weighted,seed", CASES,
                         ids=["auc_subsample", "auc_subsample_weighted", "sign_falling", "rank_subsample",
                              "rank_bootstrap_falling"])
def test_true_sign_constraint_neither_stalls_nor_costs(settings, sign, weighted, seed):
    (free, constrained), training, constant = constrained_fit_losses(settings, sign, weighted, seed)
    assert training < constant
    assert constrained <= 1.2 * free
