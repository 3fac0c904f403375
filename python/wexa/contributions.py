"""The lines behind a connection: for every unit and connection, the few
coded lines whose stanza windows contributed most to it, and for each the
earlier line of its window that brought the other code.

A researcher who sees a strong connection wants to read where it comes from.
Keeping every line's contribution would cost lines x connections numbers, so
one compiled pass over the table keeps only the strongest `keep` per unit and
connection as it goes.
"""
from __future__ import annotations

from typing import Optional, Sequence

import numpy as np
import pandas as pd

from ._table import require_columns
from ._checks import check_whole
from .errors import WexaError

__all__ = ["MAX_KEEP_LINES", "check_keep_lines", "top_lines"]

# Enough to read the evidence behind a connection; more would let the table
# grow towards lines x connections, which is what keeping a few avoids.
MAX_KEEP_LINES = 1000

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


def top_lines(table: pd.DataFrame, kept: dict, conversation_labels: Sequence[str], *,
              text: Optional[str] = None) -> pd.DataFrame:
    """The lines that contributed most to each unit's connections.

    `kept` is what `wexa._engine.keep_strongest_lines` kept, numbered (the
    data rows of `table` as the lines' ties); conversation c has the label
    ``conversation_labels[c]``.

    Returns one row per kept contribution: ``unit`` (row of the unit table),
    ``connection`` (column of the connection weights), ``conversation`` (its
    label, a categorical column), ``line`` (1-based position of the focal line in its
    conversation), ``row`` (1-based data row), ``weight`` (what the focal
    line's window added to the connection), ``earlier_line`` and
    ``earlier_row``, the line of the window that brought the other code: the
    latest line before the focal one carrying the code that the focal line
    lacks (for an ordered connection, the ground code), or the focal line
    itself when it carries both codes (a code's ordered link to itself comes
    from the latest earlier line with it). With `text`, the text of both
    lines in ``earlier_text`` and ``text``.

    Sorted by unit, connection and falling weight; among equal weights (in
    binary mode every weight is 1) the earlier data row comes first, so the
    lines kept of equally strong ones are those earliest in the data.
    """
    frame = pd.DataFrame({
        "unit": kept["unit"], "connection": kept["connection"],
        "conversation": _labels_of(kept["conversation"], conversation_labels),
        "line": kept["line"], "row": kept["row"], "weight": kept["weight"],
        "earlier_line": kept["earlier_line"], "earlier_row": kept["earlier_row"],
    }, copy=False)
    if text is not None:
        frame["earlier_text"] = _texts(table[text], kept["earlier_row"] - 1)
        frame["text"] = _texts(table[text], kept["row"] - 1)
    return frame


def _labels_of(conversation: np.ndarray, labels: Sequence[str]) -> pd.Categorical:
    """The label of every kept line's conversation as a categorical column:
    millions of kept lines share a few thousand labels, which a column of
    text would copy once per line (a second per ten million)."""
    levels = pd.Index(list(labels), dtype="str")
    if levels.is_unique:
        return pd.Categorical.from_codes(conversation, categories=levels)
    # Keys of several columns joined with " / " may meet in one label.
    unique, inverse = np.unique(levels.to_numpy(dtype=object).astype(str), return_inverse=True)
    return pd.Categorical.from_codes(inverse.ravel()[conversation], categories=pd.Index(unique, dtype="str"))


def _texts(column: pd.Series, rows: np.ndarray) -> np.ndarray:
    """The text of the data rows `rows` ("" for a missing value), each
    distinct row converted once."""
    if rows.size == 0:
        return np.zeros(0, dtype=object)
    needed, back = np.unique(rows, return_inverse=True)
    values = column.iloc[needed]
    strings = np.asarray([str(v) for v in values], dtype=object)
    strings[values.isna().to_numpy()] = ""
    return strings[back]
