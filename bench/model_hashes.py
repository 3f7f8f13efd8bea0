"""Hashes of the model files and predictions of a fixed set of larger fits, for checking that a
speed or memory change leaves every bit of every model unchanged. Each line: the model file's
hash, that of its predictions on training rows, and that on new rows with fresh NaN, extreme
and unseen values.

    python bench/model_hashes.py            # runs at one thread and at all threads, prints both
    python bench/model_hashes.py --here     # runs once with this process's threads

Compare the printed list of two builds (and the one-thread and all-thread lists of one build):
they must be identical. The fits cover what the small fixed fits of the tests do not reach:
categorical-heavy data (the honest search with its audit), data without missing values (the
row-wise histogram path with nodes above one row chunk), missing values, wide data, the
binary leave-one-out margins, the multiclass paths (per-class trees, pair sequences and
vector-leaf trees, with and without row sampling) and the "rank" paths whose trees the pair
loss judges (with row sampling, two trees a round, fold tracks and splits on the running score),
"poisson" counts (the rise bound and its hold on leaves far below their labels), and "binary" and
"poisson" from start margins far below their labels (the move range a leaf far from them keeps, and
the narrowed linear terms of leaf experts held there), "multiclass" from start margins far above one
class (the same range on every class a tree moves, and ordered buckets started at the start margins),
constrained "binary" and "multiclass" fits (the leave-one-out margins that follow the served
trees), and a constrained "binary" fit with leaf corrections from far below (a correction's bound on
a leaf of one class), and unconstrained "binary" and "multiclass" fits under max_delta_step (the
leave-one-out margins kept within the limit).
"""
import argparse
import hashlib
import os
import subprocess
import sys
import tempfile

import numpy as np


def numeric(n, cols, seed, nan_share):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, cols))
    if nan_share > 0:
        for c in range(0, cols, 3):
            x[rng.random(n) < nan_share, c] = np.nan
    z = np.nan_to_num(x)
    signal = np.sin(2.0 * z[:, 0]) + z[:, 1] * z[:, 2] + np.abs(z[:, 3]) + 0.3 * z[:, 4:8].sum(axis=1)
    return x, signal + rng.normal(size=n)


def categorical(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 12))
    levels = (10, 100, 1000)
    effects = [rng.normal(size=k) for k in levels]
    for c, k in enumerate(levels):
        x[:, c] = rng.integers(0, k, size=n)
    signal = sum(e[x[:, c].astype(int)] for c, e in enumerate(effects)) + np.sin(x[:, 3]) + x[:, 4] * x[:, 5]
    return x, signal + rng.normal(size=n), [c < len(levels) for c in range(12)]


def classes(signal, k):
    """The rows cut into k classes of equal size by their signal."""
    cuts = np.quantile(signal, np.linspace(0, 1, k + 1)[1:-1])
    return np.searchsorted(cuts, signal).astype(np.float64)


def multiclass_fits():
    x, y = numeric(20_000, 20, 6, 0.03)
    y = classes(y, 4)
    yield "multiclass", x, y, dict(task="multiclass", seed=12, max_depth=6)
    yield "multiclass sampled", x, y, dict(task="multiclass", seed=13, max_depth=5, subsample_rate=0.7,
                                           colsample_bytree=0.8, n_trees_per_round=2, fold_ordered=3)
    yield "multiclass bootstrap", x, y, dict(task="multiclass", seed=14, max_depth=5, subsample_rate=0.8,
                                             use_bootstrap=True)
    yield "multiclass leafwise", x, y, dict(task="multiclass", seed=15, grow_policy="leafwise", max_leaves=24)
    yield "multiclass honest", x, y, dict(task="multiclass", seed=16, max_depth=5, honest=True)
    yield "multiclass pair sequence", x, y, dict(task="multiclass", seed=17, max_depth=5,
                                                 multiclass_pair_sequence=True, subsample_rate=0.8)
    yield "vector", x, y, dict(task="multiclass", seed=18, max_depth=6, multi_output_tree=True)
    yield "vector sampled", x, y, dict(task="multiclass", seed=19, max_depth=5, multi_output_tree=True,
                                       subsample_rate=0.7, n_trees_per_round=2)
    yield "vector coupled", x, y, dict(task="multiclass", seed=20, max_depth=5, multi_output_tree=True,
                                       multiclass_coupled_leaves=True, subsample_rate=0.8)
    yield "vector honest", x, y, dict(task="multiclass", seed=21, max_depth=5, multi_output_tree=True, honest=True)
    yield "vector ordered", x, y, dict(task="multiclass", seed=22, max_depth=5, multi_output_tree=True,
                                       ordered_boost=True, subsample_rate=0.8)
    yield "vector oblivious", x, y, dict(task="multiclass", seed=23, max_depth=5, multi_output_tree=True,
                                         grow_policy="oblivious")
    x, y, cats = categorical(20_000, 7)
    yield "multiclass categorical", x, classes(y, 3), dict(task="multiclass", seed=24, max_depth=5, cat_features=cats,
                                                           subsample_rate=0.8)
    yield "vector categorical", x, classes(y, 3), dict(task="multiclass", seed=25, max_depth=5, cat_features=cats,
                                                       multi_output_tree=True, cat_lookup_smooth=10.0)


