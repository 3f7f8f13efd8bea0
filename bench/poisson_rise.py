"""The "poisson" rise bound, and the far hold of free "binary" and "multiclass" fits: whether fits
serve their rows near their labels on every path, and what the bound costs where it does not bind.
Five cases:

  served_mean  "poisson" fits over the product of the paths a new tree's leaf outputs take: row
               sampling (none, subsample, bootstrap, GOSS, bagging_temperature, honest, fold
               tracks, the out-of-bag blend), growth policies, leaf kinds (plain values, lookup
               entries, lookups with experts, leaf_linear with passes), start margins (an exposure
               offset as init_score), sample weights and trees per round, on heavy-tailed counts
               (largest label 1e4 or 1e8, with NaN and a 30-level categorical column), at learning
               rate 1.0. A fit is flagged when its served mean (weighted) is not within 2x of the
               labels' or a row is served above 2x the largest label; a fit refused with a
               ValueError is counted apart. Prints the counts and every flagged fit.
  cost         training time of "poisson" fits (100k x 20, 100 rounds), and of free "binary" fits
               of the same rows (balanced, and 10 % positives with the others at weight 2), under
               this build and, with
               --before, under another build's interpreter (one without the bound, say), runs
               interleaved and repeated, with the least time of each, the ratio and whether the two
               builds predict the same bits. Each fit runs on one core (taskset) and is timed in
               process CPU seconds, which a busy machine disturbs far less than wall time; the
               least of several runs is the one it disturbed least. Prints one table.
  far_start    held-out deviance of unconstrained "poisson" fits whose start margins lie 2 to 4 log
               units below their counts (init_score=log(exposure), counts in the tens per unit of
               exposure) against the same fits started at the labels' level (log of the training
               rows' rate added to every offset), on three count kinds: fleet (claims per
               vehicle-year, about 3 log units below, a 12-level region column), incidents (cases
               per 1,000 people, about 2 below, a 30-level district column) and events (events per
               user-day of users whose activity varies, about 4 below); 5,000 and 20,000 training
               rows, 2,000 evaluation rows for early stopping (30 rounds), 10,000 held-out rows,
               learning_rate 0.1, default depth, 3 seeds, plain leaves or the leaf kind of --leaf
               (one of served_mean's). Prints per cell the far and level deviances, their ratio,
               the trees kept, and a constant's deviance.

  binary_far_start
               the same for free "binary" fits, whose start margins lie 3 logits below and 3 above
               the training rows' base rate, against the fit started at it, on three kinds: credit
               (loan defaults at about 8 %, a 20-level region column), conversion (about 3 %
               conversions, a 40-level campaign column, 5 % NaN), churn (about 30 %) and shops
               (about 40 % repeat purchases, ids of 10, 100 and 1,000 levels); the same rows,
               early stopping and seeds, at each learning rate of --rates; log loss.
  multiclass_far_start
               the same for "multiclass" fits whose first class's start margin lies 3 logits below
               and 3 above the classes' rates (the log of each class's share of the training rows),
               against the fit started at them, on plan tiers (3 classes, a 20-level region),
               triage levels (4 ordered classes, 8 % NaN) and genres (5 classes, a 30-level channel);
               log loss. --max-delta-step S gives every fit of these two cases that step limit.

    python bench/poisson_rise.py served_mean [--rounds 100] [--largest 1e4 1e8]
    python bench/poisson_rise.py cost --before /path/to/other/.venv/bin/python [--repeats 5]
    python bench/poisson_rise.py far_start binary_far_start multiclass_far_start [--sizes 5000 20000]
                                 [--rates 0.1 0.3]
                                 [--leaf plain|lookups|experts+lookups|leaf_linear+passes]
                                 [--max-delta-step 0.5]
"""
import argparse
import hashlib
import itertools
import json
import subprocess
import sys
import time
import warnings

import numpy as np

import ornavex
from named_cases import case_parser, run_cases

