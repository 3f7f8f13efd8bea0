"""End-to-end training: every single-output task, validation history and early stopping, the
progress lines, the pre-binned path, thread-count independence, prediction invariants on
trained models, model files, and what a failed fit leaves behind."""

import contextlib
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import textwrap
import warnings

import numpy as np
import pytest

import ornavex
from support import eval_loss, roc_auc

OrnavexModel = ornavex.OrnavexModel
TASKS = ["regression", "binary", "poisson", "rank"]
LARGEST_F64 = 1.7976931348623157e308


def make_data(task, n_rows, seed, n_cols=4):
    """Rows with a non-linear signal, some NaN in the last column, and labels of the task."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, n_cols))
    x[rng.random(n_rows) < 0.1, n_cols - 1] = np.nan
    signal = 1.5 * x[:, 0] + np.sin(2.0 * x[:, 1]) + 0.5 * x[:, 0] * x[:, 2]
    if task == "regression":
        y = signal + 0.5 * rng.normal(size=n_rows)
    elif task == "poisson":
        y = rng.poisson(np.exp(0.5 * signal)).astype(np.float64)
    else:
        y = (signal + rng.normal(size=n_rows) > 0.0).astype(np.float64)
    return x, y


def training_loss(task, y, prediction):
    """What the task's gradients lower: the evaluation loss, or for "rank" the share of misordered pairs."""
    if task == "rank":
        return 1.0 - roc_auc(y, np.asarray(prediction))
    return eval_loss(task, y, prediction)


@contextlib.contextmanager
def captured_fd2():
    """Everything written to file descriptor 2 (native code included) while the block runs."""
    captured = {}
    with tempfile.TemporaryFile() as sink:
        sys.stderr.flush()
        saved = os.dup(2)
        os.dup2(sink.fileno(), 2)
        try:
            yield captured
        finally:
            os.dup2(saved, 2)
            os.close(saved)
            sink.seek(0)
            captured["text"] = sink.read().decode()


# The loss each task's progress lines name.
LOSS_NAMES = {"regression": "loss", "binary": "loss", "poisson": "loss", "rank": "pairloss"}


def expected_progress(task, history, verbose, early_stopping_rounds):
    """The progress and early-stopping lines the loop prints for a validation history."""
    best, best_trees, stall, lines = LARGEST_F64, 0, 0, []
    for r, loss in enumerate(history):
        stop = False
        if best > loss:
            best, best_trees, stall = loss, r + 1, 0
        else:
            stall += 1
            stop = early_stopping_rounds != 0 and stall >= early_stopping_rounds
        if r == 0 or (r + 1) % verbose == 0 or stop:
            lines.append(f"[{r + 1}]\tvalid-{LOSS_NAMES[task]}={loss:.6f}\tbest={best:.6f}\tbest_trees={best_trees}")
        if stop:
            lines.append(f"early stopping at round {r + 1}, best_trees={best_trees}")
    return lines


@pytest.fixture(scope="module", params=TASKS)
def task(request):
    return request.param


def trained_model(task):
    """A model of the task trained for 20 rounds on 300 rows, with the rows it saw."""
    x, y = make_data(task, 300, seed=1)
    model = OrnavexModel(task=task, seed=3)
    model.fit(x, y, 20)
    return model, x, y


@pytest.fixture(scope="module")
def trained(task):
    return trained_model(task)


