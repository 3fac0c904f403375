"""From a table of coded lines to one connection profile per unit."""
from __future__ import annotations

import dataclasses
import warnings
from dataclasses import dataclass
from typing import Any, Optional, Sequence

import numpy as np
import pandas as pd

import _libwexa

from . import contributions
from ._describe import accumulation_html, accumulation_summary
from ._order import column_codes, order_columns, time_order
from ._table import (Columns, as_column_list, check_table, describe_columns, factorize_rows,
                     numeric_codes, require_complete)
from ._unit_sums import Grouping, UnitSums, attribute_columns, unit_sums, unit_table
from .connections import find_connection
from ._checks import one_line
from .errors import WexaError, WexaWarning
from .progress import progress_bar

__all__ = ["WHOLE_CONVERSATION", "Accumulation", "accumulate"]

# The window that reaches back to a conversation's first line.
WHOLE_CONVERSATION = "conversation"
# The engine's unbounded back window (the largest 32-bit signed integer).
_UNBOUNDED = 2147483647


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
        `connection_weights`.
    connection_weights : DataFrame
        The per-line connection rows of `accumulate_stanza`, summed per unit:
        one column per connection, labelled ``"A & B"`` (undirected) or
        ``"A -> B"`` (ordered: ground code A, response code B).
    codes : tuple of str
        The code columns, in the order that numbers the nodes.
    connection_from, connection_to : ndarray of int64
        For every column of `connection_weights`, the two codes it connects.
    unit_columns, conversation_columns : tuple of str
        The columns that identify units and conversations.
    window : int or "conversation"
        Stanza window length in lines, the focal line included, or
        ``"conversation"``: every earlier line of the conversation.
    ordered, binary : bool
        The accumulation mode.
    n_lines, n_conversations : int
        Size of the data that was accumulated.
    lines : DataFrame or None
        With ``keep_lines``: per unit and connection, the lines that
        contributed most (see `wexa.contributions.top_lines`); else None.
    segment_column : str or None
        With ``segments``: the column that splits every unit's lines.
    segments : Accumulation or None
        With ``segments``: the same accumulation per unit and segment (its
        unit columns are the unit columns followed by the segment column).
        Every unit's sums are the sums over its segments.
    segment_order : tuple or None
        With ``segments``: the segment values in the order that paths follow.
    order_readings : tuple of str
        One line for every order column of text that was read as clock times
        or dates to put the lines in time order (empty otherwise).

    Notes
    -----
    `connection_weights` is indexed by the unit key: the values of the unit
    columns (a MultiIndex for several), so ``acc.connection_weights.loc[key]`` is
    one unit's profile. `units` has the same index with unnamed levels (its
    columns repeat the unit columns, and pandas finds a name that is both a
    level and a column ambiguous), so a mask such as ``acc.units["condition"]
    == "protocol"`` selects rows of `connection_weights` too.
    """

    units: pd.DataFrame
    connection_weights: pd.DataFrame
    codes: tuple[str, ...]
    connection_from: np.ndarray
    connection_to: np.ndarray
    unit_columns: tuple[str, ...]
    conversation_columns: tuple[str, ...]
    window: int | str
    ordered: bool
    binary: bool
    n_lines: int
    n_conversations: int
    lines: Optional[pd.DataFrame] = None
    segment_column: Optional[str] = None
    segments: Optional["Accumulation"] = None
    segment_order: Optional[tuple] = None
    order_readings: tuple[str, ...] = ()

    @property
    def n_units(self) -> int:
        return int(self.connection_weights.shape[0])

    @property
    def connections(self) -> list[str]:
        return list(self.connection_weights.columns)

    def normalized(self) -> pd.DataFrame:
        """`connection_weights` with every unit's row scaled to unit Euclidean length;
        units without any connection stay all zero."""
        values = self.connection_weights.to_numpy(dtype=float)
        norms = np.linalg.norm(values, axis=1, keepdims=True)
        scaled = np.divide(values, norms, out=np.zeros_like(values), where=norms > 0)
        return pd.DataFrame(scaled, index=self.connection_weights.index, columns=self.connection_weights.columns)

    def subset(self, units: Any) -> "Accumulation":
        """The accumulation of some of the units, their sums unchanged (the
        windows still held every line): `units` is a pandas query on the
        unit table (``"condition == 'protocol'"``), a boolean mask with one
        value per unit, or a list of unit keys (values of the unit key, as
        in the index of `connection_weights`)."""
        keep = select_units(self, units)
        rows = np.flatnonzero(keep)
        lines = self.lines
        if lines is not None:
            renumber = np.full(self.n_units, -1, dtype=np.int64)
            renumber[rows] = np.arange(len(rows))
            lines = lines[keep[lines["unit"].to_numpy()]].copy()
            lines["unit"] = renumber[lines["unit"].to_numpy()]
            lines = lines.reset_index(drop=True)
        segments = self.segments
        if segments is not None:
            chosen = pd.MultiIndex.from_frame(self.units[list(self.unit_columns)].iloc[rows])
            own = pd.MultiIndex.from_frame(segments.units[list(self.unit_columns)])
            segments = segments.subset(own.isin(chosen))
        return dataclasses.replace(self, units=self.units.iloc[rows],
                                   connection_weights=self.connection_weights.iloc[rows], lines=lines, segments=segments)

    def connection(self, from_code: str, to_code: str) -> str:
        """The column label of the connection between two codes (either
        order for undirected connections, ground then response for ordered
        ones): ``acc.connection_weights[acc.connection("A", "B")]``."""
        return find_connection(self, from_code, to_code)

    def __repr__(self) -> str:
        return accumulation_summary(self)

    def _repr_html_(self) -> str:
        return accumulation_html(self)


def accumulate(table: Any, *, units: Columns, conversation: Columns, codes: Columns,
               window: int | str = 4, ordered: bool = False, binary: bool = True,
               progress: Optional[bool] = None, keep_lines: int = 0,
               text: Optional[str] = None, order_by: Optional[Columns] = None,
               segments: Optional[str] = None, segment_order: Optional[Sequence[object]] = None) -> Accumulation:
    """Accumulate code co-occurrences in stanza windows and sum them per unit.

    The lines of each conversation (rows with equal values in the
    `conversation` columns) are taken in the order in which they appear in
    `table`, which must then be the time order, or sorted by the `order_by`
    columns. For every line,
    `accumulate_stanza` counts the co-occurrences of codes in the window of
    `window` lines that ends at it (the line itself and the ``window - 1``
    lines before it in the same conversation, whoever spoke them), and the
    line's connection row is added to the unit that the line belongs to.

    Parameters
    ----------
    table : DataFrame or dask.dataframe.DataFrame
        One row per coded line. A Dask DataFrame is accumulated partition by
        partition on its cluster (see `wexa.distributed`); the sums are
        the same, exactly so for integer codes.
    units : str or list of str
        Columns whose values together identify the unit of analysis.
    conversation : str or list of str
        Columns whose values together identify a conversation.
    codes : str or list of str
        Numeric code columns (usually 0/1), at least two; values >= 0, and
        whole numbers unless `binary` is False (weighted codes).
    window : int or "conversation"
        Window length in lines, at least 1 (1 = co-occurrences within a line),
        or ``"conversation"``: the line and every earlier line of its
        conversation.
    ordered : bool
        Count directed connections (earlier lines of the window as ground,
        the focal line as response) in the n_codes² layout instead of the
        undirected pairs.
    binary : bool
        Record a connection once per line (1) instead of counting products.
    progress : bool or None
        Show a progress bar on standard error; None shows it when standard
        error is a terminal.
    keep_lines : int
        Keep, per unit and connection, this many lines that contributed most
        (0: keep none), each with the earlier line of its window that
        brought the other code. They are in `Accumulation.lines` (see
        `wexa.contributions.top_lines`); among equally strong lines, and in
        binary mode all are, the earliest data rows are kept.
    text : str, optional
        A column of the lines' text, kept with them (needs ``keep_lines``).
    order_by : str or list of str, optional
        Columns that give the time order (a timestamp, a turn number): the
        lines of each conversation are sorted stably by them, the first
        column first, before the windows are formed. Messages and kept lines
        still give the rows' positions in `table` (data rows).
    segments : str, optional
        A column that splits every unit's lines (a week, a meeting phase):
        the result then also holds the sums per unit and segment, in
        `Accumulation.segments`. The windows do not change: they still run
        over all lines of a conversation, the segment only decides which
        sum a line's connections go to. Kept lines (``keep_lines``) belong
        to the whole units.
    segment_order : sequence, optional
        The order of the segments (every value of the segment column once,
        e.g. ``["early", "middle", "late"]``); values may be given as text.
        Without it, an ordered categorical column keeps its category order,
        and any other column follows its sorted values (numerically for a
        numeric column), so name phases so that they sort, or give the order.

    Raises
    ------
    WexaError
        A column that does not exist, a code column that is not numeric or has
        missing or negative values (or, when binary, non-integer values),
        missing unit or conversation identifiers, an empty
        table, fewer than two codes, a bad window, a missing value in an
        order column.
    """
    if _is_dask_frame(table):
        from .distributed import accumulate_dask

        if keep_lines:
            raise WexaError("keep_lines needs the lines in memory: accumulate a pandas DataFrame for it")
        if order_by is not None:
            raise WexaError("order_by needs the lines in memory: sort the Dask DataFrame by conversation and "
                            "time, or accumulate a pandas DataFrame")
        return accumulate_dask(table, units=units, conversation=conversation, codes=codes, window=window,
                               ordered=ordered, binary=binary, progress=progress)
    table = check_table(table)
    grouping = settings(table.columns, units, conversation, codes, window, ordered, binary)
    order_cols = order_columns(table.columns, order_by)
    if segments is not None:
        check_segments(table, grouping, segments)
        if segment_order is None:
            _warn_unordered_segments(table[segments], segments)
        segment_order = ordered_segments(table[segments], segments, segment_order)
    elif segment_order is not None:
        raise WexaError("segment_order needs segments=COLUMN")
    require_complete(table, grouping.unit_columns, "unit")
    require_complete(table, grouping.conversation_columns, "conversation")
    code_matrix = numeric_codes(table, grouping.code_columns, binary=grouping.binary)
    keep_lines = contributions.check_keep_lines(table, keep_lines, text)
    # Checked in file order above, so messages name the file's rows; only
    # then are the lines put in time order.
    order, readings = None, ()
    if order_cols:
        timing = time_order(table, column_codes(table, grouping.conversation_columns), order_cols)
        order, readings = timing.positions, timing.readings
    if order is None:
        timed, timed_codes = table, code_matrix
    else:
        # The code columns are in the matrix already; the rest of the frame
        # is only read for the units and what describes them.
        codes = set(grouping.code_columns)
        timed = table[[c for c in table.columns if c not in codes]].take(order)
        timed_codes = code_matrix[order]
    # Units in the order of their sorted keys, so that nothing downstream
    # (centring sums, fold assignment, axis signs) depends on the row order
    # of the file beyond the time order within conversations.
    with progress_bar(progress, total=table.shape[0], desc="accumulating", unit="lines") as bar:
        # Kept lines come from the same pass as the sums, with units
        # numbered alike; they name the rows of `table`.
        part = unit_sums(timed, timed_codes, grouping, attribute_columns(table.columns, grouping),
                         sort_units=True, bar=bar, keep_lines=keep_lines, rows=order)
    result = dataclasses.replace(finished(part, grouping), order_readings=readings)
    if keep_lines > 0:
        result = dataclasses.replace(result, lines=_kept_lines(table, part.kept, text))
    if segments is not None:
        # The same path with the segment as one more unit column: the
        # windows are formed per conversation as before, and each line's
        # connections go to its unit-segment.
        split = dataclasses.replace(grouping, unit_columns=(*grouping.unit_columns, segments))
        with progress_bar(progress, total=table.shape[0], desc="accumulating segments", unit="lines") as bar:
            part = unit_sums(timed, timed_codes, split, attribute_columns(table.columns, split),
                             sort_units=True, bar=bar)
        result = dataclasses.replace(result, segment_column=segments, segments=finished(part, split),
                                     segment_order=segment_order)
    return result


def check_segments(table: pd.DataFrame, grouping: Grouping, segments: object) -> None:
    """A segment column must exist, be none of the identifier or code
    columns and give every line a segment."""
    if not isinstance(segments, str):
        raise WexaError(f"segments must be one column name, got {segments!r}")
    if segments not in table.columns:
        raise WexaError(f"segment column {segments!r} not found in the data (columns: "
                        f"{describe_columns(table.columns)})")
    for what, names in (("unit", grouping.unit_columns), ("conversation", grouping.conversation_columns),
                        ("code", grouping.code_columns)):
        if segments in names:
            raise WexaError(f"segment column {segments!r} is also a {what} column; segments must split the "
                            f"units by another column")
    missing = table[segments].isna().to_numpy()
    if missing.any():
        row = int(np.flatnonzero(missing)[0])
        raise WexaError(f"segment column {segments!r} has a missing value (first at data row {row + 1}): "
                        f"every line needs a segment")


def _warn_unordered_segments(values: pd.Series, column: str) -> None:
    # Numbers and ordered categories carry their order; text is only sorted,
    # which puts "post" before "pre" and reverses every trajectory.
    if pd.api.types.is_numeric_dtype(values) or (isinstance(values.dtype, pd.CategoricalDtype)
                                                 and values.dtype.ordered):
        return
    order = [str(value) for value in ordered_segments(values, column, None)]
    if len(order) > 1:
        warnings.warn(f"the segments of {column!r} follow the alphabetical order of its values, "
                      f"{' -> '.join(order)}; give their order with segment_order (wexa fit: --segments "
                      f"{column} {' '.join(order)}, in the order they happened)", WexaWarning, stacklevel=3)


def ordered_segments(values: pd.Series, column: str, given: Optional[Sequence[object]]) -> tuple:
    """The segment values in path order: as given (matched exactly or by
    their text, so a command line can name numeric segments), else an
    ordered categorical's categories, else sorted."""
    present = list(values.dropna().unique())
    if given is None:
        if isinstance(values.dtype, pd.CategoricalDtype) and values.dtype.ordered:
            seen = set(present)
            return tuple(v for v in values.dtype.categories if v in seen)
        if pd.api.types.is_numeric_dtype(values):
            return tuple(sorted(present))
        return tuple(sorted(present, key=str))
    if isinstance(given, str) or not isinstance(given, Sequence):
        raise WexaError(f"segment_order must be a list of the values of segment column {column!r}, got {given!r}")
    by_text = {str(v): v for v in present}
    order = []
    for item in given:
        value = item if item in present else by_text.get(str(item), _MISSING)
        if value is _MISSING:
            raise WexaError(f"segment_order names {item!r}, which is not a value of segment column {column!r} "
                            f"(values: {', '.join(sorted(by_text))})")
        if value in order:
            raise WexaError(f"segment_order names {item!r} twice")
        order.append(value)
    left = [str(v) for v in present if v not in order]
    if left:
        raise WexaError(f"segment_order leaves out {', '.join(sorted(left))} of segment column {column!r}: "
                        f"give every segment once")
    return tuple(order)


