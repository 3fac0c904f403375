"""Property-based robustness over every registered function: whatever the
arguments (shapes with 0 and 1, other dtypes and memory orders, NaN, ±Inf,
-0.0, subnormals, huge and negative integers, wrong types, ragged lists), a
call returns a result of the documented kind or raises one of the documented
exception types with a message; it never crashes and never modifies an
argument."""
import os

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _libwexa as w

EXAMPLES = int(os.environ.get("WEXA_FUZZ_EXAMPLES", "600"))
ALLOWED = (TypeError, ValueError, IndexError, RuntimeError, MemoryError, OverflowError)
CALLS = {"n": 0}

EDGE_VALUES = [np.nan, np.inf, -np.inf, -0.0, 0.0, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
           -1e300, 1.0, -1.0, 0.5, 2.0, 3.0]
values = st.one_of(st.integers(-3, 5).map(float), st.sampled_from(EDGE_VALUES),
                   st.floats(allow_nan=True, allow_infinity=True, width=64))


@st.composite
def matrices(draw, max_rows=7, max_cols=6):
    kind = draw(st.sampled_from(["c"] * 8 + ["f", "f32", "int", "bool", "strided", "readonly", "wrong"]))
    if kind == "wrong":
        return draw(st.sampled_from([None, "abc", 3, 2.5, np.zeros(3), np.zeros((2, 2, 2)), [[1.0, 2.0]],
                                     [[1.0], [2.0, 3.0]], np.array([["a"]])]))
    r = draw(st.integers(0, max_rows))
    c = draw(st.integers(0, max_cols))
    binary = draw(st.booleans())
    if binary:
        a = np.array(draw(st.lists(st.integers(0, 2), min_size=r * c, max_size=r * c)), dtype=float)
    else:
        a = np.array(draw(st.lists(values, min_size=r * c, max_size=r * c)), dtype=float)
    a = a.reshape(r, c)
    if kind == "f":
        a = np.asfortranarray(a)
    elif kind == "f32":
        with np.errstate(over="ignore"):
            a = a.astype(np.float32)
    elif kind == "int":
        a = np.nan_to_num(a, posinf=7, neginf=-7).clip(-9, 9).astype(np.int64)
    elif kind == "bool":
        a = a != 0
    elif kind == "strided":
        a = np.repeat(a, 2, axis=1)[:, ::2]
    elif kind == "readonly":
        a.flags.writeable = False
    return a


@st.composite
def vectors(draw):
    if draw(st.integers(0, 12)) == 0:
        return draw(st.sampled_from([None, np.zeros((2, 2)), "v", [1.0]]))
    n = draw(st.integers(0, 7))
    return np.array(draw(st.lists(st.one_of(st.integers(-1, 3).map(float), values), min_size=n, max_size=n)))


generic_ints = st.one_of(st.integers(-3, 8), st.integers(-3, 8), st.sampled_from(
    [2**31 - 1, -(2**31), 2**31, -(2**31) - 1, 10**6, True, False, np.int32(2), np.int64(-1), 1.5, None, "1"]))
# Integers that size a result: huge-but-valid values (2**31 - 1) would ask for
# gigabytes legitimately; those are exercised by the dedicated size tests.
size_ints = st.one_of(st.integers(-3, 8), st.integers(-3, 8), st.sampled_from(
    [-(2**31), 2**31, -(2**31) - 1, True, np.int64(3), 1.5, None]))
floats_ = st.one_of(st.sampled_from([2.0, 1.0, 0.0, -0.0, -1.0, 0.95, np.nan, np.inf, -np.inf, 1e-300, 0.999]),
                    st.floats(allow_nan=True, allow_infinity=True), st.integers(-2, 3),
                    st.sampled_from([None, "2", np.float32(0.5)]))
bools = st.one_of(st.booleans(), st.booleans(), st.booleans(), st.sampled_from([1, 0, np.bool_(True), None]))
int_lists = st.one_of(
    st.lists(st.integers(-2, 7), max_size=8),
    st.lists(st.integers(-2, 7), max_size=8).map(tuple),
    st.integers(0, 6).map(range),
    st.sampled_from(["01", None, [0, "a"], [2**31], [1.5], 5]),
)
str_lists = st.one_of(st.lists(st.sampled_from(["A", "MR1", "", "\u00e9"]), max_size=5),
                      st.sampled_from([None, "AB", [1], ("A", "B")]))
