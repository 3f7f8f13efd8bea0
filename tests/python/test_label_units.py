"""A regression fit does not depend on the units of its labels: labels times a power of two give
the same trees and predictions times that power, with missing values, categorical columns, the
adaptive growth policy and expert leaves."""
import numpy as np
import pytest

import ornavex


def missing_value_rows(n=600, seed=0):
    rs = np.random.RandomState(seed)
    x = rs.randn(n, 3)
    y = x[:, 0] + np.sin(2.0 * x[:, 1]) + x[:, 1] * x[:, 2] + 0.3 * rs.randn(n)
    x[rs.rand(n, 3) < 0.1] = np.nan
    return x, y


def categorical_rows(missing, n=800, levels=100, seed=2):
    """Two numeric columns and a column of `levels` category codes with effects of their own;
    many levels, so that the categorical scan orders them before it cuts."""
    rs = np.random.RandomState(seed)
    x = rs.randn(n, 3)
    codes = rs.randint(0, levels, n)
    y = x[:, 0] + np.sin(2.0 * x[:, 1]) + rs.randn(levels)[codes] + 0.3 * rs.randn(n)
    x[:, 2] = codes
    if missing:
        x[rs.rand(n, 3) < 0.1] = np.nan
    return x, y


CATEGORICAL = dict(cat_features=[False, False, True])


@pytest.mark.parametrize("rows,settings,held_out", [
    (missing_value_rows, dict(), False),
    (missing_value_rows, dict(huber_delta=-1.0), False),
    (missing_value_rows, dict(extra_trees=True), False),
    (missing_value_rows, dict(honest=True), False),
    (missing_value_rows, dict(grow_policy="leafwise"), False),
    (missing_value_rows, dict(sparse_oblique_splits=True), False),
    (missing_value_rows, dict(n_leaf_splits=1), False),
    (missing_value_rows, dict(n_refine=1), False),
    (missing_value_rows, dict(grow_policy="adaptive"), False),
    (missing_value_rows, dict(expert_leaf_admission=True, expert_min_leaf=16), False),
    (lambda: categorical_rows(missing=False), CATEGORICAL, False),
    (lambda: categorical_rows(missing=True), CATEGORICAL, False),
    (lambda: categorical_rows(missing=True), dict(CATEGORICAL, grow_policy="adaptive"), False),
    (lambda: categorical_rows(missing=False), dict(CATEGORICAL, grow_policy="oblivious"), False),
    (lambda: categorical_rows(missing=False),
     dict(CATEGORICAL, adaptive_leaf_experts=True, cat_lookup_smooth=10.0, adaptive_cat_lookup_smooth=True), False),
    (lambda: categorical_rows(missing=False),
     dict(CATEGORICAL, adaptive_leaf_experts=True, cat_lookup_smooth=10.0), True),
], ids=["squared", "huber", "extra_trees", "honest", "leafwise", "oblique", "leaf_splits", "refine", "adaptive",
        "experts", "categorical", "categorical_missing", "categorical_adaptive", "categorical_oblivious",
        "lookup_smoothing", "lookup_audit"])
