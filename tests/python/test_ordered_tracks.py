"""Ordered training schemes (fold-ordered tracks, ordered vector-leaf rounds, the out-of-bag
blend of ordered boosting, alone and under DART) converge like the fit without them: over many
rounds at a high learning rate their held-out loss stays near that fit's instead of climbing
without bound."""
import numpy as np
import pytest

from ornavex import OrnavexModel

ROUNDS = 120


def make_data(task, n_rows=400, seed=3):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, 4))
    signal = x[:, 0] + 0.5 * x[:, 1] + 0.3 * x[:, 2] * x[:, 3]
    noisy = signal + 0.5 * rng.normal(size=n_rows)
    if task == "regression":
        y = noisy
    elif task == "binary":
        y = (noisy > 0.0).astype(np.float64)
    else:
        y = np.searchsorted(np.quantile(noisy, [1 / 3, 2 / 3]), noisy).astype(np.float64)
    n_train = n_rows * 3 // 4
    return x[:n_train], y[:n_train], x[n_train:], y[n_train:]


def held_out_losses(task, settings, data):
    x, y, x_test, y_test = data
    model = OrnavexModel(task=task, max_depth=4, learning_rate=0.3, seed=5, **settings)
    model.fit(x, y, ROUNDS, eval_x=x_test, eval_y=y_test)
    return np.asarray(model.val_loss_history())


DART = {"dart_rate": 0.1, "subsample_rate": 0.8}


# Each scheme beside the same fit without ordering: the plain fit, or DART for DART.
@pytest.mark.parametrize("task, reference, settings", [
    ("regression", {}, {"fold_ordered": 2}),
    ("regression", {}, {"fold_ordered": 8, "n_trees_per_round": 2}),
    ("binary", {}, {"fold_ordered": 4}),
    ("multiclass", {}, {"fold_ordered": 2}),
    ("multiclass", {}, {"fold_ordered": 4, "n_trees_per_round": 2}),
    ("multiclass", {}, {"multi_output_tree": True, "ordered_boost": True}),
    ("multiclass", {}, {"multi_output_tree": True, "ordered_boost": True, "n_trees_per_round": 2}),
    ("regression", {}, {"ordered_boost": True, "subsample_rate": 0.8}),
    ("binary", DART, {"ordered_boost": True, **DART}),
])
def test_held_out_loss_stays_near_the_fit_without_ordering(task, reference, settings):
    data = make_data(task)
    plain = held_out_losses(task, reference, data)
    ordered = held_out_losses(task, settings, data)
    assert len(ordered) == ROUNDS and np.all(np.isfinite(ordered))
    assert ordered.max() <= 1.5 * plain.max()
    assert ordered[-1] <= 1.2 * plain[-1]


# An L1 penalty above every gradient sum zeroes each leaf; the fold tracks, whose mean the stored
# tree takes, must zero theirs too. Extra-trees searches by the plain gain, so the trees still split.
@pytest.mark.parametrize("task, settings", [
    ("regression", {}),
    ("binary", {}),
    ("poisson", {}),
    ("rank", {}),
    ("regression", {"grow_policy": "leafwise", "n_trees_per_round": 2}),
    ("multiclass", {"grow_policy": "leafwise"}),
])
def test_fold_tracks_take_the_l1_shrink(task, settings):
    x, y, _, _ = make_data("binary" if task == "rank" else task)
    if task == "poisson":
        y = np.floor(np.abs(y) * 2.0)
    model = OrnavexModel(task=task, max_depth=3, seed=5, fold_ordered=2, extra_trees=True, l1_reg=1e6, **settings)
    model.fit(x, y, 10)
    predictions = np.asarray(model.predict(x)).reshape(len(x), -1)
    np.testing.assert_array_equal(predictions, np.broadcast_to(predictions[0], predictions.shape))
