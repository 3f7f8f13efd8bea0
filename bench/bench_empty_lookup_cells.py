"""What rows the fit never saw are served through lookup leaves, and what that does to held-out
loss. A lookup leaf serves a row of a level its rows never held (or a missing code) from a cell
no weighted row filled, or from its default; these should serve the leaf's own value.

Table 1, claims (exposure offsets as init_score, gamma-mixed "poisson" counts, a region column
and five numeric columns with 2 % NaN; held-out rows drawn from the same generator): the held-out
served mean over the label mean, the largest served row against the largest label, and training
rows of weight 0 (the served mean over their labels).

Table 2, held-out loss with lookups (cat_lookup_smooth=5) over seeds, on three data kinds: claims
("poisson" deviance), a 600-level Zipf code with a 40- and a 7-level code ("regression" squared
error) and the same columns as classes ("binary" log loss).

Run it with the Python of each build to compare them:

    python bench/bench_empty_lookup_cells.py [--seeds 0 1 2]
"""
import argparse
import warnings

import numpy as np

import ornavex


def claims(seed, n, regions, mean):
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


def fit(task, x, y, cats, init=None, weights=None, rounds=100, **settings):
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
        model = fit("poisson", x, y, [True] + [False] * (x.shape[1] - 1), off, weights, **settings)
    except ValueError:
        print(f"{name:<44} {'refused':>10}")
        return
    served = np.asarray(model.predict(new_x, init_score=new_off))
    zero = "-"
    if weights is not None:
        left = weights == 0
        zero = f"{np.asarray(model.predict(x[left], init_score=off[left])).mean() / y[left].mean():.3g}"
    print(f"{name:<44} {served.mean() / new_y.mean():>10.3g} {served.max():>10.3g} {new_y.max():>8.0f} {zero:>10}")


def repro_table():
    print(f"{'claims held out':<44} {'mean/lbl':>10} {'largest':>10} {'lbl max':>8} {'weight 0':>10}")
    regions = lambda mean: (lambda seed, n: claims(seed, n, 22, mean))  # noqa: E731
    claims_row("22 regions, mean 50", regions(50.0), {})
    claims_row("22 regions, mean 50, lr 1.0", regions(50.0), {"learning_rate": 1.0})
    claims_row("22 regions, mean 1e4, subsample 0.7", regions(1e4), {"subsample_rate": 0.7})
    claims_row("22 regions, mean 50, 20 % weight 0", regions(50.0), {}, 0.2)
    heavy = lambda seed, n: heavy_counts(seed, n, 1e4)  # noqa: E731
    claims_row("30 levels, counts to 1e4, lr 1.0", heavy, {"learning_rate": 1.0})
    claims_row("30 levels, counts to 1e4, lr 1.0, bootstrap", heavy, {"learning_rate": 1.0, "use_bootstrap": True})
    claims_row("30 levels, counts to 1e4, lr 1.0, 20 % weight 0", heavy, {"learning_rate": 1.0}, 0.2)


def loss(task, y, p, init=None):
    p = np.asarray(p)
    if task == "poisson":
        return 2.0 * np.mean(np.where(y > 0, y * np.log(np.maximum(y, 1e-300) / p), 0.0) - (y - p))
    if task == "regression":
        return np.mean((y - p) ** 2)
    return np.mean(np.logaddexp(0.0, p) - y * p)


def held_out_losses(kind, task, settings, seeds):
    out = []
    for seed in seeds:
        if kind == "claims":
            x, y, off = claims(seed, 6000, 22, 2.0)
            new_x, new_y, new_off = claims(seed + 100, 6000, 22, 2.0)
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
        model = fit(task, x, y, cats, off, **settings)
        out.append(loss(task, new_y, model.predict(new_x, init_score=new_off)))
    return out


def loss_table(seeds):
    print(f"\n{'held-out loss':<44} " + " ".join(f"{'seed ' + str(s):>9}" for s in seeds) + f" {'mean':>9}")
    for kind, task in (("claims", "poisson"), ("600 levels", "regression"), ("600 levels", "binary")):
        for policy in ("depthwise", "leafwise", "oblivious"):
            for sampling in ({}, {"subsample_rate": 0.7}):
                settings = dict(sampling, grow_policy=policy)
                values = held_out_losses(kind, task, settings, seeds)
                name = f"{kind} {task} {policy}" + (" subsample" if sampling else "")
                print(f"{name:<44} " + " ".join(f"{v:>9.4f}" for v in values) + f" {np.mean(values):>9.4f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seeds", type=int, nargs="+", default=[0, 1, 2])
    args = parser.parse_args()
    repro_table()
    loss_table(args.seeds)


if __name__ == "__main__":
    main()
