"""Student's t distribution (for confidence intervals of group means and the
Welch test of group separation) without a dependency beyond the standard
library: the regularised incomplete beta function by its continued fraction,
and the quantile by bisection on it. The Mann-Whitney test's normal
approximation, whose ranks take one sort."""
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


# Below this many units in a group without ties, the Mann-Whitney p is
# scipy's exact distribution; above it, the normal approximation.
_EXACT_MANN_WHITNEY = 8


def mann_whitney(xa: np.ndarray, xb: np.ndarray) -> tuple[float, float]:
    """Mann-Whitney U of `xa` (its rank sum less n_a (n_a + 1) / 2, ties at
    their average rank) and its two-sided p: scipy.stats.mannwhitneyu's
    figures, with its choice of method. Its normal approximation (with the
    tie and continuity corrections) is computed here, so that large groups
    need neither scipy.stats (whose import costs more than the test) nor
    more than one sort; small groups without ties take scipy's exact
    distribution. NaN where a value is NaN or a group is empty."""
    xa, xb = np.asarray(xa, dtype=float).ravel(), np.asarray(xb, dtype=float).ravel()
    n1, n2 = len(xa), len(xb)
    if n1 == 0 or n2 == 0 or np.isnan(xa).any() or np.isnan(xb).any():
        return math.nan, math.nan
    values = np.concatenate([xa, xb])
    order = np.argsort(values, kind="stable")
    ordered = values[order]
    # Runs of equal values share the average of the ranks they span.
    starts = np.flatnonzero(np.concatenate([[True], ordered[1:] != ordered[:-1]]))
    ties = np.diff(np.append(starts, len(values)))
    ranks = np.empty(len(values))
    ranks[order] = np.repeat(starts + (ties + 1) / 2.0, ties)
    u1 = float(np.sum(ranks[:n1])) - n1 * (n1 + 1) / 2
    if (n1 <= _EXACT_MANN_WHITNEY or n2 <= _EXACT_MANN_WHITNEY) and not (ties > 1).any():
        from scipy import stats

        result = stats.mannwhitneyu(xa, xb, alternative="two-sided", method="exact")
        return float(result.statistic), float(result.pvalue)
    u = max(u1, n1 * n2 - u1)
    n = n1 + n2
    tie_term = float(np.sum(ties.astype(float) ** 3 - ties))
    s = math.sqrt(n1 * n2 / 12 * ((n + 1) - tie_term / (n * (n - 1))))
    z = (u - n1 * n2 / 2 - 0.5) / s if s > 0 else math.copysign(math.inf, u - n1 * n2 / 2 - 0.5)
    return u1, min(max(2.0 * _normal_cdf(-z), 0.0), 1.0)


def _normal_cdf(a: float) -> float:
    # As scipy's ndtr: erf near 0, erfc in the tails, where erf loses the
    # small probabilities to rounding.
    x = a * math.sqrt(0.5)
    if abs(x) < math.sqrt(0.5):
        return 0.5 + 0.5 * math.erf(x)
    y = 0.5 * math.erfc(abs(x))
    return 1.0 - y if x > 0 else y
