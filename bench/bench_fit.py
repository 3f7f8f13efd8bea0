"""Training and prediction speed, peak memory and held-out accuracy of ornavex against other
gradient-boosting libraries, all with the same tree settings and all cores. Prints one table.

Peer libraries are baselines only, installed into a throwaway environment, for instance:

    python3 -m venv /tmp/ornavex-bench-venv
    /tmp/ornavex-bench-venv/bin/pip install numpy lightgbm xgboost catboost
    PYTHONPATH=build /tmp/ornavex-bench-venv/bin/python bench/bench_fit.py [--policy leafwise]

`--policy` compares a growth policy with the peers' same mode at equal settings: "depthwise"
(level-wise trees of depth 6), "leafwise" and "trunk1_balanced" (best-first trees of 64 leaves up
to depth 16; peers in their leaf-wise modes) and "oblivious" (symmetric trees of depth 6; only a
peer with symmetric trees takes part).

A peer that is not installed is skipped. Every (library, data, task) run is a fresh process, so
its peak resident memory is its own.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

ROUNDS = 100
DEPTH, LEARNING_RATE, L2, MIN_CHILD_HESSIAN, BINS = 6, 0.3, 1.0, 1.0, 256
LEAVES, LEAF_DEPTH = 64, 16
POLICIES = ["depthwise", "leafwise", "trunk1_balanced", "oblivious"]
SIZES = {"1M": 1_000_000, "100k": 100_000}
CLASSES = {"1M": 5, "100k": 10}  # the class count of the "multiclass" rows of each size
N_COLS = 50
TEST_SHARE = 0.2


def make_data(n_rows, seed, n_classes):
    """Deterministic rows: Gaussian columns, 5% NaN in every fifth column, a non-linear signal;
    "multiclass" labels are the noisy signal cut into `n_classes` equally full bands."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, N_COLS))
    for c in range(0, N_COLS, 5):
        x[rng.random(n_rows) < 0.05, c] = np.nan
    z = np.nan_to_num(x)
    signal = (np.sin(2.0 * z[:, 0]) + z[:, 1] * z[:, 2] + np.abs(z[:, 3]) + 0.5 * z[:, 4] ** 2
              + 0.3 * z[:, 5:15].sum(axis=1) + (z[:, 15] > 0.5) * z[:, 16])
    regression = signal + rng.normal(size=n_rows)
    binary = (rng.random(n_rows) < 1.0 / (1.0 + np.exp(-(signal - signal.mean())))).astype(np.float64)
    cuts = np.quantile(regression, np.linspace(0.0, 1.0, n_classes + 1)[1:-1])
    multiclass = np.searchsorted(cuts, regression).astype(np.float64)
    return x, {"regression": regression, "binary": binary, "multiclass": multiclass}


def roc_auc(y, score):
    order = np.argsort(score, kind="stable")
    s = score[order]
    ranks = np.empty(len(s))
    starts = np.r_[0, np.flatnonzero(s[1:] != s[:-1]) + 1]
    ends = np.r_[starts[1:], len(s)]
    ranks[order] = np.repeat((starts + ends + 1) / 2.0, ends - starts)
    positive = y > 0.5
    n_pos = positive.sum()
    return (ranks[positive].sum() - n_pos * (n_pos + 1) / 2.0) / (n_pos * (len(y) - n_pos))


def held_out_metric(task, y, prediction):
    if task == "multiclass":
        z = prediction.reshape(len(y), -1)
        z = z - z.max(axis=1, keepdims=True)
        log_p = z - np.log(np.exp(z).sum(axis=1, keepdims=True))
        return "logloss", float(-np.mean(log_p[np.arange(len(y)), y.astype(int)]))
    if task == "regression":
        return "RMSE", float(np.sqrt(np.mean((y - prediction) ** 2)))
    return "AUC", float(roc_auc(y, prediction))


# ---- one run, in its own process ------------------------------------------------------------

def class_count(y):
    return int(y.max()) + 1


