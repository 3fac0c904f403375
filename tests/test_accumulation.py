"""Connection keys and stanza-window accumulation."""

import numpy as np
import pytest

import _libwexa as w

UNBOUNDED = 2**31 - 1


# ---------------------------------------------------------------------------
# A literal transcription of the accumulation, window by window, used as the
# reference below.


def colsum(block):
    # A block's column sums start from +0 (no -0 survives them).
    return block.sum(axis=0) + 0.0


def pair_products(v):
    k = len(v)
    return np.array([v[b] * v[a] for b in range(1, k) for a in range(b)], dtype=float)


def window_first(i, window_back):
    if window_back == UNBOUNDED:
        return 0
    if window_back == 0:
        return i
    return max(0, i - window_back + 1)


def reference_stanza(codes, window_back=1, window_forward=0, binary=True, ordered=False):
    with np.errstate(invalid="ignore"):  # NaN and Inf flow through, as they do in the module
        return literal_stanza(codes, window_back, window_forward, binary, ordered)


def literal_stanza(codes, window_back, window_forward, binary, ordered):
    n, k = codes.shape
    out = np.zeros((n, k * k if ordered else k * (k - 1) // 2))
    for i in range(n):
        s = window_first(i, window_back)
        if ordered:
            f = codes[i]
            g = colsum(codes[s:i]) if s < i else np.zeros(k)
            d = np.outer(f, f)
            np.fill_diagonal(d, 0.0)
            # Outer products formed by accumulating from +0 hold no -0.
            m = (np.outer(g, f) + 0.5 * d) + 0.0
            out[i] = m.flatten(order="F")  # column b*k + a holds m[a, b]
            continue
        if window_forward == UNBOUNDED or i + window_forward >= n:
            e = n - 1
        elif window_forward <= 0:
            e = i
        else:
            e = i + window_forward
        win = codes[s : e + 1]
        lines = e - s + 1
        p = pair_products(colsum(win))
        h = lines - window_forward - 1
        if lines > 0 and window_back > 1 and i != 0 and h > 0:
            p = p - pair_products(colsum(win[:h]))
        if window_forward > 0 and e <= n - 1 and e - i > 0:
            p = p - pair_products(colsum(win[-(e - i) :]))
        out[i] = p
    if binary:
        out[out > 0] = 1.0
    return out


def assert_bitwise_equal(got, want):
    assert got.shape == want.shape
    np.testing.assert_array_equal(got.view(np.int64), want.view(np.int64))


def integer_codes(rng, n, k, low=-2, high=4):
    codes = rng.integers(low, high, size=(n, k)).astype(float)
    # Signed zeros must not change a single bit of the result either.
    zeros = codes == 0
    codes[zeros] = np.where(rng.random(zeros.sum()) < 0.5, 0.0, -0.0)
    return codes


# ---------------------------------------------------------------------------
# Connection keys


@pytest.mark.parametrize(
    "call, want_from, want_to",
    [
        (lambda: w.undirected_connection_key(0), [], []),
        (lambda: w.undirected_connection_key(0, True), [], []),
        (lambda: w.directed_connection_key(0), [], []),
        (lambda: w.undirected_connection_key(1), [], []),
        (lambda: w.undirected_connection_key(1, diagonal=True), [0], [0]),
        (lambda: w.directed_connection_key(1), [0], [0]),
        (lambda: w.undirected_connection_key(3), [0, 0, 1], [1, 2, 2]),
        (lambda: w.undirected_connection_key(3, True), [0, 0, 1, 0, 1, 2], [0, 1, 1, 2, 2, 2]),
        (lambda: w.undirected_connection_key(4), [0, 0, 1, 0, 1, 2], [1, 2, 2, 3, 3, 3]),
        (lambda: w.directed_connection_key(3), [0, 1, 2] * 3, [0, 0, 0, 1, 1, 1, 2, 2, 2]),
    ],
)
def test_keys_worked_examples(call, want_from, want_to):
    frm, to = call()
    for got, want in ((frm, want_from), (to, want_to)):
        assert got.dtype == np.int64 and got.ndim == 1
        np.testing.assert_array_equal(got, np.array(want, dtype=np.int64))
    assert not np.shares_memory(frm, to)


@pytest.mark.parametrize("n", [2, 3, 5, 8, 13])
def test_key_layout_identities(n):
    frm, to = w.undirected_connection_key(n)
    k = np.arange(len(frm))
    assert len(k) == n * (n - 1) // 2 and np.all(frm < to)
    np.testing.assert_array_equal(k, to * (to - 1) // 2 + frm)
    frm, to = w.undirected_connection_key(n, diagonal=True)
    assert len(frm) == n * (n + 1) // 2 and np.all(frm <= to)
    np.testing.assert_array_equal(np.arange(len(frm)), to * (to + 1) // 2 + frm)
    frm, to = w.directed_connection_key(n)
    np.testing.assert_array_equal(np.arange(n * n), to * n + frm)


@pytest.mark.parametrize("n", [2, 3, 6])
def test_accumulation_columns_follow_the_keys(n):
    # One line holding codes a and b counts exactly in the key's column for
    # (a, b); a ground line a before a response line b in column b*n + a.
    frm, to = w.undirected_connection_key(n)
    for col, (a, b) in enumerate(zip(frm, to)):
        line = np.zeros((1, n))
        line[0, [a, b]] = 1.0
        np.testing.assert_array_equal(w.accumulate_stanza(line)[0], np.eye(len(frm))[col])
    frm, to = w.directed_connection_key(n)
    for col, (a, b) in enumerate(zip(frm, to)):
        lines = np.zeros((2, n))
        lines[0, a] = lines[1, b] = 1.0
        np.testing.assert_array_equal(w.accumulate_stanza(lines, 2, ordered=True)[1], np.eye(n * n)[col])


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: w.undirected_connection_key(-1), "undirected_key: n_codes must be >= 0"),
        (lambda: w.undirected_connection_key(-5, diagonal=True), "undirected_key: n_codes must be >= 0"),
        (lambda: w.directed_connection_key(-2**31), "directed_key: n_codes must be >= 0"),
    ],
)
def test_negative_code_counts_raise_value_error(call, message):
    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value) == message


