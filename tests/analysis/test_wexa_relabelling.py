"""The group tests take each relabelling as the code every cluster receives
and sum per cluster: the same relabellings, the same p and, to rounding, the
same statistics as relabelling the units by index vectors one unit at a time;
the Mann-Whitney figures are scipy's."""
import math

import numpy as np
import pytest

from wexa import permutation


def design(n, groups, clusters=None, seed=0, shift=0.0, spread=1.0, dims=4):
    """Profiles (units x dims, centred), a label code per unit and cluster
    numbers (None: units); labels constant within clusters."""
    rng = np.random.default_rng(seed)
    if clusters is None:
        ids, labels = None, rng.integers(0, groups, n)
    else:
        ids = rng.integers(0, clusters, n)
        labels = rng.permutation(np.arange(clusters) % groups)[ids]
    x = spread * rng.normal(size=(n, dims)) + shift * labels[:, None]
    return x - x.mean(axis=0), labels, ids


def by_orders(plan, seed, statistic):
    """p by index vectors, and every statistic (the observed one first)."""
    seen = []

    def recorded(orders):
        seen.append(statistic(orders))
        return seen[-1]

    return permutation.run_plan(plan, seed, recorded), np.concatenate(seen)


def by_codes(plan, seed, statistic):
    seen = []

    def recorded(codes):
        seen.append(statistic(codes))
        return seen[-1]

    return permutation.run_plan_codes(plan, seed, recorded), np.concatenate(seen)


def assert_same_test(old, new):
    (p_old, used_old, min_old), values_old = old
    (p_new, used_new, min_new), values_new = new
    assert (used_new, p_new, min_new) == (used_old, p_old, min_old)
    assert np.array_equal(np.isnan(values_old), np.isnan(values_new))
    finite = np.isfinite(values_old)
    scale = np.abs(values_old[finite]).max()
    np.testing.assert_allclose(values_new[finite], values_old[finite], rtol=1e-12, atol=1e-12 * scale)


# n units, groups, clusters (None: units), permutations: drawn and exact
# plans, clusters of unequal sizes, strongly separated groups (whose sums of
# squares lose digits to their means and are formed again from the values).
DESIGNS = [
    dict(n=120, groups=2, clusters=None, permutations=199),
    dict(n=9, groups=2, clusters=None, permutations=999),
    dict(n=150, groups=2, clusters=12, permutations=999),
    dict(n=200, groups=2, clusters=40, permutations=99),
    dict(n=80, groups=2, clusters=None, permutations=99, shift=50.0, spread=0.01),
    dict(n=90, groups=2, clusters=10, permutations=999, shift=50.0, spread=0.01),
]


@pytest.mark.parametrize("case", DESIGNS)
def test_two_group_tests_match_relabelling_by_index_vectors(case):
    case = dict(case)
    permutations = case.pop("permutations")
    x, labels, ids = design(**case, seed=7)
    # Units of a third label stay where they are in the fixed-axis test.
    in_a, in_b = labels == 0, labels == 1
    if ids is None:
        in_b[::7] = False
    pool = np.flatnonzero(in_a | in_b)
    for seed in (0, 3):
        fixed = x[:, 0]
        plan = permutation.plan(len(fixed), pool, ids, in_a[pool], permutations)
        old = by_orders(plan, seed, lambda orders: permutation.abs_welch(
            fixed[:, None], permutation.flag_columns(in_a, orders), permutation.flag_columns(in_b, orders)))
        assert permutation.fixed_axis_test(fixed, in_a, in_b, ids, permutations, seed) == old[0] + (plan.exact,)

        centred, a, b = x[pool], in_a[pool], in_b[pool]
        local = None if ids is None else ids[pool]
        plan = permutation.plan(len(pool), np.arange(len(pool)), local, a, permutations)

        def means(orders):
            flags_a, flags_b = permutation.flag_columns(a, orders), permutation.flag_columns(b, orders)
            coordinates = permutation.closed_form_coordinates(centred, permutation.means_weights(flags_a, flags_b))
            return permutation.abs_welch(coordinates, flags_a, flags_b)

        old = by_orders(plan, seed, means)
        assert_same_test(old, by_codes(plan, seed, permutation._means_axis_statistic(centred, a, plan)))
        assert permutation.means_axis_test(x, in_a, in_b, permutations, seed, clusters=ids) == old[0] + (plan.exact,)


