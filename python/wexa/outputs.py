"""Writing a run's output folder: every file is written as it is produced
into a temporary folder beside the target, and moved in only when all of
them are complete, so that a failed or killed run leaves the target as it
was. Long tables are written a block of units at a time, as CSV or Parquet.

The temporary folder is called ``<target>.wexa-partial-<random>`` and holds
a lock for as long as its run lives; a later run into the same target
removes such folders whose lock is free (left by runs that were killed
outright). Where the target's parent refuses new folders, or lies on
another file system than the target, the temporary folder is made inside
the target instead, as ``.wexa-partial-<random>``.
"""
from __future__ import annotations

import contextlib
import csv
import io
import json
import os
import shutil
import tempfile
import time
from dataclasses import dataclass, field
from operator import add
from pathlib import Path
from typing import BinaryIO, Iterator, Optional

import numpy as np
import pandas as pd

from .errors import WexaError

try:
    import fcntl
except ImportError:  # not POSIX: leftovers are recognised by name alone
    fcntl = None

__all__ = ["RUN_RECORD", "RECORD_FORMAT", "TABLE_FORMATS", "Staging", "previous_outputs", "staged",
           "remove_leftovers", "table_format", "write_file", "write_table", "write_networks", "write_connections",
           "arrow_table", "publish", "discard"]

RUN_RECORD = "run.json"
RECORD_FORMAT = "wexa run record 1"
TABLE_FORMATS = ("csv", "parquet")
PARTIAL = ".wexa-partial-"
_LOCK = ".lock"
_REPLACED = ".replaced"  # inside the temporary folder: the files a run replaces, until it is done
# Rows of a long table formatted at once: a few megabytes of text, many
# times fewer Python calls than rows.
ROWS_PER_BLOCK = 1 << 17
# A folder without a lock is a run's only while it makes its lock.
_LOCKLESS_AGE_S = 60.0


@dataclass
class Staging:
    """Where a run writes its files before they are moved into `target`."""

    target: Path  # the output folder, as given
    folder: Path  # the temporary folder
    made: list  # folders made on the way to it, innermost first
    lock: Optional[int]  # descriptor that holds the folder's lock
    names: list = field(default_factory=list)  # the files written, in order


def previous_outputs(out: Path) -> list[str]:
    """The files that an earlier run wrote into `out`, from its run.json.
    Only plain file names in the folder itself are trusted, so a damaged or
    foreign record can never make the command delete anything else."""
    if out.exists() and not out.is_dir():
        raise WexaError(f"cannot write into {out}: it is a file")
    path = out / RUN_RECORD
    if not path.exists():
        return []
    refused = WexaError(f"{path} is not a wexa run record, so this run cannot tell which files to "
                        f"replace: remove it or choose another output folder")
    try:
        record = json.loads(path.read_text(encoding="utf-8"))
    except (OSError, UnicodeDecodeError, ValueError):
        raise refused from None
    if not isinstance(record, dict) or record.get("format") != RECORD_FORMAT:
        raise refused
    files = record.get("files")
    if not isinstance(files, list) or not all(
            isinstance(name, str) and name not in ("", ".", "..", RUN_RECORD) and Path(name).name == name
            and "\\" not in name for name in files):
        raise refused
    return files


@contextlib.contextmanager
def staged(out: Path) -> Iterator[Staging]:
    """A temporary folder for the files of a run into `out`. Leftovers of
    killed runs into `out` are removed first. If the block raises, the
    folder and every folder made for it go (a failure to write becomes a
    WexaError); `publish` ends a successful run."""
    out = Path(out)
    target = out.resolve()
    made: list[Path] = []
    try:
        folder = target.parent
        while not folder.exists():
            made.append(folder)
            folder = folder.parent
        target.parent.mkdir(parents=True, exist_ok=True)
        remove_leftovers(target)
        staging = Staging(out, _make_partial(target), made, None)
        staging.lock = _lock(staging.folder)
    except OSError as error:
        _remove_folders(made)
        raise WexaError(f"cannot write into {out}: {error.strerror or error}") from None
    try:
        yield staging
    except OSError as error:
        discard(staging)
        raise WexaError(f"cannot write into {out}: {error.strerror or error}") from None
    except BaseException:
        discard(staging)
        raise


