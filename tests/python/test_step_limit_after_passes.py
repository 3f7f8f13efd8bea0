"""max_delta_step bounds what any one tree adds to any row (times the learning rate), after every
pass too: a refinement or leaf-split pass over trees whose expert leaves carry linear terms lays
their terms out again for `leaf_linear` and must keep each leaf's output (and its bound) as it
was."""

import numpy as np
import pytest

import ornavex
from support import largest_tree_move, missing_heavy_rows

OrnavexModel = ornavex.OrnavexModel

LR = 0.1
BOUND = 0.1


@pytest.fixture(scope="module")
def data():
    return missing_heavy_rows(0)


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
