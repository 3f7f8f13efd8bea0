"""The posterior class-frequency functions as the host sees them: keys, posteriors, the
conversion of every argument, the order of the checks and the result arrays."""

import math

import numpy as np
import pytest

import ornavex
from support import assert_prefixed, assert_range_overflow

hash_keys = ornavex.pcf_hash_keys
posterior_apply = ornavex.pcf_posterior_apply
posterior_oof_apply = ornavex.pcf_posterior_oof_apply

NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."


def ints(*values):
    return np.array(values, dtype=np.int64)


def strided_ints(*values):
    """A non-contiguous int64 view holding `values`."""
    return np.repeat(ints(*values), 2)[::2]


def misaligned_ints(*values):
    buffer = bytearray(8 * len(values) + 1)
    out = np.frombuffer(buffer, dtype=np.int64, count=len(values), offset=1)
    out[:] = values
    assert not out.flags.aligned
    return out


def assert_owned_result(array, dtype, shape):
    """A new writeable C-ordered array that took over a buffer of ours."""
    assert type(array) is np.ndarray
    assert array.dtype == dtype
    assert array.shape == shape
    assert array.flags.c_contiguous and array.flags.writeable
    assert not array.flags.owndata and array.base is not None


# --- Key hashing ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "row, cols, hash_bins, key",
    [
        ([1.0, 2.0], [0, 1], 0, 7491564471195523743),
        ([1.0, 2.0], [1, 0], 0, 2389160480218895816),
        ([math.nan, 0.7], [0, 1], 0, 5469346124769434224),
        ([1.0, 2.0], [0, 1], 10, 6),
        ([1.0, 2.0], [0, 1], 1000, 406),
        ([-1.0, 5.0], [0, 1], 7, 6),
        ([12345.0, 1.0], [0], 10, 12345),
        ([0.0, -3.7], [1], 0, -3),
        ([1e300, 0.0], [0], 0, 2**63 - 1),
        ([-math.inf, 0.0], [0], 0, -(2**63)),
        ([9.0, 3.0], [1, 1], 0, 2586428385108122322),
    ],
    ids=["tuple", "tuple-reordered", "tuple-zero-codes", "bucket-10", "bucket-1000",
         "bucket-negative", "single-not-bucketed", "single-negative", "single-huge",
         "single-minus-inf", "repeated-column"],
)
def test_keys_of_rows(row, cols, hash_bins, key):
    keys = hash_keys(np.array([row, row]), cols, hash_bins)
    assert keys.tolist() == [key, key]


def test_keys_array_takes_over_the_buffer():
    keys = hash_keys(np.arange(12.0).reshape(4, 3), [2, 0], 0)
    assert_owned_result(keys, np.int64, (4,))
    assert_owned_result(hash_keys(np.zeros((0, 2)), [1, 0], 3), np.int64, (0,))


_BASE = np.array(
    [[1.0, -2.5, math.nan, 7.0], [3.0, 1e30, -0.5, 0.0], [2.0, 2.0, 9.9, -math.inf]] * 3
)


def _read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


def _unaligned(a):
    buffer = bytearray(a.nbytes + 1)
    out = np.frombuffer(buffer, dtype=np.float64, offset=1).reshape(a.shape)
    out[:] = a
    assert not out.flags.aligned
    return out


@pytest.mark.parametrize(
    "layout",
    [np.asfortranarray, lambda a: np.repeat(a, 2, axis=1)[:, ::2],
     lambda a: a[::-1, ::-1].copy()[::-1, ::-1], _read_only, _unaligned],
    ids=["fortran", "strided", "negative-strides", "read-only", "unaligned"],
)
@pytest.mark.parametrize("cols, hash_bins", [([3], 0), ([0, 1, 2], 0), ([2, 3], 17)])
def test_any_memory_order_gives_the_keys_of_a_c_ordered_copy(layout, cols, hash_bins):
    expected = hash_keys(np.ascontiguousarray(_BASE), cols, hash_bins)
    assert hash_keys(layout(_BASE), cols, hash_bins).tolist() == expected.tolist()
    flipped = hash_keys(_BASE[::-1].copy(), cols, hash_bins)
    assert hash_keys(layout(_BASE)[::-1], cols, hash_bins).tolist() == flipped.tolist()


X = np.zeros((2, 3))


