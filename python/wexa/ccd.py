"""The CCD window analysis of a table's conversations: how far the coded state
of a turn reaches into later turns, as a guide to the stanza window.

The lag curve of `ccd_window` always shows some association at every lag,
from sampling noise alone, and its half-peak rule then picks a window from
that noise. So the curve is compared with its own distribution when the
lines of every conversation are shuffled (which keeps each conversation's
length and code frequencies and removes every time dependency), and the
suggested window only reaches over lags that beat that null reference."""
from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Optional

import numpy as np
import pandas as pd

import _libwexa

from . import _engine
from ._order import conversation_rows, order_columns, time_order
from ._table import (Columns, as_column_list, check_table, factorize_rows, numeric_codes,
                     require_columns, require_complete, rows_by_group)
from .errors import WexaError

__all__ = ["CcdResult", "ccd"]

_LIMIT = 1_000_000
# The null curves are kept whole for their quantiles; beyond this many values
# (8 bytes each) the request is refused rather than left to fail in numpy.
_MAX_NULL_VALUES = 100_000_000


@dataclass(frozen=True)
class CcdResult:
    """Result of `ccd`.

    Attributes
    ----------
    window_size : int
        Suggested window length in lines, the focal line included: 1 when
        lag 1 does not beat the null reference. Otherwise, among the lags
        1, 2, ... up to the first lag that does not beat the null, the
        association peaks at some lag; the window ends at the first lag
        from that peak on where the association has fallen to half its peak
        or that does not beat the null (the half-peak rule of `ccd_window`,
        kept to the lags that are told apart from chance).
    remark : str
        One line that says how the window was chosen.
    stated_window_size, peak_lag : int
        The window and peak lag of `ccd_window` itself (half-peak rule over
        every lag, without the null reference), for comparison.
    lags : DataFrame
        One row per lag 0 ... max_window: "lag", "frob" (size of the pooled
        lag cross-covariance), "frob_sq_unbiased" (its square minus the chance
        term), "frob_unbiased_signed" (signed square root of that),
        "total_weight" (the number of line pairs that took part); then the
        null reference of "frob_unbiased_signed": "null_mean", "null_upper"
        (its 1 - alpha quantile), "p_null" (the share of shuffles, the
        observed curve counted as one of them, that reach the observed value)
        and "beats_null" (p_null <= alpha). Lag 0 compares each line with
        itself, which shuffling cannot change: it has no test (NaN, False).
    null_permutations, seed : int
        Number of shuffles and the seed that drew them.
    alpha : float
        Level of the per-lag tests. The lags are tested in order and the
        window stops at the first that fails, so the chance of a window
        longer than 1 when lines do not depend on each other is at most
        alpha, however many lags are looked at.
    """

    window_size: int
    remark: str
    stated_window_size: int
    peak_lag: int
    lags: pd.DataFrame
    null_permutations: int
    seed: int
    alpha: float


