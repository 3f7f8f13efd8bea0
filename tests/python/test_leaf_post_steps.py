"""Leaf refits and new-tree post-steps through fit and predict: every setting trains, changes
the model against a fit without it, and survives a model file; a trimming share the constructor
would clamp still trains when it comes from a model file."""

import json

import numpy as np
import pytest

import ornavex

OrnavexModel = ornavex.OrnavexModel


def make_data(task, n_rows=600, seed=3):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, 4))
    signal = 1.5 * x[:, 0] + np.sin(2.0 * x[:, 1]) + 0.5 * x[:, 0] * x[:, 2]
    # Heavy-tailed noise gives the robust refits outliers to work on.
    noise = rng.standard_t(2.0, size=n_rows)
    if task == "regression":
        return x, signal + noise
    return x, (signal + noise > 0.0).astype(np.float64)


SETTINGS = [
    ("regression", {"stein_leaves": True}, {}),
    ("binary", {"stein_leaves": True, "stein_levels": True}, {"stein_leaves": True}),
    ("regression", {"leaf_trim_pct": 0.3}, {}),
    ("regression", {"leaf_median": True}, {}),
    ("regression", {"leaf_median_blend": 0.5}, {}),
    ("regression", {"leaf_mad_clip": 1.0}, {}),
    ("regression", {"leaf_adaptive_blend_kappa": 1.0}, {}),
    ("regression", {"hierarchical_shrinkage": 5.0}, {}),
    ("regression", {"leaf_eb": True, "leaf_eb_min_trees": 5}, {}),
    ("regression", {"leaf_sibling_smooth": 0.5}, {}),
    ("binary", {"sign_confidence_gamma": 1.0}, {}),
    ("regression", {"newton_decrement_cap": 0.3}, {}),
    ("binary", {"leaf_correction": 1, "leaf_var_shrink": 1.0}, {"leaf_correction": 1}),
]


@pytest.mark.parametrize("task, setting, baseline", SETTINGS, ids=[" ".join(s) for _, s, _ in SETTINGS])
def test_setting_trains_and_predicts(task, setting, baseline, tmp_path):
    x, y = make_data(task)
    model = OrnavexModel(task=task, seed=2, **setting)
    model.fit(x, y, 12)
    prediction = model.predict(x)
    assert prediction.shape == (len(x),) and np.all(np.isfinite(prediction))
    plain = OrnavexModel(task=task, seed=2, **baseline)
    plain.fit(x, y, 12)
    assert not np.array_equal(plain.predict(x), prediction)
    model.save_model(str(tmp_path / "m.json"))
    assert np.array_equal(OrnavexModel.load_model(str(tmp_path / "m.json")).predict(x), prediction)


def test_trimming_share_from_a_model_file_keeps_one_row_per_leaf(tmp_path):
    x, y = make_data("regression")
    model = OrnavexModel(leaf_trim_pct=0.3, seed=2)
    model.fit(x, y, 6)
    model.save_model(str(tmp_path / "m.json"))
    record = json.loads((tmp_path / "m.json").read_text())
    # A share no construction stores is refused at load; the largest one it stores is refitted.
    record["model"]["leaf_trim_pct"] = 1.5
    (tmp_path / "m.json").write_text(json.dumps(record))
    with pytest.raises(RuntimeError, match=r"`leaf_trim_pct` is 1\.5, outside what the constructor stores \(it "
                                           r"stores 0\.49 for this value\)$"):
        OrnavexModel.load_model(str(tmp_path / "m.json"))
    record["model"]["leaf_trim_pct"] = 0.49
    (tmp_path / "m.json").write_text(json.dumps(record))
    edited = OrnavexModel.load_model(str(tmp_path / "m.json"))
    edited.fit(x, y, 6)
    trimmed = edited.predict(x)
    assert np.all(np.isfinite(trimmed))
    assert not np.array_equal(trimmed, model.predict(x))


ROBUST = [{"leaf_median": True}, {"leaf_median_blend": 0.5}, {"leaf_mad_clip": 2.0},
          {"leaf_adaptive_blend_kappa": 1.0}, {"leaf_trim_pct": 0.1}]


def bernoulli_rows(n_rows=1000, seed=5):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, 4))
    return x, (rng.random(n_rows) < 1.0 / (1.0 + np.exp(-x[:, 0]))).astype(np.float64)


