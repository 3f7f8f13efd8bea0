"""Random groups of two to five settings, drawn over row sampling, growth policies, leaf kinds,
start margins, sample weights, several trees a round, monotone constraints, max_delta_step,
adam_beta2 and split_criterion (and, drawn apart, expert leaves on 30 % of the groups, on oblivious
trees too), on all five tasks and on generated data (several shapes, with NaN and categorical
columns, "poisson" counts up to 1e8), each checked for the properties every setting keeps:

  falls       the training loss of what predict serves, at 50, 150 and 500 rounds, ends no more
              than 5 % above its lowest ("rank": the pair loss the fit descends, each row against
              its one partner, weighted); with honest, whose served loss mixes in a held-out one,
              no more than the rise its row gives for the task
  judged      the last validation history entry is the loss of predict(eval_x) (to 1e-9); with
              n_refine or n_leaf_splits (and no monotone constraint, which switches them off),
              whose passes after the rounds are kept only where they do not raise it, no less
              than that loss
  monotone    the served predictions follow every monotone constraint
  delta       no tree moves a row's margin by more than learning_rate x max_delta_step
  threads     one and two threads give the same bits
  units       "regression" predictions at labels x 4 are 4 x the predictions (the settings whose
              rows give them in label units scaled by their rule; those whose rows say their
              effect depends on the label scale exempt the group)
  mean        a "poisson" fit serves a mean within 2 x the labels' mean after 500 rounds (both
              weighted by the sample weights: rows of weight 0 are "unseen"'s), and at
              no checkpoint more than 2 x (not checked where max_delta_step cannot take the
              margins from their start to the labels' level in 500 rounds; at a checkpoint where
              it cannot yet, the mean need only have fallen since the last one)
  unseen      rows the fit never saw are served within a bound the training rows set: held-out
              rows from the same generator, some with category levels training never held and
              NaN in columns training held none in, and training rows of weight 0 (half the
              weighted groups give 15 % of the rows weight 0). A fit whose held-out rows on
              routes training rows took already break the bound (a log-link fit of a few hundred
              rows extrapolating combinations of leaves) is counted apart as "fit off", its rows
              on new routes held to what those rows reach; so is a fit whose rows on new routes
              beyond the bound each lie no further out than the same row served with its new
              columns set to some training row's values, on routes training rows took (the fit
              extrapolates the row's other columns, whatever its new ones read as). "poisson":
              no row above 10 x the
              largest training label and the held-out mean within 1.5 x the held-out label
              mean where the training rows hold 200 counts or more; other tasks: no row (per
              class) beyond the range of the weighted training rows' predictions by more than
              that range's width, their spread (margins without the start margins)
  readers     every reader agrees with predict on rows the fit never saw (the held-out rows of
              "unseen", with new levels and new NaN, and those rows with codes outside the levels:
              -1, fractional, huge): predict_with_tree_mask with every tree on serves predict's
              scores (the log of the mean for "poisson") and predict_pruned at 0 its values;
              a correction of half the leaves of a few trees moves exactly the rows
              leaf_indices places there; a level training never held reads as NaN in every reader
  costless    a monotone constraint of the true sign does not cost the fit: on rows of their own
              whose labels rise (or fall) with x0, from start margins 2 to 4 units (log, logit
              or label standard deviations) below or above the labels' level, the fit with the
              constraint holds out a loss (RMSE, log loss, half the mean deviance) within 1.2 x
              the one without it ("regression", "binary", "poisson"; not judged where
              max_delta_step cannot move a margin in the rounds as far as the farthest training
              row lies from its labels: neither fit can land those rows, so the ratio weighs only
              how the two approach them); what the constrained fit warns the constraint switches
              off (n_refine, leaf_linear and the like) the free fit goes without too
  start       a fit from start margins far from its labels ends near the same fit started at
              their level: on the rows of "costless" (true-sign labels along x0, under the
              group's constraint on x0 where it has one), from start margins 2 to 4 units (log or
              logit) below or above the labels' level, the fit with early stopping on rows of its
              own holds out a loss within 1.1 x that of the same fit from the level, the median
              ratio over three data draws, each with a model seed of its own ("binary",
              "poisson", and "multiclass" with class 0's margin off its log-odds against the
              other two, which follow x0; not judged where max_delta_step cannot move a margin in
              the rounds as far as the farthest training row lies from its labels)

    python bench/property_sweep.py --groups 300 --seed 0 --jobs 6

prints the count of groups checked and flagged per property, then each flagged group with its
settings and what was measured. A fit that refuses with a ValueError is counted apart.
"""
import argparse
import functools
import json
import os
import pathlib
import re
import subprocess
import sys
import warnings

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "tests/python"), str(ROOT / "bench")]
from group_runs import checked_groups, print_counts, tally  # noqa: E402
from support import eval_loss, rank_pair_loss  # noqa: E402
TASKS = ["regression", "binary", "multiclass", "poisson", "rank"]
POLICIES = ["depthwise", "leafwise", "oblivious", "adaptive", "trunk1_balanced"]
CHECKPOINTS = [50, 150, 500]
ROUNDS = CHECKPOINTS[-1]
UNIT_ROUNDS = 150
THREAD_ROUNDS = 100
# (rows, numeric columns, categorical levels per categorical column, share of NaN)
SHAPES = [(200, 4, [6], 0.1), (300, 6, [12, 30], 0.15), (400, 3, [4], 0.0), (250, 5, [], 0.2)]
CLASSES = 3
PROPERTIES = ["falls", "judged", "monotone", "delta", "threads", "units", "mean", "unseen", "readers",
              "costless", "start"]
# Held-out rows of the "unseen" check, and the share of them given a new level or a new NaN.
HELD_OUT_ROWS = 2000
NEW_ROUTE_SHARE = 0.05
ZERO_WEIGHT_SHARE = 0.15


# ---------------------------------------------------------------- groups

def row_sampling(rng):
    return [{"subsample_rate": float(rng.choice([0.5, 0.7]))}, {"use_bootstrap": True},
            {"use_bootstrap": True, "subsample_rate": 0.7}, {"bagging_temperature": float(rng.choice([1.0, 5.0]))},
            {"goss_top_rate": 0.2, "goss_other_rate": 0.1}, {"honest": True}][rng.integers(6)]


