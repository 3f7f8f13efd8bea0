"""Rows of sample weight 0: what they may and may not change in a fit, in two cases:

  held_out  held-out loss of fits whose training rows include rows of sample weight 0, against
            the same fit with those rows dropped, on three kinds of data: the diabetes
            regression set, the breast cancer classification set (both shipped with
            scikit-learn) and a claim-count set with exposure offsets ("poisson"). Each split
            criterion, a few growth policies and row samplings, 3 seeds (the seed draws the
            held-out split, the weights and the fit's streams). Prints one row per data kind
            and setting: the mean held-out loss with the weightless rows, without them, and the
            spread (largest minus smallest) of the seeds. Run it with two builds to compare.
  sweep     random groups of settings (task, growth policy, split criterion, row sampling, leaf
            kind, start margins, several trees a round, honest trees, fold tracks), each group
            checked for what such rows may and may not change:
              labels    a fit whose zero-weight rows carry other labels and start margins serves
                        every row (training and held-out) the same bits
              leaves    no leaf holds training rows of weight 0 alone (oblivious trees, whose
                        levels leave leaves without rows by design, aside)
              held-out  the held-out loss is no worse than that of the fit without those rows by
                        more than the spread of two seeds, or 2 %; the two fits may differ
                        legitimately (the weightless rows still shape the bins, and row-indexed
                        hashes such as the "rank" partners and the calibration split see other
                        row numbers), so read the summary line's median ratio and share above 1
                        rather than single groups
              bounded   "poisson": no held-out row above 10x the largest training label
            Prints the counts checked and flagged per property, then each flagged group.

    python bench/zero_weights.py held_out [--seeds 3] [--share 0.15]
    python bench/zero_weights.py sweep --groups 300 --seed 0 --jobs 3
"""
import pathlib
import sys
import warnings

import numpy as np

import ornavex

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "tests/python"), str(ROOT / "bench")]
from group_runs import checked_groups, print_counts, tally  # noqa: E402
from named_cases import case_parser, run_cases  # noqa: E402
from support import relabelled  # noqa: E402

SETTINGS = [
    ("newton", {}),
    ("rank", {"split_criterion": "rank"}),
    ("sign", {"split_criterion": "sign"}),
    ("auc", {"split_criterion": "auc"}),
    ("newton leafwise", {"grow_policy": "leafwise", "max_leaves": 16}),
    ("newton subsample", {"subsample_rate": 0.7}),
    ("rank bootstrap", {"split_criterion": "rank", "use_bootstrap": True}),
    ("newton goss", {"goss_top_rate": 0.2, "goss_other_rate": 0.2}),
    ("newton honest", {"honest": True}),
]


def diabetes(rng):
    from sklearn.datasets import load_diabetes
    x, y = load_diabetes(return_X_y=True)
    return "regression", x, y, None


def breast_cancer(rng):
    from sklearn.datasets import load_breast_cancer
    x, y = load_breast_cancer(return_X_y=True)
    return "binary", x, y.astype(np.float64), None


def claims(rng):
    """2,000 policies: five numeric columns, a 12-level region, exposure in (0, 1] as the offset."""
    n = 2000
    x = rng.normal(size=(n, 6))
    x[:, 5] = rng.integers(0, 12, n)
    region = rng.normal(scale=0.4, size=12)
    exposure = np.clip(rng.beta(2.0, 1.0, n), 0.02, 1.0)
    rate = np.exp(-1.0 + 0.4 * x[:, 0] - 0.3 * x[:, 1] ** 2 + 0.2 * x[:, 2] * x[:, 3] + region[x[:, 5].astype(int)])
    y = rng.poisson(rate * exposure * rng.gamma(2.0, 0.5, n)).astype(np.float64)
    return "poisson", x, y, np.log(exposure)


KINDS = [("diabetes", diabetes), ("breast cancer", breast_cancer), ("claims", claims)]


