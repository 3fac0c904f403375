"""Point-centroid correlation: r over all unit pairs of the pairwise
differences, with the Fisher-z interval whose sample size is the pair count."""
import numpy as np
import pytest
from scipy.stats import norm

import _libwexa as w


def pairwise_r(points, centroids):
    """r per dimension computed the direct way: every pair formed."""
    n, p = points.shape
    i, j = np.triu_indices(n, k=1)
    pd = points[i] - points[j]
    cd = centroids[i, :p] - centroids[j, :p]
    return np.array([np.corrcoef(pd[:, k], cd[:, k])[0, 1] for k in range(p)])


def fisher_bounds(r, n_units, conf_level=0.95):
    half = norm.ppf((conf_level + 1) / 2) / np.sqrt(n_units * (n_units - 1) / 2 - 3)
    return np.tanh(np.arctanh(r) - half), np.tanh(np.arctanh(r) + half)


def _random(rng, n, p):
    x = rng.normal(size=(n, p))
    return x, 0.6 * x + rng.normal(size=(n, p))


def _sorted(rng, n, p):
    x, c = _random(rng, n, p)
    return np.sort(x, axis=0), np.sort(c, axis=0)[::-1] + 0.1 * x


def _shifted(rng, n, p):
    x, c = _random(rng, n, p)
    return x + 1e6, c - 3e6


def _ties(rng, n, p):
    x, c = _random(rng, n, p)
    return np.round(x), np.round(2 * c) / 2


@pytest.mark.parametrize("make", [_random, _sorted, _shifted, _ties], ids=["random", "sorted", "shifted", "ties"])
@pytest.mark.parametrize("n", [4, 57, 1500])
def test_agrees_with_the_direct_pairwise_computation(make, n, rng):
    points, centroids = make(rng, n, 3)
    got = w.wexa_correlation(points, centroids)
    assert got.shape == (3, 3)
    np.testing.assert_allclose(got[:, 0], pairwise_r(points, centroids), rtol=0, atol=1e-12)
    lower, upper = fisher_bounds(got[:, 0], n)
    # The quantile is Acklam's approximation, within 1.15e-9 of the exact one.
    np.testing.assert_allclose(got[:, 1], lower, rtol=0, atol=1e-8)
    np.testing.assert_allclose(got[:, 2], upper, rtol=0, atol=1e-8)


def test_interval_uses_the_pair_count_as_sample_size(rng):
    # Ten units make 45 pairs: the half-width in z is z(0.975) / sqrt(42).
    points, centroids = _random(rng, 10, 2)
    got = w.wexa_correlation(points, centroids, 0.95)
    z = 1.959963984540054
    for r, lo, hi in got:
        assert abs(lo - np.tanh(np.arctanh(r) - z / np.sqrt(42))) < 1e-8
        assert abs(hi - np.tanh(np.arctanh(r) + z / np.sqrt(42))) < 1e-8
    narrower = w.wexa_correlation(points, centroids, 0.5)
    assert np.all(narrower[:, 2] - narrower[:, 1] < got[:, 2] - got[:, 1])


def test_a_million_units_are_unmoved_by_a_shift(rng):
    # Far too many pairs to form. The differences, and so r, do not change
    # when a constant is added; sums that were not centred would lose digits.
    points, centroids = _random(rng, 1_000_000, 2)
    base = w.wexa_correlation(points, centroids)
    shifted = w.wexa_correlation(points + 1e6, centroids - 5e5)
    np.testing.assert_allclose(shifted, base, rtol=0, atol=1e-12)
    assert np.all(np.abs(base[:, 0] - 0.6 / np.sqrt(1.36)) < 5e-3)


def test_three_units_give_the_whole_interval(rng):
    points, centroids = _random(rng, 3, 2)
    got = w.wexa_correlation(points, centroids)
    assert np.all(np.abs(got[:, 0]) < 1)
    np.testing.assert_array_equal(got[:, 1:], [[-1.0, 1.0], [-1.0, 1.0]])


def test_constant_dimension_gives_a_nan_row(rng):
    points, centroids = _random(rng, 8, 3)
    points[:, 1] = 0.1
    centroids[:, 2] = -7.3
    got = w.wexa_correlation(points, centroids)
    assert np.all(np.isfinite(got[0]))
    assert np.all(np.isnan(got[1:]))


