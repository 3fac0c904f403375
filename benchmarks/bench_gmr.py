"""generalized_means_rotation on n = 2,000 units, d = 50 dimensions, one
numeric target and 40 covariates (20 dense, 20 one-hot dummies that take the
sparse Gram path), 50 penalties, 5 folds; and the Lasso path engine against
scikit-learn's lasso_path with a precomputed Gram matrix on the same
standardised problems (same penalties, same tolerance value, 1000 sweeps).

The engine and the stage breakdown are reached through libwexa_bench.so, a
benchmark-only library (LIBWEXA_BUILD_BENCHMARKS=ON; the test command builds it) under
<build>/benchmarks/: found beside the module, in build/*/benchmarks/, or at
$LIBWEXA_BENCH_LIB. Without it only the module case runs.

    python3 benchmarks/run.py generalized lasso   # the table
    python3 benchmarks/bench_gmr.py               # the stage breakdown
"""
from __future__ import annotations

import ctypes
import glob
import os
import time

import numpy as np

import _libwexa as w
from harness import Case

N, D, N_DENSE, N_FACTORS, N_LEVELS = 2000, 50, 20, 5, 5
N_LAMBDA, K_FOLDS, LASSO_EPS = 50, 5, 0.01


def _bench_library():
    here = os.path.dirname(os.path.abspath(__file__))
    candidates = [os.environ.get("LIBWEXA_BENCH_LIB", ""),
                  os.path.join(os.path.dirname(os.path.abspath(w.__file__)), "benchmarks", "libwexa_bench.so")]
    candidates += sorted(glob.glob(os.path.join(here, "..", "build", "*", "benchmarks", "libwexa_bench.so")))
    for path in candidates:
        if not path or not os.path.exists(path):
            continue
        try:
            lib = ctypes.CDLL(path)
        except OSError:  # e.g. a sanitizer build, which cannot load into a plain interpreter
            continue
        dp, i64 = ctypes.POINTER(ctypes.c_double), ctypes.c_longlong
        lib.wexa_bench_lasso_path.argtypes = [dp, dp, i64, i64, ctypes.c_double, dp, i64, ctypes.c_double,
                                              ctypes.c_int, dp]
        lib.wexa_bench_lasso_path.restype = ctypes.c_int
        lib.wexa_bench_lasso_stages.argtypes = [dp, dp, i64, i64, i64, i64, ctypes.c_int, ctypes.c_int,
                                                ctypes.c_double, dp]
        lib.wexa_bench_lasso_stages.restype = i64
        return lib
    return None


LIB = _bench_library()


def _ptr(a):
    return a.ctypes.data_as(ctypes.POINTER(ctypes.c_double))


def gmr_problem(seed=0):
    """Model matrix [target | 20 dense | 20 dummies] and points that load on
    target and covariates."""
    rng = np.random.default_rng(seed)
    t = rng.normal(size=N)
    dense = rng.normal(size=(N, N_DENSE)) + np.outer(t, rng.normal(scale=0.5, size=N_DENSE))
    levels = rng.integers(0, N_LEVELS, size=(N, N_FACTORS))
    dummies = np.concatenate([(levels[:, [k]] == np.arange(1, N_LEVELS)).astype(float) for k in range(N_FACTORS)],
                             axis=1)
    x = np.column_stack([t, dense, dummies])
    loads = rng.normal(size=(x.shape[1], D)) * (rng.random(size=(x.shape[1], D)) < 0.3)
    v = x @ loads + rng.normal(size=(N, D))
    return v - v.mean(axis=0), x, t


def _gmr_args():
    v, x, t = gmr_problem()
    return (v, x, t, [0], False, 0, [], False, np.zeros((0, 0)), np.zeros(0), [], False, 0, N_LAMBDA, K_FOLDS,
            LASSO_EPS)


def standardised_problem(seed=0):
    """The covariates standardised as the adjustment does, the centred points,
    their Gram form and the penalty path from lambda_max down to 1 % of it."""
    v, x, _ = gmr_problem(seed)
    cov = x[:, 1:]
    z = (cov - cov.mean(axis=0)) / cov.std(axis=0, ddof=1)
    y = v - v.mean(axis=0)
    gram = np.asfortranarray(z.T @ z)
    cross = np.asfortranarray(z.T @ y)
    lambda_max = np.abs(cross).max() / N
    lambdas = np.exp(np.linspace(np.log(lambda_max), np.log(lambda_max * LASSO_EPS), N_LAMBDA))
    return np.asfortranarray(z), np.asfortranarray(y), gram, cross, lambdas


