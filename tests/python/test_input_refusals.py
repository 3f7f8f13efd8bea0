"""Input a fit cannot model is refused with a message that names what is wrong: labels outside
the task's range, float settings without a meaning, arrays of the wrong kind; a text setting
that names no known choice keeps its fallback and is warned about."""

import json
import math
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import ornavex
from model_settings import F64, LIST_F64, SETTINGS

NAN = float("nan")
INF = float("inf")
RNG = np.random.default_rng(3)
X = RNG.normal(size=(40, 3))
EVAL_X = RNG.normal(size=(12, 3))


def labels_for(task, n):
    if task == "multiclass":
        return np.arange(n, dtype=np.float64) % 3
    if task in ("binary", "rank"):
        return (np.arange(n) % 2).astype(np.float64)
    return np.abs(np.sin(np.arange(n, dtype=np.float64)))


def with_bad(task, n, row, value):
    y = labels_for(task, n)
    y[row] = value
    return y


# --- labels x tasks ------------------------------------------------------------------------

LABEL_CASES = [
    ("binary", 2.0, "a value outside [0, 1]"),
    ("binary", -0.5, "a value outside [0, 1]"),
    ("rank", 1.5, "a value outside [0, 1]"),
    ("poisson", -1.0, "a negative value"),
    ("multiclass", -1.0, "a value that is not a class index"),
    ("multiclass", 1.5, "a value that is not a class index"),
    # Beyond the size at which the gradient sums of 40 rows overflow.
    ("poisson", 1e200, "a value above 2e+151"),
    ("regression", 1e200, "a value beyond ±1.6e+152"),
    ("regression", -1e160, "a value beyond ±1.6e+152"),
]


def fit_call(task, where, row, value):
    """The call that receives the bad label: y or eval_y of fit, fit_binned or the dataset."""
    model = ornavex.OrnavexModel(task=task)
    y, eval_y = labels_for(task, len(X)), labels_for(task, len(EVAL_X))
    target = y if where.endswith(" y") else eval_y
    target[row] = value
    if where.startswith("fit "):
        return model, lambda: model.fit(X, y, 2, eval_x=EVAL_X, eval_y=eval_y)
    dataset = ornavex.OrnavexDataset(X, y, eval_x=EVAL_X, eval_y=eval_y)
    return model, lambda: model.fit_binned(dataset, 2)


@pytest.mark.parametrize("where", ["fit y", "fit eval_y", "fit_binned y", "fit_binned eval_y"])
@pytest.mark.parametrize("task, value, what", LABEL_CASES)
def test_labels_the_task_cannot_model_are_refused(task, value, what, where):
    model, call = fit_call(task, where, 7, value)
    with pytest.raises(ValueError) as exc_info:
        call()
    name = where.split()[1]
    assert str(exc_info.value).startswith(f"{name} holds {what} at row 7: {value:g} (\"{task}\" takes ")
    assert model.n_trees() == 0


@pytest.mark.parametrize(
    "task, value",
    [("binary", 0.3), ("rank", 1.0), ("binary", 0.0), ("poisson", 0.0), ("multiclass", 4.0),
     ("multiclass", -0.0), ("regression", -1e9)],
)
def test_labels_inside_the_task_range_train(task, value):
    model = ornavex.OrnavexModel(task=task)
    model.fit(X, with_bad(task, len(X), 5, value), 2)
    assert np.all(np.isfinite(model.predict(X)))


@pytest.mark.parametrize("scale", [1e15, 1e20, 1e100])
def test_poisson_labels_of_any_size_below_the_limit_train_to_their_mean(scale):
    """The gradients' cap on the mean (1e15) rises with the labels: above it the fit returned
    means several times the labels', or infinite ones."""
    y = np.floor(4.0 * np.abs(np.sin(np.arange(len(X))))) + (X[:, 0] > 0)
    model = ornavex.OrnavexModel(task="poisson", seed=0)
    model.fit(X, y * scale, 20)
    served = np.asarray(model.predict(X)) / scale
    assert np.all(np.isfinite(served))
    assert np.mean(served) == pytest.approx(np.mean(y), rel=0.02)
    assert np.corrcoef(served, y)[0, 1] > 0.9


