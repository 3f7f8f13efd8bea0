"""Round features of the single-output loop through fit and predict: every setting trains,
changes the model against a fit without it and survives a model file; DART's validation history
judges the model that is kept."""

import numpy as np
import pytest

import ornavex

OrnavexModel = ornavex.OrnavexModel


def make_data(task, n_rows=600, seed=4):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, 4))
    signal = 1.5 * x[:, 0] + np.sin(2.0 * x[:, 1]) + 0.5 * x[:, 0] * x[:, 2]
    noise = rng.normal(size=n_rows)
    if task == "regression":
        return x, signal + noise
    return x, (signal + noise > 0.0).astype(np.float64)


SETTINGS = [
    ("regression", {"phase_schedule": "0.5:1, 1.0:full"}),
    ("binary", {"bagging_temperature": 1.0}),
    ("binary", {"bagging_temperature": 1.0, "n_trees_per_round": 2}),
    ("regression", {"ortho_alpha": 0.5}),
    ("regression", {"ortho_alpha": 0.5, "self_score_splits": True}),
    ("binary", {"dart_rate": 0.3}),
    ("regression", {"goss_top_rate": 0.2, "goss_other_rate": 0.1}),
    ("regression", {"honest": True}),
    ("binary", {"honest": True, "honest_fraction": 0.0, "subsample_rate": 0.7}),
    ("regression", {"ordered_boost": True, "subsample_rate": 0.7}),
    ("regression", {"refine_every": 3}),
    ("regression", {"n_trees_per_round": 3}),
    ("binary", {"n_trees_per_round": 2, "subsample_rate": 0.7}),
    ("regression", {"cyclic_features": True}),
    ("regression", {"cyclic_features": True, "adaptive_cyclic_order": True}),
    ("regression", {"cyclic_features": True, "adaptive_cyclic_order": True, "cyclic_feature_reuse": True,
                    "bagging_temperature": 0.5}),
    ("regression", {"cyclic_features": True, "cyclic_partner_features": True}),
    ("regression", {"main_effect_interval": 2}),
    ("regression", {"main_effect_interval": 2, "n_trees_per_round": 2}),
    ("regression", {"hetero_trees": True, "n_trees_per_round": 3}),
]


@pytest.mark.parametrize("task, setting", SETTINGS, ids=[" ".join(s) for _, s in SETTINGS])
def test_setting_trains_and_predicts(task, setting, tmp_path):
    x, y = make_data(task)
    model = OrnavexModel(task=task, seed=2, **setting)
    model.fit(x, y, 12)
    prediction = model.predict(x)
    assert prediction.shape == (len(x),) and np.all(np.isfinite(prediction))
    plain = OrnavexModel(task=task, seed=2)
    plain.fit(x, y, 12)
    assert not np.array_equal(plain.predict(x), prediction)
    model.save_model(str(tmp_path / "m.json"))
    assert np.array_equal(OrnavexModel.load_model(str(tmp_path / "m.json")).predict(x), prediction)


def test_dart_validation_history_judges_the_kept_model():
    x, y = make_data("binary")
    x_val, y_val = make_data("binary", seed=5)
    model = OrnavexModel(task="binary", seed=3, dart_rate=0.5)
    model.fit(x, y, 10, eval_x=x_val, eval_y=y_val)
    p = np.clip(1.0 / (1.0 + np.exp(-model.predict(x_val))), 1e-15, 1.0 - 1e-15)
    loss = -np.mean(y_val * np.log(p) + (1.0 - y_val) * np.log(1.0 - p))
    assert model.val_loss_history()[-1] == pytest.approx(loss, rel=1e-9)


def test_negative_correlation_rounds_train_and_predict():
    # Twenty columns of equal strength: such rounds grow floor(sqrt(20 / 2)) = 3 of the 4 trees.
    rng = np.random.default_rng(8)
    x = rng.uniform(size=(2000, 20))
    y = np.where(x > 0.5, 1.0, -1.0).sum(axis=1) + rng.normal(size=2000)
    for extra in ({}, {"adaptive_root_anchor": True}):
        model = OrnavexModel(seed=2, n_trees_per_round=4, ncl_lambda=0.5, **extra)
        model.fit(x, y, 3)
        assert model.n_trees() == 9
        prediction = model.predict(x)
        assert np.all(np.isfinite(prediction))
        assert np.mean((prediction - y) ** 2) < np.var(y)


@pytest.mark.parametrize("trees_per_round", [1, 2])
def test_split_criterion_leaves_main_effect_trees_alone_outside_depthwise(trees_per_round):
    # The criterion transform belongs to depth-wise rounds only, main-effect trees included.
    x, y = make_data("regression")
    predictions = []
    for criterion in ("newton", "sign"):
        model = OrnavexModel(seed=3, grow_policy="leafwise", main_effect_interval=1, split_criterion=criterion,
                             n_trees_per_round=trees_per_round)
        model.fit(x, y, 3)
        predictions.append(model.predict(x))
    assert np.array_equal(predictions[0], predictions[1])