@pytest.mark.parametrize(
    "call",
    [
        lambda: w.undirected_connection_key(UNBOUNDED),
        lambda: w.undirected_connection_key(UNBOUNDED, diagonal=True),
        lambda: w.directed_connection_key(UNBOUNDED),
        lambda: w.directed_connection_key(10**6),  # 8 TB per vector
    ],
)
def test_keys_too_large_for_memory_raise_memory_error(call):
    with pytest.raises(MemoryError):
        call()


# ---------------------------------------------------------------------------
# Stanza-window accumulation

THREE = np.array([[1.0, 0, 1], [0, 1, 1], [1, 1, 0]])
FIVE = np.array([[1.0, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 0], [0, 1, 1]])


@pytest.mark.parametrize(
    "codes, kwargs, want",
    [
        (THREE, {}, [[0, 1, 0], [0, 0, 1], [1, 0, 0]]),
        (THREE, dict(window_back=2, binary=False), [[0, 1, 0], [1, 1, 2], [2, 1, 1]]),
        (
            THREE,
            dict(window_back=2, binary=False, ordered=True),
            [
                [0, 0, 0.5, 0, 0, 0, 0.5, 0, 0],
                [0, 0, 0, 1, 0, 1.5, 1, 0.5, 1],
                [0, 1.5, 1, 0.5, 1, 1, 0, 0, 0],
            ],
        ),
        (
            THREE,
            dict(window_back=2, ordered=True),
            [[0, 0, 1, 0, 0, 0, 1, 0, 0], [0, 0, 0, 1, 0, 1, 1, 1, 1], [0, 1, 1, 1, 1, 1, 0, 0, 0]],
        ),
        # The last row keeps line 3's products with itself and with line 2:
        # the window's end is cut at line 4, so only one leading line goes.
        (
            FIVE,
            dict(window_back=3, window_forward=1, binary=False),
            [[1, 0, 0], [1, 1, 1], [2, 2, 2], [3, 2, 4], [2, 2, 4]],
        ),
        (FIVE, dict(window_back=UNBOUNDED, binary=False), [[0, 0, 0], [1, 0, 0], [0, 1, 1], [3, 1, 1], [2, 2, 4]]),
        (FIVE, dict(window_forward=UNBOUNDED, binary=False), [[3, 2, 0], [1, 0, 2], [0, 1, 2], [2, 1, 1], [0, 0, 1]]),
    ],
)
def test_stanza_worked_examples(codes, kwargs, want):
    got = w.accumulate_stanza(codes, **kwargs)
    assert got.dtype == np.float64 and got.flags.c_contiguous and got.flags.writeable
    np.testing.assert_array_equal(got, np.array(want, dtype=float))


