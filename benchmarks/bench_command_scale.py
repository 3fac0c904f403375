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


# Runs a command and prints, after its output, the peak resident size of its
# largest process (the drawing process included) and of every process of its
# tree as seen by polling: the command itself and, with --workers, the Dask
# workers (whose high-water marks only grow, so the last reading before a
# process ends is its peak, to within the last half second).
MEASURED = """
import json, os, resource, subprocess, sys, threading, time
command = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
peaks = {}

def tree():
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                parents[int(entry)] = int(open(f"/proc/{entry}/stat").read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    found, todo = [], [command.pid]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(child for child, parent in parents.items() if parent == pid)
    return found

def watch():
    while command.poll() is None:
        for pid in tree():
            try:
                status = open(f"/proc/{pid}/status").read()
                line = open(f"/proc/{pid}/cmdline").read().replace("\\0", " ")
            except OSError:
                continue
            hwm = [int(l.split()[1]) for l in status.splitlines() if l.startswith("VmHWM")]
            if hwm:
                role = "command" if pid == command.pid else ("dask" if "spawn" in line or "distributed" in line
                                                             else "child")
                peaks[pid] = (role, max(hwm[0] / 1024, peaks.get(pid, ("", 0))[1]))
        time.sleep(0.5)

watcher = threading.Thread(target=watch)
watcher.start()
out, err = command.communicate()
watcher.join()
sys.stdout.write(out)
sys.stderr.write(err)
print(json.dumps({"largest": resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024,
                  "processes": sorted(peaks.values(), key=lambda p: -p[1])}))
sys.exit(command.returncode)
"""


def _measure(arguments: list[str]) -> tuple[float, float, str, list]:
    """Wall time, peak resident MB of the largest process, stdout, and the
    (role, peak MB) of every process of the command's tree."""
    start = time.perf_counter()
    done = subprocess.run([sys.executable, "-c", MEASURED, sys.executable, *arguments], env=_environment(),
                          capture_output=True, text=True)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        raise RuntimeError(f"{arguments[:3]} failed: {done.stderr.strip()}")
    out, peaks = done.stdout.rstrip("\n").rsplit("\n", 1)
    peaks = json.loads(peaks)
    return seconds, peaks["largest"], out, peaks["processes"]


def _same_tables(folder: Path, other: Path) -> bool:
    """Whether two runs' Parquet tables hold the same values."""
    import pandas as pd

    names = sorted(p.name for p in folder.glob("*.parquet"))
    return names == sorted(p.name for p in other.glob("*.parquet")) and all(
        pd.read_parquet(folder / name).equals(pd.read_parquet(other / name)) for name in names)


def rows() -> Iterator[str]:
    """The rows, each as soon as it is measured (a run at 10^7 lines takes minutes)."""
    folder = Path(os.environ.get("WEXA_BENCH_FILES", tempfile.gettempdir())) / "wexa-bench-command"
    folder.mkdir(parents=True, exist_ok=True)
    parquet, text = study_files(folder)
    size = f"{LINES} lines, {LINES // 25} units"
    _, _, out, _ = _measure(["-c", LIBRARY, str(parquet)])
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
        ("fit Parquet --workers 2, Parquet tables", [str(parquet), "--workers", "2", "--tables", "parquet"]),
    ]
    for k, (label, extra) in enumerate(runs):
        out_dir = folder / f"results-{k}"
        seconds, peak, _, processes = _measure(["-m", "wexa", "fit", *extra, *ANALYSIS, "--out", str(out_dir)])
        sizes = sum(p.stat().st_size for p in out_dir.glob("connections.*")) / 1e6
        note = ""
        if "--workers" in extra:
            workers = [mb for role, mb in processes if role == "dask"]
            client = max(mb for role, mb in processes if role == "command")
            same = _same_tables(out_dir, folder / "results-0")
            note = (f"; client {client / 1024:.2f} GB, Dask processes "
                    f"{', '.join(f'{mb / 1024:.2f}' for mb in workers)} GB; "
                    f"tables {'equal to' if same else 'DIFFERENT from'} the single-machine run")
        yield (f"{GROUP + ': ' + label:<34} {size:<22} {1e3 * seconds:>11.1f} {'-':>13} {'-':>9} "
               f"{peak:>8.1f} {'-':>11}  {seconds / library_seconds:.2f}x library time, "
               f"{peak / library_peak:.2f}x its peak; connections {sizes:.0f} MB{note}")


if __name__ == "__main__":
    for line in rows():
        print(line, flush=True)
