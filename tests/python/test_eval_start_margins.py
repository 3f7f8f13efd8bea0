"""The passes that judge the ensemble on the evaluation rows start those rows from the
evaluation init score, as the boosting loop does, not from the base score."""

import numpy as np
import pytest

from ornavex import OrnavexModel
from test_eval_set_passes import smooth_data


@pytest.mark.parametrize("setting", [
    dict(soft_leaf_bandwidth=-1.0, max_depth=6, learning_rate=0.3),
    dict(leaf_linear=True, n_refine=1, max_depth=2),
], ids=["soft bandwidth choice", "linear-term check"])
def test_evaluation_passes_start_from_the_evaluation_init_score(setting):
    x, y, ex, ey = smooth_data()
    reference = OrnavexModel(seed=1, **setting)
    reference.fit(x, y, 15, eval_x=ex, eval_y=ey)
    # Shifted evaluation labels with the shift in their init score: the same evaluation losses.
    shift = np.full(len(ey), np.mean(y) + 5.0)
    shifted = OrnavexModel(seed=1, **setting)
    shifted.fit(x, y, 15, eval_x=ex, eval_y=ey + 5.0, eval_init_score=shift)
    np.testing.assert_allclose(shifted.val_loss_history(), reference.val_loss_history(), rtol=1e-12)
    assert np.array_equal(shifted.predict(x), reference.predict(x))
    # Without the init score the shift reaches the passes, and they decide otherwise.
    unshifted = OrnavexModel(seed=1, **setting)
    unshifted.fit(x, y, 15, eval_x=ex, eval_y=ey + 5.0)
    assert not np.array_equal(unshifted.predict(x), reference.predict(x))
