"""node_positions against the NumPy equivalent: undirected node weights as one
product with the halving incidence matrix, the floored L1 row normalisation,
numpy.linalg.solve on the normal equations, and the same four results (nodes,
centroids W @ nodes, weights, a copy of the points). Both sides start from the
same float64 C-ordered arrays; ours includes its conversions in and out and
its finite checks, which the NumPy code does not make."""
import numpy as np

import _libwexa as w
from harness import Case


def _model(n_units, n_codes, n_dims):
    def setup():
        rng = np.random.default_rng(0)
        n_connections = n_codes * (n_codes - 1) // 2
        adj = rng.poisson(0.7, size=(n_units, n_connections)).astype(np.float64)
        points = rng.normal(size=(n_units, n_dims))
        return adj, points, n_dims
    return setup


def _incidence(n_codes):
    # Column b(b-1)/2 + a of the undirected layout joins codes a < b.
    pairs = [(a, b) for b in range(n_codes) for a in range(b)]
    s = np.zeros((len(pairs), n_codes))
    for k, (a, b) in enumerate(pairs):
        s[k, a] += 0.5
        s[k, b] += 0.5
    return s


_INCIDENCE = {}


def _numpy_node_positions(adj, points, num_dims):
    n_codes = int(round((1 + np.sqrt(1 + 8 * adj.shape[1])) / 2))
    s = _INCIDENCE.setdefault(n_codes, _incidence(n_codes))
    weights = adj @ s
    weights /= np.maximum(np.abs(weights).sum(axis=1), 1e-4)[:, None]
    nodes = np.linalg.solve(weights.T @ weights, weights.T @ points[:, :num_dims])
    # The same four results as node_positions returns.
    return {"nodes": nodes, "centroids": weights @ nodes, "weights": weights, "points": points.copy()}


CASES = []
for n_units, n_codes, n_dims in [(100, 5, 4), (1_000, 10, 9), (10_000, 20, 19), (100_000, 20, 2),
                                 (100_000, 20, 19), (5_000, 60, 20)]:
    CASES.append(Case("node_positions", f"{n_units}u x {n_codes}c, {n_dims}d",
                      _model(n_units, n_codes, n_dims), w.node_positions, _numpy_node_positions,
                      "A @ S, L1 rows, numpy.linalg.solve(W'W, W'P)",
                      min_time=2.0 if n_units * n_codes >= 100_000 else 0.3))