def engine_path(z, y, gram, cross, lambdas, tol):
    p, d = cross.shape
    out = np.empty((len(lambdas), d, p))  # C order: penalty l holds a column-major p x d block
    rc = LIB.wexa_bench_lasso_path(_ptr(gram), _ptr(cross), p, d, float(z.shape[0]), _ptr(lambdas), len(lambdas),
                                   tol, 1000, _ptr(out))
    if rc != 0:
        raise RuntimeError("wexa_bench_lasso_path failed")
    return out


def sklearn_path(z, y, gram, cross, lambdas, tol):
    from sklearn.linear_model import lasso_path
    p, d = cross.shape
    gram_c = np.ascontiguousarray(gram)  # its Gram kernel takes C order (the matrix is symmetric)
    out = np.empty((len(lambdas), d, p))
    for c in range(d):
        _, coefs, _ = lasso_path(z, y[:, c], alphas=lambdas, precompute=gram_c, Xy=np.ascontiguousarray(cross[:, c]),
                                 tol=tol, max_iter=1000, check_input=False)
        out[:, c, :] = coefs.T
    return out


def _path_case(tol):
    def setup():
        return standardised_problem() + (tol,)
    return Case("lasso path engine", f"n2000 q40 d50 50lam tol{tol:g}", setup, engine_path, sklearn_path,
                "sklearn lasso_path(precompute=Gram, Xy)")


CASES = [
    Case("generalized_means_rotation", "n2000 d50 41cols 50lam 5fold", _gmr_args, w.generalized_means_rotation,
         None, "", min_time=1.0),
]
if LIB is not None:
    CASES += [_path_case(1e-3), _path_case(1e-7)]


def breakdown(repeats=3):
    """Median seconds of the adjustment's stages for the x axis of the
    module case, and of the whole call."""
    v, x, _ = gmr_problem()
    xf, vf = np.asfortranarray(x), np.asfortranarray(v)
    stages = []
    for _ in range(repeats):
        seconds = np.zeros(5)
        sel = LIB.wexa_bench_lasso_stages(_ptr(xf), _ptr(vf), N, x.shape[1], D, 1, N_LAMBDA, K_FOLDS, LASSO_EPS,
                                          _ptr(seconds))
        stages.append(seconds)
    whole = []
    args = _gmr_args()
    for _ in range(repeats):
        t0 = time.perf_counter()
        w.generalized_means_rotation(*args)
        whole.append(time.perf_counter() - t0)
    med = np.median(stages, axis=0)
    names = ["screening, standardisation, full Gram form", "fold Gram matrices and profiling",
             "coarse pass (tol 1e-3, whole path)", "fine pass (tol 1e-7, up to best)",
             "final fit (tol 1e-7, up to sel)"]
    print(f"generalized_means_rotation n={N} d={D} p={x.shape[1]} n_lambda={N_LAMBDA} k={K_FOLDS}: "
          f"{1e3 * np.median(whole):.1f} ms (selected penalty index {sel})")
    for name, s in zip(names, med):
        print(f"  {name:<44} {1e3 * s:8.2f} ms")
    print(f"  {'rest (SVDs, completion, conversions)':<44} {1e3 * (np.median(whole) - med.sum()):8.2f} ms")

    z, y, gram, cross, lambdas = standardised_problem()
    # The two stopping rules differ (largest coefficient change against a
    # duality gap relative to ||y||^2), so equal tolerance values give
    # different iterates; driven to convergence both reach the same optimum.
    for ours_tol, their_tol in ((1e-3, 1e-3), (1e-7, 1e-7), (1e-12, 1e-14)):
        ours = engine_path(z, y, gram, cross, lambdas, ours_tol)
        theirs = sklearn_path(z, y, gram, cross, lambdas, their_tol)
        print(f"  path coefficients, tol {ours_tol:g} vs sklearn tol {their_tol:g}: "
              f"max |libwexa - sklearn| = {np.abs(ours - theirs).max():.2e}")


if __name__ == "__main__":
    if LIB is None:
        raise SystemExit("libwexa_bench.so not found: configure with -DLIBWEXA_BUILD_TESTS=ON")
    breakdown()
