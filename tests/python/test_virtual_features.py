"""Fits that search virtual features: what they print, save, load and predict."""

import json
import os
import sys
import threading

import numpy as np
import pytest

from ornavex import OrnavexDataset, OrnavexModel

LTSO_VARIABLES = [
    "ORNAVEX_LTSO_ALLOW_NO_EVAL", "ORNAVEX_LTSO_DEBUG", "ORNAVEX_LTSO_WALSH_ONLY", "ORNAVEX_LTSO_WALSH",
    "ORNAVEX_LTSO_WALSH_PAIR_BEAM", "ORNAVEX_LTSO_WALSH_TRIPLE_BEAM", "ORNAVEX_LTSO_WALSH_NULL_MULT",
    "ORNAVEX_LTSO_WALSH_MAX_ACCEPT", "ORNAVEX_LTSO_NUMERIC_MAX_ACCEPT", "ORNAVEX_LTSO_MIXED_MAX_ACCEPT",
]


@pytest.fixture(autouse=True)
def clean_switches(monkeypatch):
    for name in LTSO_VARIABLES:
        monkeypatch.delenv(name, raising=False)


def difference_data(n_rows=1000, seed=3):
    """Three columns whose label steps on x0 - x1; some rows miss x1."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, 3))
    y = (x[:, 0] - x[:, 1] > 0.3).astype(np.float64)
    x[::13, 1] = np.nan
    return x, y


N_TREES = 12


def searched_model(**settings):
    x, y = difference_data()
    model = OrnavexModel(jit_ltso_enabled=True, task="regression", max_depth=3, **settings)
    model.fit(x, y, N_TREES)
    return model, x


def all_outputs(model, x):
    n_trees = N_TREES
    return [
        np.asarray(model.predict(x)).tobytes(),
        np.asarray(model.predict_truncated(x, 5)).tobytes(),
        np.asarray(model.predict_checkpoints(x, [1, 6, n_trees])).tobytes(),
        np.asarray(model.predict_with_tree_mask(x, [1, 0] * (n_trees // 2))).tobytes(),
        np.asarray(model.predict_pruned(x, 0.5)).tobytes(),
        np.asarray(model.leaf_indices(x)).tobytes(),
    ]


class TestSearchedFit:
    def test_debug_lines_go_to_file_descriptor_2(self, monkeypatch, capfd):
        monkeypatch.setenv("ORNAVEX_LTSO_DEBUG", "1")
        searched_model()
        err = capfd.readouterr().err
        assert "[LTSO:accept] op=" in err
        assert "[LTSO:summary] candidates=" in err
        assert "honest_eval=true" in err  # the holdout gives the honest check its rows
        assert "[LTSO] registered " in err
        assert "virtual features (raw 3 -> n_features " in err

    def test_no_lines_without_the_debug_switch(self, monkeypatch, capfd):
        monkeypatch.setenv("ORNAVEX_LTSO_DEBUG", "true")
        searched_model()
        assert "[LTSO" not in capfd.readouterr().err

    def test_zero_cap_accepts_nothing(self, monkeypatch, capfd):
        monkeypatch.setenv("ORNAVEX_LTSO_DEBUG", "1")
        monkeypatch.setenv("ORNAVEX_LTSO_NUMERIC_MAX_ACCEPT", "0")
        searched_model()
        err = capfd.readouterr().err
        assert "accepted=0" in err
        assert "[LTSO] registered" not in err

    def test_save_load_predicts_bit_identically(self, tmp_path):
        model, x = searched_model()
        path = tmp_path / "model.json"
        model.save_model(str(path))
        text = path.read_text()
        assert '"virtual_defs":[]' not in text
        loaded = OrnavexModel.load_model(str(path))
        fresh = np.random.default_rng(9).normal(size=(300, 3))
        fresh[::5, 0] = np.nan
        fresh[3::11, 1] = -np.inf
        for rows in (x, fresh):
            assert all_outputs(loaded, rows) == all_outputs(model, rows)

    def test_a_fit_uses_the_switches_read_at_the_call(self, monkeypatch, capfd):
        monkeypatch.setenv("ORNAVEX_LTSO_DEBUG", "1")
        monkeypatch.setenv("ORNAVEX_LTSO_NUMERIC_MAX_ACCEPT", "0")
        go = threading.Event()
        done = threading.Event()

        def rewrite():
            go.wait()
            while not done.is_set():
                os.environ["ORNAVEX_LTSO_NUMERIC_MAX_ACCEPT"] = "3"
                os.environ["ORNAVEX_LTSO_DEBUG"] = "0"

        interval = sys.getswitchinterval()
        # The writer runs only once fit has released the lock, after it read the switches (the
        # data is made first: NumPy releases the lock on large arrays).
        sys.setswitchinterval(5.0)
        writer = threading.Thread(target=rewrite)
        x, y = difference_data()
        model = OrnavexModel(jit_ltso_enabled=True, task="regression", max_depth=3)
        writer.start()
        try:
            go.set()
            model.fit(x, y, N_TREES)
        finally:
            done.set()
            writer.join()
            sys.setswitchinterval(interval)
        err = capfd.readouterr().err
        assert "accepted=0" in err
        assert "[LTSO] registered" not in err


def test_vertical_prior_and_refits_read_the_callers_categorical_flags(tmp_path):
    # The search lists its virtual features in the saved cat_features; the prior of the fit, a
    # refit and a refit of the loaded model read the caller's list all the same.
    x, y = difference_data()
    x[:, 2] = np.arange(len(x)) % 10
    y = y + 0.5 * (x[:, 2] % 3)
    cats = [False, False, True]
    path = tmp_path / "model.json"

    def prior_and_flags(model):
        model.save_model(str(path))
        saved = json.loads(path.read_text())["model"]
        return saved["vertical_prior"], saved["cat_features"]

    settings = dict(vertical_init=True, cat_features=cats, task="regression", max_depth=3)
    plain = OrnavexModel(**settings)
    plain.fit(x, y, 3)
    model = OrnavexModel(jit_ltso_enabled=True, **settings)
    model.fit(x, y, 3)
    prior, flags = prior_and_flags(model)
    assert len(flags) > 3 and flags[:3] == cats and not any(flags[3:])
    assert prior == prior_and_flags(plain)[0]
    assert prior["edges"][2] == []
    model.fit(x, y, 3)
    assert prior_and_flags(model) == (prior, flags)
    loaded = OrnavexModel.load_model(str(path))
    loaded.fit(x, y, 3)
    assert prior_and_flags(loaded) == (prior, flags)


def test_fit_binned_refuses_the_search():
    x, y = difference_data(200)
    dataset = OrnavexDataset(x, y)
    with pytest.raises(ValueError, match="^fit_binned cannot reuse cached bins while jit_ltso_enabled is True"):
        OrnavexModel(jit_ltso_enabled=True).fit_binned(dataset, 3)
