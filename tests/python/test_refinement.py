"""Leaf splits and refinement passes after the rounds, through fit and predict."""

import json

import numpy as np
import pytest

import ornavex

OrnavexModel = ornavex.OrnavexModel


def make_data(task, n_rows=500, n_features=4, seed=5):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, n_features))
    signal = 1.2 * x[:, 0] + np.sin(2.0 * x[:, 1]) + 0.4 * x[:, 0] * x[:, 2]
    if task == "regression":
        return x, signal + 0.3 * rng.normal(size=n_rows)
    if task == "poisson":
        return x, rng.poisson(np.exp(0.5 * signal + 2.0)).astype(np.float64)
    if task == "multiclass":
        return x, np.digitize(signal + 0.5 * rng.normal(size=n_rows), [-0.5, 0.7]).astype(np.float64)
    return x, (signal + rng.normal(size=n_rows) > 0.0).astype(np.float64)


def training_loss(task, y, raw):
    if task == "binary":
        return float(np.mean(np.logaddexp(0.0, raw) - y * raw))
    return float(np.mean((raw - y) ** 2))


CASES = [
    ("regression", {"n_refine": 2}),
    ("regression", {"n_leaf_splits": 1}),
    ("binary", {"n_leaf_splits": 1, "n_refine": 2}),
    ("regression", {"n_refine": 2, "leaf_linear": True}),
    ("regression", {"n_refine": 2, "leaf_linear": True, "leaf_quadratic": True}),
    ("poisson", {"n_refine": 2}),
    ("multiclass", {"n_leaf_splits": 1, "n_refine": 2}),
    ("multiclass", {"n_refine": 2, "leaf_linear": True, "honest": True, "honest_fraction": 0.0,
                    "subsample_rate": 0.7}),
    ("multiclass", {"multiclass_pair_sequence": True, "n_refine": 1}),
]


@pytest.mark.parametrize("task, setting", CASES, ids=[f"{t} {s}" for t, s in CASES])
def test_refined_fit_trains_predicts_and_survives_a_model_file(task, setting, tmp_path):
    x, y = make_data(task)
    model = OrnavexModel(task=task, seed=3, max_depth=3, **setting)
    model.fit(x, y, 15)
    prediction = model.predict(x)
    assert np.all(np.isfinite(prediction))
    plain = OrnavexModel(task=task, seed=3, max_depth=3)
    plain.fit(x, y, 15)
    assert not np.array_equal(plain.predict(x), prediction)
    model.save_model(str(tmp_path / "m.json"))
    loaded = OrnavexModel.load_model(str(tmp_path / "m.json"))
    assert np.array_equal(loaded.predict(x), prediction)
    loaded.save_model(str(tmp_path / "again.json"))
    assert (tmp_path / "again.json").read_bytes() == (tmp_path / "m.json").read_bytes()


def test_refined_honest_trees_keep_their_samples_in_the_model_file(tmp_path):
    x, y = make_data("multiclass")
    model = OrnavexModel(task="multiclass", seed=3, max_depth=3, n_refine=1, honest=True, honest_fraction=0.0,
                         subsample_rate=0.5)
    model.fit(x, y, 4)
    model.save_model(str(tmp_path / "m.json"))
    samples = json.loads((tmp_path / "m.json").read_text())["model"]["tree_in_sample"]
    assert len(samples) == model.n_trees() == 12
    assert all(len(words) == (len(y) + 63) // 64 for words in samples)


def test_poisson_refinement_predicts_on_the_count_scale():
    x, y = make_data("poisson")
    model = OrnavexModel(task="poisson", seed=3, n_refine=2)
    model.fit(x, y, 20)
    prediction = model.predict(x)
    assert np.all(prediction > 0.0) and np.max(prediction) < 10.0 * np.max(y)
    assert abs(np.mean(prediction) - np.mean(y)) < 0.2 * np.mean(y)


@pytest.mark.parametrize("task", ["regression", "binary"])
def test_refinement_does_not_raise_the_training_loss_with_an_offset(task):
    x, y = make_data(task)
    offset = np.full(len(y), 3.0 if task == "regression" else 1.5)
    losses = []
    for n_refine in (0, 2):
        model = OrnavexModel(task=task, seed=3, max_depth=3, learning_rate=0.1, n_refine=n_refine)
        model.fit(x, y, 10, init_score=offset)
        losses.append(training_loss(task, y, model.predict_truncated(x, model.n_trees(), init_score=offset)))
    assert losses[1] <= losses[0] + 1e-9


@pytest.mark.parametrize("task, n_features, setting", [
    ("regression", 100, {"leaf_quadratic": True}),
    ("multiclass", 4097, {}),
])
def test_too_many_leaf_terms_raise_before_training(task, n_features, setting):
    x, y = make_data(task, n_rows=100, n_features=n_features)
    model = OrnavexModel(task=task, n_refine=1, leaf_linear=True, **setting)
    with pytest.raises(ValueError, match="terms per leaf"):
        model.fit(x, y, 3)
    assert model.n_trees() == 0


def passes_run(x, y, setting, most, fewest):
    """How many passes of `setting` a fit allowed `most` of them runs: the fewest allowed passes
    whose fit equals it (a run that stops after pass p fits as a run allowed p passes)."""

    def fit(passes):
        model = OrnavexModel(task="poisson", seed=0, max_depth=3, learning_rate=0.1, **{setting: passes})
        model.fit(x, y, 40)
        return model.predict(x)

    full = fit(most)
    lo, hi = fewest, most
    while lo < hi:
        mid = (lo + hi) // 2
        if np.array_equal(fit(mid), full):
            hi = mid
        else:
            lo = mid + 1
    return lo


# A run of n_refine passes draws a row mask from its second pass on, so a run allowed one pass
# is not the first pass of a longer one.
STOP_RULE_CASES = [("n_refine", 30, 2), ("n_leaf_splits", 5, 1)]


@pytest.mark.parametrize("setting, most, fewest", STOP_RULE_CASES, ids=[c[0] for c in STOP_RULE_CASES])
def test_poisson_passes_stop_alike_at_every_count_level(setting, most, fewest):
    # Counts that a few splits describe up to their noise: the passes gain a like share of the
    # deviance at every level, while the loss they fit carries sum(y - y ln y), which grows with
    # the level.
    rng = np.random.default_rng(0)
    x = rng.normal(size=(600, 4))
    mu = np.exp(0.6 * (x[:, 0] > 0) - 0.5 * (x[:, 1] > 0.5) + 0.3 * (x[:, 2] > -0.3))
    runs = {}
    for mean_count in (1.6, 1600.0, 1.6e5):
        y = rng.poisson(mu * mean_count / mu.mean()).astype(np.float64)
        runs[mean_count] = passes_run(x, y, setting, most, fewest)
    assert runs == {level: most for level in runs}
