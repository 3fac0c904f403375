"""Means rotation: mean-difference axes of group pairs on progressively
deflated, centred points, finished by orthogonal_svd."""
import numpy as np
import pytest

import _libwexa as w


def same(r1, r2):
    np.testing.assert_array_equal(r1["rotation"], r2["rotation"])
    np.testing.assert_array_equal(r1["eigenvalues"], r2["eigenvalues"])
    assert r1["column_names"] == r2["column_names"]


def test_one_pair_in_two_dimensions(rng):
    x = rng.normal(size=(9, 2)) + [5.0, -1.0]
    a, b = [0, 1, 2, 3], [4, 5, 6]
    r = w.means_rotation(x, [(a, b)])
    v, ev = r["rotation"], r["eigenvalues"]
    xc = x - x.mean(axis=0)
    d = xc[a].mean(axis=0) - xc[b].mean(axis=0)
    assert r["column_names"] == ["MR1", "SVD2"]
    assert abs(v[:, 0] @ d / np.linalg.norm(d)) == pytest.approx(1.0, abs=1e-15)
    assert abs(v[:, 0] @ v[:, 1]) < 1e-15
    assert ev[0] == 0.0
    assert ev[1] == pytest.approx(np.sum((xc @ v[:, 1]) ** 2) / 8, rel=1e-12)


def test_mean_axes_are_orthonormal_and_fill_carries_the_remaining_variance(rng):
    x = rng.normal(size=(40, 5))
    pairs = [(range(0, 10), range(10, 20)), (np.arange(20, 30), [30, 31, 32]), ((33,), (34, 35))]
    r = w.means_rotation(x, pairs)
    v, ev = r["rotation"], r["eigenvalues"]
    assert r["column_names"] == ["MR1", "MR2", "MR3", "SVD4", "SVD5"]
    np.testing.assert_allclose(v.T @ v, np.eye(5), atol=1e-12)
    np.testing.assert_array_equal(ev[:3], 0.0)
    xc = x - x.mean(axis=0)
    np.testing.assert_allclose(ev[3:], np.sum((xc @ v[:, 3:]) ** 2, axis=0) / 39, rtol=1e-10)


def test_centring_makes_column_offsets_irrelevant(rng):
    x = rng.normal(size=(20, 4))
    pairs = [([0, 1, 2], [3, 4]), ([5, 6], [7, 8, 9])]
    r1, r2 = w.means_rotation(x, pairs), w.means_rotation(x + [100.0, 0.0, -7.5, 3.0], pairs)
    np.testing.assert_allclose(r2["rotation"], r1["rotation"], atol=1e-11)
    np.testing.assert_allclose(r2["eigenvalues"], r1["eigenvalues"], rtol=1e-11)


def test_swapping_the_groups_of_a_pair_changes_nothing(rng):
    x = rng.normal(size=(20, 4))
    same(w.means_rotation(x, [([0, 1, 2], [3, 4]), ([5, 6], [7, 8, 9])]),
         w.means_rotation(x, [([3, 4], [0, 1, 2]), ([7, 8, 9], [5, 6])]))


def test_a_repeated_index_counts_once_per_listing(rng):
    x = rng.normal(size=(6, 3))
    xc = x - x.mean(axis=0)
    d = (2 * xc[0] + xc[1]) / 3 - xc[2]
    v = w.means_rotation(x, [([0, 1, 0], [2])])["rotation"]
    assert abs(v[:, 0] @ d / np.linalg.norm(d)) == pytest.approx(1.0, abs=1e-15)


def test_as_many_pairs_as_dimensions(rng):
    r = w.means_rotation(rng.normal(size=(5, 2)), [([0], [1]), ([2], [3, 4])])
    assert r["column_names"] == ["MR1", "MR2"]
    np.testing.assert_array_equal(r["eigenvalues"], 0.0)
    np.testing.assert_allclose(r["rotation"].T @ r["rotation"], np.eye(2), atol=1e-12)


def test_list_subclass_tuples_ranges_and_numpy_integers_are_accepted(rng):
    x = rng.normal(size=(6, 3))
    plain = w.means_rotation(x, [[[0, 1], [2, 3]]])
    class Pairs(list):
        pass
    same(plain, w.means_rotation(x, Pairs([(range(2), np.array([2, 3]))])))
    same(plain, w.means_rotation(x, [((np.int64(0), True), [2, 3])]))


