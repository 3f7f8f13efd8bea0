"""The after-round passes and refits fit and judge the fit's own loss with its weights, take no
larger steps than a tree, and with an evaluation set never serve worse than the model they
start from."""

import json

import numpy as np
import pytest

import ornavex

OrnavexModel = ornavex.OrnavexModel


def logistic_loss(y, z, w):
    return float(np.sum(w * (np.logaddexp(0.0, z) - y * z)) / np.sum(w))


def huber(r, delta=1.0):
    a = np.abs(r)
    return np.where(a <= delta, 0.5 * a * a, delta * (a - 0.5 * delta))


def poisson_deviance(y, mu):
    return float(2.0 * np.mean(np.where(y > 0, y * np.log(np.maximum(y, 1e-300) / mu), 0.0) - (y - mu)))


def weighted_regression(n=1000, seed=0):
    """40 % of the rows carry weight 0 and labels far from the others'."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5))
    y = x[:, 0] + np.sin(x[:, 1]) + 0.5 * x[:, 2] * x[:, 3] + 0.1 * rng.normal(size=n)
    w = np.ones(n)
    ignored = rng.random(n) < 0.4
    w[ignored] = 0.0
    y[ignored] = 10.0 + 5.0 * rng.normal(size=ignored.sum())
    return x, y, w


def outlier_regression(n=1000, seed=1):
    """friedman1 with 5 % Cauchy outliers (x30)."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, 10))
    y = 10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2 + 10 * x[:, 3] + 5 * x[:, 4]
    y += rng.normal(size=n)
    outliers = rng.random(n) < 0.05
    y[outliers] += 30.0 * rng.standard_cauchy(outliers.sum())
    return x, y


def rare_positives(n=1000, seed=2):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5))
    return x, (x[:, 0] + 0.5 * x[:, 1] + rng.normal(size=n) > 1.5).astype(np.float64)


def own_loss_case(name):
    """Data, fit arguments, settings and the fit's own training loss of predict's output."""
    if name == "weighted regression":
        x, y, w = weighted_regression()
        return x, y, {"sample_weight": w}, {"task": "regression"}, lambda p: float(np.sum(w * (p - y) ** 2) / w.sum())
    if name == "weighted binary":
        x, y, w = weighted_regression()
        y = (y > 0.5).astype(np.float64)
        y[w == 0.0] = 1.0 - y[w == 0.0]
        return x, y, {"sample_weight": w}, {"task": "binary"}, lambda z: logistic_loss(y, z, w)
    if name == "weighted poisson":
        x, y, w = weighted_regression()
        counts = np.random.default_rng(5).poisson(np.exp(0.4 * np.clip(y, -3, 3))).astype(np.float64)
        counts[w == 0.0] = 30.0
        def weighted_deviance(mu):
            return float(np.sum(w * (mu - counts * np.log(mu))) / w.sum())
        return x, counts, {"sample_weight": w}, {"task": "poisson"}, weighted_deviance
    if name == "huber":
        x, y = outlier_regression()
        return x, y, {}, {"task": "regression", "huber_delta": 1.0}, lambda p: float(np.mean(huber(p - y)))
    if name == "outliers":
        x, y = outlier_regression()
        return x, y, {}, {"task": "regression"}, lambda p: float(np.mean((p - y) ** 2))
    x, y = rare_positives()
    cw = np.where(y > 0.5, 10.0, 1.0)
    return x, y, {}, {"task": "binary", "class_weights": [1.0, 10.0]}, lambda z: logistic_loss(y, z, cw)


OWN_LOSS = ["weighted regression", "weighted binary", "weighted poisson", "huber", "outliers", "class weights"]
PASSES = {"n_refine": {"n_refine": 1}, "n_leaf_splits": {"n_leaf_splits": 1},
          "corrective": {"corrective_block_refit": True}, "soft refit": {"soft_leaf_bandwidth": 0.5}}
