"""Per-unit connection sums of one part of a corpus (a chunk of a file, a
Dask partition, or the whole table), and how parts combine.

Units are identified by their key values, not by numbers, so parts can be
summed in any grouping; only the finished sum numbers the units, in the
order of their sorted keys. For integer codes every sum is exact, so the
result does not depend on how the corpus was split."""
from __future__ import annotations

from dataclasses import dataclass
from typing import Optional, Sequence

import numpy as np
import pandas as pd

from . import _engine
from ._table import factorize_rows

__all__ = ["Grouping", "UnitSums", "attribute_columns", "grouped_by_conversation", "merge", "unit_sums"]


@dataclass(frozen=True)
class Grouping:
    """The settings of one accumulation, as the engine takes them."""

    unit_columns: tuple[str, ...]
    conversation_columns: tuple[str, ...]
    code_columns: tuple[str, ...]
    window: int
    ordered: bool
    binary: bool
    n_connections: int


@dataclass
class UnitSums:
    """Sums of one part: row i of every frame and of `sums` is one unit.

    `keys` holds the unit columns; `first` the first non-missing value of each
    attribute column within the unit (an attribute is any other column that
    is not a code), and `constant` whether that column has a single value,
    missing included, within the unit in this part."""

    keys: pd.DataFrame
    first: pd.DataFrame
    constant: pd.DataFrame
    sums: np.ndarray
    n_lines: int
    n_conversations: int
    # With keep_lines: what keep_strongest_lines kept, with the data row of
    # every line it numbers ("positions"), the conversations' "boundaries"
    # among them and their "conversation_keys".
    kept: Optional[dict] = None


def attribute_columns(columns: Sequence[object], grouping: Grouping) -> list[str]:
    """Columns that may describe units: the unit table keeps those constant
    within every unit."""
    skip = set(grouping.unit_columns) | set(grouping.code_columns)
    return [c for c in columns if isinstance(c, str) and c not in skip]


