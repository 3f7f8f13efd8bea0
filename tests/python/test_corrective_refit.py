"""The corrective block refit: per-block tree weights fitted after boosting, stored only when the
audit folds and the evaluation rows accept them, and used by every prediction path."""

import json

import numpy as np
import pytest

import ornavex
from test_derived_features import CAT, every_prediction, make_data

OrnavexModel = ornavex.OrnavexModel
REFIT = dict(corrective_block_refit=True, corrective_blocks=4, corrective_lambda=0.01, seed=3)


@pytest.mark.parametrize("task, learning_rate, accepted", [
    ("regression", 0.1, True),
    # Rejected by the evaluation rows: a fit that dropped its raw evaluation rows would skip the
    # test and keep the weights.
    ("regression", 0.03, False),
    ("binary", 0.05, False),
])
def test_fit_and_fit_binned_with_evaluation_rows_give_the_same_model(task, learning_rate, accepted):
    x, y = make_data(task)
    settings = dict(task=task, learning_rate=learning_rate, **REFIT)
    fitted = OrnavexModel(**settings)
    fitted.fit(x[:450], y[:450], 20, eval_x=x[450:], eval_y=y[450:])
    binned = OrnavexModel(**settings)
    binned.fit_binned(ornavex.OrnavexDataset(x[:450], y[:450], eval_x=x[450:], eval_y=y[450:]), 20)
    assert fitted.tree_weights() == binned.tree_weights()
    assert (fitted.tree_weights() != [1.0] * 20) == accepted
    assert np.array_equal(fitted.predict(x), binned.predict(x))


def test_accepted_weights_are_shared_by_each_block_and_scale_every_prediction(tmp_path):
    x, y = make_data("regression")
    model = OrnavexModel(**{**REFIT, "corrective_blocks": 16, "cat_fold_evidence": True, "cat_features": CAT})
    model.fit(x, y, 20)
    weights = model.tree_weights()
    assert len(weights) == 20 and weights != [1.0] * 20
    # 20 trees in 16 blocks: blocks 3, 7, 11 and 15 hold two trees each, every other block one.
    pairs = [(3, 4), (8, 9), (13, 14), (18, 19)]
    assert all(weights[a] == weights[b] for a, b in pairs)
    assert len(set(weights)) == 16
    predictions = every_prediction(model, x)
    model.save_model(str(tmp_path / "m.json"))
    loaded = OrnavexModel.load_model(str(tmp_path / "m.json"))
    assert loaded.tree_weights() == weights
    for method, values in every_prediction(loaded, x).items():
        assert np.array_equal(values, predictions[method]), method
    # The trees are those of a fit without the refit: unit weights give its predictions back.
    plain = OrnavexModel(**{**REFIT, "corrective_blocks": 16, "cat_fold_evidence": True, "cat_features": CAT,
                            "corrective_block_refit": False})
    plain.fit(x, y, 20)
    loaded.set_tree_weights([1.0] * 20)
    assert np.array_equal(loaded.predict(x), plain.predict(x))


def test_a_negative_ridge_strength_never_reaches_the_solver(tmp_path):
    # A negative strength would drive a pivot below zero; the constructor stores 0 for it, and a
    # model file holding one is refused at load.
    x, y = make_data("regression")
    model = OrnavexModel(corrective_block_refit=True, seed=3)
    model.fit(x, y, 2)
    model.save_model(str(tmp_path / "m.json"))
    record = json.loads((tmp_path / "m.json").read_text())
    record["model"]["corrective_lambda"] = -2.0
    (tmp_path / "m.json").write_text(json.dumps(record))
    with pytest.raises(RuntimeError, match=r"`corrective_lambda` is -2, outside what the constructor stores \(it "
                                           r"stores 0 for this value\)$"):
        OrnavexModel.load_model(str(tmp_path / "m.json"))


def friedman1(n_rows, seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n_rows, 10))
    y = (10.0 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20.0 * (x[:, 2] - 0.5) ** 2 + 10.0 * x[:, 3] + 5.0 * x[:, 4]
         + rng.normal(size=n_rows))
    return x, y