@pytest.mark.parametrize("largest", [9e14, 1.5e15, 1e16, 1e30])
@pytest.mark.parametrize("seed", range(4))
def test_poisson_rows_that_overshoot_the_largest_label_come_back(seed, largest):
    """Skewed counts whose largest one lies near or above the mean's cap: a leaf's first Newton
    step carries the largest-label row past it. With the cap at the largest label that row's
    gradient stayed 0 and it was served thousands of times its label."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(200, 3))
    counts = np.round(np.exp(2.0 * x[:, 0]) * rng.gamma(5.0, 0.2, 200) * 100.0)
    y = counts * (largest / counts.max())
    model = ornavex.OrnavexModel(task="poisson", seed=0, learning_rate=0.3)
    model.fit(x, y, 200)
    served = np.asarray(model.predict(x))
    assert served.max() / y.max() < 1.1
    assert np.mean(served) == pytest.approx(np.mean(y), rel=0.01)


@pytest.mark.parametrize("largest", [60.0, 500.0, 1e6])
@pytest.mark.parametrize("learning_rate", [0.3, 0.6, 1.0])
@pytest.mark.parametrize("seed", range(3))
def test_poisson_heavy_tailed_counts_are_never_served_far_above_their_labels(seed, learning_rate, largest):
    """A leaf far below its labels takes a Newton step of about sum(y) / sum(mean) - 1 nats where
    the log of that ratio lands on them: after a few rounds the largest rows were served up to
    1e136 times their labels (or the margins overflowed), and came down about a learning rate of
    a nat a round."""
    x, y = heavy_tailed_counts(seed, largest)
    model = ornavex.OrnavexModel(task="poisson", seed=0, learning_rate=learning_rate)
    model.fit(x, y, 25)
    served = np.asarray(model.predict(x))
    assert served.max() <= 2.0 * y.max()
    assert np.mean(served) == pytest.approx(np.mean(y), rel=0.05)


@pytest.mark.parametrize(
    "settings",
    [dict(honest=True), dict(cat_features=[False, False, True], cat_lookup_smooth=1.0), dict(leaf_correction=2),
     dict(n_trees_per_round=3, subsample_rate=0.7), dict(fold_ordered=True), dict(ordered_boost=True)],
    ids=["honest", "lookup leaves", "leaf corrections", "3 trees a round, sampled", "fold tracks", "ordered"],
)
def test_poisson_heavy_tailed_counts_stay_near_their_labels_with_other_leaf_values(settings):
    """The bound holds wherever a new tree's leaf values come from: honest leaves blend the
    estimation rows' value with the structure rows' one, lookup leaves and fold tracks fit their
    own, leaf corrections add a Newton step of their own."""
    x, y = heavy_tailed_counts(1, 500.0)
    x[:, 2] = np.arange(len(x)) % 12
    model = ornavex.OrnavexModel(task="poisson", seed=0, learning_rate=1.0, **settings)
    model.fit(x, y, 25)
    assert np.asarray(model.predict(x)).max() <= 2.0 * y.max()


RISE_CASES = {
    "sample weights": ({}, True),
    "leafwise": ({"grow_policy": "leafwise"}, False),
    "oblivious, weighted": ({"grow_policy": "oblivious"}, True),
    "2 trees a round, step limit": ({"n_trees_per_round": 2, "max_delta_step": 3.0}, True),
    "ridge, weighted": ({"lambda_reg": 5.0}, True),
}


@pytest.mark.parametrize("case", list(RISE_CASES))
def test_no_poisson_tree_raises_a_leaf_past_its_labels(case):
    """Each tree of a round, added to the margins the round started from, leaves every leaf whose
    weighted means were below its weighted labels at most at them."""
    settings, weighted = RISE_CASES[case]
    x, y = heavy_tailed_counts(2, 1e4)
    w = np.random.default_rng(3).uniform(0.3, 3.0, len(y)) if weighted else np.ones(len(y))
    model = ornavex.OrnavexModel(task="poisson", seed=0, learning_rate=0.5, **settings)
    model.fit(x, y, 12, sample_weight=w)
    per_round, k = settings.get("n_trees_per_round", 1), model.n_trees()
    margins = np.log(np.array(model.predict_checkpoints(x, list(range(k + 1)))).reshape(k + 1, -1))
    leaves = np.asarray(model.leaf_indices(x)).reshape(len(y), k)
    for t in range(k):
        start = np.exp(margins[t - t % per_round])
        after = start * np.exp(margins[t + 1] - margins[t])
        for leaf in np.unique(leaves[:, t]):
            rows = leaves[:, t] == leaf
            labels = np.sum(w[rows] * y[rows])
            if labels > np.sum(w[rows] * start[rows]):
                assert np.sum(w[rows] * after[rows]) <= labels * (1.0 + 1e-9)


SAMPLED_RISE_CASES = {
    "GOSS": {"goss_top_rate": 0.2, "goss_other_rate": 0.1},
    "subsample": {"subsample_rate": 0.5},
    "bootstrap, weighted": {"use_bootstrap": True},
    "bagging_temperature, leafwise": {"bagging_temperature": 1.0, "grow_policy": "leafwise"},
    "honest, oblivious": {"honest": True, "grow_policy": "oblivious"},
    "out-of-bag blend": {"ordered_boost": True, "subsample_rate": 0.7},
}


@pytest.mark.parametrize("case", list(SAMPLED_RISE_CASES))
def test_no_sampled_poisson_tree_raises_a_leaf_past_its_labels_on_rows_it_left_out(case):
    """A tree fitted on a row sample moves the rows the sample left out as well: over all its
    rows, each leaf of each tree ends at most at the larger of 1.25 times its weighted labels and
    its weighted means before the tree. Bounded on the sampled rows alone, the leaves rose on
    whatever the sample said, and GOSS served means 1e3 to 1e5 times the labels."""
    settings = SAMPLED_RISE_CASES[case]
    x, y = heavy_tailed_counts(4, 1e6)
    w = np.random.default_rng(5).uniform(0.3, 3.0, len(y)) if "weighted" in case else np.ones(len(y))
    model = ornavex.OrnavexModel(task="poisson", seed=0, learning_rate=1.0, **settings)
    model.fit(x, y, 40, sample_weight=w)
    k = model.n_trees()
    margins = np.log(np.array(model.predict_checkpoints(x, list(range(k + 1)))).reshape(k + 1, -1))
    leaves = np.asarray(model.leaf_indices(x)).reshape(len(y), k)
    for t in range(k):
        start, after = np.exp(margins[t]), np.exp(margins[t + 1])
        for leaf in np.unique(leaves[:, t]):
            rows = leaves[:, t] == leaf
            limit = max(1.25 * np.sum(w[rows] * y[rows]), np.sum(w[rows] * start[rows]))
            assert np.sum(w[rows] * after[rows]) <= limit * (1.0 + 1e-9)


def exposure_counts(seed):
    """Counts over 11 levels, each row exposed for a share of the period: the offset log(share)
    starts rows far below the rest."""
    rng = np.random.default_rng(seed)
    level = rng.integers(0, 11, 1500)
    exposure = np.clip(rng.beta(2.0, 1.0, 1500), 0.01, 1.0)
    counts = rng.poisson(1e5 * exposure * np.exp(rng.normal(0.0, 0.5, 11)[level])).astype(np.float64)
    x = np.column_stack([level.astype(np.float64), rng.normal(size=1500)])
    return x, counts, np.log(exposure)


LOOKUP = {"cat_features": [False, False, True], "cat_lookup_smooth": 10.0}
SERVED_MEAN_CASES = {
    "GOSS": ({"goss_top_rate": 0.2, "goss_other_rate": 0.1}, 300),
    "lookups, subsample": (dict(LOOKUP, subsample_rate=0.5), 150),
    "lookups, bootstrap": (dict(LOOKUP, use_bootstrap=True), 150),
    "lookups and experts, subsample": (dict(LOOKUP, adaptive_leaf_experts=True, subsample_rate=0.5), 150),
    "lookups and experts, honest": (dict(LOOKUP, adaptive_leaf_experts=True, honest=True), 150),
    "lookups, 2 trees a round, weighted": (dict(LOOKUP, n_trees_per_round=2), 100),
    "lookups, fold tracks": (dict(LOOKUP, fold_ordered=3), 100),
    "lookups under an exposure offset": ({"cat_features": [True, False], "cat_lookup_smooth": 10.0}, 60),
}


@pytest.mark.parametrize("case", list(SERVED_MEAN_CASES))
def test_poisson_fits_serve_their_rows_near_their_labels(case):
    """Each lookup cell is bounded by its own rows, and a sampled tree by the rows it left out:
    bounded as a whole, a lookup leaf let one cell rise far past its labels while another fell,
    and fits served means 20 to 1e180 times the labels' or stopped with infinite margins."""
    settings, rounds = SERVED_MEAN_CASES[case]
    init = None
    if "exposure" in case:
        x, y, init = exposure_counts(6)
    else:
        x, y = heavy_tailed_counts(3, 1e8)
        x[:, 2] = np.random.default_rng(7).integers(0, 30, len(y))
    w = np.random.default_rng(8).uniform(0.3, 3.0, len(y)) if "weighted" in case else None
    model = ornavex.OrnavexModel(task="poisson", seed=1, learning_rate=1.0 if init is None else 0.3, **settings)
    model.fit(x, y, rounds, init_score=init, sample_weight=w)
    served = np.asarray(model.predict(x, init_score=init) if init is not None else model.predict(x))
    assert np.average(served, weights=w) / np.average(y, weights=w) == pytest.approx(1.0, rel=0.5)
    assert served.max() <= 2.0 * y.max()