def test_points_equal_to_centroids(rng):
    points, _ = _random(rng, 20, 3)
    got = w.wexa_correlation(points, points)
    np.testing.assert_allclose(got[:, 0], 1.0, rtol=0, atol=1e-15)
    for r, lo, hi in got:
        if r == 1.0:
            assert lo == hi == 1.0
        elif r > 1.0:  # rounding above 1: nothing is clamped
            assert np.isnan(lo) and np.isnan(hi)


@pytest.mark.parametrize("conf_level", [0.0, 1.0])
def test_conf_level_extremes(conf_level, rng):
    points, centroids = _random(rng, 12, 2)
    got = w.wexa_correlation(points, centroids, conf_level)
    if conf_level == 0.0:
        np.testing.assert_allclose(got[:, 1], np.tanh(np.arctanh(got[:, 0])), rtol=1e-15)
        np.testing.assert_array_equal(got[:, 2], got[:, 1])
    else:
        assert np.all(np.isfinite(got[:, 0])) and np.all(np.isnan(got[:, 1:]))


def test_extra_centroid_rows_and_columns_are_never_read(rng):
    points, centroids = _random(rng, 15, 2)
    wider = np.hstack([centroids, np.full((15, 2), np.nan)])
    taller = np.vstack([wider, rng.normal(size=(4, 4))])
    np.testing.assert_array_equal(w.wexa_correlation(points, taller), w.wexa_correlation(points, centroids))


def test_swapping_arguments_keeps_r(rng):
    points, centroids = _random(rng, 30, 3)
    np.testing.assert_allclose(
        w.wexa_correlation(centroids, points)[:, 0], w.wexa_correlation(points, centroids)[:, 0], atol=1e-14
    )


def test_non_finite_values_only_spoil_their_dimension(rng):
    points, centroids = _random(rng, 9, 3)
    points[4, 0] = np.nan
    centroids[2, 2] = np.inf
    got = w.wexa_correlation(points, centroids)
    assert np.all(np.isnan(got[[0, 2]])) and np.all(np.isfinite(got[1]))


@pytest.mark.parametrize(
    "n, p, rows, q, error, message",
    [
        (5, 2, 4, 2, IndexError, "Mat::elem(): index out of bounds"),
        (2, 2, 1, 2, IndexError, "Mat::elem(): index out of bounds"),
        (5, 3, 5, 2, IndexError, "Mat::operator(): index out of bounds"),
        (6, 2, 3, 0, IndexError, "Mat::operator(): index out of bounds"),
        (1, 2, 1, 2, IndexError, "Mat::operator(): index out of bounds"),
        (0, 1, 0, 1, IndexError, "Mat::operator(): index out of bounds"),
        (2, 2, 2, 2, IndexError, "Mat::operator(): index out of bounds"),
        (2, 2, 2, 3, RuntimeError, "cor(): incompatible matrix dimensions: 1x2 and 3x1"),
        (2, 3, 2, 1, RuntimeError, "cor(): incompatible matrix dimensions: 1x3 and 1x1"),
    ],
)
def test_errors(n, p, rows, q, error, message, rng):
    with pytest.raises(error) as e:
        w.wexa_correlation(rng.normal(size=(n, p)), rng.normal(size=(rows, q)))
    assert str(e.value) == message


def test_single_pair_with_one_dimension_is_a_nan_row():
    got = w.wexa_correlation(np.array([[1.0], [3.0]]), np.array([[2.0], [0.5], [9.0]]))
    assert got.shape == (1, 3) and np.all(np.isnan(got))


@pytest.mark.parametrize("n", [0, 1, 2, 7])
def test_no_dimensions_give_an_empty_result(n):
    assert w.wexa_correlation(np.zeros((n, 0)), np.zeros((n, 0))).shape == (0, 3)


def test_registration():
    x = np.arange(12.0).reshape(6, 2) ** 2
    np.testing.assert_array_equal(
        w.wexa_correlation(centroids=x[::-1], conf_level=0.9, points=x), w.wexa_correlation(x, x[::-1], 0.9)
    )
    np.testing.assert_array_equal(w.wexa_correlation(x, x, 1), w.wexa_correlation(x, x, 1.0))
    with pytest.raises(TypeError):
        w.wexa_correlation(x, x, None)
