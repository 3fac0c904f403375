"""Accumulating files larger than memory: CSV or Parquet read in chunks of
lines with pyarrow, each chunk accumulated as it arrives.

The file must hold each conversation's lines together, in time order (the
conversations themselves in any order) or sorted by order columns within
each conversation as it completes. A conversation may run across chunk
boundaries: the lines of the last conversation of a chunk wait for the next
one. Memory stays at the per-unit sums plus one chunk, whatever the file's
length."""
from __future__ import annotations

import dataclasses
from pathlib import Path
from typing import Iterator, Optional

import numpy as np
import pandas as pd

from ._ahead import read_ahead
from ._order import order_columns, time_order
from ._table import Columns, factorize_rows, numeric_codes, require_complete, row_label
from ._unit_sums import Grouping, UnitSums, accumulate_rows, attribute_columns, describe_units, merge
from .accumulation import Accumulation, finished, settings
from ._checks import check_whole, one_line
from .errors import WexaError
from .formats import PARQUET_SUFFIXES, CsvOptions, check_options, csv_options, undecodable
from .progress import progress_bar

__all__ = ["DEFAULT_CHUNK_LINES", "accumulate_file"]

DEFAULT_CHUNK_LINES = 1_000_000


def accumulate_file(path: Path | str, *, units: Columns, conversation: Columns, codes: Columns,
                    window: int | str = 4, ordered: bool = False, binary: bool = True,
                    chunk_lines: int = DEFAULT_CHUNK_LINES,
                    progress: Optional[bool] = None, order_by: Optional[Columns] = None,
                    sep: Optional[str] = None, encoding: Optional[str] = None) -> Accumulation:
    """`accumulate` over a CSV or Parquet file (Parquet by the suffix .parquet
    or .pq), read `chunk_lines` lines at a time.

    `order_by` sorts each conversation's lines once all of them have been
    read. `sep` and `encoding` are those of a CSV file, as for
    `wexa.formats.read_table` (the delimiter is detected without `sep`).

    The result equals ``accumulate(whole_table, ...)`` (exactly so for integer
    codes). Raises WexaError when the file cannot be read, for the problems
    `accumulate` reports (rows counted in the whole file), and when a
    conversation's lines are not together: the message names the first
    conversation seen again after another one."""
    path = Path(path)
    check_whole("chunk_lines", chunk_lines, 1)
    if not path.is_file():
        raise WexaError(f"cannot read {path}: no such file")
    kind = check_options(path, None, sep, encoding)
    if kind == "xlsx":
        raise WexaError(f"cannot read {path} in chunks: an Excel workbook is read whole (wexa.formats.read_table, "
                        f"or wexa fit without --chunk-lines)")
    parquet = kind == "parquet"
    chunks = read_ahead(_parquet_chunks(path, int(chunk_lines)) if parquet
                        else _csv_chunks(path, int(chunk_lines), csv_options(path, sep, encoding)),
                        "wexa-read-ahead")
    grouping: Optional[Grouping] = None
    state: Optional[_Running] = None
    with progress_bar(progress, total=_parquet_rows(path) if parquet else None, desc="reading and accumulating",
                      unit="lines") as bar:
        for chunk in chunks:
            if grouping is None:
                grouping = settings(chunk.columns, units, conversation, codes, window, ordered, binary)
                state = _Running(grouping, attribute_columns(chunk.columns, grouping),
                                 order_columns(chunk.columns, order_by))
            state.add(chunk)
            bar.update(chunk.shape[0])
    if state is None or state.n_lines == 0:
        raise WexaError(f"cannot read {path}: the file has no data rows")
    return dataclasses.replace(finished(state.result(), grouping), order_readings=tuple(state.readings))


class _Running:
    """Per-unit sums so far, units numbered in the order they appear."""

    def __init__(self, grouping: Grouping, attributes: list[str], order: tuple[str, ...] = ()) -> None:
        self.grouping, self.attributes, self.order = grouping, attributes, order
        self.unit_index: dict[tuple, int] = {}
        self.key_frames: list[pd.DataFrame] = []
        self.sums = np.zeros((0, grouping.n_connections))
        self.described: list[UnitSums] = []  # attribute summaries, compacted now and then
        self.described_rows = 0
        self.pending: Optional[pd.DataFrame] = None  # the last conversation, maybe unfinished
        self.pending_key: Optional[tuple] = None
        self.done: set[tuple] = set()
        self.n_lines = 0  # rows taken in, pending ones included
        self.n_conversations = 0
        self.readings: list[str] = []  # how order columns of text were read as times

    def add(self, chunk: pd.DataFrame) -> None:
        offset = self.n_lines - (0 if self.pending is None else self.pending.shape[0])
        self.n_lines += chunk.shape[0]
        table = chunk if self.pending is None else pd.concat([self.pending, chunk], ignore_index=True)
        self.pending = None
        self._accumulate(table, offset, last=False)

    def result(self) -> UnitSums:
        if self.pending is not None:
            offset = self.n_lines - self.pending.shape[0]
            table, self.pending = self.pending, None
            self._accumulate(table, offset, last=True)
        n_units = len(self.unit_index)
        keys = pd.concat(self.key_frames, ignore_index=True)
        described = merge_described(self.described, n_units)
        part = UnitSums(keys, described.first, described.constant, self.sums[:n_units], self.n_lines,
                        self.n_conversations)
        # The units in the order of their sorted keys, as for a whole table.
        return merge([part])

    def _accumulate(self, table: pd.DataFrame, offset: int, last: bool) -> None:
        g = self.grouping
        require_complete(table, g.unit_columns, "unit", offset)
        require_complete(table, g.conversation_columns, "conversation", offset)
        conv_ids, conv_keys = factorize_rows(table, g.conversation_columns)
        starts = np.flatnonzero(np.diff(conv_ids, prepend=-1))
        run_ids = conv_ids[starts]
        keys = list(conv_keys.itertuples(index=False, name=None))
        # Ids number conversations in order of appearance: run r starts a
        # new conversation exactly when its id is r, and it must not be one
        # that an earlier chunk finished.
        for run, conv in enumerate(run_ids.tolist()):
            if conv != run or keys[conv] in self.done:
                raise _not_grouped(keys[conv], offset + int(starts[run]), g)
        complete = table.shape[0] if last else int(starts[-1])
        if not last:
            self.pending = table.iloc[complete:].reset_index(drop=True)
        n_complete_runs = len(keys) if last else len(keys) - 1
        self.done.update(keys[:n_complete_runs])
        self.n_conversations += n_complete_runs
        if complete == 0:
            return
        head = table.iloc[:complete]
        codes = numeric_codes(head, g.code_columns, offset, binary=g.binary)
        unit_ids = self._unit_ids(head)
        boundaries = np.append(starts[:n_complete_runs], complete).astype(np.int64)
        if self.order:
            # The conversations here are whole: each one's lines can be put
            # in time order in place, its boundaries unchanged.
            runs = np.repeat(np.arange(n_complete_runs, dtype=np.int64), np.diff(boundaries))
            timing = time_order(head, runs, self.order, offset)
            order = timing.positions
            self.readings.extend(reading for reading in timing.readings if reading not in self.readings)
            codes, unit_ids = codes[order], unit_ids[order]
        accumulate_rows(np.ascontiguousarray(codes), boundaries, unit_ids, self.sums.shape[0], g, out=self.sums)
        self._describe(head, unit_ids)

    def _unit_ids(self, table: pd.DataFrame) -> np.ndarray:
        local, keys = factorize_rows(table, self.grouping.unit_columns)
        index = self.unit_index
        before = len(index)
        ids = np.fromiter((index.setdefault(k, len(index)) for k in keys.itertuples(index=False, name=None)),
                          dtype=np.int64, count=keys.shape[0])
        new = ids >= before
        if new.any():
            self.key_frames.append(keys[new].reset_index(drop=True))
        if len(index) > self.sums.shape[0]:
            # Room for twice the units seen, so growing costs O(units) in all.
            grown = np.zeros((2 * len(index), self.sums.shape[1]))
            grown[:self.sums.shape[0]] = self.sums
            self.sums = grown
        return ids[local]

    def _describe(self, table: pd.DataFrame, unit_ids: np.ndarray) -> None:
        units = np.unique(unit_ids)
        local = np.searchsorted(units, unit_ids)
        first, constant = describe_units(table, local, units.shape[0], self.attributes)
        ids = pd.DataFrame({"id": units})
        self.described.append(UnitSums(ids, first, constant, np.zeros((units.shape[0], 0)), 0, 0))
        self.described_rows += units.shape[0]
        if len(self.described) > 1 and self.described_rows > 4 * len(self.unit_index):
            self.described = [merge_described(self.described, None)]
            self.described_rows = self.described[0].keys.shape[0]


