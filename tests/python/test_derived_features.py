"""Fits that add starting margins or derived columns: the vertical prior, automatic interaction
columns, ordered target statistics and categorical fold evidence. Every prediction method must rebuild the columns from
raw rows as training appended them, and a saved model must predict the same after loading."""

import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import ornavex
from support import eval_loss

OrnavexModel = ornavex.OrnavexModel
CAT = [False, False, False, False, True, True]
TABLES = ["numeric_interaction_pairs", "numeric_interaction_edges", "categorical_interaction_pairs",
          "categorical_interaction_edges", "ordered_ctr_features", "ordered_ctr_maps", "ordered_ctr_pair_features",
          "cfe_tuples", "cfe_tables", "cfe_prior", "cfe_resid_tables"]


def make_data(task, n_rows=600, seed=0):
    """Four numeric columns (a product signal, NaN in column 3) and two categorical code columns
    whose combination carries signal."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, 6))
    x[rng.random(n_rows) < 0.1, 3] = np.nan
    x[:, 4] = rng.integers(0, 5, n_rows)
    x[:, 5] = rng.integers(0, 4, n_rows)
    signal = x[:, 0] * x[:, 1] + 0.5 * x[:, 2] + np.where(x[:, 4] == x[:, 5], 1.0, -0.3) + 0.2 * x[:, 4]
    if task == "regression":
        return x, signal + 0.3 * rng.normal(size=n_rows)
    return x, (signal + 0.5 * rng.normal(size=n_rows) > 0.2).astype(np.float64)


def saved(model, path):
    model.save_model(str(path))
    return json.loads(path.read_text())["model"]


def every_prediction(model, x):
    """Every prediction method the model's task offers."""
    mask = [1, 0, 1] * 4
    n = model.n_trees()
    methods = {
        "predict": lambda: model.predict(x),
        "predict_truncated": lambda: model.predict_truncated(x, max(n // 2, 1)),
        "predict_checkpoints": lambda: model.predict_checkpoints(x, [1, n]),
        "predict_pruned": lambda: model.predict_pruned(x, 0.5),
        "predict_with_tree_mask": lambda: model.predict_with_tree_mask(x, mask[:n] + [1] * max(n - len(mask), 0)),
        "leaf_indices": lambda: model.leaf_indices(x),
    }
    out = {}
    for name, call in methods.items():
        try:
            out[name] = call()
        except ValueError as e:
            assert "multiclass not supported" in str(e), name
    return out


def refit_with_hidden_switch(path, task, hidden, **kwargs):
    """Hidden settings are no keywords: only a model file can set them, and a fit then uses them."""
    x, y = make_data(task)
    model = OrnavexModel(task=task, cat_features=CAT, seed=3, **kwargs)
    model.fit(x, y, 2)
    model.save_model(str(path))
    record = json.loads(path.read_text())
    record["model"].update(hidden)
    path.write_text(json.dumps(record))
    return OrnavexModel.load_model(str(path))


CONFIGS = {
    "vertical_init regression": ("regression", dict(vertical_init=True)),
    "vertical_init binary": ("binary", dict(vertical_init=True)),
    "auto_interactions": ("regression", dict(auto_interactions=True, cat_features=CAT)),
    "auto_cat_interactions": ("binary", dict(auto_cat_interactions=True, cat_features=CAT)),
    "ordered_ctr": ("binary", dict(hidden=dict(ordered_ctr=True))),
    "cfe_residual_rounds": ("binary", dict(hidden=dict(cfe_residual_rounds=2), cat_fold_evidence=True)),
    "cat_fold_evidence binary": ("binary", dict(cat_fold_evidence=True, cat_features=CAT)),
    "cat_fold_evidence regression": ("regression", dict(cat_fold_evidence=True, cat_features=CAT)),
    "cat_fold_evidence multiclass": ("multiclass", dict(cat_fold_evidence=True, cat_features=CAT)),
    "cat_fold_evidence demoting": ("regression", dict(cat_fold_evidence=True, cat_features=CAT, cfe_demote_min_card=3)),
}


def fitted(name, tmp_path):
    task, kwargs = CONFIGS[name]
    model = refit_with_hidden_switch(tmp_path / "switch.json", task, **kwargs) if "hidden" in kwargs else \
        OrnavexModel(task=task, seed=3, **kwargs)
    x, y = make_data(task)
    model.fit(x[:500], y[:500], 12, eval_x=x[500:], eval_y=y[500:])
    return model, x


@pytest.mark.parametrize("name", list(CONFIGS))
def test_fit_predicts_with_every_method_and_a_loaded_copy_predicts_the_same(name, tmp_path):
    task = CONFIGS[name][0]
    model, x = fitted(name, tmp_path)
    record = saved(model, tmp_path / "a.json")
    if name.startswith("vertical_init"):
        assert record["vertical_prior"]["effects"]
    elif name == "auto_interactions":
        assert record["numeric_interaction_pairs"] and record["numeric_interaction_edges"]
    elif name == "auto_cat_interactions":
        assert record["categorical_interaction_pairs"] and record["categorical_interaction_edges"]
    elif name == "cfe_residual_rounds":
        assert len(record["cfe_resid_tables"]) == len(record["cfe_tuples"]) > 0 and record["cfe_resid_prior"] != 0.0
    elif name.startswith("cat_fold_evidence"):
        assert record["cfe_tuples"] and record["cfe_tables"] and record["cfe_n_out"] == (2 if task == "multiclass" else 1)
        demoted = [edges == [0.0] for edges in record["binned"]["bin_edges"][4:6]]
        assert demoted == ([True, True] if name.endswith("demoting") else [False, False])
    else:
        assert record["ordered_ctr_features"] and record["ordered_ctr_maps"]
    predictions = every_prediction(model, x)
    for method, values in predictions.items():
        assert np.all(np.isfinite(np.asarray(values, dtype=np.float64))), method
    loaded = OrnavexModel.load_model(str(tmp_path / "a.json"))
    loaded.save_model(str(tmp_path / "b.json"))
    assert (tmp_path / "a.json").read_bytes() == (tmp_path / "b.json").read_bytes()
    for method, values in every_prediction(loaded, x).items():
        assert np.array_equal(values, predictions[method]), method


# Fits whose derived columns read the two code columns. Demoted columns are left out: their
# splits tell a present value from a missing one alone, and so do their derived columns.
NEW_CODE_CONFIGS = {
    "pair codes binary": CONFIGS["auto_cat_interactions"],
    "pair codes multiclass": ("multiclass", dict(auto_cat_interactions=True, cat_features=CAT)),
    "pair codes rank": ("rank", dict(auto_cat_interactions=True, cat_features=CAT)),
    "ordered_ctr": CONFIGS["ordered_ctr"],
    "fold evidence with residuals": CONFIGS["cfe_residual_rounds"],
    "fold evidence multiclass": CONFIGS["cat_fold_evidence multiclass"],
    "fold evidence regression": CONFIGS["cat_fold_evidence regression"],
    "fold evidence poisson": ("poisson", dict(cat_fold_evidence=True, cat_features=CAT)),
}


def rows_with_codes_never_held(x, train):
    """`x` with half the cells of each code column given a code `train` never held there (new
    levels, -1, a fraction, 1e6), and the same rows with NaN in those cells."""
    rng = np.random.default_rng(4)
    new, as_nan = x.copy(), x.copy()
    for c in (4, 5):
        fresh = rng.random(len(x)) < 0.5
        top = train[:, c].max()
        new[fresh, c] = rng.choice([top + 1, top + 3, -1.0, 1.5, 1e6], int(fresh.sum()))
        as_nan[:, c] = np.where(np.isin(new[:, c], train[:, c]), new[:, c], np.nan)
    return new, as_nan


@pytest.mark.parametrize("name", list(NEW_CODE_CONFIGS))
def test_every_derived_column_reads_a_code_its_column_never_held_as_missing(name, tmp_path):
    """Rows with codes training never held are served by every reader, fitted and loaded, as the
    same rows with NaN there, as the code columns' own splits read them (a pair's hashed code of
    a new level named whichever training pair shares it). Evaluation rows holding such codes
    score what predict serves them."""
    task, kwargs = NEW_CODE_CONFIGS[name]
    model = refit_with_hidden_switch(tmp_path / "switch.json", task, **kwargs) if "hidden" in kwargs else \
        OrnavexModel(task=task, seed=3, **kwargs)
    x, y = make_data(task)
    new, as_nan = rows_with_codes_never_held(x[500:], x[:500])
    model.fit(x[:500], y[:500], 12, eval_x=new, eval_y=y[500:])
    assert model.val_loss_history()[-1] == pytest.approx(eval_loss(task, y[500:], model.predict(new)), rel=1e-12)
    record = saved(model, tmp_path / "m.json")
    assert any(record[table] for table in TABLES)
    for reader in (model, OrnavexModel.load_model(str(tmp_path / "m.json"))):
        served, missing = every_prediction(reader, new), every_prediction(reader, as_nan)
        assert [method for method in served if not np.array_equal(served[method], missing[method])] == []


def test_fit_binned_leaves_no_derived_tables(tmp_path):
    model, x = fitted("auto_cat_interactions", tmp_path)
    model.save_model(str(tmp_path / "m.json"))
    record = json.loads((tmp_path / "m.json").read_text())
    record["model"]["auto_cat_interactions"] = False  # fit_binned refuses the switch itself
    (tmp_path / "m.json").write_text(json.dumps(record))
    edited = OrnavexModel.load_model(str(tmp_path / "m.json"))
    _, y = make_data("binary")
    edited.fit_binned(ornavex.OrnavexDataset(x, y, cat_features=CAT), 3)
    after = saved(edited, tmp_path / "n.json")
    assert all(after[name] == [] for name in TABLES)
    assert edited.predict(x).shape == (len(x),)


def test_fold_evidence_tables_are_cleared_by_fit_binned(tmp_path):
    model, x = fitted("cat_fold_evidence binary", tmp_path)
    _, y = make_data("binary")
    model.fit_binned(ornavex.OrnavexDataset(x, y, cat_features=CAT), 3)
    after = saved(model, tmp_path / "n.json")
    assert all(after[name] == [] for name in TABLES) and after["cfe_n_out"] == 0


def test_demoted_columns_route_every_present_value_as_training_placed_it():
    """Rows of a demoted column tell only present from missing; evaluation rows and predictions
    put every present value in the one bin training gave it, so the evaluation loss on the
    training rows is the loss of their predictions."""
    x, y = make_data("regression", seed=8)
    x[:, 4] += 10.0  # no level is 0.0, the demoted column's one stored level
    x[::7, 4] = np.nan
    y = y + np.where(np.isnan(x[:, 4]), 2.0, 0.0)
    model = OrnavexModel(cat_fold_evidence=True, cat_features=CAT, cfe_demote_min_card=3, seed=1)
    model.fit(x, y, 8, eval_x=x, eval_y=y)
    mse = float(np.mean((model.predict(x) - y) ** 2))
    assert model.val_loss_history()[-1] == pytest.approx(mse, rel=1e-12)
    assert mse < float(np.var(y)) * 0.5


def skewed_levels(task):
    """Ten levels of column 0, 200 rows each: levels 0-7 at label shares 0.1 to 0.38 and levels 8
    and 9 at 0.95, so the prior lies above every low level; the labels of a level spread evenly
    over its rows. "poisson" counts are at exposure 0.5 in every other row."""
    n = 2000
    level, k = np.arange(n) % 10, np.arange(n) // 10
    share = np.concatenate([np.linspace(0.1, 0.38, 8), [0.95, 0.95]])[level]
    hit = np.floor((k + 1) * share) > np.floor(k * share)
    rng = np.random.default_rng(0)
    x = np.column_stack([level, rng.normal(size=n), rng.normal(size=n)])
    exposure = np.where(k % 2 == 0, 0.5, 1.0)
    labels = {"poisson": np.round(20 * share * exposure) + hit, "regression": 20 * share + hit,
              "binary": hit.astype(float), "multiclass": np.where(hit, 2.0, k % 2)}
    return x, labels[task], np.log(exposure)


@pytest.mark.parametrize("task, offsets, tolerance", [("poisson", False, 0.05), ("poisson", True, 0.05),
                                                      ("regression", False, 0.05), ("binary", False, 0.13),
                                                      ("multiclass", False, 0.13)])
@pytest.mark.parametrize("monotone", [False, True])
def test_fold_evidence_serves_each_level_near_its_labels(task, offsets, tolerance, monotone):
    """With the raw column demoted, a level reaches the trees only through its evidence. Training
    rows' evidence must centre on the value prediction serves their level: shrunk harder, it lies
    short of it, and every low level is served beyond all the values it trained with. 0/1 labels
    leave the levels' fold values further apart, hence the wider tolerance."""
    x, y, offset = skewed_levels(task)
    model = OrnavexModel(task=task, seed=0, max_depth=3, cat_features=[True, False, False], cat_fold_evidence=True,
                         cfe_demote_min_card=2, cfe_smooth=400.0, monotone_constraints=[0, 1, 0] if monotone else [])
    init = offset if offsets else None
    model.fit(x, y, 30, init_score=init)
    served = np.asarray(model.predict(x, init_score=init))
    if task == "binary":
        served = 1.0 / (1.0 + np.exp(-served))
    elif task == "multiclass":
        z = served.reshape(len(y), -1)
        served = np.exp(z[:, 2]) / np.exp(z).sum(axis=1)
        y = (y == 2).astype(float)
    level = x[:, 0]
    ratios = [served[level == g].mean() / y[level == g].mean() for g in range(8)]
    assert np.mean(np.abs(np.log(ratios))) < tolerance, np.round(ratios, 2)


def test_binary_prior_scores_evaluation_rows_as_fit_binned_does():
    x, y = make_data("binary", seed=5)
    fit_model = OrnavexModel(task="binary", vertical_init=True, seed=2)
    fit_model.fit(x[:450], y[:450], 10, eval_x=x[450:], eval_y=y[450:])
    binned_model = OrnavexModel(task="binary", vertical_init=True, seed=2)
    binned_model.fit_binned(ornavex.OrnavexDataset(x[:450], y[:450], eval_x=x[450:], eval_y=y[450:]), 10)
    assert fit_model.val_loss_history() == binned_model.val_loss_history()
    assert np.array_equal(fit_model.predict(x), binned_model.predict(x))


def test_init_score_clears_the_prior(tmp_path):
    x, y = make_data("regression")
    model = OrnavexModel(vertical_init=True)
    model.fit(x, y, 3)
    assert saved(model, tmp_path / "a.json")["vertical_prior"]["effects"]
    model.fit(x, y, 3, init_score=np.zeros(len(y)))
    assert saved(model, tmp_path / "b.json")["vertical_prior"]["effects"] == []


THREADS_SCRIPT = textwrap.dedent("""
    import os, sys
    cpus = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, cpus[:1] if sys.argv[1] == "one" else cpus)
    import numpy as np
    import ornavex
    rng = np.random.default_rng(1)
    n = 6000
    x = rng.normal(size=(n, 6))
    x[:, 4] = rng.integers(0, 6, n)
    x[:, 5] = rng.integers(0, 5, n)
    y = (x[:, 0] * x[:, 1] + np.where(x[:, 4] == x[:, 5], 1.0, 0.0) + rng.normal(size=n) > 0.3).astype(float)
    cat = [False] * 4 + [True] * 2
    out = []
    for kwargs in (dict(vertical_init=True), dict(auto_interactions=True, auto_cat_interactions=True),
                   dict(cat_fold_evidence=True, cfe_demote_min_card=3),
                   dict(cat_fold_evidence=True, corrective_block_refit=True, corrective_blocks=4, learning_rate=0.02,
                        corrective_audit_fraction=0.2)):
        model = ornavex.OrnavexModel(task="binary", cat_features=cat, seed=4, **kwargs)
        model.fit(x[:5000], y[:5000], 60, eval_x=x[5000:], eval_y=y[5000:])
        out.append(model.predict(x).tobytes().hex() + repr(model.val_loss_history()) + repr(model.tree_weights()))
    sys.stdout.write(" ".join(out))
""")


def test_one_cpu_and_all_cpus_fit_the_same_derived_columns():
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs at least two CPUs")
    outputs = [
        subprocess.run([sys.executable, "-c", THREADS_SCRIPT, which], check=True, capture_output=True,
                       text=True, env=os.environ).stdout
        for which in ("one", "all")
    ]
    assert outputs[0] == outputs[1]


def test_multiclass_statistics_refuse_a_class_index_no_training_can_hold(tmp_path):
    x, y = make_data("binary")
    model = OrnavexModel(task="binary", cat_features=CAT)
    model.fit(x, y, 1)
    model.save_model(str(tmp_path / "m.json"))
    record = json.loads((tmp_path / "m.json").read_text())
    record["model"].update(task="multiclass", ordered_ctr=True, n_classes=1)
    (tmp_path / "m.json").write_text(json.dumps(record))
    edited = OrnavexModel.load_model(str(tmp_path / "m.json"))
    y[0] = 1e12
    with pytest.raises(ValueError, match="^multiclass labels must be class indices below 65536; the largest is 1e"):
        edited.fit(x, y, 1)
    assert edited.n_trees() == 1
