"""The README's data frame recipe, run as written: rows of another file, with their own column order,
category levels and types, and a label column left in, are served as the training rows' feature
columns and categories say, or stopped with a message naming the column."""
import pathlib
import re
import warnings

import numpy as np
import pytest

import ornavex

pd = pytest.importorskip("pandas")

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
REGIONS = [101, 102, 103, 104, 105, 106]
CHANNELS = ["10", "11", "12", "13"]  # channel numbers that the training file read as text
PLANS = ["basic", "plus", "pro"]


def recipe():
    blocks = re.findall(r"```python\n(.*?)```", README.read_text(), flags=re.S)
    found = [block for block in blocks if "def to_matrix" in block]
    assert len(found) == 1, "the README's data frame recipe"
    return found[0]


def churn_frame(rng, n):
    frame = pd.DataFrame({
        "customer": np.arange(n),  # an id column the features leave out
        "tenure": rng.integers(1, 73, n).astype(float),
        "plan": pd.Categorical(rng.choice(PLANS + [None], n), categories=PLANS),
        "region": pd.Categorical(rng.choice(REGIONS, n), categories=REGIONS),
        "charges": rng.uniform(20.0, 120.0, n),
        "channel": pd.Categorical(rng.choice(CHANNELS, n), categories=CHANNELS),
    })
    logit = (-0.04 * (frame["tenure"] - 36.0) + 0.02 * (frame["charges"] - 70.0)
             + 1.5 * (frame["region"].cat.codes % 3 - 1) + 1.0 * (frame["channel"].cat.codes == 2))
    churned = (rng.random(n) < 1.0 / (1.0 + np.exp(-logit.to_numpy()))).astype(float)
    return frame.assign(churned=churned)  # the label, left in the frame


@pytest.fixture(scope="module")
def fitted():
    rng = np.random.default_rng(5)
    train, valid = churn_frame(rng, 1500), churn_frame(rng, 400)
    namespace = {"train": train, "valid": valid, "new": valid, "y_train": train["churned"].to_numpy(),
                 "y_valid": valid["churned"].to_numpy()}
    exec(recipe(), namespace)
    return namespace


def by_training_codes(rows):
    """rows as a matrix by hand: features in the recipe's order, each level its training code."""
    def code(values, levels):
        return [float(levels.index(v)) if v in levels else np.nan for v in values]
    return np.column_stack([rows["tenure"], rows["charges"], code(rows["plan"], PLANS),
                            code(rows["region"], REGIONS), code(rows["channel"], CHANNELS)]).astype(np.float64)


def test_the_recipe_learns_from_the_named_features_alone_with_early_stopping(fitted):
    model = fitted["model"]
    assert fitted["cat_cols"] == ["plan", "region", "channel"]
    # Five feature columns: neither the label nor the customer id was learnt from.
    assert len(model.feature_split_counts()) == 5
    assert 0 < len(model.val_loss_history()) and model.n_trees() < 1000
    train = fitted["train"]
    rows = {col: train[col].tolist() for col in ("tenure", "charges", "plan", "region", "channel")}
    assert (model.predict(fitted["to_matrix"](train)).tolist()
            == model.predict(by_training_codes(rows)).tolist())


# Later rows as files bring them: ids as text (JSON, a form, astype(str)), channel numbers as
# numbers, whole floats among them, a category of its own levels in its own order, new levels,
# missing values, another column order, the label and other columns left in.
NEW_ROWS = {
    "tenure": [3.0, 40.0, 12.0, 60.0, np.nan, 7.0],
    "plan": ["pro", "basic", "gold", None, "plus", "plus"],
    "region": ["103", "101", "999", None, "106", "102"],
    "charges": [99.0, 25.5, 70.0, 110.0, 45.0, np.nan],
    "channel": [12, 10.0, 13, 77, np.nan, 11],
}
SERVED_AS = {"plan": ["pro", "basic", None, None, "plus", "plus"], "region": [103, 101, None, None, 106, 102],
             "channel": ["12", "10", "13", None, None, "11"]}


@pytest.mark.parametrize("region_kind", ["text", "category of text", "numbers", "category of numbers"])
def test_new_rows_of_other_types_order_and_levels_are_served_by_the_training_codes(fitted, region_kind):
    region = NEW_ROWS["region"]
    if region_kind in ("numbers", "category of numbers"):
        region = [float(v) if v is not None else np.nan for v in region]
    new = pd.DataFrame({
        "churned": [1.0, 0.0, 1.0, 0.0, 1.0, 0.0],
        "channel": NEW_ROWS["channel"],
        "region": pd.Categorical(region) if region_kind.startswith("category") else region,
        "charges": NEW_ROWS["charges"],
        "plan": pd.Categorical(NEW_ROWS["plan"], categories=["plus", "pro", "gold", "basic"]),
        "tenure": NEW_ROWS["tenure"],
        "note": ["a", "b", "c", "d", "e", "f"],
    })
    model, to_matrix = fitted["model"], fitted["to_matrix"]
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # pandas' own warnings about unknown levels among them
        x = to_matrix(new)
    expected = by_training_codes({**NEW_ROWS, **SERVED_AS})
    np.testing.assert_array_equal(x, expected)
    assert model.predict(x).tolist() == model.predict(expected).tolist()
    # Not every row served as an unknown level: the text ids reach their regions.
    assert np.isfinite(x[:, 3]).sum() == 4


def test_a_value_that_is_no_number_in_a_numeric_id_column_stops_with_the_column_named(fitted):
    new = fitted["valid"].head(3).astype({"region": str})
    new.loc[new.index[1], "region"] = "R102"
    with pytest.raises(ValueError, match=r"column 'region' holds 'R102' where training held numbers"):
        fitted["to_matrix"](new)
    # A frame without a feature column names it.
    with pytest.raises(KeyError, match="charges"):
        fitted["to_matrix"](fitted["valid"].drop(columns="charges"))
