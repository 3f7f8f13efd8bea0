"""Argument checks of the prediction methods and save_model, and the order they run in.

Every model here is untrained, so a call whose arguments pass every check ends with the
untrained error; which error a call reports shows how far its checks got.
"""

import pathlib

import numpy as np
import pytest

import ornavex
from support import (
    UNTRAINED,
    assert_not_ndarray,
    assert_prefixed,
    assert_range_overflow,
)

OrnavexModel = ornavex.OrnavexModel

# method -> the arguments that follow x in a valid call
X_METHODS = {
    "predict": (),
    "predict_truncated": (5,),
    "predict_checkpoints": ([1, 3],),
    "predict_pruned": (0.5,),
    "predict_with_tree_mask": ([1, 0, 1],),
    "leaf_indices": (),
}

_GOOD = np.arange(30, dtype=np.float64).reshape(10, 3)
BAD_X = [
    pytest.param(_GOOD.tolist(), "list", id="list"),
    pytest.param(_GOOD.astype(np.float32), "ndarray", id="float32"),
    pytest.param(_GOOD.astype(np.int64), "ndarray", id="int64"),
    pytest.param(_GOOD[:, 0].copy(), "ndarray", id="1-d"),
    pytest.param(_GOOD.reshape(10, 3, 1), "ndarray", id="3-d"),
    pytest.param(np.array(1.0), "ndarray", id="0-d"),
    pytest.param(_GOOD.astype(">f8" if np.little_endian else "<f8"), "ndarray",
                 id="byte-swapped"),
    pytest.param(None, "None", id="None"),
    pytest.param(np.float64(1.0), "float64", id="numpy-scalar"),
]


def untrained(call, *args, **kwargs):
    with pytest.raises(RuntimeError) as exc_info:
        call(*args, **kwargs)
    assert str(exc_info.value) == UNTRAINED


class TestMatrixArgument:
    @pytest.mark.parametrize("method", sorted(X_METHODS))
    def test_valid_matrix_reaches_the_trained_check(self, model, x, method):
        untrained(getattr(model, method), x, *X_METHODS[method])

    @pytest.mark.parametrize("method", sorted(X_METHODS))
    @pytest.mark.parametrize("bad, given", BAD_X)
    def test_matrix_must_be_2d_float64_array(self, model, method, bad, given):
        with pytest.raises(TypeError) as exc_info:
            getattr(model, method)(bad, *X_METHODS[method])
        assert_not_ndarray(exc_info, given)


@pytest.mark.parametrize("method, rest", [("predict", ()), ("predict_truncated", (4,))])
class TestInitScoreOfPredictAndTruncated:
    @pytest.mark.parametrize(
        "init_score",
        [
            [0.0] * 10,
            np.zeros((10, 1)),
            np.zeros(10, dtype=np.float32),
            np.zeros(10, dtype=np.int64),
            np.array(0.0),
            "0" * 10,
        ],
        ids=["list", "2-d", "float32", "int64", "0-d", "str"],
    )
    def test_kind(self, model, x, method, rest, init_score):
        with pytest.raises(ValueError) as exc_info:
            getattr(model, method)(x, *rest, init_score=init_score)
        assert str(exc_info.value).startswith(f"{method}: init_score must be a 1-D float64 numpy array, got ")

    @pytest.mark.parametrize("length", [0, 9, 11, 30])
    def test_length(self, model, x, method, rest, length):
        with pytest.raises(ValueError) as exc_info:
            getattr(model, method)(x, *rest, init_score=np.zeros(length))
        assert str(exc_info.value) == (
            f"{method}: init_score length ({length}) must equal expected length (10)"
        )

    def test_length_check_comes_before_trained_check(self, model, x, method, rest):
        untrained(getattr(model, method), x, *rest, init_score=np.zeros(10))
        untrained(getattr(model, method), x, *rest, init_score=None)
        untrained(getattr(model, method), x, *rest, None)

    def test_matrix_is_checked_before_init_score(self, model, method, rest):
        with pytest.raises(TypeError) as exc_info:
            getattr(model, method)([[1.0]], *rest, init_score=[1.0, 2.0])
        assert_not_ndarray(exc_info, "list")

    def test_untrained_multiclass_expects_one_score_per_row(self, x, method, rest):
        model = OrnavexModel(task="multiclass")
        untrained(getattr(model, method), x, *rest, init_score=np.zeros(10))
        with pytest.raises(ValueError) as exc_info:
            getattr(model, method)(x, *rest, init_score=np.zeros(11))
        assert str(exc_info.value) == (
            f"{method}: init_score length (11) must equal expected length (10)"
        )

    def test_strided_init_score_accepted(self, model, x, method, rest):
        untrained(getattr(model, method), x, *rest, init_score=np.zeros(20)[::2])


