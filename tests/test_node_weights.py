"""Node weights in the three layouts: undirected and ordered (seen through the
fits' "weights"), and by key (node_weights_by_key)."""
import numpy as np
import pytest

import _libwexa as w
from nodes_helpers import directed_key, undirected_key


def undirected_weights(line_weights):
    return w.node_positions(line_weights, np.zeros((line_weights.shape[0], 0)), 0)["weights"]


def directed_weights(line_weights, self_weight=2.0):
    points = np.zeros((line_weights.shape[0], 0))
    return w.directed_node_positions(line_weights, points, 0, self_weight)["weights"]


def test_undirected_example_halves_each_pair():
    np.testing.assert_allclose(undirected_weights(np.array([[1.0, 2.0, 3.0]])), [[0.25, 1 / 3, 5 / 12]],
                               rtol=1e-15)


@pytest.mark.parametrize("self_weight", [2.0, 1.0, 0.0, -0.0])
def test_directed_example_counts_self_connections_self_weight_times(self_weight):
    # Columns A->A, B->A, A->B, B->B.
    w0, w1, w2, w3 = 1.0, 2.0, 3.0, 5.0
    a = self_weight * w0 + w1 + w2
    b = w1 + w2 + self_weight * w3
    got = directed_weights(np.array([[w0, w1, w2, w3]]), self_weight)
    np.testing.assert_allclose(got, [[a / (a + b), b / (a + b)]], rtol=1e-15)


def test_only_a_self_connection():
    lw = np.zeros((1, 9))
    lw[0, 4] = 3.0  # code 1 -> code 1
    np.testing.assert_array_equal(directed_weights(lw), [[0.0, 1.0, 0.0]])
    np.testing.assert_array_equal(directed_weights(lw, 0.0), [[0.0, 0.0, 0.0]])


def test_by_key_equals_the_layout_weightings_above_the_floor(rng):
    n_codes = 6
    lw_u = rng.poisson(1.0, size=(40, 15)).astype(float) + rng.random((40, 15))
    lw_d = rng.random((40, 36))
    # Halving is an exact scaling, so the normalised rows agree bit for bit.
    np.testing.assert_array_equal(w.node_weights_by_key(lw_u, *undirected_key(n_codes), n_codes),
                                  undirected_weights(lw_u))
    for s in (2.0, 1.0, 0.0):
        np.testing.assert_array_equal(w.node_weights_by_key(lw_d, *directed_key(n_codes), n_codes, s),
                                      directed_weights(lw_d, s))


def test_rows_below_the_floor_are_divided_by_it():
    # Line-weight sums 0.00004 and 0.00006: the key doubles them to 0.00008
    # (still below 0.0001) and 0.00012 (above); the undirected weights keep them.
    lw = np.array([[0.00001, 0.00003, 0.0], [0.00002, 0.00004, 0.0]])
    by_key = w.node_weights_by_key(lw, *undirected_key(3), 3)
    halved = undirected_weights(lw)
    np.testing.assert_allclose(np.abs(by_key).sum(axis=1), [0.8, 1.0], rtol=1e-12)
    np.testing.assert_allclose(np.abs(halved).sum(axis=1), [0.4, 0.6], rtol=1e-12)
    np.testing.assert_allclose(by_key[0], 2 * halved[0], rtol=1e-15)
    assert not np.allclose(by_key[1], 2 * halved[1])


def test_zero_rows_stay_zero_and_negative_weights_normalise_by_absolute_sum():
    lw = np.array([[0.0, 0.0, 0.0], [-1.0, 2.0, 0.0]])
    got = w.node_weights_by_key(lw, *undirected_key(3), 3)
    np.testing.assert_array_equal(got[0], [0.0, 0.0, 0.0])
    np.testing.assert_allclose(got[1], np.array([1.0, -1.0, 2.0]) / 4.0, rtol=1e-15)
    lw = np.array([[-1.0, 0.0, 3.0]])
    np.testing.assert_allclose(w.node_weights_by_key(lw, *undirected_key(3), 3), [[-1 / 6, 1 / 3, 1 / 2]],
                               rtol=1e-15)


