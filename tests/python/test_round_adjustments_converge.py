"""The round adjustments that move gradients or tree weights keep lowering the training loss over
many rounds for every value of their setting: negative correlation between the trees of a round,
orthogonalisation against the previous round, DART and the Adam scaling under lookup leaves."""

import numpy as np
import pytest

import ornavex

OrnavexModel = ornavex.OrnavexModel

N_ROWS = 1000


@pytest.fixture(scope="module")
def data():
    """Four standard normal columns; every task's label follows x0 + 0.5 x1."""
    rng = np.random.default_rng(0)
    x = rng.standard_normal((N_ROWS, 4))
    s = x[:, 0] + 0.5 * x[:, 1]
    labels = {
        "regression": s + 0.1 * rng.standard_normal(N_ROWS),
        "binary": (s > 0.0).astype(np.float64),
        "poisson": rng.poisson(np.exp(0.5 * s)).astype(np.float64),
        "multiclass": np.searchsorted(np.quantile(s, [0.25, 0.5, 0.75]), s).astype(np.float64),
    }
    return x, labels


def training_loss(task, y, prediction):
    if task == "regression":
        return np.mean((y - prediction) ** 2)
    if task == "binary":
        p = np.clip(1.0 / (1.0 + np.exp(-prediction)), 1e-15, 1.0 - 1e-15)
        return -np.mean(y * np.log(p) + (1.0 - y) * np.log(1.0 - p))
    if task == "poisson":
        return np.mean(prediction - y * np.log(prediction))
    z = prediction.reshape(len(y), -1)
    z = z - z.max(axis=1, keepdims=True)
    log_p = z - np.log(np.exp(z).sum(axis=1, keepdims=True))
    return -np.mean(log_p[np.arange(len(y)), y.astype(int)])


def loss_after(data, task, n_rounds, **settings):
    x, labels = data
    model = OrnavexModel(task=task, **settings)
    model.fit(x, labels[task], n_rounds)
    prediction = model.predict(x)
    assert np.all(np.isfinite(prediction))
    return training_loss(task, labels[task], prediction)


SINGLE_OUTPUT = ("regression", "binary", "poisson")
NEGATIVE_CORRELATION = [{"n_trees_per_round": 3, "ncl_lambda": lam} for lam in (0.5, 2.0, 1e6)]
# (task, settings, rounds): the loss after `rounds` must be below the loss after 30, and that one
# below the loss after the first round.
CASES = (
    [("multiclass", s, 200) for s in NEGATIVE_CORRELATION]
    + [("multiclass", {"n_trees_per_round": 2, "ncl_lambda": 2.0}, 200)]
    + [("multiclass", {"n_trees_per_round": 2, "ncl_lambda": lam, "multi_output_tree": True}, 60)
       for lam in (2.0, 1e6)]
    + [(task, {"ortho_alpha": a}, 200) for task in SINGLE_OUTPUT for a in (0.5, 1.0, 1.5, 2.0)]
    + [(task, {"dart_rate": r}, 200) for task in SINGLE_OUTPUT for r in (0.1, 0.2, 0.5)]
)


@pytest.mark.parametrize("task, settings, rounds", CASES, ids=[f"{t} {s}" for t, s, _ in CASES])
def test_training_loss_keeps_falling(data, task, settings, rounds):
    losses = [loss_after(data, task, n, **settings) for n in (1, 30, rounds)]
    assert losses[2] < losses[1] < losses[0]


def test_dart_fits_about_as_well_as_a_plain_fit(data):
    # The plain fit's training MSE after 30 rounds is about 0.0035.
    assert loss_after(data, "regression", 200, dart_rate=0.2) < 3.0 * loss_after(data, "regression", 30)


def category_counts(seed):
    """Counts driven by a 300-level and a 40-level column, about two rows per pair of levels."""
    rng = np.random.default_rng(seed)
    codes = np.column_stack([rng.integers(0, 300, 600), rng.integers(0, 40, 600)])
    effects = 0.3 + rng.normal(0.0, 0.7, 300)[codes[:, 0]] + rng.normal(0.0, 0.7, 40)[codes[:, 1]]
    return codes.astype(np.float64), rng.poisson(np.exp(effects)).astype(np.float64)


@pytest.mark.parametrize("seed", [0, 2, 3])
@pytest.mark.parametrize("settings", [dict(cat_lookup_smooth=0.5, adam_beta2=0.999),
                                      dict(cat_lookup_smooth=10.0, adam_beta2=0.99)], ids=["0.999", "0.99"])
def test_adam_scaling_with_lookup_leaves_keeps_lowering_the_loss(seed, settings):
    """The reweighted rows settled every table cell where their weighted gradients cancel, away
    from the loss's optimum, and the tables kept winning over every split: the deviance rose by
    1 to 6 % over 150 rounds, at about the level of the fit's first trees."""
    x, y = category_counts(seed)
    model = OrnavexModel(task="poisson", seed=0, learning_rate=0.5, cat_features=[True, True], **settings)
    model.fit(x, y, 150, eval_x=x, eval_y=y)
    history = np.asarray(model.val_loss_history())
    assert np.all(np.diff(history[29::30]) < 0.0)
    assert history[-1] <= history.min() + 1e-4 * abs(history.min())
    assert history[-1] < 0.7 * history[29]