class TestTraining:
    def test_training_loss_falls(self, task, trained):
        model, x, y = trained
        assert model.n_trees() == 20
        losses = [training_loss(task, y, model.predict_truncated(x, n)) for n in (1, 5, 20)]
        assert losses[0] > losses[1] > losses[2], losses

    def test_prediction_layout(self, trained):
        model, x, _ = trained
        prediction = model.predict(x)
        assert prediction.dtype == np.float64 and prediction.shape == (300,)
        assert np.all(np.isfinite(prediction))
        assert len(model.predict_truncated(x, 3)) == 300
        assert len(model.predict_checkpoints(x, [1, 2])) == 600

    def test_poisson_predicts_the_exponential_of_the_raw_sum(self):
        model, x, _ = trained_model("poisson")
        raw_first = np.array(model.predict_with_tree_mask(x, [1] * 4 + [0] * 16))
        assert np.all(model.predict(x) > 0.0)
        np.testing.assert_allclose(model.predict(x), np.exp(model.predict_pruned(x, 0.0)), rtol=1e-13)
        np.testing.assert_allclose(model.predict_truncated(x, 4), np.exp(raw_first), rtol=1e-13)

    def test_base_score_starts_from_the_labels(self):
        x, y = make_data("regression", 300, seed=1)
        model = OrnavexModel(learning_rate=0.0)
        model.fit(x, y, 2)
        np.testing.assert_allclose(model.predict(x), np.full(300, np.mean(y)), rtol=1e-12)

    def test_a_second_fit_starts_afresh(self, task):
        x, y = make_data(task, 200, seed=4)
        ex, ey = make_data(task, 100, seed=5)
        once = OrnavexModel(task=task, seed=2)
        once.fit(x, y, 6, eval_x=ex, eval_y=ey)
        twice = OrnavexModel(task=task, seed=2)
        twice.fit(x[:50], y[:50], 9, eval_x=ex, eval_y=ey)
        twice.fit(x, y, 6, eval_x=ex, eval_y=ey)
        assert np.array_equal(once.predict(ex), twice.predict(ex))
        assert once.val_loss_history() == twice.val_loss_history()
        assert twice.n_trees() == 6

    @pytest.mark.parametrize("settings", [
        dict(soft_leaf_bandwidth=0.1, auto_interactions=True),
        dict(task="binary", soft_leaf_bandwidth=0.1, auto_cat_interactions=True),
        dict(task="binary", cat_offset_smooth=5.0),
        dict(vertical_init=True),
        dict(cat_lookup_smooth=10.0),
        dict(cat_fold_evidence=True),
        dict(jit_ltso_enabled=True),
        dict(task="multiclass", adaptive_leaf_experts=True),
    ], ids=repr)
    @pytest.mark.parametrize("scored", [True, False], ids=["with evaluation rows", "without"])
    def test_a_fit_gives_the_same_model_file_whatever_the_object_held(self, settings, scored, tmp_path):
        def rows(n, seed):
            rng = np.random.default_rng(seed)
            x = np.column_stack([rng.integers(0, 6, n), rng.integers(0, 4, n), rng.normal(size=(n, 2))])
            signal = np.sin(x[:, 0]) + (x[:, 1] == 2) + x[:, 2] * x[:, 3] + ((x[:, 0] + x[:, 1]) % 3 == 0)
            task = settings.get("task", "regression")
            y = np.digitize(signal, [-0.5, 0.5]) if task == "multiclass" else (signal > 0.3) if task == "binary" \
                else signal + 0.3 * rng.normal(size=n)
            return x.astype(np.float64), y.astype(np.float64)

        x, y = rows(300, 1)
        eval_x, eval_y = rows(100, 2)
        files = []
        for earlier in (None, rows(200, 3)):
            model = OrnavexModel(seed=4, cat_features=[True, True, False, False], **settings)
            if earlier is not None:
                # Rows without interactions, fitted without evaluation rows: the soft leaf refit
                # then chooses its bandwidth, which the fit on rows with interactions does not.
                earlier[0][:, 1:] = 0.0
                model.fit(*earlier, 9)
            model.fit(x, y, 6, **(dict(eval_x=eval_x, eval_y=eval_y) if scored else {}))
            model.save_model(str(tmp_path / "m.json"))
            files.append((tmp_path / "m.json").read_bytes())
        assert files[1] == files[0]

    @pytest.mark.parametrize("settings", [{}, {"vertical_init": True}, {"soft_leaf_bandwidth": 0.5}],
                             ids=["default", "vertical prior", "soft leaves"])
    def test_the_memory_order_of_x_leaves_the_model_unchanged(self, settings, tmp_path):
        # A row-major x is binned where it lies and copied only for the steps that read raw rows
        # later; any other layout is copied first.
        x, y = make_data("regression", 300, seed=6)
        layouts = [np.ascontiguousarray, np.asfortranarray, lambda m: np.repeat(m, 2, axis=1)[:, ::2]]
        files = []
        for k, layout in enumerate(layouts):
            model = OrnavexModel(seed=3, **settings)
            model.fit(layout(x), y, 4)
            model.save_model(str(tmp_path / f"{k}.json"))
            files.append((tmp_path / f"{k}.json").read_bytes())
        assert files[1] == files[0] and files[2] == files[0]


DERIVED_FEATURES = [dict(), dict(auto_interactions=True), dict(auto_cat_interactions=True),
                    dict(cat_fold_evidence=True), dict(jit_ltso_enabled=True), dict(vertical_init=True)]
LEAF_MODELS = [dict(), dict(cat_lookup_smooth=10.0), dict(cat_lookup_smooth=10.0, adaptive_leaf_experts=True),
               dict(leaf_quadratic=True), dict(jit_catpair_enabled=True, jit_catpair_min_node_rows=64)]


def unseen_level_rows(n, n_levels, seed, task):
    """Two categorical columns (levels 0 .. n_levels - 1) and two numeric ones with NaN."""
    rng = np.random.default_rng(seed)
    x = np.column_stack([rng.integers(0, n_levels, (n, 2)), rng.normal(size=(n, 2))])
    x[rng.random(n) < 0.1, 3] = np.nan
    signal = np.sin(x[:, 0]) + 0.5 * (x[:, 1] % 3) + x[:, 2] * np.nan_to_num(x[:, 3])
    y = signal > 0.5 if task == "binary" else signal + 0.2 * rng.normal(size=n)
    return x, y.astype(np.float64)


