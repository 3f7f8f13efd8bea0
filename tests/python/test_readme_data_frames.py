"""The README's data frame recipe, run as written: rows of another file, with their own column order
and category levels, are served as the training rows' columns and codes say."""
import pathlib
import re

import numpy as np
import pytest

import ornavex

pd = pytest.importorskip("pandas")

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def recipe():
    blocks = re.findall(r"```python\n(.*?)```", README.read_text(), flags=re.S)
    found = [block for block in blocks if "def to_matrix" in block]
    assert len(found) == 1, "the README's data frame recipe"
    return found[0]


def test_the_readme_recipe_codes_new_rows_by_the_training_columns_and_categories():
    rng = np.random.default_rng(5)
    n = 600
    train = pd.DataFrame({
        "size": rng.normal(size=n),
        "city": pd.Categorical(rng.choice(["Leeds", "Lyon", "Oslo", "Riga"], n)),
        "rooms": rng.integers(1, 6, n).astype(float),
        "kind": pd.Categorical(rng.choice(["flat", "house", None], n)),
    })
    city_effect = {"Leeds": 0.0, "Lyon": 3.0, "Oslo": -2.0, "Riga": 5.0}
    y_train = (train["size"] + train["city"].map(city_effect).astype(float) + 0.5 * train["rooms"]).to_numpy()
    # A later file: its own column order, a city category that lacks Leeds and Lyon and holds Paris,
    # the kind column read as text, a missing size.
    new = pd.DataFrame({
        "kind": ["house", "flat", None, "hut"],
        "city": pd.Categorical(["Oslo", "Riga", "Paris", None]),
        "rooms": [2.0, 5.0, 3.0, 1.0],
        "size": [0.5, np.nan, -1.0, 0.0],
    })
    namespace = {"ornavex": ornavex, "train": train, "new": new, "y_train": y_train}
    exec(recipe(), namespace)
    model, margins = namespace["model"], namespace["margins"]
    assert namespace["cat_cols"] == ["city", "kind"]
    # The training codes: cities Leeds 0, Lyon 1, Oslo 2, Riga 3; kinds flat 0, house 1.
    by_hand = np.array([[0.5, 2.0, 2.0, 1.0], [np.nan, 3.0, 5.0, 0.0], [-1.0, np.nan, 3.0, np.nan],
                        [0.0, np.nan, 1.0, np.nan]])
    assert margins.tolist() == model.predict(by_hand).tolist()
    train_codes = train.assign(city=train["city"].cat.codes.replace(-1, np.nan),
                               kind=train["kind"].cat.codes.replace(-1, np.nan)).to_numpy(dtype=np.float64)
    assert model.predict(train_codes).tolist() == model.predict(namespace["to_matrix"](train, train,
                                                                                       namespace["cat_cols"])).tolist()
