"""A row that takes a route no weighted training row of a tree took (a NaN where the node's rows
held none, a category level they did not hold) follows the child holding more of the node's
training weight, so rows the fit never saw are served values the training rows pin."""

import json
import pathlib

import numpy as np
import pytest

from ornavex import OrnavexModel

POLICIES = ["depthwise", "leafwise", "oblivious", "adaptive", "trunk1_balanced"]
SAMPLING = {
    "none": {},
    "subsample": dict(subsample_rate=0.7),
    "bootstrap": dict(use_bootstrap=True),
    "goss": dict(goss_top_rate=0.2, goss_other_rate=0.1),
    "bagging_temperature": dict(bagging_temperature=1.0),
}
CATEGORICAL = [False, False, False, True]


def rows(task, n, seed):
    """Three numeric columns and an 80-level Zipf code whose rarer levels a sample of a few
    hundred rows misses; the level effects are fixed, the rows drawn from `seed`. Poisson rows
    carry an exposure in (0, 1] as their log offset."""
    effects = np.random.default_rng(7).normal(0.0, 1.0, 80)
    rng = np.random.default_rng(seed)
    x = np.empty((n, 4))
    x[:, :3] = rng.normal(size=(n, 3))
    share = 1.0 / np.arange(1, 81) ** 1.3
    x[:, 3] = rng.choice(80, size=n, p=share / share.sum())
    z = x[:, 0] - 0.5 * x[:, 1] * x[:, 2] + effects[x[:, 3].astype(int)]
    offset = np.log(rng.uniform(0.05, 1.0, size=n))
    if task == "poisson":
        y = rng.poisson(np.exp(0.5 * z + offset) * rng.gamma(2.0, 0.5, size=n)).astype(float)
    elif task in ("binary", "rank"):
        y = (rng.random(n) < 1.0 / (1.0 + np.exp(-z))).astype(float)
    elif task == "multiclass":
        y = np.digitize(z, [-0.5, 0.5]).astype(float)
    else:
        y = z + 0.3 * rng.normal(size=n)
    return x, y, offset


def held_out_with_new_nan(x):
    """Held-out rows with a NaN in column 0, which training never held, on every third row."""
    x = x.copy()
    x[::3, 0] = np.nan
    return x


def served_within_training(task, train_y, train_pred, held_y, held_pred):
    """What is wrong with the held-out predictions, or None: "poisson" rows stay within 10x the
    largest training label and their mean within 1.5x of their labels' mean; elsewhere every
    prediction (each class's for "multiclass") within the training predictions' range widened by
    its spread."""
    if task == "poisson":
        top = held_pred.max() / train_y.max()
        mean = held_pred.mean() / held_y.mean()
        return None if top <= 10.0 and 1 / 1.5 <= mean <= 1.5 else f"largest {top:.3g}x, mean {mean:.3g}x"
    k = 3 if task == "multiclass" else 1
    train_pred, held_pred = train_pred.reshape(-1, k), held_pred.reshape(-1, k)
    lo, hi = train_pred.min(axis=0), train_pred.max(axis=0)
    spread = hi - lo
    if np.all(held_pred >= lo - spread) and np.all(held_pred <= hi + spread):
        return None
    return f"held-out {held_pred.min(axis=0)} .. {held_pred.max(axis=0)} for training {lo} .. {hi}"


# (task, policy, sampling, extra settings, start margins, share of weight-0 rows); the poisson
# cases served held-out rows 1.7x to 3e9x the largest training label, or a mean 0.6x the
# labels', before such routes were pinned.
CASES = [
    ("poisson", "depthwise", "none", {}, True, 0.0),
    ("poisson", "leafwise", "subsample", {}, True, 0.0),
    ("poisson", "oblivious", "bootstrap", {}, True, 0.0),
    ("poisson", "adaptive", "goss", {}, True, 0.2),
    ("poisson", "trunk1_balanced", "bagging_temperature", {}, True, 0.2),
    ("poisson", "depthwise", "subsample", dict(honest=True), True, 0.0),
    ("poisson", "depthwise", "bootstrap", dict(n_trees_per_round=2, extra_trees=True), True, 0.0),
    ("regression", "leafwise", "bootstrap", dict(interval_splits=True), False, 0.2),
    ("binary", "depthwise", "goss", dict(sparse_oblique_splits=True), False, 0.0),
    ("multiclass", "oblivious", "subsample", dict(multi_output_tree=True), False, 0.2),
    ("multiclass", "depthwise", "bootstrap", {}, False, 0.0),
    ("rank", "leafwise", "subsample", {}, False, 0.0),
]


