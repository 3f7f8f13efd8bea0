"""Robust leaf refits (leaf_mad_clip, leaf_adaptive_blend_kappa) measure a leaf's rows by the
spread of their targets. Where one row holds half a leaf's weight (GOSS amplifies the rows it
draws, a bootstrap repeats rows, sample weights and bagging weights differ) that spread must
still come from the targets, in their units: "regression" predictions then scale exactly with
the labels."""

import numpy as np
import pytest

import ornavex

OrnavexModel = ornavex.OrnavexModel


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(4)
    x = rng.normal(size=(400, 5))
    y = 100 + 30 * np.sin(x[:, 0]) + 20 * x[:, 1] * x[:, 2] + 10 * rng.standard_t(2, size=400)
    return x, y, rng.lognormal(0.0, 2.0, size=400)


ROBUST = [{"leaf_mad_clip": 3.0}, {"leaf_adaptive_blend_kappa": 2.0}]
SAMPLING = [
    {"goss_top_rate": 0.2, "goss_other_rate": 0.1},
    {"use_bootstrap": True},
    {"bagging_temperature": 1.0},
    {"sample_weight": True},
    {"goss_top_rate": 0.2, "goss_other_rate": 0.1, "sample_weight": True},
]


@pytest.mark.parametrize("sampling", SAMPLING, ids=lambda s: "-".join(s))
@pytest.mark.parametrize("robust", ROBUST, ids=lambda r: "-".join(r))
def test_predictions_scale_with_the_labels(data, robust, sampling):
    x, y, weights = data
    settings = {k: v for k, v in sampling.items() if k != "sample_weight"}
    predictions = []
    for scale in (4.0, 0.125):
        model = OrnavexModel(task="regression", learning_rate=0.1, seed=1, **robust, **settings)
        model.fit(x, y * scale, 60, sample_weight=weights if "sample_weight" in sampling else None)
        predictions.append(np.asarray(model.predict(x)) / scale)
    np.testing.assert_array_equal(predictions[0], predictions[1])
