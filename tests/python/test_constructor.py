"""OrnavexModel(...): parsing of the 147 settings and their conversion rules.

The stored (clamped) values are not readable from Python; the clamps are covered by the
native tests. Here a setting is observed through construction succeeding or failing with the
right error, and through task_name().
"""

import numpy as np
import pytest

import ornavex
from model_settings import (
    BOOL,
    DEFAULT,
    KIND,
    LIST_KINDS,
    NAMES,
    TEXT,
    U8,
    U64,
    VALID_VALUE,
    names_of,
)
from support import assert_prefixed, assert_range_overflow, assert_unprefixed_overflow

OrnavexModel = ornavex.OrnavexModel

ALL_DEFAULTS = [DEFAULT[name] for name in NAMES]


# One setting of every kind but the optional seed, and the first setting.
NONE_REFUSED_SAMPLE = ["learning_rate", "max_depth", "complement_debias_mode", "honest",
                       "task", "feature_gain_prior", "cat_features", "monotone_constraints",
                       "feature_view_groups", "jit_ltso_enabled"]


class Flag:
    """Truthy, but neither a bool nor a NumPy boolean."""

    def __bool__(self):
        return True


def test_no_arguments_builds_an_untrained_regression_model():
    model = OrnavexModel()
    assert model.task_name() == "regression"
    assert model.n_trees() == 0


def test_every_setting_by_keyword_with_an_unusual_valid_value():
    kwargs = {name: VALID_VALUE[KIND[name]] for name in NAMES}
    model = OrnavexModel(**kwargs)
    assert model.task_name() == "something-unknown"


def test_all_147_settings_by_position():
    model = OrnavexModel(*ALL_DEFAULTS)
    assert model.task_name() == "regression"


def test_positional_arguments_fill_settings_in_keyword_order():
    task_position = NAMES.index("task")
    model = OrnavexModel(*ALL_DEFAULTS[:task_position], "binary")
    assert model.task_name() == "binary"


class TestParsing:
    def test_too_many_positional_arguments(self):
        with pytest.raises(TypeError) as exc_info:
            OrnavexModel(*ALL_DEFAULTS, 0)
        assert str(exc_info.value) == (
            "OrnavexModel.__new__() takes from 0 to 147 positional arguments but 148 were given"
        )

    def test_unexpected_keyword(self):
        with pytest.raises(TypeError) as exc_info:
            OrnavexModel(learning_rat=0.1)
        assert str(exc_info.value) == (
            "OrnavexModel.__new__() got an unexpected keyword argument 'learning_rat'"
        )

    def test_keyword_repeating_a_positional_argument(self):
        with pytest.raises(TypeError) as exc_info:
            OrnavexModel(0.1, 4, max_depth=5)
        assert str(exc_info.value) == (
            "OrnavexModel.__new__() got multiple values for argument 'max_depth'"
        )

    def test_parsing_errors_come_before_conversion(self):
        with pytest.raises(TypeError) as exc_info:
            OrnavexModel("not a float", bogus=1)
        assert "unexpected keyword argument 'bogus'" in str(exc_info.value)


class TestConversionErrorsNameTheSetting:
    @pytest.mark.parametrize("position", range(len(NAMES)), ids=NAMES)
    def test_unconvertible_positional_value(self, position):
        with pytest.raises(TypeError) as exc_info:
            OrnavexModel(*ALL_DEFAULTS[:position], object())
        assert_prefixed(exc_info, NAMES[position])

    @pytest.mark.parametrize("name", NONE_REFUSED_SAMPLE)
    def test_none_is_a_value_not_an_absent_setting(self, name):
        with pytest.raises(TypeError) as exc_info:
            OrnavexModel(**{name: None})
        assert_prefixed(exc_info, name)

    def test_first_failing_setting_in_keyword_order_wins(self):
        bad = {name: object() for name in reversed(NAMES)}
        with pytest.raises(TypeError) as exc_info:
            OrnavexModel(**bad)
        assert_prefixed(exc_info, "learning_rate")

    @pytest.mark.parametrize(
        "kwargs, expected_type, name",
        [
            # honest (24) comes after max_depth (2), whatever the call order.
            ({"honest": 1, "max_depth": 2.5}, TypeError, "max_depth"),
            ({"jit_ltso_enabled": 1, "max_depth": -1}, OverflowError, None),
            ({"task": 5, "learning_rate": "x"}, TypeError, "learning_rate"),
            ({"max_depth": -1, "learning_rate": "x"}, TypeError, "learning_rate"),
            ({"feature_view_groups": [2**32], "cat_features": [1]}, TypeError, "cat_features"),
        ],
    )
    def test_order_of_conversion_is_keyword_order(self, kwargs, expected_type, name):
        with pytest.raises(expected_type) as exc_info:
            OrnavexModel(**kwargs)
        if name is not None:
            assert_prefixed(exc_info, name)


