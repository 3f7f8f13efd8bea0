"""A "binary" fit grows its trees on a leave-one-out track of margins beside the served ones, and a
"multiclass" fit on its margins F beside the served ones. The track moved by each leaf's unbounded
leave-one-out Newton value, while the served margins moved by the stored values, which
max_delta_step clamps and a monotone constraint clips into order: from a start logits off the
labels the track reached them within a few rounds while the served margins crept toward them at
the limit, so the trees answered to errors the served model no longer had and stopped splitting
along the constrained feature (oblivious trees turned to single leaves from the twentieth round
on), and the constrained fit held out 1.07 to 1.25 times the free fit's log loss. Without a
constraint the limit never reached the track at all: a step-limited fit grew, split for split,
the trees of the fit without the limit."""

import json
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


# Beyond the limit, the clip and the bounds of a constrained tree hold the served values back where
# the leave-one-out steps the track moved by do not: the track reached the labels along the
# constrained feature while the served margins stayed off them, and the trees, grown on the
# track's gradients, stopped lowering the rows there. The track now moves as the served tree does,
# less each row's own share of its leaf's step. Early stopped from 4 logits above, depth 4 at
# learning_rate 0.1 with a limit of 0.1, the fit held out 1.15 times the same fit from the
# labels' level before (1.02 now), three trees a round from 3 logits below 1.06 (1.01 now).
@pytest.mark.parametrize(
    "settings, shift",
    [
        ({"learning_rate": 0.1}, 4.0),
        ({"learning_rate": 0.1, "grow_policy": "leafwise"}, 4.0),
        ({"learning_rate": 0.3, "n_trees_per_round": 3}, -3.0),
    ],
    ids=["depthwise-above", "leafwise-above", "three-a-round-below"],
)
def test_a_step_limited_constrained_fit_from_far_ends_near_the_fit_from_the_level(settings, shift):
    held_out = []
    for start_shift in (shift, 0.0):
        (x, y, start, weights), (ex, ey, estart, _), (hx, hy, hstart, _) = (
            classes(seed, n, start_shift) for seed, n in ((0, 1000), (1, 500), (100, 3000)))
        model = ornavex.OrnavexModel(task="binary", seed=5, max_depth=4, max_delta_step=0.1,
                                     cat_features=[False, False, False, True], monotone_constraints=[1, 0, 0, 0],
                                     early_stopping_rounds=30, **settings)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            model.fit(x, y, 1000, init_score=start, sample_weight=weights, eval_x=ex, eval_y=ey, eval_init_score=estart)
        held_out.append(log_loss(hy, np.asarray(model.predict(hx, init_score=hstart))))
    far, level = held_out
    assert far <= 1.04 * level, (far, level)