OWN_LOSS_CASES = [(c, p) for c in OWN_LOSS for p in PASSES
                  if not (p in ("corrective", "soft refit") and c == "weighted poisson")]


@pytest.mark.parametrize("case, passes", OWN_LOSS_CASES, ids=[f"{c}-{p}" for c, p in OWN_LOSS_CASES])
def test_passes_never_raise_the_fits_own_weighted_training_loss(case, passes):
    x, y, fit_args, settings, own_loss = own_loss_case(case)
    common = dict(max_depth=4, learning_rate=0.1, seed=1, **settings)
    plain = OrnavexModel(**common)
    plain.fit(x, y, 100, **fit_args)
    model = OrnavexModel(**common, **PASSES[passes])
    model.fit(x, y, 100, **fit_args)
    reference = own_loss(plain.predict(x))
    assert own_loss(model.predict(x)) <= reference + 1e-9 * abs(reference)


def class_weighted_softmax_loss(y, raw, class_weights):
    z = raw.reshape(len(y), -1)
    z = z - z.max(axis=1, keepdims=True)
    rows = np.log(np.exp(z).sum(axis=1)) - z[np.arange(len(y)), y.astype(int)]
    return float(np.mean(np.asarray(class_weights)[y.astype(int)] * rows))


@pytest.mark.parametrize("passes, rounds", [({"refine_every": 5}, 5), ({"n_refine": 1}, 30), ({"n_leaf_splits": 1}, 30)],
                         ids=["refine_every", "n_refine", "n_leaf_splits"])
def test_multiclass_passes_never_raise_the_class_weighted_training_loss(passes, rounds):
    """refine_every in the last round is all that differs from the fit without it."""
    rng = np.random.default_rng(6)
    x = rng.normal(size=(600, 4))
    y = np.digitize(x[:, 0] + 0.5 * x[:, 1] + rng.normal(size=600), [0.5, 1.8]).astype(np.float64)
    weights = [1.0, 4.0, 20.0]
    common = dict(task="multiclass", class_weights=weights, max_depth=3, learning_rate=0.5, seed=1)
    plain = OrnavexModel(**common)
    plain.fit(x, y, rounds)
    model = OrnavexModel(**common, **passes)
    model.fit(x, y, rounds)
    reference = class_weighted_softmax_loss(y, plain.predict(x), weights)
    assert class_weighted_softmax_loss(y, model.predict(x), weights) <= reference + 1e-9 * abs(reference)


def test_refinement_keeps_the_class_weight_tilt():
    x, y = rare_positives(4000)
    cw = np.where(y[2000:] > 0.5, 10.0, 1.0)
    losses = []
    for passes in ({}, {"n_refine": 1}):
        model = OrnavexModel(task="binary", class_weights=[1.0, 10.0], max_depth=4, learning_rate=0.1, seed=1, **passes)
        model.fit(x[:2000], y[:2000], 100)
        losses.append(logistic_loss(y[2000:], model.predict(x[2000:]), cw))
    assert losses[1] < 1.5 * losses[0]


def poisson_rows(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5))
    return x, rng.poisson(np.exp(0.5 * x[:, 0] - 0.3 * x[:, 1] + 0.2 * np.sin(x[:, 2]))).astype(np.float64)


@pytest.mark.parametrize("passes", [{"n_refine": 1}, {"n_leaf_splits": 1}, {"refine_every": 5}],
                         ids=["n_refine", "n_leaf_splits", "refine_every"])
def test_poisson_passes_serve_better_than_a_constant_model(passes):
    x, y = poisson_rows(3000, 0)
    xv, yv = poisson_rows(2000, 1)
    model = OrnavexModel(task="poisson", max_depth=4, learning_rate=0.1, seed=1, **passes)
    model.fit(x, y, 100)
    plain = OrnavexModel(task="poisson", max_depth=4, learning_rate=0.1, seed=1)
    plain.fit(x, y, 100)
    constant = poisson_deviance(yv, np.full(len(yv), y.mean()))
    served = poisson_deviance(yv, model.predict(xv))
    assert served < constant
    assert served < 1.15 * poisson_deviance(yv, plain.predict(xv))