def heavy_tailed_counts(seed, largest):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(600, 3))
    counts = np.exp(2.0 * x[:, 0]) * rng.gamma(5.0, 0.2, 600)
    return x, np.round(counts * (largest / counts.max()))


# --- settings x bad values -----------------------------------------------------------------

SETTING_CASES = [
    ("learning_rate", -1.0, "a finite number of at least 0"),
    ("learning_rate", NAN, "a finite number of at least 0"),
    ("learning_rate", INF, "a finite number of at least 0"),
    ("lambda_reg", -5.0, "a finite number of at least 0"),
    ("lambda_reg", NAN, "a finite number of at least 0"),
    ("gamma", -0.1, "a finite number of at least 0"),
    ("min_child_weight", INF, "a finite number of at least 0"),
    ("l1_reg", -1.0, "a finite number of at least 0"),
    ("subsample_rate", 0.0, "a number above 0 (1 or more takes every row)"),
    ("subsample_rate", NAN, "a number above 0 (1 or more takes every row)"),
    ("base_score", NAN, "a finite number"),
    ("cat_lookup_smooth", INF, "a finite number (0 or less is off)"),
    ("bagging_temperature", INF, "a finite number (0 or less is off)"),
    ("huber_delta", NAN, "a finite number (0 is off, below 0 estimated by the fit)"),
    ("leaf_sibling_smooth", NAN, "a finite number"),
    ("thermal_depth_gamma", -INF, "a finite number"),
    ("lambda_schedule", INF, "a finite number"),
    ("dart_rate", NAN, "a finite number"),
]