@pytest.mark.parametrize("n, groups, clusters, dims, permutations", [
    (150, 3, None, 2, 199),
    (200, 4, 30, 5, 99),
    (60, 3, 7, 3, 999),  # exact: 630 relabellings
    (300, 3, None, 40, 99),  # wide: the connection space
    (240, 4, 25, 30, 99),
])
def test_between_share_matches_relabelling_by_index_vectors(n, groups, clusters, dims, permutations):
    x, labels, ids = design(n, groups, clusters, seed=2, shift=0.3, dims=dims)
    x = x + 5.0  # not centred: the statistic centres
    plan = permutation.plan(n, np.arange(n), ids, labels, permutations)
    old = by_orders(plan, 1, lambda orders: permutation.between_share(x, labels[orders].T, groups))
    assert_same_test(old, by_codes(plan, 1, permutation.between_share_statistic(x, plan, groups)))


@pytest.mark.parametrize("clusters, permutations", [(None, 50), (6, 999), (None, 999)])
def test_codes_are_the_labels_the_index_vectors_give(clusters, permutations):
    n = 30 if clusters else 7  # 7 units: 35 relabellings, enumerated
    _, labels, ids = design(n, 2, clusters, seed=4)
    pool = np.arange(n)
    plan = permutation.plan(n, pool, ids, labels, permutations)
    orders = np.concatenate(list(permutation.plan_orders(plan, 9)))
    codes = np.concatenate(list(permutation.plan_codes(plan, 9, block=4)))
    np.testing.assert_array_equal(codes[:, plan.ids], plan.codes[plan.ids][orders])


@pytest.mark.parametrize("block", [1, 7, permutation.DRAW_CHUNK, 300])
def test_drawn_relabellings_depend_on_the_seed_and_their_chunk_alone(monkeypatch, block):
    # Chunks are drawn on several threads at once; whatever the block size and
    # the number of cores, relabelling r comes from the generator of its
    # chunk, drawn one relabelling after another.
    import os

    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: {0, 1, 2}, raising=False)
    count, n, seed = 2 * permutation.DRAW_CHUNK + 5, 11, 3
    got = np.concatenate(list(permutation.relabellings(n, None, count, seed, block=block)))
    expected = []
    for chunk in range(3):
        rng = np.random.default_rng(np.random.SeedSequence(seed, spawn_key=(chunk,)))
        expected += [rng.permutation(n) for _ in range(min(permutation.DRAW_CHUNK, count - chunk * permutation.DRAW_CHUNK))]
    np.testing.assert_array_equal(got, np.array(expected))


@pytest.mark.parametrize("counts", [[3, 4], [10, 10, 10], [20_000, 20_000], [1, 999_999], [0, 5], [2, 2, 996]])
def test_the_count_of_distinct_relabellings_is_capped_exactly(counts):
    total, remaining = 1, sum(counts)
    for count in counts:
        total *= math.comb(remaining, count)
        remaining -= count
    expected = min(total, permutation.MAX_PERMUTATIONS + 1)
    assert permutation.distinct_relabellings(np.array(counts)) == expected


@pytest.mark.parametrize("call, message", [
    (lambda e: e.relabelled_means_welch(np.zeros((3, 2)), np.array([0, 1]), np.zeros((1, 2), np.int32), 0),
     "one number per unit"),
    (lambda e: e.relabelled_means_welch(np.zeros((2, 2)), np.array([0, 2]), np.zeros((1, 2), np.int32), 0),
     r"in \[0, k\)"),
    (lambda e: e.relabelled_means_welch(np.zeros((2, 2)), np.array([0, -1]), np.zeros((1, 2), np.int32), 0),
     r"in \[0, k\)"),
    (lambda e: e.relabelled_group_sums(np.zeros((3, 2)), np.zeros((2, 4), np.int32), 2), "one code per row"),
    (lambda e: e.relabelled_group_sums(np.zeros((3, 2)), np.full((2, 3), 2, np.int32), 2), r"in \[0, levels\)"),
])
def test_engine_refuses_bad_arguments(call, message):
    from wexa import _engine

    with pytest.raises(ValueError, match=message):
        call(_engine)


def test_work_ahead_keeps_order_raises_in_place_and_leaves_no_thread():
    import threading

    from wexa._ahead import map_ahead

    before = set(threading.enumerate())
    assert list(map_ahead(lambda x: x * x, range(20))) == [x * x for x in range(20)]

    def fail_at_five(x):
        if x == 5:
            raise ValueError("five")
        return x

    results = map_ahead(fail_at_five, range(20))
    assert [next(results) for _ in range(5)] == [0, 1, 2, 3, 4]
    with pytest.raises(ValueError, match="five"):
        next(results)
    early = map_ahead(lambda x: x, range(1000))
    assert next(early) == 0
    early.close()  # a caller that stops early
    assert set(threading.enumerate()) - before == set()