SAMPLING = {
    "none": {},
    "subsample": {"subsample_rate": 0.5},
    "bootstrap": {"use_bootstrap": True},
    "goss": {"goss_top_rate": 0.2, "goss_other_rate": 0.1},
    "bagging_temperature": {"bagging_temperature": 1.0},
    "honest": {"honest": True},
    "fold tracks": {"fold_ordered": 3},
    "out-of-bag blend": {"ordered_boost": True, "subsample_rate": 0.7},
}
POLICIES = ["depthwise", "leafwise", "oblivious", "adaptive", "trunk1_balanced"]
LEAF_KINDS = {
    "plain": {},
    "lookups": {"cat_lookup_smooth": 10.0},
    "experts+lookups": {"cat_lookup_smooth": 10.0, "adaptive_leaf_experts": True},
    "leaf_linear+passes": {"leaf_linear": True, "n_refine": 2},
}


def counts(seed, largest, n=600):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    x[:, 3] = rng.integers(0, 30, n)
    level = rng.normal(0.0, 1.0, 30)[x[:, 3].astype(int)]
    exposure = np.clip(rng.beta(2.0, 1.0, n), 0.01, 1.0)
    c = exposure * np.exp(2.0 * x[:, 0] + level) * rng.gamma(1.0, size=n)
    y = np.round(c * (largest / c.max()))
    x[rng.random(n) < 0.1, 1] = np.nan
    return x, y, np.log(exposure)


def served_ratio(settings, x, y, init, w, rounds):
    model = ornavex.OrnavexModel(task="poisson", seed=3, learning_rate=1.0, cat_features=[False] * 3 + [True],
                                 **settings)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model.fit(x, y, rounds, init_score=init, sample_weight=w)
    served = np.asarray(model.predict(x, init_score=init) if init is not None else model.predict(x))
    return np.average(served, weights=w) / np.average(y, weights=w), served.max() / y.max()


def served_mean_case(args):
    start = time.perf_counter()
    fits, refused, flagged = 0, 0, []
    product = itertools.product(args.largest, SAMPLING, POLICIES, LEAF_KINDS, (False, True), (False, True), (1, 2))
    for largest, sampling, policy, kind, offset, weighted, per_round in product:
        x, y, log_exposure = counts(int(largest) % 97, largest)
        settings = dict(SAMPLING[sampling], **LEAF_KINDS[kind], grow_policy=policy, n_trees_per_round=per_round)
        w = np.random.default_rng(1).uniform(0.3, 3.0, len(y)) if weighted else None
        name = f"{largest:.0e} {sampling} {policy} {kind} offset={offset} weighted={weighted} trees={per_round}"
        fits += 1
        try:
            mean_ratio, top_ratio = served_ratio(settings, x, y, log_exposure if offset else None, w, args.rounds)
        except ValueError as error:
            refused += 1
            flagged.append(f"refused  {name}: {str(error)[:100]}")
            continue
        if not (0.5 <= mean_ratio <= 2.0) or top_ratio > 2.0:
            flagged.append(f"flagged  {name}: mean {mean_ratio:.3g}x, largest row {top_ratio:.3g}x")
    print(f"{fits} fits, {refused} refused, {len(flagged) - refused} served far from their labels "
          f"({time.perf_counter() - start:.0f} s)")
    for line in flagged:
        print(line)


N_ROWS, N_COLS, ROUNDS = 100_000, 20, 100

# Plain leaves, fold tracks, lookup leaves on deep trees, and row sampling (which adds the set of
# every training row to the bound).
COST_SETTINGS = [
    ("plain", {}),
    ("fold_ordered=3", {"fold_ordered": 3}),
    ("lookups depth 8", {"cat_lookup_smooth": 1.0, "max_depth": 8}),
    ("subsample 0.5", {"subsample_rate": 0.5}),
    ("goss", {"goss_top_rate": 0.2, "goss_other_rate": 0.1}),
    # Free "binary" fits of the same rows, whose leaves far from their labels keep a move range.
    ("binary", {"task": "binary"}),
    ("binary 10 %, weights", {"task": "binary", "positives": 0.1}),
]


