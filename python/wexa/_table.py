"""Checks and conversions of the user's data table, shared by accumulation,
the CCD analysis and the rotations. Every problem becomes a WexaError with a
one-line message that names the column (and the first bad row)."""
from __future__ import annotations

from typing import Optional, Sequence, Union

import numpy as np
import pandas as pd

from .errors import WexaError

Columns = Union[str, Sequence[str]]

_SHOWN_COLUMNS = 12


def as_column_list(columns: Columns, what: str) -> list[str]:
    """One column name or a sequence of them, as a non-empty list without
    repeats."""
    if isinstance(columns, str):
        names = [columns]
    else:
        try:
            names = list(columns)
        except TypeError:
            raise WexaError(f"{what} must be a column name or a list of column names") from None
    if not names:
        raise WexaError(f"{what}: no columns given")
    for name in names:
        if not isinstance(name, str):
            raise WexaError(f"{what} must be column names (strings), got {name!r}")
    seen: set[str] = set()
    for name in names:
        if name in seen:
            raise WexaError(f"{what}: column {name!r} is listed twice")
        seen.add(name)
    return names


def describe_columns(columns: Sequence[object]) -> str:
    shown = [str(c) for c in list(columns)[:_SHOWN_COLUMNS]]
    more = len(columns) - len(shown)
    return ", ".join(shown) + (f", ... ({more} more)" if more > 0 else "")


def check_table(table: object) -> pd.DataFrame:
    if not isinstance(table, pd.DataFrame):
        raise WexaError(f"the data must be a pandas DataFrame, got {type(table).__name__}")
    if table.shape[0] == 0:
        raise WexaError("the data table is empty (no rows)")
    return table


def require_columns(table: pd.DataFrame, names: Sequence[str], where: str = "the data") -> None:
    for name in names:
        if name not in table.columns:
            raise WexaError(
                f"column {name!r} not found in {where} (columns: {describe_columns(table.columns)})")


def row_label(position: int) -> str:
    """Rows are reported 1-based, counting data rows (a CSV file's header is
    not a data row)."""
    return f"data row {position + 1}"


Offset = Union[int, np.ndarray]


def _data_row(offset: Offset, position: int) -> str:
    """The label of a table's row `position`: `offset` is the data row of
    its first row (a chunk of a file, a Dask partition), or the data row of
    every row (lines brought together by a shuffle)."""
    if isinstance(offset, np.ndarray):
        return row_label(int(offset[position]))
    return row_label(offset + position)


def require_complete(table: pd.DataFrame, names: Sequence[str], what: str, offset: Offset = 0) -> None:
    """`offset`: see _data_row."""
    for name in names:
        missing = table[name].isna().to_numpy()
        if missing.any():
            first = int(np.flatnonzero(missing)[0])
            raise WexaError(f"{what} column {name!r} has a missing value ({_data_row(offset, first)})")


def numeric_codes(table: pd.DataFrame, codes: Sequence[str], offset: Offset = 0, *,
                  binary: bool = False) -> np.ndarray:
    """The code columns as a float64 matrix (lines x codes): every entry must
    be a finite number >= 0, and with `binary` a whole number. `offset` as for
    require_complete.

    The binary step of `accumulate_stanza` records any positive product as
    1, so a weight of 0.5 would silently count as a full occurrence;
    weighted codes belong to the counting mode. Whole numbers above 1 (a
    code tallied twice in a line) mean "present" and are accepted."""
    matrix = _plain_codes(table, codes, binary)
    if matrix is not None:
        return matrix
    columns = []
    for name in codes:
        series = table[name]
        if pd.api.types.is_bool_dtype(series):
            series = series.astype(float)
        elif not pd.api.types.is_numeric_dtype(series):
            converted = pd.to_numeric(series, errors="coerce")
            bad = (converted.isna() & series.notna()).to_numpy()
            if bad.any():
                first = int(np.flatnonzero(bad)[0])
                raise WexaError(
                    f"code column {name!r} is not numeric: {series.iloc[first]!r} in {_data_row(offset, first)}")
            series = converted
        values = series.to_numpy(dtype=float, na_value=np.nan)
        bad = ~np.isfinite(values)
        if bad.any():
            first = int(np.flatnonzero(bad)[0])
            kind = "a missing value" if np.isnan(values[first]) else "an infinite value"
            raise WexaError(f"code column {name!r} has {kind} ({_data_row(offset, first)})")
        _require_code_values(name, values, binary, offset)
        columns.append(values)
    return np.column_stack(columns) if columns else np.zeros((table.shape[0], 0))