def _make_partial(target: Path) -> Path:
    inside = target.is_dir() and target.stat().st_dev != target.parent.stat().st_dev
    if not inside:
        try:
            return Path(tempfile.mkdtemp(prefix=f"{target.name}{PARTIAL}", dir=target.parent))
        except PermissionError:
            if not target.is_dir():
                raise
    return Path(tempfile.mkdtemp(prefix=PARTIAL, dir=target))


def _lock(folder: Path) -> Optional[int]:
    descriptor = os.open(folder / _LOCK, os.O_CREAT | os.O_RDWR | getattr(os, "O_CLOEXEC", 0), 0o600)
    if fcntl is not None:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
    return descriptor


def remove_leftovers(target: Path) -> list[Path]:
    """Removes the temporary folders of earlier runs into `target` that no
    living run holds; returns them."""
    candidates = list(target.parent.glob(f"{_glob_escape(target.name)}{PARTIAL}*"))
    if target.is_dir():
        candidates += target.glob(f"{PARTIAL}*")
    removed = []
    for folder in sorted(candidates):
        if folder.is_symlink() or not folder.is_dir() or not _abandoned(folder):
            continue
        shutil.rmtree(folder, ignore_errors=True)
        removed.append(folder)
    return removed


def _glob_escape(name: str) -> str:
    return "".join(f"[{c}]" if c in "*?[" else c for c in name)


def _abandoned(folder: Path) -> bool:
    lock = folder / _LOCK
    if not lock.is_file():
        # Not made by a run, unless one was killed between making the folder
        # and its lock.
        return not any(folder.iterdir()) and time.time() - folder.stat().st_mtime > _LOCKLESS_AGE_S
    if fcntl is None:
        return True
    try:
        descriptor = os.open(lock, os.O_RDWR | getattr(os, "O_CLOEXEC", 0))
    except OSError:
        return False
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:  # held: its run is alive
        return False
    finally:
        os.close(descriptor)
    return True


def _create(path: Path) -> BinaryIO:
    return open(path, "xb")


@contextlib.contextmanager
def _output(staging: Staging, name: str) -> Iterator[BinaryIO]:
    if name in staging.names or name in (RUN_RECORD, _LOCK, _REPLACED):
        raise ValueError(f"output file {name!r} twice")
    staging.names.append(name)
    with _create(staging.folder / name) as stream:
        yield stream


def write_file(staging: Staging, name: str, data: bytes) -> None:
    with _output(staging, name) as stream:
        stream.write(data)


def table_format(value: str) -> str:
    """The table format in lower case; unknown formats are a WexaError."""
    name = str(value).lower().lstrip(".")
    if name not in TABLE_FORMATS:
        raise WexaError(f"unknown table format {value!r}: use {', '.join(TABLE_FORMATS)}")
    return name


def write_table(staging: Staging, stem: str, frame: pd.DataFrame, tables: str = "csv") -> None:
    """`frame` without its index as `stem`.csv (the bytes of `csv_bytes`) or
    `stem`.parquet."""
    from .export import csv_bytes

    if tables == "csv":
        write_file(staging, f"{stem}.csv", csv_bytes(frame))
        return
    import pyarrow.parquet as pq

    with _output(staging, f"{stem}.parquet") as stream:
        pq.write_table(arrow_table(frame), stream)


def arrow_table(frame: pd.DataFrame):
    """`frame` as an Arrow table with pandas' metadata. A column of mixed
    Python objects (numbers beside text, as in some spreadsheets) that Arrow
    cannot type is stored as the text the CSV table would hold."""
    import pyarrow as pa

    try:
        return pa.Table.from_pandas(frame, preserve_index=False)
    except (pa.ArrowTypeError, pa.ArrowInvalid):
        pass
    frame = frame.copy()
    for name, values in frame.items():
        try:
            pa.array(values, from_pandas=True)
        except (pa.ArrowTypeError, pa.ArrowInvalid):
            frame[name] = values.map(str).where(values.notna(), None)
    return pa.Table.from_pandas(frame, preserve_index=False)


def write_networks(staging: Staging, model, column, groups, tables: str = "csv") -> None:
    """The network files of `export.network_files`, with the group networks
    as a table of `tables`."""
    from .export import NETWORK_FILES, group_networks, network_files

    for name, data in network_files(model, column, groups).items():
        if name == NETWORK_FILES[2] and tables != "csv":
            write_table(staging, Path(name).stem, group_networks(model, column), tables)
        else:
            write_file(staging, name, data)


