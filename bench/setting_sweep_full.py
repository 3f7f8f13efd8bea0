"""Every cell of the setting sweep (tests/python/setting_sweep.py), not only the CI share: the
count per verdict and every cell found, grouped by setting and context, with the readers whose
readings differ where a fit changed.

    python bench/setting_sweep_full.py [--jobs N] [--share N] [--only SETTING ...] [--context REGEX]
                                       [--data-seed N] [--dump cells.json]
"""
import argparse
import collections
import json
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests/python"))
import setting_sweep  # noqa: E402


def outcomes(cell, results):
    return (results[setting_sweep.key(cell.without, cell.facts)],
            results[setting_sweep.key(cell.with_setting, cell.facts)])


def found(result, results):
    """Per fault, setting and probe: [(context, the warnings the setting added, the readers that differ)]."""
    out = collections.defaultdict(lambda: collections.defaultdict(list))
    for cell, verdict in result:
        if verdict in setting_sweep.FAULTS:
            without, with_setting = outcomes(cell, results)
            added = [m for m in with_setting[1] if m not in without[1]]
            label = f"{cell.name}={cell.value!r}" + (f" with {cell.partners}" if cell.partners else "")
            readers = setting_sweep.differing_readers(without[0], with_setting[0])
            out[verdict][label].append((cell.context, added, readers))
    return out


def acting_readers(result, results):
    """Of the cells that act, how many only readers other than predict tell apart, per such set of readers."""
    counts = collections.Counter()
    for cell, verdict in result:
        if verdict == "acts":
            readers = setting_sweep.differing_readers(*(r[0] for r in outcomes(cell, results)))
            if "predict" not in readers:
                counts[", ".join(readers)] += 1
    return counts


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jobs", type=int, default=None, help="worker processes (default: one per core)")
    parser.add_argument("--share", type=int, default=None, help="run the CI share (1 in N of the pair contexts)")
    parser.add_argument("--only", nargs="+", help="sweep only the cells of these settings")
    parser.add_argument("--context", help="sweep only the contexts whose names this regular expression finds")
    parser.add_argument("--data-seed", type=int, help="draw the data from this seed (default 5, the tests' draw)")
    parser.add_argument("--dump", help="write the cells found, with the warnings each setting added, as JSON")
    args = parser.parse_args()
    start = time.time()
    result, results = setting_sweep.sweep(args.share, args.jobs, args.only, args.data_seed, args.context)
    print(f"{len(result)} cells, {len(results)} fits, {time.time() - start:.0f} s")
    counts = collections.Counter(v for _, v in result)
    print(" ".join(f"{v}: {n};" for v, n in counts.most_common()))
    other = acting_readers(result, results)
    print(f"acting through readers other than predict alone: {sum(other.values())} cells")
    for readers, n in other.most_common():
        print(f"  {readers}: {n}")
    faults = found(result, results)
    for verdict in setting_sweep.FAULTS:
        print(f"\n== {verdict}: {counts[verdict]} cells")
        for label, contexts in sorted(faults[verdict].items()):
            shown = "; ".join(c + ("" if verdict == "silent" else f" [{', '.join(r)}]") for c, _, r in contexts)
            print(f"{label} ({len(contexts)}): {shown}")
    if args.dump:
        pathlib.Path(args.dump).write_text(json.dumps(faults, indent=1))


if __name__ == "__main__":
    main()
