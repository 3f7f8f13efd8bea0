"""Monotone constraints hold for the served model: raising a constrained feature never lowers
(+1) or raises (-1) a prediction, whatever grows, refits or refines the trees."""

import numpy as np
import pytest

import ornavex
from support import mean_training_loss

OrnavexModel = ornavex.OrnavexModel


def true_function(x):
    return 1.5 * x[:, 0] + 0.5 * np.sin(3.0 * x[:, 1]) * (1.0 + x[:, 0]) + 0.5 * x[:, 0] * x[:, 2]


def make_data(n_rows, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1.0, 1.0, size=(n_rows, 3))
    return x, true_function(x) + rng.normal(0.0, 0.3, n_rows)


def labels(task, sign, x, y, seed=1):
    if task == "binary":
        return (sign * y > 0.0).astype(np.float64)
    if task == "poisson":
        return np.random.default_rng(seed).poisson(np.exp(0.5 * sign * true_function(x))).astype(np.float64)
    return sign * y


def worst_step(model, x, sign, feature=0, seed=2):
    """The most the prediction moves against the direction when the feature rises."""
    rows = x[np.random.default_rng(seed).integers(0, len(x), 400)]
    base = model.predict(rows)
    worst = 0.0
    for step in (0.02, 0.2, 1.0):
        raised = rows.copy()
        raised[:, feature] += step
        worst = min(worst, float(np.min(sign * (model.predict(raised) - base))))
    return worst


SETTINGS = [
    {},
    {"grow_policy": "leafwise"},
    {"grow_policy": "trunk1_balanced"},
    {"grow_policy": "adaptive"},
    {"grow_policy": "oblivious"},
    {"honest": True},
    {"extra_trees": True},
    {"lookahead_alpha": 0.5},
    {"n_trees_per_round": 3},
    {"dart_rate": 0.2},
    {"n_refine": 1},
    {"leaf_linear": True, "n_refine": 1},
    {"leaf_correction": 2},
]


@pytest.mark.parametrize("task", ["regression", "binary", "poisson"])
@pytest.mark.parametrize("setting", SETTINGS, ids=[" ".join(f"{k}={v}" for k, v in s.items()) or "depthwise"
                                                   for s in SETTINGS])
def test_prediction_follows_the_direction(setting, task):
    x, y = make_data(1500)
    for sign in (1, -1):
        model = OrnavexModel(task=task, max_depth=4, monotone_constraints=[sign, 0, 0], seed=1, **setting)
        model.fit(x, labels(task, sign, x, y), 30)
        assert worst_step(model, x, sign) >= -1e-12, sign


# Settings that add terms, derived columns or a prior reading the constrained feature.
READING_SETTINGS = [
    {"auto_interactions": True},
    {"self_score_splits": True},
    {"adaptive_leaf_experts": True, "cat_lookup_smooth": 5.0},
    {"cat_lookup_smooth": 5.0},
    {"vertical_init": True},
    {"jit_ltso_enabled": True},
    {"n_leaf_splits": 1},
    {"refine_every": 5},
    {"soft_leaf_bandwidth": -1.0},
    {"corrective_block_refit": True},
    {"hierarchical_shrinkage": 5.0, "leaf_sibling_smooth": 0.5},
]


@pytest.mark.parametrize("setting", READING_SETTINGS, ids=[" ".join(s) for s in READING_SETTINGS])
def test_terms_and_derived_columns_follow_the_direction(setting):
    x, y = make_data(1500)
    model = OrnavexModel(max_depth=4, monotone_constraints=[1, 0, 0], seed=1, **setting)
    model.fit(x, y, 30)
    assert worst_step(model, x, 1) >= -1e-12


@pytest.mark.parametrize("setting", [{}, {"multi_output_tree": True}, {"multiclass_pair_sequence": True},
                                     {"n_refine": 1}])
def test_every_class_margin_follows_the_direction(setting):
    x, y = make_data(1200)
    classes = np.digitize(y, [-0.5, 0.5]).astype(np.float64)
    model = OrnavexModel(task="multiclass", max_depth=4, monotone_constraints=[1, 0, 0], seed=1, **setting)
    model.fit(x, classes, 15)
    rows = x[:300]
    raised = rows.copy()
    raised[:, 0] += 0.3
    assert np.min(model.predict(raised) - model.predict(rows)) >= -1e-12