@pytest.mark.parametrize("task, policy, sampling, extra, offsets, zero_share", CASES,
                         ids=[f"{c[0]}-{c[1]}-{c[2]}-{'-'.join(c[3]) or 'plain'}" for c in CASES])
def test_rows_the_fit_never_saw_are_served_within_what_training_set(task, policy, sampling, extra, offsets,
                                                                    zero_share):
    x, y, offset = rows(task, 1200, 1)
    weights = np.where(np.random.default_rng(2).random(800) < zero_share, 0.0, 1.0)
    model = OrnavexModel(task=task, grow_policy=policy, cat_features=CATEGORICAL, seed=3, learning_rate=0.3,
                         **SAMPLING[sampling], **extra)
    train_margins = dict(init_score=offset[:800]) if offsets and task == "poisson" else {}
    held_margins = dict(init_score=offset[800:]) if train_margins else {}
    model.fit(x[:800], y[:800], 60, sample_weight=weights, **train_margins)
    train_pred = model.predict(x[:800], **train_margins)
    held_pred = model.predict(held_out_with_new_nan(x[800:]), **held_margins)
    fitted = weights > 0
    fault = served_within_training(task, y[:800][fitted], train_pred.reshape(800, -1)[fitted].ravel(), y[800:],
                                   held_pred)
    assert fault is None, fault


def falling_counts(n, seed):
    """Counts up to a few thousand that fall with column 0, with a log exposure as offset."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3))
    signal = (-x[:, 0] + np.sin(2 * x[:, 1]) + 0.5 * x[:, 2] * x[:, 0]) / 1.3
    exposure = np.clip(rng.beta(2.0, 1.0, n), 0.01, 1.0)
    return x, rng.poisson(np.exp(signal - 3.5) * exposure * 1e4).astype(float), np.log(exposure)


# (settings, whether training rows of weight 0 hold NaN in column 0); before such rows read the
# leaf models' slopes at code 0, the far end of the column, the rows with NaN reached 1.4x to 97x
# the largest count the rows with values were served.
LEAF_MODEL_CASES = [
    (dict(max_depth=3, learning_rate=0.3), False),
    (dict(max_depth=2, learning_rate=0.3, grow_policy="leafwise"), True),
    (dict(max_depth=2, learning_rate=0.5, grow_policy="adaptive"), True),
    (dict(max_depth=2, learning_rate=0.5, subsample_rate=0.7), False),
    (dict(max_depth=3, learning_rate=0.3, use_bootstrap=True), True),
    (dict(max_depth=3, learning_rate=0.3, grow_policy="oblivious", n_trees_per_round=2), False),
]


@pytest.mark.parametrize("settings, nan_in_weight_zero_rows", LEAF_MODEL_CASES,
                         ids=["-".join(f"{k}={v}" for k, v in c[0].items()) + ("-nan-weight-0" if c[1] else "")
                              for c in LEAF_MODEL_CASES])
def test_leaf_models_read_a_nan_no_weighted_row_held_at_the_leaf_level(settings, nan_in_weight_zero_rows, tmp_path):
    x, y, offset = falling_counts(1400, 5)
    weights = np.ones(400)
    if nan_in_weight_zero_rows:
        weights[::9] = 0.0
        x[:400:9, 0] = np.nan
    model = OrnavexModel(task="poisson", adaptive_leaf_experts=True, seed=1, **settings)
    model.fit(x[:400], y[:400], 300, init_score=offset[:400], sample_weight=weights)
    held = x[400:].copy()
    with_values = np.asarray(model.predict(held, init_score=offset[400:]))
    held[:, 0] = np.nan
    with_nan = np.asarray(model.predict(held, init_score=offset[400:]))
    assert with_nan.max() <= with_values.max(), with_nan.max() / with_values.max()
    model.save_model(str(tmp_path / "model.json"))
    loaded = OrnavexModel.load_model(str(tmp_path / "model.json"))
    assert np.array_equal(loaded.predict(held, init_score=offset[400:]), with_nan)


def slope_rows(task, n, seed):
    """Labels along a steep slope of column 0 and a gentle one of column 1, no NaN anywhere."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3))
    z = 3.0 * x[:, 0] + 0.5 * x[:, 1] + rng.normal(size=n)
    return x, (rng.random(n) < 1.0 / (1.0 + np.exp(-z))).astype(float) if task == "binary" else z


