"""The `wexa` command as a user meets it: wall time of whole runs in fresh
processes (best of a few), printed by `rows`.

* `wexa --help`, against starting the interpreter alone;
* `wexa fit` on the bundled example with the demo's analysis (window from the
  CCD analysis, means rotation, 999 relabellings, 99 CCD shuffles), against
  importing what such a run needs (numpy, pandas, scipy.stats, matplotlib,
  networkx) one after the other in one process: the cost of a serial run
  before it computes anything;
* `wexa fit` on 100,000 lines (the example's meetings repeated) with a fixed
  window, which runs no CCD shuffles, the same with `--ccd`, and the CCD
  analysis of those lines alone.

The "peak MB" column shows the processor time (user + system, the drawing
process included) of the run in seconds instead, "cpu s".

`step_rows` runs the command's analysis in this process (wexa.pipeline) on
WEXA_BENCH_COMMAND_LINES lines (default 10^6; 20,000 units) with
`--window 4 --groups`, with and without the page, and prints each step's
seconds and share of the whole, against reading the file plus accumulating
it: where the next bottleneck is (`--steps`; `--steps --wide` for 20 codes,
190 connections and 40,000 units at 10^6 lines)."""
from __future__ import annotations

import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
PYTHON_DIR = HERE.parent / "python"
sys.path.insert(0, str(PYTHON_DIR))

GROUP = "wexa command"
CASES: list = []
CODES = ["Question", "Idea", "Evidence", "Critique", "Plan", "Agreement", "Constraint", "Reflection"]
ANALYSIS = ["--units", "condition", "team", "speaker", "--conversation", "team", "--codes", *CODES,
            "--groups", "condition", "protocol", "control"]
LINES = 100_000
STEP_LINES = int(os.environ.get("WEXA_BENCH_COMMAND_LINES", "1000000"))


def _environment() -> dict:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(PYTHON_DIR), env.get("PYTHONPATH")) if p)
    return env


def _run(arguments: list[str], repeats: int) -> tuple[float, float]:
    """Best wall time of `repeats` runs, and the processor time of that run."""
    best = (float("inf"), 0.0)
    for _ in range(repeats):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        subprocess.run([sys.executable, *arguments], env=_environment(), check=True, stdout=subprocess.DEVNULL)
        wall = time.perf_counter() - start
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        best = min(best, (wall, cpu))
    return best


def _row(case: str, size: str, ours: tuple[float, float], reference: float | None, label: str) -> str:
    line = f"{case:<34} {size:<22} {1e3 * ours[0]:>11.1f}"
    if reference is None:
        return line + f" {'-':>13} {'-':>9} {ours[1]:>8.2f} {'-':>11}  cpu s; {label}"
    return (line + f" {1e3 * reference:>13.1f} {reference / ours[0]:>8.2f}x {ours[1]:>8.2f} {'-':>11}  "
            f"cpu s; {label}")