def loss(task, y, p):
    if task == "regression":
        return float(np.mean((y - p) ** 2))
    if task == "binary":
        return float(np.mean(np.logaddexp(0.0, p) - y * p))
    return float(2.0 * np.mean(np.where(y > 0, y * np.log(np.where(y > 0, y, 1.0) / p), 0.0) - (y - p)))


def fit_and_score(task, x, y, w, init, hx, hy, hinit, seed, cats, extra):
    model = ornavex.OrnavexModel(task=task, learning_rate=0.1, max_depth=4, seed=seed, cat_features=cats, **extra)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model.fit(x, y, 150, sample_weight=w, init_score=init)
    return loss(task, hy, model.predict(hx, init_score=hinit))


def held_out_case(args):
    print(f"{'data':<14} {'setting':<17} {'with weight-0 rows':>19} {'dropped':>9} {'seed spread':>12}")
    for name, make in KINDS:
        for label, extra in SETTINGS:
            with_rows, dropped = [], []
            for seed in range(args.seeds):
                rng = np.random.default_rng([seed, 11])
                task, x, y, offset = make(np.random.default_rng(5))
                cats = [c == 5 for c in range(x.shape[1])] if name == "claims" else []
                order = rng.permutation(len(y))
                cut = int(0.7 * len(y))
                tr, te = order[:cut], order[cut:]
                w = rng.uniform(0.5, 2.0, len(tr))
                w[rng.random(len(tr)) < args.share] = 0.0
                init = None if offset is None else offset[tr]
                hinit = None if offset is None else offset[te]
                keep = w > 0
                with_rows.append(fit_and_score(task, x[tr], y[tr], w, init, x[te], y[te], hinit, seed, cats, extra))
                dropped.append(fit_and_score(task, x[tr][keep], y[tr][keep], w[keep],
                                             None if init is None else init[keep], x[te], y[te], hinit, seed, cats,
                                             extra))
            spread = max(max(with_rows) - min(with_rows), max(dropped) - min(dropped))
            print(f"{name:<14} {label:<17} {np.mean(with_rows):>19.5g} {np.mean(dropped):>9.5g} {spread:>12.3g}")


TASKS = ["regression", "binary", "poisson", "rank", "multiclass"]
POLICIES = ["depthwise", "leafwise", "oblivious", "adaptive", "trunk1_balanced"]
CRITERIA = ["newton", "rank", "sign", "auc"]
CLASSES = 3
PROPERTIES = ["labels", "leaves", "held-out", "bounded"]


def row_sampling(rng):
    return [{}, {"subsample_rate": 0.7}, {"use_bootstrap": True}, {"goss_top_rate": 0.2, "goss_other_rate": 0.2},
            {"bagging_temperature": 1.0}, {"honest": True}, {"fold_ordered": 3}][rng.integers(7)]


def leaf_kind(rng):
    return [{}, {"cat_lookup_smooth": 5.0}, {"adaptive_leaf_experts": True}, {"stein_leaves": True},
            {"leaf_eb": True, "leaf_eb_min_trees": 2}, {"hierarchical_shrinkage": 1.0},
            {"leaf_linear": True, "n_refine": 2}, {"leaf_correction": 1},
            {"expert_leaf_admission": True, "expert_min_leaf": 16}][rng.integers(9)]


def make_group(seed, index):
    rng = np.random.default_rng([seed, index])
    task = TASKS[rng.integers(len(TASKS))]
    settings = {"task": task, "max_depth": 4, "learning_rate": 0.3, "seed": int(rng.integers(1000)),
                "grow_policy": POLICIES[rng.integers(len(POLICIES))],
                "split_criterion": CRITERIA[rng.integers(len(CRITERIA))]}
    settings.update(row_sampling(rng))
    settings.update(leaf_kind(rng))
    if rng.random() < 0.25:
        settings["n_trees_per_round"] = 2
    if task == "multiclass" and rng.random() < 0.4:
        settings["multi_output_tree"] = True
    if rng.random() < 0.2:
        settings["min_child_weight"] = 0.0
    return {"index": index, "seed": seed, "settings": settings, "init": bool(rng.random() < 0.4)}


