"""Results of the prediction methods on a model read from a model file.

No model can be trained here, so the model is the hand-built file of the model-file tests with
two small trees of our own:

    tree 0: x0 <= 1.0 (missing left) -> 1.0 | -1.0
    tree 1: x1 is level 5 of (3, 5, 7) (missing right) -> 0.5 | 2.0

with learning rate 0.3, tree weights 2.0 and 0.5, and the file's vertical prior as the start
value: 0.5, plus 0.1 when x0 > 1.0, plus 0.2 when x0 is missing.
"""

import copy
import json
import math
import pathlib

import numpy as np
import pytest

import ornavex

OrnavexModel = ornavex.OrnavexModel
SOURCE = pathlib.Path(__file__).parent / "data" / "hand_built_model.json"

X = np.array([[0.5, 5.0, 0.0], [1.5, 3.0, 0.0], [np.nan, 7.0, 0.0], [3.0, np.nan, 0.0]])
PRIOR = [0.5, 0.6, 0.7, 0.6]
TREE0 = [1.0, -1.0, 1.0, -1.0]
TREE1 = [0.5, 2.0, 2.0, 2.0]
LEAVES = [1, 1, 2, 2, 1, 2, 2, 2]


def split_tree(template, feature, left, right, missing_left, mask=None):
    tree = copy.deepcopy(template)
    n = 3
    tree.update(
        split_features=[feature, 0xFFFFFFFF, 0xFFFFFFFF],
        split_bins=[0] * n,
        values=[0.0, left, right],
        left_children=[1, 0, 0],
        right_children=[2, 0, 0],
        missing_goes_left=[missing_left, True, True],
        is_oblique_split=[False] * n,
        is_cat_split=[mask is not None, False, False],
        cat_left_masks=[mask or [], [], []],
        oblique_features=[0xFFFFFFFF] * (2 * n),
        oblique_weights=[0.0] * (2 * n),
        oblique_thresholds=[0.0] * n,
        cat_lookups=[None] * n,
        node_h_sum=[0.0] * n,
        node_count=[0] * n,
        cat_pair_feat2=[0xFFFFFFFF] * n,
        cat_pair_bucket_map_a=[[]] * n,
        cat_pair_bucket_map_b=[[]] * n,
        cat_pair_cell_mask=[0] * n,
        cat_pair_k_buckets=[0] * n,
    )
    return tree


def write_model(tmp_path, **fields):
    data = json.loads(SOURCE.read_text())
    model = data["model"]
    leaf = model["trees"][0]
    model["trees"] = [split_tree(leaf, 0, 1.0, -1.0, True),
                      split_tree(leaf, 1, 0.5, 2.0, False, mask=[0b10])]
    model["dart_tree_weights"] = [2.0, 0.5]
    model.update(fields)
    path = tmp_path / "model.json"
    path.write_text(json.dumps(data))
    return OrnavexModel.load_model(str(path))


@pytest.fixture
def model(tmp_path):
    return write_model(tmp_path)


def weighted(r, n_trees=2):
    f = PRIOR[r]
    for w, out in list(zip((2.0, 0.5), (TREE0[r], TREE1[r])))[:n_trees]:
        f = f + (w * 0.3) * out
    return f


def unweighted(r):
    return PRIOR[r] + TREE0[r] * 0.3 + TREE1[r] * 0.3


class TestPredict:
    def test_scores_in_a_new_array_that_owns_the_result(self, model):
        got = model.predict(X)
        assert type(got) is np.ndarray and got.dtype == np.float64 and got.shape == (4,)
        assert got.flags.writeable and got.flags.c_contiguous and got.base is not None
        assert got.tolist() == [weighted(r) for r in range(4)]

    def test_rows_of_another_width_are_read_at_the_training_width(self, model):
        with pytest.warns(UserWarning, match="x has 2 columns but the model was trained on 3"):
            assert model.predict(X[:, :2]).tolist() == model.predict(X).tolist()
        wider = np.hstack([X, np.zeros((4, 2))])
        with pytest.warns(UserWarning, match="x has 5 columns but the model was trained on 3"):
            assert model.predict(wider).tolist() == model.predict(X).tolist()

    def test_init_score_replaces_the_prior(self, model):
        init = np.array([1.0, 2.0, 3.0, 4.0])
        got = model.predict(X, init_score=init).tolist()
        assert got == pytest.approx([init[r] - PRIOR[r] + weighted(r) for r in range(4)])

    def test_any_memory_order(self, model):
        assert model.predict(np.asfortranarray(X)).tolist() == model.predict(X).tolist()
        assert model.predict(np.repeat(X, 2, axis=0)[::2]).tolist() == model.predict(X).tolist()

    def test_no_rows(self, model):
        assert model.predict(np.zeros((0, 3))).shape == (0,)
        assert model.leaf_indices(np.zeros((0, 3))) == []