@pytest.mark.parametrize(
    "args, exc_type, message",
    [
        # Conversions, in parameter order, each with later arguments also wrong.
        (([[1.0]], [], -1), TypeError, "argument 'x': expected a 2-D float64 numpy array, got 'list'"),
        ((X.astype(np.float32), [], -1), TypeError, "argument 'x': "),
        ((X[0], [], -1), TypeError, "argument 'x': "),
        ((X.astype(">f8"), [], -1), TypeError, "argument 'x': "),
        ((X, "01", -1), TypeError, "argument 'cols': "),
        ((X, 0, -1), TypeError, "argument 'cols': 'int' object is not an instance of 'Sequence'"),
        ((X, [0, 1.5], -1), TypeError, "argument 'cols': "),
        ((X, [0, -1], 1.5), OverflowError, None),
        ((X, [], 1.5), TypeError, "argument 'hash_bins': "),
        ((X, [], 2**63), OverflowError, None),
        # Value checks.
        ((X, [], -1), ValueError, "cols must not be empty"),
        ((X, [9], -1), ValueError, "hash_bins must be non-negative; use 0 for full tuple keys"),
        ((X, [0, 5, 7], 0), ValueError, "column 5 outside n_features=3"),
        ((np.zeros((0, 3)), [3], 0), ValueError, "column 3 outside n_features=3"),
        ((np.zeros((4, 0)), [0], 0), ValueError, "column 0 outside n_features=0"),
    ],
)
def test_hash_keys_checks_in_order(args, exc_type, message):
    with pytest.raises(BaseException) as exc_info:
        hash_keys(*args)
    assert exc_info.type is exc_type
    if exc_type is OverflowError:
        assert_range_overflow(exc_info)
    elif exc_type is TypeError:
        assert str(exc_info.value).startswith(message)
        if "'x'" in message:
            assert "expected a 2-D float64 numpy array, got " in str(exc_info.value)
    else:
        assert str(exc_info.value) == message


# --- Posterior class frequencies -----------------------------------------------------------

KEYS_FIT = ints(7, 7, 7, 9)
Y_FIT = ints(0, 1, 1, 0)
FOLDS = ints(0, 1, 1, -1)
KEYS_APPLY = ints(7, 9, 5)
PRIOR = [0.5, 0.5]

APPLY_ROWS = [
    [0.375, 0.625, math.log(4), 0.75, 0.031584],
    [0.75, 0.25, math.log(2), 0.5, 0.130812],
    [0.5, 0.5, 0.0, 0.0, 0.0],
]
OOF_ROWS = [
    [0.5 / 3, 2.5 / 3, math.log(3), 2 / 3, 0.242586],
    [0.75, 0.25, math.log(2), 0.5, 0.130812],
    [0.75, 0.25, math.log(2), 0.5, 0.130812],
    [0.0] * 5,
]


def test_in_sample_posteriors_of_the_worked_example():
    out = posterior_apply(KEYS_FIT, Y_FIT, KEYS_APPLY, 2, 1.0, PRIOR)
    assert_owned_result(out, np.float64, (3, 5))
    np.testing.assert_allclose(out, APPLY_ROWS, atol=1e-6)


def test_out_of_fold_posteriors_of_the_worked_example():
    result = posterior_oof_apply(KEYS_FIT, Y_FIT, FOLDS, KEYS_APPLY, 2, 1.0, PRIOR)
    assert type(result) is tuple and len(result) == 2
    oof, apply = result
    assert_owned_result(oof, np.float64, (4, 5))
    assert_owned_result(apply, np.float64, (3, 5))
    np.testing.assert_allclose(oof, OOF_ROWS, atol=1e-6)
    np.testing.assert_allclose(apply, APPLY_ROWS, atol=1e-6)


