"""Calls that cannot give a sound result refuse with an error that names the cause, and calls
that can give one do not refuse: fits whose start or weights are not numbers, trees per round
beyond any memory, models without trees, damaged model files."""

import re

import numpy as np
import pytest

from ornavex import OrnavexDataset, OrnavexModel
from support import UNTRAINED, edited

RNG = np.random.default_rng(3)
X = RNG.normal(size=(200, 3))
LABELS = {
    "regression": RNG.random(200) * 3,
    "binary": (RNG.random(200) < 0.5) * 1.0,
    "multiclass": RNG.integers(0, 3, 200) * 1.0,
    "poisson": RNG.integers(0, 4, 200) * 1.0,
    "rank": (RNG.random(200) < 0.5) * 1.0,
}
TASKS = list(LABELS)


def assert_model_kept(model, before):
    """The model predicts as before the refused call (or is still untrained)."""
    if before is None:
        with pytest.raises(RuntimeError, match=re.escape(UNTRAINED)):
            model.predict(X)
    else:
        assert model.predict(X).tobytes() == before.tobytes()


# --- fits whose start or weights are not numbers ----------------------------------------------

WEIGHT_SUM = r"^sample_weight sums to more than the largest float64 \(200 weights, the largest 1e\+308\)"


@pytest.mark.parametrize("task", TASKS)
@pytest.mark.parametrize("method", ["fit", "fit_binned"])
def test_weights_whose_sum_overflows_are_refused_for_every_task(task, method):
    model = OrnavexModel(task=task, max_depth=2)
    model.fit(X, LABELS[task], 2)
    before = model.predict(X)
    weights = np.full(200, 1e308)
    with pytest.raises(ValueError, match=WEIGHT_SUM + r".*: divide every weight by the same number"):
        if method == "fit":
            model.fit(X, LABELS[task], 2, sample_weight=weights)
        else:
            model.fit_binned(OrnavexDataset(X, LABELS[task]), 2, sample_weight=weights)
    assert_model_kept(model, before)


HEAVY = np.full(200, 1e160)
AT_4 = np.arange(200) == 4
SUMS_OVERFLOW = ": beyond (it|that) the gradient sums overflow, no tree can split, and the model was left as it was; "


@pytest.mark.parametrize(
    "task, settings, fit_args, message",
    [
        # Labels that unit weights could train on: the weights are at fault, and named first.
        ("regression", {}, dict(sample_weight=HEAVY),
         r"^sample_weight gives the rows a total weight of 2\.0\d*e\+162, above the 2\.2e\+153 that \"regression\" can "
         r"train on with labels and start margins up to 2\.99\d* in size" + SUMS_OVERFLOW +
         "divide every weight by the same number, for example the largest one$"),
        ("regression", dict(adam_beta2=0.9999), dict(sample_weight=np.full(200, 1e200)),
         r"^sample_weight gives the rows a total weight of 2\.0\d*e\+202, above the 2\.2e\+153 "),
        ("poisson", {}, dict(sample_weight=HEAVY),
         r"^sample_weight gives the rows a total weight of 2\.0\d*e\+162, above the 2\.7e\+152 that \"poisson\" can "
         r"train on with labels up to 3" + SUMS_OVERFLOW + "divide every weight by the same number"),
        ("binary", {}, dict(sample_weight=HEAVY),
         r"^sample_weight gives the rows a total weight of 2\.0\d*e\+162, above the 1\.3e\+154 that \"binary\" can "
         r"train on" + SUMS_OVERFLOW + "divide every weight by the same number"),
        ("rank", {}, dict(sample_weight=HEAVY), r"^sample_weight gives the rows a total weight of 2\.0\d*e\+162, "),
        ("multiclass", dict(class_weights=[1e308, 1.0, 1.0]), {},
         r"^class_weights give the rows a total weight of inf, above the 1\.3e\+154 that \"multiclass\" can train "
         r"on" + SUMS_OVERFLOW + "divide every class weight by the same number$"),
        ("regression", {}, dict(init_score=np.where(AT_4, 1e200, 0.0)),
         r"^init_score holds a value beyond ±3\.3e\+151 at entry 4: 1e\+200 \(\"regression\" takes labels and start "
         r"margins up to 3\.3e\+151 in size on 200 rows" + SUMS_OVERFLOW),
        ("regression", {}, dict(eval_init_score=np.where(AT_4, -1e200, 0.0)),
         r"^eval_init_score holds a value beyond ±3\.3e\+151 at entry 4: -1e\+200 "),
        # Above the cap's log the gradients see the cap instead of the labels: the fit would
        # return means near 1e15, or infinite ones.
        ("poisson", {}, dict(init_score=np.where(AT_4, 40.0, 0.0)),
         r"^init_score holds a value above 34 at entry 4: 40 \(\"poisson\" takes start margins up to 34, the log of "
         r"1e\+15, the largest mean its gradients reach on these labels, and the model was left as it was; lower the "
         r"start margins\)$"),
    ],
    ids=["regression-weights", "regression-adam", "poisson-weights", "binary-weights", "rank-weights",
         "multiclass-class_weights", "regression-init_score", "regression-eval_init_score", "poisson-init_score"],
)
@pytest.mark.parametrize("method", ["fit", "fit_binned"])
def test_weights_and_starts_beyond_the_gradient_sums_are_refused(task, settings, fit_args, message, method):
    """A total row weight or a start margin whose gradient sums overflow when squared left every
    tree without a split, or the means at the cap: the fit is refused and the model kept."""
    if "init_score" in fit_args or "eval_init_score" in fit_args:  # start margins for both row sets
        fit_args = {"init_score": np.zeros(200), "eval_init_score": np.zeros(200), **fit_args}
    model = OrnavexModel(task=task, max_depth=2, **settings)
    before = None
    if fit_args:  # class weights are the model's own: it never trained with them
        model.fit(X, LABELS[task], 2)
        before = model.predict(X)
    with pytest.raises(ValueError, match=message):
        if method == "fit":
            model.fit(X, LABELS[task], 2, eval_x=X, eval_y=LABELS[task], **fit_args)
        else:
            model.fit_binned(OrnavexDataset(X, LABELS[task], eval_x=X, eval_y=LABELS[task]), 2, **fit_args)
    assert_model_kept(model, before)


