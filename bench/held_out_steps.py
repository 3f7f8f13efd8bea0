"""Held-out loss of the fits that leaf_eb's record and the multiclass class steps change, on
realistic data, over seeds (each seed its own train / held-out split and model seed). Run it with
two builds and compare: a change is worse only beyond the spread of the seeds.

  leaf_eb with bounds   binary (hastie, breast cancer), regression (friedman1, diabetes) and
                        "poisson" claim counts with an exposure offset, under max_delta_step or
                        monotone constraints
  class steps           "multiclass" on digits, wine and a generated 4-class problem, per-class
                        trees and vector leaves, with row sampling, integer sample weights,
                        learning rates up to 1.0, fold copies and monotone constraints

    python bench/held_out_steps.py [--seeds 3]

Prints, per data kind and setting, the mean held-out loss over the seeds and its spread (the
standard deviation).
"""
import argparse
import warnings

import numpy as np
from sklearn import datasets

import ornavex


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seeds", type=int, default=3)
    args = parser.parse_args()
    seeds = range(args.seeds)
    print(f"{'data':14s} {'settings':78s} {'held-out':>9s} {'spread':>8s}")
    for task, name, make, settings in LEAF_EB:
        line(name, {**settings, "leaf_eb": True},
             [run(task, make, {**settings, "leaf_eb": True}, seed, False) for seed in seeds])
    for name, make, settings, weighted in CLASS_STEPS:
        line(name, {**settings, "weights": weighted},
             [run("multiclass", make, {**settings, "max_depth": settings.get("max_depth", 4)}, seed, weighted)
              for seed in seeds])


if __name__ == "__main__":
    main()