def test_every_accepted_kind_of_argument():
    # Keywords in any order, an integer alpha, a NumPy integer class count and an array prior.
    kwargs = dict(global_prior=np.array(PRIOR), alpha=1, n_classes=np.uint8(2),
                  keys_apply=KEYS_APPLY, y_fit=Y_FIT.astype(np.longlong), keys_fit=KEYS_FIT)
    np.testing.assert_allclose(posterior_apply(**kwargs), APPLY_ROWS, atol=1e-6)
    oof, apply = posterior_oof_apply(fold_ids=FOLDS, **kwargs)
    np.testing.assert_allclose(oof, OOF_ROWS, atol=1e-6)
    np.testing.assert_allclose(apply, APPLY_ROWS, atol=1e-6)
    # No alpha is refused: NaN smooths seen keys into NaN and leaves unseen keys at the prior.
    out = posterior_apply(KEYS_FIT, Y_FIT, KEYS_APPLY, 2, math.nan, PRIOR)
    assert np.isnan(out[:2, :2]).all()
    np.testing.assert_array_equal(out[2], APPLY_ROWS[2])


@pytest.mark.parametrize("empty", [ints(), strided_ints(1, 2, 3)[:0]], ids=["empty", "empty-view"])
def test_empty_inputs(empty):
    prior = (0.2, 0.2, 0.6)
    out = posterior_apply(empty, empty, ints(4, 5), 3, 2.0, prior)
    np.testing.assert_array_equal(out, [[0.2, 0.2, 0.6, 0, 0, 0]] * 2)
    oof, apply = posterior_oof_apply(empty, empty, empty, ints(4), 3, 2.0, prior)
    assert oof.shape == (0, 6)
    np.testing.assert_array_equal(apply, [[0.2, 0.2, 0.6, 0, 0, 0]])
    assert_owned_result(posterior_apply(KEYS_FIT, Y_FIT, empty, 2, 1.0, PRIOR), np.float64, (0, 5))


def _apply(keys_fit=KEYS_FIT, y_fit=Y_FIT, keys_apply=KEYS_APPLY, n_classes=2, alpha=1.0,
           global_prior=PRIOR):
    return posterior_apply(keys_fit, y_fit, keys_apply, n_classes, alpha, global_prior)


def _oof(keys_fit=KEYS_FIT, y_fit=Y_FIT, fold_ids=FOLDS, keys_apply=KEYS_APPLY, n_classes=2,
         alpha=1.0, global_prior=PRIOR):
    return posterior_oof_apply(keys_fit, y_fit, fold_ids, keys_apply, n_classes, alpha, global_prior)


def _assert_fails(call, exc_type, message):
    with pytest.raises(BaseException) as exc_info:
        call()
    assert exc_info.type is exc_type, str(exc_info.value)
    if exc_type is OverflowError:
        assert_range_overflow(exc_info)
    elif message.startswith("argument "):
        assert str(exc_info.value).startswith(message)
    else:
        assert str(exc_info.value) == message


WRONG_ARRAYS = [
    ([7, 9], "expected a 1-D int64 numpy array, got 'list'"),
    (KEYS_FIT.astype(np.float64), "expected a 1-D int64 numpy array, got a 1-D float64 array"),
    (KEYS_FIT.astype(np.int32), None),
    (KEYS_FIT.astype(np.uint64), None),
    (KEYS_FIT.astype(">i8"), None),
    (KEYS_FIT.reshape(2, 2), None),
    (None, "expected a 1-D int64 numpy array, got None"),
]


@pytest.mark.parametrize("name", ["keys_fit", "y_fit", "fold_ids", "keys_apply"])
@pytest.mark.parametrize("wrong, text", WRONG_ARRAYS)
def test_only_one_dimensional_int64_arrays_are_keys_labels_and_folds(name, wrong, text):
    calls = [_oof] if name == "fold_ids" else [_apply, _oof]
    for call in calls:
        with pytest.raises(TypeError) as exc_info:
            call(**{name: wrong})
        assert_prefixed(exc_info, name)
        if text is not None:
            assert text in str(exc_info.value)