def train_ornavex(task, x, y, policy):
    import ornavex
    shape = {"depthwise": dict(max_depth=DEPTH), "oblivious": dict(max_depth=DEPTH),
             "leafwise": dict(max_depth=LEAF_DEPTH, max_leaves=LEAVES),
             "trunk1_balanced": dict(max_depth=LEAF_DEPTH, max_leaves=LEAVES)}[policy]
    model = ornavex.OrnavexModel(task=task, grow_policy=policy, learning_rate=LEARNING_RATE, lambda_reg=L2,
                                 min_child_weight=MIN_CHILD_HESSIAN, num_bins=BINS, **shape)
    model.fit(x, y, ROUNDS)
    return model.predict


def train_lightgbm(task, x, y, policy):
    import lightgbm
    shape = ({"max_depth": DEPTH, "num_leaves": 2 ** DEPTH} if policy == "depthwise"
             else {"max_depth": LEAF_DEPTH, "num_leaves": LEAVES})
    objective = {"regression": "regression", "binary": "binary", "multiclass": "multiclass"}[task]
    params = {"objective": objective, **shape,
              "learning_rate": LEARNING_RATE, "lambda_l2": L2,
              "min_sum_hessian_in_leaf": MIN_CHILD_HESSIAN, "min_data_in_leaf": 1, "max_bin": BINS - 1,
              "num_threads": os.cpu_count(), "verbosity": -1, "seed": 0}
    if task == "multiclass":
        params["num_class"] = class_count(y)
    booster = lightgbm.train(params, lightgbm.Dataset(x, y, params={"max_bin": BINS - 1}), ROUNDS)
    return lambda rows: booster.predict(rows, raw_score=True)


def train_xgboost(task, x, y, policy):
    import xgboost
    shape = ({"max_depth": DEPTH} if policy == "depthwise"
             else {"grow_policy": "lossguide", "max_depth": LEAF_DEPTH, "max_leaves": LEAVES})
    objective = {"regression": "reg:squarederror", "binary": "binary:logistic",
                 "multiclass": "multi:softprob"}[task]
    params = {"objective": objective,
              "tree_method": "hist", **shape, "eta": LEARNING_RATE, "lambda": L2,
              "min_child_weight": MIN_CHILD_HESSIAN, "max_bin": BINS, "nthread": os.cpu_count(), "seed": 0}
    if task == "multiclass":
        params["num_class"] = class_count(y)
    booster = xgboost.train(params, xgboost.DMatrix(x, y, nthread=os.cpu_count()), ROUNDS)
    return lambda rows: booster.inplace_predict(rows, predict_type="margin")


def train_catboost(task, x, y, policy):
    import catboost
    shape = {"depthwise": {"grow_policy": "Depthwise", "depth": DEPTH},
             "oblivious": {"grow_policy": "SymmetricTree", "depth": DEPTH}}.get(
                 policy, {"grow_policy": "Lossguide", "depth": LEAF_DEPTH, "max_leaves": LEAVES})
    loss = {"regression": "RMSE", "binary": "Logloss", "multiclass": "MultiClass"}[task]
    model = catboost.CatBoost({"loss_function": loss, **shape,
                               "iterations": ROUNDS, "learning_rate": LEARNING_RATE, "l2_leaf_reg": L2,
                               "min_data_in_leaf": 1, "border_count": BINS - 1, "thread_count": os.cpu_count(),
                               "random_strength": 0, "bootstrap_type": "No", "verbose": False, "random_seed": 0,
                               "allow_writing_files": False})
    model.fit(x, y)
    return lambda rows: model.predict(rows, prediction_type="RawFormulaVal")


TRAINERS = {"ornavex": train_ornavex, "lightgbm": train_lightgbm, "xgboost": train_xgboost,
            "catboost": train_catboost}
# Only these peers grow symmetric trees; the others sit the "oblivious" policy out.
SYMMETRIC_PEERS = {"catboost"}


def peak_resident_mb():
    """This process's own high-water mark. (ru_maxrss would also count the parent's, which Linux carries
    over through fork and exec.)"""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def run_one(library, data_path, task, policy):
    data = np.load(data_path)
    x_train, x_test = data["x_train"], data["x_test"]
    y_train, y_test = data[f"y_train_{task}"], data[f"y_test_{task}"]
    data_mb = peak_resident_mb()
    start = time.perf_counter()
    predict = TRAINERS[library](task, x_train, y_train, policy)
    fit_seconds = time.perf_counter() - start
    start = time.perf_counter()
    prediction = np.asarray(predict(x_test))
    predict_seconds = time.perf_counter() - start
    metric, value = held_out_metric(task, y_test, prediction)
    peak_mb = peak_resident_mb()
    print(json.dumps({"fit": fit_seconds, "predict": predict_seconds, "peak_mb": peak_mb, "data_mb": data_mb,
                      "metric": metric, "value": value}))


