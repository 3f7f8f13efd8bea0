"""What pinning the routes no weighted row took costs a fit, build against build. Cases:

  time    fit seconds per build, runs interleaved build by build, median of --repeats (3):
            claims        claims-like "poisson" rows: 5 numeric columns and three code columns
                          (a 250-level Zipf code, 15 and 40 levels), 2 % NaN in every column,
                          exposure offsets, gamma-mixed counts
            categorical   the same rows, a regression label
            nan           20 numeric columns, 5 % NaN in every third, a regression label
            plain         the same columns without NaN
          --rows rows (1,000,000), --rounds rounds (50), default settings otherwise; the ratio
          column is each build's median over the first build's
  instructions
          instructions each build's fit executes (valgrind --tool=callgrind, less a run that only
          makes the data), which machine load does not move: the fits of time plus
            binary_weighted  the claims rows, "binary" on count > 0, sample weights in [0.2, 2]
          --rows 100,000 and --rounds 10 are the figures' settings (--jobs runs at once; --cpus
          one core keeps each fit on one thread)
  bits    hashes of --fits (200) random small fits with code columns and NaN, over growth
          policies (depth-wise, leaf-wise, oblivious, honest, pair and oblique challengers,
          extra trees) x tasks (regression, binary, "poisson", multiclass, vector leaves) x row
          sampling (none, subsample, bootstrap, GOSS, two trees a round) x sample weights (none,
          uniform, 10 % zeros, integers); prints the fits whose model file or predictions differ
          from the first build's

    python bench/bench_route_rule_cost.py --builds base=../previous/.venv/bin/python new=.venv/bin/python
    python bench/bench_route_rule_cost.py --builds ... --case bits --fits 200
    python bench/bench_route_rule_cost.py --builds ... --cpus 3   # each fit on one core (taskset)
    python bench/bench_route_rule_cost.py --builds ... --case instructions --rows 100000 --rounds 10 --cpus 3
"""
import argparse
import hashlib
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

CLAIMS_CATS = [False] * 5 + [True] * 3


def claims(n, seed=0):
    rng = np.random.default_rng(seed)
    zipf = 1.0 / np.arange(1, 251) ** 1.35
    zipf /= zipf.sum()
    x = np.empty((n, 8))
    x[:, :5] = rng.normal(size=(n, 5))
    x[:, 5] = rng.choice(250, size=n, p=zipf)
    x[:, 6] = rng.integers(0, 15, size=n)
    x[:, 7] = rng.integers(0, 40, size=n)
    effects = np.random.default_rng(1234)
    postcode, region, vehicle = effects.normal(0, 0.5, 250), effects.normal(0, 0.3, 15), effects.normal(0, 0.3, 40)
    exposure = rng.uniform(0.01, 1.0, size=n)
    level = 0.4 * x[:, 0] - 0.3 * x[:, 1] + 0.2 * np.abs(x[:, 2]) + postcode[x[:, 5].astype(int)]
    level += region[x[:, 6].astype(int)] + vehicle[x[:, 7].astype(int)]
    mu = np.exp(level) * exposure
    mu *= 2.0 / mu.mean()
    counts = rng.poisson(mu * rng.gamma(2.0, 0.5, size=n)).astype(float)
    for c in range(8):
        x[rng.random(n) < 0.02, c] = np.nan
    return x, counts, np.log(exposure), level + rng.normal(size=n)


def numeric(n, nan, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 20))
    y = np.sin(x[:, 0]) + x[:, 1] * x[:, 2] + 0.5 * x[:, 3] + rng.normal(size=n)
    if nan:
        for c in range(0, 20, 3):
            x[rng.random(n) < 0.05, c] = np.nan
    return x, y


def timed_fit(case, n, rounds):
    """Seconds of fit `case`; with no rounds the data is made and nothing fitted."""
    import ornavex

    if case in ("claims", "categorical", "binary_weighted"):
        x, counts, offset, label = claims(n)
        if case == "claims":
            m, fit = ornavex.OrnavexModel(task="poisson", cat_features=CLAIMS_CATS, seed=1), (x, counts, rounds)
            extra = dict(init_score=offset)
        elif case == "binary_weighted":
            m = ornavex.OrnavexModel(task="binary", cat_features=CLAIMS_CATS, seed=1)
            fit = (x, (counts > 0).astype(float), rounds)
            extra = dict(sample_weight=np.random.default_rng(4).uniform(0.2, 2.0, size=n))
        else:
            m, fit, extra = ornavex.OrnavexModel(cat_features=CLAIMS_CATS, seed=1), (x, label, rounds), {}
    else:
        x, y = numeric(n, case == "nan")
        m, fit, extra = ornavex.OrnavexModel(seed=1), (x, y, rounds), {}
    if rounds == 0:
        return 0.0
    start = time.perf_counter()
    m.fit(*fit, **extra)
    return time.perf_counter() - start