# Windows that reach past both ends of the data, cut the end (h below the
# lines before the focal line), are unbounded, or would overflow 32 bits.
WINDOWS = [
    (0, 0), (1, 0), (2, 0), (3, 1), (4, 2), (2, 5), (5, 3), (9, 1), (1, 9), (40, 40),
    (UNBOUNDED, 0), (UNBOUNDED, 2), (1, UNBOUNDED), (3, UNBOUNDED), (UNBOUNDED, UNBOUNDED),
    (UNBOUNDED - 1, UNBOUNDED - 1),
]


@pytest.mark.parametrize("window_back, window_forward", WINDOWS)
@pytest.mark.parametrize("ordered", [False, True])
def test_integer_codes_match_the_literal_algorithm_bit_for_bit(window_back, window_forward, ordered, rng):
    for n, k, high in [(1, 3, 4), (2, 2, 4), (7, 4, 4), (12, 1, 4), (31, 5, 4), (25, 4, 2**44)]:
        codes = integer_codes(rng, n, k, low=-high // 2, high=high)
        for binary in (False, True):
            got = w.accumulate_stanza(codes, window_back, window_forward, binary, ordered)
            want = reference_stanza(codes, window_back, window_forward, binary, ordered)
            assert_bitwise_equal(got, want)


MIXED_WINDOWS = [(1, 0), (4, 0), (3, 2), (UNBOUNDED, 0), (2, UNBOUNDED)]


@pytest.mark.parametrize("window_back, window_forward", MIXED_WINDOWS)
@pytest.mark.parametrize("ordered", [False, True])
def test_non_finite_and_huge_integer_codes_match_the_literal_algorithm(window_back, window_forward, ordered, rng):
    # Code 0: small integers; 1: integers with NaN and +-Inf; 2: multiples of
    # 2^52, whose magnitudes add up far past 2^53 (so they are summed window
    # by window) while every sum and product stays exact in any order.
    n = 40
    codes = np.column_stack(
        [rng.integers(0, 3, n), rng.integers(-1, 3, n), rng.integers(-3, 4, n) * 2.0**52]
    ).astype(float)
    codes[[3, 17], 1] = np.nan
    codes[[8, 9, 30], 1] = np.inf
    codes[[9, 25], 1] = -np.inf
    for binary in (False, True):
        got = w.accumulate_stanza(codes, window_back, window_forward, binary, ordered)
        want = reference_stanza(codes, window_back, window_forward, binary, ordered)
        nan = np.isnan(want)
        np.testing.assert_array_equal(np.isnan(got), nan)
        assert nan.any()
        np.testing.assert_array_equal(got[~nan].view(np.int64), want[~nan].view(np.int64))


@pytest.mark.parametrize("window_back, window_forward", MIXED_WINDOWS)
@pytest.mark.parametrize("ordered", [False, True])
def test_real_codes_match_the_literal_algorithm_and_keep_exact_zeros(window_back, window_forward, ordered, rng):
    n = 50
    real = np.where(rng.random((n, 2)) < 0.5, 0.0, rng.normal(size=(n, 2)))
    codes = np.column_stack([rng.integers(0, 2, n), real[:, 0], rng.integers(0, 3, n), real[:, 1]]).astype(float)
    for binary in (False, True):
        got = w.accumulate_stanza(codes, window_back, window_forward, binary, ordered)
        want = reference_stanza(codes, window_back, window_forward, binary, ordered)
        # numpy may add in another order than the accumulation does; an exact
        # zero of the algorithm is an exact zero of both.
        np.testing.assert_array_equal(got == 0, want == 0)
        np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12 * np.abs(want).max())


