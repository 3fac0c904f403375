"""How well the centroids reproduce the unit points, per dimension.

Two figures are reported side by side:

* ``r`` with ``ci_lower``/``ci_upper``: Pearson's r between the points and
  the centroids over the units. Since
  ``sum_{i<j} (x_i - x_j)(y_i - y_j) = n * sum_i (x_i - mean x)(y_i - mean y)``,
  this is the uncentred correlation of the pairwise differences over all
  ordered pairs of units: the same question that the pairwise figure asks,
  answered without reference to the order of the units. Its interval is a
  jackknife over units on Fisher's z (see `point_centroid_fit`).
* ``pairwise_r`` with ``pairwise_ci_lower``/``pairwise_ci_upper``: the
  figure of ``_libwexa.wexa_correlation`` as stated (correlation of the
  *centred* differences over pairs i < j, Fisher interval with the number of
  pairs as sample size), kept for comparison with published work. It depends
  on the order of the units and its interval is far too narrow.
"""
from __future__ import annotations

import numpy as np
import pandas as pd

import _libwexa

from ._stats import t_quantile

__all__ = ["goodness_of_fit_table", "point_centroid_fit"]

# The pairwise figure materialises every unit pair (several matrices of
# pairs x dimensions); beyond this many pairs it is left out (NaN) rather
# than taking gigabytes.
PAIRWISE_MAX_PAIRS = 5_000_000


def point_centroid_fit(points: np.ndarray, centroids: np.ndarray,
                       conf_level: float = 0.95) -> np.ndarray:
    """Per column: Pearson r of points and centroids over the units, with a
    jackknife confidence interval. Returns an array (dims x 3): r, lower,
    upper.

    The interval is ``tanh(atanh(r) -/+ t * se)``, where se is the jackknife
    standard error of Fisher's z over the n units (leave one unit out at a
    time) and t the Student quantile with n - 1 degrees of freedom. Why the
    jackknife: the units, not the pairs, are the independent observations;
    the jackknife resamples exactly them, is deterministic (no seed, the same
    interval on every run), and costs O(n) per dimension because every
    leave-one-out correlation follows from the full sums. A bootstrap would
    need a seed and B refits of the sums for an interval of similar width.
    An r of exactly +-1 gives the interval [r, r]; a leave-one-out r of +-1
    (possible with very few units) gives the whole range [-1, 1].
    """
    x = np.asarray(points, dtype=float)
    y = np.asarray(centroids, dtype=float)
    n = x.shape[0]
    xc = x - x.mean(axis=0)
    yc = y - y.mean(axis=0)
    sxy = np.einsum("ij,ij->j", xc, yc)
    sxx = np.einsum("ij,ij->j", xc, xc)
    syy = np.einsum("ij,ij->j", yc, yc)
    with np.errstate(divide="ignore", invalid="ignore"):
        r = np.clip(sxy / np.sqrt(sxx * syy), -1.0, 1.0)
        # Without unit i, around the mean of the others:
        # S - c_i d_i * n / (n - 1) for each of the three sums.
        shrink = n / (n - 1.0)
        loo = np.clip((sxy - shrink * xc * yc)
                      / np.sqrt((sxx - shrink * xc * xc) * (syy - shrink * yc * yc)), -1.0, 1.0)
        z_loo = np.arctanh(loo)
        spread = z_loo - z_loo.mean(axis=0)
        se = np.sqrt((n - 1.0) / n * np.einsum("ij,ij->j", spread, spread))
    se = np.where(np.isinf(z_loo).any(axis=0), np.inf, se)
    half = t_quantile(0.5 + 0.5 * conf_level, n - 1) * se
    with np.errstate(divide="ignore", invalid="ignore"):
        z = np.arctanh(r)
        lower, upper = np.tanh(z - half), np.tanh(z + half)
    exact = np.abs(r) == 1.0
    lower, upper = np.where(exact, r, lower), np.where(exact, r, upper)
    return np.column_stack([r, lower, upper])


def goodness_of_fit_table(names: list[str], points: np.ndarray, centroids: np.ndarray,
                          conf_level: float) -> pd.DataFrame:
    """The goodness-of-fit table of a model (see the module docstring); the
    "jackknife" column names what the interval leaves out in turn (here
    units; `fit` with clusters replaces the interval)."""
    fit = point_centroid_fit(points, centroids, conf_level)
    n = points.shape[0]
    if n * (n - 1) // 2 <= PAIRWISE_MAX_PAIRS:
        pairwise = _libwexa.wexa_correlation(np.ascontiguousarray(points), np.ascontiguousarray(centroids),
                                             conf_level=float(conf_level))
    else:
        pairwise = np.full((len(names), 3), np.nan)
    return pd.DataFrame({
        "dimension": names,
        "r": fit[:, 0],
        "ci_lower": fit[:, 1],
        "ci_upper": fit[:, 2],
        "jackknife": "units",
        "pairwise_r": pairwise[:, 0],
        "pairwise_ci_lower": pairwise[:, 1],
        "pairwise_ci_upper": pairwise[:, 2],
    })
