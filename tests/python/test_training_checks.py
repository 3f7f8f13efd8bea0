"""Argument checks of fit and fit_binned, and the order they run in."""

import numpy as np
import pytest

import ornavex
from support import assert_not_ndarray, assert_prefixed, assert_range_overflow

OrnavexModel = ornavex.OrnavexModel

INIT_KIND = "init_score must be a 1-D float64 numpy array"
WEIGHT_KIND = "sample_weight must be a 1-D float64 numpy array"
EVAL_INIT_KIND = "eval_init_score must be a 1-D float64 numpy array"
NEEDS_EVAL = "eval_init_score requires eval_x/eval_y"

NOT_1D_FLOAT64 = [
    pytest.param([0.0] * 10, id="list"),
    pytest.param(np.zeros((10, 1)), id="2-d"),
    pytest.param(np.zeros(10, dtype=np.float32), id="float32"),
    pytest.param(np.zeros(10, dtype=np.int64), id="int64"),
    pytest.param("0" * 10, id="str"),
]


@pytest.fixture
def eval_x():
    return np.linspace(0.0, 1.0, 12).reshape(4, 3)


@pytest.fixture
def eval_y():
    return np.array([9.0, 0.0, 1.0, 2.0])


def value_error(call, *args, **kwargs):
    with pytest.raises(ValueError) as exc_info:
        call(*args, **kwargs)
    return str(exc_info.value)


class TestRounds:
    @pytest.mark.parametrize("n_rounds", [-1, 2**64], ids=repr)
    def test_out_of_range_is_an_overflow_naming_the_range(self, model, x, y, n_rounds):
        with pytest.raises(OverflowError) as exc_info:
            model.fit(x, y, n_rounds)
        assert_range_overflow(exc_info)

    @pytest.mark.parametrize("n_rounds", [1.5, "3", None, [1], np.float64(2.0)], ids=repr)
    def test_non_integer_is_refused_with_its_name(self, model, x, y, n_rounds):
        with pytest.raises(TypeError) as exc_info:
            model.fit(x, y, n_rounds)
        assert_prefixed(exc_info, "n_rounds")

    def test_rounds_are_converted_before_the_matrices(self, model):
        with pytest.raises(OverflowError):
            model.fit("not a matrix", "not a vector", -1)
        with pytest.raises(TypeError) as exc_info:
            model.fit("not a matrix", "not a vector", 1.5)
        assert_prefixed(exc_info, "n_rounds")

    @pytest.mark.parametrize("n_rounds", [0, 1, np.uint8(2), True], ids=repr)
    def test_valid_round_counts(self, model, x, y, passes_checks, n_rounds):
        assert passes_checks(model.fit, x, y, n_rounds) is None


class TestMatrices:
    @pytest.mark.parametrize(
        "bad, given",
        [
            ([[1.0, 2.0]] * 10, "list"),
            (np.zeros((10, 3), dtype=np.float32), "ndarray"),
            (np.zeros(10), "ndarray"),
            (np.zeros((10, 3, 1)), "ndarray"),
            (None, "None"),
        ],
        ids=["list", "float32", "1-d", "3-d", "None"],
    )
    def test_x_must_be_a_2d_float64_array(self, model, y, bad, given):
        with pytest.raises(TypeError) as exc_info:
            model.fit(bad, y, 1)
        assert_not_ndarray(exc_info, given)

    @pytest.mark.parametrize(
        "bad, given",
        [
            ([0.0] * 10, "list"),
            (np.zeros((10, 1)), "ndarray"),
            (np.zeros(10, dtype=np.int32), "ndarray"),
            (None, "None"),
        ],
        ids=["list", "2-d", "int32", "None"],
    )
    def test_y_must_be_a_1d_float64_array(self, model, x, bad, given):
        with pytest.raises(TypeError) as exc_info:
            model.fit(x, bad, 1)
        assert_not_ndarray(exc_info, given)

    def test_x_is_checked_before_y(self, model):
        with pytest.raises(TypeError) as exc_info:
            model.fit(np.zeros((2, 2), dtype=np.float32), [0.0, 1.0], 1)
        assert_not_ndarray(exc_info, "ndarray")

    def test_y_is_checked_before_optional_arrays(self, model, x):
        with pytest.raises(TypeError) as exc_info:
            model.fit(x, [0.0] * 10, 1, init_score=[0.0], sample_weight="bad")
        assert_not_ndarray(exc_info, "list")

    @pytest.mark.parametrize(
        "layout",
        [np.asfortranarray, lambda m: np.repeat(m, 2, axis=1)[:, ::2], lambda m: m[::-1]],
        ids=["fortran", "strided", "reversed"],
    )
    def test_any_memory_order_is_accepted(self, model, x, y, passes_checks, layout):
        assert passes_checks(model.fit, layout(x), y, 1) is None

    def test_none_for_every_optional_array_means_not_given(self, model, x, y, passes_checks):
        assert passes_checks(model.fit, x, y, 1, None, None, None, None, None) is None

    def test_all_arguments_by_keyword(self, model, x, y, eval_x, eval_y, passes_checks):
        assert passes_checks(
            model.fit, sample_weight=np.ones(10), eval_init_score=np.zeros(4),
            init_score=np.zeros(10), eval_y=eval_y, eval_x=eval_x, n_rounds=1, y=y, x=x,
        ) is None