# Rows per block of the code matrix: a block of 20 codes (640 KB) stays in
# the processor's cache while its columns are filled in and checked.
_BLOCK_ROWS = 4096


def _plain_codes(table: pd.DataFrame, codes: Sequence[str], binary: bool) -> Optional[np.ndarray]:
    """The code matrix of numeric columns whose values all pass, filled block
    by block (a column at a time would stride over the whole matrix once per
    code); None when a column needs converting or some value is refused, so
    that the column-by-column path converts it or names the first bad one."""
    arrays = []
    for name in codes:
        dtype = table[name].dtype
        if not (isinstance(dtype, np.dtype) and dtype.kind in "biuf"):
            return None
        arrays.append(table[name].to_numpy())
    n = table.shape[0]
    matrix = np.empty((n, len(arrays)))
    if not arrays:
        return matrix
    # Scratch space for the whole-number check, reused: a fresh array per
    # block would cost a mapping and its page faults each time.
    whole = np.empty((min(n, _BLOCK_ROWS), len(arrays)))
    differs = np.empty(whole.shape, dtype=bool)
    for start in range(0, n, _BLOCK_ROWS):
        stop = min(start + _BLOCK_ROWS, n)
        block = matrix[start:stop]
        for j, values in enumerate(arrays):
            block[:, j] = values[start:stop]
        # A NaN fails both comparisons.
        if not (block.min() >= 0 and block.max() < np.inf):
            return None
        if binary:
            rows = stop - start
            np.floor(block, out=whole[:rows])
            if np.not_equal(whole[:rows], block, out=differs[:rows]).any():
                return None
    return matrix


def _require_code_values(name: str, values: np.ndarray, binary: bool, offset: Offset = 0) -> None:
    negative = values < 0
    if negative.any():
        first = int(np.flatnonzero(negative)[0])
        raise WexaError(f"code column {name!r} has a negative value, {values[first]:g} ({_data_row(offset, first)}); "
                        f"codes are occurrences or weights >= 0")
    if binary:
        fractional = values != np.floor(values)
        if fractional.any():
            first = int(np.flatnonzero(fractional)[0])
            raise WexaError(f"code column {name!r} has a non-integer value, {values[first]:g} "
                            f"({_data_row(offset, first)}); binary codes are whole numbers (weighted codes: "
                            f"binary=False, or --counts)")


def factorize_rows(table: pd.DataFrame, names: Sequence[str],
                   sort: bool = False) -> tuple[np.ndarray, pd.DataFrame]:
    """Group ids (0, 1, ...) of the rows by the given columns, and the table
    of distinct keys in that order: the order of first appearance, or with
    `sort` the order of the sorted keys (which does not depend on row order)."""
    names = list(names)
    columns = [table[name] for name in names]
    if table.shape[0] > 0 and all(_plain_key(column) for column in columns):
        ids, first_rows = _factorize_plain(columns, sort)
        frame = pd.DataFrame({name: _widened(column.to_numpy()[first_rows]) for name, column in zip(names, columns)})
        return ids, frame
    return _factorize_general(table, names, sort)


def _plain_key(column: pd.Series) -> bool:
    """Keys that factorize column by column into the same groups and order
    as whole rows do: numbers, booleans and text without missing values.
    Anything else (missing values, categories, dates, mixed types) keeps the
    general path and its conventions."""
    dtype = column.dtype
    if isinstance(dtype, np.dtype) and (dtype.kind in "ib" or (dtype.kind == "u" and dtype.itemsize < 8)):
        return True
    if isinstance(dtype, np.dtype) and dtype.kind == "f" and dtype.itemsize >= 4:
        return not column.isna().any()
    if isinstance(dtype, pd.StringDtype):
        return not column.isna().any()
    if dtype == object:
        return pd.api.types.infer_dtype(column, skipna=False) == "string"
    return False


