"""What a true-sign monotone constraint costs as the learning rate grows, on the rows of
property_sweep.py's "costless" check (a rate or level rising 0.6 per unit of x0, a sine of x1, a
six-level code, 10 % NaN in x2; 1,000 training and 2,000 held-out rows, 150 rounds).

Every tree of a constrained fit moves with the sign along a constrained feature, so a step a tree
puts between neighbouring values of that feature can grow in later trees but never shrink: the
steps the first trees leave (learning_rate times the differences of their leaves) would stay in
the fit, which would end steeper than its labels. At learning_rate 0.1 those steps are small; at
0.5 they are not, whatever the start margins and the task, so a round takes the steps of its
constrained splits at a learning rate of 0.3 at most.

  ratios   per task, depth, learning rate and start shift (log units, or label standard
           deviations for "regression"), the median and largest ratio of the held-out loss
           with the constraint to the one without over 12 draws (deviance for "poisson", RMSE
           for "regression"); --peer adds the same for a peer library, where it is installed
  steps    on the rows of the sweep's group #266 of seed 4242, the fit's rise along x0 (mean log rate over 300 training rows with x0 set) and its
           five largest steps between neighbouring training values of x0, free and
           constrained, at learning_rate 0.1 and 0.5, after 3 to 600 rounds
  credit   what a constrained "binary" fit near its labels costs: loan defaults at a rate of
           7.8 % (goods at sample weight 2; +1 on the debt ratio, -1 on the log income, +1 on past
           delinquencies; a utilisation column with 5 % NaN, a 20-level region code), 5,000 and
           20,000 training rows, learning_rate 0.05 to 0.3, depth-wise and leaf-wise, early
           stopping on half as many rows (patience 30): per cell the rounds kept, the held-out
           AUC and log loss (20,000 rows) free and constrained, means over --seeds
  credit_fit one constrained fit of that data alone (30,000 rows, 50 rounds, learning_rate 0.1)
           for an instruction count under each build, e.g.
             valgrind --tool=callgrind --dump-instr=no .venv/bin/python \
                 bench/monotone_learning_rate.py credit_fit
  far_cost what a constrained "binary" fit from start margins 4 and 5 logits below its labels
           costs against the free one: breast cancer rows (examples/data/), 400 training rows,
           the other 169 for early stopping (patience 30), the signs of the three columns that
           correlate most with the labels, learning_rate 0.1, depth 4: rounds kept and fit seconds
           (median of 3 interleaved) per policy, shift and split

  start_limit what a tight max_delta_step costs a fit from start margins far from its labels, on
           the rows of property_sweep.py's "start" check (labels along x0 with the sign, 1,000
           training, 500 early-stopping and 2,000 held-out rows, patience 30): "poisson" and
           "binary" at depth 2 and 4, learning_rate 0.1 and 0.5, max_delta_step 0.1, from 3 units
           below and above the labels' level, per cell the median over 3 draws of the held-out loss
           over that of the same fit from the level, constrained and free (--peer: a peer library's
           beside, whose max_delta_step bounds a leaf before the learning rate as this one does)

    python bench/monotone_learning_rate.py all
"""
import os
import sys
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import property_sweep  # noqa: E402
from named_cases import case_parser, run_cases, table_head  # noqa: E402

DRAWS = 12
ROUNDS = 150
CATS = [False, False, False, True]


def draw(task, index, depth, lr, shift, seed=99):
    sign = 1 if index % 2 == 0 else -1
    group = {"seed": seed, "index": index, "task": task, "fit": {},
             "settings": {"max_depth": depth, "learning_rate": lr, "seed": index}}
    return (group, sign, property_sweep.true_sign_rows(group, 23, 1000, sign, shift),
            property_sweep.true_sign_rows(group, 24, 2000, sign, shift))


def held_out_loss(task, held, served):
    loss = property_sweep.training_loss(task, held["y"], served, None)
    return float(np.sqrt(loss)) if task == "regression" else loss


