""""rank" fits never store a tree that raises the pair loss the rounds minimise at the scores
prediction serves: with splits on the running score over missing values, where unjudged trees
stretch the scores round after round, with row sampling, and with the adam reweighting of rows,
which favours the rows of pairs already ordered."""
import numpy as np
import pytest

from ornavex import OrnavexModel


def rows_with_missing(n_rows, n_features, seed):
    rs = np.random.RandomState(seed)
    x = rs.randn(n_rows, n_features)
    y = (x[:, 0] + np.abs(x[:, 1]) + 0.3 * rs.randn(n_rows) > 0.5).astype(np.float64)
    x[rs.rand(n_rows, n_features) < 0.3] = np.nan
    return x, y


def rows_with_many_levels(n_rows, seed):
    """A 300-level categorical column beside two numeric ones."""
    rs = np.random.RandomState(seed)
    levels = rs.randint(0, 300, n_rows).astype(np.float64)
    effects = rs.randn(300)
    x = np.column_stack([levels, rs.randn(n_rows), rs.randn(n_rows)])
    y = (effects[levels.astype(int)] + x[:, 1] + 0.5 * rs.randn(n_rows) > 0).astype(np.float64)
    return x, y


def filled(x, y):
    return np.nan_to_num(x), y


def pair_losses(y, scores):
    """Mean pair loss of each column of scores: every row against its hashed opposite-class partner."""
    positives, negatives, i = np.flatnonzero(y > 0.5), np.flatnonzero(y <= 0.5), np.arange(len(y))
    partner = np.where(y > 0.5, negatives[(i * 2654435761) % len(negatives)],
                       positives[(i * 2654435761) % len(positives)])
    sign = np.where(y > 0.5, 1.0, -1.0)[:, None]
    return np.mean(np.logaddexp(0.0, -sign * (scores - scores[partner])), axis=0)


CASES = {
    "score splits lr 0.5": (lambda: rows_with_missing(600, 4, 0), {"self_score_splits": True, "learning_rate": 0.5}),
    "score splits lr 0.1": (lambda: rows_with_missing(800, 5, 0), {"self_score_splits": True, "learning_rate": 0.1}),
    "row sampling": (lambda: filled(*rows_with_missing(600, 4, 0)), {"subsample_rate": 0.7}),
    "adam": (lambda: rows_with_many_levels(600, 0),
             {"adam_beta2": 0.9, "learning_rate": 0.5, "cat_features": [True, False, False]}),
}


@pytest.mark.parametrize("case", list(CASES))
def test_no_tree_raises_the_pair_loss(case):
    data, settings = CASES[case]
    x, y = data()
    rounds = 300 if case == "adam" else 150
    model = OrnavexModel(task="rank", seed=0, **settings)
    model.fit(x, y, rounds)
    scores = np.stack([np.asarray(model.predict_truncated(x, t)) for t in range(rounds + 1)], axis=1)
    losses = pair_losses(y, scores)
    rises = np.diff(losses)
    assert np.all(rises <= 1e-12 * losses[1:]), (np.argmax(rises), rises.max())
    assert losses[-1] < 0.5 * losses[0]