def make_data(group, rows=600, held=600):
    """Training and held-out rows from one generator; 15 % of the training rows weigh 0."""
    rng = np.random.default_rng([group["seed"], group["index"], 1])
    total = rows + held
    x = rng.normal(size=(total, 5))
    x[:, 4] = rng.integers(0, 8, total)
    x[rng.random(total) < 0.05, 1] = np.nan
    signal = x[:, 0] + np.sin(2.0 * x[:, 1]) + 0.5 * x[:, 2] * x[:, 3] + 0.3 * (x[:, 4] % 3)
    signal = np.nan_to_num(signal) / np.nanstd(signal)
    task = group["settings"]["task"]
    if task == "regression":
        y = signal + 0.5 * rng.normal(size=total)
    elif task in ("binary", "rank"):
        y = (signal + 0.8 * rng.normal(size=total) > 0.0).astype(float)
    elif task == "multiclass":
        y = np.digitize(signal + 0.6 * rng.normal(size=total), [-0.5, 0.5]).astype(float)
    else:
        y = rng.poisson(np.exp(signal)).astype(float)
    per_class = CLASSES if task == "multiclass" else 1
    init = 0.3 * rng.normal(size=total * per_class) if group["init"] else None
    w = rng.uniform(0.5, 2.0, rows)
    w[rng.random(rows) < 0.15] = 0.0
    return {"x": x[:rows], "y": y[:rows], "w": w, "init": None if init is None else init[:rows * per_class],
            "hx": x[rows:], "hy": y[rows:], "hinit": None if init is None else init[rows * per_class:],
            "cats": [False] * 4 + [True]}


def fit(group, x, y, w, init, cats):
    from ornavex import OrnavexModel
    model = OrnavexModel(cat_features=cats, **group["settings"])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model.fit(x, y, 40, sample_weight=w, init_score=init)
    return model


def served(model, x, init):
    return np.asarray(model.predict(x, init_score=init))


def leaves_of_zero_weight(model, x, w):
    """Leaves, over all trees, that training rows of weight 0 reach and no other training row."""
    leaves = np.asarray(model.leaf_indices(x)).reshape(len(x), -1)
    return sum(len(np.setdiff1d(leaves[w == 0, t], leaves[w > 0, t])) for t in range(leaves.shape[1]))


def held_out_loss(task, d, model):
    """The task's loss on the held-out rows (1 - AUC for "rank")."""
    y, z = d["hy"], served(model, d["hx"], d["hinit"])
    if task == "rank":
        order = np.argsort(z, kind="stable")
        ranks = np.empty(len(z))
        ranks[order] = np.arange(1, len(z) + 1)
        pos = y > 0.5
        return 1.0 - (ranks[pos].sum() - pos.sum() * (pos.sum() + 1) / 2) / (pos.sum() * (~pos).sum())
    if task == "multiclass":
        z = z.reshape(len(y), -1)
        z = z - z.max(axis=1, keepdims=True)
        return float(np.mean(np.log(np.exp(z).sum(axis=1)) - z[np.arange(len(y)), y.astype(int)]))
    return loss(task, y, z)


