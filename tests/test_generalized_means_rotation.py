"""Generalized means rotation: the GMR axes, their orthogonalisation, the
completion, the Lasso settings and the errors on the way."""
import os

import numpy as np
import pytest

import _libwexa as w


NO_Y = dict(has_y=False, y_model=np.zeros((0, 0)), y_target=np.zeros(0), y1_cols=[], y_categorical=False,
            y_n_groups=0)


def gmr(V, x_model, x_target, x1_cols=(0,), x_categorical=False, x_n_groups=0, x_subset=(), **kw):
    args = dict(NO_Y)
    args.update(kw)
    return w.generalized_means_rotation(V, x_model, x_target, list(x1_cols), x_categorical, x_n_groups,
                                        list(x_subset), **args)


def unit(v):
    return v / np.linalg.norm(v)


def confounded(rng, n=200, d=6):
    """Points that move with a target along e0 and with a correlated
    covariate along e1; the model matrix holds the target, the covariate,
    noise columns and a one-hot block (the sparse Gram path)."""
    t = rng.normal(size=n)
    c = 0.8 * t + 0.6 * rng.normal(size=n)
    V = np.outer(t, np.eye(d)[0]) + 2.0 * np.outer(c, np.eye(d)[1]) + 0.3 * rng.normal(size=(n, d))
    dummies = np.eye(5)[np.arange(n) % 5][:, :4]
    X = np.column_stack([t, c, rng.normal(size=(n, 3)), dummies])
    return V - V.mean(axis=0), X, t


def test_covariate_adjustment_removes_the_confounder(rng):
    V, X, t = confounded(rng)
    r = gmr(V, X, t)
    R = r["rotation"]
    assert r["column_names"] == ["GMR1", "SVD2", "SVD3", "SVD4", "SVD5", "SVD6"]
    np.testing.assert_array_equal(r["eigenvalues"][:2], [0.0, 0.0])
    np.testing.assert_allclose(R.T @ R, np.eye(6), atol=1e-12)
    assert R[0, 0] > 0.99  # adjusted: the target's own direction, positively oriented
    unadjusted = gmr(V, X[:, :1], t)["rotation"][:, 0]
    assert abs(unadjusted[1]) > 0.5  # the covariate's direction leaks in without adjustment
    # Without covariates the axis is the normalised covariance with the target.
    np.testing.assert_allclose(unadjusted, unit(V.T @ (t - t.mean())), atol=1e-14)


def test_second_axis_from_svd_and_completion(rng):
    V, X, t = confounded(rng, n=120, d=5)
    r = gmr(V, X, t)
    R, ev = r["rotation"], r["eigenvalues"]
    g1 = R[:, 0]
    D1 = V - np.outer(V @ g1, g1)
    lead = np.linalg.svd(D1)[2][0]
    assert abs(abs(lead @ R[:, 1]) - 1.0) < 1e-10
    # The rest is the completion of the doubly deflated points.
    done = w.complete_rotation(V - np.outer(V @ g1, g1) - np.outer(V @ R[:, 1], R[:, 1]), R[:, :2], ["GMR1", "SVD2"])
    np.testing.assert_array_equal(done["rotation"][:, :2], R[:, :2])
    np.testing.assert_allclose(np.abs(done["rotation"]), np.abs(R), atol=1e-10)
    np.testing.assert_allclose(done["eigenvalues"], ev, rtol=1e-10, atol=1e-14)
    assert done["column_names"] == r["column_names"]


def test_second_gmr_axis_is_fitted_on_the_x_deflated_points(rng):
    V, X, t = confounded(rng, n=150, d=5)
    s = rng.normal(size=150)
    V = V + np.outer(s, [0, 0, 1.5, 0, 0])
    r = gmr(V, X, t, has_y=True, y_model=s[:, None], y_target=s, y1_cols=[0], y_categorical=False, y_n_groups=0)
    R = r["rotation"]
    assert r["column_names"] == ["GMR1", "GMR2", "SVD3", "SVD4", "SVD5"]
    np.testing.assert_array_equal(r["eigenvalues"][:2], [0.0, 0.0])
    g1 = R[:, 0]
    D1 = V - np.outer(V @ g1, g1)
    want = unit(D1.T @ (s - s.mean()))
    want = unit(want - (want @ g1) * g1)
    np.testing.assert_allclose(R[:, 1], want, atol=1e-12)
    np.testing.assert_allclose(R.T @ R, np.eye(5), atol=1e-12)