class TestInitScoreAndWeights:
    @pytest.mark.parametrize("init_score", NOT_1D_FLOAT64)
    def test_init_score_kind(self, model, x, y, init_score):
        assert value_error(model.fit, x, y, 1, init_score=init_score).startswith(INIT_KIND + ", got ")

    @pytest.mark.parametrize("length", [0, 5, 11])
    def test_init_score_length(self, model, x, y, length):
        assert value_error(model.fit, x, y, 1, init_score=np.zeros(length)) == (
            f"init_score length ({length}) must equal expected length (10)"
        )

    @pytest.mark.parametrize("weights", NOT_1D_FLOAT64)
    def test_sample_weight_kind(self, model, x, y, weights):
        assert value_error(model.fit, x, y, 1, sample_weight=weights).startswith(WEIGHT_KIND + ", got ")

    @pytest.mark.parametrize("length", [0, 3, 30])
    def test_sample_weight_length(self, model, x, y, length):
        assert value_error(model.fit, x, y, 1, sample_weight=np.ones(length)) == (
            f"sample_weight length ({length}) must equal n_rows (10)"
        )

    def test_init_score_is_checked_before_sample_weight(self, model, x, y):
        assert value_error(model.fit, x, y, 1, init_score=np.zeros(3),
                           sample_weight="bad") == (
            "init_score length (3) must equal expected length (10)"
        )

    def test_sample_weight_is_checked_before_the_evaluation_set(self, model, x, y, eval_y):
        assert value_error(model.fit, x, y, 1, eval_x="bad", eval_y=eval_y,
                           sample_weight=np.ones(2)) == (
            "sample_weight length (2) must equal n_rows (10)"
        )

    def test_valid_init_score_and_weights(self, model, x, y, passes_checks):
        assert passes_checks(model.fit, x, y, 1, init_score=np.zeros(10),
                             sample_weight=np.ones(10)) is None


class TestMulticlassLengths:
    @pytest.mark.parametrize(
        "labels, classes",
        [
            ([0, 1, 2, 0, 1, 2, 0, 1, 2, 0], 3),
            ([0, 0, 0, 4, 0, 0, 0, 0, 0, 0], 5),
            ([0] * 10, 1),
            ([0] * 9 + [99], 100),
        ],
        ids=["0-2", "sparse", "one class", "large"],
    )
    def test_init_score_has_one_entry_per_row_and_class(self, x, labels, classes):
        model = OrnavexModel(task="multiclass")
        y = np.array(labels, dtype=np.float64)
        layout = "" if classes == 1 else (
            f": one score per row and class, 10 rows x {classes} classes with the classes of a row adjacent")
        assert value_error(model.fit, x, y, 1, init_score=np.zeros(1)) == (
            f"init_score length (1) must equal expected length ({10 * classes})" + layout
        )

    def test_matching_multiclass_lengths_pass(self, x, y, eval_x, passes_checks):
        model = OrnavexModel(task="multiclass")
        eval_y = np.array([0.0, 1.0, 2.0, 1.0])
        assert passes_checks(model.fit, x, y, 1, eval_x=eval_x, eval_y=eval_y,
                             init_score=np.zeros(30), eval_init_score=np.zeros(12),
                             sample_weight=np.ones(10)) is None

    def test_sample_weight_stays_per_row(self, x, y):
        model = OrnavexModel(task="multiclass")
        assert value_error(model.fit, x, y, 1, sample_weight=np.ones(30)) == (
            "sample_weight length (30) must equal n_rows (10)"
        )

    def test_eval_init_score_uses_the_training_labels_class_count(self, x, y, eval_x, eval_y):
        # eval_y holds a 9, but the class count comes from the training labels (0..2).
        model = OrnavexModel(task="multiclass")
        assert value_error(model.fit, x, y, 1, eval_x=eval_x, eval_y=eval_y,
                           eval_init_score=np.zeros(4)) == (
            "eval_init_score length (4) must equal expected length (12): one score per row and class, "
            "4 rows x 3 classes with the classes of a row adjacent"
        )

    @pytest.mark.parametrize("task", ["binary", "Multiclass", "poisson", "rank", "other"])
    def test_other_tasks_expect_one_score_per_row(self, x, y, task):
        model = OrnavexModel(task=task)
        y = np.minimum(y, 1.0)  # labels every task can model
        assert value_error(model.fit, x, y, 1, init_score=np.zeros(30)) == (
            "init_score length (30) must equal expected length (10)"
        )


