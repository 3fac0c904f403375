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
from .errors import WexaError

__all__ = ["MAX_KEEP_LINES", "check_keep_lines", "top_lines"]

# Enough to read the evidence behind a connection; more would let the table
# grow towards lines x connections, which is what keeping a few avoids.
MAX_KEEP_LINES = 1000

COLUMNS = ["unit", "connection", "conversation", "line", "row", "weight"]


def check_keep_lines(table: pd.DataFrame, keep_lines: object, text: Optional[str]) -> int:
    """The validated `keep_lines`; `text` must name a column and needs lines
    to be kept."""
    if isinstance(keep_lines, bool) or not isinstance(keep_lines, (int, np.integer)) or keep_lines < 0:
        raise WexaError(f"keep_lines must be a whole number >= 0, got {keep_lines!r}")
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
    order = np.lexsort((row, -weight, connection, unit))
    u, c = unit[order], connection[order]
    starts = np.ones(len(order), dtype=bool)
    starts[1:] = (u[1:] != u[:-1]) | (c[1:] != c[:-1])
    group_start = np.maximum.accumulate(np.where(starts, np.arange(len(order)), 0))
    rank = np.arange(len(order)) - group_start
    return order[rank < keep]


def top_lines(table: pd.DataFrame, code_matrix: np.ndarray, unit_ids: np.ndarray,
              conversations: Sequence[np.ndarray], conversation_labels: Sequence[str], *, window: int,
              binary: bool, ordered: bool, keep: int, text: Optional[str] = None) -> pd.DataFrame:
    """The lines that contributed most to each unit's connections.

    Returns one row per kept line and connection: ``unit`` (row of the unit
    table), ``connection`` (column of the line weights), ``conversation``
    (its label), ``line`` (1-based position of the line in its
    conversation), ``row`` (1-based data row), ``weight`` (what the line's
    window added to the connection), and the ``text`` column when asked.
    Sorted by unit, connection and falling weight.
    """
    parts: list[tuple[np.ndarray, ...]] = []
    for index, rows in enumerate(conversations):
        per_line = _libwexa.accumulate_stanza(code_matrix[rows], window_back=int(window), window_forward=0,
                                              binary=bool(binary), ordered=bool(ordered))
        line, connection = np.nonzero(per_line)
        if line.size == 0:
            continue
        unit = unit_ids[rows][line]
        weight = per_line[line, connection]
        kept = _strongest(unit, connection, rows[line], weight, keep)
        parts.append((unit[kept], connection[kept], np.full(kept.size, index, dtype=np.int64),
                      line[kept] + 1, rows[line[kept]], weight[kept]))
    if parts:
        unit, connection, conversation, line, row, weight = (np.concatenate(p) for p in zip(*parts))
        kept = _strongest(unit, connection, row, weight, keep)
        labels = np.asarray(conversation_labels, dtype=object)[conversation[kept]]
        frame = pd.DataFrame({
            "unit": unit[kept].astype(np.int64), "connection": connection[kept].astype(np.int64),
            "conversation": labels, "line": line[kept].astype(np.int64), "row": row[kept].astype(np.int64) + 1,
            "weight": weight[kept].astype(float),
        })
        positions = row[kept]
    else:
        frame = pd.DataFrame({name: pd.Series(dtype=object if name == "conversation" else
                                              (float if name == "weight" else np.int64)) for name in COLUMNS})
        positions = np.zeros(0, dtype=np.int64)
    if text is not None:
        values = table[text].iloc[positions]
        frame["text"] = ["" if pd.isna(v) else str(v) for v in values]
    return frame
