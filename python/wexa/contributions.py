"""The lines behind a connection: for every unit and connection, the few
coded lines whose stanza windows contributed most to it.

A researcher who sees a strong connection wants to read where it comes from.
Keeping every line's contribution would cost lines x connections numbers, so
only the strongest `keep` per unit and connection are kept, first within each
conversation and then over all of them.
"""
from __future__ import annotations

from typing import Optional, Sequence

import numpy as np
import pandas as pd

import _libwexa

from ._table import require_columns
from ._checks import check_whole
from .errors import WexaError

__all__ = ["MAX_KEEP_LINES", "check_keep_lines", "top_lines"]

# Enough to read the evidence behind a connection; more would let the table
# grow towards lines x connections, which is what keeping a few avoids.
MAX_KEEP_LINES = 1000

# Contributions gathered before they are cut down to the strongest.
TRIM_EVERY = 1 << 20

COLUMNS = ["unit", "connection", "conversation", "line", "row", "weight"]


def check_keep_lines(table: pd.DataFrame, keep_lines: object, text: Optional[str]) -> int:
    """The validated `keep_lines`; `text` must name a column and needs lines
    to be kept."""
    check_whole("keep_lines", keep_lines, 0)
    if keep_lines > MAX_KEEP_LINES:
        raise WexaError(f"keep_lines is too large: {keep_lines} (at most {MAX_KEEP_LINES})")
    if text is not None:
        if not isinstance(text, str):
            raise WexaError(f"text must be a column name, got {text!r}")
        require_columns(table, [text])
        if keep_lines == 0:
            raise WexaError("text needs keep_lines >= 1: the text is shown with the kept lines")
    return int(keep_lines)


def _strongest(unit: np.ndarray, connection: np.ndarray, row: np.ndarray, weight: np.ndarray,
               keep: int) -> np.ndarray:
    """Positions of the `keep` largest weights per (unit, connection); ties go
    to the earlier data row, so the choice does not depend on anything but
    the data."""
    if unit.size == 0:
        return np.zeros(0, dtype=np.int64)
    # One sort key per (unit, connection) pair sorts faster than two.
    width = int(connection.max()) + 1
    if (int(unit.max()) + 1) * width >= 2 ** 63:
        raise WexaError("too many units and connections to keep lines for")
    pair = unit.astype(np.int64) * width + connection
    order = np.lexsort((row, -weight, pair))
    sorted_pair = pair[order]
    starts = np.ones(len(order), dtype=bool)
    starts[1:] = sorted_pair[1:] != sorted_pair[:-1]
    group_start = np.maximum.accumulate(np.where(starts, np.arange(len(order)), 0))
    rank = np.arange(len(order)) - group_start
    return order[rank < keep]


def _trim(parts: list[tuple[np.ndarray, ...]], keep: int) -> tuple[np.ndarray, ...]:
    """The gathered contributions, cut to the strongest `keep` per unit and
    connection, in the order of `_strongest`."""
    unit, connection, conversation, line, row, weight = (np.concatenate(p) for p in zip(*parts))
    kept = _strongest(unit, connection, row, weight, keep)
    return unit[kept], connection[kept], conversation[kept], line[kept], row[kept], weight[kept]


def top_lines(table: pd.DataFrame, code_matrix: np.ndarray, unit_ids: np.ndarray,
              conversations: Sequence[np.ndarray], conversation_labels: Sequence[str], *, window: int,
              binary: bool, ordered: bool, keep: int, text: Optional[str] = None) -> pd.DataFrame:
    """The lines that contributed most to each unit's connections.

    Returns one row per kept line and connection: ``unit`` (row of the unit
    table), ``connection`` (column of the connection weights), ``conversation``
    (its label), ``line`` (1-based position of the line in its
    conversation), ``row`` (1-based data row), ``weight`` (what the line's
    window added to the connection), and the ``text`` column when asked.
    Sorted by unit, connection and falling weight.
    """
    # Contributions are gathered over many conversations and cut down to the
    # strongest whenever they pile up, rather than per conversation: far
    # fewer small array operations, and memory still bounded.
    buffer: list[tuple[np.ndarray, ...]] = []
    buffered, limit = 0, TRIM_EVERY
    for index, rows in enumerate(conversations):
        per_line = _libwexa.accumulate_stanza(code_matrix[rows], window_back=int(window), window_forward=0,
                                              binary=bool(binary), ordered=bool(ordered))
        line, connection = np.nonzero(per_line)
        if line.size == 0:
            continue
        buffer.append((unit_ids[rows][line], connection, np.full(line.size, index, dtype=np.int64), line + 1,
                       rows[line], per_line[line, connection]))
        buffered += line.size
        if buffered > limit:
            buffer = [_trim(buffer, keep)]
            buffered = buffer[0][0].size
            limit = max(TRIM_EVERY, 2 * buffered)
    parts = _trim(buffer, keep) if buffer else None
    if parts is not None:
        unit, connection, conversation, line, row, weight = parts
        frame = pd.DataFrame({
            "unit": unit.astype(np.int64), "connection": connection.astype(np.int64),
            "conversation": np.asarray(conversation_labels, dtype=object)[conversation],
            "line": line.astype(np.int64), "row": row.astype(np.int64) + 1, "weight": weight.astype(float),
        })
        positions = row
    else:
        frame = pd.DataFrame({name: pd.Series(dtype=object if name == "conversation" else
                                              (float if name == "weight" else np.int64)) for name in COLUMNS})
        positions = np.zeros(0, dtype=np.int64)
    if text is not None:
        values = table[text].iloc[positions]
        frame["text"] = ["" if pd.isna(v) else str(v) for v in values]
    return frame