@pytest.mark.parametrize("setting, value, expected", SETTING_CASES)
@pytest.mark.parametrize("method", ["fit", "fit_binned"])
def test_setting_values_without_a_meaning_are_refused_at_fit(setting, value, expected, method):
    model = ornavex.OrnavexModel(**{setting: value})  # construction takes it
    y = labels_for("regression", len(X))
    call = (lambda: model.fit(X, y, 2)) if method == "fit" else (
        lambda: model.fit_binned(ornavex.OrnavexDataset(X, y), 2))
    with pytest.raises(ValueError) as exc_info:
        call()
    shown = "NaN" if math.isnan(value) else f"{value:g}"
    assert str(exc_info.value) == f"{setting} = {shown} is outside its valid range: {expected}"
    assert model.n_trees() == 0


def test_list_entries_are_checked_too():
    model = ornavex.OrnavexModel(class_weights=[1.0, NAN])
    with pytest.raises(ValueError, match=r"^class_weights entry 1 = NaN is outside its valid range"):
        model.fit(X, labels_for("binary", len(X)), 2)


# Values the settings' readers give a meaning, kept rather than refused.
KEPT = [
    ("colsample_bytree", NAN),  # keeps one feature
    ("colsample_bylevel", NAN),  # samples none away
    ("colsample_bylevel", -1.0),  # one feature per node
    ("soft_predict_bandwidth", NAN),  # soft prediction off
    ("soft_leaf_bandwidth", -1.0),  # automatic candidates
    ("subsample_rate", 2.0),  # every row
    ("huber_delta", -1.0),  # off
    ("cat_lookup_smooth", -INF),  # off
    ("grad_clip", -1.0),  # off
    ("thermal", NAN),  # stored as 0
    ("lookahead_alpha", INF),  # stored as 2
    ("learning_rate", 0.0),
    ("gamma", 0.0),
]


@pytest.mark.parametrize("setting, value", KEPT)
def test_values_with_a_meaning_train(setting, value):
    model = ornavex.OrnavexModel(**{setting: value})
    model.fit(X, labels_for("regression", len(X)), 2)
    assert model.n_trees() == 2


def test_a_loaded_model_with_a_refused_value_loads_predicts_and_stays_unchanged(tmp_path):
    model = ornavex.OrnavexModel()
    y = labels_for("regression", len(X))
    model.fit(X, y, 3)
    path = tmp_path / "m.json"
    model.save_model(str(path))
    data = json.loads(path.read_text())
    data["model"]["lambda_reg"] = -2.0
    path.write_text(json.dumps(data))
    loaded = ornavex.OrnavexModel.load_model(str(path))
    before = loaded.predict(X)
    with pytest.raises(ValueError, match=r"^lambda_reg = -2 is outside"):
        loaded.fit(X, y, 5)
    assert loaded.n_trees() == 3
    assert np.array_equal(loaded.predict(X), before)


