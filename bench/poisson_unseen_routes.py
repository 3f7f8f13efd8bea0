"""Held-out "poisson" deviance where held-out rows take routes no weighted training row took,
under the route rule of each build given: six seeds per data kind and row sampling (default,
subsample_rate=0.8, use_bootstrap), paired by seed.

  claims     the claims-like set of bench/unseen_routes.py (exposure offsets, a 250-level Zipf
             postcode and a 15-level region, 2 % NaN; new postcodes held out), 100 rounds
  friedman   friedman1 (4,000 training rows) with counts ~ Poisson(exp((y - 14) / 5)), held-out
             rows with 10 % NaN cells where training had none, 100 rounds
  zipf       the rows of tests/python/test_untaken_routes.py (three numeric columns, an 80-level Zipf
             code, exposures as offsets, gamma-mixed counts), 2,000 training rows; a third of the
             held-out rows with NaN in the strongest column, 60 rounds

    python bench/poisson_unseen_routes.py --pythons /work/ref/venv-base/bin/python .venv/bin/python

Prints, per data kind and sampling, each build's mean deviance, the seeds on which the last build
is better / worse than the first, and the largest held-out prediction over the largest label.
"""
import argparse
import json
import pathlib
import subprocess
import sys

import numpy as np

SEEDS = range(6)
SAMPLING = {"default": {}, "subsample 0.8": {"subsample_rate": 0.8}, "bootstrap": {"use_bootstrap": True}}


def friedman_counts(seed):
    from sklearn.datasets import make_friedman1

    x, y = make_friedman1(n_samples=6000, n_features=10, noise=1.0, random_state=seed)
    rng = np.random.default_rng(seed)
    counts = rng.poisson(np.exp((y - 14) / 5)).astype(float)
    held = x[4000:].copy()
    held[rng.random(held.shape) < 0.1] = np.nan
    return (x[:4000], counts[:4000], None), (held, counts[4000:], None)


def zipf_rows(seed):
    import test_untaken_routes

    x, y, offset = test_untaken_routes.rows("poisson", 3000, seed)
    held = test_untaken_routes.held_out_with_new_nan(x[2000:])
    return (x[:2000], y[:2000], offset[:2000]), (held, y[2000:], offset[2000:])


def fits():
    here = pathlib.Path(__file__).resolve().parent
    sys.path[:0] = [str(here), str(here.parent / "tests/python")]
    import test_untaken_routes
    import unseen_routes
    from ornavex import OrnavexModel

    kinds = {"claims": (unseen_routes.claims_split, unseen_routes.CLAIMS_CATS, 100),
             "friedman": (friedman_counts, None, 100), "zipf": (zipf_rows, test_untaken_routes.CATEGORICAL, 60)}
    out = []
    for kind, (make, cats, rounds) in kinds.items():
        for seed in SEEDS:
            (xt, yt, ot), (xh, yh, oh) = make(seed)
            for name, sampling in SAMPLING.items():
                model = OrnavexModel(task="poisson", seed=seed, **({"cat_features": cats} if cats else {}), **sampling)
                model.fit(xt, yt, rounds, **({} if ot is None else {"init_score": ot}))
                p = np.asarray(model.predict(xh, **({} if oh is None else {"init_score": oh})))
                out.append([kind, name, seed, unseen_routes.poisson_deviance(yh, p), float(p.max() / yt.max())])
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pythons", nargs="*", default=None, help="interpreters to compare, one column each")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        print(json.dumps(fits()))
        return
    names = args.pythons or [sys.executable]
    runs = [json.loads(subprocess.run([p, __file__, "--worker"], capture_output=True, text=True, check=True)
                       .stdout.strip().splitlines()[-1]) for p in names]
    print("| data | sampling | " + " | ".join(f"{p} deviance" for p in names)
          + " | last vs first: better / worse | " + " | ".join(f"{p} max / label max" for p in names) + " |")
    print("|---" * (3 + 2 * len(names)) + "|")
    for kind, sampling in dict.fromkeys((r[0], r[1]) for r in runs[0]):
        rows = [np.array([r[3:] for r in run if r[0] == kind and r[1] == sampling]) for run in runs]
        paired = f"{int((rows[-1][:, 0] < rows[0][:, 0]).sum())} / {int((rows[-1][:, 0] > rows[0][:, 0]).sum())}"
        print(f"| {kind} | {sampling} | " + " | ".join(f"{r[:, 0].mean():.4f}" for r in rows) + f" | {paired} | "
              + " | ".join(f"{r[:, 1].max():.3g}" for r in rows) + " |")


if __name__ == "__main__":
    main()
