"""Input mistakes a user makes: refused with a message that names them, or warned about where the
call keeps its meaning; files and settings whose values would silently give another model."""

import errno
import os
import re
import warnings

import numpy as np
import pytest

import ornavex
from ornavex import OrnavexDataset, OrnavexModel
from support import edited

RNG = np.random.default_rng(0)
X = RNG.normal(size=(120, 10))
Y = X[:, 0] + 0.1 * RNG.normal(size=120)


@pytest.fixture(scope="module")
def model():
    m = OrnavexModel(max_depth=3)
    m.fit(X, Y, 4)
    return m


# --- evaluation set and row weights --------------------------------------------------------

@pytest.mark.parametrize("given", ["eval_x", "eval_y"])
def test_a_half_given_evaluation_set_is_refused(given):
    m = OrnavexModel(early_stopping_rounds=2)
    with pytest.raises(ValueError, match=r"^eval_x and eval_y must be provided together$"):
        m.fit(X, Y, 5, **{given: X if given == "eval_x" else Y})
    with pytest.raises(RuntimeError):
        m.predict(X)


@pytest.mark.parametrize(
    "value, message",
    [
        (-1.5, r"^sample_weight holds a negative value at row 7: -1.5 \(weights must be finite and at least 0\)$"),
        (np.nan, r"^sample_weight holds a non-finite value at row 7: NaN "),
        (np.inf, r"^sample_weight holds a non-finite value at row 7: inf "),
    ],
)
@pytest.mark.parametrize("method", ["fit", "fit_binned"])
def test_unusable_row_weights_are_refused(method, value, message):
    weights = np.ones(len(Y))
    weights[7] = value
    m = OrnavexModel()
    with pytest.raises(ValueError, match=message):
        if method == "fit":
            m.fit(X, Y, 2, sample_weight=weights)
        else:
            m.fit_binned(OrnavexDataset(X, Y), 2, sample_weight=weights)
    with pytest.raises(ValueError, match=r"^sample_weight is 0 on every row: training needs at least one row"):
        m.fit(X, Y, 2, sample_weight=np.zeros(len(Y)))


def test_zero_weights_on_some_rows_train():
    weights = np.ones(len(Y))
    weights[::2] = 0.0
    m = OrnavexModel()
    m.fit(X, Y, 2, sample_weight=weights)
    assert np.isfinite(m.predict(X)).all()


# --- widths ----------------------------------------------------------------------------------

PREDICTIONS = {
    "predict": lambda m, x: m.predict(x),
    "predict_truncated": lambda m, x: m.predict_truncated(x, 2),
    "predict_checkpoints": lambda m, x: m.predict_checkpoints(x, [1, 2]),
    "predict_pruned": lambda m, x: m.predict_pruned(x, 0.5),
    "predict_with_tree_mask": lambda m, x: m.predict_with_tree_mask(x, [1, 0, 1, 1]),
    "leaf_indices": lambda m, x: m.leaf_indices(x),
}


# Columns are matched by position, so the warning says what a column dropped from the middle does.
OTHER_WIDTH = (
    "{0}: x has {1} columns but the model was trained on 10; columns are matched by position: missing columns at "
    "the end are read as missing values and extra columns at the end are ignored, but a column dropped from the "
    "middle shifts every later one into the place of another (set it to NaN in its place instead)"
)


@pytest.mark.parametrize("method", list(PREDICTIONS))
def test_every_prediction_warns_about_another_width(model, method):
    for x in (X[:, :9], np.hstack([X, X[:, :1]]), X[:, :0]):
        with pytest.warns(UserWarning) as record:
            PREDICTIONS[method](model, x)
        assert str(record[0].message) == OTHER_WIDTH.format(method, x.shape[1])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        PREDICTIONS[method](model, X)


def test_a_column_dropped_from_the_middle_shifts_the_later_ones_and_a_nan_column_does_not():
    model = OrnavexModel(max_depth=3)
    model.fit(X, X[:, 0] + X[:, 7], 4)
    dropped = np.delete(X, 4, axis=1)
    with pytest.warns(UserWarning, match="shifts every later one"):
        served = model.predict(dropped)
    shifted = np.hstack([dropped, np.full((len(X), 1), np.nan)])
    assert served.tobytes() == model.predict(shifted).tobytes()
    in_place = X.copy()
    in_place[:, 4] = np.nan
    assert not np.array_equal(served, model.predict(in_place))


def test_a_soft_prediction_ignores_extra_columns_as_the_other_paths_do():
    m = OrnavexModel(max_depth=3)
    m.fit(X, Y, 4)
    m.set_soft_predict_bandwidth(0.5)
    with pytest.warns(UserWarning):
        wider = m.predict(np.hstack([X, np.ones((len(X), 2))]))
    assert np.array_equal(wider, m.predict(X))


def test_a_cat_features_list_of_another_length_warns_at_fit():
    with pytest.warns(UserWarning, match=r"^cat_features has 1 entries but x has 10 columns; "):
        OrnavexModel(cat_features=[True]).fit(X, Y, 1)


