"""Accumulation at scale: wexa.accumulate (one grouped pass in wexa._engine)
against the per-conversation loop it replaced; the engine alone against
reading the code matrix once; files read in chunks; Dask workers.

Sizes are scaled down from the 10^7-line goal so that the whole table runs
in minutes on a 2-core machine (the old loop alone would take minutes per
run at 10^7 lines); every ratio is per line and carries over (see
docs/scaling.md). Set WEXA_BENCH_LINES to run another size."""
import os
import tempfile

import numpy as np
import pandas as pd

import _libwexa
from harness import Case

LINES = int(os.environ.get("WEXA_BENCH_LINES", 300_000))
CODES = 20
CONVERSATIONS = LINES // 100  # 10^7 lines: 10^5 conversations
UNITS = LINES // 10  # and 10^6 units
WINDOW = 4
CODE_NAMES = [f"c{i:02d}" for i in range(CODES)]
SETTINGS = dict(units="unit", conversation="conv", codes=CODE_NAMES, window=WINDOW)


def _table(lines=LINES, seed=0, units=None):
    """Conversations of about 100 lines, grouped; each has 10 speakers (units)
    of its own (or, given `units`, 10 of that many); binary codes, 20 % ones."""
    rng = np.random.default_rng(seed)
    conversations = max(1, lines // 100)
    conv = np.sort(rng.integers(0, conversations, lines))
    speakers = conv if units is None else conv % max(1, units // 10)
    unit = speakers * 10 + rng.integers(0, 10, lines)
    codes = (rng.random((lines, CODES)) < 0.2).astype(np.float64)
    table = pd.DataFrame(codes, columns=CODE_NAMES)
    table.insert(0, "conv", conv)
    table.insert(0, "unit", unit)
    return table


def _setup_table():
    return (_table(),)


def _ours(table):
    import wexa

    return wexa.accumulate(table, **SETTINGS)


def _loop(table):
    """The accumulation as it was: a Python loop over conversations calling
    accumulate_stanza, its per-line rows summed with np.add.at, and the same
    unit table (columns constant within units)."""
    from wexa._table import factorize_rows, numeric_codes
    from wexa._unit_sums import describe_units

    unit_ids, _ = factorize_rows(table, ["unit"], sort=True)
    describe_units(table, unit_ids, int(unit_ids.max()) + 1, ["conv"])
    conv_ids, _ = factorize_rows(table, ["conv"])
    codes = numeric_codes(table, CODE_NAMES)
    order = np.argsort(conv_ids, kind="stable")
    bounds = np.flatnonzero(np.diff(conv_ids[order])) + 1
    sums = np.zeros((unit_ids.max() + 1, CODES * (CODES - 1) // 2))
    for rows in np.split(order, bounds):
        per_line = _libwexa.accumulate_stanza(codes[rows], window_back=WINDOW, window_forward=0, binary=True,
                                              ordered=False)
        np.add.at(sums, unit_ids[rows], per_line)
    return sums


def _setup_engine():
    table = _table()
    codes = table[CODE_NAMES].to_numpy(dtype=float)
    conv = table["conv"].to_numpy()
    boundaries = np.concatenate([[0], np.flatnonzero(np.diff(conv)) + 1, [len(conv)]]).astype(np.int64)
    units, _ = pd.factorize(table["unit"], sort=True)
    return codes, boundaries, units.astype(np.int64), int(units.max()) + 1


def _engine_pass(codes, boundaries, units, n_units):
    from wexa import _engine

    return _engine.accumulate_grouped(codes, boundaries, units, n_units, WINDOW)


def _engine_one_core(codes, boundaries, units, n_units):
    """The same pass pinned to one core (the engine uses the cores this
    process may run on)."""
    from wexa import _engine

    allowed = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(allowed)})
    try:
        return _engine.accumulate_grouped(codes, boundaries, units, n_units, WINDOW)
    finally:
        os.sched_setaffinity(0, allowed)


def _read_once(codes, *_):
    """Reading every element of the code matrix once."""
    return codes.sum()


_FILES = os.path.join(tempfile.gettempdir(), "wexa-bench-scale")


FILE_UNITS = 10_000


def _parquet(lines):
    """A Parquet file of `lines` lines and FILE_UNITS units whatever its
    length (memory may grow with the units, not with the lines), written once
    per size."""
    path = os.path.join(_FILES, f"lines-{lines}-units-{FILE_UNITS}.parquet")
    if not os.path.exists(path):
        os.makedirs(_FILES, exist_ok=True)
        parts = [_table(min(1_000_000, lines - start), seed=start, units=FILE_UNITS)
                 for start in range(0, lines, 1_000_000)]
        for i, part in enumerate(parts):  # conversations of different parts must not share keys
            part["conv"] += i * 10**9
        pd.concat(parts, ignore_index=True).to_parquet(path + ".tmp", index=False, row_group_size=200_000)
        os.replace(path + ".tmp", path)
    return path


def _file_case(lines):
    return lambda: (_parquet(lines),)


CHUNK = 100_000


def _chunked(path):
    from wexa.chunked import accumulate_file

    return accumulate_file(path, chunk_lines=CHUNK, **SETTINGS)


def _whole_file(path):
    import wexa

    return wexa.accumulate(pd.read_parquet(path), **SETTINGS)


def _dask_setup(workers):
    def setup():
        import dask.dataframe as dd
        from distributed import Client, LocalCluster

        cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None)
        client = Client(cluster)
        frame = dd.from_pandas(_table(), npartitions=8, sort=False)
        frame = client.persist(frame)
        return frame, client
    return setup


def _dask(frame, client):
    import wexa

    return wexa.accumulate(frame, **SETTINGS)


def _single(frame, client):
    import wexa

    return wexa.accumulate(frame.compute(), **SETTINGS)


size = f"{LINES}x{CODES} {UNITS}u"
CASES = [
    Case("scale accumulate (grouped pass)", size, _setup_table, _ours, _loop,
         "per-conversation loop + np.add.at", min_time=0.1),
    Case("scale engine pass alone", size, _setup_engine, _engine_pass, _read_once,
         "reading the code matrix once (sum)", min_time=0.5),
    Case("scale engine pass, all cores", size, _setup_engine, _engine_pass, _engine_one_core,
         "the same pass on one core", min_time=0.5),
]
for lines in (LINES, 3 * LINES, 10 * LINES):
    CASES.append(Case("scale chunked file (Parquet)", f"{lines}x{CODES} chunk {CHUNK}", _file_case(lines),
                      _chunked, _whole_file, "whole file read into memory", min_time=0.1))
for workers in (1, 2, 4):
    CASES.append(Case(f"scale Dask {workers} worker processes", f"{size} 8 parts", _dask_setup(workers), _dask,
                      _single, "single machine, in memory", min_time=0.1))
