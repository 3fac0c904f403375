"""Least-squares node positions: undirected, directed (plain and paired rows),
by key, and the centroids by key."""
import re

import numpy as np
import pytest

import _libwexa as w
from nodes_helpers import directed_key, undirected_key

NAN_MESSAGE = " contains NaN or Inf \u2014 filter or impute rows with non-finite values before calling"
SINGULAR_WARNING = "solve(): system is singular; attempting approx solution"

N_CODES = 5
FITS = {
    "undirected": (lambda lw, p, d: w.node_positions(lw, p, d), N_CODES * (N_CODES - 1) // 2),
    "directed": (lambda lw, p, d: w.directed_node_positions(lw, p, d), N_CODES**2),
    "undirected key": (lambda lw, p, d: w.node_positions_by_key(lw, p, d, *undirected_key(N_CODES), N_CODES),
                       N_CODES * (N_CODES - 1) // 2),
    "directed key": (lambda lw, p, d: w.node_positions_by_key(lw, p, d, *directed_key(N_CODES), N_CODES, 2.0),
                     N_CODES**2),
}


@pytest.fixture(params=sorted(FITS))
def fit(request):
    return FITS[request.param]


def test_recovers_nodes_when_points_are_weights_times_nodes(fit, rng):
    call, n_connections = fit
    lw = rng.random((60, n_connections))
    weights = call(lw, np.zeros((60, 0)), 0)["weights"]
    x = rng.normal(size=(N_CODES, 3))
    points = np.hstack([weights @ x, rng.normal(size=(60, 2))])
    r = call(lw, points, 3)
    assert list(r) == ["nodes", "centroids", "weights", "points"]
    np.testing.assert_allclose(r["nodes"], x, atol=1e-9)
    np.testing.assert_allclose(r["centroids"], points[:, :3], atol=1e-9)
    np.testing.assert_array_equal(r["weights"], weights)
    np.testing.assert_array_equal(r["points"], points)  # all columns, not just the fitted ones


def test_each_dimension_is_the_least_squares_solution(fit, rng):
    call, n_connections = fit
    lw = rng.random((30, n_connections))
    points = rng.normal(size=(30, 4))
    r = call(lw, points, 4)
    want = np.linalg.lstsq(r["weights"], points, rcond=None)[0]
    np.testing.assert_allclose(r["nodes"], want, atol=1e-8)
    np.testing.assert_allclose(r["centroids"], r["weights"] @ r["nodes"], atol=1e-12)


def test_a_code_that_never_occurs_falls_back_and_warns(rng, capfd):
    # Code 3 of 4 is in no unit: W^T W is singular.
    lw = np.zeros((20, 6))
    lw[:, [0, 1, 2]] = rng.random((20, 3)) + 0.1  # pairs (0,1), (0,2), (1,2)
    points = rng.normal(size=(20, 2))
    r = w.node_positions(lw, points, 2)
    err = capfd.readouterr().err
    assert err.count(SINGULAR_WARNING) == 2  # one line per fitted dimension
    np.testing.assert_array_equal(r["nodes"][3], [0.0, 0.0])
    np.testing.assert_array_equal(r["weights"][:, 3], 0.0)
    want = np.linalg.lstsq(r["weights"][:, :3], points, rcond=None)[0]
    np.testing.assert_allclose(r["nodes"][:3], want, atol=1e-9)


def test_a_regular_system_writes_nothing(rng, capfd):
    w.node_positions(rng.random((20, 6)), rng.normal(size=(20, 2)), 2)
    assert capfd.readouterr().err == ""


def test_dimension_counts(rng):
    lw = rng.random((8, 3))
    t = rng.normal(size=(8, 2))
    r = w.node_positions(lw, t, 0)
    assert r["nodes"].shape == (3, 0) and r["centroids"].shape == (8, 0)
    assert r["weights"].shape == (8, 3) and r["points"].shape == (8, 2)
    assert w.node_positions(lw, t, 2)["nodes"].shape == (3, 2)
    with pytest.raises(IndexError, match=r"^Mat::col\(\): index out of bounds$"):
        w.node_positions(lw, t, 3)
    with pytest.raises(ValueError, match="^node_positions: num_dims must be >= 0$"):
        w.node_positions(lw, t, -1)
    # The dimensions beyond the point columns are never formed.
    with pytest.raises(IndexError, match=r"^Mat::col\(\): index out of bounds$"):
        w.node_positions(lw, t, 2**31 - 1)
    with pytest.raises(RuntimeError, match=r"^copy into submatrix: incompatible matrix dimensions: 1x2147483647 and 1x2$"):
        w.directed_node_positions_combine_pairs(rng.random((8, 4)), t, 2**31 - 1)


@pytest.mark.parametrize(
    "call, operation",
    [
        (lambda lw, p, d: w.node_positions(lw, p, d), "node_positions"),
        (lambda lw, p, d: w.directed_node_positions(np.ones((lw.shape[0], 4)), p, d), "directed_node_positions"),
        (lambda lw, p, d: w.directed_node_positions_combine_pairs(np.ones((lw.shape[0], 4)), p, d),
         "directed_node_positions"),
        (lambda lw, p, d: w.node_positions_by_key(lw, p, d, *undirected_key(3), 3), "node_positions_by_key"),
    ],
)
def test_negative_num_dims(call, operation):
    with pytest.raises(ValueError) as e:
        call(np.ones((4, 3)), np.ones((4, 2)), -2)
    assert str(e.value) == f"{operation}: num_dims must be >= 0"


def test_row_counts_must_agree(rng):
    with pytest.raises(RuntimeError, match="^matrix multiplication: incompatible matrix dimensions: "):
        w.node_positions(rng.random((8, 3)), rng.normal(size=(7, 2)), 1)
    # A missing point column is found first.
    with pytest.raises(IndexError, match=r"^Mat::col\(\): index out of bounds$"):
        w.node_positions(rng.random((8, 3)), np.zeros((7, 0)), 1)


@pytest.mark.parametrize(
    "call, names",
    [
        (lambda a, b: w.node_positions(a, b, 1), ("adj_mats", "t")),
        (lambda a, b: w.directed_node_positions(a[:, :1], b, 1), ("line_weights", "points")),
        (lambda a, b: w.directed_node_positions_combine_pairs(a[:, :1], b, 1), ("line_weights", "points")),
        (lambda a, b: w.node_positions_by_key(a, b, 1, *undirected_key(3), 3), ("line_weights", "points")),
    ],
)
def test_non_finite_arguments_are_named_in_order(call, names):
    good_lw, good_p = np.ones((4, 3)), np.ones((4, 2))
    bad_lw, bad_p = good_lw.copy(), good_p.copy()
    bad_lw[1, 0] = np.inf
    bad_p[3, 0] = np.nan
    for lw, p, name in [(bad_lw, bad_p, names[0]), (good_lw, bad_p, names[1]), (bad_lw, good_p, names[0])]:
        with pytest.raises(ValueError) as e:
            call(lw, p)
        assert str(e.value) == name + NAN_MESSAGE


def test_by_key_checks_the_matrices_before_the_key():
    p = np.ones((4, 2))
    p[0, 0] = np.nan
    with pytest.raises(ValueError, match="^points contains NaN"):
        w.node_positions_by_key(np.ones((4, 3)), p, 1, [0, -1, 1], [1, 2, 2], 3)
    with pytest.raises(ValueError, match="^key indices must be >= 0$"):
        w.node_positions_by_key(np.ones((4, 3)), np.ones((4, 2)), 1, [0, -1, 1], [1, 2, 2], 3)
    with pytest.raises(ValueError, match="^node_weights_by_key: the key has 3 columns; line_weights has 4$"):
        w.node_positions_by_key(np.ones((4, 4)), np.ones((4, 2)), 1, [0, 0, 1], [1, 2, 2], 3)


def test_layout_fits_equal_the_key_fits_bit_for_bit(rng):
    lw_u = rng.random((25, 10))
    lw_d = rng.random((25, 25))
    points = rng.normal(size=(25, 3))
    for a, b in [
        (w.node_positions(lw_u, points, 3), w.node_positions_by_key(lw_u, points, 3, *undirected_key(5), 5)),
        (w.directed_node_positions(lw_d, points, 3, 1.0),
         w.node_positions_by_key(lw_d, points, 3, *directed_key(5), 5, 1.0)),
    ]:
        for key in a:
            np.testing.assert_array_equal(a[key], b[key])


def test_paired_rows_are_summed_before_the_fit(rng):
    lw = rng.random((6, 9))
    points = rng.normal(size=(6, 2))
    r = w.directed_node_positions_combine_pairs(lw, points, 2)
    weights = w.directed_node_positions(lw, points, 0)["weights"]
    np.testing.assert_array_equal(r["weights"], weights)
    e = weights[0::2] + weights[1::2]
    d = points[0::2] + points[1::2]
    np.testing.assert_allclose(r["nodes"], np.linalg.solve(e.T @ e, e.T @ d), rtol=1e-8)
    assert r["centroids"].shape == (6, 2)
    np.testing.assert_allclose(r["centroids"], weights @ r["nodes"], atol=1e-12)


def test_paired_rows_errors_and_empty_input(rng, capfd):
    with pytest.raises(IndexError, match=r"^Mat::row\(\): index out of bounds$"):
        w.directed_node_positions_combine_pairs(rng.random((5, 4)), rng.normal(size=(5, 2)), 2)
    with pytest.raises(IndexError, match=r"^Mat::row\(\): index out of bounds$"):
        w.directed_node_positions_combine_pairs(rng.random((4, 4)), rng.normal(size=(3, 2)), 2)
    with pytest.raises(RuntimeError) as e:
        w.directed_node_positions_combine_pairs(rng.random((4, 4)), rng.normal(size=(4, 3)), 2)
    assert str(e.value) == "copy into submatrix: incompatible matrix dimensions: 1x2 and 1x3"
    # The plain variant fits the first two of the three columns.
    assert w.directed_node_positions(rng.random((4, 4)), rng.normal(size=(4, 3)), 2)["nodes"].shape == (2, 2)
    capfd.readouterr()
    r = w.directed_node_positions_combine_pairs(np.zeros((0, 4)), np.zeros((0, 2)), 2)
    np.testing.assert_array_equal(r["nodes"], np.zeros((2, 2)))
    assert r["centroids"].shape == (0, 2)
    assert capfd.readouterr().err.count(SINGULAR_WARNING) == 2


def test_directed_self_weight_checks(rng):
    for bad in (np.nan, np.inf, -1.0):
        with pytest.raises(ValueError, match="^directed_node_weights: self_weight must be finite and >= 0$"):
            w.directed_node_positions(rng.random((4, 4)), rng.normal(size=(4, 2)), 1, bad)


def test_node_centroids_by_key(rng):
    lw = rng.random((7, 6))
    nodes = rng.normal(size=(4, 3))
    key = undirected_key(4)
    want = w.node_weights_by_key(lw, *key, 4) @ nodes
    np.testing.assert_allclose(w.node_centroids_by_key(lw, nodes, *key), want, atol=1e-14)
    assert w.node_centroids_by_key(lw, nodes, [0, 0, 1, 0, 1, 3], [1, 2, 2, 3, 3, 3]).shape == (7, 3)


@pytest.mark.parametrize(
    "lw, nodes, key, message",
    [
        (np.ones((2, 2)), np.ones((4, 2)), ([0, 4], [1, 1]), "node_weights_by_key: key index out of range for n_codes"),
        (np.ones((2, 0)), np.ones((0, 2)), ([], []), "node_weights_by_key: key index out of range for n_codes"),
        (np.ones((2, 2)), np.full((2, 2), np.nan), ([0, 1], [1, 1]),
         "node_centroids_by_key: input matrices must not contain NaN or Inf"),
        (np.full((2, 2), np.inf), np.ones((2, 2)), ([0, 1], [1, 1]),
         "node_centroids_by_key: input matrices must not contain NaN or Inf"),
        # The key is converted before the matrices are looked at.
        (np.ones((2, 2)), np.full((2, 2), np.nan), ([0, -1], [1, 1]), "key indices must be >= 0"),
        (np.ones((2, 3)), np.ones((2, 2)), ([0, 1], [1, 1]), "node_weights_by_key: the key has 2 columns; line_weights has 3"),
    ],
)
def test_node_centroids_by_key_errors(lw, nodes, key, message):
    with pytest.raises(ValueError) as e:
        w.node_centroids_by_key(lw, nodes, *key)
    assert str(e.value) == message


def test_inputs_are_not_modified_and_results_are_independent(rng):
    lw = rng.random((6, 3))
    t = rng.normal(size=(6, 2))
    lw.flags.writeable = False
    t.flags.writeable = False
    r = w.node_positions(lw, t, 2)
    r["points"][...] = 0.0
    assert not np.shares_memory(r["points"], t)
    assert np.any(t != 0.0)


SIGNATURES = {
    "node_weights_by_key": ["line_weights", "from_", "to", "n_codes", "self_weight"],
    "node_positions": ["adj_mats", "t", "num_dims"],
    "directed_node_positions": ["line_weights", "points", "num_dims", "self_weight"],
    "directed_node_positions_combine_pairs": ["line_weights", "points", "num_dims", "self_weight"],
    "node_positions_by_key": ["line_weights", "points", "num_dims", "from_", "to", "n_codes", "self_weight"],
    "node_centroids_by_key": ["line_weights", "nodes", "from_", "to", "self_weight"],
}


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_parameter_names_and_defaults(name):
    signature = getattr(w, name).__doc__.splitlines()[0]
    assert re.findall(r"(?:\(|, )(\w+): ", signature) == SIGNATURES[name]
    assert ("self_weight: float = 2.0" in signature) == ("self_weight" in SIGNATURES[name])
    assert signature.count("from_: collections.abc.Sequence[int]") == ("from_" in SIGNATURES[name])


def test_keyword_calls_in_any_order():
    r = w.node_positions_by_key(n_codes=2, to=[1], from_=[0], num_dims=1, points=np.ones((2, 1)),
                                line_weights=np.ones((2, 1)))
    assert r["nodes"].shape == (2, 1)


def _layouts(lw):
    """The same values as a C-ordered, a Fortran-ordered, a read-only and a
    strided (every other column of a wider array) argument."""
    read_only = lw.copy()
    read_only.flags.writeable = False
    wide = np.zeros((lw.shape[0], 2 * lw.shape[1]))
    wide[:, ::2] = lw
    return [np.ascontiguousarray(lw), np.asfortranarray(lw), read_only, wide[:, ::2]]


LAYOUT_CALLS = dict(FITS, **{
    "directed pairs": (lambda lw, p, d: w.directed_node_positions_combine_pairs(lw, p, d, 1.5), N_CODES**2),
    "weights by key": (lambda lw, p, d: {"weights": w.node_weights_by_key(lw, *directed_key(N_CODES), N_CODES)},
                       N_CODES**2),
})


@pytest.mark.parametrize("name", sorted(LAYOUT_CALLS))
def test_results_do_not_depend_on_the_memory_layout_of_the_arguments(name, rng):
    call, n_connections = LAYOUT_CALLS[name]
    # Negative and tiny rows too, so that the floor and the absolute sum are reached.
    lw = rng.normal(size=(300, n_connections))
    lw[:5] *= 1e-7
    points = rng.normal(size=(300, 3))
    results = [call(lw_layout, p_layout, 3) for lw_layout, p_layout in zip(_layouts(lw), _layouts(points))]
    for r in results[1:]:
        assert list(r) == list(results[0])
        for key in r:
            assert r[key].tobytes() == results[0][key].tobytes(), key
    assert results[0]["weights"].flags.c_contiguous