def rank_fits():
    x, y = numeric(40_000, 30, 26, 0.0)
    y = (y > 0.5).astype(np.float64)
    yield "rank", x, y, dict(task="rank", seed=26, max_depth=6)
    yield "rank sampled", x, y, dict(task="rank", seed=27, max_depth=5, subsample_rate=0.7, n_trees_per_round=2,
                                     fold_ordered=3)
    x, y = numeric(40_000, 30, 28, 0.3)
    yield "rank score splits", x, (y > 0.5).astype(np.float64), dict(task="rank", seed=28, max_depth=5,
                                                                      self_score_splits=True, learning_rate=0.5)


def poisson_fits():
    x, y = numeric(40_000, 30, 29, 0.05)
    counts = np.random.default_rng(29).poisson(np.exp(1.0 + 0.4 * y)).astype(np.float64)
    yield "poisson", x, counts, dict(task="poisson", seed=29, max_depth=6)
    yield "poisson sampled", x, counts, dict(task="poisson", seed=30, max_depth=5, subsample_rate=0.7,
                                             n_trees_per_round=2)


def far_start_fits():
    """"binary" fits from start margins 4 logits below their labels' base rate, and a "poisson" one
    3 log units below its counts' level; with leaf experts too, whose linear terms the far hold narrows."""
    x, y = numeric(40_000, 30, 31, 0.05)
    labels = (y > 1.0).astype(np.float64)
    start = np.full(len(labels), np.log(labels.mean() / (1.0 - labels.mean())) - 4.0)
    yield "binary far start", x, labels, dict(task="binary", seed=31, max_depth=6, learning_rate=0.3,
                                              init_score=start)
    yield "binary far experts", x, labels, dict(task="binary", seed=32, max_depth=6, learning_rate=0.3,
                                                init_score=start, adaptive_leaf_experts=True, cat_lookup_smooth=10.0)
    counts = np.random.default_rng(33).poisson(np.exp(3.0 + 0.4 * y)).astype(np.float64)
    below = np.full(len(counts), np.log(counts.mean()) - 3.0)
    yield "poisson far experts", x, counts, dict(task="poisson", seed=33, max_depth=6, learning_rate=0.3,
                                                 init_score=below, adaptive_leaf_experts=True, cat_lookup_smooth=10.0)


def constrained_fits():
    """Fits under a monotone constraint, whose leave-one-out margins follow the served trees: "binary"
    near its labels and from 3 logits above them under a step limit, and "multiclass" under one."""
    x, y = numeric(40_000, 30, 34, 0.05)
    labels = (y > 1.0).astype(np.float64)
    signs = [1] + [0] * 29
    above = np.full(len(labels), np.log(labels.mean() / (1.0 - labels.mean())) + 3.0)
    yield "binary constrained", x, labels, dict(task="binary", seed=34, max_depth=6, monotone_constraints=signs)
    yield "binary constrained limit", x, labels, dict(task="binary", seed=35, max_depth=6, learning_rate=0.3,
                                                      monotone_constraints=signs, max_delta_step=0.1,
                                                      init_score=above)
    yield "multiclass constrained", x, classes(y, 3), dict(task="multiclass", seed=36, max_depth=5,
                                                           monotone_constraints=signs, max_delta_step=0.1)


def multiclass_far_start_fits():
    """"multiclass" per-class, pair-sequence and ordered vector-leaf fits from start margins 4 logits
    above one class (a row of class margins per row). Listed last: a line's new rows follow its place."""
    x, y = numeric(40_000, 30, 31, 0.05)
    three = classes(y, 3)
    above = np.tile([4.0, 0.0, 0.0], (len(three), 1))
    yield "multiclass far start", x, three, dict(task="multiclass", seed=37, max_depth=5, learning_rate=0.5,
                                                 init_score=above)
    yield "pair sequence far start", x, three, dict(task="multiclass", seed=38, max_depth=5, learning_rate=0.5,
                                                    multiclass_pair_sequence=True, init_score=above)
    yield "vector ordered start", x, three, dict(task="multiclass", seed=39, max_depth=5, learning_rate=0.3,
                                                 multi_output_tree=True, ordered_boost=True, init_score=above)


def corrected_far_start_fits():
    """A constrained "binary" fit with leaf corrections from 3 logits below its labels' base rate,
    whose corrections are taken where the tree lands at the full step. Listed last."""
    x, y = numeric(40_000, 30, 34, 0.05)
    labels = (y > 1.0).astype(np.float64)
    below = np.full(len(labels), np.log(labels.mean() / (1.0 - labels.mean())) - 3.0)
    yield "binary corrected far", x, labels, dict(task="binary", seed=40, max_depth=6, learning_rate=0.3,
                                                  monotone_constraints=[1] + [0] * 29, leaf_correction=2,
                                                  init_score=below)


