"""Every cell of the setting sweep (tests/python/setting_sweep.py), not only the CI share: the
count per verdict and every cell found, grouped by setting and context.

    python bench/setting_sweep_full.py [--jobs N] [--share N] [--only SETTING ...] [--data-seed N] [--dump cells.json]
"""
import argparse
import collections
import json
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests/python"))
import setting_sweep  # noqa: E402


def found(result, results):
    """Per fault, setting and probe: [(context, the warnings the setting added)]."""
    out = collections.defaultdict(lambda: collections.defaultdict(list))
    for cell, verdict in result:
        if verdict in setting_sweep.FAULTS:
            without = results[setting_sweep.key(cell.without, cell.facts)][1]
            added = [m for m in results[setting_sweep.key(cell.with_setting, cell.facts)][1] if m not in without]
            label = f"{cell.name}={cell.value!r}" + (f" with {cell.partners}" if cell.partners else "")
            out[verdict][label].append((cell.context, added))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jobs", type=int, default=None, help="worker processes (default: one per core)")
    parser.add_argument("--share", type=int, default=None, help="run the CI share (1 in N of the pair contexts)")
    parser.add_argument("--only", nargs="+", help="sweep only the cells of these settings")
    parser.add_argument("--data-seed", type=int, help="draw the data from this seed (default 5, the tests' draw)")
    parser.add_argument("--dump", help="write the cells found, with the warnings each setting added, as JSON")
    args = parser.parse_args()
    start = time.time()
    result, results = setting_sweep.sweep(args.share, args.jobs, args.only, args.data_seed)
    print(f"{len(result)} cells, {len(results)} fits, {time.time() - start:.0f} s")
    counts = collections.Counter(v for _, v in result)
    print(" ".join(f"{v}: {n};" for v, n in counts.most_common()))
    faults = found(result, results)
    for verdict in setting_sweep.FAULTS:
        print(f"\n== {verdict}: {counts[verdict]} cells")
        for label, contexts in sorted(faults[verdict].items()):
            print(f"{label} ({len(contexts)}): {'; '.join(c for c, _ in contexts)}")
    if args.dump:
        pathlib.Path(args.dump).write_text(json.dumps(faults, indent=1))


if __name__ == "__main__":
    main()
