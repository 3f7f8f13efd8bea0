"""Whether "poisson" fits serve their rows near their labels over the product of the paths a new
tree's leaf outputs take: row sampling (none, subsample, bootstrap, GOSS, bagging_temperature,
honest, fold tracks, the out-of-bag blend), growth policies, leaf kinds (plain values, lookup
entries, lookups with experts, leaf_linear with passes), start margins (an exposure offset as
init_score), sample weights and trees per round, on heavy-tailed counts (largest label 1e4 or
1e8, with NaN and a 30-level categorical column), at learning rate 1.0. A fit is flagged when
its served mean (weighted) is not within 2x of the labels' or a row is served above 2x the
largest label; a fit refused with a ValueError is counted apart. Prints the counts and every
flagged fit.

    python bench/sweep_poisson_served_mean.py [--rounds 100] [--largest 1e4 1e8]
"""
import argparse
import itertools
import time
import warnings

import numpy as np

import ornavex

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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument("--largest", type=float, nargs="+", default=[1e4, 1e8])
    args = parser.parse_args()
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


if __name__ == "__main__":
    main()
