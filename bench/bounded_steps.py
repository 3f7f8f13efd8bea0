"""Steps that bounds hold back: whether leaf_eb's record under max_delta_step, monotone
constraints and the "poisson" rise bound, and the "multiclass" class steps (which never raise the
served training loss), keep a fit learning, and what they do to held-out loss. Three cases:

  leaf_eb_held_out      held-out loss of leaf_eb fits on realistic data under bounds: binary
                        (hastie, breast cancer), regression (friedman1, diabetes) and "poisson"
                        claim counts with an exposure offset, under max_delta_step or monotone
                        constraints
  class_steps_held_out  held-out loss of "multiclass" fits on digits, wine and a generated 4-class
                        problem, per-class trees and vector leaves, with row sampling, integer
                        sample weights, learning rates up to 1.0, fold copies and monotone
                        constraints
  leaf_eb_stalls        random groups drawn from every task, growth policy (honest trees among
                        them), row sampling, leaf kind (plain values, lookups, leaf_linear, experts,
                        vector leaves), start margins, sample weights and trees per round, on the
                        data of bench/property_sweep.py ("poisson" counts up to 1e8), each fitted
                        with and without leaf_eb under one of the bounds; a group is flagged as a
                        stall when the fit with leaf_eb gains less than half of what the fit without
                        it gains over a constant model, in held-out loss (rows from the same
                        generator). Prints the counts, the held-out losses summed over the groups of
                        each task, and every flagged group.

The held-out cases run over seeds (each seed its own train / held-out split and model seed) and
print, per data kind and setting, the mean held-out loss over the seeds and its spread (the
standard deviation). Run them with two builds and compare: a change is worse only beyond the
spread of the seeds. The multiclass served training loss over rounds is `bench/served_margins.py
multiclass_curve`.

    python bench/bounded_steps.py leaf_eb_held_out class_steps_held_out [--seeds 3]
    python bench/bounded_steps.py leaf_eb_stalls --groups 200 --seed 0
"""
import pathlib
import sys
import warnings

import numpy as np
from sklearn import datasets

import ornavex

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from named_cases import case_parser, run_cases  # noqa: E402
from property_sweep import CLASSES, SHAPES, make_data, training_loss  # noqa: E402

def hastie(seed):
    x, y = datasets.make_hastie_10_2(n_samples=4000, random_state=seed)
    return x, (y > 0).astype(np.float64), None


def breast_cancer(seed):
    x, y = datasets.load_breast_cancer(return_X_y=True)
    return x, y.astype(np.float64), None


def friedman1(seed):
    x, y = datasets.make_friedman1(n_samples=3000, noise=1.0, random_state=seed)
    return x, y, None


def diabetes(seed):
    x, y = datasets.load_diabetes(return_X_y=True)
    return x, y, None


def claims(seed):
    """Claim counts with an exposure offset, a 20-level region and skewed numeric risk factors."""
    rng = np.random.default_rng(seed)
    n = 6000
    x = np.column_stack([rng.gamma(2.0, 1.0, n), rng.normal(size=n), rng.uniform(size=n), rng.integers(0, 20, n)])
    exposure = rng.uniform(0.1, 1.0, n)
    rate = np.exp(-1.0 + 0.3 * x[:, 0] + 0.4 * np.sin(2 * x[:, 1]) + rng.normal(0.0, 0.5, 20)[x[:, 3].astype(int)])
    return x, rng.poisson(rate * exposure).astype(np.float64), np.log(exposure)


def digits(seed):
    x, y = datasets.load_digits(return_X_y=True)
    return x, y.astype(np.float64), None


def wine(seed):
    x, y = datasets.load_wine(return_X_y=True)
    return x, y.astype(np.float64), None


def four_classes(seed):
    x, y = datasets.make_classification(n_samples=3000, n_features=12, n_informative=6, n_classes=4,
                                        n_clusters_per_class=2, flip_y=0.05, random_state=seed)
    return x, y.astype(np.float64), None


def held_out_loss(task, y, served):
    if task == "regression":
        return float(np.mean((y - served) ** 2))
    if task == "poisson":
        return float(2.0 * np.mean(np.where(y > 0, y * np.log(np.where(y > 0, y, 1.0) / served), 0.0) - (y - served)))
    if task == "multiclass":
        z = served.reshape(len(y), -1)
        top = z.max(axis=1, keepdims=True)
        return float(np.mean(np.log(np.exp(z - top).sum(axis=1)) + top[:, 0] - z[np.arange(len(y)), y.astype(int)]))
    return float(np.mean(np.logaddexp(0.0, served) - y * served))


def monotone_signs(x, y):
    """+1 or -1 on the two columns most correlated with the label, by the sign of that correlation."""
    c = np.array([np.corrcoef(x[:, j], y)[0, 1] if np.std(x[:, j]) > 0 else 0.0 for j in range(x.shape[1])])
    signs = [0] * x.shape[1]
    for j in np.argsort(-np.abs(np.nan_to_num(c)))[:2]:
        signs[j] = 1 if c[j] > 0 else -1
    return signs