class TestConsistency:
    def test_predict_equals_full_truncation_and_last_checkpoint(self, model):
        full = model.predict(X).tolist()
        assert model.predict_truncated(X, 2) == full
        assert model.predict_truncated(X, 2**64 - 1) == full
        one_tree = [weighted(r, 1) for r in range(4)]
        assert model.predict_checkpoints(X, [0, 1, 2]) == PRIOR + one_tree + full

    def test_truncation_to_no_trees_gives_the_start(self, model):
        assert model.predict_truncated(X, 0) == PRIOR

    def test_masks_of_ones_equal_pruning_at_zero_and_the_unweighted_sum(self, model):
        expected = [unweighted(r) for r in range(4)]
        assert model.predict_with_tree_mask(X, [1, 1]) == pytest.approx(expected)
        assert model.predict_with_tree_mask(X, b"") == model.predict_with_tree_mask(X, [1, 1])
        mask = bytearray(b"\x01\x07")
        assert model.predict_pruned(X, 0.0) == model.predict_with_tree_mask(X, mask)
        assert model.predict_with_tree_mask(X, [0, 0]) == PRIOR
        assert model.predict_with_tree_mask(X, [0]) == pytest.approx(
            [PRIOR[r] + TREE1[r] * 0.3 for r in range(4)])

    def test_leaf_indices_row_major(self, model):
        got = model.leaf_indices(X)
        assert got == LEAVES and all(type(v) is int for v in got)
        with pytest.warns(UserWarning, match="^leaf_indices: x has 1 columns"):
            assert model.leaf_indices(X[:, :1]) == [1, 2, 2, 2, 1, 2, 2, 2]  # x1 missing: right


class TestTasks:
    def test_poisson_exponentiates_predict_only(self, tmp_path):
        model = write_model(tmp_path, task="poisson")
        assert model.predict(X).tolist() == [math.exp(weighted(r)) for r in range(4)]
        assert model.predict_checkpoints(X, [2]) == [math.exp(weighted(r)) for r in range(4)]
        assert model.predict_pruned(X, 0.0) == pytest.approx([unweighted(r) for r in range(4)])

    def test_multiclass_classes_of_a_row_are_adjacent(self, tmp_path):
        model = write_model(tmp_path, task="multiclass", n_classes=2)
        got = model.predict(X).tolist()
        assert len(got) == 8
        for r in range(4):
            assert got[2 * r : 2 * r + 2] == [TREE0[r] * (2.0 * 0.3), TREE1[r] * (0.5 * 0.3)]
        init = np.arange(8, dtype=np.float64)
        shifted = model.predict_truncated(X, 5, init_score=init)
        assert shifted == pytest.approx([g + i for g, i in zip(got, init)])

    def test_soft_bandwidth_blends_at_the_edge_in_predict_only(self, model):
        at_edge = np.array([[1.0, 5.0, 0.0]])
        hard = model.predict(at_edge).tolist()
        model.set_soft_predict_bandwidth(1.0)
        # Half of tree 0 goes each way: its output is 0.
        assert model.predict(at_edge).tolist() == pytest.approx([0.5 + 0.5 * 0.3 * 0.5])
        assert model.predict_truncated(at_edge, 2) == hard


class TestInternalFailures:
    @pytest.mark.parametrize(
        "edit, text",
        [
            (lambda tree, model: tree.update(left_children=[0, 0, 0]),
             "tree 0: node 0 has child 0, which does not lead further down a tree of 3 nodes"),
            (lambda tree, model: tree.update(split_features=[7] + tree["split_features"][1:]),
             "tree 0: `split_features` names feature 7 of 3"),
            (lambda tree, model: tree.update(values=[0.0]), "tree 0: `values` has 1 entries, expected 3"),
            (lambda tree, model: model.update(numeric_interaction_pairs=[[0, 1]] * 4),
             "the derived-column tables add 4 columns to rows of 3 features"),
        ],
        ids=["child_cycle", "feature_out_of_range", "short_values", "derived_tables_wider_than_the_rows"],
    )
    def test_a_broken_model_file_is_refused_at_load(self, tmp_path, edit, text):
        data = json.loads(SOURCE.read_text())
        tree = split_tree(data["model"]["trees"][0], 0, 1.0, -1.0, True)
        fields = {}
        edit(tree, fields)
        with pytest.raises(RuntimeError) as exc_info:
            write_model(tmp_path, trees=[tree], dart_tree_weights=[], **fields)
        path = tmp_path / "model.json"
        assert str(exc_info.value) == f"'{path}' is not a model file save_model wrote, or it is damaged: {text}"

    def test_short_init_score_in_predict_checkpoints(self, model):
        with pytest.raises(BaseException) as exc_info:
            model.predict_checkpoints(X, [1], init_score=np.zeros(3))
        assert type(exc_info.value).__name__ == "InternalError"
        assert model.predict_checkpoints(X, [0], init_score=np.zeros(5)) == [0.0] * 4


