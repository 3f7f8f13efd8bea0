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
    """Run a call whose arguments are all valid: any error fails the test."""

    def run(call, *args, **kwargs):
        return call(*args, **kwargs)

    return run
