"""Whether lookup leaves pay their way on high-cardinality data: held-out loss of fits with
lookups (cat_lookup_smooth 5 and 10) against the same fit without them, for several builds side
by side, over every task and growth policy, on rows the fit never saw from the same generator.

Three data kinds:
  codes   a 600-level Zipf code, a 40- and a 7-level code and four numeric columns; labels for
          "regression", "binary", "poisson", "rank" (1 - AUC) and "multiclass" (3 classes)
  claims  claim counts with exposure offsets (init_score = log(exposure)): a Zipf region column
          of 20-250 levels, a 15-level column, five numeric columns with 2 % NaN, gamma-mixed
          counts at mean 1, 2 and 50 per unit of exposure
  shops   retail rows: a 400-level Zipf shop, a 30-level product family and their interaction, a
          weekday, price and promotion; "regression" (log sales) and "binary" (sold out)

A build is a Python interpreter with ornavex installed; every fit runs in a worker pinned to
one core (at most --jobs at once). Per cell it prints each build's mean held-out loss over the
seeds, and marks a lookup cell "worse" when it loses in every seed to the better of the
reference build's lookup fit and this build's fit without lookups.

    python bench/lookup_payoff.py --builds prev=/path/python base=/path/python here=python \\
        [--kind codes claims shops] [--vector] [--seeds 3] [--rows 10000] [--rounds 150] [--jobs 3]
    python bench/lookup_payoff.py --hashes   # model hashes of 38 lookup fits, to compare across builds
    python bench/lookup_payoff.py --builds here=python --time --rows 1000000   # one fit's cost
    python bench/lookup_payoff.py --builds base=/path/python here=python --time --lr 0.3 --rows 200000 \\
        --rounds 50 --policies depthwise oblivious --repeats 3 --jobs 1   # medians, against the fit without lookups
"""
import argparse
import json
import os
import subprocess
import sys
import time
import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np

TASKS = ["regression", "binary", "poisson", "rank", "multiclass"]
POLICIES = ["depthwise", "leafwise", "oblivious", "adaptive", "trunk1_balanced"]
SETTINGS = {"none": {}, "smooth 5": {"cat_lookup_smooth": 5.0}, "smooth 10": {"cat_lookup_smooth": 10.0}}
CLAIM_MEANS = [1.0, 2.0, 50.0]


def zipf_codes(rng, n, levels, a=1.1):
    p = 1.0 / np.arange(1, levels + 1) ** a
    return rng.choice(levels, size=n, p=p / p.sum())


def codes_data(seed, n, task):
    """Training and held-out rows of the 600-level set; the truth is fixed by the seed."""
    truth = np.random.default_rng(seed)
    effects = [truth.normal(0.0, s, k) for k, s in ((600, 0.6), (40, 0.5), (7, 0.5))]
    second = truth.normal(0.0, 0.6, 600)  # the second class's own code effects

    def draw(rng):
        x = rng.normal(size=(n, 7))
        x[:, 0] = zipf_codes(rng, n, 600)
        x[:, 1] = rng.integers(0, 40, n)
        x[:, 2] = rng.integers(0, 7, n)
        codes = x[:, :3].astype(int)
        f = sum(e[codes[:, c]] for c, e in enumerate(effects)) + np.sin(2 * x[:, 3]) + 0.5 * x[:, 4] * x[:, 5] \
            + 0.3 * x[:, 6]
        if task == "regression":
            y = f + rng.normal(size=n)
        elif task in ("binary", "rank"):
            y = (rng.random(n) < 1.0 / (1.0 + np.exp(-f))).astype(np.float64)
        elif task == "poisson":
            y = rng.poisson(np.exp(0.5 * f - 0.3)).astype(np.float64)
        else:
            logits = np.stack([f, second[codes[:, 0]] + np.cos(2 * x[:, 3]), np.zeros(n)], axis=1)
            p = np.exp(logits - logits.max(axis=1, keepdims=True))
            p /= p.sum(axis=1, keepdims=True)
            y = (rng.random(n)[:, None] > np.cumsum(p, axis=1)).sum(axis=1).astype(np.float64)
        return x, y, None

    cats = [True, True, True, False, False, False, False]
    return draw(np.random.default_rng(seed + 1000)), draw(np.random.default_rng(seed + 2000)), cats


