"""wexa._engine — compiled passes of the wexa package over whole tables"""

from typing import Annotated

import numpy
from numpy.typing import NDArray


def accumulate_grouped(codes: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cpu', writable=False)], boundaries: Annotated[NDArray[numpy.int64], dict(shape=(None,), order='C', device='cpu', writable=False)], units: Annotated[NDArray[numpy.int64], dict(shape=(None,), order='C', device='cpu', writable=False)], n_units: int, window_back: int, window_forward: int = 0, binary: bool = True, ordered: bool = False, out: object | None = None) -> object:
    """
    accumulate_grouped(codes, boundaries, units, n_units, window_back, window_forward=0, binary=True,
                       ordered=False, out=None)

    Per-unit sums of the stanza-window connection rows of a table grouped by conversation.

    codes: (n_lines, n_codes) float64, the lines of each conversation in time order, conversations
    one after another. boundaries: int64, n_conversations + 1 offsets from 0 to n_lines, strictly
    increasing; conversation c is lines boundaries[c]:boundaries[c + 1]. units: int64, one unit
    index in [0, n_units) per line. Windows, binary and ordered as accumulate_stanza.

    Returns the (n_units, n_connections) sums; with out (float64, C-contiguous, writable, that
    shape) the rows are added to out, which is returned. The rows are formed as accumulate_stanza
    forms them and added in line order, conversation by conversation; nothing is added when an
    argument is rejected (ValueError). Runs without the interpreter lock.
    """

def ccd_null_curves(codes: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cpu', writable=False)], boundaries: Annotated[NDArray[numpy.int64], dict(shape=(None,), order='C', device='cpu', writable=False)], max_window: int, min_overlap: int, replicates: int, seed: int) -> tuple:
    """
    ccd_null_curves(codes, boundaries, max_window, min_overlap, replicates, seed)

    The frob_unbiased_signed curve of ccd_window (lags 0..max_window) for the lines as given and for
    `replicates` shuffles of the lines within each conversation.

    codes: (n_lines, n_codes) float64, conversations one after another, each in time order.
    boundaries: int64, n_conversations + 1 offsets from 0 to n_lines, strictly increasing.
    min_overlap >= 1. Shuffle r is drawn from (seed, r) alone, so the curves do not depend on the
    number of threads. All curves are computed alike (to rounding, those of ccd_window), so a
    shuffle that leaves the lines as they were gives exactly the observed curve.

    Returns (observed, null): float64 arrays of shape (max_window + 1,) and (replicates,
    max_window + 1). ValueError for bad arguments. Runs without the interpreter lock, replicates
    split over the available cores.
    """

def ccd_window_with_null(codes: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cpu', writable=False)], boundaries: Annotated[NDArray[numpy.int64], dict(shape=(None,), order='C', device='cpu', writable=False)], max_window: int, min_overlap: int, replicates: int, seed: int) -> dict:
    """
    ccd_window_with_null(codes, boundaries, max_window, min_overlap, replicates, seed)

    ccd_window's record of the lines as given and the null curves of ccd_null_curves, from one pass
    that computes both alike (same arguments, same shuffles).

    Returns a dict with the keys of _libwexa.ccd_window (window_size, peak_lag, lag, frob,
    frob_sq_unbiased, frob_unbiased_signed, total_weight: lags 0..max_window) and null, float64 of
    shape (replicates, max_window + 1). Codes that are all 0 or 1 are counted as bits; the values
    agree with ccd_window to rounding. ValueError for bad arguments. Runs without the interpreter
    lock, replicates split over the available cores.
    """
