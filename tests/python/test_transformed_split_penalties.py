"""A transformed split criterion ("rank", "sign", "auc" with "binary") scores splits on targets
of its own units, while gamma is set in the units of the task's loss: a gamma beyond any loss
drop the data could give stops every split under every criterion, as it does with "newton"."""

import numpy as np
import pytest

import ornavex


def rows(task, n=300, seed=3):
    rs = np.random.RandomState(seed)
    x = rs.randn(n, 4)
    signal = x[:, 0] + 0.5 * x[:, 1] - 0.5 * x[:, 2] * x[:, 3]
    if task == "poisson":
        return x, rs.poisson(np.exp(0.5 * signal)).astype(float)
    return x, (signal + 0.5 * rs.randn(n) > 0).astype(float)


@pytest.mark.parametrize("task,criterion", [
    ("binary", "newton"),
    ("binary", "rank"),
    ("binary", "sign"),
    ("binary", "auc"),
    ("poisson", "rank"),
    ("rank", "rank"),
    ("rank", "sign"),
])
def test_a_gamma_beyond_every_loss_drop_stops_every_split(task, criterion):
    x, y = rows(task)
    # Far above the loss of the labels at their mean, the most any split of them could remove.
    stopped = ornavex.OrnavexModel(task=task, split_criterion=criterion, gamma=1e4, max_depth=3, seed=0)
    stopped.fit(x, y, 10)
    assert np.ptp(stopped.predict(x)) == 0.0
    # A gamma well below the loss drops lets the trees split.
    split = ornavex.OrnavexModel(task=task, split_criterion=criterion, gamma=0.1, max_depth=3, seed=0)
    split.fit(x, y, 10)
    assert np.ptp(split.predict(x)) > 0.0
