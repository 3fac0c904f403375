"""Permutation tests that repeat the choice of an axis under every
relabelling of the units.

A relabelling is an index vector ``order``: unit i receives the label of unit
``order[i]``. Relabellings are drawn one at a time from
``numpy.random.default_rng(seed)``, so the same seed gives the same
relabellings whatever the block size of the computation.

Where an axis is a closed form of the labels, every relabelled axis is one
column of ``normalise(X.T @ W)`` with W the relabelled weights, and the units'
coordinates on all of them are ``X @ axes``: two matrix products per block of
relabellings instead of one rotation per relabelling.
"""
from __future__ import annotations

from typing import Iterator, Optional

import numpy as np

from .errors import WexaError

__all__ = ["check_settings", "relabellings", "closed_form_coordinates", "abs_welch",
           "abs_correlation", "eta_squared", "p_value", "means_axis_test"]

MAX_PERMUTATIONS = 1_000_000

# Working matrices of a block hold about this many doubles (units x block).
_BLOCK_ELEMENTS = 1 << 21

# A relabelled statistic this close to the observed one (relative) counts as
# at least as large: equal statistics reached by different rounding paths.
_TIE = 1e-9


def check_settings(permutations: object, seed: object) -> tuple[int, int]:
    for name, value in (("permutations", permutations), ("seed", seed)):
        if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 0:
            raise WexaError(f"{name} must be a whole number >= 0, got {value!r}")
    if permutations > MAX_PERMUTATIONS:
        raise WexaError(f"permutations must be at most {MAX_PERMUTATIONS}, got {permutations}")
    return int(permutations), int(seed)


def relabellings(n_units: int, pool: Optional[np.ndarray], count: int, seed: int,
                 block: Optional[int] = None) -> Iterator[np.ndarray]:
    """Blocks (block x n_units) of relabellings that shuffle the labels of the
    units in `pool` among themselves (all units when `pool` is None)."""
    rng = np.random.default_rng(seed)
    if block is None:
        block = max(1, min(count, _BLOCK_ELEMENTS // max(n_units, 1)))
    identity = np.arange(n_units)
    members = identity if pool is None else np.asarray(pool, dtype=np.int64)
    done = 0
    while done < count:
        size = min(block, count - done)
        orders = np.tile(identity, (size, 1))
        for row in orders:
            row[members] = members[rng.permutation(len(members))]
        yield orders
        done += size


def closed_form_coordinates(centred: np.ndarray, weights: np.ndarray) -> np.ndarray:
    """Coordinates of the units (rows of `centred`) on the axes
    ``centred.T @ weights`` normalised to unit length, one axis per column of
    `weights` (units x k). An axis of zero length gives NaN coordinates."""
    axes = centred.T @ weights
    lengths = np.sqrt(np.einsum("ij,ij->j", axes, axes))
    with np.errstate(divide="ignore", invalid="ignore"):
        axes = axes / np.where(lengths > 0, lengths, np.nan)
    return centred @ axes


def _column_mean_var(values: np.ndarray, mask: np.ndarray, count: int) -> tuple[np.ndarray, np.ndarray]:
    mean = np.einsum("ij,ij->j", values, mask) / count
    deviation = (values - mean) * mask
    var = np.einsum("ij,ij->j", deviation, deviation) / (count - 1) if count > 1 else np.full(mean.shape, np.nan)
    return mean, var


def abs_welch(coordinates: np.ndarray, in_a: np.ndarray, in_b: np.ndarray) -> np.ndarray:
    """Per column: |Welch's t| between the rows flagged in `in_a` and in
    `in_b` (units x k, or broadcastable). With a group of one unit, whose
    variance is unknown, the absolute mean difference instead."""
    n_a, n_b = int(in_a[:, 0].sum()), int(in_b[:, 0].sum())
    mean_a, var_a = _column_mean_var(coordinates, in_a, n_a)
    mean_b, var_b = _column_mean_var(coordinates, in_b, n_b)
    if n_a < 2 or n_b < 2:
        return np.abs(mean_a - mean_b)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.abs(mean_a - mean_b) / np.sqrt(var_a / n_a + var_b / n_b)


def abs_correlation(coordinates: np.ndarray, target: np.ndarray) -> np.ndarray:
    """Per column: |Pearson r| between the coordinates and the target
    (both units x k)."""
    x = coordinates - coordinates.mean(axis=0)
    y = target - target.mean(axis=0)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.abs(np.einsum("ij,ij->j", x, y)
                      / np.sqrt(np.einsum("ij,ij->j", x, x) * np.einsum("ij,ij->j", y, y)))


def eta_squared(coordinates: np.ndarray, levels: np.ndarray, n_levels: int) -> np.ndarray:
    """Per column: the share of the coordinates' sum of squares that lies
    between the levels (0 .. n_levels - 1, units x k)."""
    x = coordinates - coordinates.mean(axis=0)
    between = np.zeros(x.shape[1])
    for level in range(n_levels):
        member = (levels == level).astype(float)
        count = member.sum(axis=0)
        sums = np.einsum("ij,ij->j", x, member)
        with np.errstate(divide="ignore", invalid="ignore"):
            between += np.where(count > 0, sums * sums / count, 0.0)
    with np.errstate(divide="ignore", invalid="ignore"):
        return between / np.einsum("ij,ij->j", x, x)


def p_value(observed: float, relabelled: Iterator[np.ndarray]) -> tuple[float, int]:
    """(1 + relabellings at least as extreme) / (1 + relabellings), and the
    number of relabellings. NaN when the observed statistic is not finite."""
    count = exceed = 0
    for values in relabelled:
        count += len(values)
        exceed += int(np.count_nonzero(values >= observed - _TIE * abs(observed)))
    if not np.isfinite(observed):
        return float("nan"), count
    return (1.0 + exceed) / (1.0 + count), count


def flag_columns(flags: np.ndarray, orders: np.ndarray) -> np.ndarray:
    """Per relabelling (column), the units that carry the flag."""
    return flags[orders].T.astype(float)


def means_axis_test(centred: np.ndarray, in_a: np.ndarray, in_b: np.ndarray, permutations: int,
                    seed: int) -> tuple[float, int]:
    """Permutation p of |Welch's t| on the means axis of groups a and b,
    chosen again for every shuffle of the labels among the units of the two
    groups: the axis is the normalised difference of the relabelled group
    means of the centred profiles."""
    # Units in neither group neither move the axis nor enter the statistic:
    # the products run over the two groups' rows only (the relabellings drawn
    # are the same as over all units with the two groups as pool).
    pool = np.flatnonzero(in_a | in_b)
    centred, in_a, in_b = centred[pool], in_a[pool], in_b[pool]
    weights = in_a / in_a.sum() - in_b / in_b.sum()

    def relabelled(orders):
        coordinates = closed_form_coordinates(centred, weights[orders].T)
        return abs_welch(coordinates, flag_columns(in_a, orders), flag_columns(in_b, orders))

    observed = relabelled(np.arange(len(pool))[None, :])[0]
    return p_value(observed, (relabelled(orders) for orders in
                              relabellings(len(pool), None, permutations, seed)))
