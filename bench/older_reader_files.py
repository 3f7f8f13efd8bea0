"""Files of this build given to the module of an earlier build: random small fits (leaf models
with and without slopes, every growth policy, four tasks, NaN in training or not) are saved by
this build, then loaded in a separate process by the other build's Python. A file that build
reads must predict there bit for bit as here; one it would misread (a version 2 file, whose
`ramp_missing_codes` a version 1 reader skips) must be refused.

    python bench/older_reader_files.py --older /path/to/older/.venv/bin/python --files 320

prints per format version how many files the older build refused (with its messages) and how
many it read, and of those how many predict as here.
"""
import argparse
import collections
import json
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

from ornavex import OrnavexModel

TASKS = ["regression", "binary", "multiclass", "poisson"]
POLICIES = ["depthwise", "leafwise", "oblivious", "adaptive"]
LEAVES = [{}, {"adaptive_leaf_experts": True}, {"expert_leaf_admission": True},
          {"adaptive_leaf_experts": True, "cat_lookup_smooth": 5.0}, {"leaf_linear": True, "n_refine": 1},
          {"leaf_linear": True, "leaf_quadratic": True, "n_refine": 1}]

OLDER_SIDE = r"""
import json, sys, numpy as np
from ornavex import OrnavexModel
out = {}
for name in json.loads(sys.argv[1]):
    try:
        model = OrnavexModel.load_model(name + ".json")
    except Exception as e:
        out[name] = ["refused", f"{type(e).__name__}: {e}"]
        continue
    x = np.load(name + ".x.npy")
    same = np.asarray(model.predict(x)).tobytes() == np.load(name + ".p.npy").tobytes()
    out[name] = ["read", same]
print(json.dumps(out))
"""


def one_file(directory, i):
    rng = np.random.default_rng([7, i])
    task = TASKS[rng.integers(len(TASKS))]
    n = 600
    x = rng.normal(size=(n, 4))
    if rng.random() < 0.5:
        x[rng.random(n) < 0.1, 1] = np.nan
    z = 2.0 * x[:, 0] + np.nan_to_num(x[:, 1]) * x[:, 2] + 0.5 * rng.normal(size=n)
    y = {"regression": z, "binary": (z > 0).astype(float), "multiclass": np.digitize(z, [-1.0, 1.0]).astype(float),
         "poisson": rng.poisson(np.exp(0.5 * z)).astype(float)}[task]
    settings = dict(LEAVES[rng.integers(len(LEAVES))], grow_policy=POLICIES[rng.integers(len(POLICIES))],
                    max_depth=int(rng.integers(2, 5)), seed=i)
    model = OrnavexModel(task=task, **settings)
    model.fit(x, y, int(rng.integers(5, 30)))
    held = rng.normal(size=(200, 4))
    held[::3, 0] = np.nan
    held[1::3, 1] = np.nan
    name = str(directory / f"m{i}")
    model.save_model(name + ".json")
    np.save(name + ".x.npy", held)
    np.save(name + ".p.npy", np.asarray(model.predict(held)))
    version = json.loads(pathlib.Path(name + ".json").read_text())["format_version"]
    return name, version


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--older", required=True, help="the Python of the earlier build")
    parser.add_argument("--files", type=int, default=320)
    args = parser.parse_args()
    import warnings
    warnings.simplefilter("ignore")
    with tempfile.TemporaryDirectory() as tmp:
        files = dict(one_file(pathlib.Path(tmp), i) for i in range(args.files))
        done = subprocess.run([args.older, "-c", OLDER_SIDE, json.dumps(list(files))], capture_output=True, text=True,
                              check=True, cwd=tmp)
        outcome = json.loads(done.stdout)
    counts = collections.Counter()
    messages = collections.Counter()
    for name, version in files.items():
        kind, detail = outcome[name]
        if kind == "refused":
            counts[version, "refused"] += 1
            messages[detail] += 1
        else:
            counts[version, "read, same predictions" if detail else "read, OTHER predictions"] += 1
    for (version, kind), count in sorted(counts.items()):
        print(f"format_version {version}: {kind}: {count} of {sum(1 for v in files.values() if v == version)}")
    for message, count in messages.most_common():
        print(f"  {count} x {message}")


if __name__ == "__main__":
    sys.exit(main())
