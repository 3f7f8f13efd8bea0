"""The "Read by" column of docs/settings.md as a checked claim: for every row of
src/model/setting_docs.txt that carries an inert check, a fit with the setting and one without,
under settings where its readers are off, give the same model bit for bit."""

import importlib.util
import json
import pathlib
import warnings

import numpy as np
import pytest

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


def fitted_model(settings, tmp_path, name):
    model = OrnavexModel(max_depth=3, seed=1, **settings)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model.fit(X, LABELS[settings.get("task", "regression")], 4)
    path = tmp_path / name
    model.save_model(str(path))
    return model.predict(X).tobytes(), json.loads(path.read_text())["model"]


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
