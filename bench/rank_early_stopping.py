"""Early stopping of "rank" fits by the loss their validation history holds: held-out AUC and the
trees kept under eval_metric "auto" and "auc", for this build and, with --before, another build's
interpreter, on three kinds of binary relevance (rare relevant rows, noisy balanced labels, a
spherical boundary), several seeds each. Prints one table: the mean test AUC with its spread
(standard deviation over the seeds), and the range of trees kept.

    python bench/rank_early_stopping.py [--before /path/to/other/.venv/bin/python] [--seeds 8]
"""
import argparse
import json
import pathlib
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests/python"))
from support import roc_auc  # noqa: E402

N_TRAIN, N_EVAL, N_TEST = 12_000, 4_000, 4_000
SETTINGS = dict(task="rank", learning_rate=0.1, max_depth=6, early_stopping_rounds=30)
ROUNDS = 1000
KINDS = ["rare relevant", "noisy balanced", "spherical"]
METRICS = ["auto", "auc"]


def relevance(kind, seed):
    import numpy as np

    rng = np.random.default_rng(seed)
    n = N_TRAIN + N_EVAL + N_TEST
    if kind == "spherical":
        x = rng.normal(size=(n, 10))
        return x, (np.sum(x**2, axis=1) > 9.34).astype(np.float64)
    x = rng.normal(size=(n, 20))
    signal = x[:, :6] @ np.array([1.0, -0.8, 0.6, 0.5, -0.4, 0.3]) + np.sin(2.0 * x[:, 6]) + x[:, 7] * x[:, 8]
    if kind == "rare relevant":
        # About one row in ten relevant, a few labels flipped.
        y = signal + 0.5 * rng.normal(size=n) > 2.3
        flip = rng.random(n) < 0.02
        return x, np.where(flip, ~y, y).astype(np.float64)
    return x, (signal + 1.5 * rng.normal(size=n) > 0.0).astype(np.float64)


def worker(seeds):
    import numpy as np

    import ornavex

    out = []
    for kind in KINDS:
        for seed in range(seeds):
            x, y = relevance(kind, seed)
            fit, held, test = slice(0, N_TRAIN), slice(N_TRAIN, N_TRAIN + N_EVAL), slice(N_TRAIN + N_EVAL, None)
            for metric in METRICS:
                model = ornavex.OrnavexModel(seed=seed, eval_metric=metric, **SETTINGS)
                model.fit(x[fit], y[fit], ROUNDS, eval_x=x[held], eval_y=y[held])
                out.append({"kind": kind, "seed": seed, "metric": metric, "trees": model.n_trees(),
                            "auc": float(roc_auc(y[test], np.asarray(model.predict(x[test]))))})
    print(json.dumps(out))


def results(python, seeds):
    command = [python, __file__, "--worker", "--seeds", str(seeds)]
    return json.loads(subprocess.run(command, check=True, capture_output=True, text=True).stdout)


def summary(rows, kind, metric):
    import numpy as np

    chosen = [r for r in rows if r["kind"] == kind and r["metric"] == metric]
    aucs = np.array([r["auc"] for r in chosen])
    trees = [r["trees"] for r in chosen]
    return f"{aucs.mean():.4f} ± {aucs.std():.4f}", f"{min(trees)}-{max(trees)}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--before", help="interpreter of the build to compare with")
    parser.add_argument("--seeds", type=int, default=8)
    parser.add_argument("--worker", action="store_true")
    args = parser.parse_args()
    if args.worker:
        worker(args.seeds)
        return
    builds = [("this build", sys.executable)] + ([("before", args.before)] if args.before else [])
    table = {name: results(python, args.seeds) for name, python in builds}
    print(f"rank, lr {SETTINGS['learning_rate']}, depth {SETTINGS['max_depth']}, early_stopping_rounds "
          f"{SETTINGS['early_stopping_rounds']}, {N_TRAIN} / {N_EVAL} / {N_TEST} rows, {args.seeds} seeds")
    print("| data | build | eval_metric | test AUC (mean ± sd) | trees kept |")
    print("|---|---|---|---|---|")
    for kind in KINDS:
        for name, _ in builds:
            for metric in METRICS:
                mean, trees = summary(table[name], kind, metric)
                print(f"| {kind} | {name} | {metric} | {mean} | {trees} |")


if __name__ == "__main__":
    main()
