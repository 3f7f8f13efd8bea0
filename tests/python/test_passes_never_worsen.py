"""Refits and refinement passes optimise the served model: they never raise its training loss,
and the validation history of passes that run during the rounds judges what predict serves."""

import functools

import numpy as np
import pytest

import ornavex
from support import eval_loss, rank_pair_loss

OrnavexModel = ornavex.OrnavexModel
ROUNDS = 30


def make_data(task, n_rows=400, seed=7):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, 4))
    x[:, 3] = rng.integers(0, 5, n_rows)
    signal = x[:, 0] + np.sin(2.0 * x[:, 1]) + 0.4 * x[:, 2] * x[:, 0] + 0.3 * (x[:, 3] % 3)
    if task == "regression":
        return x, signal + 0.3 * rng.normal(size=n_rows)
    if task == "poisson":
        return x, rng.poisson(np.exp(0.5 * signal)).astype(np.float64)
    if task == "multiclass":
        return x, np.digitize(signal + 0.3 * rng.normal(size=n_rows), [-0.5, 0.5]).astype(np.float64)
    return x, (signal + 0.5 * rng.normal(size=n_rows) > 0.3).astype(np.float64)


def auc(y, s):
    order = np.argsort(s, kind="mergesort")
    ranks = np.empty(len(s))
    ranks[order] = np.arange(1, len(s) + 1)
    n1 = y.sum()
    return (ranks[y == 1].sum() - n1 * (n1 + 1) / 2) / (n1 * (len(y) - n1))


def loss(task, y, raw):
    """The training loss of raw scores; for "rank" the pair loss the rounds minimise."""
    if task == "rank":
        return rank_pair_loss(y, raw)
    if task == "binary":
        return float(np.mean(np.logaddexp(0.0, raw) - y * raw))
    if task == "poisson":
        return float(np.mean(raw - y * np.log(raw)))
    if task == "multiclass":
        z = raw.reshape(len(y), -1)
        z = z - z.max(axis=1, keepdims=True)
        return float(np.mean(np.log(np.exp(z).sum(axis=1)) - z[np.arange(len(y)), y.astype(int)]))
    return float(np.mean((raw - y) ** 2))


LEAF_MODELS = {
    "plain": {},
    "linear": {"leaf_linear": True},
    "experts": {"adaptive_leaf_experts": True, "cat_lookup_smooth": 1.0, "cat_features": [False] * 3 + [True]},
    "lookups": {"cat_lookup_smooth": 1.0, "cat_features": [False] * 3 + [True]},
}
PASSES = {
    "refine1": {"n_refine": 1},
    "refine3": {"n_refine": 3},
    "leaf_splits": {"n_leaf_splits": 1},
    "refine_every": {"refine_every": 5},
    "correction1": {"leaf_correction": 1},
    "correction2": {"leaf_correction": 2},
}
WITH = {
    "alone": {},
    "dart": {"dart_rate": 0.2},
    "three_trees": {"n_trees_per_round": 3},
    "vector": {"multi_output_tree": True},
}
SINGLE = ["regression", "binary", "poisson", "rank"]


RUNNING_PASSES = ("refine_every", "correction1", "correction2")


def cases():
    for task in SINGLE + ["multiclass"]:
        for p in PASSES:
            if task == "multiclass" and p.startswith("correction"):
                continue  # the multiclass loop has no correction passes
            for w in WITH:
                # DART alone does not keep the training loss falling from round to round.
                if w == "vector" and task != "multiclass" or w == "dart" and p.startswith("correction"):
                    continue
                leaf_models = ["plain", "linear"] if task == "multiclass" else list(LEAF_MODELS)
                if w != "alone":
                    leaf_models = ["plain"]
                for lm in leaf_models:
                    yield task, p, w, lm


CASES = list(cases())


def settings(task, with_, leaf_model):
    return dict(task=task, seed=3, max_depth=3, learning_rate=0.3, **LEAF_MODELS[leaf_model], **WITH[with_])


@functools.lru_cache(maxsize=None)
def loss_without_passes(task, with_, leaf_model):
    x, y = make_data(task)
    model = OrnavexModel(**settings(task, with_, leaf_model))
    model.fit(x, y, ROUNDS)
    return loss(task, y, model.predict(x))