def flipped_classification(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 10))
    y = (x[:, 0] + 0.8 * x[:, 1] - 0.6 * x[:, 2] + 0.5 * x[:, 3] * x[:, 4] > 0).astype(np.float64)
    flipped = rng.random(n) < 0.05
    y[flipped] = 1.0 - y[flipped]
    return x, y


def test_binary_corrective_refit_without_evaluation_rows_does_not_overfit():
    x, y = flipped_classification(4000, 0)
    ones = np.ones(2000)
    losses = []
    for corrective in (False, True):
        model = OrnavexModel(task="binary", seed=1, corrective_block_refit=corrective)
        model.fit(x[:2000], y[:2000], 200)
        losses.append(logistic_loss(y[2000:], model.predict(x[2000:]), ones))
    assert losses[1] <= 1.05 * losses[0]


def served_loss(task, y, prediction):
    if task == "binary":
        return logistic_loss(y, prediction, np.ones(len(y)))
    if task == "poisson":
        return poisson_deviance(y, prediction)
    if task == "multiclass":
        z = prediction.reshape(len(y), -1)
        z = z - z.max(axis=1, keepdims=True)
        return float(np.mean(np.log(np.exp(z).sum(axis=1)) - z[np.arange(len(y)), y.astype(int)]))
    return float(np.mean((prediction - y) ** 2))