def test_subset_restricts_only_the_x_axis(rng):
    V, X, t = confounded(rng, n=100, d=4)
    subset = [int(i) for i in rng.permutation(100)[:60]]
    r = gmr(V, X, t, x_subset=subset)
    alone = gmr(V[subset], X[subset], t[subset])
    np.testing.assert_array_equal(r["rotation"][:, 0], alone["rotation"][:, 0])
    g1 = r["rotation"][:, 0]
    lead = np.linalg.svd(V - np.outer(V @ g1, g1))[2][0]
    assert abs(abs(lead @ r["rotation"][:, 1]) - 1.0) < 1e-10


def test_categorical_target_and_group_contrast(rng):
    n, d = 90, 4
    groups = np.arange(n) % 3
    V = rng.normal(size=(n, d)) + np.array([[0, 0, 0, 0], [2, 1, 0, 0], [0, 3, 1, 0]])[groups]
    X = np.column_stack([groups == 1, groups == 2, rng.normal(size=n)]).astype(float)
    target = groups.astype(float)
    r = gmr(V, X, target, x1_cols=[0, 1], x_categorical=True, x_n_groups=3)
    R = r["rotation"]
    assert np.linalg.norm(R[:, 0]) == pytest.approx(1.0, abs=1e-14)
    contrast = unit(V[groups == 0].mean(axis=0) - V[groups == 1].mean(axis=0))
    assert abs(R[:, 1] @ contrast) < 1e-12
    assert np.linalg.norm(R[:, 1]) == pytest.approx(1.0, abs=1e-14)
    # The contrast is not orthogonal to GMR1, so neither is the second axis.
    assert abs(R[:, 0] @ contrast) > 1e-3
    assert abs(R[:, 0] @ R[:, 1]) > 1e-6
    # Without group 1 there is no contrast and the first two axes are orthonormal.
    keep = groups != 1
    r2 = gmr(V[keep], X[keep][:, [1, 2]], target[keep], x1_cols=[0], x_categorical=True, x_n_groups=3)
    R2 = r2["rotation"]
    np.testing.assert_allclose(R2[:, :2].T @ R2[:, :2], np.eye(2), atol=1e-12)


def test_categorical_without_covariates_matches_numeric_axis(rng):
    n = 60
    labels = (np.arange(n) % 2).astype(float)
    V = rng.normal(size=(n, 3)) + np.outer(labels, [1.0, -2.0, 0.5])
    cat = gmr(V, labels[:, None], labels, x_categorical=True, x_n_groups=2)["rotation"][:, 0]
    num = gmr(V, labels[:, None], labels)["rotation"][:, 0]
    assert abs(abs(cat @ num) - 1.0) < 1e-12


def test_deterministic(rng):
    V, X, t = confounded(rng, n=80, d=4)
    a, b = gmr(V, X, t, n_lambda=20, k_folds=3), gmr(V, X, t, n_lambda=20, k_folds=3)
    np.testing.assert_array_equal(a["rotation"], b["rotation"])
    np.testing.assert_array_equal(a["eigenvalues"], b["eigenvalues"])


def test_lasso_settings_and_folds_are_used(rng):
    V, X, t = confounded(rng, n=80, d=4)
    base = gmr(V, X, t)["rotation"][:, 0]
    np.testing.assert_array_equal(base, gmr(V, X, t, n_lambda=50, k_folds=5, lasso_eps=0.01)["rotation"][:, 0])
    for kw in [dict(n_lambda=1), dict(lasso_eps=1.0), dict(k_folds=1), dict(k_folds=-4), dict(lasso_eps=3.0)]:
        r = gmr(V, X, t, **kw)["rotation"]
        np.testing.assert_allclose(r.T @ r, np.eye(4), atol=1e-12)
    # k_folds 1 and 2 both mean two folds.
    np.testing.assert_array_equal(gmr(V, X, t, k_folds=1)["rotation"], gmr(V, X, t, k_folds=2)["rotation"])


