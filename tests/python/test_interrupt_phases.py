"""Ctrl-C during the long steps inside a call: the binning of the training rows (plain, supervised,
an OrnavexDataset's), the periodic refit, the class trees or class copies of a multiclass round,
the fold evidence, the growth of one long tree (deep, of many leaves, of lookup leaves, of
vector-leaf oblivious levels), which a fit of one round spends most of its time in, the step
halvings of constrained class trees, the passes that finish a sampled constrained tree, the
tables an oblivious tree's leaves take after growth and a deep tree's leaf-split pass. SIGINT comes from
another process, as Ctrl-C does (a thread of the calling process could not send it while the
binning holds the interpreter lock), at moments spread over a call on data that makes the step
most of it. Whenever the call raises KeyboardInterrupt the model must be the one it had.

Each case runs in a fresh interpreter, so that a signal can never reach the test run itself.
"""

import subprocess
import sys
import textwrap

import pytest

PRELUDE = """
import os, signal, subprocess, sys, time
import numpy as np
import ornavex

SENDER = '''
import os, signal, sys, time
for line in sys.stdin:
    time.sleep(max(0.0, float(line) - time.monotonic()))
    os.kill(int(sys.argv[1]), signal.SIGINT)
    print(flush=True)
'''

def data(n, cols, classes=0, cats=0):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(n, cols))
    for c in range(cats):
        x[:, c] = rng.integers(0, (10, 300, 1000)[c % 3], n)
    y = x[:, cats] + np.sin(x[:, cats + 1]) + 0.3 * rng.normal(size=n)
    if classes:
        y = np.searchsorted(np.quantile(y, np.arange(1, classes) / classes), y).astype(float)
    return x, y

def fitted(x, y, n_rounds, **settings):
    # The call and whether the model is still the one it had before the call.
    model = ornavex.OrnavexModel(**settings)
    model.fit(x[:200], y[:200], 1)
    trees, before = model.n_trees(), model.predict(x[:50]).tobytes()
    return (lambda: model.fit(x, y, n_rounds),
            lambda: model.n_trees() == trees and model.predict(x[:50]).tobytes() == before)

def binned(x, y):
    return (lambda: ornavex.OrnavexDataset(x, y)), (lambda: True)

def ctrl_c_from_another_process(make, trials=6):
    # Ctrl-C raises KeyboardInterrupt during a call; one that lands after the call's end passes
    # unnoticed while the sender reports.
    during_call = [False]
    def on_sigint(*_):
        if during_call[0]:
            raise KeyboardInterrupt
    signal.signal(signal.SIGINT, on_sigint)
    sender = subprocess.Popen([sys.executable, "-c", SENDER, str(os.getpid())], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    call, _ = make()
    start = time.monotonic()
    call()
    took = time.monotonic() - start
    interrupted = replaced = 0
    for i in range(trials):
        call, unchanged = make()
        start = time.monotonic()
        sender.stdin.write(f"{start + took * (0.1 + 0.7 * i / trials)!r}\\n")
        sender.stdin.flush()
        try:
            during_call[0] = True
            call()
        except KeyboardInterrupt:
            interrupted += 1
            replaced += not unchanged()
        finally:
            during_call[0] = False
        sender.stdout.readline()
    sender.stdin.close()
    sender.wait()
    print("interrupted", interrupted > 0, "replaced", replaced)
"""

CASES = {
    "binning": "fitted(*data(300_000, 30), 1, max_depth=1)",
    "supervised bins": "fitted(*data(200_000, 20), 1, max_depth=1, supervised_bins=True)",
    "OrnavexDataset binning": "binned(*data(300_000, 30))",
    "periodic refit": "fitted(*data(100_000, 4), 60, max_depth=3, refine_every=60)",
    "multiclass periodic refit": (
        "fitted(*data(50_000, 4, classes=3), 20, task='multiclass', max_depth=3, refine_every=20)"),
    "class trees of a round": "fitted(*data(100_000, 8, classes=10), 2, task='multiclass')",
    "class copies of a vector-leaf round": (
        "fitted(*data(100_000, 8, classes=10), 2, task='multiclass', multi_output_tree=True)"),
    "fold evidence": (
        "fitted(*data(100_000, 6, cats=3), 1, task='regression', cat_fold_evidence=True, "
        "cat_features=[True] * 3 + [False] * 3)"),
    "one deep tree": "fitted(*data(400_000, 8), 1, max_depth=16)",
    "one leaf-wise tree": "fitted(*data(400_000, 8), 1, grow_policy='leafwise', max_leaves=4095, max_depth=20)",
    "one tree of lookup leaves": (
        "fitted(*data(400_000, 6, cats=2), 1, cat_lookup_smooth=5.0, cat_features=[True] * 2 + [False] * 4)"),
    "the tables of an oblivious tree's leaves": (
        "fitted(*data(400_000, 6, cats=2), 1, grow_policy='oblivious', max_depth=10, cat_lookup_smooth=5.0, "
        "cat_features=[True] * 2 + [False] * 4)"),
    "a deep tree's leaf-split pass": "fitted(*data(400_000, 8), 1, max_depth=10, n_leaf_splits=2)",
    "constrained class tree steps": (
        "fitted(*data(100_000, 8, classes=10), 3, task='multiclass', learning_rate=1.0, subsample_rate=0.5, "
        "monotone_constraints=[1, 1])"),
    "a sampled constrained tree's finishing steps": (
        "fitted(*data(300_000, 8), 3, learning_rate=1.0, subsample_rate=0.5, monotone_constraints=[1, 1])"),
    "one vector-leaf oblivious tree": (
        "fitted(*data(150_000, 8, classes=10), 1, task='multiclass', multi_output_tree=True, "
        "grow_policy='oblivious', max_depth=8)"),
}


@pytest.mark.parametrize("phase", list(CASES))
def test_ctrl_c_leaves_the_model_as_it_was(phase, tmp_path):
    script = PRELUDE + f"ctrl_c_from_another_process(lambda: {CASES[phase]})\n"
    done = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().splitlines()[-1] == "interrupted True replaced 0"