def test_every_float_setting_is_checked():
    """Each float setting refuses a value its limit does not take (NaN is kept only by the
    settings whose readers give it a meaning, and by those whose clamp replaces it)."""
    kept_nan = {"colsample_bytree", "colsample_bylevel", "soft_predict_bandwidth", "thermal",
                "gain_penalty", "split_pessimism", "cat_audit_strength", "split_contrast_penalty",
                "signal_gate", "cfe_smooth", "max_delta_step", "lambda_schedule", "ncl_lambda",
                "adam_eps", "residual_focus_max_scale", "residual_focus_redescend_tau", "leaf_mad_clip",
                "leaf_adaptive_blend_kappa", "corrective_lambda", "leaf_eb_scale",
                "hierarchical_shrinkage", "cat_offset_smooth", "newton_decrement_cap",
                "jit_catpair_gain_margin"}
    y = labels_for("regression", len(X))
    for name, kind, _ in SETTINGS:
        if kind != F64:
            continue
        model = ornavex.OrnavexModel(**{name: NAN})
        if name in kept_nan:
            model.fit(X, y, 1)
        else:
            with pytest.raises(ValueError, match=f"^{name} = NaN is outside its valid range"):
                model.fit(X, y, 1)


# --- text settings that name no choice -----------------------------------------------------

TEXT_CASES = [
    ("grow_policy", "leafwsie", '"depthwise", "adaptive", "leafwise"'),
    ("eval_metric", "acu", '"auto", "auc", "1-auc", "roc_auc"'),
    ("split_criterion", "Newton", '"newton", "auc", "rank", "sign"'),
    ("residual_focus_mode", "ful", '"full", "split"'),
    ("residual_focus_hessian_mode", "eq", '"equal", "raw"'),
]


@pytest.mark.parametrize("setting, text, accepted", TEXT_CASES)
def test_unknown_texts_warn_and_keep_their_fallback(setting, text, accepted):
    y = labels_for("binary", len(X))
    with pytest.warns(UserWarning) as record:
        warned = ornavex.OrnavexModel(task="binary", seed=1, **{setting: text})
        warned.fit(X, y, 3)
    message = str(record[0].message)
    assert message.startswith(f'{setting} "{text}" names no known choice') and accepted in message
    plain = ornavex.OrnavexModel(task="binary", seed=1)
    plain.fit(X, y, 3)
    if setting != "split_criterion":
        assert np.array_equal(warned.predict(X), plain.predict(X))


def test_phase_schedule_parts_that_are_no_entry_warn_and_are_skipped():
    y = labels_for("regression", len(X))
    with pytest.warns(UserWarning, match=r'^phase_schedule part "0.5:dep" is no "fraction:depth" entry'):
        warned = ornavex.OrnavexModel(phase_schedule="0.3:2,0.5:dep", seed=1)
        warned.fit(X, y, 4)
    plain = ornavex.OrnavexModel(phase_schedule="0.3:2", seed=1)
    plain.fit(X, y, 4)
    assert np.array_equal(warned.predict(X), plain.predict(X))


def test_known_texts_do_not_warn():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ornavex.OrnavexModel(eval_metric="AUC", grow_policy="leafwise", task="binary",
                             phase_schedule="0.5:2, 1:full").fit(
            X, labels_for("binary", len(X)), 2)


def test_a_warning_turned_into_an_error_stops_the_fit():
    model = ornavex.OrnavexModel(grow_policy="leafwsie")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            model.fit(X, labels_for("regression", len(X)), 2)
    assert model.n_trees() == 0


# --- array kinds x arguments ---------------------------------------------------------------

Y = labels_for("regression", len(X))


def trained():
    model = ornavex.OrnavexModel()
    model.fit(X, Y, 2)
    return model


ARRAY_CALLS = {
    ("fit", "x"): lambda bad: ornavex.OrnavexModel().fit(bad, Y, 1),
    ("fit", "y"): lambda bad: ornavex.OrnavexModel().fit(X, bad, 1),
    ("fit", "eval_x"): lambda bad: ornavex.OrnavexModel().fit(X, Y, 1, eval_x=bad, eval_y=Y[:3]),
    ("fit", "eval_y"): lambda bad: ornavex.OrnavexModel().fit(X, Y, 1, eval_x=X[:3], eval_y=bad),
    ("OrnavexDataset", "x"): lambda bad: ornavex.OrnavexDataset(bad, Y),
    ("OrnavexDataset", "y"): lambda bad: ornavex.OrnavexDataset(X, bad),
    ("OrnavexDataset", "eval_x"): lambda bad: ornavex.OrnavexDataset(X, Y, eval_x=bad, eval_y=Y[:3]),
    ("OrnavexDataset", "eval_y"): lambda bad: ornavex.OrnavexDataset(X, Y, eval_x=X[:3], eval_y=bad),
    ("predict", "x"): lambda bad: trained().predict(bad),
    ("predict_truncated", "x"): lambda bad: trained().predict_truncated(bad, 1),
    ("predict_checkpoints", "x"): lambda bad: trained().predict_checkpoints(bad, [1]),
    ("predict_pruned", "x"): lambda bad: trained().predict_pruned(bad, 0.0),
    ("predict_with_tree_mask", "x"): lambda bad: trained().predict_with_tree_mask(bad, [1]),
    ("leaf_indices", "x"): lambda bad: trained().leaf_indices(bad),
    ("pcf_hash_keys", "x"): lambda bad: ornavex.pcf_hash_keys(bad, [0], 0),
}


