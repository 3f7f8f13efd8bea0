"""The workloads of the performance table: training and prediction speed, peak memory and
held-out accuracy of ornavex against other gradient-boosting libraries on missing values, wide and
categorical data, all with the same tree settings and all cores. Prints one table.

Peer libraries are baselines only, installed into a throwaway environment, for instance:

    python3 -m venv /tmp/ornavex-bench-venv
    /tmp/ornavex-bench-venv/bin/pip install numpy lightgbm xgboost
    PYTHONPATH=build /tmp/ornavex-bench-venv/bin/python bench/bench_workloads.py [--passive-wait]

A peer that is not installed is skipped (CatBoost and scikit-learn's HistGradientBoosting are
used when present). Every (library, data, task) run is a fresh process, so its peak resident
memory is its own. The libraries run interleaved, one run each per repetition, so that a change
in the machine's load spreads over all of them: on a shared machine only the ratios count.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

# Metrics and process helpers are the fit benchmark's, so both tables measure alike.
from bench_fit import available, held_out_metric, peak_resident_mb

ROUNDS = 100
DEPTH, LEARNING_RATE, L2, MIN_CHILD_HESSIAN, BINS = 6, 0.3, 1.0, 1.0, 256
# label: (training rows, columns, kind)
WORKLOADS = {
    "1M x 50 nan": (1_000_000, 50, "numeric"),
    "100k x 50 nan": (100_000, 50, "numeric"),
    "200k x 500": (200_000, 500, "wide"),
    "1M x 20 cat": (1_000_000, 20, "categorical"),
}
CAT_LEVELS = (10, 100, 1000)
TEST_SHARE = 0.2


def make_data(n_rows, n_cols, kind, seed):
    """Deterministic rows and targets, and the categorical columns. "numeric": Gaussian columns,
    5% NaN in every fifth column, a non-linear signal; "wide": the same signal among many columns
    without NaN; "categorical": as "numeric" without NaN, with the first three columns integer
    levels (10, 100 and 1000 of them) that each add a random effect per level."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, n_cols))
    if kind == "numeric":
        for c in range(0, n_cols, 5):
            x[rng.random(n_rows) < 0.05, c] = np.nan
    z = np.nan_to_num(x)
    signal = (np.sin(2.0 * z[:, 0]) + z[:, 1] * z[:, 2] + np.abs(z[:, 3]) + 0.5 * z[:, 4] ** 2
              + 0.3 * z[:, 5:15].sum(axis=1) + (z[:, 15] > 0.5) * z[:, 16])
    cats = []
    if kind == "categorical":
        for c, levels in enumerate(CAT_LEVELS):
            x[:, c] = rng.integers(0, levels, size=n_rows)
            signal += rng.normal(size=levels)[x[:, c].astype(np.int64)]
            cats.append(c)
    regression = signal + rng.normal(size=n_rows)
    binary = (rng.random(n_rows) < 1.0 / (1.0 + np.exp(-(signal - signal.mean())))).astype(np.float64)
    return x, {"regression": regression, "binary": binary}, cats


def train_ornavex(task, x, y, cats):
    import ornavex
    settings = {"cat_features": [c in cats for c in range(x.shape[1])]} if cats else {}
    model = ornavex.OrnavexModel(task=task, max_depth=DEPTH, learning_rate=LEARNING_RATE, lambda_reg=L2,
                                 min_child_weight=MIN_CHILD_HESSIAN, num_bins=BINS, **settings)
    model.fit(x, y, ROUNDS)
    return model.predict


def train_lightgbm(task, x, y, cats):
    import lightgbm
    params = {"objective": "regression" if task == "regression" else "binary", "max_depth": DEPTH,
              "num_leaves": 2 ** DEPTH, "learning_rate": LEARNING_RATE, "lambda_l2": L2,
              "min_sum_hessian_in_leaf": MIN_CHILD_HESSIAN, "min_data_in_leaf": 1, "max_bin": BINS - 1,
              "max_cat_to_onehot": 4, "max_cat_threshold": 256,
              "num_threads": os.cpu_count(), "verbosity": -1, "seed": 0}
    data = lightgbm.Dataset(x, y, params={"max_bin": BINS - 1}, categorical_feature=cats or "auto")
    booster = lightgbm.train(params, data, ROUNDS)
    return lambda rows: booster.predict(rows, raw_score=True)