@pytest.mark.parametrize("task, passes, with_, leaf_model", CASES, ids=["-".join(c) for c in CASES])
def test_passes_never_raise_the_training_loss(task, passes, with_, leaf_model):
    """After-round passes never end above the fit without them; passes during the rounds change
    the trees every later round grows on, so for them the loss need only keep falling."""
    x, y = make_data(task)
    base = settings(task, with_, leaf_model)
    previous = None
    for rounds in (ROUNDS // 3, ROUNDS):
        model = OrnavexModel(**base, **PASSES[passes])
        model.fit(x, y, rounds)
        got = loss(task, y, model.predict(x))
        if previous is not None:
            assert got <= previous + 1e-9 * abs(previous), (rounds, got, previous)
        previous = got
    if passes in RUNNING_PASSES:
        return
    reference = loss_without_passes(task, with_, leaf_model)
    assert previous <= reference + 1e-9 * abs(reference), (previous, reference)


LAST_ROUND = [(t, p, lr) for t in SINGLE + ["multiclass"] for p in ("refine_every", "correction1") for lr in (1.0, 0.3)
              if not (t == "multiclass" and p == "correction1")]


@pytest.mark.parametrize("task, passes, lr", LAST_ROUND, ids=[f"{t}-{p}-{lr}" for t, p, lr in LAST_ROUND])
def test_a_pass_in_the_last_round_never_raises_the_training_loss(task, passes, lr):
    """Run in the last round, the pass is all that differs from the fit without it."""
    x, y = make_data(task)
    rounds = 5 if passes == "refine_every" else 1
    without = OrnavexModel(task=task, seed=3, max_depth=3, learning_rate=lr)
    without.fit(x, y, rounds)
    model = OrnavexModel(task=task, seed=3, max_depth=3, learning_rate=lr, **PASSES[passes])
    model.fit(x, y, rounds)
    reference = loss(task, y, without.predict(x))
    assert loss(task, y, model.predict(x)) <= reference + 1e-9 * abs(reference)


ROW_SAMPLES = {"subsample": {"subsample_rate": 0.7}, "bootstrap": {"use_bootstrap": True},
               "goss": {"goss_top_rate": 0.3, "goss_other_rate": 0.2}, "bagging": {"bagging_temperature": 1.0}}
POLICIES = ["depthwise", "leafwise", "oblivious", "adaptive", "trunk1_balanced"]
SAMPLED = [(t, s, p, False) for t in SINGLE for s in ROW_SAMPLES for p in POLICIES]
SAMPLED += [("regression", s, "depthwise", True) for s in ROW_SAMPLES]


@pytest.mark.parametrize("task, sample, policy, weighted", SAMPLED,
                         ids=["-".join(map(str, c)) for c in SAMPLED])
def test_leaf_corrections_act_on_trees_grown_on_a_row_sample(task, sample, policy, weighted):
    """A row sample makes some leaves too large and others too small for all rows. Each leaf keeps its
    step where that lowers its rows' loss: refused as a whole, the steps that pull the large ones back
    would take the others with them. Run in the last round, the pass still never raises the loss."""
    x, y = make_data(task)
    w = np.linspace(0.5, 2.0, len(y))
    extra = {"sample_weight": w} if weighted else {}

    def training_loss(raw):
        return float(np.average((raw - y) ** 2, weights=w)) if weighted else loss(task, y, raw)

    def predictions(rounds, passes):
        model = OrnavexModel(task=task, seed=3, max_depth=3, learning_rate=0.3, grow_policy=policy,
                             leaf_correction=passes, **ROW_SAMPLES[sample])
        model.fit(x, y, rounds, **extra)
        return model.predict(x)

    assert not np.array_equal(predictions(3, 1), predictions(3, 0))
    reference = training_loss(predictions(1, 0))
    assert training_loss(predictions(1, 1)) <= reference + 1e-9 * abs(reference)


RUNNING = [(t, p) for t in SINGLE + ["multiclass"] for p in ("refine_every", "correction1")
           if not (t == "multiclass" and p == "correction1")]


@pytest.mark.parametrize("task, passes", RUNNING, ids=["-".join(c) for c in RUNNING])
def test_history_judges_the_served_model(task, passes):
    x, y = make_data(task)
    xe, ye = make_data(task, n_rows=200, seed=8)
    model = OrnavexModel(task=task, seed=3, max_depth=3, learning_rate=0.3, **PASSES[passes])
    model.fit(x, y, 12, xe, ye)
    served = eval_loss(task, ye, model.predict(xe))
    assert model.val_loss_history()[-1] == pytest.approx(served, abs=1e-12)


def test_early_stopping_keeps_the_refitted_model_it_judged():
    rng = np.random.default_rng(1)

    def friedman(n):
        x = rng.uniform(size=(n, 10))
        y = 10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2 + 10 * x[:, 3] + 5 * x[:, 4]
        return x, y + rng.normal(size=n)

    x, y = friedman(600)
    xe, ye = friedman(300)
    model = OrnavexModel(task="regression", seed=1, max_depth=4, learning_rate=0.1, refine_every=10,
                         early_stopping_rounds=10)
    model.fit(x, y, 300, xe, ye)
    history = np.array(model.val_loss_history())
    assert model.n_trees() < len(history)
    assert np.mean((model.predict(xe) - ye) ** 2) == pytest.approx(np.min(history), rel=1e-12)

    x, y = make_data("multiclass")
    xe, ye = make_data("multiclass", n_rows=200, seed=8)
    model = OrnavexModel(task="multiclass", seed=1, max_depth=4, learning_rate=0.3, refine_every=3,
                         early_stopping_rounds=5)
    model.fit(x, y, 200, xe, ye)
    history = np.array(model.val_loss_history())
    assert model.n_trees() < 3 * len(history)
    assert loss("multiclass", ye, model.predict(xe)) == pytest.approx(np.min(history), rel=1e-12)
