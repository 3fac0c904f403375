"""Orthogonal SVD: QR of the named axes, SVD fill of their complement."""
import numpy as np
import pytest

import _libwexa as w


NAN = "wexa_svd: input matrix must not contain NaN or Inf"


def test_no_named_axes_is_wexa_svd(rng):
    x = rng.normal(size=(15, 4))
    got, svd = w.orthogonal_svd(x, np.zeros((4, 0)), []), w.wexa_svd(x)
    np.testing.assert_array_equal(got["rotation"], svd["rotation"])
    np.testing.assert_array_equal(got["eigenvalues"], svd["eigenvalues"])
    assert got["column_names"] == svd["column_names"]


@pytest.mark.parametrize("n", [60, 2, 1])
def test_one_unit_axis_then_the_variance_of_its_complement(n, rng):
    x = rng.normal(size=(n, 3))
    a = np.array([1.0, 2.0, 2.0]) / 3.0
    r = w.orthogonal_svd(x, a[:, None], ["named"])
    v, ev = r["rotation"], r["eigenvalues"]
    assert r["column_names"] == ["named", "SVD2", "SVD3"]
    assert abs(v[:, 0] @ a) == pytest.approx(1.0, abs=1e-15)
    np.testing.assert_allclose(v.T @ v, np.eye(3), atol=1e-12)
    assert ev[0] == 0.0
    divisor = max(n - 1, 1)
    np.testing.assert_allclose(ev[1:], np.sum((x @ v[:, 1:]) ** 2, axis=0) / divisor, rtol=1e-9, atol=1e-12)
    assert ev[1] >= ev[2]


def test_as_many_named_axes_as_dimensions_leaves_the_data_unread(rng):
    weights = rng.normal(size=(3, 3))
    x = np.full((4, 3), np.nan)
    r = w.orthogonal_svd(x, weights, ["A", "B", "C"])
    q = np.linalg.qr(weights)[0]
    np.testing.assert_allclose(np.abs(np.sum(r["rotation"] * q, axis=0)), 1.0, atol=1e-14)
    np.testing.assert_array_equal(r["eigenvalues"], 0.0)
    assert r["column_names"] == ["A", "B", "C"]


@pytest.mark.parametrize("x_shape, w_shape, labels, bad, kind, message", [
    # The data-size check comes first, even when the label count is also wrong.
    ((4, 3), (2, 1), [], None, RuntimeError, "orthogonal_svd: data.n_cols must equal weights.n_rows"),
    ((4, 3), (3, 1), [], None, RuntimeError, "orthogonal_svd: named_labels.size() must equal weights.n_cols"),
    ((4, 3), (3, 4), list("ABCD"), None, IndexError, "Mat::cols(): indices out of bounds or incorrectly used"),
    ((4, 3), (3, 0), [], "data", ValueError, NAN),
    ((4, 3), (3, 1), ["A"], "data", ValueError, NAN),
    ((4, 3), (3, 1), ["A"], "weights", ValueError, NAN),
    ((4, 3), (3, 1), ["A"], "inf weight", ValueError, NAN),
    ((4, 3), (3, 2), ["A", "B"], "inf weight", ValueError, NAN),
    ((4, 3), (3, 1), ["A"], "lone inf weight", ValueError, NAN),
    ((0, 3), (3, 1), ["A"], "lone inf weight", ValueError, NAN),
    ((4, 3), (3, 2), ["A", "B"], "lone inf weight", ValueError, NAN),
])
def test_errors(x_shape, w_shape, labels, bad, kind, message, rng):
    x, weights = rng.normal(size=x_shape), rng.normal(size=w_shape)
    if bad == "data":
        x[1, 1] = np.inf
    elif bad == "weights":
        weights[0, 0] = np.nan
    elif bad == "inf weight":
        weights[1, -1] = np.inf
    elif bad == "lone inf weight":  # the only entry of its column
        weights[:, -1] = 0.0
        weights[2, -1] = -np.inf
    with pytest.raises(kind) as e:
        w.orthogonal_svd(x, weights, labels)
    assert str(e.value) == message
