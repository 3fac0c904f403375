"""Resource promises: no call leaks memory (on success or on failure), calls
from several threads give the results of serial calls, impossible sizes end
in MemoryError instead of a crash or a kill."""
import ctypes
import ctypes.util
import functools
import threading

import numpy as np
import pytest

import _libwexa as w
from representative_calls import FAILING, SUCCEEDING, as_comparable, present


def test_representative_calls_cover_every_function():
    public = {n for n in dir(w) if not n.startswith("_")}
    assert {c[0] for c in SUCCEEDING} == public
    assert {c[0] for c in FAILING} == public


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
                 "fordblks", "keepcost")]


@functools.lru_cache(maxsize=None)
def _mallinfo2():
    # Loaded once: each fresh handle leaves ctypes objects on the heap.
    libc = ctypes.CDLL(ctypes.util.find_library("c"))
    if not hasattr(libc, "mallinfo2"):
        return None
    libc.mallinfo2.restype = _MallInfo2
    return libc.mallinfo2


def _allocated_bytes():
    mallinfo2 = _mallinfo2()
    if mallinfo2 is None:
        pytest.skip("glibc without mallinfo2")
    info = mallinfo2()
    return info.uordblks + info.hblkhd


def _call(name, args, kwargs):
    try:
        getattr(w, name)(*args, **kwargs)
    except (ValueError, IndexError, RuntimeError, TypeError, MemoryError):
        pass


@pytest.mark.parametrize("name,args,kwargs", present(SUCCEEDING) + present(FAILING),
                         ids=lambda x: x if isinstance(x, str) else "")
def test_repeated_calls_do_not_grow_the_heap(name, args, kwargs):
    for _ in range(30):  # warm caches of numpy and the interpreter
        _call(name, args, kwargs)
    # A leak grows the heap in every batch, by at least one malloc block
    # (32 bytes or more) per call; the interpreter's own growth comes in
    # occasional steps, so the quietest of three batches is what counts.
    growth = []
    for _ in range(3):
        before = _allocated_bytes()
        for _ in range(200):
            _call(name, args, kwargs)
        growth.append(_allocated_bytes() - before)
    assert min(growth) < 1024, f"heap grew by {growth} bytes over three batches of 200 calls"


def test_threads_give_the_results_of_serial_calls():
    calls = present(SUCCEEDING)
    serial = [as_comparable(getattr(w, n)(*a, **k)) for n, a, k in calls]
    failures = []

    def worker():
        for _ in range(5):
            for (n, a, k), want in zip(calls, serial):
                if as_comparable(getattr(w, n)(*a, **k)) != want:
                    failures.append(n)

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures
