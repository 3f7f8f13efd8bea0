"""Writes older_routes.json beside it: a model file of a fit whose nodes held no missing value
and not every level, written by the build of commit d41fb63, which sent a missing value left and
a level a node did not hold right; and older_routes_predictions.json, its predictions on new
rows with NaN and unseen levels, as that build made them.

Run with that build's module first on the path:
    PYTHONPATH=<build of d41fb63> python tests/python/data/make_older_routes_file.py
"""

import json
import pathlib
import sys

import numpy as np

from ornavex import OrnavexModel

HERE = pathlib.Path(__file__).parent
sys.path.insert(0, str(HERE.parent))
from test_untaken_routes import CATEGORICAL, held_out_with_new_nan, rows  # noqa: E402


def main():
    x, y, offset = rows("poisson", 600, 8)
    model = OrnavexModel(task="poisson", cat_features=CATEGORICAL, seed=2, max_depth=3, subsample_rate=0.7,
                         learning_rate=0.3)
    model.fit(x[:300], y[:300], 6, init_score=offset[:300])
    model.save_model(str(HERE / "older_routes.json"))
    new = held_out_with_new_nan(x[300:])
    document = {"x": new.tolist(), "init_score": offset[300:].tolist(),
                "predictions": np.asarray(model.predict(new, init_score=offset[300:])).tolist()}
    (HERE / "older_routes_predictions.json").write_text(json.dumps(document))


if __name__ == "__main__":
    main()