class TestPredictTruncatedTreeCount:
    @pytest.mark.parametrize("n_trees", [0, 1, 2**64 - 1, True, np.uint32(3)], ids=repr)
    def test_any_unsigned_count(self, model, x, n_trees):
        untrained(model.predict_truncated, x, n_trees)

    @pytest.mark.parametrize("n_trees", ["3", 1.5, None, [1]], ids=repr)
    def test_non_integer_refused_before_the_matrix(self, model, n_trees):
        with pytest.raises(TypeError) as exc_info:
            model.predict_truncated("not a matrix", n_trees, init_score="bad")
        assert_prefixed(exc_info, "n_trees")

    @pytest.mark.parametrize("n_trees", [-1, 2**64], ids=repr)
    def test_out_of_range_refused_before_the_matrix(self, model, n_trees):
        with pytest.raises(OverflowError) as exc_info:
            model.predict_truncated("not a matrix", n_trees)
        assert_range_overflow(exc_info)


class TestPredictCheckpoints:
    @pytest.mark.parametrize("empty", [[], (), np.array([], dtype=np.uint64)],
                             ids=["list", "tuple", "array"])
    def test_no_checkpoints_returns_empty_list_without_looking_at_anything_else(self, model,
                                                                               empty):
        assert model.predict_checkpoints("not a matrix", empty, init_score="bad") == []
        assert model.predict_checkpoints(None, empty) == []

    @pytest.mark.parametrize("checkpoints", ["12", 3, None, {1}, [1.5], [1, "2"]], ids=repr)
    def test_conversion_errors_come_first(self, checkpoints):
        model = OrnavexModel(task="multiclass")
        with pytest.raises(TypeError) as exc_info:
            model.predict_checkpoints("not a matrix", checkpoints)
        assert_prefixed(exc_info, "checkpoints")

    @pytest.mark.parametrize("checkpoints", [[-1], [1, 2**64]], ids=repr)
    def test_out_of_range_checkpoint(self, model, checkpoints):
        with pytest.raises(OverflowError) as exc_info:
            model.predict_checkpoints("not a matrix", checkpoints)
        assert_range_overflow(exc_info)

    @pytest.mark.parametrize("checkpoints", [[1], [], [0, 2**64 - 1]], ids=repr)
    def test_multiclass_refused_before_the_matrix_is_examined(self, checkpoints):
        model = OrnavexModel(task="multiclass")
        with pytest.raises(ValueError) as exc_info:
            model.predict_checkpoints("not a matrix", checkpoints)
        assert str(exc_info.value) == (
            "predict_checkpoints: multiclass not supported (use predict_truncated)"
        )

    @pytest.mark.parametrize("task", ["Multiclass", "multiclass ", "binary", "rank"])
    def test_only_the_exact_multiclass_task_is_refused(self, x, task):
        model = OrnavexModel(task=task)
        assert model.predict_checkpoints(x, []) == []
        untrained(model.predict_checkpoints, x, [2])

    @pytest.mark.parametrize(
        "init_score", [[0.0] * 10, np.zeros((10, 1)), np.zeros(10, dtype=np.float32)],
        ids=["list", "2-d", "float32"],
    )
    def test_init_score_kind(self, model, x, init_score):
        with pytest.raises(ValueError) as exc_info:
            model.predict_checkpoints(x, [1], init_score)
        assert str(exc_info.value).startswith(
            "predict_checkpoints: init_score must be a 1-D float64 numpy array, got "
        )

    @pytest.mark.parametrize("length", [0, 3, 10, 25])
    def test_init_score_length_is_not_checked(self, model, x, length):
        untrained(model.predict_checkpoints, x, [1], init_score=np.zeros(length))

    def test_matrix_is_checked_before_init_score(self, model):
        with pytest.raises(TypeError) as exc_info:
            model.predict_checkpoints([[1.0]], [1], init_score=[1.0])
        assert_not_ndarray(exc_info, "list")

    def test_checkpoint_sequences(self, model, x):
        untrained(model.predict_checkpoints, x, (0, 5, 2))
        untrained(model.predict_checkpoints, x, np.array([3, 1], dtype=np.int64))


