"""Every reader codes a row as predict does: a level the category column never held, a code
outside its levels and NaN take a node's missing way, so leaf_indices names the leaf that serves
the row, predict_with_tree_mask with every tree on (and predict_pruned at 0) serves what predict
serves, and a new level is read as NaN by every reader, on fitted and loaded models alike."""

import warnings

import numpy as np
import pytest

import ornavex

N_ROWS = 1500
LEVELS = 40
N_HELD = 200
ROUNDS = 5

# name -> (task, settings). "score splits" reads the code column as a number (its splits need
# numeric columns alone); "virtual features" walks raw rows, where predict blends both children
# of a node for a level the column never held.
MODELS = {
    "regression": ("regression", {}),
    "binary leafwise": ("binary", {"grow_policy": "leafwise"}),
    "poisson oblivious": ("poisson", {"grow_policy": "oblivious"}),
    "multiclass": ("multiclass", {}),
    "vector leaves": ("multiclass", {"multi_output_tree": True}),
    "lookups": ("regression", {"cat_lookup_smooth": 1.0}),
    "linear leaves": ("binary", {"leaf_linear": True, "n_refine": 1}),
    "leaf experts": ("poisson", {"adaptive_leaf_experts": True}),
    "score splits": ("regression", {"self_score_splits": True}),
    "virtual features": ("regression", {"jit_ltso_enabled": True}),
}
BLENDING = {"virtual features"}
NUMERIC_CODES = {"score splits"}
ROW_KINDS = ["new level", "code out of range", "NaN", "beyond the numeric range", "training rows"]


def training_data(task):
    rng = np.random.default_rng(3)
    x = np.column_stack([rng.integers(0, LEVELS, N_ROWS), rng.normal(size=N_ROWS), rng.normal(size=N_ROWS)])
    x[rng.random(N_ROWS) < 0.1, 1] = np.nan
    s = rng.normal(size=LEVELS)[x[:, 0].astype(int)] + np.nan_to_num(x[:, 1]) + 0.5 * x[:, 2] * x[:, 0] / LEVELS
    if task == "regression":
        return x, s + 0.3 * rng.normal(size=N_ROWS)
    if task == "binary":
        return x, (s + rng.logistic(size=N_ROWS) > 0).astype(np.float64)
    if task == "poisson":
        return x, rng.poisson(np.exp(0.5 * s)).astype(np.float64)
    return x, np.digitize(s, np.quantile(s, [0.33, 0.66])).astype(np.float64)


def rows_of_kind(kind, x):
    rng = np.random.default_rng(11)
    held = x[rng.integers(0, N_ROWS, N_HELD)].copy()
    if kind == "new level":
        held[:, 0] = LEVELS + rng.integers(0, 4, N_HELD)
    elif kind == "code out of range":
        held[:, 0] = rng.choice([-1.0, -7.0, 2.5, 10.4, 1e6, 2.0 ** 64], N_HELD)
    elif kind == "NaN":
        held[rng.integers(0, 3, N_HELD)[:, None] == np.arange(3)] = np.nan
    elif kind == "beyond the numeric range":
        held[:, 1:] = rng.choice([-1e3, 1e3, -np.inf, np.inf], (N_HELD, 2))
    return held


_fits = {}


def model_of(name, source, tmp_path_factory):
    """The fitted model, or the model loaded from its file."""
    if name not in _fits:
        task, settings = MODELS[name]
        x, y = training_data(task)
        model = ornavex.OrnavexModel(task=task, max_depth=3, learning_rate=0.3, seed=2,
                                     cat_features=[name not in NUMERIC_CODES, False, False], **settings)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            model.fit(x, y, ROUNDS)
        path = tmp_path_factory.mktemp("readers") / f"{name}.json"
        model.save_model(str(path))
        _fits[name] = (model, path)
    model, path = _fits[name]
    return (model if source == "fitted" else ornavex.OrnavexModel.load_model(str(path))), path


def assert_serves_as_predict(model, x, task):
    """predict_with_tree_mask with every tree on gives predict's bits ("poisson": the log of its
    mean, whose exponential NumPy takes to within an ulp of the module's)."""
    raw = np.asarray(model.predict_with_tree_mask(x, [1] * model.n_trees()))
    served = np.asarray(model.predict(x))
    if task == "poisson":
        np.testing.assert_allclose(np.exp(raw), served, rtol=1e-15, atol=0)
    else:
        assert np.array_equal(raw, served)


