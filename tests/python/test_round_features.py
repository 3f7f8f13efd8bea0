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
    ("binary", {"dart_rate": 0.3}),
    ("regression", {"goss_top_rate": 0.2, "goss_other_rate": 0.1}),
    ("regression", {"honest": True}),
    ("binary", {"honest": True, "honest_fraction": 0.0, "subsample_rate": 0.7}),
    ("regression", {"ordered_boost": True, "subsample_rate": 0.7}),
    ("regression", {"refine_every": 3}),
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
