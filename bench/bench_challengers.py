"""Cost of the split challengers and leaf models: a 100-round depth-6 regression fit on 1,000,000 x 50 rows
with 10 categorical columns, once plain and once with each setting switched on, printed as
its training time, the ratio of that time to the plain fit's and the process's peak memory.
Each fit runs in a process of its own, so the peak is that fit's (data included).

    PYTHONPATH=build .venv/bin/python bench/bench_challengers.py [--rows 1000000] [--rounds 100] [--only NAME]
"""
import argparse
import json
import resource
import subprocess
import sys
import time

import numpy as np

DEPTH, N_COLS, N_CATEGORICAL = 6, 50, 10
CHALLENGERS = {
    "plain": dict(),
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


def fit_once(name, rows, rounds):
    import ornavex
    x, y = make_data(rows)
    model = ornavex.OrnavexModel(max_depth=DEPTH, seed=1, cat_features=[True] * N_CATEGORICAL
                                 + [False] * (N_COLS - N_CATEGORICAL), **CHALLENGERS[name])
    start = time.perf_counter()
    model.fit(x, y, rounds)
    seconds = time.perf_counter() - start
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps({"seconds": seconds, "peak_mb": peak_mb}))


def measure(name, rows, rounds):
    out = subprocess.run([sys.executable, __file__, "--rows", str(rows), "--rounds", str(rounds), "--child", name],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument("--only", action="append", choices=list(CHALLENGERS), help="settings to run besides plain")
    parser.add_argument("--child", choices=list(CHALLENGERS), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        return fit_once(args.child, args.rows, args.rounds)
    names = ["plain"] + [n for n in CHALLENGERS if n != "plain" and (not args.only or n in args.only)]
    plain = None
    print(f"{'setting':<24} {'seconds':>9} {'ratio':>7} {'peak MB':>9}")
    for name in names:
        r = measure(name, args.rows, args.rounds)
        plain = plain or r["seconds"]
        print(f"{name:<24} {r['seconds']:9.2f} {r['seconds'] / plain:7.2f} {r['peak_mb']:9.0f}", flush=True)


if __name__ == "__main__":
    main()