def run(task, make, settings, seed, weighted):
    x, y, offset = make(seed)
    order = np.random.default_rng(seed).permutation(len(y))
    cut = int(0.6 * len(y))
    train, test = order[:cut], order[cut:]
    settings = dict(settings)
    if settings.pop("monotone", False):
        settings["monotone_constraints"] = monotone_signs(x[train], y[train])
    rounds = settings.pop("rounds", 200)
    weights = np.random.default_rng(seed + 100).integers(1, 5, len(train)).astype(np.float64) if weighted else None
    model = ornavex.OrnavexModel(task=task, seed=seed, **settings)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model.fit(x[train], y[train], rounds, init_score=None if offset is None else offset[train],
                  sample_weight=weights)
    served = np.asarray(model.predict(x[test], init_score=None if offset is None else offset[test]))
    return held_out_loss(task, y[test], served)


LEAF_EB = [
    ("binary", "hastie", hastie, {"max_delta_step": 0.1, "max_depth": 3}),
    ("binary", "hastie", hastie, {"monotone": True, "subsample_rate": 0.7, "max_depth": 3}),
    ("binary", "breast cancer", breast_cancer, {"max_delta_step": 0.2, "max_depth": 3}),
    ("regression", "friedman1", friedman1, {"max_delta_step": 0.5, "max_depth": 4}),
    ("regression", "diabetes", diabetes, {"monotone": True, "max_depth": 3, "learning_rate": 0.1}),
    ("poisson", "claims", claims, {"max_delta_step": 0.3, "max_depth": 3}),
    ("poisson", "claims", claims, {"max_depth": 3, "use_bootstrap": True, "cat_lookup_smooth": 5.0}),
]

CLASS_STEPS = [
    ("digits", digits, {"learning_rate": 1.0, "use_bootstrap": True, "multi_output_tree": True}, True),
    ("digits", digits, {"learning_rate": 0.5, "subsample_rate": 0.7}, True),
    ("digits", digits, {"fold_ordered": 3, "monotone": True, "learning_rate": 0.5}, False),
    ("wine", wine, {"learning_rate": 1.0, "use_bootstrap": True, "multi_output_tree": True}, True),
    ("wine", wine, {"learning_rate": 1.0, "use_bootstrap": True}, True),
    ("wine", wine, {"fold_ordered": 3, "monotone": True, "learning_rate": 0.5}, False),
    ("4 classes", four_classes, {"learning_rate": 1.0, "use_bootstrap": True, "multi_output_tree": True}, True),
    ("4 classes", four_classes, {"learning_rate": 1.0, "subsample_rate": 0.6, "multi_output_tree": True,
                                 "grow_policy": "oblivious"}, True),
    ("4 classes", four_classes, {"learning_rate": 0.5, "use_bootstrap": True, "grow_policy": "leafwise"}, True),
    ("4 classes", four_classes, {"fold_ordered": 3, "monotone": True, "learning_rate": 0.5}, False),
    ("4 classes", four_classes, {"subsample_rate": 0.5, "monotone": True, "multi_output_tree": True}, False),
]


def line(name, settings, losses):
    shown = {k: v for k, v in settings.items() if k != "rounds"}
    print(f"{name:14s} {str(shown)[:78]:78s} {np.mean(losses):9.4f} {np.std(losses):8.4f}", flush=True)


def header():
    print(f"{'data':14s} {'settings':78s} {'held-out':>9s} {'spread':>8s}")


def leaf_eb_held_out_case(args):
    header()
    for task, name, make, settings in LEAF_EB:
        line(name, {**settings, "leaf_eb": True},
             [run(task, make, {**settings, "leaf_eb": True}, seed, False) for seed in range(args.seeds)])


def class_steps_held_out_case(args):
    header()
    for name, make, settings, weighted in CLASS_STEPS:
        line(name, {**settings, "weights": weighted},
             [run("multiclass", make, {**settings, "max_depth": settings.get("max_depth", 4)}, seed, weighted)
              for seed in range(args.seeds)])


STALL_TASKS = ["regression", "binary", "multiclass", "poisson", "rank"]
STALL_POLICIES = [{"grow_policy": p} for p in ("depthwise", "leafwise", "oblivious", "adaptive",
                                                 "trunk1_balanced")]
STALL_POLICIES.append({"honest": True})
STALL_SAMPLINGS = [{}, {"subsample_rate": 0.7}, {"use_bootstrap": True},
                   {"goss_top_rate": 0.2, "goss_other_rate": 0.1}, {"bagging_temperature": 1.0}]
STALL_LEAF_KINDS = [{}, {"cat_lookup_smooth": 5.0}, {"leaf_linear": True},
                    {"adaptive_leaf_experts": True, "cat_lookup_smooth": 5.0}]
STALL_BOUNDS = [{"max_delta_step": 0.1}, {"max_delta_step": 0.5}, {"fit:monotone": True},
                {"fit:monotone": True, "max_delta_step": 0.3}]
