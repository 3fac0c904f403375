"""Selecting two groups of units by the values of a unit column."""
from __future__ import annotations

import numpy as np
import pandas as pd

from ._table import describe_columns, matches
from .errors import WexaError

__all__ = ["group_members"]


def group_members(units: pd.DataFrame, column: str, a: object, b: object) -> tuple[np.ndarray, np.ndarray]:
    """Boolean masks of the units in groups `a` and `b` of `column`."""
    if not isinstance(column, str):
        raise WexaError(f"the group column must be a column name, got {column!r}")
    for value in (a, b):
        if not _single_value(value):
            raise WexaError(f"a group must be a single value of column {column!r}, got {value!r}")
    if column not in units.columns:
        raise WexaError(f"group column {column!r} is not a unit column; it must exist and have one value "
                        f"per unit (unit columns: {describe_columns(units.columns)})")
    values = units[column]
    in_a, in_b = matches(values, a), matches(values, b)
    present = describe_columns(sorted({str(v) for v in values.dropna()}))
    for value, hit in ((a, in_a), (b, in_b)):
        if not hit.any():
            raise WexaError(f"group value {value!r} does not occur in column {column!r} (values: {present})")
    if (in_a & in_b).any():
        raise WexaError(f"the two groups must differ, got {a!r} twice")
    return in_a, in_b


def _single_value(value: object) -> bool:
    # Lists, arrays, sets and other containers would be compared element by
    # element (or not at all); a group is one value of the column.
    if not pd.api.types.is_scalar(value):
        return False
    try:
        hash(value)
    except TypeError:
        return False
    return True
