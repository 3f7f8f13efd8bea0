"""Assertions, message texts and file edits shared by the binding tests."""

import json

import numpy as np

UNTRAINED = "Model not trained yet. Call fit() first."
CHANGED_BY_ANOTHER_CALL = (
    "the model is being trained or edited by another call; call this method again when that call has finished"
)
IN_USE_BY_ANOTHER_CALL = (
    "the model is in use by another call (a fit, a prediction or an edit); call this method again when that call "
    "has finished"
)


def mismatch_text(given):
    """Start of the type-mismatch text for a given type name.

    NumPy's array type may be named with or without its module, so for it only the end of
    the name is pinned.
    """
    if given == "None":
        return "'None' is not an instance of '"
    if given == "ndarray":
        return "ndarray' object is not an instance of '"
    return f"'{given}' object is not an instance of '"


def assert_type_mismatch(exc_info, given, expected=None):
    """The type-mismatch TypeError, without an argument prefix."""
    msg = str(exc_info.value)
    assert exc_info.type is TypeError, msg
    assert not msg.startswith("argument "), msg
    assert mismatch_text(given) in msg, msg
    if expected is not None:
        assert msg.endswith(f"{expected}'"), msg


def assert_not_ndarray(exc_info, given):
    """x / y / eval arrays of the wrong kind: a TypeError naming the argument, the array it
    expects and what was given (an array's dimensions and element type, else the type)."""
    msg = str(exc_info.value)
    assert exc_info.type is TypeError, msg
    assert msg.startswith("argument '") and " numpy array, got " in msg, msg
    shown = {"None": "got None", "ndarray": "got a "}.get(given, f"got '{given}'")
    assert shown in msg, msg


def assert_prefixed(exc_info, name, rest=None):
    """A conversion TypeError wrapped with the argument's name."""
    msg = str(exc_info.value)
    assert exc_info.type is TypeError, msg
    assert msg.startswith(f"argument '{name}': "), msg
    if rest is not None:
        assert msg == f"argument '{name}': {rest}"


def assert_unprefixed_overflow(exc_info):
    """A float conversion's own OverflowError, as the host raised it."""
    msg = str(exc_info.value)
    assert exc_info.type is OverflowError, msg
    assert not msg.startswith("argument "), msg


def assert_range_overflow(exc_info):
    """An integer outside its type: OverflowError naming the argument and the valid range."""
    msg = str(exc_info.value)
    assert exc_info.type is OverflowError, msg
    assert msg.startswith("argument '") and " is out of range (expected " in msg, msg


def edited(path, edit):
    """The model file at `path` (a pathlib.Path) copied to edited.json beside it with `edit` applied
    to its "model" object; returns the copy's path as a string."""
    data = json.loads(path.read_text())
    edit(data["model"])
    out = path.with_name("edited.json")
    out.write_text(json.dumps(data))
    return str(out)


def mean_training_loss(task, y, served):
    """The mean training loss of served predictions ("poisson": the mean, and half its deviance, which
    carries no label-only constant, so that ratios of two losses mean the same at every count level)."""
    if task == "binary":
        return float(np.mean(np.logaddexp(0.0, served) - y * served))
    if task == "poisson":
        safe_y = np.where(y > 0, y, 1.0)
        return float(np.mean(np.where(y > 0, y * np.log(safe_y / served), 0.0) - (y - served)))
    return float(np.mean((y - served) ** 2))


def largest_tree_move(model, x, task):
    """The most one tree (one per class for "multiclass") moves a row's margin."""
    per = 3 if task == "multiclass" else 1
    previous = np.asarray(model.predict_truncated(x, 0))
    largest = 0.0
    for count in range(per, model.n_trees() + 1, per):
        current = np.asarray(model.predict_truncated(x, count))
        moved = np.log(current) - np.log(previous) if task == "poisson" else current - previous
        largest = max(largest, float(np.max(np.abs(moved))))
        previous = current
    return largest


def roc_auc(y, score):
    """The area under the ROC curve of scores for labels read as relevant above 0.5 (ties by position)."""
    order = np.argsort(score, kind="stable")
    ranks = np.empty(len(score))
    ranks[order] = np.arange(1, len(score) + 1)
    positives = y > 0.5
    n_pos = positives.sum()
    return (ranks[positives].sum() - n_pos * (n_pos + 1) / 2.0) / (n_pos * (len(y) - n_pos))


def rank_pair_loss(y, scores, weights=None):
    """The mean pair loss "rank" training descends: each row against the one partner of the other
    class its gradient pairs it with (a multiplicative hash of the row index into the other class's
    rows), at the score difference the gradients saturate at, weighted by the rows' weights if
    given (a row of weight 0 is no row's partner); None when one class is absent. Every pair of
    the two classes is not what the fit descends: with a few hundred rows it overfits its own
    pairs and the loss of all pairs may rise while its own falls."""
    positive = y > 0.5
    counted = np.ones(len(y), dtype=bool) if weights is None else np.asarray(weights) > 0
    relevant, other = np.flatnonzero(positive & counted), np.flatnonzero(~positive & counted)
    if len(relevant) == 0 or len(other) == 0:
        return None
    hashed = np.arange(len(y), dtype=np.uint64) * np.uint64(2654435761)
    partner = np.where(positive, other[hashed % np.uint64(len(other))], relevant[hashed % np.uint64(len(relevant))])
    difference = np.clip(np.where(positive, scores - scores[partner], scores[partner] - scores), -50.0, 50.0)
    return float(np.average(np.logaddexp(0.0, -difference), weights=weights))