_MISSING = object()


def select_units(acc: Accumulation, units: Any) -> np.ndarray:
    """A boolean mask over the units of `acc` from a selection: a pandas
    query on the unit table, a boolean mask or Series, or unit keys."""
    n = acc.n_units
    if isinstance(units, str):
        try:
            # Queries run on the unit table only: a column of the lines is
            # no property of a unit.
            chosen = acc.units.reset_index(drop=True).eval(units, engine="python")
        except Exception as error:  # pandas raises many kinds here
            message = one_line(error) or type(error).__name__
            if len(message) > 160:
                message = message[:157] + "..."
            raise WexaError(f"the unit selection {units!r} failed on the unit table (unit columns: "
                            f"{describe_columns(acc.units.columns)}): {message}") from None
        if not (isinstance(chosen, pd.Series) and pd.api.types.is_bool_dtype(chosen) and len(chosen) == n):
            raise WexaError(f"the unit selection {units!r} is not a true/false condition on the unit table "
                            f"(unit columns: {describe_columns(acc.units.columns)})")
        return chosen.to_numpy(dtype=bool, na_value=False)
    if isinstance(units, pd.Series) and pd.api.types.is_bool_dtype(units):
        if len(units) != n:
            raise WexaError(f"a unit mask needs one value per unit ({n}), got {len(units)}")
        if not units.index.equals(acc.connection_weights.index):
            units = units.reindex(acc.connection_weights.index)
            if units.isna().any():
                raise WexaError("a unit mask's index must be the unit key of the accumulation")
        return units.to_numpy(dtype=bool)
    array = np.asarray(units, dtype=object) if not isinstance(units, np.ndarray) else units
    if array.dtype == bool:
        if array.shape != (n,):
            raise WexaError(f"a unit mask needs one value per unit ({n}), got shape {array.shape}")
        return array.copy()
    try:
        wanted = list(units)
    except TypeError:
        raise WexaError("units must be a query on the unit table, a boolean mask or a list of unit keys, got "
                        f"{type(units).__name__}") from None
    index = acc.connection_weights.index
    keys = [key if isinstance(key, tuple) or index.nlevels == 1 else (key,) for key in wanted]
    found = index.isin(keys)
    if int(found.sum()) < len(set(keys)):
        missing = [key for key in keys if key not in index][:1]
        raise WexaError(f"unit {missing[0]!r} is not a unit of the accumulation (units by "
                        f"{', '.join(acc.unit_columns)})" if missing else "some unit keys were not found")
    return np.asarray(found, dtype=bool)


