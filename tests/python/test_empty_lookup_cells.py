"""A lookup leaf's default, and each cell no weighted row of the leaf's fit filled, serve what the
leaf serves without its table, after every step that moved the leaf's value. They held the leaf's
raw Newton value while the bound on "poisson" rises, the refits and the smoothing steps moved the
leaf's value alone: rows of a level the leaf's rows never held, with a missing code or of a level
only zero-weight rows carried were served that raw value. Under "poisson" with exposure offsets
the first tree's default held 46.7 where its leaf held 14.0, and held-out rows were served up to
1e6 times their labels."""

import json

import numpy as np
import pytest

import ornavex

OrnavexModel = ornavex.OrnavexModel

N_LEVELS = 24
ZERO_WEIGHT_LEVELS = (3, 5)  # every training row of these levels has weight 0
NO_FEATURE = 0xFFFFFFFF
MISSING_CODE = 0xFFFF


def rows(task, seed, n):
    """A Zipf-distributed 24-level code, two numeric columns and exposures in (0.1, 1]; "poisson"
    counts are gamma-mixed and heavy-tailed, so a tree's bound on rises binds."""
    rng = np.random.default_rng(seed)
    share = 1.0 / np.arange(1, N_LEVELS + 1)
    level = rng.choice(N_LEVELS, n, p=share / share.sum())
    num = rng.standard_normal((n, 2))
    exposure = rng.uniform(0.1, 1.0, n)
    eta = np.random.default_rng(99).normal(0.0, 0.6, N_LEVELS)[level] + 0.5 * num[:, 0] + 0.3 * np.sin(2 * num[:, 1])
    labels = {
        "regression": 3.0 * eta + rng.standard_normal(n),
        "poisson": rng.poisson(50.0 * exposure * np.exp(eta + 1.5 * num[:, 0]) * rng.gamma(1.0, size=n)),
        "binary": rng.random(n) < 1.0 / (1.0 + np.exp(-2.0 * eta)),
        "rank": rng.random(n) < 1.0 / (1.0 + np.exp(-2.0 * eta)),
        "multiclass": np.digitize(eta + 0.5 * rng.standard_normal(n), [-0.4, 0.4]),
    }
    return np.column_stack([level, num]).astype(np.float64), labels[task].astype(np.float64), np.log(exposure)


def start_margins(task, log_exposure, offsets):
    if not offsets:
        return None
    return log_exposure if task == "poisson" else 0.3 * log_exposure


def model_file(model, path):
    model.save_model(str(path))
    return json.loads(path.read_text())