def leaf_kind(rng):
    """One leaf kind, or two of them together."""
    kinds = [{"cat_lookup_smooth": float(rng.choice([1.0, 10.0]))}, {"adaptive_leaf_experts": True},
             {"leaf_linear": True, "n_refine": 2}, {"leaf_linear": True, "n_leaf_splits": 1}, {"stein_leaves": True},
             {"leaf_eb": True}, {"leaf_correction": int(rng.integers(1, 3))}]
    out = {}
    for i in rng.choice(len(kinds), size=int(rng.integers(1, 3)), replace=False):
        out.update(kinds[i])
    return out


def expert_leaves(seed, index):
    """Expert leaves on some groups, and oblivious trees under them: drawn apart from the axes, so
    that every other draw of the groups is as it was."""
    u = np.random.default_rng([seed, index, 21]).random()
    return ({"expert_leaf_admission": True} if u < 0.1 else
            {"expert_leaf_admission": True, "grow_policy": "oblivious"} if u < 0.2 else
            {"adaptive_leaf_experts": True, "grow_policy": "oblivious"} if u < 0.3 else {})


# Each axis gives the settings (and the fit arguments, keys starting with "fit:") it adds.
AXES = {
    "row sampling": row_sampling,
    "grow_policy": lambda rng: {"grow_policy": POLICIES[rng.integers(len(POLICIES))]},
    "leaf kind": leaf_kind,
    "init_score": lambda rng: {"fit:init_score": True},
    "sample weights": lambda rng: {"fit:sample_weight": True},
    "n_trees_per_round": lambda rng: {"n_trees_per_round": int(rng.integers(2, 4))},
    "monotone_constraints": lambda rng: {"fit:monotone": True},
    "max_delta_step": lambda rng: {"max_delta_step": float(rng.choice([0.1, 0.5]))},
    "adam_beta2": lambda rng: {"adam_beta2": float(rng.choice([0.9, 0.99]))},
    "split_criterion": lambda rng: {"split_criterion": str(rng.choice(["sign", "rank", "auc"]))},
}


def make_group(seed, index, experts=False):
    """The group `index` of the sweep of `seed`: task, shape, settings and fit arguments; with
    `experts` (the sweep's own runs), expert leaves on some of them, the groups the tests pin
    staying as they were drawn."""
    rng = np.random.default_rng([seed, index])
    names = list(AXES)
    chosen = rng.choice(len(names), size=int(rng.integers(2, 6)), replace=False)
    group = {"index": index, "seed": seed, "task": TASKS[rng.integers(len(TASKS))],
             "shape": int(rng.integers(len(SHAPES))), "count_scale": float(10.0 ** rng.choice([0, 2, 4, 6, 8])),
             "settings": {"max_depth": int(rng.integers(2, 5)), "learning_rate": float(rng.choice([0.1, 0.3, 0.5])),
                          "seed": int(rng.integers(1000))},
             "axes": sorted(names[i] for i in chosen), "fit": {}}
    for i in sorted(chosen):
        for key, value in AXES[names[i]](rng).items():
            if key.startswith("fit:"):
                group["fit"][key[4:]] = value
            else:
                group["settings"][key] = value
    # Drawn apart, so that adding zero weights left every other draw of the groups as it was.
    if group["fit"].get("sample_weight") and np.random.default_rng([seed, index, 12]).random() < 0.5:
        group["fit"]["zero_weights"] = True
    # Pair-code columns of two category columns, whose new levels "unseen" and "readers" check;
    # drawn apart as well.
    if len(SHAPES[group["shape"]][2]) >= 2 and np.random.default_rng([seed, index, 16]).random() < 0.5:
        group["settings"]["auto_cat_interactions"] = True
    if experts:
        group["settings"].update(expert_leaves(seed, index))
    return group


def described(group):
    fit = [name for name in group["fit"]]
    scale = f", largest count ~{group['count_scale']:.0e}" if group["task"] == "poisson" else ""
    return (f"#{group['index']} {group['task']} shape {group['shape']}{scale}: {group['settings']}"
            + (f" + {', '.join(fit)}" if fit else ""))


# ---------------------------------------------------------------- data

def draw_labels(group, signal, rng, mu_max=None):
    """Labels and start margins of rows of `signal`; "poisson" counts are scaled by the largest
    mean of the training draw (`mu_max`, taken from these rows when None)."""
    task, total = group["task"], len(signal)
    init = None
    if task == "regression":
        y = signal + 0.5 * rng.normal(size=total)
        init = 0.5 * rng.normal(size=total)
    elif task in ("binary", "rank"):
        y = (signal + 0.8 * rng.normal(size=total) > 0.2).astype(np.float64)
        init = 0.5 * rng.normal(size=total)
    elif task == "multiclass":
        y = np.digitize(signal + 0.6 * rng.normal(size=total), [-0.5, 0.5]).astype(np.float64)
        init = 0.3 * rng.normal(size=total * CLASSES)
    else:
        exposure = np.clip(rng.beta(2.0, 1.0, size=total), 0.01, 1.0)
        mu = np.exp(signal) * exposure if group["fit"].get("init_score") else np.exp(signal)
        mu_max = mu.max() if mu_max is None else mu_max
        y = rng.poisson(mu / mu_max * group["count_scale"]).astype(np.float64)
        init = np.log(exposure)
    return y, init, mu_max


def signal_of(numeric, codes, effects):
    signal = numeric[:, 0] + np.sin(2.0 * numeric[:, 1]) + 0.5 * numeric[:, 2] * numeric[:, 0]
    for c, effect in enumerate(effects):
        signal = signal + effect[codes[:, c].astype(int)]
    return signal