def claims_data(seed, n, mean):
    """Claim counts with exposure; the region's level count and effects are fixed by the seed."""
    truth = np.random.default_rng(seed)
    regions = int(truth.integers(20, 251))
    region_effect = truth.normal(0.0, 0.4, regions)
    kind_effect = truth.normal(0.0, 0.3, 15)

    def draw(rng):
        x = rng.normal(size=(n, 7))
        x[:, 0] = zipf_codes(rng, n, regions, 0.8)
        x[:, 1] = rng.integers(0, 15, n)
        f = region_effect[x[:, 0].astype(int)] + kind_effect[x[:, 1].astype(int)] + 0.3 * x[:, 2] \
            - 0.2 * x[:, 3] ** 2 + 0.2 * np.tanh(x[:, 4]) * x[:, 5]
        exposure = np.clip(rng.beta(2.0, 1.0, n), 0.02, 1.0)
        rate = mean * exposure * np.exp(f - np.log(np.mean(np.exp(f))))
        y = rng.poisson(rate * rng.gamma(2.0, 0.5, n)).astype(np.float64)
        for c in range(2, 7):
            x[rng.random(n) < 0.02, c] = np.nan
        return x, y, np.log(exposure)

    cats = [True, True] + [False] * 5
    return draw(np.random.default_rng(seed + 1000)), draw(np.random.default_rng(seed + 2000)), cats


def shops_data(seed, n, task):
    """Retail rows: a 400-level Zipf shop, a 30-level product family, their interaction (a
    family sells differently by shop), a 7-level weekday and price and promotion columns;
    "regression" on log sales, "binary" for a sold-out day. The truth is fixed by the seed."""
    truth = np.random.default_rng(seed)
    shop, family, day = truth.normal(0.0, 0.5, 400), truth.normal(0.0, 0.7, 30), truth.normal(0.0, 0.3, 7)
    pair = truth.normal(0.0, 0.4, (400, 30))

    def draw(rng):
        x = rng.normal(size=(n, 5))
        x[:, 0] = zipf_codes(rng, n, 400, 0.9)
        x[:, 1] = rng.integers(0, 30, n)
        x[:, 2] = rng.integers(0, 7, n)
        x[:, 4] = (rng.random(n) < 0.2).astype(np.float64)
        s, f, d = (x[:, c].astype(int) for c in range(3))
        eta = shop[s] + family[f] + day[d] + pair[s, f] - 0.6 * x[:, 3] + 0.5 * x[:, 4] * (1.0 + 0.5 * x[:, 3])
        if task == "regression":
            y = eta + rng.normal(0.0, 0.8, n)
        else:
            y = (rng.random(n) < 1.0 / (1.0 + np.exp(-(eta - 1.0)))).astype(np.float64)
        x[rng.random(n) < 0.03, 3] = np.nan
        return x, y, None

    cats = [True, True, True, False, False]
    return draw(np.random.default_rng(seed + 1000)), draw(np.random.default_rng(seed + 2000)), cats


def held_out_loss(task, y, served):
    if task == "regression":
        return float(np.sqrt(np.mean((y - served) ** 2)))
    if task == "poisson":
        safe = np.where(y > 0, y, 1.0)
        return float(2.0 * np.mean(np.where(y > 0, y * np.log(safe / served) - (y - served), served)))
    if task == "multiclass":
        z = np.asarray(served).reshape(len(y), -1)
        z = z - z.max(axis=1, keepdims=True)
        return float(np.mean(np.log(np.exp(z).sum(axis=1)) - z[np.arange(len(y)), y.astype(int)]))
    if task == "rank":  # 1 - AUC: a rank fit's scores have no level
        order = np.argsort(served, kind="stable")
        ranks = np.empty(len(y))
        ranks[order] = np.arange(1, len(y) + 1)
        pos = y > 0.5
        n_pos = pos.sum()
        return float(1.0 - (ranks[pos].sum() - n_pos * (n_pos + 1) / 2) / (n_pos * (len(y) - n_pos)))
    p = np.clip(1.0 / (1.0 + np.exp(-served)), 1e-15, 1 - 1e-15)
    return float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))


def run_cell(cell):
    """One fit in this process: its held-out loss, seconds and leaf count."""
    import ornavex
    kind, task, policy, setting, seed = cell["kind"], cell["task"], cell["policy"], cell["setting"], cell["seed"]
    if kind == "codes":
        (x, y, init), (xt, yt, init_t), cats = codes_data(seed, cell["rows"], task)
    elif kind == "shops":
        (x, y, init), (xt, yt, init_t), cats = shops_data(seed, cell["rows"], task)
    else:
        (x, y, init), (xt, yt, init_t), cats = claims_data(seed, cell["rows"], cell["mean"])
    vector = {"multi_output_tree": True} if cell.get("vector") else {}
    model = ornavex.OrnavexModel(task=task, grow_policy=policy, learning_rate=cell["lr"], seed=seed,
                                 cat_features=cats, **SETTINGS[setting], **vector)
    start = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model.fit(x, y, cell["rounds"], init_score=init)
    seconds = time.perf_counter() - start
    served = model.predict(xt, init_score=init_t) if init_t is not None else model.predict(xt)
    leaves = sum(leaves for leaves, _ in model.tree_info())
    return {"loss": held_out_loss(task, yt, np.asarray(served)), "seconds": seconds, "leaves": leaves}