def train_xgboost(task, x, y, cats):
    import xgboost
    params = {"objective": "reg:squarederror" if task == "regression" else "binary:logistic",
              "tree_method": "hist", "max_depth": DEPTH, "eta": LEARNING_RATE, "lambda": L2,
              "min_child_weight": MIN_CHILD_HESSIAN, "max_bin": BINS, "nthread": os.cpu_count(), "seed": 0,
              "max_cat_to_onehot": 4}
    types = ["c" if c in cats else "q" for c in range(x.shape[1])]
    matrix = xgboost.DMatrix(x, y, nthread=os.cpu_count(), feature_types=types, enable_categorical=bool(cats))
    booster = xgboost.train(params, matrix, ROUNDS)
    return lambda rows: booster.inplace_predict(rows, predict_type="margin")


def train_catboost(task, x, y, cats):
    import catboost
    loss = "RMSE" if task == "regression" else "Logloss"
    model = catboost.CatBoost({"loss_function": loss, "iterations": ROUNDS, "depth": DEPTH,
                               "learning_rate": LEARNING_RATE, "l2_leaf_reg": L2, "border_count": BINS - 1,
                               "thread_count": os.cpu_count(), "random_seed": 0, "verbose": False})
    if cats:
        import pandas
        frame = pandas.DataFrame(x)
        for c in cats:
            frame[c] = frame[c].astype(np.int64)
        model.fit(catboost.Pool(frame, y, cat_features=cats))

        def predict(rows):
            rows = pandas.DataFrame(rows)
            for c in cats:
                rows[c] = rows[c].astype(np.int64)
            return model.predict(rows, prediction_type="RawFormulaVal")
        return predict
    model.fit(catboost.Pool(x, y))
    return lambda rows: model.predict(rows, prediction_type="RawFormulaVal")


def train_sklearn(task, x, y, cats):
    from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
    kind = HistGradientBoostingRegressor if task == "regression" else HistGradientBoostingClassifier
    # It takes categorical columns of at most max_bins levels; a wider one goes in as numeric codes.
    cats = [c for c in cats if len(np.unique(x[:, c])) <= BINS - 1]
    model = kind(max_iter=ROUNDS, max_depth=DEPTH, max_leaf_nodes=2 ** DEPTH, learning_rate=LEARNING_RATE,
                 l2_regularization=L2, min_samples_leaf=1, max_bins=BINS - 1, early_stopping=False,
                 categorical_features=cats or None, random_state=0)
    model.fit(x, y)
    if task == "regression":
        return model.predict
    return model.decision_function


TRAINERS = {"ornavex": train_ornavex, "lightgbm": train_lightgbm, "xgboost": train_xgboost,
            "catboost": train_catboost, "sklearn": train_sklearn}


def run_one(library, data_path, task):
    data = np.load(data_path)
    x_train, x_test = data["x_train"], data["x_test"]
    cats = [int(c) for c in data["cats"]]
    y_train, y_test = data[f"y_train_{task}"], data[f"y_test_{task}"]
    data_mb = peak_resident_mb()
    start = time.perf_counter()
    predict = TRAINERS[library](task, x_train, y_train, cats)
    fit_seconds = time.perf_counter() - start
    start = time.perf_counter()
    predict(x_train)
    predict_seconds = time.perf_counter() - start
    metric, value = held_out_metric(task, y_test, np.asarray(predict(x_test)))
    peak_mb = peak_resident_mb()
    print(json.dumps({"fit": fit_seconds, "predict": predict_seconds, "peak_mb": peak_mb, "data_mb": data_mb,
                      "metric": metric, "value": value}))


# ---- the table ------------------------------------------------------------------------------

