"""The "Read by" column of docs/settings.md as a checked claim: for every row of
src/model/setting_docs.txt that carries an inert check, a fit with the setting and one without,
under settings where its readers are off, give the same model bit for bit."""

import importlib.util
import json
import pathlib
import warnings

import numpy as np
import pytest

import model_settings
from ornavex import OrnavexModel

ROOT = pathlib.Path(__file__).resolve().parents[2]
module_spec = importlib.util.spec_from_file_location("settings_doc", ROOT / "scripts/settings_doc.py")
settings_doc = importlib.util.module_from_spec(module_spec)
module_spec.loader.exec_module(settings_doc)


def inert_checks():
    """(name, value, settings) for every check of every row."""
    return [(name, value, settings) for name, clauses in settings_doc.declarations().items()
            for kind, value, settings in clauses if kind == "check"]


RNG = np.random.default_rng(3)
X = RNG.normal(size=(300, 5))
X[:, 4] = RNG.integers(0, 6, 300)
LABELS = {
    "regression": X[:, 0] + 0.3 * RNG.normal(size=300),
    "binary": (X[:, 0] + RNG.normal(size=300) > 0).astype(np.float64),
    "multiclass": np.digitize(X[:, 0], [-0.5, 0.5]).astype(np.float64),
    "poisson": RNG.poisson(np.exp(0.3 * X[:, 0])).astype(np.float64),
}
LABELS["rank"] = LABELS["binary"]


def fitted_model(settings, tmp_path, name, rounds=4, x=X):
    model = OrnavexModel(max_depth=3, seed=1, **settings)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model.fit(x, LABELS[settings.get("task", "regression")], rounds)
    path = tmp_path / name
    model.save_model(str(path))
    return model.predict(x).tobytes(), json.loads(path.read_text())["model"]


def test_the_checks_cover_the_rows_that_name_a_reader():
    assert len(inert_checks()) >= 60


@pytest.mark.parametrize("name, value, settings", inert_checks(), ids=[f"{c[0]}-{c[2]}" for c in inert_checks()])
def test_a_setting_is_inert_where_its_readers_are_off(tmp_path, name, value, settings):
    without_predictions, without = fitted_model(settings, tmp_path, "without.json")
    with_predictions, with_setting = fitted_model({**settings, name: value}, tmp_path, "with.json")
    with_setting.pop(name)
    without.pop(name)
    assert with_predictions == without_predictions
    assert with_setting == without


DEFAULTS = {name: default for name, _, default in model_settings.SETTINGS}
# Two columns of codes, for the pair search.
X_CODES = np.column_stack([X[:, :3], np.random.default_rng(5).integers(0, 4, 300), X[:, 4]])
CATEGORICAL = {"cat_features": [False, False, False, True, True], "jit_catpair_min_node_rows": 16}

# (setting, value, context): contexts where the setting changes the fit, which its row must not
# declare inert.
ACTING = [
    *[("interval_splits", True, {"task": task, "honest": True}) for task in LABELS],
    ("l1_reg", 1.0, {"task": "multiclass", "n_refine": 2}),
    ("l1_reg", 1.0, {"task": "multiclass", "n_leaf_splits": 1, "grow_policy": "adaptive"}),
    ("main_effect_interval", 2, {"task": "multiclass", "cyclic_features": True}),
    ("feature_view_groups", [0, 1, 1, 2, 2], {"task": "multiclass", "cyclic_features": True}),
    ("jit_catpair_enabled", True, {"task": "multiclass", "cyclic_features": True, **CATEGORICAL}),
]


def declared_inert(name, settings):
    full = {**DEFAULTS, **settings, "evaluation rows": False}
    full["categorical columns"] = sum(bool(c) for c in full["cat_features"])
    full["categorical features"] = full["categorical columns"] > 0
    for kind, _, condition in settings_doc.declarations()[name]:
        if kind == "inert where" and settings_doc.meets(condition, full, DEFAULTS):
            return True
        if kind == "inert unless" and not settings_doc.meets(condition, full, DEFAULTS):
            return True
    return False


@pytest.mark.parametrize("name, value, settings", ACTING, ids=[f"{c[0]}-{c[2]}" for c in ACTING])
def test_no_row_declares_a_setting_inert_where_it_acts(tmp_path, name, value, settings):
    x = X_CODES if "cat_features" in settings else X
    without_predictions, _ = fitted_model(settings, tmp_path, "without.json", 20, x)
    with_predictions, _ = fitted_model({**settings, name: value}, tmp_path, "with.json", 20, x)
    assert with_predictions != without_predictions
    assert not declared_inert(name, {**settings, name: value})