# --- input a fit would leave unused ----------------------------------------------------------

CLASSES_0_10_20 = np.tile([0.0, 10.0, 20.0], 40)
CLASSES_1_TO_3 = np.tile([1.0, 2.0, 3.0], 40)
NO_ROW_TEXT = ' without a row \\({}\\): "multiclass" trains one class for every index from 0 to the largest label'

def with_codes(*columns):
    """X whose given columns hold the category codes 0 to 3, then the given values in rows 0, 1, ..."""
    x = X.copy()
    for column, values in columns:
        x[:, column] = np.arange(len(x)) % 4
        x[: len(values), column] = values
    return x


def categorical(*columns):
    return [c in columns for c in range(X.shape[1])]


NOT_CODES = r" outside the category codes 0, 1, 2, \.\.\. \(negative, fractional or at least 2\^63\)\. Each is binned as"


@pytest.mark.parametrize(
    "settings, x, y, eval_given, warning",
    [
        (
            dict(monotone_constraints=[1] * 11), X, Y, False,
            r"^monotone_constraints has 11 entries but x has 10 columns; entries past the last column are not used$",
        ),
        (dict(early_stopping_rounds=2), X, Y, False, r"^early_stopping_rounds is 2 but {method} has no evaluation rows"),
        # An evaluation set of no rows trains as a missing one.
        (dict(early_stopping_rounds=2), X, Y, 0,
         r"^early_stopping_rounds is 2 but {method} has no evaluation rows, .* eval_x and eval_y of at least one row$"),
        (dict(max_depth=0), X, Y, True,
         r"^max_depth is 0: no tree can split, so {method} trains every tree as a single leaf; set max_depth to 1 or more"),
        (dict(num_bins=1), X, Y, True, r"^num_bins is 1: every numeric column falls into a single bin"),
        (dict(num_bins=0), X, Y, True, r"^num_bins is 0: "),
        (dict(), X[:, :0], Y, False, r"^x has no columns: no tree can split, so {method} trains a model that"),
        (
            dict(task="multiclass"), X, CLASSES_0_10_20, True,
            r"^y leaves 18 of its 21 classes" + NO_ROW_TEXT.format("classes 1 to 9, 11 to 19") + r".*0 to 2 without",
        ),
        (
            dict(task="multiclass"), X, CLASSES_1_TO_3, True,
            r"^y leaves 1 of its 4 classes" + NO_ROW_TEXT.format("class 0"),
        ),
        (
            dict(cat_features=categorical(2)), with_codes((2, [-1.0, 2.5, np.nan, -1.0, np.inf, 2.0**63])), Y, False,
            r"^cat_features: column 2 holds 5 values" + NOT_CODES,
        ),
        (
            dict(cat_features=categorical(0, 3, 5)), with_codes((0, [0.5]), (3, [1.0, 2.0]), (5, [-3.0, -np.inf])), Y,
            True, r"^cat_features: columns 0 \(1 value\) and 5 \(2 values\) hold values" + NOT_CODES,
        ),
    ],
)
@pytest.mark.parametrize("method", ["fit()", "fit_binned()"])
def test_input_a_fit_cannot_use_warns_once_and_the_fit_still_trains(method, settings, x, y, eval_given, warning):
    # eval_given: True for 20 evaluation rows, a number for that many, False for none.
    rows = 20 if eval_given is True else eval_given
    evaluation = {} if eval_given is False else dict(eval_x=x[:rows], eval_y=y[:rows])

    def train(m):
        if method == "fit()":
            m.fit(x, y, 2, **evaluation)
        else:
            m.fit_binned(OrnavexDataset(x, y, cat_features=settings.get("cat_features", []),
                                        num_bins=settings.get("num_bins", 256), **evaluation), 2)

    m = OrnavexModel(**{"max_depth": 2, **settings})
    with pytest.warns(UserWarning) as record:
        train(m)
    assert len(record) == 1
    assert re.search(warning.format(method=re.escape(method)), str(record[0].message)), str(record[0].message)
    assert m.n_trees() > 0
    # A caller who turns warnings into errors keeps the model as it was.
    refused = OrnavexModel(**{"max_depth": 2, **settings})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            train(refused)
    with pytest.raises(RuntimeError):
        refused.predict(x)


DEPTH_ZERO_LABELS = {"regression": Y, "binary": (Y > 0).astype(np.float64), "poisson": np.floor(np.abs(Y) * 3),
                     "rank": (Y > 0).astype(np.float64), "multiclass": np.digitize(Y, [-0.5, 0.5]).astype(np.float64)}


ONE_LEAF = dict(max_leaves=1, max_depth=3)