NAN_AT_3 = np.where(np.arange(200) == 3, np.nan, 0.0)
INF_AT_5 = np.where(np.arange(200) == 5, np.inf, 0.0)


@pytest.mark.parametrize(
    "settings, y, fit_args, message",
    [
        ({}, LABELS["regression"], dict(init_score=NAN_AT_3),
         r"^init_score holds a non-finite value at entry 3: NaN \(start margins must be finite numbers; replace"),
        ({"task": "multiclass"}, LABELS["multiclass"], dict(init_score=np.resize(INF_AT_5, 600)),
         r"^init_score holds a non-finite value at entry 5: inf "),
        ({}, LABELS["regression"],
         dict(eval_x=X, eval_y=LABELS["regression"], init_score=np.zeros(200), eval_init_score=INF_AT_5),
         r"^eval_init_score holds a non-finite value at entry 5: inf "),
        # Each weight and the weights' sum are finite; the weighted label sum is not.
        ({}, LABELS["regression"] * 1e300, dict(sample_weight=np.full(200, 1e10)),
         r"^the base score is inf, so training cannot start, and the model was left as it was: the label mean "
         r"weighted by sample_weight and class_weights overflowed; scale those weights \(or the labels\) down$"),
        # Lookup tables of huge weights would make the served margins infinite; weights that
        # large are refused before the first round.
        ({"task": "multiclass", "cat_features": [True, False, False], "cat_lookup_smooth": 10.0},
         LABELS["multiclass"], dict(sample_weight=np.full(200, 1e299)),
         r"^sample_weight gives the rows a total weight of [\d.]+e\+301, above the 1\.3e\+154 that \"multiclass\""),
    ],
    ids=["init_score", "multiclass-init_score", "eval_init_score", "base_score", "served-margins"],
)
def test_a_start_or_round_that_is_no_number_stops_the_fit(settings, y, fit_args, message):
    x = X.copy()
    x[:, 0] = np.arange(200) % 3
    model = OrnavexModel(max_depth=2, **settings)
    with pytest.raises(ValueError, match=message):
        model.fit(x, y, 2, **fit_args)
    assert_model_kept(model, None)


# --- trees per round ----------------------------------------------------------------------

TOO_MANY = "n_trees_per_round = {} is outside its valid range: a whole number from 0 to 1024; use at most 1024"


@pytest.mark.parametrize("value", [1025, 10**5, 2**32 - 1, 2**64 - 1])
def test_trees_per_round_beyond_the_bound_are_refused_at_fit(value):
    model = OrnavexModel(n_trees_per_round=value)
    with pytest.raises(ValueError) as exc_info:
        model.fit(X[:60], LABELS["regression"][:60], 1)
    assert str(exc_info.value) == TOO_MANY.format(value)
    with pytest.raises(ValueError):
        model.fit_binned(OrnavexDataset(X[:60], LABELS["regression"][:60]), 1)
    assert_model_kept(model, None)


def test_trees_per_round_at_the_bound_train():
    model = OrnavexModel(n_trees_per_round=1024, max_depth=1)
    model.fit(X[:60], LABELS["regression"][:60], 1)
    assert model.n_trees() == 1024


def saved(tmp_path, model, name="m.json"):
    path = tmp_path / name
    model.save_model(str(path))
    return path


def test_trees_per_round_beyond_the_bound_load_and_predict_but_a_refit_is_refused(tmp_path):
    # Prediction never reads the setting, so a stored file keeps serving; only training would
    # outgrow memory.
    model = OrnavexModel(max_depth=2)
    model.fit(X, LABELS["regression"], 2)
    beyond = OrnavexModel.load_model(edited(saved(tmp_path, model), lambda m: m.update(n_trees_per_round=10**6)))
    assert beyond.predict(X).tobytes() == model.predict(X).tobytes()
    with pytest.raises(ValueError) as exc_info:
        beyond.fit(X, LABELS["regression"], 1)
    assert str(exc_info.value) == TOO_MANY.format(10**6)
    assert beyond.predict(X).tobytes() == model.predict(X).tobytes()


