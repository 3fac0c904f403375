"""Selecting two groups of units by the values of a unit column."""
from __future__ import annotations

import numpy as np
import pandas as pd

from ._table import describe_columns, matches
from .errors import WexaError

__all__ = ["group_members"]


def group_members(units: pd.DataFrame, column: str, a: object, b: object) -> tuple[np.ndarray, np.ndarray]:
    """Boolean masks of the units in groups `a` and `b` of `column`."""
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