def make_data(group, label_factor=1.0):
    """Training and evaluation rows, labels, start margins, weights and the constructor's
    per-column settings, all from the group's seed; "generator" keeps what draws more rows of
    the same kind (held_out_rows)."""
    n, n_numeric, levels, nan_share = SHAPES[group["shape"]]
    rng = np.random.default_rng([group["seed"], group["index"], 7])
    n_eval = n // 2
    total = n + n_eval
    numeric = rng.normal(size=(total, n_numeric))
    codes = np.column_stack([rng.integers(0, k, total) for k in levels]) if levels else np.empty((total, 0))
    effects = [rng.normal(scale=0.7, size=k) for k in levels]
    raw_signal = signal_of(numeric, codes, effects)
    signal = raw_signal / np.std(raw_signal)
    for c in range(n_numeric):
        if nan_share > 0 and c % 2 == 0:
            numeric[rng.random(total) < nan_share, c] = np.nan
    x = np.hstack([numeric, codes])
    task = group["task"]
    y, init, mu_max = draw_labels(group, signal, rng)
    weights = rng.uniform(0.2, 2.0, size=n)
    if group["fit"].get("zero_weights"):
        weights[np.random.default_rng([group["seed"], group["index"], 12]).random(n) < ZERO_WEIGHT_SHARE] = 0.0
    if task == "regression":
        y = y * label_factor
        init = init * label_factor
    per_class = CLASSES if task == "multiclass" else 1
    data = {"x": x[:n], "y": y[:n], "ex": x[n:], "ey": y[n:], "init": None, "einit": None, "weights": None,
            "generator": {"effects": effects, "signal_sd": float(np.std(raw_signal)), "mu_max": mu_max,
                          "label_factor": label_factor}}
    if group["fit"].get("init_score"):
        data["init"], data["einit"] = init[:n * per_class], init[n * per_class:]
    if group["fit"].get("sample_weight"):
        data["weights"] = weights
    settings = {"cat_features": [False] * n_numeric + [True] * len(levels)}
    if group["fit"].get("monotone"):
        signs = np.random.default_rng([group["seed"], group["index"], 8]).choice([-1, 1], size=2)
        settings["monotone_constraints"] = [int(s) for s in signs] + [0] * (n_numeric - 2 + len(levels))
    return data, settings


def held_out_rows(group, data):
    """Rows the training draw never held, from the same generator: NaN where the training rows
    have it, and in a share of the rows also NaN in columns training held none in and category
    levels beyond the training draw's (with effects of the same spread)."""
    n, n_numeric, levels, nan_share = SHAPES[group["shape"]]
    gen = data["generator"]
    rng = np.random.default_rng([group["seed"], group["index"], 13])
    numeric = rng.normal(size=(HELD_OUT_ROWS, n_numeric))
    codes = np.column_stack([rng.integers(0, k, HELD_OUT_ROWS) for k in levels]) if levels \
        else np.empty((HELD_OUT_ROWS, 0))
    new_levels = 4
    effects = [np.concatenate([e, rng.normal(scale=0.7, size=new_levels)]) for e in gen["effects"]]
    route = np.zeros(HELD_OUT_ROWS, dtype=int)  # bit 1: a new level, bit 2: a new NaN
    for c, k in enumerate(levels):
        fresh = rng.random(HELD_OUT_ROWS) < NEW_ROUTE_SHARE
        codes[fresh, c] = k + rng.integers(0, new_levels, size=int(fresh.sum()))
        route[fresh] |= 1
    signal = signal_of(numeric, codes, effects) / gen["signal_sd"]
    for c in range(n_numeric):
        new_nan = not (nan_share > 0 and c % 2 == 0)
        missing = rng.random(HELD_OUT_ROWS) < (NEW_ROUTE_SHARE if new_nan else nan_share)
        numeric[missing, c] = np.nan
        route[missing] |= 2 if new_nan else 0
    y, init, _ = draw_labels(group, signal, rng, gen["mu_max"])
    if group["task"] == "regression":
        y, init = y * gen["label_factor"], init * gen["label_factor"]
    return np.hstack([numeric, codes]), y, (init if group["fit"].get("init_score") else None), route


# ---------------------------------------------------------------- losses

def sigmoid_loss(y, z, w):
    return np.average(np.logaddexp(0.0, z) - y * z, weights=w)


def training_loss(task, y, served, w):
    """The task's own training loss of served predictions (the mean for "poisson"), weighted."""
    if task == "regression":
        return float(np.average((y - served) ** 2, weights=w))
    if task == "binary":
        return float(sigmoid_loss(y, served, w))
    if task == "poisson":
        safe = np.where(y > 0, y, 1.0)
        return float(np.average(np.where(y > 0, y * np.log(safe / served), 0.0) - (y - served), weights=w))
    if task == "multiclass":
        z = served.reshape(len(y), -1)
        z = z - z.max(axis=1, keepdims=True)
        return float(np.average(np.log(np.exp(z).sum(axis=1)) - z[np.arange(len(y)), y.astype(int)], weights=w))
    pair = rank_pair_loss(y, served, w)
    return 0.0 if pair is None else pair


# ---------------------------------------------------------------- fits

def fitted(group, data, settings, rounds, with_eval, quiet=True):
    """The group's fit; `quiet` silences its warnings (else the caller's filters see them)."""
    from ornavex import OrnavexModel
    model = OrnavexModel(task=group["task"], **group["settings"], **settings)
    kwargs = {"init_score": data["init"], "sample_weight": data["weights"]}
    if with_eval:
        kwargs.update(eval_x=data["ex"], eval_y=data["ey"], eval_init_score=data["einit"])
    if not quiet:
        model.fit(data["x"], data["y"], rounds, **kwargs)
        return model
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model.fit(data["x"], data["y"], rounds, **kwargs)
    return model


def served(model, x, init, n_trees=None):
    if n_trees is None:
        return np.asarray(model.predict(x, init_score=init))
    return np.asarray(model.predict_truncated(x, n_trees, init_score=init))


# The most the served training loss of honest trees rises above its lowest, as their row gives it.
HONEST_RISE = {"regression": 1.3, "binary": 1.9, "poisson": 1.9, "multiclass": 2.4}


def allowed_rise(group):
    return HONEST_RISE.get(group["task"], 1.05) if group["settings"].get("honest") else 1.05


def check_falls(group, model, data, per_round):
    task, w = group["task"], data["weights"]
    losses = [training_loss(task, data["y"], served(model, data["x"], data["init"], per_round * r), w)
              for r in CHECKPOINTS]
    lowest = min(losses)
    # A deviance fitted to its labels rounds to either side of 0: the rise is taken on its size.
    ok = losses[-1] <= lowest + (allowed_rise(group) - 1.0) * abs(lowest) + 1e-12 * max(1.0, abs(lowest))
    return ok, "loss at " + ", ".join(f"{r}: {v:.4g}" for r, v in zip(CHECKPOINTS, losses))


