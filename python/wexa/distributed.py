"""Accumulation of a Dask DataFrame: for corpora beyond one machine.

Partitions are made to hold whole conversations (a shuffle on the
conversation columns when some conversation spans partitions, keeping each
conversation's time order), each partition is accumulated on its own, and
the per-unit sums are reduced in a tree. The rotation and the node fit then
run on the client: units x connections fits in its memory.

Needs the optional extra ``dask[dataframe,distributed]``."""
from __future__ import annotations

from typing import Optional

import numpy as np
import pandas as pd

from ._table import Columns, numeric_codes, require_complete
from ._unit_sums import Grouping, UnitSums, attribute_columns, merge, unit_sums
from .accumulation import Accumulation, finished, settings
from ._checks import one_line
from .errors import WexaError
from .progress import want_progress

__all__ = ["accumulate_dask", "FAN_IN"]

# Parts merged by one task of the reduction tree.
FAN_IN = 4
# Column that carries each line's position in the data through a shuffle.
_POSITION = "__wexa_position__"


def accumulate_dask(frame, *, units: Columns, conversation: Columns, codes: Columns, window: int = 4,
                    ordered: bool = False, binary: bool = True,
                    progress: Optional[bool] = None) -> Accumulation:
    """`accumulate` of a dask.dataframe.DataFrame, computed with the current
    scheduler (the active distributed Client, if any). The lines of each
    conversation are in time order in the frame's order (partition by
    partition); conversations may be split over partitions."""
    import dask

    grouping = settings(frame.columns, units, conversation, codes, window, ordered, binary)
    attributes = attribute_columns(frame.columns, grouping)
    conv_cols = list(grouping.conversation_columns)
    try:
        offsets = [0]
        if frame.npartitions > 1:
            whole, offsets = _survey(frame, conv_cols)
            if not whole:
                frame = _regrouped(frame, conv_cols, offsets)
                offsets = [None] * frame.npartitions
        sums = [dask.delayed(_partition_sums)(part, grouping, attributes, offset)
                for part, offset in zip(frame.to_delayed(), offsets)]
        result = _compute(_tree(sums), progress)
    except WexaError:
        raise
    except Exception as error:
        # Whatever failed (a worker that died, a lost connection), no sum
        # computed so far is returned.
        message = one_line(error)
        raise WexaError(f"the Dask computation failed ({type(error).__name__}): {message}") from None
    if result.n_lines == 0:
        raise WexaError("the data table is empty (no rows)")
    return finished(result, grouping)


def _partition_sums(part: pd.DataFrame, grouping: Grouping, attributes: list[str],
                    offset: Optional[int]) -> UnitSums:
    """`offset`: the frame's row number of the partition's first line, or
    None when the lines carry their row numbers (after a shuffle); errors
    name rows of the frame, not of the partition."""
    if _POSITION in part.columns:
        part = part.sort_values(_POSITION, kind="stable")
        offset = part[_POSITION].to_numpy()
        part = part.drop(columns=_POSITION)
    if part.shape[0] == 0:
        keys = part[list(grouping.unit_columns)].reset_index(drop=True)
        empty = pd.DataFrame(index=range(0))
        return UnitSums(keys, empty, empty.copy(), np.zeros((0, grouping.n_connections)), 0, 0)
    part = part.reset_index(drop=True)
    require_complete(part, grouping.unit_columns, "unit", offset)
    require_complete(part, grouping.conversation_columns, "conversation", offset)
    codes = numeric_codes(part, grouping.code_columns, offset, binary=grouping.binary)
    return unit_sums(part, codes, grouping, attributes)


def _merged(parts: list[UnitSums]) -> UnitSums:
    parts = [p for p in parts if p.keys.shape[0] > 0] or parts[:1]
    return merge(parts) if len(parts) > 1 else parts[0]


def _tree(items: list):
    import dask

    while len(items) > 1:
        items = [dask.delayed(_merged)(items[i:i + FAN_IN]) for i in range(0, len(items), FAN_IN)]
    # A single partition still goes through merge: units sorted by key.
    return dask.delayed(merge)([items[0]])


def _compute(total, progress: Optional[bool]) -> UnitSums:
    try:
        from distributed import default_client, progress as dask_progress

        client = default_client()
    except (ImportError, ValueError):
        client = None
    if client is not None:
        future = client.compute(total)
        if want_progress(progress):
            dask_progress(future)
        return future.result()
    if want_progress(progress):
        import sys

        from dask.diagnostics import ProgressBar

        with ProgressBar(out=sys.stderr):
            return total.compute()
    return total.compute()


def _survey(frame, conv_cols: list[str]) -> tuple[bool, list[int]]:
    """Whether no conversation has lines in two partitions, and the frame's
    row number of each partition's first line, in one pass over the data."""
    import dask

    keys = frame[conv_cols].map_partitions(lambda df: df.drop_duplicates(), meta=frame[conv_cols]._meta)
    found, lengths = dask.compute(keys, frame.map_partitions(len))
    offsets = np.concatenate([[0], np.cumsum(np.asarray(lengths, dtype=np.int64))[:-1]])
    return not found.duplicated().any(), [int(o) for o in offsets]


def _regrouped(frame, conv_cols: list[str], offsets: list[int]):
    """The frame shuffled so that each conversation is in one partition; the
    lines carry their position in the data so that partitions can restore
    the time order."""
    meta = frame._meta.assign(**{_POSITION: np.zeros(0, dtype=np.int64)})

    def positioned(df: pd.DataFrame, partition_info=None) -> pd.DataFrame:
        start = offsets[partition_info["number"]] if partition_info else 0
        return df.assign(**{_POSITION: np.arange(start, start + df.shape[0], dtype=np.int64)})

    return frame.map_partitions(positioned, meta=meta).shuffle(on=conv_cols)
