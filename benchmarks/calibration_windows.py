"""Calibration of the CCD window that `wexa.ccd` suggests, by simulation:

* independent codes (no line depends on another): the share of data sets
  whose window is 1 line, which the family-wise test should hold near
  1 - alpha = 95 %;
* one code that copies another from two lines before, lag 1 independent:
  the share whose window is 3 lines and whose remark names lag 2;
* a million lines with a strong lag-1 dependency and a weak lag-5 echo
  (far below half the lag-1 association): the window must not reach it.

Every data set comes from its own seed; the run takes a minute or two.
Usage: python3 benchmarks/calibration_windows.py [--sets N]"""
from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np
import pandas as pd
from scipy.stats import binomtest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "python"))
import wexa  # noqa: E402

CODES = [f"C{i}" for i in range(4)]


def coded_lines(seed: int, copies: list[tuple[int, int, int, float]], conversations: int = 10,
                lines: int = 200) -> pd.DataFrame:
    """Codes present with probability 0.3 in every line, except that for each
    (source, to, lag, rate) code `to` takes the value of code `source` of the
    line `lag` lines before, with probability `rate`."""
    rng = np.random.default_rng(seed)
    frames = []
    for c in range(conversations):
        x = (rng.random((lines, len(CODES))) < 0.3).astype(np.int8)
        for source, to, lag, rate in copies:
            copy = rng.random(lines - lag) < rate
            x[lag:, to] = np.where(copy, x[:-lag, source], x[lag:, to])
        frames.append(pd.DataFrame(x, columns=CODES).assign(conv=c))
    return pd.concat(frames, ignore_index=True)


def share(hits: int, sets: int) -> str:
    interval = binomtest(hits, sets).proportion_ci(0.95)
    return f"{hits} of {sets} data sets ({100 * hits / sets:.0f} %, 95 % CI {100 * interval.low:.0f} to " \
           f"{100 * interval.high:.0f} %)"


def windows(copies, sets: int, first_seed: int) -> list:
    return [wexa.ccd(coded_lines(first_seed + k, copies), conversation="conv", codes=CODES, seed=k)
            for k in range(sets)]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sets", type=int, default=100, help="data sets per condition (default: 100)")
    sets = parser.parse_args().sets
    start = time.perf_counter()

    independent = windows([], sets, 0)
    ones = sum(result.window_size == 1 for result in independent)
    print(f"independent codes: window 1 in {share(ones, sets)}; "
          f"windows otherwise: {sorted(r.window_size for r in independent if r.window_size != 1)}")

    lag2 = windows([(0, 1, 2, 0.5)], sets, 10_000)
    threes = sum(result.window_size == 3 and "lag 2 " in result.remark for result in lag2)
    counts = np.bincount([r.window_size for r in lag2]).tolist()
    print(f"C1 copies C0 at lag 2 (rate 0.5): window 3, lag 2 named, in {share(threes, sets)}; "
          f"windows: {counts} (count per window size 0, 1, 2, ...)")

    big = coded_lines(20_000, [(0, 1, 1, 0.8), (2, 3, 5, 0.1)], conversations=1000, lines=1000)
    result = wexa.ccd(big, conversation="conv", codes=CODES, max_window=8)
    lags = result.lags.set_index("lag")
    print(f"1,000,000 lines, lag-1 copy (0.8) and weak lag-5 echo (0.1): window {result.window_size}; "
          f"lag 5: association {lags.loc[5, 'frob_unbiased_signed']:.4f} against "
          f"{lags.loc[1, 'frob_unbiased_signed']:.4f} at lag 1, family-wise p {lags.loc[5, 'p_familywise']:.2f}, "
          f"in window {bool(lags.loc[5, 'in_window'])}")
    print(f"remark: {result.remark}")
    print(f"({time.perf_counter() - start:.0f} s)")


if __name__ == "__main__":
    main()
