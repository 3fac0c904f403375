"""wexa_correlation against the pairwise NumPy form (every unit pair formed)
where that fits in memory, and alone at a million units; ccd_window against
the same lag-by-lag algorithm in NumPy (views of the row blocks, BLAS
products)."""
import numpy as np
from scipy.special import ndtri

import _libwexa as w
from harness import Case


def _points(n, p):
    def setup():
        rng = np.random.default_rng(0)
        x = rng.normal(size=(n, p))
        return x, 0.6 * x + rng.normal(size=(n, p))
    return setup


def correlation_pairwise_numpy(points, centroids, conf_level=0.95):
    n, p = points.shape
    i, j = np.triu_indices(n, k=1)
    pd = points[i] - points[j]
    cd = centroids[i, :p] - centroids[j, :p]
    pd -= pd.mean(axis=0)
    cd -= cd.mean(axis=0)
    r = np.einsum("ij,ij->j", pd, cd) / np.sqrt(np.einsum("ij,ij->j", pd, pd) * np.einsum("ij,ij->j", cd, cd))
    half = ndtri((conf_level + 1.0) * 0.5) / np.sqrt(len(i) - 3.0)
    zr = np.arctanh(r)
    return np.column_stack([r, np.tanh(zr - half), np.tanh(zr + half)])


def _conversations(count, turns, codes):
    def setup():
        rng = np.random.default_rng(0)
        return ([(rng.random((turns, codes)) < 0.2).astype(float) for _ in range(count)],)
    return setup


def ccd_window_numpy(conversations, max_window=20, min_overlap=10):
    last = max(max_window, 0)
    frob = np.full(last + 1, np.nan)
    frob_sq = frob.copy()
    signed = frob.copy()
    weight = np.zeros(last + 1)
    k = next((x.shape[1] for x in conversations if x.shape[1] != 0), None)
    if k is not None:
        for lag in range(last + 1):
            s = np.zeros((k, k))
            wt = b = 0.0
            for x in conversations:
                n = x.shape[0] - lag
                if n < min_overlap:
                    continue
                early, late = x[:n], x[lag:]
                me, ml = early.mean(axis=0), late.mean(axis=0)
                s += n * ((early.T @ late) / n - np.outer(me, ml))
                ce, cl = early - me, late - ml
                b += np.vdot(ce, ce) / (n - 1) * (np.vdot(cl, cl) / (n - 1)) * n
                wt += n
            if wt > 0:
                sbar = s / wt
                h = np.vdot(sbar, sbar)
                u = h - b / (wt * wt)
                frob[lag], frob_sq[lag], signed[lag], weight[lag] = np.sqrt(h), u, np.sign(u) * np.sqrt(abs(u)), wt
    peak, window, best = 0, 1, -np.inf
    for lag in range(1, last + 1):
        if np.isfinite(signed[lag]) and signed[lag] > 0 and signed[lag] > best:
            peak, best = lag, signed[lag]
    if peak:
        ratio = signed[peak:] / best
        below = np.nonzero(ratio <= 0.5)[0]
        window = peak + below[0] if len(below) else peak + np.nonzero(np.isfinite(signed[peak:]))[0][-1]
    return {"window_size": int(window), "peak_lag": peak, "lag": np.arange(last + 1.0), "frob": frob,
            "frob_sq_unbiased": frob_sq, "frob_unbiased_signed": signed, "total_weight": weight}


CASES = []
for n in (300, 1000, 3000):
    CASES.append(Case("wexa_correlation", f"{n}x2", _points(n, 2), w.wexa_correlation,
                      correlation_pairwise_numpy, "all pairs formed (numpy)"))
CASES.append(Case("wexa_correlation", "1000000x2", _points(1_000_000, 2), w.wexa_correlation, None,
                  "pairwise form needs ~16 TB"))
CASES.append(Case("ccd_window", "200 x (500x20), w=20", _conversations(200, 500, 20),
                  lambda c: w.ccd_window(c, 20, 10), lambda c: ccd_window_numpy(c, 20, 10),
                  "same algorithm in numpy"))