def _widened(values: np.ndarray) -> np.ndarray:
    """Key values as the general path gives them: integers as int64, reals
    as float64."""
    if values.dtype.kind in "iu":
        return values.astype(np.int64, copy=False)
    if values.dtype.kind == "f":
        return values.astype(np.float64, copy=False)
    return values


def _factorize_plain(columns: Sequence[pd.Series], sort: bool) -> tuple[np.ndarray, np.ndarray]:
    """Ids of the rows and the first row of each group. Each column becomes
    its ranks among its own sorted values; ranks combine into one int64 per
    row (mixed radix, so integer order is the order of the key tuples) and
    that is factorized once."""
    if len(columns) == 1:
        combined = columns[0].to_numpy()
    else:
        combined = None
        span = 1
        for column in columns:
            codes, uniques = pd.factorize(column.to_numpy(), sort=True)
            size = len(uniques)
            if combined is None:
                combined, span = codes.astype(np.int64), size
                continue
            if span * size > np.iinfo(np.int64).max:
                # Renumber what is combined so far (its distinct values, in
                # order) to make room: there are at most as many as rows.
                combined, uniques_so_far = pd.factorize(combined, sort=True)
                span = len(uniques_so_far)
            combined = combined * size + codes
            span *= size
    ids, uniques = pd.factorize(combined, sort=False)
    ids = np.asarray(ids, dtype=np.int64)
    # Groups are numbered in the order they first appear, so the running
    # maximum of the ids steps up exactly at each group's first row.
    first_rows = np.flatnonzero(np.diff(np.maximum.accumulate(ids), prepend=-1) > 0)
    if sort:
        order = np.argsort(np.asarray(uniques), kind="stable")
        rank = np.empty_like(order)
        rank[order] = np.arange(order.shape[0])
        ids = rank[ids]
        first_rows = first_rows[order]
    return ids, first_rows


def _factorize_general(table: pd.DataFrame, names: Sequence[str],
                       sort: bool) -> tuple[np.ndarray, pd.DataFrame]:
    keys = pd.MultiIndex.from_frame(table[list(names)])
    try:
        ids, uniques = keys.factorize(sort=sort)
    except TypeError:
        # Keys of mixed types (text beside numbers) have no natural order;
        # their text forms do.
        ids, uniques = keys.factorize()
        text = [tuple(str(part) for part in key) for key in uniques]
        order = np.array(sorted(range(len(text)), key=text.__getitem__), dtype=np.int64)
        rank = np.empty_like(order)
        rank[order] = np.arange(len(order))
        ids, uniques = rank[ids], uniques[order]
    frame = uniques.to_frame(index=False)
    frame.columns = list(names)
    return np.asarray(ids, dtype=np.int64), frame


class Rest:
    """The units of a column outside some of its values: "the rest" of a
    comparison of one group against all others. Units without a value
    belong to no group, so they are not part of the rest either."""

    __slots__ = ("excluded",)

    def __init__(self, excluded: Sequence[object] = ()) -> None:
        object.__setattr__(self, "excluded", tuple(excluded))

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError("Rest is immutable")

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Rest) and other.excluded == self.excluded

    def __hash__(self) -> int:
        return hash(("wexa.Rest", self.excluded))

    def __str__(self) -> str:
        return "rest"

    def __repr__(self) -> str:
        return "REST" if not self.excluded else f"REST (all but {', '.join(map(str, self.excluded))})"


def matches(series: pd.Series, value: object) -> np.ndarray:
    """Rows whose value equals `value`, also when one side is text and the
    other a number (values given on the command line are always text); for
    a `Rest`, the rows with a value other than those it excludes."""
    if isinstance(value, Rest):
        hit = series.notna().to_numpy(dtype=bool, copy=True)
        for excluded in value.excluded:
            hit &= ~matches(series, excluded)
        return hit
    hit = (series == value).to_numpy(dtype=bool, na_value=False)
    if not hit.any():
        text = str(value)
        hit = series.astype(str).to_numpy() == text
    return hit


def rows_by_group(ids: np.ndarray) -> list[np.ndarray]:
    """Row positions of each group id (0, 1, ...), each in table order."""
    order = np.argsort(ids, kind="stable")
    bounds = np.flatnonzero(np.diff(ids[order])) + 1
    return np.split(order, bounds)
