"""What a true-sign monotone constraint costs a fit that starts from margins well below (or
above) its labels: held-out loss without the constraint and with it, on four data kinds, 2 seeds
each, 300 rounds at learning_rate 0.1 (0.3 where named), depth 4, for each growth policy named,
one column pair per interpreter given:

  claims     "poisson" claim counts in the tens with an exposure offset, init_score=log(exposure)
             (about 3 log units below the labels): 3,000 training and 3,000 held-out rows; 5
             numeric columns, +1 on the rising risk factor x0, -1 on the falling x1; a 12-level
             region column (categorical); deviance
  incidents  "poisson" counts of mean 25 per area without an offset, init_score zeros (3.2 log
             units below), +1 on x0; deviance
  regression a price on a log scale with a prior model's estimate as init_score, held 2 units
             below on every row, +1 on the size column; RMSE
  binary     a conversion with a population base rate as init_score, a logit of -4 against labels
             of mean 0.3, +1 on the score column; log loss
  binary_fast the same at learning_rate 0.3
  binary_above the same from a logit of +3 (a base rate well above the labels'), -1 on the
             score column of labels that fall with it, at learning_rate 0.3
  binary_plain the same conversions without start margins (the fit starts from the labels' own
             base rate), at learning_rate 0.1 and 0.3 (binary_plain_fast)
  credit     loan defaults at a rate of about 8 % without start margins: +1 on the debt ratio, -1
             on the log income, a utilisation column with 5 % NaN, a 20-level region column
             (categorical); log loss
  churn      churn with a scorecard's logit as init_score (near the labels, its slope on the
             recency column 0.6 of the truth's), +1 on months since the last purchase; log loss
  claims_fast, incidents_fast, regression_fast
             claims, incidents and regression at learning_rate 0.5: every tree of a constrained
             fit rises with the sign, so a step the first trees put along a constrained feature
             can grow but never shrink, and at 0.5 those steps are large (a round takes them at
             0.3 at most)
  claims_adam, incidents_adam, regression_adam
             the same three at learning_rate 0.1 with adam_beta2 0.9
  binary_auc, credit_auc, churn_auc
             binary, credit and churn with split_criterion "auc", whose split targets are the
             centred labels: they must point as the gradients do for a constraint to read them
  claims_rank, incidents_rank, regression_rank, binary_sign, binary_above_sign, incidents_sign
             claims, incidents and regression with split_criterion "rank", binary, binary_above
             and incidents with "sign", at learning_rate 0.3: the search reads ranks or signs of
             the gradients while the leaves are refitted to the gradients themselves (leaf-wise
             and oblivious trees do not read the criterion)
  binary_above_auc, credit_above_sign, churn_above_sign
             conversions from a logit of +3 with "auc", loan defaults from a logit of 0.6 (about
             3 above their rate) and churn from its scorecard's logit + 3 with "sign", at
             learning_rate 0.3: these searches grow the same "binary" partition every round, and
             a bounded tree that moves rows away from their labels, added every round, would raise
             the training loss without end
  claims_corrected, binary_above_corrected, regression_corrected  the same with leaf_correction 2
             at learning_rate 0.3
  binary_corrected, credit_corrected, churn_corrected  binary (from a logit of -4), credit and
             churn with leaf_correction 2 at learning_rate 0.3: a correction starts from where
             the tree lands at the full step, far past the labels of many leaves
  incidents_above_corrected  the incidents from a start 3 log units above their level, with
             leaf_correction 2 at learning_rate 0.3

    python bench/monotone_start_margins.py --pythons ../previous/.venv/bin/python .venv/bin/python

Without --pythons the table holds this interpreter alone. --max-delta-step S gives every fit (free
and constrained) max_delta_step S, whose limit a constrained tree's split search weighs.

What the constrained "binary" bound costs: --cost-fit plain|sampled runs one constrained fit alone
(50,000 x 8 rows, 30 rounds, depth 6, learning_rate 0.3, start logit -4; sampled: subsample_rate
0.7) and prints nothing, for an instruction count under each build, e.g.

    taskset -c 5 valgrind --tool=callgrind --callgrind-out-file=out.plain \
        .venv/bin/python bench/monotone_start_margins.py --cost-fit plain
"""
import argparse
import json
import subprocess
import sys
import warnings