def hard_readers(model, x):
    out = {"predict": model.predict(x), "predict_truncated": model.predict_truncated(x, model.n_trees() // 2),
           "predict_pruned(0.5)": model.predict_pruned(x, 0.5), "predict_pruned(0)": model.predict_pruned(x, 0.0),
           "predict_with_tree_mask": model.predict_with_tree_mask(x, [1, 0] * model.n_trees()),
           "leaf_indices": model.leaf_indices(x)}
    if model.task_name() != "multiclass":
        out["predict_checkpoints"] = model.predict_checkpoints(x, [1, model.n_trees()])
    return {reader: np.asarray(values) for reader, values in out.items()}


@pytest.fixture(params=["fitted", "loaded"])
def source(request):
    return request.param


@pytest.mark.parametrize("kind", ROW_KINDS)
@pytest.mark.parametrize("name", list(MODELS))
def test_every_tree_on_serves_what_predict_serves(name, kind, source, tmp_path_factory):
    task = MODELS[name][0]
    model, _ = model_of(name, source, tmp_path_factory)
    x = rows_of_kind(kind, training_data(task)[0])
    assert_serves_as_predict(model, x, task)
    assert np.array_equal(model.predict_pruned(x, 0.0), model.predict_with_tree_mask(x, [1] * model.n_trees()))


@pytest.mark.parametrize("kind", ROW_KINDS)
@pytest.mark.parametrize("name", list(MODELS))
def test_a_correction_aimed_by_leaf_indices_moves_exactly_its_rows(name, kind, source, tmp_path_factory):
    """Half the leaves of one tree at a time get a correction: the rows leaf_indices places there
    move, and no other row's prediction changes by a bit."""
    if name in BLENDING and kind in ("new level", "code out of range"):
        pytest.skip("predict blends both children there: no one leaf serves the row")
    task = MODELS[name][0]
    model, path = model_of(name, source, tmp_path_factory)
    x = rows_of_kind(kind, training_data(task)[0])
    n_trees = model.n_trees()
    leaves = np.asarray(model.leaf_indices(x)).reshape(len(x), n_trees)
    before = np.asarray(model.predict(x)).reshape(len(x), -1)
    rng = np.random.default_rng(5)
    for t in range(n_trees):
        reached = np.unique(leaves[:, t])
        chosen = reached[rng.random(len(reached)) < 0.5]
        corrected = ornavex.OrnavexModel.load_model(str(path))
        corrected.add_leaf_corrections([t] * len(chosen), chosen.tolist(), [1.0] * len(chosen))
        moved = np.any(np.asarray(corrected.predict(x)).reshape(len(x), -1) != before, axis=1)
        named = np.isin(leaves[:, t], chosen)
        assert np.array_equal(moved, named), f"tree {t}: {np.sum(moved != named)} rows"


@pytest.mark.parametrize("kind", ["new level", "code out of range"])
@pytest.mark.parametrize("name", sorted(set(MODELS) - BLENDING - NUMERIC_CODES))
def test_every_reader_reads_a_code_training_never_held_as_nan(name, kind, source, tmp_path_factory):
    task = MODELS[name][0]
    model, _ = model_of(name, source, tmp_path_factory)
    x = rows_of_kind(kind, training_data(task)[0])
    as_nan = x.copy()
    as_nan[:, 0] = np.nan
    new, missing = hard_readers(model, x), hard_readers(model, as_nan)
    assert [reader for reader in new if not np.array_equal(new[reader], missing[reader])] == []


def test_virtual_features_blend_in_every_value_reader(tmp_path_factory):
    """Where predict blends a new level's children, the value readers blend them alike."""
    model, _ = model_of("virtual features", "fitted", tmp_path_factory)
    x = rows_of_kind("new level", training_data("regression")[0])
    as_nan = x.copy()
    as_nan[:, 0] = np.nan
    assert not np.array_equal(model.predict(x), model.predict(as_nan))
    assert_serves_as_predict(model, x, "regression")