class TestNumericSettings:
    @pytest.mark.parametrize(
        "value", [3, True, np.int64(7), np.uint64(2**64 - 1), 2**64 - 1, 0], ids=repr
    )
    @pytest.mark.parametrize("name", ["max_depth", "num_bins", "jit_catpair_min_node_rows"])
    def test_unsigned_accepts_integers_and_index_objects(self, name, value):
        OrnavexModel(**{name: value})

    @pytest.mark.parametrize("name", names_of(U64))
    def test_unsigned_refuses_a_float(self, name):
        with pytest.raises(TypeError) as exc_info:
            OrnavexModel(**{name: 2.5})
        assert_prefixed(exc_info, name)

    @pytest.mark.parametrize("value", ["3", np.float64(3.0)], ids=repr)
    def test_unsigned_refuses_other_non_integers(self, value):
        with pytest.raises(TypeError) as exc_info:
            OrnavexModel(max_depth=value)
        assert_prefixed(exc_info, "max_depth")

    @pytest.mark.parametrize("name", names_of(U64))
    def test_unsigned_negative_is_an_overflow_naming_the_range(self, name):
        with pytest.raises(OverflowError) as exc_info:
            OrnavexModel(**{name: -1})
        assert_range_overflow(exc_info)

    def test_unsigned_above_64_bits_is_an_overflow_naming_the_range(self):
        with pytest.raises(OverflowError) as exc_info:
            OrnavexModel(num_bins=2**64)
        assert_range_overflow(exc_info)

    @pytest.mark.parametrize("name", names_of(U8))
    def test_narrow_integer_range(self, name):
        OrnavexModel(**{name: 0})
        OrnavexModel(**{name: 255})
        for value in (256, -1, 1000):
            with pytest.raises(OverflowError) as exc_info:
                OrnavexModel(**{name: value})
            assert_range_overflow(exc_info)
        with pytest.raises(OverflowError) as exc_info:
            OrnavexModel(**{name: 2**64})
        assert_range_overflow(exc_info)
        with pytest.raises(TypeError) as exc_info:
            OrnavexModel(**{name: 2.0})
        assert_prefixed(exc_info, name)

    @pytest.mark.parametrize(
        "value",
        [1, True, -0.0, float("nan"), float("inf"), -1e300, np.float32(0.5), np.int64(2)],
        ids=repr,
    )
    def test_float_accepts_floats_ints_and_numpy_scalars(self, value):
        OrnavexModel(learning_rate=value, subsample_rate=value, soft_predict_bandwidth=value)

    def test_float_accepts_objects_with_float_conversion(self):
        class Half:
            def __float__(self):
                return 0.5

        OrnavexModel(learning_rate=Half())

    def test_float_overflow_from_huge_int_is_not_prefixed(self):
        with pytest.raises(OverflowError) as exc_info:
            OrnavexModel(learning_rate=10**400)
        assert_unprefixed_overflow(exc_info)

    @pytest.mark.parametrize("value", [None, 0, 2**64 - 1, True, np.uint64(5)], ids=repr)
    def test_seed_accepts_none_and_unsigned_integers(self, value):
        OrnavexModel(seed=value)

    @pytest.mark.parametrize("value", [-1, 2**64], ids=repr)
    def test_seed_out_of_range(self, value):
        with pytest.raises(OverflowError) as exc_info:
            OrnavexModel(seed=value)
        assert_range_overflow(exc_info)

    @pytest.mark.parametrize("value", ["1", 1.0], ids=repr)
    def test_seed_refuses_non_integers(self, value):
        with pytest.raises(TypeError) as exc_info:
            OrnavexModel(seed=value)
        assert_prefixed(exc_info, "seed")


class TestBoolSettings:
    @pytest.mark.parametrize("value", [True, False, np.True_, np.False_], ids=repr)
    def test_accepts_python_and_numpy_booleans(self, value):
        OrnavexModel(honest=value, cfe_demote_raw=value, jit_ltso_enabled=value)

    @pytest.mark.parametrize("name", names_of(BOOL))
    def test_int_is_not_a_bool(self, name):
        with pytest.raises(TypeError) as exc_info:
            OrnavexModel(**{name: 1})
        assert_prefixed(exc_info, name, "'int' object is not an instance of 'bool'")

    @pytest.mark.parametrize(
        "value, given",
        [(0, "'int'"), (1.0, "'float'"), ("True", "'str'"), (None, "'None' is")],
        ids=repr,
    )
    def test_non_bool_values_are_type_mismatches(self, value, given):
        with pytest.raises(TypeError) as exc_info:
            OrnavexModel(honest=value)
        assert_prefixed(exc_info, "honest")
        assert given in str(exc_info.value)
        assert str(exc_info.value).endswith("not an instance of 'bool'")

    def test_truthy_object_outside_numpy_is_refused(self):
        with pytest.raises(TypeError) as exc_info:
            OrnavexModel(honest=Flag())
        assert_prefixed(exc_info, "honest", "'Flag' object is not an instance of 'bool'")

    def test_numpy_named_boolean_type_uses_its_truth_conversion(self):
        NumpyLikeBool = type("bool_", (), {"__module__": "numpy", "__bool__": lambda s: False})
        OrnavexModel(honest=NumpyLikeBool())

    def test_numpy_named_boolean_type_without_truth_conversion(self):
        NoTruth = type("bool", (), {"__module__": "numpy"})
        with pytest.raises(TypeError) as exc_info:
            OrnavexModel(honest=NoTruth())
        assert_prefixed(exc_info, "honest")
        assert "does not define a '__bool__' conversion" in str(exc_info.value)


