"""Extra cost of the options that add starting margins or derived columns: the time of a fit with
`vertical_init` and with `auto_interactions` over a plain fit of the same rounds, and `predict`
of a model with interaction columns (whose rows are extended before the trees run) against a
plain model's. Prints one table; ornavex only, all cores.

    PYTHONPATH=build python3 bench/bench_derived.py [--rows 1000000]
"""
import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_fit import BINS, DEPTH, LEARNING_RATE, L2, MIN_CHILD_HESSIAN, N_COLS, ROUNDS, make_data  # noqa: E402

VARIANTS = {"plain": {}, "vertical_init": {"vertical_init": True}, "auto_interactions": {"auto_interactions": True}}


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--tasks", nargs="+", default=["regression", "binary"], choices=["regression", "binary"])
    args = parser.parse_args()
    import ornavex
    x, targets = make_data(args.rows, seed=args.rows)
    print(f"{os.cpu_count()} CPUs; {args.rows} x {N_COLS}, {ROUNDS} rounds, depth {DEPTH}")
    header = f"{'task':>10} {'variant':>18} {'fit s':>8} {'+fit s':>8} {'predict s':>10} {'pred x':>7} {'columns':>8}"
    print(header)
    print("-" * len(header))
    for task in args.tasks:
        base_fit = base_predict = None
        for name, extra in VARIANTS.items():
            model = ornavex.OrnavexModel(task=task, max_depth=DEPTH, learning_rate=LEARNING_RATE, lambda_reg=L2,
                                         min_child_weight=MIN_CHILD_HESSIAN, num_bins=BINS, **extra)
            fit_s, _ = timed(lambda: model.fit(x, targets[task], ROUNDS))
            predict_s, _ = timed(lambda: model.predict(x))
            base_fit = base_fit if base_fit is not None else fit_s
            base_predict = base_predict if base_predict is not None else predict_s
            columns = len(model.feature_split_counts())
            print(f"{task:>10} {name:>18} {fit_s:8.2f} {fit_s - base_fit:8.2f} {predict_s:10.3f} "
                  f"{predict_s / base_predict:7.2f} {columns:>8}", flush=True)
    print("+fit s: above the plain fit; pred x: predict time over the plain model's; columns: the model's "
          "feature count, derived columns included.")


if __name__ == "__main__":
    main()
