"""Writes older_leaf_ramps.json beside it: a model file of a "poisson" fit whose leaf models
hold slopes on a column its training rows never miss, written by the build of commit 101527a,
which read a missing value of such a column at code 0; and older_leaf_ramps_predictions.json,
its predictions on new rows with NaN in that column, as that build made them.

Run with that build's module first on the path:
    PYTHONPATH=<build of 101527a> python tests/python/data/make_older_leaf_ramps_file.py
"""

import json
import pathlib
import sys

import numpy as np

from ornavex import OrnavexModel

HERE = pathlib.Path(__file__).parent
sys.path.insert(0, str(HERE.parent))
from test_untaken_routes import falling_counts  # noqa: E402


def main():
    x, y, offset = falling_counts(400, 8)
    model = OrnavexModel(task="poisson", adaptive_leaf_experts=True, seed=2, max_depth=3, learning_rate=0.3)
    model.fit(x[:200], y[:200], 8, init_score=offset[:200])
    model.save_model(str(HERE / "older_leaf_ramps.json"))
    new = x[200:].copy()
    new[::2, 0] = np.nan
    document = {"x": new.tolist(), "init_score": offset[200:].tolist(),
                "predictions": np.asarray(model.predict(new, init_score=offset[200:])).tolist()}
    (HERE / "older_leaf_ramps_predictions.json").write_text(json.dumps(document))


if __name__ == "__main__":
    main()
