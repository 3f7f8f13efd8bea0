"""Rows served through parts of a tree no weighted training row filled: routes no such row took
(category levels training never held, NaN where training had none) and lookup cells no such row
filled: what they are served and what that does to held-out loss. Eight cases; served, loss,
poisson, leaf_slopes and cost given --pythons print one column per interpreter (each runs the fits under its own
build), without it this interpreter alone; run lookup_cells and lookup_loss with the Python of each
build to compare them:

  served    a claims-like "poisson" set (8,000 training rows; 5 numeric columns with 2 % NaN; a
            250-level Zipf postcode column and a 15-level region column, both categorical;
            exposure in (0, 1] as init_score=log(exposure); gamma-mixed counts at mean 2) and
            4,000 held-out rows from the same generator: the served mean over the held-out rows
            whose postcode training never held, and over all held-out rows, as multiples of
            their labels' mean, at the default settings, subsample_rate=0.8 and use_bootstrap
  loss      held-out loss on three data kinds, 3 seeds each: the claims set (poisson deviance),
            friedman1 trained without NaN and predicted with 10 % NaN cells (RMSE), and a
            binary set of three Zipf-coded categorical columns whose held-out rows bring new
            levels (log loss; at the default settings and at a slower pace)
  poisson   held-out "poisson" deviance where held-out rows take such routes, under the route rule
            of each build: six seeds per data kind and row sampling (default, subsample_rate=0.8,
            use_bootstrap), paired by seed. Data kinds: claims (the set of served, new postcodes
            held out, 100 rounds); friedman (friedman1, 4,000 training rows, with counts ~
            Poisson(exp((y - 14) / 5)), held-out rows with 10 % NaN cells where training had
            none, 100 rounds); zipf (the rows of tests/python/test_untaken_routes.py: three numeric
            columns, an 80-level Zipf code, exposures as offsets, gamma-mixed counts; 2,000
            training rows, a third of the held-out rows with NaN in the strongest column, 60
            rounds). Prints, per data kind and sampling, each build's mean deviance, the seeds on
            which the last build is better / worse than the first, and the largest held-out
            prediction over the largest label
  leaf_slopes
            held-out loss of adaptive_leaf_experts fits, whose leaves hold slopes, where held-out
            rows hold NaN in columns training held none in, 3 seeds each, at the default settings,
            subsample_rate=0.8 and use_bootstrap: Friedman's first function of ten uniform
            columns (4,000 training rows, held-out rows with 10 % NaN cells; RMSE, and "poisson"
            deviance of counts ~ Poisson(exp((y - 14) / 5))), zipf (the rows of poisson, "poisson"
            deviance) and three Zipf-coded columns as in loss with 10 % NaN cells in the held-out
            rows' two numeric ones ("binary" log loss, cat_lookup_smooth=5). Prints each build's
            mean loss and the seeds on which the last build is better / worse than the first
  lookup_cells
            a lookup leaf serves a row of a level its rows never held (or a missing code) from a
            cell no weighted row filled, or from its default; these should serve the leaf's own
            value. Claims (exposure offsets as init_score, gamma-mixed "poisson" counts, a region
            column and five numeric columns with 2 % NaN; held-out rows drawn from the same
            generator), with lookups (cat_lookup_smooth=5): the held-out served mean over the label
            mean, the largest served row against the largest label, and training rows of weight 0
            (the served mean over their labels)
  lookup_loss
            held-out loss with lookups (cat_lookup_smooth=5) over seeds, on three data kinds: claims
            ("poisson" deviance), a 600-level Zipf code with a 40- and a 7-level code ("regression"
            squared error) and the same columns as classes ("binary" log loss)
  cost      fit seconds (best of two, on three CPUs) of 400,000 and 1,000,000 rows of 30 numeric
            columns and a 200-level categorical one, 30 rounds, depth-wise depth 6 and leaf-wise
            64 leaves; with 5 % NaN in every fifth numeric column, without NaN (every threshold is
            on a feature no row misses) and without NaN but with sample weights: the routes of
            every split are pinned by its node's rows
  sweep     whether rows the fit never saw are served within what the training rows set, over
            random groups drawn from the product of tasks, growth policies, row sampling (none,
            subsample, bootstrap, GOSS, bagging_temperature), leaf kinds (plain, lookup, experts,
            vector leaves for "multiclass"), extra split families, start margins and sample
            weights with zeros. Each group trains on 800 rows without NaN in column 0 and with a
            Zipf-coded column whose rarer levels the training rows miss, then predicts 400
            held-out rows of the same generator with NaN in column 0 on every third row:
            "poisson" rows must stay within 10x the largest training label and their mean within
            1.5x of their labels' mean; other tasks within the training predictions' range widened
            by its spread (the checks of tests/python/test_untaken_routes.py). A group whose
            held-out rows of levels training held, without the new NaN, fail the same check is
            counted as "fit off": the fit serves new rows off whatever their routes (a "poisson"
            fit on 800 noisy rows may serve held-out rows a mean below 1/1.5 of theirs). Prints
            the groups checked and flagged per task and per sampling, then each flagged group

    python bench/unseen_routes.py served loss --pythons ../previous/.venv/bin/python .venv/bin/python
    python bench/unseen_routes.py poisson --pythons ../previous/.venv/bin/python .venv/bin/python
    python bench/unseen_routes.py leaf_slopes --pythons ../previous/.venv/bin/python .venv/bin/python
    python bench/unseen_routes.py lookup_cells lookup_loss [--seeds 0 1 2]
    python bench/unseen_routes.py cost --pythons ../previous/.venv/bin/python .venv/bin/python
    python bench/unseen_routes.py sweep --groups 1000 --seed 11 --jobs 4
"""
import argparse
import itertools
import json
import multiprocessing
import pathlib
import subprocess
import sys
import warnings

