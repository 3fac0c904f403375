"""Shared benchmark machinery: a case compares _libwexa with the strongest
plain-Python equivalent on the same arguments. Each measurement runs in its
own process so that peak memory (extra resident memory over the arguments)
is measured for that implementation alone.

Times are the median of the repeated calls, with their spread (the
interquartile range): a best run hides the calls that lose their cores to
other threads, which a user waits for just the same."""
from __future__ import annotations

import dataclasses
import json
import os
import resource
import statistics
import subprocess
import sys
import time
from typing import Any, Callable


@dataclasses.dataclass
class Case:
    group: str  # the function measured
    size: str  # the problem size, for the table
    setup: Callable[[], tuple]  # builds the arguments (not timed)
    ours: Callable[..., Any]
    theirs: Callable[..., Any] | None = None
    theirs_label: str = ""
    min_time: float = 0.3  # seconds of repeated runs per measurement
    # A reference too slow to run whole does a fraction of the work; its time
    # is multiplied by this factor (the whole work over the fraction run).
    theirs_scale: float = 1.0


def _peak_rss_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def measure(case: Case, which: str) -> dict:
    fn = case.ours if which == "ours" else case.theirs
    args = case.setup()
    base = _peak_rss_mb()
    fn(*args)  # warm-up, and the peak-memory run
    peak = max(0.0, _peak_rss_mb() - base)
    times = []
    start = time.perf_counter()
    # At least 3 calls, so that a median means something.
    while len(times) < 3 or (time.perf_counter() - start < case.min_time and len(times) < 50):
        t0 = time.perf_counter()
        fn(*args)
        times.append(time.perf_counter() - t0)
    quartiles = statistics.quantiles(times, n=4) if len(times) > 1 else [times[0]] * 3
    return {"seconds": statistics.median(times), "spread": quartiles[2] - quartiles[0],
            "best": min(times), "calls": len(times), "peak_mb": peak}


def measure_in_subprocess(module: str, index: int, which: str, env: dict | None = None) -> dict:
    """measure() in a fresh interpreter; `env` adds to (or overrides) the
    environment, for example OPENBLAS_NUM_THREADS, which OpenBLAS reads
    once when it is loaded."""
    out = subprocess.run(
        [sys.executable, __file__, module, str(index), which],
        capture_output=True, text=True, check=True,
        env=None if env is None else {**os.environ, **env},
    )
    return json.loads(out.stdout.strip().splitlines()[-1])


if __name__ == "__main__":
    import importlib

    mod_name, idx, which = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    sys.path.insert(0, __import__("os").path.dirname(__file__))
    mod = importlib.import_module(mod_name)
    print(json.dumps(measure(mod.CASES[idx], which)))