@pytest.mark.parametrize("limit", [dict(max_depth=0), ONE_LEAF])
@pytest.mark.parametrize("settings", [
    *[dict(task=task, grow_policy=policy) for task in DEPTH_ZERO_LABELS
      for policy in ["depthwise", "leafwise", "oblivious", "trunk1_balanced"]],
    dict(task="multiclass", grow_policy="leafwise", multiclass_pair_sequence=True),
    dict(task="multiclass", grow_policy="leafwise", multi_output_tree=True),
    dict(grow_policy="leafwise", cyclic_features=True),
    # Trees that take a depth of their own, or passes that split leaves after growth.
    *[dict(grow_policy=policy, main_effect_interval=1) for policy in ["depthwise", "leafwise"]],
    dict(task="multiclass", grow_policy="trunk1_balanced", main_effect_interval=1),
    *[dict(task=task, grow_policy=policy, hetero_trees=True, n_trees_per_round=3)
      for task, policy in [("regression", "depthwise"), ("binary", "leafwise"), ("poisson", "oblivious")]],
    dict(task="multiclass", multi_output_tree=True, hetero_trees=True, n_trees_per_round=3),
    dict(task="multiclass", multi_output_tree=True, grow_policy="oblivious", hetero_trees=True, n_trees_per_round=4),
    dict(hetero_trees=True, n_trees_per_round=3, main_effect_interval=1),
    dict(hetero_trees=True, n_trees_per_round=3, phase_schedule="0.5:2"),
    # Rounds that grow their trees one after another switch the pattern off, and cyclic rounds of
    # fewer than three trees grow none: every tree is a leaf.
    dict(hetero_trees=True, n_trees_per_round=3, bagging_temperature=1.0),
    dict(hetero_trees=True, cyclic_features=True),
    dict(hetero_trees=True, cyclic_features=True, cyclic_max_features_per_round=2),
    dict(task="multiclass", multi_output_tree=True, hetero_trees=True, cyclic_features=True),
    *[dict(grow_policy=policy, phase_schedule=schedule) for policy in ["depthwise", "leafwise"]
      for schedule in ["0.5:2", "0.5:full", "1.0:2"]],
    dict(grow_policy="leafwise", n_leaf_splits=1),
    dict(task="multiclass", n_leaf_splits=1),
])
@pytest.mark.parametrize("method", ["fit()", "fit_binned()"])
def test_a_limit_that_keeps_trees_at_their_root_warns_exactly_where_they_are_single_leaves(method, limit, settings):
    """"every tree as a single leaf" exactly where every tree is one; "every other tree" where the
    trees named split (main-effect trees may take every round) and the policy's are single leaves."""
    task = settings.get("task", "regression")
    y = DEPTH_ZERO_LABELS[task]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        m = OrnavexModel(**limit, **settings)
        if method == "fit()":
            m.fit(X, y, 4)
        else:
            m.fit_binned(OrnavexDataset(X, y), 4)
    single = [leaves == 1 for leaves, _ in m.tree_info()]
    messages = [str(w.message) for w in caught]
    every = [t for t in messages if re.match(rf"^(max_depth is 0|max_leaves is 1): no tree can split, so "
                                             rf"{re.escape(method)} trains every tree as a single leaf; set ", t)]
    some = [t for t in messages if re.match(r"^(max_depth is 0|max_leaves is 1): no tree but ", t)]
    assert bool(every) == all(single), (messages, m.tree_info())
    assert len(every) + len(some) <= 1
    # Depth 0 keeps the policy's trees at their root; where others still split, fit says which.
    if limit == dict(max_depth=0) and any(single) and not all(single) and "n_leaf_splits" not in settings:
        assert some, (messages, m.tree_info())
    if some:
        assert not all(single), m.tree_info()
        named = re.search(r"no tree but (.*) can split, so ", some[0]).group(1)
        # A main-effect tree grows only where one feature's gain stands out: fit cannot promise one.
        main_effect = (f"the main-effect trees ({'one split deep, ' if limit == dict(max_depth=0) else ''}grown only "
                       "in rounds where one feature's gain stands out from the rest, which may be none)")
        expected = [*([main_effect] if "main_effect_interval" in settings else []),
                    *(["the deeper two of every three trees of a hetero_trees round"] if "hetero_trees" in settings
                      else []),
                    *(["the trees of phase_schedule's phases"] if "phase_schedule" in settings else [])]
        assert named == " and ".join(expected)


def test_categorical_columns_still_split_with_fewer_than_two_bins():
    x = np.column_stack([np.arange(120) % 5, X[:, 1]]).astype(np.float64)
    with pytest.warns(UserWarning, match=r"^num_bins is 1"):
        OrnavexModel(num_bins=1, cat_features=[True, False]).fit(x, x[:, 0], 1)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        m = OrnavexModel(num_bins=1, cat_features=[True])
        m.fit(x[:, :1].copy(), x[:, 0], 1)
    assert len(np.unique(m.predict(x[:, :1].copy()))) == 5


BINARY_Y = (Y > 0).astype(np.float64)
THREE_CLASSES = np.tile([0.0, 1.0, 2.0], 40)


