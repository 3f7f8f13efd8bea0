"""Build a model from keyword settings and ask it about itself."""
import inspect

import numpy as np

import ornavex

model = ornavex.OrnavexModel(learning_rate=0.1, max_depth=4, task="binary", seed=7, cat_features=[False, True])
print("exported:", ", ".join(ornavex.__all__))
print("settings:", len(inspect.signature(ornavex.OrnavexModel).parameters))
print("task:", model.task_name())
print("trees:", model.n_trees(), "tree info:", model.tree_info())
print("split op counts:", model.split_op_counts())
print("feature split counts:", model.feature_split_counts())

for bad in ({"max_depth": -1}, {"honest": 1}, {"complement_debias_mode": 300}):
    try:
        ornavex.OrnavexModel(**bad)
    except (TypeError, OverflowError) as err:
        print(f"refused {bad}: {type(err).__name__}: {err}")

try:
    model.predict(np.zeros((2, 2)))
except RuntimeError as err:
    print("predict before fit:", err)
