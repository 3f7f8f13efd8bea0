"""Cost of the split challengers and leaf models: a 100-round depth-6 regression fit on 1,000,000 x 50 rows
with 10 categorical columns, once plain and once with each setting switched on, printed as
the ratio of its training time to the plain fit's.

    PYTHONPATH=build .venv/bin/python bench/bench_challengers.py [--rows 1000000]
"""
import argparse
import time

import numpy as np

import ornavex

ROUNDS, DEPTH, N_COLS, N_CATEGORICAL = 100, 6, 50, 10
CHALLENGERS = {
    "categorical pairs": dict(jit_catpair_enabled=True),
    "lookahead 0.5": dict(lookahead_alpha=0.5),
    "lookup smoothing 10": dict(cat_lookup_smooth=10.0),
    "leaf experts, lookup 10": dict(adaptive_leaf_experts=True, cat_lookup_smooth=10.0),
}


def make_data(n_rows, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, N_COLS))
    levels = rng.integers(0, 12, size=(n_rows, N_CATEGORICAL))
    x[:, :N_CATEGORICAL] = levels
    y = (np.sin(x[:, 10]) + x[:, 11] * x[:, 12] + ((levels[:, 0] < 6) != (levels[:, 1] < 4))
         + 0.2 * levels[:, 2] + rng.normal(size=n_rows))
    return x, y


def fit_seconds(x, y, settings):
    model = ornavex.OrnavexModel(max_depth=DEPTH, seed=1, cat_features=[True] * N_CATEGORICAL
                                 + [False] * (N_COLS - N_CATEGORICAL), **settings)
    start = time.perf_counter()
    model.fit(x, y, ROUNDS)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    args = parser.parse_args()
    x, y = make_data(args.rows)
    plain = fit_seconds(x, y, {})
    print(f"{'setting':<20} {'seconds':>9} {'ratio':>7}")
    print(f"{'plain':<20} {plain:9.2f} {1.0:7.2f}")
    for name, settings in CHALLENGERS.items():
        seconds = fit_seconds(x, y, settings)
        print(f"{name:<20} {seconds:9.2f} {seconds / plain:7.2f}")


if __name__ == "__main__":
    main()
