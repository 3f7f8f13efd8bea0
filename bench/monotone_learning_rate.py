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


def ratios(args):
    fitters = {"ornavex": own_loss}
    if args.peer:
        try:
            import lightgbm  # noqa: F401
            fitters["peer"] = peer_loss
        except ImportError:
            print("no peer library installed: its columns are left out")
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


CASES = {"ratios": ratios, "friedman1": friedman1, "steps": steps}


def main():
    parser = case_parser(__doc__, CASES)
    parser.add_argument("--peer", action="store_true", help="ratios: add a peer library's fits")
    parser.add_argument("--rows", type=int, default=1000, help="friedman1: training rows")
    parser.add_argument("--rounds", type=int, default=ROUNDS, help="friedman1: rounds")
    run_cases(parser.parse_args(), CASES)


if __name__ == "__main__":
    main()
