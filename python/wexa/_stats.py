"""Student's t distribution (for confidence intervals of group means and the
Welch test of group separation) without a dependency beyond the standard
library: the regularised incomplete beta function by its continued fraction,
and the quantile by bisection on it.

Not scipy's, though scipy is a dependency: every fit needs t quantiles for
its goodness-of-fit intervals, and a fit without groups imports nothing of
scipy otherwise. Importing scipy.special costs 0.2-0.5 s here (scipy.stats
1-2.5 s), several times a whole fit of the bundled example (0.07 s). The
tests hold these functions to scipy.stats.t within 1e-9."""
from __future__ import annotations

import math

import numpy as np

_TINY = 1e-300
_EPS = 1e-15


def _beta_continued_fraction(a: float, b: float, x: float) -> float:
    # Modified Lentz evaluation of the continued fraction of I_x(a, b).
    qab, qap, qam = a + b, a + 1.0, a - 1.0
    c = 1.0
    d = 1.0 - qab * x / qap
    d = 1.0 / (d if abs(d) > _TINY else _TINY)
    h = d
    for m in range(1, 1000):
        m2 = 2 * m
        aa = m * (b - m) * x / ((qam + m2) * (a + m2))
        d = 1.0 + aa * d
        d = 1.0 / (d if abs(d) > _TINY else _TINY)
        c = 1.0 + aa / c
        c = c if abs(c) > _TINY else _TINY
        h *= d * c
        aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2))
        d = 1.0 + aa * d
        d = 1.0 / (d if abs(d) > _TINY else _TINY)
        c = 1.0 + aa / c
        c = c if abs(c) > _TINY else _TINY
        step = d * c
        h *= step
        if abs(step - 1.0) < _EPS:
            break
    return h


def incomplete_beta(a: float, b: float, x: float) -> float:
    """Regularised incomplete beta function I_x(a, b) for a, b > 0."""
    if x <= 0.0:
        return 0.0
    if x >= 1.0:
        return 1.0
    log_front = (math.lgamma(a + b) - math.lgamma(a) - math.lgamma(b)
                 + a * math.log(x) + b * math.log1p(-x))
    front = math.exp(log_front)
    # The fraction converges fast on this side of the mean; use symmetry on
    # the other.
    if x < (a + 1.0) / (a + b + 2.0):
        return front * _beta_continued_fraction(a, b, x) / a
    return 1.0 - front * _beta_continued_fraction(b, a, 1.0 - x) / b


def t_cdf(t: float, df: float) -> float:
    """P(T <= t) for Student's t with df > 0 degrees of freedom."""
    if math.isnan(t) or not df > 0:
        return math.nan
    if math.isinf(t):
        return 1.0 if t > 0 else 0.0
    tail = 0.5 * incomplete_beta(0.5 * df, 0.5, df / (df + t * t))
    return 1.0 - tail if t > 0 else tail


def t_quantile(p: float, df: float) -> float:
    """The t value with P(T <= t) = p, for 0 < p < 1 and df > 0."""
    if not (0.0 < p < 1.0) or not df > 0:
        return math.nan
    if p == 0.5:
        return 0.0
    if p < 0.5:
        return -t_quantile(1.0 - p, df)
    lo, hi = 0.0, 1.0
    while t_cdf(hi, df) < p:
        lo, hi = hi, hi * 2.0
        if hi > 1e300:
            return math.inf
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        if t_cdf(mid, df) < p:
            lo = mid
        else:
            hi = mid
        if hi - lo <= 1e-14 * hi:
            break
    return 0.5 * (lo + hi)


def mean_interval(values, conf_level: float = 0.95, clusters=None) -> tuple[float, float, int]:
    """Mean and half-width of its t confidence interval (NaN for fewer than
    two values), and the count.

    With `clusters` (a cluster number per value) where some cluster holds
    several values, the values of a cluster are not independent: the
    interval is the cluster-robust one, whose variance is
    ``K / (K - 1) * sum_c (T_c - mean * n_c)^2 / n^2`` over the K clusters
    (T_c the sum and n_c the count of cluster c) with Student's t on K - 1
    degrees of freedom (NaN for fewer than two clusters). With one value per
    cluster it is the plain t interval."""
    if clusters is not None:
        ids = np.unique(np.asarray(clusters), return_inverse=True)[1].ravel()
        if len(ids) and ids.max() + 1 < len(ids):
            return _cluster_interval(np.asarray(values, dtype=float), ids, conf_level)
    xs = [float(v) for v in values]
    n = len(xs)
    if n == 0:
        return math.nan, math.nan, 0
    mean = math.fsum(xs) / n
    if n < 2:
        return mean, math.nan, n
    sd = math.sqrt(math.fsum((x - mean) ** 2 for x in xs) / (n - 1))
    half = t_quantile(0.5 + 0.5 * conf_level, n - 1) * sd / math.sqrt(n)
    return mean, half, n


def _cluster_interval(xs: np.ndarray, ids: np.ndarray, conf_level: float) -> tuple[float, float, int]:
    n = len(xs)
    mean = float(xs.mean())
    k = int(ids.max()) + 1
    if k < 2:
        return mean, math.nan, n
    totals = np.bincount(ids, weights=xs, minlength=k)
    counts = np.bincount(ids, minlength=k)
    variance = k / (k - 1.0) * float(np.sum((totals - mean * counts) ** 2)) / (n * n)
    return mean, t_quantile(0.5 + 0.5 * conf_level, k - 1) * math.sqrt(variance), n


def welch_t(difference, var_a, n_a, var_b, n_b):
    """Welch's t: a difference of two group means over its standard error,
    from the groups' variances (divisor n - 1) and sizes; elementwise on
    arrays. Every Welch statistic of the package is this one expression, so
    that the observed value and its relabelled values agree to the bit."""
    with np.errstate(divide="ignore", invalid="ignore"):
        return difference / np.sqrt(var_a / n_a + var_b / n_b)
