""""rank" fits never store a tree that raises the pair loss the rounds minimise at the scores
prediction serves: with splits on the running score over missing values, where the trees once
stretched the scores round after round, and with row sampling."""
import numpy as np
import pytest

from ornavex import OrnavexModel


def rows_with_missing(n_rows, n_features, seed):
    rs = np.random.RandomState(seed)
    x = rs.randn(n_rows, n_features)
    y = (x[:, 0] + np.abs(x[:, 1]) + 0.3 * rs.randn(n_rows) > 0.5).astype(np.float64)
    x[rs.rand(n_rows, n_features) < 0.3] = np.nan
    return x, y


def pair_losses(y, scores):
    """Mean pair loss of each column of scores: every row against its hashed opposite-class partner."""
    positives, negatives, i = np.flatnonzero(y > 0.5), np.flatnonzero(y <= 0.5), np.arange(len(y))
    partner = np.where(y > 0.5, negatives[(i * 2654435761) % len(negatives)],
                       positives[(i * 2654435761) % len(positives)])
    sign = np.where(y > 0.5, 1.0, -1.0)[:, None]
    return np.mean(np.logaddexp(0.0, -sign * (scores - scores[partner])), axis=0)


@pytest.mark.parametrize("n_rows, n_features, seed, settings", [
    (600, 4, 0, {"self_score_splits": True, "learning_rate": 0.5}),
    (800, 5, 0, {"self_score_splits": True, "learning_rate": 0.1}),
    (600, 4, 0, {"subsample_rate": 0.7}),
], ids=["score splits lr 0.5", "score splits lr 0.1", "row sampling"])
def test_no_tree_raises_the_pair_loss(n_rows, n_features, seed, settings):
    x, y = rows_with_missing(n_rows, n_features, seed)
    if "subsample_rate" in settings:
        x = np.nan_to_num(x)
    rounds = 150
    model = OrnavexModel(task="rank", seed=0, **settings)
    model.fit(x, y, rounds)
    scores = np.stack([np.asarray(model.predict_truncated(x, t)) for t in range(rounds + 1)], axis=1)
    losses = pair_losses(y, scores)
    rises = np.diff(losses)
    assert np.all(rises <= 1e-12 * losses[1:]), (np.argmax(rises), rises.max())
    assert losses[-1] < 0.5 * losses[0]