POLICIES = [dict(max_depth=6), dict(grow_policy="leafwise", max_leaves=31, max_depth=12),
            dict(grow_policy="oblivious", max_depth=6), dict(max_depth=5, honest=True),
            dict(max_depth=6, jit_catpair_enabled=True), dict(max_depth=6, sparse_oblique_splits=True),
            dict(max_depth=5, extra_trees=True)]
TASKS = ["regression", "binary", "poisson", "multiclass", "vector"]
SAMPLING = [{}, dict(subsample_rate=0.7), dict(use_bootstrap=True), dict(goss_top_rate=0.2, goss_other_rate=0.1),
            dict(subsample_rate=0.8, n_trees_per_round=2)]
WEIGHTS = ["none", "uniform", "zeros", "integers"]


def random_fit_rows(rng, n, with_codes):
    x = rng.normal(size=(n, 8))
    cats = [False] * 8
    if with_codes:
        for c, k in zip((5, 6, 7), (int(rng.integers(3, 300)), 15, 40)):
            x[:, c] = rng.integers(0, k, size=n)
            cats[c] = True
    for c in range(8):
        if rng.random() < 0.7:
            x[rng.random(n) < rng.choice([0.005, 0.02, 0.1]), c] = np.nan
    z = np.nan_to_num(x)
    signal = np.sin(z[:, 0]) + 0.5 * z[:, 1] * z[:, 2] + 0.1 * (z[:, 5] % 7) - 0.05 * (z[:, 6] % 5)
    return x, signal + 0.5 * rng.normal(size=n), cats


