"""A default "binary" fit and everything that shares its loop keep lowering the training loss of
the model `predict` serves over many rounds, and the evaluation history judges that model: the
trees grow on a leave-one-out track, and the stored values must serve the full margins."""

import numpy as np
import pytest

import ornavex

OrnavexModel = ornavex.OrnavexModel

CHECKPOINTS = (50, 100, 150, 200, 300)
N_ROUNDS = 500


def log_loss(y, margins):
    margins = np.asarray(margins)
    return float(np.mean(np.where(y > 0.5, np.logaddexp(0.0, -margins), np.logaddexp(0.0, margins))))


def linear_2d(seed=0):
    """Two normal columns, a noisy linear boundary."""
    rs = np.random.RandomState(seed)
    x = rs.randn(1000, 2)
    return x, (x[:, 0] + 0.5 * x[:, 1] + 0.3 * rs.randn(1000) > 0.0).astype(np.float64)


def moons(seed=0):
    """Two interleaved half circles with noise 0.3."""
    rs = np.random.RandomState(seed)
    t = rs.uniform(0.0, np.pi, 1000)
    upper = np.arange(1000) < 500
    x = np.where(upper[:, None], np.c_[np.cos(t), np.sin(t)], np.c_[1.0 - np.cos(t), 0.5 - np.sin(t)])
    return x + 0.3 * rs.randn(1000, 2), (~upper).astype(np.float64)


def seven_columns(seed=0):
    """Five normal columns and two categorical ones (6 and 40 levels) with an interaction."""
    rs = np.random.RandomState(seed)
    x = rs.randn(1000, 7)
    x[:, 5] = rs.randint(0, 6, 1000)
    x[:, 6] = rs.randint(0, 40, 1000)
    s = x[:, 0] + x[:, 1] * x[:, 2] + 0.7 * np.sin(2.0 * x[:, 3]) + 0.5 * (x[:, 5] == 2) + 0.4 * (x[:, 6] % 4 == 1)
    return x, (s + 0.3 * rs.randn(1000) > 0.2).astype(np.float64)


CATEGORICAL = [False] * 5 + [True, True]

CASES = [
    ("defaults", linear_2d, {}),
    ("moons", moons, {}),
    ("sign criterion", linear_2d, {"split_criterion": "sign"}),
    ("auc criterion", moons, {"split_criterion": "auc"}),
    ("expert leaves", linear_2d, {"adaptive_leaf_experts": True}),
    ("cyclic features", moons, {"cyclic_features": True}),
    ("one column per tree", seven_columns, {"colsample_bytree": 0.1, "cat_features": CATEGORICAL}),
    ("two bins", seven_columns, {"num_bins": 2, "cat_features": CATEGORICAL}),
]


@pytest.mark.parametrize("make, settings", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_training_loss_of_the_served_model_keeps_falling(make, settings):
    x, y = make()
    model = OrnavexModel(task="binary", seed=0, **settings)
    model.fit(x, y, N_ROUNDS)
    best = min(log_loss(y, model.predict_truncated(x, t)) for t in CHECKPOINTS)
    assert log_loss(y, model.predict(x)) <= 1.05 * best


# Row weights in [0.5, 2], alone and with row sampling, two trees a round and leaf-wise growth:
# the weighted training loss of the served model is the one the fit lowers.
@pytest.mark.parametrize("settings", [
    {},
    {"subsample_rate": 0.7, "n_trees_per_round": 2, "grow_policy": "leafwise"},
], ids=["weights", "weights, sampled pairs of leaf-wise trees"])
def test_weighted_training_loss_of_the_served_model_keeps_falling(settings):
    x, y = moons()
    w = np.random.RandomState(1).uniform(0.5, 2.0, len(y))
    model = OrnavexModel(task="binary", seed=0, **settings)
    model.fit(x, y, N_ROUNDS, sample_weight=w)
    per_round = settings.get("n_trees_per_round", 1)

    def weighted_loss(margins):
        m = np.asarray(margins)
        return float(np.sum(w * np.where(y > 0.5, np.logaddexp(0.0, -m), np.logaddexp(0.0, m))) / np.sum(w))

    best = min(weighted_loss(model.predict_truncated(x, per_round * t)) for t in CHECKPOINTS)
    assert weighted_loss(model.predict(x)) <= 1.05 * best


def test_expert_leaves_keep_their_margins_in_range():
    x, y = linear_2d()
    model = OrnavexModel(task="binary", seed=0, adaptive_leaf_experts=True)
    model.fit(x, y, N_ROUNDS)
    # The labels are separable only up to noise of 0.3: no row needs a margin far beyond 20.
    assert np.max(np.abs(model.predict(x))) < 20.0


def test_evaluation_history_judges_the_served_model():
    x, y = moons(0)
    eval_x, eval_y = moons(1)
    model = OrnavexModel(task="binary", seed=0)
    model.fit(x, y, 60, eval_x=eval_x, eval_y=eval_y)
    history = model.val_loss_history()
    for t in (1, 20, 60):
        assert history[t - 1] == pytest.approx(log_loss(eval_y, model.predict_truncated(eval_x, t)), rel=1e-9)
