"""Round features of the single-output loop at scale: DART's time and peak memory against a
plain fit, and GOSS sampling against all rows (time and holdout AUC). Each configuration runs
in its own process so that its peak resident memory is its own. Prints one table.

    python bench/bench_round_features.py [--rows N] [--rounds R]
"""
import argparse
import json
import resource
import subprocess
import sys
import time

import numpy as np

import ornavex

N_COLS = 50

CONFIGS = {
    "plain": {},
    "dart_rate=0.1": {"dart_rate": 0.1},
    "goss 0.2/0.1": {"goss_top_rate": 0.2, "goss_other_rate": 0.1},
}


def make_data(n_rows, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, N_COLS))
    signal = np.sin(2.0 * x[:, 0]) + x[:, 1] * x[:, 2] + 0.3 * x[:, 3:10].sum(axis=1)
    y = (signal + rng.logistic(size=n_rows) > 0.0).astype(np.float64)
    return x, y


def auc(y, score):
    order = np.argsort(score, kind="stable")
    ranks = np.empty(len(score))
    ranks[order] = np.arange(1, len(score) + 1)
    pos = y > 0.5
    n_pos, n_neg = pos.sum(), (~pos).sum()
    return (ranks[pos].sum() - n_pos * (n_pos + 1) / 2) / (n_pos * n_neg)


def run_one(name, n_rows, rounds):
    x, y = make_data(n_rows, 0)
    x_test, y_test = make_data(100_000, 1)
    model = ornavex.OrnavexModel(task="binary", seed=1, **CONFIGS[name])
    start = time.perf_counter()
    model.fit(x, y, rounds)
    seconds = time.perf_counter() - start
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps({"seconds": seconds, "auc": auc(y_test, model.predict(x_test)), "peak_mb": peak_mb}))


def run_in_own_process(script, name, n_rows, rounds):
    """Runs `script --one name` in a fresh interpreter and returns the JSON line it prints."""
    out = subprocess.run([sys.executable, script, "--one", name, "--rows", str(n_rows), "--rounds", str(rounds)],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=300)
    parser.add_argument("--one")
    args = parser.parse_args()
    if args.one:
        run_one(args.one, args.rows, args.rounds)
        return
    print(f"{'setting':<16} {'rows':>9} {'rounds':>6} {'seconds':>8} {'vs plain':>8} {'peak MB':>8} {'AUC':>7}")
    plain = None
    for name in CONFIGS:
        r = run_in_own_process(__file__, name, args.rows, args.rounds)
        plain = plain or r["seconds"]
        print(f"{name:<16} {args.rows:>9} {args.rounds:>6} {r['seconds']:>8.2f} {r['seconds'] / plain:>8.2f} "
              f"{r['peak_mb']:>8.0f} {r['auc']:>7.4f}")


if __name__ == "__main__":
    main()
