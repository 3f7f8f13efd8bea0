"""Cost of the "poisson" rise bound where it does not bind: training time of "poisson" fits
(100k x 20, 100 rounds) under this build and, with --before, under another build's interpreter
(one without the bound, say), runs interleaved and repeated, with the least time of each, the
ratio and whether the two builds predict the same bits. Each fit runs on one core (taskset) and
is timed in process CPU seconds, which a busy machine disturbs far less than wall time; the
least of several runs is the one it disturbed least. Prints one table.

    python bench/bench_poisson_rise.py --before /path/to/other/.venv/bin/python [--repeats 5]
"""
import argparse
import hashlib
import json
import subprocess
import sys
import time

N_ROWS, N_COLS, ROUNDS = 100_000, 20, 100

# Plain leaves, fold tracks, lookup leaves on deep trees, and row sampling (which adds the set of
# every training row to the bound).
CASES = [
    ("plain", {}),
    ("fold_ordered=3", {"fold_ordered": 3}),
    ("lookups depth 8", {"cat_lookup_smooth": 1.0, "max_depth": 8}),
    ("subsample 0.5", {"subsample_rate": 0.5}),
    ("goss", {"goss_top_rate": 0.2, "goss_other_rate": 0.1}),
]


def run_case(index):
    import numpy as np

    import ornavex

    rng = np.random.default_rng(5)
    x = np.column_stack([rng.integers(0, 50, N_ROWS), rng.normal(size=(N_ROWS, N_COLS - 1))])
    level = rng.normal(scale=0.3, size=50)[x[:, 0].astype(int)]
    y = rng.poisson(np.exp(level + 0.5 * np.sin(x[:, 1]) + 0.4 * x[:, 2])).astype(np.float64)
    name, settings = CASES[index]
    cats = [True] + [False] * (N_COLS - 1)
    model = ornavex.OrnavexModel(task="poisson", seed=3, cat_features=cats, **settings)
    start = time.process_time()
    model.fit(x, y, ROUNDS)
    seconds = time.process_time() - start
    digest = hashlib.sha256(np.asarray(model.predict(x)).tobytes()).hexdigest()[:16]
    print(json.dumps({"seconds": seconds, "hash": digest}))


def timed(python, index):
    command = ["taskset", "-c", "0", python, __file__, "--case", str(index)]
    out = subprocess.run(command, check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--before", help="interpreter of the build to compare with")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--case", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.case is not None:
        run_case(args.case)
        return
    builds = [("after", sys.executable)] + ([("before", args.before)] if args.before else [])
    print(f"{'case':<18} {'after s':>8} {'before s':>9} {'ratio':>6}  same bits")
    for index, (name, _) in enumerate(CASES):
        times = {b: [] for b, _ in builds}
        hashes = {}
        for _ in range(args.repeats):
            for build, python in builds:
                result = timed(python, index)
                times[build].append(result["seconds"])
                hashes[build] = result["hash"]
        after = min(times["after"])
        if args.before:
            before = min(times["before"])
            same = "yes" if hashes["after"] == hashes["before"] else "no"
            print(f"{name:<18} {after:>8.2f} {before:>9.2f} {after / before:>6.3f}  {same}")
        else:
            print(f"{name:<18} {after:>8.2f}")


if __name__ == "__main__":
    main()