@pytest.mark.parametrize(
    "task, y, weights, text",
    [
        ("binary", BINARY_Y, [2.0], 'class_weights has 1 entries but "binary" has 2 classes: '),
        ("binary", BINARY_Y, [1.0, 2.0, 3.0], 'class_weights has 3 entries but "binary" has 2 classes: '),
        ("multiclass", THREE_CLASSES, [1.0, 2.0], "class_weights has 2 entries but y has 3 classes: "),
        ("multiclass", THREE_CLASSES, [1.0, 2.0, 3.0, 4.0], "class_weights has 4 entries but y has 3 classes: "),
        ("multiclass", CLASSES_1_TO_3, [1.0, 2.0, 3.0], "class_weights has 3 entries but y has 4 classes: "),
        # Every class task takes weights as sample_weight takes them: finite, at least 0, not all 0.
        ("binary", BINARY_Y, [-1.0, 1.0], "class_weights entry 0 = -1 is outside its valid range: "),
        ("multiclass", THREE_CLASSES, [1.0, 2.0, -0.5], "class_weights entry 2 = -0.5 is outside its valid range: "),
        ("binary", BINARY_Y, [1.0, np.nan], "class_weights entry 1 = NaN is outside its valid range: "),
        ("multiclass", THREE_CLASSES, [np.inf, 1.0, 1.0], "class_weights entry 0 = inf is outside its valid range: "),
        ("binary", BINARY_Y, [0.0, 0.0], "class_weights give every row weight 0: "),
        ("multiclass", THREE_CLASSES, [0.0, 0.0, 0.0], "class_weights give every row weight 0: "),
        # The classes y holds weigh 0.
        ("binary", np.zeros(120), [0.0, 1.0], "class_weights give every row weight 0: "),
    ],
)
@pytest.mark.parametrize("method", ["fit", "fit_binned"])
def test_class_weights_a_fit_cannot_take_are_refused(method, task, y, weights, text):
    m = OrnavexModel(task=task, class_weights=weights)
    with pytest.raises(ValueError) as exc_info:
        if method == "fit":
            m.fit(X, y, 2)
        else:
            m.fit_binned(OrnavexDataset(X, y), 2)
    assert str(exc_info.value).startswith(text)
    if "entries but" in text:
        assert str(exc_info.value).endswith(": give one weight per class " + (
            "(class 0, then class 1)" if task == "binary" else "(in class order from class 0)"
        ) + " or leave class_weights empty")
    with pytest.raises(RuntimeError):
        m.predict(X)


@pytest.mark.parametrize("task, y, weights, served", [
    ("binary", BINARY_Y, [0.0, 1.0], " and serves every row as class 1, at a margin near +13.8 "),
    ("binary", BINARY_Y, [2.0, 0.0], " and serves every row as class 0, at a margin near -13.8 "),
    ("multiclass", THREE_CLASSES, [1.0, 0.0, 1.0], " and comes to predict that class for no row; "),
    ("multiclass", THREE_CLASSES, [0.0, 0.0, 1.0], " and, with only class 2 left in the loss, predicts class 2 for "
                                                   "every row; "),
])
@pytest.mark.parametrize("method", ["fit", "fit_binned"])
def test_a_class_of_weight_0_is_left_out_as_rows_of_weight_0_are_and_fit_says_so(method, task, y, weights, served):
    """Both tasks take a weight of 0 as given: the class's rows are left out of the loss, as a
    sample_weight of 0 leaves them out, and the class is predicted for no row; fit warns once,
    naming the classes and what the model serves."""
    weighted = OrnavexModel(task=task, class_weights=weights, max_depth=3, seed=2)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if method == "fit":
            weighted.fit(X, y, 10)
        else:
            weighted.fit_binned(OrnavexDataset(X, y), 10)
    messages = [str(w.message) for w in caught if issubclass(w.category, UserWarning)]
    zero = [c for c, w in enumerate(weights) if w == 0.0]
    named = f"class {zero[0]} a weight of 0: its rows" if len(zero) == 1 else "classes 0 and 1 a weight of 0: their rows"
    assert messages == [messages[0]] and messages[0].startswith(f"class_weights gives {named} are left out of the "
                                                                f"training loss, "), messages
    assert served in messages[0]
    scores = weighted.predict(X).reshape(len(X), -1)
    if task == "binary":
        assert np.all((scores[:, 0] > 0) == (zero[0] == 0))
        assert np.allclose(np.abs(scores), 13.8, atol=0.05)
        rows_left_out = OrnavexModel(task=task, max_depth=3, seed=2)
        rows_left_out.fit(X, y, 10, sample_weight=np.where(y == zero[0], 0.0, weights[1 - zero[0]]))
        # The two weigh the gradients in another order: equal up to rounding.
        assert np.allclose(rows_left_out.predict(X), weighted.predict(X), rtol=1e-6)
    else:
        assert not np.any(np.isin(np.argmax(scores, axis=1), zero))


@pytest.mark.parametrize("task, y, weights", [
    # A weight of 0 for a class y does not hold leaves no row out; a small one trains on its rows.
    ("binary", np.zeros(120), [1.0, 0.0]),
    ("binary", BINARY_Y, [1.0, 1e-3]),
    ("multiclass", THREE_CLASSES, [1.0, 1e-3, 2.0]),
])
def test_class_weights_that_leave_no_held_class_out_draw_no_warning(task, y, weights):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        OrnavexModel(task=task, class_weights=weights, max_depth=3).fit(X, y, 3)