def random_fit_hash(i):
    """Fit i of the bits case (sizes up to 40,000 rows, so nodes span several chunks of a pass)."""
    import ornavex

    rng = np.random.default_rng(1000 + i)
    n = int(rng.choice([3000, 12000, 40000]))
    x, s, cats = random_fit_rows(rng, n, i % 4 != 3)
    task = TASKS[i % len(TASKS)]
    kw = dict(POLICIES[(i // 5) % len(POLICIES)])
    kw.update(SAMPLING[(i // 3) % len(SAMPLING)])
    kw.update(seed=i, cat_features=cats)
    if task == "regression":
        y = s
    elif task == "binary":
        y, kw["task"] = (s > np.median(s)).astype(float), "binary"
    elif task == "poisson":
        y, kw["task"] = rng.poisson(np.exp(0.5 * s - 0.5)).astype(float), "poisson"
    else:
        y, kw["task"] = np.searchsorted(np.quantile(s, [0.33, 0.66]), s).astype(float), "multiclass"
        kw["multi_output_tree"] = task == "vector"
    weights = WEIGHTS[(i // 7) % len(WEIGHTS)]
    w = None
    if weights in ("uniform", "zeros"):
        w = rng.uniform(0.1, 3.0, size=n)
        if weights == "zeros":
            w[rng.random(n) < 0.1] = 0.0
    elif weights == "integers":
        w = rng.integers(1, 4, size=n).astype(float)
    try:
        m = ornavex.OrnavexModel(**kw)
        m.fit(x, y, 8, sample_weight=w)
    except Exception as e:  # a refused combination: its message stands for the hash
        return f"refused {type(e).__name__}: {e}"[:100]
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "m.json")
        m.save_model(path)
        model = hashlib.sha256(open(path, "rb").read()).hexdigest()[:16]
    return model + " " + hashlib.sha256(m.predict(x[:2000]).tobytes()).hexdigest()[:16]


def worker(args):
    if args.case == "bits":
        import warnings

        warnings.simplefilter("ignore")
        for i in range(args.fits):
            print(i, random_fit_hash(i), flush=True)
    else:
        print(timed_fit(args.fit, args.rows, args.rounds))


def run_worker(python, cpus, extra):
    command = ([] if cpus is None else ["taskset", "-c", cpus]) + [python, os.path.abspath(__file__), "--worker"]
    # Outside any source tree, so each interpreter imports its own build.
    return subprocess.run(command + extra, capture_output=True, text=True, check=True,
                          cwd=tempfile.gettempdir()).stdout


def table_head(title, builds, cpus):
    """Prints a table's title and header, a column per build and one per build against the first."""
    names = list(builds)
    print(title + ("" if cpus is None else f", CPUs {cpus}"))
    print("| fit | " + " | ".join(names) + " | " + " | ".join(f"{n} / {names[0]}" for n in names[1:]) + " |")
    print("|---" * (1 + 2 * len(names) - 1) + "|")
    return names


def time_case(builds, args):
    fits = ["claims", "categorical", "nan", "plain"]
    seconds = {(f, b): [] for f in fits for b in builds}
    for f in fits:
        for _ in range(args.repeats):
            for name, python in builds.items():
                out = run_worker(python, args.cpus, ["--fit", f, "--rows", str(args.rows), "--rounds", str(args.rounds)])
                seconds[(f, name)].append(float(out.strip().splitlines()[-1]))
    names = table_head(f"Fit seconds, {args.rows:,} rows, {args.rounds} rounds, median of {args.repeats} "
                       "interleaved runs", builds, args.cpus)
    for f in fits:
        med = [statistics.median(seconds[(f, n)]) for n in names]
        print(f"| {f} | " + " | ".join(f"{m:.2f}" for m in med) + " | "
              + " | ".join(f"{m / med[0]:.3f}" for m in med[1:]) + " |")


def instructions_of(python, cpus, fit, rows, rounds):
    command = ([] if cpus is None else ["taskset", "-c", cpus]) + [
        "valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", python, os.path.abspath(__file__),
        "--worker", "--fit", fit, "--rows", str(rows), "--rounds", str(rounds)]
    err = subprocess.run(command, capture_output=True, text=True, check=True, cwd=tempfile.gettempdir()).stderr
    return int(next(line for line in err.splitlines() if "Collected" in line).split()[-1])


def instructions_case(builds, args):
    from concurrent.futures import ThreadPoolExecutor

    fits = ["claims", "categorical", "binary_weighted", "nan", "plain"]
    runs = [(f, name, rounds) for f in fits for name in builds for rounds in (args.rounds, 0)]
    with ThreadPoolExecutor(args.jobs) as pool:
        counts = dict(zip(runs, pool.map(
            lambda run: instructions_of(builds[run[1]], args.cpus, run[0], args.rows, run[2]), runs)))
    names = table_head(f"Instructions of the fit (data making subtracted), {args.rows:,} rows, {args.rounds} rounds",
                       builds, args.cpus)
    for f in fits:
        fit = [counts[(f, n, args.rounds)] - counts[(f, n, 0)] for n in names]
        print(f"| {f} | " + " | ".join(f"{c / 1e9:.3f}G" for c in fit) + " | "
              + " | ".join(f"{c / fit[0] - 1:+.1%}" for c in fit[1:]) + " |")


def bits_case(builds, args):
    lists = {name: run_worker(python, args.cpus, ["--case", "bits", "--fits", str(args.fits)]).splitlines()
             for name, python in builds.items()}
    names = list(builds)
    first = lists[names[0]]
    refused = sum("refused" in line for line in first)
    print(f"{args.fits} random fits ({refused} refused by every build alike where the lists agree)")
    for name in names[1:]:
        differ = [a.split()[0] for a, b in zip(first, lists[name]) if a != b]
        print(f"{name} against {names[0]}: {len(differ)} differ" + (f" (fits {', '.join(differ)})" if differ else ""))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--builds", nargs="+", default=[f"this={sys.executable}"], help="name=python ...")
    parser.add_argument("--case", choices=["time", "bits", "instructions"], default="time")
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=50)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--fits", type=int, default=200)
    parser.add_argument("--cpus", default=None, help="taskset CPU list for every fit")
    parser.add_argument("--jobs", type=int, default=1, help="instructions: callgrind runs at once")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--fit", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        return worker(args)
    builds = dict(b.split("=", 1) for b in args.builds)
    {"time": time_case, "bits": bits_case, "instructions": instructions_case}[args.case](builds, args)


if __name__ == "__main__":
    main()
