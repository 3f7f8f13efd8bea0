"""Fits with gradient momentum and lookup leaves grown on a row sample give the predictions stored
in data/reference_fits.json (see data/make_reference_files.py), bit for bit."""

import json
import pathlib

import numpy as np
import pytest

from ornavex import OrnavexModel

REFERENCE = json.loads((pathlib.Path(__file__).parent / "data" / "reference_fits.json").read_text())


@pytest.mark.parametrize("case", REFERENCE["cases"], ids=[case["name"] for case in REFERENCE["cases"]])
def test_fit_predicts_as_the_reference(case):
    x = np.asarray(REFERENCE["data"][case["x"]], dtype=np.float64)
    y = np.asarray(REFERENCE["data"][case["y"]], dtype=np.float64)
    model = OrnavexModel(**case["settings"])
    model.fit(x, y, case["rounds"])
    assert np.asarray(model.predict(x)).tolist() == case["predictions"]


@pytest.mark.parametrize("task", ["regression", "poisson"])
def test_momentum_leaves_the_first_round_unchanged(task):
    x = np.asarray(REFERENCE["data"]["friedman_x"], dtype=np.float64)
    y = np.asarray(REFERENCE["data"]["friedman_y"], dtype=np.float64)
    labels = np.abs(y) if task == "poisson" else y
    plain = OrnavexModel(task=task, seed=0)
    plain.fit(x, labels, 1)
    with_momentum = OrnavexModel(task=task, seed=0, grad_momentum=0.5)
    with_momentum.fit(x, labels, 1)
    assert np.array_equal(with_momentum.predict(x), plain.predict(x))