class Lying:
    """A sequence whose reported length disagrees with what it yields."""

    def __init__(self, items, length):
        self.items, self.length = items, length

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        return self.items[i]


@pytest.mark.parametrize("pairs, message", [
    ([(Lying([3], 2), [4])], "group_pairs[0][0] yielded fewer items than its length (1 of 2)"),
    ([([0], [1]), ([2], Lying([], 3))], "group_pairs[1][1] yielded fewer items than its length (0 of 3)"),
    # Reported before any numeric work, even ahead of an index out of range.
    ([([9], [1]), (Lying([1, 2], 5), [0])], "group_pairs[1][0] yielded fewer items than its length (2 of 5)"),
])
def test_a_shorter_iteration_is_refused(rng, pairs, message):
    with pytest.raises(RuntimeError) as e:
        w.means_rotation(rng.normal(size=(6, 3)), pairs)
    assert str(e.value) == message


def test_a_longer_iteration_is_out_of_bounds(rng):
    with pytest.raises(IndexError, match=r"^Mat::operator\(\): index out of bounds$"):
        w.means_rotation(rng.normal(size=(6, 3)), [(Lying([3, 1, 2], 2), [4])])


def test_python_errors_of_the_caller_propagate():
    class Broken:
        def __len__(self):
            raise KeyError("broken")

        def __getitem__(self, i):
            return 0

    with pytest.raises(KeyError):
        w.means_rotation(np.ones((3, 2)), [([0], [1]), Broken()])


def test_group_pairs_must_be_a_list():
    with pytest.raises(TypeError):
        w.means_rotation(np.ones((3, 2)), (([0], [1]),))


POINTS = np.arange(15.0).reshape(5, 3) ** 1.5


@pytest.mark.parametrize("pairs, kind, message", [
    ([], RuntimeError, "Unable to rotate without 2 groups."),
    ([([0], [1], [2])], RuntimeError, "group_pairs[0] must be a length-2 sequence (a, b)"),
    ([([0], [1]), ([2],)], RuntimeError, "group_pairs[1] must be a length-2 sequence (a, b)"),
    # Conversion runs over the whole list before any numeric work.
    ([([9], [1]), [[0], [1], [2]]], RuntimeError, "group_pairs[1] must be a length-2 sequence (a, b)"),
    ([([9], [1]), 7], RuntimeError, "std::bad_cast"),
    ([([0], 1)], RuntimeError, None),
    ([([0], [-1])], RuntimeError, None),
    ([([0], [1.0])], RuntimeError, None),
    ([([0], [5])], IndexError, "Mat::elem(): index out of bounds"),
    ([([0], [])], RuntimeError, "Mat::init(): requested size is not compatible with row vector layout"),
    ([([0], [1]), ([1, 2], [2, 1])], RuntimeError,
     "group_pairs[1]: the two group means coincide on the working data"),
    # A repeated pair leaves only rounding noise after the first deflation.
    ([([0, 3], [1]), ([0, 3], [1])], RuntimeError,
     "group_pairs[1]: the two group means coincide on the working data"),
    ([([0], [1]), ([1], [2]), ([2], [3]), ([3], [4])], IndexError,
     "Mat::cols(): indices out of bounds or incorrectly used"),
])
def test_errors_in_their_order(pairs, kind, message):
    with pytest.raises(kind) as e:
        w.means_rotation(POINTS, pairs)
    if message is not None:
        assert str(e.value) == message


@pytest.mark.parametrize("scale", [1e13, 1e100])
def test_an_exact_difference_beside_huge_values_is_an_axis(scale):
    points = np.array([[scale, 1], [-scale, 1], [scale, -1], [-scale, -1]])
    r = w.means_rotation(points, [([0, 1], [2, 3])])
    assert r["column_names"] == ["MR1", "SVD2"]
    np.testing.assert_array_equal(np.abs(r["rotation"]), [[0.0, 1.0], [1.0, 0.0]])


@pytest.mark.parametrize("n_pairs, kind", [(1, ValueError), (3, None)])
def test_non_finite_points_are_reported_only_when_an_svd_runs(n_pairs, kind):
    x = POINTS.copy()
    x[4, 2] = np.nan
    pairs = [([0], [1]), ([1], [2]), ([2], [3])][:n_pairs]
    if kind is None:
        assert np.isnan(w.means_rotation(x, pairs)["rotation"]).any()
    else:
        with pytest.raises(kind, match="^wexa_svd: input matrix must not contain NaN or Inf$"):
            w.means_rotation(x, pairs)