import numpy as np

from named_cases import case_parser, run_cases


def untaken_routes():
    """The rows and checks of tests/python/test_untaken_routes.py (imported only by the cases that
    use them, as it needs pytest)."""
    tests = str(pathlib.Path(__file__).resolve().parents[1] / "tests/python")
    if tests not in sys.path:
        sys.path.insert(0, tests)
    import test_untaken_routes

    return test_untaken_routes

SEEDS = (0, 1, 2)
SAMPLING = {"default": {}, "subsample_rate=0.8": {"subsample_rate": 0.8}, "use_bootstrap": {"use_bootstrap": True}}
CLAIMS_CATS = [False] * 5 + [True, True]


def claims(n, seed):
    """Claims-like rows: the level effects are fixed, the rows drawn from `seed`."""
    effects = np.random.default_rng(1234)
    postcode = effects.normal(0.0, 0.5, 250)
    region = effects.normal(0.0, 0.3, 15)
    zipf = 1.0 / np.arange(1, 251) ** 1.35
    zipf /= zipf.sum()
    rng = np.random.default_rng(seed)
    x = np.empty((n, 7))
    x[:, :5] = rng.normal(size=(n, 5))
    x[:, 5] = rng.choice(250, size=n, p=zipf)
    x[:, 6] = rng.integers(0, 15, size=n)
    exposure = rng.uniform(0.01, 1.0, size=n)
    level = 0.4 * x[:, 0] - 0.3 * x[:, 1] + 0.2 * np.abs(x[:, 2]) + postcode[x[:, 5].astype(int)]
    level += region[x[:, 6].astype(int)]
    mu = np.exp(level) * exposure
    mu *= 2.0 / mu.mean()
    y = rng.poisson(mu * rng.gamma(2.0, 0.5, size=n)).astype(float)
    for c in range(5):
        x[rng.random(n) < 0.02, c] = np.nan
    return x, y, np.log(exposure)


def claims_split(seed):
    x, y, offset = claims(12_000, seed)
    return (x[:8000], y[:8000], offset[:8000]), (x[8000:], y[8000:], offset[8000:])


def poisson_deviance(y, mu):
    mu = np.maximum(mu, 1e-300)
    term = np.where(y > 0, y * np.log(np.where(y > 0, y, 1.0) / mu), 0.0)
    return float(np.mean(2.0 * (term - (y - mu))))


def friedman_nan(seed):
    from sklearn.datasets import make_friedman1

    x, y = make_friedman1(n_samples=8000, n_features=10, noise=1.0, random_state=seed)
    xh = x[6000:].copy()
    xh[np.random.default_rng(seed).random(xh.shape) < 0.1] = np.nan
    return (x[:6000], y[:6000]), (xh, y[6000:])


