"""Multiclass fits train the model they serve: the training loss of what `predict` returns keeps
falling as rounds are added on every path whose loop margins move by leave-one-out values (class
trees, vector leaves, pair sequences), the evaluation history judges the served model, and
ordered vector-leaf rounds train like plain vector-leaf rounds."""
import json

import numpy as np
import pytest

from ornavex import OrnavexModel


def log_loss(margins, y, n_classes):
    z = np.asarray(margins).reshape(-1, n_classes)
    top = z.max(axis=1, keepdims=True)
    log_sum = np.log(np.exp(z - top).sum(axis=1)) + top[:, 0]
    return float(np.mean(log_sum - z[np.arange(len(y)), y.astype(int)]))


def quartile_classes(n_rows, seed, n_features=2):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, n_features))
    s = x[:, 0] + 0.5 * x[:, 1] ** 2 + 0.3 * rng.normal(size=n_rows)
    return x, np.searchsorted(np.quantile(s, [0.25, 0.5, 0.75]), s).astype(np.float64)


def linear_classes(n_rows, seed, n_classes=5):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, 10))
    weights = np.random.default_rng(99).normal(size=(10, n_classes))
    return x, np.argmax(x @ weights + 0.8 * rng.normal(size=(n_rows, n_classes)), axis=1).astype(np.float64)


# Defaults at the default learning rate: the loop's leave-one-out margins once drifted away from
# the served ones, and the served training loss turned upward after about 100 rounds.
@pytest.mark.parametrize("settings", [
    {},
    {"multi_output_tree": True},
    {"num_bins": 2, "n_features": 4},
    {"multi_output_tree": True, "colsample_bytree": 0.3, "n_features": 4},
], ids=["per-class", "vector", "per-class two bins", "vector one feature per tree"])
def test_served_training_loss_keeps_falling(settings):
    settings = dict(settings)
    x, y = quartile_classes(400, 0, settings.pop("n_features", 2))
    rounds = 300
    model = OrnavexModel(task="multiclass", seed=0, **settings)
    model.fit(x, y, rounds)
    losses = [log_loss(model.predict_truncated(x, 4 * t), y, 4) for t in (25, 50, 100, 150, rounds)]
    assert losses[-1] <= 1.05 * min(losses[:-1]), losses
    np.testing.assert_array_equal(model.predict_truncated(x, 4 * rounds), model.predict(x))


# Honest class steps went unjudged: from start margins 3 logits below one class's labels at
# learning_rate 0.5 a step overshot, the next class's overshot back, and the served training loss
# climbed from 1.8 to 25 in nine rounds.
@pytest.mark.parametrize("vector", [False, True], ids=["per-class", "vector"])
def test_honest_served_training_loss_falls_from_a_far_start(vector):
    x, y = quartile_classes(1000, 3)
    start = np.tile([-3.0, 0.0, 0.0, 0.0], len(y))
    model = OrnavexModel(task="multiclass", seed=1, honest=True, max_depth=4, learning_rate=0.5,
                         multi_output_tree=vector)
    model.fit(x, y, 30, init_score=start)
    per_round = 1 if vector else 4
    losses = [log_loss(model.predict_truncated(x, per_round * t, init_score=start), y, 4) for t in (0, 3, 10, 30)]
    assert all(b <= a + 1e-9 for a, b in zip(losses, losses[1:])), losses


# A constrained fit on a row sample takes the loss's minimum along each class step. From 4 logits
# above one class's labels at learning_rate 0.5 that search swung between no step and the whole
# one, ended at none, and the served training loss stayed at its start for every round.
@pytest.mark.parametrize("settings", [{"honest": True}, {"subsample_rate": 0.5}, {"use_bootstrap": True}],
                         ids=["honest", "subsample", "bootstrap"])
def test_constrained_sampled_class_steps_move_from_a_far_start(settings):
    x, y = quartile_classes(1000, 3)
    start = np.tile([4.0, 0.0, 0.0, 0.0], len(y))
    model = OrnavexModel(task="multiclass", seed=1, max_depth=4, learning_rate=0.5, monotone_constraints=[1, 0],
                         **settings)
    model.fit(x, y, 10, init_score=start)
    losses = [log_loss(model.predict_truncated(x, 4 * t, init_score=start), y, 4) for t in (0, 1, 3, 10)]
    assert losses[1] < 0.5 * losses[0], losses
    assert all(b <= a + 1e-9 for a, b in zip(losses, losses[1:])), losses