CONVERT = "; convert it with np.asarray({0}, dtype=np.{1})"
NUMBERS = (
    "; {0} takes real numbers: encode text or other values as numbers (class indices 0, 1, ... for class labels, "
    "category codes for categorical columns, NaN for missing values), then convert with np.asarray({0}, dtype=np.float64)"
)


class DataFrame:
    """Stands in for a pandas data frame: a message knows one by its type's module."""


class Series:
    """Stands in for a pandas Series."""


DataFrame.__module__ = "pandas.core.frame"
Series.__module__ = "pandas.core.series"
FRAME = ("; convert it with {0}[features].to_numpy(dtype=np.float64, na_value=np.nan), the feature columns alone "
         "(never the label), each category column first replaced by its codes ({0}[col].cat.codes.replace(-1, np.nan)) "
         "and flagged in cat_features")
# Rows a trained model reads (evaluation rows, rows to predict) take the training columns and
# categories, matched by value: a frame's own codes name other levels where its categories differ,
# and an id given as text matches no numeric category by itself.
TRAINED_FRAME = ("; convert it with {0}[features].to_numpy(dtype=np.float64, na_value=np.nan), the training feature "
                 "columns in their order, each category column first replaced by its codes in the training categories, "
                 "matched by value (where those are numbers, train[col].cat.categories.get_indexer(pd.to_numeric("
                 "{0}[col], errors=\"coerce\")), so that an id given as text, \"103\", is 103; else "
                 "train[col].cat.categories.get_indexer({0}[col])), -1 replaced by NaN (the README's \"Data frames\" "
                 "section gives a function for it)")
SERIES = "; convert it with {0}.to_numpy(dtype=np.float64, na_value=np.nan) (a category Series first as {0}.cat.codes)"


# A 1-D array is one column of rows to train on, and one row to predict.
ONE_COLUMN = "; pass a 2-D array, for example np.asarray({0}, dtype=np.float64).reshape(-1, 1) for one column"
ONE_ROW = "; pass a 2-D array, for example np.asarray({0}, dtype=np.float64).reshape(1, -1) for one row"
PREDICTIONS = ("predict", "predict_truncated", "predict_checkpoints", "predict_pruned", "predict_with_tree_mask",
               "leaf_indices")


def wrong_kinds(argument, call):
    """(bad value, expected text, given text, remedy) for a matrix or a vector argument of a call."""
    if argument in ("x", "eval_x"):
        good = X if argument == "x" else X[:3]
        frame = FRAME if call in ("fit", "OrnavexDataset", "pcf_hash_keys") and argument == "x" else TRAINED_FRAME
        return [(DataFrame(), "2-D float64", "'DataFrame'", frame),
                (good.astype(np.int64), "2-D float64", "a 2-D int64 array", CONVERT),
                (good.astype(np.float32), "2-D float64", "a 2-D float32 array", CONVERT),
                (good[:, 0].copy(), "2-D float64", "a 1-D float64 array",
                 ONE_ROW if call in PREDICTIONS else ONE_COLUMN),
                (good.astype(">f8"), "2-D float64", "a 2-D >f8 array", CONVERT),
                (good.astype(str), "2-D float64", f"a 2-D array of text ({good.astype(str).dtype.str})", NUMBERS),
                (good.tolist(), "2-D float64", "'list'", CONVERT)]
    good = Y if argument == "y" else Y[:3]
    return [(Series(), "1-D float64", "'Series'", SERIES),
            (good.astype(np.int64), "1-D float64", "a 1-D int64 array", CONVERT),
            (good > 0, "1-D float64", "a 1-D bool array", CONVERT),
            (np.where(good > 0, "yes", "no"), "1-D float64", "a 1-D array of text (<U3)", NUMBERS),
            (good.astype(object), "1-D float64", "a 1-D array of Python objects (object)", NUMBERS),
            (good.reshape(-1, 1), "1-D float64", "a 2-D float64 array",
             "; pass a 1-D array, for example np.asarray({0}, dtype=np.float64).ravel()"),
            (good.tolist(), "1-D float64", "'list'", CONVERT),
            (None, "1-D float64", "None", "")]


