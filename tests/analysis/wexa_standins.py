"""Literal NumPy transcriptions of _libwexa functions, used only while a
function has not yet been built into the module (see conftest.py); the
analysis tests then still exercise the package end to end."""
from __future__ import annotations

from statistics import NormalDist

import numpy as np

import _libwexa

UNBOUNDED = 2147483647


def undirected_connection_key(n_codes, diagonal=False):
    pairs = [(a, b) for b in range(n_codes) for a in range(b + 1 if diagonal else b)]
    return (np.array([a for a, _ in pairs], dtype=np.int64), np.array([b for _, b in pairs], dtype=np.int64))


def directed_connection_key(n_codes):
    return (np.tile(np.arange(n_codes, dtype=np.int64), n_codes),
            np.repeat(np.arange(n_codes, dtype=np.int64), n_codes))


def _pair_products(v):
    a, b = undirected_connection_key(len(v))
    return v[b] * v[a]


def accumulate_stanza(codes, window_back=1, window_forward=0, binary=True, ordered=False):
    x = np.array(codes, dtype=float)
    n, k = x.shape

    def first(i):
        if window_back == UNBOUNDED:
            return 0
        return i if window_back == 0 else max(0, i - window_back + 1)

    if ordered:
        out = np.zeros((n, k * k))
        for i in range(n):
            s = first(i)
            f = x[i]
            g = x[s:i].sum(axis=0) if s < i else np.zeros(k)
            d = np.outer(f, f)
            np.fill_diagonal(d, 0.0)
            out[i] = (np.outer(g, f) + 0.5 * d).T.ravel()
    else:
        out = np.zeros((n, k * (k - 1) // 2))
        for i in range(n):
            s = first(i)
            if window_forward == UNBOUNDED or i + window_forward >= n:
                e = n - 1
            else:
                e = i if window_forward <= 0 else i + window_forward
            w = x[s:e + 1]
            p = _pair_products(w.sum(axis=0))
            h = len(w) - window_forward - 1
            if len(w) > 0 and window_back > 1 and i != 0 and h > 0:
                p = p - _pair_products(w[:h].sum(axis=0))
            if window_forward > 0 and e <= n - 1 and e - i > 0:
                p = p - _pair_products(x[i + 1:e + 1].sum(axis=0))
            out[i] = p
    if binary:
        out[out > 0] = 1.0
    return out


def _l1_rows(w):
    return w / np.maximum(np.abs(w).sum(axis=1, keepdims=True), 0.0001)


def _undirected_weights(lw):
    m = lw.shape[1]
    n = int(np.ceil(np.sqrt(2 * m)) ** 2) - 2 * m
    a, b = undirected_connection_key(n)
    w = np.zeros((lw.shape[0], n))
    for k in range(m):
        w[:, b[k]] += 0.5 * lw[:, k]
        w[:, a[k]] += 0.5 * lw[:, k]
    return _l1_rows(w)


def _directed_weights(lw, self_weight):
    n = int(np.ceil(np.sqrt(lw.shape[1])))
    w = np.zeros((lw.shape[0], n))
    for p in range(n):
        for g in range(n):
            col = lw[:, p * n + g]
            if p == g:
                w[:, p] += self_weight * col
            else:
                w[:, p] += col
                w[:, g] += col
    return _l1_rows(w)


def _fit(w, points, num_dims):
    m = w.T @ w
    nodes = np.zeros((w.shape[1], num_dims))
    for i in range(num_dims):
        rhs = w.T @ points[:, i]
        try:
            nodes[:, i] = np.linalg.solve(m, rhs)
        except np.linalg.LinAlgError:
            nodes[:, i] = np.linalg.lstsq(m, rhs, rcond=None)[0]
    return {"nodes": nodes, "centroids": w @ nodes, "weights": w, "points": np.array(points, dtype=float)}


def node_positions(adj_mats, t, num_dims):
    return _fit(_undirected_weights(np.asarray(adj_mats, float)), np.asarray(t, float), num_dims)


def directed_node_positions(line_weights, points, num_dims, self_weight=2.0):
    return _fit(_directed_weights(np.asarray(line_weights, float), self_weight), np.asarray(points, float),
                num_dims)


def wexa_correlation(points, centroids, conf_level=0.95):
    p, c = np.asarray(points, float), np.asarray(centroids, float)
    i, j = np.triu_indices(p.shape[0], k=1)
    pd_, cd = p[i] - p[j], c[i] - c[j]
    m = len(i)
    z = NormalDist().inv_cdf((conf_level + 1.0) * 0.5)
    out = np.zeros((p.shape[1], 3))
    for d in range(p.shape[1]):
        r = np.corrcoef(pd_[:, d], cd[:, d])[0, 1]
        w = z / np.sqrt(m - 3.0)
        out[d] = [r, np.tanh(np.arctanh(r) - w), np.tanh(np.arctanh(r) + w)]
    return out


def move_nodes_to_unit_circle(line_weights, nodes, dim_x=0, dim_y=1, mode="equal", directed=False,
                              self_weight=2.0):
    nodes = np.asarray(nodes, float)
    out = nodes.copy()
    x, y = nodes[:, dim_x].copy(), nodes[:, dim_y].copy()
    lengths = np.sqrt(y * y + x * x)
    z = [i for i in range(len(nodes)) if lengths[i] != 0]
    r = lengths.max(initial=0.0)
    if z and mode == "radial":
        for i in z:
            out[i, dim_x], out[i, dim_y] = r / lengths[i] * x[i], r / lengths[i] * y[i]
    elif z:
        upper = sorted([i for i in z if y[i] >= 0], key=lambda i: -x[i])
        lower = sorted([i for i in z if y[i] < 0], key=lambda i: x[i])
        circle = upper + lower
        anchor = next(i for i in z if lengths[i] == r)
        u, v, w = x[anchor], y[anchor], circle.index(anchor)
        step = 2 * np.pi / len(z)
        for j in range(len(z)):
            k, th = circle[(w + j) % len(z)], j * step
            out[k, dim_x] = np.cos(th) * u - np.sin(th) * v
            out[k, dim_y] = np.sin(th) * u + np.cos(th) * v
    lw = np.asarray(line_weights, float)
    weights = _directed_weights(lw, self_weight) if directed else _undirected_weights(lw)
    return {"nodes": out, "centroids": weights @ out}


def _orthogonal_svd(data, weights, labels):
    p, k = weights.shape
    q, _ = np.linalg.qr(weights, mode="complete")
    rotation, eigenvalues = np.zeros((p, p)), np.zeros(p)
    rotation[:, :k] = q[:, :k]
    if k < p:
        s = _libwexa.wexa_svd(data @ q[:, k:])
        rotation[:, k:] = q[:, k:] @ s["rotation"]
        eigenvalues[k:] = s["eigenvalues"]
    return {"rotation": rotation, "eigenvalues": eigenvalues,
            "column_names": list(labels) + [f"SVD{j + 1}" for j in range(k, p)]}


def means_rotation(points, group_pairs):
    if not group_pairs:
        raise RuntimeError("Unable to rotate without 2 groups.")
    w = np.asarray(points, float)
    w = w - w.mean(axis=0)
    axes, labels = [], []
    for i, (a, b) in enumerate(group_pairs):
        d = w[list(a)].mean(axis=0) - w[list(b)].mean(axis=0)
        v = d / np.sqrt(d @ d)
        w = w - np.outer(w @ v, v)
        axes.append(v)
        labels.append(f"MR{i + 1}")
    return _orthogonal_svd(w, np.column_stack(axes), labels)


def _complete_rotation(data, axes, labels):
    p, k = axes.shape
    s = _libwexa.wexa_svd(data - data @ axes @ axes.T)
    rotation, eigenvalues = np.zeros((p, p)), np.zeros(p)
    rotation[:, :k] = axes
    basis = [a / np.linalg.norm(a) for a in axes.T]
    thr = 1e-14 * max(s["eigenvalues"].max(initial=0.0), 0.0)
    m = 0
    candidates = [(s["rotation"][:, i], s["eigenvalues"][i]) for i in range(p)]
    candidates += [(np.eye(p)[i], 0.0) for i in range(p)]
    for v, lam in candidates:
        if m == p - k:
            break
        if thr >= lam:
            for _ in range(2):
                for b in basis:
                    v = v - (b @ v) * b
            if np.linalg.norm(v) < 1e-8:
                continue
            v = v / np.linalg.norm(v)
        rotation[:, k + m], eigenvalues[k + m] = v, lam
        basis.append(v)
        m += 1
    return {"rotation": rotation, "eigenvalues": eigenvalues,
            "column_names": list(labels) + [f"SVD{j + 1}" for j in range(k, p)]}


def generalized_means_rotation(V, x_model, x_target, x1_cols, x_categorical, x_n_groups, x_subset, has_y,
                               y_model, y_target, y1_cols, y_categorical, y_n_groups, n_lambda=50,
                               k_folds=5, lasso_eps=0.01):
    """Covariate-free x axis and SVD second axis only."""
    if len(x1_cols) < np.asarray(x_model).shape[1] or has_y or len(x_subset):
        raise NotImplementedError("the stand-in covers the covariate-free, single-target case only")
    v, y = np.asarray(V, float), np.asarray(x_target, float)
    yc = y - y.mean()
    ss = yc @ yc
    explained = np.outer(yc, yc @ v / ss) if ss > 1e-12 else np.zeros_like(v)
    if x_categorical:
        if x_n_groups < 2:
            raise RuntimeError("gmr_direction: x_n_groups must be >= 2 for categorical target")
        labels = y.astype(int)
        gm = explained.mean(axis=0)
        scatter = np.zeros((v.shape[1], v.shape[1]))
        for g in range(x_n_groups):
            rows = labels == g
            if rows.any():
                dev = explained[rows].mean(axis=0) - gm
                scatter += rows.sum() * np.outer(dev, dev)
        g1 = np.linalg.eigh(scatter)[1][:, -1]
    else:
        if not ss > 1e-12:
            raise RuntimeError("gmr_direction: target has zero variance after centering")
        g1 = yc @ explained / ss
    if not np.linalg.norm(g1) > 1e-12:
        raise RuntimeError("gmr_direction: resulting direction has zero norm")
    g1 = g1 / np.linalg.norm(g1)
    d1 = v - np.outer(v @ g1, g1)
    g2 = _libwexa.wexa_svd(d1)["rotation"][:, 0]
    g2 = g2 - (g2 @ g1) * g1
    if x_categorical and x_n_groups >= 2:
        labels = y.astype(int)
        if (labels == 0).any() and (labels == 1).any():
            r = v[labels == 0].mean(axis=0) - v[labels == 1].mean(axis=0)
            if np.linalg.norm(r) > 1e-10:
                r = r / np.linalg.norm(r)
                g2 = g2 - (g2 @ r) * r
    if 1e-12 > np.linalg.norm(g2):
        raise RuntimeError("generalized_means_rotation: y_vector has zero norm after orthogonalization")
    g2 = g2 / np.linalg.norm(g2)
    defa = v - np.outer(v @ g1, g1) - np.outer(v @ g2, g2)
    return _complete_rotation(defa, np.column_stack([g1, g2]), ["GMR1", "SVD2"])


def ccd_window(conversations, max_window=20, min_overlap=10):
    n = max(max_window, 0)
    frob, sq, signed = np.full(n + 1, np.nan), np.full(n + 1, np.nan), np.full(n + 1, np.nan)
    weight = np.zeros(n + 1)
    mats = [np.asarray(c, float) for c in conversations]
    k = next((m.shape[1] for m in mats if m.shape[1]), None)
    for lag in range(n + 1 if k else 0):
        s, w, b = np.zeros((k, k)), 0.0, 0.0
        for x in mats:
            m = x.shape[0] - lag
            if m < min_overlap:
                continue
            later, earlier = x[lag:], x[:m]
            q = earlier.T @ later / m - np.outer(earlier.mean(axis=0), later.mean(axis=0))
            ssl = ((later - later.mean(axis=0)) ** 2).sum()
            sse = ((earlier - earlier.mean(axis=0)) ** 2).sum()
            s, w, b = s + m * q, w + m, b + (sse / (m - 1)) * (ssl / (m - 1)) * m
        if w > 0:
            h = ((s / w) ** 2).sum()
            u = h - b / (w * w)
            frob[lag], sq[lag], signed[lag], weight[lag] = np.sqrt(h), u, np.sqrt(abs(u)) * np.sign(u), w
    window, peak = 1, 0
    if n > 0:
        best = -np.inf
        for lag in range(1, n + 1):
            if np.isfinite(signed[lag]) and signed[lag] > 0 and signed[lag] > best:
                best, peak = signed[lag], lag
        if peak:
            ratios = [lag for lag in range(peak, n + 1) if signed[lag] / best <= 0.5]
            window = ratios[0] if ratios else max(lag for lag in range(peak, n + 1) if np.isfinite(signed[lag]))
    return {"window_size": window, "peak_lag": peak, "lag": np.arange(n + 1, dtype=float), "frob": frob,
            "frob_sq_unbiased": sq, "frob_unbiased_signed": signed, "total_weight": weight}


FUNCTIONS = {name: value for name, value in list(globals().items())
             if callable(value) and not name.startswith("_") and name not in ("NormalDist",)
             and getattr(value, "__module__", None) == __name__}