class TestTextSettings:
    @pytest.mark.parametrize(
        "task",
        ["regression", "binary", "poisson", "rank", "multiclass", "Multiclass", "no-such-task",
         "", "régression ✓", "a\x00b"],
    )
    def test_task_text_is_kept_unchanged(self, task):
        assert OrnavexModel(task=task).task_name() == task

    @pytest.mark.parametrize("name", names_of(TEXT))
    def test_non_text_refused(self, name):
        with pytest.raises(TypeError) as exc_info:
            OrnavexModel(**{name: 5})
        assert_prefixed(exc_info, name, "'int' object is not an instance of 'str'")

    def test_bytes_are_not_text(self):
        with pytest.raises(TypeError) as exc_info:
            OrnavexModel(task=b"binary")
        assert_prefixed(exc_info, "task", "'bytes' object is not an instance of 'str'")

    def test_none_text_refused(self):
        with pytest.raises(TypeError) as exc_info:
            OrnavexModel(grow_policy=None)
        assert_prefixed(exc_info, "grow_policy", "'None' is not an instance of 'str'")

    def test_other_text_settings_accept_unknown_values(self):
        model = OrnavexModel(
            grow_policy="spiral", eval_metric="AUC", split_criterion="", phase_schedule="x;y",
            residual_focus_mode="?", residual_focus_hessian_mode="none",
        )
        assert model.task_name() == "regression"


class TestListSettings:
    @pytest.mark.parametrize("name", names_of(*LIST_KINDS))
    @pytest.mark.parametrize("container", [list, tuple], ids=["list", "tuple"])
    def test_lists_and_tuples_accepted(self, name, container):
        OrnavexModel(**{name: container(VALID_VALUE[KIND[name]])})
        OrnavexModel(**{name: container()})

    @pytest.mark.parametrize(
        "name, array",
        [
            ("feature_gain_prior", np.array([0.5, 2.0])),
            ("class_weights", np.array([1, 2], dtype=np.int64)),
            ("cat_features", np.array([True, False, True])),
            ("monotone_constraints", np.array([1, -1, 0], dtype=np.int8)),
            ("feature_view_groups", np.array([0, 3], dtype=np.uint32)),
        ],
    )
    def test_numpy_arrays_accepted(self, name, array):
        OrnavexModel(**{name: array})

    @pytest.mark.parametrize("name", names_of(*LIST_KINDS))
    def test_text_refused(self, name):
        with pytest.raises(TypeError) as exc_info:
            OrnavexModel(**{name: "10"})
        assert_prefixed(exc_info, name)

    @pytest.mark.parametrize("name", names_of(*LIST_KINDS))
    @pytest.mark.parametrize("value, given", [({1}, "set"), ({1: 1}, "dict"), (3, "int")],
                             ids=["set", "dict", "int"])
    def test_non_sequences_refused(self, name, value, given):
        with pytest.raises(TypeError) as exc_info:
            OrnavexModel(**{name: value})
        assert_prefixed(exc_info, name, f"'{given}' object is not an instance of 'Sequence'")

    @pytest.mark.parametrize(
        "name, items",
        [
            ("cat_features", [True, 1]),
            ("cat_features", [0]),
            ("cat_features", [True, None]),
            ("feature_gain_prior", [1.0, "2"]),
            ("class_weights", [None]),
            ("monotone_constraints", [1.5]),
            ("feature_view_groups", ["1"]),
        ],
        ids=repr,
    )
    def test_bad_item_refused_with_setting_name(self, name, items):
        with pytest.raises(TypeError) as exc_info:
            OrnavexModel(**{name: items})
        assert_prefixed(exc_info, name)

    def test_cat_features_int_items_are_not_bools(self):
        with pytest.raises(TypeError) as exc_info:
            OrnavexModel(cat_features=[1, 0])
        assert_prefixed(exc_info, "cat_features", "'int' object is not an instance of 'bool'")

    def test_cat_features_numpy_bool_items(self):
        OrnavexModel(cat_features=[np.True_, False, np.bool_(False)])

    @pytest.mark.parametrize(
        "name, ok, out_of_range",
        [
            ("monotone_constraints", [127, -128, 0], [[128], [-129], [0, 1000]]),
            ("feature_view_groups", [0, 2**32 - 1], [[2**32], [-1], [0, 2**40]]),
        ],
    )
    def test_narrow_list_items_range(self, name, ok, out_of_range):
        OrnavexModel(**{name: ok})
        for items in out_of_range:
            with pytest.raises(OverflowError) as exc_info:
                OrnavexModel(**{name: items})
            assert_range_overflow(exc_info)

    def test_float_list_item_overflow_is_not_prefixed(self):
        with pytest.raises(OverflowError) as exc_info:
            OrnavexModel(feature_gain_prior=[1.0, 10**400])
        assert_unprefixed_overflow(exc_info)

