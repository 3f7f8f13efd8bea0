"""Every constructor setting, with one or two values other than its default, in a fixed share of
the contexts of tests/python/setting_sweep.py (every growth policy under every task, alone, with
one modifier or combination and with pairs of them; bench/setting_sweep_full.py runs every cell): a setting that
leaves the predictions bit-identical draws "<setting> is switched off by ..." or its row of
src/model/setting_docs.txt declares it inert or data-dependent there, a row's inert claim holds
wherever the sweep meets it, and no "switched off" warning comes where the setting changed the
fit, as any reader sees it."""
import pytest

import setting_sweep
from model_settings import SETTINGS

EXPLAINED = {
    "silent": "bit-identical with and without the setting, no warning says it is switched off and its row does "
              "not declare it",
    "wrong declaration": "its row declares it inert there, but the predictions differ",
    "false warning": "a warning says it is switched off, but the predictions differ",
}


@pytest.fixture(scope="module")
def cells():
    return setting_sweep.sweep(setting_sweep.CI_SHARE)[0]


def test_every_setting_but_the_task_is_probed():
    # The task is the sweep's own axis: each context names one.
    assert sorted(setting_sweep.PROBES) == sorted(name for name, *_ in SETTINGS if name != "task")


@pytest.mark.parametrize("verdict", list(EXPLAINED))
def test_no_cell_of_the_sweep_is(cells, verdict):
    listed = setting_sweep.report(cells, verdict)
    if listed:
        pytest.fail(f"cells {EXPLAINED[verdict]} (setting=value [with partners]: contexts):\n{listed}", pytrace=False)


def find_cell(name, context, value=None):
    contexts = {c: context_settings for c, context_settings, _ in setting_sweep.all_contexts()}
    return next(cell for cell in setting_sweep.context_cells(context, contexts[context])
                if cell.name == name and value in (None, cell.value))


# (setting, context, its verdict, the declaration change, the verdict after it): removing a true
# declaration leaves a silent cell, adding a false one a wrongly declared cell.
FLIPS = [
    ("huber_delta", "binary", "declared inert", ("clauses", []), "silent"),
    ("thermal_n_exp", "multiclass", "declared inert", ("readers", None), "silent"),
    ("cfe_max_triples", "regression", "declared inert", ("clauses", []), "silent"),
    ("early_stopping_rounds", "regression", "declared inert", ("clauses", []), "silent"),
    ("lambda_reg", "regression", "acts", ("clauses", [("inert where", None, [{"task": "regression"}])]),
     "wrong declaration"),
    ("learning_rate", "binary", "acts", ("readers", [["huber_delta"]]), "wrong declaration"),
    ("max_depth", "poisson, leafwise", "acts",
     ("clauses", [("data-dependent where", "a false reason", [{"task": "poisson"}]),
                  ("inert where", None, [{"grow_policy": "leafwise"}])]), "wrong declaration"),
]


def test_the_verdicts_follow_the_declarations(monkeypatch):
    flip_cells = [find_cell(name, context) for name, context, *_ in FLIPS]
    results = setting_sweep.fit_cells(flip_cells, jobs=len(flip_cells))
    declarations = setting_sweep.settings_doc.declarations()
    readers = setting_sweep.settings_doc.readers_by_setting()
    for cell, (name, context, before, (table, changed), after) in zip(flip_cells, FLIPS):
        assert setting_sweep.verdict(cell, results, declarations, readers) == before, (name, context)
        with monkeypatch.context() as patch:
            patch.setitem(declarations if table == "clauses" else readers, name, changed)
            assert setting_sweep.verdict(cell, results, declarations, readers) == after, (name, context)


def changed_in(reader):
    same = bytes(setting_sweep.DIGEST * len(setting_sweep.READERS))
    at = setting_sweep.READERS.index(reader) * setting_sweep.DIGEST
    return same, same[:at] + b"\1" + same[at + 1:]


@pytest.mark.parametrize("reader", setting_sweep.READERS)
def test_a_change_one_reader_sees_is_a_change(reader):
    # A switched-off setting must leave every reading alone, not predict's only.
    declarations = setting_sweep.settings_doc.declarations()
    readers = setting_sweep.settings_doc.readers_by_setting()
    same, changed = changed_in(reader)
    undeclared, inert = find_cell("lambda_reg", "regression"), find_cell("huber_delta", "binary")
    off = ["lambda_reg is switched off by learning_rate: a reason"]
    # (cell, its warnings, verdict with equal readings, verdict with the one reading changed)
    for cell, warnings, equal, differing in [(undeclared, [], "silent", "acts"),
                                             (undeclared, off, "warned", "false warning"),
                                             (inert, [], "declared inert", "wrong declaration")]:
        for readings, expected in [(same, equal), (changed, differing)]:
            results = {setting_sweep.key(cell.without, cell.facts): (same, []),
                       setting_sweep.key(cell.with_setting, cell.facts): (readings, warnings)}
            assert setting_sweep.verdict(cell, results, declarations, readers) == expected, (cell.name, warnings)
    assert setting_sweep.differing_readers(same, changed) == [reader]


def test_the_readers_tell_apart_fits_predict_does_not():
    # Under fold tracks "auc" leaves "poisson" leaves to the tracks' mean but refits the inner nodes,
    # which only predict_pruned reads.
    cell = find_cell("split_criterion", "poisson + fold_ordered", "auc")
    results = setting_sweep.fit_cells([cell], jobs=1)
    without, with_setting = (results[setting_sweep.key(s, cell.facts)][0] for s in (cell.without, cell.with_setting))
    pruned = [f"predict_pruned({tau})" for tau in setting_sweep.PRUNE_TAUS]
    assert setting_sweep.differing_readers(without, with_setting) == pruned
    declarations = setting_sweep.settings_doc.declarations()
    assert setting_sweep.verdict(cell, results, declarations, setting_sweep.settings_doc.readers_by_setting()) == "acts"