def test_each_tree_of_a_product_follows_the_direction():
    rng = np.random.default_rng(4)
    x = rng.uniform(0.0, 1.0, size=(2000, 2))
    y = 4.0 * x[:, 0] * x[:, 1] + rng.normal(0.0, 0.3, 2000)
    model = OrnavexModel(max_depth=2, monotone_constraints=[1, 0], seed=1)
    model.fit(x, y, 20)
    raised = x.copy()
    raised[:, 0] += 0.1
    for t in range(20):
        mask = [int(i == t) for i in range(20)]
        step = np.asarray(model.predict_with_tree_mask(raised, mask)) - np.asarray(model.predict_with_tree_mask(x, mask))
        assert np.min(step) >= -1e-12, t


@pytest.mark.parametrize("policy", ["depthwise", "oblivious"])
def test_pruned_prediction_follows_the_direction(policy):
    """Pruned prediction blends every node's own value into its subtree's output."""
    x, y = make_data(1500)
    model = OrnavexModel(max_depth=4, monotone_constraints=[1, 0, 0], grow_policy=policy, seed=1)
    model.fit(x, y, 30)
    raised = x.copy()
    raised[:, 0] += 0.2
    for tau in (0.5, 50.0):
        assert np.min(np.asarray(model.predict_pruned(raised, tau)) - np.asarray(model.predict_pruned(x, tau))) >= -1e-12


@pytest.mark.parametrize("policy", ["depthwise", "oblivious"])
def test_sign_of_any_item_and_missing_values(policy):
    """Items other than -1, 0, +1 read as their sign; rows with a missing constrained value keep
    their own branch while the present values stay ordered, in both directions at once."""
    x, y = make_data(1500)
    x[::7, 0] = np.nan
    model = OrnavexModel(max_depth=4, monotone_constraints=[5, 0, -100], grow_policy=policy, seed=1)
    model.fit(x, y - 0.8 * x[:, 2], 30)
    present = x[~np.isnan(x[:, 0])]
    assert worst_step(model, present, 1, feature=0) >= -1e-12
    assert worst_step(model, present, -1, feature=2) >= -1e-12
    assert np.all(np.isfinite(model.predict(x)))


CLOSE_FIT_SETTINGS = [{}, {"grow_policy": "leafwise"}, {"grow_policy": "adaptive"}, {"honest": True},
                      {"lookahead_alpha": 0.5}, {"dart_rate": 0.2}]


@pytest.mark.parametrize("setting", CLOSE_FIT_SETTINGS,
                         ids=[" ".join(f"{k}={v}" for k, v in s.items()) or "depthwise" for s in CLOSE_FIT_SETTINGS])
def test_constrained_fit_stays_close_to_the_free_one(setting):
    x, y = make_data(3000)
    test_x = np.random.default_rng(5).uniform(-1.0, 1.0, size=(4000, 3))
    errors = []
    for signs in ([0, 0, 0], [1, 0, 0]):
        model = OrnavexModel(max_depth=4, learning_rate=0.1, monotone_constraints=signs, seed=1, **setting)
        model.fit(x, y, 200)
        errors.append(np.sqrt(np.mean((model.predict(test_x) - true_function(test_x)) ** 2)))
    assert errors[1] <= 1.15 * errors[0]


# Leaf experts fitted ramp terms whose value is their output at code 0; the monotone bounds then
# dropped the slopes and left that value as the leaf's: the loss rose to 22 times its lowest.
EXPERT_LIMIT_CASES = [
    ("binary", {"split_pessimism": 3.0}),
    ("binary", {"newton_decrement_cap": 0.3}),
    ("regression", {"newton_decrement_cap": 0.3}),
    ("poisson", {"split_pessimism": 1.0}),
    ("poisson", {"newton_decrement_cap": 0.3}),
]


@pytest.mark.parametrize("task, limit", EXPERT_LIMIT_CASES, ids=[f"{t} {s}" for t, s in EXPERT_LIMIT_CASES])
def test_leaf_experts_under_a_constraint_keep_lowering_the_mean_training_loss(task, limit):
    x, y = make_data(800)
    y = labels(task, 1, x, y)
    checkpoints = [40, 80, 120, 160, 200]
    model = OrnavexModel(task=task, learning_rate=0.5, seed=1, monotone_constraints=[-1, 0, 0],
                         adaptive_leaf_experts=True, **limit)
    model.fit(x, y, checkpoints[-1])
    served = np.asarray(model.predict_checkpoints(x, checkpoints)).reshape(len(checkpoints), -1)
    losses = [mean_training_loss(task, y, s) for s in served]
    assert losses[-1] <= 1.05 * min(losses), losses
    assert worst_step(model, x, -1) >= -1e-12


