"""What `cat_fold_evidence` serves and what it costs, in four cases:

  held_out     held-out loss of fits with `cat_fold_evidence` on categorical data, against the same
               fits without it: claims-like counts ("poisson" with an exposure offset, a 40-level
               Zipf region and a 12-level brand column), a categorical regression set (a 50-level
               Zipf neighbourhood and an 8-level type column beside numeric ones), a categorical
               classification set ("binary"; a 30- and a 10-level column) and the same columns with
               three ordered tiers ("multiclass"); each plain and with monotone_constraints on a
               numeric column whose effect rises. Per row the mean over the seeds and the seeds'
               spread (standard deviation); 20,000 held-out rows
  served_mean  whether such fits serve what their labels say: per task (poisson with and without an
               exposure offset, regression, binary, multiclass), with and without
               monotone_constraints on the numeric column the label rises with, on a 20- to 60-level
               categorical column and heavy-tailed counts (the largest training count 1e4) at
               learning rate 1.0 by default, the served mean over the label mean on the training
               rows and on held-out rows of the same generator, and the held-out loss against the
               same fit without `cat_fold_evidence`, over several seeds
  paths        whether it serves every level of its column near its labels on held-out rows, over
               the product of the paths a fit takes after the evidence is built: row sampling x
               growth policy x task, then leaf kinds, start margins, sample weights and several
               trees a round per task. The data: ten levels of a column, eight with label shares
               0.1 to 0.38 and two at 0.95 (so the prior lies above every low level), the raw column
               demoted so that a level reaches the trees only through its evidence; 2000 training
               and 20000 held-out rows of the same generator. Per fit: the mean over the eight low
               levels of |log(served mean / label mean)| on the held-out rows ("rank": the share of
               pairs of low levels whose served means are in the wrong order). Prints the worst and
               the median per group of paths
  cost         the time and peak memory of a fit with `cat_fold_evidence` (with and without
               demoting the raw columns) over a plain fit of the same rounds on rows with 10
               categorical columns of 10 to 10,000 levels, and `predict` of the fitted model (whose
               rows get the evidence columns before the trees run). Each variant runs in its own
               process so that its peak resident memory is its own; ornavex only, all cores

    python bench/fold_evidence.py held_out [--seeds 5] [--rows 4000] [--rounds 100]
    python bench/fold_evidence.py served_mean [--seeds 6] [--rows 600] [--held-out 20000] [--rounds 100]
                                              [--lr 1.0]
    python bench/fold_evidence.py paths [--rounds 30] [--smooth 400]
    PYTHONPATH=build python3 bench/fold_evidence.py cost [--rows 1000000] [--rounds 100]
    python bench/fold_evidence.py all

Run held_out, served_mean and paths with two builds to compare them.
"""
import itertools
import json
import os
import subprocess
import sys
import warnings

import numpy as np

from named_cases import case_parser, given, run_cases, table_head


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
    import ornavex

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


