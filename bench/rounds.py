"""What the options of a boosting round cost, and what they do to the loss. Three cases:

  adjustments    round adjustments that move gradients or tree weights: negative correlation
                 between the trees of a round (`n_trees_per_round=3` with `ncl_lambda`),
                 orthogonalisation (`ortho_alpha`) and DART (`dart_rate`). For each task and
                 setting: the fit time of the longest fit against a plain fit and the training loss
                 after 10 / 30 / 100 / 200 rounds (each a fit of its own: DART rescales earlier
                 trees, so a shorter prefix is not the shorter fit). Rows: four standard normal
                 columns, labels from x0 + 0.5 x1 (regression with 0.1 x noise, binary sign, Poisson
                 with mean exp(0.5 s), four quantile classes). With four columns of about equal
                 strength a single-output negative-correlation round grows one tree, so those rows
                 match the plain fit; the multiclass rounds keep their three trees.
  dart_goss      round features of the single-output loop at scale: DART's time and peak memory
                 against a plain fit, and GOSS sampling against all rows (time and holdout AUC)
  several_trees  rounds of several trees at scale: time per tree and peak memory of the parallel
                 round build (`n_trees_per_round` 4) against one tree a round, and of cyclic-feature
                 rounds, whose adaptive order scores every feature with one pass over the rows (once
                 a round on the parallel path, before every tree on the sequential path); the thread
                 count is the process's CPU affinity (run under `taskset -c 0-7` for 8 threads)

In dart_goss and several_trees each configuration runs in its own process so that its peak
resident memory is its own. Each case prints one table.

    python bench/rounds.py adjustments [--rows 1000] [--round-counts 10,30,100,200]
    python bench/rounds.py dart_goss [--rows 1000000] [--rounds 300]
    python bench/rounds.py several_trees [--rows 1000000] [--rounds 50]
"""
import argparse
import json
import resource
import subprocess
import sys
import time

import numpy as np

import ornavex
from named_cases import case_parser, given, run_cases

SINGLE_OUTPUT = {
    "plain": {},
    "ncl_lambda=0.5": {"n_trees_per_round": 3, "ncl_lambda": 0.5},
    "ncl_lambda=2": {"n_trees_per_round": 3, "ncl_lambda": 2.0},
    "ortho_alpha=0.5": {"ortho_alpha": 0.5},
    "ortho_alpha=1": {"ortho_alpha": 1.0},
    "ortho_alpha=1.5": {"ortho_alpha": 1.5},
    "ortho_alpha=2": {"ortho_alpha": 2.0},
    "dart_rate=0.1": {"dart_rate": 0.1},
    "dart_rate=0.2": {"dart_rate": 0.2},
    "dart_rate=0.5": {"dart_rate": 0.5},
}
MULTICLASS = {
    "plain": {},
    "trees/round=3": {"n_trees_per_round": 3},
    "ncl_lambda=0.5": {"n_trees_per_round": 3, "ncl_lambda": 0.5},
    "ncl_lambda=2": {"n_trees_per_round": 3, "ncl_lambda": 2.0},
    "vector ncl=0.5": {"n_trees_per_round": 3, "ncl_lambda": 0.5, "multi_output_tree": True},
    "vector ncl=2": {"n_trees_per_round": 3, "ncl_lambda": 2.0, "multi_output_tree": True},
}


def adjustment_data(n_rows):
    rng = np.random.default_rng(0)
    x = rng.standard_normal((n_rows, 4))
    s = x[:, 0] + 0.5 * x[:, 1]
    return x, {
        "regression": s + 0.1 * rng.standard_normal(n_rows),
        "binary": (s > 0.0).astype(np.float64),
        "poisson": rng.poisson(np.exp(0.5 * s)).astype(np.float64),
        "multiclass": np.searchsorted(np.quantile(s, [0.25, 0.5, 0.75]), s).astype(np.float64),
    }


def training_loss(task, y, prediction):
    with np.errstate(all="ignore"):
        if task == "regression":
            return float(np.mean((y - prediction) ** 2))
        if task == "binary":
            p = np.clip(1.0 / (1.0 + np.exp(-prediction)), 1e-15, 1.0 - 1e-15)
            return float(-np.mean(y * np.log(p) + (1.0 - y) * np.log(1.0 - p)))
        if task == "poisson":
            return float(np.mean(prediction - y * np.log(prediction)))
        z = prediction.reshape(len(y), -1)
        z = z - z.max(axis=1, keepdims=True)
        log_p = z - np.log(np.exp(z).sum(axis=1, keepdims=True))
        return float(-np.mean(log_p[np.arange(len(y)), y.astype(int)]))


def adjustments_case(args):
    n_rows = given(args.rows, 1000)
    rounds = [int(r) for r in args.round_counts.split(",")]
    x, labels = adjustment_data(n_rows)
    print(f"{'task':<11} {'setting':<16} {'rows':>7} {'seconds':>8} {'vs plain':>8} "
          + " ".join(f"{'loss@' + str(r):>10}" for r in rounds))
    for task in ("regression", "binary", "poisson", "multiclass"):
        plain_seconds = None
        for name, settings in (MULTICLASS if task == "multiclass" else SINGLE_OUTPUT).items():
            losses = []
            for n_rounds in rounds:
                model = ornavex.OrnavexModel(task=task, seed=1, **settings)
                start = time.perf_counter()
                model.fit(x, labels[task], n_rounds)
                seconds = time.perf_counter() - start
                losses.append(training_loss(task, labels[task], np.asarray(model.predict(x))))
            plain_seconds = plain_seconds or seconds
            print(f"{task:<11} {name:<16} {n_rows:>7} {seconds:>8.3f} {seconds / plain_seconds:>8.2f} "
                  + " ".join(f"{v:>10.4g}" for v in losses), flush=True)


