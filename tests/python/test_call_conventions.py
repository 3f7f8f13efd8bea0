"""Rules every method shares: argument parsing, error wrapping, list conversion, borrowing."""

import numpy as np
import pytest

import ornavex
from support import CHANGED_BY_ANOTHER_CALL, IN_USE_BY_ANOTHER_CALL, UNTRAINED, assert_prefixed

OrnavexModel = ornavex.OrnavexModel


class TestParsingMessages:
    @pytest.mark.parametrize(
        "method, args, kwargs, message",
        [
            (
                "fit", (1, 2, 3, 4, 5, 6, 7, 8, 9), {},
                "OrnavexModel.fit() takes from 3 to 8 positional arguments but 9 were given",
            ),
            (
                "predict", (1, 2, 3), {},
                "OrnavexModel.predict() takes from 1 to 2 positional arguments but 3 were given",
            ),
            (
                "fit", (1, 2), {},
                "OrnavexModel.fit() missing 1 required positional argument: 'n_rounds'",
            ),
            (
                "fit", (), {"n_rounds": 1},
                "OrnavexModel.fit() missing 2 required positional arguments: 'x' and 'y'",
            ),
            (
                "add_leaf_corrections", (), {},
                "OrnavexModel.add_leaf_corrections() missing 3 required positional arguments: "
                "'tree_idx', 'node_idx', and 'delta'",
            ),
            (
                "add_leaf_corrections", (), {"node_idx": []},
                "OrnavexModel.add_leaf_corrections() missing 2 required positional arguments: "
                "'tree_idx' and 'delta'",
            ),
            (
                "fit_binned", (), {},
                "OrnavexModel.fit_binned() missing 2 required positional arguments: "
                "'dataset' and 'n_rounds'",
            ),
            (
                "predict", (), {"x": 1, "bogus": 2},
                "OrnavexModel.predict() got an unexpected keyword argument 'bogus'",
            ),
            (
                "predict_truncated", (1, 2), {"x": 1},
                "OrnavexModel.predict_truncated() got multiple values for argument 'x'",
            ),
            (
                "set_soft_predict_bandwidth", (), {},
                "OrnavexModel.set_soft_predict_bandwidth() missing 1 required positional "
                "argument: 'bw'",
            ),
        ],
    )
    def test_message(self, model, method, args, kwargs, message):
        with pytest.raises(TypeError) as exc_info:
            getattr(model, method)(*args, **kwargs)
        assert str(exc_info.value) == message

    def test_unexpected_keyword_is_reported_before_missing_arguments(self, model):
        with pytest.raises(TypeError) as exc_info:
            model.fit(bogus=1)
        assert str(exc_info.value) == (
            "OrnavexModel.fit() got an unexpected keyword argument 'bogus'"
        )

    def test_too_many_positionals_reported_before_keywords(self, model):
        with pytest.raises(TypeError) as exc_info:
            model.predict(1, 2, 3, bogus=1)
        assert "takes from 1 to 2 positional arguments but 3 were given" in str(exc_info.value)

    def test_single_parameter_method_given_two(self, model):
        with pytest.raises(TypeError) as exc_info:
            model.leaf_indices(1, 2)
        msg = str(exc_info.value)
        assert msg.startswith("OrnavexModel.leaf_indices() takes 1 positional argument")
        assert msg.endswith(" but 2 were given")

    @pytest.mark.parametrize("method", ["n_trees", "tree_info", "tree_weights", "task_name"])
    def test_no_argument_methods_refuse_arguments(self, model, method):
        with pytest.raises(TypeError):
            getattr(model, method)(1)

    def test_all_arguments_by_keyword(self, model, x):
        with pytest.raises(RuntimeError) as exc_info:
            model.predict_truncated(init_score=None, n_trees=2, x=x)
        assert str(exc_info.value) == UNTRAINED


class TestWrapping:
    def test_type_error_subclass_passes_unwrapped(self, model):
        class OwnTypeError(TypeError):
            pass

        class Bad:
            def __float__(self):
                raise OwnTypeError("own message")

        with pytest.raises(OwnTypeError) as exc_info:
            model.set_soft_predict_bandwidth(Bad())
        assert str(exc_info.value) == "own message"

    def test_plain_type_error_from_user_code_is_wrapped(self, model):
        class Bad:
            def __float__(self):
                raise TypeError("own message")

        with pytest.raises(TypeError) as exc_info:
            model.set_soft_predict_bandwidth(Bad())
        assert_prefixed(exc_info, "bw", "own message")

    @pytest.mark.parametrize("error", [ValueError, ZeroDivisionError, KeyError])
    def test_other_errors_pass_unchanged(self, error):
        class Bad:
            def __index__(self):
                raise error("kept")

        with pytest.raises(error) as exc_info:
            OrnavexModel(max_depth=Bad())
        assert "argument" not in str(exc_info.value)


class SequenceOf:
    """A sequence known to the interpreter only through __getitem__ and __len__."""

    def __init__(self, items, len_error=None, fail_at=None, fail_with=None):
        self.items = items
        self.len_error = len_error
        self.fail_at = fail_at
        self.fail_with = fail_with

    def __len__(self):
        if self.len_error is not None:
            raise self.len_error
        return len(self.items)

    def __getitem__(self, i):
        if i == self.fail_at:
            raise self.fail_with
        return self.items[i]