@pytest.mark.parametrize("ordered", [False, True])
def test_window_back_zero_is_window_back_one(ordered, rng):
    codes = integer_codes(rng, 9, 4)
    assert_bitwise_equal(
        w.accumulate_stanza(codes, 0, 2, False, ordered), w.accumulate_stanza(codes, 1, 2, False, ordered)
    )


@pytest.mark.parametrize("window_back", [1, 3, UNBOUNDED])
def test_ordered_ignores_window_forward_entirely(window_back, rng):
    codes = integer_codes(rng, 11, 3)
    want = w.accumulate_stanza(codes, window_back, 0, False, True)
    for forward in (-(2**31), -1, 1, 4, UNBOUNDED):
        assert_bitwise_equal(w.accumulate_stanza(codes, window_back, forward, False, True), want)


def test_large_windows_reach_the_data_edges_like_unbounded_ones(rng):
    codes = integer_codes(rng, 10, 4)
    for ordered in (False, True):
        assert_bitwise_equal(
            w.accumulate_stanza(codes, 10, 0, False, ordered), w.accumulate_stanza(codes, UNBOUNDED, 0, False, ordered)
        )
    # i + window_forward past 2^31 - 1 still means "beyond the last line".
    assert_bitwise_equal(
        w.accumulate_stanza(codes, 2, UNBOUNDED - 1, False), w.accumulate_stanza(codes, 2, UNBOUNDED, False)
    )


@pytest.mark.parametrize(
    "shape, ordered, want_shape",
    [
        ((0, 3), False, (0, 3)),
        ((0, 3), True, (0, 9)),
        ((0, 0), False, (0, 0)),
        ((4, 0), True, (4, 0)),
        ((4, 1), False, (4, 0)),
        ((4, 1), True, (4, 1)),
    ],
)
def test_empty_and_single_code_shapes(shape, ordered, want_shape):
    assert w.accumulate_stanza(np.ones(shape), 2, 0, False, ordered).shape == want_shape


def test_single_code_ordered_holds_ground_times_focal():
    codes = np.array([[2.0], [3.0], [-1.0], [0.5]])
    np.testing.assert_array_equal(w.accumulate_stanza(codes, 3, binary=False, ordered=True)[:, 0], [0, 6, -5, 1])


def test_binary_step_keeps_zeros_negatives_and_nan():
    codes = np.array([[1.0, np.nan, 0.0], [-2.0, 1.0, 3.0], [0.5, 0.0, 2.0]])
    plain = [[np.nan, 0.0, np.nan], [-2.0, -6.0, 3.0], [0.0, 1.0, 0.0]]
    np.testing.assert_array_equal(w.accumulate_stanza(codes, binary=False), plain)
    binary = [[np.nan, 0.0, np.nan], [-2.0, -6.0, 1.0], [0.0, 1.0, 0.0]]
    np.testing.assert_array_equal(w.accumulate_stanza(codes), binary)


