"""Leaf corrections on trained models: a correction moves every row of its leaf, whatever the leaf holds."""

import json

import numpy as np
import pytest

import ornavex

LEARNING_RATE = 0.2
N_ROWS = 600
LEAF = 0xFFFFFFFF


def rows(task):
    """A 25-level category column that carries most of the signal, its effect another on each
    side of the first numeric column (so leaves of oblivious trees keep tables beyond what splits
    learn of it), and two numeric columns."""
    rng = np.random.default_rng(7)
    x = np.column_stack([rng.integers(0, 25, N_ROWS), rng.normal(size=N_ROWS), rng.normal(size=N_ROWS)])
    level = x[:, 0].astype(int)
    s = rng.normal(size=25)[level] + np.where(x[:, 1] > 0, 2.0 * rng.normal(size=25)[level], 0.0) + x[:, 1] + \
        0.3 * rng.normal(size=N_ROWS)
    if task == "regression":
        return x, s
    if task == "multiclass":
        return x, np.digitize(s, [-0.5, 0.5]).astype(np.float64)
    return x, (s > 0).astype(np.float64)


def tree_entries(record, field):
    return [v for tree in record["trees"] for v in tree[field]]


def holds_lookups(record):
    return any(tree_entries(record, "cat_lookups"))


# kind -> (settings, what the trained model must hold). Plain values and linear or quadratic terms
# moved exactly their rows before lookup tables did too: those cases guard the rule as a whole.
LEAF_KINDS = {
    "plain values": ({}, lambda r: not holds_lookups(r) and not any(tree_entries(r, "ramp_slopes"))),
    "lookups": (dict(cat_lookup_smooth=1.0), holds_lookups),
    "oblivious lookups": (dict(cat_lookup_smooth=1.0, grow_policy="oblivious"), holds_lookups),
    "experts": (dict(adaptive_leaf_experts=True, cat_lookup_smooth=1.0),
                lambda r: holds_lookups(r) and any(tree_entries(r, "ramp_slopes"))),
    "linear terms": (dict(leaf_linear=True, n_refine=1), lambda r: any(tree_entries(r, "ramp_slopes"))),
    "quadratic terms": (dict(leaf_linear=True, leaf_quadratic=True, n_refine=1),
                        lambda r: any(tree_entries(r, "quad_slopes"))),
}

CASES = [(kind, task) for kind in LEAF_KINDS for task in ("regression", "binary")]
CASES += [("lookups", "multiclass")]


def trained(kind, task, tmp_path, **extra):
    settings, holds = LEAF_KINDS[kind]
    x, y = rows(task)
    model = ornavex.OrnavexModel(task=task, max_depth=3, learning_rate=LEARNING_RATE, seed=1,
                                 cat_features=[True, False, False], **settings, **extra)
    model.fit(x, y, 10)
    path = tmp_path / "fitted.json"
    model.save_model(str(path))
    record = json.loads(path.read_text())["model"]
    assert holds(record), f"{kind}: the fit grew no such leaf"
    return model, x, record


def served(model, x, n_classes):
    """Raw scores as (rows, classes): the margin, or the log of a poisson mean."""
    return model.predict(x).reshape(len(x), n_classes)


@pytest.mark.parametrize("kind, task", CASES, ids=[f"{k}, {t}" for k, t in CASES])
def test_a_correction_moves_exactly_the_rows_of_its_leaf(kind, task, tmp_path):
    model, x, _ = trained(kind, task, tmp_path)
    n_trees = model.n_trees()
    n_classes = max(model.n_classes(), 1) if task == "multiclass" else 1
    weights = [0.5 + 0.1 * t for t in range(n_trees)]
    model.set_tree_weights(weights)
    leaves = np.array(model.leaf_indices(x)).reshape(len(x), n_trees)
    wrong = []
    for t in range(n_trees):
        for leaf in np.unique(leaves[:, t]):
            before = served(model, x, n_classes)
            model.add_leaf_corrections([t], [int(leaf)], [1.0])
            moved = served(model, x, n_classes) - before
            expected = np.zeros_like(moved)
            expected[leaves[:, t] == leaf, t % n_classes] = LEARNING_RATE * weights[t]
            # Rows of other leaves and other classes do not move at all; the leaf's rows by
            # learning_rate * weight * delta up to the rounding of the sums.
            outside = expected == 0.0
            if not (np.array_equal(moved[outside], expected[outside])
                    and np.allclose(moved[~outside], expected[~outside], rtol=0, atol=1e-9)):
                wrong.append((t, int(leaf)))
    assert wrong == [], f"{len(wrong)} leaves whose correction did not move exactly their rows"
    corrected = model.predict(x)
    model.save_model(str(tmp_path / "corrected.json"))
    loaded = ornavex.OrnavexModel.load_model(str(tmp_path / "corrected.json"))
    np.testing.assert_array_equal(loaded.predict(x), corrected)


def test_soft_routing_moves_every_row_with_every_leaf_of_a_tree(tmp_path):
    # Soft routing spreads a row over several leaves whose shares add up to 1 (less the parts it
    # drops), so a delta on every leaf of a tree moves every row by the full step.
    model, x, record = trained("lookups", "regression", tmp_path, soft_predict_bandwidth=1.0)
    before = model.predict(x)
    for t, tree in enumerate(record["trees"]):
        leaves = [n for n, f in enumerate(tree["split_features"]) if f == LEAF]
        model.add_leaf_corrections([t] * len(leaves), leaves, [1.0] * len(leaves))
    np.testing.assert_allclose(model.predict(x) - before, LEARNING_RATE * model.n_trees(), rtol=1e-3)


def test_a_table_entry_the_delta_would_overflow_refuses_the_call(tmp_path):
    _, x, record = trained("lookups", "regression", tmp_path)
    path = tmp_path / "fitted.json"
    tree, node = next((t, n) for t, tr in enumerate(record["trees"])
                      for n, lookup in enumerate(tr["cat_lookups"]) if lookup)
    record["trees"][tree]["cat_lookups"][node]["bin_values"][0] = 1.5e308
    path.write_text(json.dumps({"format_version": 1, "model": record}))
    model = ornavex.OrnavexModel.load_model(str(path))
    before = model.predict(x)
    with pytest.raises(ValueError) as exc_info:
        model.add_leaf_corrections([tree], [node], [1e308])
    assert str(exc_info.value) == "leaf corrections must be finite and keep the leaf values finite"
    np.testing.assert_array_equal(model.predict(x), before)