def test_input_a_fit_uses_gives_no_warning():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        OrnavexModel(task="multiclass", class_weights=[1.0, 2.0, 3.0], monotone_constraints=[1, 0]).fit(
            X, THREE_CLASSES, 2)
        OrnavexModel(task="binary", class_weights=[1.0, 2.0], early_stopping_rounds=2, num_bins=2).fit(
            X, BINARY_Y, 2, eval_x=X, eval_y=BINARY_Y)
        OrnavexModel(class_weights=[2.0]).fit(X, Y, 1)
        # NaN is the missing marker; any whole number from 0 is a code.
        OrnavexModel(cat_features=categorical(1)).fit(with_codes((1, [np.nan, 1e6, 2.0**62, -0.0])), Y, 1)


# --- integers out of range -----------------------------------------------------------------

U64 = "from 0 to 18446744073709551615"


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda m: OrnavexModel(max_depth=-1), f"argument 'max_depth': -1 is out of range (expected an integer {U64})"),
        (lambda m: OrnavexModel(seed=-1), f"argument 'seed': -1 is out of range (expected an integer {U64})"),
        # A clamped setting names every value it accepts and what the clamp stores.
        (
            lambda m: OrnavexModel(complement_debias_mode=256),
            "argument 'complement_debias_mode': 256 is out of range "
            "(expected an integer from 0 to 255; values above 3 are stored as 3)",
        ),
        (
            lambda m: OrnavexModel(jit_catpair_k_buckets=-1),
            "argument 'jit_catpair_k_buckets': -1 is out of range "
            "(expected an integer from 0 to 255; values below 2 are stored as 2, values above 8 as 8)",
        ),
        *[
            (
                lambda m, name=name: OrnavexModel(**{name: -1}),
                f"argument '{name}': -1 is out of range (expected an integer {U64}; {moved})",
            )
            for name, moved in [
                ("fold_ordered", "values above 16 are stored as 16"),
                ("cat_offset_passes", "values above 4 are stored as 4"),
                ("soft_leaf_passes", "values above 6 are stored as 6"),
                ("n_trees_per_round", "values below 1 are stored as 1"),
                ("main_effect_depth", "values below 1 are stored as 1, values above 4 as 4"),
            ]
        ],
        (
            lambda m: OrnavexModel(monotone_constraints=[1, 200]),
            "argument 'monotone_constraints': an entry is out of range "
            "(expected -1 for never rising, 0 for free or 1 for never falling, per column)",
        ),
        (
            lambda m: m.predict_with_tree_mask(X, [1, 0, 256]),
            "argument 'mask': an entry is out of range (expected 0 to skip a tree, any other value up to 255 to use it)",
        ),
        (lambda m: m.fit(X, Y, -5), f"argument 'n_rounds': -5 is out of range (expected an integer {U64})"),
        (lambda m: m.predict_truncated(X, -1), f"argument 'n_trees': -1 is out of range (expected an integer {U64})"),
        (
            lambda m: m.add_leaf_corrections([-1], [0], [1.0]),
            "argument 'tree_idx': an entry is out of range (expected integers from 0 to 4294967295)",
        ),
    ],
)
def test_an_integer_out_of_range_names_the_argument_and_the_range(model, call, text):
    with pytest.raises(OverflowError) as exc_info:
        call(model)
    assert str(exc_info.value) == text


# --- fit_binned and the settings that add columns ---------------------------------------------

@pytest.mark.parametrize(
    "setting, text",
    [
        (
            "auto_interactions",
            "fit_binned cannot reuse cached bins while auto_interactions is True: it adds columns the "
            "OrnavexDataset does not hold; set auto_interactions=False or train with fit()",
        ),
        ("auto_cat_interactions", "fit_binned cannot reuse cached bins while auto_cat_interactions is True: "),
        ("jit_ltso_enabled", "fit_binned cannot reuse cached bins while jit_ltso_enabled is True: "),
        (
            "ordered_ctr",
            'fit_binned cannot reuse cached bins for this model: its model file switches on ordered target '
            'statistics (the file\'s "ordered_ctr" entry), which add columns the OrnavexDataset does not hold; '
            "train it with fit()",
        ),
    ],
)
def test_fit_binned_names_the_setting_that_keeps_it_from_the_cached_bins(tmp_path, setting, text):
    if setting == "ordered_ctr":
        trained = OrnavexModel()
        trained.fit(X, Y, 1)
        trained.save_model(str(tmp_path / "m.json"))
        m = OrnavexModel.load_model(edited(tmp_path / "m.json", lambda record: record.update(ordered_ctr=True)))
    else:
        m = OrnavexModel(**{setting: True})
    with pytest.raises(ValueError) as exc_info:
        m.fit_binned(OrnavexDataset(X, Y), 1)
    assert str(exc_info.value).startswith(text)


