"""Time order within conversations: the lines of each conversation sorted
stably by one or more columns (a timestamp, a turn number) before windows
are formed. Without order columns the file order is the time order.
Numbers, datetimes and ISO 8601 text sort as they are; other text as
`_time_text` reads it.

Only positions are reordered; the callers keep the original positions, so
messages and kept lines still name the data rows of the file."""
from __future__ import annotations

from dataclasses import dataclass
from typing import Optional, Sequence

import numpy as np
import pandas as pd

from ._table import Columns, as_column_list, describe_columns, require_complete, rows_by_group
from ._time_text import text_order
from .errors import WexaError


@dataclass(frozen=True)
class TimeOrder:
    """Row positions in time order, and one line for every order column of
    text that was read as times."""

    positions: np.ndarray
    readings: tuple[str, ...] = ()


def order_columns(columns: Sequence[object], order_by: Optional[Columns]) -> tuple[str, ...]:
    """The checked order columns (none when `order_by` is None)."""
    if order_by is None:
        return ()
    names = as_column_list(order_by, "order_by")
    for name in names:
        if name not in columns:
            raise WexaError(f"order column {name!r} not found in the data (columns: {describe_columns(columns)})")
    return tuple(names)


def time_order(table: pd.DataFrame, conversation_ids: np.ndarray | Sequence[np.ndarray], names: Sequence[str],
               offset: int = 0) -> TimeOrder:
    """Row positions grouped by conversation id (ascending; several id
    arrays: by the first, then the second, ...) and, within a conversation,
    sorted by the order columns; rows with equal order values keep their
    order in the table. `offset`: the data row of the table's first row, for
    messages."""
    require_complete(table, names, "order", offset)
    keys = list(conversation_ids) if isinstance(conversation_ids, (list, tuple)) else [conversation_ids]
    conversation = _conversation_numbers(keys)
    readings = []
    for name in names:
        key, reading = _ranks(table[name], conversation)
        keys.append(key)
        if reading is not None:
            readings.append(f"order column {name!r} read as {reading}")
    # np.lexsort sorts by its last key first, and stably.
    return TimeOrder(np.lexsort(keys[::-1]).astype(np.int64), tuple(readings))


def conversation_rows(conversation_ids: np.ndarray, order: np.ndarray) -> list[np.ndarray]:
    """The positions of each conversation (ids 0, 1, ...), each in the given
    time order."""
    return [order[rows] for rows in rows_by_group(conversation_ids[order])]


def column_codes(table: pd.DataFrame, names: Sequence[str]) -> list[np.ndarray]:
    """Each column's values as integer codes: grouping rows by all of them
    groups them by the columns' values together, without building the
    joint keys."""
    return [np.asarray(pd.factorize(table[name])[0], dtype=np.int64) for name in names]


def _conversation_numbers(keys: list[np.ndarray]) -> np.ndarray:
    if len(keys) == 1:
        return np.asarray(pd.factorize(keys[0])[0], dtype=np.int64)
    return np.unique(np.column_stack(keys), axis=0, return_inverse=True)[1].reshape(-1).astype(np.int64)


def _ranks(series: pd.Series, conversation: np.ndarray) -> tuple[np.ndarray, Optional[str]]:
    # pandas would sort text beside numbers by type first, an order that
    # means nothing in time.
    if isinstance(series.dtype, pd.CategoricalDtype) and not series.dtype.ordered:
        # Unordered categories (pandas or Parquet dictionaries) are their
        # values; an ordered one states the order itself.
        series = series.astype(series.dtype.categories.dtype)
    kind = pd.api.types.infer_dtype(series, skipna=True)
    mixed = kind in ("mixed", "mixed-integer")
    try:
        ranks, uniques = pd.factorize(series, sort=True)
    except TypeError:
        mixed = True
    if mixed:
        kinds = sorted({type(value).__name__ for value in series.dropna()})
        raise WexaError(f"order column {series.name!r} has values that cannot be put in order "
                        f"({', '.join(kinds)} mixed); give it one type, for example ISO timestamps or numbers")
    if kind == "string":
        read = text_order(series, conversation, ranks, uniques)
        return read.key, read.reading
    return np.asarray(ranks, dtype=np.int64), None
