"""Whether `cat_fold_evidence` serves every level of its column near its labels on held-out rows,
over the product of the paths a fit takes after the evidence is built: row sampling x growth
policy x task, then leaf kinds, start margins, sample weights and several trees a round per task.
The data: ten levels of a column, eight with label shares 0.1 to 0.38 and two at 0.95 (so the prior
lies above every low level), the raw column demoted so that a level reaches the trees only through
its evidence; 2000 training and 20000 held-out rows of the same generator. Per fit: the mean over
the eight low levels of |log(served mean / label mean)| on the held-out rows ("rank": the share of
pairs of low levels whose served means are in the wrong order). Prints the worst and the median
per group of paths; run it with two builds to compare.

    python bench/fold_evidence_paths.py [--rounds 30] [--smooth 400]
"""
import argparse
import itertools
import warnings

import numpy as np

import ornavex

SHARES = np.concatenate([np.linspace(0.1, 0.38, 8), [0.95, 0.95]])
SAMPLING = {"none": {}, "subsample": {"subsample_rate": 0.6}, "bootstrap": {"use_bootstrap": True},
            "goss": {"goss_top_rate": 0.2, "goss_other_rate": 0.2}, "bagging_temperature": {"bagging_temperature": 1.0}}
POLICIES = ["depthwise", "leafwise", "oblivious", "adaptive", "trunk1_balanced", "honest"]
TASKS = ["regression", "binary", "poisson", "rank", "multiclass"]
LEAVES = {"lookup": {"cat_lookup_smooth": 10.0}, "linear": {"leaf_linear": True},
          "experts": {"cat_lookup_smooth": 10.0, "adaptive_leaf_experts": True}}
EXTRAS = {"init_score": "init", "sample weights": "weights", "two trees a round": {"n_trees_per_round": 2},
          "monotone": {"monotone_constraints": [0, 1, 0]}}


def draw(task, n, seed):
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


def run(task, settings, extra, rounds, smooth):
    x, y, offset = draw(task, 2000, 1)
    xt, yt, offset_t = draw(task, 20000, 2)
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--smooth", type=float, default=400.0)
    args = parser.parse_args()
    print(f"{'paths':<44} {'fits':>5} {'median':>8} {'worst':>8}")
    for task in TASKS:
        errors = []
        for (_, sampling), policy in itertools.product(SAMPLING.items(), POLICIES):
            settings = {**sampling, "grow_policy": "depthwise" if policy == "honest" else policy,
                        "honest": policy == "honest"}
            errors.append(run(task, settings, None, args.rounds, args.smooth))
        report(f"{task}: sampling x policy", errors)
        report(f"{task}: leaf kinds", [run(task, leaf, None, args.rounds, args.smooth) for leaf in LEAVES.values()])
        if task == "multiclass":
            report(f"{task}: vector leaves", [run(task, {"multi_output_tree": True}, None, args.rounds, args.smooth)])
        for name, extra in EXTRAS.items():
            report(f"{task}: {name}", [run(task, {}, extra, args.rounds, args.smooth)])
    print("per fit: mean |log(served / label)| over the low levels on held-out rows; rank: share of low-level pairs "
          "in the wrong order")


if __name__ == "__main__":
    main()