@pytest.mark.parametrize("call, argument", list(ARRAY_CALLS), ids=lambda v: str(v))
def test_arrays_of_the_wrong_kind_name_the_argument_what_was_given_and_the_fix(call, argument):
    for bad, expected, given, remedy in wrong_kinds(argument, call):
        if bad is None and argument != "y":
            continue  # None stands for an absent optional argument there
        with pytest.raises(TypeError) as exc_info:
            ARRAY_CALLS[(call, argument)](bad)
        assert str(exc_info.value) == (
            f"argument '{argument}': expected a {expected} numpy array, got {given}" + remedy.format(argument, "float64")
        )


@pytest.mark.parametrize("argument", ["keys_fit", "y_fit", "keys_apply"])
def test_key_arrays_name_their_element_type(argument):
    good = dict(keys_fit=np.zeros(4, np.int64), y_fit=np.zeros(4, np.int64), keys_apply=np.zeros(2, np.int64))
    good[argument] = good[argument].astype(np.float64)
    with pytest.raises(TypeError) as exc_info:
        ornavex.pcf_posterior_apply(good["keys_fit"], good["y_fit"], good["keys_apply"], 2, 1.0, [0.5, 0.5])
    assert str(exc_info.value) == (f"argument '{argument}': expected a 1-D int64 numpy array, "
                                   "got a 1-D float64 array" + CONVERT.format(argument, "int64"))


KIND = "{0} must be a 1-D float64 numpy array, got "
CLASS_LAYOUT = "one score per row and class, 40 rows x 3 classes with the classes of a row adjacent"


@pytest.mark.parametrize(
    "task, argument, bad, message",
    [
        ("regression", "sample_weight", [1.0] * 40,
         KIND + "'list'; convert it with np.asarray({0}, dtype=np.float64)"),
        ("regression", "sample_weight", np.ones(40, dtype=np.int64),
         KIND + "a 1-D int64 array; convert it with np.asarray({0}, dtype=np.float64)"),
        ("regression", "sample_weight", Series(), KIND + "'Series'" + SERIES),
        ("regression", "init_score", np.zeros((40, 1)),
         KIND + "a 2-D float64 array; pass a 1-D array, for example np.asarray({0}, dtype=np.float64).ravel()"),
        ("multiclass", "init_score", np.zeros((40, 3)),
         KIND + "a 2-D float64 array; pass a 1-D array, for example np.asarray({0}, dtype=np.float64).ravel() "
         f"({CLASS_LAYOUT})"),
        ("multiclass", "init_score", np.zeros(40), f"{{0}} length (40) must equal expected length (120): {CLASS_LAYOUT}"),
    ],
    ids=["list", "int64", "Series", "column", "rows x classes", "one per row"],
)
@pytest.mark.parametrize("method", ["fit", "fit_binned"])
def test_optional_arrays_of_the_wrong_kind_name_what_was_given_and_the_fix(task, argument, bad, message, method):
    y = labels_for(task, len(X))
    model = ornavex.OrnavexModel(task=task)
    with pytest.raises(ValueError) as exc_info:
        if method == "fit":
            model.fit(X, y, 1, **{argument: bad})
        else:
            model.fit_binned(ornavex.OrnavexDataset(X, y), 1, **{argument: bad})
    assert str(exc_info.value) == message.format(argument)
    if "ravel" in message:  # the fix it names is taken
        model.fit(X, y, 1, **{argument: np.asarray(bad, dtype=np.float64).ravel()})


def test_the_data_frame_advice_converts_nullable_and_category_columns():
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame({
        "share": pd.array([0.5, None] * 20, dtype="Float64"),
        "count": pd.array([1, 2, None, 4] * 10, dtype="Int64"),
        "colour": pd.Categorical(["red", "blue", None, "green"] * 10),
    })
    y = pd.Series(pd.array(labels_for("regression", 40), dtype="Float64"))
    with pytest.raises(TypeError, match=r"to_numpy\(dtype=np\.float64, na_value=np\.nan\)") as exc_info:
        ornavex.OrnavexModel().fit(frame, y, 1)
    assert FRAME.format("x") in str(exc_info.value)
    # The advice given works where np.asarray(frame, dtype=np.float64) fails.
    with pytest.raises((TypeError, ValueError)):
        np.asarray(frame, dtype=np.float64)
    x = frame.assign(colour=frame["colour"].cat.codes.replace(-1, np.nan)).to_numpy(dtype=np.float64,
                                                                                   na_value=np.nan)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the codes, with NaN for a missing category, warn about nothing
        model = ornavex.OrnavexModel(cat_features=[False, False, True])
        model.fit(x, y.to_numpy(dtype=np.float64, na_value=np.nan), 2)
    assert np.isnan(x).any() and model.n_trees() == 2


