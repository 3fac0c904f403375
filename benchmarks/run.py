"""Runs every benchmark case and prints one table.

    python3 benchmarks/run.py            # all cases
    python3 benchmarks/run.py svd ccd    # only groups whose name contains a word

'speed-up' is the reference time divided by _libwexa's time (above 1: faster);
'peak' is the extra resident memory of one call over its arguments. A reference
that would take too long runs a fraction of its work, timed and scaled up
(the label says so)."""
from __future__ import annotations

import glob
import importlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import measure_in_subprocess  # noqa: E402


def main(filters: list[str]) -> None:
    here = os.path.dirname(os.path.abspath(__file__))
    modules = sorted(os.path.basename(p)[:-3] for p in glob.glob(os.path.join(here, "bench_*.py")))
    header = f"{'function':<34} {'size':<22} {'libwexa ms':>11} {'reference ms':>13} {'speed-up':>9} {'peak MB':>8} {'ref peak MB':>11}  reference"
    print(header)
    print("-" * len(header))
    for name in modules:
        mod = importlib.import_module(name)
        for i, case in enumerate(mod.CASES):
            if filters and not any(f in case.group for f in filters):
                continue
            ours = measure_in_subprocess(name, i, "ours")
            line = f"{case.group:<34} {case.size:<22} {1e3 * ours['seconds']:>11.3f}"
            if case.theirs is not None:
                ref = measure_in_subprocess(name, i, "theirs")
                ref["seconds"] *= case.theirs_scale
                ratio = ref["seconds"] / ours["seconds"]
                line += f" {1e3 * ref['seconds']:>13.3f} {ratio:>8.2f}x {ours['peak_mb']:>8.1f} {ref['peak_mb']:>11.1f}  {case.theirs_label}"
            else:
                line += f" {'-':>13} {'-':>9} {ours['peak_mb']:>8.1f} {'-':>11}  {case.theirs_label}"
            print(line, flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