@pytest.mark.parametrize("setting", ROBUST, ids=[next(iter(s)) for s in ROBUST])
@pytest.mark.parametrize("task, extra", [("binary", {}), ("rank", {}), ("poisson", {}),
                                         ("multiclass", {"honest": True})])
def test_robust_leaves_leave_other_losses_to_the_plain_refit(task, extra, setting):
    # Per-row Newton targets of these losses are no residuals: a median or trim of them pushes
    # the margins outward round after round, so only "regression" reads the robust settings.
    x, y = bernoulli_rows()
    if task == "poisson":
        y = np.floor(3.0 * y + x[:, 1] ** 2)
    plain = OrnavexModel(task=task, max_depth=4, learning_rate=0.3, seed=1, **extra)
    plain.fit(x, y, 30)
    robust = OrnavexModel(task=task, max_depth=4, learning_rate=0.3, seed=1, **extra, **setting)
    robust.fit(x, y, 30)
    assert np.array_equal(robust.predict(x), plain.predict(x))


@pytest.mark.parametrize("setting", ROBUST, ids=[next(iter(s)) for s in ROBUST])
def test_robust_regression_leaves_keep_lowering_the_training_loss(setting):
    x, y = make_data("regression", n_rows=1000)
    model = OrnavexModel(max_depth=4, learning_rate=0.3, seed=1, **setting)
    model.fit(x, y, 120)
    losses = [np.mean((np.asarray(model.predict_truncated(x, t)) - y) ** 2) for t in (10, 40, 120)]
    assert losses[0] > losses[1] > losses[2]


def friedman_rows(n_rows, seed):
    rng = np.random.default_rng(seed)
    x = rng.random((n_rows, 6))
    y = 10.0 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20.0 * (x[:, 2] - 0.5) ** 2 + 10.0 * x[:, 3] + 5.0 * x[:, 4]
    return x, y + rng.normal(size=n_rows)


def test_empirical_bayes_shrink_does_not_depend_on_the_label_units():
    # The spread of the node values is weighed against the leaves' own sampling noise, both in
    # margin units: a label ten times smaller does not shrink every tree toward nothing.
    x, y = friedman_rows(1000, 1)
    xt, yt = friedman_rows(1000, 2)
    plain = OrnavexModel(max_depth=4, learning_rate=0.1, seed=1)
    plain.fit(x, y, 150)
    plain_mse = np.mean((plain.predict(xt) - yt) ** 2)
    for scale in (0.1, 1.0, 10.0):
        model = OrnavexModel(max_depth=4, learning_rate=0.1, seed=1, leaf_eb=True)
        model.fit(x, y * scale, 150)
        assert np.mean((model.predict(xt) / scale - yt) ** 2) < 1.1 * plain_mse, scale


def test_empirical_bayes_shrink_lets_several_class_trees_per_round_keep_learning():
    rng = np.random.default_rng(3)
    x = rng.normal(size=(600, 4))
    signal = x[:, 0] + 0.5 * x[:, 1]
    y = np.searchsorted(np.quantile(signal, [0.2, 0.4, 0.6, 0.8]), signal).astype(np.float64)

    def log_loss(model, n_trees):
        p = np.asarray(model.predict_truncated(x, n_trees)).reshape(-1, 5)
        p = np.exp(p - p.max(axis=1, keepdims=True))
        p /= p.sum(axis=1, keepdims=True)
        return np.mean(-np.log(p[np.arange(len(y)), y.astype(int)]))

    model = OrnavexModel(task="multiclass", n_trees_per_round=3, max_depth=4, seed=1, leaf_eb=True)
    model.fit(x, y, 60)
    plain = OrnavexModel(task="multiclass", n_trees_per_round=3, max_depth=4, seed=1)
    plain.fit(x, y, 60)
    losses = [log_loss(model, 15 * r) for r in (10, 30, 60)]
    assert losses[0] > losses[1] > losses[2]
    assert losses[2] < 2.0 * log_loss(plain, 15 * 60)


@pytest.mark.parametrize("task", ["regression", "binary"])
def test_a_vanishing_adaptive_kappa_predicts_finite_values(task):
    # Pure leaves put the mean at the median; kappa squared underflows to 0 there.
    rng = np.random.default_rng(0)
    x = rng.normal(size=(1000, 4))
    y = (x[:, 0] + 0.5 * x[:, 1] > 0).astype(np.float64)
    model = OrnavexModel(task=task, leaf_adaptive_blend_kappa=1e-300, seed=1)
    model.fit(x, y, 30)
    assert np.all(np.isfinite(model.predict(x)))


