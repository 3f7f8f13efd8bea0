"""The passes that judge a finished ensemble on the evaluation rows (the keep-or-drop check of
leaf linear terms, the soft-leaf bandwidth choice), category offsets of "binary" fits and
linear experts admitted on held-out rows: each trains and predicts, changes the model, survives
a model file, and fit and fit_binned agree."""

import json
import warnings

import numpy as np
import pytest

import ornavex
from support import eval_loss

OrnavexModel = ornavex.OrnavexModel


def make_data(task, n_rows=1500, seed=4):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n_rows, 4))
    x[:, 3] = rng.integers(0, 6, n_rows)
    signal = 2.0 * x[:, 0] + x[:, 1] + 0.4 * (x[:, 3] % 3)
    noise = rng.normal(scale=0.1, size=n_rows)
    y = signal + noise if task == "regression" else (signal + 4 * noise > 1.8).astype(np.float64)
    return x[300:], y[300:], x[:300], y[:300]


def smooth_data(n_rows=1500, seed=4, task="regression"):
    """Noise-free labels linear in two features ("binary": that signal, noisy, above 1.5): soft
    routing fits them better than steps."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n_rows, 3))
    y = 2.0 * x[:, 0] + x[:, 1]
    if task == "binary":
        y = (y + rng.normal(scale=0.3, size=n_rows) > 1.5).astype(np.float64)
    return x[300:], y[300:], x[:300], y[:300]


CATEGORICAL = [False, False, False, True]
SETTINGS = [
    ("regression", {"leaf_linear": True, "n_refine": 1}),
    ("regression", {"soft_leaf_bandwidth": -1.0, "max_depth": 6, "learning_rate": 0.3}),
    ("binary", {"soft_leaf_bandwidth": 0.5}),
    ("binary", {"cat_offset_smooth": 2.0, "cat_offset_passes": 3, "cat_features": CATEGORICAL}),
    ("regression", {"expert_leaf_admission": True, "expert_min_leaf": 32}),
    ("binary", {"expert_leaf_admission": True, "expert_min_leaf": 32}),
]
IDS = [" ".join(f"{k}={v}" for k, v in s.items() if k != "cat_features") for _, s in SETTINGS]


def saved_record(model, path):
    model.save_model(str(path))
    return json.loads(path.read_text())["model"]


@pytest.mark.parametrize("task, setting", SETTINGS, ids=IDS)
def test_setting_trains_changes_the_model_and_survives_a_file(task, setting, tmp_path):
    x, y, ex, ey = smooth_data(task=task) if "soft_leaf_bandwidth" in setting else make_data(task)
    # Refinement and category offsets are always applied without evaluation rows, and a given
    # bandwidth when its refit wins back on the training rows what soft routing costs there;
    # with evaluation rows they are kept only when they do not raise the evaluation loss.
    always = setting.get("soft_leaf_bandwidth", 0.0) > 0.0 or "n_refine" in setting or "cat_offset_smooth" in setting
    evaluation = {} if always else dict(eval_x=ex, eval_y=ey)
    model = OrnavexModel(task=task, seed=5, **setting)
    model.fit(x, y, 25, **evaluation)
    prediction = model.predict(x)
    assert prediction.shape == (len(x),) and np.all(np.isfinite(prediction))
    plain_setting = {k: v for k, v in setting.items() if k in ("max_depth", "learning_rate", "cat_features")}
    plain = OrnavexModel(task=task, seed=5, **plain_setting)
    plain.fit(x, y, 25, **evaluation)
    assert not np.array_equal(plain.predict(x), prediction)
    model.save_model(str(tmp_path / "m.json"))
    assert np.array_equal(OrnavexModel.load_model(str(tmp_path / "m.json")).predict(x), prediction)


def test_soft_bandwidth_choice_is_stored_for_prediction(tmp_path):
    x, y, ex, ey = smooth_data()
    given = OrnavexModel(soft_leaf_bandwidth=0.5)
    given.fit(x, y, 10)
    assert saved_record(given, tmp_path / "given.json")["soft_predict_bandwidth"] == 0.5
    automatic = OrnavexModel(soft_leaf_bandwidth=-1.0)
    automatic.fit(x, y, 10)
    assert saved_record(automatic, tmp_path / "auto.json")["soft_predict_bandwidth"] == 0.0
    plain = OrnavexModel()
    plain.fit(x, y, 10)
    assert np.array_equal(plain.predict(x), automatic.predict(x))


@pytest.mark.parametrize("setting", [{"leaf_linear": True, "n_refine": 1},
                                     {"soft_leaf_bandwidth": -1.0, "max_depth": 6, "learning_rate": 0.3},
                                     {"soft_leaf_bandwidth": 0.8}], ids=["leaf_linear", "automatic", "given"])
def test_fit_and_fit_binned_agree_with_an_evaluation_set(setting, tmp_path):
    x, y, ex, ey = smooth_data()
    direct = OrnavexModel(seed=3, **setting)
    direct.fit(x, y, 15, eval_x=ex, eval_y=ey)
    binned = OrnavexModel(seed=3, **setting)
    binned.fit_binned(ornavex.OrnavexDataset(x, y, eval_x=ex, eval_y=ey), 15)
    a = saved_record(direct, tmp_path / "a.json")
    b = saved_record(binned, tmp_path / "b.json")
    assert a["trees"] == b["trees"]
    assert a["soft_predict_bandwidth"] == b["soft_predict_bandwidth"]
    if setting.get("soft_leaf_bandwidth", 0.0) < 0.0:
        assert a["soft_predict_bandwidth"] > 0.0
    assert np.array_equal(direct.predict(ex), binned.predict(ex))


def friedman_data(n_rows=600, seed=0):
    """Friedman's first function with unit noise: the soft refit fits the evaluation rows better
    than the trees routed hard, and the training rows worse."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n_rows, 5))
    y = (10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2 + 10 * x[:, 3] + 5 * x[:, 4]
         + rng.normal(size=n_rows))
    return x[200:], y[200:], x[:200], y[:200]