import numpy as np

SEEDS = (0, 1)
KIND_NAMES = []  # the kinds to run; every kind when empty
STEP_LIMIT = {}  # {"max_delta_step": S} for every fit, or empty
POLICIES = ("depthwise", "leafwise", "oblivious", "honest")
N_ROWS = 3000


def claims(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 6))
    x[:, 5] = rng.integers(0, 12, size=n)
    region = np.random.default_rng(77).normal(0.0, 0.3, 12)
    exposure = rng.uniform(0.2, 2.0, size=n)
    level = np.log(20.0) + 0.6 * x[:, 0] - 0.4 * x[:, 1] + 0.2 * np.abs(x[:, 2]) + region[x[:, 5].astype(int)]
    y = rng.poisson(exposure * np.exp(level)).astype(float)
    x[rng.random(n) < 0.05, 2] = np.nan
    return x, y, np.log(exposure)


def incidents(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5))
    y = rng.poisson(25.0 * np.exp(0.6 * x[:, 0] + 0.3 * np.sin(2.0 * x[:, 2]))).astype(float)
    return x, y, np.zeros(n)


def regression(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5))
    truth = 12.0 + 0.5 * x[:, 0] + 0.3 * np.sin(2.0 * x[:, 1]) + 0.2 * x[:, 2] * x[:, 3]
    prior = 12.0 + 0.3 * x[:, 0] - 2.0
    return x, truth + rng.normal(scale=0.3, size=n), prior


def binary(n, seed, start=-4.0, sign=1.0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5))
    z = -1.0 + 1.2 * sign * x[:, 0] + 0.5 * np.sin(2.0 * x[:, 1])
    y = (rng.random(n) < 1.0 / (1.0 + np.exp(-z))).astype(float)
    return x, y, np.full(n, start)


def binary_above(n, seed):
    return binary(n, seed, start=3.0, sign=-1.0)


def incidents_above(n, seed):
    x, y, _ = incidents(n, seed)
    return x, y, np.full(n, np.log(25.0) + 3.0)


def credit_above(n, seed):
    x, y, _ = credit(n, seed)
    return x, y, np.full(n, 0.6)


def churn_above(n, seed):
    x, y, start = churn(n, seed)
    return x, y, start + 3.0


def binary_plain(n, seed):
    x, y, _ = binary(n, seed)
    return x, y, None


def credit(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 6))
    x[:, 1] = rng.normal(10.5, 0.6, size=n)
    x[:, 3] = rng.uniform(0.0, 1.0, size=n)
    x[:, 5] = rng.integers(0, 20, size=n)
    region = np.random.default_rng(78).normal(0.0, 0.4, 20)
    z = -2.8 + 0.9 * x[:, 0] - 1.1 * (x[:, 1] - 10.5) + 1.5 * (x[:, 3] - 0.5) ** 2 + region[x[:, 5].astype(int)]
    y = (rng.random(n) < 1.0 / (1.0 + np.exp(-z))).astype(float)
    x[rng.random(n) < 0.05, 3] = np.nan
    return x, y, None


def churn(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5))
    x[:, 0] = rng.exponential(6.0, size=n)
    z = -3.0 + 0.25 * x[:, 0] + 0.4 * np.sin(2.0 * x[:, 1]) - 0.3 * x[:, 2]
    y = (rng.random(n) < 1.0 / (1.0 + np.exp(-z))).astype(float)
    return x, y, -2.4 + 0.15 * x[:, 0] - 0.3 * x[:, 2]


CLAIMS = (claims, "poisson", [1, -1, 0, 0, 0, 0], [False] * 5 + [True])
INCIDENTS = (incidents, "poisson", [1, 0, 0, 0, 0], [])
REGRESSION = (regression, "regression", [1, 0, 0, 0, 0], [])
ADAM = {"adam_beta2": 0.9}
AUC = {"split_criterion": "auc"}
CORRECTED = {"leaf_correction": 2}
RANK = {"split_criterion": "rank"}
SIGN = {"split_criterion": "sign"}

