"""The served model of a "binary" fit over many rounds, and what its leave-one-out track costs.

The first table fits small 2-D and 7-column sets for 500 rounds at the defaults (and the
settings that share the binary loop) and prints the training loss of the model `predict` serves
at a few tree counts, its ratio at 500 trees to the lowest earlier one (at most 1.05 expected),
and the held-out loss; with `--peer`, a peer library's held-out loss at the same learning rate,
depth, L2, minimum child hessian and bins beside it.

The second table times "binary" fits, whose trees grow on a leave-one-out track while the
stored values are re-estimated at the served margins (one more gradient pass per round, one
leaf refit and one more margin update per tree), and "rank" fits, whose every tree is judged
by the pair loss at the served margins (one pass per tree bounding the pair loss's change, a
loss pass only where the bounds cannot tell its sign), against "regression" fits of the same
rows and trees, which keep one set of margins and judge nothing; run it with two builds to see
the cost of a change.

    python bench/bench_served_margins.py [--rounds 500] [--cost-rows 200000] [--peer]

The peer is a baseline only, installed in a throwaway environment (for instance
`pip install xgboost` there); it is skipped when not importable.
"""
import argparse
import time

import numpy as np

import ornavex

CHECKPOINTS = (50, 100, 150, 200, 300)
DEPTH, LEARNING_RATE, L2, MIN_CHILD_HESSIAN, BINS = 6, 0.3, 1.0, 1.0, 256


def log_loss(y, margins):
    margins = np.asarray(margins)
    return float(np.mean(np.where(y > 0.5, np.logaddexp(0.0, -margins), np.logaddexp(0.0, margins))))


def linear_2d(rs, n):
    x = rs.randn(n, 2)
    return x, (x[:, 0] + 0.5 * x[:, 1] + 0.3 * rs.randn(n) > 0.0).astype(np.float64)


def moons(rs, n):
    t = rs.uniform(0.0, np.pi, n)
    upper = np.arange(n) % 2 == 0
    x = np.where(upper[:, None], np.c_[np.cos(t), np.sin(t)], np.c_[1.0 - np.cos(t), 0.5 - np.sin(t)])
    return x + 0.3 * rs.randn(n, 2), (~upper).astype(np.float64)


def circles(rs, n):
    t = rs.uniform(0.0, 2.0 * np.pi, n)
    outer = np.arange(n) % 2 == 0
    radius = np.where(outer, 1.0, 0.5)
    x = np.c_[radius * np.cos(t), radius * np.sin(t)]
    return x + 0.2 * rs.randn(n, 2), (~outer).astype(np.float64)


def seven_columns(rs, n):
    x = rs.randn(n, 7)
    x[:, 5] = rs.randint(0, 6, n)
    x[:, 6] = rs.randint(0, 40, n)
    s = x[:, 0] + x[:, 1] * x[:, 2] + 0.7 * np.sin(2.0 * x[:, 3]) + 0.5 * (x[:, 5] == 2) + 0.4 * (x[:, 6] % 4 == 1)
    return x, (s + 0.3 * rs.randn(n) > 0.2).astype(np.float64)


CATEGORICAL = [False] * 5 + [True, True]
CASES = [
    ("2-D linear", linear_2d, {}),
    ("moons", moons, {}),
    ("circles", circles, {}),
    ("2-D linear, sign", linear_2d, {"split_criterion": "sign"}),
    ("moons, auc", moons, {"split_criterion": "auc"}),
    ("2-D linear, expert leaves", linear_2d, {"adaptive_leaf_experts": True}),
    ("moons, cyclic", moons, {"cyclic_features": True}),
    ("7 columns, colsample 0.1", seven_columns, {"colsample_bytree": 0.1, "cat_features": CATEGORICAL}),
    ("7 columns, 2 bins", seven_columns, {"num_bins": 2, "cat_features": CATEGORICAL}),
]


def peer_held_out(x, y, x_test, y_test, rounds):
    try:
        import xgboost
    except ImportError:
        return None
    params = {"objective": "binary:logistic", "eta": LEARNING_RATE, "max_depth": DEPTH, "lambda": L2,
              "min_child_weight": MIN_CHILD_HESSIAN, "max_bin": BINS, "tree_method": "hist", "nthread": 1}
    booster = xgboost.train(params, xgboost.DMatrix(x, y), rounds)
    margins = booster.predict(xgboost.DMatrix(x_test), output_margin=True).astype(np.float64)
    return log_loss(y_test, margins)


def curve_table(rounds, peer):
    print(f"served training loss, 1,000 rows, {rounds} rounds, learning rate {LEARNING_RATE}")
    print("data | " + " | ".join(str(t) for t in CHECKPOINTS) + f" | {rounds} | ratio | held-out"
          + (" | peer held-out" if peer else ""))
    for name, make, settings in CASES:
        rs = np.random.RandomState(0)
        x, y = make(rs, 2000)
        x_train, y_train, x_test, y_test = x[:1000], y[:1000], x[1000:], y[1000:]
        model = ornavex.OrnavexModel(task="binary", seed=0, **settings)
        model.fit(x_train, y_train, rounds)
        losses = [log_loss(y_train, model.predict_truncated(x_train, t)) for t in CHECKPOINTS]
        final = log_loss(y_train, model.predict(x_train))
        row = [name] + [f"{v:.4f}" for v in losses] + [f"{final:.4f}", f"{final / min(losses):.2f}",
                                                      f"{log_loss(y_test, model.predict(x_test)):.4f}"]
        if peer:
            loss = None if settings else peer_held_out(x_train, y_train, x_test, y_test, rounds)
            row.append("" if loss is None else f"{loss:.4f}")
        print(" | ".join(row))


def cost_table(n_rows, rounds):
    rng = np.random.default_rng(7)
    x = rng.normal(size=(n_rows, 10))
    s = x[:, 0] + 0.5 * x[:, 1] * x[:, 2] + 0.3 * np.sin(3.0 * x[:, 3])
    y = (s + 0.5 * rng.normal(size=n_rows) > 0.0).astype(np.float64)
    print(f"\nfit time, {n_rows} rows x 10 columns, {rounds} rounds, depth {DEPTH}, best of 3")
    print("setting | binary s | rank s | regression s | binary ratio | rank ratio")
    for name, settings in [("defaults", {}), ("subsample 0.7", {"subsample_rate": 0.7}),
                           ("2 trees per round", {"n_trees_per_round": 2})]:
        times = {}
        for task in ("binary", "rank", "regression"):
            best = float("inf")
            for _ in range(3):
                model = ornavex.OrnavexModel(task=task, seed=1, **settings)
                start = time.perf_counter()
                model.fit(x, y, rounds)
                best = min(best, time.perf_counter() - start)
            times[task] = best
        print(f"{name} | {times['binary']:.3f} | {times['rank']:.3f} | {times['regression']:.3f} | "
              f"{times['binary'] / times['regression']:.2f} | {times['rank'] / times['regression']:.2f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=500)
    parser.add_argument("--cost-rows", type=int, default=200_000)
    parser.add_argument("--cost-rounds", type=int, default=50)
    parser.add_argument("--peer", action="store_true")
    args = parser.parse_args()
    curve_table(args.rounds, args.peer)
    cost_table(args.cost_rows, args.cost_rounds)


if __name__ == "__main__":
    main()
