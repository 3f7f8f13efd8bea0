"""A transformed split criterion ("auc", "rank", "sign") searches splits on other targets than
the leaves' Newton values, and a monotone constraint bounds those values: together they train as
each does alone, on every row or on a row sample. The training loss of the served model does not
climb as trees are added, and the model still follows the constrained direction."""

import numpy as np
import pytest

import ornavex
from support import mean_training_loss

OrnavexModel = ornavex.OrnavexModel

N_ROWS = 400
CONSTRAINED = 3
CHECKPOINTS = list(range(10, 101, 10))


@pytest.fixture(scope="module")
def data():
    """Five uniform columns; the labels rise with column 3 (strongly for "steep")."""
    rng = np.random.default_rng(0)
    x = rng.uniform(size=(N_ROWS, 5))
    f = 10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2 + 10 * x[:, 3] + 5 * x[:, 4]
    regression = f + rng.normal(size=N_ROWS)
    labels = {
        "regression": regression,
        "binary": (regression > np.median(regression)).astype(np.float64),
        "steep": (x[:, CONSTRAINED] + 0.05 * rng.normal(size=N_ROWS) > 0.5).astype(np.float64),
        "poisson": rng.poisson(np.exp(0.1 * (f - f.mean()))).astype(np.float64),
    }
    return x, labels


def worst_step(model, x, sign):
    """The most a prediction moves against the direction when the constrained column rises."""
    base = np.asarray(model.predict(x))
    worst = 0.0
    for step in (0.02, 0.2, 1.0):
        raised = x.copy()
        raised[:, CONSTRAINED] += step
        worst = min(worst, float(np.min(sign * (np.asarray(model.predict(raised)) - base))))
    return worst


# (task, labels, criterion, direction of the constraint, other settings; learning rate 0.5 unless
# they say otherwise); "steep" with -1 works against its data. "binary" "auc" +1, "regression" and
# "poisson" "sign" +1, and "binary" "sign" +1 on half the rows trained well before the bounded
# refit as well: they guard it.
CASES = [
    ("binary", "steep", "auc", -1, {}),
    ("binary", "binary", "auc", 1, {}),
    ("binary", "binary", "rank", 1, {}),
    ("binary", "binary", "rank", -1, {}),
    ("binary", "binary", "sign", 1, {}),
    ("regression", "regression", "rank", 1, {}),
    ("regression", "regression", "rank", -1, {}),
    ("regression", "regression", "sign", 1, {}),
    ("poisson", "poisson", "rank", 1, {}),
    ("poisson", "poisson", "rank", -1, {}),
    ("poisson", "poisson", "sign", 1, {}),
    ("binary", "binary", "rank", 1, {"n_trees_per_round": 2}),
    ("regression", "regression", "rank", 1, {"honest": True}),
    # A row sample: leaves of a row or two, bounded, would otherwise carry the sample's noise to
    # every row.
    ("binary", "binary", "sign", 1, {"use_bootstrap": True}),
    ("binary", "binary", "sign", 1, {"subsample_rate": 0.5, "learning_rate": 0.8}),
    ("binary", "binary", "rank", 1, {"subsample_rate": 0.8, "learning_rate": 0.8}),
    ("binary", "binary", "rank", 1, {"use_bootstrap": True, "learning_rate": 0.8}),
    ("binary", "steep", "auc", -1, {"subsample_rate": 0.5, "learning_rate": 0.8}),
]


@pytest.mark.parametrize("task, label, criterion, sign, settings", CASES,
                         ids=[f"{t} {l} {c} {s:+d} {' '.join(o)}".strip() for t, l, c, s, o in CASES])
def test_the_training_loss_keeps_falling_and_the_direction_holds(data, task, label, criterion, sign, settings):
    x, labels = data
    y = labels[label]
    model = OrnavexModel(task=task, split_criterion=criterion, monotone_constraints=[0, 0, 0, sign],
                         seed=1, **{"learning_rate": 0.5, **settings})
    model.fit(x, y, CHECKPOINTS[-1])
    margins = np.asarray(model.predict_checkpoints(x, CHECKPOINTS)).reshape(len(CHECKPOINTS), N_ROWS)
    losses = np.array([mean_training_loss(task, y, m) for m in margins])
    assert np.all(np.isfinite(losses)), losses
    # No checkpoint far above the lowest loss before it.
    assert np.all(losses <= 1.05 * np.minimum.accumulate(losses)), losses
    assert worst_step(model, x, sign) >= -1e-12


def log_loss(y, margins):
    return float(np.mean(np.logaddexp(0.0, margins) - y * margins))