# name: (rows, task, constraint, categorical mask, learning rate[, further settings])
KINDS = {
    "claims": (*CLAIMS, 0.1),
    "incidents": (*INCIDENTS, 0.1),
    "regression": (*REGRESSION, 0.1),
    "binary": (binary, "binary", [1, 0, 0, 0, 0], [], 0.1),
    "binary_fast": (binary, "binary", [1, 0, 0, 0, 0], [], 0.3),
    "binary_above": (binary_above, "binary", [-1, 0, 0, 0, 0], [], 0.3),
    "binary_plain": (binary_plain, "binary", [1, 0, 0, 0, 0], [], 0.1),
    "binary_plain_fast": (binary_plain, "binary", [1, 0, 0, 0, 0], [], 0.3),
    "credit": (credit, "binary", [1, -1, 0, 0, 0, 0], [False] * 5 + [True], 0.1),
    "churn": (churn, "binary", [1, 0, 0, 0, 0], [], 0.1),
    "claims_fast": (*CLAIMS, 0.5),
    "incidents_fast": (*INCIDENTS, 0.5),
    "regression_fast": (*REGRESSION, 0.5),
    "claims_adam": (*CLAIMS, 0.1, ADAM),
    "incidents_adam": (*INCIDENTS, 0.1, ADAM),
    "regression_adam": (*REGRESSION, 0.1, ADAM),
    "binary_auc": (binary, "binary", [1, 0, 0, 0, 0], [], 0.1, AUC),
    "credit_auc": (credit, "binary", [1, -1, 0, 0, 0, 0], [False] * 5 + [True], 0.1, AUC),
    "churn_auc": (churn, "binary", [1, 0, 0, 0, 0], [], 0.1, AUC),
    "claims_rank": (*CLAIMS, 0.3, RANK),
    "incidents_rank": (*INCIDENTS, 0.3, RANK),
    "regression_rank": (*REGRESSION, 0.3, RANK),
    "binary_sign": (binary, "binary", [1, 0, 0, 0, 0], [], 0.3, SIGN),
    "binary_above_sign": (binary_above, "binary", [-1, 0, 0, 0, 0], [], 0.3, SIGN),
    "incidents_sign": (*INCIDENTS, 0.3, SIGN),
    "binary_above_auc": (binary_above, "binary", [-1, 0, 0, 0, 0], [], 0.3, AUC),
    "credit_above_sign": (credit_above, "binary", [1, -1, 0, 0, 0, 0], [False] * 5 + [True], 0.3, SIGN),
    "churn_above_sign": (churn_above, "binary", [1, 0, 0, 0, 0], [], 0.3, SIGN),
    "claims_corrected": (claims, "poisson", [1, -1, 0, 0, 0, 0], [False] * 5 + [True], 0.3, CORRECTED),
    "incidents_above_corrected": (incidents_above, "poisson", [1, 0, 0, 0, 0], [], 0.3, CORRECTED),
    "binary_above_corrected": (binary_above, "binary", [-1, 0, 0, 0, 0], [], 0.3, CORRECTED),
    "binary_corrected": (binary, "binary", [1, 0, 0, 0, 0], [], 0.3, CORRECTED),
    "credit_corrected": (credit, "binary", [1, -1, 0, 0, 0, 0], [False] * 5 + [True], 0.3, CORRECTED),
    "churn_corrected": (churn, "binary", [1, 0, 0, 0, 0], [], 0.3, CORRECTED),
    "regression_corrected": (regression, "regression", [1, 0, 0, 0, 0], [], 0.3, CORRECTED),
}


