"""What the passes that refit a fit's leaves or trees after growing them cost: training time and
peak memory against the same fit without them. Every fit runs in a process of its own so that its
peak resident memory is its own; the fits use the threads the process may run on (taskset -c 0-3
... for four). Three cases, each printing one table:

  refinement   the refit and refinement passes (one leaf-split pass, then two refinement passes;
               one refinement pass, also with leaf linear terms kept within a step limit; the
               periodic refit every 10 rounds; one leaf correction per tree), for the
               single-output loop (regression) and the multiclass loop (4 classes), at 1,000,000
               rows x 50 features and 100 trees
  corrective   the corrective block refit (`corrective_block_refit`) over a plain fit of the same
               rounds, without and with an audit and evaluation rows (the refit then also scores
               every evaluation row with every tree), for squared error, the Huber loss (Newton
               steps of the block weights) and "binary"; ornavex only (no peer has this step), all
               cores
  eval_passes  the after-round passes that score the ensemble on an evaluation set, and expert
               admission: 100-round fits with `soft_leaf_bandwidth` (automatic and given, with an
               evaluation set, also over adaptive leaf experts, whose leaf models the soft refit
               keeps in its scores) and with `expert_leaf_admission`, against a plain fit of the
               same data with the same evaluation set. No peer refits leaves for soft routing, so
               the plain fit is the reference.

    PYTHONPATH=build python bench/refit_passes.py refinement [--rows 1000000]
    PYTHONPATH=build python3 bench/refit_passes.py corrective [--rows 200000] [--rounds 500]
    python bench/refit_passes.py eval_passes [--rows 1000000] [--rounds 100]
"""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

from bench_fit import peak_resident_mb
from named_cases import case_parser, given, run_cases, table_head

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


def refinement_data(n_rows, task):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(n_rows, N_COLS))
    signal = np.sin(2.0 * x[:, 0]) + x[:, 1] * x[:, 2] + 0.3 * x[:, 3:10].sum(axis=1) + rng.normal(size=n_rows)
    if task == "multiclass":
        return x, np.digitize(signal, np.quantile(signal, [0.25, 0.5, 0.75])).astype(np.float64)
    return x, signal


def refinement_fit(task, passes, n_rows):
    import ornavex

    x, y = refinement_data(n_rows, task)
    data_mb = peak_resident_mb()
    rounds = N_TREES // N_CLASSES if task == "multiclass" else N_TREES
    model = ornavex.OrnavexModel(task=task, seed=1, max_depth=6, **PASSES[passes])
    start = time.perf_counter()
    model.fit(x, y, rounds)
    seconds = time.perf_counter() - start
    print(json.dumps({"fit": seconds, "trees": model.n_trees(), "peak_mb": peak_resident_mb(), "data_mb": data_mb}))


def refinement_case(args):
    n_rows = given(args.rows, 1_000_000)
    print(f"{'task':<11} {'passes':<42} {'rows':>9} {'trees':>5} {'fit s':>8} {'vs plain':>8} {'peak MB':>8} "
          f"{'over data':>9}")
    for task in ("regression", "multiclass"):
        plain = None
        for passes in PASSES:
            if task == "multiclass" and passes in SINGLE_OUTPUT_ONLY:
                continue
            out = subprocess.run([sys.executable, __file__, "refinement", "--rows", str(n_rows), "--one", task, passes],
                                 check=True, capture_output=True, text=True).stdout
            r = json.loads(out.splitlines()[-1])
            plain = plain or r["fit"]
            print(f"{task:<11} {passes:<42} {n_rows:>9} {r['trees']:>5} {r['fit']:>8.2f} {r['fit'] / plain:>8.2f} "
                  f"{r['peak_mb']:>8.0f} {r['peak_mb'] - r['data_mb']:>9.0f}", flush=True)


CORRECTIVE_VARIANTS = {
    "plain": {},
    "corrective_block_refit": {"corrective_block_refit": True},
    "+ audit and eval rows": {"corrective_block_refit": True, "corrective_audit_fraction": 0.2, "eval": True},
}

