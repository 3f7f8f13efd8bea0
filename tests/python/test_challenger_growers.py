"""Split challengers under the growers other than the plain depth-wise one: each changes the fit,
predicts better than the mean, and a saved copy predicts the same."""

import numpy as np
import pytest

from ornavex import OrnavexModel
from test_fit import PAIR_SETTINGS, categorical_interaction_data

GROWER_KEYS = ("honest", "grow_policy", "max_leaves")
SETTINGS = {
    "honest, categorical pairs": dict(PAIR_SETTINGS, honest=True),
    "honest, lookahead": dict(honest=True, lookahead_alpha=0.5),
    "honest, interval splits": dict(honest=True, interval_splits=True),
    "leafwise, interval splits": dict(grow_policy="leafwise", max_leaves=12, interval_splits=True),
}


@pytest.mark.parametrize("name", list(SETTINGS))
def test_challengers_predict_and_round_trip_under_every_grower(name, tmp_path):
    x, y = categorical_interaction_data(2000, 9)
    # A band of the numeric column adds a signal an interval split can take.
    y = y + np.where(np.abs(x[:, 2]) < 0.5, 1.0, 0.0)
    settings = SETTINGS[name]
    model = OrnavexModel(seed=2, cat_features=[True, True, False], **settings)
    model.fit(x, y, 10)
    prediction = model.predict(x)
    assert np.mean((y - prediction) ** 2) < 0.7 * np.var(y)
    plain = OrnavexModel(seed=2, cat_features=[True, True, False],
                         **{k: v for k, v in settings.items() if k in GROWER_KEYS})
    plain.fit(x, y, 10)
    assert not np.array_equal(plain.predict(x), prediction)
    path = str(tmp_path / "m.json")
    model.save_model(path)
    assert np.array_equal(OrnavexModel.load_model(path).predict(x), prediction)
