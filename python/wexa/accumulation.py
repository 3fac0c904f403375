"""From a table of coded lines to one connection profile per unit."""
from __future__ import annotations

import sys
from dataclasses import dataclass
from typing import Optional, TextIO

import numpy as np
import pandas as pd

import _libwexa

from ._table import (Columns, as_column_list, check_table, factorize_rows, numeric_codes,
                     require_columns, require_complete, rows_by_group)
from .errors import WexaError

__all__ = ["Accumulation", "accumulate"]

# A progress bar is worth its noise only when there are many conversations.
PROGRESS_MIN_CONVERSATIONS = 200


@dataclass(frozen=True)
class Accumulation:
    """Connection counts per unit, with what is needed to interpret them.

    Attributes
    ----------
    units : DataFrame
        One row per unit, sorted by the unit key (so the order does not
        depend on the row order of the data): the unit columns, then every other column of the data that has a single value
        within each unit (for example a condition column when the units are
        speakers within teams). Its row ``i`` belongs to row ``i`` of
        `line_weights`.
    line_weights : DataFrame
        The per-line connection rows of `accumulate_stanza`, summed per unit:
        one column per connection, labelled ``"A & B"`` (undirected) or
        ``"A -> B"`` (ordered: ground code A, response code B).
    codes : tuple of str
        The code columns, in the order that numbers the nodes.
    connection_from, connection_to : ndarray of int64
        For every column of `line_weights`, the two codes it connects.
    unit_columns, conversation_columns : tuple of str
        The columns that identify units and conversations.
    window : int
        Stanza window length in lines, the focal line included.
    ordered, binary : bool
        The accumulation mode.
    n_lines, n_conversations : int
        Size of the data that was accumulated.
    """

    units: pd.DataFrame
    line_weights: pd.DataFrame
    codes: tuple[str, ...]
    connection_from: np.ndarray
    connection_to: np.ndarray
    unit_columns: tuple[str, ...]
    conversation_columns: tuple[str, ...]
    window: int
    ordered: bool
    binary: bool
    n_lines: int
    n_conversations: int

    @property
    def n_units(self) -> int:
        return int(self.line_weights.shape[0])

    @property
    def connections(self) -> list[str]:
        return list(self.line_weights.columns)

    def normalized(self) -> pd.DataFrame:
        """`line_weights` with every unit's row scaled to unit Euclidean length;
        units without any connection stay all zero."""
        values = self.line_weights.to_numpy(dtype=float)
        norms = np.linalg.norm(values, axis=1, keepdims=True)
        scaled = np.divide(values, norms, out=np.zeros_like(values), where=norms > 0)
        return pd.DataFrame(scaled, index=self.line_weights.index, columns=self.line_weights.columns)


