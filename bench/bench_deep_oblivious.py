"""Time and peak memory of deep oblivious trees on small data, through every path that grows
them: the "oblivious" policy, the oblivious tree kind of `hetero_trees` (with and without
`cyclic_features`), a deep entry of `phase_schedule` and the vector-leaf oblivious grower.
The cost of an oblivious level follows the rows it holds, so a depth far beyond what the rows
can fill costs about as much as the depth they fill.

    python bench/bench_deep_oblivious.py [--depths 16,64] [--rounds 1] [--limit-mb 4000]

Every (path, depth) run is a fresh process with an address-space limit (`--limit-mb`) and a
time limit (`--timeout`); a run past either prints its failure instead of a figure.
"""
import argparse
import json
import resource
import subprocess
import sys
import time

import numpy as np

PATHS = {
    "oblivious": dict(grow_policy="oblivious"),
    "hetero_trees": dict(hetero_trees=True, n_trees_per_round=3),
    "hetero_trees cyclic": dict(hetero_trees=True, n_trees_per_round=3, cyclic_features=True),
    "phase_schedule": dict(grow_policy="oblivious", phase_schedule="1.0:{depth}", depth_is_phase=True),
    "vector oblivious": dict(grow_policy="oblivious", multi_output_tree=True, task="multiclass"),
}


def data(n_rows, n_cols, task):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(n_rows, n_cols))
    y = x[:, 0] + np.sin(2.0 * x[:, 1]) + rng.normal(size=n_rows)
    if task == "multiclass":
        y = np.searchsorted(np.quantile(y, [1 / 3, 2 / 3]), y).astype(np.float64)
    return x, y


def run_one(path, depth, rounds):
    import ornavex
    kw = dict(PATHS[path])
    task = kw.pop("task", "regression")
    if kw.pop("depth_is_phase", False):
        kw["phase_schedule"] = kw["phase_schedule"].format(depth=depth)
        depth = 6
    x, y = data(1000, 3, task)
    model = ornavex.OrnavexModel(task=task, max_depth=depth, seed=1, **kw)
    start = time.perf_counter()
    model.fit(x, y, rounds)
    seconds = time.perf_counter() - start
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps({"seconds": seconds, "peak_mb": peak_mb}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--depths", default="12,16,64")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--limit-mb", type=int, default=4000)
    parser.add_argument("--timeout", type=float, default=60.0)
    parser.add_argument("--one", nargs=2)
    args = parser.parse_args()
    if args.one:
        return run_one(args.one[0], int(args.one[1]), args.rounds)
    limit = args.limit_mb * 1024 * 1024

    def cap():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    print(f"{'path':22s} {'depth':>5s} {'seconds':>9s} {'peak MB':>9s}")
    for path in PATHS:
        for depth in (int(d) for d in args.depths.split(",")):
            cmd = [sys.executable, __file__, "--one", path, str(depth), "--rounds", str(args.rounds)]
            try:
                done = subprocess.run(cmd, capture_output=True, text=True, timeout=args.timeout, preexec_fn=cap)
            except subprocess.TimeoutExpired:
                print(f"{path:22s} {depth:5d} {'> ' + str(int(args.timeout)) + ' s':>9s}")
                continue
            if done.returncode != 0:
                last = (done.stderr.strip().splitlines() or ["failed"])[-1]
                print(f"{path:22s} {depth:5d} {last}")
                continue
            r = json.loads(done.stdout.strip().splitlines()[-1])
            print(f"{path:22s} {depth:5d} {r['seconds']:9.3f} {r['peak_mb']:9.1f}")


if __name__ == "__main__":
    main()
