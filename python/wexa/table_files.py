"""The tables of a run as files: CSV with the bytes of `export.csv_bytes`,
or Parquet; the long connection table a block of units at a time, so that a
table of any size costs one block's memory beside the model."""
from __future__ import annotations

import csv
import io
import json
from operator import add
from pathlib import Path
from typing import Iterator

import numpy as np
import pandas as pd

from .outputs import Staging, open_output, write_file

__all__ = ["write_table", "write_networks", "write_connections", "arrow_table"]

# Rows of a long table formatted at once: a few megabytes of text, many
# times fewer Python calls than rows.
ROWS_PER_BLOCK = 1 << 17


def write_table(staging: Staging, stem: str, frame: pd.DataFrame, tables: str = "csv") -> None:
    """`frame` without its index as `stem`.csv (the bytes of `csv_bytes`) or
    `stem`.parquet."""
    if tables == "csv":
        with open_output(staging, f"{stem}.csv") as stream:
            for block in _csv_blocks(frame):
                stream.write(block)
        return
    import pyarrow.parquet as pq

    with open_output(staging, f"{stem}.parquet") as stream:
        pq.write_table(arrow_table(frame), stream)


def _csv_blocks(frame: pd.DataFrame) -> Iterator[bytes]:
    """`csv_bytes(frame)` a block of rows at a time (the points of many
    units in all dimensions are as long as a connection table)."""
    from .export import csv_bytes, csv_fields

    whole = frame.shape[1] == 0 or any(csv_fields(frame.iloc[:0, j]) is None for j in range(frame.shape[1]))
    if whole:  # pandas writes some types as the whole column asks (dates)
        yield csv_bytes(frame)
        return
    header = csv_bytes(frame.iloc[:0])
    yield header
    per_block = max(1, 8 * ROWS_PER_BLOCK // frame.shape[1])
    for start in range(0, len(frame), per_block):
        yield csv_bytes(frame.iloc[start:start + per_block])[len(header):]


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


def write_networks(staging: Staging, model, comparison, tables: str = "csv") -> None:
    """The network files (`export.NETWORK_FILES`) of a resolved comparison:
    the graph as GraphML and JSON, the group networks as a table of
    `tables`."""
    from .export import NETWORK_FILES, group_networks, network_graph, network_text

    graph = network_graph(model, comparison)
    for name in NETWORK_FILES[:2]:
        write_file(staging, name, network_text(graph, Path(name).suffix).encode("utf-8"))
    write_table(staging, Path(NETWORK_FILES[2]).stem, group_networks(model, comparison), tables)


def write_connections(staging: Staging, acc, tables: str = "csv") -> None:
    """`connection_table(acc)` as connections.csv (the same bytes as
    `csv_bytes` of the whole table) or connections.parquet, made and
    written a block of units at a time: beside the accumulation itself it
    costs one block's memory, whatever the number of units."""
    from .export import connection_table_parts, csv_header, csv_row_texts

    units, key = connection_table_parts(acc)
    weights = acc.connection_weights.to_numpy(dtype=float)
    per_block = max(1, ROWS_PER_BLOCK // max(1, weights.shape[1]))
    if tables != "csv":
        _write_connections_parquet(staging, units, key, weights, per_block)
        return
    mids = csv_row_texts(key.astype(object).to_numpy().tolist(), ",")
    with open_output(staging, "connections.csv") as stream:
        stream.write(csv_header([*units.columns, *key.columns, "weight"]).encode("utf-8"))
        for start, prefixes in zip(range(0, len(units), per_block), _unit_texts(units, per_block)):
            stream.write(_csv_block(prefixes, mids, weights[start:start + per_block]))


def _unit_texts(units: pd.DataFrame, per_block: int) -> Iterator[list[str]]:
    """The CSV text of every unit's columns, each followed by a comma, a
    block of units at a time."""
    from .export import csv_fields, csv_row_texts

    # Dates and narrow floats: pandas chooses their text over the whole
    # column (dates without times when all are at midnight), and the long
    # table's column holds the values of the unit table's.
    whole = {j: _pandas_fields(units.iloc[:, j]) for j in range(units.shape[1])
             if csv_fields(units.iloc[:0, j]) is None}
    for start in range(0, len(units), per_block):
        block = units.iloc[start:start + per_block]
        columns = [whole[j][start:start + per_block] if j in whole else csv_fields(block.iloc[:, j])
                   for j in range(units.shape[1])]
        yield csv_row_texts(zip(*columns), ",")


def _pandas_fields(values: pd.Series) -> list[str]:
    text = values.to_frame().to_csv(index=False, header=False, lineterminator="\n")
    return [row[0] if row else "" for row in csv.reader(io.StringIO(text))]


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
    with open_output(staging, "connections.parquet") as stream, pq.ParquetWriter(stream, schema) as writer:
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