def check_judged(group, model, data):
    history = model.val_loss_history()
    loss = eval_loss(group["task"], data["ey"], served(model, data["ex"], data["einit"]))
    tolerance = 1e-9 * max(1.0, abs(loss))
    # The passes after the last round are kept only where they do not raise the judged loss.
    passes = (group["settings"].get("n_refine", 0) or group["settings"].get("n_leaf_splits", 0)) and \
        not group["fit"].get("monotone")
    ok = loss <= history[-1] + tolerance if passes else abs(history[-1] - loss) <= tolerance
    return ok, f"judged {history[-1]:.12g}, served {loss:.12g}"


def check_monotone(group, model, data, settings):
    x = data["x"]
    rng = np.random.default_rng([group["seed"], group["index"], 9])
    rows = x[rng.choice(len(x), size=min(40, len(x)), replace=False)]
    worst = 0.0
    for feature, sign in enumerate(settings["monotone_constraints"]):
        if sign == 0:
            continue
        present = x[:, feature][~np.isnan(x[:, feature])]
        grid = np.unique(np.quantile(present, np.linspace(0.0, 1.0, 25)))
        probes = np.repeat(rows, len(grid), axis=0)
        probes[:, feature] = np.tile(grid, len(rows))
        init = None
        if data["init"] is not None:
            per_class = CLASSES if group["task"] == "multiclass" else 1
            init = np.zeros(len(probes) * per_class)
        out = served(model, probes, init)
        per_class = out.size // len(probes)
        path = out.reshape(len(rows), len(grid), per_class)
        steps = sign * np.diff(path, axis=1)
        scale = max(1.0, float(np.max(np.abs(path))))
        worst = max(worst, float(-steps.min() / scale) if steps.size else 0.0)
    return worst <= 1e-12, f"largest move against a constraint {worst:.3g} (relative)"


def check_delta(group, model, data):
    x = data["x"]
    n_trees = model.n_trees()
    per_class = CLASSES if group["task"] == "multiclass" else 1
    mask = [0] * n_trees
    base = np.asarray(model.predict_with_tree_mask(x, mask)).reshape(len(x), per_class)
    bound = group["settings"]["learning_rate"] * group["settings"]["max_delta_step"]
    worst = 0.0
    for t in range(n_trees):
        mask[t] = 1
        out = np.asarray(model.predict_with_tree_mask(x, mask)).reshape(len(x), per_class)
        mask[t] = 0
        worst = max(worst, float(np.max(np.abs(out - base))))
    weights = model.tree_weights()
    if len(weights):
        worst *= max(1.0, float(np.max(np.abs(weights))))
    return worst <= bound * (1.0 + 1e-9), f"largest tree move {worst / bound:.4g} x lr x max_delta_step"


def label_unit_rules():
    """Per setting, 1 or 2 (its value scales with the labels or their square, for "regression")
    or None (its effect depends on the label scale), from the settings rows."""
    rules = {}
    for line in (ROOT / "src/model/setting_docs.txt").read_text().splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        name, _, more = (part.strip() for part in (line.split("|", 3) + ["", ""])[:3])
        if "labels × c need the value × c²" in more:
            rules[name] = 2
        elif "labels × c need the value × c" in more:
            rules[name] = 1
        elif re.search(r"depends on the label scale", more):
            rules[name] = None
    return rules


def scaled_settings(group, factor):
    """The group's settings for labels times `factor`, or None when a row says no value does."""
    import inspect
    from ornavex import OrnavexModel
    rules = label_unit_rules()
    out = dict(group["settings"])
    defaults = inspect.signature(OrnavexModel).parameters
    # A reader's unit-bearing partners count at their defaults.
    partners = {"adam_beta2": ["adam_eps"]}
    names = list(out) + [p for name in list(out) for p in partners.get(name, [])]
    for name in names:
        if name not in rules:
            continue
        if rules[name] is None:
            return None
        value = out.get(name, defaults[name].default if name in defaults else None)
        if isinstance(value, (int, float)) and not isinstance(value, bool):
            out[name] = value * factor ** rules[name]
    return out


def check_units(group):
    data, settings = make_data(group)
    data4, _ = make_data(group, 4.0)
    scaled = scaled_settings(group, 4.0)
    if scaled is None:
        return None
    plain = fitted(group, data, settings, UNIT_ROUNDS, False)
    four = fitted({**group, "settings": scaled}, data4, settings, UNIT_ROUNDS, False)
    a = served(plain, data["x"], data["init"])
    b = served(four, data4["x"], data4["init"])
    spread = max(float(np.std(4.0 * a)), 1e-300)
    difference = float(np.max(np.abs(b - 4.0 * a))) / spread
    return difference <= 1e-6, f"largest difference {difference:.3g} of the predictions' spread"


def reach_of_bounded_steps(group, per_round, rounds=ROUNDS):
    """How far in log units max_delta_step lets `rounds` rounds move a margin (inf without it)."""
    step = group["settings"].get("max_delta_step", 0.0)
    if step <= 0.0:
        return np.inf
    return rounds * per_round * group["settings"]["learning_rate"] * step


def check_mean(group, model, data, per_round):
    # Means with the fit's weights, as its loss reads them: a row of weight 0 is a row the fit
    # never saw, which "unseen" bounds.
    def mean(values):
        return float(np.average(values, weights=data["weights"]))

    start = mean(served(model, data["x"], data["init"], 0))
    gap = abs(np.log(max(mean(data["y"]), 1e-300)) - np.log(max(start, 1e-300)))
    if reach_of_bounded_steps(group, per_round) < gap:
        # The caller's step bound keeps the fit from the labels' level within the rounds.
        return None
    label_mean = max(mean(data["y"]), 1e-300)
    ratios = [mean(served(model, data["x"], data["init"], per_round * r)) / label_mean for r in CHECKPOINTS]
    # A start margin or max_delta_step may keep the first trees away from the labels; none may
    # serve more than 2x above them unless a start margin above them and the step bound leave
    # no lower mean within the rounds so far, and the full fit must reach them. While the bound
    # holds the margins above the labels' level (its reach so far short of the gap), the mean
    # need only keep falling: start x exp(-reach) is the fastest it can fall, every row moving by
    # the full bound in every tree, but a leaf whose rows already meet their labels takes its
    # smaller Newton step, so trees that separate the rows with counts fall slower than stumps.
    held = [start > label_mean and reach_of_bounded_steps(group, per_round, r) < gap for r in CHECKPOINTS]
    falls_from = [start / label_mean] + ratios[:-1]
    ceilings = [max(2.0, before * (1.0 - 1e-9)) if h else 2.0 for before, h in zip(falls_from, held)]
    ok = all(q <= c for q, c in zip(ratios, ceilings)) and ratios[-1] >= 0.5
    return ok, "served mean / label mean at " + ", ".join(f"{r}: {q:.4g}" for r, q in zip(CHECKPOINTS, ratios))


