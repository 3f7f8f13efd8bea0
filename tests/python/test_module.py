"""What the interpreter sees of the module: names, classes, signatures and documentation."""

import gc
import importlib.util
import inspect
import weakref

import numpy as np
import pytest

import ornavex
from model_settings import NAMES, signature_default
from support import assert_prefixed

OrnavexModel = ornavex.OrnavexModel
OrnavexDataset = ornavex.OrnavexDataset

FUNCTIONS = {
    "pcf_hash_keys": "(x, cols, hash_bins)",
    "pcf_posterior_apply": "(keys_fit, y_fit, keys_apply, n_classes, alpha, global_prior)",
    "pcf_posterior_oof_apply": (
        "(keys_fit, y_fit, fold_ids, keys_apply, n_classes, alpha, global_prior)"
    ),
}

# method -> text signature; every method also carries a description
METHODS = {
    "fit": (
        "($self, x, y, n_rounds, eval_x=None, eval_y=None, init_score=None, "
        "eval_init_score=None, sample_weight=None)"
    ),
    "fit_binned": "($self, dataset, n_rounds, init_score=None, sample_weight=None, eval_init_score=None)",
    "predict": "($self, x, init_score=None)",
    "predict_truncated": "($self, x, n_trees, init_score=None)",
    "predict_checkpoints": "($self, x, checkpoints, init_score=None)",
    "predict_pruned": "($self, x, tau)",
    "predict_with_tree_mask": "($self, x, mask)",
    "leaf_indices": "($self, x)",
    "set_soft_predict_bandwidth": "($self, bw)",
    "set_tree_weights": "($self, weights)",
    "add_leaf_corrections": "($self, tree_idx, node_idx, delta)",
    "tree_weights": "($self)",
    "tree_info": "($self)",
    "task_name": "($self)",
    "n_classes": "($self)",
    "n_trees": "($self)",
    "best_tree_count": "($self)",
    "val_loss_history": "($self)",
    "split_op_counts": "($self)",
    "lookup_op_counts": "($self)",
    "feature_split_counts": "($self)",
    "save_model": "($self, path)",
    "load_model": "(path)",
}


class TestModuleObject:
    def test_all_lists_the_five_names_in_registration_order(self):
        assert ornavex.__all__ == [
            "OrnavexModel",
            "OrnavexDataset",
            "pcf_hash_keys",
            "pcf_posterior_apply",
            "pcf_posterior_oof_apply",
        ]
        for name in ornavex.__all__:
            assert hasattr(ornavex, name)

    def test_module_doc_is_present_and_empty(self):
        assert ornavex.__doc__ == ""

    def test_second_module_object_shares_classes_but_gets_new_functions(self):
        module_record = ornavex.__spec__
        other = importlib.util.module_from_spec(module_record)
        module_record.loader.exec_module(other)
        assert other is not ornavex
        assert other.__all__ == ornavex.__all__
        assert other.OrnavexModel is OrnavexModel
        assert other.OrnavexDataset is OrnavexDataset
        for name in FUNCTIONS:
            assert getattr(other, name) is not getattr(ornavex, name)
            assert getattr(other, name).__self__ is other


class TestFunctions:
    @pytest.mark.parametrize("name, text_signature", sorted(FUNCTIONS.items()))
    def test_function_is_bound_to_module_with_signature_and_description(self, name, text_signature):
        fn = getattr(ornavex, name)
        assert callable(fn)
        assert fn.__name__ == name
        assert fn.__module__ == "ornavex"
        assert fn.__self__ is ornavex
        assert fn.__text_signature__ == text_signature
        assert fn.__doc__

    @pytest.mark.parametrize(
        "call, message",
        [
            (
                lambda: ornavex.pcf_hash_keys(),
                "pcf_hash_keys() missing 3 required positional arguments: "
                "'x', 'cols', and 'hash_bins'",
            ),
            (
                lambda: ornavex.pcf_hash_keys(hash_bins=4),
                "pcf_hash_keys() missing 2 required positional arguments: 'x' and 'cols'",
            ),
            (
                lambda: ornavex.pcf_posterior_apply(1, 2),
                "pcf_posterior_apply() missing 4 required positional arguments: "
                "'keys_apply', 'n_classes', 'alpha', and 'global_prior'",
            ),
            (
                lambda: ornavex.pcf_posterior_oof_apply(1, 2, 3, 4, 5, 6),
                "pcf_posterior_oof_apply() missing 1 required positional argument: "
                "'global_prior'",
            ),
            (
                lambda: ornavex.pcf_hash_keys(1, 2, 3, 4),
                "pcf_hash_keys() takes 3 positional arguments but 4 were given",
            ),
            (
                lambda: ornavex.pcf_hash_keys(1, 2, 3, bins=4),
                "pcf_hash_keys() got an unexpected keyword argument 'bins'",
            ),
            (
                lambda: ornavex.pcf_hash_keys(1, 2, 3, x=4),
                "pcf_hash_keys() got multiple values for argument 'x'",
            ),
        ],
    )
    def test_argument_parsing_messages(self, call, message):
        with pytest.raises(TypeError) as exc_info:
            call()
        assert str(exc_info.value) == message


