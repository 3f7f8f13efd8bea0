"""The driver the random-group sweeps share: draws each group, runs its checks in a pool of
processes and hands back the results in group order, a crash counted as a finding."""
import functools
import multiprocessing


def _checked(make_group, run_group, args):
    seed, index = args
    group = make_group(seed, index)
    try:
        return group, run_group(group)
    except Exception as e:  # a crash is a finding too
        return group, [("crashed", False, f"{type(e).__name__}: {e}")]


def checked_groups(make_group, run_group, seed, n_groups, jobs):
    """(group, results) for groups 0 .. n_groups - 1 of `seed`, in order, over `jobs` processes."""
    work = [(seed, i) for i in range(n_groups)]
    with multiprocessing.Pool(jobs) as pool:
        yield from pool.imap(functools.partial(_checked, make_group, run_group), work)


def tally(runs, properties, aside=lambda prop, ok, detail: False):
    """Over (group, results) runs: the checks per property, the flagged (group, detail) per
    property and for crashes, the refused (group, message), and the (group, prop, detail) of the
    results `aside` keeps out of the flagged ones."""
    checked = {p: 0 for p in properties}
    flagged = {p: [] for p in list(properties) + ["crashed"]}
    refused, kept = [], []
    for group, results in runs:
        for prop, ok, detail in results:
            if prop == "refused":
                refused.append((group, detail))
                continue
            if prop in checked:
                checked[prop] += 1
            if aside(prop, ok, detail):
                kept.append((group, prop, detail))
            elif not ok:
                flagged[prop].append((group, detail))
    return checked, flagged, refused, kept


def print_counts(n_groups, seed, properties, checked, flagged, refused):
    """The table every sweep prints first."""
    print(f"{n_groups} groups (seed {seed}), {len(refused)} refused by fit")
    print(f"{'property':<10} {'checked':>8} {'flagged':>8}")
    for prop in properties:
        print(f"{prop:<10} {checked[prop]:>8} {len(flagged[prop]):>8}")
    if flagged["crashed"]:
        print(f"{'crashed':<10} {'':>8} {len(flagged['crashed']):>8}")
