"""Selecting groups of units by the values of a unit column, and describing
every group of a column along the dimensions of a model."""
from __future__ import annotations

from typing import Optional, Sequence

import numpy as np
import pandas as pd

from ._stats import mean_interval
from ._table import Rest, describe_columns, matches
from ._checks import check_conf_level
from .errors import WexaError

__all__ = ["REST", "Rest", "group_members", "group_summary", "group_values"]

# "All other units": the second group of a comparison of one group against
# the rest, MeansRotation("condition", "protocol", REST).
REST = Rest()


def group_members(units: pd.DataFrame, column: str, a: object, b: object) -> tuple[np.ndarray, np.ndarray]:
    """Boolean masks of the units in groups `a` and `b` of `column`; `b` may
    be `REST`, every unit with another (non-missing) value than `a`."""
    if not isinstance(column, str):
        raise WexaError(f"the group column must be a column name, got {column!r}")
    if isinstance(a, Rest):
        raise WexaError("the first group must be a value of the column; only the second can be the rest")
    for value in (a, b):
        if not isinstance(value, Rest) and not _single_value(value):
            raise WexaError(f"a group must be a single value of column {column!r}, got {value!r}")
    if column not in units.columns:
        raise WexaError(f"group column {column!r} is not a unit column; it must exist and have one value "
                        f"per unit (unit columns: {describe_columns(units.columns)})")
    values = units[column]
    if isinstance(b, Rest):
        b = Rest((a,))
    in_a, in_b = matches(values, a), matches(values, b)
    if not in_a.any():
        raise WexaError(f"group value {a!r} does not occur in column {column!r} (values: {_present(values)})")
    if not in_b.any():
        if isinstance(b, Rest):
            raise WexaError(f"no unit has another value of {column!r} than {a!r}: there is no rest to compare with")
        raise WexaError(f"group value {b!r} does not occur in column {column!r} (values: {_present(values)})")
    if (in_a & in_b).any():
        raise WexaError(f"the two groups must differ, got {a!r} twice")
    return in_a, in_b


def _present(values: pd.Series) -> str:
    # Only for messages: listing the values of many units takes a while.
    return describe_columns(sorted({str(v) for v in values.dropna().unique()}))


def group_values(units: pd.DataFrame, column: str) -> list:
    """The values of a unit column, sorted (as text, so that mixed types
    sort too); missing values are no group."""
    if not isinstance(column, str) or column not in units.columns:
        raise WexaError(f"group column {column!r} is not a unit column; it must exist and have one value "
                        f"per unit (unit columns: {describe_columns(units.columns)})")
    return sorted(units[column].dropna().unique(), key=str)


def group_summary(model, column: str, dimensions: Optional[Sequence[str]] = None, *,
                  conf_level: float = 0.95, cluster=None) -> pd.DataFrame:
    """Every group of `column` along the model's dimensions (the fitted ones
    by default): one row per group and dimension with the group's size "n",
    the "mean" of its points, their standard deviation "sd" (divisor n - 1)
    and the t interval of the mean ("ci_lower", "ci_upper"; NaN for a group
    of one). Groups in the sorted order of their values.

    Where the groups were assigned to clusters of units (found from the data
    or given by `cluster`, as in `wexa.separation`), the interval is the
    cluster-robust one over the group's clusters ("clusters" of them, at
    level "cluster"), since units of one cluster are not independent; with
    one unit per cluster it is the plain t interval. A `Projection` of
    held-out units is summarised the same way."""
    from .design import column_clusters
    from .model import Model
    from .projection import Projection

    if not isinstance(model, (Model, Projection)):
        raise WexaError("group_summary needs the Model that fit() returns (or a Projection)")
    conf_level = check_conf_level(conf_level)
    values = group_values(model.units, column)
    if not values:
        raise WexaError(f"column {column!r} has no values to group by")
    fitted = model.model.dims if isinstance(model, Projection) else model.dims
    all_dims = model.model.dimensions if isinstance(model, Projection) else model.dimensions
    names = list(dimensions) if dimensions is not None else all_dims[:fitted]
    for name in names:
        if name not in all_dims:
            raise WexaError(f"no dimension {name!r} in the model (dimensions: {describe_columns(all_dims)})")
    points = model.points
    clusters = column_clusters(model, column, cluster)
    rows = []
    for value in values:
        members = matches(model.units[column], value)
        ids = clusters.ids[members]
        for name in names:
            xs = points[name].to_numpy(dtype=float)[members]
            mean, half, n = mean_interval(xs, conf_level, ids)
            sd = float(xs.std(ddof=1)) if n > 1 else np.nan
            rows.append({"column": column, "group": value, "n": n, "dimension": name, "mean": mean, "sd": sd,
                         "ci_lower": mean - half, "ci_upper": mean + half,
                         "clusters": len(np.unique(ids)), "cluster": clusters.describe()})
    return pd.DataFrame(rows)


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