@pytest.mark.parametrize("kw, message", [
    (dict(n_lambda=0), "lasso_target_fit: n_lambda must be >= 1"),
    (dict(n_lambda=-3), "lasso_target_fit: n_lambda must be >= 1"),
    (dict(lasso_eps=0.0), "lasso_target_fit: lasso_eps must be finite and > 0"),
    (dict(lasso_eps=-0.01), "lasso_target_fit: lasso_eps must be finite and > 0"),
    (dict(lasso_eps=float("nan")), "lasso_target_fit: lasso_eps must be finite and > 0"),
    (dict(lasso_eps=float("inf")), "lasso_target_fit: lasso_eps must be finite and > 0"),
])
@pytest.mark.parametrize("with_covariates", [True, False])
def test_unusable_lasso_settings_raise_value_error(rng, kw, message, with_covariates):
    V, X, t = confounded(rng, n=40, d=3)
    with pytest.raises(ValueError) as e:
        gmr(V, X if with_covariates else X[:, :1], t, **kw)
    assert str(e.value) == message


@pytest.mark.skipif(os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") >= 64 << 30,
                    reason="the path would fit in this machine's memory")
def test_path_longer_than_memory_is_a_memory_error(rng):
    V, X, t = confounded(rng, n=20, d=3)
    with pytest.raises(MemoryError, match="^lasso_target_fit: requested size is too large$"):
        gmr(V, X, t, n_lambda=2**31 - 1)


def test_failures(rng):
    V, X, t = confounded(rng, n=30, d=3)
    cases = [
        (dict(x_subset=[0, 30]), IndexError, "Mat::elem(): index out of bounds"),
        (dict(x_subset=[-1]), IndexError, "Mat::elem(): index out of bounds"),
        (dict(x1_cols=[9]), IndexError, "Mat::operator(): index out of bounds"),
        (dict(x1_cols=[-2]), IndexError, "Mat::operator(): index out of bounds"),
        (dict(x_categorical=True, x_n_groups=1), RuntimeError,
         "gmr_direction: x_n_groups must be >= 2 for categorical target"),
        (dict(has_y=True, y_model=X, y_target=t, y1_cols=[0], y_categorical=True, y_n_groups=-1), RuntimeError,
         "gmr_direction: x_n_groups must be >= 2 for categorical target"),
    ]
    for kw, kind, message in cases:
        with pytest.raises(kind) as e:
            gmr(V, X, t, **kw)
        assert str(e.value) == message, kw
    with pytest.raises(RuntimeError, match=r"^gmr_direction: target has zero variance after centering$"):
        gmr(V, np.ones((30, 1)), np.ones(30))
    with pytest.raises(RuntimeError, match=r"^gmr_direction: resulting direction has zero norm$"):
        gmr(V, np.column_stack([np.ones(30), t]), t)  # a constant target column explains nothing
    with pytest.raises(RuntimeError, match=r"^mean\(\): object has no elements$"):
        gmr(np.zeros((0, 3)), np.zeros((0, 1)), np.zeros(0))
    # The y axis in the span of the x axis.
    with pytest.raises(RuntimeError, match="^generalized_means_rotation: y_vector has zero norm after orthogonalization$"):
        gmr(V[:, :1], X[:, :1], t)
    # Rows of groups 0 and 1 beyond the points.
    labels = (np.arange(40) % 2).astype(float)
    with pytest.raises(IndexError, match=r"^Mat::elem\(\): index out of bounds$"):
        gmr(V, labels[:, None], labels, x_categorical=True, x_n_groups=2)
    bad = V.copy()
    bad[3, 1] = np.nan
    with pytest.raises(ValueError, match="^wexa_svd: input matrix must not contain NaN or Inf$"):
        gmr(bad, X[:, :1], t)