def own_fit(group, train, signs, rounds=ROUNDS):
    from ornavex import OrnavexModel
    model = OrnavexModel(task=group["task"], cat_features=CATS, monotone_constraints=signs, **group["settings"])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model.fit(train["x"], train["y"], rounds, init_score=train["init"])
    return model


def own_loss(group, train, held, signs):
    model = own_fit(group, train, signs)
    return held_out_loss(group["task"], held, np.asarray(model.predict(held["x"], init_score=held["init"])))


def peer_loss(group, train, held, signs):
    import lightgbm
    s = group["settings"]
    params = {"objective": group["task"], "learning_rate": s["learning_rate"], "max_depth": s["max_depth"],
              "num_leaves": 2 ** s["max_depth"], "monotone_constraints": signs, "seed": s["seed"],
              "num_threads": 1, "verbose": -1}
    data = lightgbm.Dataset(train["x"], train["y"], init_score=train["init"], categorical_feature=[3])
    raw = lightgbm.train(params, data, ROUNDS).predict(held["x"], raw_score=True) + held["init"]
    return held_out_loss(group["task"], held, np.exp(raw) if group["task"] == "poisson" else raw)


def with_peer(args, own, peer, library):
    """A case's fitters: this library's, and the peer's where --peer asks for it and it is installed."""
    fitters = {"ornavex": own}
    if args.peer:
        try:
            __import__(library)
            fitters["peer"] = peer
        except ImportError:
            print("no peer library installed: its columns are left out")
    return fitters


def ratios(args):
    fitters = with_peer(args, own_loss, peer_loss, "lightgbm")
    table_head(f"{'task':<11}{'depth':>6}{'lr':>5}{'shift':>6}" +
               "".join(f" | {name + ' median':>14} {'largest':>8}" for name in fitters))
    for task in ("poisson", "regression"):
        for depth in (2, 3):
            for lr in (0.1, 0.3, 0.5):
                for shift in (0.0, -2.0, 2.0):
                    line = f"{task:<11}{depth:>6}{lr:>5}{shift:>+6.0f}"
                    for fit_loss in fitters.values():
                        r = []
                        for index in range(DRAWS):
                            group, sign, train, held = draw(task, index, depth, lr, shift)
                            free, constrained = (fit_loss(group, train, held, signs)
                                                 for signs in ([0, 0, 0, 0], [sign, 0, 0, 0]))
                            r.append(constrained / free)
                        line += f" | {np.median(r):>14.3f} {max(r):>8.3f}"
                    print(line, flush=True)


def friedman1_rows(rng, n):
    x = rng.random((n, 10))
    f = 10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2 + 10 * x[:, 3] + 5 * x[:, 4]
    return x, f + rng.normal(size=n)


def friedman1(args):
    from ornavex import OrnavexModel

    def rmse(settings, signs, x, y, xt, yt):
        model = OrnavexModel(monotone_constraints=signs, **settings)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            model.fit(x, y, args.rounds)
        return float(np.sqrt(np.mean((np.asarray(model.predict(xt)) - yt) ** 2)))

    table_head(f"{'depth':>5}{'lr':>5}{'leaf_correction':>16} | {'median':>7} {'smallest':>8} {'largest':>8}")
    for depth in (2, 3):
        for lr in (0.3, 0.5, 1.0):
            for passes in (0, 1):
                r = []
                for index in range(DRAWS):
                    rng = np.random.default_rng([31, index])
                    rows = friedman1_rows(rng, args.rows) + friedman1_rows(rng, 2000)
                    settings = {"max_depth": depth, "learning_rate": lr, "leaf_correction": passes, "seed": index}
                    free, constrained = (rmse(settings, signs, *rows)
                                         for signs in ([0] * 10, [0, 0, 0, 1, 1, 0, 0, 0, 0, 0]))
                    r.append(constrained / free)
                print(f"{depth:>5}{lr:>5}{passes:>16} | {np.median(r):>7.3f} {min(r):>8.3f} {max(r):>8.3f}",
                      flush=True)


