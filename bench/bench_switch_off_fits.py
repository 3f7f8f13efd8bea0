"""Held-out loss of the fits that read a setting they once left unread, on three data kinds
(Friedman-1 regression, a classification set for "binary", Poisson counts), each over seeds:

  honest trees with complement_debias_mode and l1_reg, feature_gain_prior or thermal (the
  honest grower now reads them); a categorical column of ordinal codes with a monotone
  direction (now read by its codes' order); expert_leaf_admission with cat_lookup_smooth and
  no categorical column (now admitted).

    python bench/bench_switch_off_fits.py [--seeds 5] [--rounds 150]

Run it with two builds to compare them: every row prints the mean and spread of the held-out
loss over the seeds.
"""
import argparse
import warnings

import numpy as np
from sklearn.datasets import make_classification, make_friedman1

import ornavex

N_TRAIN, N_TEST = 3000, 3000


def friedman(seed):
    x, y = make_friedman1(N_TRAIN + N_TEST, n_features=10, noise=1.0, random_state=seed)
    return "regression", x, y


def classification(seed):
    # Unshuffled: the 6 informative columns come first.
    x, y = make_classification(N_TRAIN + N_TEST, n_features=12, n_informative=6, n_redundant=0, flip_y=0.05,
                               shuffle=False, random_state=seed)
    # Unshuffled rows come grouped by class: draw them in a random order.
    order = np.random.default_rng(seed).permutation(len(y))
    return "binary", x[order], y[order].astype(np.float64)


def counts(seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(N_TRAIN + N_TEST, 8))
    rate = np.exp(0.4 * x[:, 0] - 0.3 * x[:, 1] + 0.3 * np.sin(2 * x[:, 2]) + 0.2 * x[:, 3] * x[:, 4])
    return "poisson", x, rng.poisson(rate).astype(np.float64)


def ordinal(seed):
    """An 8-level ordinal code whose effect rises in uneven steps, and a code column without order."""
    rng = np.random.default_rng(seed)
    n = N_TRAIN + N_TEST
    x = np.column_stack([rng.integers(0, 8, n), rng.normal(size=(n, 4)), rng.integers(0, 6, n)]).astype(np.float64)
    level = np.cumsum(rng.exponential(0.3, 8))
    y = level[x[:, 0].astype(int)] + x[:, 1] - 0.5 * x[:, 2] + 0.3 * (x[:, 5] == 2)
    return "regression", x, y + rng.normal(size=n)


def held_out_loss(task, y, served):
    """Squared error, log loss of the served margins, Poisson deviance of the served means."""
    if task == "regression":
        return float(np.mean((served - y) ** 2))
    if task == "binary":
        return float(np.mean(np.logaddexp(0.0, served) - y * served))
    safe = np.where(y > 0, y, 1.0)
    return float(np.mean(2 * (np.where(y > 0, y * np.log(safe / served), 0.0) - (y - served))))


def loss_of(data, seed, settings, rounds):
    task, x, y = data(seed)
    model = ornavex.OrnavexModel(task=task, seed=seed, learning_rate=0.1, max_depth=5, **settings)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model.fit(x[:N_TRAIN], y[:N_TRAIN], rounds)
    return held_out_loss(task, y[N_TRAIN:], np.asarray(model.predict(x[N_TRAIN:])))


HONEST = {"honest": True, "complement_debias_mode": 2}
ROWS = [
    *[(f"{data.__name__}: honest + debias + {name}", data, {**HONEST, **setting})
      for data, informative, width in ((friedman, 5, 10), (classification, 6, 12), (counts, 5, 8))
      for name, setting in [("(none)", {}), ("l1_reg 1.0", {"l1_reg": 1.0}),
                            ("feature_gain_prior on the informative columns",
                             {"feature_gain_prior": [1.0] * informative + [0.5] * (width - informative)}),
                            ("thermal 1.0", {"thermal": 1.0})]],
    ("ordinal: code column categorical, no direction", ordinal, {"cat_features": [True, False, False, False, False, True]}),
    ("ordinal: code column categorical, +1", ordinal,
     {"cat_features": [True, False, False, False, False, True], "monotone_constraints": [1, 0, 0, 0, 0, 0]}),
    *[(f"{data.__name__}: expert leaves + cat_lookup_smooth, no categorical column", data,
       {"expert_leaf_admission": True, "cat_lookup_smooth": 1.0}) for data in (friedman, classification)],
    *[(f"{data.__name__}: expert leaves alone", data, {"expert_leaf_admission": True})
      for data in (friedman, classification)],
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=150)
    args = parser.parse_args()
    print(f"| fit | held-out loss, mean over {args.seeds} seeds | spread (sd) |")
    print("|---|---|---|")
    for name, data, settings in ROWS:
        losses = [loss_of(data, seed, settings, args.rounds) for seed in range(args.seeds)]
        print(f"| {name} | {np.mean(losses):.4f} | {np.std(losses):.4f} |")


if __name__ == "__main__":
    main()