class TestClasses:
    @pytest.mark.parametrize("cls", [OrnavexModel, OrnavexDataset])
    def test_class_names_and_module(self, cls):
        assert cls.__module__ == "ornavex"
        assert cls.__qualname__ == cls.__name__
        assert cls.__bases__ == (object,)

    @pytest.mark.parametrize("cls", [OrnavexModel, OrnavexDataset])
    def test_class_cannot_be_subclassed(self, cls):
        with pytest.raises(TypeError):
            type("Derived", (cls,), {})

    def test_instance_has_no_dict_no_weakref_and_is_not_gc_tracked(self, model):
        assert not hasattr(model, "__dict__")
        with pytest.raises(AttributeError):
            model.extra = 1
        with pytest.raises(TypeError):
            weakref.ref(model)
        assert not gc.is_tracked(model)

    def test_instances_are_independent_objects(self):
        a = OrnavexModel(task="binary")
        b = OrnavexModel(task="poisson")
        assert type(a) is OrnavexModel
        assert (a.task_name(), b.task_name()) == ("binary", "poisson")

    def test_dataset_properties_are_read_only_descriptors(self):
        for name in ("n_rows", "has_eval", "n_features", "n_features_raw"):
            descriptor = inspect.getattr_static(OrnavexDataset, name)
            assert inspect.isdatadescriptor(descriptor), name

    @pytest.mark.parametrize("name", ["n_trees", "tree_info", "task_name", "tree_weights"])
    def test_method_refuses_a_foreign_receiver(self, name):
        with pytest.raises(TypeError):
            getattr(OrnavexModel, name)(object())


class TestSignatures:
    def test_model_signature_lists_every_setting_in_keyword_order(self):
        params = list(inspect.signature(OrnavexModel).parameters.values())
        assert [p.name for p in params] == NAMES
        for p in params:
            assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD, p.name

    def test_model_signature_defaults(self):
        params = inspect.signature(OrnavexModel).parameters
        wrong = {}
        for name in NAMES:
            got = params[name].default
            want = signature_default(name)
            # Compare type too: 1.0 must not be spelled 1, False must not be spelled 0.
            if type(got) is not type(want) or got != want:
                wrong[name] = (got, want)
        assert wrong == {}

    def test_model_class_description_points_to_the_settings_page(self):
        description = OrnavexModel.__doc__
        assert "All 147 settings are keyword arguments" in description and "docs/settings.md" in description
        assert "np.asarray(y, dtype=np.float64)" in description

    def test_predict_says_what_a_model_fitted_with_offsets_serves_without_them(self):
        rng = np.random.default_rng(1)
        x, exposure = rng.normal(size=(3000, 2)), rng.uniform(0.05, 1.0, 3000)
        rate = np.exp(-2.0 + 0.5 * x[:, 0])
        model = OrnavexModel(task="poisson", learning_rate=0.1, max_depth=3)
        model.fit(x, rng.poisson(rate * exposure).astype(np.float64), 100, init_score=np.log(exposure))
        # Served with its offsets, a row gets its own mean; without them, neither that nor a unit's.
        assert 0.9 < np.mean(model.predict(x, init_score=np.log(exposure)) / (rate * exposure)) < 1.1
        assert np.mean(model.predict(x) / rate) < 0.5
        assert "init_score=np.log(exposure)" in OrnavexModel.predict.__doc__

    def test_dataset_signature_and_description(self):
        sig = inspect.signature(OrnavexDataset)
        assert str(sig) == (
            "(x, y, cat_features=Ellipsis, num_bins=256, max_cat_bins=0, eval_x=None, "
            "eval_y=None, split_pessimism=0.0)"
        )
        assert OrnavexDataset.__doc__

    def test_model_has_exactly_the_documented_methods(self):
        own = {
            name
            for name, value in vars(OrnavexModel).items()
            if not name.startswith("__") and callable(getattr(OrnavexModel, name))
        }
        assert own == set(METHODS)

    @pytest.mark.parametrize("name", sorted(METHODS))
    def test_method_text_signature(self, name):
        assert getattr(OrnavexModel, name).__text_signature__ == METHODS[name]

    @pytest.mark.parametrize("name", sorted(METHODS))
    def test_every_method_has_a_description(self, name):
        assert getattr(OrnavexModel, name).__doc__

    @pytest.mark.parametrize(
        "name, text",
        [
            ("tree_weights", "Return per-tree weights. Empty means every tree has weight 1.0."),
            ("n_trees", "The number of trees in the model."),
        ],
    )
    def test_quoted_descriptions(self, name, text):
        assert getattr(OrnavexModel, name).__doc__ == text

    def test_load_model_is_static(self):
        assert isinstance(inspect.getattr_static(OrnavexModel, "load_model"), staticmethod)


class TestLoadModelArguments:
    """Only the argument handling; reading model files is covered with persistence."""

    def test_missing_path(self):
        with pytest.raises(TypeError) as exc_info:
            OrnavexModel.load_model()
        assert str(exc_info.value) == (
            "OrnavexModel.load_model() missing 1 required positional argument: 'path'"
        )

    def test_path_must_be_text(self):
        with pytest.raises(TypeError) as exc_info:
            OrnavexModel.load_model(123)
        assert_prefixed(exc_info, "path", "'int' object is not an instance of 'str'")
