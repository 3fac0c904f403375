"""Data in: time order and whole-conversation windows.

`accumulate(order_by=...)` on a shuffled table against sorting it with
pandas first (sort_values by conversation and time, stable) and then
accumulating; and the whole-conversation window against a window of 4
lines, which the unbounded back window of the core must not make slower.
Sizes as in bench_scale (WEXA_BENCH_LINES)."""
import numpy as np

from bench_scale import LINES, SETTINGS, _table
from harness import Case

SIZE = f"{LINES}x20"


def _shuffled():
    table = _table()
    table["turn"] = table.groupby("conv").cumcount()
    return (table.iloc[np.random.default_rng(1).permutation(len(table))].reset_index(drop=True),)


def _order_by(table):
    import wexa

    return wexa.accumulate(table, order_by="turn", **SETTINGS)


def _sorted_first(table):
    import wexa

    return wexa.accumulate(table.sort_values(["conv", "turn"], kind="stable"), **SETTINGS)


def _grouped():
    return (_table(),)


def _whole_conversation(table):
    import wexa

    return wexa.accumulate(table, **{**SETTINGS, "window": "conversation"})


def _window_4(table):
    import wexa

    return wexa.accumulate(table, **SETTINGS)


CASES = [
    Case("accumulate order_by (shuffled)", SIZE, _shuffled, _order_by, _sorted_first,
         "pandas sort_values, then accumulate", min_time=0.1),
    Case("accumulate window conversation", SIZE, _grouped, _whole_conversation, _window_4,
         "window of 4 lines", min_time=0.1),
]