def new_levels(seed):
    """Three Zipf-coded columns (60, 300 and 1,500 levels) and two numeric ones; the held-out
    rows come from the same generator, so the rarer levels are often new to the fit."""
    effects = np.random.default_rng(99)
    sizes = (60, 300, 1500)
    tables = [effects.normal(0.0, 0.8, k) for k in sizes]
    rng = np.random.default_rng(seed)
    n = 9000
    x = np.empty((n, 5))
    for c, k in enumerate(sizes):
        p = 1.0 / np.arange(1, k + 1) ** 1.1
        x[:, c] = rng.choice(k, size=n, p=p / p.sum())
    x[:, 3:] = rng.normal(size=(n, 2))
    z = sum(t[x[:, c].astype(int)] for c, t in enumerate(tables)) + 0.5 * x[:, 3] - 0.4 * x[:, 4]
    y = (rng.random(n) < 1.0 / (1.0 + np.exp(-z))).astype(float)
    return (x[:6000], y[:6000]), (x[6000:], y[6000:])


def log_loss(y, margin):
    return float(np.mean(np.logaddexp(0.0, margin) - y * margin))


def served_rows():
    import ornavex

    out = []
    for seed in SEEDS:
        (xt, yt, ot), (xh, yh, oh) = claims_split(seed)
        unseen = ~np.isin(xh[:, 5], np.unique(xt[:, 5]))
        for name, kw in SAMPLING.items():
            m = ornavex.OrnavexModel(task="poisson", cat_features=CLAIMS_CATS, seed=seed, **kw)
            m.fit(xt, yt, 100, init_score=ot)
            p = m.predict(xh, init_score=oh)
            out.append({"seed": seed, "sampling": name, "unseen": int(unseen.sum()),
                        "unseen_ratio": float(p[unseen].mean() / yh[unseen].mean()),
                        "all_ratio": float(p.mean() / yh.mean())})
    return out


def held_out_losses():
    import ornavex

    out = []
    for seed in SEEDS:
        (xt, yt, ot), (xh, yh, oh) = claims_split(seed)
        for name, kw in SAMPLING.items():
            m = ornavex.OrnavexModel(task="poisson", cat_features=CLAIMS_CATS, seed=seed, **kw)
            m.fit(xt, yt, 100, init_score=ot)
            out.append({"data": "claims deviance", "sampling": name, "seed": seed,
                        "loss": poisson_deviance(yh, m.predict(xh, init_score=oh))})
        (xt, yt), (xh, yh) = friedman_nan(seed)
        for name, kw in SAMPLING.items():
            m = ornavex.OrnavexModel(seed=seed, **kw)
            m.fit(xt, yt, 200)
            out.append({"data": "friedman1 NaN RMSE", "sampling": name, "seed": seed,
                        "loss": float(np.sqrt(np.mean((m.predict(xh) - yh) ** 2)))})
        (xt, yt), (xh, yh) = new_levels(seed)
        # The default settings overfit 1,500 levels; the slower fit is the one a user would keep.
        for label, pace in (("new levels log loss", {}), ("new levels log loss, lr 0.05 depth 4",
                                                          {"learning_rate": 0.05, "max_depth": 4})):
            for name, kw in SAMPLING.items():
                m = ornavex.OrnavexModel(task="binary", cat_features=[True, True, True, False, False], seed=seed,
                                         **pace, **kw)
                m.fit(xt, yt, 200)
                out.append({"data": label, "sampling": name, "seed": seed, "loss": log_loss(yh, m.predict(xh))})
    return out


def cost_rows(n, nan, weighted):
    """Rows of 30 numeric columns and a 200-level categorical one, 5 % NaN in every fifth numeric
    column with `nan` (else none: every threshold split is on a feature no row misses), and
    sample weights in (0, 2) with `weighted`."""
    rng = np.random.default_rng(5)
    x = rng.normal(size=(n, 31))
    x[:, 30] = rng.integers(0, 200, size=n)
    y = np.sin(x[:, 0]) + x[:, 1] * x[:, 2] + 0.3 * rng.normal(size=200)[x[:, 30].astype(int)] + rng.normal(size=n)
    if nan:
        for c in range(0, 30, 5):
            x[rng.random(n) < 0.05, c] = np.nan
    return x, y, rng.uniform(0.0, 2.0, size=n) if weighted else None


