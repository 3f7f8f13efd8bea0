"""Settings that could diverge or leave non-finite models from finite data, and converge: the step
limit with leaf models, lookup leaves under a transformed split criterion, leaf corrections, the
orthogonalisation and DART with "poisson"."""

import numpy as np
import pytest

import ornavex

OrnavexModel = ornavex.OrnavexModel


def log_loss(y, margins):
    return float(np.mean(np.where(y > 0.5, np.logaddexp(0.0, -margins), np.logaddexp(0.0, margins))))


def poisson_loss(y, mean):
    return float(np.mean(mean - y * np.log(mean)))


def softmax_loss(y, margins):
    z = margins.reshape(len(y), -1)
    z = z - z.max(axis=1, keepdims=True)
    log_p = z - np.log(np.exp(z).sum(axis=1, keepdims=True))
    return float(-np.mean(log_p[np.arange(len(y)), y.astype(int)]))


def task_loss(task, y, prediction):
    prediction = np.asarray(prediction)
    if task == "regression":
        return float(np.mean((y - prediction) ** 2))
    if task == "binary":
        return log_loss(y, prediction)
    if task == "poisson":
        return poisson_loss(y, prediction)
    return softmax_loss(y, prediction)


def three_columns(seed, n_rows=600):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n_rows, 3))
    s = x[:, 0] + 0.5 * x[:, 1]
    return x, s, rng


# ---- The step limit bounds leaf models as a whole ------------------------------------------------


@pytest.mark.parametrize("task", ["poisson", "multiclass"])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_step_limit_holds_for_expert_leaves(task, seed):
    """The step limit bounds a ramp leaf's whole line: a clamp of its base alone would move the
    whole line by the clamp, and without a ridge the margins would run off within a few trees."""
    x, s, rng = three_columns(seed)
    if task == "poisson":
        y = rng.poisson(np.exp(0.5 * s)).astype(np.float64)
    else:
        y = np.searchsorted(np.quantile(s, [0.25, 0.5, 0.75]), s).astype(np.float64)
    bound, lr = 0.7, 0.1
    m = OrnavexModel(task=task, seed=0, adaptive_leaf_experts=True, lambda_reg=0.0, max_delta_step=bound,
                     learning_rate=lr)
    m.fit(x, y, 10)
    assert np.all(np.isfinite(np.asarray(m.predict(x))))
    if task == "poisson":
        margins = [np.log(np.asarray(m.predict_truncated(x, t))) for t in range(m.n_trees() + 1)]
        moves = [np.max(np.abs(b - a)) for a, b in zip(margins, margins[1:])]
        assert max(moves) <= lr * bound * (1.0 + 1e-9)
    else:
        # One tree per class and round, each within the bound.
        start = np.asarray(m.predict_truncated(x, 0))
        assert np.max(np.abs(np.asarray(m.predict(x)) - start)) <= 10 * lr * bound * (1.0 + 1e-9)


# ---- Lookup leaves under a transformed split criterion -------------------------------------------


def forty_levels(task, seed=0, n_rows=1000):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n_rows, 3))
    x[:, 2] = rng.integers(0, 40, n_rows)
    s = x[:, 0] + 0.5 * x[:, 1] + rng.standard_normal(40)[x[:, 2].astype(int)]
    if task == "regression":
        y = s + 0.3 * rng.standard_normal(n_rows)
    elif task == "binary":
        y = (s + 0.3 * rng.standard_normal(n_rows) > 0.0).astype(np.float64)
    else:
        y = rng.poisson(np.exp(0.5 * s)).astype(np.float64)
    return x, y