def step_limited_fits():
    """Unconstrained "binary" and "multiclass" fits under max_delta_step, whose leave-one-out margins
    keep within the limit as the stored values do. Listed last."""
    x, y = numeric(40_000, 30, 41, 0.05)
    labels = (y > 1.0).astype(np.float64)
    yield "binary step limited", x, labels, dict(task="binary", seed=41, max_depth=6, learning_rate=0.3,
                                                 max_delta_step=0.5)
    yield "multiclass step limited", x, classes(y, 3), dict(task="multiclass", seed=42, max_depth=5,
                                                            learning_rate=0.3, max_delta_step=0.5)


def fits():
    x, y = numeric(40_000, 30, 1, 0.0)
    yield "dense regression", x, y, dict(task="regression", seed=1, max_depth=6)
    yield "dense binary", x, (y > 0.5).astype(np.float64), dict(task="binary", seed=2, max_depth=6)
    x, y = numeric(40_000, 30, 2, 0.05)
    yield "nan regression", x, y, dict(task="regression", seed=3, max_depth=6)
    yield "nan binary sampled", x, (y > 0.5).astype(np.float64), dict(
        task="binary", seed=4, max_depth=5, subsample_rate=0.8, colsample_bytree=0.7)
    x, y = numeric(3_000, 500, 3, 0.02)
    yield "wide regression", x, y, dict(task="regression", seed=5, max_depth=4)
    x, y, cats = categorical(40_000, 4)
    yield "categorical regression", x, y, dict(task="regression", seed=6, max_depth=6, cat_features=cats)
    yield "categorical binary", x, (y > 0.5).astype(np.float64), dict(
        task="binary", seed=7, max_depth=5, cat_features=cats)
    x, y, cats = categorical(20_000, 5)
    yield "lookahead", x, y, dict(task="regression", seed=8, max_depth=5, cat_features=cats, lookahead_alpha=0.5)
    yield "lookahead leaf models", x, y, dict(task="regression", seed=9, max_depth=5, cat_features=cats,
                                              lookahead_alpha=0.5, cat_lookup_smooth=10.0)
    yield "leaf experts", x, y, dict(task="regression", seed=10, max_depth=6, cat_features=cats,
                                     adaptive_leaf_experts=True, cat_lookup_smooth=10.0)
    yield "categorical pairs", x, y, dict(task="regression", seed=11, max_depth=6, cat_features=cats,
                                          jit_catpair_enabled=True)
    yield from multiclass_fits()
    yield from rank_fits()
    yield from poisson_fits()
    yield from far_start_fits()
    yield from constrained_fits()
    yield from multiclass_far_start_fits()
    yield from corrected_far_start_fits()
    yield from step_limited_fits()


def new_rows(x, seed):
    """Rows the fit never saw: shuffled training values with fresh NaN, values beyond every edge
    (and exactly on some), and unseen categorical levels."""
    rng = np.random.default_rng(100 + seed)
    rows = x[rng.integers(0, x.shape[0], size=3000)].copy()
    rows[rng.random(rows.shape) < 0.05] = np.nan
    rows[rng.random(rows.shape) < 0.02] = 1e300
    rows[rng.random(rows.shape) < 0.02] = -np.inf
    rows[rng.random(rows.shape) < 0.02] = 5000.0
    rows[rng.random(rows.shape) < 0.02] = -0.0
    return rows


def run_here():
    import ornavex
    with tempfile.TemporaryDirectory() as out:
        for i, (name, x, y, kw) in enumerate(fits()):
            # A start margin goes to the fit and, per row, to both predictions.
            start = kw.pop("init_score", None)
            m = ornavex.OrnavexModel(**kw)
            m.fit(x, y, 20, init_score=None if start is None else start.ravel())
            path = os.path.join(out, f"m{i}.json")
            m.save_model(path)
            model = hashlib.sha256(open(path, "rb").read()).hexdigest()[:16]
            served = m.predict(x[:5000], init_score=None if start is None else start[:5000].ravel())
            prediction = hashlib.sha256(served.tobytes()).hexdigest()[:16]
            fresh_rows = new_rows(x, i)
            fresh_start = None if start is None else start[:len(fresh_rows)].ravel()
            fresh_served = m.predict(fresh_rows, init_score=fresh_start)
            fresh = hashlib.sha256(fresh_served.tobytes()).hexdigest()[:16]
            print(f"{name:24s} {model} {prediction} {fresh}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--here", action="store_true")
    if parser.parse_args().here:
        return run_here()
    me = [sys.executable, os.path.abspath(__file__), "--here"]
    one = subprocess.run(["taskset", "-c", "0"] + me, check=True, capture_output=True, text=True).stdout
    many = subprocess.run(me, check=True, capture_output=True, text=True).stdout
    print(many, end="")
    print("one thread and all threads agree" if one == many else "ONE THREAD DIFFERS:\n" + one)


if __name__ == "__main__":
    main()
