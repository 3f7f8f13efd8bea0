"""Training time and peak memory of the refit and refinement passes (one leaf-split pass, then
two refinement passes; one refinement pass, also with leaf linear terms kept within a step
limit; the periodic refit every 10 rounds; one leaf correction per tree) against the same fit without them, for the single-output loop (regression)
and the multiclass loop (4 classes), at 1,000,000 rows x 50 features and 100 trees. Every fit runs
in a process of its own so that its peak resident memory is its own. Prints one table.

    PYTHONPATH=build python bench/bench_refinement.py [--rows N]

The fits use the threads the process may run on (taskset -c 0-3 ... for four).
"""
import argparse
import json
import subprocess
import sys
import time

import numpy as np

from bench_fit import peak_resident_mb

N_COLS, N_TREES, N_CLASSES = 50, 100, 4
PASSES = {
    "plain": {},
    "n_leaf_splits 1, n_refine 2": {"n_leaf_splits": 1, "n_refine": 2},
    "n_refine 1": {"n_refine": 1},
    "refine_every 10": {"refine_every": 10},
    "leaf_correction 1": {"leaf_correction": 1},
    "n_refine 1, leaf_linear, max_delta_step 1": {"n_refine": 1, "leaf_linear": True, "max_delta_step": 1.0},
}
SINGLE_OUTPUT_ONLY = {"leaf_correction 1"}


def make_data(n_rows, task):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(n_rows, N_COLS))
    signal = np.sin(2.0 * x[:, 0]) + x[:, 1] * x[:, 2] + 0.3 * x[:, 3:10].sum(axis=1) + rng.normal(size=n_rows)
    if task == "multiclass":
        return x, np.digitize(signal, np.quantile(signal, [0.25, 0.5, 0.75])).astype(np.float64)
    return x, signal


def run_one(task, passes, n_rows):
    import ornavex

    x, y = make_data(n_rows, task)
    data_mb = peak_resident_mb()
    rounds = N_TREES // N_CLASSES if task == "multiclass" else N_TREES
    model = ornavex.OrnavexModel(task=task, seed=1, max_depth=6, **PASSES[passes])
    start = time.perf_counter()
    model.fit(x, y, rounds)
    seconds = time.perf_counter() - start
    print(json.dumps({"fit": seconds, "trees": model.n_trees(), "peak_mb": peak_resident_mb(), "data_mb": data_mb}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--one", nargs=2)
    args = parser.parse_args()
    if args.one:
        run_one(args.one[0], args.one[1], args.rows)
        return
    print(f"{'task':<11} {'passes':<42} {'rows':>9} {'trees':>5} {'fit s':>8} {'vs plain':>8} {'peak MB':>8} "
          f"{'over data':>9}")
    for task in ("regression", "multiclass"):
        plain = None
        for passes in PASSES:
            if task == "multiclass" and passes in SINGLE_OUTPUT_ONLY:
                continue
            out = subprocess.run([sys.executable, __file__, "--rows", str(args.rows),
                                  "--one", task, passes], check=True, capture_output=True, text=True).stdout
            r = json.loads(out.splitlines()[-1])
            plain = plain or r["fit"]
            print(f"{task:<11} {passes:<42} {args.rows:>9} {r['trees']:>5} {r['fit']:>8.2f} {r['fit'] / plain:>8.2f} "
                  f"{r['peak_mb']:>8.0f} {r['peak_mb'] - r['data_mb']:>9.0f}", flush=True)


if __name__ == "__main__":
    main()