class TestEvaluationSet:
    @pytest.mark.parametrize(
        "kwargs",
        [{"eval_x": "not a matrix"}, {"eval_y": "not a vector"},
         {"eval_x": np.zeros((4, 3)), "eval_y": None}],
        ids=["only-eval_x", "only-eval_y", "eval_y-None"],
    )
    def test_half_an_evaluation_set_is_refused(self, model, x, y, kwargs):
        assert value_error(model.fit, x, y, 1, **kwargs) == "eval_x and eval_y must be provided together"

    @pytest.mark.parametrize(
        "kwargs, message",
        [({}, NEEDS_EVAL), ({"eval_x": np.zeros((4, 3))}, "eval_x and eval_y must be provided together"),
         ({"eval_y": np.zeros(4)}, "eval_x and eval_y must be provided together")],
        ids=["no-eval", "only-eval_x", "only-eval_y"],
    )
    @pytest.mark.parametrize("eval_init_score", [np.zeros(4), [0.0] * 4],
                             ids=["array", "list"])
    def test_eval_init_score_needs_an_evaluation_set(self, model, x, y, kwargs, message,
                                                     eval_init_score):
        assert value_error(model.fit, x, y, 1, eval_init_score=eval_init_score,
                           **kwargs) == message

    @pytest.mark.parametrize(
        "bad, given",
        [([[0.0, 0.0, 0.0]] * 4, "list"), (np.zeros(4), "ndarray"),
         (np.zeros((4, 3), dtype=np.float32), "ndarray")],
        ids=["list", "1-d", "float32"],
    )
    def test_eval_x_must_be_a_2d_float64_array(self, model, x, y, eval_y, bad, given):
        with pytest.raises(TypeError) as exc_info:
            model.fit(x, y, 1, eval_x=bad, eval_y=eval_y)
        assert_not_ndarray(exc_info, given)

    @pytest.mark.parametrize(
        "bad, given",
        [([0.0] * 4, "list"), (np.zeros((4, 1)), "ndarray")], ids=["list", "2-d"],
    )
    def test_eval_y_must_be_a_1d_float64_array(self, model, x, y, eval_x, bad, given):
        with pytest.raises(TypeError) as exc_info:
            model.fit(x, y, 1, eval_x=eval_x, eval_y=bad)
        assert_not_ndarray(exc_info, given)

    def test_eval_x_is_checked_before_eval_y(self, model, x, y):
        with pytest.raises(TypeError) as exc_info:
            model.fit(x, y, 1, eval_x=np.zeros(4), eval_y=[0.0] * 4)
        assert_not_ndarray(exc_info, "ndarray")

    def test_evaluation_arrays_are_checked_before_eval_init_score(self, model, x, y, eval_y):
        with pytest.raises(TypeError) as exc_info:
            model.fit(x, y, 1, eval_x=[[0.0]], eval_y=eval_y, eval_init_score="bad")
        assert_not_ndarray(exc_info, "list")

    @pytest.mark.parametrize("eval_init_score", NOT_1D_FLOAT64)
    def test_eval_init_score_kind(self, model, x, y, eval_x, eval_y, eval_init_score):
        assert value_error(model.fit, x, y, 1, eval_x=eval_x, eval_y=eval_y,
                           eval_init_score=eval_init_score).startswith(EVAL_INIT_KIND + ", got ")

    @pytest.mark.parametrize("length", [0, 3, 10])
    def test_eval_init_score_length_follows_the_evaluation_rows(self, model, x, y, eval_x,
                                                                eval_y, length):
        assert value_error(model.fit, x, y, 1, eval_x=eval_x, eval_y=eval_y,
                           eval_init_score=np.zeros(length)) == (
            f"eval_init_score length ({length}) must equal expected length (4)"
        )

    def test_complete_evaluation_set(self, model, x, y, eval_x, eval_y, passes_checks):
        assert passes_checks(model.fit, x, y, 2, eval_x, eval_y, np.zeros(10),
                             np.zeros(4)) is None


