"""Rows that take a route no weighted training row of a tree took: category levels training never
held, NaN where training had none. Two tables, each with one column per interpreter given:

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

  cost      with --cost: fit seconds (best of two, on three CPUs) of 400,000 and 1,000,000 rows of
            30 numeric columns and a 200-level categorical one, 30 rounds, depth-wise depth 6 and
            leaf-wise 64 leaves; with 5 % NaN in every fifth numeric column, without NaN (every
            threshold is on a feature no row misses) and without NaN but with sample weights:
            the routes of every split are pinned by its node's rows

    python bench/unseen_routes.py --pythons /work/ref/venv-base/bin/python .venv/bin/python [--cost | --cost-only]

Without --pythons the tables hold this interpreter alone.
"""
import argparse
import json
import subprocess
import sys

import numpy as np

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


TABLES = {"served": served_rows, "loss": held_out_losses, "cost": fit_seconds}


def run_here(tables):
    return {name: TABLES[name]() for name in tables}


def run_under(python, tables):
    command = ["taskset", "-c", "0-2", python, __file__, "--worker", "--tables", *tables]
    done = subprocess.run(command, capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def print_served(names, results):
    print("Held-out claims rows: served mean / label mean (unseen postcode rows; all rows)")
    print("| seed | sampling | unseen rows | " + " | ".join(f"{n} unseen | {n} all" for n in names) + " |")
    print("|---" * (3 + 2 * len(names)) + "|")
    for i, row in enumerate(results[0]["served"]):
        cells = []
        for r in results:
            s = r["served"][i]
            cells += [f"{s['unseen_ratio']:.3g}", f"{s['all_ratio']:.3g}"]
        print(f"| {row['seed']} | {row['sampling']} | {row['unseen']} | " + " | ".join(cells) + " |")


def print_losses(names, results):
    print("\nHeld-out loss, mean (min .. max) over seeds " + ", ".join(map(str, SEEDS)))
    print("| data | sampling | " + " | ".join(names) + " |")
    print("|---" * (2 + len(names)) + "|")
    keys = []
    for row in results[0]["loss"]:
        if (row["data"], row["sampling"]) not in keys:
            keys.append((row["data"], row["sampling"]))
    for data, sampling in keys:
        cells = []
        for r in results:
            v = [x["loss"] for x in r["loss"] if x["data"] == data and x["sampling"] == sampling]
            cells.append(f"{np.mean(v):.4f} ({min(v):.4f} .. {max(v):.4f})")
        print(f"| {data} | {sampling} | " + " | ".join(cells) + " |")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pythons", nargs="*", default=None, help="interpreters to compare, one column each")
    parser.add_argument("--cost", action="store_true", help="also time the large fits")
    parser.add_argument("--cost-only", action="store_true", help="time the large fits alone")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--tables", nargs="*", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        print(json.dumps(run_here(args.tables)))
        return
    tables = ["cost"] if args.cost_only else ["served", "loss"] + (["cost"] if args.cost else [])
    names = args.pythons or [sys.executable]
    results = [run_under(p, tables) for p in names] if args.pythons else [run_here(tables)]
    if "served" in tables:
        print_served(names, results)
        print_losses(names, results)
    if "cost" in tables:
        print("\nFit seconds, 31 columns, 30 rounds, three CPUs (best of two)")
        print("| policy, data | " + " | ".join(names) + " |")
        print("|---" * (1 + len(names)) + "|")
        for fit in results[0]["cost"]:
            print(f"| {fit} | " + " | ".join(f"{r['cost'][fit]:.2f}" for r in results) + " |")


if __name__ == "__main__":
    main()