def merge_described(parts: list[UnitSums], n_units: Optional[int]) -> UnitSums:
    """Attribute summaries keyed by running unit id, combined per id (and,
    given n_units, in id order 0 .. n_units - 1)."""
    combined = merge(parts)
    if n_units is not None and combined.keys["id"].tolist() != list(range(n_units)):
        raise AssertionError("attribute summaries do not cover the units")  # cannot happen
    return combined


def _not_grouped(key: tuple, position: int, grouping: Grouping) -> WexaError:
    shown = key[0] if len(key) == 1 else key
    columns = ", ".join(grouping.conversation_columns)
    return WexaError(
        f"the data is not grouped by conversation: conversation {shown!r} appears again in "
        f"{row_label(position)}, after other conversations; sort the file by {columns} with a stable sort "
        f"(keeping the time order within each conversation), or accumulate it with Dask "
        f"(wexa.accumulate on a dask DataFrame, or wexa fit --workers N)")


def _csv_chunks(path: Path, chunk_lines: int, options: CsvOptions) -> Iterator[pd.DataFrame]:
    import pyarrow as pa
    import pyarrow.csv as pacsv

    try:
        reader = pacsv.open_csv(path, read_options=pacsv.ReadOptions(block_size=1 << 22, encoding=_arrow_encoding(options)),
                                parse_options=pacsv.ParseOptions(delimiter=options.sep))
        # Text that is not valid in the encoding comes out as raw bytes
        # rather than as an error.
        if any(pa.types.is_binary(column.type) for column in reader.schema):
            raise undecodable(path, options.encoding)
        yield from _rebatched(reader, chunk_lines, path)
    except UnicodeDecodeError as error:
        raise undecodable(path, options.encoding, error) from None
    except (pa.ArrowInvalid, OSError) as error:
        if "UTF8" in str(error) or "UTF-8" in str(error):
            raise undecodable(path, options.encoding) from None
        raise WexaError(f"cannot read {path} as CSV: {one_line(error)}") from None


def _parquet_chunks(path: Path, chunk_lines: int) -> Iterator[pd.DataFrame]:
    import pyarrow as pa
    import pyarrow.parquet as pq

    try:
        reader = pq.ParquetFile(path)
        for batch in reader.iter_batches(batch_size=chunk_lines):
            yield batch.to_pandas()
    except (pa.ArrowInvalid, OSError) as error:
        raise WexaError(f"cannot read {path} as Parquet: {one_line(error)}") from None


def _parquet_rows(path: Path) -> Optional[int]:
    import pyarrow.parquet as pq

    try:
        return pq.ParquetFile(path).metadata.num_rows
    except Exception:  # the reader reports the problem itself
        return None


def _rebatched(reader, chunk_lines: int, path: Path) -> Iterator[pd.DataFrame]:
    """The reader's record batches regrouped into tables of chunk_lines rows
    (the last one shorter)."""
    import pyarrow as pa

    held: list = []
    rows = 0
    for batch in reader:
        held.append(batch)
        rows += batch.num_rows
        while rows >= chunk_lines:
            table = pa.Table.from_batches(held)
            yield table.slice(0, chunk_lines).to_pandas()
            rest = table.slice(chunk_lines)
            held, rows = rest.to_batches(), rest.num_rows
    if rows:
        yield pa.Table.from_batches(held, schema=reader.schema).to_pandas()




def _arrow_encoding(options: CsvOptions) -> str:
    # pyarrow decodes UTF-8 natively only under its own spelling; any other
    # name goes through Python's codecs, block by block.
    return "utf8" if options.encoding == "utf-8" else options.encoding
