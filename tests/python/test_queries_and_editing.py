"""Introspection and post-fit editing on models that hold no trees."""

import math

import numpy as np
import pytest

import ornavex
from support import assert_prefixed, assert_range_overflow

OrnavexModel = ornavex.OrnavexModel

UNTRAINED_ANSWERS = [
    ("n_trees", 0),
    ("n_classes", 0),
    ("task_name", "regression"),
    ("tree_info", []),
    ("best_tree_count", 0),
    ("val_loss_history", []),
    ("split_op_counts", (0, 0, 0, 0, 0)),
    ("lookup_op_counts", (0, 0, 0, 0, 0)),
    ("feature_split_counts", [0.0]),
    ("tree_weights", []),
]


class TestIntrospection:
    @pytest.mark.parametrize("method, expected", UNTRAINED_ANSWERS)
    def test_new_model_answers(self, model, method, expected):
        got = getattr(model, method)()
        assert got == expected
        assert type(got) is type(expected)
        if isinstance(got, (list, tuple)):
            assert all(type(item) is type(e) for item, e in zip(got, expected))

    @pytest.mark.parametrize("method", ["tree_info", "val_loss_history",
                                        "feature_split_counts", "tree_weights"])
    def test_lists_are_fresh_copies(self, model, method):
        first = getattr(model, method)()
        first.append(99)
        assert getattr(model, method)() is not first
        assert 99 not in getattr(model, method)()

    def test_multiclass_model_has_no_classes_before_training(self):
        model = OrnavexModel(task="multiclass")
        assert (model.task_name(), model.n_classes(), model.n_trees()) == ("multiclass", 0, 0)

    def test_answers_do_not_depend_on_settings(self):
        model = OrnavexModel(task="rank", max_depth=2, cat_features=[True, False],
                             feature_gain_prior=[1.0, 2.0, 3.0])
        assert model.feature_split_counts() == [0.0]
        assert model.split_op_counts() == (0, 0, 0, 0, 0)


class TestSetTreeWeights:
    @pytest.mark.parametrize("empty", [[], (), np.array([], dtype=np.float64)],
                             ids=["list", "tuple", "array"])
    def test_empty_weights_are_accepted_without_trees(self, model, empty):
        assert model.set_tree_weights(empty) is None
        assert model.tree_weights() == []

    def test_by_keyword(self, model):
        assert model.set_tree_weights(weights=[]) is None

    @pytest.mark.parametrize("weights, given", [([1.0], 1), ([1.0, 2.0, 3.0], 3)])
    def test_length_must_equal_tree_count(self, model, weights, given):
        with pytest.raises(ValueError) as exc_info:
            model.set_tree_weights(weights)
        assert str(exc_info.value) == (
            f"tree weight length ({given}) must equal number of trees (0)"
        )
        assert model.tree_weights() == []

    @pytest.mark.parametrize("bad", [float("nan"), -1.0, float("inf")], ids=repr)
    def test_length_is_checked_before_values(self, model, bad):
        with pytest.raises(ValueError) as exc_info:
            model.set_tree_weights([bad])
        assert str(exc_info.value) == "tree weight length (1) must equal number of trees (0)"

    @pytest.mark.parametrize("weights", ["ab", "", None, {1.0}, 1.0, [1.0, "x"]], ids=repr)
    def test_conversion_errors_name_weights(self, model, weights):
        with pytest.raises(TypeError) as exc_info:
            model.set_tree_weights(weights)
        assert_prefixed(exc_info, "weights")


class TestAddLeafCorrections:
    def test_empty_corrections_do_nothing(self, model):
        assert model.add_leaf_corrections([], [], []) is None
        assert model.add_leaf_corrections((), np.array([], dtype=np.uint32), ()) is None

    @pytest.mark.parametrize(
        "tree_idx, node_idx, delta",
        [([0, 0], [3, 4], [0.5]), ([0], [], [1.0]), ([], [], [1.0]), ([7, 8], [1, 2], [])],
    )
    def test_lengths_must_match_before_any_index_is_checked(self, model, tree_idx, node_idx,
                                                            delta):
        with pytest.raises(ValueError) as exc_info:
            model.add_leaf_corrections(tree_idx, node_idx, delta)
        assert str(exc_info.value) == "tree_idx, node_idx and delta must have equal lengths"

    @pytest.mark.parametrize("tree", [0, 5, 2**32 - 1])
    def test_tree_index_out_of_range(self, model, tree):
        with pytest.raises(ValueError) as exc_info:
            model.add_leaf_corrections([tree], [0], [1.0])
        assert str(exc_info.value) == f"tree_idx {tree} out of range (0 trees)"

    @pytest.mark.parametrize(
        "tree_idx, node_idx",
        [([2**32], [0]), ([-1], [0]), ([0], [2**32]), ([0], [-1])],
    )
    def test_index_outside_u32_is_an_overflow(self, model, tree_idx, node_idx):
        with pytest.raises(OverflowError) as exc_info:
            model.add_leaf_corrections(tree_idx, node_idx, [1.0])
        assert_range_overflow(exc_info)

    @pytest.mark.parametrize(
        "args, expected_type, name",
        [
            (("x", [2**32], "y"), TypeError, "tree_idx"),
            (([0], [2**32], "y"), OverflowError, None),
            (([0], "x", "y"), TypeError, "node_idx"),
            (([0], [0], "y"), TypeError, "delta"),
            (([0], [0], [None]), TypeError, "delta"),
            (([0.5], [0], [1.0]), TypeError, "tree_idx"),
            # A conversion error wins over unequal lengths.
            (([0, 1], [0], ["y"]), TypeError, "delta"),
        ],
    )
    def test_arguments_are_converted_in_order(self, model, args, expected_type, name):
        with pytest.raises(expected_type) as exc_info:
            model.add_leaf_corrections(*args)
        if name is not None:
            assert_prefixed(exc_info, name)


class TestSoftPredictBandwidth:
    @pytest.mark.parametrize("bw", [25.0, -3.0, float("nan"), 7.0, -0.0, 0.0, 10.0,
                                    float("inf"), 3, True, np.float32(2.5)], ids=repr)
    def test_any_float_is_accepted_on_an_untrained_model(self, model, bw):
        assert model.set_soft_predict_bandwidth(bw) is None

    def test_by_keyword(self, model):
        assert model.set_soft_predict_bandwidth(bw=math.pi) is None

    @pytest.mark.parametrize("bw", ["1.0", None, [1.0]], ids=repr)
    def test_non_float_refused(self, model, bw):
        with pytest.raises(TypeError) as exc_info:
            model.set_soft_predict_bandwidth(bw)
        assert_prefixed(exc_info, "bw")

    def test_editing_leaves_queries_unchanged(self, model):
        model.set_soft_predict_bandwidth(4.0)
        model.set_tree_weights([])
        model.add_leaf_corrections([], [], [])
        assert [getattr(model, m)() for m, _ in UNTRAINED_ANSWERS] == [
            e for _, e in UNTRAINED_ANSWERS
        ]