@pytest.mark.parametrize("task, settings", [
    # Unchecked before: the ridge pulled every block toward 0 and the last blocks nearly vanished.
    ("regression", dict(max_depth=4, learning_rate=0.3)),
    ("regression", dict(max_depth=3, learning_rate=0.05, corrective_lambda=10.0)),
    ("regression", dict(max_depth=4, learning_rate=0.3, corrective_blocks=100, corrective_lambda=0.0)),
    ("binary", dict(max_depth=4, learning_rate=0.3)),
])
def test_the_refit_never_raises_the_training_loss(task, settings):
    x, y = friedman1(2000, 7)
    if task == "binary":
        y = (y > np.median(y)).astype(np.float64)

    def training_loss(refit):
        model = OrnavexModel(task=task, seed=1, corrective_block_refit=refit, **settings)
        model.fit(x, y, 100)
        p = model.predict(x)
        if task == "binary":
            p = np.clip(p, 1e-15, 1.0 - 1e-15)
            return -np.mean(y * np.log(p) + (1.0 - y) * np.log(1.0 - p))
        return np.mean((p - y) ** 2)

    assert training_loss(True) <= training_loss(False)


def outlier_split(seed):
    """friedman1 with 5 % of the training labels moved by 30 x a standard Cauchy draw; the new
    rows keep their clean labels."""
    x, y = friedman1(3000, seed)
    clean = y[2100:].copy()
    y = y[:2100]
    rng = np.random.default_rng(seed + 1)
    outliers = rng.random(2100) < 0.05
    y[outliers] += 30.0 * rng.standard_cauchy(outliers.sum())
    return x[:2100], y, x[2100:], clean


def huber_loss(residuals, delta):
    a = np.abs(residuals)
    return float(np.mean(np.where(a <= delta, 0.5 * a * a, delta * (a - 0.5 * delta))))


def estimated_threshold(residuals):
    """1.345 robust standard deviations (1.4826 x the median absolute deviation)."""
    return 1.345 * 1.4826 * np.median(np.abs(residuals - np.median(residuals)))


@pytest.mark.parametrize("huber_delta", [1.0, -1.0], ids=["given", "estimated"])
@pytest.mark.parametrize("rounds", [20, 200])
def test_the_huber_refit_lowers_the_fits_huber_loss_and_keeps_new_rows(huber_delta, rounds):
    x, y, new_x, new_y = outlier_split(11)
    common = dict(huber_delta=huber_delta, max_depth=4, learning_rate=0.1, seed=1)
    plain = OrnavexModel(**common)
    plain.fit(x, y, rounds)
    refit = OrnavexModel(**common, corrective_block_refit=True)
    refit.fit(x, y, rounds)
    # The refit judges the loss at the threshold estimated once at the trained margins.
    delta = huber_delta if huber_delta > 0 else estimated_threshold(plain.predict(x) - y)
    reference = huber_loss(plain.predict(x) - y, delta)
    assert huber_loss(refit.predict(x) - y, delta) <= reference + 1e-9 * reference
    held_out = np.mean((refit.predict(new_x) - new_y) ** 2)
    assert held_out <= 1.25 * np.mean((plain.predict(new_x) - new_y) ** 2)
    if rounds == 20:
        # Twenty rounds leave the ensemble short of the labels: the refit must act, not give up.
        assert refit.tree_weights() != [1.0] * rounds


@pytest.mark.parametrize("settings", [{}, {"corrective_audit_fraction": 0.2}], ids=["unaudited", "audited"])
def test_block_weights_keep_every_tree_within_the_step_limit(settings):
    # Labels far from their mean: the trees grown on them hit the limit, and an unbounded ridge
    # fit gives the late blocks weights well above 1.
    x, y = friedman1(600, 5)
    y = 150.0 + 8.0 * y
    model = OrnavexModel(max_delta_step=5.0, max_depth=3, learning_rate=0.1, seed=1, corrective_block_refit=True,
                         **settings)
    model.fit(x, y, 60)
    steps = np.stack([model.predict_truncated(x, k) for k in range(61)])
    assert np.abs(np.diff(steps, axis=0)).max() <= 0.1 * 5.0 * (1.0 + 1e-12)
