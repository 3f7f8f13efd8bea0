"""Held-out loss of fits with `cat_fold_evidence` on categorical data, against the same fits
without it: claims-like counts ("poisson" with an exposure offset, a 40-level Zipf region and a
12-level brand column), a categorical regression set (a 50-level Zipf neighbourhood and an 8-level
type column beside numeric ones), a categorical classification set ("binary"; a 30- and a 10-level
column) and the same columns with three ordered tiers ("multiclass"); each plain and with
monotone_constraints on a numeric column whose effect rises. Per row the mean over the seeds and
the seeds' spread (standard deviation); run it with two builds to compare.

    python bench/fold_evidence_held_out.py [--seeds 5] [--rows 4000] [--rounds 100]
"""
import argparse
import warnings

import numpy as np

import ornavex


def zipf_codes(rng, levels, n, power=1.0):
    share = 1.0 / np.arange(1, levels + 1) ** power
    return rng.choice(levels, n, p=share / share.sum())


def claims(seed, n, draw):
    """Rows drawn with seed `draw` from the generator of `seed`: claim counts per policy: a gamma-mixed rate over region, brand, driver age (U-shaped),
    bonus level (rising) and density, times the exposure."""
    effects = np.random.default_rng(seed + 100)
    region_eff, brand_eff = effects.normal(0.0, 0.5, 40), effects.normal(0.0, 0.3, 12)
    rng = np.random.default_rng(draw)
    region, brand = zipf_codes(rng, 40, n), rng.integers(0, 12, n)
    age, bonus, density = rng.uniform(18, 90, n), rng.gamma(2.0, 15.0, n) + 50, rng.lognormal(5.0, 1.5, n)
    exposure = np.clip(rng.beta(1.5, 1.0, n), 0.02, 1.0)
    eta = (np.log(0.25) + region_eff[region] + brand_eff[brand] + 0.02 * (bonus - 80) + 0.0006 * (age - 45) ** 2
           + 0.08 * np.log(density))
    y = rng.poisson(exposure * np.exp(eta) * rng.gamma(2.0, 0.5, n)).astype(np.float64)
    x = np.column_stack([region, brand, bonus, age, density])
    return x, y, np.log(exposure)


def neighbourhoods(seed, n, draw):
    """Rows drawn with seed `draw` from the generator of `seed`: a price-like label over a neighbourhood, a type, the area (rising) and two other numbers."""
    effects = np.random.default_rng(seed + 200)
    hood_eff, type_eff = effects.normal(0.0, 0.6, 50), effects.normal(0.0, 0.3, 8)
    rng = np.random.default_rng(draw)
    hood, kind = zipf_codes(rng, 50, n, 0.8), rng.integers(0, 8, n)
    area, age, rooms = rng.lognormal(4.5, 0.4, n), rng.uniform(0, 100, n), rng.integers(1, 7, n)
    y = (hood_eff[hood] + type_eff[kind] + 0.8 * np.log(area) - 0.004 * age + 0.05 * rooms
         + 0.3 * np.sin(age / 15.0) + 0.35 * rng.standard_t(5, n))
    x = np.column_stack([hood, kind, area, age, rooms])
    x[rng.random(n) < 0.03, 3] = np.nan
    return x, y, None


def churn(seed, n, draw):
    """Rows drawn with seed `draw` from the generator of `seed`: a yes/no label over a 30-level plan, a 10-level channel, tenure (rising) and two numbers."""
    effects = np.random.default_rng(seed + 300)
    plan_eff, channel_eff = effects.normal(0.0, 0.8, 30), effects.normal(0.0, 0.4, 10)
    rng = np.random.default_rng(draw)
    plan, channel = zipf_codes(rng, 30, n, 0.7), rng.integers(0, 10, n)
    tenure, usage, calls = rng.exponential(24.0, n), rng.normal(size=n), rng.poisson(2.0, n)
    eta = plan_eff[plan] + channel_eff[channel] + 0.03 * (tenure - 24) + 0.5 * usage * (calls > 2) - 0.3
    y = (rng.random(n) < 1.0 / (1.0 + np.exp(-eta))).astype(np.float64)
    return np.column_stack([plan, channel, tenure, usage, calls]), y, None


