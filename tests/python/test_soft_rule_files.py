"""Model files mark the soft routing rule: files written before soft routing added the leaf
models (lookups, pair and quadratic terms) predict as they did, by values and ramps only, and
new files serve the rule they were trained with. An unmarked file whose trees the two rules read
differently warns at load and names the mark that reads it by the rule of every leaf term."""

import json
import pathlib
import warnings

import numpy as np
import pytest

from ornavex import OrnavexModel

DATA = pathlib.Path(__file__).parent / "data"
# Written and predicted before the rule was marked: soft prediction with expert leaves and with
# lookup leaves, and soft leaf refits with lookup leaves.
OLDER_FILES = ["soft_prediction_experts", "soft_prediction_lookups", "soft_leaves_lookups"]


# Written by a build that routed every leaf term softly but marked no rule: soft prediction with
# lookup leaves.
UNMARKED_FILE = "every_term_soft_rule_unmarked_lookups"
MARK_ADVICE = '"soft_leaf_terms": true'


def load_json_model(tmp_path, document):
    path = tmp_path / "model.json"
    path.write_text(json.dumps(document))
    return OrnavexModel.load_model(str(path))


def load_quietly(load, *args):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return load(*args)


def load_with_mark_advice(path):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model = OrnavexModel.load_model(str(path))
    assert [w.category for w in caught] == [UserWarning]
    assert "soft_leaf_terms" in str(caught[0].message) and MARK_ADVICE in str(caught[0].message)
    return model


@pytest.mark.parametrize("name", OLDER_FILES)
def test_older_files_route_softly_by_values_and_ramps(name, tmp_path):
    text = (DATA / f"older_soft_rule_{name}.json").read_text()
    assert "soft_leaf_terms" not in text
    expected = json.loads((DATA / f"older_soft_rule_{name}_predictions.json").read_text())
    rows = np.asarray(expected["rows"], dtype=np.float64)
    model = load_with_mark_advice(DATA / f"older_soft_rule_{name}.json")
    assert model.predict(rows).tolist() == expected["predictions"]
    # Saved again, the file keeps the older rule, marked: it loads without the warning.
    model.save_model(str(tmp_path / "again.json"))
    again = load_quietly(OrnavexModel.load_model, str(tmp_path / "again.json"))
    assert again.predict(rows).tolist() == expected["predictions"]
    # The rule of every leaf term gives these trees other predictions: the mark is what keeps them.
    document = json.loads(text)
    document["model"]["soft_leaf_terms"] = True
    assert not np.array_equal(load_quietly(load_json_model, tmp_path, document).predict(rows),
                              expected["predictions"])


def test_unmarked_file_of_every_leaf_term_predicts_as_written_once_marked(tmp_path):
    text = (DATA / f"{UNMARKED_FILE}.json").read_text()
    assert "soft_leaf_terms" not in text
    expected = json.loads((DATA / f"{UNMARKED_FILE}_predictions.json").read_text())
    rows = np.asarray(expected["rows"], dtype=np.float64)
    # Unmarked, it reads by the older rule and says how to read it as it was written.
    older = load_with_mark_advice(DATA / f"{UNMARKED_FILE}.json")
    assert not np.array_equal(older.predict(rows), expected["predictions"])
    document = json.loads(text)
    document["model"]["soft_leaf_terms"] = True
    marked = load_quietly(load_json_model, tmp_path, document)
    assert marked.predict(rows).tolist() == expected["predictions"]


def lookup_rows(n_rows, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, 3))
    x[:, 2] = rng.integers(0, 6, n_rows)
    return x, x[:, 0] + np.sin(2 * x[:, 1]) + 0.5 * (x[:, 2] % 3) + 0.3 * rng.normal(size=n_rows)


LOOKUPS = dict(cat_lookup_smooth=1.0, cat_features=[False, False, True])


@pytest.mark.parametrize("settings, rules_differ", [
    (dict(soft_predict_bandwidth=1.0, **LOOKUPS), True),
    (dict(soft_leaf_bandwidth=0.5, **LOOKUPS), True),
    (dict(soft_predict_bandwidth=1.0), False),
    (dict(soft_predict_bandwidth=1.0, leaf_linear=True, n_refine=1), False),
], ids=["soft prediction, lookups", "soft leaves, lookups", "values", "ramps"])
def test_new_files_keep_the_rule_they_were_trained_with(settings, rules_differ, tmp_path):
    x, y = lookup_rows(160, 1)
    model = OrnavexModel(seed=1, max_depth=3, **settings)
    model.fit(x, y, 6)
    model.save_model(str(tmp_path / "new.json"))
    document = json.loads((tmp_path / "new.json").read_text())
    assert document["model"]["soft_leaf_terms"] is True
    assert np.array_equal(OrnavexModel.load_model(str(tmp_path / "new.json")).predict(x), model.predict(x))
    # Without the mark the file reads as an older one, and says so where that reads it otherwise.
    del document["model"]["soft_leaf_terms"]
    if rules_differ:
        with pytest.warns(UserWarning, match=MARK_ADVICE):
            unmarked = load_json_model(tmp_path, document)
    else:
        unmarked = load_quietly(load_json_model, tmp_path, document)
    assert np.array_equal(unmarked.predict(x), model.predict(x)) != rules_differ


def test_files_that_route_hard_carry_no_mark(tmp_path):
    x, y = lookup_rows(160, 1)
    model = OrnavexModel(seed=1, max_depth=3, cat_lookup_smooth=1.0, cat_features=[False, False, True])
    model.fit(x, y, 4)
    model.save_model(str(tmp_path / "hard.json"))
    assert "soft_leaf_terms" not in (tmp_path / "hard.json").read_text()
    # Soft prediction switched on after loading routes by every leaf term, as in the fitted object.
    loaded = OrnavexModel.load_model(str(tmp_path / "hard.json"))
    loaded.set_soft_predict_bandwidth(1.0)
    model.set_soft_predict_bandwidth(1.0)
    assert np.array_equal(loaded.predict(x), model.predict(x))