def write_data(folder, label):
    n_rows, n_cols, kind = WORKLOADS[label]
    n_test = int(n_rows * TEST_SHARE)
    x, targets, cats = make_data(n_rows + n_test, n_cols, kind, seed=n_rows + n_cols)
    arrays = {"x_train": x[:n_rows], "x_test": x[n_rows:], "cats": np.array(cats, dtype=np.int64)}
    for task, y in targets.items():
        arrays[f"y_train_{task}"], arrays[f"y_test_{task}"] = y[:n_rows], y[n_rows:]
    path = os.path.join(folder, f"{label.replace(' ', '_')}.npz")
    np.savez(path, **arrays)
    return path


def spread(values):
    low, high = min(values), max(values)
    return f"{low:.2f}" if high - low < 0.005 else f"{low:.2f}-{high:.2f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workloads", nargs="+", default=list(WORKLOADS), choices=list(WORKLOADS))
    parser.add_argument("--tasks", nargs="+", default=["regression"], choices=["regression", "binary"])
    parser.add_argument("--libraries", nargs="+", default=list(TRAINERS), choices=list(TRAINERS))
    parser.add_argument("--repetitions", type=int, default=3)
    parser.add_argument("--passive-wait", action="store_true",
                        help="OpenMP threads of the peers sleep when idle (on a loaded machine their default "
                             "spinning can stall a run for minutes); this makes the peers slower than on an "
                             "idle machine")
    parser.add_argument("--run-one", nargs=3, metavar=("LIBRARY", "DATA", "TASK"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.run_one:
        run_one(*args.run_one)
        return
    libraries = [lib for lib in args.libraries if available(lib)]
    env = dict(os.environ, OMP_WAIT_POLICY="passive") if args.passive_wait else None
    print(f"{os.cpu_count()} CPUs; {ROUNDS} rounds, depth {DEPTH}, learning rate {LEARNING_RATE}, L2 {L2}, "
          f"min child hessian {MIN_CHILD_HESSIAN}, {BINS} bins; {args.repetitions} interleaved repetitions; "
          f"libraries: {', '.join(libraries)}" + ("; passive OpenMP wait" if args.passive_wait else ""))
    header = (f"{'data':>14} {'task':>10} {'library':>9} {'fit s':>11} {'predict s':>11} {'+MB':>6} "
              f"{'held-out':>14} {'fit x':>6} {'pred x':>6} {'mem x':>6}")
    print(header)
    print("-" * len(header))
    with tempfile.TemporaryDirectory() as folder:
        for label in args.workloads:
            path = write_data(folder, label)
            for task in args.tasks:
                runs = {library: [] for library in libraries}
                for _ in range(args.repetitions):
                    for library in libraries:
                        out = subprocess.run([sys.executable, __file__, "--run-one", library, path, task],
                                             check=True, capture_output=True, text=True, env=env).stdout
                        runs[library].append(json.loads(out.strip().splitlines()[-1]))
                medians = {library: {key: float(np.median([r[key] for r in rs])) for key in ("fit", "predict")}
                           for library, rs in runs.items()}
                extras = {library: max(r["peak_mb"] - r["data_mb"] for r in rs) for library, rs in runs.items()}
                base = medians.get("ornavex")
                for library, rs in runs.items():
                    ratios = ""
                    if base:
                        ratios = (f"{medians[library]['fit'] / base['fit']:6.2f} "
                                  f"{medians[library]['predict'] / base['predict']:6.2f} "
                                  f"{extras[library] / extras['ornavex']:6.2f}")
                    held_out = f"{rs[0]['metric']} {rs[0]['value']:.4f}"
                    print(f"{label:>14} {task:>10} {library:>9} {spread([r['fit'] for r in rs]):>11} "
                          f"{spread([r['predict'] for r in rs]):>11} {extras[library]:6.0f} {held_out:>14} {ratios}",
                          flush=True)
    print(f"held-out rows: {TEST_SHARE:.0%} more rows from the same generator; predict s: all training rows, "
          "binning included. +MB: peak resident memory above the loaded data (largest of the runs). "
          "Ratios: peer / ornavex of the median times and of +MB (above 1: ornavex is faster or smaller).")


if __name__ == "__main__":
    main()