@pytest.mark.parametrize("task", ["regression", "binary", "poisson"])
def test_rank_criterion_lookups_fit_the_loss(task):
    """Lookup leaves under the rank criterion fit the loss: entries kept in rank units would make
    the fit diverge, and tables that win on rank targets alone would stall it."""
    x, y = forty_levels(task)
    train, held = slice(0, 700), slice(700, None)
    losses = {}
    for criterion, smooth in (("newton", 1.0), ("rank", 1.0), ("rank", 0.0)):
        m = OrnavexModel(task=task, seed=0, cat_features=[False, False, True], cat_lookup_smooth=smooth,
                         split_criterion=criterion)
        m.fit(x[train], y[train], 60)
        losses[criterion, smooth] = [task_loss(task, y[rows], m.predict(x[rows])) for rows in (train, held)]
    assert losses["rank", 1.0][1] <= 3.0 * losses["newton", 1.0][1]
    assert losses["rank", 1.0][0] <= 1.05 * losses["rank", 0.0][0]


# ---- Leaf corrections ------------------------------------------------------------------------------


def friedman(n_rows, seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n_rows, 6))
    y = (10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2 + 10 * x[:, 3] + 5 * x[:, 4]
         + rng.standard_normal(n_rows))
    return x, y


@pytest.fixture(scope="module")
def friedman_split():
    return friedman(1500, 0), friedman(1500, 1)


@pytest.mark.parametrize("settings", [{"n_trees_per_round": 3}, {"max_delta_step": 0.2, "learning_rate": 0.3}])
def test_leaf_correction_keeps_the_round_share_and_step_limit(friedman_split, settings):
    """A pass keeps the tree's round share and the step limit: full Newton values in its place would
    make trees sharing a round overshoot and break the step limit."""
    (x, y), (xt, yt) = friedman_split
    held = {}
    for passes in (0, 1):
        m = OrnavexModel(task="regression", seed=0, leaf_correction=passes, **settings)
        m.fit(x, y, 60)
        held[passes] = float(np.mean((np.asarray(m.predict(xt)) - yt) ** 2))
        if "max_delta_step" in settings:
            margins = [np.asarray(m.predict_truncated(x, t)) for t in range(m.n_trees() + 1)]
            bound = settings["max_delta_step"] * settings["learning_rate"]
            assert max(np.max(np.abs(b - a)) for a, b in zip(margins, margins[1:])) <= bound * (1.0 + 1e-9)
    assert held[1] <= 1.1 * held[0]


def test_later_leaf_corrections_still_move_a_binary_fit():
    """Each pass takes its gradients where the passes before it left the margins: gradients at the
    margins without the tree would give two or more passes the model of one."""
    rng = np.random.default_rng(0)
    x = rng.standard_normal((2000, 5))
    y = (x[:, 0] + 0.5 * x[:, 1] * x[:, 2] + 0.5 * rng.standard_normal(2000) > 0.0).astype(np.float64)
    train, held = slice(0, 1000), slice(1000, None)
    fits = {}
    for passes in (1, 3):
        m = OrnavexModel(task="binary", seed=0, leaf_correction=passes)
        m.fit(x[train], y[train], 60)
        fits[passes] = (np.asarray(m.predict(x[train])), np.asarray(m.predict(x[held])))
    assert not np.array_equal(fits[1][0], fits[3][0])
    assert log_loss(y[train], fits[3][0]) <= log_loss(y[train], fits[1][0])
    assert log_loss(y[held], fits[3][1]) <= log_loss(y[held], fits[1][1]) * 1.01


# ---- Orthogonalisation ------------------------------------------------------------------------------


def four_columns(seed=0, n_rows=1000):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n_rows, 4))
    s = x[:, 0] + 0.5 * x[:, 1] + 0.5 * np.sin(2.0 * x[:, 2])
    labels = {
        "regression": s + 0.3 * rng.standard_normal(n_rows),
        "binary": (s + 0.3 * rng.standard_normal(n_rows) > 0.0).astype(np.float64),
        "poisson": rng.poisson(np.exp(0.5 * s)).astype(np.float64),
    }
    return x, labels


