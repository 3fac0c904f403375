"""wexa_svd against numpy's economical SVD (the same LAPACK driver family);
the per-call overhead of the binding frame on a 2 x 2 input."""
import numpy as np

import _libwexa as w
from harness import Case


def _points(n, p):
    def setup():
        x = np.random.default_rng(0).normal(size=(n, p))
        return (x - x.mean(axis=0),)
    return setup


def _numpy_svd(x):
    _, s, vt = np.linalg.svd(x, full_matrices=False)
    return vt.T, s**2 / max(x.shape[0] - 1, 1)


CASES = [
    Case("wexa_svd (call overhead)", "2x2", _points(2, 2), w.wexa_svd, _numpy_svd,
         "numpy.linalg.svd(full_matrices=False)"),
    Case("deflate (call overhead)", "2x2", lambda: (np.eye(2), np.array([1.0, 0.0])), w.deflate,
         lambda x, a: x - np.outer(x @ a, a), "x - outer(x @ a, a)"),
]
for n, p in [(1000, 20), (10_000, 50), (50_000, 100), (200, 400)]:
    CASES.append(Case("wexa_svd", f"{n}x{p}", _points(n, p), w.wexa_svd, _numpy_svd,
                      "numpy.linalg.svd(full_matrices=False)"))
CASES.append(Case("deflate", "50000x100", lambda: (np.random.default_rng(1).normal(size=(50_000, 100)),
                                                  np.ones(100) / 10.0),
                  w.deflate, lambda x, a: x - np.outer(x @ a, a), "x - outer(x @ a, a)"))