@pytest.mark.parametrize(
    "kwargs, exc_type, message",
    [
        # Conversions in parameter order, each with every later argument wrong as well.
        (dict(keys_fit=[1], y_fit=[1.0], n_classes=0), TypeError, "argument 'keys_fit': "),
        (dict(y_fit=Y_FIT.astype(float), keys_apply=[1], n_classes=0), TypeError,
         "argument 'y_fit': "),
        (dict(keys_apply=[1], n_classes=-1), TypeError, "argument 'keys_apply': "),
        (dict(n_classes=-1, alpha="a"), OverflowError, None),
        (dict(n_classes=2.0, alpha="a"), TypeError, "argument 'n_classes': "),
        (dict(alpha="a", global_prior="ab"), TypeError, "argument 'alpha': "),
        (dict(global_prior="ab", n_classes=0), TypeError, "argument 'global_prior': "),
        (dict(global_prior=0.5, n_classes=0), TypeError,
         "argument 'global_prior': 'float' object is not an instance of 'Sequence'"),
        (dict(global_prior=[0.5, "a"], n_classes=0), TypeError, "argument 'global_prior': "),
        # Value and array checks.
        (dict(n_classes=0, global_prior=[], keys_fit=strided_ints(1)), ValueError,
         "n_classes must be positive"),
        (dict(global_prior=[1.0], keys_fit=strided_ints(7, 7, 7, 9)), ValueError,
         "global_prior length must equal n_classes"),
        (dict(keys_fit=strided_ints(7, 7)), TypeError, NOT_CONTIGUOUS),
        (dict(keys_fit=misaligned_ints(7, 7)), TypeError, NOT_CONTIGUOUS),
        (dict(y_fit=strided_ints(0, 1)), TypeError, NOT_CONTIGUOUS),
        (dict(y_fit=ints(0, 1), keys_apply=strided_ints(1, 2)), ValueError,
         "keys_fit and y_fit must have the same length"),
        (dict(keys_apply=misaligned_ints(1, 2), y_fit=ints(0, 1, 2, 0)), TypeError, NOT_CONTIGUOUS),
        (dict(y_fit=ints(0, 2, 1, -1)), ValueError, "label 2 outside [0, 2)"),
        (dict(y_fit=ints(0, 1, 1, -1)), ValueError, "label -1 outside [0, 2)"),
    ],
)
def test_posterior_apply_checks_in_order(kwargs, exc_type, message):
    _assert_fails(lambda: _apply(**kwargs), exc_type, message)


@pytest.mark.parametrize(
    "kwargs, exc_type, message",
    [
        (dict(fold_ids=[0], keys_apply=[1], n_classes=-1), TypeError, "argument 'fold_ids': "),
        (dict(n_classes=0, global_prior=[0.5], fold_ids=strided_ints(1)), ValueError,
         "n_classes must be positive"),
        (dict(global_prior=[1.0, 0.0, 0.0], fold_ids=strided_ints(0, 0, 0, 0)), ValueError,
         "global_prior length must equal n_classes"),
        (dict(y_fit=strided_ints(0, 1, 1, 0), fold_ids=misaligned_ints(0)), TypeError,
         NOT_CONTIGUOUS),
        (dict(fold_ids=strided_ints(0, 1, 1, 0), y_fit=ints(0)), TypeError, NOT_CONTIGUOUS),
        # Unlike the in-sample function, every array is tested before the lengths are.
        (dict(keys_apply=strided_ints(1, 2), fold_ids=ints(0)), TypeError, NOT_CONTIGUOUS),
        (dict(fold_ids=ints(0, 1, 1), y_fit=ints(0, 9, 1, 0)), ValueError,
         "keys_fit, y_fit, and fold_ids must have the same length"),
        (dict(y_fit=ints(0, 1)), ValueError,
         "keys_fit, y_fit, and fold_ids must have the same length"),
        # Labels of rows without a fold are tested too.
        (dict(y_fit=ints(0, 1, 1, 2)), ValueError, "label 2 outside [0, 2)"),
    ],
)
def test_posterior_oof_apply_checks_in_order(kwargs, exc_type, message):
    _assert_fails(lambda: _oof(**kwargs), exc_type, message)


def test_results_do_not_depend_on_hash_order():
    rng = np.random.default_rng(7)
    keys = rng.integers(-50, 50, 2000) * 4096
    labels = rng.integers(0, 4, 2000)
    folds = rng.integers(-1, 5, 2000)
    apply = np.arange(-60, 60) * 4096
    prior = [0.1, 0.2, 0.3, 0.4]
    first_oof, first_apply = posterior_oof_apply(keys, labels, folds, apply, 4, 3.0, prior)
    for _ in range(3):
        oof, again = posterior_oof_apply(keys, labels, folds, apply, 4, 3.0, prior)
        np.testing.assert_array_equal(oof, first_oof)
        np.testing.assert_array_equal(again, first_apply)
        np.testing.assert_array_equal(posterior_apply(keys, labels, apply, 4, 3.0, prior), first_apply)
