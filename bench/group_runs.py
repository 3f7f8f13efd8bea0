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
