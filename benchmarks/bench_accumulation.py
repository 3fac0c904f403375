"""accumulate_stanza on whole corpora: against merely allocating and filling an
output of the same size with numpy (the floor any implementation pays), and
against the best vectorised numpy equivalent (prefix sums of the codes, window
sums by differences, pair products by broadcasting, in row blocks that stay
in cache). The window length must not change the time: window_back 4 and an
unbounded window cost the same."""
import numpy as np

import _libwexa as w
from harness import Case

UNBOUNDED = 2**31 - 1
BLOCK = 4096  # rows per block of the numpy equivalent


def _codes(n, k, integers=True):
    def setup():
        rng = np.random.default_rng(0)
        codes = (rng.random((n, k)) < 0.2).astype(float)
        if not integers:
            codes *= rng.random((n, k))
        return (codes,)
    return setup


def _columns(k, ordered):
    return k * k if ordered else k * (k - 1) // 2


def _fill(ordered):
    def fill(codes, *_):
        out = np.empty((codes.shape[0], _columns(codes.shape[1], ordered)))
        out.fill(1.0)
        return out
    return fill


def _bounds(n, window_back, window_forward):
    i = np.arange(n, dtype=np.int64)
    if window_back == UNBOUNDED:
        first = np.zeros(n, dtype=np.int64)
    else:
        first = i if window_back == 0 else np.maximum(0, i - window_back + 1)
    if window_forward == UNBOUNDED:
        last = np.full(n, n - 1, dtype=np.int64)
    else:
        last = np.minimum(i + window_forward, n - 1)
    lead = np.zeros(n, dtype=np.int64) if window_forward == UNBOUNDED else np.maximum(last - first - window_forward, 0)
    return i, first, last, lead


def numpy_stanza(codes, window_back=1, window_forward=0, binary=True, ordered=False):
    n, k = codes.shape
    prefix = np.zeros((n + 1, k))
    np.cumsum(codes, axis=0, out=prefix[1:])
    i, first, last, lead = _bounds(n, window_back, window_forward)
    out = np.empty((n, _columns(k, ordered)))
    if ordered:
        for r0 in range(0, n, BLOCK):
            r = slice(r0, min(n, r0 + BLOCK))
            g = prefix[i[r]] - prefix[first[r]]
            f = codes[r]
            block = out[r].reshape(-1, k, k)  # [row, response b, ground a]
            np.multiply(f[:, :, None], g[:, None, :] + 0.5 * f[:, None, :], out=block)
            diagonal = np.arange(k)
            block[:, diagonal, diagonal] = g * f
    else:
        a, b = w.undirected_connection_key(k)
        for r0 in range(0, n, BLOCK):
            r = slice(r0, min(n, r0 + BLOCK))
            t = prefix[last[r] + 1] - prefix[first[r]]
            lsum = prefix[first[r] + lead[r]] - prefix[first[r]]
            rsum = prefix[last[r] + 1] - prefix[i[r] + 1]
            block = out[r]
            np.multiply(t[:, b], t[:, a], out=block)
            block -= lsum[:, b] * lsum[:, a]
            block -= rsum[:, b] * rsum[:, a]
    if binary:
        np.copyto(out, 1.0, where=out > 0)
    return out


def _ours(window_back, window_forward=0, ordered=False):
    return lambda codes: w.accumulate_stanza(codes, window_back, window_forward, True, ordered)


def _numpy(window_back, window_forward=0, ordered=False):
    return lambda codes: numpy_stanza(codes, window_back, window_forward, True, ordered)


CASES = []
for label, back, forward, ordered in [
    ("accumulate_stanza back 4", 4, 0, False),
    ("accumulate_stanza unbounded", UNBOUNDED, 0, False),
    ("accumulate_stanza ordered back 4", 4, 0, True),
]:
    for n, k in [(100_000, 20), (1_000_000, 20)]:
        size = f"{n}x{k}"
        CASES.append(Case(label, size, _codes(n, k), _ours(back, forward, ordered), _fill(ordered),
                          "numpy allocate + fill of the output", min_time=3.0))
        CASES.append(Case(label, size, _codes(n, k), _ours(back, forward, ordered),
                          _numpy(back, forward, ordered), "numpy prefix sums + broadcasting, row blocks",
                          min_time=1.0))
CASES.append(Case("accumulate_stanza back 4 forward 2", "1000000x20", _codes(1_000_000, 20), _ours(4, 2),
                  _fill(False), "numpy allocate + fill of the output", min_time=3.0))
# Real-valued codes are summed afresh for every window, in Armadillo's order.
CASES.append(Case("accumulate_stanza real back 4", "1000000x20", _codes(1_000_000, 20, integers=False),
                  _ours(4), _fill(False), "numpy allocate + fill of the output", min_time=3.0))