@pytest.fixture(scope="module")
def trained():
    """A small regression model trained here."""
    rng = np.random.default_rng(3)
    x = rng.normal(size=(600, 4))
    x[rng.random(x.shape) < 0.05] = np.nan
    y = 2.0 * np.nan_to_num(x[:, 0]) + np.sin(np.nan_to_num(x[:, 1]))
    model = OrnavexModel(max_depth=4)
    model.fit(x, y, 20)
    return model, x, y


class TestTrainedModel:
    def test_scores_follow_the_labels(self, trained):
        model, x, y = trained
        got = model.predict(x)
        assert np.mean((got - y) ** 2) < 0.25 * np.var(y)

    def test_every_checkpoint_equals_its_truncation(self, trained):
        model, x, _ = trained
        n = model.n_trees()
        checkpoints = [n, 0, 7, n // 2, 7]
        got = model.predict_checkpoints(x, checkpoints)
        rows = len(x)
        for j, c in enumerate(checkpoints):
            assert got[j * rows : (j + 1) * rows] == model.predict_truncated(x, c)
        assert got[:rows] == model.predict(x).tolist()

    def test_concurrent_predictions_agree(self, trained):
        from concurrent.futures import ThreadPoolExecutor

        model, x, _ = trained
        expected = model.predict(x).tolist()
        with ThreadPoolExecutor(4) as pool:
            results = list(pool.map(lambda _: model.predict(x).tolist(), range(8)))
        assert all(r == expected for r in results)


# --- rows of another width on models that read more than split columns ------------------------

NO_FEATURE = 0xFFFFFFFF
WIDE_CAT = [False, False, False, False, True, True]


def six_column_rows(task, n_rows=700, seed=0):
    """Four numeric columns (NaN in column 3) and two category-code columns whose pairing carries signal."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, 6))
    x[rng.random(n_rows) < 0.1, 3] = np.nan
    x[:, 4] = rng.integers(0, 6, n_rows)
    x[:, 5] = rng.integers(0, 4, n_rows)
    s = x[:, 0] * x[:, 1] + 0.5 * x[:, 2] - 0.7 * np.nan_to_num(x[:, 3]) + np.where(x[:, 4] == x[:, 5], 1.0, -0.3)
    if task == "regression":
        return x, s + 0.3 * rng.normal(size=n_rows)
    if task == "multiclass":
        return x, np.digitize(s, [-0.5, 0.5]).astype(np.float64)
    return x, (s + 0.5 * rng.normal(size=n_rows) > 0.2).astype(np.float64)


def tree_entries(record, field):
    return [v for tree in record["trees"] for v in tree[field]]


def splits_beyond_the_caller_columns(record):
    return any(6 <= f < NO_FEATURE - 1 for f in tree_entries(record, "split_features"))


# kind -> (task, settings, settings only a model file sets, what the trained model must hold)
WIDTH_KINDS = {
    "lookups": ("regression", dict(cat_lookup_smooth=1.0), {}, lambda r: any(tree_entries(r, "cat_lookups"))),
    "oblivious lookups": ("regression", dict(cat_lookup_smooth=1.0, grow_policy="oblivious"), {},
                          lambda r: any(tree_entries(r, "cat_lookups"))),
    "adaptive leaf experts": ("regression", dict(adaptive_leaf_experts=True, cat_lookup_smooth=1.0), {},
                              lambda r: any(tree_entries(r, "leaf_pair_slopes"))),
    "categorical pairs": ("regression", dict(jit_catpair_enabled=True, jit_catpair_min_node_rows=50), {},
                          lambda r: any(f != NO_FEATURE for f in tree_entries(r, "cat_pair_feat2"))),
    "oblique splits": ("regression", dict(sparse_oblique_splits=True), {},
                       lambda r: any(tree_entries(r, "is_oblique_split"))),
    "linear and quadratic leaf terms": ("regression", dict(leaf_linear=True, leaf_quadratic=True, n_refine=1), {},
                                        lambda r: any(tree_entries(r, "ramp_slopes"))
                                        and any(tree_entries(r, "quad_slopes"))),
    "virtual features": ("regression", dict(jit_ltso_enabled=True), {}, splits_beyond_the_caller_columns),
    "numeric interactions": ("regression", dict(auto_interactions=True), {}, splits_beyond_the_caller_columns),
    "categorical interactions": ("binary", dict(auto_cat_interactions=True), {}, splits_beyond_the_caller_columns),
    "ordered target statistics": ("binary", {}, dict(ordered_ctr=True), splits_beyond_the_caller_columns),
    "fold evidence and its residuals": ("binary", dict(cat_fold_evidence=True), dict(cfe_residual_rounds=2),
                                        lambda r: r["cfe_resid_tables"] and splits_beyond_the_caller_columns(r)),
    "multiclass lookups": ("multiclass", dict(cat_lookup_smooth=1.0), {},
                           lambda r: any(tree_entries(r, "cat_lookups"))),
    "vertical prior": ("binary", dict(vertical_init=True), {}, lambda r: r["vertical_prior"]["effects"]),
    "soft prediction, lookups": ("regression", dict(cat_lookup_smooth=1.0, soft_predict_bandwidth=1.0), {},
                                 lambda r: any(tree_entries(r, "cat_lookups"))),
}

WIDTH_METHODS = {
    "predict": lambda m, x: m.predict(x),
    "predict_truncated": lambda m, x: m.predict_truncated(x, 5),
    "predict_checkpoints": lambda m, x: m.predict_checkpoints(x, [0, 3, 12]),
    "predict_pruned": lambda m, x: m.predict_pruned(x, 0.5),
    "predict_pruned unshrunk": lambda m, x: m.predict_pruned(x, 0.0),
    "predict_with_tree_mask": lambda m, x: m.predict_with_tree_mask(x, [1, 0, 1] * 4),
    "leaf_indices": lambda m, x: m.leaf_indices(x),
}


@pytest.fixture(scope="module")
def kind_model(tmp_path_factory):
    """The trained model of a kind and its rows, trained once per module."""
    models = {}

    def get(kind):
        if kind not in models:
            task, settings, file_settings, holds = WIDTH_KINDS[kind]
            x, y = six_column_rows(task)
            model = OrnavexModel(task=task, seed=3, max_depth=4, cat_features=WIDE_CAT, **settings)
            path = tmp_path_factory.mktemp("kinds") / "model.json"
            if file_settings:
                model.fit(x, y, 1)
                model.save_model(str(path))
                data = json.loads(path.read_text())
                data["model"].update(file_settings)
                path.write_text(json.dumps(data))
                model = OrnavexModel.load_model(str(path))
            model.fit(x[:500], y[:500], 12, eval_x=x[500:], eval_y=y[500:])
            model.save_model(str(path))
            assert holds(json.loads(path.read_text())["model"]), kind
            models[kind] = model, x
        return models[kind]

    return get


class TestRowsOfAnotherWidth:
    @pytest.mark.parametrize("method", WIDTH_METHODS)
    @pytest.mark.parametrize("kind", WIDTH_KINDS)
    def test_a_missing_column_reads_as_missing_values_and_an_extra_one_not_at_all(self, kind_model, kind, method):
        if kind == "multiclass lookups" and method == "predict_checkpoints":
            pytest.skip("predict_checkpoints refuses multiclass models")
        model, x = kind_model(kind)
        call = WIDTH_METHODS[method]
        n = len(x)
        for k in (0, 2, 5):
            padded = np.hstack([x[:, :k], np.full((n, 6 - k), np.nan)])
            with pytest.warns(UserWarning, match=f"x has {k} columns but the model was trained on 6; "):
                narrow = call(model, x[:, :k])
            assert np.asarray(narrow).tobytes() == np.asarray(call(model, padded)).tobytes(), k
        wider = np.hstack([x, np.random.default_rng(1).normal(size=(n, 2))])
        with pytest.warns(UserWarning, match="x has 8 columns but the model was trained on 6; "):
            extra = call(model, wider)
        assert np.asarray(extra).tobytes() == np.asarray(call(model, x)).tobytes()
