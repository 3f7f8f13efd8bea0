"""Writes the reference files beside it:

- reference_fits.json: training data and the predictions of fits with gradient momentum and of
  lookup leaves under row sampling, as the build of commit 2c9095a made them; the two lookup
  fits (regression on a categorical column) as made since a table and the categorical split it
  challenges each give up the gain their cells draw from noise alone, a table is scored as
  smoothed and weighed against the split as the grower judges it, a leaf left unsplit takes a
  final leaf's table, a level a node's sampled rows did not hold follows the child holding
  more of their weight, and a cut of a lookup column gives up its cells' noise counted without
  lambda_reg, and the "poisson" momentum fit as made since a free "poisson" leaf far below its
  (momentum) labels rises by at most its log gap plus a quarter at the learning rate 1, by
  reference_fits() alone;
- every_term_soft_rule_unmarked_lookups.json: a model file of soft prediction with lookup leaves
  written by that build, which routed every leaf term softly and wrote no "soft_leaf_terms"
  field, with its predictions in every_term_soft_rule_unmarked_lookups_predictions.json.

Run with that build's module first on the path:
    PYTHONPATH=<build of 2c9095a> python tests/python/data/make_reference_files.py
"""

import json
import pathlib

import numpy as np

from ornavex import OrnavexModel

HERE = pathlib.Path(__file__).parent


def friedman_rows(n_rows, seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n_rows, 5))
    y = (10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2 + 10 * x[:, 3] + 5 * x[:, 4]
         + rng.normal(size=n_rows))
    return x, y


def level_rows(n_rows, seed):
    rng = np.random.default_rng(seed)
    level = rng.integers(0, 40, size=n_rows)
    x = np.column_stack([rng.normal(size=n_rows), rng.normal(size=n_rows), level.astype(float)])
    y = x[:, 0] + 0.5 * x[:, 1] + rng.normal(size=40)[level] + 0.3 * rng.normal(size=n_rows)
    return x, y


# (name, settings, rounds)
MOMENTUM = [
    ("regression_momentum_0.5", dict(task="regression", seed=0, grad_momentum=0.5), 40),
    ("regression_momentum_0.9", dict(task="regression", seed=0, grad_momentum=0.9), 40),
    ("poisson_momentum_0.9", dict(task="poisson", seed=0, grad_momentum=0.9), 40),
]
SAMPLED_LOOKUPS = [
    ("lookups_bootstrap", dict(use_bootstrap=True), 40),
    ("lookups_subsample_0.8", dict(subsample_rate=0.8), 40),
]


def reference_fits():
    x, y = friedman_rows(200, 0)
    xl, yl = level_rows(300, 0)
    data = {"friedman_x": x, "friedman_y": y, "friedman_counts": np.exp(y / 10.0), "levels_x": xl, "levels_y": yl}
    cases = []
    for name, settings, rounds in MOMENTUM:
        labels = "friedman_counts" if settings["task"] == "poisson" else "friedman_y"
        cases.append((name, settings, rounds, "friedman_x", labels))
    for name, sampling, rounds in SAMPLED_LOOKUPS:
        settings = dict(task="regression", seed=2, cat_lookup_smooth=10.0, cat_features=[False, False, True],
                        **sampling)
        cases.append((name, settings, rounds, "levels_x", "levels_y"))
    written = []
    for name, settings, rounds, x_key, y_key in cases:
        model = OrnavexModel(**settings)
        model.fit(data[x_key], data[y_key], rounds)
        written.append({"name": name, "settings": settings, "rounds": rounds, "x": x_key, "y": y_key,
                        "predictions": np.asarray(model.predict(data[x_key])).tolist()})
    document = {"data": {key: value.tolist() for key, value in data.items()}, "cases": written}
    (HERE / "reference_fits.json").write_text(json.dumps(document))


def unmarked_soft_file():
    rng = np.random.default_rng(4)
    x = rng.normal(size=(120, 3))
    x[:, 2] = rng.integers(0, 6, 120)
    y = x[:, 0] + np.sin(2 * x[:, 1]) + 0.5 * (x[:, 2] % 3) + 0.3 * rng.normal(size=120)
    model = OrnavexModel(seed=1, max_depth=3, soft_predict_bandwidth=1.0, cat_lookup_smooth=1.0,
                         cat_features=[False, False, True])
    model.fit(x, y, 4)
    path = HERE / "every_term_soft_rule_unmarked_lookups.json"
    model.save_model(str(path))
    assert "soft_leaf_terms" not in path.read_text()
    rows = x[:40]
    (HERE / "every_term_soft_rule_unmarked_lookups_predictions.json").write_text(
        json.dumps({"rows": rows.tolist(), "predictions": np.asarray(model.predict(rows)).tolist()}))


if __name__ == "__main__":
    reference_fits()
    unmarked_soft_file()
