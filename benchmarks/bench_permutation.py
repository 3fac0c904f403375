"""The permutation test of group separation on a means axis, chosen again for
every relabelling: all relabelled axes from two matrix products per block
(wexa) against the naive loop that calls means_rotation once per
relabelling. The naive loop runs 3 of the 999 relabellings; its time is
scaled up by 999 / 3."""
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
