"""A fixed sample of the random-group property sweep (bench/property_sweep.py): groups that
together reach every property (the served loss falls, judged = served, monotone directions,
the max_delta_step bound, one and two threads, label units, the "poisson" mean, rows the fit
never saw) on all five tasks, with row sampling, lookups, experts, linear leaves, start margins
and sample weights (groups 11, 22 and 30 serve held-out rows of new levels and new NaN)."""
import functools
import importlib.util
import pathlib

import numpy as np
import pytest

from ornavex import OrnavexModel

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


@pytest.mark.parametrize("settings, weighted", [
    ({}, False),
    ({"use_bootstrap": True, "subsample_rate": 0.7, "n_trees_per_round": 2, "adam_beta2": 0.99}, True),
    ({"subsample_rate": 0.5, "grow_policy": "leafwise"}, True),
    ({"use_bootstrap": True, "grow_policy": "adaptive"}, False),
])
def test_the_sweep_reads_the_rank_loss_no_tree_raises(settings, weighted):
    # Every "rank" tree takes no more of its step than keeps the fit's own pair loss from rising;
    # the sweep's served loss must be that loss, which row sampling and weights keep falling.
    rng = np.random.default_rng(5)
    x = rng.normal(size=(160, 4))
    y = (x[:, 0] + np.sin(2.0 * x[:, 1]) + 0.8 * rng.normal(size=160) > 0).astype(np.float64)
    weights = rng.uniform(0.2, 2.0, size=160) if weighted else None
    model = OrnavexModel(task="rank", max_depth=4, learning_rate=0.3, seed=3, **settings)
    model.fit(x, y, 150, sample_weight=weights)
    losses = [property_sweep.training_loss("rank", y, np.asarray(model.predict_truncated(x, t)), weights)
              for t in range(model.n_trees() + 1)]
    assert all(b <= a * (1.0 + 1e-12) for a, b in zip(losses, losses[1:]))


# Groups of the sweeps of seeds 0 and 3 where "poisson" fits of low counts under row sampling
# served rows with a missing value training never held 268 to 1e4 times the largest label while
# such routes followed the child of more hessian: a row following the high-mean side at every
# threshold of a column lands beyond every training row.
@pytest.mark.parametrize("seed, index", [(0, 467), (3, 422), (3, 984)])
def test_low_count_poisson_groups_serve_rows_the_fit_never_saw_within_the_labels(seed, index):
    group = property_sweep.make_group(seed, index)
    failed = [(prop, detail) for prop, ok, detail in property_sweep.run_group(group, only=["unseen"]) if not ok]
    assert failed == [], property_sweep.described(group)


# Groups of the sweeps of seeds 4545 and 4646: constrained "binary" fits of a few hundred rows,
# searched on their own gradients, whose bounded trees raised the training loss tree after tree
# once the fit neared its labels (0.178 at 150 rounds, 0.242 at 500; 0.086, 0.094).
@pytest.mark.parametrize("seed, index", [(4545, 65), (4646, 290)])
def test_constrained_binary_groups_keep_their_training_loss_falling(seed, index):
    group = property_sweep.make_group(seed, index)
    failed = [(prop, detail) for prop, ok, detail in property_sweep.run_group(group, only=["falls"]) if not ok]
    assert failed == [], property_sweep.described(group)


# Group 966 of the sweep of seed 3737: a "poisson" fit of 300 rows of counts near 1 served a held-out
# row with a NaN its column never held 20.5 against a bound of 20, where the same row with that
# column's training values is served 11.9 to 65.7: the fit extrapolates the row's other columns,
# and the missing value reads as one of its training values would.
def test_a_new_route_served_within_the_rows_own_reach_is_no_route_fault():
    group = property_sweep.make_group(3737, 966)
    [(prop, ok, detail)] = property_sweep.run_group(group, only=["unseen"])
    assert ok and detail.startswith(property_sweep.FIT_OFF), detail


class MissingValuesBlowUp:
    """A fitted model whose rows with a NaN where training held none are served 1000 times more."""

    def __init__(self, model, fresh_columns):
        self.model, self.fresh_columns = model, fresh_columns

    def predict(self, x, init_score=None):
        served = np.asarray(self.model.predict(x, init_score=init_score))
        return np.where(np.isnan(x[:, self.fresh_columns]).any(axis=1), 1000.0 * served, served)


def test_a_new_route_served_beyond_the_rows_own_reach_is_flagged():
    group = property_sweep.make_group(3737, 966)
    data, settings = property_sweep.make_data(group)
    model = property_sweep.fitted(group, data, settings, 50, False)
    fresh = np.flatnonzero(~np.isnan(data["x"]).any(axis=0))
    ok, detail = property_sweep.check_unseen(group, MissingValuesBlowUp(model, fresh), data, 1)
    assert not ok, detail
