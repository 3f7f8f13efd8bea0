"""Near its labels a constrained "binary" fit takes the Newton steps of the free fit: its move bound
acts only where a leaf's Newton step would grow faster than the logit gap to its labels. Rare
defaults (goods weighted 2) start leaves of high-risk rows several logits below their rate; the
bound used to hold them at a share of that gap, and the fit needed up to 3x the rounds of a build
without the bound. A sign on a column no tree splits on leaves no clip to act, so the constrained
fit must be the free one, bit for bit."""

import warnings

import numpy as np
import pytest

import ornavex


def loans(seed, n):
    """Defaults at a rate of about 8 %: rising with x0, falling with x1, a 20-level code in x4
    and a column of zeros in x5; goods weigh 2."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 6))
    x[:, 4] = rng.integers(0, 20, size=n)
    x[:, 5] = 0.0
    region = np.random.default_rng(78).normal(0.0, 0.4, 20)
    z = -3.0 + 0.9 * x[:, 0] - 0.7 * x[:, 1] + 0.8 * (x[:, 2] - 0.5) ** 2 + region[x[:, 4].astype(int)]
    y = (rng.random(n) < 1.0 / (1.0 + np.exp(-z))).astype(np.float64)
    x[rng.random(n) < 0.05, 2] = np.nan
    return x, y, np.where(y > 0.5, 1.0, 2.0)


@pytest.mark.parametrize("settings", [dict(learning_rate=0.1), dict(learning_rate=0.05, grow_policy="leafwise"),
                                      dict(learning_rate=0.1, max_depth=3, subsample_rate=0.7)],
                         ids=["depthwise", "leafwise_slow", "subsample"])
def test_a_sign_no_split_reads_leaves_the_free_fit(settings):
    x, y, weights = loans(0, 4000)
    x_stop, y_stop, _ = loans(1, 2000)
    fits = []
    for signs in ([], [0, 0, 0, 0, 0, 1]):
        model = ornavex.OrnavexModel(task="binary", seed=3, cat_features=[False] * 4 + [True, False],
                                     monotone_constraints=signs, early_stopping_rounds=20, **settings)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            model.fit(x, y, 400, eval_x=x_stop, eval_y=y_stop, sample_weight=weights)
        fits.append((model.n_trees(), np.asarray(model.predict(x_stop))))
    (free_trees, free), (signed_trees, signed) = fits
    assert signed_trees == free_trees
    np.testing.assert_array_equal(signed, free)