def judged_rows(task, n, seed):
    """Noisy rows like the diabetes table: ten columns, the last one categorical."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 10))
    x[:, 9] = rng.integers(0, 6, n)
    signal = x[:, 0] + 0.6 * x[:, 1] - 0.4 * x[:, 2] * x[:, 3] + 0.3 * (x[:, 9] % 3)
    if task == "binary":
        return x, (signal + rng.normal(size=n) > 0.3).astype(np.float64)
    if task == "poisson":
        return x, rng.poisson(np.exp(0.4 * signal)).astype(np.float64)
    if task == "multiclass":
        return x, np.digitize(signal + rng.normal(size=n), [-0.5, 0.8]).astype(np.float64)
    return x, 150.0 + 50.0 * signal + 55.0 * rng.normal(size=n)


CATEGORICAL = [False] * 9 + [True]
JUDGED_PASSES = {
    "n_refine": {"n_refine": 1},
    "n_leaf_splits": {"n_leaf_splits": 1},
    "n_refine linear": {"n_refine": 2, "leaf_linear": True},
    "category offsets": {"cat_offset_smooth": 1.0, "cat_offset_passes": 3, "cat_features": CATEGORICAL},
    "soft refit": {"soft_leaf_bandwidth": 0.5},
    "corrective": {"corrective_block_refit": True},
}
JUDGED_CASES = [(t, p, es) for t in ("regression", "binary", "poisson", "multiclass") for p in JUDGED_PASSES
                for es in (0, 10)
                if not (p == "category offsets" and t != "binary")
                and not (p in ("soft refit", "corrective") and t in ("poisson", "multiclass"))]


@pytest.mark.parametrize("task, passes, patience", JUDGED_CASES, ids=[f"{t}-{p}-es{e}" for t, p, e in JUDGED_CASES])
def test_passes_never_serve_worse_than_the_judged_history_entry(task, passes, patience):
    x, y = judged_rows(task, 400, 3)
    xe, ye = judged_rows(task, 200, 4)
    model = OrnavexModel(task=task, max_depth=4, learning_rate=0.1, seed=1, early_stopping_rounds=patience,
                         **JUDGED_PASSES[passes])
    model.fit(x, y, 200, eval_x=xe, eval_y=ye)
    history = model.val_loss_history()
    judged = min(history) if patience else history[-1]
    assert served_loss(task, ye, model.predict(xe)) <= judged * (1.0 + 1e-9)


@pytest.mark.parametrize("passes", [{"n_refine": 1000}, {"n_leaf_splits": 64}], ids=["n_refine", "n_leaf_splits"])
def test_passes_stop_once_a_pass_changes_nothing(passes):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(300, 4))
    y = x[:, 0] + 0.3 * rng.normal(size=300)
    model = OrnavexModel(max_depth=3, seed=1, **passes)
    model.fit(x, y, 20)
    assert np.all(np.isfinite(model.predict(x)))


# Fits whose refinement keeps a change in every pass, by ever smaller gains, for hundreds of passes.
SLOWING_PASSES = {
    "binary": dict(task="binary", max_depth=3, learning_rate=0.05, lambda_reg=50.0),
    "multiclass": dict(task="multiclass", max_depth=1, learning_rate=0.3),
}


@pytest.mark.parametrize("case", SLOWING_PASSES)
def test_passes_stop_once_a_pass_gains_next_to_nothing(case):
    # Were the passes to go on while they keep anything, twice the passes would give another model.
    rng = np.random.default_rng(0)
    x = rng.normal(size=(300, 4))
    signal = x[:, 0] + np.sin(2 * x[:, 1]) + 0.5 * rng.normal(size=300)
    y = np.digitize(signal, [-0.5, 0.5]) if case == "multiclass" else signal > 0
    predictions = []
    for n_refine in (500, 1000):
        model = OrnavexModel(seed=1, n_refine=n_refine, **SLOWING_PASSES[case])
        model.fit(x, y.astype(np.float64), 10)
        predictions.append(model.predict(x).tobytes())
    assert predictions[0] == predictions[1]


def shared_round_rows(task, n, seed):
    return poisson_rows(n, seed) if task == "poisson" else judged_rows(task, n, seed)


# Task, training rows and passes; the soft refit is kept on these rows at one and at three trees
# per round.
SHARED_ROUND_PASSES = {
    "n_leaf_splits": ("poisson", 1500, {"n_leaf_splits": 1}),
    "n_refine": ("poisson", 1500, {"n_refine": 2}),
    "soft refit regression": ("regression", 1000, {"soft_leaf_bandwidth": 0.5}),
    "soft refit binary": ("binary", 1000, {"soft_leaf_bandwidth": 0.5}),
}


@pytest.mark.parametrize("case", list(SHARED_ROUND_PASSES))
def test_passes_over_several_trees_per_round_step_by_each_trees_share(case):
    """Each of a round's trees carries its share of the round: a pass writing a full step into
    every one of them overfits more the more trees a round has."""
    task, n, passes = SHARED_ROUND_PASSES[case]
    x, y = shared_round_rows(task, n, 0)
    xv, yv = shared_round_rows(task, 2000, 1)
    ratios = []
    for trees in (1, 3):
        common = dict(task=task, max_depth=4, learning_rate=0.1, seed=1, n_trees_per_round=trees)
        losses = []
        for extra in ({}, passes):
            model = OrnavexModel(**common, **extra)
            model.fit(x, y, 100)
            losses.append(served_loss(task, yv, model.predict(xv)))
        ratios.append(losses[1] / losses[0])
    assert ratios[1] <= 1.02 * ratios[0]


def largest_leaf_over_newton_cap(model, cap, tmp_path):
    """The largest leaf value as served (times its tree's weight) over its Newton-decrement bound."""
    model.save_model(str(tmp_path / "m.json"))
    record = json.loads((tmp_path / "m.json").read_text())["model"]
    weights = record["dart_tree_weights"] or [1.0] * len(record["trees"])
    worst = 0.0
    for tree, weight in zip(record["trees"], weights):
        leaves = np.asarray(tree["split_features"]) == 2**32 - 1
        bound = cap / np.sqrt(np.asarray(tree["node_h_sum"]) + record["lambda_reg"])
        worst = max(worst, float(np.max(np.abs(weight * np.asarray(tree["values"]))[leaves] / bound[leaves])))
    return worst


CAPPED_PASSES = [{"n_refine": 2}, {"n_leaf_splits": 1}, {"refine_every": 5}, {"leaf_correction": 2},
                 {"n_refine": 2, "n_trees_per_round": 3}, {"soft_leaf_bandwidth": 0.5},
                 {"soft_leaf_bandwidth": 0.5, "n_trees_per_round": 3}, {"corrective_block_refit": True}]
# Passes that apply to the task without evaluation rows.
CAPPED_CASES = [(t, p) for t in ("regression", "binary", "multiclass") for p in CAPPED_PASSES
                if not (t == "multiclass" and ("leaf_correction" in p or "soft_leaf_bandwidth" in p))
                and not (t != "regression" and "corrective_block_refit" in p)]


@pytest.mark.parametrize("task, passes", CAPPED_CASES, ids=[f"{t}-{'-'.join(p)}" for t, p in CAPPED_CASES])
def test_passes_keep_the_newton_decrement_cap(task, passes, tmp_path):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(600, 4))
    signal = x[:, 0] + np.sin(2.0 * x[:, 1]) + 0.3 * rng.normal(size=600)
    y = {"regression": signal, "binary": (signal > 0.3).astype(np.float64),
         "multiclass": np.digitize(signal, [-0.5, 0.8]).astype(np.float64)}[task]
    model = OrnavexModel(task=task, max_depth=3, learning_rate=0.3, seed=1, newton_decrement_cap=0.3, **passes)
    model.fit(x, y, 20)
    assert largest_leaf_over_newton_cap(model, 0.3, tmp_path) <= 1.0 + 1e-9