def unnamed(index: pd.Index) -> pd.Index:
    """The same index without level names, for tables whose columns repeat
    the unit columns."""
    return index.set_names([None] * index.nlevels)


def unit_index(keys: pd.DataFrame, named: bool = True) -> pd.Index:
    """The unit key as a pandas index: an Index for one unit column, a
    MultiIndex for several; levels named after the columns, or unnamed for
    tables that hold the unit columns themselves (pandas would find a name
    both a level and a column ambiguous there)."""
    if keys.shape[1] == 1:
        index = pd.Index(keys.iloc[:, 0].to_numpy(), dtype=keys.dtypes.iloc[0])
        return index.rename(keys.columns[0] if named else None)
    index = pd.MultiIndex.from_frame(keys)
    return index if named else index.set_names([None] * keys.shape[1])


def _kept_lines(table: pd.DataFrame, kept: dict, text: Optional[str]) -> pd.DataFrame:
    keys = kept["conversation_keys"]
    # Column by column: thousands of conversations, each label made once.
    parts = [keys[column].map(str).tolist() for column in keys.columns]
    labels = parts[0] if len(parts) == 1 else [" / ".join(key) for key in zip(*parts)]
    return contributions.top_lines(table, kept, labels, text=text)


def settings(columns, units: Columns, conversation: Columns, codes: Columns, window: int | str, ordered: bool,
             binary: bool) -> Grouping:
    """The checked settings of an accumulation over a table with these
    columns. The whole-conversation window becomes the engine's unbounded
    back window."""
    unit_cols = as_column_list(units, "units")
    conv_cols = as_column_list(conversation, "conversation")
    code_cols = as_column_list(codes, "codes")
    for name in unit_cols + conv_cols + code_cols:
        if name not in columns:
            raise WexaError(f"column {name!r} not found in the data (columns: {describe_columns(columns)})")
    overlap = [c for c in code_cols if c in unit_cols or c in conv_cols]
    if overlap:
        raise WexaError(f"column {overlap[0]!r} cannot be both a code and an identifier column")
    if len(code_cols) < 2:
        raise WexaError(f"at least two code columns are needed, got {len(code_cols)}")
    if isinstance(window, str):
        if window != WHOLE_CONVERSATION:
            raise WexaError(f"window must be a whole number of lines >= 1 or {WHOLE_CONVERSATION!r}, "
                            f"got {window!r}")
        window = _UNBOUNDED
    elif isinstance(window, bool) or not isinstance(window, (int, np.integer)) or window < 1:
        raise WexaError(f"window must be a whole number of lines >= 1, got {window!r}")
    elif window > _UNBOUNDED - 1:
        raise WexaError(f"window is too large: {window}")
    n_codes = len(code_cols)
    n_connections = n_codes * n_codes if ordered else n_codes * (n_codes - 1) // 2
    return Grouping(tuple(unit_cols), tuple(conv_cols), tuple(code_cols), int(window), bool(ordered),
                    bool(binary), n_connections)