def tiers(seed, n, draw):
    """Rows drawn with seed `draw` from the generator of `seed`: three ordered tiers over the
    churn columns."""
    x, _, _ = churn(seed, n, draw)
    effects = np.random.default_rng(seed + 400)
    plan_eff, channel_eff = effects.normal(0.0, 0.8, 30), effects.normal(0.0, 0.4, 10)
    plan, channel = x[:, 0].astype(int), x[:, 1].astype(int)
    eta = plan_eff[plan] + channel_eff[channel] + 0.03 * (x[:, 2] - 24) + 0.5 * x[:, 3]
    noise = np.random.default_rng(draw + 7).logistic(size=n)
    return x, np.digitize(eta + noise, [-0.8, 0.8]).astype(np.float64), None


KINDS = {"claims (poisson)": ("poisson", claims), "neighbourhoods (regression)": ("regression", neighbourhoods),
         "churn (binary)": ("binary", churn), "tiers (multiclass)": ("multiclass", tiers)}


def held_out_loss(task, y, raw):
    if task == "poisson":
        mu = np.maximum(raw, 1e-300)
        return float(2.0 * np.mean(np.where(y > 0, y * np.log(np.maximum(y, 1e-300) / mu), 0.0) - (y - mu)))
    if task == "regression":
        return float(np.sqrt(np.mean((y - raw) ** 2)))
    if task == "binary":
        p = np.clip(1.0 / (1.0 + np.exp(-raw)), 1e-12, 1 - 1e-12)
        return float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))
    z = raw.reshape(len(y), -1)
    z = z - z.max(axis=1, keepdims=True)
    log_p = z - np.log(np.exp(z).sum(axis=1, keepdims=True))
    return float(-np.mean(log_p[np.arange(len(y)), y.astype(int)]))


def fit_loss(task, make, seed, rows, rounds, cfe, monotone):
    x, y, off = make(seed, rows, seed)
    xt, yt, offt = make(seed, 20000, seed + 1000)
    model = ornavex.OrnavexModel(task=task, seed=seed, learning_rate=0.1, max_depth=5, cat_fold_evidence=cfe,
                                 cat_features=[True, True, False, False, False],
                                 monotone_constraints=[0, 0, 1, 0, 0] if monotone else [])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model.fit(x, y, rounds, init_score=off)
    raw = np.asarray(model.predict(xt, init_score=offt))
    served = raw.mean() / yt.mean() if task == "poisson" else float("nan")
    return held_out_loss(task, yt, raw), served


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, default=5)
    parser.add_argument("--rows", type=int, default=4000)
    parser.add_argument("--rounds", type=int, default=100)
    args = parser.parse_args()
    print(f"{args.rows} training rows, 20000 held-out rows, {args.rounds} rounds, lr 0.1, depth 5, "
          f"{args.seeds} seeds")
    header = (f"{'data':>28} {'mono':>4} | {'with cfe':>16} {'without':>16} | {'served/label':>12}")
    print(header)
    print("-" * len(header))
    for name, (task, make) in KINDS.items():
        for monotone in (False, True):
            runs = {cfe: [fit_loss(task, make, s, args.rows, args.rounds, cfe, monotone) for s in range(args.seeds)]
                    for cfe in (True, False)}
            cells = []
            for cfe in (True, False):
                losses = np.array([r[0] for r in runs[cfe]])
                cells.append(f"{losses.mean():8.4f} ±{losses.std():6.4f}")
            served = np.array([r[1] for r in runs[True]])
            ratio = f"{served.min():.2f}-{served.max():.2f}" if task == "poisson" else "-"
            print(f"{name:>28} {'yes' if monotone else 'no':>4} | {cells[0]:>16} {cells[1]:>16} | {ratio:>12}",
                  flush=True)
    print("loss: held-out Poisson deviance, RMSE, log loss (binary, multiclass); served/label: held-out served mean over label mean "
          "of the cfe fits")


if __name__ == "__main__":
    main()