COST_DATA = {"400k, NaN": (400_000, True, False), "400k, no NaN": (400_000, False, False),
             "400k, no NaN, weights": (400_000, False, True), "1M, no NaN": (1_000_000, False, False)}
COST_POLICIES = {"depthwise": dict(max_depth=6), "leafwise": dict(max_leaves=64, max_depth=16)}


def fit_seconds():
    import time

    import ornavex

    out = {}
    for data, (n, nan, weighted) in COST_DATA.items():
        x, y, w = cost_rows(n, nan, weighted)
        for policy, kw in COST_POLICIES.items():
            best = float("inf")
            for _ in range(2):
                m = ornavex.OrnavexModel(grow_policy=policy, cat_features=[False] * 30 + [True], seed=1, **kw)
                start = time.perf_counter()
                m.fit(x.copy(), y, 30, sample_weight=w)
                best = min(best, time.perf_counter() - start)
            out[f"{policy}, {data}"] = best
    return out


POISSON_SEEDS = range(6)
POISSON_SAMPLING = {"default": {}, "subsample 0.8": {"subsample_rate": 0.8}, "bootstrap": {"use_bootstrap": True}}


def friedman_counts(seed):
    from sklearn.datasets import make_friedman1

    x, y = make_friedman1(n_samples=6000, n_features=10, noise=1.0, random_state=seed)
    rng = np.random.default_rng(seed)
    counts = rng.poisson(np.exp((y - 14) / 5)).astype(float)
    held = x[4000:].copy()
    held[rng.random(held.shape) < 0.1] = np.nan
    return (x[:4000], counts[:4000], None), (held, counts[4000:], None)


def zipf_rows(seed):
    untaken = untaken_routes()
    x, y, offset = untaken.rows("poisson", 3000, seed)
    held = untaken.held_out_with_new_nan(x[2000:])
    return (x[:2000], y[:2000], offset[:2000]), (held, y[2000:], offset[2000:])


def poisson_fits():
    from ornavex import OrnavexModel

    untaken = untaken_routes()
    kinds = {"claims": (claims_split, CLAIMS_CATS, 100),
             "friedman": (friedman_counts, None, 100), "zipf": (zipf_rows, untaken.CATEGORICAL, 60)}
    out = []
    for kind, (make, cats, rounds) in kinds.items():
        for seed in POISSON_SEEDS:
            (xt, yt, ot), (xh, yh, oh) = make(seed)
            for name, sampling in POISSON_SAMPLING.items():
                model = OrnavexModel(task="poisson", seed=seed, **({"cat_features": cats} if cats else {}), **sampling)
                model.fit(xt, yt, rounds, **({} if ot is None else {"init_score": ot}))
                p = np.asarray(model.predict(xh, **({} if oh is None else {"init_score": oh})))
                out.append([kind, name, seed, poisson_deviance(yh, p), float(p.max() / yt.max())])
    return out


def new_levels_with_nan(seed):
    """The rows of new_levels, with 10 % NaN cells in the held-out rows' numeric columns."""
    (xt, yt), (xh, yh) = new_levels(seed)
    xh = xh.copy()
    numeric = xh[:, 3:]
    numeric[np.random.default_rng(seed).random(numeric.shape) < 0.1] = np.nan
    return (xt, yt, None), (xh, yh, None)


