"""The whole `wexa fit` command on a large study, against the library calls
it is made of: wall time and peak resident memory of every step, each in a
fresh process, printed by `rows`.

The study: conversations of 100 lines with 4 speakers each (the units,
keyed by group and speaker), 20 binary codes, two groups of conversations;
window 4, a means rotation between the groups, 99 relabellings. Its size is
WEXA_BENCH_COMMAND_LINES lines (default 10^6, 40,000 units; the goal is
10^7, 400,000 units, about 10 GB and several minutes of processor time).

* library: `pd.read_parquet`, then `wexa.accumulate` and `wexa.fit` on the
  table in memory, the peak of each step apart (the kernel's high-water mark
  is reset between steps);
* the command on the Parquet file, with CSV tables (connections.csv in long
  form) and with `--tables parquet`;
* the command on the same lines as CSV, read with `--chunk-lines`.

A command's peak is that of its largest process (the drawing process
shares the command's memory, so the two are not added); "x library"
compares time with accumulate + fit and memory with the peak of the
library run (the table included)."""
from __future__ import annotations

import json
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Iterator

HERE = Path(__file__).resolve().parent
PYTHON_DIR = HERE.parent / "python"

GROUP = "wexa command at scale"
CASES: list = []
LINES = int(os.environ.get("WEXA_BENCH_COMMAND_LINES", 1_000_000))
CODES = [f"c{k:02d}" for k in range(20)]
CHUNK_LINES = 1_000_000
ANALYSIS = ["--units", "grp", "speaker", "--conversation", "conv", "--codes", *CODES, "--window", "4",
            "--groups", "grp", "a", "b", "--permutations", "99"]

LIBRARY = """
import json, sys, time
import pandas as pd
import wexa

def step(name, work):
    with open("/proc/self/clear_refs", "w") as refs:  # resets the peak below
        refs.write("5")
    start = time.perf_counter()
    value = work()
    seconds = time.perf_counter() - start
    peak = [int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM")][0] / 1024
    steps[name] = (seconds, peak)
    return value

steps = {}
codes = [f"c{k:02d}" for k in range(20)]
table = step("read_parquet", lambda: pd.read_parquet(sys.argv[1]))
acc = step("accumulate", lambda: wexa.accumulate(table, units=["grp", "speaker"], conversation="conv",
                                                  codes=codes, window=4))
step("fit", lambda: wexa.fit(acc, wexa.MeansRotation("grp", "a", "b")))
print(json.dumps(steps))
"""


def _environment() -> dict:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(PYTHON_DIR), env.get("PYTHONPATH")) if p)
    return env


def study_files(folder: Path, lines: int = LINES) -> tuple[Path, Path]:
    """The study as Parquet (row groups of whole conversations) and as CSV,
    written a million lines at a time."""
    import numpy as np
    import pyarrow as pa
    import pyarrow.parquet as pq

    parquet, text = folder / f"study-{lines}.parquet", folder / f"study-{lines}.csv"
    if parquet.exists() and text.exists():
        return parquet, text
    writer = None
    with open(text, "w") as csv_file:
        for start in range(0, lines, CHUNK_LINES):
            n = min(CHUNK_LINES, lines - start)
            rng = np.random.default_rng(start)
            line = np.arange(start, start + n)
            conv = line // 100
            columns = {"grp": np.where(conv % 2, "a", "b"), "speaker": conv * 4 + rng.integers(0, 4, n),
                       "conv": conv}
            columns.update({c: (rng.random(n) < 0.2).astype(np.int8) for c in CODES})
            chunk = pa.table(columns)
            if writer is None:
                writer = pq.ParquetWriter(parquet, chunk.schema)
            writer.write_table(chunk)
            chunk.to_pandas().to_csv(csv_file, index=False, header=start == 0)
    writer.close()
    return parquet, text


# Runs a command and prints its peak after its output: the largest resident
# size among this process's descendants, the drawing process included.
MEASURED = """
import resource, subprocess, sys
done = subprocess.run(sys.argv[1:], capture_output=True, text=True)
sys.stdout.write(done.stdout)
sys.stderr.write(done.stderr)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
sys.exit(done.returncode)
"""


def _measure(arguments: list[str]) -> tuple[float, float, str]:
    """Wall time, peak resident MB of the largest process, and stdout."""
    start = time.perf_counter()
    done = subprocess.run([sys.executable, "-c", MEASURED, sys.executable, *arguments], env=_environment(),
                          capture_output=True, text=True)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        raise RuntimeError(f"{arguments[:3]} failed: {done.stderr.strip()}")
    out, peak = done.stdout.rstrip("\n").rsplit("\n", 1)
    return seconds, int(peak) / 1024, out


def rows() -> Iterator[str]:
    """The rows, each as soon as it is measured (a run at 10^7 lines takes minutes)."""
    folder = Path(os.environ.get("WEXA_BENCH_FILES", tempfile.gettempdir())) / "wexa-bench-command"
    folder.mkdir(parents=True, exist_ok=True)
    parquet, text = study_files(folder)
    size = f"{LINES} lines, {LINES // 25} units"
    _, _, out = _measure(["-c", LIBRARY, str(parquet)])
    steps = json.loads(out)
    library_seconds = steps["accumulate"][0] + steps["fit"][0]
    library_peak = max(peak for _, peak in steps.values())
    for name, (seconds, peak) in steps.items():
        yield (f"{GROUP + ': ' + name:<34} {size:<22} {1e3 * seconds:>11.1f} {'-':>13} {'-':>9} "
               f"{peak:>8.1f} {'-':>11}  library step, its own peak")
    runs = [
        ("fit Parquet, --tables parquet", [str(parquet), "--tables", "parquet"]),
        ("fit Parquet, CSV tables", [str(parquet)]),
        (f"fit CSV --chunk-lines {CHUNK_LINES}", [str(text), "--chunk-lines", str(CHUNK_LINES)]),
    ]
    for label, extra in runs:
        out_dir = folder / "results"
        seconds, peak, _ = _measure(["-m", "wexa", "fit", *extra, *ANALYSIS, "--out", str(out_dir)])
        sizes = sum(p.stat().st_size for p in out_dir.glob("connections.*")) / 1e6
        yield (f"{GROUP + ': ' + label:<34} {size:<22} {1e3 * seconds:>11.1f} {'-':>13} {'-':>9} "
               f"{peak:>8.1f} {'-':>11}  {seconds / library_seconds:.2f}x library time, "
               f"{peak / library_peak:.2f}x its peak; connections {sizes:.0f} MB")


if __name__ == "__main__":
    for line in rows():
        print(line, flush=True)