def grouped_by_conversation(conversation_ids: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The row order that groups lines by conversation (conversations in the
    order of their ids, lines in table order) and the boundaries of the
    groups in it; the order is None when the lines are grouped already."""
    counts = np.bincount(conversation_ids)
    boundaries = np.zeros(counts.shape[0] + 1, dtype=np.int64)
    np.cumsum(counts, out=boundaries[1:])
    if conversation_ids.shape[0] < 2 or bool(np.all(conversation_ids[1:] >= conversation_ids[:-1])):
        return None, boundaries
    return np.argsort(conversation_ids, kind="stable"), boundaries


def accumulate_rows(codes: np.ndarray, boundaries: np.ndarray, unit_ids: np.ndarray, n_units: int,
                    grouping: Grouping, out: np.ndarray | None = None) -> np.ndarray:
    return _engine.accumulate_grouped(codes, boundaries, unit_ids, n_units, window_back=grouping.window,
                                      window_forward=0, binary=grouping.binary,
                                      ordered=grouping.ordered, out=out)


def describe_units(table: pd.DataFrame, unit_ids: np.ndarray, n_units: int,
                   attributes: Sequence[str]) -> tuple[pd.DataFrame, pd.DataFrame]:
    """Per unit id: the first value of each attribute and whether it is the
    only one."""
    if not attributes:
        empty = pd.DataFrame(index=range(n_units))
        return empty, empty.copy()
    grouped = table[list(attributes)].groupby(unit_ids, sort=True)
    first = grouped.first().reindex(range(n_units))
    constant = (grouped.nunique(dropna=False) <= 1).reindex(range(n_units), fill_value=True)
    return first.reset_index(drop=True), constant.reset_index(drop=True)


def unit_sums(table: pd.DataFrame, codes: np.ndarray, grouping: Grouping, attributes: Sequence[str],
              sort_units: bool = False, bar=None, keep_lines: int = 0,
              rows: Optional[np.ndarray] = None) -> UnitSums:
    """The sums of one part whose conversations are whole (each
    conversation's lines in time order; they may interleave). Units in the
    order of first appearance, or of their sorted keys with `sort_units`.

    Conversations are taken in the order of their first line, as a loop over
    them would, so even real-valued sums are added in that loop's order. With
    a progress bar the engine is called on blocks of whole conversations.

    With `keep_lines`, the same pass also keeps the strongest lines behind
    every unit's connections (UnitSums.kept), naming each by `rows` (the data
    row of every row of `table`; its position by default)."""
    unit_ids, keys = factorize_rows(table, grouping.unit_columns, sort=sort_units)
    conv_ids, conv_keys = factorize_rows(table, grouping.conversation_columns)
    order, boundaries = grouped_by_conversation(conv_ids)
    if order is None:
        lines, line_units = np.ascontiguousarray(codes), unit_ids
    else:
        lines, line_units = np.ascontiguousarray(codes[order]), unit_ids[order]
    kept = None
    if keep_lines > 0:
        data_rows = np.arange(table.shape[0], dtype=np.int64) if rows is None else np.asarray(rows, dtype=np.int64)
        positions = data_rows if order is None else data_rows[order]
        kept = _engine.keep_strongest_lines(lines, boundaries, line_units, keys.shape[0], positions,
                                            window_back=grouping.window, binary=grouping.binary,
                                            ordered=grouping.ordered, keep=keep_lines, with_sums=True,
                                            numbered=True)
        sums = kept.pop("sums")
        kept.update(conversation_keys=conv_keys)
        if bar is not None:
            bar.update(int(table.shape[0]))
    elif bar is None or bar.disable:
        sums = accumulate_rows(lines, boundaries, line_units, keys.shape[0], grouping)
    else:
        sums = np.zeros((keys.shape[0], grouping.n_connections))
        for first, last in conversation_blocks(boundaries):
            a, b = boundaries[first], boundaries[last]
            accumulate_rows(lines[a:b], boundaries[first:last + 1] - a, line_units[a:b], keys.shape[0],
                            grouping, out=sums)
            bar.update(int(b - a))
    first, constant = describe_units(table, unit_ids, keys.shape[0], attributes)
    return UnitSums(keys, first, constant, sums, int(table.shape[0]), int(conv_keys.shape[0]), kept)


# Lines per engine call when progress is shown: a few tenths of a second.
BLOCK_LINES = 1 << 20


def conversation_blocks(boundaries: np.ndarray):
    """Runs [first, last) of whole conversations with about BLOCK_LINES lines
    each (a longer conversation is a block of its own)."""
    n_conv = boundaries.shape[0] - 1
    first = 0
    while first < n_conv:
        target = boundaries[first] + BLOCK_LINES
        last = max(first + 1, int(np.searchsorted(boundaries, target, side="right")) - 1)
        last = min(last, n_conv)
        yield first, last
        first = last


def merge(parts: Sequence[UnitSums]) -> UnitSums:
    """One part holding the sums of all of them, units in the order of their
    sorted keys."""
    parts = list(parts)
    keys = pd.concat([p.keys for p in parts], ignore_index=True)
    ids, unique = factorize_rows(keys, list(keys.columns), sort=True)
    n_units = unique.shape[0]
    sums = np.zeros((n_units, parts[0].sums.shape[1]))
    start = 0
    for part in parts:
        # Each part lists a unit once, so plain fancy indexing adds correctly.
        rows = ids[start:start + part.keys.shape[0]]
        sums[rows] += part.sums
        start += part.keys.shape[0]
    first = pd.concat([p.first for p in parts], ignore_index=True)
    constant = pd.concat([p.constant for p in parts], ignore_index=True)
    if first.shape[1]:
        by_unit = first.groupby(ids, sort=True)
        # Constant in the whole: constant in every part, with the same value
        # (missing counting as one value) in all of them.
        agreed = (by_unit.nunique(dropna=False) <= 1) & constant.groupby(ids, sort=True).all()
        first = by_unit.first().reindex(range(n_units)).reset_index(drop=True)
        constant = agreed.reindex(range(n_units), fill_value=True).reset_index(drop=True)
    else:
        first = constant = pd.DataFrame(index=range(n_units))
    return UnitSums(unique, first, constant, sums, sum(p.n_lines for p in parts),
                    sum(p.n_conversations for p in parts))


def unit_table(part: UnitSums) -> pd.DataFrame:
    """The unit keys and every attribute constant within every unit."""
    result = part.keys.copy()
    for name in part.first.columns:
        if bool(part.constant[name].all()):
            result[name] = part.first[name].to_numpy()
    return result
