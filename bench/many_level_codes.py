"""Where a column of many levels and few rows a level is better left out of cat_features: held-out
loss of the same fit with the identifier read as categorical (the default reading once it is
flagged), as categorical with lookup leaves (cat_lookup_smooth), as a number (its codes' order,
which carries nothing here) and left out, against a constant model, at the default settings
otherwise (learning rate 0.3, depth 6, 100 rounds: no early stopping).

Data: an identifier of L levels drawn uniformly, about R rows a level (L x R training rows), each
level with an effect N(0, 0.5), and four numeric columns (a sine, a product and a slope); labels
for "regression" (RMSE), "binary" (log loss) and "multiclass" (3 classes, log loss; the second
class has its own level effects). With --skew s the levels are drawn with shares proportional
to 1 / rank^s (ranks shuffled over the codes), as customer or store ids are: a few levels hold
most rows and most levels a handful; the rows a level then count the mean. Held-out rows:
10,000 more from the same generator. Every fit runs in a worker process pinned to one core (at
most --jobs at once); each cell is the mean over the seeds.

    python bench/many_level_codes.py [--levels 50 300 1000 5000] [--per-level 5 20 80] \\
        [--tasks regression binary multiclass] [--policies depthwise leafwise] [--seeds 2] \\
        [--rounds 100] [--max-rows 100000] [--skew 0] [--jobs 4]
"""
import argparse
import json
import os
import subprocess
import sys
import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np

READINGS = {
    "categorical": {"categorical": True},
    "lookups 10": {"categorical": True, "cat_lookup_smooth": 10.0},
    "number": {"categorical": False},
    "left out": {"categorical": None},
}
HELD_OUT_ROWS = 10_000


def draw(seed, task, levels, n, skew=0.0):
    """n rows of the generator fixed by (seed, levels, skew); the rows themselves by the caller's seed."""
    truth = np.random.default_rng([seed, levels])
    effect, second = truth.normal(0.0, 0.5, levels), truth.normal(0.0, 0.5, levels)
    share = truth.permutation(1.0 / np.arange(1, levels + 1) ** skew)
    share /= share.sum()

    def rows(rng):
        x = rng.normal(size=(n, 5))
        x[:, 0] = rng.integers(0, levels, n) if skew == 0 else rng.choice(levels, n, p=share)
        ids = x[:, 0].astype(int)
        f = effect[ids] + np.sin(2 * x[:, 1]) + 0.5 * x[:, 2] * x[:, 3] + 0.3 * x[:, 4]
        if task == "regression":
            return x, f + rng.normal(size=n)
        if task == "binary":
            return x, (rng.random(n) < 1.0 / (1.0 + np.exp(-f))).astype(np.float64)
        logits = np.stack([f, second[ids] + np.cos(2 * x[:, 1]), np.zeros(n)], axis=1)
        p = np.exp(logits - logits.max(axis=1, keepdims=True))
        p /= p.sum(axis=1, keepdims=True)
        return x, (rng.random(n)[:, None] > np.cumsum(p, axis=1)).sum(axis=1).astype(np.float64)

    return rows


def held_out_loss(task, y, served):
    if task == "regression":
        return float(np.sqrt(np.mean((y - served) ** 2)))
    if task == "multiclass":
        z = np.asarray(served).reshape(len(y), -1)
        z = z - z.max(axis=1, keepdims=True)
        return float(np.mean(np.log(np.exp(z).sum(axis=1)) - z[np.arange(len(y)), y.astype(int)]))
    p = np.clip(1.0 / (1.0 + np.exp(-served)), 1e-15, 1 - 1e-15)
    return float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))


def constant_loss(task, y, yt):
    """The held-out loss of the best constant fitted to the training labels."""
    if task == "regression":
        return held_out_loss(task, yt, np.full(len(yt), y.mean()))
    if task == "binary":
        p = min(max(y.mean(), 1e-15), 1 - 1e-15)
        return held_out_loss(task, yt, np.full(len(yt), np.log(p / (1 - p))))
    share = np.bincount(y.astype(int), minlength=3) / len(y)
    return held_out_loss(task, yt, np.tile(np.log(np.maximum(share, 1e-15)), len(yt)))


