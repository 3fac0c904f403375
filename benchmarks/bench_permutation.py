"""The permutation test of group separation on a means axis, chosen again for
every relabelling: all relabelled axes from two matrix products per block
(wexa) against the naive loop that calls means_rotation once per
relabelling. The naive loop runs 3 of the 999 relabellings; its time is
scaled up by 999 / 3.

The group tests at 20,000 units (190 connections, 999 relabellings, the
Mann-Whitney test included) against accumulating 10^6 lines, which they
should not outlast: 'speed-up' is the accumulation's time over the test's
(at least 1 meets that goal). Units, 400 clusters of about 50 units, and
three groups, on a means axis chosen again, on a fixed axis, and over the
connection space."""
import os
import sys

import numpy as np

import _libwexa as w
from harness import Case

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

from wexa import permutation  # noqa: E402

N, P, PERMUTATIONS, NAIVE = 10_000, 190, 999, 3


def _arguments():
    rng = np.random.default_rng(0)
    profiles = rng.random((N, P)) * (rng.random((N, P)) < 0.3)
    profiles /= np.maximum(np.linalg.norm(profiles, axis=1, keepdims=True), 1e-300)
    labels = rng.integers(0, 3, size=N)  # a, b, or neither
    return np.ascontiguousarray(profiles - profiles.mean(axis=0)), labels == 0, labels == 1


def _closed_form(centred, in_a, in_b):
    return permutation.means_axis_test(centred, in_a, in_b, PERMUTATIONS, seed=0)


def _naive_loop(centred, in_a, in_b):
    # The same relabellings, each one through a whole means rotation.
    statistics = []
    for orders in permutation.relabellings(N, np.flatnonzero(in_a | in_b), NAIVE, seed=0, block=1):
        a, b = in_a[orders[0]], in_b[orders[0]]
        rotation = w.means_rotation(centred, [(np.flatnonzero(a).tolist(), np.flatnonzero(b).tolist())])
        coordinates = (centred @ rotation["rotation"][:, 0])[:, None]
        statistics.append(permutation.abs_welch(coordinates, a[:, None].astype(float),
                                                b[:, None].astype(float))[0])
    return statistics


CLUSTERS = 1_000


def _clustered_arguments():
    # 1,000 clusters of about 10 units (5 to 15), labels given per cluster.
    rng = np.random.default_rng(1)
    centred, _, _ = _arguments()
    sizes = rng.integers(5, 16, CLUSTERS)
    ids = np.repeat(np.arange(CLUSTERS), sizes)[:N]
    ids = np.concatenate([ids, np.full(N - len(ids), CLUSTERS - 1)])
    label = rng.integers(0, 3, CLUSTERS)[ids]
    return centred, label == 0, label == 1, ids


def _cluster_level(centred, in_a, in_b, ids):
    return permutation.means_axis_test(centred, in_a, in_b, PERMUTATIONS, seed=0, clusters=ids)


def _unit_level(centred, in_a, in_b, ids):
    return permutation.means_axis_test(centred, in_a, in_b, PERMUTATIONS, seed=0)


CASES = [
    Case("separation permutation test (means)", f"{N}x{P}, {PERMUTATIONS} perm.", _arguments, _closed_form,
         _naive_loop, f"means_rotation loop ({NAIVE} run, x{PERMUTATIONS // NAIVE})", min_time=0.0,
         theirs_scale=PERMUTATIONS / NAIVE),
    # Relabelling whole clusters must cost about what relabelling units does.
    Case("separation test, whole clusters", f"{N}x{P}, {CLUSTERS} clusters", _clustered_arguments,
         _cluster_level, _unit_level, "the same test relabelling units", min_time=0.0),
]


BIG, CONNECTIONS, BIG_CLUSTERS = 20_000, 190, 400


def _big_design(clusters=None, groups=2):
    rng = np.random.default_rng(2)
    profiles = rng.random((BIG, CONNECTIONS)) * (rng.random((BIG, CONNECTIONS)) < 0.3)
    profiles /= np.maximum(np.linalg.norm(profiles, axis=1, keepdims=True), 1e-300)
    centred = np.ascontiguousarray(profiles - profiles.mean(axis=0))
    ids = None if clusters is None else np.sort(rng.integers(0, clusters, BIG))
    labels = rng.integers(0, groups, BIG) if ids is None else rng.permutation(np.arange(clusters) % groups)[ids]
    return centred, labels, ids


def _with_lines(setup):
    def both():
        import bench_scale

        return setup() + (bench_scale._table(1_000_000),)
    return both


def _accumulate(*arguments):
    import bench_scale
    import wexa

    return wexa.accumulate(arguments[-1], **bench_scale.SETTINGS)


def _two_groups(clusters=None):
    def setup():
        centred, labels, ids = _big_design(clusters)
        return centred, labels == 0, labels == 1, ids
    return _with_lines(setup)


def _means_axis(centred, in_a, in_b, ids, _lines):
    # separation on MR1: the test with the axis chosen again, and Mann-Whitney.
    from wexa._separation import _mann_whitney as mann_whitney

    axis = centred[in_a].mean(axis=0) - centred[in_b].mean(axis=0)
    x = centred @ (axis / np.linalg.norm(axis))
    mann_whitney(x[in_a], x[in_b])
    return permutation.means_axis_test(centred, in_a, in_b, PERMUTATIONS, seed=0, clusters=ids)


def _fixed_axis(centred, in_a, in_b, ids, _lines):
    # separation on an axis chosen without the labels (SVD1-like).
    from wexa._separation import _mann_whitney as mann_whitney

    x = centred[:, 0]
    mann_whitney(x[in_a], x[in_b])
    return permutation.fixed_axis_test(x, in_a, in_b, ids, PERMUTATIONS, seed=0)


def _three_groups(space):
    def setup():
        centred, labels, ids = _big_design(groups=3)
        return (centred if space else centred[:, :2]), labels, ids
    return _with_lines(setup)


def _group_share(x, labels, ids, _lines):
    scheme = permutation.plan(len(labels), np.arange(len(labels)), ids, labels, PERMUTATIONS)
    return permutation.run_plan_codes(scheme, 0, permutation.between_share_statistic(x, scheme, 3))


SIZE = f"{BIG}x{CONNECTIONS}, {PERMUTATIONS} perm."
ACCUMULATE = "accumulate 10^6 lines (190 conn.)"
CASES += [
    Case("group test: means axis, units", SIZE, _two_groups(), _means_axis, _accumulate, ACCUMULATE, min_time=0.0),
    Case("group test: means axis, clusters", f"{SIZE}, {BIG_CLUSTERS} cl.", _two_groups(BIG_CLUSTERS), _means_axis,
         _accumulate, ACCUMULATE, min_time=0.0),
    Case("group test: fixed axis, units", SIZE, _two_groups(), _fixed_axis, _accumulate, ACCUMULATE, min_time=0.0),
    Case("group test: 3 groups, 2 dims", f"{BIG} units, {PERMUTATIONS} perm.", _three_groups(False), _group_share,
         _accumulate, ACCUMULATE, min_time=0.0),
    Case("group test: 3 groups, conn. space", SIZE, _three_groups(True), _group_share, _accumulate, ACCUMULATE,
         min_time=0.0),
]