STALL_ROUNDS = 150


def make_group(seed, index):
    rng = np.random.default_rng([seed, index, 68])
    task = STALL_TASKS[rng.integers(len(STALL_TASKS))]
    settings = {"max_depth": int(rng.integers(2, 5)), "learning_rate": float(rng.choice([0.1, 0.3])),
                "seed": int(rng.integers(1000)), "leaf_eb_min_trees": 5}
    for axis in (STALL_POLICIES, STALL_SAMPLINGS, STALL_LEAF_KINDS, STALL_BOUNDS):
        settings.update(axis[rng.integers(len(axis))])
    if task == "multiclass" and rng.random() < 0.5:
        settings["multi_output_tree"] = True
    if rng.random() < 0.3:
        settings["n_trees_per_round"] = 2
    fit = {key[4:]: value for key, value in settings.items() if key.startswith("fit:")}
    settings = {key: value for key, value in settings.items() if not key.startswith("fit:")}
    fit["init_score"] = bool(rng.random() < 0.5)
    fit["sample_weight"] = bool(rng.random() < 0.5)
    return {"index": index, "seed": seed, "task": task, "shape": int(rng.integers(len(SHAPES))),
            "count_scale": float(10.0 ** rng.choice([0, 2, 4, 8])), "settings": settings, "fit": fit}


def stall_loss(group, settings, data, leaf_eb):
    model = ornavex.OrnavexModel(task=group["task"], **group["settings"], **settings, leaf_eb=leaf_eb)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model.fit(data["x"], data["y"], STALL_ROUNDS, init_score=data["init"], sample_weight=data["weights"])
    served = np.asarray(model.predict(data["ex"], init_score=data["einit"]))
    return training_loss(group["task"], data["ey"], served, None)


def constant_loss(group, data):
    """The held-out loss of the best constant (on top of the start margins for "regression"),
    which a stalled fit stays near."""
    task, y, ey = group["task"], data["y"], data["ey"]
    start = data["einit"] if data["einit"] is not None else 0.0
    if task == "regression":
        return training_loss(task, ey, start + np.mean(y - (data["init"] if data["init"] is not None else 0.0)), None)
    if task == "multiclass":
        counts = np.bincount(y.astype(int), minlength=CLASSES) + 1.0
        return training_loss(task, ey, np.tile(np.log(counts / counts.sum()), len(ey)), None)
    if task == "poisson":
        exposure = np.exp(start) if data["einit"] is not None else 1.0
        rate = y.sum() / (np.exp(data["init"]).sum() if data["init"] is not None else len(y))
        return training_loss(task, ey, rate * exposure + 0.0 * ey, None)
    if task == "rank":
        return training_loss(task, ey, np.zeros(len(ey)), None)
    p = np.clip(np.mean(y), 1e-6, 1 - 1e-6)
    return training_loss(task, ey, np.full(len(ey), np.log(p / (1 - p))), None)


def leaf_eb_stalls_case(args):
    flagged, totals, refused = [], {}, 0
    for index in range(args.groups):
        group = make_group(args.seed, index)
        data, settings = make_data(group)
        try:
            with_eb = stall_loss(group, settings, data, True)
            without = stall_loss(group, settings, data, False)
        except ValueError:
            refused += 1
            continue
        constant = constant_loss(group, data)
        sums = totals.setdefault(group["task"], [0, 0.0, 0.0])
        sums[0] += 1
        sums[1] += with_eb / constant
        sums[2] += without / constant
        if without < constant and not (constant - with_eb >= 0.5 * (constant - without)):
            flagged.append((group, constant, without, with_eb))
    print(f"{args.groups} groups, {refused} refused, {len(flagged)} stalls")
    print("held-out loss over that of a constant, mean over the groups of a task")
    print(f"{'task':12s} {'groups':>6s} {'with leaf_eb':>13s} {'without':>10s}")
    for task, (n, with_eb, without) in sorted(totals.items()):
        print(f"{task:12s} {n:6d} {with_eb / n:13.4f} {without / n:10.4f}")
    for group, constant, without, with_eb in flagged:
        print(f"#{group['index']} {group['task']} {group['settings']} {group['fit']}: constant {constant:.4g}, "
              f"without leaf_eb {without:.4g}, with {with_eb:.4g}")


CASES = {"leaf_eb_held_out": leaf_eb_held_out_case, "class_steps_held_out": class_steps_held_out_case,
         "leaf_eb_stalls": leaf_eb_stalls_case}


def main():
    parser = case_parser(__doc__, CASES)
    parser.add_argument("--seeds", type=int, default=3, help="seeds of the held-out cases")
    parser.add_argument("--groups", type=int, default=200, help="groups of leaf_eb_stalls")
    parser.add_argument("--seed", type=int, default=0, help="seed of leaf_eb_stalls's draw")
    run_cases(parser.parse_args(), CASES)


if __name__ == "__main__":
    main()
