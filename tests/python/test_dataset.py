"""OrnavexDataset construction: properties, the checks after binning, and input layouts."""

import gc
import sys

import numpy as np
import pytest

import ornavex
from support import assert_not_ndarray

OrnavexDataset = ornavex.OrnavexDataset

TOGETHER = "eval_x and eval_y must be provided together"


def make_xy(n_rows=200, n_cols=4, seed=0):
    """Numeric columns with NaN and infinities, and one integer-coded categorical column."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, n_cols))
    x[rng.random(n_rows) < 0.1, 0] = np.nan
    x[::17, 1] = np.inf
    x[::19, 1] = -np.inf
    x[:, 2] = rng.integers(0, 40, n_rows)
    y = rng.normal(size=n_rows)
    return x, y


def properties(ds):
    return (ds.n_rows, ds.n_features, ds.n_features_raw, ds.has_eval)


class TestProperties:
    def test_counts_follow_the_training_matrix(self):
        x, y = make_xy(150, 5)
        ds = OrnavexDataset(x, y, cat_features=[False, False, True, False, False], num_bins=16)
        assert properties(ds) == (150, 5, 5, False)
        assert type(ds.n_rows) is int and type(ds.has_eval) is bool

    def test_has_eval_when_both_evaluation_arrays_are_given(self):
        x, y = make_xy()
        ds = OrnavexDataset(x, y, eval_x=x[:30], eval_y=y[:30])
        assert properties(ds) == (200, 4, 4, True)

    @pytest.mark.parametrize("eval_kwargs", [{}, {"eval_x": None, "eval_y": None}], ids=["absent", "None"])
    def test_no_evaluation_rows(self, eval_kwargs):
        x, y = make_xy()
        assert OrnavexDataset(x, y, **eval_kwargs).has_eval is False

    @pytest.mark.parametrize("name", ["n_rows", "has_eval", "n_features", "n_features_raw"])
    def test_properties_cannot_be_assigned(self, name):
        x, y = make_xy(10)
        ds = OrnavexDataset(x, y)
        with pytest.raises(AttributeError):
            setattr(ds, name, 1)

    def test_instance_holds_no_reference_to_its_inputs(self):
        x, y = make_xy(50)
        before = (sys.getrefcount(x), sys.getrefcount(y))
        ds = OrnavexDataset(x, y, eval_x=x, eval_y=y)
        assert (sys.getrefcount(x), sys.getrefcount(y)) == before
        assert not gc.is_tracked(ds)
        del x, y
        assert ds.n_rows == 50

    @pytest.mark.parametrize(
        "shape, eval_shape",
        [((0, 3), (0, 3)), ((0, 3), (4, 3)), ((5, 0), (2, 0)), ((0, 0), None)],
        ids=["no rows", "no training rows", "no columns", "empty"],
    )
    def test_empty_matrices(self, shape, eval_shape):
        kwargs = {}
        if eval_shape is not None:
            kwargs = {"eval_x": np.zeros(eval_shape), "eval_y": np.zeros(eval_shape[0])}
        ds = OrnavexDataset(np.zeros(shape), np.zeros(shape[0]), **kwargs)
        assert properties(ds) == (shape[0], shape[1], shape[1], eval_shape is not None)


class TestEvaluationChecks:
    """Run after the training rows are binned, in this order."""

    @pytest.fixture
    def xy(self):
        return make_xy(20, 3)

    @pytest.mark.parametrize(
        "given",
        [
            {"eval_x": np.zeros((2, 3))},
            {"eval_y": np.zeros(2)},
            {"eval_x": np.zeros((2, 3)), "eval_y": None},
            {"eval_x": None, "eval_y": np.zeros(2)},
            # Not converted before the pairing check: anything given counts as given.
            {"eval_x": "not an array"},
        ],
        ids=["x only", "y only", "y None", "x None", "x of any kind"],
    )
    def test_both_or_neither(self, xy, given):
        with pytest.raises(ValueError) as exc_info:
            OrnavexDataset(*xy, **given)
        assert str(exc_info.value) == TOGETHER

    @pytest.mark.parametrize(
        "eval_x, eval_y, given",
        [
            ([[0.0] * 3] * 2, np.zeros(2), "list"),
            (np.zeros(6), np.zeros(2), "ndarray"),
            (np.zeros((2, 3), dtype=np.float32), np.zeros(2), "ndarray"),
            (np.zeros((2, 3)), [0.0, 0.0], "list"),
            (np.zeros((2, 3)), np.zeros((2, 1)), "ndarray"),
            # eval_x is checked before eval_y.
            (np.zeros((2, 3), dtype=np.float32), [0.0, 0.0], "ndarray"),
            # Both kinds are checked before the width.
            (np.zeros((2, 5)), [0.0, 0.0], "list"),
        ],
        ids=["x list", "x 1-d", "x float32", "y list", "y 2-d", "x before y", "kinds before width"],
    )
    def test_array_kinds(self, xy, eval_x, eval_y, given):
        with pytest.raises(TypeError) as exc_info:
            OrnavexDataset(*xy, eval_x=eval_x, eval_y=eval_y)
        assert_not_ndarray(exc_info, given)

    @pytest.mark.parametrize(
        "eval_shape, eval_len, message",
        [
            ((2, 5), 2, "eval_x width (5) must equal X width (3)"),
            ((2, 0), 7, "eval_x width (0) must equal X width (3)"),
            ((2, 3), 3, "eval_y length (3) must equal eval_x rows (2)"),
            ((0, 3), 1, "eval_y length (1) must equal eval_x rows (0)"),
        ],
        ids=["width", "width before length", "length", "no eval rows"],
    )
    def test_shapes(self, xy, eval_shape, eval_len, message):
        with pytest.raises(ValueError) as exc_info:
            OrnavexDataset(*xy, eval_x=np.zeros(eval_shape), eval_y=np.zeros(eval_len))
        assert str(exc_info.value) == message

    @pytest.mark.parametrize(
        "y_len, cat_features, message",
        [
            (19, [True], "y length (19) must equal X rows (20)"),
            (20, [True], "cat_features length (1) must equal X width (3)"),
        ],
        ids=["y length", "cat_features length"],
    )
    def test_training_checks_come_first(self, xy, y_len, cat_features, message):
        x, _ = xy
        with pytest.raises(ValueError) as exc_info:
            OrnavexDataset(x, np.zeros(y_len), cat_features=cat_features, eval_x=np.zeros((2, 9)))
        assert str(exc_info.value) == message


def layouts(a):
    """The same logical array in several memory layouts."""
    flipped = np.ascontiguousarray(a[::-1, ::-1] if a.ndim == 2 else a[::-1])
    spread = np.zeros((a.shape[0] * 2,) + tuple(s * 3 for s in a.shape[1:]))
    if a.ndim == 2:
        spread[::2, ::3] = a
        strided = spread[::2, ::3]
        negative = flipped[::-1, ::-1]
    else:
        spread[::2] = a
        strided = spread[::2]
        negative = flipped[::-1]
    unaligned = np.frombuffer(b"\0" + np.ascontiguousarray(a).tobytes(), dtype=np.float64, offset=1)
    return {
        "C": np.ascontiguousarray(a),
        "Fortran": np.asfortranarray(a),
        "negative strides": negative,
        "strided": strided,
        "unaligned": unaligned.reshape(a.shape),
    }


class TestLayouts:
    def test_non_native_byte_order_is_refused(self):
        x, y = make_xy(10, 3)
        with pytest.raises(TypeError) as exc_info:
            OrnavexDataset(x.astype(x.dtype.newbyteorder()), y)
        assert_not_ndarray(exc_info, "ndarray")


# name -> (layout of every array, dataset settings, extra model settings, data maker)
def categorical_heavy():
    rng = np.random.default_rng(5)
    x = np.column_stack([rng.normal(size=20000), rng.integers(0, 5000, 20000).astype(np.float64)])
    return x, x[:, 0] + (x[:, 1] % 7), [False, True]


def non_finite_features():
    x, y = make_xy(120, 4, seed=6)
    x[::7, 2] = np.nan
    x[::11, 2] = np.inf
    return x, y, [False, False, True, False]


def numeric_and_categorical():
    x, y = make_xy(120, 5, seed=3)
    return x, y, [False, False, True, False, False]


TRAINING_CASES = {
    "C": ("C", {}, numeric_and_categorical),
    "Fortran": ("Fortran", {}, numeric_and_categorical),
    "negative strides": ("negative strides", {}, numeric_and_categorical),
    "strided": ("strided", {}, numeric_and_categorical),
    "unaligned": ("unaligned", {}, numeric_and_categorical),
    "num_bins 0": ("C", {"num_bins": 0}, numeric_and_categorical),
    "num_bins 2**64-1": ("C", {"num_bins": 2**64 - 1}, numeric_and_categorical),
    "one kept level": ("C", {"max_cat_bins": 1}, numeric_and_categorical),
    "max_cat_bins 2**64-1": ("C", {"max_cat_bins": 2**64 - 1}, numeric_and_categorical),
    "split_pessimism -1": ("C", {"split_pessimism": -1.0}, numeric_and_categorical),
    "split_pessimism NaN": ("C", {"split_pessimism": float("nan")}, numeric_and_categorical),
    "NaN and infinities in x": ("C", {}, non_finite_features),
    "5000 categories, 100 kept": ("C", {"max_cat_bins": 100}, categorical_heavy),
}


@pytest.mark.parametrize("name", list(TRAINING_CASES))
def test_a_dataset_trains_the_model_fit_trains(name):
    """Every layout and setting gives the bins, and so the model, of a C-order fit."""
    layout, settings, make = TRAINING_CASES[name]
    x, y, categorical = make()
    n_eval = len(y) // 4
    x, ex, y, ey = x[n_eval:], x[:n_eval], y[n_eval:], y[:n_eval]
    bins = {key: settings[key] for key in ("num_bins", "max_cat_bins") if key in settings}
    model_settings = dict(bins, seed=3, subsample_rate=0.8, early_stopping_rounds=3)
    direct = ornavex.OrnavexModel(cat_features=categorical, **model_settings)
    direct.fit(x, y, 8, eval_x=ex, eval_y=ey)
    laid_out = [layouts(a)[layout] for a in (x, y, ex, ey)]
    dataset = OrnavexDataset(laid_out[0], laid_out[1], cat_features=categorical, eval_x=laid_out[2],
                             eval_y=laid_out[3], **settings)
    assert properties(dataset) == (len(y), x.shape[1], x.shape[1], True)
    binned = ornavex.OrnavexModel(**model_settings)
    binned.fit_binned(dataset, 8)
    assert binned.val_loss_history() == direct.val_loss_history()
    assert np.array_equal(binned.predict(ex), direct.predict(ex))