def leaf_level_gaps(model, x, new):
    """Per row of `new`, summed over the trees: what its leaf serves it less the mean of what the
    leaf serves the training rows `x` there."""
    trees = model.n_trees()
    train_leaves = np.asarray(model.leaf_indices(x)).reshape(len(x), trees)
    new_leaves = np.asarray(model.leaf_indices(new)).reshape(len(new), trees)
    gaps = np.zeros(len(new))
    for t in range(trees):
        mask = [int(i == t) for i in range(trees)]
        on_train = np.asarray(model.predict_with_tree_mask(x, mask))
        on_new = np.asarray(model.predict_with_tree_mask(new, mask))
        for leaf in np.unique(new_leaves[:, t]):
            there = new_leaves[:, t] == leaf
            gaps[there] += on_new[there] - on_train[train_leaves[:, t] == leaf].mean()
    return gaps


# (task, settings, whether training rows of weight 0 hold NaN in column 0) of fits whose leaves
# hold slopes: admitted experts, adaptive experts on oblivious trees, and the slopes and quadratic
# terms of leaf_linear and leaf_quadratic that the passes after the rounds fit. Before, they read
# a NaN in a column no training row of weight held one in at code 0, the far end of their slope:
# rows with NaN in column 0 were served 0.026 to 2.9 (on average) away from their leaves' level,
# summed over the trees; now within 0.012.
SLOPE_LEAF_CASES = [
    ("regression", dict(expert_leaf_admission=True), False),
    ("binary", dict(expert_leaf_admission=True), False),
    ("regression", dict(expert_leaf_admission=True, grow_policy="oblivious"), False),
    ("binary", dict(expert_leaf_admission=True, grow_policy="oblivious", subsample_rate=0.7), False),
    ("regression", dict(expert_leaf_admission=True, grow_policy="leafwise", use_bootstrap=True), False),
    ("regression", dict(adaptive_leaf_experts=True, grow_policy="oblivious"), False),
    ("regression", dict(leaf_linear=True, n_refine=2), False),
    ("binary", dict(leaf_linear=True, n_refine=1), True),
    ("regression", dict(leaf_linear=True, n_leaf_splits=1), False),
    ("regression", dict(leaf_linear=True, n_refine=1, grow_policy="oblivious"), True),
    ("regression", dict(leaf_linear=True, leaf_quadratic=True, n_refine=1), False),
    ("binary", dict(leaf_linear=True, leaf_quadratic=True, n_leaf_splits=1, subsample_rate=0.7), False),
]


@pytest.mark.parametrize("task, settings, nan_in_weight_zero_rows", SLOPE_LEAF_CASES,
                         ids=[f"{c[0]}-" + "-".join(f"{k}={v}" for k, v in c[1].items()) + ("-nan-weight-0" if c[2] else "")
                              for c in SLOPE_LEAF_CASES])
def test_leaf_slopes_read_a_nan_no_training_row_held_at_the_leaf_level(task, settings, nan_in_weight_zero_rows,
                                                                        tmp_path):
    x, y = slope_rows(task, 2000, 11)
    weights = np.ones(len(x))
    if nan_in_weight_zero_rows:
        weights[::9] = 0.0
        x[::9, 0] = np.nan
    model = OrnavexModel(task=task, seed=2, max_depth=4, **settings)
    model.fit(x, y, 40, sample_weight=weights)
    held, _ = slope_rows(task, 1000, 12)
    held[:, 0] = np.nan
    gaps = leaf_level_gaps(model, x[weights > 0], held)
    assert abs(gaps.mean()) < 0.02, gaps.mean()
    served = np.asarray(model.predict(held))
    n = model.n_trees()
    assert np.array_equal(model.predict_truncated(held, n), served)
    assert np.array_equal(model.predict_with_tree_mask(held, [1] * n), served)
    assert np.array_equal(np.asarray(model.predict_checkpoints(held, [n])).ravel(), served)
    model.save_model(str(tmp_path / "model.json"))
    loaded = OrnavexModel.load_model(str(tmp_path / "model.json"))
    assert np.array_equal(loaded.predict(held), served)
    assert np.array_equal(loaded.leaf_indices(held), model.leaf_indices(held))


