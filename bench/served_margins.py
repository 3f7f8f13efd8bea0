"""The model `predict` serves: whether its training loss keeps from climbing over many rounds,
and what keeping its margins beside the loop's leave-one-out margins costs. Four cases:

  curve             fits small 2-D and 7-column "binary" sets for 500 rounds at the defaults (and
                    the settings that share the binary loop) and prints the training loss of the
                    served model at a few tree counts, its ratio at 500 trees to the lowest earlier
                    one (at most 1.05 expected), and the held-out loss; with `--peer`, a peer
                    library's held-out loss at the same learning rate, depth, L2, minimum child
                    hessian and bins beside it. The peer is a baseline only, installed in a
                    throwaway environment (for instance `pip install xgboost` there); it is
                    skipped when not importable.
  multiclass_curve  whether "multiclass" fits keep the single-output promise that the served
                    training loss does not climb, over the product of the class paths (per-class
                    trees, vector leaves, coupled vector leaves, pair sequences), row samplings
                    (none, subsample, bootstrap, fold copies, ordered boosting), growth policies,
                    leaf kinds (plain, lookups, lookups with experts) and sample weights (none or
                    integers 1 to 4), at learning rate 1.0 on 300 rows of 3 classes. A fit is
                    flagged when the weighted training loss of what predict serves at 500 rounds
                    is more than 5 % above its lowest at 50, 150 and 500 rounds. Prints the count
                    and every flagged fit with its three losses.
  cost              times "binary" fits, whose trees grow on a leave-one-out track while the stored
                    values are re-estimated at the served margins (one more gradient pass per
                    round, one leaf refit and one more margin update per tree), and "rank" fits,
                    whose every tree is judged by the pair loss at the served margins (one pass per
                    tree bounding the pair loss's change, a loss pass only where the bounds cannot
                    tell its sign), against "regression" fits of the same rows and trees, which
                    keep one set of margins and judge nothing; run it with two builds to see the
                    cost of a change.
  multiclass_cost   the cost of the served margins in multiclass fits (one more softmax and
                    gradient pass per round, one more leaf fit per class tree): training time of
                    the default per-class, vector-leaf and pair-sequence fits, against the same
                    fits of another build when one is given. The other interpreter imports its own
                    `ornavex` (for instance a build of an earlier commit); each fit runs in a fresh
                    process, the two builds interleaved, and the table keeps the faster of
                    `--repeats` runs of each.

    python bench/served_margins.py curve [--rounds 500] [--peer]
    python bench/served_margins.py multiclass_curve
    python bench/served_margins.py cost [--cost-rows 200000] [--cost-rounds 50]
    PYTHONPATH=build python bench/served_margins.py multiclass_cost [--classes 3 10] [--repeats 2]
                                                    [--baseline-python /path/to/other/python]
"""
import argparse
import itertools
import json
import subprocess
import sys
import time
import warnings

import numpy as np