def run_group(group):
    d = make_data(group)
    task = group["settings"]["task"]
    zero = d["w"] == 0.0
    rng = np.random.default_rng([group["seed"], group["index"], 2])
    try:
        a = fit(group, d["x"], d["y"], d["w"], d["init"], d["cats"])
    except ValueError as e:
        return [("refused", None, str(e))]
    moved_init = None
    if d["init"] is not None:
        per_class = CLASSES if task == "multiclass" else 1
        moved_init = d["init"].copy().reshape(-1, per_class)
        moved_init[zero] += 3.0 * rng.normal(size=(zero.sum(), per_class))
        moved_init = moved_init.ravel()
    b = fit(group, d["x"], relabelled(task, d["y"], zero, rng), d["w"], moved_init, d["cats"])
    keep = ~zero
    per_class = CLASSES if task == "multiclass" else 1
    dropped_init = None if d["init"] is None else d["init"].reshape(-1, per_class)[keep].ravel()
    c = fit(group, d["x"][keep], d["y"][keep], d["w"][keep], dropped_init, d["cats"])
    results = []
    same = [np.array_equal(served(a, x, i), served(b, x, i)) for x, i in ((d["x"], d["init"]), (d["hx"], d["hinit"]))]
    results.append(("labels", all(same), f"training rows same: {same[0]}, held-out rows same: {same[1]}"))
    if group["settings"]["grow_policy"] != "oblivious":
        alone = leaves_of_zero_weight(a, d["x"], d["w"])
        results.append(("leaves", alone == 0, f"{alone} leaves hold rows of weight 0 alone"))
    reseeded = {**group, "settings": {**group["settings"], "seed": group["settings"]["seed"] + 1}}
    a2 = fit(reseeded, d["x"], d["y"], d["w"], d["init"], d["cats"])
    c2 = fit(reseeded, d["x"][keep], d["y"][keep], d["w"][keep], dropped_init, d["cats"])
    with_rows = [held_out_loss(task, d, m) for m in (a, a2)]
    without = [held_out_loss(task, d, m) for m in (c, c2)]
    spread = max(abs(with_rows[0] - with_rows[1]), abs(without[0] - without[1]))
    worse = np.mean(with_rows) - np.mean(without)
    ok = worse <= max(spread, 0.02 * abs(np.mean(without)))
    results.append(("held-out", ok, f"held-out loss {np.mean(with_rows):.4g}, without them {np.mean(without):.4g}, "
                    f"seed spread {spread:.3g}"))
    results.append(("ratio", None, float(np.mean(with_rows) / np.mean(without))))
    if task == "poisson":
        top = float(np.max(served(a, d["hx"], d["hinit"]))) / max(float(d["y"][keep].max()), 1.0)
        results.append(("bounded", top <= 10.0, f"largest held-out row {top:.3g} x the largest label"))
    return results


def sweep_case(args):
    runs = checked_groups(make_group, run_group, args.seed, args.groups, args.jobs)
    checked, flagged, refused, kept = tally(runs, PROPERTIES, lambda prop, ok, detail: prop == "ratio")
    ratios = [detail for _, _, detail in kept]
    print_counts(args.groups, args.seed, PROPERTIES, checked, flagged, refused)
    if ratios:
        r = np.array(ratios)
        print(f"held-out loss with / without the weight-0 rows: median {np.median(r):.4g}, "
              f"above 1 in {int(np.sum(r > 1))} of {len(r)} groups, largest {np.max(r):.4g}")
    for prop in PROPERTIES + ["crashed"]:
        for group, detail in flagged[prop]:
            print(f"\n[{prop}] #{group['index']} {group['settings']} init={group['init']}\n    {detail}")
    for group, message in refused:
        print(f"\n[refused] #{group['index']} {group['settings']}\n    {message}")


CASES = {"held_out": held_out_case, "sweep": sweep_case}


def main():
    parser = case_parser(__doc__, CASES)
    parser.add_argument("--seeds", type=int, default=3, help="seeds of held_out")
    parser.add_argument("--share", type=float, default=0.15, help="share of weight-0 rows in held_out")
    parser.add_argument("--groups", type=int, default=100, help="groups of sweep")
    parser.add_argument("--seed", type=int, default=0, help="seed of sweep's draw")
    parser.add_argument("--jobs", type=int, default=3, help="processes of sweep")
    run_cases(parser.parse_args(), CASES)


if __name__ == "__main__":
    main()