# A held-out mean is held to the labels' only where the training rows hold this many counts.
MEAN_EVENTS = 200
# How far beyond the weighted training rows' range, in that range's own width (the spread of
# their predictions), a row may be served: held-out rows that take only routes training rows
# took, from the same generator, pass it by a little (trees add leaves no training row combined).
BEYOND_RANGE = 1.0


# A fit whose held-out rows on routes training rows took already break the bound serves new rows
# off whatever their routes (a log-link model extrapolates combinations of leaves no training row
# held): it is counted apart, and its rows on new routes are held to what its other rows reach.
FIT_OFF = "fit off: "


def codes_never_held(group, x, train_x):
    """The cells of `x` whose category column holds a code its training column never held."""
    n_numeric = SHAPES[group["shape"]][1]
    out = np.zeros(x.shape, dtype=bool)
    for c in range(n_numeric, x.shape[1]):
        out[:, c] = ~np.isin(x[:, c], train_x[:, c])
    return out


def served_as_training_values(group, serve, data, hx, hinit, per_class):
    """For each held-out row, (lowest, highest) per class of what it is served with its new columns
    (NaN where training held none, category levels training never held) set to each training row's
    values in those columns: the reach of the row itself on routes training rows took."""
    train_x = data["x"]
    fresh = (np.isnan(hx) & ~np.isnan(train_x).any(axis=0)) | codes_never_held(group, hx, train_x)

    def reach(i):
        rows = np.repeat(hx[i:i + 1], len(train_x), axis=0)
        cols = fresh[i]
        rows[:, cols] = train_x[:, cols]
        init = None
        if hinit is not None:
            init = np.repeat(hinit.reshape(len(hx), -1)[i:i + 1], len(train_x), axis=0).ravel()
        values = serve(rows, init).reshape(len(rows), per_class)
        return values.min(axis=0), values.max(axis=0)
    return reach


def within_own_reach(reach, held, route, zero, lower, upper):
    """Whether the rows of weight 0 lie within [lower, upper] and every held-out row on a new route
    beyond it is served no further than with its new columns read as training values."""
    if np.any(zero < lower) or np.any(zero > upper):
        return False
    for i in np.flatnonzero(route > 0):
        if np.all((held[i] >= lower) & (held[i] <= upper)):
            continue
        lo, hi = reach(i)
        if np.any(held[i] > np.maximum(hi, upper)) or np.any(held[i] < np.minimum(lo, lower)):
            return False
    return True


# What a "fit off" detail adds where rows on new routes lie beyond the bound within their own reach.
OWN_REACH = ", rows on new routes beyond it served within what they are with their new columns read as training values"


def check_unseen(group, model, data, per_round):
    """Rows the fit never saw (held-out rows with new levels and new NaN, training rows of weight
    0) against the bound the weighted training rows set. Margins are compared without the start
    margins (the rows' own offsets are not the trees'); "poisson" serves counts with them."""
    task = group["task"]
    per_class = CLASSES if task == "multiclass" else 1
    hx, hy, hinit, route = held_out_rows(group, data)
    w = data["weights"]
    weighted = np.ones(len(data["y"]), dtype=bool) if w is None else w > 0
    offsets = task == "poisson" and data["init"] is not None

    def serve(x, init):
        if data["init"] is None:
            return served(model, x, None)
        return served(model, x, init if offsets else np.zeros(len(x) * per_class))

    train_init = None if data["init"] is None else data["init"].reshape(len(data["y"]), -1)
    held = serve(hx, hinit).reshape(len(hx), per_class)
    train = serve(data["x"], data["init"]).reshape(len(data["y"]), per_class)
    zero = serve(data["x"][~weighted], None if train_init is None else train_init[~weighted].ravel())
    zero = zero.reshape(-1, per_class)
    if not np.all(np.isfinite(held)) or not np.all(np.isfinite(zero)):
        return False, "a row the fit never saw is served a value that is not finite"
    seen = held[route == 0]
    new = {"new levels": held[(route & 1) > 0], "new NaN": held[(route & 2) > 0], "weight 0": zero}
    excused = functools.partial(within_own_reach, served_as_training_values(group, serve, data, hx, hinit, per_class),
                                held, route, zero)
    if task == "poisson":
        return unseen_counts(group, data, per_round, hy, held, train, seen, new, weighted, excused)
    train = train[weighted]
    low, high = train.min(axis=0), train.max(axis=0)
    spread = np.maximum(high - low, 1e-300)

    def furthest(rows, lo, hi):
        return float(np.max(np.maximum(lo - rows, rows - hi) / spread, initial=0.0))

    worsts = {name: furthest(rows, low, high) for name, rows in {"seen routes": seen, **new}.items()}
    detail = ", ".join(f"{name} {v:.3g}" for name, v in worsts.items())
    if worsts["seen routes"] <= BEYOND_RANGE:
        worst = max(worsts.values())
        if worst > BEYOND_RANGE and excused(low - BEYOND_RANGE * spread, high + BEYOND_RANGE * spread):
            return True, FIT_OFF + f"furthest row beyond the training range by {worst:.4g} x its spread{OWN_REACH} ({detail})"
        return worst <= BEYOND_RANGE, f"furthest row beyond the training range by {worst:.4g} x its spread ({detail})"
    # Rows on new routes may go as far as the rows on routes training took.
    lo, hi = np.minimum(low, seen.min(axis=0)), np.maximum(high, seen.max(axis=0))
    worst = max(furthest(rows, lo, hi) for rows in new.values())
    own = worst > 0.0 and excused(lo, hi)
    return worst <= 0.0 or own, (FIT_OFF + f"rows on seen routes beyond the training range by {worsts['seen routes']:.4g} "
                                 f"x its spread; new routes beyond theirs by {worst:.4g}{OWN_REACH if own else ''} ({detail})")


