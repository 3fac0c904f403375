"""SVD rotation and deflation."""
import numpy as np
import pytest

import _libwexa as w

NAN_MESSAGE = " contains NaN or Inf \u2014 filter or impute rows with non-finite values before calling"


def centred(x):
    return x - x.mean(axis=0)


@pytest.mark.parametrize("shape", [(1, 3), (2, 5), (5, 5), (9, 4), (300, 12), (40, 1), (3, 40)])
def test_rotation_is_orthonormal_right_singular_basis(shape, rng):
    x = centred(rng.normal(size=shape)) if shape[0] > 1 else rng.normal(size=shape)
    n, p = shape
    r = w.wexa_svd(x)
    v, ev, names = r["rotation"], r["eigenvalues"], r["column_names"]
    assert v.shape == (p, p) and ev.shape == (p,)
    assert names == [f"SVD{j + 1}" for j in range(p)]
    np.testing.assert_allclose(v.T @ v, np.eye(p), atol=1e-12)
    s = np.linalg.svd(x, compute_uv=False)
    divisor = n - 1 if n >= 2 else 1
    want = np.zeros(p)
    want[: len(s)] = s**2 / divisor
    np.testing.assert_allclose(ev, want, rtol=1e-10, atol=1e-12 * max(1.0, want.max()))
    # Each axis carries its eigenvalue as variance of the projected data.
    np.testing.assert_allclose(np.sum((x @ v) ** 2, axis=0) / divisor, want, rtol=1e-9, atol=1e-10)
    if n >= 2:
        np.testing.assert_allclose(ev.sum(), x.var(axis=0, ddof=1).sum(), rtol=1e-10)
    assert np.all(np.diff(ev) <= 1e-12 * max(1.0, ev.max()))


def test_no_units_gives_identity_and_no_dimensions_gives_empty():
    r = w.wexa_svd(np.zeros((0, 3)))
    np.testing.assert_array_equal(r["rotation"], np.eye(3))
    np.testing.assert_array_equal(r["eigenvalues"], np.zeros(3))
    r = w.wexa_svd(np.zeros((5, 0)))
    assert r["rotation"].shape == (0, 0) and r["eigenvalues"].shape == (0,) and r["column_names"] == []


def test_one_unit_uses_divisor_one():
    x = np.array([[3.0, 4.0]])
    r = w.wexa_svd(x)
    np.testing.assert_allclose(r["eigenvalues"], [25.0, 0.0])


def test_deterministic_across_calls(rng):
    x = rng.normal(size=(50, 6))
    a, b = w.wexa_svd(x), w.wexa_svd(x)
    np.testing.assert_array_equal(a["rotation"], b["rotation"])
    np.testing.assert_array_equal(a["eigenvalues"], b["eigenvalues"])


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_non_finite_points_are_named(bad):
    x = np.ones((3, 3))
    x[1, 2] = bad
    with pytest.raises(ValueError) as e:
        w.wexa_svd(x)
    assert str(e.value) == "points" + NAN_MESSAGE


@pytest.mark.parametrize("value", [-0.0, 5e-324, np.finfo(float).max / 1e3])
def test_finite_extremes_pass(value):
    x = np.array([[value, 1.0], [0.0, 2.0]])
    assert w.wexa_svd(x)["rotation"].shape == (2, 2)


def test_deflate_with_unit_axis_is_a_projection(rng):
    x = rng.normal(size=(20, 4))
    a = rng.normal(size=4)
    a /= np.linalg.norm(a)
    d = w.deflate(x, a)
    np.testing.assert_allclose(d @ a, 0.0, atol=1e-12)
    np.testing.assert_allclose(w.deflate(d, a), d, atol=1e-12)


def test_deflate_uses_the_axis_as_passed(rng):
    x = rng.normal(size=(6, 3))
    a = np.array([2.0, 0.0, 0.0])
    d = w.deflate(x, a)
    np.testing.assert_allclose(d, x - np.outer(x @ a, a), rtol=1e-14, atol=1e-14)
    np.testing.assert_allclose(d[:, 0], -3 * x[:, 0], rtol=1e-14)


def test_deflate_passes_non_finite_values_through():
    d = w.deflate(np.array([[np.nan, 1.0]]), np.array([0.0, 1.0]))
    assert np.isnan(d[0, 0])


def test_deflate_length_mismatch_is_the_library_size_error():
    with pytest.raises(RuntimeError) as e:
        w.deflate(np.ones((2, 3)), np.ones(2))
    assert str(e.value) == "matrix multiplication: incompatible matrix dimensions: 2x3 and 2x1"


# Shapes on both sides of the split over cores and of the eight-wide dot
# product, plus layouts that the binding converts first.
@pytest.mark.parametrize(
    "shape, layout",
    [((70_000, 13), "C"), ((9, 17), "C"), ((0, 5), "C"), ((5, 0), "C"), ((300, 8), "F"), ((300, 16), "strided")],
)
def test_deflate_matches_numpy_and_leaves_its_input_alone(rng, shape, layout):
    x = rng.normal(size=shape)
    if layout == "F":
        x = np.asfortranarray(x)
    elif layout == "strided":
        x = rng.normal(size=(shape[0], 2 * shape[1]))[:, ::2]
    keep = x.copy()
    a = rng.normal(size=shape[1])
    got = w.deflate(x, a)
    want = x - np.outer(x @ a, a)
    assert got.shape == shape
    scale = np.abs(want).max() if want.size else 1.0
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-12 * scale)
    np.testing.assert_array_equal(x, keep)