modes = st.one_of(st.sampled_from(["equal", "radial", "Equal", "", "equal "]), st.sampled_from([None, 1]))


@st.composite
def group_pairs(draw):
    if draw(st.integers(0, 10)) == 0:
        return draw(st.sampled_from([None, (([0], [1]),), "ab", 3]))
    k = draw(st.integers(0, 3))
    pairs = []
    for _ in range(k):
        shape = draw(st.integers(0, 12))
        a = draw(st.lists(st.integers(-1, 7), max_size=4))
        b = draw(st.lists(st.integers(-1, 7), max_size=4))
        if shape == 0:
            pairs.append((a, b, a))
        elif shape == 1:
            pairs.append(5)
        elif shape == 2:
            pairs.append((a, "xy"))
        else:
            pairs.append((a, tuple(b)) if shape % 2 else [a, b])
    return pairs


@st.composite
def conversation_lists(draw):
    if draw(st.integers(0, 12)) == 0:
        return draw(st.sampled_from([None, (np.zeros((3, 2)),), "c"]))
    k = draw(st.integers(0, 4))
    cols = draw(st.integers(0, 3))
    out = []
    for _ in range(k):
        choice = draw(st.integers(0, 9))
        if choice == 0:
            out.append(draw(st.sampled_from(["x", None, np.zeros(3), [[1.0, 2.0]]])))
            continue
        rows = draw(st.integers(0, 25))
        c = cols if choice > 1 else draw(st.integers(0, 3))
        out.append(np.array(draw(st.lists(values, min_size=rows * c, max_size=rows * c))).reshape(rows, c))
    return out


M, V = matrices(), vectors()
SIGNATURES = {
    "wexa_correlation": [M, M, floats_],
    "node_positions": [M, M, size_ints],
    "directed_node_positions": [M, M, size_ints, floats_],
    "directed_node_positions_combine_pairs": [M, M, size_ints, floats_],
    "move_nodes_to_unit_circle": [M, M, generic_ints, generic_ints, modes, bools, floats_],
    "undirected_connection_key": [size_ints, bools],
    "directed_connection_key": [size_ints],
    "node_weights_by_key": [M, int_lists, int_lists, size_ints, floats_],
    "node_positions_by_key": [M, M, size_ints, int_lists, int_lists, size_ints, floats_],
    "node_centroids_by_key": [M, M, int_lists, int_lists, floats_],
    "move_nodes_to_unit_circle_by_key": [M, M, generic_ints, generic_ints, modes, int_lists, int_lists, floats_],
    "wexa_svd": [M],
    "deflate": [M, V],
    "orthogonal_svd": [M, M, str_lists],
    "complete_rotation": [M, M, str_lists],
    "means_rotation": [M, group_pairs()],
    "generalized_means_rotation": [M, M, V, int_lists, bools, generic_ints, int_lists, bools, M, V, int_lists,
                                   bools, generic_ints, size_ints, generic_ints, floats_],
    "ccd_window": [conversation_lists(), size_ints, generic_ints],
    "accumulate_stanza": [M, generic_ints, generic_ints, bools, bools],
}
DICT_KEYS = {
    "rotation": ["rotation", "eigenvalues", "column_names"],
    "nodes": ["nodes", "centroids", "weights", "points"],
    "moved": ["nodes", "centroids"],
    "ccd": ["window_size", "peak_lag", "lag", "frob", "frob_sq_unbiased", "frob_unbiased_signed", "total_weight"],
}
RESULT_KIND = {
    "wexa_correlation": "array", "node_weights_by_key": "array", "node_centroids_by_key": "array",
    "deflate": "array", "accumulate_stanza": "array",
    "undirected_connection_key": "key", "directed_connection_key": "key",
    "node_positions": "nodes", "directed_node_positions": "nodes",
    "directed_node_positions_combine_pairs": "nodes", "node_positions_by_key": "nodes",
    "move_nodes_to_unit_circle": "moved", "move_nodes_to_unit_circle_by_key": "moved",
    "ccd_window": "ccd",
}


