"""Writes rank_full_fits.json beside it: "rank" rows and the predictions of fits that run every
round, as the build of commit 901fcc2 made them. That build stored a tree whose every share of
its step the pair loss refused as zeros and went on growing the same tree; its predictions are
what a fit that ends at that tree must give. It also stored, round after round, a single leaf that
shifts every score alike (the tumour data of examples/data, from round 37 on); a fit that ends
there orders the rows as that build did.

Run with that build's module first on the path:
    PYTHONPATH=<build of 901fcc2> python tests/python/data/make_rank_reference.py
"""

import json
import pathlib

import numpy as np

from ornavex import OrnavexModel

HERE = pathlib.Path(__file__).parent
TUMOURS = HERE.parents[2] / "examples" / "data" / "breast_cancer_wisconsin.csv"
LEVEL_SHIFT_ROUNDS = 120
ROUNDS = 150
TRAINING_ROWS = 240

# (name, settings, with evaluation rows)
CASES = [
    ("depthwise", dict(task="rank", seed=0), False),
    ("oblivious", dict(task="rank", seed=0, grow_policy="oblivious", max_depth=4), False),
    ("early stopping", dict(task="rank", seed=0, early_stopping_rounds=100), True),
]


def friedman_ranks(n_rows, seed):
    """Friedman's first function above its median, on features given to three decimals."""
    rng = np.random.default_rng(seed)
    x = np.round(rng.uniform(size=(n_rows, 5)), 3)
    y = (10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2 + 10 * x[:, 3] + 5 * x[:, 4]
         + rng.normal(size=n_rows))
    return x, (y > np.median(y)).astype(np.float64)


def tumour_rows():
    table = np.genfromtxt(TUMOURS, delimiter=",", skip_header=1)
    return table[:, :-1], table[:, -1]


def level_shift_fit():
    x, y = tumour_rows()
    model = OrnavexModel(task="rank", seed=0)
    model.fit(x, y, LEVEL_SHIFT_ROUNDS)
    return {"rounds": LEVEL_SHIFT_ROUNDS, "predictions": np.asarray(model.predict(x)).tolist()}


def rank_full_fits():
    x, y = friedman_ranks(320, 0)
    train, held_out = slice(0, TRAINING_ROWS), slice(TRAINING_ROWS, None)
    written = []
    for name, settings, evaluated in CASES:
        model = OrnavexModel(**settings)
        evaluation = dict(eval_x=x[held_out], eval_y=y[held_out]) if evaluated else {}
        model.fit(x[train], y[train], ROUNDS, **evaluation)
        written.append({"name": name, "settings": settings, "evaluated": evaluated,
                        "best_tree_count": model.best_tree_count() if evaluated else None,
                        "history_length": len(model.val_loss_history()) if evaluated else None,
                        "predictions": np.asarray(model.predict(x)).tolist()})
    document = {"x": x.tolist(), "y": y.tolist(), "rounds": ROUNDS, "training_rows": TRAINING_ROWS, "cases": written,
                "level_shift": level_shift_fit()}
    (HERE / "rank_full_fits.json").write_text(json.dumps(document))


if __name__ == "__main__":
    rank_full_fits()
