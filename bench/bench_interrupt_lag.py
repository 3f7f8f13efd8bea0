"""How long Ctrl-C takes to stop a fit: per workload, one call runs to its end (its time is the
table's "call s"), then calls on the same data get SIGINT at fixed shares of that time and the
table prints the longest and the median lag from the signal to KeyboardInterrupt, and how many
signals raised it with the model replaced (must be 0). A signal that comes after a call's end
counts the time to its return.

The signal comes from another process, as Ctrl-C does: a timer thread in this process needs the
interpreter lock to send it, so it could not fire while a step that holds the lock (the binning
of a row-major matrix) runs, and would under-report that step's lag. The sender sleeps until a
moment on the machine's monotonic clock, sends SIGINT and reports the moment it sent it.

The workloads are the steps that once ran long without asking for Ctrl-C: the after-round passes
(whole-ensemble losses and the weak-split collapse), fold evidence (its tuple batches, its stored
tables and the tables applied to evaluation rows), the vertical prior, the periodic refit
(`refine_every`), the binning before the first round (plain, supervised, an `OrnavexDataset`'s),
the class trees or class copies of a multiclass round, single trees that take long to grow
(lookup leaves, vector-leaf oblivious levels, deep and many-leaf trees), the tables an oblivious or
vector-leaf tree's leaves take after growth (with "poisson" exposure offsets too), one deep tree's
leaf-split pass (`n_leaf_splits`), vector-leaf oblivious levels of many nodes (depth 16), the
start of a multiclass fit of many rows and classes, and the step halvings of constrained class
trees and sampled constrained "binary" trees.

    PYTHONPATH=build python3 bench/bench_interrupt_lag.py [--only NAME ...] [--shares 0.1 0.3 ...] [--cpus N]

With --cpus N the process runs on its first N processors (a tree takes longest on one).
"""
import argparse
import os
import signal
import statistics
import subprocess
import sys
import time

import numpy as np

import ornavex

SENDER = """
import os, signal, sys, time
pid = int(sys.argv[1])
for line in sys.stdin:
    at = float(line)
    while (left := at - time.monotonic()) > 0:
        time.sleep(min(left, 0.002) if left < 0.01 else left - 0.005)
    sent = time.monotonic()
    os.kill(pid, signal.SIGINT)
    print(sent, flush=True)
"""


def rows(task, n, cols, cats=0, seed=0, classes=4):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, cols))
    for c in range(cats):
        x[:, c] = rng.integers(0, (10, 100, 1000, 30, 300)[c % 5], n)
    y = np.sin(x[:, cats]) + x[:, cats + 1] * x[:, cats + 2] + rng.normal(size=n)
    if task == "binary":
        y = (y > 0).astype(float)
    elif task == "multiclass":
        y = np.searchsorted(np.quantile(y, np.arange(1, classes) / classes), y).astype(float)
    return x, y


def cfe(n, eval_rows=True):
    x, y = rows("binary", n, 10, 5)
    settings = dict(task="binary", cat_fold_evidence=True, cat_features=[True] * 5 + [False] * 5)
    return x, y, settings, 1, eval_rows


def lookups(n):
    x, y = rows("regression", n, 10, 2)
    return x, y, dict(cat_features=[True] * 2 + [False] * 8, cat_lookup_smooth=5.0), 2, False


def lookup_settings(cats, cols, **settings):
    return dict(cat_features=[True] * cats + [False] * (cols - cats), cat_lookup_smooth=5.0, **settings)


def poisson_offsets(n):
    """Counts over exposures: the start margins are the log exposures, so each tree's values are
    taken at other margins than its search's."""
    x, y = rows("regression", n, 10, 2)
    rng = np.random.default_rng(1)
    exposure = rng.uniform(0.5, 2.0, n)
    counts = rng.poisson(exposure * np.exp(0.3 * np.tanh(y))).astype(float)
    settings = lookup_settings(2, 10, task="poisson", max_depth=8)
    return x, counts, settings, 1, False, np.log(exposure)


