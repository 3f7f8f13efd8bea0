"""The evaluation rows start from their own start margins (eval_init_score) in fit and fit_binned
alike, in the boosting loop and in the passes that judge the ensemble on them; start margins given
for one of the two row sets only draw a warning."""

import warnings

import numpy as np
import pytest

from ornavex import OrnavexDataset, OrnavexModel
from test_eval_set_passes import smooth_data


@pytest.mark.parametrize("setting", [
    dict(soft_leaf_bandwidth=-1.0, max_depth=6, learning_rate=0.3),
    dict(leaf_linear=True, n_refine=1, max_depth=2),
], ids=["soft bandwidth choice", "linear-term check"])
def test_evaluation_passes_start_from_the_evaluation_init_score(setting):
    x, y, ex, ey = smooth_data()
    start, eval_start = np.full(len(y), np.mean(y)), np.full(len(ey), np.mean(y))
    reference = OrnavexModel(seed=1, **setting)
    reference.fit(x, y, 15, eval_x=ex, eval_y=ey, init_score=start, eval_init_score=eval_start)
    # Shifted evaluation labels with the shift in their init score: the same evaluation losses.
    shifted = OrnavexModel(seed=1, **setting)
    shifted.fit(x, y, 15, eval_x=ex, eval_y=ey + 5.0, init_score=start, eval_init_score=eval_start + 5.0)
    np.testing.assert_allclose(shifted.val_loss_history(), reference.val_loss_history(), rtol=1e-12)
    assert np.array_equal(shifted.predict(x), reference.predict(x))
    # Without the shift in the init score it reaches the passes, and they decide otherwise.
    unshifted = OrnavexModel(seed=1, **setting)
    unshifted.fit(x, y, 15, eval_x=ex, eval_y=ey + 5.0, init_score=start, eval_init_score=eval_start)
    assert not np.array_equal(unshifted.predict(x), reference.predict(x))


def offset_rows(task, seed):
    """Rows whose labels scale with a known offset of each row (an exposure), and that offset."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(400, 4))
    offset = np.log(rng.uniform(0.05, 1.0, 400))
    signal = 0.5 + 0.6 * x[:, 0] - 0.4 * x[:, 1]
    if task == "poisson":
        return x, rng.poisson(np.exp(offset + signal)).astype(np.float64), offset
    noisy = signal + offset + 0.5 * rng.normal(size=400)
    if task == "multiclass":
        return x, np.digitize(noisy, [-0.5, 0.5]).astype(np.float64), np.repeat(offset, 3)
    return x, (noisy > 0.0).astype(np.float64), offset


@pytest.mark.parametrize("task", ["poisson", "binary", "multiclass"])
def test_fit_binned_starts_the_evaluation_rows_at_their_own_margins_as_fit_does(task):
    x, y, offset = offset_rows(task, 3)
    ex, ey, eval_offset = offset_rows(task, 4)
    fitted = OrnavexModel(task=task, seed=1, early_stopping_rounds=5)
    fitted.fit(x, y, 40, eval_x=ex, eval_y=ey, init_score=offset, eval_init_score=eval_offset)
    binned = OrnavexModel(task=task, seed=1, early_stopping_rounds=5)
    binned.fit_binned(OrnavexDataset(x, y, eval_x=ex, eval_y=ey), 40, init_score=offset,
                      eval_init_score=eval_offset)
    assert binned.val_loss_history() == fitted.val_loss_history()
    assert np.array_equal(binned.predict(ex, init_score=eval_offset), fitted.predict(ex, init_score=eval_offset))
    # The history judges the evaluation rows from their own start, not from the base score.
    without = OrnavexModel(task=task, seed=1, early_stopping_rounds=5)
    with pytest.warns(UserWarning, match="^init_score is given but eval_init_score is not"):
        without.fit_binned(OrnavexDataset(x, y, eval_x=ex, eval_y=ey), 40, init_score=offset)
    assert without.val_loss_history() != fitted.val_loss_history()


ONE_SIDED = "{} is given but {} is not: {} starts the "


@pytest.mark.parametrize("given, eval_rows, warning", [
    ({"init_score"}, 40, ONE_SIDED.format("init_score", "eval_init_score", "{method}")),
    ({"eval_init_score"}, 40, ONE_SIDED.format("eval_init_score", "init_score", "{method}")),
    ({"init_score", "eval_init_score"}, 40, None),
    (set(), 40, None),
    # Without evaluation rows nothing judges them.
    ({"init_score"}, None, None),
    ({"init_score"}, 0, None),
])
@pytest.mark.parametrize("method", ["fit()", "fit_binned()"])
def test_start_margins_for_one_row_set_only_warn(method, given, eval_rows, warning):
    x, y, offset = offset_rows("poisson", 5)
    margins = {"init_score": offset, "eval_init_score": offset[:eval_rows]}
    margins = {name: margins[name] for name in given}
    evaluation = {} if eval_rows is None else {"eval_x": x[:eval_rows], "eval_y": y[:eval_rows]}
    model = OrnavexModel(task="poisson")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if method == "fit()":
            model.fit(x, y, 3, **evaluation, **margins)
        else:
            model.fit_binned(OrnavexDataset(x, y, **evaluation), 3, **margins)
    messages = [str(w.message) for w in caught]
    if warning is None:
        assert messages == []
    else:
        assert len(messages) == 1 and messages[0].startswith(warning.format(method=method)), messages
