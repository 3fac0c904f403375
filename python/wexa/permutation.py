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

import math
from dataclasses import dataclass
from typing import Callable, Iterator, Optional

import numpy as np

from ._checks import check_whole
from .errors import WexaError

__all__ = ["check_settings", "relabellings", "Plan", "plan", "plan_orders", "run_plan", "closed_form_coordinates",
           "abs_welch", "abs_correlation", "eta_squared", "between_share", "p_value", "means_axis_test",
           "distinct_relabellings"]

MAX_PERMUTATIONS = 1_000_000

# Working matrices of a block hold about this many doubles (units x block).
_BLOCK_ELEMENTS = 1 << 21

# A relabelled statistic this close to the observed one (relative) counts as
# at least as large: equal statistics reached by different rounding paths.
_TIE = 1e-9


def check_settings(permutations: object, seed: object) -> tuple[int, int]:
    for name, value in (("permutations", permutations), ("seed", seed)):
        check_whole(name, value, 0)
    if permutations > MAX_PERMUTATIONS:
        raise WexaError(f"permutations must be at most {MAX_PERMUTATIONS}, got {permutations}")
    return int(permutations), int(seed)


def relabellings(n_units: int, pool: Optional[np.ndarray], count: int, seed: int,
                 block: Optional[int] = None, clusters: Optional[np.ndarray] = None) -> Iterator[np.ndarray]:
    """Blocks (block x n_units) of relabellings that shuffle the labels of the
    units in `pool` among themselves (all units when `pool` is None).

    With `clusters` (a cluster number per unit), whole clusters are shuffled:
    every unit of a cluster receives the label of the first unit of the
    cluster drawn for it, so the labels must be constant within clusters.
    With one unit per cluster the draws are those of the plain shuffle."""
    rng = np.random.default_rng(seed)
    if block is None:
        block = max(1, min(count, _BLOCK_ELEMENTS // max(n_units, 1)))
    identity = np.arange(n_units)
    members = identity if pool is None else np.asarray(pool, dtype=np.int64)
    if clusters is None:
        representatives, position = members, np.arange(len(members))
    else:
        representatives, position = _cluster_representatives(members, np.asarray(clusters)[members])
    done = 0
    while done < count:
        size = min(block, count - done)
        orders = np.tile(identity, (size, 1))
        for row in orders:
            row[members] = representatives[rng.permutation(len(representatives))][position]
        yield orders
        done += size


def _cluster_representatives(members: np.ndarray, ids: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The first member of every cluster (in the sorted order of the cluster
    numbers), and each member's position among those clusters."""
    _, first, position = np.unique(ids, return_index=True, return_inverse=True)
    return members[first], position.ravel()


@dataclass(frozen=True)
class Plan:
    """How the labels of a test are relabelled.

    `pool` (unit indices) are the units whose labels move; `ids` their
    cluster numbers (0 .. clusters - 1); `codes` the label of each cluster as
    an integer code. `exact`: every distinct relabelling is enumerated
    (`count` of them, the observed one included); otherwise `count` are drawn
    at random from the seed. `distinct` is the number of distinct
    relabellings (capped at `MAX_PERMUTATIONS` + 1).
    """

    n_units: int
    pool: np.ndarray
    ids: np.ndarray
    codes: np.ndarray
    exact: bool
    count: int
    distinct: int

    @property
    def n_clusters(self) -> int:
        return len(self.codes)


def plan(n_units: int, pool: np.ndarray, cluster_ids: Optional[np.ndarray], labels: np.ndarray,
         permutations: int) -> Plan:
    """The relabelling plan of `pool` (unit indices) whose labels (any
    values, one per pool unit, constant within clusters) are shuffled among
    whole clusters (`cluster_ids` per unit of the whole table; None: single
    units). Exact when there are no more distinct relabellings than
    `permutations`."""
    pool = np.asarray(pool, dtype=np.int64)
    ids = np.arange(len(pool)) if cluster_ids is None else np.asarray(cluster_ids)[pool]
    _, first, ids = np.unique(ids, return_index=True, return_inverse=True)
    _, codes = np.unique(np.asarray(labels)[first], return_inverse=True)
    distinct = distinct_relabellings(np.bincount(codes.ravel()))
    exact = 0 < permutations and distinct <= permutations
    return Plan(n_units=n_units, pool=pool, ids=ids.ravel(), codes=codes.ravel(), exact=exact,
                count=distinct if exact else permutations, distinct=distinct)


def distinct_relabellings(counts: np.ndarray) -> int:
    """How many distinct ways clusters with these label counts can be
    labelled: the multinomial coefficient, capped at MAX_PERMUTATIONS + 1."""
    total, remaining = 1, int(np.sum(counts))
    for count in counts:
        total *= math.comb(remaining, int(count))
        remaining -= int(count)
        if total > MAX_PERMUTATIONS:
            return MAX_PERMUTATIONS + 1
    return total


def plan_orders(plan: Plan, seed: int) -> Iterator[np.ndarray]:
    """Blocks of relabellings (unit index vectors) of a plan: all distinct
    ones when it is exact, else drawn from `seed`."""
    if not plan.exact:
        yield from relabellings(plan.n_units, plan.pool, plan.count, seed,
                                clusters=_full_ids(plan))
        return
    # A unit of each label: a cluster labelled with code c takes its label.
    holders = plan.pool[np.unique(plan.codes[plan.ids], return_index=True)[1]]
    block = max(1, min(plan.count, _BLOCK_ELEMENTS // max(plan.n_units, 1)))
    rows = []
    for assigned in _multiset_permutations(np.bincount(plan.codes)):
        order = np.arange(plan.n_units)
        order[plan.pool] = holders[np.asarray(assigned)[plan.ids]]
        rows.append(order)
        if len(rows) == block:
            yield np.array(rows)
            rows = []
    if rows:
        yield np.array(rows)


def _full_ids(plan: Plan) -> np.ndarray:
    ids = np.full(plan.n_units, -1, dtype=np.int64)
    ids[plan.pool] = plan.ids
    return ids


def _multiset_permutations(counts: np.ndarray) -> Iterator[tuple[int, ...]]:
    """Every distinct sequence with `counts[c]` copies of code c."""
    counts = [int(c) for c in counts]
    length = sum(counts)
    sequence: list[int] = []

    def extend() -> Iterator[tuple[int, ...]]:
        if len(sequence) == length:
            yield tuple(sequence)
            return
        for code, left in enumerate(counts):
            if left:
                counts[code] -= 1
                sequence.append(code)
                yield from extend()
                sequence.pop()
                counts[code] += 1

    yield from extend()


def run_plan(plan: Plan, seed: int, statistic: Callable[[np.ndarray], np.ndarray]) -> tuple[float, int, float]:
    """Permutation p of `statistic(orders)` (one value per relabelling, larger
    is more extreme) under a plan, the relabellings used, and the smallest p
    the design can reach.

    Exact: p = (relabellings at least as extreme, the observed one included)
    / (all distinct relabellings). Drawn: (1 + at least as extreme) /
    (1 + drawn)."""
    observed = statistic(np.arange(plan.n_units)[None, :])[0]
    if plan.count == 0:
        return float("nan"), 0, float("nan")
    if not plan.exact:
        p, used = p_value(observed, (statistic(orders) for orders in plan_orders(plan, seed)))
        return p, used, 1.0 / (1.0 + used)
    values = np.concatenate([statistic(orders) for orders in plan_orders(plan, seed)])
    values = np.where(np.isnan(values), -np.inf, values)
    if not np.isfinite(observed):
        return float("nan"), len(values), float("nan")
    reach = values >= observed - _TIE * abs(observed)
    top = values.max()
    smallest = np.count_nonzero(values >= top - _TIE * abs(top)) / len(values)
    return float(np.count_nonzero(reach) / len(values)), len(values), float(smallest)


def closed_form_coordinates(centred: np.ndarray, weights: np.ndarray) -> np.ndarray:
    """Coordinates of the units (rows of `centred`) on the axes
    ``centred.T @ weights`` normalised to unit length, one axis per column of
    `weights` (units x k). An axis of zero length gives NaN coordinates."""
    axes = centred.T @ weights
    lengths = np.sqrt(np.einsum("ij,ij->j", axes, axes))
    with np.errstate(divide="ignore", invalid="ignore"):
        axes = axes / np.where(lengths > 0, lengths, np.nan)
    return centred @ axes


def _column_mean_var(values: np.ndarray, mask: np.ndarray, count: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    with np.errstate(divide="ignore", invalid="ignore"):
        mean = np.einsum("ij,ij->j", values, mask) / count
        deviation = (values - mean) * mask
        var = np.where(count > 1, np.einsum("ij,ij->j", deviation, deviation) / (count - 1), np.nan)
    return mean, var


def abs_welch(coordinates: np.ndarray, in_a: np.ndarray, in_b: np.ndarray) -> np.ndarray:
    """Per column: |Welch's t| between the rows flagged in `in_a` and in
    `in_b` (units x k, or broadcastable). The group sizes may differ from
    column to column (whole clusters relabelled). Where a group has one unit,
    whose variance is unknown, the absolute mean difference instead."""
    n_a, n_b = in_a.sum(axis=0), in_b.sum(axis=0)
    mean_a, var_a = _column_mean_var(coordinates, in_a, n_a)
    mean_b, var_b = _column_mean_var(coordinates, in_b, n_b)
    difference = np.abs(mean_a - mean_b)
    with np.errstate(divide="ignore", invalid="ignore"):
        t = difference / np.sqrt(var_a / n_a + var_b / n_b)
    return np.where((n_a < 2) | (n_b < 2), difference, t)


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


def between_share(coordinates: np.ndarray, levels: np.ndarray, n_levels: int) -> np.ndarray:
    """Per relabelling (column of `levels`, units x k, codes 0 .. n_levels -
    1): the share of the sum of squares of the coordinates (units x d, over
    all d dimensions together) that lies between the levels' means."""
    x = coordinates - coordinates.mean(axis=0)
    total = float(np.einsum("ij,ij->", x, x))
    between = np.zeros(levels.shape[1])
    for level in range(n_levels):
        member = (levels == level).astype(float)
        count = member.sum(axis=0)
        sums = x.T @ member
        with np.errstate(divide="ignore", invalid="ignore"):
            between += np.where(count > 0, np.einsum("ij,ij->j", sums, sums) / count, 0.0)
    with np.errstate(divide="ignore", invalid="ignore"):
        return between / total if total > 0 else np.full(levels.shape[1], np.nan)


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


def means_weights(in_a: np.ndarray, in_b: np.ndarray) -> np.ndarray:
    """Per relabelling (column of the flag matrices): the weights whose
    product with the centred profiles is the difference of the group means."""
    return in_a / in_a.sum(axis=0) - in_b / in_b.sum(axis=0)


def means_axis_test(centred: np.ndarray, in_a: np.ndarray, in_b: np.ndarray, permutations: int,
                    seed: int, clusters: Optional[np.ndarray] = None) -> tuple[float, int, float, bool]:
    """Permutation p of |Welch's t| on the means axis of groups a and b,
    chosen again for every relabelling among the units (or the `clusters`)
    of the two groups: the axis is the normalised difference of the
    relabelled group means of the centred profiles. Returns p, the
    relabellings used, the smallest reachable p, and whether p is exact."""
    # Units in neither group neither move the axis nor enter the statistic:
    # the products run over the two groups' rows only (the relabellings drawn
    # are the same as over all units with the two groups as pool).
    pool = np.flatnonzero(in_a | in_b)
    centred, in_a, in_b = centred[pool], in_a[pool], in_b[pool]
    ids = None if clusters is None else np.asarray(clusters)[pool]
    scheme = plan(len(pool), np.arange(len(pool)), ids, in_a, permutations)

    def relabelled(orders):
        flags_a, flags_b = flag_columns(in_a, orders), flag_columns(in_b, orders)
        coordinates = closed_form_coordinates(centred, means_weights(flags_a, flags_b))
        return abs_welch(coordinates, flags_a, flags_b)

    p, used, smallest = run_plan(scheme, seed, relabelled)
    return p, used, smallest, scheme.exact
