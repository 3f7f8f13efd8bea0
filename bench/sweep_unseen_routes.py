"""Rows the fit never saw are served within what the training rows set, over random groups drawn
from the product of tasks, growth policies, row sampling (none, subsample, bootstrap, GOSS,
bagging_temperature), leaf kinds (plain, lookup, experts, vector leaves for "multiclass"),
extra split families, start margins and sample weights with zeros. Each group trains on 800
rows without NaN in column 0 and with a Zipf-coded column whose rarer levels the training rows
miss, then predicts 400 held-out rows of the same generator with NaN in column 0 on every third
row: "poisson" rows must stay within 10x the largest training label and their mean within 1.5x
of their labels' mean; other tasks within the training predictions' range widened by its spread
(the checks of tests/python/test_untaken_routes.py). A group whose held-out rows of levels
training held, without the new NaN, fail the same check is counted as "fit off": the fit serves
new rows off whatever their routes (a "poisson" fit on 800 noisy rows may serve held-out rows a
mean below 1/1.5 of theirs).

    python bench/sweep_unseen_routes.py --groups 1000 --seed 11 --jobs 4

prints the groups checked and flagged per task and per sampling, then each flagged group.
"""
import argparse
import itertools
import multiprocessing
import pathlib
import sys
import warnings

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests/python"))
from test_untaken_routes import (  # noqa: E402
    CATEGORICAL, POLICIES, SAMPLING, held_out_with_new_nan, rows, served_within_training)

TASKS = ["regression", "binary", "multiclass", "poisson", "rank"]
LEAVES = {"plain": {}, "lookup": dict(cat_lookup_smooth=5.0), "experts": dict(adaptive_leaf_experts=True,
                                                                              cat_lookup_smooth=5.0),
          "vector": dict(multi_output_tree=True)}
EXTRAS = {"none": {}, "honest": dict(honest=True), "extra_trees": dict(extra_trees=True),
          "oblique": dict(sparse_oblique_splits=True), "pairs": dict(jit_catpair_enabled=True),
          "two_trees": dict(n_trees_per_round=2), "intervals": dict(interval_splits=True)}


def product():
    for task, policy, sampling, leaves, extra, offsets, zeros in itertools.product(
            TASKS, POLICIES, SAMPLING, LEAVES, EXTRAS, (False, True), (False, True)):
        if leaves == "vector" and task != "multiclass":
            continue
        yield task, policy, sampling, leaves, extra, offsets, zeros


def run_group(group):
    import ornavex

    task, policy, sampling, leaves, extra, offsets, zeros, seed = group
    x, y, offset = rows(task, 1200, seed)
    k = 3 if task == "multiclass" else 1
    start = offset if task == "poisson" else 0.3 * np.random.default_rng(seed).normal(size=1200 * k)
    weights = np.where(np.random.default_rng(seed + 1).random(800) < 0.2, 0.0, 1.0) if zeros else np.ones(800)
    settings = dict(task=task, grow_policy=policy, cat_features=CATEGORICAL, seed=seed, learning_rate=0.1,
                    **SAMPLING[sampling], **LEAVES[leaves], **EXTRAS[extra])
    train = dict(init_score=start[:800 * k]) if offsets else {}
    held = dict(init_score=start[800 * k:]) if offsets else {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = ornavex.OrnavexModel(**settings)
        try:
            model.fit(x[:800], y[:800], 60, sample_weight=weights, **train)
        except ValueError as refusal:
            return group, "refused", str(refusal)
        train_pred = model.predict(x[:800], **train).reshape(800, k)[weights > 0].ravel()
        held_pred = model.predict(held_out_with_new_nan(x[800:]), **held)
        # Held-out rows that take only routes training rows took: a level training held, no NaN.
        usual = np.isin(x[800:, 3], x[:800, 3][weights > 0])
        usual_pred = model.predict(x[800:][usual], **({"init_score": start[800 * k:].reshape(-1, k)[usual].ravel()}
                                                        if offsets else {}))
    fault = served_within_training(task, y[:800][weights > 0], train_pred, y[800:], held_pred)
    if fault and served_within_training(task, y[:800][weights > 0], train_pred, y[800:][usual], usual_pred):
        return group, "fit", fault  # held-out rows without new NaN are served off too
    return group, "flagged" if fault else "ok", fault


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--groups", type=int, default=300)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--jobs", type=int, default=4)
    args = parser.parse_args()
    cells = list(product())
    rng = np.random.default_rng(args.seed)
    picks = rng.choice(len(cells), size=min(args.groups, len(cells)), replace=False)
    groups = [cells[i] + (int(rng.integers(0, 1_000_000)),) for i in picks]
    with multiprocessing.Pool(args.jobs) as pool:
        results = pool.map(run_group, groups, chunksize=4)
    print(f"{len(cells)} cells in the product, {len(results)} groups drawn with seed {args.seed}")
    for name, index in (("task", 0), ("sampling", 2)):
        print(f"\n| {name} | checked | flagged | fit off | refused |\n|---|---|---|---|---|")
        for value in dict.fromkeys(g[index] for g, _, _ in results):
            mine = [s for g, s, _ in results if g[index] == value]
            checked = len(mine) - mine.count("refused")
            print(f"| {value} | {checked} | {mine.count('flagged')} | {mine.count('fit')} | {mine.count('refused')} |")
    for group, status, detail in results:
        if status in ("flagged", "fit"):
            print(status, group, detail)


if __name__ == "__main__":
    main()
