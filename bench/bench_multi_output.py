"""Multiclass training with one tree structure per round shared by all classes
(`multi_output_tree`, with diagonal or coupled leaf values) against one tree per class and round:
fit and prediction time, peak memory and held-out log-loss. Prints one table.

    PYTHONPATH=build python bench/bench_multi_output.py [--classes 5 20] [--rows 100000]

Every (variant, class count) run is a fresh process, so its peak resident memory is its own.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

# The data, metric and memory probe are the fit benchmark's, so both tables measure alike.
from bench_fit import N_COLS, held_out_metric, make_data, peak_resident_mb

ROUNDS = 100
DEPTH, LEARNING_RATE, L2, MIN_CHILD_HESSIAN, BINS = 6, 0.3, 1.0, 1.0, 256
TEST_SHARE = 0.2
VARIANTS = {
    "per-class": {},
    "vector diagonal": {"multi_output_tree": True},
    "vector coupled": {"multi_output_tree": True, "multiclass_coupled_leaves": True},
}


def run_one(variant, data_path):
    import ornavex
    data = np.load(data_path)
    x_train, y_train, x_test, y_test = data["x_train"], data["y_train"], data["x_test"], data["y_test"]
    data_mb = peak_resident_mb()
    model = ornavex.OrnavexModel(task="multiclass", max_depth=DEPTH, learning_rate=LEARNING_RATE, lambda_reg=L2,
                                 min_child_weight=MIN_CHILD_HESSIAN, num_bins=BINS, **VARIANTS[variant])
    start = time.perf_counter()
    model.fit(x_train, y_train, ROUNDS)
    fit_seconds = time.perf_counter() - start
    start = time.perf_counter()
    prediction = np.asarray(model.predict(x_test))
    predict_seconds = time.perf_counter() - start
    metric, value = held_out_metric("multiclass", y_test, prediction)
    print(json.dumps({"fit": fit_seconds, "predict": predict_seconds, "peak_mb": peak_resident_mb(),
                      "data_mb": data_mb, "metric": metric, "value": value, "trees": model.n_trees()}))


def write_data(folder, n_rows, n_classes):
    n_test = int(n_rows * TEST_SHARE)
    x, targets = make_data(n_rows + n_test, seed=n_rows, n_classes=n_classes)
    y = targets["multiclass"]
    path = os.path.join(folder, f"k{n_classes}.npz")
    np.savez(path, x_train=x[:n_rows], y_train=y[:n_rows], x_test=x[n_rows:], y_test=y[n_rows:])
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--classes", nargs="+", type=int, default=[5, 20])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--variants", nargs="+", default=list(VARIANTS), choices=list(VARIANTS))
    parser.add_argument("--run-one", nargs=2, metavar=("VARIANT", "DATA"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.run_one:
        run_one(*args.run_one)
        return
    print(f"{os.cpu_count()} CPUs; {args.rows} x {N_COLS} rows; {ROUNDS} rounds, depth {DEPTH}, learning rate "
          f"{LEARNING_RATE}, L2 {L2}, min child hessian {MIN_CHILD_HESSIAN}, {BINS} bins")
    header = (f"{'K':>3} {'variant':>16} {'trees':>6} {'fit s':>8} {'predict s':>9} {'peak MB':>8} {'+MB':>6} "
              f"{'held-out':>16} {'fit x':>6} {'mem x':>6}")
    print(header)
    print("-" * len(header))
    with tempfile.TemporaryDirectory() as folder:
        for k in args.classes:
            path = write_data(folder, args.rows, k)
            base = None
            for variant in args.variants:
                out = subprocess.run([sys.executable, __file__, "--run-one", variant, path],
                                     check=True, capture_output=True, text=True).stdout
                r = json.loads(out.strip().splitlines()[-1])
                extra = r["peak_mb"] - r["data_mb"]
                base = base or r
                ratios = f"{r['fit'] / base['fit']:6.2f} {extra / (base['peak_mb'] - base['data_mb']):6.2f}"
                print(f"{k:>3} {variant:>16} {r['trees']:>6} {r['fit']:8.2f} {r['predict']:9.3f} {r['peak_mb']:8.0f} "
                      f"{extra:6.0f} {r['metric'] + ' ' + format(r['value'], '.5f'):>16} {ratios}", flush=True)
    print("+MB: peak resident memory above the loaded data. Ratios: variant / the first variant of its K "
          "(below 1: faster or smaller).")


if __name__ == "__main__":
    main()