CORRECTIVE_CHILD = r"""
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


def corrective_case(args):
    n_rows, rounds = given(args.rows, 200_000), given(args.rounds, 500)
    print(f"{os.cpu_count()} CPUs; {n_rows} rows x 20 numeric, {rounds} rounds, depth 6")
    header = f"{'task':>10} {'variant':>24} {'fit s':>8} {'+fit s':>8} {'peak MB':>9} {'+MB':>7} {'stored':>7}"
    table_head(header)
    for task in ("regression", "huber", "binary"):
        base = None
        for name, extra in CORRECTIVE_VARIANTS.items():
            out = subprocess.run([sys.executable, "-c", CORRECTIVE_CHILD, str(n_rows), str(rounds), task,
                                  json.dumps(extra)], check=True, capture_output=True, text=True, env=os.environ).stdout
            r = json.loads(out)
            base = base or r
            print(f"{task:>10} {name:>24} {r['fit']:8.2f} {r['fit'] - base['fit']:8.2f} {r['peak']:9.0f} "
                  f"{r['peak'] - base['peak']:7.0f} {str(r['stored']):>7}", flush=True)
    print("+fit s / +MB: above the plain fit; stored: whether the refit kept weights other than 1.")


EVAL_ROWS = 100_000

EVAL_CONFIGS = {
    "plain": {},
    "soft_leaf_bandwidth=-1": {"soft_leaf_bandwidth": -1.0},
    "soft_leaf_bandwidth=0.5": {"soft_leaf_bandwidth": 0.5},
    "expert_leaf_admission": {"expert_leaf_admission": True},
    "adaptive_leaf_experts": {"adaptive_leaf_experts": True},
    "experts, soft 0.5": {"adaptive_leaf_experts": True, "soft_leaf_bandwidth": 0.5},
}


def eval_data(n_rows, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, N_COLS))
    signal = np.sin(2.0 * x[:, 0]) + x[:, 1] * x[:, 2] + 0.3 * x[:, 3:10].sum(axis=1)
    return x, signal + rng.normal(size=n_rows)


def eval_passes_fit(name, n_rows, rounds):
    import ornavex

    x, y = eval_data(n_rows, 0)
    ex, ey = eval_data(EVAL_ROWS, 1)
    model = ornavex.OrnavexModel(seed=1, **EVAL_CONFIGS[name])
    start = time.perf_counter()
    model.fit(x, y, rounds, eval_x=ex, eval_y=ey)
    seconds = time.perf_counter() - start
    rmse = float(np.sqrt(np.mean((np.asarray(model.predict(ex)) - ey) ** 2)))
    print(json.dumps({"seconds": seconds, "peak_mb": peak_resident_mb(), "rmse": rmse}))


def eval_passes_case(args):
    n_rows, rounds = given(args.rows, 1_000_000), given(args.rounds, 100)
    print(f"{'setting':<24} {'rows':>9} {'rounds':>6} {'seconds':>8} {'vs plain':>8} {'peak MB':>8} {'RMSE':>7}")
    plain = None
    for name in EVAL_CONFIGS:
        out = subprocess.run([sys.executable, __file__, "eval_passes", "--one", name, "--rows", str(n_rows), "--rounds",
                              str(rounds)], check=True, capture_output=True, text=True).stdout
        r = json.loads(out)
        plain = plain or r["seconds"]
        print(f"{name:<24} {n_rows:>9} {rounds:>6} {r['seconds']:>8.2f} {r['seconds'] / plain:>8.2f} "
              f"{r['peak_mb']:>8.0f} {r['rmse']:>7.4f}")


CASES = {"refinement": refinement_case, "corrective": corrective_case, "eval_passes": eval_passes_case}


def main():
    parser = case_parser(__doc__, CASES)
    parser.add_argument("--rows", type=int, help="rows (refinement 1000000, corrective 200000, eval_passes 1000000)")
    parser.add_argument("--rounds", type=int, help="rounds (corrective 500, eval_passes 100; refinement: 100 trees)")
    parser.add_argument("--one", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one and args.cases[0] == "refinement":
        refinement_fit(args.one[0], args.one[1], args.rows)
    elif args.one:
        eval_passes_fit(args.one[0], args.rows, args.rounds)
    else:
        run_cases(args, CASES)


if __name__ == "__main__":
    main()