def run_cell(cell):
    """One fit in this process: its held-out loss, and the constant's."""
    import ornavex
    task, levels, n, seed = cell["task"], cell["levels"], cell["rows"], cell["seed"]
    skew = cell.get("skew", 0.0)
    x, y = draw(seed, task, levels, n, skew)(np.random.default_rng([seed, levels, n, 1]))
    xt, yt = draw(seed, task, levels, HELD_OUT_ROWS, skew)(np.random.default_rng([seed, levels, n, 2]))
    reading = dict(READINGS[cell["reading"]])
    categorical = reading.pop("categorical")
    if categorical is None:  # the fit without the identifier: what the other columns give
        x, xt = x[:, 1:], xt[:, 1:]
    cats = ([] if categorical is None else [categorical]) + [False] * 4
    model = ornavex.OrnavexModel(task=task, grow_policy=cell["policy"], seed=seed, cat_features=cats, **reading)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model.fit(x, y, cell["rounds"])
    return {"loss": held_out_loss(task, yt, np.asarray(model.predict(xt))), "constant": constant_loss(task, y, yt)}


def cells(args):
    for task in args.tasks:
        for policy in args.policies:
            for levels in args.levels:
                for per_level in args.per_level:
                    if levels * per_level > args.max_rows:
                        continue
                    for reading in READINGS:
                        for seed in range(args.seeds):
                            yield {"task": task, "policy": policy, "levels": levels, "per_level": per_level,
                                   "rows": levels * per_level, "reading": reading, "seed": seed,
                                   "rounds": args.rounds, "skew": args.skew}


def run_in_worker(cell, core):
    command = ["taskset", "-c", str(core), sys.executable, os.path.abspath(__file__), "--worker", json.dumps(cell)]
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def run_all(todo, jobs):
    cores = list(os.sched_getaffinity(0))[:jobs]
    free = list(cores)

    def one(cell):
        core = free.pop()
        try:
            return run_in_worker(cell, core)
        finally:
            free.append(core)

    with ThreadPoolExecutor(len(cores)) as pool:
        return list(pool.map(one, todo))


def print_table(todo, results):
    groups = {}
    for cell, result in zip(todo, results):
        key = (cell["task"], cell["policy"], cell["levels"], cell["per_level"])
        groups.setdefault(key, {}).setdefault(cell["reading"], []).append(result["loss"])
        groups[key].setdefault("constant", []).append(result["constant"])
    names = list(READINGS)
    print("| task | policy | levels | rows a level | constant | " + " | ".join(names) + " | best |")
    print("|---" * (6 + len(names)) + "|")
    for (task, policy, levels, per_level), losses in groups.items():
        means = {name: float(np.mean(losses[name])) for name in names}
        best = min(means, key=means.get)
        print(f"| {task} | {policy} | {levels} | {per_level} | {np.mean(losses['constant']):.4f} | "
              + " | ".join(f"{means[name]:.4f}" for name in names) + f" | {best} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--worker")
    parser.add_argument("--levels", type=int, nargs="+", default=[50, 300, 1000, 5000])
    parser.add_argument("--per-level", type=int, nargs="+", default=[5, 20, 80])
    parser.add_argument("--tasks", nargs="+", default=["regression", "binary", "multiclass"])
    parser.add_argument("--policies", nargs="+", default=["depthwise", "leafwise"])
    parser.add_argument("--seeds", type=int, default=2)
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument("--max-rows", type=int, default=100_000)
    parser.add_argument("--skew", type=float, default=0.0)
    parser.add_argument("--jobs", type=int, default=4)
    args = parser.parse_args()
    if args.worker:
        print(json.dumps(run_cell(json.loads(args.worker))))
        return
    todo = list(cells(args))
    print_table(todo, run_all(todo, args.jobs))


if __name__ == "__main__":
    main()
