"""Permutation tests that repeat the choice of an axis under every
relabelling of the units.

A relabelling is an index vector ``order``: unit i receives the label of unit
``order[i]``. Relabellings are drawn in chunks of `DRAW_CHUNK`: chunk c (the
relabellings c * DRAW_CHUNK onwards) one at a time from
``numpy.random.default_rng(numpy.random.SeedSequence(seed, spawn_key=(c,)))``,
that is from the seed and c alone. So the chunks are drawn on all cores at
once, and the same seed gives the same relabellings whatever the block size
of the computation and the number of cores.

Where an axis is a closed form of the labels, every relabelled axis is one
column of ``normalise(X.T @ W)`` with W the relabelled weights, and the units'
coordinates on all of them are ``X @ axes``: two matrix products per block of
relabellings instead of one rotation per relabelling.

The tests of the package take a relabelling as the code each cluster
receives (`plan_codes`): the same draws as the index vectors, but a block
is clusters wide instead of units wide, and the engine (wexa._engine) forms the group sums from
per-cluster sums instead of a gather of the units.
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import Callable, Iterator, Optional

import numpy as np

from . import _engine
from ._ahead import map_ahead
from ._checks import check_whole
from ._stats import welch_t
from .errors import WexaError

__all__ = ["check_settings", "relabellings", "Plan", "plan", "plan_orders", "plan_codes", "code_block", "run_plan",
           "run_plan_codes", "closed_form_coordinates", "abs_welch", "abs_correlation", "eta_squared",
           "between_share", "p_value", "means_axis_test", "fixed_axis_test", "between_share_statistic",
           "distinct_relabellings"]

MAX_PERMUTATIONS = 1_000_000

# Working matrices of a block hold about this many doubles (units x block).
_BLOCK_ELEMENTS = 1 << 21

# Relabellings per block of the code-based statistics hold about this many
# codes (16 MiB).
_CODE_BLOCK_ELEMENTS = 1 << 22
# A statistic of wide sums (the engine's products, split over the cores in
# blocks of 64 relabellings) asks for more rows, up to this many codes (128
# MiB): a narrower block would leave a core idle.
_CODE_BLOCK_MOST = 1 << 25

# Chunks of relabellings drawn ahead of the caller hold at most about this
# many bytes (one chunk at the least).
_AHEAD_BYTES = 1 << 26

# Relabellings per call of the engine's means-axis test, which splits them
# over the cores in blocks of 64.
_ENGINE_BLOCK = 256

# A relabelled statistic this close to the observed one (relative) counts as
# at least as large: equal statistics reached by different rounding paths.
_TIE = 1e-9


def check_settings(permutations: object, seed: object) -> tuple[int, int]:
    for name, value in (("permutations", permutations), ("seed", seed)):
        check_whole(name, value, 0)
    if permutations > MAX_PERMUTATIONS:
        raise WexaError(f"permutations must be at most {MAX_PERMUTATIONS}, got {permutations}")
    return int(permutations), int(seed)


# Relabellings per chunk of draws (see the module's docstring).
DRAW_CHUNK = 16


def relabellings(n_units: int, pool: Optional[np.ndarray], count: int, seed: int,
                 block: Optional[int] = None, clusters: Optional[np.ndarray] = None) -> Iterator[np.ndarray]:
    """Blocks (block x n_units) of relabellings that shuffle the labels of the
    units in `pool` among themselves (all units when `pool` is None).

    With `clusters` (a cluster number per unit), whole clusters are shuffled:
    every unit of a cluster receives the label of the first unit of the
    cluster drawn for it, so the labels must be constant within clusters.
    With one unit per cluster the draws are those of the plain shuffle."""
    if block is None:
        block = max(1, min(count, _BLOCK_ELEMENTS // max(n_units, 1)))
    identity = np.arange(n_units)
    members = identity if pool is None else np.asarray(pool, dtype=np.int64)
    if clusters is None:
        representatives, position = members, np.arange(len(members))
    else:
        representatives, position = _cluster_representatives(members, np.asarray(clusters)[members])

    def draw(rng: np.random.Generator, size: int) -> np.ndarray:
        orders = np.tile(identity, (size, 1))
        for row in orders:
            row[members] = representatives[rng.permutation(len(representatives))][position]
        return orders

    return _blocks_of(_drawn_chunks(count, seed, draw, identity.itemsize * n_units), block)


def _drawn_chunks(count: int, seed: int, draw: Callable[[np.random.Generator, int], np.ndarray],
                  row_bytes: int) -> Iterator[np.ndarray]:
    """`draw(generator, size)` for every chunk of `count` relabellings (rows
    of `row_bytes` bytes), in order, a few chunks ahead on the available
    cores (numpy shuffles without the interpreter lock)."""
    def chunk(c: int) -> np.ndarray:
        rng = np.random.default_rng(np.random.SeedSequence(seed, spawn_key=(c,)))
        return draw(rng, min(DRAW_CHUNK, count - c * DRAW_CHUNK))

    ahead = max(1, _AHEAD_BYTES // max(1, DRAW_CHUNK * row_bytes))
    return map_ahead(chunk, range(-(-count // DRAW_CHUNK)), "wexa-relabel", ahead=ahead)


def _blocks_of(chunks: Iterator[np.ndarray], block: int) -> Iterator[np.ndarray]:
    """The rows of `chunks` regrouped into blocks of `block` rows (the last
    may hold fewer)."""
    held: list = []
    rows = 0
    for chunk in chunks:
        held.append(chunk)
        rows += len(chunk)
        while rows >= block:
            joined = held[0] if len(held) == 1 else np.concatenate(held)
            yield joined[:block]
            held, rows = ([joined[block:]] if rows > block else []), rows - block
    if rows:
        yield held[0] if len(held) == 1 else np.concatenate(held)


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
        total *= _capped_comb(remaining, int(count))
        remaining -= int(count)
        if total > MAX_PERMUTATIONS:
            return MAX_PERMUTATIONS + 1
    return total


def _capped_comb(n: int, k: int) -> int:
    """comb(n, k), or some number above MAX_PERMUTATIONS where it is larger:
    math.comb of 10^4 units builds an integer of thousands of digits only to
    compare it with 10^6. The partial products comb(n - k + i, i) are whole
    and grow with i, so the first one past the cap decides."""
    k = min(k, n - k)
    value = 1
    for i in range(1, k + 1):
        value = value * (n - k + i) // i
        if value > MAX_PERMUTATIONS:
            return value
    return value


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


def plan_codes(plan: Plan, seed: int, block: Optional[int] = None) -> Iterator[np.ndarray]:
    """Blocks (block x clusters, int32) of the relabellings of `plan_orders`
    as the code that each cluster of the plan receives: unit i of the pool
    has code ``row[plan.ids[i]]`` where `plan_orders` gives it the label of
    unit ``order[pool[i]]``. Drawn rows take the generator's draws in the
    same sequence, so a seed gives the same relabellings in both forms."""
    if block is None:
        block = code_block(plan)
    codes = plan.codes.astype(np.int32)
    if plan.exact:
        rows = []
        for assigned in _multiset_permutations(np.bincount(plan.codes)):
            rows.append(assigned)
            if len(rows) == block:
                yield np.array(rows, dtype=np.int32)
                rows = []
        if rows:
            yield np.array(rows, dtype=np.int32)
        return
    k = plan.n_clusters

    def draw(rng: np.random.Generator, size: int) -> np.ndarray:
        out = np.empty((size, k), dtype=np.int32)
        for row in out:
            # Cluster j takes the label of cluster perm[j], as in `relabellings`.
            np.take(codes, rng.permutation(k), out=row)
        return out

    yield from _blocks_of(_drawn_chunks(plan.count, seed, draw, 4 * k), block)


def code_block(plan: Plan, least: int = 1) -> int:
    """Relabellings per block of `plan_codes`: about `_CODE_BLOCK_ELEMENTS`
    codes, and at least `least` relabellings where they hold no more than
    `_CODE_BLOCK_MOST` codes."""
    width = max(len(plan.pool), 1)
    wanted = max(min(least, _CODE_BLOCK_MOST // width), _CODE_BLOCK_ELEMENTS // width)
    return max(1, min(max(plan.count, 1), wanted))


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
    return _plan_p(plan, observed, lambda: (statistic(orders) for orders in plan_orders(plan, seed)))


def run_plan_codes(plan: Plan, seed: int, statistic: Callable[[np.ndarray], np.ndarray],
                   block: Optional[int] = None) -> tuple[float, int, float]:
    """`run_plan` for a statistic of the clusters' codes (blocks of
    `plan_codes`, the observed labelling being ``plan.codes``): the same
    relabellings, hence the same p for the same statistic values."""
    observed = statistic(plan.codes[None, :].astype(np.int32))[0]
    return _plan_p(plan, observed, lambda: (statistic(codes) for codes in plan_codes(plan, seed, block)))


def _plan_p(plan: Plan, observed: float, blocks: Callable[[], Iterator[np.ndarray]]) -> tuple[float, int, float]:
    if plan.count == 0:
        return float("nan"), 0, float("nan")
    if not plan.exact:
        p, used = p_value(observed, blocks())
        return p, used, 1.0 / (1.0 + used)
    values = np.concatenate(list(blocks()))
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
    t = welch_t(difference, var_a, n_a, var_b, n_b)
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
    centred, in_a = np.asarray(centred, dtype=float)[pool], in_a[pool]
    ids = None if clusters is None else np.asarray(clusters)[pool]
    scheme = plan(len(pool), np.arange(len(pool)), ids, in_a, permutations)
    p, used, smallest = run_plan_codes(scheme, seed, _means_axis_statistic(centred, in_a, scheme),
                                       block=code_block(scheme, _ENGINE_BLOCK))
    return p, used, smallest, scheme.exact


def fixed_axis_test(values: np.ndarray, in_a: np.ndarray, in_b: np.ndarray, clusters: Optional[np.ndarray],
                    permutations: int, seed: int) -> tuple[float, int, float, bool]:
    """Permutation p of |Welch's t| between groups a and b on coordinates
    (`values`, one per unit) of an axis that the labels did not choose, the
    labels shuffled among the units (or the `clusters`, a number per unit)
    of the two groups. Returns p, the relabellings used, the smallest
    reachable p, and whether p is exact."""
    pool = np.flatnonzero(in_a | in_b)
    values, in_a = np.asarray(values, dtype=float)[pool], in_a[pool]
    ids = None if clusters is None else np.asarray(clusters)[pool]
    scheme = plan(len(pool), np.arange(len(pool)), ids, in_a, permutations)
    k = scheme.n_clusters
    # Centred, so that the sums of squares lose little to the means.
    values = values - values.mean() if len(values) else values
    # Per cluster: units, sum and sum of squares, summed per group in the
    # engine (clusters wide per relabelling).
    totals = np.column_stack([np.bincount(scheme.ids, minlength=k).astype(float),
                              np.bincount(scheme.ids, weights=values, minlength=k),
                              np.bincount(scheme.ids, weights=values * values, minlength=k)])
    code_a = _code_of(scheme, in_a)

    def statistic(codes):
        # The pool holds groups a and b only: two codes, b's the other one.
        levels = _engine.relabelled_group_sums(totals, np.ascontiguousarray(codes, dtype=np.int32), 2).transpose(1, 2, 0)
        n_a, sum_a, squares_a = levels[code_a] if code_a >= 0 else np.zeros((3, len(codes)))
        n_b, sum_b, squares_b = levels[1 - code_a] if code_a >= 0 else levels[0]
        with np.errstate(divide="ignore", invalid="ignore"):
            mean_a, mean_b = sum_a / n_a, sum_b / n_b
        flags = codes == code_a
        return _welch_of_sums(n_a, n_b, mean_a, mean_b, squares_a, squares_b,
                              lambda rows: _exact_welch(values[None, :], flags[rows][:, scheme.ids]))

    p, used, smallest = run_plan_codes(scheme, seed, statistic)
    return p, used, smallest, scheme.exact


def between_share_statistic(coordinates: np.ndarray, scheme: Plan, n_levels: int) -> Callable[[np.ndarray], np.ndarray]:
    """`between_share` of the pool units' `coordinates` (pool units x d) as a
    statistic of the clusters' codes (rows of `plan_codes`, levels 0 ..
    n_levels - 1): the levels' sums from the clusters' sums."""
    x = np.asarray(coordinates, dtype=float)
    x = x - x.mean(axis=0)
    total = float(np.einsum("ij,ij->", x, x))
    k = scheme.n_clusters
    # Per cluster its units and its coordinates' sums, summed per level and
    # relabelling in the engine (clusters wide per relabelling).
    totals = np.column_stack([np.bincount(scheme.ids, minlength=k).astype(float), _cluster_sums(x, scheme.ids, k)])

    def statistic(codes):
        sums = _engine.relabelled_group_sums(totals, np.ascontiguousarray(codes, dtype=np.int32), n_levels)
        count, level_sums = sums[:, :, 0], sums[:, :, 1:]
        with np.errstate(divide="ignore", invalid="ignore"):
            between = np.where(count > 0, np.einsum("rlj,rlj->rl", level_sums, level_sums) / count, 0.0).sum(axis=1)
            return between / total if total > 0 else np.full(codes.shape[0], np.nan)

    return statistic


def _means_axis_statistic(centred: np.ndarray, in_a: np.ndarray, scheme: Plan) -> Callable[[np.ndarray], np.ndarray]:
    """|Welch's t| on the relabelled means axis as a statistic of the
    clusters' codes, in the engine: the axes from the clusters' profile sums,
    the coordinates from one product over the units per block of
    relabellings, split over the cores."""
    profiles = np.ascontiguousarray(centred, dtype=float)
    ids = np.ascontiguousarray(scheme.ids, dtype=np.int64)
    code_a = _code_of(scheme, in_a)

    def statistic(codes):
        return _engine.relabelled_means_welch(profiles, ids, np.ascontiguousarray(codes, dtype=np.int32), code_a)

    return statistic


# Where a group's sum of squares about its mean is less than this share of
# its sum of squares, the difference of the two has lost digits: the
# relabelling's Welch t is formed again from the coordinates themselves.
_CANCELLATION = 1e-2


def _welch_of_sums(n_a: np.ndarray, n_b: np.ndarray, mean_a: np.ndarray, mean_b: np.ndarray,
                   squares_a: np.ndarray, squares_b: np.ndarray,
                   exact: Callable[[np.ndarray], np.ndarray]) -> np.ndarray:
    """`abs_welch` per relabelling from each group's size, mean and sum of
    squares; `exact(rows)` forms it from the values for the rows where
    those sums would lose digits."""
    with np.errstate(divide="ignore", invalid="ignore"):
        ss_a = squares_a - n_a * mean_a * mean_a
        ss_b = squares_b - n_b * mean_b * mean_b
        var_a = np.where(n_a > 1, ss_a / (n_a - 1), np.nan)
        var_b = np.where(n_b > 1, ss_b / (n_b - 1), np.nan)
        difference = np.abs(mean_a - mean_b)
        t = np.where((n_a < 2) | (n_b < 2), difference, welch_t(difference, var_a, n_a, var_b, n_b))
    lost = ((ss_a <= _CANCELLATION * squares_a) & (n_a > 1)) | ((ss_b <= _CANCELLATION * squares_b) & (n_b > 1))
    rows = np.flatnonzero(lost & np.isfinite(t))
    if len(rows):
        t[rows] = exact(rows)
    return t


def _exact_welch(values: np.ndarray, in_a: np.ndarray) -> np.ndarray:
    """`abs_welch` per row of `in_a` (rows x units, True for group a, False
    for group b) on the units' `values` (rows x units, or 1 x units for
    all rows alike), with the means and the sums of squares about them
    formed from the values."""
    a = in_a.astype(float)
    b = 1.0 - a
    n_a = a.sum(axis=1)
    n_b = in_a.shape[1] - n_a
    with np.errstate(divide="ignore", invalid="ignore"):
        mean_a = np.einsum("ij,ij->i", np.broadcast_to(values, a.shape), a) / n_a
        mean_b = np.einsum("ij,ij->i", np.broadcast_to(values, b.shape), b) / n_b
        deviation = values - np.where(in_a, mean_a[:, None], mean_b[:, None])
        squares = deviation * deviation
        var_a = np.where(n_a > 1, np.einsum("ij,ij->i", squares, a) / (n_a - 1), np.nan)
        var_b = np.where(n_b > 1, np.einsum("ij,ij->i", squares, b) / (n_b - 1), np.nan)
        difference = np.abs(mean_a - mean_b)
        t = welch_t(difference, var_a, n_a, var_b, n_b)
    return np.where((n_a < 2) | (n_b < 2), difference, t)


def _code_of(scheme: Plan, in_a: np.ndarray) -> int:
    """The plan's code of the clusters of group a (-1 when it has none)."""
    members = np.flatnonzero(in_a)
    return int(scheme.codes[scheme.ids[members[0]]]) if len(members) else -1


def _cluster_sums(values: np.ndarray, ids: np.ndarray, k: int) -> np.ndarray:
    """Per cluster 0 .. k - 1 (each holding some unit), the sum of its rows
    of `values` (units x d)."""
    if k == 0:
        return np.zeros((0, values.shape[1]))
    order = np.argsort(ids, kind="stable")
    starts = np.searchsorted(ids[order], np.arange(k))
    return np.add.reduceat(values[order], starts, axis=0)