# ---- the table ------------------------------------------------------------------------------

def available(library):
    try:
        __import__(library)
        return True
    except ImportError:
        return False


def write_data(folder, label, n_rows):
    n_test = int(n_rows * TEST_SHARE)
    x, targets = make_data(n_rows + n_test, seed=n_rows, n_classes=CLASSES[label])
    arrays = {"x_train": x[:n_rows], "x_test": x[n_rows:]}
    for task, y in targets.items():
        arrays[f"y_train_{task}"], arrays[f"y_test_{task}"] = y[:n_rows], y[n_rows:]
    path = os.path.join(folder, f"{label}.npz")
    np.savez(path, **arrays)
    return path, n_test


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", nargs="+", default=list(SIZES), choices=list(SIZES))
    tasks = ["regression", "binary", "multiclass"]
    parser.add_argument("--tasks", nargs="+", default=tasks, choices=tasks)
    parser.add_argument("--policy", default="depthwise", choices=POLICIES)
    parser.add_argument("--run-one", nargs=4, metavar=("LIBRARY", "DATA", "TASK", "POLICY"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.run_one:
        run_one(*args.run_one)
        return
    libraries = [lib for lib in TRAINERS if available(lib)]
    if args.policy == "oblivious":
        libraries = [lib for lib in libraries if lib == "ornavex" or lib in SYMMETRIC_PEERS]
    best_first = args.policy in ("leafwise", "trunk1_balanced")
    shape = f"{LEAVES} leaves up to depth {LEAF_DEPTH}" if best_first else f"depth {DEPTH}"
    classes = ", ".join(f"{CLASSES[s]} at {s}" for s in args.sizes)
    print(f"{os.cpu_count()} CPUs; policy {args.policy}, {shape}; {ROUNDS} rounds "
          f"(multiclass: one tree per class and round, classes {classes}), learning rate {LEARNING_RATE}, L2 {L2}, "
          f"min child hessian {MIN_CHILD_HESSIAN}, {BINS} bins; libraries: {', '.join(libraries)}")
    header = (f"{'data':>14} {'task':>10} {'library':>9} {'fit s':>8} {'predict s':>9} {'peak MB':>8} "
              f"{'+MB':>6} {'held-out':>14} {'fit x':>6} {'pred x':>6} {'mem x':>6}")
    print(header)
    print("-" * len(header))
    with tempfile.TemporaryDirectory() as folder:
        for label in args.sizes:
            path, n_test = write_data(folder, label, SIZES[label])
            for task in args.tasks:
                results = {}
                for library in libraries:
                    out = subprocess.run([sys.executable, __file__, "--run-one", library, path, task, args.policy],
                                         check=True, capture_output=True, text=True).stdout
                    results[library] = json.loads(out.strip().splitlines()[-1])
                base = results.get("ornavex")
                for library, r in results.items():
                    extra = r["peak_mb"] - r["data_mb"]
                    ratios = ""
                    if base:
                        ratios = (f"{r['fit'] / base['fit']:6.2f} {r['predict'] / base['predict']:6.2f} "
                                  f"{extra / (base['peak_mb'] - base['data_mb']):6.2f}")
                    held_out = f"{r['metric']} {r['value']:.5f}"
                    print(f"{label + ' x ' + str(N_COLS):>14} {task:>10} {library:>9} {r['fit']:8.2f} "
                          f"{r['predict']:9.3f} {r['peak_mb']:8.0f} {extra:6.0f} {held_out:>14} {ratios}", flush=True)
    print(f"held-out rows: {TEST_SHARE:.0%} more rows from the same generator. Peak MB: the run's peak resident "
          "memory; +MB: above the loaded data. Ratios: peer / ornavex (above 1: ornavex is faster or smaller).")


if __name__ == "__main__":
    main()