def rows_with_levels(n_rows, seed=0):
    """make_data's columns and a 40-level categorical column with effects of its own."""
    x, y = make_data(n_rows, seed)
    codes = np.random.default_rng(seed + 1).integers(0, 40, n_rows)
    return np.column_stack([x, codes]), y + np.random.default_rng(99).normal(0.0, 1.5, 40)[codes]


# A leaf's lookup over coarse bins of the constrained feature beat the others on its trend, and the
# bounds then dropped it: the leaf kept its plain value, and the training loss stopped at half
# the labels' variance, where the categorical column alone left it.
@pytest.mark.parametrize("task", ["regression", "binary"])
def test_leaf_experts_under_a_constraint_fit_lookups_of_the_free_features(task):
    x, y = rows_with_levels(400)
    y = labels(task, 1, x, y)
    model = OrnavexModel(task=task, learning_rate=0.3, seed=1, monotone_constraints=[1, 0, 0, 0],
                         adaptive_leaf_experts=True, cat_lookup_smooth=1.0, cat_features=[False, False, False, True])
    model.fit(x, y, 60)
    constant = mean_training_loss(task, y, np.full(len(y), np.log(y.mean() / (1.0 - y.mean())) if task == "binary"
                                                   else y.mean()))
    assert mean_training_loss(task, y, np.asarray(model.predict(x))) < 0.1 * constant
    assert worst_step(model, x, 1) >= -1e-12


def ordinal_rows(n_rows, seed):
    """Column 0 holds 8 ordinal codes with a rising but wavy effect; a new level 8 appears only
    among the held-out rows."""
    rng = np.random.default_rng(seed)
    x = np.column_stack([rng.integers(0, 8, n_rows), rng.normal(size=(n_rows, 2)), rng.integers(0, 5, n_rows)])
    y = 0.3 * x[:, 0] + np.sin(3.0 * x[:, 0]) + x[:, 1] + 0.5 * rng.normal(size=n_rows)
    return x.astype(np.float64), y


@pytest.mark.parametrize("task, settings", [("regression", {}), ("binary", {"grow_policy": "leafwise"}),
                                            ("regression", {"cat_lookup_smooth": 1.0, "subsample_rate": 0.7}),
                                            ("multiclass", {"grow_policy": "oblivious"})])
def test_a_categorical_column_with_a_direction_follows_its_codes_order(task, settings):
    x, y = ordinal_rows(3000, 0)
    y = {"regression": y, "binary": (y > 1.0).astype(np.float64),
         "multiclass": np.digitize(y, [0.5, 2.0]).astype(np.float64)}[task]
    shared = dict(task=task, seed=1, max_depth=4, monotone_constraints=[1, 0, 0, 0], **settings)
    model = OrnavexModel(cat_features=[True, False, False, True], **shared)
    with pytest.warns(UserWarning, match="^cat_features is switched off by monotone_constraints: column 0 has "):
        model.fit(x, y, 40)
    numeric = OrnavexModel(cat_features=[False, False, False, True], **shared)
    numeric.fit(x, y, 40)
    held_out, _ = ordinal_rows(200, 7)
    held_out[::10, 0] = 8.0
    for rows in (x[:200], held_out):
        assert np.array_equal(model.predict(rows), numeric.predict(rows))
        grid = np.repeat(rows, 9, axis=0)
        grid[:, 0] = np.tile(np.arange(9.0), len(rows))
        served = np.asarray(model.predict(grid)).reshape(len(rows), 9, -1)
        assert np.all(np.diff(served[..., -1], axis=1) >= -1e-12)
    # A dataset bins the column as categorical already, which fit_binned cannot undo.
    with pytest.raises(ValueError, match="^monotone_constraints gives column 0 a direction, but the OrnavexDataset "):
        OrnavexModel(**shared).fit_binned(ornavex.OrnavexDataset(x, y, cat_features=[True, False, False, True]), 2)