def side_weights(tree, leaves, weights):
    """Per split node, the weight of the rows (given by their leaves) below its left and right
    child."""
    parent = {}
    for node, feature in enumerate(tree["split_features"]):
        if feature != 0xFFFFFFFF:
            parent[tree["left_children"][node]] = (node, 0)
            parent[tree["right_children"][node]] = (node, 1)
    sides = {node: [0.0, 0.0] for node, feature in enumerate(tree["split_features"]) if feature != 0xFFFFFFFF}
    for leaf, weight in zip(leaves, weights):
        node = int(leaf)
        while node in parent:
            node, side = parent[node]
            sides[node][side] += weight
    return sides


# (task, settings): every growth policy, per-class trees, and the leaf splits of the passes after
# the rounds. (Vector-leaf trees weigh the hessian summed over the classes, which a file does not
# keep per node.)
HEAVIER_CHILD_FITS = [
    ("regression", dict(grow_policy="depthwise")),
    ("poisson", dict(grow_policy="depthwise")),
    ("poisson", dict(grow_policy="leafwise", extra_trees=True)),
    ("binary", dict(grow_policy="oblivious")),
    ("poisson", dict(grow_policy="adaptive", sparse_oblique_splits=True)),
    ("binary", dict(grow_policy="trunk1_balanced", interval_splits=True)),
    ("multiclass", dict(grow_policy="leafwise")),
    ("poisson", dict(n_leaf_splits=1)),
]


# Training rows without a NaN (or with NaN only in rows of weight 0) take no missing rule, so
# every split's rule must point to the heavier child (left on a tie): the one of more hessian, as
# the file keeps it per node, or under "poisson" the one of more sample weight, not of more rows
# nor of more hessian, which there leans to the leaves of high means.
@pytest.mark.parametrize("task, settings", HEAVIER_CHILD_FITS,
                         ids=[f"{t}-" + "-".join(f"{k}={v}" for k, v in s.items()) for t, s in HEAVIER_CHILD_FITS])
@pytest.mark.parametrize("nan_in_weight_zero_rows", [False, True])
def test_a_missing_rule_no_weighted_row_took_points_to_the_heavier_child(task, settings, nan_in_weight_zero_rows,
                                                                        tmp_path):
    x, y, _ = rows(task, 800, 4)
    weights = np.random.default_rng(6).choice([0.5, 1.0, 2.0, 3.0], size=800)  # sums exact in any order
    if nan_in_weight_zero_rows:
        weights[::7] = 0.0
        x[::7, :3] = np.nan
    model = OrnavexModel(task=task, cat_features=CATEGORICAL, seed=5, max_depth=4, max_leaves=12, **settings)
    model.fit(x, y, 8, sample_weight=weights)
    model.save_model(str(tmp_path / "model.json"))
    trees = json.loads((tmp_path / "model.json").read_text())["model"]["trees"]
    leaves = np.asarray(model.leaf_indices(x)).reshape(800, len(trees))
    checked = 0
    for t, tree in enumerate(trees):
        if task == "poisson":
            sides = side_weights(tree, leaves[:, t], weights)
        else:
            hessian = tree["node_h_sum"]
            sides = {node: (hessian[tree["left_children"][node]], hessian[tree["right_children"][node]])
                     for node, feature in enumerate(tree["split_features"]) if feature != 0xFFFFFFFF}
        for node, (left, right) in sides.items():
            assert tree["missing_goes_left"][node] == (left >= right), (t, node, left, right)
            checked += 1
    assert checked >= len(trees)


@pytest.mark.parametrize("name", ["older_routes", "older_leaf_ramps"])
def test_a_file_of_an_earlier_build_predicts_as_written(name):
    """Written before such routes were pinned (every missing rule left, see
    data/make_older_routes_file.py), or before leaf models read a NaN at the leaf's level (see
    data/make_older_leaf_ramps_file.py): its new rows with NaN and unseen levels keep the
    predictions of the build that wrote it, bit for bit."""
    data = pathlib.Path(__file__).parent / "data"
    model = OrnavexModel.load_model(str(data / f"{name}.json"))
    stored = json.loads((data / f"{name}_predictions.json").read_text())
    x = np.asarray(stored["x"], dtype=np.float64)
    served = model.predict(x, init_score=np.asarray(stored["init_score"], dtype=np.float64))
    assert np.asarray(served).tolist() == stored["predictions"]