def test_label_units_scale_the_predictions_and_nothing_else(rows, settings, held_out):
    """With `held_out`, the last third of the rows are evaluation rows, which audit the lookups."""
    x, y = rows()
    fit_rows = slice(0, 2 * len(y) // 3) if held_out else slice(None)
    predictions = []
    for scale in (2.0 ** -7, 1.0, 2.0 ** 7):
        model = ornavex.OrnavexModel(task="regression", seed=0, **settings)
        evaluation = dict(eval_x=x[fit_rows.stop:], eval_y=y[fit_rows.stop:] * scale) if held_out else {}
        model.fit(x[fit_rows], y[fit_rows] * scale, 60, **evaluation)
        predictions.append(np.asarray(model.predict(x)) / scale)
    np.testing.assert_allclose(predictions[0], predictions[1], rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(predictions[2], predictions[1], rtol=1e-9, atol=1e-12)
    # The fit learns at every scale: most of the label variance is explained.
    assert np.mean((predictions[1] - y) ** 2) < 0.3 * np.var(y)


def test_labels_too_large_for_the_gradient_sums_are_refused_and_smaller_ones_scale():
    """600 rows take labels up to 1.1e151 in size: below that the fit is the unit fit times the
    scale; above it the fit is refused instead of returning a model whose trees learnt nothing."""
    x, y = missing_value_rows()
    unit = ornavex.OrnavexModel(task="regression", seed=0)
    unit.fit(x, y, 30)
    for exponent, trains in [(300, True), (495, True), (520, False), (700, False), (900, False)]:
        scale = 2.0 ** exponent
        model = ornavex.OrnavexModel(task="regression", seed=0)
        if trains:
            model.fit(x, y * scale, 30)
            assert np.array_equal(np.asarray(model.predict(x)) / scale, unit.predict(x))
            continue
        with pytest.raises(ValueError, match=r"^y holds a value beyond ±1\.1e\+151 at row \d+: \S+ \(\"regression\" "
                                             r"takes labels and start margins up to 1\.1e\+151 in size on 600 rows: "):
            model.fit(x, y * scale, 30)
        assert model.n_trees() == 0


@pytest.mark.parametrize("settings", [
    dict(split_criterion="sign"),
    dict(split_criterion="rank", subsample_rate=0.5),
    dict(split_criterion="sign", bagging_temperature=5.0),
    dict(split_criterion="rank", goss_top_rate=0.2, goss_other_rate=0.1),
    dict(split_criterion="sign", honest=True, n_trees_per_round=2),
    dict(split_criterion="rank", grow_policy="leafwise", use_bootstrap=True),
], ids=["sign", "rank_subsample", "sign_bagging", "rank_goss", "sign_honest_two_trees", "rank_leafwise_bootstrap"])
@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
def test_leaf_eb_after_a_search_on_signs_or_ranks_scales_with_the_labels(settings, weighted):
    """leaf_eb weighs a tree's noise against the spread of the ensemble's node values, inner nodes
    included: those must hold values in the labels' units, not in the signs' or ranks' units the
    search read."""
    x, y = missing_value_rows(n=300)
    weights = np.random.default_rng(4).uniform(0.2, 3.0, size=len(y)) if weighted else None
    predictions = []
    for scale in (1.0, 4.0, 0.125):
        model = ornavex.OrnavexModel(task="regression", seed=2, learning_rate=0.1, max_depth=3, leaf_eb=True,
                                     **settings)
        model.fit(x, y * scale, 60, sample_weight=weights)
        predictions.append(np.asarray(model.predict(x)) / scale)
    np.testing.assert_allclose(predictions[1], predictions[0], rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(predictions[2], predictions[0], rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("criterion", ["rank", "sign"])
@pytest.mark.parametrize("penalty,value", [("gamma", 1.0), ("gain_penalty", 20.0), ("split_contrast_penalty", 0.5)])
def test_split_penalties_keep_their_label_units_on_transformed_split_targets(criterion, penalty, value):
    """Ranks and signs score splits in units of their own; a penalty set in squared label units
    still bites the same at every label scale, and it does bite."""
    x, y = missing_value_rows()
    predictions = []
    for scale in (2.0 ** -4, 1.0, 2.0 ** 4):
        model = ornavex.OrnavexModel(task="regression", seed=0, split_criterion=criterion,
                                     **{penalty: value * scale ** 2})
        model.fit(x, y * scale, 30)
        predictions.append(np.asarray(model.predict(x)) / scale)
    np.testing.assert_allclose(predictions[0], predictions[1], rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(predictions[2], predictions[1], rtol=1e-9, atol=1e-12)
    plain = ornavex.OrnavexModel(task="regression", seed=0, split_criterion=criterion)
    plain.fit(x, y, 30)
    assert not np.array_equal(plain.predict(x), predictions[1])