def test_nan_reaches_only_the_entries_whose_sums_it_enters():
    codes = np.array([[1.0, np.nan, 0.0], [0.0, 1.0, 1.0], [1.0, 0.0, 1.0], [1.0, 1.0, 0.0]])
    got = w.accumulate_stanza(codes, window_back=2, binary=False)
    # Lines 0 and 1 see the NaN in code B (columns A & B and B & C): line 1's
    # window holds it, and the leading products removed there carry it too.
    want = reference_stanza(codes, 2, 0, False)
    np.testing.assert_array_equal(np.isnan(got), [[1, 0, 1], [1, 0, 1], [0, 0, 0], [0, 0, 0]])
    np.testing.assert_array_equal(got, want)


def test_inputs_are_only_read_and_results_are_fresh(rng):
    codes = integer_codes(rng, 6, 3)
    codes.flags.writeable = False
    keep = codes.copy()
    a = w.accumulate_stanza(codes, 3, 1)
    b = w.accumulate_stanza(codes, 3, 1)
    assert_bitwise_equal(codes, keep)
    a[...] = 7.0
    assert not np.shares_memory(a, b) and not np.any(b == 7.0)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(window_back=-1), "accumulate_stanza: window_back must be >= 0"),
        (dict(window_back=-(2**31), window_forward=-1), "accumulate_stanza: window_back must be >= 0"),
        (dict(window_forward=-1), "accumulate_stanza: window_forward must be >= 0"),
        (dict(window_back=-1, ordered=True), "accumulate_stanza: window_back must be >= 0"),
    ],
)
def test_negative_windows_raise_value_error(kwargs, message):
    with pytest.raises(ValueError) as e:
        w.accumulate_stanza(np.ones((3, 3)), **kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize("ordered", [False, True])
def test_result_too_large_for_memory_raises_memory_error(ordered):
    # 2 lines x 2^20 codes: some 10^12 result columns, terabytes.
    with pytest.raises(MemoryError):
        w.accumulate_stanza(np.zeros((2, 2**20)), ordered=ordered)
    # Column counts beyond what an array can address, even with no lines.
    with pytest.raises(MemoryError) as e:
        w.accumulate_stanza(np.zeros((0, 2**33)), ordered=ordered)
    assert str(e.value) == "accumulate_stanza: requested size is too large"


def test_layouts_with_no_lines_keep_their_64_bit_column_counts():
    assert w.accumulate_stanza(np.zeros((0, 2**20)), ordered=True).shape == (0, 2**40)
    assert w.accumulate_stanza(np.zeros((0, 2**17))).shape == (0, 2**17 * (2**17 - 1) // 2)


def test_signatures_and_defaults():
    signatures = {
        f.__name__: f.__nb_signature__[0]
        for f in (w.undirected_connection_key, w.directed_connection_key, w.accumulate_stanza)
    }
    assert signatures["undirected_connection_key"][0].startswith(
        "def undirected_connection_key(n_codes: int, diagonal: bool = \\0) -> tuple"
    )
    assert signatures["undirected_connection_key"][2] == (False,)
    assert signatures["directed_connection_key"][0] == "def directed_connection_key(n_codes: int) -> tuple"
    sig, _, defaults = signatures["accumulate_stanza"]
    assert "window_back: int = \\0, window_forward: int = \\1, binary: bool = \\2, ordered: bool = \\3)" in sig
    assert sig.endswith("-> numpy.ndarray[dtype=float64, shape=(*, *)]")
    assert defaults == (1, 0, True, False)
    assert all(type(d) is t for d, t in zip(defaults, (int, int, bool, bool)))


def test_keyword_calls_in_any_order(rng):
    codes = integer_codes(rng, 5, 3)
    assert_bitwise_equal(
        w.accumulate_stanza(ordered=False, binary=False, window_forward=1, window_back=2, codes=codes),
        w.accumulate_stanza(codes, 2, 1, False, False),
    )
    frm, to = w.undirected_connection_key(diagonal=True, n_codes=2)
    np.testing.assert_array_equal(frm, [0, 0, 1])
    np.testing.assert_array_equal(w.directed_connection_key(n_codes=2)[1], [0, 0, 1, 1])
