"""wexa._engine — compiled passes of the wexa package over whole tables"""

from collections.abc import Sequence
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

def keep_strongest_lines(codes: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cpu', writable=False)], boundaries: Annotated[NDArray[numpy.int64], dict(shape=(None,), order='C', device='cpu', writable=False)], units: Annotated[NDArray[numpy.int64], dict(shape=(None,), order='C', device='cpu', writable=False)], n_units: int, ties: Annotated[NDArray[numpy.int64], dict(shape=(None,), order='C', device='cpu', writable=False)], window_back: int, binary: bool = True, ordered: bool = False, keep: int = 1, with_sums: bool = False, numbered: bool = False) -> dict:
    """
    keep_strongest_lines(codes, boundaries, units, n_units, ties, window_back, binary=True, ordered=False,
                         keep=1, with_sums=False, numbered=False)

    Per unit and connection, the `keep` strongest contributions of the lines to the sums of
    accumulate_grouped (back windows, window_forward 0), each with the earlier line that brought the
    other code.

    codes, boundaries, units, n_units as accumulate_grouped; ties: int64, one key per line; keep >= 1.
    A contribution is a nonzero entry of a line's accumulate_stanza row (the same bits), recorded for
    the line's unit. Rank: larger weight first (NaN last), then the smaller tie key (pass the data
    rows: among equal weights, and in binary mode every weight is 1, the earlier data row wins), then
    the earlier line. Earlier line: the latest line before the focal one inside its window carrying
    (value > 0) the code of the connection that the focal line lacks; the focal line itself when it
    carries both codes (ordered a -> b: when it carries the ground code a; a -> a: always the latest
    earlier line with a).

    Returns a dict of equal-length arrays sorted by unit, connection and rank: unit, connection,
    conversation, focal and earlier (int64 line positions in codes), weight (float64); with_sums adds
    sums, the (n_units, n_connections) result of accumulate_grouped on the same arguments, made from
    the same rows in the same pass (the same bits). numbered gives, in place of focal and earlier,
    line and earlier_line (1-based places in the conversation) and row and earlier_row (the lines'
    ties + 1: pass the data rows as ties; each must lie in [0, 2**63 - 1)). ValueError for
    bad arguments. Runs without the interpreter lock, units split over the available cores.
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

def relabelled_means_welch(profiles: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cpu', writable=False)], cluster: Annotated[NDArray[numpy.int64], dict(shape=(None,), order='C', device='cpu', writable=False)], codes: Annotated[NDArray[numpy.int32], dict(shape=(None, None), order='C', device='cpu', writable=False)], code_a: int) -> object:
    """
    relabelled_means_welch(profiles, cluster, codes, code_a)

    |Welch's t| between groups a and b on the axis through their mean profiles, per relabelling.

    profiles: (n, p) float64, the units' centred profiles. cluster: int64, n cluster numbers in
    [0, k). codes: (count, k) int32; in relabelling r cluster j is in group a when codes[r, j] ==
    code_a, else in group b.

    Returns count float64 values: NaN where the axis has no length or a group has no unit, the
    absolute difference of the means where a group has one unit. ValueError when the sizes
    disagree or a cluster number is outside [0, k). Runs without the interpreter lock, relabellings
    split over the available cores.
    """

def relabelled_group_sums(values: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cpu', writable=False)], codes: Annotated[NDArray[numpy.int32], dict(shape=(None, None), order='C', device='cpu', writable=False)], levels: int) -> object:
    """
    relabelled_group_sums(values, codes, levels)

    Per relabelling and level, the sums of the rows of values ((k, m) float64, a row per cluster)
    of the clusters whose code (codes: (count, k) int32, each in [0, levels)) is that level.

    Returns a (count, levels, m) float64 array: narrow rows (m < 16) added in cluster order, wide
    ones by products per block of relabellings (the last level the total less the others). ValueError when
    the shapes disagree or a code lies outside [0, levels). Runs without the interpreter lock,
    relabellings split over the available cores.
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

def float_lines(values: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cpu', writable=False)], prefixes: Sequence[str]) -> bytes:
    """
    float_lines(values, prefixes)

    The lines of a CSV table whose last columns are values ((n, k) float64): line r is prefixes[r]
    (the text of the columns before, with its comma; an empty list: none), then each value as
    Python's repr writes it (NaN as an empty field), separated by commas, then a line end.

    Returns bytes (UTF-8). ValueError when prefixes is neither empty nor one per row. Formats
    without the interpreter lock, rows split over the available cores.
    """