def held_out_loss(task, y, raw):
    if task == "poisson":
        mu = np.maximum(raw, 1e-15)
        terms = np.where(y > 0, y * np.log(np.where(y > 0, y, 1.0) / mu) - (y - mu), mu)
        return 2.0 * float(np.mean(terms))
    if task == "binary":
        p = np.clip(1.0 / (1.0 + np.exp(-raw)), 1e-15, 1.0 - 1e-15)
        return float(-np.mean(y * np.log(p) + (1.0 - y) * np.log(1.0 - p)))
    return float(np.sqrt(np.mean((y - raw) ** 2)))


def policy_settings(policy):
    return {"honest": True} if policy == "honest" else {"grow_policy": policy}


def run_here():
    """{kind/policy: [free, constrained]} held-out losses, each the mean over the seeds."""
    import ornavex

    warnings.simplefilter("ignore")
    out = {}
    for kind, (rows, task, constraint, cats, lr, *further) in KINDS.items():
        if KIND_NAMES and kind not in KIND_NAMES:
            continue
        for policy in POLICIES:
            losses = np.zeros(2)
            for seed in SEEDS:
                x, y, start = rows(N_ROWS, 2 * seed)
                x_new, y_new, start_new = rows(N_ROWS, 2 * seed + 1)
                for i, signs in enumerate(([], constraint)):
                    model = ornavex.OrnavexModel(task=task, learning_rate=lr, max_depth=4, seed=seed,
                                                 monotone_constraints=signs, cat_features=cats,
                                                 **policy_settings(policy), **STEP_LIMIT,
                                                 **(further[0] if further else {}))
                    model.fit(x, y, 300, init_score=start)
                    raw = np.asarray(model.predict(x_new, init_score=start_new))
                    losses[i] += held_out_loss(task, y_new, raw) / len(SEEDS)
            out[f"{kind}/{policy}"] = losses.tolist()
    print(json.dumps(out))


def cost_fit(kind):
    import ornavex

    warnings.simplefilter("ignore")
    rng = np.random.default_rng(0)
    n = 50000
    x = rng.normal(size=(n, 8))
    z = -1.0 + 1.2 * x[:, 0] + 0.5 * np.sin(2.0 * x[:, 1])
    y = (rng.random(n) < 1.0 / (1.0 + np.exp(-z))).astype(float)
    sampling = {"subsample_rate": 0.7} if kind == "sampled" else {}
    model = ornavex.OrnavexModel(task="binary", learning_rate=0.3, max_depth=6, monotone_constraints=[1] + [0] * 7,
                                 seed=1, **sampling)
    model.fit(x, y, 30, init_score=np.full(n, -4.0))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pythons", nargs="+", default=[sys.executable])
    parser.add_argument("--kinds", nargs="+", choices=list(KINDS), help="these data kinds alone")
    parser.add_argument("--cost-fit", choices=["plain", "sampled"], help="one constrained binary fit alone")
    parser.add_argument("--max-delta-step", type=float, help="every fit with this max_delta_step")
    parser.add_argument("--here", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.cost_fit:
        cost_fit(args.cost_fit)
        return
    KIND_NAMES.extend(args.kinds or [])
    if args.max_delta_step is not None:
        STEP_LIMIT["max_delta_step"] = args.max_delta_step
    if args.here:
        run_here()
        return
    results = []
    for python in args.pythons:
        passed = ["--kinds", *args.kinds] if args.kinds else []
        if args.max_delta_step is not None:
            passed += ["--max-delta-step", str(args.max_delta_step)]
        done = subprocess.run([python, __file__, "--here", *passed], check=True, capture_output=True, text=True,
                              cwd="/")
        results.append(json.loads(done.stdout.strip().splitlines()[-1]))
    header = f"{'kind/policy':<26}" + "".join(f" | {'free':>7} {'mono':>7} {'ratio':>6}" for _ in results)
    print("columns per interpreter, in order: " + ", ".join(args.pythons))
    print(header)
    for key in results[0]:
        line = f"{key:<26}"
        for r in results:
            free, mono = r[key]
            line += f" | {free:>7.3f} {mono:>7.3f} {mono / free:>6.2f}"
        print(line)


if __name__ == "__main__":
    main()