def steps(args):
    table_head(f"{'lr':>4} {'signs':>6} {'rounds':>6} {'rise':>6} {'truth':>6}  five largest steps")
    for lr in (0.1, 0.5):
        group, sign, train, _ = draw("poisson", 266, 2, lr, 0.0, seed=4242)
        grid = np.sort(train["x"][:, 0])[5:-5]
        rows = train["x"][np.random.default_rng(0).choice(len(train["x"]), 300)]
        for signs in ([0, 0, 0, 0], [sign, 0, 0, 0]):
            model = own_fit(group, train, signs, 600)
            for rounds in (3, 10, 30, 100, 600):
                profile = []
                for value in grid:
                    at = rows.copy()
                    at[:, 0] = value
                    served = model.predict_truncated(at, rounds, init_score=np.zeros(len(at)))
                    profile.append(np.mean(np.log(np.asarray(served))))
                largest = np.sort(np.abs(np.diff(profile)))[-5:]
                print(f"{lr:>4} {signs[0]:>+6d} {rounds:>6} {profile[-1] - profile[0]:>6.3f} "
                      f"{0.6 * (grid[-1] - grid[0]):>6.3f}  " + " ".join(f"{v:.3f}" for v in largest), flush=True)


CREDIT_SIGNS = [1, -1, 1, 0, 0, 0]
CREDIT_CATS = [False] * 5 + [True]


def credit_rows(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 6))
    x[:, 1] = rng.normal(10.5, 0.6, size=n)
    x[:, 2] = rng.poisson(0.5, size=n)
    x[:, 3] = rng.uniform(0.0, 1.0, size=n)
    x[:, 5] = rng.integers(0, 20, size=n)
    region = np.random.default_rng(78).normal(0.0, 0.4, 20)
    z = (-3.6 + 0.9 * x[:, 0] - 1.1 * (x[:, 1] - 10.5) + 0.5 * x[:, 2] + 1.5 * (x[:, 3] - 0.5) ** 2
         + region[x[:, 5].astype(int)])
    y = (rng.random(n) < 1.0 / (1.0 + np.exp(-z))).astype(float)
    x[rng.random(n) < 0.05, 3] = np.nan
    return x, y


def auc(y, scores):
    ranks = np.empty(len(scores))
    ranks[np.argsort(scores, kind="mergesort")] = np.arange(1, len(scores) + 1)
    _, tie, counts = np.unique(scores, return_inverse=True, return_counts=True)
    ranks = (np.bincount(tie, ranks) / counts)[tie]
    pos = y > 0.5
    return (ranks[pos].sum() - pos.sum() * (pos.sum() + 1) / 2) / (pos.sum() * (~pos).sum())


