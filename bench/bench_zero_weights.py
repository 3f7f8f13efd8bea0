"""Held-out loss of fits whose training rows include rows of sample weight 0, against the same
fit with those rows dropped, on three kinds of data: the diabetes regression set, the breast
cancer classification set (both shipped with scikit-learn) and a claim-count set with exposure
offsets ("poisson"). Each split criterion, a few growth policies and row samplings, 3 seeds
(the seed draws the held-out split, the weights and the fit's streams).

    python bench/bench_zero_weights.py [--seeds 3] [--share 0.15]

prints one row per data kind and setting: the mean held-out loss with the weightless rows, without
them, and the spread (largest minus smallest) of the seeds. Run it with two builds to compare.
"""
import argparse
import warnings

import numpy as np

import ornavex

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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seeds", type=int, default=3)
    parser.add_argument("--share", type=float, default=0.15)
    args = parser.parse_args()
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


if __name__ == "__main__":
    main()