N_COLS = 50

DART_GOSS = {
    "plain": {},
    "dart_rate=0.1": {"dart_rate": 0.1},
    "goss 0.2/0.1": {"goss_top_rate": 0.2, "goss_other_rate": 0.1},
}


def binary_rows(n_rows, seed):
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


def timed_fit(model, x, y, rounds):
    """The fit's seconds and the process's peak resident memory in MB (data included)."""
    start = time.perf_counter()
    model.fit(x, y, rounds)
    seconds = time.perf_counter() - start
    return seconds, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def dart_goss_fit(name, n_rows, rounds):
    x, y = binary_rows(n_rows, 0)
    x_test, y_test = binary_rows(100_000, 1)
    model = ornavex.OrnavexModel(task="binary", seed=1, **DART_GOSS[name])
    seconds, peak_mb = timed_fit(model, x, y, rounds)
    print(json.dumps({"seconds": seconds, "auc": auc(y_test, model.predict(x_test)), "peak_mb": peak_mb}))


def run_in_own_process(case, name, n_rows, rounds):
    """Runs one configuration of `case` in a fresh interpreter and returns the JSON line it prints."""
    command = [sys.executable, __file__, case, "--one", name, "--rows", str(n_rows), "--rounds", str(rounds)]
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def dart_goss_case(args):
    n_rows, rounds = given(args.rows, 1_000_000), given(args.rounds, 300)
    print(f"{'setting':<16} {'rows':>9} {'rounds':>6} {'seconds':>8} {'vs plain':>8} {'peak MB':>8} {'AUC':>7}")
    plain = None
    for name in DART_GOSS:
        r = run_in_own_process("dart_goss", name, n_rows, rounds)
        plain = plain or r["seconds"]
        print(f"{name:<16} {n_rows:>9} {rounds:>6} {r['seconds']:>8.2f} {r['seconds'] / plain:>8.2f} "
              f"{r['peak_mb']:>8.0f} {r['auc']:>7.4f}")


# name: (settings, share of --rounds it runs; cyclic rounds grow one tree per feature)
SEVERAL_TREES = {
    "k=1": ({}, 1.0),
    "k=4 parallel": ({"n_trees_per_round": 4}, 1.0),
    "cyclic": ({"cyclic_features": True}, 0.1),
    "cyclic adaptive": ({"cyclic_features": True, "adaptive_cyclic_order": True}, 0.1),
    "cyclic adaptive seq": ({"cyclic_features": True, "adaptive_cyclic_order": True, "bagging_temperature": 0.5},
                            0.1),
}


def several_trees_fit(name, n_rows, rounds):
    settings, share = SEVERAL_TREES[name]
    rounds = max(1, int(rounds * share))
    x, y = binary_rows(n_rows, 0)
    model = ornavex.OrnavexModel(task="binary", seed=1, **settings)
    seconds, peak_mb = timed_fit(model, x, y, rounds)
    print(json.dumps({"seconds": seconds, "trees": model.n_trees(), "rounds": rounds, "peak_mb": peak_mb}))


def several_trees_case(args):
    n_rows, rounds = given(args.rows, 1_000_000), given(args.rounds, 50)
    print(f"{'setting':<20} {'rows':>9} {'rounds':>6} {'trees':>6} {'seconds':>8} {'ms/tree':>8} {'vs k=1':>7} "
          f"{'peak MB':>8}")
    base = None
    for name in SEVERAL_TREES:
        r = run_in_own_process("several_trees", name, n_rows, rounds)
        per_tree = r["seconds"] / max(r["trees"], 1)
        base = base or per_tree
        print(f"{name:<20} {n_rows:>9} {r['rounds']:>6} {r['trees']:>6} {r['seconds']:>8.2f} "
              f"{per_tree * 1000:>8.1f} {per_tree / base:>7.2f} {r['peak_mb']:>8.0f}")


CASES = {"adjustments": adjustments_case, "dart_goss": dart_goss_case, "several_trees": several_trees_case}
# The fit of one configuration, run in a process of its own.
ONE_FIT = {"dart_goss": dart_goss_fit, "several_trees": several_trees_fit}


def main():
    parser = case_parser(__doc__, CASES)
    parser.add_argument("--rows", type=int, help="rows (adjustments 1000, dart_goss 1000000, several_trees 1000000)")
    parser.add_argument("--rounds", type=int, help="rounds (dart_goss 300, several_trees 50)")
    parser.add_argument("--round-counts", default="10,30,100,200", help="the fits' rounds in adjustments")
    parser.add_argument("--one", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        ONE_FIT[args.cases[0]](args.one, args.rows, args.rounds)
        return
    run_cases(args, CASES)


if __name__ == "__main__":
    main()
