"""Extra cost of the corrective block refit: the time and peak memory of a fit with
`corrective_block_refit` over a plain fit of the same rounds, without and with an audit and
evaluation rows (the refit then also scores every evaluation row with every tree), for squared
error, the Huber loss (Newton steps of the block weights) and "binary". Each variant
runs in its own process so that its peak resident memory is its own. Prints one table; ornavex
only (no peer has this step), all cores.

    PYTHONPATH=build python3 bench/bench_corrective_refit.py [--rows 200000] [--rounds 500]
"""
import argparse
import json
import os
import subprocess
import sys

VARIANTS = {
    "plain": {},
    "corrective_block_refit": {"corrective_block_refit": True},
    "+ audit and eval rows": {"corrective_block_refit": True, "corrective_audit_fraction": 0.2, "eval": True},
}

CHILD = r"""
import json, resource, sys, time
import numpy as np
import ornavex
rows, rounds, task, extra = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], json.loads(sys.argv[4])
with_eval = extra.pop("eval", False)
rng = np.random.default_rng(11)
n = rows + (rows // 10 if with_eval else 0)
x = rng.normal(size=(n, 20))
signal = np.sin(2.0 * x[:, 0]) + x[:, 1] * x[:, 2] + 0.3 * x[:, 3:10].sum(axis=1)
y = signal + rng.normal(size=n)
if task == "binary":
    y = (y > 0.0).astype(np.float64)
loss = dict(task="regression", huber_delta=1.0) if task == "huber" else dict(task=task)
model = ornavex.OrnavexModel(max_depth=6, learning_rate=0.05, seed=1, **loss, **extra)
evals = dict(eval_x=x[rows:], eval_y=y[rows:]) if with_eval else {}
start = time.perf_counter()
model.fit(x[:rows], y[:rows], rounds, **evals)
fit_s = time.perf_counter() - start
peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
weights = model.tree_weights()
print(json.dumps({"fit": fit_s, "peak": peak_mb, "stored": bool(weights) and weights != [1.0] * len(weights)}))
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--rounds", type=int, default=500)
    args = parser.parse_args()
    print(f"{os.cpu_count()} CPUs; {args.rows} rows x 20 numeric, {args.rounds} rounds, depth 6")
    header = f"{'task':>10} {'variant':>24} {'fit s':>8} {'+fit s':>8} {'peak MB':>9} {'+MB':>7} {'stored':>7}"
    print(header)
    print("-" * len(header))
    for task in ("regression", "huber", "binary"):
        base = None
        for name, extra in VARIANTS.items():
            out = subprocess.run([sys.executable, "-c", CHILD, str(args.rows), str(args.rounds), task,
                                  json.dumps(extra)], check=True, capture_output=True, text=True, env=os.environ).stdout
            r = json.loads(out)
            base = base or r
            print(f"{task:>10} {name:>24} {r['fit']:8.2f} {r['fit'] - base['fit']:8.2f} {r['peak']:9.0f} "
                  f"{r['peak'] - base['peak']:7.0f} {str(r['stored']):>7}", flush=True)
    print("+fit s / +MB: above the plain fit; stored: whether the refit kept weights other than 1.")


if __name__ == "__main__":
    main()
