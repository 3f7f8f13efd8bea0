"""Cost of virtual features: prediction of a model holding searched virtual features against the
same settings trained without the search, and the search's share of a fit. Prints one table.

    PYTHONPATH=build .venv/bin/python bench/bench_virtual_features.py [--rows N] [--rounds R]
"""
import argparse
import json
import os
import tempfile
import time

import numpy as np

from ornavex import OrnavexModel

N_COLS = 50


def make_data(n_rows, seed=0):
    """Gaussian columns, 5% NaN in every fifth column; the label steps on differences and ratios."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, N_COLS))
    for c in range(0, N_COLS, 5):
        x[rng.random(n_rows) < 0.05, c] = np.nan
    x[:, 1:7] *= 3.0  # the widest columns, so that the search takes them as bases
    z = np.nan_to_num(x)
    y = (z[:, 1] - z[:, 2] > 0.3) + np.maximum(z[:, 3] - 0.5, 0.0) + 0.5 * np.sign(z[:, 4] * z[:, 6])
    return x, y + 0.3 * rng.normal(size=n_rows)


def timed(fn, repeats=1):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def virtual_feature_count(model):
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "model.json")
        model.save_model(path)
        with open(path) as f:
            return len(json.load(f)["model"]["binned"]["virtual_defs"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=100)
    args = parser.parse_args()
    os.environ.pop("ORNAVEX_LTSO_NUMERIC_MAX_ACCEPT", None)
    x, y = make_data(args.rows)
    settings = dict(task="regression", max_depth=6, learning_rate=0.3)
    plain = OrnavexModel(**settings)
    searched = OrnavexModel(jit_ltso_enabled=True, **settings)
    fit_plain = timed(lambda: plain.fit(x, y, args.rounds))
    fit_searched = timed(lambda: searched.fit(x, y, args.rounds))
    n_virtual = virtual_feature_count(searched)
    predict_plain = timed(lambda: plain.predict(x), repeats=3)
    predict_searched = timed(lambda: searched.predict(x), repeats=3)
    print(f"rows {args.rows} x {N_COLS}, {args.rounds} rounds, depth 6; virtual features accepted: {n_virtual}")
    print(f"{'step':<28}{'without search':>16}{'with search':>14}{'ratio':>8}")
    print(f"{'fit (s)':<28}{fit_plain:>16.3f}{fit_searched:>14.3f}{fit_searched / fit_plain:>8.2f}")
    print(f"{'predict (s)':<28}{predict_plain:>16.3f}{predict_searched:>14.3f}{predict_searched / predict_plain:>8.2f}")
    print(f"search share of the fit: {max(fit_searched - fit_plain, 0.0) / fit_searched:.1%}")


if __name__ == "__main__":
    main()