class TestValidation:
    @pytest.mark.parametrize("derived", DERIVED_FEATURES, ids=repr)
    @pytest.mark.parametrize("leaves", LEAF_MODELS, ids=repr)
    @pytest.mark.parametrize("task, max_cat_bins", [("regression", 0), ("binary", 0), ("regression", 4)])
    def test_the_last_history_entry_is_the_loss_of_what_predict_serves(self, derived, leaves, task, max_cat_bins):
        # The evaluation rows hold levels training never saw, which coded rows send down the
        # missing branch and raw rows blend, and levels training placed in the other bin.
        x, y = unseen_level_rows(400, 6, 1, task)
        eval_x, eval_y = unseen_level_rows(200, 10, 2, task)
        model = OrnavexModel(task=task, seed=5, max_depth=4, cat_features=[True, True, False, False],
                             max_cat_bins=max_cat_bins, **derived, **leaves)
        model.fit(x, y, 8, eval_x=eval_x, eval_y=eval_y)
        last = model.val_loss_history()[-1]
        assert last == pytest.approx(eval_loss(task, eval_y, model.predict(eval_x)), rel=1e-12, abs=1e-12)

    @pytest.mark.parametrize("stopping", [0, 4])
    def test_history_best_count_and_stop(self, task, stopping):
        x, y = make_data(task, 300, seed=6)
        ex, ey = make_data(task, 200, seed=7)
        model = OrnavexModel(task=task, seed=1, early_stopping_rounds=stopping)
        model.fit(x, y, 60, eval_x=ex, eval_y=ey)
        history = model.val_loss_history()
        best = model.best_tree_count()
        assert best == int(np.argmin(history)) + 1
        if stopping:
            # Stops after `stopping` rounds without a strict improvement and keeps the best trees.
            assert len(history) == best + stopping < 60
            assert model.n_trees() == best
        else:
            assert len(history) == 60 and model.n_trees() == 60
        for n in (1, best // 2 + 1, best):
            assert history[n - 1] == pytest.approx(eval_loss(task, ey, model.predict_truncated(ex, n)), rel=1e-9)

    def test_rank_judges_what_its_scores_order_not_their_level(self):
        # The level of rank scores means nothing: evaluation rows started higher judge the same.
        x, y = make_data("rank", 300, seed=6)
        ex, ey = make_data("rank", 200, seed=7)
        histories = []
        for level in (0.0, 3.0):
            model = OrnavexModel(task="rank", seed=1)
            model.fit(x, y, 30, eval_x=ex, eval_y=ey, init_score=np.zeros(len(y)),
                      eval_init_score=np.full(len(ey), level))
            histories.append(model.val_loss_history())
        np.testing.assert_allclose(histories[1], histories[0], rtol=1e-9)

    def test_without_evaluation_rows_nothing_is_recorded(self, task):
        x, y = make_data(task, 200, seed=6)
        model = OrnavexModel(task=task, early_stopping_rounds=2, verbose=1)
        with captured_fd2() as err, pytest.warns(UserWarning, match=r"^early_stopping_rounds is 2 but fit\(\) has no"):
            model.fit(x, y, 5)
        assert err["text"] == ""
        assert model.val_loss_history() == [] and model.best_tree_count() == 0 and model.n_trees() == 5

    @pytest.mark.parametrize("verbose, stopping", [(3, 4), (5, 0), (1, 2)])
    def test_progress_lines(self, task, verbose, stopping):
        x, y = make_data(task, 300, seed=8)
        ex, ey = make_data(task, 150, seed=9)
        model = OrnavexModel(task=task, early_stopping_rounds=stopping, verbose=verbose)
        with captured_fd2() as err:
            model.fit(x, y, 25, eval_x=ex, eval_y=ey)
        lines = expected_progress(task, model.val_loss_history(), verbose, stopping)
        assert err["text"] == "".join(line + "\n" for line in lines)

    def test_zero_rounds(self, task):
        x, y = make_data(task, 100, seed=6)
        model = OrnavexModel(task=task)
        model.fit(x, y, 0, eval_x=x, eval_y=y)
        assert (model.n_trees(), model.val_loss_history(), model.best_tree_count()) == (0, [], 0)


class TestPredictionInvariants:
    def test_every_route_to_the_full_ensemble_agrees(self, trained):
        model, x, _ = trained
        full = model.predict(x)
        n = model.n_trees()
        assert np.array_equal(full, model.predict_truncated(x, n))
        checkpoints = model.predict_checkpoints(x, [1, 7, n])
        assert np.array_equal(full, checkpoints[2 * 300:])
        assert checkpoints[300:600] == model.predict_truncated(x, 7)

    def test_mask_of_all_ones_is_the_raw_sum(self, task, trained):
        model, x, _ = trained
        raw = np.array(model.predict_with_tree_mask(x, [1] * model.n_trees()))
        assert np.array_equal(raw, model.predict_pruned(x, 0.0))
        if task == "poisson":  # NumPy's exponential may differ from the native one in the last bit
            np.testing.assert_allclose(np.exp(raw), model.predict(x), rtol=1e-15)
        else:
            assert np.array_equal(raw, model.predict(x))

    def test_leaf_indices_layout(self, trained):
        model, x, _ = trained
        n = model.n_trees()
        leaves = np.array(model.leaf_indices(x)).reshape(300, n)
        node_counts = np.array([n_leaves + n_splits for n_leaves, n_splits in model.tree_info()])
        assert np.all(leaves < node_counts)
        assert np.array_equal(np.array(model.leaf_indices(x[5:9])).reshape(4, n), leaves[5:9])
        # Rows that reach the same leaves get the same score.
        _, first, groups = np.unique(leaves, axis=0, return_index=True, return_inverse=True)
        prediction = model.predict(x)
        assert np.array_equal(prediction, prediction[first][groups.ravel()])


class TestFitBinned:
    def test_same_model_as_fit(self, task):
        x, y = make_data(task, 300, seed=10)
        ex, ey = make_data(task, 120, seed=11)
        # A categorical column whose level 5 never occurs in training.
        x = np.column_stack([x, np.arange(300) % 5])
        ex = np.column_stack([ex, np.arange(120) % 6])
        categorical = [False] * 4 + [True]
        weights = np.linspace(0.5, 1.5, 300)
        direct = OrnavexModel(task=task, seed=5, early_stopping_rounds=3, subsample_rate=0.8,
                              cat_features=categorical)
        direct.fit(x, y, 40, eval_x=ex, eval_y=ey, sample_weight=weights)
        dataset = ornavex.OrnavexDataset(x, y, cat_features=categorical, eval_x=ex, eval_y=ey)
        binned = OrnavexModel(task=task, seed=5, early_stopping_rounds=3, subsample_rate=0.8)
        binned.fit_binned(dataset, 40, sample_weight=weights)
        assert binned.val_loss_history() == direct.val_loss_history()
        assert binned.best_tree_count() == direct.best_tree_count()
        assert np.array_equal(binned.predict(ex), direct.predict(ex))

    def test_one_dataset_trains_models_one_after_another(self):
        x, y = make_data("binary", 200, seed=12)
        dataset = ornavex.OrnavexDataset(x, y)
        first, second = OrnavexModel(task="binary"), OrnavexModel(task="binary", max_depth=2)
        first.fit_binned(dataset, 5)
        second.fit_binned(dataset, 5)
        first.fit_binned(dataset, 3)
        assert first.n_trees() == 3 and second.n_trees() == 5
        reference = OrnavexModel(task="binary")
        reference.fit(x, y, 3)
        assert np.array_equal(first.predict(x), reference.predict(x))


AFFINITY_SCRIPT = textwrap.dedent("""
    import os, sys
    cpus = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, cpus[:1] if sys.argv[1] == "one" else cpus)
    import numpy as np
    import ornavex
    rng = np.random.default_rng(0)
    x = rng.normal(size=(6000, 12))
    x[rng.random(6000) < 0.05, 3] = np.nan
    y = (x[:, 0] + np.sin(x[:, 1]) * x[:, 2] + rng.normal(size=6000) > 0).astype(np.float64)
    model = ornavex.OrnavexModel(task="binary", subsample_rate=0.8, seed=11, early_stopping_rounds=5)
    model.fit(x[:5000], y[:5000], 40, eval_x=x[5000:], eval_y=y[5000:])
    sys.stdout.write(model.predict(x).tobytes().hex() + " " + repr(model.val_loss_history()))
""")


# Leaves large enough that the leaf models' per-feature passes run as parallel tasks.
LEAF_MODEL_AFFINITY_SCRIPT = textwrap.dedent("""
    import json, os, sys
    cpus = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, cpus[:1] if sys.argv[1] == "one" else cpus)
    import numpy as np
    import ornavex
    rng = np.random.default_rng(1)
    x = rng.normal(size=(8000, 24))
    x[:, :4] = rng.integers(0, 7, size=(8000, 4))
    y = np.sin(x[:, 5]) + 0.3 * x[:, 0] + (x[:, 1] > 3) * x[:, 6] + rng.normal(size=8000)
    model = ornavex.OrnavexModel(seed=5, cat_features=[True] * 4 + [False] * 20, **json.loads(sys.argv[2]))
    model.fit(x, y, 6)
    sys.stdout.write(model.predict(x).tobytes().hex())
""")


@pytest.mark.parametrize("script, settings", [
    (AFFINITY_SCRIPT, {}),
    (LEAF_MODEL_AFFINITY_SCRIPT, dict(lookahead_alpha=0.5, max_depth=3)),
    (LEAF_MODEL_AFFINITY_SCRIPT, dict(lookahead_alpha=0.5, cat_lookup_smooth=10.0, max_depth=3)),
    (LEAF_MODEL_AFFINITY_SCRIPT, dict(adaptive_leaf_experts=True, cat_lookup_smooth=10.0, max_depth=1)),
], ids=["plain", "lookahead", "lookahead over leaf models", "leaf experts"])
def test_one_cpu_and_all_cpus_train_the_same_model(script, settings):
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs at least two CPUs")
    outputs = [
        subprocess.run([sys.executable, "-c", script, which, json.dumps(settings)], check=True, capture_output=True,
                       text=True, env=os.environ).stdout
        for which in ("one", "all")
    ]
    assert outputs[0] == outputs[1]


class TestModelFile:
    def test_round_trip_keeps_every_prediction(self, task, tmp_path):
        x, y = make_data(task, 200, seed=13)
        model = OrnavexModel(task=task, seed=1)
        model.fit(x, y, 8)
        model.save_model(str(tmp_path / "a.json"))
        loaded = OrnavexModel.load_model(str(tmp_path / "a.json"))
        loaded.save_model(str(tmp_path / "b.json"))
        assert (tmp_path / "a.json").read_bytes() == (tmp_path / "b.json").read_bytes()
        mask = [1, 0] * 4
        for method, args in [("predict", ()), ("predict_truncated", (5,)), ("predict_checkpoints", ([2, 8],)),
                             ("predict_pruned", (0.5,)), ("predict_with_tree_mask", (mask,)),
                             ("leaf_indices", ())]:
            expected = getattr(model, method)(x, *args)
            assert np.array_equal(getattr(loaded, method)(x, *args), expected), method


def walk_saved_tree(tree, edges, row):
    """The leaf value a raw row reaches, read straight from the file: numeric splits only."""
    node = 0
    for _ in range(len(tree["values"])):
        feature = tree["split_features"][node]
        if feature == 0xFFFFFFFF:
            return tree["values"][node]
        value = row[feature]
        if np.isnan(value):
            left = tree["missing_goes_left"][node]
        else:
            # A value's code is the first upper edge at or above it, the last bin beyond them.
            left = value <= edges[feature][tree["split_bins"][node]]
        node = tree["left_children"][node] if left else tree["right_children"][node]
    raise AssertionError("walk longer than the tree")


def test_predict_equals_a_walk_of_the_saved_file(tmp_path):
    x, y = make_data("regression", 400, seed=14)
    x[::9, 1] = np.nan
    model = OrnavexModel(seed=2, subsample_rate=0.7, max_depth=5)
    model.fit(x, y, 12)
    model.save_model(str(tmp_path / "m.json"))
    saved = json.loads((tmp_path / "m.json").read_text())["model"]
    edges = saved["binned"]["bin_edges"]
    weights = saved["dart_tree_weights"] or [1.0] * len(saved["trees"])
    walked = [
        saved["base_score"] + sum(saved["learning_rate"] * w * walk_saved_tree(t, edges, row)
                                  for t, w in zip(saved["trees"], weights))
        for row in x
    ]
    np.testing.assert_allclose(model.predict(x), walked, rtol=0, atol=1e-12)


GROWTH_SETTINGS = {
    "leafwise": dict(grow_policy="leafwise", max_leaves=12),
    "leafwise budget from depth": dict(grow_policy="leafwise", max_depth=3),
    "trunk1_balanced": dict(grow_policy="trunk1_balanced", max_leaves=12),
    "oblivious": dict(grow_policy="oblivious", max_depth=4),
    "oblivious extra trees": dict(grow_policy="oblivious", max_depth=4, extra_trees=True),
    "depthwise extra trees": dict(extra_trees=True),
    "leafwise extra trees": dict(grow_policy="leafwise", max_leaves=12, extra_trees=True),
    "sparse oblique splits": dict(sparse_oblique_splits=True),
    "leafwise oblique splits": dict(grow_policy="leafwise", max_leaves=12, sparse_oblique_splits=True),
    "lookahead": dict(lookahead_alpha=0.5),
    "lookahead over leaf models": dict(lookahead_alpha=0.5, cat_lookup_smooth=5.0),
}


@pytest.mark.parametrize("name", list(GROWTH_SETTINGS))
def test_growth_policies_train_predict_and_round_trip(name, tmp_path):
    x, y = make_data("regression", 600, seed=21)
    model = OrnavexModel(seed=3, **GROWTH_SETTINGS[name])
    model.fit(x, y, 12)
    prediction = model.predict(x)
    assert np.mean((y - prediction) ** 2) < 0.6 * np.var(y)
    model.save_model(str(tmp_path / "m.json"))
    loaded = OrnavexModel.load_model(str(tmp_path / "m.json"))
    assert np.array_equal(loaded.predict(x), prediction)
    assert np.array_equal(np.asarray(model.predict_pruned(x, 0.0)), prediction)
    if name.startswith("oblivious"):
        # Levels split only the nodes whose rows they separate: at most 2^L leaves in L levels.
        assert all(leaves == splits + 1 <= 2 ** 4 for leaves, splits in model.tree_info())
    if "oblique" in name:
        assert model.split_op_counts()[3] > 0
    if name == "leafwise budget from depth":
        assert max(leaves for leaves, _ in model.tree_info()) <= 2 ** 3


DEEP_OBLIVIOUS = {
    "oblivious": dict(grow_policy="oblivious"),
    "hetero trees": dict(hetero_trees=True, n_trees_per_round=3),
    "hetero trees cyclic": dict(hetero_trees=True, n_trees_per_round=3, cyclic_features=True),
    "phase schedule": dict(grow_policy="oblivious", phase_schedule="1.0:64"),
    "vector oblivious": dict(grow_policy="oblivious", multi_output_tree=True, task="multiclass"),
}


@pytest.mark.parametrize("name", list(DEEP_OBLIVIOUS))
def test_deep_oblivious_trees_grow_with_the_rows(name):
    # Depth 64 asks for 2^64 leaves; the rows fill a few hundred, and the fit takes what they fill.
    settings = dict(DEEP_OBLIVIOUS[name])
    task = settings.pop("task", "regression")
    x, y = make_data(task, 500, seed=22)
    model = OrnavexModel(task=task, seed=4, max_depth=6 if "phase_schedule" in settings else 64, **settings)
    model.fit(x, y, 2)
    info = model.tree_info()
    assert all(leaves == splits + 1 <= 500 for leaves, splits in info)
    assert max(leaves for leaves, _ in info) > 2 ** 6
    if task == "regression":
        assert np.mean((y - model.predict(x)) ** 2) < np.var(y)


def is_internal_error(exc_info):
    return exc_info.type.__name__ == "InternalError"


class TestFailedFit:
    def test_keeps_the_trained_model(self, tmp_path):
        x, y = make_data("regression", 200, seed=14)
        labels = (y > np.median(y)).astype(np.float64) + (y > np.quantile(y, 0.8))
        model = OrnavexModel(task="multiclass", multi_output_tree=True, ordered_boost=True)
        model.fit(x, labels, 6, eval_x=x, eval_y=labels)
        # Only a model file can set a bucket count of 0 on a trained model; the fit then stops.
        model.save_model(str(tmp_path / "m.json"))
        record = json.loads((tmp_path / "m.json").read_text())
        record["model"]["ordered_n_buckets"] = 0
        (tmp_path / "m.json").write_text(json.dumps(record))
        edited = OrnavexModel.load_model(str(tmp_path / "m.json"))
        def state():
            return (edited.predict(x), edited.n_trees(), edited.val_loss_history(), edited.tree_info(),
                    edited.feature_split_counts())

        before = state()
        with pytest.raises(ValueError, match=r"^ordered_n_buckets = 0 is outside its valid range: a whole number of "
                                             r"at least 1$"):
            edited.fit(x[:, :2], labels, 16)
        after = state()
        assert np.array_equal(before[0], after[0]) and before[1:] == after[1:]
        assert len(after[-1]) == x.shape[1]  # the width of the fit that succeeded


def clamped_whole_numbers():
    """(name, largest value the file form holds) of every whole-number field a model file carries
    that the constructor clamps or never sets: a settings field with a clamp, and every hidden one."""
    fields = (pathlib.Path(__file__).resolve().parents[2] / "src/model/model_fields.def").read_text()
    out = []
    for name, conv in re.findall(r"^ORNAVEX_SETTING\(\d+, (\w+), (U64|U8), [^,]+, (?!v\)$)", fields, re.M):
        out.append((name, 255 if conv == "U8" else 2**64 - 1))
    out += [(name, 2**64 - 1) for name in re.findall(r"^ORNAVEX_HIDDEN\((\w+), uint64_t", fields, re.M)]
    return out


# The settings under which a field is read; hidden switches are set in the file.
CAT = dict(cat_features=[False, False, True, True])
READERS = {
    "vertical_init_cycles": dict(vertical_init=True), "main_effect_depth": dict(main_effect_interval=2),
    "complement_debias_mode": dict(honest=True),
    "cyclic_partner_bins": dict(cyclic_features=True, cyclic_partner_features=True),
    "corrective_blocks": dict(corrective_block_refit=True), "corrective_min_trees": dict(corrective_block_refit=True),
    "leaf_eb_min_trees": dict(leaf_eb=True), "cat_offset_passes": dict(CAT, cat_offset_smooth=1.0),
    "soft_leaf_passes": dict(soft_leaf_bandwidth=0.5),
    "ordered_n_buckets": dict(task="multiclass", multi_output_tree=True, ordered_boost=True),
    "ramp_k": dict(ramp=True),
    **{name: dict(CAT, cat_fold_evidence=True) for name in
       ["cfe_max_pairs", "cfe_max_triples", "cfe_max_quads", "cfe_demote_min_card", "cfe_folds", "cfe_residual_rounds"]},
    **{name: dict(CAT, jit_catpair_enabled=True, jit_catpair_min_node_rows=64) for name in
       ["jit_catpair_top_k", "jit_catpair_k_buckets", "jit_catpair_min_node_rows"]},
    **{name: dict(CAT, ordered_ctr=True) for name in
       ["ordered_ctr_top_features", "ordered_ctr_permutations", "ordered_ctr_min_count"]},
    **{name: dict(CAT, cat_tuple_lookups=True) for name in
       ["cat_tuple_max_order", "cat_tuple_top_features", "cat_tuple_hash_bins", "cat_tuple_min_leaf"]},
    **{name: dict(adaptive_leaf_experts=True) for name in ["expert_max_terms", "expert_min_cal", "expert_shadow_trials"]},
}
HIDDEN_SWITCHES = ["ramp", "ordered_ctr", "cat_tuple_lookups"]


def stored_by_the_constructor(tmp_path, name, value, x, y):
    model = OrnavexModel(**{name: value})
    model.fit(x, y, 0)
    model.save_model(str(tmp_path / "constructed.json"))
    return json.loads((tmp_path / "constructed.json").read_text())["model"][name]


@pytest.mark.parametrize("name, value", [(name, value) for name, most in clamped_whole_numbers() for value in (0, most)])
def test_a_loaded_model_refits_at_any_whole_number_its_file_holds(tmp_path, name, value):
    # The file's value is not clamped (the model must keep predicting as saved): a value no
    # construction stores is refused at load by name, and the refit of any other either trains
    # with it or refuses it by name: never an internal failure.
    rng = np.random.default_rng(5)
    x = rng.normal(size=(300, 4))
    x[:, 2:] = rng.integers(0, 6, size=(300, 2))
    settings = dict(READERS.get(name, {}))
    task = settings.pop("task", "binary")
    y = (np.digitize(x[:, 0], [-0.5, 0.5]) if task == "multiclass" else x[:, 0] + (x[:, 3] > 2) > 0.5).astype(float)
    switches = {key: settings.pop(key) for key in HIDDEN_SWITCHES if key in settings}
    model = OrnavexModel(task=task, seed=1, max_depth=3, **settings)
    model.fit(x, y, 20)
    path = tmp_path / "m.json"
    model.save_model(str(path))
    record = json.loads(path.read_text())
    assert name in record["model"]
    record["model"].update(switches, **{name: value})
    path.write_text(json.dumps(record))
    try:
        loaded = OrnavexModel.load_model(str(path))
    except RuntimeError as refusal:
        assert f": `{name}` is {value}, outside what the constructor stores (it stores " in str(refusal)
        assert stored_by_the_constructor(tmp_path, name, value, x, y) != value
        return
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            loaded.fit(x, y, 20)
    except ValueError as refusal:
        assert str(refusal).startswith(f"{name} = {value} is outside its valid range: a whole number")
    else:
        assert np.isfinite(loaded.predict(x)).all()


PAIR_SETTINGS = dict(jit_catpair_enabled=True, jit_catpair_min_node_rows=64, jit_catpair_k_buckets=2)


def categorical_interaction_data(n, seed):
    rng = np.random.default_rng(seed)
    a, b = rng.integers(0, 6, n), rng.integers(0, 6, n)
    x = np.column_stack([a, b, rng.normal(size=n)]).astype(np.float64)
    y = np.where((a < 3) != (b < 3), 1.0, -1.0) + 0.1 * rng.normal(size=n)
    return x, y


@pytest.mark.parametrize("settings", [
    dict(PAIR_SETTINGS),
    dict(PAIR_SETTINGS, grow_policy="leafwise", max_leaves=12),
    dict(PAIR_SETTINGS, grow_policy="leafwise", max_leaves=12, extra_trees=True),
    dict(PAIR_SETTINGS, extra_trees=True),
], ids=["depthwise", "leafwise", "leafwise extra trees", "depthwise extra trees"])
def test_categorical_pair_splits_train_predict_and_round_trip(settings, tmp_path):
    x, y = categorical_interaction_data(2000, 4)
    model = OrnavexModel(seed=2, cat_features=[True, True, False], **settings)
    model.fit(x, y, 10)
    prediction = model.predict(x)
    assert np.mean((y - prediction) ** 2) < 0.6 * np.var(y)
    if not settings.get("extra_trees"):
        assert model.split_op_counts()[4] > 0
    model.save_model(str(tmp_path / "m.json"))
    loaded = OrnavexModel.load_model(str(tmp_path / "m.json"))
    assert np.array_equal(loaded.predict(x), prediction)


@pytest.mark.parametrize("settings", [
    dict(),
    dict(honest=True),
    dict(grow_policy="leafwise", max_leaves=12),
    dict(extra_trees=True),
    dict(PAIR_SETTINGS),
    dict(grow_policy="oblivious", max_depth=3),
    dict(adaptive_leaf_experts=True),
    dict(adaptive_leaf_experts=True, adaptive_cat_lookup_smooth=True, grow_policy="leafwise", max_leaves=12),
], ids=["depthwise", "honest", "leafwise", "extra trees", "with categorical pairs", "oblivious", "leaf experts",
        "adaptive leaf experts"])
def test_lookup_leaves_train_predict_and_round_trip(settings, tmp_path):
    rng = np.random.default_rng(6)
    a, b = rng.integers(0, 8, 2000), rng.integers(0, 6, 2000)
    x = np.column_stack([a, b, rng.normal(size=2000)]).astype(np.float64)
    y = np.sin(1.7 * a) + 0.5 * (b % 2) + 0.3 * x[:, 2] + 0.1 * rng.normal(size=2000)
    model = OrnavexModel(seed=2, cat_features=[True, True, False], cat_lookup_smooth=10.0, **settings)
    model.fit(x, y, 10)
    prediction = model.predict(x)
    assert np.mean((y - prediction) ** 2) < 0.6 * np.var(y)
    model.save_model(str(tmp_path / "m.json"))
    saved = json.loads((tmp_path / "m.json").read_text())["model"]["trees"]
    assert any(lookup is not None for tree in saved for lookup in tree["cat_lookups"])
    loaded = OrnavexModel.load_model(str(tmp_path / "m.json"))
    assert np.array_equal(loaded.predict(x), prediction)


def saved_tables(model, tmp_path):
    model.save_model(str(tmp_path / "tables.json"))
    saved = json.loads((tmp_path / "tables.json").read_text())["model"]
    return saved, [c for tree in saved["trees"] for c in tree["cat_lookups"] if c is not None]


def test_hashed_tuple_lookups_hold_a_category_interaction(tmp_path):
    # 10 x 12 levels exceed the 128 hashed cells; hashed by the codes' sum, every anti-diagonal
    # shared a cell and test log-loss stayed near 0.66 (0.56 with exact cells).
    effect = np.random.default_rng(99).normal(scale=1.5, size=(10, 12))

    def rows(n, seed):
        rng = np.random.default_rng(seed)
        a, b = rng.integers(0, 10, n), rng.integers(0, 12, n)
        y = (rng.random(n) < 1 / (1 + np.exp(-effect[a, b]))).astype(np.float64)
        return np.c_[a, b, rng.normal(size=n)].astype(np.float64), y

    x, y = rows(4000, 1)
    model = OrnavexModel(task="binary", seed=1, cat_features=[True, True, False], max_depth=2,
                         cat_lookup_smooth=10.0, adaptive_leaf_experts=True)
    model.fit(x, y, 1)
    saved, _ = saved_tables(model, tmp_path)
    saved["cat_tuple_lookups"] = True  # a setting only a model file carries
    (tmp_path / "tuples.json").write_text(json.dumps({"format_version": 1, "model": saved}))
    model = OrnavexModel.load_model(str(tmp_path / "tuples.json"))
    model.fit(x, y, 30)
    _, tables = saved_tables(model, tmp_path)
    assert any(t["mixed_hash"] for t in tables if "mixed_hash" in t)
    xt, yt = rows(4000, 2)
    p = np.clip(1 / (1 + np.exp(-model.predict(xt))), 1e-12, 1 - 1e-12)
    assert -np.mean(yt * np.log(p) + (1 - yt) * np.log(1 - p)) < 0.6


def test_files_with_older_table_layouts_predict_as_before():
    # Written before tables recorded their cell layouts: hashed tuple tables without the mixed
    # hash, and predictions taken then.
    data = pathlib.Path(__file__).parent / "data"
    model = OrnavexModel.load_model(str(data / "older_table_layouts.json"))
    assert "mixed_hash" not in (data / "older_table_layouts.json").read_text()
    expected = json.loads((data / "older_table_layouts_predictions.json").read_text())
    prediction = model.predict(np.asarray(expected["rows"], dtype=np.float64))
    assert prediction.tolist() == expected["predictions"]


@pytest.mark.parametrize("num_bins", [32, 64, 1024])
def test_numeric_coarse_lookups_divide_the_feature_codes(num_bins, tmp_path):
    # Coarse cells once divided codes by 256: below 64 bins every code fell in cell 0 and no
    # table was made; at 1,024 bins most codes fell in the last cell.
    rng = np.random.default_rng(5)
    x = rng.normal(size=(3000, 4))
    x[:, 3] = rng.integers(0, 6, 3000)
    y = np.sin(2 * x[:, 0]) + x[:, 1] * (x[:, 3] > 2) + 0.3 * rng.normal(size=3000)
    model = OrnavexModel(seed=1, num_bins=num_bins, cat_features=[False, False, False, True], max_depth=3,
                         cat_lookup_smooth=10.0, adaptive_leaf_experts=True)
    model.fit(x, y, 10)
    saved, tables = saved_tables(model, tmp_path)
    coarse = [t for t in tables if t["is_numeric"]]
    assert coarse
    edges = saved["binned"]["bin_edges"]
    for t in coarse:
        codes = len(edges[t["feature"]])
        assert t.get("coarse_codes", 256) == codes
        cells = [min(c * t["n_coarse_bins"] // codes, t["n_coarse_bins"] - 1) for c in range(codes)]
        assert max(np.bincount(cells)) <= codes // t["n_coarse_bins"] + 1


def test_interval_splits_train_under_the_root_audit(tmp_path):
    rng = np.random.default_rng(8)
    x = rng.normal(size=(800, 3))
    y = np.where(np.abs(x[:, 0]) < 0.5, 2.0, -1.0) + 0.1 * rng.normal(size=800)
    model = OrnavexModel(seed=2, interval_splits=True, max_depth=3)
    model.fit(x, y, 10)
    prediction = model.predict(x)
    assert np.mean((y - prediction) ** 2) < 0.6 * np.var(y)
    assert model.split_op_counts()[2] > 0
    model.save_model(str(tmp_path / "m.json"))
    assert np.array_equal(OrnavexModel.load_model(str(tmp_path / "m.json")).predict(x), prediction)


def many_level_data(n, seed):
    """A 40-level column with strong effects (levels of unequal frequency) and a weak numeric one."""
    rng = np.random.default_rng(seed)
    levels = np.minimum(rng.geometric(0.04, n) - 1, 39)
    effects = 3.0 * rng.normal(size=40)
    x = np.column_stack([levels, rng.normal(size=n)]).astype(np.float64)
    return x, effects[levels] + 0.5 * x[:, 1] + 0.5 * rng.normal(size=n)


@pytest.mark.parametrize("settings", [dict(), dict(cat_lookup_smooth=10.0), dict(grow_policy="leafwise")],
                         ids=["depthwise", "lookup leaves", "leafwise"])
def test_levels_beyond_max_cat_bins_keep_their_other_bin_in_evaluation_and_prediction(settings, tmp_path):
    x, y = many_level_data(3000, 3)
    x, y, eval_x, eval_y = x[:2000], y[:2000], x[2000:], y[2000:]
    model = OrnavexModel(seed=1, cat_features=[True, False], max_cat_bins=16, **settings)
    model.fit(x, y, 40, eval_x=eval_x, eval_y=eval_y)
    counts = np.bincount(x[:, 0].astype(int), minlength=40)
    kept = np.argsort(-counts, kind="stable")[:16]  # the most frequent, ties to the smaller level
    dropped = ~np.isin(x[:, 0], kept)
    assert 0.2 < dropped.mean() < 0.8
    prediction = model.predict(x)
    assert np.mean((prediction - y)[dropped] ** 2) < np.var(y[dropped])
    history = model.val_loss_history()
    assert history[-1] < history[0]
    assert history[-1] == pytest.approx(np.mean((model.predict(eval_x) - eval_y) ** 2), rel=1e-12)
    as_missing = x.copy()
    as_missing[dropped, 0] = np.nan
    assert not np.array_equal(model.predict(as_missing)[dropped], prediction[dropped])
    # A level training never saw is still coded as missing.
    unseen = x.copy()
    unseen[:, 0] = 1000.0
    as_missing[:, 0] = np.nan
    assert np.array_equal(model.predict(unseen), model.predict(as_missing))
    model.save_model(str(tmp_path / "m.json"))
    loaded = OrnavexModel.load_model(str(tmp_path / "m.json"))
    assert np.array_equal(loaded.predict(x), prediction)
