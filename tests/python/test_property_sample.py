"""A fixed sample of the random-group property sweep (bench/property_sweep.py): groups that
together reach every property (the served loss falls, judged = served, monotone directions,
the max_delta_step bound, one and two threads, label units, the "poisson" mean) on all five
tasks, with row sampling, lookups, experts, linear leaves, start margins and sample weights."""
import functools
import importlib.util
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
module_spec = importlib.util.spec_from_file_location("property_sweep", ROOT / "bench/property_sweep.py")
property_sweep = importlib.util.module_from_spec(module_spec)
module_spec.loader.exec_module(property_sweep)

# Groups of the sweep of seed 1.
GROUPS = [4, 7, 11, 13, 22, 30, 32, 33, 39]


@functools.cache
def checked(index):
    return property_sweep.run_group(property_sweep.make_group(1, index))


@pytest.mark.parametrize("index", GROUPS)
def test_a_sampled_group_keeps_every_property(index):
    failed = [(prop, detail) for prop, ok, detail in checked(index) if not ok]
    assert failed == [], property_sweep.described(property_sweep.make_group(1, index))


def test_the_sample_reaches_every_property():
    assert {prop for index in GROUPS for prop, _, _ in checked(index)} == set(property_sweep.PROPERTIES)