def eval_loss(task, y, served):
    served = np.asarray(served)
    """The fit's default evaluation loss of what predict returns (the mean for "poisson")."""
    if task == "rank" and (pair := rank_pair_loss(y, served)) is not None:
        return pair
    if task == "regression":
        return float(np.mean((y - served) ** 2))
    if task == "poisson":
        safe_y = np.where(y > 0, y, 1.0)
        return float(2.0 * np.mean(np.where(y > 0, y * np.log(safe_y / served) - (y - served), served)))
    if task == "multiclass":
        z = served.reshape(len(y), -1)
        z = z - z.max(axis=1, keepdims=True)
        return float(np.mean(np.log(np.exp(z).sum(axis=1)) - z[np.arange(len(y)), y.astype(int)]))
    p = np.clip(1.0 / (1.0 + np.exp(-served)), 1e-15, 1.0 - 1e-15)
    return float(-np.mean(y * np.log(p) + (1.0 - y) * np.log(1.0 - p)))


def missing_heavy_rows(seed):
    """500 rows of 7 columns, 35 % missing, a 12-level code column, and labels for every task."""
    rng = np.random.default_rng(seed)
    n = 500
    z = rng.normal(size=(n, 7))
    x = z.copy()
    x[rng.random((n, 7)) < 0.35] = np.nan
    x[:, 6] = rng.integers(0, 12, n)
    s = np.sin(2 * z[:, 0]) + z[:, 1] * z[:, 2] + np.abs(z[:, 3]) + 0.3 * z[:, 4:6].sum(1) + 0.3 * (x[:, 6] % 3)
    noisy = s + rng.normal(size=n)
    return x, {"regression": noisy, "binary": (noisy > np.median(s)).astype(np.float64),
               "poisson": rng.poisson(np.exp(0.5 * s)).astype(np.float64),
               "multiclass": np.digitize(noisy, np.quantile(s, [0.33, 0.66])).astype(np.float64),
               "rank": (noisy > 0).astype(np.float64)}


# Row samplings and leaf kinds that monotone bounds must hold under, by name.
ROW_SAMPLINGS = {
    "subsample": {"subsample_rate": 0.5},
    "bootstrap": {"use_bootstrap": True},
    "bagging_temperature": {"bagging_temperature": 1.0},
    "goss": {"goss_top_rate": 0.2, "goss_other_rate": 0.1},
    "honest": {"honest": True},
}
LEAF_KINDS = {
    "plain": {},
    "lookups": {"cat_lookup_smooth": 10.0},
    "experts": {"adaptive_leaf_experts": True, "cat_lookup_smooth": 10.0},
    "stein": {"stein_leaves": True},
    "leaf_eb": {"leaf_eb": True},
    "leaf_correction": {"leaf_correction": 2},
}


def every_reader(model, x):
    """What each reader of a trained model serves on x: predict, predict_pruned,
    predict_truncated, leaf_indices and soft prediction (which leaves the model routing softly)."""
    served = {"predict": model.predict(x), "predict_pruned": model.predict_pruned(x, 0.5),
              "predict_truncated": model.predict_truncated(x, 5), "leaf_indices": model.leaf_indices(x)}
    model.set_soft_predict_bandwidth(0.5)
    served["soft prediction"] = model.predict(x)
    return {reader: np.asarray(values) for reader, values in served.items()}


def readers_that_differ(a, b):
    """The readers whose served values differ between two every_reader results."""
    return [reader for reader in a if not np.array_equal(a[reader], b[reader])]


def relabelled(task, y, zero, rng):
    """Labels the rows of weight 0 could as well have carried."""
    out = y.copy()
    if task == "regression":
        out[zero] = 40.0 * rng.normal(size=zero.sum())
    elif task in ("binary", "rank"):
        out[zero] = 1.0 - y[zero]
    elif task == "multiclass":
        out[zero] = (y[zero] + 1) % (int(y.max()) + 1)
    else:
        out[zero] = rng.poisson(200.0, zero.sum())
    return out


def true_sign_columns(rng, sign, n):
    """Four columns and a level that rises (sign 1) or falls with x0, with a sine of x1 and a
    six-level code in x3 (10 % NaN in x2), for the fits that weigh what a true-sign monotone
    constraint costs."""
    x = rng.normal(size=(n, 4))
    x[rng.random(n) < 0.1, 2] = np.nan
    x[:, 3] = rng.integers(0, 6, size=n)
    level = 0.6 * sign * x[:, 0] + 0.4 * np.sin(2.0 * x[:, 1]) + np.array([0.3, -0.2, 0.1, 0.0, -0.4, 0.2])[
        x[:, 3].astype(int)]
    return x, level