# --- names and files -----------------------------------------------------------------------

def test_the_types_are_named_for_their_module(model):
    assert OrnavexModel.__module__ == "ornavex" and OrnavexDataset.__module__ == "ornavex"
    assert repr(model).startswith("<ornavex.OrnavexModel object at ")
    assert ornavex.OrnavexModel is OrnavexModel


def test_a_missing_model_file_is_a_file_not_found_error(tmp_path):
    with pytest.raises(FileNotFoundError) as exc_info:
        OrnavexModel.load_model(str(tmp_path / "absent.json"))
    assert exc_info.value.errno == errno.ENOENT
    assert "os error" not in str(exc_info.value)


def saved_model(tmp_path, x, y, **settings):
    m = OrnavexModel(max_depth=3, **settings)
    m.fit(x, y, 4)
    path = tmp_path / "m.json"
    m.save_model(str(path))
    return path, x


def saved_categorical_model(tmp_path):
    x = RNG.normal(size=(300, 3))
    x[:, 1] = RNG.integers(0, 40, 300)
    return saved_model(tmp_path, x, x[:, 0] + x[:, 1] % 3, cat_features=[False, True, False], max_cat_bins=8)


def saved_multiclass_model(tmp_path):
    return saved_model(tmp_path, X, np.digitize(X[:, 0], [-0.5, 0.5]).astype(float), task="multiclass")


def saved_virtual_feature_model(tmp_path):
    x = RNG.normal(size=(300, 4))
    return saved_model(tmp_path, x, x[:, 0] * x[:, 1] + x[:, 2], jit_ltso_enabled=True)


def saved_derived_column_model(tmp_path):
    """Five columns, two of them categorical, and ten derived: two product columns and the eight
    fold-evidence columns of three column tuples."""
    rng = np.random.default_rng(5)
    x = rng.normal(size=(300, 5))
    x[:, 3] = rng.integers(0, 12, 300)
    x[:, 4] = rng.integers(0, 4, 300)
    return saved_model(tmp_path, x, x[:, 0] * x[:, 1] + x[:, 3] % 3, cat_features=[False, False, False, True, True],
                       auto_interactions=True, cat_fold_evidence=True)


def set_n_features(m):
    m["n_features"] = 4294967295


def set_field(name, value):
    def edit(m):
        m[name] = value
    return edit


def unsort_other_values(m):
    m["binned"]["cat_other_values"][1].reverse()


def list_a_kept_level(m):
    binned = m["binned"]
    binned["cat_other_values"][1] = sorted(binned["cat_other_values"][1] + [binned["bin_edges"][1][0]])


def split_on_the_running_score(m):
    m["trees"][0]["split_features"][0] = 4294967294


def set_virtual_first_id(value):
    def edit(m):
        m["binned"]["virtual_first_id"] = value
    return edit


@pytest.mark.parametrize(
    "saved, edit, fault",
    [
        (saved_categorical_model, set_n_features, "`n_features` is 4294967295 but the binned data has only 3 features"),
        (saved_categorical_model, unsort_other_values,
         "binned data: `cat_other_values` of feature 1 is not sorted ascending"),
        (saved_categorical_model, list_a_kept_level, "binned data: `cat_other_values` of feature 1 lists the kept level 0"),
        (saved_categorical_model, lambda m: m.pop("binned"), "`binned` is missing (save_model writes it for every model)"),
        (saved_categorical_model, set_virtual_first_id(10**9),
         "binned data: `virtual_first_id` is 1000000000 but `virtual_defs` is empty"),
        (saved_virtual_feature_model, set_virtual_first_id(10**9),
         "binned data: `virtual_first_id` is 1000000000 but the binned data has only 7 features"),
        (saved_virtual_feature_model, set_virtual_first_id(2**64 - 1),
         "binned data: `virtual_first_id` marks no virtual features but `virtual_defs` has 3 entries"),
        (saved_multiclass_model, split_on_the_running_score,
         "tree 0: `split_features` marks node 0 as a split on the running score, which a multiclass model does not "
         "route on"),
        # A lower count would cut the rows to fewer columns than the trees read.
        (saved_categorical_model, set_field("n_features", 1), "`n_features` is 1 but the binned data has 3 features"),
        (saved_categorical_model, lambda m: m["binned"]["cll_n_bins"].pop(),
         "binned data: `cll_is_categorical` has 3 entries but `cll_n_bins` has 2"),
        # Without their definitions the derived columns would be read from missing caller columns.
        (saved_derived_column_model, lambda m: m.pop("cfe_tables"), "`cfe_tables` has 0 entries for 3 `cfe_tuples`"),
        (saved_derived_column_model, lambda m: m.pop("cfe_n_out"), "`cfe_n_out` is 0 but `cfe_tuples` has 3 entries"),
        (saved_derived_column_model, set_field("numeric_interaction_pairs", []),
         "the training rows had 5 columns (`cll_n_bins` less the virtual features) and the derived columns are 8 "
         "(0 of `numeric_interaction_pairs`, 0 of `categorical_interaction_pairs`, 0 of the ordered statistics, 8 of "
         "`cfe_tuples`), but the rows the trees read are 15 wide"),
        (saved_derived_column_model, lambda m: m.pop("cfe_tuples"),
         "the training rows had 5 columns (`cll_n_bins` less the virtual features) and the derived columns are 2 "
         "(2 of `numeric_interaction_pairs`, 0 of `categorical_interaction_pairs`, 0 of the ordered statistics, 0 of "
         "`cfe_tuples`), but the rows the trees read are 15 wide"),
    ],
    ids=["n_features", "unsorted-other-values", "kept-level", "binned-deleted",
         "virtual-id-without-definitions", "virtual-id-past-the-columns", "definitions-without-virtual-id",
         "multiclass-score-split", "n_features-lowered", "lookup-lists-disagree", "fold-evidence-tables-deleted",
         "fold-evidence-outputs-deleted", "interaction-pairs-emptied", "fold-evidence-tuples-deleted"],
)
def test_a_file_that_disagrees_with_its_binned_data_is_refused_at_load(tmp_path, saved, edit, fault):
    path, x = saved(tmp_path)
    OrnavexModel.load_model(str(path)).predict(x)
    damaged = edited(path, edit)
    with pytest.raises(RuntimeError) as exc_info:
        OrnavexModel.load_model(damaged)
    assert str(exc_info.value) == f"'{damaged}' is not a model file save_model wrote, or it is damaged: {fault}"


