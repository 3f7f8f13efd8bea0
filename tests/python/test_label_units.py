"""A regression fit with missing values does not depend on the units of its labels: labels
times a power of two give the same trees and predictions times that power."""
import numpy as np
import pytest

import ornavex


def missing_value_rows(n=600, seed=0):
    rs = np.random.RandomState(seed)
    x = rs.randn(n, 3)
    y = x[:, 0] + np.sin(2.0 * x[:, 1]) + x[:, 1] * x[:, 2] + 0.3 * rs.randn(n)
    x[rs.rand(n, 3) < 0.1] = np.nan
    return x, y


@pytest.mark.parametrize("settings", [
    dict(),
    dict(huber_delta=-1.0),
    dict(extra_trees=True),
    dict(honest=True),
    dict(grow_policy="leafwise"),
    dict(sparse_oblique_splits=True),
    dict(n_leaf_splits=1),
], ids=["squared", "huber", "extra_trees", "honest", "leafwise", "oblique", "leaf_splits"])
def test_label_units_scale_the_predictions_and_nothing_else(settings):
    x, y = missing_value_rows()
    predictions = []
    for scale in (2.0 ** -7, 1.0, 2.0 ** 7):
        model = ornavex.OrnavexModel(task="regression", seed=0, **settings)
        model.fit(x, y * scale, 60)
        predictions.append(np.asarray(model.predict(x)) / scale)
    np.testing.assert_allclose(predictions[0], predictions[1], rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(predictions[2], predictions[1], rtol=1e-9, atol=1e-12)
    # The fit learns at every scale: most of the label variance is explained.
    assert np.mean((predictions[1] - y) ** 2) < 0.3 * np.var(y)


def test_labels_too_large_for_the_gradient_sums_are_refused_and_smaller_ones_scale():
    """600 rows take labels up to 1.1e151 in size: below that the fit is the unit fit times the
    scale; above it the fit is refused instead of returning a model whose trees learnt nothing."""
    x, y = missing_value_rows()
    unit = ornavex.OrnavexModel(task="regression", seed=0)
    unit.fit(x, y, 30)
    for exponent, trains in [(300, True), (495, True), (520, False), (700, False), (900, False)]:
        scale = 2.0 ** exponent
        model = ornavex.OrnavexModel(task="regression", seed=0)
        if trains:
            model.fit(x, y * scale, 30)
            assert np.array_equal(np.asarray(model.predict(x)) / scale, unit.predict(x))
            continue
        with pytest.raises(ValueError, match=r"^y holds a value beyond ±1\.1e\+151 at row \d+: \S+ \(\"regression\" "
                                             r"takes labels and start margins up to 1\.1e\+151 in size on 600 rows: "):
            model.fit(x, y * scale, 30)
        assert model.n_trees() == 0