def friedman_rows(seed, counts):
    """Friedman's first function of ten uniform columns (6,000 rows: 4,000 to train), with noise 1,
    or counts ~ Poisson(exp((y - 14) / 5)) of it; the held-out rows get 10 % NaN cells."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(6000, 10))
    y = (10.0 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20.0 * (x[:, 2] - 0.5) ** 2 + 10.0 * x[:, 3] + 5.0 * x[:, 4]
         + rng.normal(size=6000))
    if counts:
        y = rng.poisson(np.exp((y - 14.0) / 5.0)).astype(float)
    held = x[4000:].copy()
    held[rng.random(held.shape) < 0.1] = np.nan
    return (x[:4000], y[:4000], None), (held, y[4000:], None)


def leaf_slope_fits():
    from ornavex import OrnavexModel

    def rmse(y, p, init):
        return float(np.sqrt(np.mean((p - y) ** 2)))

    kinds = {"friedman counts, deviance": ("poisson", lambda seed: friedman_rows(seed, True), {}, 100),
             "friedman1, RMSE": ("regression", lambda seed: friedman_rows(seed, False), {}, 200),
             "zipf counts, deviance": ("poisson", zipf_rows, {"cat_features": untaken_routes().CATEGORICAL}, 60),
             "zipf codes, log loss": ("binary", new_levels_with_nan,
                                      {"cat_features": [True] * 3 + [False] * 2, "cat_lookup_smooth": 5.0}, 200)}
    losses = {"poisson": lambda y, p, init: poisson_deviance(y, p), "regression": rmse,
              "binary": lambda y, p, init: log_loss(y, p)}
    out = []
    for kind, (task, make, settings, rounds) in kinds.items():
        for seed in SEEDS:
            (xt, yt, ot), (xh, yh, oh) = make(seed)
            for name, sampling in POISSON_SAMPLING.items():
                model = OrnavexModel(task=task, seed=seed, adaptive_leaf_experts=True, **settings, **sampling)
                model.fit(xt, yt, rounds, **({} if ot is None else {"init_score": ot}))
                p = np.asarray(model.predict(xh, **({} if oh is None else {"init_score": oh})))
                out.append([kind, name, seed, losses[task](yh, p, oh)])
    return out


def leaf_slopes_case(args):
    names, runs = results("leaf_slopes", args.pythons)
    print("Held-out loss of adaptive_leaf_experts fits on rows with NaN where training had none, mean over seeds "
          + ", ".join(map(str, SEEDS)))
    print("| data | sampling | " + " | ".join(names) + " | last vs first: better / worse |")
    print("|---" * (3 + len(names)) + "|")
    for kind, sampling in dict.fromkeys((r[0], r[1]) for r in runs[0]):
        rows = [np.array([r[3] for r in run if r[0] == kind and r[1] == sampling]) for run in runs]
        paired = f"{int((rows[-1] < rows[0]).sum())} / {int((rows[-1] > rows[0]).sum())}"
        print(f"| {kind} | {sampling} | " + " | ".join(f"{r.mean():.4f}" for r in rows) + f" | {paired} |")


# What each case computes, under the interpreter that runs it; cost runs on three CPUs.
WORKERS = {"served": served_rows, "loss": held_out_losses, "poisson": poisson_fits, "cost": fit_seconds,
           "leaf_slopes": leaf_slope_fits}
PINNED = {"served": True, "loss": True, "poisson": False, "cost": True, "leaf_slopes": True}


def results(case, pythons):
    """The interpreters' names and, per interpreter, the case's results."""
    if not pythons:
        return [sys.executable], [WORKERS[case]()]
    runs = []
    for python in pythons:
        command = (["taskset", "-c", "0-2"] if PINNED[case] else []) + [python, __file__, case, "--worker"]
        done = subprocess.run(command, capture_output=True, text=True, check=True)
        runs.append(json.loads(done.stdout.strip().splitlines()[-1]))
    return pythons, runs


def served_case(args):
    names, runs = results("served", args.pythons)
    print("Held-out claims rows: served mean / label mean (unseen postcode rows; all rows)")
    print("| seed | sampling | unseen rows | " + " | ".join(f"{n} unseen | {n} all" for n in names) + " |")
    print("|---" * (3 + 2 * len(names)) + "|")
    for i, row in enumerate(runs[0]):
        cells = []
        for r in runs:
            s = r[i]
            cells += [f"{s['unseen_ratio']:.3g}", f"{s['all_ratio']:.3g}"]
        print(f"| {row['seed']} | {row['sampling']} | {row['unseen']} | " + " | ".join(cells) + " |")


def loss_case(args):
    names, runs = results("loss", args.pythons)
    print("Held-out loss, mean (min .. max) over seeds " + ", ".join(map(str, SEEDS)))
    print("| data | sampling | " + " | ".join(names) + " |")
    print("|---" * (2 + len(names)) + "|")
    keys = []
    for row in runs[0]:
        if (row["data"], row["sampling"]) not in keys:
            keys.append((row["data"], row["sampling"]))
    for data, sampling in keys:
        cells = []
        for r in runs:
            v = [x["loss"] for x in r if x["data"] == data and x["sampling"] == sampling]
            cells.append(f"{np.mean(v):.4f} ({min(v):.4f} .. {max(v):.4f})")
        print(f"| {data} | {sampling} | " + " | ".join(cells) + " |")


def poisson_case(args):
    names, runs = results("poisson", args.pythons)
    print("| data | sampling | " + " | ".join(f"{p} deviance" for p in names)
          + " | last vs first: better / worse | " + " | ".join(f"{p} max / label max" for p in names) + " |")
    print("|---" * (3 + 2 * len(names)) + "|")
    for kind, sampling in dict.fromkeys((r[0], r[1]) for r in runs[0]):
        rows = [np.array([r[3:] for r in run if r[0] == kind and r[1] == sampling]) for run in runs]
        paired = f"{int((rows[-1][:, 0] < rows[0][:, 0]).sum())} / {int((rows[-1][:, 0] > rows[0][:, 0]).sum())}"
        print(f"| {kind} | {sampling} | " + " | ".join(f"{r[:, 0].mean():.4f}" for r in rows) + f" | {paired} | "
              + " | ".join(f"{r[:, 1].max():.3g}" for r in rows) + " |")


def cost_case(args):
    names, runs = results("cost", args.pythons)
    print("Fit seconds, 31 columns, 30 rounds, three CPUs (best of two)")
    print("| policy, data | " + " | ".join(names) + " |")
    print("|---" * (1 + len(names)) + "|")
    for fit in runs[0]:
        print(f"| {fit} | " + " | ".join(f"{r[fit]:.2f}" for r in runs) + " |")


def region_claims(seed, n, regions, mean):
    """Counts at `mean` per unit exposure, gamma-mixed, over a Zipf-distributed region column."""
    rng = np.random.default_rng(seed)
    effects = np.random.default_rng(1000 + regions).normal(0.0, 0.5, regions)
    share = 1.0 / np.arange(1, regions + 1)
    region = rng.choice(regions, n, p=share / share.sum())
    num = rng.normal(size=(n, 5))
    exposure = rng.uniform(0.05, 1.0, n)
    rate = mean * np.exp(effects[region] + 0.4 * num[:, 0] - 0.3 * num[:, 1] + 0.2 * num[:, 2] * num[:, 3])
    y = rng.poisson(exposure * rate * rng.gamma(1.0, size=n)).astype(np.float64)
    num[rng.random(num.shape) < 0.02] = np.nan
    return np.column_stack([region, num]), y, np.log(exposure)


def heavy_counts(seed, n, largest):
    """A 30-level column and counts scaled so that the largest is `largest`."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    x[:, 3] = rng.integers(0, 30, n)
    level = np.random.default_rng(77).normal(0.0, 1.0, 30)[x[:, 3].astype(int)]
    exposure = np.clip(rng.beta(2.0, 1.0, n), 0.01, 1.0)
    c = exposure * np.exp(2.0 * x[:, 0] + level) * rng.gamma(1.0, size=n)
    return x[:, [3, 0, 1, 2]], np.round(c * (largest / c.max())), np.log(exposure)


