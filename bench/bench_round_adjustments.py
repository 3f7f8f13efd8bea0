"""Round adjustments that move gradients or tree weights: negative correlation between the trees of
a round (`n_trees_per_round=3` with `ncl_lambda`), orthogonalisation (`ortho_alpha`) and DART
(`dart_rate`). For each task and setting: the fit time of the longest fit against a plain fit and the
training loss after 10 / 30 / 100 / 200 rounds (each a fit of its own: DART rescales earlier trees, so
a shorter prefix is not the shorter fit). Rows: four standard normal columns, labels from
x0 + 0.5 x1 (regression with 0.1 x noise, binary sign, Poisson with mean exp(0.5 s), four quantile
classes). With four columns of about equal strength a single-output negative-correlation round
grows one tree, so those rows match the plain fit; the multiclass rounds keep their three trees.
Prints one table.

    python bench/bench_round_adjustments.py [--rows N] [--rounds 10,30,100,200]
"""
import argparse
import time

import numpy as np

import ornavex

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


def make_data(n_rows):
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1000)
    parser.add_argument("--rounds", default="10,30,100,200")
    args = parser.parse_args()
    rounds = [int(r) for r in args.rounds.split(",")]
    x, labels = make_data(args.rows)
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
            print(f"{task:<11} {name:<16} {args.rows:>7} {seconds:>8.3f} {seconds / plain_seconds:>8.2f} "
                  + " ".join(f"{v:>10.4g}" for v in losses), flush=True)


if __name__ == "__main__":
    main()
