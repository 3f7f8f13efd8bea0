"""How long Ctrl-C takes to stop a fit: per workload, one fit runs to its end (its time is the
table's "fit s"), then fits of the same data get SIGINT at fixed shares of that time and the
table prints the longest and the median lag from the signal to KeyboardInterrupt, and how many
signals raised it with the model replaced (must be 0). A signal that comes after a fit's end
counts the time to its return. The workloads are the steps that once ran long without asking
for Ctrl-C: the after-round passes (whole-ensemble losses and the weak-split collapse), fold
evidence (its tuple batches and the tables applied to evaluation rows), the vertical prior.

    PYTHONPATH=build python3 bench/bench_interrupt_lag.py [--only NAME ...] [--shares 0.1 0.3 ...]
"""
import argparse
import os
import signal
import statistics
import threading
import time

import numpy as np

import ornavex


def rows(task, n, cols, cats=0, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, cols))
    for c in range(cats):
        x[:, c] = rng.integers(0, (10, 100, 1000, 30, 300)[c % 5], n)
    y = np.sin(x[:, cats]) + x[:, cats + 1] * x[:, cats + 2] + rng.normal(size=n)
    if task == "binary":
        y = (y > 0).astype(float)
    elif task == "multiclass":
        y = np.searchsorted(np.quantile(y, [0.25, 0.5, 0.75]), y).astype(float)
    return x, y


def cfe(n):
    x, y = rows("binary", n, 10, 5)
    settings = dict(task="binary", cat_fold_evidence=True, cat_features=[True] * 5 + [False] * 5)
    return x, y, settings, 1, True


WORKLOADS = {
    "multiclass n_refine, 20k rows, 100 rounds": lambda: (
        *rows("multiclass", 20_000, 8), dict(task="multiclass", n_refine=1), 100, False),
    "binary n_refine, 50k rows, 400 rounds": lambda: (
        *rows("binary", 50_000, 8), dict(task="binary", n_refine=1), 400, True),
    "fold evidence, 200k rows + 200k eval": lambda: cfe(200_000),
    "fold evidence, 500k rows + 500k eval": lambda: cfe(500_000),
    "vertical_init, 300k rows x 60": lambda: (
        *rows("binary", 300_000, 60), dict(task="binary", vertical_init=True, vertical_init_cycles=4), 1, False),
}


def fit_with_signal(x, y, settings, rounds, eval_rows, delay):
    """Lag from SIGINT (sent `delay` s into the fit) to KeyboardInterrupt, and whether the model
    had changed; without a signal (delay None) the fit time."""
    model = ornavex.OrnavexModel(**settings)
    model.fit(x[:200], y[:200], 1)
    before = model.predict(x[:100]).tobytes()
    extra = dict(eval_x=x, eval_y=y) if eval_rows else {}
    sent = []
    timer = None
    if delay is not None:
        timer = threading.Timer(delay, lambda: (sent.append(time.perf_counter()), os.kill(os.getpid(), signal.SIGINT)))
        timer.start()
    start = time.perf_counter()
    try:
        model.fit(x, y, rounds, **extra)
        end, replaced = time.perf_counter(), None
    except KeyboardInterrupt:
        end, replaced = time.perf_counter(), model.predict(x[:100]).tobytes() != before
    try:
        if timer is not None:
            timer.join()
            time.sleep(0.05)
    except KeyboardInterrupt:
        pass
    if delay is None:
        return end - start, None
    return max(end - sent[0], 0.0) if sent else 0.0, replaced


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--only", nargs="*", default=None, help="substrings of the workload names to run")
    parser.add_argument("--shares", nargs="*", type=float, default=[0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 0.95, 0.98])
    args = parser.parse_args()
    print(f"{'workload':42s} {'fit s':>6s} {'max lag s':>9s} {'median':>7s} {'replaced':>8s}")
    for name, make in WORKLOADS.items():
        if args.only and not any(part in name for part in args.only):
            continue
        x, y, settings, rounds, eval_rows = make()
        took, _ = fit_with_signal(x, y, settings, rounds, eval_rows, None)
        lags, replaced = [], 0
        for share in args.shares:
            lag, changed = fit_with_signal(x, y, settings, rounds, eval_rows, share * took)
            lags.append(lag)
            replaced += bool(changed)
        print(f"{name:42s} {took:6.2f} {max(lags):9.2f} {statistics.median(lags):7.2f} {replaced:8d}", flush=True)


if __name__ == "__main__":
    main()
