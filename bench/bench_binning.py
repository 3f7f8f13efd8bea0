"""Time of binning a training matrix: OrnavexDataset against the dataset construction of peer
libraries at the same bin count. Peers are optional; one that is not installed is skipped.

    PYTHONPATH=<build dir> python bench/bench_binning.py [--rows N] [--cols N] [--repeats N]

Prints one table: the best wall time of each library over the repeats, and that time divided
by ornavex's (above 1: slower than ornavex).
"""

import argparse
import os
import time

import numpy as np

import ornavex

NUM_BINS = 256


def make_matrix(n_rows, n_cols, seed=0):
    """Numeric columns of several shapes (a fifth with 10% missing values, some with heavy ties)
    and one categorical column in five (integer codes of growing cardinality, some missing)."""
    rng = np.random.default_rng(seed)
    x = np.empty((n_rows, n_cols))
    categorical = [c % 5 == 4 for c in range(n_cols)]
    for c in range(n_cols):
        kind = c % 5
        if kind == 0:
            col = rng.normal(size=n_rows)
        elif kind == 1:
            col = rng.exponential(size=n_rows)
            col[rng.random(n_rows) < 0.1] = np.nan
        elif kind == 2:
            col = np.round(rng.normal(size=n_rows) * 4.0)
        elif kind == 3:
            col = rng.uniform(-1e6, 1e6, size=n_rows)
        else:
            col = rng.integers(0, 10 * (c + 1), size=n_rows).astype(np.float64)
            col[rng.random(n_rows) < 0.05] = np.nan
        x[:, c] = col
    y = rng.normal(size=n_rows)
    return x, y, categorical


def bin_ornavex(x, y, categorical):
    ornavex.OrnavexDataset(x, y, cat_features=categorical, num_bins=NUM_BINS)


def peers(threads):
    out = {}
    try:
        import lightgbm as lgb

        def bin_lightgbm(x, y, categorical, **extra):
            cat_idx = [i for i, c in enumerate(categorical) if c]
            params = {"max_bin": NUM_BINS, "verbose": -1, "num_threads": threads, **extra}
            lgb.Dataset(x, label=y, categorical_feature=cat_idx, params=params, free_raw_data=True).construct()

        out["lightgbm"] = bin_lightgbm
        out["lightgbm, all rows for bins"] = lambda x, y, c: bin_lightgbm(
            x, y, c, bin_construct_sample_cnt=x.shape[0])
    except ImportError:
        pass
    try:
        import xgboost as xgb

        def bin_xgboost(x, y, categorical):
            types = ["c" if c else "q" for c in categorical]
            xgb.QuantileDMatrix(x, y, max_bin=NUM_BINS, nthread=threads, feature_types=types,
                                enable_categorical=True)

        out["xgboost"] = bin_xgboost
    except ImportError:
        pass
    return out


def best_time(fn, args, repeats):
    fn(*args)  # warm-up: first-use pools and imports
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn(*args)
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--cols", type=int, default=50)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    threads = len(os.sched_getaffinity(0))
    x, y, categorical = make_matrix(args.rows, args.cols)
    print(f"{args.rows} x {args.cols} float64, {sum(categorical)} categorical, "
          f"{NUM_BINS} bins, {threads} threads")
    results = [("ornavex", best_time(bin_ornavex, (x, y, categorical), args.repeats))]
    for name, fn in peers(threads).items():
        results.append((name, best_time(fn, (x, y, categorical), args.repeats)))
    base = results[0][1]
    print(f"{'library':<30}{'time (s)':>10}{'ratio':>8}")
    for name, seconds in results:
        print(f"{name:<30}{seconds:>10.3f}{seconds / base:>8.2f}")


if __name__ == "__main__":
    main()
