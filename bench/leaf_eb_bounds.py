"""Whether leaf_eb keeps a fit learning where bounds move the stored values: max_delta_step,
monotone constraints and the "poisson" rise bound, over random groups drawn from every task, growth
policy (honest trees among them), row sampling, leaf kind (plain values, lookups, leaf_linear,
experts, vector leaves), start margins, sample weights and trees per round, on the data of
bench/property_sweep.py ("poisson" counts up to 1e8). Each group is fitted with and without leaf_eb;
it is flagged as a stall when the fit with leaf_eb gains less than half of what the fit without it
gains over a constant model, in held-out loss (rows from the same generator). Prints the counts,
the held-out losses summed over the groups of each task, and every flagged group.

    python bench/leaf_eb_bounds.py --groups 200 --seed 0
"""
import argparse
import pathlib
import sys
import warnings

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from property_sweep import CLASSES, SHAPES, make_data, training_loss  # noqa: E402

TASKS = ["regression", "binary", "multiclass", "poisson", "rank"]
POLICIES = [{"grow_policy": p} for p in ("depthwise", "leafwise", "oblivious", "adaptive", "trunk1_balanced")]
POLICIES.append({"honest": True})
SAMPLINGS = [{}, {"subsample_rate": 0.7}, {"use_bootstrap": True}, {"goss_top_rate": 0.2, "goss_other_rate": 0.1},
             {"bagging_temperature": 1.0}]
LEAF_KINDS = [{}, {"cat_lookup_smooth": 5.0}, {"leaf_linear": True}, {"adaptive_leaf_experts": True,
                                                                         "cat_lookup_smooth": 5.0}]
BOUNDS = [{"max_delta_step": 0.1}, {"max_delta_step": 0.5}, {"fit:monotone": True},
          {"fit:monotone": True, "max_delta_step": 0.3}]
ROUNDS = 150


def make_group(seed, index):
    rng = np.random.default_rng([seed, index, 68])
    task = TASKS[rng.integers(len(TASKS))]
    settings = {"max_depth": int(rng.integers(2, 5)), "learning_rate": float(rng.choice([0.1, 0.3])),
                "seed": int(rng.integers(1000)), "leaf_eb_min_trees": 5}
    for axis in (POLICIES, SAMPLINGS, LEAF_KINDS, BOUNDS):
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


def held_out_loss(group, settings, data, leaf_eb):
    from ornavex import OrnavexModel
    model = OrnavexModel(task=group["task"], **group["settings"], **settings, leaf_eb=leaf_eb)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model.fit(data["x"], data["y"], ROUNDS, init_score=data["init"], sample_weight=data["weights"])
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--groups", type=int, default=200)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    flagged, totals, refused = [], {}, 0
    for index in range(args.groups):
        group = make_group(args.seed, index)
        data, settings = make_data(group)
        try:
            with_eb = held_out_loss(group, settings, data, True)
            without = held_out_loss(group, settings, data, False)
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


if __name__ == "__main__":
    main()