def unfilled_cell_faults(record, leaves, weights):
    """Per lookup leaf: a default other than the leaf's value, or a cell that no training row of
    positive weight in the leaf reaches holding another value than the leaf's."""
    binned = record["binned"]
    n = binned["n_rows"]
    lookup_codes = np.array(binned["cll_hash_bins"]).reshape(binned["n_features"], n)
    bin_codes = np.array(binned["bin_indices"]).reshape(binned["n_features"], n)
    faults = []
    for t, tree in enumerate(record["trees"]):
        for node, (value, table) in enumerate(zip(tree["values"], tree["cat_lookups"])):
            if table is None:
                continue
            if table["default_value"] != value:
                faults.append((t, node, "default", table["default_value"], value))
            if table.get("feature2", NO_FEATURE) != NO_FEATURE:
                continue
            held = (leaves[:, t] == node) & (weights > 0)
            if table.get("is_numeric"):
                codes = bin_codes[table["feature"]][held]
                codes = codes[codes != MISSING_CODE]
                cells = table["n_coarse_bins"]
                filled = np.minimum(codes * cells // (table["coarse_codes"] or 256), cells - 1)
            else:
                filled = lookup_codes[table["feature"]][held]
            filled = set(filled.tolist())
            faults += [(t, node, c, e, value) for c, e in enumerate(table["bin_values"])
                       if c not in filled and e != value]
    return faults


def without_tables(record, path):
    """The model with every lookup taken out: its leaves serve their values alone."""
    for tree in record["model"]["trees"]:
        tree["cat_lookups"] = [None] * len(tree["cat_lookups"])
    path.write_text(json.dumps(record))
    return OrnavexModel.load_model(str(path))


CASES = [
    ("poisson", {"learning_rate": 1.0}, True, True),
    ("poisson", {"subsample_rate": 0.7, "learning_rate": 1.0}, True, False),
    ("poisson", {"grow_policy": "leafwise", "use_bootstrap": True, "learning_rate": 1.0}, False, True),
    ("poisson", {"grow_policy": "oblivious", "goss_top_rate": 0.2, "goss_other_rate": 0.2}, True, False),
    ("poisson", {"grow_policy": "trunk1_balanced", "n_trees_per_round": 2, "learning_rate": 1.0}, True, True),
    ("poisson", {"honest": True, "bagging_temperature": 1.0}, True, True),
    ("poisson", {"fold_ordered": 3, "learning_rate": 1.0}, True, False),
    ("regression", {"honest": True, "adaptive_leaf_experts": True}, True, True),
    ("regression", {"stein_leaves": True, "n_trees_per_round": 2}, False, True),
    ("binary", {"grow_policy": "leafwise", "subsample_rate": 0.7, "leaf_sibling_smooth": 0.5, "learning_rate": 0.5},
     True, True),
    ("binary", {"goss_top_rate": 0.2, "goss_other_rate": 0.2, "refine_every": 5}, False, True),
    ("rank", {"grow_policy": "adaptive", "use_bootstrap": True, "leaf_sibling_smooth": 0.5}, False, False),
    ("multiclass", {"grow_policy": "leafwise", "subsample_rate": 0.7, "leaf_sibling_smooth": 0.5}, False, True),
    ("multiclass", {"multi_output_tree": True, "refine_every": 5}, False, True),
    ("multiclass", {"grow_policy": "oblivious", "multi_output_tree": True, "subsample_rate": 0.7,
                    "leaf_sibling_smooth": 0.5}, False, True),
]


@pytest.mark.parametrize("task, settings, offsets, weighted", CASES,
                         ids=[f"{t} {s} offsets={o} weighted={w}" for t, s, o, w in CASES])
def test_unfilled_cells_serve_the_leaf_value(tmp_path, task, settings, offsets, weighted):
    # Tables on vector leaves must gain on rows they were not fitted to beyond their cells' noise,
    # which few of 500 rows in three classes give.
    x, y, log_exposure = rows(task, 0, 1500 if settings.get("multi_output_tree") else 500)
    weights = np.where(np.isin(x[:, 0], ZERO_WEIGHT_LEVELS), 0.0, 1.0) if weighted else np.ones(len(y))
    model = OrnavexModel(task=task, seed=3, cat_features=[True, False, False], cat_lookup_smooth=5.0, **settings)
    model.fit(x, y, 25, init_score=start_margins(task, log_exposure, offsets),
              sample_weight=weights if weighted else None)
    record = model_file(model, tmp_path / "m.json")
    trees = record["model"]["trees"]
    leaves = np.asarray(model.leaf_indices(x)).reshape(len(y), len(trees))
    assert any(t is not None for tree in trees for t in tree["cat_lookups"])
    assert unfilled_cell_faults(record["model"], leaves, weights) == []

    # Held-out rows with a missing or new code, and rows of the levels only zero-weight rows held.
    new_x, _, new_log_exposure = rows(task, 1, 300)
    new_x[:40, 0] = np.nan
    new_x[40:60, 0] = N_LEVELS + np.arange(20) % 5
    unfilled = np.isnan(new_x[:, 0]) | (new_x[:, 0] >= N_LEVELS)
    if weighted:
        unfilled |= np.isin(new_x[:, 0], ZERO_WEIGHT_LEVELS)
    if settings.get("adaptive_leaf_experts"):
        return  # their leaves also hold tables over numeric columns, which these rows fill
    start = start_margins(task, new_log_exposure[unfilled], offsets)
    served = np.asarray(model.predict(new_x[unfilled], init_score=start))
    leaf_values = np.asarray(without_tables(record, tmp_path / "bare.json").predict(new_x[unfilled], init_score=start))
    np.testing.assert_allclose(served, leaf_values, rtol=1e-12, atol=1e-12)