def high_cardinality(seed, n):
    """A 600-level Zipf code, a 40- and a 7-level code and three numeric columns."""
    rng = np.random.default_rng(seed)
    effects = np.random.default_rng(500)
    share = 1.0 / np.arange(1, 601) ** 1.1
    codes = [rng.choice(600, n, p=share / share.sum()), rng.integers(0, 40, n), rng.integers(0, 7, n)]
    num = rng.normal(size=(n, 3))
    signal = (effects.normal(0, 1, 600)[codes[0]] + effects.normal(0, 0.7, 40)[codes[1]]
              + effects.normal(0, 0.5, 7)[codes[2]] + np.sin(2 * num[:, 0]) + num[:, 1] * num[:, 2])
    return np.column_stack([*codes, num]).astype(np.float64), signal


def lookup_fit(task, x, y, cats, init=None, weights=None, rounds=100, **settings):
    import ornavex

    model = ornavex.OrnavexModel(task=task, seed=0, cat_features=cats, cat_lookup_smooth=5.0, **settings)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model.fit(x, y, rounds, init_score=init, sample_weight=weights)
    return model


def claims_row(name, make, settings, zero_weight_share=0.0):
    x, y, off = make(0, 3000)
    new_x, new_y, new_off = make(1, 4000)
    weights = None
    if zero_weight_share:
        weights = np.where(np.random.default_rng(5).random(len(y)) < zero_weight_share, 0.0, 1.0)
    try:
        model = lookup_fit("poisson", x, y, [True] + [False] * (x.shape[1] - 1), off, weights, **settings)
    except ValueError:
        print(f"{name:<44} {'refused':>10}")
        return
    served = np.asarray(model.predict(new_x, init_score=new_off))
    zero = "-"
    if weights is not None:
        left = weights == 0
        zero = f"{np.asarray(model.predict(x[left], init_score=off[left])).mean() / y[left].mean():.3g}"
    print(f"{name:<44} {served.mean() / new_y.mean():>10.3g} {served.max():>10.3g} {new_y.max():>8.0f} {zero:>10}")


