""""rank" fits never store a tree that raises the pair loss the rounds minimise at the scores
prediction serves: with splits on the running score over missing values, where unjudged trees
stretch the scores round after round, with row sampling, and with the adam reweighting of rows,
which favours the rows of pairs already ordered. A refused tree that every later round would grow
again ends the fit, which then serves what the fit of every round served."""
import json
import pathlib

import numpy as np
import pytest

from ornavex import OrnavexModel

FULL_FITS = json.loads((pathlib.Path(__file__).parent / "data" / "rank_full_fits.json").read_text())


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


def full_fit_rows():
    x, y, n = np.asarray(FULL_FITS["x"]), np.asarray(FULL_FITS["y"]), FULL_FITS["training_rows"]
    return x, y, n


def zero_tree_positions(model, path):
    model.save_model(str(path))
    trees = json.loads(path.read_text())["model"]["trees"]
    return [t for t, tree in enumerate(trees) if not any(tree["values"])]


@pytest.mark.parametrize("case", FULL_FITS["cases"], ids=[case["name"] for case in FULL_FITS["cases"]])
def test_a_refused_tree_every_later_round_would_grow_again_ends_the_fit(case, tmp_path, capfd):
    """The fit keeps the trees before it, says so once with the count it keeps (early stopping
    still cuts back to the best round), and predicts, on its own rows and on held-out ones, what
    the fit that ran every round predicted (data/make_rank_reference.py)."""
    x, y, n = full_fit_rows()
    evaluation = dict(eval_x=x[n:], eval_y=y[n:]) if case["evaluated"] else {}
    model = OrnavexModel(verbose=1, **case["settings"])
    model.fit(x[:n], y[:n], FULL_FITS["rounds"], **evaluation)
    lines = [line for line in capfd.readouterr().err.splitlines() if line.startswith("nothing left to learn")]
    assert len(lines) == 1
    rounds_run = int(lines[0].split()[6].rstrip(":")) - 1
    assert rounds_run < FULL_FITS["rounds"] and lines[0].endswith(f"trees={model.n_trees()}")
    assert np.asarray(model.predict(x)).tolist() == case["predictions"]
    assert zero_tree_positions(model, tmp_path / "model.json") == []
    if case["evaluated"]:
        assert len(model.val_loss_history()) == rounds_run < case["history_length"]
        assert model.best_tree_count() == model.n_trees() == case["best_tree_count"]
    else:
        assert model.n_trees() == rounds_run


def test_with_row_or_column_sampling_a_refused_tree_is_stored_and_training_goes_on(tmp_path):
    x, y, n = full_fit_rows()
    rounds = FULL_FITS["rounds"]
    plain = OrnavexModel(task="rank", seed=0)
    plain.fit(x[:n], y[:n], rounds)
    assert plain.n_trees() < rounds
    for sampling in [{"subsample_rate": 0.8}, {"colsample_bytree": 0.8}, {"use_bootstrap": True}]:
        model = OrnavexModel(task="rank", seed=0, **sampling)
        model.fit(x[:n], y[:n], rounds)
        zeros = zero_tree_positions(model, tmp_path / "model.json")
        assert model.n_trees() == rounds and zeros, sampling
        assert len(zeros) < rounds - zeros[0], sampling  # a later tree learned something


def test_a_single_leaf_every_later_round_would_grow_again_ends_the_fit(capfd):
    """On the tumour data every round from the 37th grows one leaf that shifts every score alike:
    the fit ends there and orders the rows as the fit of every round did, its scores shifted by
    one value."""
    table = np.genfromtxt(pathlib.Path(__file__).parents[2] / "examples" / "data" / "breast_cancer_wisconsin.csv",
                          delimiter=",", skip_header=1)
    x, y = table[:, :-1], table[:, -1]
    full = np.asarray(FULL_FITS["level_shift"]["predictions"])
    model = OrnavexModel(task="rank", seed=0, verbose=1)
    model.fit(x, y, FULL_FITS["level_shift"]["rounds"])
    lines = [line for line in capfd.readouterr().err.splitlines() if line.startswith("nothing left to learn")]
    assert lines == [f"nothing left to learn at round {model.n_trees() + 1}: its tree changes the order of no pair "
                     f"and every later round would grow it again, trees={model.n_trees()}"]
    assert model.n_trees() < FULL_FITS["level_shift"]["rounds"]
    assert all(node_count > 1 for node_count, _ in model.tree_info())
    shift = np.asarray(model.predict(x)) - full
    assert np.ptp(shift) < 1e-9 and abs(shift[0]) > 1.0
    assert pair_losses(y, np.asarray(model.predict(x))[:, None]) == pytest.approx(pair_losses(y, full[:, None]),
                                                                                   rel=1e-12)