def dataset(n, cols):
    x, y = rows("regression", n, cols)
    return x, y, None, 0, False


WORKLOADS = {
    "multiclass n_refine, 20k rows, 100 rounds": lambda: (
        *rows("multiclass", 20_000, 8), dict(task="multiclass", n_refine=1), 100, False),
    "binary n_refine, 50k rows, 400 rounds": lambda: (
        *rows("binary", 50_000, 8), dict(task="binary", n_refine=1), 400, True),
    "fold evidence, 200k rows + 200k eval": lambda: cfe(200_000),
    "fold evidence, 500k rows + 500k eval": lambda: cfe(500_000),
    "fold evidence, 500k rows": lambda: cfe(500_000, False),
    "vertical_init, 300k rows x 60": lambda: (
        *rows("binary", 300_000, 60), dict(task="binary", vertical_init=True, vertical_init_cycles=4), 1, False),
    "refine_every, binary 500k rows, 200 trees": lambda: (
        *rows("binary", 500_000, 4), dict(task="binary", refine_every=200, max_depth=3), 200, False),
    "refine_every, multiclass 200k, 40 rounds": lambda: (
        *rows("multiclass", 200_000, 4), dict(task="multiclass", refine_every=40, max_depth=3), 40, False),
    "binning, 1M rows x 40": lambda: (
        *rows("regression", 1_000_000, 40), dict(max_depth=1), 1, False),
    "supervised_bins, 500k rows x 40": lambda: (
        *rows("regression", 500_000, 40), dict(max_depth=1, supervised_bins=True), 1, False),
    "OrnavexDataset, 1M rows x 40": lambda: dataset(1_000_000, 40),
    "multiclass 10 classes, 500k rows": lambda: (
        *rows("multiclass", 500_000, 8, classes=10), dict(task="multiclass"), 3, False),
    "vector leaves, 10 classes, 500k rows": lambda: (
        *rows("multiclass", 500_000, 8, classes=10), dict(task="multiclass", multi_output_tree=True), 3, False),
    "lookup trees, 1M rows": lambda: lookups(1_000_000),
    "vector oblivious, 10 classes, 500k, depth 8": lambda: (
        *rows("multiclass", 500_000, 8, classes=10),
        dict(task="multiclass", multi_output_tree=True, grow_policy="oblivious", max_depth=8), 2, False),
    "depth 16, 1M rows": lambda: (*rows("regression", 1_000_000, 10), dict(max_depth=16), 2, False),
    "leaf-wise 4095 leaves, 1M rows": lambda: (
        *rows("regression", 1_000_000, 10), dict(grow_policy="leafwise", max_leaves=4095, max_depth=20), 2, False),
    # The tables fitted after growth, a tree's leaf-split pass, deep vector-leaf oblivious levels
    # and the multiclass start.
    "vector leaves + lookups, 5 classes, 300k, depth 8": lambda: (
        *rows("multiclass", 300_000, 10, 2, classes=5),
        lookup_settings(2, 10, task="multiclass", multi_output_tree=True, max_depth=8), 1, False),
    "oblivious lookups, 1M rows, depth 10": lambda: (
        *rows("regression", 1_000_000, 10, 2), lookup_settings(2, 10, grow_policy="oblivious", max_depth=10), 1, False),
    "poisson offsets + lookups, 1M rows": lambda: poisson_offsets(1_000_000),
    "n_leaf_splits=2, depth 10, 1M rows": lambda: (
        *rows("regression", 1_000_000, 10), dict(max_depth=10, n_leaf_splits=2), 1, False),
    "vector oblivious, 10 classes, 500k, depth 16": lambda: (
        *rows("multiclass", 500_000, 8, classes=10),
        dict(task="multiclass", multi_output_tree=True, grow_policy="oblivious", max_depth=16), 1, False),
    "multiclass start, 10 classes, 1M rows": lambda: (
        *rows("multiclass", 1_000_000, 8, classes=10), dict(task="multiclass", max_depth=1), 1, False),
    # The halvings of a step that raises the training loss, each a pass over every row: a
    # constrained class tree's at learning rate 1 and a sampled constrained "binary" tree's.
    "class step halvings, lr 1, 10 classes, 1M x 20": lambda: (
        *rows("multiclass", 1_000_000, 20, classes=10), dict(task="multiclass", learning_rate=1.0), 2, False),
    "constrained sampled class steps, 10 classes, 1M": lambda: (
        *rows("multiclass", 1_000_000, 20, classes=10),
        dict(task="multiclass", learning_rate=1.0, subsample_rate=0.5, monotone_constraints=[1, 1, 1]), 2, False),
    "constrained binary, subsample 0.5, 1M x 20": lambda: (
        *rows("binary", 1_000_000, 20),
        dict(task="binary", learning_rate=1.0, subsample_rate=0.5, monotone_constraints=[1, 1, 1]), 4, False),
}