# (direction of the labels along column 0, start margin, sample weights): "auc" searches the
# centred labels, which must point the way the leaves move, or a constraint of the labels' own
# sign refuses every split on its column and lets through those against it.
AUC_TRUE_SIGN_CASES = [(1, 0.0, False), (-1, 0.0, False), (1, -3.0, True), (-1, 3.0, True)]


@pytest.mark.parametrize("sign, start, weighted", AUC_TRUE_SIGN_CASES)
def test_auc_search_splits_a_true_sign_column_and_costs_little(sign, start, weighted):
    rng = np.random.default_rng(5)
    x = rng.normal(size=(3000, 3))
    y = (rng.random(3000) < 1.0 / (1.0 + np.exp(-1.5 * sign * x[:, 0] - 0.5 * x[:, 1]))).astype(np.float64)
    train, held = slice(0, 1500), slice(1500, None)
    weights = rng.uniform(0.5, 2.0, size=1500) if weighted else None
    init = np.full(1500, start)
    losses, splits = [], []
    for signs in ([0, 0, 0], [sign, 0, 0]):
        model = OrnavexModel(task="binary", split_criterion="auc", monotone_constraints=signs, max_depth=3,
                             learning_rate=0.1, seed=2)
        model.fit(x[train], y[train], 100, init_score=init, sample_weight=weights)
        losses.append(log_loss(y[held], np.asarray(model.predict(x[held], init_score=init))))
        splits.append(model.feature_split_counts()[0])
    assert splits[1] > 0, splits
    assert losses[1] <= 1.1 * losses[0], losses


def start_margin_rows(seed, sign, start):
    """1,000 "binary" rows whose labels follow column 0 with `sign` (a sine of column 1 and a
    six-level code in column 3 besides, 10 % NaN in column 2), weights, and start margins `start`
    logits off the labels' level."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(1000, 4))
    x[rng.random(1000) < 0.1, 2] = np.nan
    x[:, 3] = rng.integers(0, 6, size=1000)
    effects = np.random.default_rng(22).normal(scale=0.3, size=6)
    level = 0.6 * sign * x[:, 0] + 0.4 * np.sin(2.0 * x[:, 1]) + effects[x[:, 3].astype(int)]
    weights = rng.uniform(0.2, 2.0, size=1000)
    y = (rng.random(1000) < 1.0 / (1.0 + np.exp(0.5 - 2.0 * level))).astype(np.float64)
    return x, y, weights, np.full(1000, start - 0.5)


# (criterion, direction, start logits off the labels, learning rate, data seed): the bounded
# refit pooled a cut's sides by their hessians and dragged rows already past their labels further
# on, the move bound and the restored order keeping only that, and these criteria grow the same
# structure every round, so the training loss climbed from a checkpoint on (up to 1.8 times its
# lowest).
START_MARGIN_CASES = [
    ("auc", 1, 3.0, 0.5, 2),
    ("auc", -1, 3.0, 0.3, 4),
    ("sign", -1, 3.0, 0.5, 5),
    ("sign", -1, -3.0, 0.3, 2),
    ("rank", 1, -3.0, 0.5, 1),
]


@pytest.mark.parametrize("criterion, sign, start, learning_rate, seed", START_MARGIN_CASES)
def test_the_training_loss_keeps_falling_from_start_margins_off_the_labels(criterion, sign, start, learning_rate,
                                                                          seed):
    x, y, weights, init = start_margin_rows(seed, sign, start)
    model = OrnavexModel(task="binary", split_criterion=criterion, monotone_constraints=[sign, 0, 0, 0],
                         cat_features=[False, False, False, True], max_depth=4, learning_rate=learning_rate,
                         seed=seed)
    model.fit(x, y, 150, init_score=init, sample_weight=weights)
    checkpoints = [20, 50, 100, 150]
    losses = np.array([np.average(np.logaddexp(0.0, m) - y * m, weights=weights) for m in
                       np.asarray(model.predict_checkpoints(x, checkpoints, init_score=init)).reshape(4, -1)])
    assert np.all(losses <= 1.02 * np.minimum.accumulate(losses)), losses
    assert worst_step_on_column_zero(model, x, init, sign) >= -1e-12


def worst_step_on_column_zero(model, x, init, sign):
    """The most a prediction moves against the direction when column 0 rises."""
    base = np.asarray(model.predict(x, init_score=init))
    raised = x.copy()
    raised[:, 0] += 0.5
    return float(np.min(sign * (np.asarray(model.predict(raised, init_score=init)) - base)))