class TestFitBinnedDataset:
    @pytest.mark.parametrize(
        "make, given",
        [(object, "object"), (lambda: None, "None"), (OrnavexModel, "OrnavexModel"),
         (lambda: np.zeros((2, 2)), "ndarray")],
        ids=["object", "None", "model", "array"],
    )
    def test_dataset_must_be_an_ornavex_dataset(self, model, make, given):
        with pytest.raises(TypeError) as exc_info:
            model.fit_binned(make(), 1)
        assert_prefixed(exc_info, "dataset")
        msg = str(exc_info.value)
        assert given in msg
        assert msg.endswith("OrnavexDataset'"), msg

    def test_dataset_is_checked_before_rounds_and_settings(self):
        model = OrnavexModel(auto_interactions=True, jit_ltso_enabled=True)
        with pytest.raises(TypeError) as exc_info:
            model.fit_binned(object(), -1, init_score="bad")
        assert_prefixed(exc_info, "dataset")


class TestShapesTrainingNeeds:
    """Shapes the training relies on, refused before any training work starts."""

    @pytest.mark.parametrize(
        "x_rows, y_length, eval_shape, eval_y_length, message",
        [
            (10, 9, None, None, "y length (9) must equal X rows (10)"),
            (10, 10, (4, 2), 4, "eval_x width (2) must equal X width (3)"),
            (10, 10, (4, 3), 5, "eval_y length (5) must equal eval_x rows (4)"),
            (0, 0, None, None, "x has no rows: training needs at least one row"),
        ],
        ids=["y-length", "eval-width", "eval-y-length", "no-rows"],
    )
    def test_fit(self, model, x_rows, y_length, eval_shape, eval_y_length, message):
        evaluation = {} if eval_shape is None else {"eval_x": np.zeros(eval_shape),
                                                    "eval_y": np.zeros(eval_y_length)}
        assert value_error(model.fit, np.zeros((x_rows, 3)), np.zeros(y_length), 1,
                           **evaluation) == message
        with pytest.raises(RuntimeError, match="not trained"):
            model.predict(np.zeros((1, 3)))

    def test_fit_binned_needs_rows(self, model):
        dataset = ornavex.OrnavexDataset(np.zeros((0, 3)), np.zeros(0))
        assert value_error(model.fit_binned, dataset, 1) == (
            "OrnavexDataset has no rows: training needs at least one row")


class TestEvaluationStartMarginsOfBothFits:
    """fit_binned takes the evaluation rows' start margins as fit does: the same refusals, and a
    refused call keeps the model it had."""

    @pytest.mark.parametrize("task, bad", [
        ("regression", [0.0] * 4),
        ("regression", np.zeros((4, 1))),
        ("regression", np.zeros(3)),
        ("regression", np.array([0.0, np.nan, 0.0, 0.0])),
        ("regression", np.array([0.0, 0.0, np.inf, 0.0])),
        ("regression", np.array([0.0, 0.0, 0.0, 1e300])),
        ("multiclass", np.zeros(4)),
    ], ids=["list", "2-d", "length", "nan", "inf", "huge", "multiclass per row"])
    def test_fit_binned_refuses_what_fit_refuses(self, x, y, eval_x, task, bad):
        eval_y = np.array([0.0, 1.0, 2.0, 1.0])
        init = dict(init_score=np.zeros(30 if task == "multiclass" else 10))
        expected = value_error(OrnavexModel(task=task).fit, x, y, 1, eval_x=eval_x, eval_y=eval_y,
                               eval_init_score=bad, **init)
        model = OrnavexModel(task=task)
        model.fit(x, y, 2)
        before = model.predict(x)
        dataset = ornavex.OrnavexDataset(x, y, eval_x=eval_x, eval_y=eval_y)
        assert value_error(model.fit_binned, dataset, 1, eval_init_score=bad, **init) == expected
        assert np.array_equal(model.predict(x), before)

    def test_fit_binned_needs_evaluation_rows_for_them(self, model, x, y):
        assert value_error(model.fit_binned, ornavex.OrnavexDataset(x, y), 1, eval_init_score=np.zeros(4)) == (
            NEEDS_EVAL + ": build the OrnavexDataset with eval_x and eval_y")
