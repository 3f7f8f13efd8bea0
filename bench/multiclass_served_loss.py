"""Whether "multiclass" fits keep the single-output promise that the served training loss does not
climb, over the product of the class paths (per-class trees, vector leaves, coupled vector leaves,
pair sequences), row samplings (none, subsample, bootstrap, fold copies, ordered boosting),
growth policies, leaf kinds (plain, lookups, lookups with experts) and sample weights (none or
integers 1 to 4), at learning rate 1.0 on 300 rows of 3 classes. A fit is flagged when the
weighted training loss of what predict serves at 500 rounds is more than 5 % above its lowest
at 50, 150 and 500 rounds. Prints the count and every flagged fit with its three losses.

    python bench/multiclass_served_loss.py
"""
import itertools
import warnings

import numpy as np

import ornavex

PATHS = {"per-class": {}, "vector": {"multi_output_tree": True}, "pair sequence": {"multiclass_pair_sequence": True},
         "vector coupled": {"multi_output_tree": True, "multiclass_coupled_leaves": True}}
SAMPLINGS = {"none": {}, "subsample": {"subsample_rate": 0.6}, "bootstrap": {"use_bootstrap": True},
             "fold copies": {"fold_ordered": 3}, "ordered": {"ordered_boost": True}}
POLICIES = ["depthwise", "leafwise", "oblivious"]
LEAF_KINDS = {"plain": {}, "lookups": {"cat_lookup_smooth": 5.0},
              "experts": {"cat_lookup_smooth": 5.0, "adaptive_leaf_experts": True}}
CHECKPOINTS = [50, 150, 500]


def data():
    rng = np.random.default_rng(0)
    n = 300
    x = rng.normal(size=(n, 5))
    x[:, 4] = rng.integers(0, 8, n)
    s = x[:, 0] + np.sin(2 * x[:, 1]) + 0.5 * x[:, 2] + 0.4 * (x[:, 4] % 3)
    y = np.digitize(s + 0.6 * rng.normal(size=n), [-0.5, 0.5]).astype(np.float64)
    return x, y, rng.integers(1, 5, n).astype(np.float64)


def weighted_loss(margins, y, w):
    z = np.asarray(margins).reshape(len(y), -1)
    top = z.max(axis=1, keepdims=True)
    per_row = np.log(np.exp(z - top).sum(axis=1)) + top[:, 0] - z[np.arange(len(y)), y.astype(int)]
    return float(np.average(per_row, weights=w))


def main():
    x, y, integer_weights = data()
    fits, flagged = 0, []
    product = itertools.product(PATHS, SAMPLINGS, POLICIES, LEAF_KINDS, (False, True))
    for path, sampling, policy, kind, weighted in product:
        w = integer_weights if weighted else None
        model = ornavex.OrnavexModel(task="multiclass", learning_rate=1.0, max_depth=3, grow_policy=policy, seed=1,
                                     cat_features=[False] * 4 + [True], **PATHS[path], **SAMPLINGS[sampling],
                                     **LEAF_KINDS[kind])
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            model.fit(x, y, CHECKPOINTS[-1], sample_weight=w)
        per_round = model.n_trees() // CHECKPOINTS[-1]
        losses = [weighted_loss(model.predict_truncated(x, per_round * r), y, w) for r in CHECKPOINTS]
        fits += 1
        if losses[-1] > 1.05 * min(losses) + 1e-12:
            flagged.append((path, sampling, policy, kind, weighted, losses))
    print(f"{fits} fits, {len(flagged)} whose served training loss climbs")
    for path, sampling, policy, kind, weighted, losses in flagged:
        print(f"{path}, {sampling}, {policy}, {kind}, weights={weighted}: "
              + ", ".join(f"{r}: {v:.4g}" for r, v in zip(CHECKPOINTS, losses)))


if __name__ == "__main__":
    main()