def cost_fit(index):
    rng = np.random.default_rng(5)
    x = np.column_stack([rng.integers(0, 50, N_ROWS), rng.normal(size=(N_ROWS, N_COLS - 1))])
    level = rng.normal(scale=0.3, size=50)[x[:, 0].astype(int)]
    signal = level + 0.5 * np.sin(x[:, 1]) + 0.4 * x[:, 2]
    y = rng.poisson(np.exp(signal)).astype(np.float64)
    name, settings = COST_SETTINGS[index]
    settings = dict(settings)
    task = settings.pop("task", "poisson")
    positives = settings.pop("positives", 0.5)
    weights = None
    if task == "binary":
        # The rarer class at weight 1, the other at 2, where the positives are rare.
        noisy = signal + rng.logistic(size=N_ROWS)
        y = (noisy > np.quantile(noisy, 1.0 - positives)).astype(np.float64)
        weights = np.where(y > 0.5, 1.0, 2.0) if positives < 0.5 else None
    cats = [True] + [False] * (N_COLS - 1)
    model = ornavex.OrnavexModel(task=task, seed=3, cat_features=cats, **settings)
    start = time.process_time()
    model.fit(x, y, ROUNDS, sample_weight=weights)
    seconds = time.process_time() - start
    digest = hashlib.sha256(np.asarray(model.predict(x)).tobytes()).hexdigest()[:16]
    print(json.dumps({"seconds": seconds, "hash": digest}))


