"""The unit-circle move of fitted nodes, with recomputed centroids."""
import re

import numpy as np
import pytest

import _libwexa as w
from nodes_helpers import directed_key, undirected_key

FOUR = np.array([[2.0, 0.0], [0.0, 1.0], [-1.0, 0.0], [0.0, -1.0]])


def move(nodes, **kw):
    n = nodes.shape[0]
    return w.move_nodes_to_unit_circle(np.ones((3, n * (n - 1) // 2)), nodes, **kw)["nodes"]


def test_four_nodes_equal_and_radial():
    want = np.array([[2.0, 0.0], [0.0, 2.0], [-2.0, 0.0], [0.0, -2.0]])
    np.testing.assert_allclose(move(FOUR), want, atol=1e-15)
    np.testing.assert_array_equal(move(FOUR)[0], FOUR[0])  # the anchor stays exactly
    np.testing.assert_array_equal(move(FOUR, mode="radial"), want)


def test_equal_spacing_follows_the_circular_order():
    # Upper half by x descending (codes 3, 1, 0), then lower half by x
    # ascending (codes 2, 4); the anchor is code 2, the longest.
    nodes = np.array([[-0.5, 0.1], [0.2, 0.3], [-3.0, -4.0], [1.0, 0.0], [0.6, -0.8]])
    out = move(nodes)
    order = [3, 1, 0, 2, 4]
    start = order.index(2)
    u, v = nodes[2]
    for j in range(5):
        theta = j * (2 * np.pi / 5)
        k = order[(start + j) % 5]
        np.testing.assert_allclose(out[k], [np.cos(theta) * u - np.sin(theta) * v,
                                            np.sin(theta) * u + np.cos(theta) * v], atol=1e-14)
    np.testing.assert_allclose(np.hypot(out[:, 0], out[:, 1]), 5.0, rtol=1e-15)


def test_x_alone_orders_each_half():
    # (1, 0.1) comes before (0.5, 0.01) although its angle is larger.
    nodes = np.array([[0.5, 0.01], [1.0, 0.1], [-2.0, 0.0]])
    out = move(nodes)  # anchor: code 2; order 1, 0, 2
    r = 2.0
    np.testing.assert_array_equal(out[2], [-2.0, 0.0])
    np.testing.assert_allclose(out[1], [r * np.cos(np.pi / 3), -r * np.sin(np.pi / 3)], atol=1e-15)
    np.testing.assert_allclose(out[0], [r * np.cos(np.pi / 3), r * np.sin(np.pi / 3)], atol=1e-15)


@pytest.mark.parametrize("mode", ["equal", "radial"])
def test_single_and_pairs_of_nodes(mode):
    one = np.array([[0.0, 0.0], [3.0, -4.0]])
    np.testing.assert_array_equal(move(one, mode=mode), one)
    two = np.array([[3.0, 4.0], [-0.1, 0.2]])
    out = move(two, mode=mode)
    np.testing.assert_array_equal(out[0], two[0])
    if mode == "equal":
        np.testing.assert_allclose(out[1], [-3.0, -4.0], atol=1e-14)
    else:
        np.testing.assert_allclose(out[1], two[1] * 5.0 / np.hypot(-0.1, 0.2), rtol=1e-15)


def test_lowest_code_of_maximal_length_is_the_anchor():
    nodes = np.array([[0.0, 1.0], [0.0, -5.0], [5.0, 0.0], [1.0, 1.0]])
    out = move(nodes)
    np.testing.assert_array_equal(out[1], [0.0, -5.0])
    assert not np.array_equal(out[2], nodes[2])


def test_zero_nodes_and_other_columns_stay_bit_for_bit(rng):
    nodes = rng.normal(size=(5, 4))
    nodes[2, [1, 3]] = 0.0
    out = move(nodes, dim_x=3, dim_y=1)
    np.testing.assert_array_equal(out[:, [0, 2]], nodes[:, [0, 2]])
    np.testing.assert_array_equal(out[2], nodes[2])
    length = np.hypot(out[:, 3], out[:, 1])
    np.testing.assert_allclose(length[[0, 1, 3, 4]], np.hypot(nodes[:, 3], nodes[:, 1]).max(), rtol=1e-14)


def test_all_nodes_at_the_origin_only_recompute_centroids(rng):
    nodes = np.zeros((3, 2))
    lw = rng.random((4, 3))
    r = w.move_nodes_to_unit_circle(lw, nodes, mode="radial")
    np.testing.assert_array_equal(r["nodes"], nodes)
    np.testing.assert_array_equal(r["centroids"], np.zeros((4, 2)))


@pytest.mark.parametrize("directed", [False, True])
def test_centroids_are_the_fit_weights_times_the_moved_nodes(rng, directed):
    n = 4
    lw = rng.random((6, n * n if directed else n * (n - 1) // 2))
    nodes = rng.normal(size=(n, 3))
    r = w.move_nodes_to_unit_circle(lw, nodes, 0, 2, "equal", directed, 1.0)
    assert list(r) == ["nodes", "centroids"]
    if directed:
        weights = w.directed_node_positions(lw, np.zeros((6, 0)), 0, 1.0)["weights"]
    else:
        weights = w.node_positions(lw, np.zeros((6, 0)), 0)["weights"]
    np.testing.assert_allclose(r["centroids"], weights @ r["nodes"], atol=1e-14)
    key = directed_key(n) if directed else undirected_key(n)
    by_key = w.move_nodes_to_unit_circle_by_key(lw, nodes, 0, 2, "equal", *key, 1.0)
    np.testing.assert_array_equal(by_key["nodes"], r["nodes"])
    np.testing.assert_allclose(by_key["centroids"], r["centroids"], atol=1e-14)


def test_undirected_ignores_self_weight():
    r = w.move_nodes_to_unit_circle(np.ones((2, 1)), FOUR[:2], self_weight=np.nan)
    assert np.isfinite(r["centroids"]).all()


MODE_MESSAGE = 'unit_circle_mode: mode must be "equal" or "radial", got "{}"'


@pytest.mark.parametrize(
    "kw, message",
    [
        (dict(mode="Equal"), MODE_MESSAGE.format("Equal")),
        (dict(mode=""), MODE_MESSAGE.format("")),
        (dict(mode="radial "), MODE_MESSAGE.format("radial ")),
        (dict(mode="\u00e9qual"), MODE_MESSAGE.format("\u00e9qual")),
        # Every text in full, however many NULs it holds and wherever they are.
        (dict(mode="equal\0"), MODE_MESSAGE.format("equal\0")),
        (dict(mode="\0radial"), MODE_MESSAGE.format("\0radial")),
        (dict(mode="eq\0ual\0\u00e9\0"), MODE_MESSAGE.format("eq\0ual\0\u00e9\0")),
        (dict(dim_x=-1, mode="bad"), "move_nodes_to_unit_circle: dimension indices must be >= 0"),
        (dict(dim_y=-5), "move_nodes_to_unit_circle: dimension indices must be >= 0"),
        (dict(dim_y=2, mode="bad"), MODE_MESSAGE.format("bad")),
        (dict(dim_y=2), "unit_circle_nodes: dimension index out of range (nodes have 2 columns)"),
        (dict(dim_x=7, dim_y=7), "unit_circle_nodes: dimension index out of range (nodes have 2 columns)"),
        (dict(dim_x=0, dim_y=0), "unit_circle_nodes: the two dimensions must differ"),
        (dict(nodes=np.array([[np.nan, 0.0]] * 4)), "unit_circle_nodes: nodes must not contain NaN or Inf"),
        (dict(nodes=np.array([[np.nan, 0.0]] * 4), dim_x=1, dim_y=1), "unit_circle_nodes: the two dimensions must differ"),
        (dict(line_weights=np.full((2, 6), np.inf)), "node_centroids: input matrices must not contain NaN or Inf"),
        (dict(nodes=FOUR[:1]), "node_centroids: undirected networks need at least 2 codes"),
        (dict(line_weights=np.ones((2, 5))),
         "node_centroids: line_weights has 5 columns; 4 nodes need 6 (choose(n_codes, 2), undirected)"),
        (dict(nodes=FOUR[:3], line_weights=np.ones((2, 6)), directed=True),
         "node_centroids: line_weights has 6 columns; 3 nodes need 9 (n_codes\u00b2, directed)"),
        (dict(line_weights=np.ones((2, 16)), directed=True, self_weight=np.nan),
         "directed_node_weights: self_weight must be finite and >= 0"),
        (dict(line_weights=np.full((2, 15), np.nan), directed=True, self_weight=np.nan),
         "node_centroids: line_weights has 15 columns; 4 nodes need 16 (n_codes\u00b2, directed)"),
        (dict(line_weights=np.full((2, 16), np.nan), directed=True, self_weight=np.nan),
         "node_centroids: input matrices must not contain NaN or Inf"),
    ],
)
def test_move_errors_in_order(kw, message):
    args = dict(line_weights=np.ones((2, 6)), nodes=FOUR)
    args.update(kw)
    with pytest.raises(ValueError) as e:
        w.move_nodes_to_unit_circle(**args)
    assert str(e.value) == message


def test_one_directed_node_needs_one_column():
    r = w.move_nodes_to_unit_circle(np.ones((3, 1)), np.array([[1.0, 2.0]]), directed=True)
    np.testing.assert_array_equal(r["nodes"], [[1.0, 2.0]])
    np.testing.assert_array_equal(r["centroids"], [[1.0, 2.0]] * 3)


@pytest.mark.parametrize(
    "kw, message",
    [
        (dict(dim_x=-1, from_=[0], mode="bad"), "move_nodes_to_unit_circle: dimension indices must be >= 0"),
        (dict(from_=[0], mode="bad"), "from and to must have the same length"),
        (dict(from_=[0, 0, 1, 0, 1, -2], mode="bad"), "key indices must be >= 0"),
        (dict(mode="bad", dim_y=9), MODE_MESSAGE.format("bad")),
        (dict(mode="radial\0x"), MODE_MESSAGE.format("radial\0x")),
        (dict(dim_y=9), "unit_circle_nodes: dimension index out of range (nodes have 2 columns)"),
        (dict(nodes=np.full((4, 2), np.inf), line_weights=np.ones((2, 3))),
         "unit_circle_nodes: nodes must not contain NaN or Inf"),
        (dict(line_weights=np.full((2, 6), np.nan)), "node_centroids_by_key: input matrices must not contain NaN or Inf"),
        (dict(line_weights=np.ones((2, 5))), "node_weights_by_key: the key has 6 columns; line_weights has 5"),
        (dict(nodes=FOUR[:3]), "node_weights_by_key: key index out of range for n_codes"),
        (dict(self_weight=-0.5), "node_weights_by_key: self_weight must be finite and >= 0"),
    ],
)
def test_move_by_key_errors_in_order(kw, message):
    key_from, key_to = undirected_key(4)
    args = dict(line_weights=np.ones((2, 6)), nodes=FOUR, dim_x=0, dim_y=1, mode="equal", from_=key_from,
                to=key_to)
    args.update(kw)
    with pytest.raises(ValueError) as e:
        w.move_nodes_to_unit_circle_by_key(**args)
    assert str(e.value) == message


def test_signatures():
    first = w.move_nodes_to_unit_circle.__doc__.splitlines()[0]
    assert re.findall(r"(?:\(|, )(\w+): ", first) == ["line_weights", "nodes", "dim_x", "dim_y", "mode",
                                                      "directed", "self_weight"]
    for part in ["dim_x: int = 0", "dim_y: int = 1", "mode: str = 'equal'", "directed: bool = False",
                 "self_weight: float = 2.0"]:
        assert part in first
    first = w.move_nodes_to_unit_circle_by_key.__doc__.splitlines()[0]
    assert re.findall(r"(?:\(|, )(\w+): ", first) == ["line_weights", "nodes", "dim_x", "dim_y", "mode", "from_",
                                                      "to", "self_weight"]
    assert first.count(" = ") == 1 and "self_weight: float = 2.0" in first