def write_connections(staging: Staging, acc, tables: str = "csv") -> None:
    """`connection_table(acc)` as connections.csv (the same bytes as
    `csv_bytes` of the whole table) or connections.parquet, made and
    written a block of units at a time: beside the accumulation itself it
    costs one block's memory, whatever the number of units."""
    from .export import connection_table_parts

    units, key = connection_table_parts(acc)
    weights = acc.line_weights.to_numpy(dtype=float)
    per_block = max(1, ROWS_PER_BLOCK // max(1, weights.shape[1]))
    if tables != "csv":
        _write_connections_parquet(staging, units, key, weights, per_block)
        return
    mids = _row_texts(key.astype(object).to_numpy().tolist(), ",")
    with _output(staging, "connections.csv") as stream:
        stream.write(_csv_header([*units.columns, *key.columns, "weight"]))
        for start, prefixes in zip(range(0, len(units), per_block), _unit_texts(units, per_block)):
            stream.write(_csv_block(prefixes, mids, weights[start:start + per_block]))


def _csv_header(names: list) -> bytes:
    buffer = io.StringIO()
    csv.writer(buffer, lineterminator="\n").writerow([str(name) for name in names])
    return buffer.getvalue().encode("utf-8")


def _unit_texts(units: pd.DataFrame, per_block: int) -> Iterator[list[str]]:
    """The CSV text of every unit's columns, each followed by a comma, a
    block of units at a time."""
    from .export import csv_fields

    # Dates and narrow floats: pandas chooses their text over the whole
    # column (dates without times when all are at midnight), and the long
    # table's column holds the values of the unit table's.
    whole = {j: _pandas_fields(units.iloc[:, j]) for j in range(units.shape[1])
             if csv_fields(units.iloc[:0, j]) is None}
    for start in range(0, len(units), per_block):
        block = units.iloc[start:start + per_block]
        columns = [whole[j][start:start + per_block] if j in whole else csv_fields(block.iloc[:, j])
                   for j in range(units.shape[1])]
        yield _row_texts(zip(*columns), ",")


def _pandas_fields(values: pd.Series) -> list[str]:
    text = values.to_frame().to_csv(index=False, header=False, lineterminator="\n")
    return [row[0] if row else "" for row in csv.reader(io.StringIO(text))]


def _row_texts(rows, end: str) -> list[str]:
    """Every row's CSV text (quoted as `csv.writer` quotes it in a longer
    row), followed by `end` instead of the line's end."""
    buffer = io.StringIO()
    writer = csv.writer(buffer, lineterminator="\n")
    texts = []
    for row in rows:
        buffer.seek(0)
        buffer.truncate()
        # A last empty field: a row of one empty field is not quoted then.
        writer.writerow([*row, ""])
        texts.append(buffer.getvalue()[:-2] + end)
    return texts


def _csv_block(prefixes: list[str], mids: list[str], weights: np.ndarray) -> bytes:
    """The lines of a block of units: every unit's text, then every
    connection's text and weight. A weight is written as its repr (NaN as
    an empty field), and every distinct weight is formatted once."""
    values, texts = _weight_texts(weights)
    n_connections = len(mids)
    if n_connections * len(texts) <= 4 * ROWS_PER_BLOCK:
        # Each connection with each weight, as one string: a line is then
        # its unit's text and one of these.
        pieces = np.array([mid + text for mid in mids for text in texts], dtype=object)
        rows = pieces[values + np.arange(n_connections) * len(texts)].tolist()
        lines = [prefix + prefix.join(row) for prefix, row in zip(prefixes, rows)]
    else:
        texts = np.array(texts, dtype=object)
        lines = [prefix + prefix.join(map(add, mids, row))
                 for prefix, row in zip(prefixes, texts[values].tolist())]
    return "".join(lines).encode("utf-8")


def _weight_texts(weights: np.ndarray) -> tuple[np.ndarray, list[str]]:
    """For every weight the index of its text (which ends the line) in a
    list of texts."""
    if weights.size and not np.signbit(weights).any():
        whole = weights.astype(np.intp)
        if np.array_equal(whole, weights) and whole.max() < 4 * ROWS_PER_BLOCK:
            # Counts, the usual weights: 0.0, 1.0, 2.0, ...
            return whole, [f"{float(v)!r}\n" for v in range(int(whole.max()) + 1)]
    # Bit patterns tell -0.0 from 0.0, which print differently.
    distinct, values = np.unique(np.ascontiguousarray(weights).view(np.int64), return_inverse=True)
    texts = ["\n" if v != v else f"{v!r}\n" for v in distinct.view(np.float64).tolist()]
    return values.reshape(weights.shape), texts


def _write_connections_parquet(staging: Staging, units: pd.DataFrame, key: pd.DataFrame, weights: np.ndarray,
                               per_block: int) -> None:
    import pyarrow as pa
    import pyarrow.parquet as pq

    n_connections = weights.shape[1]
    unit_table = arrow_table(units)
    key_table = pa.Table.from_pandas(key, preserve_index=False)
    weight_table = pa.Table.from_pandas(pd.DataFrame({"weight": np.zeros(0)}), preserve_index=False)
    parts = (unit_table, key_table, weight_table)
    schema = pa.schema([f for part in parts for f in part.schema], metadata=_pandas_metadata(parts))
    with _output(staging, "connections.parquet") as stream, pq.ParquetWriter(stream, schema) as writer:
        if not len(units):
            writer.write_table(schema.empty_table())
        for start in range(0, len(units), per_block):
            stop = min(start + per_block, len(units))
            rows = np.repeat(np.arange(start, stop), n_connections)
            tiled = np.tile(np.arange(n_connections), stop - start)
            columns = [*unit_table.take(rows).columns, *key_table.take(tiled).columns,
                       pa.array(weights[start:stop].reshape(-1))]
            writer.write_table(pa.Table.from_arrays(columns, schema=schema))


def _pandas_metadata(parts) -> dict:
    """pandas' metadata of the tables side by side, so that the long table
    reads back with the dtypes of connection_table."""
    described = [json.loads(part.schema.metadata[b"pandas"]) for part in parts]
    merged = dict(described[0])
    merged["columns"] = [column for entry in described for column in entry["columns"]]
    return {b"pandas": json.dumps(merged).encode("utf-8")}


def publish(staging: Staging, stale: list[str], record: dict) -> None:
    """Moves the run's files into the target, after the files of the
    previous run (`stale`, from its run.json) and any file of the same name
    as a new one have been moved aside, and run.json last; then removes the
    temporary folder with what was moved aside. If a move fails, the target
    is put back as it was."""
    out, target, folder = staging.target, staging.target.resolve(), staging.folder
    made_target = not target.exists()
    aside, moved_in = [], []
    try:
        with _create(folder / RUN_RECORD) as stream:
            stream.write((json.dumps(record, indent=2) + "\n").encode("utf-8"))
        target.mkdir(exist_ok=True)
        replaced = folder / _REPLACED
        replaced.mkdir()
        for name in dict.fromkeys([*stale, *staging.names]):
            path = target / name
            if path.is_symlink() or path.is_file():
                os.replace(path, replaced / name)
                aside.append(name)
        for name in [*staging.names, RUN_RECORD]:
            os.replace(folder / name, target / name)
            moved_in.append(name)
    except OSError as error:
        for name in moved_in:
            with contextlib.suppress(OSError):
                os.replace(target / name, folder / name)
        for name in aside:
            with contextlib.suppress(OSError):
                os.replace(folder / _REPLACED / name, target / name)
        if made_target:
            with contextlib.suppress(OSError):
                target.rmdir()
        discard(staging)
        raise WexaError(f"cannot write into {out}: {error.strerror or error}") from None
    _remove_partial(staging)


def discard(staging: Staging) -> None:
    """Removes the temporary folder and the folders made for it."""
    _remove_partial(staging)
    _remove_folders(staging.made)


def _remove_partial(staging: Staging) -> None:
    shutil.rmtree(staging.folder, ignore_errors=True)
    if staging.lock is not None:
        os.close(staging.lock)
        staging.lock = None


def _remove_folders(made: list[Path]) -> None:
    for folder in made:  # innermost first; only folders left empty go
        try:
            folder.rmdir()
        except OSError:
            break