def ccd(table: pd.DataFrame, *, conversation: Columns, codes: Columns, max_window: int = 20,
        min_overlap: int = 10, null_permutations: int = 99, seed: int = 0,
        alpha: float = 0.05, order_by: Optional[Columns] = None) -> CcdResult:
    """Run `ccd_window` over the conversations of `table` and test every lag
    against lines shuffled within their conversations.

    Lines are grouped by the `conversation` columns and kept in table order
    (the time order), or sorted stably by the `order_by` columns as in
    `accumulate`. A conversation takes part at lag L when it has at least
    L + `min_overlap` lines. Conversations are taken in the order of their
    sorted keys, and shuffle r permutes them in that order with draws that
    depend only on `seed` and r, so the result does not depend on how the
    conversations are interleaved in the table, nor on the number of cores
    the shuffles run on (both, without the interpreter lock).

    Parameters
    ----------
    null_permutations : int
        Shuffles of the null reference (one lag curve each); at least
        1/alpha - 1, so that a lag can beat the null at level `alpha`.
    seed : int
        Seed of the shuffles (a whole number >= 0).
    alpha : float
        Level of each lag's test, between 0 and 0.5.
    order_by : str or list of str, optional
        Columns that give the time order within each conversation.

    Raises
    ------
    WexaError
        Missing, non-numeric or negative code columns, an empty table, bad
        window, permutation, seed or level arguments.
    """
    table = check_table(table)
    conv_cols = as_column_list(conversation, "conversation")
    code_cols = as_column_list(codes, "codes")
    require_columns(table, conv_cols + code_cols)
    order_cols = order_columns(table.columns, order_by)
    for name, value, low in (("max_window", max_window, 0), ("min_overlap", min_overlap, 1),
                             ("null_permutations", null_permutations, 1), ("seed", seed, 0)):
        _require_whole(name, value, low, _LIMIT if name != "seed" else 2**63 - 1)
    if isinstance(alpha, bool) or not isinstance(alpha, (int, float, np.floating)) or not 0 < alpha <= 0.5:
        raise WexaError(f"alpha must lie above 0 and at most 0.5, got {alpha!r}")
    needed = math.ceil(round(1.0 / alpha - 1.0, 9))
    if null_permutations < needed:
        raise WexaError(f"null_permutations = {null_permutations} is too few for alpha = {alpha:g}: "
                        f"a lag can beat the null only with at least {needed}")
    values = int(null_permutations) * (int(max_window) + 1)
    if values > _MAX_NULL_VALUES:
        raise WexaError(f"null_permutations x (max_window + 1) = {values} null values is too many "
                        f"(at most {_MAX_NULL_VALUES}): lower one of them")
    require_complete(table, conv_cols, "conversation")
    matrix = numeric_codes(table, code_cols)
    conv_ids, _ = factorize_rows(table, conv_cols, sort=True)
    groups = (rows_by_group(conv_ids) if not order_cols
              else conversation_rows(conv_ids, time_order(table, conv_ids, order_cols)))
    lines = matrix[np.concatenate(groups)]
    sizes = np.array([len(rows) for rows in groups], dtype=np.int64)
    offsets = np.concatenate(([0], np.cumsum(sizes))).astype(np.int64)
    stated = _window(lines, offsets[1:-1], max_window, min_overlap)
    observed = np.asarray(stated["frob_unbiased_signed"], dtype=float)
    # The observed curve the shuffles are held against is computed as they
    # are, so a shuffle that leaves the lines as they were ties it exactly.
    tested_curve, null = _engine.ccd_null_curves(
        np.ascontiguousarray(lines), offsets, int(max_window), int(min_overlap), int(null_permutations), int(seed))
    lags = pd.DataFrame({key: np.asarray(stated[key]) for key in
                         ("lag", "frob", "frob_sq_unbiased", "frob_unbiased_signed", "total_weight")})
    lags["lag"] = lags["lag"].astype(np.int64)
    # Shuffles keep every conversation's length, so the lags without any
    # conversation long enough (NaN) are the same in every curve.
    known = np.isfinite(observed)
    null_mean, null_upper = np.full(len(observed), np.nan), np.full(len(observed), np.nan)
    null_mean[known] = null[:, known].mean(axis=0)
    null_upper[known] = np.quantile(null[:, known], 1.0 - alpha, axis=0)
    tested = known & (lags["lag"].to_numpy() > 0)
    reach = (null >= tested_curve).sum(axis=0)
    p = np.where(tested, (1.0 + reach) / (null_permutations + 1.0), np.nan)
    lags["null_mean"], lags["null_upper"], lags["p_null"] = null_mean, null_upper, p
    lags["beats_null"] = tested & (p <= alpha)
    window, remark = _tested_window(observed, lags["beats_null"].to_numpy(), alpha, int(max_window))
    return CcdResult(window_size=window, remark=remark, stated_window_size=int(stated["window_size"]),
                     peak_lag=int(stated["peak_lag"]), lags=lags, null_permutations=int(null_permutations),
                     seed=int(seed), alpha=float(alpha))


def _require_whole(name: str, value: object, low: int, high: int) -> None:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or not low <= value <= high:
        raise WexaError(f"{name} must be a whole number between {low} and {high}, got {value!r}")


def _window(lines: np.ndarray, bounds: np.ndarray, max_window: int, min_overlap: int) -> dict:
    return _libwexa.ccd_window(np.split(lines, bounds), max_window=int(max_window),
                               min_overlap=int(min_overlap))


def _tested_window(observed: np.ndarray, beats: np.ndarray, alpha: float, max_window: int) -> tuple[int, str]:
    last = 0  # the last lag of the unbroken run 1, 2, ... that beats the null
    while last + 1 <= max_window and beats[last + 1]:
        last += 1
    if last == 0:
        if max_window == 0:
            return 1, "no lag examined (max_window = 0): window 1 line"
        return 1, (f"lag 1 does not beat lines shuffled within conversations (p > {alpha:g}): "
                   f"no dependency between lines, window 1 line")
    peak = 1 + int(np.argmax(observed[1:last + 1]))  # the first of equal maxima
    half = 0.5 * observed[peak]
    window = next((lag for lag in range(peak, last + 1) if observed[lag] <= half), last + 1)
    run = "lag 1" if last == 1 else f"lags 1 to {last}"
    if window <= last:
        how = f"association peaks at lag {peak} and halves by lag {window}"
    elif last == max_window:
        how = (f"association stays above half its lag-{peak} peak up to the largest lag examined, "
               f"so the window may be longer")
    else:
        how = f"lag {last + 1} does not"
    return window, f"{run} beat{'s' if last == 1 else ''} lines shuffled within conversations " \
                   f"(p <= {alpha:g}); {how}: window {window} lines"
