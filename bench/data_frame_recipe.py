"""The README's data frame recipe, run as written, on churn-like frames: its settings (a smaller
learning rate and depth, early stopping on the evaluation frame) against the defaults the recipe
trained at before (learning rate 0.3, depth 6, 100 rounds, no early stopping) and a constant.

Data: customers with a tenure, a monthly charge and three categorical columns of 5, 50 and 30
levels (plan, region, channel), each level with an effect of its own; "binary" churn, or
"multiclass" (stay, downgrade, leave). 2,000 training rows, 500 evaluation rows, 5,000 held-out
rows; the held-out log loss per draw.

    python bench/data_frame_recipe.py [--draws 3]
"""
import argparse
import pathlib
import re
import warnings

import numpy as np
import pandas as pd

import ornavex

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"
LEVELS = {"plan": 5, "region": 50, "channel": 30}


def recipe():
    blocks = re.findall(r"```python\n(.*?)```", README.read_text(), flags=re.S)
    return next(block for block in blocks if "def to_matrix" in block)


def frames(seed, task):
    truth = np.random.default_rng([seed, 0])
    effects = {col: truth.normal(0.0, 0.6, (levels, 2)) for col, levels in LEVELS.items()}

    def rows(n, rng):
        frame = pd.DataFrame({"tenure": rng.integers(1, 73, n).astype(float),
                              "charges": rng.uniform(20.0, 120.0, n)})
        for col, levels in LEVELS.items():
            frame[col] = pd.Categorical([f"{col}{code}" for code in rng.integers(0, levels, n)],
                                        categories=[f"{col}{code}" for code in range(levels)])
        logits = np.zeros((n, 3))
        logits[:, 0] = -1.5 * (frame["tenure"] / 36.0 - 1.0) + 0.02 * (frame["charges"] - 70.0) - 1.0
        logits[:, 1] = 0.02 * (frame["charges"] - 70.0) - 0.5
        for col in LEVELS:
            codes = frame[col].cat.codes.to_numpy()
            logits[:, :2] += effects[col][codes]
        if task == "binary":
            label = (rng.random(n) < 1.0 / (1.0 + np.exp(-logits[:, 0]))).astype(float)
        else:
            p = np.exp(logits - logits.max(axis=1, keepdims=True))
            p /= p.sum(axis=1, keepdims=True)
            label = (rng.random(n)[:, None] > np.cumsum(p, axis=1)).sum(axis=1).astype(float)
        return frame.assign(churned=label)

    rng = np.random.default_rng([seed, 1])
    return rows(2000, rng), rows(500, rng), rows(5000, rng)


def log_loss(task, y, margins):
    z = np.asarray(margins).reshape(len(y), -1)
    if task == "binary":
        z = np.concatenate([np.zeros_like(z), z], axis=1)
    z = z - z.max(axis=1, keepdims=True)
    return float(np.mean(np.log(np.exp(z).sum(axis=1)) - z[np.arange(len(y)), y.astype(int)]))


def constant_margins(task, y, n):
    share = np.clip(np.bincount(y.astype(int), minlength=2 if task == "binary" else 3) / len(y), 1e-15, 1.0)
    if task == "binary":
        return np.full(n, np.log(share[1] / share[0]))
    return np.tile(np.log(share), n)


def one_draw(seed, task):
    train, valid, new = frames(seed, task)
    y_train, y_valid, y_new = (f["churned"].to_numpy(dtype=np.float64) for f in (train, valid, new))
    code = recipe().replace('task="binary"', f'task="{task}"')
    namespace = {"train": train, "valid": valid, "new": new, "y_train": y_train, "y_valid": y_valid}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        exec(code, namespace)
        flags = [col in namespace["cat_cols"] for col in namespace["features"]]
        defaults = ornavex.OrnavexModel(task=task, cat_features=flags)
        defaults.fit(namespace["to_matrix"](train), y_train, 100)
    return {"constant": log_loss(task, y_new, constant_margins(task, y_train, len(y_new))),
            "defaults, 100 rounds": log_loss(task, y_new, defaults.predict(namespace["to_matrix"](new))),
            "recipe": log_loss(task, y_new, namespace["margins"]),
            "recipe rounds": namespace["model"].n_trees() // (1 if task == "binary" else 3)}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--draws", type=int, default=3)
    args = parser.parse_args()
    print("| task | draw | constant | defaults, 100 rounds | recipe | recipe rounds |")
    print("|---|---|---|---|---|---|")
    for task in ("binary", "multiclass"):
        for seed in range(args.draws):
            r = one_draw(seed, task)
            print(f"| {task} | {seed} | {r['constant']:.3f} | {r['defaults, 100 rounds']:.3f} | {r['recipe']:.3f} | "
                  f"{r['recipe rounds']} |", flush=True)


if __name__ == "__main__":
    main()