def shifted_groups(rng, n=20, d=4):
    """Points whose first column is shifted in group 1 (half of the rows)."""
    g = (np.arange(n) >= n // 2).astype(float)
    V = rng.normal(size=(n, d))
    V[:, 0] += 3.0 * g
    return V, g


@pytest.mark.parametrize("categorical", [True, False])
@pytest.mark.parametrize("extra", ["intercept", "constant", "copy of the target", "intercept first"])
def test_covariates_that_cannot_enter_leave_the_targets_own_axis(rng, categorical, extra):
    V, g = shifted_groups(rng)
    t = g if categorical else g + 0.1 * rng.normal(size=20)
    model, cols = {"intercept": (np.column_stack([t, np.ones(20)]), [0]),
                   "constant": (np.column_stack([t, np.full(20, -4.0)]), [0]),
                   "copy of the target": (np.column_stack([t, t]), [0]),
                   "intercept first": (np.column_stack([np.ones(20), t]), [1])}[extra]
    alone = gmr(V, t[:, None], t, x_categorical=categorical, x_n_groups=2)["rotation"]
    got = gmr(V, model, t, x1_cols=cols, x_categorical=categorical, x_n_groups=2)["rotation"]
    np.testing.assert_allclose(np.abs(got), np.abs(alone), atol=1e-10)
    assert abs(got[0, 0]) > 0.9  # the group direction, not a coordinate axis


@pytest.mark.parametrize("case", ["subset of one group", "all rows in one group", "constant target column"])
def test_zero_between_group_scatter_is_refused(rng, case):
    V, g = shifted_groups(rng)
    kw = {"subset of one group": dict(x_model=g[:, None], x_target=g, x_subset=[10, 12, 15, 19]),
          "all rows in one group": dict(x_model=np.column_stack([g, rng.normal(size=20)]), x_target=np.ones(20)),
          "constant target column": dict(x_model=np.column_stack([np.ones(20), rng.normal(size=20)]),
                                         x_target=g)}[case]
    with pytest.raises(RuntimeError, match=r"^gmr_direction: between-group scatter is zero$"):
        gmr(V, x_categorical=True, x_n_groups=2, **kw)


@pytest.mark.parametrize("categorical, kind, message", [
    (False, ValueError, "wexa_svd: input matrix must not contain NaN or Inf"),
    (True, IndexError, "Mat::col(): index out of bounds"),
])
def test_non_finite_values_reach_the_same_error_whatever_the_other_covariates(rng, categorical, kind, message):
    V, g = shifted_groups(rng)
    t = g if categorical else g + 0.1 * rng.normal(size=20)
    c = rng.normal(size=20)
    bad_c = c.copy()
    bad_c[3] = np.nan
    bad_V = V.copy()
    bad_V[5, 1] = np.nan
    calls = [
        (V, np.column_stack([t, bad_c])),  # the only covariate
        (V, np.column_stack([t, bad_c, c])),  # next to a finite one
        (V, np.column_stack([t, np.where(np.isnan(bad_c), np.inf, bad_c)])),
        (bad_V, np.column_stack([t, c])),
        (bad_V, np.column_stack([t, np.ones(20)])),
        (bad_V, t[:, None]),
    ]
    for points, model in calls:
        with pytest.raises(kind) as e:
            gmr(points, model, t, x_categorical=categorical, x_n_groups=2)
        assert str(e.value) == message


def test_argument_kinds(rng):
    V, X, t = confounded(rng, n=30, d=3)
    with pytest.raises(TypeError):
        w.generalized_means_rotation(V, X, t, [0], 1, 0, [], False, np.zeros((0, 0)), np.zeros(0), [], False, 0)
    with pytest.raises(TypeError):
        w.generalized_means_rotation(V, X, t, [0], False, 0, [], False, np.zeros((0, 0)), np.zeros(0), [], False, 0,
                                     n_lambda=2.5)
    # Keywords in any order; tuples and ranges for the index sequences.
    r = w.generalized_means_rotation(y_n_groups=0, y_categorical=False, y1_cols=(), y_target=np.zeros(0),
                                     y_model=np.zeros((0, 0)), has_y=False, x_subset=range(30), x_n_groups=0,
                                     x_categorical=False, x1_cols=(0,), x_target=t, x_model=np.asfortranarray(X),
                                     V=V, lasso_eps=0.01)
    np.testing.assert_array_equal(r["rotation"], gmr(V, X, t)["rotation"])