def fit_by(method, model, x, y, ex, ey, evaluated):
    if method == "fit":
        model.fit(x, y, 25, **(dict(eval_x=ex, eval_y=ey) if evaluated else {}))
    else:
        model.fit_binned(ornavex.OrnavexDataset(x, y, **(dict(eval_x=ex, eval_y=ey) if evaluated else {})), 25)


def soft_refit_warnings(data, bandwidth, evaluated, method):
    x, y, ex, ey = data
    model = OrnavexModel(soft_leaf_bandwidth=bandwidth, seed=5)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        fit_by(method, model, x, y, ex, ey, evaluated)
    return model, [str(w.message) for w in caught if "soft_leaf_bandwidth" in str(w.message)]


@pytest.mark.parametrize("bandwidth, evaluated, method", [(0.5, False, "fit"), (0.5, True, "fit"), (-1.0, True, "fit"),
                                                          (0.5, False, "fit_binned"), (-1.0, True, "fit_binned")])
def test_a_refused_soft_refit_warns_once_naming_the_loss_that_refused_it(bandwidth, evaluated, method, tmp_path):
    # On stepped labels soft routing costs more than any refit wins back; on smooth ones it is kept.
    refused_by = "evaluation" if evaluated else "training"
    stepped = make_data("regression")
    refused, texts = soft_refit_warnings(stepped, bandwidth, evaluated, method)
    assert len(texts) == 1 and saved_record(refused, tmp_path / "refused.json")["soft_predict_bandwidth"] == 0.0
    assert f"lower{'s' if bandwidth < 0 else ''} the {refused_by} loss" in texts[0]
    kept, texts = soft_refit_warnings(smooth_data(), bandwidth, evaluated, method)
    assert texts == [] and saved_record(kept, tmp_path / "kept.json")["soft_predict_bandwidth"] > 0.0
    # Turned into an error, the warning leaves the model untrained.
    untouched = OrnavexModel(soft_leaf_bandwidth=bandwidth, seed=5)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="soft_leaf_bandwidth"):
            fit_by(method, untouched, *stepped, evaluated)
    assert untouched.n_trees() == 0