def test_the_checkpoint_guard_counts_the_python_floats_of_the_result():
    # 8 bytes a value fit in memory, the 48 a value of the Python list does not: refused before
    # anything is read (the model is untrained, so a call that passed the guard would fail later).
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    checkpoints = 2**20
    rows = memory // 16 // checkpoints
    x = np.broadcast_to(0.0, (rows, 1))
    with pytest.raises(MemoryError, match=r"^predict_checkpoints: 1048576 checkpoints of \d+ rows need"):
        OrnavexModel().predict_checkpoints(x, range(checkpoints))


# --- settings that overflow the margins ----------------------------------------------------

# Class weights and sample weights that large are refused before the first round
# (test_no_false_success.py).
@pytest.mark.parametrize(
    "settings, y, weights, init_score",
    [
        (dict(bagging_temperature=2e307), Y, None, None),
        (dict(learning_rate=1e200), Y, None, None),
    ],
    ids=["bagging_temperature", "learning_rate"],
)
def test_margins_that_overflow_stop_the_fit_and_keep_the_model(settings, y, weights, init_score):
    m = OrnavexModel(max_depth=3, **settings)
    with pytest.raises(ValueError, match=r"^training stopped in round \d+: the training margins became infinite or NaN"):
        m.fit(X, y, 5, sample_weight=weights, init_score=init_score)
    with pytest.raises(RuntimeError, match="not trained"):
        m.predict(X)


@pytest.mark.parametrize("start, scale", [(-700.0, 60.0), (-1e5, 1e10)])
def test_poisson_starts_far_below_the_labels_rise_without_passing_them(start, scale):
    """A "poisson" leaf's first Newton steps from such a start are about its labels over its means
    (1e300 and more) nats; they overshot until the mean exp(margin) was infinite and the fit
    stopped. Bounded by the log of that ratio, every step lands at most on the labels (predict
    leaves the start margins out)."""
    y = np.abs(Y) * scale
    m = OrnavexModel(max_depth=3, task="poisson")
    m.fit(X, y, 5, init_score=np.full(len(Y), start))
    margins = np.log(np.asarray(m.predict(X))) + start
    assert np.all(np.isfinite(margins)) and margins.max() <= np.log(y.max()) + 1e-9


def test_a_failed_fit_keeps_the_trained_width():
    """A fit on three columns stopping in round 10 kept its width: three split counts, and a
    width warning at every prediction on the two columns the model was trained on."""
    m = OrnavexModel(max_depth=3, learning_rate=1e30)
    m.fit(X[:, :2], Y, 3)
    counts, served = m.feature_split_counts(), m.predict(X[:, :2])
    with pytest.raises(ValueError, match=r"^training stopped in round 10"):
        m.fit(X[:, :3], Y, 20)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert m.feature_split_counts() == counts
        assert np.array_equal(m.predict(X[:, :2]), served)


def test_a_failed_fit_binned_keeps_the_categorical_list():
    """fit_binned took the dataset's cat_features before its checks: a refused call left a list of
    three entries, and the next fit on two columns warned of it."""
    x = X[:, :3].copy()
    x[:, 2] = np.arange(len(x)) % 4
    dataset = OrnavexDataset(x, Y, cat_features=[False, False, True])
    m = OrnavexModel(max_depth=3)
    with pytest.raises(ValueError, match="sample_weight length"):
        m.fit_binned(dataset, 3, sample_weight=np.ones(5))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        m.fit(X[:, :2], Y, 1)


