"""Regression with missing values at several label units: held-out MSE / scale^2 of ornavex at
label scales 0.01, 1 and 100 (equal figures mean that the fit does not depend on the units of its
labels), beside the peers at scale 1 with the same learning rate, depth and rounds (their other
settings at their own defaults, as ornavex's are). Prints one table.

Peer libraries are baselines only, installed into a throwaway environment, for instance:

    python3 -m venv /tmp/ornavex-bench-venv
    /tmp/ornavex-bench-venv/bin/pip install numpy lightgbm xgboost
    PYTHONPATH=build /tmp/ornavex-bench-venv/bin/python bench/bench_missing_units.py

A peer that is not installed is skipped.
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_fit import available  # noqa: E402

ROWS, TRAIN_ROWS, COLS = 4000, 3000, 4
ROUNDS, DEPTH, LEARNING_RATE = 200, 6, 0.3
NOISE, MISSING_SHARE = 0.3, 0.1
SCALES = (0.01, 1.0, 100.0)


def make_data(seed):
    """s = x0 + sin 2 x1 + x2 x3 plus noise; every column 10% missing."""
    rs = np.random.RandomState(seed)
    x = rs.randn(ROWS, COLS)
    y = x[:, 0] + np.sin(2.0 * x[:, 1]) + x[:, 2] * x[:, 3] + NOISE * rs.randn(ROWS)
    x[rs.rand(ROWS, COLS) < MISSING_SHARE] = np.nan
    return x[:TRAIN_ROWS], y[:TRAIN_ROWS], x[TRAIN_ROWS:], y[TRAIN_ROWS:]


def train_ornavex(x, y):
    import ornavex
    model = ornavex.OrnavexModel(task="regression", learning_rate=LEARNING_RATE, max_depth=DEPTH, seed=0)
    model.fit(x, y, ROUNDS)
    return lambda rows: np.asarray(model.predict(rows))


def train_lightgbm(x, y):
    import lightgbm
    params = {"objective": "regression", "max_depth": DEPTH, "num_leaves": 2 ** DEPTH,
              "learning_rate": LEARNING_RATE, "verbosity": -1, "seed": 0, "num_threads": 2}
    booster = lightgbm.train(params, lightgbm.Dataset(x, y), ROUNDS)
    return booster.predict


def train_xgboost(x, y):
    import xgboost
    params = {"objective": "reg:squarederror", "tree_method": "hist", "max_depth": DEPTH, "eta": LEARNING_RATE,
              "seed": 0, "nthread": 2}
    booster = xgboost.train(params, xgboost.DMatrix(x, y), ROUNDS)
    return lambda rows: booster.inplace_predict(rows)


TRAINERS = {"ornavex": train_ornavex, "lightgbm": train_lightgbm, "xgboost": train_xgboost}


def scaled_mse(trainer, scale, seeds):
    """Mean over seeds of the held-out MSE divided by scale^2."""
    errors = []
    for seed in seeds:
        x, y, x_test, y_test = make_data(seed)
        predict = trainer(x, y * scale)
        errors.append(np.mean((predict(x_test) - y_test * scale) ** 2) / scale ** 2)
    return float(np.mean(errors))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, default=3)
    seeds = range(parser.parse_args().seeds)
    print(f"{ROWS} x {COLS} rows ({TRAIN_ROWS} training), {int(MISSING_SHARE * 100)}% missing per column, "
          f"{ROUNDS} rounds, depth {DEPTH}, lr {LEARNING_RATE}; held-out MSE / scale^2, mean of {len(seeds)} seeds")
    print(f"| library | " + " | ".join(f"labels x {s:g}" for s in SCALES) + " |")
    print("|---" * (len(SCALES) + 1) + "|")
    for library, trainer in TRAINERS.items():
        if not available(library):
            continue
        scales = SCALES if library == "ornavex" else (1.0,)
        cells = [f"{scaled_mse(trainer, s, seeds):.3f}" if s in scales else "-" for s in SCALES]
        print(f"| {library} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