# --- after-round pass counts --------------------------------------------------------------

@pytest.mark.parametrize("name, most", [("n_refine", 1000), ("n_leaf_splits", 64)])
def test_pass_counts_beyond_their_bound_are_refused_at_fit_and_at_a_refit_of_a_file(name, most, tmp_path):
    message = f"{name} = {{}} is outside its valid range: a whole number from 0 to {most}; use at most {most}"
    for value in (most + 1, 10**9, 2**64 - 1):
        model = OrnavexModel(**{name: value})
        with pytest.raises(ValueError) as exc_info:
            model.fit(X, LABELS["multiclass"], 1)
        assert str(exc_info.value) == message.format(value)
        with pytest.raises(ValueError):
            model.fit_binned(OrnavexDataset(X, LABELS["multiclass"]), 1)
        assert_model_kept(model, None)
    model = OrnavexModel(max_depth=2)
    model.fit(X, LABELS["regression"], 2)
    before = model.predict(X)
    loaded = OrnavexModel.load_model(edited(saved(tmp_path, model), lambda m: m.update({name: 2**64 - 1})))
    assert loaded.predict(X).tobytes() == before.tobytes()
    with pytest.raises(ValueError) as exc_info:
        loaded.fit(X, LABELS["regression"], 1)
    assert str(exc_info.value) == message.format(2**64 - 1)
    assert_model_kept(loaded, before)


# --- models without trees -----------------------------------------------------------------

@pytest.mark.parametrize("task", TASKS)
def test_a_fit_of_no_rounds_saves_and_loads_its_base_score(task, tmp_path):
    model = OrnavexModel(task=task)
    model.fit(X, LABELS[task], 0)
    path = saved(tmp_path, model)
    loaded = OrnavexModel.load_model(str(path))
    assert loaded.n_trees() == 0
    served = loaded.predict(X)
    assert served.tobytes() == model.predict(X).tobytes()
    # Every row gets the base score: one value per row, or the class base scores for "multiclass".
    per_row = served.reshape(len(X), -1)
    assert (per_row == per_row[0]).all()
    assert saved(tmp_path, loaded, "again.json").read_bytes() == path.read_bytes()


# --- damaged model files ------------------------------------------------------------------

def shorten(field):
    return lambda m: m["trees"][1][field].pop()


def set_child(m):
    m["trees"][0]["left_children"][0] = 0


def drop_tree_weight(m):
    m["dart_tree_weights"] = m["dart_tree_weights"][:-1]


def claim_classes(m):
    m["n_classes"] = 10**15


def shorten_ramp_slopes(m):
    m["trees"][0]["ramp_slopes"].pop()


def set_ramp_k(k):
    def edit(m):
        m["trees"][0]["ramp_k"] = k
    return edit


@pytest.mark.parametrize(
    "settings, edit, fault",
    [
        ({}, shorten("values"), "tree 1: `values` has 6 entries, expected 7"),
        ({}, shorten("missing_goes_left"), "tree 1: `missing_goes_left` has 6 entries, expected 7"),
        ({}, set_child, "tree 0: node 0 has child 0, which does not lead further down a tree of 7 nodes"),
        ({"dart_rate": 0.5}, drop_tree_weight, "`dart_tree_weights` has 2 entries for 3 trees"),
        ({"task": "multiclass"}, claim_classes, "multiclass model with 9 trees claims 1000000000000000 classes"),
        ({"leaf_linear": True, "n_refine": 1}, shorten_ramp_slopes,
         "tree 0: `ramp_slopes` has 20 entries for 21 ramp slots"),
        ({"leaf_linear": True, "n_refine": 1}, set_ramp_k(2**64 - 1),
         "tree 0: `ramp_k` is 18446744073709551615, outside 1 to 4096"),
        ({"leaf_linear": True, "n_refine": 1}, set_ramp_k(1), "tree 0: `ramp_features` has 21 entries for 7 ramp slots"),
    ],
    ids=["short-values", "short-missing", "child-link", "dart-weights", "class-count", "ramp-slopes", "huge-ramp-k",
         "ramp-k-of-other-lists"],
)
def test_a_damaged_file_is_refused_at_load_in_plain_words(tmp_path, capfd, settings, edit, fault):
    model = OrnavexModel(max_depth=2, **settings)
    task = settings.get("task", "regression")
    model.fit(X, LABELS[task], 3)
    path = saved(tmp_path, model)
    damaged = edited(path, edit)
    with pytest.raises(RuntimeError) as exc_info:
        OrnavexModel.load_model(damaged)
    assert str(exc_info.value) == f"'{damaged}' is not a model file save_model wrote, or it is damaged: {fault}"
    assert capfd.readouterr().err == ""
