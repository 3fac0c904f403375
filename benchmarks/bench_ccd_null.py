"""wexa.ccd with its null reference of shuffled lines (99 shuffles, whose
lag curves the engine computes on all cores without the interpreter lock,
from counts of line-pattern pairs where the table has few distinct lines)
against the way one would write it with pandas (a groupby sample per
shuffle, then one ccd_window call), and, for scale, the bare ccd_window
calls on shuffles drawn in advance: what any null of 99 separate calls
pays before it draws a single shuffle.

`rows` measures wexa.ccd at scale against reading the table and
accumulating it, in the same process: WEXA_BENCH_CCD_LINES lines (default
10^6; conversations of 100 lines, 0/1 codes that echo codes one and two
lines back) with 9 and with 20 codes, window search to 20 lines, 99
shuffles. Its goal is a ccd within 10 times read + accumulate."""
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd

import _libwexa as w
from harness import Case

# The analysis package of this checkout, also where an older copy is installed.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "python"))
import wexa  # noqa: E402

CODES = [f"c{i}" for i in range(8)]
SHUFFLES = 99


def _table(conversations, lines):
    def setup():
        rng = np.random.default_rng(0)
        n = conversations * lines
        frame = pd.DataFrame((rng.random((n, len(CODES))) < 0.2).astype(float), columns=CODES)
        frame.insert(0, "conv", np.repeat(np.arange(conversations), lines))
        return (frame,)
    return setup


def ours(table):
    return wexa.ccd(table, conversation="conv", codes=CODES, null_permutations=SHUFFLES)


def pandas_shuffles(table):
    observed = w.ccd_window([g[CODES].to_numpy() for _, g in table.groupby("conv")], 20, 10)
    curves = []
    for r in range(SHUFFLES):
        shuffled = table.groupby("conv", group_keys=False).sample(frac=1.0, random_state=r)
        curves.append(w.ccd_window([g[CODES].to_numpy() for _, g in shuffled.groupby("conv")], 20, 10)
                      ["frob_unbiased_signed"])
    return observed, np.array(curves)


def _shuffled_lists(conversations, lines):
    def setup():
        (frame,) = _table(conversations, lines)()
        rng = np.random.default_rng(0)
        parts = [frame.loc[frame["conv"] == c, CODES].to_numpy() for c in range(conversations)]
        return ([[rng.permutation(p) for p in parts] for _ in range(SHUFFLES + 1)],)
    return setup


def bare_calls(shuffles):
    return [w.ccd_window(convs, 20, 10) for convs in shuffles]


CASES = [
    Case("ccd null reference (99 shuffles)", "50 x (300x8), w=20", _table(50, 300), ours, pandas_shuffles,
         "pandas groupby sample per shuffle"),
    Case("ccd null reference (99 shuffles)", "50 x (300x8), w=20", _shuffled_lists(50, 300), bare_calls,
         None, "100 bare ccd_window calls alone"),
    Case("ccd null reference (99 shuffles)", "300 x (40x8), w=20", _table(300, 40), ours, pandas_shuffles,
         "pandas groupby sample per shuffle"),
    Case("ccd null reference (99 shuffles)", "300 x (40x8), w=20", _shuffled_lists(300, 40), bare_calls,
         None, "100 bare ccd_window calls alone"),
]


GROUP = "ccd at scale"
LINES = int(os.environ.get("WEXA_BENCH_CCD_LINES", 1_000_000))

AT_SCALE = """
import json, sys, time
import wexa
path, k = sys.argv[1], int(sys.argv[2])
codes = [f"c{a:02d}" for a in range(k)]
start = time.perf_counter()
table = wexa.read_table(path)
read = time.perf_counter() - start
start = time.perf_counter()
wexa.accumulate(table, units=["conv", "speaker"], conversation="conv", codes=codes, window=4)
accumulate = time.perf_counter() - start
start = time.perf_counter()
result = wexa.ccd(table, conversation="conv", codes=codes, max_window=20, null_permutations=99)
ccd = time.perf_counter() - start
print(json.dumps({"read": read, "accumulate": accumulate, "ccd": ccd, "window": result.window_size}))
"""


def study_file(folder: Path, lines: int, k: int) -> Path:
    """Conversations of 100 lines; each code repeats itself one line later
    (p = 0.2) and copies the next code two lines later (p = 0.3)."""
    path = folder / f"ccd-{lines}-{k}.csv"
    if path.exists():
        return path
    rng = np.random.default_rng(k)
    x = (rng.random((lines, k)) < 0.2).astype(np.int8)
    position = np.arange(lines) % 100
    for t in range(1, 100):
        rows = np.flatnonzero(position == t)
        x[rows] = np.where(rng.random((len(rows), k)) < 0.2, x[rows - 1], x[rows])
        if t >= 2:
            x[rows] = np.where(rng.random((len(rows), k)) < 0.3, np.roll(x[rows - 2], 1, axis=1), x[rows])
    frame = pd.DataFrame(x, columns=[f"c{a:02d}" for a in range(k)])
    frame.insert(0, "conv", np.arange(lines) // 100)
    frame.insert(1, "speaker", frame["conv"] * 4 + rng.integers(0, 4, lines))
    frame.to_csv(path, index=False)
    return path


def rows():
    folder = Path(os.environ.get("WEXA_BENCH_FILES", tempfile.gettempdir())) / "wexa-bench-ccd"
    folder.mkdir(parents=True, exist_ok=True)
    here = Path(__file__).resolve().parent
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(here.parent / "python"), env.get("PYTHONPATH")) if p)
    for k in (9, 20):
        path = study_file(folder, LINES, k)
        done = subprocess.run([sys.executable, "-c", AT_SCALE, str(path), str(k)], env=env, capture_output=True,
                              text=True, check=True)
        t = json.loads(done.stdout.strip().splitlines()[-1])
        base = t["read"] + t["accumulate"]
        size = f"{LINES} x {k} codes"
        yield (f"{GROUP + ': read + accumulate':<34} {size:<22} {1e3 * base:>11.1f} {'-':>13} {'-':>9} "
               f"{'-':>8} {'-':>11}  read {1e3 * t['read']:.0f} ms, accumulate {1e3 * t['accumulate']:.0f} ms")
        yield (f"{GROUP + ': wexa.ccd':<34} {size:<22} {1e3 * t['ccd']:>11.1f} {'-':>13} {'-':>9} "
               f"{'-':>8} {'-':>11}  {t['ccd'] / base:.1f}x read + accumulate (goal: 10x); window {t['window']}")


if __name__ == "__main__":
    for line in rows():
        print(line, flush=True)
