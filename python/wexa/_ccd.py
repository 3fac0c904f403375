"""The CCD window analysis of a table's conversations: how far the coded state
of a turn reaches into later turns, as a guide to the stanza window.

The lag curve of `ccd_window` always shows some association at every lag,
from sampling noise alone, and its half-peak rule then picks a window from
that noise. So the curve is compared with its own distribution when the
lines of every conversation are shuffled (which keeps each conversation's
length and code frequencies and removes every time dependency), all lags at
once so that examining many of them does not find some by chance, and the
suggested window reaches the furthest lag that beats that null reference
with an association of some size."""
from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Optional

import numpy as np
import pandas as pd

from . import _engine
from ._order import conversation_rows, order_columns, time_order
from ._table import (Columns, as_column_list, check_table, factorize_rows, numeric_codes,
                     require_columns, require_complete, rows_by_group)
from ._checks import check_whole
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
        Suggested window length in lines, the focal line included: the
        largest lag in the window (column "in_window") plus 1, or 1 when no
        lag is in it. A lag is in the window when it beats the shuffled lines
        family-wise (p_familywise <= alpha) and its association is at least
        `share` of the strongest association among the lags that do. Lags in
        between that do not qualify do not cut the window short: a line two
        lines back that shapes the focal line needs a window of 3 lines
        whatever the line just before does.
    remark : str
        One line that names the lags that beat the null and says how the
        window follows from them.
    stated_window_size, peak_lag : int
        The window and peak lag of `ccd_window` itself (half-peak rule over
        every lag, without the null reference), for comparison.
    lags : DataFrame
        One row per lag 0 ... max_window: "lag", "frob" (size of the pooled
        lag cross-covariance), "frob_sq_unbiased" (its square minus the chance
        term), "frob_unbiased_signed" (signed square root of that),
        "total_weight" (the number of line pairs that took part); then the
        null reference of "frob_unbiased_signed": "null_mean", "null_upper"
        (its 1 - alpha quantile), "p_null" (the lag alone: the share of
        shuffles, the observed curve counted as one of them, that reach the
        observed value), "beats_null" (p_null <= alpha), "p_familywise" (all
        lags together, max-T: see `ccd`) and "in_window" (the lag counts
        towards the window). Lag 0 compares each line with itself, which
        shuffling cannot change: it has no test (NaN, False).
    null_permutations, seed : int
        Number of shuffles and the seed that drew them.
    alpha : float
        Family-wise level: when lines do not depend on each other, the chance
        that any lag enters the window (a window longer than 1 line) is at
        most alpha, however many lags are examined.
    share : float
        Share of the strongest qualifying association that a lag needs.
    """

    window_size: int
    remark: str
    stated_window_size: int
    peak_lag: int
    lags: pd.DataFrame
    null_permutations: int
    seed: int
    alpha: float
    share: float


def ccd(table: pd.DataFrame, *, conversation: Columns, codes: Columns, max_window: int = 20,
        min_overlap: int = 10, null_permutations: int = 99, seed: int = 0,
        alpha: float = 0.05, order_by: Optional[Columns] = None, share: float = 0.5) -> CcdResult:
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

    The lags are tested together (max-T): each tested lag k (1 ... max_window,
    with a conversation long enough) is standardised by the mean m_k and
    standard deviation s_k (divisor B) of its B shuffled values and the
    observed one, z = (value - m_k) / s_k; each shuffle contributes the
    largest z over the tested lags, and the family-wise p of lag k is (1 +
    shuffles whose largest z >= the observed z at k) / (1 + B). Standardising
    puts lags with few and with many line pairs on one scale, so a lag does
    not win the maximum only because its null spreads widely; taking the
    observed curve into m_k and s_k treats it exactly like a shuffle, so
    that for independent lines the chance of any lag with p <= alpha is at
    most alpha (with the shuffles alone, s_k leaves out the one curve being
    tested, and the maximum over 20 lags turns that into about 1 point more
    of false windows). A lag whose curves all agree (s_k = 0) has z = 0.

    Parameters
    ----------
    null_permutations : int
        Shuffles of the null reference (one lag curve each); at least
        1/alpha - 1, so that a lag can beat the null at level `alpha`.
    seed : int
        Seed of the shuffles (a whole number >= 0).
    alpha : float
        Family-wise level of the lag tests, between 0 and 0.5 (also the level
        of the per-lag "beats_null").
    share : float
        Share of the strongest association among the lags that beat the null
        family-wise that a lag needs to enter the window, between 0 and 1
        (default one half, the half-peak rule of `ccd_window`). With many
        lines a negligible dependency beats the null; the share keeps the
        window from growing with the size of the corpus.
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
    if isinstance(share, bool) or not isinstance(share, (int, float, np.floating)) or not 0 <= share <= 1:
        raise WexaError(f"share must lie between 0 and 1, got {share!r}")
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
              else conversation_rows(conv_ids, time_order(table, conv_ids, order_cols).positions))
    lines = matrix[np.concatenate(groups)]
    sizes = np.array([len(rows) for rows in groups], dtype=np.int64)
    offsets = np.concatenate(([0], np.cumsum(sizes))).astype(np.int64)
    # The observed curve is computed as the shuffles are, so a shuffle that
    # leaves the lines as they were ties it exactly.
    stated = _engine.ccd_window_with_null(np.ascontiguousarray(lines), offsets, int(max_window), int(min_overlap),
                                          int(null_permutations), int(seed))
    observed = np.asarray(stated["frob_unbiased_signed"], dtype=float)
    null = stated["null"]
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
    reach = (null >= observed).sum(axis=0)
    p = np.where(tested, (1.0 + reach) / (null_permutations + 1.0), np.nan)
    lags["null_mean"], lags["null_upper"], lags["p_null"] = null_mean, null_upper, p
    lags["beats_null"] = tested & (p <= alpha)
    familywise = np.full(len(observed), np.nan)
    familywise[tested] = familywise_p(observed[tested], null[:, tested])
    lags["p_familywise"] = familywise
    window_lags = lags_in_window(observed, tested & (familywise <= alpha), float(share))
    lags["in_window"] = window_lags
    window = int(np.flatnonzero(window_lags)[-1]) + 1 if window_lags.any() else 1
    remark = _remark(observed, tested & (familywise <= alpha), window_lags, alpha, float(share),
                     int(np.count_nonzero(tested)), int(max_window))
    return CcdResult(window_size=window, remark=remark, stated_window_size=int(stated["window_size"]),
                     peak_lag=int(stated["peak_lag"]), lags=lags, null_permutations=int(null_permutations),
                     seed=int(seed), alpha=float(alpha), share=float(share))


def familywise_p(observed: np.ndarray, null: np.ndarray) -> np.ndarray:
    """Max-T p-values of several tests that share their shuffles: `observed`
    one value per test, `null` one row per shuffle. Each test is standardised
    by the mean and standard deviation of its shuffled values and the
    observed one; p of test k is (1 + shuffles whose largest standardised
    value reaches the observed one at k) / (1 + shuffles)."""
    shuffles = null.shape[0]
    if null.shape[1] == 0:
        return np.empty(0)
    curves = np.vstack([observed, null])
    centre = curves.mean(axis=0)
    spread = curves.std(axis=0)
    # Curves that all agree (to rounding) carry no evidence: z = 0, and a
    # shuffle that ties the observed value still reaches it.
    flat = spread <= 1e-12 * np.maximum(np.abs(centre), 1e-300)
    scale = np.where(flat, 1.0, spread)
    z = np.where(flat, 0.0, (curves - centre) / scale)
    largest = z[1:].max(axis=1)
    reach = (largest[:, None] >= z[0][None, :]).sum(axis=0)
    return (1.0 + reach) / (shuffles + 1.0)


def lags_in_window(observed: np.ndarray, beats: np.ndarray, share: float) -> np.ndarray:
    """The lags that beat the null and whose association is at least `share`
    of the strongest association among those that beat it."""
    if not beats.any():
        return np.zeros(len(observed), dtype=bool)
    peak = observed[beats].max()
    return beats & (observed >= share * peak)


def _require_whole(name: str, value: object, low: int, high: int) -> None:
    check_whole(name, value, low, high)


def _remark(observed: np.ndarray, beats: np.ndarray, in_window: np.ndarray, alpha: float, share: float,
            n_tested: int, max_window: int) -> str:
    if max_window == 0 or n_tested == 0:
        why = "max_window = 0" if max_window == 0 else "no conversation is long enough for lag 1"
        return f"no lag examined ({why}): window 1 line"
    family = f"family-wise p <= {alpha:g} over {n_tested} lag{'s' if n_tested > 1 else ''}"
    if not beats.any():
        return (f"no lag beats lines shuffled within conversations ({family.replace('<=', '>')}): "
                f"no dependency between lines, window 1 line")
    chosen = np.flatnonzero(in_window)
    window = int(chosen[-1]) + 1
    text = f"{_lag_list(chosen)} beat{'s' if len(chosen) == 1 else ''} lines shuffled within conversations ({family})"
    weak = np.flatnonzero(beats & ~in_window)
    if len(weak):
        peak = int(np.flatnonzero(beats)[np.argmax(observed[beats])])
        text += (f"; {_lag_list(weak)} also beat{'s' if len(weak) == 1 else ''} it, with less than "
                 f"{share:g} of the lag-{peak} association")
    text += f": window {window} lines"
    if chosen[-1] == max_window:
        text += " (the largest lag examined is in it: the dependency may reach further)"
    return text


def _lag_list(lags: np.ndarray) -> str:
    """"lag 2", "lags 1 and 2", "lags 1, 2 and 5", "lags 3 to 20": runs of
    three or more lags in a row as ranges."""
    runs = np.split(lags, np.flatnonzero(np.diff(lags) != 1) + 1)
    names = []
    for run in runs:
        first, last = int(run[0]), int(run[-1])
        names.extend([f"{first} to {last}"] if len(run) >= 3 else [str(int(lag)) for lag in run])
    if len(names) == 1:
        return f"lag{'s' if len(lags) > 1 else ''} {names[0]}"
    return f"lags {', '.join(names[:-1])} and {names[-1]}"
