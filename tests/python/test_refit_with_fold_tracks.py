"""The periodic leaf refit under fold-ordered multiclass boosting: the refit works at the margins
of the stored trees, and the fold copies follow what it changes, so that the training loss of
what predict serves keeps falling as rounds are added."""

import warnings

import numpy as np
import pytest

from ornavex import OrnavexModel

CATS = [False, False, False, False, True]


def make_rows(n_rows, seed, n_classes=3):
    """Four numeric columns and one 12-level categorical column."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, 5))
    x[:, 4] = rng.integers(0, 12, n_rows)
    signal = x[:, 0] - 0.5 * x[:, 1] + np.sin(2.0 * x[:, 2]) + 0.3 * (x[:, 4] % 4 - 1.5)
    noisy = signal + 0.6 * rng.normal(size=n_rows)
    if n_classes == 2:
        return x, (noisy > 0.3).astype(np.float64)
    return x, np.digitize(noisy, [-0.5, 0.7]).astype(np.float64)


def log_loss(y, served, n_classes):
    if n_classes == 2:
        p = 1.0 / (1.0 + np.exp(-served))
        return float(-np.mean(y * np.log(p) + (1.0 - y) * np.log(1.0 - p)))
    z = served.reshape(len(y), -1)
    z = z - z.max(axis=1, keepdims=True)
    return float(np.mean(np.log(np.exp(z).sum(axis=1)) - z[np.arange(len(y)), y.astype(int)]))


# (settings, number of classes)
CASES = [
    ({"refine_every": 5, "fold_ordered": 2}, 3),
    ({"refine_every": 10, "fold_ordered": 3, "cat_lookup_smooth": 1.0, "max_delta_step": 1.0}, 3),
    ({"refine_every": 20, "fold_ordered": 2, "n_trees_per_round": 2}, 3),
    ({"refine_every": 5, "fold_ordered": 2, "multi_output_tree": True}, 3),
    ({"refine_every": 5, "fold_ordered": 2}, 2),
]


@pytest.mark.parametrize("settings, n_classes", CASES, ids=[f"{k} classes {s}" for s, k in CASES])
def test_the_refit_with_fold_tracks_keeps_the_training_loss_falling(settings, n_classes):
    x, y = make_rows(1000, 1, n_classes)
    ex, ey = make_rows(400, 2, n_classes)
    task = "multiclass" if n_classes > 2 else "binary"
    losses = []
    for rounds in (50, 150, 300):
        model = OrnavexModel(task=task, learning_rate=0.3, seed=3, cat_features=CATS, **settings)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            model.fit(x, y, rounds, eval_x=ex, eval_y=ey)
        served = model.predict(x)
        assert np.all(np.isfinite(served))
        losses.append(log_loss(y, served, n_classes))
        judged = model.val_loss_history()[-1]
        assert judged == pytest.approx(log_loss(ey, model.predict(ex), n_classes), rel=1e-9)
    assert losses[2] <= 1.02 * min(losses[:2])