def test_key_may_repeat_skip_and_self_connect():
    lw = np.array([[1.0, 2.0, 4.0]])
    got = w.node_weights_by_key(lw, [0, 0, 3], [2, 2, 3], 5, self_weight=0.5)
    np.testing.assert_allclose(got, np.array([[3.0, 0.0, 3.0, 2.0, 0.0]]) / 8.0, rtol=1e-15)


def test_non_finite_line_weights_flow_through():
    got = w.node_weights_by_key(np.array([[np.nan, 1.0, 0.0], [1.0, 1.0, 1.0]]), *undirected_key(3), 3)
    assert np.isnan(got[0]).all()
    np.testing.assert_allclose(got[1], [1 / 3] * 3)


def test_one_column_is_two_codes_and_no_columns_no_codes():
    np.testing.assert_array_equal(undirected_weights(np.array([[0.0001], [0.0]])), [[0.5, 0.5], [0.0, 0.0]])
    assert undirected_weights(np.zeros((3, 0))).shape == (3, 0)
    assert directed_weights(np.zeros((3, 0))).shape == (3, 0)


@pytest.mark.parametrize(
    "args, message",
    [
        ((np.ones((1, 2)), [0, 1], [1], 2), "from and to must have the same length"),
        ((np.ones((1, 2)), [0, -1], [1, 2], 3), "key indices must be >= 0"),
        ((np.ones((1, 1)), [0], [-1], 3), "key indices must be >= 0"),
        ((np.ones((2, 10)), *undirected_key(4), 4), "node_weights_by_key: the key has 6 columns; line_weights has 10"),
        ((np.ones((2, 3)), [0, 1, 3], [1, 2, 2], 3), "node_weights_by_key: key index out of range for n_codes"),
        ((np.ones((2, 3)), [0, 1, 1], [1, 2, 3], 3), "node_weights_by_key: key index out of range for n_codes"),
        ((np.ones((2, 0)), [], [], 0), "node_weights_by_key: key index out of range for n_codes"),
        ((np.ones((2, 1)), [0], [1], -3), "node_weights_by_key: key index out of range for n_codes"),
        ((np.ones((2, 1)), [0], [1], 2, np.nan), "node_weights_by_key: self_weight must be finite and >= 0"),
        ((np.ones((2, 1)), [0], [1], 2, np.inf), "node_weights_by_key: self_weight must be finite and >= 0"),
        ((np.ones((2, 1)), [0], [1], 2, -1.0), "node_weights_by_key: self_weight must be finite and >= 0"),
        # Checked in this order: key lists, key length, index range, self_weight.
        ((np.ones((1, 5)), [0, 7], [1], 2, np.nan), "from and to must have the same length"),
        ((np.ones((1, 5)), [0, 7], [1, 1], 2, np.nan), "node_weights_by_key: the key has 2 columns; line_weights has 5"),
        ((np.ones((1, 2)), [0, 7], [1, 1], 2, np.nan), "node_weights_by_key: key index out of range for n_codes"),
    ],
)
def test_node_weights_by_key_errors(args, message):
    with pytest.raises(ValueError) as e:
        w.node_weights_by_key(*args)
    assert str(e.value) == message


def test_empty_key_with_codes_gives_zero_weights():
    np.testing.assert_array_equal(w.node_weights_by_key(np.zeros((2, 0)), [], [], 3), np.zeros((2, 3)))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda lw: w.node_positions(lw, np.zeros((2, 1)), 1),
         "undirected_node_weights: line_weights has {} columns; the undirected layout needs choose(n_codes, 2) columns"),
        (lambda lw: w.directed_node_positions(lw, np.zeros((2, 1)), 1),
         "directed_node_weights: line_weights has {} columns; the directed layout needs n_codes\u00b2 columns"),
    ],
    ids=["undirected", "directed"],
)
@pytest.mark.parametrize("n_columns", [2, 5, 8])
def test_column_counts_outside_the_layout_are_rejected(call, message, n_columns):
    with pytest.raises(ValueError) as e:
        call(np.ones((2, n_columns)))
    assert str(e.value) == message.format(n_columns)


def test_directed_self_weight_is_checked_before_the_column_count():
    with pytest.raises(ValueError, match="^directed_node_weights: self_weight must be finite and >= 0$"):
        w.directed_node_positions(np.ones((2, 5)), np.zeros((2, 1)), 1, self_weight=np.nan)

