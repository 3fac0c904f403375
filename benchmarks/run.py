"""Runs every benchmark case and prints one table.

    python3 benchmarks/run.py            # all cases
    python3 benchmarks/run.py svd ccd    # only groups whose name contains a word
    python3 benchmarks/run.py --threads nodes   # default threads against OPENBLAS_NUM_THREADS=1

'speed-up' is the reference time divided by _libwexa's time (above 1: faster);
'peak' is the extra resident memory of one call over its arguments. A reference
that would take too long runs a fraction of its work, timed and scaled up
(the label says so). Times are medians of repeated calls under default
settings, 'spread' their interquartile range.

With --threads, each _libwexa case runs under the default thread settings
and with OPENBLAS_NUM_THREADS=1, alternately in three rounds, and
'default/1' is the ratio of the medians (of the round with the middle
median): the library's own split over the cores and OpenBLAS's thread
pool must not compete, so it should stay at or below 1.1."""
from __future__ import annotations

import glob
import importlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import measure_in_subprocess  # noqa: E402


ROUNDS = 3


def selected_cases(modules: list[str], filters: list[str]):
    """(module name, case index, case) of every case whose group matches a
    filter (all without filters)."""
    for name in modules:
        mod = importlib.import_module(name)
        for i, case in enumerate(mod.CASES):
            if not filters or any(f in case.group for f in filters):
                yield name, i, case


def print_header(header: str) -> None:
    print(header)
    print("-" * len(header))


def compare_threads(modules: list[str], filters: list[str]) -> None:
    print_header(f"{'function':<34} {'size':<22} {'default ms':>11} {'spread':>8} {'1 thread ms':>12} "
                 f"{'spread':>8} {'default/1':>9}")
    for name, i, case in selected_cases(modules, filters):
        # The settings alternate over a few rounds, so that a change in
        # the machine's load falls on both; each setting keeps its middle round.
        runs = {"default": [], "single": []}
        for _ in range(ROUNDS):
            runs["default"].append(measure_in_subprocess(name, i, "ours"))
            runs["single"].append(measure_in_subprocess(name, i, "ours", {"OPENBLAS_NUM_THREADS": "1"}))
        default, single = (sorted(r, key=lambda m: m["seconds"])[len(r) // 2] for r in runs.values())
        print(f"{case.group:<34} {case.size:<22} {1e3 * default['seconds']:>11.3f} "
              f"{1e3 * default['spread']:>8.3f} {1e3 * single['seconds']:>12.3f} "
              f"{1e3 * single['spread']:>8.3f} {default['seconds'] / single['seconds']:>9.2f}", flush=True)


def main(filters: list[str]) -> None:
    here = os.path.dirname(os.path.abspath(__file__))
    modules = sorted(os.path.basename(p)[:-3] for p in glob.glob(os.path.join(here, "bench_*.py")))
    if "--threads" in filters:
        compare_threads(modules, [f for f in filters if f != "--threads"])
        return
    print_header(f"{'function':<34} {'size':<22} {'libwexa ms':>11} {'spread':>8} {'reference ms':>13} {'speed-up':>9} "
                 f"{'peak MB':>8} {'ref peak MB':>11}  reference")
    for name in modules:
        mod = importlib.import_module(name)
        for i, case in enumerate(mod.CASES):
            if filters and not any(f in case.group for f in filters):
                continue
            ours = measure_in_subprocess(name, i, "ours")
            line = f"{case.group:<34} {case.size:<22} {1e3 * ours['seconds']:>11.3f} {1e3 * ours['spread']:>8.3f}"
            if case.theirs is not None:
                ref = measure_in_subprocess(name, i, "theirs")
                ref["seconds"] *= case.theirs_scale
                ratio = ref["seconds"] / ours["seconds"]
                line += f" {1e3 * ref['seconds']:>13.3f} {ratio:>8.2f}x {ours['peak_mb']:>8.1f} {ref['peak_mb']:>11.1f}  {case.theirs_label}"
            else:
                line += f" {'-':>13} {'-':>9} {ours['peak_mb']:>8.1f} {'-':>11}  {case.theirs_label}"
            print(line, flush=True)
        # Measurements that are no timed call (a page in a browser) print rows of their own.
        if hasattr(mod, "rows") and (not filters or any(f in mod.GROUP for f in filters)):
            for line in mod.rows():
                print(line, flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