def smooth_rows(n, seed):
    """Noise-free labels linear in two features, large against the step limit: soft routing
    fits them better than steps."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, 3))
    return x, 200.0 * x[:, 0] + 100.0 * x[:, 1]


def largest_tree_move(model, x, learning_rate):
    """The largest change one tree makes to a row's prediction, in units of a leaf value."""
    k = model.n_trees()
    steps = np.array(model.predict_checkpoints(x, list(range(k + 1)))).reshape(k + 1, -1)
    return float(np.abs(np.diff(steps, axis=0)).max()) / learning_rate


def fresh_rows(x, seed):
    """Rows beyond the training range, some values missing."""
    rng = np.random.default_rng(seed)
    rows = 3.0 * x - 1.0
    rows[rng.random(rows.shape) < 0.05] = np.nan
    return rows


def noisy_rows(n, seed):
    return judged_rows("regression", n, seed)


# Data, passes, and whether they change the fit: soft routing of noisy labels cannot win back
# what it costs on the training rows, so the soft refit leaves that fit as it is.
STEP_LIMITED = {
    "soft refit noisy": (noisy_rows, {"soft_leaf_bandwidth": 0.5}, False),
    "soft refit smooth": (smooth_rows, {"soft_leaf_bandwidth": 0.5}, True),
    "n_refine linear": (noisy_rows, {"n_refine": 2, "leaf_linear": True}, True),
}


@pytest.mark.parametrize("case", list(STEP_LIMITED))
def test_refits_keep_every_tree_within_the_step_limit_and_serve_like_the_plain_fit(case):
    """max_delta_step bounds what a refitted tree adds as a whole, linear terms included, and a
    refit serves held-out rows about as well as the plain fit."""
    data, passes, changes = STEP_LIMITED[case]
    x, y = data(500, 3)
    xh, yh = data(300, 4)
    common = dict(max_delta_step=10.0, learning_rate=0.1, seed=1)
    plain = OrnavexModel(**common)
    plain.fit(x, y, 100)
    model = OrnavexModel(**common, **passes)
    model.fit(x, y, 100)
    assert np.array_equal(model.predict(x), plain.predict(x)) != changes
    for rows in (x, fresh_rows(xh, 5)):
        assert largest_tree_move(model, rows, 0.1) <= 10.0 * (1.0 + 1e-9)
    assert np.mean((model.predict(xh) - yh) ** 2) <= 1.1 * np.mean((plain.predict(xh) - yh) ** 2)