def lookup_cells_case(args):
    print(f"{'claims held out':<44} {'mean/lbl':>10} {'largest':>10} {'lbl max':>8} {'weight 0':>10}")
    regions = lambda mean: (lambda seed, n: region_claims(seed, n, 22, mean))  # noqa: E731
    claims_row("22 regions, mean 50", regions(50.0), {})
    claims_row("22 regions, mean 50, lr 1.0", regions(50.0), {"learning_rate": 1.0})
    claims_row("22 regions, mean 1e4, subsample 0.7", regions(1e4), {"subsample_rate": 0.7})
    claims_row("22 regions, mean 50, 20 % weight 0", regions(50.0), {}, 0.2)
    heavy = lambda seed, n: heavy_counts(seed, n, 1e4)  # noqa: E731
    claims_row("30 levels, counts to 1e4, lr 1.0", heavy, {"learning_rate": 1.0})
    claims_row("30 levels, counts to 1e4, lr 1.0, bootstrap", heavy, {"learning_rate": 1.0, "use_bootstrap": True})
    claims_row("30 levels, counts to 1e4, lr 1.0, 20 % weight 0", heavy, {"learning_rate": 1.0}, 0.2)


def lookup_loss(task, y, p, init=None):
    p = np.asarray(p)
    if task == "poisson":
        return 2.0 * np.mean(np.where(y > 0, y * np.log(np.maximum(y, 1e-300) / p), 0.0) - (y - p))
    if task == "regression":
        return np.mean((y - p) ** 2)
    return np.mean(np.logaddexp(0.0, p) - y * p)


def lookup_held_out_losses(kind, task, settings, seeds):
    out = []
    for seed in seeds:
        if kind == "claims":
            x, y, off = region_claims(seed, 6000, 22, 2.0)
            new_x, new_y, new_off = region_claims(seed + 100, 6000, 22, 2.0)
            cats = [True] + [False] * 5
        else:
            x, signal = high_cardinality(seed, 8000)
            new_x, new_signal = high_cardinality(seed + 100, 8000)
            rng = np.random.default_rng(seed + 7)
            noisy = lambda s: s + rng.normal(size=len(s))  # noqa: E731
            y, new_y = (noisy(signal), noisy(new_signal)) if task == "regression" else (
                (noisy(signal) > 0).astype(np.float64), (noisy(new_signal) > 0).astype(np.float64))
            off = new_off = None
            cats = [True, True, True, False, False, False]
        model = lookup_fit(task, x, y, cats, off, **settings)
        out.append(lookup_loss(task, new_y, model.predict(new_x, init_score=new_off)))
    return out


def lookup_loss_case(args):
    print(f"{'held-out loss':<44} " + " ".join(f"{'seed ' + str(s):>9}" for s in args.seeds) + f" {'mean':>9}")
    for kind, task in (("claims", "poisson"), ("600 levels", "regression"), ("600 levels", "binary")):
        for policy in ("depthwise", "leafwise", "oblivious"):
            for sampling in ({}, {"subsample_rate": 0.7}):
                settings = dict(sampling, grow_policy=policy)
                values = lookup_held_out_losses(kind, task, settings, args.seeds)
                name = f"{kind} {task} {policy}" + (" subsample" if sampling else "")
                print(f"{name:<44} " + " ".join(f"{v:>9.4f}" for v in values) + f" {np.mean(values):>9.4f}")


SWEEP_TASKS = ["regression", "binary", "multiclass", "poisson", "rank"]
SWEEP_LEAVES = {"plain": {}, "lookup": dict(cat_lookup_smooth=5.0),
                "experts": dict(adaptive_leaf_experts=True, cat_lookup_smooth=5.0),
                "vector": dict(multi_output_tree=True)}