def held_out_case(args):
    seeds, rows, rounds = given(args.seeds, 5), given(args.rows, 4000), given(args.rounds, 100)
    print(f"{rows} training rows, 20000 held-out rows, {rounds} rounds, lr 0.1, depth 5, {seeds} seeds")
    header = (f"{'data':>28} {'mono':>4} | {'with cfe':>16} {'without':>16} | {'served/label':>12}")
    table_head(header)
    for name, (task, make) in KINDS.items():
        for monotone in (False, True):
            runs = {cfe: [fit_loss(task, make, s, rows, rounds, cfe, monotone) for s in range(seeds)]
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


def heavy_tailed(task, seed, n, held_out, levels):
    """Numeric columns 0-2 (the label rises with column 0) and a categorical column 3 of `levels`
    levels with effects of unit spread. "poisson" counts are heavy-tailed: an exposure times
    exp(2 x0 + level) times a gamma factor, scaled so that the largest training count is 1e4."""
    rng = np.random.default_rng(seed)
    effects = rng.normal(0.0, 1.0, levels)

    def rows(m):
        x = rng.normal(size=(m, 4))
        x[:, 3] = rng.integers(0, levels, m)
        eta = 2.0 * x[:, 0] + effects[x[:, 3].astype(int)]
        exposure = np.clip(rng.beta(2.0, 1.0, m), 0.01, 1.0)
        if task == "poisson":
            y = exposure * np.exp(eta) * rng.gamma(1.0, size=m)
        elif task == "regression":
            y = eta + rng.normal(size=m)
        elif task == "binary":
            y = (eta + rng.logistic(size=m) > 0).astype(np.float64)
        else:
            y = np.digitize(eta + rng.logistic(size=m), [-1.0, 1.0]).astype(np.float64)
        return x, y, np.log(exposure)

    train, test = rows(n), rows(held_out)
    if task == "poisson":
        scale = 1e4 / train[1].max()
        train, test = [(x, np.round(y * scale), off) for x, y, off in (train, test)]
    return train, test


def served(task, raw, n):
    """Means for "poisson" and "regression", probabilities for "binary", an n x K matrix of class
    probabilities for "multiclass"."""
    if task == "multiclass":
        z = raw.reshape(n, -1)
        e = np.exp(z - z.max(axis=1, keepdims=True))
        return e / e.sum(axis=1, keepdims=True)
    if task == "binary":
        return 1.0 / (1.0 + np.exp(-raw))
    return raw


def mean_gap(task, y, p):
    """Served mean over the label mean; for "regression" their difference in label sds, plus 1;
    for "multiclass" the class share ratio farthest from 1."""
    if task == "multiclass":
        shares = np.bincount(y.astype(int), minlength=p.shape[1]) / len(y)
        ratios = p.mean(axis=0) / np.maximum(shares, 1e-12)
        return float(ratios[np.argmax(np.abs(np.log(ratios)))])
    if task == "regression":
        return float(1.0 + (p.mean() - y.mean()) / y.std())
    return float(p.mean() / y.mean())


def fit_and_serve(task, cfe, monotone, offset, train, test, rounds, lr, seed):
    import ornavex

    (x, y, off), (xt, yt, off_t) = train, test
    if not offset:
        off = off_t = None
    model = ornavex.OrnavexModel(task=task, seed=seed, learning_rate=lr, cat_features=[False, False, False, True],
                                 cat_fold_evidence=cfe, monotone_constraints=[1, 0, 0, 0] if monotone else [])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model.fit(x, y, rounds, init_score=off)
    raw, raw_t = np.asarray(model.predict(x, init_score=off)), np.asarray(model.predict(xt, init_score=off_t))
    return (mean_gap(task, y, served(task, raw, len(y))), mean_gap(task, yt, served(task, raw_t, len(yt))),
            held_out_loss(task, yt, raw_t))


SERVED_MEAN_ROWS = [("poisson", False, False), ("poisson", True, False), ("poisson", False, True),
                    ("poisson", True, True), ("regression", False, False), ("regression", True, False),
                    ("binary", False, False), ("binary", True, False), ("multiclass", False, False),
                    ("multiclass", True, False)]


def served_mean_case(args):
    seeds, rows, rounds = given(args.seeds, 6), given(args.rows, 600), given(args.rounds, 100)
    held_out, lr = given(args.held_out, 20000), given(args.lr, 1.0)
    print(f"{rows} training and {held_out} held-out rows, {rounds} rounds, lr {lr}, depth 6; "
          f"levels 20/40/60 by seed; {seeds} seeds")
    header = (f"{'task':>10} {'mono':>4} {'offs':>4} | {'train mean/label':>17} {'held-out mean/label':>20} | "
              f"{'without':>15} | {'held-out loss cfe':>17} {'without':>8} {'worse':>5}")
    table_head(header)
    for task, monotone, offset in SERVED_MEAN_ROWS:
        ratios, held, losses, plain, plain_held = [], [], [], [], []
        for s in range(seeds):
            train, test = heavy_tailed(task, s, rows, held_out, (20, 40, 60)[s % 3])
            r, rt, lt = fit_and_serve(task, True, monotone, offset, train, test, rounds, lr, s)
            ratios.append(r)
            held.append(rt)
            losses.append(lt)
            _, rt, lt = fit_and_serve(task, False, monotone, offset, train, test, rounds, lr, s)
            plain_held.append(rt)
            plain.append(lt)
        worse = sum(a > b for a, b in zip(losses, plain))
        print(f"{task:>10} {'yes' if monotone else 'no':>4} {'yes' if offset else 'no':>4} | "
              f"{min(ratios):7.2f} - {max(ratios):7.2f} {min(held):9.2f} - {max(held):8.2f} "
              f"{min(plain_held):6.2f} - {max(plain_held):6.2f} | "
              f"{np.mean(losses):17.4f} {np.mean(plain):8.4f} {worse:>3}/{seeds}", flush=True)
    print("mean/label: served mean over label mean (regression: 1 + their difference in label sds; "
          "multiclass: the class share ratio farthest from 1); loss: held-out deviance (poisson), RMSE, "
          "log loss; worse: seeds where the cfe fit is worse")


SHARES = np.concatenate([np.linspace(0.1, 0.38, 8), [0.95, 0.95]])
PATH_SAMPLING = {"none": {}, "subsample": {"subsample_rate": 0.6}, "bootstrap": {"use_bootstrap": True},
                 "goss": {"goss_top_rate": 0.2, "goss_other_rate": 0.2},
                 "bagging_temperature": {"bagging_temperature": 1.0}}
PATH_POLICIES = ["depthwise", "leafwise", "oblivious", "adaptive", "trunk1_balanced", "honest"]
PATH_TASKS = ["regression", "binary", "poisson", "rank", "multiclass"]
PATH_LEAVES = {"lookup": {"cat_lookup_smooth": 10.0}, "linear": {"leaf_linear": True},
               "experts": {"cat_lookup_smooth": 10.0, "adaptive_leaf_experts": True}}
PATH_EXTRAS = {"init_score": "init", "sample weights": "weights", "two trees a round": {"n_trees_per_round": 2},
               "monotone": {"monotone_constraints": [0, 1, 0]}}


def ten_levels(task, n, seed):
    rng = np.random.default_rng(seed)
    level = rng.integers(0, 10, n)
    share = SHARES[level]
    x = np.column_stack([level, rng.normal(size=n), rng.normal(size=n)])
    exposure = rng.uniform(0.5, 1.0, n)
    if task == "poisson":
        y = rng.poisson(20 * share * exposure).astype(np.float64)
    elif task == "regression":
        y = 20 * share + rng.normal(size=n)
    elif task == "multiclass":
        y = np.where(rng.random(n) < share, 2.0, rng.integers(0, 2, n).astype(np.float64))
    else:
        y = (rng.random(n) < share).astype(np.float64)
    return x, y, np.log(exposure)


def level_error(task, x, y, raw):
    if task == "binary":
        served = 1.0 / (1.0 + np.exp(-raw))
    elif task == "multiclass":
        z = raw.reshape(len(y), -1)
        served = np.exp(z[:, 2] - z.max(axis=1)) / np.exp(z - z.max(axis=1, keepdims=True)).sum(axis=1)
        y = (y == 2).astype(np.float64)
    else:
        served = raw
    level = x[:, 0]
    means = np.array([served[level == g].mean() for g in range(8)])
    if task == "rank":
        pairs = list(itertools.combinations(range(8), 2))
        return sum(means[a] >= means[b] for a, b in pairs) / len(pairs)
    labels = np.array([y[level == g].mean() for g in range(8)])
    return float(np.mean(np.abs(np.log(means / labels))))


def path_error(task, settings, extra, rounds, smooth):
    import ornavex

    x, y, offset = ten_levels(task, 2000, 1)
    xt, yt, offset_t = ten_levels(task, 20000, 2)
    fit_args, predict_args = {}, {}
    if extra == "init" and task != "multiclass":
        fit_args["init_score"], predict_args["init_score"] = offset, offset_t
    elif extra == "weights":
        fit_args["sample_weight"] = np.random.default_rng(3).uniform(0.2, 2.0, len(y))
    elif isinstance(extra, dict):
        settings = {**settings, **extra}
    model = ornavex.OrnavexModel(task=task, seed=0, max_depth=3, cat_features=[True, False, False],
                                 cat_fold_evidence=True, cfe_demote_min_card=2, cfe_smooth=smooth, **settings)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            model.fit(x, y, rounds, **fit_args)
        except ValueError:
            return None
    return level_error(task, xt, yt, np.asarray(model.predict(xt, **predict_args)))


def report(name, errors):
    errors = [e for e in errors if e is not None]
    print(f"{name:<44} {len(errors):>5} {np.median(errors):>8.3f} {max(errors):>8.3f}", flush=True)


def paths_case(args):
    rounds, smooth = given(args.rounds, 30), given(args.smooth, 400.0)
    print(f"{'paths':<44} {'fits':>5} {'median':>8} {'worst':>8}")
    for task in PATH_TASKS:
        errors = []
        for (_, sampling), policy in itertools.product(PATH_SAMPLING.items(), PATH_POLICIES):
            settings = {**sampling, "grow_policy": "depthwise" if policy == "honest" else policy,
                        "honest": policy == "honest"}
            errors.append(path_error(task, settings, None, rounds, smooth))
        report(f"{task}: sampling x policy", errors)
        report(f"{task}: leaf kinds", [path_error(task, leaf, None, rounds, smooth) for leaf in PATH_LEAVES.values()])
        if task == "multiclass":
            report(f"{task}: vector leaves", [path_error(task, {"multi_output_tree": True}, None, rounds, smooth)])
        for name, extra in PATH_EXTRAS.items():
            report(f"{task}: {name}", [path_error(task, {}, extra, rounds, smooth)])
    print("per fit: mean |log(served / label)| over the low levels on held-out rows; rank: share of low-level pairs "
          "in the wrong order")


COST_VARIANTS = {
    "plain": {},
    "cat_fold_evidence": {"cat_fold_evidence": True, "cfe_demote_raw": False},
    "+ cfe_demote_raw": {"cat_fold_evidence": True},
}

COST_CHILD = r"""
import json, resource, sys, time
import numpy as np
import ornavex
rows, rounds, extra = int(sys.argv[1]), int(sys.argv[2]), json.loads(sys.argv[3])
rng = np.random.default_rng(7)
levels = np.round(np.geomspace(10, 10000, 10)).astype(int)
cats = np.column_stack([rng.integers(0, k, rows) for k in levels]).astype(np.float64)
num = rng.normal(size=(rows, 2))
x = np.column_stack([cats, num])
effect = sum(np.sin(cats[:, c] * (c + 1.3)) for c in range(10))
y = ((effect + num[:, 0] + 0.5 * rng.normal(size=rows)) > 0).astype(np.float64)
model = ornavex.OrnavexModel(task="binary", max_depth=6, learning_rate=0.1, num_bins=255,
                             cat_features=[True] * 10 + [False] * 2, **extra)
start = time.perf_counter()
model.fit(x, y, rounds)
fit_s = time.perf_counter() - start
start = time.perf_counter()
model.predict(x)
predict_s = time.perf_counter() - start
peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
print(json.dumps({"fit": fit_s, "predict": predict_s, "peak": peak_mb, "columns": len(model.feature_split_counts())}))
"""


def cost_case(args):
    rows, rounds = given(args.rows, 1_000_000), given(args.rounds, 100)
    print(f"{os.cpu_count()} CPUs; {rows} rows x (10 categorical + 2 numeric), {rounds} rounds, binary")
    header = f"{'variant':>18} {'fit s':>8} {'+fit s':>8} {'predict s':>10} {'peak MB':>9} {'+MB':>7} {'columns':>8}"
    table_head(header)
    base = None
    for name, extra in COST_VARIANTS.items():
        out = subprocess.run([sys.executable, "-c", COST_CHILD, str(rows), str(rounds), json.dumps(extra)],
                             check=True, capture_output=True, text=True, env=os.environ).stdout
        r = json.loads(out)
        base = base or r
        print(f"{name:>18} {r['fit']:8.2f} {r['fit'] - base['fit']:8.2f} {r['predict']:10.3f} {r['peak']:9.0f} "
              f"{r['peak'] - base['peak']:7.0f} {r['columns']:>8}", flush=True)
    print("+fit s / +MB: above the plain fit; columns: the model's feature count, derived columns included.")


CASES = {"held_out": held_out_case, "served_mean": served_mean_case, "paths": paths_case, "cost": cost_case}


def main():
    parser = case_parser(__doc__, CASES)
    parser.add_argument("--seeds", type=int, help="seeds (held_out 5, served_mean 6)")
    parser.add_argument("--rows", type=int, help="training rows (held_out 4000, served_mean 600, cost 1000000)")
    parser.add_argument("--rounds", type=int, help="rounds (held_out 100, served_mean 100, paths 30, cost 100)")
    parser.add_argument("--held-out", type=int, help="held-out rows of served_mean (20000)")
    parser.add_argument("--lr", type=float, help="learning rate of served_mean (1.0)")
    parser.add_argument("--smooth", type=float, help="cfe_smooth of paths (400)")
    run_cases(parser.parse_args(), CASES)


if __name__ == "__main__":
    main()