@pytest.mark.parametrize("task", ["binary", "poisson"])
@pytest.mark.parametrize("sampler", [{"use_bootstrap": True}, {"subsample_rate": 0.7}])
def test_orthogonalisation_with_row_sampling_converges(task, sampler):
    """Under row sampling the fit keeps converging: leaf means over every row, of trees fitted on a
    sample, would drive poisson to infinity and binary margins to +-150."""
    x, labels = four_columns()
    y = labels[task]
    m = OrnavexModel(task=task, seed=0, ortho_alpha=1.0, **sampler)
    m.fit(x, y, 200)
    final = np.asarray(m.predict(x))
    assert np.all(np.isfinite(final))
    assert task_loss(task, y, final) <= 1.02 * task_loss(task, y, np.asarray(m.predict_truncated(x, 60)))


@pytest.mark.parametrize("learning_rate", [0.3, 0.6])
@pytest.mark.parametrize("task", ["binary", "poisson"])
def test_orthogonalisation_converges_at_a_high_rate(task, learning_rate):
    x, labels = four_columns()
    y = labels[task]
    m = OrnavexModel(task=task, seed=0, ortho_alpha=1.0, learning_rate=learning_rate)
    m.fit(x, y, 300)
    losses = [task_loss(task, y, np.asarray(m.predict_truncated(x, t))) for t in (30, 60, 100, 200, 300)]
    assert losses[-1] <= 1.02 * min(losses)


def test_orthogonalisation_from_zero_start_margins_stays_finite():
    for seed in range(4):
        rng = np.random.RandomState(seed)
        x = np.c_[rng.randn(200), rng.randint(0, 5, 200), rng.randint(0, 5, 200)].astype(np.float64)
        y = rng.poisson(np.exp(1.8 + 0.4 * x[:, 0] + 0.1 * x[:, 1] - 0.1 * x[:, 2])).astype(np.float64)
        m = OrnavexModel(task="poisson", seed=seed, ortho_alpha=1.0)
        m.fit(x, y, 20, init_score=np.zeros(200))
        assert np.all(np.isfinite(np.asarray(m.predict(x))))


def test_orthogonalisation_with_sample_weights():
    """The step takes out the part of each gradient its leaf explains in the hessian weights: plain
    means of weighted gradients, with weights over twelve decades, would drive the held-out error
    to 6.6e4."""
    rng = np.random.default_rng(0)
    n = 1200
    x = rng.standard_normal((2 * n, 4))
    y = x[:, 0] + 0.5 * x[:, 1] + 0.5 * np.sin(2.0 * x[:, 2]) + 0.3 * rng.standard_normal(2 * n)
    w = 10.0 ** rng.uniform(-6.0, 6.0, n)
    held = {}
    for alpha in (0.0, 0.5, 1.0):
        m = OrnavexModel(task="regression", seed=0, ortho_alpha=alpha)
        m.fit(x[:n], y[:n], 100, sample_weight=w)
        held[alpha] = float(np.mean((np.asarray(m.predict(x[n:])) - y[n:]) ** 2))
    assert held[0.5] <= 1.5 * held[0.0] and held[1.0] <= 1.5 * held[0.0]


# ---- DART under the log link ----------------------------------------------------------------------


def seven_columns(seed=0, n_rows=1000):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n_rows, 7))
    x[:, 5] = rng.integers(0, 6, n_rows)
    x[:, 6] = rng.integers(0, 40, n_rows)
    s = (x[:, 0] + x[:, 1] * x[:, 2] + 0.7 * np.sin(2.0 * x[:, 3]) + 0.5 * (x[:, 5] == 2)
         + 0.4 * (x[:, 6] % 4 == 1))
    return x, s, rng


def test_poisson_dart_at_a_high_rate_keeps_improving():
    """Newton steps taken where the dropped trees left the margins overshoot under the log link:
    the round's gradients are expanded about the full margins, so the served training loss keeps
    falling as the rounds double."""
    x, s, rng = seven_columns()
    y = rng.poisson(np.exp(0.5 * s)).astype(np.float64)
    losses = []
    for rounds in (50, 200, 600):
        m = OrnavexModel(task="poisson", seed=0, cat_features=[False] * 5 + [True, True], dart_rate=0.9)
        m.fit(x, y, rounds)
        losses.append(poisson_loss(y, np.asarray(m.predict(x))))
    assert losses[-1] <= 1.02 * min(losses)