# A pair-sequence round moves score between two classes; its loop margins once drifted from the
# served ones, and on 60 rows the served training loss grew tenfold by 500 rounds.
@pytest.mark.parametrize("learning_rate", [0.3, 0.5])
@pytest.mark.parametrize("settings", [{}, {"subsample_rate": 0.7}], ids=["all rows", "row sampling"])
def test_pair_sequence_served_training_loss_keeps_falling(learning_rate, settings):
    rng = np.random.RandomState(1)
    x = rng.randn(60, 4)
    s = x[:, 0] + 0.5 * x[:, 1] + 0.5 * rng.randn(60)
    y = np.searchsorted(np.quantile(s, [1 / 3, 2 / 3]), s).astype(np.float64)
    rounds = 500
    model = OrnavexModel(task="multiclass", multiclass_pair_sequence=True, learning_rate=learning_rate, seed=0,
                         **settings)
    model.fit(x, y, rounds)
    losses = [log_loss(model.predict_truncated(x, 3 * t), y, 3) for t in (25, 50, 100, 200, 300, rounds)]
    assert losses[-1] <= 1.05 * min(losses[:-1]), losses


# Row weights in [0.5, 2], with row sampling, two trees a round and leaf-wise growth: the
# weighted training loss of the served model keeps falling on both class paths.
@pytest.mark.parametrize("vector", [False, True], ids=["per-class", "vector"])
def test_weighted_served_training_loss_keeps_falling(vector):
    x, y = quartile_classes(400, 0)
    w = np.random.default_rng(1).uniform(0.5, 2.0, len(y))
    model = OrnavexModel(task="multiclass", subsample_rate=0.7, n_trees_per_round=2, grow_policy="leafwise",
                         multi_output_tree=vector, seed=0)
    rounds = 300
    model.fit(x, y, rounds, sample_weight=w)

    def weighted_loss(margins):
        z = np.asarray(margins).reshape(-1, 4)
        top = z.max(axis=1, keepdims=True)
        per_row = np.log(np.exp(z - top).sum(axis=1)) + top[:, 0] - z[np.arange(len(y)), y.astype(int)]
        return float(np.sum(w * per_row) / np.sum(w))

    losses = [weighted_loss(model.predict_truncated(x, 8 * t)) for t in (25, 50, 100, 150, rounds)]
    assert losses[-1] <= 1.05 * min(losses[:-1]), losses


# The judged (last) history entry is the loss of predict(eval_x): on the served-margin paths, and
# on ordered vector rounds whose shrinks once reached only the stored trees.
@pytest.mark.parametrize("settings", [
    {},
    {"multiclass_pair_sequence": True, "newton_decrement_cap": 0.1},
    {"multi_output_tree": True, "n_trees_per_round": 2, "ncl_lambda": 0.5},
    {"multi_output_tree": True, "ordered_boost": True, "newton_decrement_cap": 1.0},
    {"multi_output_tree": True, "ordered_boost": True, "newton_decrement_cap": 0.1},
    {"multi_output_tree": True, "ordered_boost": True, "leaf_eb": True},
    {"multi_output_tree": True, "ordered_boost": True, "leaf_sibling_smooth": 1.0},
])
def test_history_judges_the_served_model(settings):
    x, y = quartile_classes(1000, 1, 4)
    x_eval, y_eval = quartile_classes(300, 2, 4)
    model = OrnavexModel(task="multiclass", seed=0, **settings)
    model.fit(x, y, 30, eval_x=x_eval, eval_y=y_eval)
    served = log_loss(model.predict(x_eval), y_eval, 4)
    assert model.val_loss_history()[-1] == pytest.approx(served, rel=1e-9)