def credit_fit_of(n, lr, policy, signs, seed):
    from ornavex import OrnavexModel
    x, y = credit_rows(n, 3 * seed)
    x_stop, y_stop = credit_rows(n // 2, 3 * seed + 1)
    model = OrnavexModel(task="binary", learning_rate=lr, grow_policy=policy, seed=seed, monotone_constraints=signs,
                         cat_features=CREDIT_CATS, early_stopping_rounds=30)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model.fit(x, y, 3000, eval_x=x_stop, eval_y=y_stop, sample_weight=np.where(y > 0.5, 1.0, 2.0))
    return model


def credit(args):
    table_head(f"{'rows':>6}{'lr':>6} {'policy':<10} | {'rounds free':>11} {'mono':>6} | {'AUC free':>8} {'mono':>7}"
               f" | {'loss free':>9} {'mono':>7}")
    for n, lr in [(5000, lr) for lr in (0.05, 0.1, 0.2, 0.3)] + [(20000, lr) for lr in (0.05, 0.1, 0.3)]:
        for policy in ("depthwise", "leafwise"):
            figures = np.zeros((2, 3))
            for seed in range(args.seeds):
                x_new, y_new = credit_rows(20000, 3 * seed + 2)
                for i, signs in enumerate(([], CREDIT_SIGNS)):
                    model = credit_fit_of(n, lr, policy, signs, seed)
                    raw = np.asarray(model.predict(x_new))
                    loss = float(np.mean(np.logaddexp(0.0, raw) - y_new * raw))
                    figures[i] += np.array([model.n_trees(), auc(y_new, raw), loss]) / args.seeds
            (rf, af, lf), (rm, am, lm) = figures
            print(f"{n:>6}{lr:>6} {policy:<10} | {rf:>11.1f} {rm:>6.1f} | {af:>8.4f} {am:>7.4f} | {lf:>9.4f} {lm:>7.4f}",
                  flush=True)


def credit_fit(args):
    from ornavex import OrnavexModel
    x, y = credit_rows(30000, 0)
    model = OrnavexModel(task="binary", learning_rate=0.1, seed=0, monotone_constraints=CREDIT_SIGNS,
                         cat_features=CREDIT_CATS)
    model.fit(x, y, 50, sample_weight=np.where(y > 0.5, 1.0, 2.0))


def far_fits(policy, shift, split):
    """Rounds kept and median fit seconds of the free and the constrained fit."""
    import time
    from ornavex import OrnavexModel
    rows = np.loadtxt(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "data",
                                   "breast_cancer_wisconsin.csv"), delimiter=",", skiprows=1)
    order = np.random.default_rng(split).permutation(len(rows))
    train, stop = rows[order[:400]], rows[order[400:]]
    x, y = train[:, :-1], train[:, -1]
    corr = np.array([np.corrcoef(x[:, j], y)[0, 1] for j in range(x.shape[1])])
    signs = [0] * x.shape[1]
    for j in np.argsort(-np.abs(corr))[:3]:
        signs[j] = int(np.sign(corr[j]))
    start = np.log(y.mean() / (1.0 - y.mean())) + shift
    kept, seconds = [0, 0], [[], []]
    for _ in range(3):
        for i, constraint in enumerate(([], signs)):
            model = OrnavexModel(task="binary", learning_rate=0.1, max_depth=4, seed=split, grow_policy=policy,
                                 monotone_constraints=constraint, early_stopping_rounds=30)
            begin = time.perf_counter()
            model.fit(x, y, 3000, init_score=np.full(len(y), start), eval_x=stop[:, :-1], eval_y=stop[:, -1],
                      eval_init_score=np.full(len(stop), start))
            seconds[i].append(time.perf_counter() - begin)
            kept[i] = model.n_trees()
    return kept, [float(np.median(s)) for s in seconds]


def far_cost(args):
    table_head(f"{'policy':<10}{'shift':>6}{'split':>6} | {'rounds free':>11} {'mono':>6} | {'s free':>7} {'mono':>7}"
               f" {'ratio':>6}")
    ratios_seen = []
    for policy in ("depthwise", "leafwise", "oblivious"):
        for shift in (-4.0, -5.0):
            for split in range(args.seeds):
                (rf, rm), (sf, sm) = far_fits(policy, shift, split)
                ratios_seen.append(sm / sf)
                print(f"{policy:<10}{shift:>6}{split:>6} | {rf:>11} {rm:>6} | {sf:>7.3f} {sm:>7.3f} {sm / sf:>6.2f}",
                      flush=True)
    print(f"median ratio {np.median(ratios_seen):.2f}")


START_LIMIT = 0.1


def start_group(task, index, depth, lr, constrained):
    return {"seed": 77, "index": index, "task": task, "fit": {"monotone": constrained},
            "settings": {"max_depth": depth, "learning_rate": lr, "seed": index, "max_delta_step": START_LIMIT}}