def accumulate(table: pd.DataFrame, *, units: Columns, conversation: Columns, codes: Columns,
               window: int = 4, ordered: bool = False, binary: bool = True,
               progress: Optional[bool] = None) -> Accumulation:
    """Accumulate code co-occurrences in stanza windows and sum them per unit.

    The lines of each conversation (rows with equal values in the
    `conversation` columns) are taken in the order in which they appear in
    `table`; that order must be the time order. For every line,
    `accumulate_stanza` counts the co-occurrences of codes in the window of
    `window` lines that ends at it (the line itself and the ``window - 1``
    lines before it in the same conversation, whoever spoke them), and the
    line's connection row is added to the unit that the line belongs to.

    Parameters
    ----------
    table : DataFrame
        One row per coded line.
    units : str or list of str
        Columns whose values together identify the unit of analysis.
    conversation : str or list of str
        Columns whose values together identify a conversation.
    codes : str or list of str
        Numeric code columns (usually 0/1), at least two; values >= 0, and
        whole numbers unless `binary` is False (weighted codes).
    window : int
        Window length in lines, at least 1 (1 = co-occurrences within a line).
    ordered : bool
        Count directed connections (earlier lines of the window as ground,
        the focal line as response) in the n_codes² layout instead of the
        undirected pairs.
    binary : bool
        Record a connection once per line (1) instead of counting products.
    progress : bool or None
        Show a progress bar on standard error; None shows it when there are
        at least 200 conversations and standard error is a terminal.

    Raises
    ------
    WexaError
        A column that does not exist, a code column that is not numeric or has
        missing or negative values (or, when binary, non-integer values),
        missing unit or conversation identifiers, an empty
        table, fewer than two codes, a bad window.
    """
    table = check_table(table)
    unit_cols = as_column_list(units, "units")
    conv_cols = as_column_list(conversation, "conversation")
    code_cols = as_column_list(codes, "codes")
    require_columns(table, unit_cols + conv_cols + code_cols)
    overlap = [c for c in code_cols if c in unit_cols or c in conv_cols]
    if overlap:
        raise WexaError(f"column {overlap[0]!r} cannot be both a code and an identifier column")
    if len(code_cols) < 2:
        raise WexaError(f"at least two code columns are needed, got {len(code_cols)}")
    if isinstance(window, bool) or not isinstance(window, (int, np.integer)) or window < 1:
        raise WexaError(f"window must be a whole number of lines >= 1, got {window!r}")
    if window > 2147483646:
        raise WexaError(f"window is too large: {window}")
    require_complete(table, unit_cols, "unit")
    require_complete(table, conv_cols, "conversation")
    code_matrix = numeric_codes(table, code_cols, binary=binary)

    # Units in the order of their sorted keys, so that nothing downstream
    # (centring sums, fold assignment, axis signs) depends on the row order
    # of the file beyond the time order within conversations.
    unit_ids, unit_keys = factorize_rows(table, unit_cols, sort=True)
    conv_ids, conv_keys = factorize_rows(table, conv_cols)
    n_codes = len(code_cols)
    if ordered:
        key_from, key_to = _libwexa.directed_connection_key(n_codes)
        labels = [f"{code_cols[a]} -> {code_cols[b]}" for a, b in zip(key_from, key_to)]
    else:
        key_from, key_to = _libwexa.undirected_connection_key(n_codes)
        labels = [f"{code_cols[a]} & {code_cols[b]}" for a, b in zip(key_from, key_to)]

    sums = np.zeros((unit_keys.shape[0], len(labels)))
    conversations = rows_by_group(conv_ids)
    show = _want_progress(progress, len(conversations))
    bar = _ProgressBar(len(conversations), sys.stderr) if show else None
    for done, rows in enumerate(conversations, start=1):
        per_line = _libwexa.accumulate_stanza(code_matrix[rows], window_back=int(window),
                                              window_forward=0, binary=bool(binary),
                                              ordered=bool(ordered))
        np.add.at(sums, unit_ids[rows], per_line)
        if bar is not None:
            bar.update(done)
    if bar is not None:
        bar.close()

    unit_table = _unit_table(table, unit_ids, unit_keys, unit_cols, set(code_cols))
    return Accumulation(
        units=unit_table,
        line_weights=pd.DataFrame(sums, columns=labels),
        codes=tuple(code_cols),
        connection_from=np.asarray(key_from, dtype=np.int64),
        connection_to=np.asarray(key_to, dtype=np.int64),
        unit_columns=tuple(unit_cols),
        conversation_columns=tuple(conv_cols),
        window=int(window),
        ordered=bool(ordered),
        binary=bool(binary),
        n_lines=int(table.shape[0]),
        n_conversations=len(conversations),
    )


def _unit_table(table: pd.DataFrame, unit_ids: np.ndarray, unit_keys: pd.DataFrame,
                unit_cols: list[str], code_cols: set[str]) -> pd.DataFrame:
    """The unit keys plus every non-code column that is constant within each
    unit, so that group columns can be used later without being listed."""
    result = unit_keys.copy()
    grouped = table.groupby(unit_ids, sort=True)
    for name in table.columns:
        if name in unit_cols or name in code_cols or not isinstance(name, str):
            continue
        if bool((grouped[name].nunique(dropna=False) <= 1).all()):
            result[name] = grouped[name].first().reindex(range(len(result))).to_numpy()
    return result


def _want_progress(progress: Optional[bool], n_conversations: int) -> bool:
    if progress is not None:
        return bool(progress)
    isatty = getattr(sys.stderr, "isatty", None)
    return n_conversations >= PROGRESS_MIN_CONVERSATIONS and bool(isatty and isatty())


class _ProgressBar:
    """A one-line text bar, redrawn in place with a carriage return."""

    def __init__(self, total: int, stream: TextIO, width: int = 30) -> None:
        self.total, self.stream, self.width = max(total, 1), stream, width
        self.shown = -1

    def update(self, done: int) -> None:
        filled = self.width * done // self.total
        if filled == self.shown and done != self.total:
            return
        self.shown = filled
        bar = "#" * filled + "." * (self.width - filled)
        self.stream.write(f"\raccumulating [{bar}] {done}/{self.total} conversations")
        self.stream.flush()

    def close(self) -> None:
        self.stream.write("\n")
        self.stream.flush()