def unseen_counts(group, data, per_round, hy, held, train, seen, new, weighted, excused):
    """The "poisson" form of check_unseen: no row above 10 x the largest training label and the
    held-out mean within 1.5 x the held-out labels' (where the training rows hold enough counts
    and max_delta_step lets the fit reach the labels' level)."""
    top = 10.0 * max(float(np.max(data["y"][weighted])), 1.0)
    largest = {name: float(np.max(rows, initial=0.0)) for name, rows in {"seen routes": seen, **new}.items()}
    detail = ", ".join(f"{name} {v:.3g}" for name, v in largest.items())
    ratio = None
    gap = abs(np.log(max(float(np.mean(hy)), 1e-300)) - np.log(max(float(np.mean(train)), 1e-300)))
    if float(np.sum(data["y"][weighted])) >= MEAN_EVENTS and reach_of_bounded_steps(group, per_round) >= gap:
        ratio = float(np.mean(held)) / max(float(np.mean(hy)), 1e-300)
        detail += f"; held-out mean / label mean {ratio:.4g}"
    mean_ok = ratio is None or 1.0 / 1.5 <= ratio <= 1.5
    worst_new = max(largest[name] for name in new)
    if largest["seen routes"] <= top and mean_ok:
        if worst_new > top and excused(-np.inf, top):
            return True, FIT_OFF + f"largest row {worst_new:.4g} (bound {top:.4g}){OWN_REACH} ({detail})"
        return worst_new <= top, f"largest row {max(largest.values()):.4g} (bound {top:.4g}; {detail})"
    # Rows on new routes may go as high as the rows on routes training took.
    ceiling = max(top, largest["seen routes"])
    own = worst_new > ceiling and excused(-np.inf, ceiling)
    return worst_new <= ceiling or own, (FIT_OFF + f"rows on seen routes reach {largest['seen routes']:.4g} (bound {top:.4g}); "
                                         f"new routes {worst_new:.4g}{OWN_REACH if own else ''} ({detail})")


# Trees of each "readers" group whose leaves get a correction.
CORRECTED_TREES = 3


def rows_with_codes_outside(group, hx):
    """The held-out rows again, each category column given a code outside its levels."""
    n_numeric, levels = SHAPES[group["shape"]][1], SHAPES[group["shape"]][2]
    rng = np.random.default_rng([group["seed"], group["index"], 14])
    out = hx.copy()
    for c in range(len(levels)):
        out[:, n_numeric + c] = rng.choice([-1.0, 0.5, levels[c] - 0.5, 1e6, 2.0 ** 64], len(out))
    return out


def hard_readers(model, x):
    n = model.n_trees()
    out = {"predict": model.predict(x), "predict_truncated": model.predict_truncated(x, n // 2),
           "predict_pruned(0.5)": model.predict_pruned(x, 0.5), "predict_with_tree_mask": model.predict_with_tree_mask(
               x, [1, 0] * n), "leaf_indices": model.leaf_indices(x)}
    return {name: np.asarray(v) for name, v in out.items()}


def misplaced_rows(model, x, rng):
    """Rows a correction of half the leaves leaf_indices names in a few trees moves without
    their being named, or names without moving, per tree."""
    import tempfile
    from ornavex import OrnavexModel
    n = model.n_trees()
    leaves = np.asarray(model.leaf_indices(x)).reshape(len(x), n)
    before = np.asarray(model.predict(x)).reshape(len(x), -1)
    out = {}
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "m.json")
        model.save_model(path)
        for t in sorted(rng.choice(n, size=min(CORRECTED_TREES, n), replace=False)):
            reached = np.unique(leaves[:, t])
            chosen = reached[rng.random(len(reached)) < 0.5]
            corrected = OrnavexModel.load_model(path)
            corrected.add_leaf_corrections([int(t)] * len(chosen), chosen.tolist(), [1.0] * len(chosen))
            moved = np.any(np.asarray(corrected.predict(x)).reshape(len(x), -1) != before, axis=1)
            out[int(t)] = int(np.sum(moved != np.isin(leaves[:, t], chosen)))
    return out


def check_readers(group, model, data):
    """Every reader against predict on the rows of "unseen" and those rows with codes outside
    the levels (models routing softly or with tree weights serve otherwise by design; the
    groups draw neither)."""
    hx, _, _, route = held_out_rows(group, data)
    x = np.vstack([hx, rows_with_codes_outside(group, hx)])
    served = np.asarray(model.predict(x))
    raw = np.asarray(model.predict_with_tree_mask(x, [1] * model.n_trees()))
    if group["task"] == "poisson":
        mask_off = int(np.sum(~np.isclose(np.exp(raw), served, rtol=1e-13, atol=0)))
    else:
        mask_off = int(np.sum(raw != served))
    pruned_off = int(np.sum(np.asarray(model.predict_pruned(x, 0.0)) != raw))
    misplaced = misplaced_rows(model, x, np.random.default_rng([group["seed"], group["index"], 15]))
    as_nan = x.copy()
    fresh = codes_never_held(group, x, data["x"])
    as_nan[fresh] = np.nan
    new, missing = hard_readers(model, x), hard_readers(model, as_nan)
    nan_off = [name for name in new if not np.array_equal(new[name], missing[name])]
    ok = mask_off == 0 and pruned_off == 0 and not any(misplaced.values()) and not nan_off
    return ok, (f"{len(x)} rows ({int(np.sum(route > 0))} on new routes, {int(fresh.any(axis=1).sum())} with a code "
                f"training never held): mask differs from predict on {mask_off}, pruned(0) from the mask on "
                f"{pruned_off}; rows misplaced by leaf_indices per corrected tree {misplaced}; readers that do not "
                f"read a new code as NaN: {nan_off or 'none'}")
# The "costless" check's rows, rounds, start shifts from the labels' level and the most the
# constrained fit's held-out loss may exceed the free one's by.
COSTLESS_ROWS = (1000, 2000)
COSTLESS_ROUNDS = 150
COSTLESS_SHIFTS = [-4.0, -3.0, -2.0, 2.0, 3.0]
COSTLESS_TOLERANCE = 1.2


