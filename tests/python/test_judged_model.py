"""The model a fit returns is the model it judged: with an evaluation set, the judged history
entry (the last, or the best under early stopping) is the loss of what predict serves on the
evaluation rows, and a second fit of the same object gives what a fresh fit gives."""

import numpy as np
import pytest

from ornavex import OrnavexDataset, OrnavexModel
from support import eval_loss

CATS = [False, False, False, True]


def make_rows(task, n_rows, seed):
    """Three numeric columns and one 40-level categorical column."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, 4))
    x[:, 3] = rng.integers(0, 40, n_rows)
    signal = x[:, 0] + np.sin(2.0 * x[:, 1]) + 0.5 * x[:, 2] * x[:, 0] + 0.4 * (x[:, 3] % 5 - 2)
    noisy = signal + 0.5 * rng.normal(size=n_rows)
    if task == "regression":
        return x, noisy
    if task == "poisson":
        return x, rng.poisson(np.exp(0.4 * signal)).astype(np.float64)
    if task == "multiclass":
        return x, np.digitize(noisy, [-0.5, 0.7]).astype(np.float64)
    return x, (noisy > 0.3).astype(np.float64)


def judged_entry(model, stopping):
    history = model.val_loss_history()
    return history[int(np.argmin(history))] if stopping else history[-1]


SETTINGS = {
    "plain": {},
    "dart": {"dart_rate": 0.3},
    "soft prediction": {"soft_predict_bandwidth": 2.0, "extra_trees": True},
    "soft prediction, lookups": {"soft_predict_bandwidth": 1.0, "cat_lookup_smooth": 1.0, "cat_features": CATS},
    "soft prediction, virtual features": {"soft_predict_bandwidth": 1.0, "jit_ltso_enabled": True,
                                          "cat_features": CATS},
    "soft prediction, derived columns": {"soft_predict_bandwidth": 1.0, "cat_fold_evidence": True,
                                         "auto_interactions": True, "cat_features": CATS},
    "derived columns": {"vertical_init": True, "jit_ltso_enabled": True, "cat_fold_evidence": True,
                        "cat_features": CATS},
    "soft prediction, vector leaves": {"soft_predict_bandwidth": 1.0, "multi_output_tree": True},
    "three trees": {"n_trees_per_round": 3},
    "periodic refit, soft prediction": {"refine_every": 4, "soft_predict_bandwidth": 1.0},
}
TASKS = ["regression", "binary", "poisson", "rank", "multiclass"]


@pytest.mark.parametrize("stopping", [0, 2], ids=["all rounds", "early stopping"])
@pytest.mark.parametrize("setting", SETTINGS, ids=str)
@pytest.mark.parametrize("task", TASKS)
def test_the_judged_entry_is_the_loss_of_what_predict_serves(task, setting, stopping):
    x, y = make_rows(task, 300, 1)
    ex, ey = make_rows(task, 200, 2)
    model = OrnavexModel(task=task, seed=3, learning_rate=0.5, max_depth=3, early_stopping_rounds=stopping,
                         **SETTINGS[setting])
    model.fit(x, y, 20, eval_x=ex, eval_y=ey)
    served = eval_loss(task, ey, model.predict(ex))
    assert judged_entry(model, stopping) == pytest.approx(served, rel=1e-9)


def dart_rows(n_rows, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, 4))
    return x, x[:, 0] + np.sin(2.0 * x[:, 1]) + 0.5 * x[:, 2] * x[:, 3] + 0.3 * rng.normal(size=n_rows)


def test_dart_under_early_stopping_serves_the_best_round_with_its_weights():
    # Later rounds rescaled the best round's tree weights; the cut kept the trees only.
    x, y = dart_rows(1000, 0)
    ex, ey = dart_rows(500, 1)
    settings = dict(dart_rate=0.3, learning_rate=0.3, max_depth=3, seed=1)
    stopped = OrnavexModel(early_stopping_rounds=3, **settings)
    stopped.fit(x, y, 200, eval_x=ex, eval_y=ey)
    best = stopped.best_tree_count()
    assert best < len(stopped.val_loss_history())
    by_hand = OrnavexModel(**settings)
    by_hand.fit(x, y, best)
    assert stopped.tree_weights() == by_hand.tree_weights()
    assert np.array_equal(stopped.predict(ex), by_hand.predict(ex))
    assert min(stopped.val_loss_history()) == pytest.approx(np.mean((stopped.predict(ex) - ey) ** 2), rel=1e-12)


def derived_rows(n_rows, seed):
    rng = np.random.default_rng(seed)
    x = np.column_stack([rng.normal(size=(n_rows, 2)), rng.integers(0, 40, n_rows)])
    return x, ((x[:, 0] + 0.3 * (x[:, 2] % 7) - 1 + rng.normal(size=n_rows)) > 0).astype(np.float64)


def test_a_second_fit_with_derived_columns_is_a_fresh_fit(tmp_path):
    # The first fit lengthened cat_features with the derived columns; the second read them as
    # the caller's, which moved the vertical prior and the trees.
    x, y = derived_rows(300, 0)
    settings = dict(task="binary", vertical_init=True, jit_ltso_enabled=True, cat_fold_evidence=True,
                    cat_features=[False, False, True], seed=1)
    fresh = OrnavexModel(**settings)
    fresh.fit(x, y, 3)
    refitted = OrnavexModel(**settings)
    refitted.fit(x, y, 3)
    refitted.fit(x, y, 3)
    assert np.array_equal(refitted.predict(x), fresh.predict(x))
    # So does a fit of the object a saved file loads into.
    fresh.save_model(str(tmp_path / "model.json"))
    loaded = OrnavexModel.load_model(str(tmp_path / "model.json"))
    assert np.array_equal(loaded.predict(x), fresh.predict(x))
    loaded.fit(x, y, 3)
    assert np.array_equal(loaded.predict(x), fresh.predict(x))


@pytest.mark.parametrize("task", ["regression", "multiclass"])
def test_a_dataset_fit_judges_soft_prediction_as_served(task):
    x, y = make_rows(task, 300, 1)
    ex, ey = make_rows(task, 200, 2)
    dataset = OrnavexDataset(x, y, eval_x=ex, eval_y=ey)
    model = OrnavexModel(task=task, seed=3, learning_rate=0.5, max_depth=3, soft_predict_bandwidth=1.5)
    model.fit_binned(dataset, 10)
    assert model.val_loss_history()[-1] == pytest.approx(eval_loss(task, ey, model.predict(ex)), rel=1e-9)


def gapped_rows(task, n_rows, seed):
    """Eight columns, 35 % of their values missing."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, 8))
    signal = np.sign(x[:, 0]) + np.sin(2.0 * x[:, 1]) + 0.5 * (x[:, 2] > 0) * (x[:, 3] > 0)
    x[rng.uniform(size=x.shape) < 0.35] = np.nan
    noisy = signal + 0.5 * rng.normal(size=n_rows)
    if task == "regression":
        return x, noisy
    if task == "poisson":
        return x, rng.poisson(np.exp(0.4 * signal)).astype(np.float64)
    return x, (noisy > 0.3).astype(np.float64)


@pytest.mark.parametrize("task", ["regression", "binary", "poisson", "rank"])
def test_leaf_experts_with_linear_leaves_and_no_pass_serve_what_the_last_round_judged(task):
    # The check of linear terms, meant for the slopes the passes fit, dropped the experts' slopes
    # after the last round was judged and left the values fitted together with them.
    x, y = gapped_rows(task, 300, 1)
    ex, ey = gapped_rows(task, 150, 2)
    model = OrnavexModel(task=task, seed=3, learning_rate=0.5, adaptive_leaf_experts=True, leaf_linear=True)
    model.fit(x, y, 30, eval_x=ex, eval_y=ey)
    assert model.val_loss_history()[-1] == pytest.approx(eval_loss(task, ey, model.predict(ex)), rel=1e-9)