class TestListConversion:
    def test_failing_length_query_is_ignored(self, model):
        weights = SequenceOf([], len_error=RuntimeError("no length"))
        assert model.set_tree_weights(weights) is None

    def test_items_are_iterated_not_counted(self, model):
        # The reported length is a hint only: the items iterated decide the list.
        class Lies(SequenceOf):
            def __len__(self):
                return 5

        with pytest.raises(ValueError) as exc_info:
            model.set_tree_weights(Lies([1.0]))
        assert str(exc_info.value) == "tree weight length (1) must equal number of trees (0)"

    @pytest.mark.parametrize(
        "error, expected_type, prefixed",
        [
            (TypeError("broken item"), TypeError, True),
            (ValueError("broken item"), ValueError, False),
        ],
    )
    def test_iteration_failure_ends_the_conversion(self, model, error, expected_type, prefixed):
        weights = SequenceOf([1.0, 2.0], fail_at=1, fail_with=error)
        with pytest.raises(expected_type) as exc_info:
            model.set_tree_weights(weights)
        if prefixed:
            assert_prefixed(exc_info, "weights", "broken item")
        else:
            assert str(exc_info.value) == "broken item"

    def test_first_failing_item_is_reported(self, model):
        with pytest.raises(TypeError) as exc_info:
            model.set_tree_weights([1.0, "a", None])
        assert_prefixed(exc_info, "weights")
        assert "str" in str(exc_info.value)
        assert "None" not in str(exc_info.value)


class TestBorrowing:
    """A conversion that calls back into the same model sees the borrow of the outer call."""

    def test_shared_call_inside_exclusive_call_is_refused(self, model):
        class Reentrant:
            def __float__(self):
                model.n_trees()
                return 1.0

        with pytest.raises(RuntimeError) as exc_info:
            model.set_soft_predict_bandwidth(Reentrant())
        assert str(exc_info.value) == CHANGED_BY_ANOTHER_CALL
        # The failed call released its borrow.
        assert model.n_trees() == 0
        assert model.set_soft_predict_bandwidth(1.0) is None

    def test_exclusive_call_inside_exclusive_call_is_refused(self, model):
        class Reentrant:
            def __float__(self):
                model.set_tree_weights([])
                return 0.0

        with pytest.raises(RuntimeError) as exc_info:
            model.add_leaf_corrections([], [], [Reentrant()])
        # The inner refusal surfaces before the outer call's length check could.
        assert str(exc_info.value) == IN_USE_BY_ANOTHER_CALL
        assert model.set_tree_weights([]) is None

    def test_exclusive_call_inside_shared_call_is_refused(self, model, x):
        class Reentrant:
            def __index__(self):
                model.set_tree_weights([])
                return 1

        with pytest.raises(RuntimeError) as exc_info:
            model.predict_truncated(x, Reentrant())
        assert str(exc_info.value) == IN_USE_BY_ANOTHER_CALL
        assert model.set_tree_weights([]) is None

    def test_shared_calls_nest(self, model, x):
        seen = []

        class Reentrant:
            def __index__(self):
                seen.append((model.n_trees(), model.tree_info(), model.task_name()))
                return 3

        with pytest.raises(RuntimeError) as exc_info:
            model.predict_truncated(x, Reentrant())
        assert str(exc_info.value) == UNTRAINED
        assert seen == [(0, [], "regression")]
        assert model.set_tree_weights([]) is None

    def test_inner_refusal_can_be_caught_and_outer_call_continues(self, model, x):
        inner = []

        class Reentrant:
            def __index__(self):
                try:
                    model.set_soft_predict_bandwidth(2.0)
                except RuntimeError as exc:
                    inner.append(str(exc))
                return 0

        with pytest.raises(RuntimeError) as exc_info:
            model.predict_checkpoints(x, [Reentrant(), Reentrant()])
        assert str(exc_info.value) == UNTRAINED
        assert inner == [IN_USE_BY_ANOTHER_CALL, IN_USE_BY_ANOTHER_CALL]

    def test_fit_holds_the_model_exclusively_while_converting(self, model, x, y):
        class Reentrant:
            def __index__(self):
                model.predict(x)
                return 1

        with pytest.raises(RuntimeError) as exc_info:
            model.fit(x, y, Reentrant())
        assert str(exc_info.value) == CHANGED_BY_ANOTHER_CALL
        with pytest.raises(RuntimeError) as exc_info:
            model.predict(x)
        assert str(exc_info.value) == UNTRAINED

    def test_other_models_are_not_affected(self, model):
        other = OrnavexModel(task="binary")

        class UsesOther:
            def __float__(self):
                other.set_soft_predict_bandwidth(3.0)
                return float(other.n_trees())

        assert model.set_soft_predict_bandwidth(UsesOther()) is None
        assert other.task_name() == "binary"


class SubArray(np.ndarray):
    pass


_BASE = np.arange(60, dtype=np.float64).reshape(10, 6)


@pytest.mark.parametrize(
    "matrix",
    [
        np.asfortranarray(_BASE),
        _BASE[:, ::2],
        _BASE[::-1, ::-3],
        _BASE.view(SubArray),
        np.zeros((0, 3)),
        np.zeros((3, 0)),
        _BASE.astype(np.dtype("=f8")),
    ],
    ids=["fortran", "strided", "negative-strides", "subclass", "no-rows", "no-columns",
         "native-f8"],
)
def test_any_float64_matrix_passes_the_array_check(model, matrix):
    with pytest.raises(RuntimeError) as exc_info:
        model.predict(matrix)
    assert str(exc_info.value) == UNTRAINED
