"""Ordered training schemes against the plain fit over many rounds: fold-ordered tracks
(`fold_ordered` 2, 4, 8), ordered vector-leaf rounds (`multi_output_tree` with `ordered_boost`,
with and without `n_trees_per_round=2`), single-output `ordered_boost` (its blend needs
`subsample_rate` < 1) and DART with ordered boosting, each beside the same fit without ordering. Prints one table: held-out loss at a few rounds, the largest held-out loss over all
rounds against 1.5x the plain fit's largest, the final loss against 1.2x the plain fit's final,
and the fit time with and without the scheme.

    python bench/bench_ordered_tracks.py [--rounds 300] [--lr 0.3 0.1] [--sets iris ...] [--cost-rounds 50]

A second table gives the fit time with and without the schemes on 100,000 synthetic rows.

Needs scikit-learn for its data sets (diabetes, breast cancer, digits, iris).
"""
import argparse
import time

import numpy as np

import ornavex

DEPTH = 4
TEST_SHARE = 0.3
SHOWN_ROUNDS = (10, 50, 100, 150, 200)
COST_ROWS = 100_000


def load_sets():
    from sklearn import datasets
    return {
        "diabetes": ("regression", datasets.load_diabetes(return_X_y=True)),
        "breast cancer": ("binary", datasets.load_breast_cancer(return_X_y=True)),
        "digits": ("multiclass", datasets.load_digits(return_X_y=True)),
        "iris": ("multiclass", datasets.load_iris(return_X_y=True)),
    }


def split(x, y, seed=0):
    order = np.random.default_rng(seed).permutation(len(y))
    n_test = int(len(y) * TEST_SHARE)
    test, train = order[:n_test], order[n_test:]
    return (np.ascontiguousarray(x[train], dtype=np.float64), np.asarray(y[train], dtype=np.float64),
            np.ascontiguousarray(x[test], dtype=np.float64), np.asarray(y[test], dtype=np.float64))


def variants(task):
    rows = [("plain", {})]
    rows += [(f"fold_ordered={k}", {"fold_ordered": k}) for k in (2, 4, 8)]
    if task == "multiclass":
        rows += [("vector ordered", {"multi_output_tree": True, "ordered_boost": True}),
                 ("vector ordered, 2 per round",
                  {"multi_output_tree": True, "ordered_boost": True, "n_trees_per_round": 2})]
    else:
        # Ordered boosting blends the margins only under row subsampling; the sampled and DART
        # fits without it show what the ordering itself changes.
        rows += [("subsample 0.8", {"subsample_rate": 0.8}),
                 ("ordered_boost, subsample 0.8", {"ordered_boost": True, "subsample_rate": 0.8}),
                 ("dart 0.1, subsample 0.8", {"dart_rate": 0.1, "subsample_rate": 0.8}),
                 ("ordered_boost + dart 0.1, subsample 0.8",
                  {"ordered_boost": True, "dart_rate": 0.1, "subsample_rate": 0.8})]
    return rows


def held_out_losses(task, settings, lr, rounds, data):
    x_train, y_train, x_test, y_test = data
    model = ornavex.OrnavexModel(task=task, max_depth=DEPTH, learning_rate=lr, seed=1, **settings)
    start = time.perf_counter()
    model.fit(x_train, y_train, rounds, eval_x=x_test, eval_y=y_test)
    seconds = time.perf_counter() - start
    return np.asarray(model.val_loss_history(), dtype=np.float64), seconds


def cost_rows(rounds):
    """Fit time on a larger synthetic set: what the tracks' per-tree gradients and sums cost."""
    rng = np.random.default_rng(7)
    x = rng.normal(size=(COST_ROWS, 10))
    signal = x[:, 0] + 0.5 * x[:, 1] * x[:, 2] + 0.3 * np.sin(3 * x[:, 3])
    y = signal + 0.5 * rng.normal(size=COST_ROWS)
    classes = np.searchsorted(np.quantile(y, [0.25, 0.5, 0.75]), y).astype(np.float64)
    print(f"fit time, {COST_ROWS} rows x 10 columns, {rounds} rounds, depth {DEPTH}")
    print("task | setting | fit s | plain fit s")
    for task, labels, settings in [("regression", y, {"fold_ordered": 2}), ("regression", y, {"fold_ordered": 8}),
                                   ("multiclass", classes, {"fold_ordered": 4}),
                                   ("multiclass", classes, {"multi_output_tree": True, "ordered_boost": True})]:
        times = []
        for s in ({}, settings):
            model = ornavex.OrnavexModel(task=task, max_depth=DEPTH, learning_rate=0.1, seed=1, **s)
            start = time.perf_counter()
            model.fit(x, labels, rounds)
            times.append(time.perf_counter() - start)
        print(f"{task} | {settings} | {times[1]:.3f} | {times[0]:.3f}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=300)
    parser.add_argument("--lr", type=float, nargs="+", default=[0.3, 0.1])
    parser.add_argument("--sets", nargs="+", default=None)
    parser.add_argument("--cost-rounds", type=int, default=50)
    args = parser.parse_args()
    sets = load_sets()
    shown = [r for r in SHOWN_ROUNDS if r <= args.rounds] + [args.rounds]
    header = ["data", "lr", "setting"] + [f"r{r}" for r in shown] + ["max", "max/plain max", "final/plain final",
                                                                      "ok", "fit s", "plain fit s"]
    print(" | ".join(header))
    failures = 0
    for name, (task, (x, y)) in sets.items():
        if args.sets and name not in args.sets:
            continue
        data = split(x, y)
        for lr in args.lr:
            plain, plain_seconds = held_out_losses(task, {}, lr, args.rounds, data)
            for label, settings in variants(task):
                losses, seconds = (plain, plain_seconds) if not settings else held_out_losses(
                    task, settings, lr, args.rounds, data)
                worst = float(np.max(losses))
                max_ratio = worst / float(np.max(plain))
                final_ratio = float(losses[-1]) / float(plain[-1])
                ok = bool(np.all(np.isfinite(losses))) and max_ratio <= 1.5 and final_ratio <= 1.2
                failures += not ok
                cells = [name, f"{lr:g}", label] + [f"{losses[r - 1]:.4g}" for r in shown]
                cells += [f"{worst:.4g}", f"{max_ratio:.3g}", f"{final_ratio:.3g}", "yes" if ok else "NO",
                          f"{seconds:.3f}", f"{plain_seconds:.3f}"]
                print(" | ".join(cells), flush=True)
    print(f"{failures} rows outside the bounds")
    cost_rows(args.cost_rounds)


if __name__ == "__main__":
    main()
