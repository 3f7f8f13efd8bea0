"""Monotone constraints on trees whose values come from a sample of the rows (subsample_rate,
bootstrap, bagging weights, GOSS, honest estimation rows, ordered boosting, fold tracks): the
served model's training loss keeps falling or levels off, under every growth policy and leaf
kind, with start margins, sample weights and several trees a round, and the constrained
direction still holds. Bounded leaves fitted on a sample would otherwise push the rows it left
out along the constraint, by errors that no later bounded tree can take back."""

import numpy as np
import pytest

import ornavex
from support import LEAF_KINDS, ROW_SAMPLINGS, mean_training_loss

OrnavexModel = ornavex.OrnavexModel

SIGNS = [1, 1, 1, 0, 0]
CHECKPOINTS = list(range(25, 301, 25))


def rows(n, seed):
    """Three constrained columns the labels do not all follow, a free one and an 8-level code."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, 5))
    x[:, 4] = rng.integers(0, 8, n)
    signal = np.sin(3 * x[:, 0]) - 2 * x[:, 1] * x[:, 2] + x[:, 3] + 0.4 * rng.normal(size=8)[x[:, 4].astype(int)]
    return x, signal, rng


@pytest.fixture(scope="module")
def data():
    x, signal, rng = rows(300, 3)
    return x, {
        "regression": signal + 0.3 * rng.normal(size=len(signal)),
        "poisson": rng.poisson(np.exp(signal + 1.0)).astype(np.float64),
        "binary": (signal + 0.5 * rng.normal(size=len(signal)) > np.median(signal)).astype(np.float64),
    }


# (task, sampling, policy, leaf kind, other settings): every sampling with every policy on plain
# leaves, every leaf kind under the samplings that diverged most, and the other row paths.
CASES = (
    [(task, s, p, "plain", {}) for task in ("regression", "poisson") for s in ROW_SAMPLINGS
     for p in ("depthwise", "leafwise", "adaptive", "oblivious")]
    + [(task, s, "depthwise", leaf, {}) for task in ("regression", "poisson") for s in ("subsample", "goss")
       for leaf in LEAF_KINDS if leaf != "plain"]
    + [
        ("regression", "subsample", "depthwise", "plain", {"n_trees_per_round": 2}),
        ("regression", "subsample", "depthwise", "plain", {"ordered_boost": True}),
        ("regression", "none", "depthwise", "plain", {"fold_ordered": 3}),
        ("poisson", "subsample", "leafwise", "plain", {"fold_ordered": 3}),
        ("binary", "subsample", "depthwise", "plain", {}),
        ("binary", "bootstrap", "leafwise", "plain", {}),
    ]
)


def case_id(case):
    task, sampling, policy, leaf, other = case
    return "-".join([task, sampling, policy, leaf] + [f"{k}={v}" for k, v in other.items()])


def fit_case(x, y, sampling, policy, leaf, other, task, **fit_args):
    model = OrnavexModel(task=task, monotone_constraints=SIGNS, cat_features=[False] * 4 + [True],
                         learning_rate=0.5, grow_policy=policy, seed=1,
                         **ROW_SAMPLINGS.get(sampling, {}), **LEAF_KINDS[leaf], **other)
    model.fit(x, y, CHECKPOINTS[-1], **fit_args)
    return model


def losses_at_checkpoints(model, task, x, y):
    served = np.asarray(model.predict_checkpoints(x, CHECKPOINTS)).reshape(len(CHECKPOINTS), len(y))
    return np.array([mean_training_loss(task, y, s) for s in served])


def rises_against(model, x, column, sign):
    """The most a prediction falls (sign +1) when the constrained column rises."""
    base = np.asarray(model.predict(x))
    raised = x.copy()
    raised[:, column] += 0.3
    return float(np.max(sign * (base - np.asarray(model.predict(raised)))))


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_the_training_loss_levels_off_and_the_direction_holds(data, case):
    task, sampling, policy, leaf, other = case
    x, labels = data
    y = labels[task]
    model = fit_case(x, y, sampling, policy, leaf, other, task)
    losses = losses_at_checkpoints(model, task, x, y)
    assert losses[-1] <= 1.05 * losses.min(), losses
    for column in range(3):
        assert rises_against(model, x, column, 1) <= 1e-9


def row_losses(task, y, served):
    if task == "poisson":
        return np.where(y > 0, y * np.log(np.where(y > 0, y, 1.0) / served), 0.0) - (y - served)
    return (y - served) ** 2


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("task", ["regression", "poisson"])
@pytest.mark.parametrize("fit_args", ["init_score", "sample_weight"])
def test_start_margins_and_weights(data, task, fit_args):
    x, labels = data
    y = labels[task]
    rng = np.random.default_rng(5)
    start = np.zeros(len(y))
    weights = np.ones(len(y))
    if fit_args == "init_score":
        start = 0.2 * rng.normal(size=len(y)) + (np.log(y.mean()) if task == "poisson" else 0.0)
        model = fit_case(x, y, "subsample", "depthwise", "plain", {}, task, init_score=start)
    else:
        weights = rng.uniform(0.2, 3.0, size=len(y))
        model = fit_case(x, y, "bootstrap", "leafwise", "plain", {}, task, sample_weight=weights)
    # Served predictions leave the start margins out; the training loss adds them back.
    served = np.asarray(model.predict_checkpoints(x, CHECKPOINTS)).reshape(len(CHECKPOINTS), len(y))
    served = served * np.exp(start) if task == "poisson" else served + start
    losses = np.array([np.average(row_losses(task, y, s), weights=weights) for s in served])
    assert losses[-1] <= 1.05 * losses.min(), losses


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("task", ["regression", "poisson"])
def test_a_twenty_row_table(task):
    """Twenty rows, one falling and two rising constraints, half the rows a tree."""
    x, signal, rng = rows(20, 7)
    y = signal + 0.3 * rng.normal(size=20) if task == "regression" else rng.integers(10, 16, 20).astype(np.float64)
    model = OrnavexModel(task=task, monotone_constraints=[-1, 1, 1], learning_rate=0.5, subsample_rate=0.5,
                         min_child_weight=0.0, seed=2)
    model.fit(x[:, :3], y, CHECKPOINTS[-1])
    losses = losses_at_checkpoints(model, task, x[:, :3], y)
    assert losses[-1] <= 1.05 * losses.min(), losses
    assert np.max(model.predict(x[:, :3])) <= 2 * np.max(y) + 5


def class_loss(margins, y):
    z = np.asarray(margins).reshape(len(y), -1)
    top = z.max(axis=1, keepdims=True)
    return float(np.mean(np.log(np.exp(z - top).sum(axis=1)) + top[:, 0] - z[np.arange(len(y)), y.astype(int)]))


# Class trees and vector-leaf class copies take the line step too: without it, bounded class
# trees fitted on fold copies or a row sample pushed the rows they left out along the constraint
# and the served training loss climbed (fold_ordered 3, learning rate 0.5: 0.18 to 0.23).
@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("settings", [
    {"fold_ordered": 3},
    {"fold_ordered": 3, "grow_policy": "leafwise"},
    {"fold_ordered": 2},
    {"fold_ordered": 3, "subsample_rate": 0.7},
    {"fold_ordered": 3, "cat_lookup_smooth": 5.0},
    {"fold_ordered": 3, "n_trees_per_round": 2},
    {"subsample_rate": 0.5, "multi_output_tree": True},
    {"use_bootstrap": True, "multi_output_tree": True, "multiclass_coupled_leaves": True},
], ids=lambda s: "-".join(f"{k}={v}" for k, v in s.items()))
def test_class_trees_level_off_and_every_class_keeps_the_direction(settings):
    x, signal, rng = rows(600, 5)
    y = np.digitize(signal + 0.5 * rng.normal(size=len(signal)), np.quantile(signal, [1 / 3, 2 / 3]))
    y = y.astype(np.float64)
    model = OrnavexModel(task="multiclass", monotone_constraints=SIGNS, cat_features=[False] * 4 + [True],
                         learning_rate=0.5, max_depth=4, seed=1, **settings)
    model.fit(x, y, 200)
    per_round = model.n_trees() // 200
    losses = np.array([class_loss(model.predict_truncated(x, per_round * t), y) for t in range(20, 201, 20)])
    assert losses[-1] <= 1.05 * losses.min(), losses
    base = np.asarray(model.predict(x)).reshape(len(y), -1)
    for column in range(3):
        raised = x.copy()
        raised[:, column] += 0.3
        assert np.max(base - np.asarray(model.predict(raised)).reshape(len(y), -1)) <= 1e-9