SWEEP_EXTRAS = {"none": {}, "honest": dict(honest=True), "extra_trees": dict(extra_trees=True),
                "oblique": dict(sparse_oblique_splits=True), "pairs": dict(jit_catpair_enabled=True),
                "two_trees": dict(n_trees_per_round=2), "intervals": dict(interval_splits=True)}


def sweep_cells():
    untaken = untaken_routes()
    for task, policy, sampling, leaves, extra, offsets, zeros in itertools.product(
            SWEEP_TASKS, untaken.POLICIES, untaken.SAMPLING, SWEEP_LEAVES, SWEEP_EXTRAS, (False, True), (False, True)):
        if leaves == "vector" and task != "multiclass":
            continue
        yield task, policy, sampling, leaves, extra, offsets, zeros


def sweep_group(group):
    import ornavex

    untaken = untaken_routes()
    task, policy, sampling, leaves, extra, offsets, zeros, seed = group
    x, y, offset = untaken.rows(task, 1200, seed)
    k = 3 if task == "multiclass" else 1
    start = offset if task == "poisson" else 0.3 * np.random.default_rng(seed).normal(size=1200 * k)
    weights = np.where(np.random.default_rng(seed + 1).random(800) < 0.2, 0.0, 1.0) if zeros else np.ones(800)
    settings = dict(task=task, grow_policy=policy, cat_features=untaken.CATEGORICAL, seed=seed, learning_rate=0.1,
                    **untaken.SAMPLING[sampling], **SWEEP_LEAVES[leaves], **SWEEP_EXTRAS[extra])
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
        held_pred = model.predict(untaken.held_out_with_new_nan(x[800:]), **held)
        # Held-out rows that take only routes training rows took: a level training held, no NaN.
        usual = np.isin(x[800:, 3], x[:800, 3][weights > 0])
        usual_pred = model.predict(x[800:][usual], **({"init_score": start[800 * k:].reshape(-1, k)[usual].ravel()}
                                                        if offsets else {}))
    fault = untaken.served_within_training(task, y[:800][weights > 0], train_pred, y[800:], held_pred)
    if fault and untaken.served_within_training(task, y[:800][weights > 0], train_pred, y[800:][usual], usual_pred):
        return group, "fit", fault  # held-out rows without new NaN are served off too
    return group, "flagged" if fault else "ok", fault


def sweep_case(args):
    cells = list(sweep_cells())
    rng = np.random.default_rng(args.seed)
    picks = rng.choice(len(cells), size=min(args.groups, len(cells)), replace=False)
    groups = [cells[i] + (int(rng.integers(0, 1_000_000)),) for i in picks]
    with multiprocessing.Pool(args.jobs) as pool:
        runs = pool.map(sweep_group, groups, chunksize=4)
    print(f"{len(cells)} cells in the product, {len(runs)} groups drawn with seed {args.seed}")
    for name, index in (("task", 0), ("sampling", 2)):
        print(f"\n| {name} | checked | flagged | fit off | refused |\n|---|---|---|---|---|")
        for value in dict.fromkeys(g[index] for g, _, _ in runs):
            mine = [s for g, s, _ in runs if g[index] == value]
            checked = len(mine) - mine.count("refused")
            print(f"| {value} | {checked} | {mine.count('flagged')} | {mine.count('fit')} | {mine.count('refused')} |")
    for group, status, detail in runs:
        if status in ("flagged", "fit"):
            print(status, group, detail)


CASES = {"served": served_case, "loss": loss_case, "poisson": poisson_case, "leaf_slopes": leaf_slopes_case,
         "lookup_cells": lookup_cells_case, "lookup_loss": lookup_loss_case, "cost": cost_case, "sweep": sweep_case}


def main():
    parser = case_parser(__doc__, CASES)
    parser.add_argument("--pythons", nargs="*", default=None,
                        help="interpreters to compare, one column each (served, loss, poisson, leaf_slopes, cost)")
    parser.add_argument("--seeds", type=int, nargs="+", default=[0, 1, 2], help="seeds of lookup_loss")
    parser.add_argument("--groups", type=int, default=300, help="groups of sweep")
    parser.add_argument("--seed", type=int, default=0, help="seed of sweep's draw")
    parser.add_argument("--jobs", type=int, default=4, help="processes of sweep")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        print(json.dumps(WORKERS[args.cases[0]]()))
        return
    run_cases(args, CASES)


if __name__ == "__main__":
    main()
