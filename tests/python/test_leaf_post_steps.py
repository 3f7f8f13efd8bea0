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
    ("binary", {"leaf_median_blend": 0.5}, {}),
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
    record["model"]["leaf_trim_pct"] = 1.5
    (tmp_path / "m.json").write_text(json.dumps(record))
    edited = OrnavexModel.load_model(str(tmp_path / "m.json"))
    edited.fit(x, y, 6)
    trimmed = edited.predict(x)
    assert np.all(np.isfinite(trimmed))
    assert not np.array_equal(trimmed, model.predict(x))