def true_sign_rows(group, seed, n, sign, shift):
    """Rows whose labels follow x0 with `sign` (a sine of x1 and a six-level code in x3 besides,
    10 % NaN in x2), their start margins `shift` units off the labels' level, and weights when
    the group has them: "poisson" counts of mean 20 times a size in (0.2, 2) with log(size) in
    the start margins; "multiclass" three classes, class 0's log-odds against each other one
    following x0."""
    rng = np.random.default_rng([group["seed"], group["index"], seed])
    x = rng.normal(size=(n, 4))
    x[rng.random(n) < 0.1, 2] = np.nan
    x[:, 3] = rng.integers(0, 6, size=n)
    effects = np.random.default_rng([group["seed"], group["index"], 22]).normal(scale=0.3, size=6)
    level = 0.6 * sign * x[:, 0] + 0.4 * np.sin(2.0 * x[:, 1]) + effects[x[:, 3].astype(int)]
    task = group["task"]
    if task == "poisson":
        size = rng.uniform(0.2, 2.0, size=n)
        y = rng.poisson(20.0 * size * np.exp(level)).astype(np.float64)
        start = np.log(20.0 * size) + shift
    elif task == "binary":
        y = (rng.random(n) < 1.0 / (1.0 + np.exp(0.5 - 2.0 * level))).astype(np.float64)
        start = np.full(n, shift - 0.5)
    elif task == "multiclass":
        # Class 0's log-odds against each of the other two follow x0 with the sign; its start
        # margin lies `shift` off them, the other classes' at 0.
        p0 = 1.0 / (1.0 + 2.0 * np.exp(-2.0 * level))
        u = rng.random(n)
        y = np.where(u < p0, 0.0, np.where(u < p0 + (1.0 - p0) / 2.0, 1.0, 2.0))
        start = shift * np.tile([1.0, 0.0, 0.0], n)
    else:
        y = 3.0 * level + 0.5 * rng.normal(size=n)
        start = np.full(n, shift * float(np.std(y)))
    weights = rng.uniform(0.2, 2.0, size=n) if group["fit"].get("sample_weight") else None
    # How far each row's start margin lies from its labels' own margin.
    gap = level - shift if task == "poisson" else 2.0 * level - shift if task in ("binary", "multiclass") \
        else 3.0 * level - start
    # The direction a shift moves the start margins in: class 0's alone for "multiclass", whose
    # softmax a shift of every class leaves as it was.
    toward = np.tile([1.0, 0.0, 0.0], n) if task == "multiclass" else 1.0
    return {"x": x, "y": y, "init": start, "weights": weights, "gap": gap, "toward": toward}


def check_costless(group):
    """The held-out loss of the group's fit with a true-sign constraint on x0 against the same fit
    without it, from start margins well off the labels."""
    if group["task"] not in ("regression", "binary", "poisson"):
        return None
    rng = np.random.default_rng([group["seed"], group["index"], 20])
    sign = int(rng.choice([-1, 1]))
    shift = float(rng.choice(COSTLESS_SHIFTS))
    train = true_sign_rows(group, 23, COSTLESS_ROWS[0], sign, shift)
    per_round = group["settings"].get("n_trees_per_round", 1)
    if reach_of_bounded_steps(group, per_round, COSTLESS_ROUNDS) < float(np.max(np.abs(train["gap"]))):
        return None
    held = true_sign_rows(group, 24, COSTLESS_ROWS[1], sign, shift)
    cat = {"cat_features": [False, False, False, True]}
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            constrained_model = fitted(group, train, {**cat, "monotone_constraints": [sign, 0, 0, 0]},
                                       COSTLESS_ROUNDS, False, quiet=False)
        # What the constraint switches off (with a warning) is the user's trade, not its cost:
        # the free twin goes without it too.
        dropped = sorted({m.group(1) for w in caught
                          for m in [SWITCHED_OFF_BY_CONSTRAINT.match(str(w.message))] if m})
        free_group = {**group, "settings": {k: v for k, v in group["settings"].items() if k not in dropped}}
        free_model = fitted(free_group, train, {**cat, "monotone_constraints": [0, 0, 0, 0]},
                            COSTLESS_ROUNDS, False)
    except ValueError:
        return None
    free, constrained = (held_out_fit_loss(group["task"], model, held) for model in (free_model, constrained_model))
    ok = constrained <= COSTLESS_TOLERANCE * free + 1e-12 * max(1.0, abs(free))
    return ok, (f"held-out loss {free:.4g} free, {constrained:.4g} with {sign:+d} on x0 "
                f"({constrained / max(free, 1e-300):.3g} x), start {shift:+g} off the labels' level"
                + (f"; both without {', '.join(dropped)}" if dropped else ""))


# The "start" check's rows (training, early stopping, held out), most rounds, patience, start
# shifts from the labels' level, the most the far-started fit's held-out loss may exceed the
# level-started one's by, and the data draws the ratio is the median over, each with a model seed
# of its own: on 1,000 rows the draw alone moves the ratio of a fit without row sampling by a
# tenth either way, and a sampled fit at learning rate 0.5 holds out losses 15 % apart by its seed.
START_ROWS = (1000, 500, 2000)
START_ROUNDS = 1000
START_PATIENCE = 30
START_SHIFTS = [-4.0, -3.0, -2.0, 2.0, 3.0, 4.0]
START_TOLERANCE = 1.1
START_DRAWS = 3


def early_stopped_loss(group, rows, shift, settings):
    """The held-out loss of the group's fit from start margins `shift` off the level of `rows`
    (training, evaluation and held-out parts), early stopped on the evaluation part."""
    parts = [{**r, "init": r["init"] + shift * r["toward"]} for r in rows]
    from ornavex import OrnavexModel
    model = OrnavexModel(task=group["task"], **{**group["settings"], **settings},
                         early_stopping_rounds=START_PATIENCE)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model.fit(parts[0]["x"], parts[0]["y"], START_ROUNDS, init_score=parts[0]["init"],
                  sample_weight=parts[0]["weights"], eval_x=parts[1]["x"], eval_y=parts[1]["y"],
                  eval_init_score=parts[1]["init"])
    return held_out_fit_loss(group["task"], model, parts[2]), model.n_trees()