class Sender:
    """A process that sends SIGINT to this one at the moments it is given."""

    def __init__(self):
        self.process = subprocess.Popen([sys.executable, "-c", SENDER, str(os.getpid())],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def send_at(self, moment):
        self.process.stdin.write(f"{moment!r}\n")
        self.process.stdin.flush()

    def sent(self):
        return float(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def call(x, y, settings, rounds, eval_rows, init_score=None):
    """The workload's call and a check that tells whether it replaced the model: a fit of a model
    trained on a few rows, or the construction of an OrnavexDataset (settings None)."""
    if settings is None:
        return (lambda: ornavex.OrnavexDataset(x, y)), (lambda: False)
    model = ornavex.OrnavexModel(**settings)
    model.fit(x[:200], y[:200], 1)
    before = model.predict(x[:100]).tobytes()
    extra = dict(eval_x=x, eval_y=y) if eval_rows else {}
    if init_score is not None:
        extra["init_score"] = init_score
    return (lambda: model.fit(x, y, rounds, **extra)), (lambda: model.predict(x[:100]).tobytes() != before)


DURING_CALL = [False]


def on_sigint(*_):
    """Ctrl-C raises KeyboardInterrupt during a call; one that lands after the call's end passes
    while the sender reports."""
    if DURING_CALL[0]:
        raise KeyboardInterrupt


def timed_call(sender, workload, delay):
    """Lag from SIGINT (sent `delay` s after the call starts) to KeyboardInterrupt, and whether the
    model had changed; without a signal (delay None) the call's time."""
    run, replaced = call(*workload)
    start = time.monotonic()
    if delay is not None:
        sender.send_at(start + delay)
    try:
        DURING_CALL[0] = True
        run()
        end, changed = time.monotonic(), None
    except KeyboardInterrupt:
        end, changed = time.monotonic(), replaced()
    finally:
        DURING_CALL[0] = False
    if delay is None:
        return end - start, None
    return max(end - sender.sent(), 0.0), changed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--only", nargs="*", default=None, help="substrings of the workload names to run")
    parser.add_argument("--shares", nargs="*", type=float, default=[0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 0.95])
    parser.add_argument("--cpus", type=int, default=None, help="run on this many processors")
    args = parser.parse_args()
    if args.cpus:
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:args.cpus])
    signal.signal(signal.SIGINT, on_sigint)
    sender = Sender()
    print(f"{'workload':44s} {'call s':>6s} {'max lag s':>9s} {'median':>7s} {'replaced':>8s}")
    for name, make in WORKLOADS.items():
        if args.only and not any(part in name for part in args.only):
            continue
        workload = make()
        took, _ = timed_call(sender, workload, None)
        lags, replaced = [], 0
        for share in args.shares:
            lag, changed = timed_call(sender, workload, share * took)
            lags.append(lag)
            replaced += bool(changed)
        print(f"{name:44s} {took:6.2f} {max(lags):9.2f} {statistics.median(lags):7.2f} {replaced:8d}", flush=True)
    sender.close()


if __name__ == "__main__":
    main()