@pytest.mark.parametrize("call", ["predict", "eval_x"])
def test_the_data_frame_advice_for_rows_a_trained_model_reads_takes_the_training_columns_and_categories(call):
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(3)
    train = pd.DataFrame({"size": rng.normal(size=400), "city": pd.Categorical(rng.choice(list("abcd"), 400)),
                          "store": pd.Categorical(rng.choice([101, 102, 103], 400)), "y": 0.0})
    train["y"] = (train["size"] + 2.0 * train["city"].cat.codes + train["store"].cat.codes).to_numpy()
    features = ["size", "city", "store"]
    codes = {col: train[col].cat.codes.replace(-1, np.nan) for col in ("city", "store")}
    x_train = train[features].assign(**codes).to_numpy(dtype=np.float64)
    model = ornavex.OrnavexModel(cat_features=[False, True, True], max_depth=3)
    model.fit(x_train, train["y"].to_numpy(), 20)
    # Another file: its own column order, a category dtype that lacks two cities and holds a new
    # one, store ids read as text, the label left in.
    new = pd.DataFrame({"y": 1.0, "store": ["103", "101", "999", None], "city": pd.Categorical(["b", "d", "e", None]),
                        "size": [0.1, -0.2, 0.3, 0.0]})
    with pytest.raises(TypeError) as exc_info:
        if call == "predict":
            model.predict(new)
        else:
            ornavex.OrnavexModel().fit(x_train, train["y"].to_numpy(), 1, eval_x=new, eval_y=np.zeros(4))
    assert str(exc_info.value).endswith(TRAINED_FRAME.format("x" if call == "predict" else "eval_x"))
    # The advice as written: the feature columns in order, the training categories' codes by value.
    city = train["city"].cat.categories.get_indexer(new["city"])
    store = train["store"].cat.categories.get_indexer(pd.to_numeric(new["store"], errors="coerce"))
    x = new[features].assign(city=np.where(city < 0, np.nan, city), store=np.where(store < 0, np.nan, store))
    served = model.predict(x.to_numpy(dtype=np.float64, na_value=np.nan))
    by_training_codes = [[0.1, 1.0, 2.0], [-0.2, 3.0, 0.0], [0.3, np.nan, np.nan], [0.0, np.nan, np.nan]]
    assert served.tolist() == model.predict(np.array(by_training_codes)).tolist()
    # The new frame's own codes (b, d as 0, 1) name other cities.
    own = new.assign(city=new["city"].cat.codes.replace(-1, np.nan), store=[2.0, 0.0, np.nan, np.nan])
    assert served.tolist() != model.predict(own[features].to_numpy(dtype=np.float64)).tolist()
    # Matched as they are, the text ids find no store: every row would be served as an unknown one.
    assert (train["store"].cat.categories.get_indexer(new["store"]) == -1).all()


# --- tree weights, checkpoint sizes, failure reports ---------------------------------------

@pytest.mark.parametrize("task", ["regression", "multiclass"])
def test_tree_weights_after_early_stopping_are_accepted_back(task):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(200, 4))
    y = labels_for(task, 200) if task == "multiclass" else x[:, 0]
    eval_y = rng.permutation(y)[:80]
    model = ornavex.OrnavexModel(task=task, early_stopping_rounds=3, learning_rate=0.5, dart_rate=0.2, seed=2)
    model.fit(x, y, 30, eval_x=rng.normal(size=(80, 4)), eval_y=eval_y)
    weights = model.tree_weights()
    assert 0 < model.n_trees() < 30 * (3 if task == "multiclass" else 1)
    assert len(weights) in (0, model.n_trees())
    before = model.predict(x)
    model.set_tree_weights(weights)
    assert np.array_equal(model.predict(x), before)


def test_a_checkpoint_result_larger_than_memory_is_refused_before_reading_the_items():
    model = trained()
    with pytest.raises(MemoryError, match=r"^predict_checkpoints: 4611686018427387904 checkpoints of 40 rows"):
        model.predict_checkpoints(X, range(2**62))
    assert len(model.predict_checkpoints(X, range(1, 3))) == 2 * len(X)


def test_the_internal_failure_report_names_the_file_inside_the_source_tree(tmp_path):
    script = textwrap.dedent(
        """
        import numpy as np
        import ornavex
        model = ornavex.OrnavexModel()
        model.fit(np.zeros((4, 2)), np.zeros(4), 2)
        # predict_checkpoints reads one start margin per row without checking their count first.
        model.predict_checkpoints(np.zeros((3, 2)), [1], init_score=np.zeros(1))
        """
    )
    done = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True,
                          timeout=120)
    report = [line for line in done.stderr.splitlines() if " failed at " in line]
    assert report, done.stderr
    location = report[0].split(" failed at ", 1)[1]
    assert location.startswith("src/model/"), location