def check_start(group):
    """The held-out loss of the group's early-stopped fit from start margins far off the labels
    against the same fit from their level, the median ratio over data draws."""
    if group["task"] not in ("binary", "poisson", "multiclass"):
        return None
    rng = np.random.default_rng([group["seed"], group["index"], 30])
    sign = int(rng.choice([-1, 1]))
    shift = float(rng.choice(START_SHIFTS))
    draws = [[true_sign_rows(group, seed + 1000 * k, n, sign, 0.0) for seed, n in zip((31, 32, 33), START_ROWS)]
             for k in range(START_DRAWS)]
    per_round = group["settings"].get("n_trees_per_round", 1)
    gap = max(float(np.max(np.abs(rows[0]["gap"]))) for rows in draws) + abs(shift)
    if reach_of_bounded_steps(group, per_round, START_ROUNDS) < gap:
        return None
    settings = {"cat_features": [False, False, False, True]}
    if group["fit"].get("monotone"):
        settings["monotone_constraints"] = [sign, 0, 0, 0]
    try:
        fits = [[early_stopped_loss(group, rows, s, {**settings, "seed": group["settings"].get("seed", 0) + k})
                 for s in (shift, 0.0)] for k, rows in enumerate(draws)]
    except ValueError:
        return None
    ratios = [far[0] / max(level[0], 1e-300) for far, level in fits]
    ratio = float(np.median(ratios))
    ok = ratio <= START_TOLERANCE + 1e-12
    return ok, (f"held-out loss from {shift:+g} off the labels' level over that from the level, per draw "
                f"{', '.join(f'{far[0]:.4g} / {level[0]:.4g} ({far[1]} / {level[1]} trees)' for far, level in fits)}: "
                f"median {ratio:.3g} x")


SWITCHED_OFF_BY_CONSTRAINT = re.compile(r"(\w+) is switched off by monotone_constraints")


def held_out_fit_loss(task, model, held):
    """The held-out loss the costless check compares: RMSE for "regression", else the task's own."""
    loss = training_loss(task, held["y"], served(model, held["x"], held["init"]), None)
    return np.sqrt(loss) if task == "regression" else loss


def thread_hash(group, cpus):
    """The hash of the predictions of a fit in a process confined to `cpus`."""
    out = subprocess.run([sys.executable, __file__, "--thread-fit", json.dumps(group), "--cpus",
                          ",".join(map(str, cpus))], capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        return "failed: " + out.stderr.strip().splitlines()[-1] if out.stderr.strip() else "failed"
    return out.stdout.strip()


def thread_fit(group_text, cpus):
    os.sched_setaffinity(0, [int(c) for c in cpus.split(",")])
    group = json.loads(group_text)
    data, settings = make_data(group)
    model = fitted(group, data, settings, THREAD_ROUNDS, True)
    import hashlib
    digest = hashlib.sha256(served(model, data["x"], data["init"]).tobytes())
    digest.update(served(model, data["ex"], data["einit"]).tobytes())
    print(digest.hexdigest()[:16])


def check_threads(group):
    cpus = sorted(os.sched_getaffinity(0))
    first = cpus[group["index"] % len(cpus)]
    second = cpus[(group["index"] + 1) % len(cpus)]
    one, two = thread_hash(group, [first]), thread_hash(group, [first, second])
    return one == two and not one.startswith("failed"), f"one thread {one}, two threads {two}"


def run_group(group, only=None):
    """(property, passed, what was measured) per property that applies to the group (of those in
    `only`, when given); a refusal gives ("refused", None, its message)."""
    wanted = set(PROPERTIES if only is None else only)
    data, settings = make_data(group)
    try:
        model = fitted(group, data, settings, ROUNDS, True)
    except ValueError as e:
        return [("refused", None, str(e))]
    rounds_run = len(model.val_loss_history())
    per_round = model.n_trees() // max(rounds_run, 1)
    checks = {
        "falls": lambda: check_falls(group, model, data, per_round) if rounds_run == ROUNDS else None,
        "judged": lambda: check_judged(group, model, data),
        "monotone": lambda: check_monotone(group, model, data, settings)
        if "monotone_constraints" in settings else None,
        "delta": lambda: check_delta(group, model, data) if "max_delta_step" in group["settings"] else None,
        "mean": lambda: check_mean(group, model, data, per_round) if group["task"] == "poisson" else None,
        "unseen": lambda: check_unseen(group, model, data, per_round),
        "units": lambda: check_units(group) if group["task"] == "regression" else None,
        "threads": lambda: check_threads(group),
        "readers": lambda: check_readers(group, model, data),
        "costless": lambda: check_costless(group),
        "start": lambda: check_start(group),
    }
    results = [(prop, checks[prop]()) for prop in PROPERTIES if prop in wanted]
    return [(prop, *outcome) for prop, outcome in results if outcome is not None]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--groups", type=int, default=100)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 2))
    parser.add_argument("--only", nargs="+", choices=PROPERTIES, help="check these properties alone")
    parser.add_argument("--thread-fit", help=argparse.SUPPRESS)
    parser.add_argument("--cpus", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.thread_fit:
        thread_fit(args.thread_fit, args.cpus)
        return
    checks = functools.partial(run_group, only=args.only)
    runs = checked_groups(functools.partial(make_group, experts=True), checks, args.seed, args.groups, args.jobs)
    checked, flagged, refused, kept = tally(runs, PROPERTIES, lambda prop, ok, detail: ok and detail.startswith(FIT_OFF))
    fit_off = [(group, detail) for group, _, detail in kept]
    print_counts(args.groups, args.seed, PROPERTIES, checked, flagged, refused)
    if fit_off:
        print(f"{len(fit_off)} fits serve rows on seen routes beyond the unseen bound (their new routes held to those), "
              "or rows on new routes beyond it no further than those rows reach with training values")
    for prop in PROPERTIES + ["crashed"]:
        for group, detail in flagged[prop]:
            print(f"\n[{prop}] {described(group)}\n    {detail}")
    for group, detail in fit_off:
        print(f"\n[unseen, fit off] {described(group)}\n    {detail}")
    for group, message in refused:
        print(f"\n[refused] {described(group)}\n    {message}")


if __name__ == "__main__":
    main()
