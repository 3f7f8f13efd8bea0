"""Rounds of several trees at scale: time per tree and peak memory of the parallel round build
(`n_trees_per_round` 4) against one tree a round, and of cyclic-feature rounds, whose adaptive
order scores every feature with one pass over the rows (once a round on the parallel path,
before every tree on the sequential path). Each configuration runs in its own process so that
its peak resident memory is its own; the thread count is the process's CPU affinity (run under
`taskset -c 0-7` for 8 threads). Prints one table.

    python bench/bench_round_build.py [--rows N] [--rounds R]
"""
import argparse
import json
import resource
import time

import ornavex
from bench_round_features import make_data, run_in_own_process

# name: (settings, share of --rounds it runs; cyclic rounds grow one tree per feature)
CONFIGS = {
    "k=1": ({}, 1.0),
    "k=4 parallel": ({"n_trees_per_round": 4}, 1.0),
    "cyclic": ({"cyclic_features": True}, 0.1),
    "cyclic adaptive": ({"cyclic_features": True, "adaptive_cyclic_order": True}, 0.1),
    "cyclic adaptive seq": ({"cyclic_features": True, "adaptive_cyclic_order": True, "bagging_temperature": 0.5},
                            0.1),
}


def run_one(name, n_rows, rounds):
    settings, share = CONFIGS[name]
    rounds = max(1, int(rounds * share))
    x, y = make_data(n_rows, 0)
    model = ornavex.OrnavexModel(task="binary", seed=1, **settings)
    start = time.perf_counter()
    model.fit(x, y, rounds)
    seconds = time.perf_counter() - start
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps({"seconds": seconds, "trees": model.n_trees(), "rounds": rounds, "peak_mb": peak_mb}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=50)
    parser.add_argument("--one")
    args = parser.parse_args()
    if args.one:
        run_one(args.one, args.rows, args.rounds)
        return
    print(f"{'setting':<20} {'rows':>9} {'rounds':>6} {'trees':>6} {'seconds':>8} {'ms/tree':>8} {'vs k=1':>7} "
          f"{'peak MB':>8}")
    base = None
    for name in CONFIGS:
        r = run_in_own_process(__file__, name, args.rows, args.rounds)
        per_tree = r["seconds"] / max(r["trees"], 1)
        base = base or per_tree
        print(f"{name:<20} {args.rows:>9} {r['rounds']:>6} {r['trees']:>6} {r['seconds']:>8.2f} "
              f"{per_tree * 1000:>8.1f} {per_tree / base:>7.2f} {r['peak_mb']:>8.0f}")


if __name__ == "__main__":
    main()
