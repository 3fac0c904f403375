"""OpenBLAS's thread count is one setting for the whole process, which the
caller's own NumPy may share: no call changes it, whatever count the caller
chose, whether the call succeeds or fails. And results do not depend on it."""
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

import _libwexa as w
from representative_calls import FAILING, SUCCEEDING, as_comparable, present
from wexa import _engine

threadpoolctl = pytest.importorskip("threadpoolctl")


def _blas_thread_counts():
    return {i["filepath"]: i["num_threads"] for i in threadpoolctl.threadpool_info() if i["user_api"] == "blas"}


@pytest.fixture(scope="module")
def caller_counts():
    # 3 is no machine's default here, so a call that put back a default
    # instead of the count it found would be caught.
    with threadpoolctl.threadpool_limits(limits=3, user_api="blas"):
        counts = _blas_thread_counts()
        if not any(n == 3 for n in counts.values()):
            pytest.skip("no multi-threaded OpenBLAS in this process")
        yield counts


def _engine_ccd_null():
    codes = (np.random.default_rng(2).random((120, 4)) < 0.4).astype(float)
    return _engine.ccd_null_curves(codes, np.array([0, 60, 120]), 5, 3, 4, 0)


CALLS = [(getattr(w, n), a, k) for n, a, k in present(SUCCEEDING) + present(FAILING)]
CALLS.append((_engine_ccd_null, (), {}))


@pytest.mark.parametrize("function,args,kwargs", CALLS, ids=lambda x: getattr(x, "__name__", ""))
def test_calls_leave_every_blas_thread_count_as_found(caller_counts, function, args, kwargs):
    try:
        function(*args, **kwargs)
    except (ValueError, IndexError, RuntimeError, TypeError, MemoryError):
        pass
    assert _blas_thread_counts() == caller_counts


# Large enough for OpenBLAS to share out its products and decompositions.
_LARGE_CALLS = """
import pickle, sys
import numpy as np
import _libwexa as w
from representative_calls import as_comparable
rng = np.random.default_rng(11)
adj = rng.poisson(0.7, size=(4000, 190)).astype(float)
points = rng.normal(size=(4000, 19))
x = rng.normal(size=(3000, 60))
x -= x.mean(axis=0)
groups = [(list(range(0, 3000, 2)), list(range(1, 3000, 2)))]
results = [w.node_positions(adj, points, 19), w.wexa_svd(x), w.means_rotation(x, groups)]
sys.stdout.buffer.write(pickle.dumps(as_comparable(results)))
"""


def _large_results(blas_threads):
    env = dict(os.environ)
    env.pop("OPENBLAS_NUM_THREADS", None)
    if blas_threads is not None:
        env["OPENBLAS_NUM_THREADS"] = str(blas_threads)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(__file__)] + sys.path)
    # Under the sanitized stage a child interpreter's own memory, kept until
    # exit, is no finding; the leak check covers the test process itself. So
    # the child needs no allocation stacks either: recording each one with
    # the slow unwinder makes an interpreter start take minutes.
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0:fast_unwind_on_malloc=1:malloc_context_size=1"
    out = subprocess.run([sys.executable, "-c", _LARGE_CALLS], env=env, capture_output=True, check=True)
    return pickle.loads(out.stdout)


def test_results_are_the_same_bits_with_one_blas_thread_or_the_default():
    assert _large_results(None) == _large_results(1)
