"""Every constructor setting, with one or two values other than its default, in every context of
tests/python/setting_sweep.py (each task and growth policy, vector-leaf trees, two trees per
round, honest, DART, cyclic features, fold tracks, monotone constraints; with and without
evaluation rows; a categorical column and missing values in the data): a setting that leaves the
predictions bit-identical draws a UserWarning naming it or is declared inert there on its row of
src/model/setting_docs.txt, a row's inert claim holds wherever the sweep meets it, and no
"switched off" warning comes where the setting changed the fit."""
import pytest

import setting_sweep
from model_settings import SETTINGS

EXPLAINED = {
    "silent": "bit-identical with and without the setting, no warning names it and its row does not declare it",
    "wrong declaration": "its row declares it inert there, but the predictions differ",
    "false warning": "a warning says it is switched off, but the predictions differ",
}


@pytest.fixture(scope="module")
def cells():
    return setting_sweep.sweep()[0]


def test_every_setting_but_the_task_is_probed():
    # The task is the sweep's own axis: each context names one.
    assert sorted(setting_sweep.PROBES) == sorted(name for name, *_ in SETTINGS if name != "task")


@pytest.mark.parametrize("verdict", list(EXPLAINED))
def test_no_cell_of_the_sweep_is(cells, verdict):
    listed = setting_sweep.report(cells, verdict)
    if listed:
        pytest.fail(f"cells {EXPLAINED[verdict]} (setting=value [with partners]: contexts):\n{listed}", pytrace=False)
