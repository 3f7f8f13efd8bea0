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


def eval_loss(task, y, served):
    served = np.asarray(served)
    """The fit's default evaluation loss of what predict returns (the mean for "poisson")."""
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
