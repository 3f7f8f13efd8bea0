"""Cost of keeping the served margins beside the loop's leave-one-out margins in multiclass fits
(one more softmax and gradient pass per round, one more leaf fit per class tree): training time of
the default per-class, vector-leaf and pair-sequence fits, against the same fits of another build
when one is given. Prints one table.

    PYTHONPATH=build python bench/bench_served_margins_multiclass.py [--baseline-python /path/to/other/python]

The other interpreter imports its own `ornavex` (for instance a build of an earlier commit); each
fit runs in a fresh process, the two builds interleaved, and the table keeps the faster of
`--repeats` runs of each.
"""
import argparse
import json
import subprocess
import sys
import time

import numpy as np

N_ROWS, N_COLS, ROUNDS = 100_000, 20, 50
VARIANTS = {"per-class": {}, "vector": {"multi_output_tree": True},
            "pair seq": {"multiclass_pair_sequence": True}}


def make_data(n_rows, n_classes, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, N_COLS))
    weights = np.random.default_rng(seed + 1).normal(size=(N_COLS, n_classes))
    scores = x @ weights + np.sin(2.0 * x[:, :n_classes]) + rng.normal(size=(n_rows, n_classes))
    return x, np.argmax(scores, axis=1).astype(np.float64)


def run_one(variant, n_classes):
    import ornavex
    x, y = make_data(N_ROWS, n_classes, n_classes)
    model = ornavex.OrnavexModel(task="multiclass", seed=0, **VARIANTS[variant])
    start = time.perf_counter()
    model.fit(x, y, ROUNDS)
    print(json.dumps({"fit": time.perf_counter() - start}))


def timed(python, variant, n_classes):
    out = subprocess.run([python, __file__, "--run-one", variant, str(n_classes)], check=True, capture_output=True,
                         text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])["fit"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--classes", nargs="+", type=int, default=[3, 10])
    parser.add_argument("--baseline-python")
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--run-one", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.run_one:
        run_one(args.run_one[0], int(args.run_one[1]))
        return
    print(f"{N_ROWS} x {N_COLS} rows, {ROUNDS} rounds, defaults")
    print(f"{'K':>3} {'variant':>10} {'fit s':>8} {'baseline s':>10} {'ratio':>6}")
    for k in args.classes:
        for variant in VARIANTS:
            this, base = [], []
            for _ in range(args.repeats):
                this.append(timed(sys.executable, variant, k))
                if args.baseline_python:
                    base.append(timed(args.baseline_python, variant, k))
            line = f"{k:>3} {variant:>10} {min(this):>8.2f}"
            if base:
                line += f" {min(base):>10.2f} {min(this) / min(base):>6.2f}"
            print(line)


if __name__ == "__main__":
    main()
