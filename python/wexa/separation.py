"""How far two groups of units lie apart along the dimensions of a model."""
from __future__ import annotations

from typing import Optional, Sequence

import numpy as np
import pandas as pd

from ._stats import t_cdf
from ._table import describe_columns
from .errors import WexaError
from .groups import group_members
from .model import Model

__all__ = ["separation"]


def separation(model: Model, column: str, a: object, b: object,
               dimensions: Optional[Sequence[str]] = None) -> pd.DataFrame:
    """How far two groups of units lie apart along each dimension.

    Returns one row per dimension (all fitted dimensions by default) with the
    group means and sizes, their difference (a minus b), Cohen's d (pooled
    standard deviation), and Welch's t test: "t", "df" and the two-sided "p".
    """
    in_a, in_b = group_members(model.units, column, a, b)
    names = list(dimensions) if dimensions is not None else model.dimensions[:model.dims]
    rows = []
    for name in names:
        if name not in model.points.columns:
            raise WexaError(f"no dimension {name!r} in the model (dimensions: "
                            f"{describe_columns(model.dimensions)})")
        xa = model.points.loc[in_a, name].to_numpy(dtype=float)
        xb = model.points.loc[in_b, name].to_numpy(dtype=float)
        rows.append({"dimension": name, **_welch(xa, xb)})
    return pd.DataFrame(rows)


def _welch(xa: np.ndarray, xb: np.ndarray) -> dict:
    na, nb = len(xa), len(xb)
    ma, mb = xa.mean(), xb.mean()
    va = xa.var(ddof=1) if na > 1 else np.nan
    vb = xb.var(ddof=1) if nb > 1 else np.nan
    pooled = np.sqrt(((na - 1) * va + (nb - 1) * vb) / (na + nb - 2)) if na + nb > 2 else np.nan
    se2 = va / na + vb / nb
    t = (ma - mb) / np.sqrt(se2) if se2 > 0 else np.nan
    df = se2 ** 2 / ((va / na) ** 2 / (na - 1) + (vb / nb) ** 2 / (nb - 1)) if se2 > 0 else np.nan
    p = 2.0 * t_cdf(-abs(t), df) if np.isfinite(t) and np.isfinite(df) else np.nan
    return {"mean_a": ma, "mean_b": mb, "n_a": na, "n_b": nb, "difference": ma - mb,
            "cohens_d": (ma - mb) / pooled if pooled > 0 else np.nan, "t": t, "df": df, "p": p}