def class_rows(seed, n):
    """Three classes whose first log-odds rise with x0, with a sine of x1, a product of x2 and x3
    and a six-level code in x4."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5))
    x[:, 4] = rng.integers(0, 6, n)
    effects = np.random.default_rng(7).normal(scale=0.4, size=(6, 3))
    z = 2.5 * (np.stack([0.8 * x[:, 0], 0.5 * np.sin(2.0 * x[:, 1]) - 0.3 * x[:, 0], 0.6 * x[:, 2] * x[:, 3]], 1)
               + effects[x[:, 4].astype(int)])
    p = np.exp(z - z.max(1, keepdims=True))
    p /= p.sum(1, keepdims=True)
    return x, (rng.random(n)[:, None] > np.cumsum(p, 1)).sum(1).astype(np.float64)


def class_log_loss(y, margins):
    z = margins.reshape(len(y), -1)
    z = z - z.max(1, keepdims=True)
    return float(np.mean(np.log(np.exp(z).sum(1)) - z[np.arange(len(y)), y.astype(int)]))


# F moved by the grown trees' leave-one-out values the limit and the clip never held: a class
# constrained under a limit of 0.1 held out 1.04 to 1.06 times the free fit's log loss (at most
# 1.01 now).
@pytest.mark.parametrize("settings", [{}, {"grow_policy": "leafwise"}, {"n_trees_per_round": 2}],
                         ids=["class-trees", "leafwise", "two-a-round"])
def test_a_step_limited_constrained_class_costs_nothing(settings):
    (x, y), (ex, ey), (hx, hy) = class_rows(0, 1000), class_rows(1, 500), class_rows(2, 2000)
    held_out = []
    for constraint in ([0] * 5, [1, 0, 0, 0, 0]):
        model = ornavex.OrnavexModel(task="multiclass", seed=0, max_depth=4, learning_rate=0.1, max_delta_step=0.1,
                                     monotone_constraints=constraint, cat_features=[False] * 4 + [True],
                                     early_stopping_rounds=30, **settings)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            model.fit(x, y, 1000, eval_x=ex, eval_y=ey)
        held_out.append(class_log_loss(hy, np.asarray(model.predict(hx))))
    free, constrained = held_out
    assert constrained <= 1.025 * free, (free, constrained)


def tree_splits(model, tmp_path):
    path = tmp_path / "model.json"
    model.save_model(str(path))
    return [(t["split_features"], t["split_bins"]) for t in json.loads(path.read_text())["model"]["trees"]]


def far_below(task):
    """Rows, labels, start margins 3 logits below their level (class 0's alone for "multiclass")
    and weights."""
    if task == "binary":
        return classes(0, 1000, -3.0)
    x, y = class_rows(0, 1000)
    rates = np.bincount(y.astype(int), minlength=3) / len(y)
    return x, y, np.tile(np.log(rates) - 3.0 * np.eye(3)[0], (len(y), 1)).ravel(), None


# From 3 logits below, a limit of 0.01 (or a Newton-decrement cap of 0.005) holds every leaf of the
# first trees, so the leave-one-out steps, all beyond it, move the track as the served values do:
# the fit's next trees are those a fit continued from its served margins grows. Before, they were
# those of the fit without the limit (or the cap).
CAPPED = {"max_delta_step": 0.0, "newton_decrement_cap": 0.005}


@pytest.mark.parametrize(
    "task, settings",
    [("binary", {}), ("binary", {"grow_policy": "leafwise"}), ("binary", {"grow_policy": "oblivious"}),
     ("binary", {"n_trees_per_round": 2}), ("binary", CAPPED), ("multiclass", {}),
     ("multiclass", {"multi_output_tree": True}), ("multiclass", {"multiclass_pair_sequence": True}),
     ("multiclass", CAPPED)],
    ids=["depthwise", "leafwise", "oblivious", "two-a-round", "capped", "class-trees", "vector-leaves", "pair-sequence",
         "capped-classes"],
)
def test_where_the_limit_holds_every_leaf_the_trees_answer_to_the_served_margins(task, settings, tmp_path):
    x, y, start, weights = far_below(task)
    kwargs = {"task": task, "seed": 5, "max_depth": 3, "learning_rate": 0.1, "max_delta_step": 0.01, **settings}
    whole = ornavex.OrnavexModel(**kwargs)
    whole.fit(x, y, 4, init_score=start, sample_weight=weights)
    first = ornavex.OrnavexModel(**kwargs)
    first.fit(x, y, 3, init_score=start, sample_weight=weights)
    served = np.asarray(first.predict_truncated(x, first.n_trees(), init_score=start))
    continued = ornavex.OrnavexModel(**kwargs)
    continued.fit(x, y, 1, init_score=served, sample_weight=weights)
    last_round = tree_splits(continued, tmp_path)
    assert tree_splits(whole, tmp_path)[-len(last_round):] == last_round


# Under the "adaptive" policy a split must pay its complexity penalty: once the track, moved by
# leave-one-out steps the limit never held, reached the labels, the trees turned to single leaves
# and the served margins crept on at the limit with no structure. Early stopped from far off, the
# fit held out 1.12 to 1.16 times the same fit from the labels' level (1.01 now).
@pytest.mark.parametrize(
    "task, settings, shift",
    [("binary", {}, -3.0), ("binary", {"n_trees_per_round": 2}, -2.0), ("multiclass", {}, 3.0)],
    ids=["binary-below", "two-a-round-below", "class-trees-above"],
)
def test_a_step_limited_adaptive_fit_from_far_ends_near_the_fit_from_the_level(task, settings, shift):
    held_out = []
    for start_shift in (shift, 0.0):
        if task == "binary":
            (x, y, start, weights), (ex, ey, estart, _), (hx, hy, hstart, _) = (
                classes(seed, n, start_shift) for seed, n in ((0, 1000), (1, 500), (100, 3000)))
        else:
            (x, y), (ex, ey), (hx, hy) = class_rows(0, 1000), class_rows(1, 500), class_rows(2, 2000)
            rates = np.bincount(y.astype(int), minlength=3) / len(y)
            start, estart, hstart = (np.tile(np.log(rates) + start_shift * np.eye(3)[0], (n, 1)).ravel()
                                     for n in (len(y), len(ey), len(hy)))
            weights = None
        model = ornavex.OrnavexModel(task=task, seed=5, max_depth=4, learning_rate=0.1, max_delta_step=0.1,
                                     grow_policy="adaptive", cat_features=[False] * (x.shape[1] - 1) + [True],
                                     early_stopping_rounds=30, **settings)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            model.fit(x, y, 1000, init_score=start, sample_weight=weights, eval_x=ex, eval_y=ey, eval_init_score=estart)
        loss = log_loss if task == "binary" else class_log_loss
        held_out.append(loss(hy, np.asarray(model.predict(hx, init_score=hstart))))
    far, level = held_out
    assert far <= 1.04 * level, (far, level)
