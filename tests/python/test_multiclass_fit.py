"""End-to-end multiclass training: losses, layout, settings, refusals and label checks."""

import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import ornavex

OrnavexModel = ornavex.OrnavexModel


def class_data(n_rows, seed, n_classes=3):
    """Rows whose class follows a noisy score cut into `n_classes` bands."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, 4))
    x[rng.random(n_rows) < 0.1, 3] = np.nan
    score = 1.5 * x[:, 0] + np.sin(2.0 * x[:, 1]) + 0.5 * rng.normal(size=n_rows)
    cuts = np.quantile(score, np.linspace(0, 1, n_classes + 1)[1:-1])
    return x, np.searchsorted(cuts, score).astype(np.float64)


def log_loss(scores, y, n_classes):
    z = np.asarray(scores).reshape(-1, n_classes)
    z = z - z.max(axis=1, keepdims=True)
    log_p = z - np.log(np.exp(z).sum(axis=1, keepdims=True))
    return -np.mean(log_p[np.arange(len(y)), y.astype(int)])


@pytest.fixture(scope="module")
def data():
    return class_data(400, 1), class_data(150, 2)


class TestTraining:
    def test_first_loss_at_learning_rate_zero_is_the_starting_loss(self, data):
        (x, y), (ex, ey) = data
        model = OrnavexModel(task="multiclass", learning_rate=0.0)
        model.fit(x, y, 1, eval_x=ex, eval_y=ey)
        start = model.predict(ex)  # the trees add nothing: every row holds the base scores
        assert model.val_loss_history()[0] == pytest.approx(log_loss(start, ey, 3), rel=1e-12)
        eval_init = np.random.default_rng(3).normal(size=len(ey) * 3)
        model.fit(x, y, 1, eval_x=ex, eval_y=ey, init_score=np.zeros(len(y) * 3), eval_init_score=eval_init)
        assert model.val_loss_history()[0] == pytest.approx(log_loss(eval_init, ey, 3), rel=1e-12)

    @pytest.mark.parametrize("per_class", [1, 2])
    def test_trees_serve_their_classes_round_by_round(self, data, per_class):
        (x, y), _ = data
        model = OrnavexModel(task="multiclass", n_trees_per_round=per_class, max_depth=3)
        model.fit(x, y, 4)
        assert (model.n_classes(), model.n_trees()) == (3, 4 * 3 * per_class)
        none = np.asarray(model.predict_with_tree_mask(x, [0] * model.n_trees())).reshape(-1, 3)
        for t in range(model.n_trees()):
            mask = [0] * model.n_trees()
            mask[t] = 1
            moved = np.asarray(model.predict_with_tree_mask(x, mask)).reshape(-1, 3) != none
            served = (t // per_class) % 3
            assert moved[:, served].any() and not np.delete(moved, served, axis=1).any(), t

    def test_learns_and_round_trips(self, data, tmp_path):
        (x, y), (ex, ey) = data
        model = OrnavexModel(task="multiclass", max_depth=3, seed=5)
        model.fit(x, y, 30, eval_x=ex, eval_y=ey)
        losses = model.val_loss_history()
        assert losses[-1] < losses[0] and log_loss(model.predict(ex), ey, 3) == pytest.approx(losses[-1])
        path = str(tmp_path / "m.json")
        model.save_model(path)
        loaded = OrnavexModel.load_model(path)
        assert np.array_equal(loaded.predict(ex), model.predict(ex))
        assert loaded.n_classes() == 3

    def test_early_stopping_keeps_the_best_round(self):
        x, _ = class_data(300, 4)
        ex, _ = class_data(200, 5)
        rng = np.random.default_rng(6)
        y, ey = rng.integers(0, 3, 300).astype(float), rng.integers(0, 3, 200).astype(float)
        for keep_all in (False, True):
            model = OrnavexModel(task="multiclass", learning_rate=1.0, n_trees_per_round=2,
                                 early_stopping_rounds=5, keep_all_trees=keep_all)
            model.fit(x, y, 60, eval_x=ex, eval_y=ey)
            losses = model.val_loss_history()
            best = int(np.argmin(losses)) + 1
            assert len(losses) == best + 5
            assert model.best_tree_count() == 2 * best * 3
            assert model.n_trees() == (2 * len(losses) * 3 if keep_all else 2 * best * 3)

    def test_progress_lines_go_to_descriptor_two(self, data, capfd):
        (x, y), (ex, ey) = data
        OrnavexModel(task="multiclass", verbose=3).fit(x, y, 10, eval_x=ex, eval_y=ey)
        lines = capfd.readouterr().err.splitlines()
        assert [line.split("\t")[0] for line in lines] == ["[1]", "[3]", "[6]", "[9]"]
        assert all(line.split("\t")[1].startswith("valid-logloss=") for line in lines)

    @pytest.mark.parametrize(
        "settings",
        [
            {},
            {"class_weights": [1.0, 2.0, 0.5]},
            {"label_smooth": 0.1},
            {"jensen_train_temp": 2.0},
            {"n_trees_per_round": 2, "ncl_lambda": 0.5},
            {"fold_ordered": 3},
            {"main_effect_interval": 2},
            {"refine_every": 2, "refine_alpha": 0.5},
            {"subsample_rate": 0.7, "colsample_bytree": 0.5,
             "n_trees_per_round": 2},
            {"ordered_boost": True, "max_delta_step": 0.3},
            {"early_stopping_rounds": 2},
            {"multiclass_pair_sequence": True, "main_effect_interval": 2},
            {"n_leaf_splits": 1, "n_refine": 2},
            {"n_refine": 2, "leaf_linear": True, "refine_alpha": 0.5},
            {"multiclass_pair_sequence": True, "n_leaf_splits": 1, "n_refine": 1},
        ],
        ids=lambda s: ",".join(s) or "default",
    )
    def test_each_setting_trains_and_predicts(self, data, settings):
        (x, y), (ex, ey) = data
        model = OrnavexModel(task="multiclass", max_depth=3, **settings)
        model.fit(x, y, 8, eval_x=ex, eval_y=ey)
        scores = model.predict(ex)
        assert scores.shape == (len(ey) * 3,) and np.isfinite(scores).all()
        assert log_loss(scores, ey, 3) < np.log(3.0)

    def test_fit_binned_trains_the_same_model(self, data):
        (x, y), (ex, ey) = data
        dataset = ornavex.OrnavexDataset(x, y, eval_x=ex, eval_y=ey)
        from_dataset = OrnavexModel(task="multiclass", max_depth=3)
        from_dataset.fit_binned(dataset, 5)
        direct = OrnavexModel(task="multiclass", max_depth=3, supervised_bins=False)
        direct.fit(x, y, 5, eval_x=ex, eval_y=ey)
        assert from_dataset.n_trees() == 15
        assert np.array_equal(from_dataset.predict(ex), direct.predict(ex))

    @pytest.mark.parametrize("settings", [
        dict(cat_lookup_smooth=10.0),
        dict(cat_lookup_smooth=10.0, colsample_bytree=0.5),
        dict(cat_lookup_smooth=10.0, multiclass_pair_sequence=True),
        dict(cat_lookup_smooth=10.0, multi_output_tree=True),
        dict(adaptive_leaf_experts=True),
    ])
    def test_leaf_models_keep_lowering_the_training_loss(self, settings):
        # The training margins add what prediction adds: lookups and ramps left out of them made
        # every round add the same lookups again, and the training error climbed.
        rng = np.random.default_rng(0)
        x = rng.normal(size=(500, 4))
        x[:, 3] = rng.integers(0, 6, 500)
        score = x[:, 0] + 0.7 * x[:, 1] + np.array([-1.5, -0.5, 0.0, 0.4, 1.0, 2.0])[x[:, 3].astype(int)]
        score += 0.3 * rng.normal(size=500)
        y = np.searchsorted(np.quantile(score, [0.25, 0.5, 0.75]), score).astype(np.float64)
        model = OrnavexModel(task="multiclass", cat_features=[False, False, False, True], seed=1, **settings)
        model.fit(x, y, 80)
        per_round = model.n_trees() // 80
        losses, errors = [], []
        for rounds in (10, 30, 80):
            scores = np.asarray(model.predict_truncated(x, rounds * per_round)).reshape(-1, 4)
            losses.append(log_loss(scores, y, 4))
            errors.append(np.mean(np.argmax(scores, axis=1) != y))
        assert losses[0] > losses[1] > losses[2]
        assert errors[2] <= errors[0]


class TestVectorLeafRounds:
    @pytest.mark.parametrize(
        "settings",
        [
            {},
            {"grow_policy": "adaptive"},
            {"grow_policy": "oblivious"},
            {"hetero_trees": True, "n_trees_per_round": 3},
            {"multiclass_coupled_leaves": True, "label_smooth": 0.1},
            {"ordered_boost": True},
            {"ordered_boost": True, "multiclass_coupled_leaves": True, "n_trees_per_round": 2},
            {"jit_catpair_enabled": True, "n_trees_per_round": 2, "ncl_lambda": 0.3},
            {"honest": True, "subsample_rate": 0.8},
        ],
        ids=lambda s: ",".join(s) or "depthwise",
    )
    def test_trains_predicts_and_round_trips(self, data, settings, tmp_path):
        (x, y), (ex, ey) = data
        model = OrnavexModel(task="multiclass", multi_output_tree=True, max_depth=3, **settings)
        model.fit(x, y, 8, eval_x=ex, eval_y=ey)
        per_round = 3 * (4 if settings.get("ordered_boost") else 1) * settings.get("n_trees_per_round", 1)
        assert model.n_trees() == 8 * per_round
        scores = model.predict(ex)
        assert np.isfinite(scores).all() and log_loss(scores, ey, 3) < np.log(3.0)
        path = str(tmp_path / "m.json")
        model.save_model(path)
        assert np.array_equal(OrnavexModel.load_model(path).predict(ex), scores)

    @pytest.mark.parametrize("coupled", [False, True])
    def test_lookup_leaves_over_four_classes(self, coupled, tmp_path):
        rng = np.random.default_rng(9)
        x = rng.normal(size=(600, 4))
        x[:, 2] = rng.integers(0, 5, 600)
        x[:, 3] = rng.integers(0, 4, 600)
        y = ((x[:, 2] + 2 * x[:, 3] + (x[:, 0] > 0)) % 4).astype(np.float64)
        model = OrnavexModel(task="multiclass", multi_output_tree=True, max_depth=2, cat_features=[False, False, True, True],
                             adaptive_leaf_experts=True, cat_lookup_smooth=2.0, multiclass_coupled_leaves=coupled)
        model.fit(x, y, 6)
        assert model.n_trees() == 24 and model.n_classes() == 4
        scores = model.predict(x)
        assert log_loss(scores, y, 4) < np.log(4.0)
        path = str(tmp_path / "m.json")
        model.save_model(path)
        assert OrnavexModel.load_model(path).predict(x).tobytes() == scores.tobytes()

    def test_odd_labels_and_deep_trees(self, data):
        (x, y), _ = data
        model = OrnavexModel(task="multiclass", multi_output_tree=True, max_depth=70)
        model.fit(x, y, 3)
        assert model.n_classes() == 3 and np.isfinite(model.predict(x)).all()
        for bad, message in ((np.nan, "non-finite"), (1e300, "class indices below 65536"),
                             (-1.0, "not a class index")):
            labels = y.copy()
            labels[5] = bad
            with pytest.raises(ValueError, match=message):
                OrnavexModel(task="multiclass", multi_output_tree=True).fit(x, labels, 2)


class TestRefusals:
    def test_an_evaluation_label_without_a_class_is_refused(self, data):
        (x, y), (ex, ey) = data
        model = OrnavexModel(task="multiclass")
        bad = ey.copy()
        bad[7] = 3.0
        with pytest.raises(ValueError, match=r"^eval_y holds class 3 but y has 3 classes$"):
            model.fit(x, y, 2, eval_x=ex, eval_y=bad)
        with pytest.raises(ValueError, match=r"^eval_y holds class 3 but y has 3 classes$"):
            model.fit_binned(ornavex.OrnavexDataset(x, y, eval_x=ex, eval_y=bad), 2)
        assert model.n_trees() == 0

    def test_negative_and_fractional_labels_are_refused(self, data):
        (x, y), _ = data
        for bad in (-1.0, 0.5):
            labels = np.where(y == 0, bad, y)
            model = OrnavexModel(task="multiclass")
            with pytest.raises(ValueError, match=r"^y holds a value that is not a class index at row "):
                model.fit(x, labels, 3)
            assert model.n_trees() == 0

    @pytest.mark.parametrize("label, shown", [("1e12", "1e+12"), ("float('inf')", "inf"), ("65536.0", "65536")])
    def test_labels_beyond_the_class_limit_raise_without_ending_the_process(self, label, shown):
        script = textwrap.dedent(f"""
            import numpy as np, ornavex
            y = np.array([0.0, 1.0, {label}, 2.0])
            for call in ("fit", "fit_binned"):
                model = ornavex.OrnavexModel(task="multiclass")
                try:
                    if call == "fit":
                        model.fit(np.zeros((4, 2)), y, 2)
                    else:
                        model.fit_binned(ornavex.OrnavexDataset(np.zeros((4, 2)), y), 2)
                except BaseException as e:
                    print(type(e).__name__, e)
            """)
        run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, run.stderr
        lines = run.stdout.splitlines()
        assert len(lines) == 2
        # A non-finite label may already be refused by the general label check.
        for line in lines:
            assert line.startswith("ValueError "), line
            if shown != "inf" or "non-finite" not in line:
                assert line == ("ValueError multiclass labels must be class indices below 65536; "
                                f"the largest is {shown}")


FOB_SCRIPT = """
import sys
import numpy as np, ornavex
n = int(sys.argv[1])
rng = np.random.default_rng(0)
x = rng.normal(size=(n, 3))
y = (np.arange(n) % 3).astype(float)
ornavex.OrnavexModel(task="multiclass", fold_ordered=3).fit(x, y, 4)
"""


@pytest.mark.parametrize("n_rows, debug, expected", [
    (100, True, ["[fob-debug] fold_ordered=3 multi_output=false ordered_multi=false n_rows=100 -> "
                 "use_fob=true fob_f=3"] + [f"[fob-debug] round={r} k=0 track-divergence=" for r in range(3)]),
    (11, True, ["[fob-debug] fold_ordered=3 multi_output=false ordered_multi=false n_rows=11 -> "
                "use_fob=false fob_f=0"]),
    (100, False, []),
])
def test_fold_ordered_debug_lines(n_rows, debug, expected):
    env = {k: v for k, v in os.environ.items() if k != "ORX_DEBUG_FOB"}
    if debug:
        env["ORX_DEBUG_FOB"] = "1"
    run = subprocess.run([sys.executable, "-c", FOB_SCRIPT, str(n_rows)], capture_output=True, text=True,
                         env=env, timeout=120)
    assert run.returncode == 0, run.stderr
    lines = run.stderr.splitlines()
    assert len(lines) == len(expected)
    for line, start in zip(lines, expected):
        assert line.startswith(start), line


POLICY_CASES = [
    {"grow_policy": "leafwise", "max_leaves": 6},
    {"grow_policy": "leafwise", "max_leaves": 0, "extra_trees": True, "l1_reg": 0.5},
    {"grow_policy": "trunk1_balanced", "max_leaves": 6, "n_trees_per_round": 2, "ncl_lambda": 0.3},
    {"grow_policy": "oblivious"},
    {"grow_policy": "oblivious", "extra_trees": True, "fold_ordered": 3, "main_effect_interval": 2},
]


class TestGrowthPolicies:
    @pytest.mark.parametrize("settings", POLICY_CASES, ids=lambda s: ",".join(f"{k}={v}" for k, v in s.items()))
    def test_each_policy_learns_and_round_trips(self, data, settings, tmp_path):
        (x, y), (ex, ey) = data
        model = OrnavexModel(task="multiclass", max_depth=3, seed=4, **settings)
        model.fit(x, y, 10, eval_x=ex, eval_y=ey)
        assert model.n_trees() == 10 * 3 * settings.get("n_trees_per_round", 1)
        scores = model.predict(ex)
        assert scores.shape == (len(ey) * 3,) and np.isfinite(scores).all()
        assert log_loss(scores, ey, 3) < 0.9 * np.log(3.0)
        path = str(tmp_path / "m.json")
        model.save_model(path)
        loaded = OrnavexModel.load_model(path)
        assert loaded.predict(ex).tobytes() == scores.tobytes()

    def test_oblivious_lookup_leaves_train_and_round_trip(self, tmp_path):
        rng = np.random.default_rng(3)
        a, c = rng.integers(0, 6, 600), rng.integers(0, 6, 600)
        x = np.column_stack([a, c, rng.normal(size=600)]).astype(np.float64)
        y = ((a + c) % 3).astype(np.float64)  # one split level cannot separate it; the leaves' tables can
        model = OrnavexModel(task="multiclass", grow_policy="oblivious", max_depth=1, cat_lookup_smooth=2.0,
                             cat_features=[True, True, False], learning_rate=1.0)
        model.fit(x, y, 30)
        scores = model.predict(x)
        assert log_loss(model.predict_truncated(x, 45), y, 3) > log_loss(scores, y, 3)
        assert log_loss(scores, y, 3) < 0.9 * np.log(3.0)
        path = str(tmp_path / "m.json")
        model.save_model(path)
        trees = json.loads(open(path).read())["model"]["trees"]
        assert any(lookup is not None for tree in trees for lookup in tree["cat_lookups"])
        assert OrnavexModel.load_model(path).predict(x).tobytes() == scores.tobytes()


POLICY_AFFINITY_SCRIPT = textwrap.dedent("""
    import os, sys
    cpus = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, cpus[:1] if sys.argv[1] == "one" else cpus)
    import numpy as np
    import ornavex
    rng = np.random.default_rng(0)
    x = rng.normal(size=(10000, 6))
    x[rng.random(10000) < 0.05, 3] = np.nan
    score = x[:, 0] + np.sin(x[:, 1]) * x[:, 2] + 0.5 * rng.normal(size=10000)
    y = np.searchsorted(np.quantile(score, [1 / 3, 2 / 3]), score).astype(np.float64)
    for policy in ("leafwise", "trunk1_balanced", "oblivious"):
        model = ornavex.OrnavexModel(task="multiclass", grow_policy=policy, max_depth=5, max_leaves=12,
                                     subsample_rate=0.8, seed=11)
        model.fit(x[:9000], y[:9000], 6, eval_x=x[9000:], eval_y=y[9000:])
        sys.stdout.write(model.predict(x).tobytes().hex() + " " + repr(model.val_loss_history()) + "\\n")
""")


def test_each_policy_trains_the_same_model_on_one_cpu_and_all_cpus():
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs at least two CPUs")
    outputs = [
        subprocess.run([sys.executable, "-c", POLICY_AFFINITY_SCRIPT, which], check=True, capture_output=True,
                       text=True, env=os.environ, timeout=300).stdout
        for which in ("one", "all")
    ]
    assert outputs[0].count("\n") == 3 and outputs[0] == outputs[1]
