"""Whether fits with `cat_fold_evidence` serve what their labels say: per task (poisson with and
without an exposure offset, regression, binary, multiclass), with and without monotone_constraints
on the numeric column the label rises with, on a 20- to 60-level categorical column and
heavy-tailed counts (the largest training count 1e4) at learning rate 1.0 by default, the served
mean over the label mean on the training rows and on held-out rows of the same generator, and the
held-out loss against the same fit without `cat_fold_evidence`, over several seeds.

    python bench/fold_evidence_served_mean.py [--seeds 6] [--rows 600] [--held-out 20000] [--rounds 100]
                                              [--lr 1.0]
"""
import argparse
import warnings

import numpy as np

import ornavex
from fold_evidence_held_out import held_out_loss


def draw(task, seed, n, held_out, levels):
    """Numeric columns 0-2 (the label rises with column 0) and a categorical column 3 of `levels`
    levels with effects of unit spread. "poisson" counts are heavy-tailed: an exposure times
    exp(2 x0 + level) times a gamma factor, scaled so that the largest training count is 1e4."""
    rng = np.random.default_rng(seed)
    effects = rng.normal(0.0, 1.0, levels)

    def rows(m):
        x = rng.normal(size=(m, 4))
        x[:, 3] = rng.integers(0, levels, m)
        eta = 2.0 * x[:, 0] + effects[x[:, 3].astype(int)]
        exposure = np.clip(rng.beta(2.0, 1.0, m), 0.01, 1.0)
        if task == "poisson":
            y = exposure * np.exp(eta) * rng.gamma(1.0, size=m)
        elif task == "regression":
            y = eta + rng.normal(size=m)
        elif task == "binary":
            y = (eta + rng.logistic(size=m) > 0).astype(np.float64)
        else:
            y = np.digitize(eta + rng.logistic(size=m), [-1.0, 1.0]).astype(np.float64)
        return x, y, np.log(exposure)

    train, test = rows(n), rows(held_out)
    if task == "poisson":
        scale = 1e4 / train[1].max()
        train, test = [(x, np.round(y * scale), off) for x, y, off in (train, test)]
    return train, test


def served(task, raw, n):
    """Means for "poisson" and "regression", probabilities for "binary", an n x K matrix of class
    probabilities for "multiclass"."""
    if task == "multiclass":
        z = raw.reshape(n, -1)
        e = np.exp(z - z.max(axis=1, keepdims=True))
        return e / e.sum(axis=1, keepdims=True)
    if task == "binary":
        return 1.0 / (1.0 + np.exp(-raw))
    return raw


def mean_gap(task, y, p):
    """Served mean over the label mean; for "regression" their difference in label sds, plus 1;
    for "multiclass" the class share ratio farthest from 1."""
    if task == "multiclass":
        shares = np.bincount(y.astype(int), minlength=p.shape[1]) / len(y)
        ratios = p.mean(axis=0) / np.maximum(shares, 1e-12)
        return float(ratios[np.argmax(np.abs(np.log(ratios)))])
    if task == "regression":
        return float(1.0 + (p.mean() - y.mean()) / y.std())
    return float(p.mean() / y.mean())


def fit_and_serve(task, cfe, monotone, offset, train, test, rounds, lr, seed):
    (x, y, off), (xt, yt, off_t) = train, test
    if not offset:
        off = off_t = None
    model = ornavex.OrnavexModel(task=task, seed=seed, learning_rate=lr, cat_features=[False, False, False, True],
                                 cat_fold_evidence=cfe, monotone_constraints=[1, 0, 0, 0] if monotone else [])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model.fit(x, y, rounds, init_score=off)
    raw, raw_t = np.asarray(model.predict(x, init_score=off)), np.asarray(model.predict(xt, init_score=off_t))
    return (mean_gap(task, y, served(task, raw, len(y))), mean_gap(task, yt, served(task, raw_t, len(yt))),
            held_out_loss(task, yt, raw_t))


CASES = [("poisson", False, False), ("poisson", True, False), ("poisson", False, True), ("poisson", True, True),
         ("regression", False, False), ("regression", True, False), ("binary", False, False),
         ("binary", True, False), ("multiclass", False, False), ("multiclass", True, False)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, default=6)
    parser.add_argument("--rows", type=int, default=600)
    parser.add_argument("--held-out", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument("--lr", type=float, default=1.0)
    args = parser.parse_args()
    print(f"{args.rows} training and {args.held_out} held-out rows, {args.rounds} rounds, lr {args.lr}, depth 6; "
          f"levels 20/40/60 by seed; {args.seeds} seeds")
    header = (f"{'task':>10} {'mono':>4} {'offs':>4} | {'train mean/label':>17} {'held-out mean/label':>20} | "
              f"{'without':>15} | {'held-out loss cfe':>17} {'without':>8} {'worse':>5}")
    print(header)
    print("-" * len(header))
    for task, monotone, offset in CASES:
        ratios, held, losses, plain, plain_held = [], [], [], [], []
        for s in range(args.seeds):
            train, test = draw(task, s, args.rows, args.held_out, (20, 40, 60)[s % 3])
            r, rt, lt = fit_and_serve(task, True, monotone, offset, train, test, args.rounds, args.lr, s)
            ratios.append(r)
            held.append(rt)
            losses.append(lt)
            _, rt, lt = fit_and_serve(task, False, monotone, offset, train, test, args.rounds, args.lr, s)
            plain_held.append(rt)
            plain.append(lt)
        worse = sum(a > b for a, b in zip(losses, plain))
        print(f"{task:>10} {'yes' if monotone else 'no':>4} {'yes' if offset else 'no':>4} | "
              f"{min(ratios):7.2f} - {max(ratios):7.2f} {min(held):9.2f} - {max(held):8.2f} "
              f"{min(plain_held):6.2f} - {max(plain_held):6.2f} | "
              f"{np.mean(losses):17.4f} {np.mean(plain):8.4f} {worse:>3}/{args.seeds}", flush=True)
    print("mean/label: served mean over label mean (regression: 1 + their difference in label sds; "
          "multiclass: the class share ratio farthest from 1); loss: held-out deviance (poisson), RMSE, "
          "log loss; worse: seeds where the cfe fit is worse")


if __name__ == "__main__":
    main()