def bounded_fit_rows(task, n_rows, seed):
    """Rows whose labels every task can read, and start margins of an exposure offset."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, 5))
    signal = x[:, 0] + np.sin(2.0 * x[:, 1]) + 0.5 * x[:, 2] * x[:, 0]
    noisy = signal + 0.5 * rng.normal(size=n_rows)
    offset = np.log(rng.uniform(0.2, 1.0, n_rows))
    labels = {"regression": noisy, "binary": (noisy > 0.2).astype(np.float64), "rank": (noisy > 0.2).astype(np.float64),
              "multiclass": np.digitize(noisy, [-0.5, 0.5]).astype(np.float64),
              "poisson": rng.poisson(np.exp(signal + offset + 12.0)).astype(np.float64)}
    return x, labels[task], offset


def held_out_loss(task, y, served):
    if task == "poisson":
        return float(np.mean(served - y * np.log(served)))
    if task == "multiclass":
        z = served.reshape(len(y), -1)
        z = z - z.max(axis=1, keepdims=True)
        return float(np.mean(np.log(np.exp(z).sum(axis=1)) - z[np.arange(len(y)), y.astype(int)]))
    if task == "regression":
        return float(np.mean((y - served) ** 2))
    if task == "rank":
        return float(np.mean(served[y > 0.5][:, None] <= served[y <= 0.5][None, :]))
    return float(np.mean(np.logaddexp(0.0, served) - y * served))


# Steps that move a new tree's stored values after the empirical-Bayes shrink has read them: the
# max_delta_step clamp, the monotone clip and line step, the "poisson" rise bound (counts near
# 1e5 start far below their labels from an offset), on every task and on vector leaves.
BOUNDED_PATHS = [
    ("binary", {"max_delta_step": 0.1}, False),
    ("binary", {"max_delta_step": 0.1, "subsample_rate": 0.7, "grow_policy": "leafwise"}, False),
    ("binary", {"max_delta_step": 0.1, "use_bootstrap": True, "n_trees_per_round": 2}, False),
    ("binary", {"max_delta_step": 0.1, "leaf_linear": True}, False),
    ("regression", {"max_delta_step": 0.1, "grow_policy": "oblivious"}, False),
    ("regression", {"max_delta_step": 0.1, "goss_top_rate": 0.2, "goss_other_rate": 0.1}, True),
    ("multiclass", {"max_delta_step": 0.1}, False),
    ("multiclass", {"max_delta_step": 0.1, "multi_output_tree": True}, False),
    ("multiclass", {"max_delta_step": 0.2, "monotone_constraints": [1, 0, 0, 0, 0]}, False),
    ("poisson", {"max_delta_step": 0.5, "adam_beta2": 0.9}, True),
    ("poisson", {"max_delta_step": 0.5, "honest": True}, True),
    ("poisson", {"max_delta_step": 0.5, "grow_policy": "oblivious", "cat_lookup_smooth": 5.0}, True),
    ("poisson", {"max_delta_step": 1.0, "monotone_constraints": [1, 0, 0, 0, 0]}, True),
]


@pytest.mark.parametrize("task, settings, offset", BOUNDED_PATHS,
                         ids=[f"{t} {' '.join(s)}" for t, s, _ in BOUNDED_PATHS])
def test_empirical_bayes_shrink_keeps_bounded_fits_learning(task, settings, offset):
    # A bound narrows the stored values, not the noise of the leaves: weighed against it, every
    # tree would shrink further than the last, and the fit would stay near its start.
    x, y, start = bounded_fit_rows(task, 2600, 4)
    fit_init, held_init = (start[:600], start[600:]) if offset else (None, None)
    losses = {}
    for leaf_eb in (False, True):
        model = OrnavexModel(task=task, learning_rate=0.3, max_depth=3, seed=1, leaf_eb=leaf_eb,
                             leaf_eb_min_trees=5, **settings)
        model.fit(x[:600], y[:600], 200, init_score=fit_init)
        losses[leaf_eb] = held_out_loss(task, y[600:], np.asarray(model.predict(x[600:], init_score=held_init)))
    start = held_out_loss(task, y[600:], np.asarray(model.predict_truncated(x[600:], 0, init_score=held_init)))
    assert start - losses[True] > 0.5 * (start - losses[False]), (start, losses)
