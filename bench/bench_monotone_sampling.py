"""Two property checks over products of settings, each printing its flagged cells and a count.

1. Monotone constraints with row sampling: 2 tasks x 6 leaf kinds x 5 samplings x the policies
   given, on a Friedman-3-like set (600 rows, constraints that the labels do not all follow, an
   8-level code column for the lookups), 500 rounds. A fit is flagged when the training loss of
   the model `predict` serves ends more than 5 % above its lowest checkpoint (every 25 trees).
2. max_delta_step after the passes: random groups of 2-5 settings (leaf models, passes, row
   sampling, several trees a round, DART, policies) over all five tasks on 500 x 7 rows with 35 %
   missing values and a code column, 40 rounds at learning rate 0.1 and bound 0.1. A fit is flagged
   when one tree (one per class for "multiclass") moves a row's margin by more than lr x bound.

    python bench/bench_monotone_sampling.py [--rounds 500] [--lr 0.5] [--policies depthwise,leafwise,adaptive]
                                            [--groups 200] [--workers 4]

Each fit runs in a worker process pinned to one core.
"""
import argparse
import itertools
import multiprocessing as mp
import os
import pathlib
import random
import sys
import warnings

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests/python"))
from support import LEAF_KINDS, ROW_SAMPLINGS, largest_tree_move, missing_heavy_rows  # noqa: E402

GROUP_SETTINGS = [("adaptive_leaf_experts", True), ("leaf_linear", True), ("leaf_quadratic", True),
                  ("cat_lookup_smooth", 10.0), ("n_refine", 5), ("n_leaf_splits", 2), ("refine_every", 10),
                  ("leaf_correction", 2), ("soft_leaf_bandwidth", 0.5), ("corrective_block_refit", True),
                  ("subsample_rate", 0.5), ("honest", True), ("fold_ordered", 3), ("n_trees_per_round", 2),
                  ("dart_rate", 0.1), ("grow_policy", "leafwise"), ("stein_leaves", True), ("use_bootstrap", True),
                  ("leaf_eb", True), ("ordered_boost", True)]
TASKS = ["regression", "binary", "poisson", "multiclass", "rank"]


def friedman3_like(seed=3, n=600):
    rng = np.random.default_rng(seed)
    x = np.column_stack([rng.uniform(0, 100, n), rng.uniform(40 * np.pi, 560 * np.pi, n), rng.uniform(0, 1, n),
                         rng.uniform(1, 11, n), rng.integers(0, 8, n)])
    f = np.arctan((x[:, 1] * x[:, 2] - 1 / (x[:, 1] * x[:, 3])) / x[:, 0]) + 0.05 * rng.normal(size=n)
    z = (f - f.mean()) / f.std()
    level = 0.5 * rng.normal(size=8)[x[:, 4].astype(int)]
    regression = z + level + 0.3 * rng.normal(size=n)
    poisson = rng.poisson(np.exp(0.8 * z + level + 1.0)).astype(np.float64)
    return x, {"regression": regression, "poisson": poisson}


def served_loss(task, y, served):
    if task == "regression":
        return np.mean((served - y) ** 2, axis=-1)
    safe = np.where(y > 0, y, 1.0)
    return np.mean(2 * (np.where(y > 0, y * np.log(safe / served), 0.0) - (y - served)), axis=-1)


def monotone_cell(args):
    (task, leaf, sampling, policy), rounds, lr, core = args
    os.sched_setaffinity(0, {core})
    warnings.simplefilter("ignore")
    import ornavex
    x, labels = friedman3_like()
    y = labels[task]
    model = ornavex.OrnavexModel(task=task, monotone_constraints=[1, 1, 1, 0, 0], cat_features=[False] * 4 + [True],
                                 learning_rate=lr, seed=1, grow_policy=policy, **LEAF_KINDS[leaf], **ROW_SAMPLINGS[sampling])
    model.fit(x, y, rounds)
    checkpoints = list(range(25, model.n_trees() + 1, 25))
    served = np.asarray(model.predict_checkpoints(x, checkpoints)).reshape(len(checkpoints), len(y))
    losses = served_loss(task, y, served)
    return (task, leaf, sampling, policy), losses


def step_limit_group(args):
    index, core = args
    os.sched_setaffinity(0, {core})
    warnings.simplefilter("ignore")
    import ornavex
    draw = random.Random(index)
    task = TASKS[index % len(TASKS)]
    group = dict(draw.sample(GROUP_SETTINGS, draw.randint(2, 5)))
    if index % 3 == 0:
        group.update(adaptive_leaf_experts=True, leaf_linear=True)
    x, labels = missing_heavy_rows(index % 4)
    model = ornavex.OrnavexModel(task=task, learning_rate=0.1, max_delta_step=0.1, seed=1,
                                 cat_features=[False] * 6 + [True], **group)
    model.fit(x, labels[task], 40)
    largest = largest_tree_move(model, x, task)
    # A "multiclass" round of k trees per class moves each class by up to k trees.
    trees = group.get("n_trees_per_round", 1) if task == "multiclass" else 1
    return task, group, largest / (0.1 * 0.1 * trees)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=500)
    parser.add_argument("--lr", type=float, default=0.5)
    parser.add_argument("--policies", default="depthwise,leafwise,adaptive")
    parser.add_argument("--groups", type=int, default=200)
    parser.add_argument("--workers", type=int, default=4)
    a = parser.parse_args()
    cores = sorted(os.sched_getaffinity(0))[: a.workers]
    cells = list(itertools.product(["regression", "poisson"], LEAF_KINDS, ROW_SAMPLINGS, a.policies.split(",")))
    flagged = 0
    print("monotone constraints with row sampling: fits ending > 5 % above their lowest training loss")
    with mp.Pool(len(cores)) as pool:
        jobs = [(c, a.rounds, a.lr, cores[i % len(cores)]) for i, c in enumerate(cells)]
        for key, losses in pool.imap(monotone_cell, jobs):
            ratio = losses[-1] / losses.min()
            if ratio > 1.05:
                flagged += 1
                print(f"  {' '.join(key):55s} lowest {losses.min():.4g} at {25 * (1 + losses.argmin())}, "
                      f"end {losses[-1]:.4g} ({ratio:.3g}x)")
        print(f"{flagged} of {len(cells)} fits flagged")
        print("max_delta_step: trees moving a row by more than lr x bound")
        over = 0
        for task, group, ratio in pool.imap(step_limit_group, [(i, cores[i % len(cores)]) for i in range(a.groups)]):
            if ratio > 1 + 1e-9:
                over += 1
                print(f"  {ratio:.3f}x {task} {group}")
        print(f"{over} of {a.groups} groups flagged")


if __name__ == "__main__":
    main()
