"""The rotations onto named axes next to wexa_svd alone on the same points:
each one inherits the cost of its SVD, so the 'speed-up' column shows the
share of wexa_svd in the whole (1.00x: no overhead beyond the SVD)."""
import numpy as np

import _libwexa as w
from harness import Case

N, P = 50_000, 100


def _points():
    x = np.random.default_rng(0).normal(size=(N, P))
    return x - x.mean(axis=0)


def _orthonormal_axes(k):
    return np.ascontiguousarray(np.linalg.qr(np.random.default_rng(1).normal(size=(P, k)))[0])


def _svd_alone(points, *_):
    return w.wexa_svd(points)


CASES = [
    Case("orthogonal_svd (k=2)", f"{N}x{P}",
         lambda: (_points(), np.random.default_rng(1).normal(size=(P, 2)), ["A", "B"]),
         w.orthogonal_svd, _svd_alone, "wexa_svd alone"),
    Case("complete_rotation (k=2)", f"{N}x{P}",
         lambda: (_points(), _orthonormal_axes(2), ["GMR1", "GMR2"]),
         w.complete_rotation, _svd_alone, "wexa_svd alone"),
    Case("means_rotation (k=2)", f"{N}x{P}",
         lambda: (_points(), [(list(range(0, 10_000)), list(range(10_000, 20_000))),
                              (np.arange(20_000, 35_000), np.arange(35_000, N))]),
         w.means_rotation, _svd_alone, "wexa_svd alone"),
]