def cells(args):
    for kind in args.kind:
        groups = {"codes": [(t, None) for t in TASKS], "shops": [("regression", None), ("binary", None)],
                  "claims": [("poisson", m) for m in CLAIM_MEANS]}[kind]
        for task, mean in groups:
            for policy in args.policies:
                for setting in args.settings:
                    for seed in range(args.seeds):
                        cell = {"kind": kind, "task": task, "mean": mean, "policy": policy, "setting": setting,
                                "seed": seed, "rows": args.rows, "rounds": args.rounds, "lr": args.lr}
                        if args.vector and task == "multiclass":
                            cell["vector"] = True
                        yield cell


def run_in(python, cell, core):
    command = ["taskset", "-c", str(core), python, os.path.abspath(__file__), "--worker", json.dumps(cell)]
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def run_all(builds, todo, jobs, cache_path=None):
    """Every cell on every build; with a cache file, the fits of builds named there are read back
    (a fixed build gives the same fit every time)."""
    cores = list(os.sched_getaffinity(0))[:jobs]
    cache = json.load(open(cache_path)) if cache_path and os.path.exists(cache_path) else {}
    jobs_list = [(name, python, cell) for cell in todo for name, python in builds]
    free = list(cores)

    def one(job):
        key = f"{job[1]} {json.dumps(job[2], sort_keys=True)}"
        if key in cache:
            return job, cache[key]
        core = free.pop()
        try:
            out = run_in(job[1], job[2], core)
        finally:
            free.append(core)
        cache[key] = out
        return job, out

    with ThreadPoolExecutor(max_workers=len(cores)) as pool:
        results = list(pool.map(one, jobs_list))
    if cache_path:
        kept = {k: v for k, v in cache.items() if any(k.startswith(p + " ") for p in cached_builds(builds))}
        json.dump(kept, open(cache_path, "w"))
    return results


def cached_builds(builds):
    """The builds whose fits may be kept: every one but this interpreter's, which is the one changing."""
    # A virtual environment's interpreter is a link to the base one: compare the paths as given.
    return [python for _, python in builds if os.path.abspath(python) != os.path.abspath(sys.executable)]


def cell_name(cell):
    if cell["kind"] == "claims":
        group = f"claims mean {cell['mean']:g}"
    else:
        group = cell["task"] + (" vector" if cell.get("vector") else "")
        group = f"shops {group}" if cell["kind"] == "shops" else group
    return group, cell["policy"]


def report(builds, results, reference):
    by = {}
    for (name, _, cell), out in results:
        by.setdefault((cell_name(cell), cell["setting"], name), {})[cell["seed"]] = out["loss"]
    names = [n for n, _ in builds]
    here = names[-1]
    groups = sorted({k[0] for k in by}, key=lambda g: (g[0], POLICIES.index(g[1])))
    head = " | ".join(f"{n} {s}" for s in SETTINGS for n in names)
    print(f"| data | policy | {head} | {here} lookups against the better reference |")
    print("|---" * (3 + len(SETTINGS) * len(names)) + "|")
    worse = total = 0
    for group in groups:
        row = []
        for setting in SETTINGS:
            for n in names:
                seeds = by.get((group, setting, n), {})
                row.append(f"{np.mean(list(seeds.values())):.4f}" if seeds else "-")
        verdicts = []
        for setting in SETTINGS:
            if setting == "none":
                continue
            mine = by.get((group, setting, here), {})
            refs = [by.get((group, setting, reference), {}), by.get((group, "none", here), {})]
            refs = [r for r in refs if r]
            if not mine or not refs:
                continue
            best = min(refs, key=lambda r: np.mean(list(r.values())))
            seeds = sorted(set(mine) & set(best))
            lost = sum(mine[s] > best[s] for s in seeds)
            total += 1
            flag = lost == len(seeds)
            worse += flag
            ratio = np.mean([mine[s] for s in seeds]) / np.mean([best[s] for s in seeds])
            verdicts.append(f"{setting}: {ratio:.3f}{' worse' if flag else ''}")
        print(f"| {group[0]} | {group[1]} | " + " | ".join(row) + " | " + "; ".join(verdicts) + " |")
    print(f"\n{here} with lookups worse than the better reference in every seed: {worse} of {total} cells")