class TestPredictPruned:
    @pytest.mark.parametrize("tau", [0.0, -1.0, float("nan"), float("inf"), 2, True],
                             ids=repr)
    def test_any_float_tau(self, model, x, tau):
        untrained(model.predict_pruned, x, tau)

    @pytest.mark.parametrize("tau", ["0.1", None, [0.1]], ids=repr)
    def test_tau_is_converted_before_the_matrix(self, model, tau):
        with pytest.raises(TypeError) as exc_info:
            model.predict_pruned("not a matrix", tau)
        assert_prefixed(exc_info, "tau")


class TestPredictWithTreeMask:
    @pytest.mark.parametrize(
        "mask",
        [b"", b"\x01\x00\xff", bytearray(b"\x00\x02"), [], [0, 1, 255], (1,),
         np.array([1, 0], dtype=np.uint8), [True, False]],
        ids=["empty-bytes", "bytes", "bytearray", "empty-list", "list", "tuple", "uint8-array",
             "bools"],
    )
    def test_accepted_masks(self, model, x, mask):
        untrained(model.predict_with_tree_mask, x, mask)

    @pytest.mark.parametrize("mask", ["1010", "", 1, None, {1}, [1.5], [1, "0"]], ids=repr)
    def test_mask_conversion_errors_come_before_the_matrix(self, model, mask):
        with pytest.raises(TypeError) as exc_info:
            model.predict_with_tree_mask("not a matrix", mask)
        assert_prefixed(exc_info, "mask")

    @pytest.mark.parametrize("mask", [[256], [-1], [0, 1, 1000]], ids=repr)
    def test_mask_entries_must_fit_a_byte(self, model, mask):
        with pytest.raises(OverflowError) as exc_info:
            model.predict_with_tree_mask("not a matrix", mask)
        assert_range_overflow(exc_info)


class TestSaveModel:
    def test_untrained_model_is_not_saved(self, model, tmp_path):
        path = tmp_path / "model.json"
        with pytest.raises(RuntimeError) as exc_info:
            model.save_model(str(path))
        assert str(exc_info.value) == "Model not trained yet. Call fit() before save_model()."
        assert not path.exists()

    @pytest.mark.parametrize(
        "path, given",
        [(123, "int"), (None, "None"), (b"model.json", "bytes"),
         (pathlib.Path("model.json"), "PosixPath")],
        ids=["int", "None", "bytes", "pathlib"],
    )
    def test_path_must_be_text(self, model, path, given):
        with pytest.raises(TypeError) as exc_info:
            model.save_model(path)
        assert_prefixed(exc_info, "path")
        assert given in str(exc_info.value)
        assert str(exc_info.value).endswith("is not an instance of 'str'")

    def test_missing_path(self, model):
        with pytest.raises(TypeError) as exc_info:
            model.save_model()
        assert str(exc_info.value) == (
            "OrnavexModel.save_model() missing 1 required positional argument: 'path'"
        )
