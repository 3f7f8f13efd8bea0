"""Extra cost of categorical fold evidence: the time and peak memory of a fit with
`cat_fold_evidence` (with and without demoting the raw columns) over a plain fit of the same
rounds on rows with 10 categorical columns of 10 to 10,000 levels, and `predict` of the fitted
model (whose rows get the evidence columns before the trees run). Each variant runs in its own
process so that its peak resident memory is its own. Prints one table; ornavex only, all cores.

    PYTHONPATH=build python3 bench/bench_fold_evidence.py [--rows 1000000] [--rounds 100]
"""
import argparse
import json
import os
import subprocess
import sys

VARIANTS = {
    "plain": {},
    "cat_fold_evidence": {"cat_fold_evidence": True, "cfe_demote_raw": False},
    "+ cfe_demote_raw": {"cat_fold_evidence": True},
}

CHILD = r"""
import json, resource, sys, time
import numpy as np
import ornavex
rows, rounds, extra = int(sys.argv[1]), int(sys.argv[2]), json.loads(sys.argv[3])
rng = np.random.default_rng(7)
levels = np.round(np.geomspace(10, 10000, 10)).astype(int)
cats = np.column_stack([rng.integers(0, k, rows) for k in levels]).astype(np.float64)
num = rng.normal(size=(rows, 2))
x = np.column_stack([cats, num])
effect = sum(np.sin(cats[:, c] * (c + 1.3)) for c in range(10))
y = ((effect + num[:, 0] + 0.5 * rng.normal(size=rows)) > 0).astype(np.float64)
model = ornavex.OrnavexModel(task="binary", max_depth=6, learning_rate=0.1, num_bins=255,
                             cat_features=[True] * 10 + [False] * 2, **extra)
start = time.perf_counter()
model.fit(x, y, rounds)
fit_s = time.perf_counter() - start
start = time.perf_counter()
model.predict(x)
predict_s = time.perf_counter() - start
peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
print(json.dumps({"fit": fit_s, "predict": predict_s, "peak": peak_mb, "columns": len(model.feature_split_counts())}))
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=100)
    args = parser.parse_args()
    print(f"{os.cpu_count()} CPUs; {args.rows} rows x (10 categorical + 2 numeric), {args.rounds} rounds, binary")
    header = f"{'variant':>18} {'fit s':>8} {'+fit s':>8} {'predict s':>10} {'peak MB':>9} {'+MB':>7} {'columns':>8}"
    print(header)
    print("-" * len(header))
    base = None
    for name, extra in VARIANTS.items():
        out = subprocess.run([sys.executable, "-c", CHILD, str(args.rows), str(args.rounds), json.dumps(extra)],
                             check=True, capture_output=True, text=True, env=os.environ).stdout
        r = json.loads(out)
        base = base or r
        print(f"{name:>18} {r['fit']:8.2f} {r['fit'] - base['fit']:8.2f} {r['predict']:10.3f} {r['peak']:9.0f} "
              f"{r['peak'] - base['peak']:7.0f} {r['columns']:>8}", flush=True)
    print("+fit s / +MB: above the plain fit; columns: the model's feature count, derived columns included.")


if __name__ == "__main__":
    main()