def big_file(folder: Path, lines: int = LINES) -> Path:
    """The example's meetings repeated (each copy its own teams) up to `lines` lines."""
    import pandas as pd

    from wexa import load_example

    example = load_example()
    copies = -(-lines // len(example))
    frames = [example.assign(team=example["team"] + f"_{k:03d}") for k in range(copies)]
    path = folder / f"lines{lines}.csv"
    pd.concat(frames, ignore_index=True).iloc[:lines].to_csv(path, index=False)
    return path


def rows(repeats: int = 3) -> list[str]:
    out = []
    interpreter = _run(["-c", "pass"], 5)[0]
    out.append(_row(GROUP, "--help", _run(["-m", "wexa", "--help"], 5), interpreter, "python3 -c pass"))
    imports = _run(["-c", "import numpy, pandas, scipy.stats, matplotlib.pyplot, networkx"], repeats)[0]
    example = PYTHON_DIR / "wexa" / "data" / "example_meetings.csv"
    with tempfile.TemporaryDirectory() as folder:
        folder = Path(folder)
        fit = ["-m", "wexa", "fit", str(example), *ANALYSIS, "--window", "auto", "--out", str(folder / "a")]
        out.append(_row(GROUP, "fit example (4,271 lines)", _run(fit, repeats), imports,
                        "imports of a serial run alone"))
        path = big_file(folder)
        fit = ["-m", "wexa", "fit", str(path), *ANALYSIS, "--window", "3", "--out", str(folder / "b")]
        out.append(_row(GROUP, "fit 100,000 lines", _run(fit, 1), None, "window 3; no CCD analysis"))
        out.append(_row(GROUP, "fit 100,000 lines --ccd", _run([*fit, "--ccd"], 1), None,
                        "window 3; CCD analysis included"))
        ccd = ["-c", f"import pandas as pd, wexa; t = pd.read_csv({str(path)!r}); "
                     f"wexa.ccd(t, conversation='team', codes={CODES!r})"]
        out.append(_row(GROUP, "  its CCD analysis alone", _run(ccd, 1), None,
                        "read + ccd(): 99 shuffles in the engine"))
    return out + step_rows()


WIDE_CODES = [f"C{i:02d}" for i in range(20)]


def wide_file(folder: Path, lines: int) -> Path:
    """`lines` lines of 20 binary codes (20 % ones): conversations of about
    100 lines between 4 speakers of their own (40,000 units at 10^6 lines),
    the group given to whole conversations, half of them each."""
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(0)
    conv = np.sort(rng.integers(0, max(1, lines // 100), lines))
    table = pd.DataFrame((rng.random((lines, len(WIDE_CODES))) < 0.2).astype(np.int8), columns=WIDE_CODES)
    table.insert(0, "grp", np.where(conv % 2 == 0, "a", "b"))
    table.insert(0, "conv", conv)
    table.insert(0, "unit", conv * 4 + rng.integers(0, 4, lines))
    path = folder / f"wide{lines}.csv"
    table.to_csv(path, index=False)
    return path


def step_rows(lines: int = STEP_LINES, wide: bool = False) -> list[str]:
    """Each step of one run's time, in this process, and the whole against
    reading the file plus accumulating it (the better of two, the first
    warming the reader). `wide`: 20 codes (190 connections) and 40,000 units
    at 10^6 lines instead of the example's 8 codes and 20,000 units."""
    import warnings

    import wexa
    from wexa import pipeline
    from wexa.formats import read_table

    if wide:
        units, conversation, codes, groups = ["unit"], ["conv"], WIDE_CODES, [("grp", "a", "b")]
    else:
        units, conversation, codes = ["condition", "team", "speaker"], ["team"], CODES
        groups = [("condition", "protocol", "control")]
    out = []
    with tempfile.TemporaryDirectory() as folder:
        folder = Path(folder)
        path = wide_file(folder, lines) if wide else big_file(folder, lines)
        baseline = float("inf")
        for _ in range(2):
            start = time.perf_counter()
            table = read_table(path)
            wexa.accumulate(table, units=units, conversation=conversation[0], codes=codes, window=4)
            baseline = min(baseline, time.perf_counter() - start)
            del table
        for html in (False, True):
            settings = pipeline.RunSettings(units=units, conversation=conversation, codes=codes, window=4,
                                            groups=groups, html=html)
            start = time.perf_counter()
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                # As the command runs it: written as it goes, the pictures
                # drawn beside the tests.
                result = pipeline.run(settings, path, out=folder / f"out{html}")
            whole = time.perf_counter() - start
            label = f"fit {lines:,} lines" + (", 20 codes" if wide else "") + (" --html" if html else "")
            out.append(f"{label:<34} {'whole run':<22} {1e3 * whole:>11.1f} {1e3 * baseline:>13.1f} "
                       f"{baseline / whole:>8.2f}x  read + accumulate; {whole / baseline:.1f}x of it")
            for name, seconds in result.timings.items():
                out.append(f"{'  ' + name:<34} {'':<22} {1e3 * seconds:>11.1f} {'':>13} {'':>9}  "
                           f"{100 * seconds / whole:.0f} % of the run")
    return out


if __name__ == "__main__":
    if "--steps" in sys.argv:
        print("\n".join(step_rows(wide="--wide" in sys.argv)))
    else:
        print("\n".join(rows()))
