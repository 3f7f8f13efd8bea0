"""What the options that add derived columns or starting margins cost, in fitting and in
prediction. Two cases, each printing one table; ornavex only, all cores:

  interactions      the time of a fit with `vertical_init` and with `auto_interactions` over a
                    plain fit of the same rounds, and `predict` of a model with interaction
                    columns (whose rows are extended before the trees run) against a plain model's
  virtual_features  prediction of a model holding searched virtual features against the same
                    settings trained without the search, and the search's share of a fit

    PYTHONPATH=build python3 bench/derived_columns.py interactions [--rows 1000000] [--tasks regression binary]
    PYTHONPATH=build .venv/bin/python bench/derived_columns.py virtual_features [--rows 1000000] [--rounds 100]
"""
import json
import os
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_fit import BINS, DEPTH, LEARNING_RATE, L2, MIN_CHILD_HESSIAN, N_COLS, ROUNDS, make_data  # noqa: E402
from named_cases import case_parser, given, run_cases, table_head  # noqa: E402

VARIANTS = {"plain": {}, "vertical_init": {"vertical_init": True}, "auto_interactions": {"auto_interactions": True}}


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def interactions_case(args):
    import ornavex

    x, targets = make_data(args.rows, seed=args.rows, n_classes=2)  # n_classes cuts only the multiclass labels
    print(f"{os.cpu_count()} CPUs; {args.rows} x {N_COLS}, {ROUNDS} rounds, depth {DEPTH}")
    header = f"{'task':>10} {'variant':>18} {'fit s':>8} {'+fit s':>8} {'predict s':>10} {'pred x':>7} {'columns':>8}"
    table_head(header)
    for task in args.tasks:
        base_fit = base_predict = None
        for name, extra in VARIANTS.items():
            model = ornavex.OrnavexModel(task=task, max_depth=DEPTH, learning_rate=LEARNING_RATE, lambda_reg=L2,
                                         min_child_weight=MIN_CHILD_HESSIAN, num_bins=BINS, **extra)
            fit_s, _ = timed(lambda: model.fit(x, targets[task], ROUNDS))
            predict_s, _ = timed(lambda: model.predict(x))
            base_fit = base_fit if base_fit is not None else fit_s
            base_predict = base_predict if base_predict is not None else predict_s
            columns = len(model.feature_split_counts())
            print(f"{task:>10} {name:>18} {fit_s:8.2f} {fit_s - base_fit:8.2f} {predict_s:10.3f} "
                  f"{predict_s / base_predict:7.2f} {columns:>8}", flush=True)
    print("+fit s: above the plain fit; pred x: predict time over the plain model's; columns: the model's "
          "feature count, derived columns included.")


def stepped_rows(n_rows, seed=0):
    """Gaussian columns, 5% NaN in every fifth column; the label steps on differences and ratios."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, N_COLS))
    for c in range(0, N_COLS, 5):
        x[rng.random(n_rows) < 0.05, c] = np.nan
    x[:, 1:7] *= 3.0  # the widest columns, so that the search takes them as bases
    z = np.nan_to_num(x)
    y = (z[:, 1] - z[:, 2] > 0.3) + np.maximum(z[:, 3] - 0.5, 0.0) + 0.5 * np.sign(z[:, 4] * z[:, 6])
    return x, y + 0.3 * rng.normal(size=n_rows)


def least_seconds(fn, repeats=1):
    return min(timed(fn)[0] for _ in range(repeats))


def virtual_feature_count(model):
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "model.json")
        model.save_model(path)
        with open(path) as f:
            return len(json.load(f)["model"]["binned"]["virtual_defs"])


def virtual_features_case(args):
    from ornavex import OrnavexModel

    rounds = given(args.rounds, 100)
    os.environ.pop("ORNAVEX_LTSO_NUMERIC_MAX_ACCEPT", None)
    x, y = stepped_rows(args.rows)
    settings = dict(task="regression", max_depth=6, learning_rate=0.3)
    plain = OrnavexModel(**settings)
    searched = OrnavexModel(jit_ltso_enabled=True, **settings)
    fit_plain = least_seconds(lambda: plain.fit(x, y, rounds))
    fit_searched = least_seconds(lambda: searched.fit(x, y, rounds))
    n_virtual = virtual_feature_count(searched)
    predict_plain = least_seconds(lambda: plain.predict(x), repeats=3)
    predict_searched = least_seconds(lambda: searched.predict(x), repeats=3)
    print(f"rows {args.rows} x {N_COLS}, {rounds} rounds, depth 6; virtual features accepted: {n_virtual}")
    print(f"{'step':<28}{'without search':>16}{'with search':>14}{'ratio':>8}")
    print(f"{'fit (s)':<28}{fit_plain:>16.3f}{fit_searched:>14.3f}{fit_searched / fit_plain:>8.2f}")
    print(f"{'predict (s)':<28}{predict_plain:>16.3f}{predict_searched:>14.3f}{predict_searched / predict_plain:>8.2f}")
    print(f"search share of the fit: {max(fit_searched - fit_plain, 0.0) / fit_searched:.1%}")


CASES = {"interactions": interactions_case, "virtual_features": virtual_features_case}


def main():
    parser = case_parser(__doc__, CASES)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--tasks", nargs="+", default=["regression", "binary"], choices=["regression", "binary"],
                        help="tasks of interactions")
    parser.add_argument("--rounds", type=int, help=f"rounds of virtual_features (100; interactions runs {ROUNDS})")
    run_cases(parser.parse_args(), CASES)


if __name__ == "__main__":
    main()