def report_time(builds, results):
    """Median seconds of each build, policy and setting over the repeats, and against the same
    build's fit without lookups."""
    runs = {}
    for (name, _, cell), out in results:
        runs.setdefault((name, cell_name(cell), cell["setting"]), []).append(out)
    print("| build | data | policy | setting | runs | median seconds | against none | leaves |")
    print("|---|---|---|---|---|---|---|---|")
    for (name, (group, policy), setting), outs in runs.items():
        median = float(np.median([o["seconds"] for o in outs]))
        none = runs.get((name, (group, policy), "none"))
        ratio = f"{median / float(np.median([o['seconds'] for o in none])):.2f}x" if none else "-"
        print(f"| {name} | {group} | {policy} | {setting} | {len(outs)} | {median:.2f} | {ratio} | {outs[0]['leaves']} |")


def lookup_fit_hashes():
    """The model-file hash of a lookup fit per task and growth policy on the codes data, per policy
    and row sampling on the claims data, and of vector leaves: a speed change leaves them all."""
    import hashlib
    import tempfile
    import ornavex
    (xc, yc, init), _, claim_cats = claims_data(2, 8000, 2.0)
    fits = []
    for task in TASKS:
        (x, y, _), _, cats = codes_data(1, 6000, task)
        fits += [(f"{task} {p}", x, y, None, dict(task=task, grow_policy=p, cat_features=cats)) for p in POLICIES]
    for policy in POLICIES[:4]:
        for extra in ({}, {"subsample_rate": 0.7}, {"cat_lookup_smooth": 20.0, "lambda_reg": 3.0}):
            fits.append((f"claims {policy} {sorted(extra)}", xc, yc, init,
                         dict(task="poisson", grow_policy=policy, cat_features=claim_cats, learning_rate=0.3, **extra)))
    (x, y, _), _, cats = codes_data(4, 6000, "multiclass")
    fits.append(("multiclass vector", x, y, None, dict(task="multiclass", multi_output_tree=True, cat_features=cats)))
    with tempfile.TemporaryDirectory() as out:
        for i, (name, x, y, start, kw) in enumerate(fits):
            model = ornavex.OrnavexModel(**{"cat_lookup_smooth": 5.0, "seed": 3, **kw})
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                model.fit(x, y, 25, init_score=start)
            path = os.path.join(out, f"m{i}.json")
            model.save_model(path)
            print(f"{name:45s} {hashlib.sha256(open(path, 'rb').read()).hexdigest()[:16]} "
                  f"tables={model.lookup_op_counts()[0]}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--worker")
    parser.add_argument("--builds", nargs="+", default=[f"here={sys.executable}"])
    parser.add_argument("--reference", help="the build whose lookup fit is the reference (default: the first)")
    parser.add_argument("--kind", nargs="+", default=["codes", "claims", "shops"], choices=["codes", "claims", "shops"])
    parser.add_argument("--policies", nargs="+", default=POLICIES)
    parser.add_argument("--settings", nargs="+", default=list(SETTINGS), choices=list(SETTINGS))
    parser.add_argument("--seeds", type=int, default=3)
    parser.add_argument("--rows", type=int, default=10_000)
    parser.add_argument("--rounds", type=int, default=150)
    parser.add_argument("--lr", type=float, default=0.1)
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--vector", action="store_true", help="multiclass fits with multi_output_tree")
    parser.add_argument("--cache", help="a file keeping the fits of the other builds between runs")
    parser.add_argument("--time", action="store_true", help="one seed of the claims data at mean 1: seconds")
    parser.add_argument("--repeats", type=int, default=1, help="with --time: runs of each fit, interleaved")
    parser.add_argument("--hashes", action="store_true", help="model hashes of lookup fits with this interpreter")
    args = parser.parse_args()
    if args.hashes:
        lookup_fit_hashes()
        return
    if args.worker:
        print(json.dumps(run_cell(json.loads(args.worker))))
        return
    builds = [tuple(b.split("=", 1)) for b in args.builds]
    if args.time:
        todo = [{"kind": "claims", "task": "poisson", "mean": 1.0, "policy": p, "setting": s, "seed": 0,
                 "rows": args.rows, "rounds": args.rounds, "lr": args.lr}
                for _ in range(args.repeats) for p in args.policies for s in args.settings]
        report_time(builds, run_all(builds, todo, args.jobs))
        return
    report(builds, run_all(builds, list(cells(args)), args.jobs, args.cache), args.reference or builds[0][0])


if __name__ == "__main__":
    main()