def test_with_evaluation_rows_they_alone_decide_whether_the_soft_refit_is_kept(tmp_path):
    x, y, ex, ey = friedman_data()
    settings = dict(learning_rate=0.3, max_depth=3, seed=5)
    hard = OrnavexModel(**settings)
    hard.fit(x, y, 40, eval_x=ex, eval_y=ey)
    soft = OrnavexModel(soft_leaf_bandwidth=1.2, **settings)
    soft.fit(x, y, 40, eval_x=ex, eval_y=ey)
    assert saved_record(soft, tmp_path / "soft.json")["soft_predict_bandwidth"] == 1.2
    assert np.mean((soft.predict(ex) - ey) ** 2) < 0.9 * np.mean((hard.predict(ex) - ey) ** 2)
    # Routed softly the trees fit the training rows worse: that alone no longer refuses the refit.
    assert np.mean((soft.predict(x) - y) ** 2) > np.mean((hard.predict(x) - y) ** 2)


def leaf_model_data(n_rows=1000, seed=0):
    """Five numeric and two categorical columns whose levels carry effects of their own."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, 7))
    x[:, 5] = rng.integers(0, 6, n_rows)
    x[:, 6] = rng.integers(0, 4, n_rows)
    y = (x[:, 0] + np.sin(2 * x[:, 1]) + 0.5 * x[:, 2] * x[:, 3] + np.array([-1, -.5, 0, .3, .8, 1.5])[x[:, 5].astype(int)]
         + np.array([0.5, -0.5, 1, 0])[x[:, 6].astype(int)] + 0.1 * rng.normal(size=n_rows))
    return x, y


LEAF_MODELS = [dict(adaptive_leaf_experts=True, cat_lookup_smooth=10.0), dict(adaptive_leaf_experts=True),
               dict(cat_lookup_smooth=10.0), {}]
LEAF_MODEL_IDS = ["experts and lookups", "experts", "lookups", "plain"]


@pytest.mark.parametrize("setting", LEAF_MODELS, ids=LEAF_MODEL_IDS)
def test_soft_routing_adds_every_leaf_term(setting):
    # New rows lie on no bin edge: at a vanishing bandwidth soft routing sends each one down a
    # single path and must give what hard routing gives, lookups and ramps included.
    x, y = leaf_model_data()
    fresh = np.random.default_rng(5).normal(size=(300, 7))
    fresh[:, 5:] = x[:300, 5:]
    model = OrnavexModel(cat_features=[False] * 5 + [True, True], seed=1, **setting)
    model.fit(x, y, 30)
    hard = model.predict(fresh)
    model.set_soft_predict_bandwidth(1e-7)
    np.testing.assert_allclose(model.predict(fresh), hard, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("setting", LEAF_MODELS, ids=LEAF_MODEL_IDS)
def test_soft_leaf_refit_costs_no_more_than_soft_routing(setting):
    # The refit re-estimates the leaf values on top of the leaf models and stores steps on the
    # scale the trees are added at: it fits the training rows at least as well as the hard
    # model routed softly, which is what soft routing alone costs.
    x, y = leaf_model_data()
    settings = dict(cat_features=[False] * 5 + [True, True], seed=1, **setting)
    hard = OrnavexModel(**settings)
    hard.fit(x, y, 30)
    hard.set_soft_predict_bandwidth(0.5)
    refit = OrnavexModel(soft_leaf_bandwidth=0.5, **settings)
    refit.fit(x, y, 30)
    assert np.mean((refit.predict(x) - y) ** 2) <= np.mean((hard.predict(x) - y) ** 2) < 0.1 * np.var(y)


def test_category_offsets_follow_the_init_score():
    """An init_score that already holds a category's effect leaves that category's offset near 0."""
    rng = np.random.default_rng(8)
    n = 4000
    x = np.column_stack([rng.uniform(size=n), rng.integers(0, 4, n)]).astype(np.float64)
    effect = np.where(x[:, 1] == 2, 2.0, -1.0)
    y = (rng.uniform(size=n) < 1 / (1 + np.exp(-effect))).astype(np.float64)
    setting = dict(task="binary", cat_features=[False, True], cat_offset_smooth=1.0, cat_offset_passes=4,
                   learning_rate=0.05)
    informed = OrnavexModel(**setting)
    informed.fit(x, y, 2, init_score=effect)
    uninformed = OrnavexModel(**setting)
    uninformed.fit(x, y, 2)
    rows = np.array([[0.5, 2.0], [0.5, 1.0]])
    shift = informed.predict(rows, init_score=np.zeros(2))
    # With the effect in the start margins, the fit's own trees and offsets add little to it.
    assert np.all(np.abs(shift) < 0.3)
    assert np.abs(uninformed.predict(rows)[0] - uninformed.predict(rows)[1]) > 2.0


def one_minus_auc(y, scores):
    """1 − AUC as the evaluation set judges it: scores within 1e-12 tie."""
    d = scores[y > 0.5][:, None] - scores[y <= 0.5][None, :]
    return 1.0 - float(np.mean(np.where(np.abs(d) <= 1e-12, 0.5, d > 0)))


def few_evaluation_rows(seed, n_rows, n_eval, strength, width, codes):
    """Binary rows of a smooth signal; with `codes` the second half of the columns holds whole
    numbers 0 to 4. With a dozen or two evaluation rows the choice between the passes with and
    without slopes turns on one pair of AUC."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows + n_eval, width))
    if codes:
        x[:, width // 2:] = rng.integers(0, 5, size=(len(x), width - width // 2))
    signal = strength * (x[:, 0] + np.sin(2 * x[:, 1]) + 0.5 * x[:, 2] * x[:, 3] + (x[:, -1] > 1))
    y = (signal + rng.normal(size=len(x)) > 0.5).astype(np.float64)
    return x[:n_rows], y[:n_rows], x[n_rows:], y[n_rows:]


# (seed, training rows, evaluation rows, signal strength, width, whole-number columns, settings and
# rounds when not 20)
LINEAR_PASS_CASES = {
    "refine class weights": (157, 1000, 12, 1.0, 8, True, dict(max_depth=2, class_weights=[1.0, 3.0], n_refine=1)),
    "refine three passes": (512, 1000, 20, 3.0, 4, True, dict(max_depth=2, n_refine=3)),
    "leaf splits class weights": (126, 300, 12, 0.3, 4, True,
                                  dict(max_depth=4, class_weights=[1.0, 3.0], n_leaf_splits=1)),
    "refine deeper": (918, 300, 12, 3.0, 4, False, dict(max_depth=4, n_refine=1)),
    "refine slower": (872, 300, 20, 1.0, 8, False, dict(max_depth=3, learning_rate=0.1, n_refine=1, rounds=5)),
}


@pytest.mark.parametrize("case", LINEAR_PASS_CASES)
def test_refined_linear_leaves_never_end_above_the_fit_without_passes(case):
    # The passes run with their slopes and without them, and the evaluation rows choose; what is
    # served must judge no worse there than the same fit without the passes.
    seed, n_rows, n_eval, strength, width, codes, setting = LINEAR_PASS_CASES[case]
    x, y, ex, ey = few_evaluation_rows(seed, n_rows, n_eval, strength, width, codes)
    setting = dict(setting)
    rounds = setting.pop("rounds", 20)
    passes = {k: setting.pop(k) for k in ("n_refine", "n_leaf_splits") if k in setting}
    base = {"task": "binary", "eval_metric": "auc", "seed": seed, "learning_rate": 0.3, "leaf_linear": True, **setting}
    plain = OrnavexModel(**base)
    plain.fit(x, y, rounds, eval_x=ex, eval_y=ey)
    refined = OrnavexModel(**base, **passes)
    refined.fit(x, y, rounds, eval_x=ex, eval_y=ey)
    assert one_minus_auc(ey, refined.predict(ex)) <= one_minus_auc(ey, plain.predict(ex))


def weighted_training_loss(task, y, served, w):
    """The fit's own loss of what predict returns, weighted ("poisson": half the deviance)."""
    if task == "poisson":
        safe_y = np.where(y > 0, y, 1.0)
        return float(np.average(np.where(y > 0, y * np.log(safe_y / served), 0.0) - (y - served), weights=w))
    if task == "binary":
        return float(np.average(np.logaddexp(0.0, served) - y * served, weights=w))
    return float(np.average((y - served) ** 2, weights=w))


def smooth_rows(task, seed, n_rows=240):
    """Rows of a smooth signal in four numeric columns, half as many evaluation rows, and training
    weights; "poisson" counts up to 1e4."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows + n_rows // 2, 4))
    s = x[:, 0] + np.sin(2 * x[:, 1]) + 0.5 * x[:, 2] * x[:, 0]
    if task == "regression":
        y = s + 0.5 * rng.normal(size=len(x))
    elif task == "binary":
        y = (s + 0.8 * rng.normal(size=len(x)) > 0.2).astype(np.float64)
    else:
        y = rng.poisson(np.exp(s) / np.exp(s).max() * 1e4).astype(np.float64)
    w = rng.uniform(0.2, 2.0, size=n_rows)
    return x[:n_rows], y[:n_rows], x[n_rows:], y[n_rows:], w


# (task, seed, rounds, settings): the passes, and the row sampling and leaf kinds they meet
LINEAR_VALUE_CASES = [
    ("poisson", 0, 60, {"n_refine": 2, "use_bootstrap": True}),
    ("poisson", 3, 60, {"n_refine": 2, "use_bootstrap": True}),
    ("poisson", 0, 40, {"n_leaf_splits": 1, "leaf_quadratic": True}),
    # The slopes the rounds' experts fit went too, leaving the values fitted with them.
    ("binary", 0, 40, {"n_refine": 2, "adaptive_leaf_experts": True}),
    ("regression", 4, 20, {"n_leaf_splits": 1, "use_bootstrap": True}),
]


@pytest.mark.parametrize("task, seed, rounds, settings", LINEAR_VALUE_CASES)
def test_linear_leaf_passes_keep_their_values_only_with_their_slopes(task, seed, rounds, settings):
    # Leaf values fitted together with slopes lean on them: served without the slopes they may
    # raise the training loss far above the rounds' own. Whichever way the passes end, every
    # correction they keep lowers the fit's loss, and the evaluation rows judge no worse.
    x, y, ex, ey, w = smooth_rows(task, seed)
    passes = {k: v for k, v in settings.items() if k in ("n_refine", "n_leaf_splits")}
    base = dict(task=task, max_depth=3, learning_rate=0.3, seed=seed, leaf_linear=True,
                **{k: v for k, v in settings.items() if k not in passes})
    fits = []
    for extra in ({}, passes):
        model = OrnavexModel(**base, **extra)
        model.fit(x, y, rounds, sample_weight=w, eval_x=ex, eval_y=ey)
        fits.append(model)
    plain, refined = fits
    before = weighted_training_loss(task, y, plain.predict(x), w)
    after = weighted_training_loss(task, y, refined.predict(x), w)
    assert after <= before + 1e-9 * abs(before)
    assert eval_loss(task, ey, refined.predict(ex)) <= eval_loss(task, ey, plain.predict(ex)) * (1 + 1e-9)