def snapshot(args):
    """Deep copies of every array inside the arguments, to prove none is modified."""
    found = []

    def walk(x):
        if isinstance(x, np.ndarray):
            found.append((x, x.copy()))
        elif isinstance(x, (list, tuple)):
            for y in x:
                walk(y)

    walk(args)
    return found


def check_result(name, result):
    kind = RESULT_KIND.get(name, "rotation")
    if kind == "array":
        assert isinstance(result, np.ndarray) and result.dtype == np.float64 and result.ndim == 2
        assert result.flags.c_contiguous and result.flags.writeable
    elif kind == "key":
        assert isinstance(result, tuple) and len(result) == 2
        assert all(a.dtype == np.int64 and a.ndim == 1 for a in result)
        assert result[0].shape == result[1].shape
    else:
        assert isinstance(result, dict) and list(result) == DICT_KEYS[kind]
    if kind == "rotation":
        p = result["rotation"].shape[0]
        assert result["rotation"].shape == (p, p)
        assert result["eigenvalues"].shape == (p,) and len(result["column_names"]) == p
    if kind == "ccd":
        assert isinstance(result["window_size"], int) and isinstance(result["peak_lag"], int)
        n = result["lag"].shape[0]
        assert all(result[k].shape == (n,) for k in DICT_KEYS["ccd"][2:])


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_fuzzed_calls_return_or_raise_cleanly(name):
    assert hasattr(w, name), f"{name} is not registered"
    fn = getattr(w, name)

    @settings(max_examples=EXAMPLES, deadline=None, derandomize=True, database=None,
              suppress_health_check=list(HealthCheck))
    @given(st.tuples(*SIGNATURES[name]))
    def run(args):
        CALLS["n"] += 1
        before = snapshot(args)
        try:
            result = fn(*args)
        except ALLOWED as e:
            assert str(e) or isinstance(e, (MemoryError, TypeError)), f"{type(e).__name__} without a message"
        else:
            check_result(name, result)
        for original, copy in before:
            assert np.array_equal(original, copy, equal_nan=original.dtype.kind in "fc")

    run()


def shapes(result):
    return {key: value.shape for key, value in result.items()}


# Fits and moves over shapes without entries: no codes, no dimensions, no
# units, no nodes. Each once read through the null buffer of an empty matrix,
# which only the sanitizer build shows.
@pytest.mark.parametrize(
    "call, want",
    [
        (lambda: w.directed_node_positions_combine_pairs(np.zeros((2, 0)), np.zeros((2, 0)), 0),
         {"nodes": (0, 0), "centroids": (2, 0), "weights": (2, 0), "points": (2, 0)}),
        (lambda: w.directed_node_positions_combine_pairs(np.zeros((2, 0)), np.zeros((2, 1)), 1),
         {"nodes": (0, 1), "centroids": (2, 1), "weights": (2, 0), "points": (2, 1)}),
        (lambda: w.directed_node_positions_combine_pairs(np.ones((2, 4)), np.zeros((2, 0)), 0),
         {"nodes": (2, 0), "centroids": (2, 0), "weights": (2, 2), "points": (2, 0)}),
        (lambda: w.directed_node_positions(np.zeros((2, 0)), np.zeros((2, 1)), 1),
         {"nodes": (0, 1), "centroids": (2, 1), "weights": (2, 0), "points": (2, 1)}),
        (lambda: w.node_positions(np.zeros((0, 6)), np.zeros((0, 2)), 2),
         {"nodes": (4, 2), "centroids": (0, 2), "weights": (0, 4), "points": (0, 2)}),
        (lambda: w.move_nodes_to_unit_circle(np.zeros((3, 0)), np.zeros((0, 2)), directed=True),
         {"nodes": (0, 2), "centroids": (3, 2)}),
        (lambda: w.move_nodes_to_unit_circle(np.zeros((3, 0)), np.zeros((0, 2))),
         "node_centroids: undirected networks need at least 2 codes"),
        (lambda: w.move_nodes_to_unit_circle_by_key(np.zeros((3, 0)), np.zeros((0, 2)), 0, 1, "equal", [], []),
         "node_weights_by_key: key index out of range for n_codes"),
    ],
)
def test_fits_and_moves_without_entries(call, want, capfd):
    if isinstance(want, str):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == want
        return
    result = call()
    assert shapes(result) == want
    assert all(not np.isnan(value).any() for value in result.values())
