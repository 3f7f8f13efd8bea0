"""Training time of the per-tree leaf steps (refits, shrinkage, caps) against a plain fit of the
same data and rounds, of the "poisson" rise bound on lookup and expert leaves (a 50-level category
column in front), and of empirical-Bayes shrinkage over a long ensemble. Prints one table.

    PYTHONPATH=build python bench/bench_leaf_steps.py
"""
import time

import numpy as np

import ornavex

N_ROWS, N_COLS, ROUNDS = 100_000, 20, 100
LONG_ROWS, LONG_ROUNDS = 2_000, 5_000

SETTINGS = [
    ("regression", "plain", {}),
    ("regression", "stein_leaves", {"stein_leaves": True}),
    ("regression", "stein_levels", {"stein_leaves": True, "stein_levels": True}),
    ("regression", "leaf_trim_pct", {"leaf_trim_pct": 0.2}),
    ("regression", "leaf_median", {"leaf_median": True}),
    ("regression", "leaf_mad_clip", {"leaf_mad_clip": 1.0}),
    ("regression", "leaf_adaptive_blend_kappa", {"leaf_adaptive_blend_kappa": 1.0}),
    ("regression", "hierarchical_shrinkage", {"hierarchical_shrinkage": 5.0}),
    ("regression", "leaf_eb", {"leaf_eb": True}),
    ("regression", "leaf_sibling_smooth", {"leaf_sibling_smooth": 0.3}),
    ("regression", "newton_decrement_cap", {"newton_decrement_cap": 0.5}),
    ("regression", "leaf_correction", {"leaf_correction": 2}),
    ("regression", "subsample_rate", {"subsample_rate": 0.7}),
    ("regression", "leaf_correction+subsample", {"leaf_correction": 2, "subsample_rate": 0.7}),
    ("binary", "plain", {}),
    ("binary", "sign_confidence_gamma", {"sign_confidence_gamma": 1.0}),
    ("binary", "leaf_correction", {"leaf_correction": 1}),
    ("binary", "leaf_var_shrink", {"leaf_correction": 1, "leaf_var_shrink": 1.0}),
    ("binary", "leaf_median", {"leaf_median": True}),
    ("binary", "leaf_eb", {"leaf_eb": True}),
]

# Lookup leaves under adam_beta2 and expert leaves carry their own terms, which the rise bound
# searches a factor for over the leaf's rows.
POISSON_SETTINGS = [
    ("plain", {}),
    ("cat_lookup_smooth", {"cat_lookup_smooth": 1.0}),
    ("cat_lookup_smooth+adam_beta2", {"cat_lookup_smooth": 1.0, "adam_beta2": 0.99}),
    ("adaptive_leaf_experts", {"adaptive_leaf_experts": True, "cat_lookup_smooth": 1.0}),
]
POISSON_DEPTH = 8


def make_data(n_rows, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, N_COLS))
    signal = np.sin(2.0 * x[:, 0]) + x[:, 1] * x[:, 2] + 0.3 * x[:, 3:10].sum(axis=1)
    noise = rng.standard_t(3.0, size=n_rows)
    return x, {"regression": signal + noise, "binary": (signal + noise > 0.0).astype(np.float64)}


def poisson_data(n_rows, seed):
    rng = np.random.default_rng(seed)
    x = np.column_stack([rng.integers(0, 50, n_rows), rng.normal(size=(n_rows, N_COLS - 1))])
    level = rng.normal(scale=0.3, size=50)[x[:, 0].astype(int)]
    y = rng.poisson(np.exp(level + 0.5 * np.sin(x[:, 1]) + 0.4 * x[:, 2])).astype(np.float64)
    return x, y


def fit_seconds(task, settings, x, y, rounds):
    model = ornavex.OrnavexModel(task=task, seed=1, **settings)
    start = time.perf_counter()
    model.fit(x, y, rounds)
    return time.perf_counter() - start


def main():
    x, labels = make_data(N_ROWS, 0)
    print(f"{'task':<11} {'setting':<26} {'rows':>8} {'rounds':>6} {'seconds':>8} {'vs plain':>8}")
    plain = {}
    for task, name, settings in SETTINGS:
        seconds = fit_seconds(task, settings, x, labels[task], ROUNDS)
        plain.setdefault(task, seconds)
        print(f"{task:<11} {name:<26} {N_ROWS:>8} {ROUNDS:>6} {seconds:>8.2f} {seconds / plain[task]:>8.2f}")
    x, y = poisson_data(N_ROWS, 2)
    cat = [True] + [False] * (N_COLS - 1)
    base = None
    for name, settings in POISSON_SETTINGS:
        settings = dict(settings, cat_features=cat, max_depth=POISSON_DEPTH)
        seconds = fit_seconds("poisson", settings, x, y, ROUNDS)
        base = base or seconds
        print(f"{'poisson':<11} {name:<26} {N_ROWS:>8} {ROUNDS:>6} {seconds:>8.2f} {seconds / base:>8.2f}")
    x, labels = make_data(LONG_ROWS, 1)
    base = fit_seconds("regression", {}, x, labels["regression"], LONG_ROUNDS)
    for name, settings in [("plain", {}), ("leaf_eb", {"leaf_eb": True})]:
        seconds = base if not settings else fit_seconds("regression", settings, x, labels["regression"], LONG_ROUNDS)
        print(f"{'regression':<11} {name:<26} {LONG_ROWS:>8} {LONG_ROUNDS:>6} {seconds:>8.2f} {seconds / base:>8.2f}")


if __name__ == "__main__":
    main()
