"""max_delta_step bounds what any one tree adds to any row (times the learning rate), after every
pass too: a refinement or leaf-split pass over trees whose expert leaves carry linear terms lays
their terms out again for `leaf_linear` and must keep each leaf's output (and its bound) as it
was."""

import numpy as np
import pytest

import ornavex
from support import largest_tree_move

OrnavexModel = ornavex.OrnavexModel

LR = 0.1
BOUND = 0.1


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    n = 500
    z = rng.normal(size=(n, 7))
    x = z.copy()
    x[rng.random((n, 7)) < 0.35] = np.nan
    x[:, 6] = rng.integers(0, 12, n)
    s = np.sin(2 * z[:, 0]) + z[:, 1] * z[:, 2] + np.abs(z[:, 3]) + 0.3 * z[:, 4:6].sum(1) + 0.3 * (x[:, 6] % 3)
    noisy = s + rng.normal(size=n)
    labels = {
        "regression": noisy,
        "binary": (noisy > np.median(s)).astype(np.float64),
        "poisson": rng.poisson(np.exp(0.5 * s)).astype(np.float64),
        "multiclass": np.digitize(noisy, np.quantile(s, [0.33, 0.66])).astype(np.float64),
        "rank": (noisy > 0).astype(np.float64),
    }
    return x, labels


# (task, settings): expert leaves with linear terms under each pass (refine_every runs the
# refinement during the rounds as well).
CASES = [
    ("regression", {"n_refine": 5, "refine_every": 10}),
    ("regression", {"n_refine": 5, "leaf_quadratic": True}),
    ("binary", {"n_refine": 5, "leaf_quadratic": True}),
    ("binary", {"n_refine": 5, "refine_every": 10, "grow_policy": "leafwise"}),
    ("poisson", {"n_refine": 5}),
    ("poisson", {"n_refine": 5, "leaf_quadratic": True, "corrective_block_refit": True}),
    ("multiclass", {"n_refine": 5}),
    ("rank", {"n_refine": 5}),
    ("rank", {"n_leaf_splits": 2}),
]


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("task, settings", CASES, ids=[f"{t}-{'-'.join(s)}" for t, s in CASES])
def test_no_tree_moves_a_row_past_the_step_limit(data, task, settings):
    x, labels = data
    model = OrnavexModel(task=task, learning_rate=LR, max_delta_step=BOUND, adaptive_leaf_experts=True,
                         leaf_linear=True, cat_features=[False] * 6 + [True], seed=1, **settings)
    model.fit(x, labels[task], 100)
    assert largest_tree_move(model, x, task) <= LR * BOUND * (1 + 1e-9)
