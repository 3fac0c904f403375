"""Complete rotation: named axes verbatim, SVD fill of the parallel deflation."""
import numpy as np
import pytest

import _libwexa as w


def centred(x):
    return x - x.mean(axis=0)


def orthonormal(rng, p, k):
    return np.linalg.qr(rng.normal(size=(p, k)))[0]


def test_no_named_axes_is_wexa_svd(rng):
    x = centred(rng.normal(size=(25, 4)))
    got, svd = w.complete_rotation(x, np.zeros((4, 0)), []), w.wexa_svd(x)
    assert list(got) == ["rotation", "eigenvalues", "column_names"]
    np.testing.assert_array_equal(got["rotation"], svd["rotation"])
    np.testing.assert_array_equal(got["eigenvalues"], svd["eigenvalues"])
    assert got["column_names"] == svd["column_names"]


@pytest.mark.parametrize("n", [200, 5, 1])
def test_named_axes_verbatim_and_fill_carries_the_deflated_variance(n, rng):
    x = centred(rng.normal(size=(n, 7))) if n > 1 else rng.normal(size=(n, 7))
    a = orthonormal(rng, 7, 2)
    r = w.complete_rotation(x, a, ("GMR1", "GMR2"))
    v, ev = r["rotation"], r["eigenvalues"]
    assert r["column_names"] == ["GMR1", "GMR2", "SVD3", "SVD4", "SVD5", "SVD6", "SVD7"]
    assert v[:, :2].tobytes() == a.tobytes()
    np.testing.assert_allclose(v.T @ v, np.eye(7), atol=1e-12)
    np.testing.assert_array_equal(ev[:2], 0.0)
    deflated = x - x @ a @ a.T
    divisor = max(n - 1, 1)
    np.testing.assert_allclose(ev[2:], np.sum((deflated @ v[:, 2:]) ** 2, axis=0) / divisor,
                               rtol=1e-9, atol=1e-12)


def test_all_zero_column_keeps_the_rotation_orthonormal(rng):
    x = centred(rng.normal(size=(30, 6)))
    x[:, 2] = 0.0
    a = rng.normal(size=(6, 2))
    a[2] = 0.0
    a = np.linalg.qr(a)[0]
    v = w.complete_rotation(x, a, ["GMR1", "GMR2"])["rotation"]
    np.testing.assert_allclose(v.T @ v, np.eye(6), atol=1e-12)


def test_as_many_named_axes_as_dimensions_still_checks_the_data(rng):
    a = orthonormal(rng, 3, 3)
    r = w.complete_rotation(rng.normal(size=(4, 3)), a, ["A", "B", "C"])
    assert r["rotation"].tobytes() == a.tobytes()
    np.testing.assert_array_equal(r["eigenvalues"], 0.0)
    x = np.ones((4, 3))
    x[0, 0] = np.nan
    with pytest.raises(ValueError, match="^wexa_svd: input matrix must not contain NaN or Inf$"):
        w.complete_rotation(x, a, ["A", "B", "C"])


@pytest.mark.parametrize("data, axes, labels, kind, message", [
    ((4, 3), (2, 1), [], RuntimeError, "complete_rotation: data.n_cols must equal named_axes.n_rows"),
    ((4, 3), (3, 1), ["A", "B"], RuntimeError,
     "complete_rotation: named_labels.size() must equal named_axes.n_cols"),
    ((4, 3), (3, 4), list("ABCD"), IndexError, "Mat::cols(): indices out of bounds or incorrectly used"),
])
def test_errors(data, axes, labels, kind, message):
    with pytest.raises(kind) as e:
        w.complete_rotation(np.ones(data), np.ones(axes), labels)
    assert str(e.value) == message


@pytest.mark.parametrize("n_units", [4, 1, 0])
@pytest.mark.parametrize("bad", [np.inf, -np.inf, np.nan])
def test_named_axes_non_finite_is_reported_by_the_svd(n_units, bad):
    a = np.zeros((3, 1))
    a[1, 0] = bad
    with pytest.raises(ValueError, match="^wexa_svd: input matrix must not contain NaN or Inf$"):
        w.complete_rotation(np.ones((n_units, 3)), a, ["A"])


def test_labels_must_be_strings():
    with pytest.raises(TypeError):
        w.complete_rotation(np.ones((4, 3)), np.eye(3)[:, :1], [1])