# A bucket's trees once grew at the rows' own copies but took their leaf values at the bucket's
# copy, where those rows are in sample: the fit stalled at depth 3.
def test_ordered_vector_rounds_train_like_vector_rounds():
    x, y = linear_classes(1500, 0)
    x_test, y_test = linear_classes(1000, 1)
    held_out = {}
    for ordered in (False, True):
        model = OrnavexModel(task="multiclass", multi_output_tree=True, ordered_boost=ordered, max_depth=3, seed=0)
        model.fit(x, y, 150)
        per_round = 5 * (4 if ordered else 1)
        early, late = (log_loss(model.predict_truncated(x, per_round * t), y, 5) for t in (30, 150))
        assert late < 0.5 * early, (ordered, early, late)
        held_out[ordered] = log_loss(model.predict(x_test), y_test, 5)
    assert held_out[True] <= 1.2 * held_out[False], held_out


# An oblivious class tree's lookup tables are fitted after growth, smoothed toward the leaf's
# value, which is their default. The served tree once kept a table fitted at the loop's margins
# wherever the fit at the served margins found none, beside a leaf value re-estimated there.
@pytest.mark.parametrize("vector", [False, True], ids=["per-class", "vector"])
def test_oblivious_lookup_tables_belong_to_the_served_leaves(vector, tmp_path):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(3000, 4))
    x[:, 3] = rng.integers(0, 8, 3000)
    s = x[:, 0] + 0.5 * x[:, 1] + 0.6 * (x[:, 3] % 3 == 1) + 0.3 * rng.normal(size=3000)
    y = np.searchsorted(np.quantile(s, [1 / 3, 2 / 3]), s).astype(np.float64)
    model = OrnavexModel(task="multiclass", grow_policy="oblivious", cat_lookup_smooth=1.0,
                         cat_features=[False] * 3 + [True], multi_output_tree=vector, seed=0)
    model.fit(x, y, 60)
    model.save_model(str(tmp_path / "m.json"))
    trees = json.loads((tmp_path / "m.json").read_text())["model"]["trees"]
    tables = [(t["values"][node], lookup["default_value"])
              for t in trees for node, lookup in enumerate(t["cat_lookups"]) if lookup]
    # Tables join leaves only where they gain on rows they were not fitted to beyond the noise
    # their cells keep and beyond what splits learn of the code from every row: a few here.
    assert len(tables) > 5
    assert all(value == default for value, default in tables)


# Integer sample weights at learning rate 1.0: a class step fitted on a row sample, in a leaf
# whose rows are weighted far above lambda and sit far from the class, once swung the served
# margins further every round (vector leaves on a bootstrap draw: log loss 10 to 20 after 50
# rounds, where a constant scores 1.10). No class step raises the served training loss.
@pytest.mark.parametrize("settings", [
    {"use_bootstrap": True},
    {"use_bootstrap": True, "multi_output_tree": True},
    {"use_bootstrap": True, "multi_output_tree": True, "grow_policy": "oblivious"},
    {"subsample_rate": 0.6, "multi_output_tree": True, "cat_lookup_smooth": 5.0},
    {"fold_ordered": 2, "grow_policy": "leafwise"},
], ids=["per-class bootstrap", "vector bootstrap", "vector oblivious bootstrap", "vector subsample lookups",
        "per-class leaf-wise fold copies"])
def test_weighted_class_steps_at_full_learning_rate_never_raise_the_served_loss(settings):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(300, 5))
    x[:, 4] = rng.integers(0, 8, 300)
    s = x[:, 0] + np.sin(2 * x[:, 1]) + 0.5 * x[:, 2] + 0.4 * (x[:, 4] % 3)
    y = np.digitize(s + 0.6 * rng.normal(size=300), [-0.5, 0.5]).astype(np.float64)
    w = rng.integers(1, 5, 300).astype(np.float64)
    settings = {"max_depth": 3, **settings}
    model = OrnavexModel(task="multiclass", learning_rate=1.0, seed=1, cat_features=[False] * 4 + [True], **settings)
    model.fit(x, y, 150, sample_weight=w)

    def weighted_loss(margins):
        z = np.asarray(margins).reshape(-1, 3)
        top = z.max(axis=1, keepdims=True)
        per_row = np.log(np.exp(z - top).sum(axis=1)) + top[:, 0] - z[np.arange(len(y)), y.astype(int)]
        return float(np.sum(w * per_row) / np.sum(w))

    per_round = model.n_trees() // 150
    losses = [weighted_loss(model.predict_truncated(x, per_round * t)) for t in range(0, 151, 5)]
    assert all(later <= earlier * (1 + 1e-9) for earlier, later in zip(losses, losses[1:])), losses
