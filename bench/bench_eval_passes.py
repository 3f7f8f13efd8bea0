"""The after-round passes that score the ensemble on an evaluation set, and expert admission:
time and peak memory of 100-round fits with `soft_leaf_bandwidth` (automatic and given, with
an evaluation set, also over adaptive leaf experts, whose leaf models the soft refit keeps in
its scores) and with `expert_leaf_admission`, against a plain fit of the same data with
the same evaluation set. No peer refits leaves for soft routing, so the plain fit is the
reference. Each configuration runs in its own process so that its peak memory is its own.
Prints one table.

    python bench/bench_eval_passes.py [--rows N] [--rounds R]
"""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_fit import peak_resident_mb  # noqa: E402

import ornavex  # noqa: E402

N_COLS = 50
EVAL_ROWS = 100_000

CONFIGS = {
    "plain": {},
    "soft_leaf_bandwidth=-1": {"soft_leaf_bandwidth": -1.0},
    "soft_leaf_bandwidth=0.5": {"soft_leaf_bandwidth": 0.5},
    "expert_leaf_admission": {"expert_leaf_admission": True},
    "adaptive_leaf_experts": {"adaptive_leaf_experts": True},
    "experts, soft 0.5": {"adaptive_leaf_experts": True, "soft_leaf_bandwidth": 0.5},
}


def make_data(n_rows, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, N_COLS))
    signal = np.sin(2.0 * x[:, 0]) + x[:, 1] * x[:, 2] + 0.3 * x[:, 3:10].sum(axis=1)
    return x, signal + rng.normal(size=n_rows)


def run_one(name, n_rows, rounds):
    x, y = make_data(n_rows, 0)
    ex, ey = make_data(EVAL_ROWS, 1)
    model = ornavex.OrnavexModel(seed=1, **CONFIGS[name])
    start = time.perf_counter()
    model.fit(x, y, rounds, eval_x=ex, eval_y=ey)
    seconds = time.perf_counter() - start
    rmse = float(np.sqrt(np.mean((np.asarray(model.predict(ex)) - ey) ** 2)))
    print(json.dumps({"seconds": seconds, "peak_mb": peak_resident_mb(), "rmse": rmse}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument("--one")
    args = parser.parse_args()
    if args.one:
        run_one(args.one, args.rows, args.rounds)
        return
    print(f"{'setting':<24} {'rows':>9} {'rounds':>6} {'seconds':>8} {'vs plain':>8} {'peak MB':>8} {'RMSE':>7}")
    plain = None
    for name in CONFIGS:
        out = subprocess.run([sys.executable, __file__, "--one", name, "--rows", str(args.rows), "--rounds",
                              str(args.rounds)], check=True, capture_output=True, text=True).stdout
        r = json.loads(out)
        plain = plain or r["seconds"]
        print(f"{name:<24} {args.rows:>9} {args.rounds:>6} {r['seconds']:>8.2f} {r['seconds'] / plain:>8.2f} "
              f"{r['peak_mb']:>8.0f} {r['rmse']:>7.4f}")


if __name__ == "__main__":
    main()