def own_start_loss(group, rows, shift, sign):
    settings = {"cat_features": CATS, "monotone_constraints": [sign if group["fit"]["monotone"] else 0, 0, 0, 0]}
    return property_sweep.early_stopped_loss(group, rows, shift, settings)[0]


def peer_start_loss(group, rows, shift, sign):
    import xgboost
    task, s = group["task"], group["settings"]
    train, stop, held = ({**r, "init": r["init"] + shift} for r in rows)
    signs = [sign if group["fit"]["monotone"] else 0, 0, 0, 0]
    params = {"objective": {"poisson": "count:poisson", "binary": "binary:logistic"}[task], "eta": s["learning_rate"],
              "max_depth": s["max_depth"], "max_delta_step": s["max_delta_step"], "seed": s["seed"], "nthread": 1,
              "monotone_constraints": "(" + ",".join(map(str, signs)) + ")", "tree_method": "hist",
              "eval_metric": {"poisson": "poisson-nloglik", "binary": "logloss"}[task]}
    booster = xgboost.train(params, xgboost.DMatrix(train["x"], train["y"], base_margin=train["init"]),
                            property_sweep.START_ROUNDS,
                            evals=[(xgboost.DMatrix(stop["x"], stop["y"], base_margin=stop["init"]), "stop")],
                            early_stopping_rounds=property_sweep.START_PATIENCE, verbose_eval=False)
    raw = booster.predict(xgboost.DMatrix(held["x"], base_margin=held["init"]), output_margin=True,
                          iteration_range=(0, booster.best_iteration + 1))
    return property_sweep.training_loss(task, held["y"], np.exp(raw) if task == "poisson" else raw, None)


def start_limit(args):
    fitters = with_peer(args, own_start_loss, peer_start_loss, "xgboost")
    table_head(f"{'task':<8}{'depth':>6}{'lr':>5}{'shift':>6}" +
               "".join(f" | {name + ' mono':>12} {'free':>6}" for name in fitters))
    index = 0
    for task in ("poisson", "binary"):
        for depth in (2, 4):
            for lr in (0.1, 0.5):
                for shift in (-3.0, 3.0):
                    index += 1
                    sign = 1 if index % 2 == 0 else -1
                    cells = []
                    for fit_loss in fitters.values():
                        for constrained in (True, False):
                            group = start_group(task, index, depth, lr, constrained)
                            ratios = []
                            for k in range(property_sweep.START_DRAWS):
                                rows = [property_sweep.true_sign_rows(group, seed + 1000 * k, n, sign, 0.0)
                                        for seed, n in zip((31, 32, 33), property_sweep.START_ROWS)]
                                far, level = (fit_loss(group, rows, s, sign) for s in (shift, 0.0))
                                ratios.append(far / level)
                            cells.append(float(np.median(ratios)))
                    print(f"{task:<8}{depth:>6}{lr:>5}{shift:>+6.0f}" +
                          "".join(f" | {cells[i]:>12.3f} {cells[i + 1]:>6.3f}" for i in range(0, len(cells), 2)),
                          flush=True)


CASES = {"ratios": ratios, "friedman1": friedman1, "steps": steps, "credit": credit, "credit_fit": credit_fit, "far_cost": far_cost,
         "start_limit": start_limit}


def main():
    parser = case_parser(__doc__, CASES)
    parser.add_argument("--peer", action="store_true", help="ratios, start_limit: add a peer library's fits")
    parser.add_argument("--rows", type=int, default=1000, help="friedman1: training rows")
    parser.add_argument("--rounds", type=int, default=ROUNDS, help="friedman1: rounds")
    parser.add_argument("--seeds", type=int, default=2, help="credit and far_cost: seeds (splits) per cell")
    run_cases(parser.parse_args(), CASES)


if __name__ == "__main__":
    main()