def timed(python, index):
    command = ["taskset", "-c", "0", python, __file__, "cost", "--run-case", str(index)]
    out = subprocess.run(command, check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def cost_case(args):
    builds = [("after", sys.executable)] + ([("before", args.before)] if args.before else [])
    print(f"{'case':<18} {'after s':>8} {'before s':>9} {'ratio':>6}  same bits")
    for index, (name, _) in enumerate(COST_SETTINGS):
        times = {b: [] for b, _ in builds}
        hashes = {}
        for _ in range(args.repeats):
            for build, python in builds:
                result = timed(python, index)
                times[build].append(result["seconds"])
                hashes[build] = result["hash"]
        after = min(times["after"])
        if args.before:
            before = min(times["before"])
            same = "yes" if hashes["after"] == hashes["before"] else "no"
            print(f"{name:<18} {after:>8.2f} {before:>9.2f} {after / before:>6.3f}  {same}")
        else:
            print(f"{name:<18} {after:>8.2f}")


def fleet(n, rng):
    """Claims per vehicle-year: about 20 a year, a year's share of exposure."""
    x = rng.normal(size=(n, 6))
    x[:, 5] = rng.integers(0, 12, n)
    region = np.random.default_rng(99).normal(0.0, 0.3, 12)[x[:, 5].astype(int)]
    exposure = rng.uniform(0.1, 1.0, n)
    rate = 20.0 * np.exp(0.4 * x[:, 0] - 0.3 * x[:, 1] + 0.2 * np.sin(2.0 * x[:, 2]) + region)
    return x, rng.poisson(exposure * rate).astype(np.float64), np.log(exposure)


def incidents(n, rng):
    """Cases per 1,000 people: about 8, populations of 500 to 20,000 in thousands."""
    x = rng.normal(size=(n, 5))
    x[:, 4] = rng.integers(0, 30, n)
    district = np.random.default_rng(98).normal(0.0, 0.4, 30)[x[:, 4].astype(int)]
    x[rng.random(n) < 0.1, 1] = np.nan
    thousands = np.exp(rng.uniform(np.log(0.5), np.log(20.0), n))
    rate = 8.0 * np.exp(0.5 * np.tanh(x[:, 0]) + 0.3 * np.nan_to_num(x[:, 1]) * (x[:, 2] > 0) + district)
    return x, rng.poisson(thousands * rate).astype(np.float64), np.log(thousands)


def events(n, rng):
    """Events per user-day: about 50, over 1 to 30 days, each user's activity gamma-spread."""
    x = rng.normal(size=(n, 6))
    days = rng.integers(1, 31, n).astype(np.float64)
    rate = 50.0 * np.exp(0.6 * x[:, 0] + 0.3 * x[:, 1] * x[:, 2] - 0.2 * x[:, 3] ** 2) * rng.gamma(4.0, 0.25, n)
    return x, rng.poisson(days * rate).astype(np.float64), np.log(days)


COUNT_KINDS = {"fleet": fleet, "incidents": incidents, "events": events}


def deviance(y, mu):
    terms = np.where(y > 0, y * np.log(np.where(y > 0, y, 1.0) / mu) - (y - mu), mu)
    return 2.0 * float(np.mean(terms))


def early_stopped_held_out(task, loss, x, y, offsets, parts, settings):
    """`loss` on the held-out part of an early-stopped fit from `offsets` (a row of class margins
    per row for "multiclass"), and its trees."""
    train, valid, held = parts
    model = ornavex.OrnavexModel(task=task, early_stopping_rounds=30, **settings)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model.fit(x[train], y[train], 2000, init_score=offsets[train].ravel(), eval_x=x[valid], eval_y=y[valid],
                  eval_init_score=offsets[valid].ravel())
    return loss(y[held], np.asarray(model.predict(x[held], init_score=offsets[held].ravel()))), model.n_trees()


def held_out_deviance(x, y, offsets, parts, seed, leaf):
    return early_stopped_held_out("poisson", deviance, x, y, offsets, parts,
                                  {"learning_rate": 0.1, "seed": seed, **LEAF_KINDS[leaf]})


def far_start_case(args):
    print(f"{'kind':<10} {'rows':>6} {'seed':>4} {'gap':>5} {'far':>7} {'level':>7} {'ratio':>6} "
          f"{'trees far':>9} {'level':>5} {'constant':>8}")
    for kind, size, seed in itertools.product(COUNT_KINDS, args.sizes, range(3)):
        x, y, offsets = COUNT_KINDS[kind](size + 12_000, np.random.default_rng([seed, size]))
        parts = (slice(0, size), slice(size, size + 2000), slice(size + 2000, None))
        gap = float(np.log(y[parts[0]].sum() / np.exp(offsets[parts[0]]).sum()))
        far, far_trees = held_out_deviance(x, y, offsets, parts, seed, args.leaf)
        level, level_trees = held_out_deviance(x, y, offsets + gap, parts, seed, args.leaf)
        constant = deviance(y[parts[2]], np.exp(offsets[parts[2]] + gap))
        print(f"{kind:<10} {size:>6} {seed:>4} {gap:>5.2f} {far:>7.3f} {level:>7.3f} {far / level:>6.3f} "
              f"{far_trees:>9} {level_trees:>5} {constant:>8.3f}", flush=True)


def credit(n, rng):
    """Loan defaults at about 8 %: debt ratio up, log income down, a utilisation column with NaN."""
    x = rng.normal(size=(n, 5))
    x[:, 4] = rng.integers(0, 20, n)
    region = np.random.default_rng(97).normal(0.0, 0.4, 20)[x[:, 4].astype(int)]
    z = -2.7 + 0.8 * x[:, 0] - 0.6 * x[:, 1] + 0.5 * np.tanh(2.0 * x[:, 2]) + region
    x[rng.random(n) < 0.05, 2] = np.nan
    return x, (rng.random(n) < 1.0 / (1.0 + np.exp(-z))).astype(np.float64)


def conversion(n, rng):
    """Conversions at about 3 %, driven by a score, its interaction with recency, and a campaign."""
    x = rng.normal(size=(n, 6))
    x[:, 5] = rng.integers(0, 40, n)
    campaign = np.random.default_rng(96).normal(0.0, 0.5, 40)[x[:, 5].astype(int)]
    z = -3.8 + 0.9 * x[:, 0] + 0.4 * x[:, 1] * (x[:, 2] > 0) - 0.3 * x[:, 3] ** 2 + campaign
    x[rng.random(n) < 0.05, 1] = np.nan
    return x, (rng.random(n) < 1.0 / (1.0 + np.exp(-z))).astype(np.float64)


def churn(n, rng):
    """Churn at about 30 %: tenure down, charges and support calls up."""
    x = np.column_stack([rng.exponential(24, n), rng.normal(70, 25, n), rng.poisson(1.5, n), rng.integers(0, 5, n),
                         rng.uniform(18, 80, n)])
    z = -0.4 - 0.04 * x[:, 0] + 0.015 * (x[:, 1] - 70) + 0.35 * x[:, 2] + 0.3 * (x[:, 3] == 2) + 0.01 * (x[:, 4] - 50)
    return x, (rng.random(n) < 1.0 / (1.0 + np.exp(-z))).astype(np.float64)


def shops(n, rng):
    """Repeat purchases at about 40 %, driven by three shop, product and customer ids of 10, 100 and
    1,000 levels (categorical) and two numeric columns."""
    x = rng.normal(size=(n, 6))
    effects = [np.random.default_rng(95 + k).normal(size=levels) for k, levels in enumerate((10, 100, 1000))]
    for c, e in enumerate(effects):
        x[:, c] = rng.integers(0, len(e), n)
    z = -0.4 + sum(0.6 * e[x[:, c].astype(int)] for c, e in enumerate(effects)) + np.sin(x[:, 3]) + x[:, 4] * x[:, 5]
    return x, (rng.random(n) < 1.0 / (1.0 + np.exp(-z))).astype(np.float64)


BINARY_KINDS = {"credit": credit, "conversion": conversion, "churn": churn, "shops": shops}
BINARY_CATEGORICAL = {"credit": [4], "conversion": [5], "churn": [3], "shops": [0, 1, 2]}
BINARY_SHIFTS = (-3.0, 3.0)


def log_loss(y, z):
    return float(np.mean(np.logaddexp(0.0, z) - y * z))


def step_limit(args):
    """The max_delta_step of --max-delta-step, where one is given."""
    return {"max_delta_step": args.max_delta_step} if args.max_delta_step > 0 else {}


def binary_held_out(x, y, start, parts, seed, settings):
    return early_stopped_held_out("binary", log_loss, x, y, np.full(len(y), start), parts, {**settings, "seed": seed})


def binary_far_start_case(args):
    print(f"{'kind':<10} {'rows':>6} {'lr':>4} {'seed':>4} {'rate':>5} {'level':>7} {'trees':>5} "
          + " ".join(f"{f'from {s:+g}':>9} {'ratio':>6} {'trees':>5}" for s in BINARY_SHIFTS))
    for kind, size, lr, seed in itertools.product(args.kinds, args.sizes, args.rates, range(3)):
        x, y = BINARY_KINDS[kind](size + 12_000, np.random.default_rng([seed, size, 1]))
        settings = {"learning_rate": lr, **LEAF_KINDS[args.leaf], **step_limit(args),
                    "cat_features": [c in BINARY_CATEGORICAL[kind] for c in range(x.shape[1])]}
        parts = (slice(0, size), slice(size, size + 2000), slice(size + 2000, None))
        rate = float(np.mean(y[parts[0]]))
        level_start = float(np.log(rate / (1.0 - rate)))
        level, level_trees = binary_held_out(x, y, level_start, parts, seed, settings)
        line = f"{kind:<10} {size:>6} {lr:>4g} {seed:>4} {rate:>5.3f} {level:>7.4f} {level_trees:>5} "
        for shift in BINARY_SHIFTS:
            far, far_trees = binary_held_out(x, y, level_start + shift, parts, seed, settings)
            line += f"{far:>9.4f} {far / level:>6.3f} {far_trees:>5} "
        print(line.rstrip(), flush=True)


def tiers(n, rng):
    """Plans chosen from three tiers (about 55 / 30 / 15 %) by income, age and a 20-level region."""
    x = rng.normal(size=(n, 4))
    x[:, 3] = rng.integers(0, 20, n)
    region = np.random.default_rng(94).normal(0.0, 0.4, (20, 3))[x[:, 3].astype(int)]
    z = np.column_stack([np.zeros(n), -0.6 + 0.8 * x[:, 0] - 0.3 * x[:, 1],
                         -1.6 + 1.4 * x[:, 0] + 0.4 * np.tanh(x[:, 2])])
    return x, z + region


def triage(n, rng):
    """Four severity levels of a latent score (about 40 / 30 / 20 / 10 %), a vital sign with 8 % NaN."""
    x = rng.normal(size=(n, 5))
    score = 0.9 * x[:, 0] + 0.5 * x[:, 1] * (x[:, 2] > 0) + 0.4 * x[:, 3] ** 2
    x[rng.random(n) < 0.08, 0] = np.nan
    cuts = np.array([0.0, -0.3, -1.1, -2.4])
    return x, cuts + np.outer(score, [0.0, 1.0, 2.0, 3.0])


def genres(n, rng):
    """Five genres picked by a 30-level channel, an hour of day and a numeric taste pair."""
    x = np.column_stack([rng.integers(0, 30, n), rng.uniform(0, 24, n), rng.normal(size=n), rng.normal(size=n)])
    channel = np.random.default_rng(93).normal(0.0, 0.7, (30, 5))[x[:, 0].astype(int)]
    hour = np.outer(np.sin(2.0 * np.pi * x[:, 1] / 24.0), [0.0, 0.8, -0.5, 0.3, 0.0])
    return x, channel + hour + np.outer(x[:, 2] * x[:, 3], [0.0, 0.0, 0.6, -0.6, 0.3])


CLASS_KINDS = {"tiers": tiers, "triage": triage, "genres": genres}
CLASS_CATEGORICAL = {"tiers": [3], "triage": [], "genres": [0]}


def drawn_classes(z, rng):
    """A class per row drawn from the softmax of its utilities."""
    p = np.exp(z - z.max(axis=1, keepdims=True))
    p /= p.sum(axis=1, keepdims=True)
    return (p.cumsum(axis=1) < rng.random((len(z), 1))).sum(axis=1).astype(np.float64)


def class_log_loss(y, z):
    z = np.asarray(z).reshape(len(y), -1)
    top = z.max(axis=1)
    return float(np.mean(top + np.log(np.exp(z - top[:, None]).sum(axis=1)) - z[np.arange(len(y)), y.astype(int)]))


def multiclass_far_start_case(args):
    print(f"{'kind':<10} {'rows':>6} {'lr':>4} {'seed':>4} {'level':>7} {'trees':>5} "
          + " ".join(f"{f'from {s:+g}':>9} {'ratio':>6} {'trees':>5}" for s in BINARY_SHIFTS))
    for kind, size, lr, seed in itertools.product(CLASS_KINDS, args.sizes, args.rates, range(3)):
        rng = np.random.default_rng([seed, size, 2])
        x, z = CLASS_KINDS[kind](size + 12_000, rng)
        y = drawn_classes(z, rng)
        settings = {"learning_rate": lr, "seed": seed, **LEAF_KINDS[args.leaf], **step_limit(args),
                    "cat_features": [c in CLASS_CATEGORICAL[kind] for c in range(x.shape[1])]}
        parts = (slice(0, size), slice(size, size + 2000), slice(size + 2000, None))
        n_classes = z.shape[1]
        rates = np.bincount(y[parts[0]].astype(int), minlength=n_classes) / size
        level_start = np.tile(np.log(np.maximum(rates, 1e-3)), (len(y), 1))
        level, level_trees = early_stopped_held_out("multiclass", class_log_loss, x, y, level_start, parts, settings)
        line = f"{kind:<10} {size:>6} {lr:>4g} {seed:>4} {level:>7.4f} {level_trees:>5} "
        for shift in BINARY_SHIFTS:
            # The first class's margin alone: a shift of every class leaves the softmax as it was.
            far_start = level_start + shift * np.eye(n_classes)[0]
            far, far_trees = early_stopped_held_out("multiclass", class_log_loss, x, y, far_start, parts, settings)
            line += f"{far:>9.4f} {far / level:>6.3f} {far_trees:>5} "
        print(line.rstrip(), flush=True)


CASES = {"served_mean": served_mean_case, "cost": cost_case, "far_start": far_start_case,
         "binary_far_start": binary_far_start_case, "multiclass_far_start": multiclass_far_start_case}


def main():
    parser = case_parser(__doc__, CASES)
    parser.add_argument("--rounds", type=int, default=100, help="rounds of served_mean")
    parser.add_argument("--largest", type=float, nargs="+", default=[1e4, 1e8], help="largest labels of served_mean")
    parser.add_argument("--before", help="cost: the interpreter of the build to compare with")
    parser.add_argument("--repeats", type=int, default=5, help="runs of each cost fit")
    parser.add_argument("--sizes", type=int, nargs="+", default=[5000, 20000], help="training rows of far_start")
    parser.add_argument("--rates", type=float, nargs="+", default=[0.1], help="learning rates of binary_far_start")
    parser.add_argument("--kinds", nargs="+", default=list(BINARY_KINDS), choices=list(BINARY_KINDS),
                        help="data kinds of binary_far_start")
    parser.add_argument("--max-delta-step", type=float, default=0.0,
                        help="max_delta_step of every fit of binary_far_start and multiclass_far_start")
    parser.add_argument("--leaf", default="plain", choices=list(LEAF_KINDS),
                        help="leaf kind of far_start and binary_far_start")
    parser.add_argument("--run-case", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.run_case is not None:
        cost_fit(args.run_case)
        return
    run_cases(args, CASES)


if __name__ == "__main__":
    main()
