import numpy as np
import pytest

import ornavex


@pytest.fixture
def x():
    """10 rows x 3 columns, C order, float64."""
    return np.arange(30, dtype=np.float64).reshape(10, 3)


@pytest.fixture
def y():
    """10 labels that are class indices 0, 1, 2 (three classes for "multiclass")."""
    return np.array([0, 1, 2, 0, 1, 2, 0, 1, 2, 0], dtype=np.float64)


@pytest.fixture
def model():
    return ornavex.OrnavexModel()


@pytest.fixture
def passes_checks():
    """Run a call whose arguments are all valid.

    Parts of training may not be available yet; past the argument checks they then raise
    RuntimeError or InternalError mentioning "not built yet". Either that or a normal return
    counts as passing every check; any other error fails the test.
    """

    def run(call, *args, **kwargs):
        try:
            return call(*args, **kwargs)
        except BaseException as exc:
            unbuilt = isinstance(exc, RuntimeError) or type(exc).__name__ == "InternalError"
            if unbuilt and "not built yet" in str(exc):
                return None
            raise

    return run