import ornavex
from named_cases import case_parser, run_cases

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
CURVE_SETS = [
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


def curve_case(args):
    rounds, peer = args.rounds, args.peer
    print(f"served training loss, 1,000 rows, {rounds} rounds, learning rate {LEARNING_RATE}")
    print("data | " + " | ".join(str(t) for t in CHECKPOINTS) + f" | {rounds} | ratio | held-out"
          + (" | peer held-out" if peer else ""))
    for name, make, settings in CURVE_SETS:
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


def cost_case(args):
    n_rows, rounds = args.cost_rows, args.cost_rounds
    rng = np.random.default_rng(7)
    x = rng.normal(size=(n_rows, 10))
    s = x[:, 0] + 0.5 * x[:, 1] * x[:, 2] + 0.3 * np.sin(3.0 * x[:, 3])
    y = (s + 0.5 * rng.normal(size=n_rows) > 0.0).astype(np.float64)
    print(f"fit time, {n_rows} rows x 10 columns, {rounds} rounds, depth {DEPTH}, best of 3")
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


CLASS_PATHS = {"per-class": {}, "vector": {"multi_output_tree": True},
               "pair sequence": {"multiclass_pair_sequence": True},
               "vector coupled": {"multi_output_tree": True, "multiclass_coupled_leaves": True}}
CLIMB_SAMPLINGS = {"none": {}, "subsample": {"subsample_rate": 0.6}, "bootstrap": {"use_bootstrap": True},
                   "fold copies": {"fold_ordered": 3}, "ordered": {"ordered_boost": True}}
CLIMB_POLICIES = ["depthwise", "leafwise", "oblivious"]
CLIMB_LEAF_KINDS = {"plain": {}, "lookups": {"cat_lookup_smooth": 5.0},
                    "experts": {"cat_lookup_smooth": 5.0, "adaptive_leaf_experts": True}}
CLIMB_CHECKPOINTS = [50, 150, 500]


def climb_data():
    rng = np.random.default_rng(0)
    n = 300
    x = rng.normal(size=(n, 5))
    x[:, 4] = rng.integers(0, 8, n)
    s = x[:, 0] + np.sin(2 * x[:, 1]) + 0.5 * x[:, 2] + 0.4 * (x[:, 4] % 3)
    y = np.digitize(s + 0.6 * rng.normal(size=n), [-0.5, 0.5]).astype(np.float64)
    return x, y, rng.integers(1, 5, n).astype(np.float64)


def weighted_loss(margins, y, w):
    z = np.asarray(margins).reshape(len(y), -1)
    top = z.max(axis=1, keepdims=True)
    per_row = np.log(np.exp(z - top).sum(axis=1)) + top[:, 0] - z[np.arange(len(y)), y.astype(int)]
    return float(np.average(per_row, weights=w))


def multiclass_curve_case(args):
    x, y, integer_weights = climb_data()
    fits, flagged = 0, []
    product = itertools.product(CLASS_PATHS, CLIMB_SAMPLINGS, CLIMB_POLICIES, CLIMB_LEAF_KINDS, (False, True))
    for path, sampling, policy, kind, weighted in product:
        w = integer_weights if weighted else None
        model = ornavex.OrnavexModel(task="multiclass", learning_rate=1.0, max_depth=3, grow_policy=policy, seed=1,
                                     cat_features=[False] * 4 + [True], **CLASS_PATHS[path],
                                     **CLIMB_SAMPLINGS[sampling], **CLIMB_LEAF_KINDS[kind])
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            model.fit(x, y, CLIMB_CHECKPOINTS[-1], sample_weight=w)
        per_round = model.n_trees() // CLIMB_CHECKPOINTS[-1]
        losses = [weighted_loss(model.predict_truncated(x, per_round * r), y, w) for r in CLIMB_CHECKPOINTS]
        fits += 1
        if losses[-1] > 1.05 * min(losses) + 1e-12:
            flagged.append((path, sampling, policy, kind, weighted, losses))
    print(f"{fits} fits, {len(flagged)} whose served training loss climbs")
    for path, sampling, policy, kind, weighted, losses in flagged:
        print(f"{path}, {sampling}, {policy}, {kind}, weights={weighted}: "
              + ", ".join(f"{r}: {v:.4g}" for r, v in zip(CLIMB_CHECKPOINTS, losses)))


CLASS_ROWS, CLASS_COLS, CLASS_ROUNDS = 100_000, 20, 50
CLASS_VARIANTS = {"per-class": {}, "vector": {"multi_output_tree": True},
                  "pair seq": {"multiclass_pair_sequence": True}}


def class_data(n_rows, n_classes, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, CLASS_COLS))
    weights = np.random.default_rng(seed + 1).normal(size=(CLASS_COLS, n_classes))
    scores = x @ weights + np.sin(2.0 * x[:, :n_classes]) + rng.normal(size=(n_rows, n_classes))
    return x, np.argmax(scores, axis=1).astype(np.float64)


def run_one(variant, n_classes):
    x, y = class_data(CLASS_ROWS, n_classes, n_classes)
    model = ornavex.OrnavexModel(task="multiclass", seed=0, **CLASS_VARIANTS[variant])
    start = time.perf_counter()
    model.fit(x, y, CLASS_ROUNDS)
    print(json.dumps({"fit": time.perf_counter() - start}))


def timed(python, variant, n_classes):
    out = subprocess.run([python, __file__, "multiclass_cost", "--run-one", variant, str(n_classes)], check=True,
                         capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])["fit"]


def multiclass_cost_case(args):
    print(f"{CLASS_ROWS} x {CLASS_COLS} rows, {CLASS_ROUNDS} rounds, defaults")
    print(f"{'K':>3} {'variant':>10} {'fit s':>8} {'baseline s':>10} {'ratio':>6}")
    for k in args.classes:
        for variant in CLASS_VARIANTS:
            this, base = [], []
            for _ in range(args.repeats):
                this.append(timed(sys.executable, variant, k))
                if args.baseline_python:
                    base.append(timed(args.baseline_python, variant, k))
            line = f"{k:>3} {variant:>10} {min(this):>8.2f}"
            if base:
                line += f" {min(base):>10.2f} {min(this) / min(base):>6.2f}"
            print(line)


CASES = {"curve": curve_case, "multiclass_curve": multiclass_curve_case, "cost": cost_case,
         "multiclass_cost": multiclass_cost_case}


def main():
    parser = case_parser(__doc__, CASES)
    parser.add_argument("--rounds", type=int, default=500, help="rounds of curve")
    parser.add_argument("--peer", action="store_true", help="curve: a peer's held-out loss beside")
    parser.add_argument("--cost-rows", type=int, default=200_000, help="rows of cost")
    parser.add_argument("--cost-rounds", type=int, default=50, help="rounds of cost")
    parser.add_argument("--classes", nargs="+", type=int, default=[3, 10], help="class counts of multiclass_cost")
    parser.add_argument("--baseline-python", help="multiclass_cost: the interpreter of the build to compare with")
    parser.add_argument("--repeats", type=int, default=2, help="runs of each multiclass_cost fit")
    parser.add_argument("--run-one", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.run_one:
        run_one(args.run_one[0], int(args.run_one[1]))
        return
    run_cases(args, CASES)


if __name__ == "__main__":
    main()