@pytest.mark.parametrize("through_file", [False, True])
def test_a_fit_reads_its_own_categorical_columns_not_those_an_earlier_fit_binned_took(tmp_path, through_file):
    """A model built without cat_features takes a dataset's mask for fit_binned only: a later fit
    reads every column as numeric, as a fresh model does, and a later fit_binned takes its own
    dataset's mask. A model saved after fit_binned predicts as it did and, loaded, trains as the
    model in memory does."""
    x = X[:, :4].copy()
    x[:, 3] = np.arange(len(x)) % 7
    y = Y + np.sin(x[:, 3])
    categorical = OrnavexDataset(x, y, cat_features=[False, False, False, True])
    numeric = OrnavexDataset(x, y)

    def fresh(train):
        m = OrnavexModel(max_depth=3, seed=4)
        train(m)
        return m.predict(x)

    def kept(m):
        """The model, or its copy through a file, which predicts as it does."""
        if not through_file:
            return m
        m.save_model(str(tmp_path / "m.json"))
        loaded = OrnavexModel.load_model(str(tmp_path / "m.json"))
        assert np.array_equal(loaded.predict(x), m.predict(x))
        return loaded

    m = OrnavexModel(max_depth=3, seed=4)
    m.fit_binned(categorical, 5)
    m = kept(m)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        m.fit(x, y, 5)
    assert np.array_equal(m.predict(x), fresh(lambda f: f.fit(x, y, 5)))
    m.fit_binned(categorical, 5)
    m = kept(m)
    m.fit_binned(numeric, 5)
    assert np.array_equal(m.predict(x), fresh(lambda f: f.fit_binned(numeric, 5)))
    # A model given the list keeps it for every later fit.
    listed = OrnavexModel(max_depth=3, seed=4, cat_features=[False, False, False, True])
    listed.fit_binned(categorical, 5)
    listed = kept(listed)
    listed.fit(x, y, 5)
    with_list = OrnavexModel(max_depth=3, seed=4, cat_features=[False, False, False, True])
    with_list.fit(x, y, 5)
    assert np.array_equal(listed.predict(x), with_list.predict(x))
    with pytest.raises(ValueError, match="model cat_features must match OrnavexDataset cat_features"):
        kept(listed).fit_binned(numeric, 5)


def test_a_file_marks_a_dataset_mask_and_a_file_without_the_mark_reads_it_as_the_caller_list(tmp_path):
    """The file of a model that took its dataset's mask is that of a model given the mask as its
    list, and one field more; without that field (a file of an earlier build) it loads, predicts
    and saves as before, and a later fit reads the mask as the caller's list, as that build did."""
    x = X[:, :4].copy()
    x[:, 3] = np.arange(len(x)) % 7
    y = Y + np.sin(x[:, 3])
    categorical = OrnavexDataset(x, y, cat_features=[False, False, False, True])

    def text_of(m, name):
        m.save_model(str(tmp_path / name))
        return (tmp_path / name).read_bytes()

    taken = OrnavexModel(max_depth=3, seed=4)
    taken.fit_binned(categorical, 5)
    listed = OrnavexModel(max_depth=3, seed=4, cat_features=[False, False, False, True])
    listed.fit_binned(categorical, 5)
    marked, plain = text_of(taken, "taken.json"), text_of(listed, "listed.json")
    assert marked == plain[:-2] + b',"cat_features_from_dataset":true}}'
    (tmp_path / "earlier.json").write_bytes(plain)
    earlier = OrnavexModel.load_model(str(tmp_path / "earlier.json"))
    assert np.array_equal(earlier.predict(x), taken.predict(x))
    assert text_of(earlier, "again.json") == plain
    earlier.fit(x, y, 5)
    listed.fit(x, y, 5)
    assert np.array_equal(earlier.predict(x), listed.predict(x))


def test_an_unknown_split_criterion_warns_what_training_does():
    newton = OrnavexModel(max_depth=3, split_criterion="newton")
    newton.fit(X, Y, 1)
    unknown = OrnavexModel(max_depth=3, split_criterion="NEWTON")
    with pytest.warns(UserWarning) as record:
        unknown.fit(X, Y, 1)
    assert "then refits every leaf value from the round's gradients, which \"newton\" does not" in str(
        record[0].message
    )
    assert not np.array_equal(unknown.predict(X), newton.predict(X))


PROJECT_WORDS = [
    "deployment hook", "plateau averaging", "consensus-guided", "marshaling", "QLV", "guarded path ensemble",
    "marginalisation", "materialised",
]


def test_docstrings_speak_to_the_user():
    texts = [OrnavexModel.__doc__, OrnavexDataset.__doc__] + [
        getattr(OrnavexModel, name).__doc__ or "" for name in dir(OrnavexModel) if not name.startswith("_")
    ]
    for word in PROJECT_WORDS:
        assert not [t for t in texts if word in t], word
    assert not OrnavexModel.add_leaf_corrections.__doc__.split("--\n\n")[-1].startswith("leaf_indices")
