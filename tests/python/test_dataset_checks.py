"""Argument checks of OrnavexDataset(...) that run before the training rows are binned."""

import numpy as np
import pytest

import ornavex
from support import assert_not_ndarray, assert_prefixed, assert_range_overflow

OrnavexDataset = ornavex.OrnavexDataset


@pytest.fixture
def x4():
    """4 rows x 2 columns."""
    return np.array([[0.0, 1.0], [2.0, 3.0], [4.0, np.nan], [6.0, 7.0]])


@pytest.fixture
def y4():
    return np.array([0.0, 1.0, 0.0, 1.0])


class TestParsing:
    @pytest.mark.parametrize(
        "args, kwargs, message",
        [
            ((), {}, "OrnavexDataset.__new__() missing 2 required positional arguments: "
                     "'x' and 'y'"),
            ((1,), {}, "OrnavexDataset.__new__() missing 1 required positional argument: 'y'"),
            ((), {"y": 1}, "OrnavexDataset.__new__() missing 1 required positional argument: "
                           "'x'"),
            ((1, 2, 3, 4, 5, 6, 7, 8, 9), {},
             "OrnavexDataset.__new__() takes from 2 to 8 positional arguments but 9 were given"),
            ((1, 2), {"bins": 8},
             "OrnavexDataset.__new__() got an unexpected keyword argument 'bins'"),
            ((1, 2, [True]), {"cat_features": [True]},
             "OrnavexDataset.__new__() got multiple values for argument 'cat_features'"),
        ],
    )
    def test_message(self, args, kwargs, message):
        with pytest.raises(TypeError) as exc_info:
            OrnavexDataset(*args, **kwargs)
        assert str(exc_info.value) == message


class TestSettingConversion:
    """The settings are converted before x and y are looked at."""

    @pytest.mark.parametrize(
        "kwargs, name",
        [
            ({"cat_features": [1, 0]}, "cat_features"),
            ({"cat_features": "ab"}, "cat_features"),
            ({"cat_features": {True}}, "cat_features"),
            ({"cat_features": None}, "cat_features"),
            ({"num_bins": None}, "num_bins"),
            ({"num_bins": 2.5}, "num_bins"),
            ({"max_cat_bins": None}, "max_cat_bins"),
            ({"max_cat_bins": "4"}, "max_cat_bins"),
            ({"split_pessimism": None}, "split_pessimism"),
            ({"split_pessimism": "0.1"}, "split_pessimism"),
            # The first failing setting in parameter order is reported.
            ({"split_pessimism": None, "cat_features": [0]}, "cat_features"),
            ({"split_pessimism": None, "max_cat_bins": None, "num_bins": None}, "num_bins"),
            ({"split_pessimism": None, "max_cat_bins": None}, "max_cat_bins"),
        ],
        ids=repr,
    )
    def test_conversion_error_names_the_setting(self, kwargs, name):
        with pytest.raises(TypeError) as exc_info:
            OrnavexDataset("not a matrix", "not a vector", **kwargs)
        assert_prefixed(exc_info, name)

    def test_cat_features_ints_are_not_bools(self, x4, y4):
        with pytest.raises(TypeError) as exc_info:
            OrnavexDataset(x4, y4, cat_features=[1, 0])
        assert_prefixed(exc_info, "cat_features", "'int' object is not an instance of 'bool'")

    @pytest.mark.parametrize("kwargs", [{"num_bins": -1}, {"max_cat_bins": 2**64}], ids=repr)
    def test_unsigned_overflow_names_the_range(self, kwargs):
        with pytest.raises(OverflowError) as exc_info:
            OrnavexDataset("not a matrix", "not a vector", **kwargs)
        assert_range_overflow(exc_info)


class TestArrays:
    @pytest.mark.parametrize(
        "bad, given",
        [([[0.0, 1.0]] * 4, "list"), (np.zeros(4), "ndarray"),
         (np.zeros((4, 2), dtype=np.float32), "ndarray"), (None, "None")],
        ids=["list", "1-d", "float32", "None"],
    )
    def test_x_must_be_a_2d_float64_array(self, y4, bad, given):
        with pytest.raises(TypeError) as exc_info:
            OrnavexDataset(bad, y4)
        assert_not_ndarray(exc_info, given)

    @pytest.mark.parametrize(
        "bad, given",
        [([0.0] * 4, "list"), (np.zeros((4, 1)), "ndarray"), (None, "None")],
        ids=["list", "2-d", "None"],
    )
    def test_y_must_be_a_1d_float64_array(self, x4, bad, given):
        with pytest.raises(TypeError) as exc_info:
            OrnavexDataset(x4, bad)
        assert_not_ndarray(exc_info, given)

    def test_x_is_checked_before_y(self):
        with pytest.raises(TypeError) as exc_info:
            OrnavexDataset(np.zeros((4, 2), dtype=np.float32), [0.0] * 4)
        assert_not_ndarray(exc_info, "ndarray")

    @pytest.mark.parametrize("length", [0, 3, 5])
    def test_y_length_must_equal_rows(self, x4, length):
        with pytest.raises(ValueError) as exc_info:
            OrnavexDataset(x4, np.zeros(length))
        assert str(exc_info.value) == f"y length ({length}) must equal X rows (4)"

    @pytest.mark.parametrize("mask", [[True], [True, False, True], np.array([False] * 3)],
                             ids=["short", "long", "long-array"])
    def test_cat_features_length_must_equal_width(self, x4, y4, mask):
        with pytest.raises(ValueError) as exc_info:
            OrnavexDataset(x4, y4, cat_features=mask)
        assert str(exc_info.value) == (
            f"cat_features length ({len(mask)}) must equal X width (2)"
        )

    def test_y_length_is_checked_before_cat_features_length(self, x4):
        with pytest.raises(ValueError) as exc_info:
            OrnavexDataset(x4, np.zeros(3), cat_features=[True])
        assert str(exc_info.value) == "y length (3) must equal X rows (4)"


class TestValidArguments:
    @pytest.mark.parametrize(
        "kwargs",
        [
            {},
            {"cat_features": []},
            {"cat_features": [False, True]},
            {"cat_features": (np.True_, False)},
            {"cat_features": np.array([True, False])},
            {"num_bins": 0, "max_cat_bins": 2**64 - 1},
            {"split_pessimism": -1.0},
            {"split_pessimism": float("nan")},
            {"eval_x": None, "eval_y": None},
        ],
        ids=repr,
    )
    def test_passes_the_argument_checks(self, x4, y4, kwargs):
        ds = OrnavexDataset(x4, y4, **kwargs)
        assert (ds.n_rows, ds.n_features, ds.has_eval) == (4, 2, False)

    def test_fortran_ordered_matrix(self, x4, y4):
        assert OrnavexDataset(np.asfortranarray(x4), y4).n_features == 2
