"""The CCD window analysis of a table's conversations: how far the coded state
of a turn reaches into later turns, as a guide to the stanza window."""
from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import pandas as pd

import _libwexa

from ._table import (Columns, as_column_list, check_table, factorize_rows, numeric_codes,
                     require_columns, require_complete, rows_by_group)
from .errors import WexaError

__all__ = ["CcdResult", "ccd"]


@dataclass(frozen=True)
class CcdResult:
    """Result of `ccd`.

    Attributes
    ----------
    window_size : int
        Suggested window length in lines: the first lag from the peak on at
        which the chance-corrected association has fallen to half its peak.
    peak_lag : int
        Lag of the largest positive chance-corrected association (0: none).
    lags : DataFrame
        One row per lag 0 ... max_window: "lag", "frob" (size of the pooled
        lag cross-covariance), "frob_sq_unbiased" (its square minus the chance
        term), "frob_unbiased_signed" (signed square root of that) and
        "total_weight" (the number of line pairs that took part).
    """

    window_size: int
    peak_lag: int
    lags: pd.DataFrame


def ccd(table: pd.DataFrame, *, conversation: Columns, codes: Columns, max_window: int = 20,
        min_overlap: int = 10) -> CcdResult:
    """Run `ccd_window` over the conversations of `table`.

    Lines are grouped by the `conversation` columns and kept in table order
    (the time order). A conversation takes part at lag L when it has at least
    L + `min_overlap` lines.

    Raises
    ------
    WexaError
        Missing or non-numeric columns, an empty table, bad window arguments.
    """
    table = check_table(table)
    conv_cols = as_column_list(conversation, "conversation")
    code_cols = as_column_list(codes, "codes")
    require_columns(table, conv_cols + code_cols)
    for name, value, low in (("max_window", max_window, 0), ("min_overlap", min_overlap, 1)):
        if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or not low <= value <= 1_000_000:
            raise WexaError(f"{name} must be a whole number between {low} and 1000000, got {value!r}")
    require_complete(table, conv_cols, "conversation")
    matrix = numeric_codes(table, code_cols)
    conv_ids, _ = factorize_rows(table, conv_cols)
    conversations = [matrix[rows] for rows in rows_by_group(conv_ids)]
    result = _libwexa.ccd_window(conversations, max_window=int(max_window), min_overlap=int(min_overlap))
    lags = pd.DataFrame({key: np.asarray(result[key]) for key in
                         ("lag", "frob", "frob_sq_unbiased", "frob_unbiased_signed", "total_weight")})
    lags["lag"] = lags["lag"].astype(np.int64)
    return CcdResult(window_size=int(result["window_size"]), peak_lag=int(result["peak_lag"]), lags=lags)