def finished(part: UnitSums, grouping: Grouping) -> Accumulation:
    """The Accumulation of sums whose units are in the order of their sorted
    keys."""
    code_cols = list(grouping.code_columns)
    n_codes = len(code_cols)
    if grouping.ordered:
        key_from, key_to = _libwexa.directed_connection_key(n_codes)
        labels = [f"{code_cols[a]} -> {code_cols[b]}" for a, b in zip(key_from, key_to)]
    else:
        key_from, key_to = _libwexa.undirected_connection_key(n_codes)
        labels = [f"{code_cols[a]} & {code_cols[b]}" for a, b in zip(key_from, key_to)]
    return Accumulation(
        units=unit_table(part).set_axis(unit_index(part.keys, named=False)),
        connection_weights=pd.DataFrame(part.sums, columns=labels, index=unit_index(part.keys), copy=False),
        codes=tuple(code_cols),
        connection_from=np.asarray(key_from, dtype=np.int64),
        connection_to=np.asarray(key_to, dtype=np.int64),
        unit_columns=grouping.unit_columns,
        conversation_columns=grouping.conversation_columns,
        window=WHOLE_CONVERSATION if grouping.window == _UNBOUNDED else grouping.window,
        ordered=grouping.ordered,
        binary=grouping.binary,
        n_lines=part.n_lines,
        n_conversations=part.n_conversations,
    )


def _is_dask_frame(table: object) -> bool:
    # Dask stays optional: a table can only be a Dask DataFrame when Dask
    # has been imported.
    import sys

    module = sys.modules.get("dask.dataframe")
    return module is not None and isinstance(table, module.DataFrame)
