"""wexa.ccd with its null reference of shuffled lines (99 shuffles, whose
lag curves the engine computes on all cores without the interpreter lock,
from counts of line-pattern pairs where the table has few distinct lines)
against the way one would write it with pandas (a groupby sample per
shuffle, then one ccd_window call), and, for scale, the bare ccd_window
calls on shuffles drawn in advance: what any null of 99 separate calls
pays before it draws a single shuffle."""
import os
import sys

import numpy as np
import pandas as pd

import _libwexa as w
from harness import Case

# The analysis package of this checkout, also where an older copy is installed.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "python"))
import wexa  # noqa: E402

CODES = [f"c{i}" for i in range(8)]
SHUFFLES = 99


def _table(conversations, lines):
    def setup():
        rng = np.random.default_rng(0)
        n = conversations * lines
        frame = pd.DataFrame((rng.random((n, len(CODES))) < 0.2).astype(float), columns=CODES)
        frame.insert(0, "conv", np.repeat(np.arange(conversations), lines))
        return (frame,)
    return setup


def ours(table):
    return wexa.ccd(table, conversation="conv", codes=CODES, null_permutations=SHUFFLES)


def pandas_shuffles(table):
    observed = w.ccd_window([g[CODES].to_numpy() for _, g in table.groupby("conv")], 20, 10)
    curves = []
    for r in range(SHUFFLES):
        shuffled = table.groupby("conv", group_keys=False).sample(frac=1.0, random_state=r)
        curves.append(w.ccd_window([g[CODES].to_numpy() for _, g in shuffled.groupby("conv")], 20, 10)
                      ["frob_unbiased_signed"])
    return observed, np.array(curves)


def _shuffled_lists(conversations, lines):
    def setup():
        (frame,) = _table(conversations, lines)()
        rng = np.random.default_rng(0)
        parts = [frame.loc[frame["conv"] == c, CODES].to_numpy() for c in range(conversations)]
        return ([[rng.permutation(p) for p in parts] for _ in range(SHUFFLES + 1)],)
    return setup


def bare_calls(shuffles):
    return [w.ccd_window(convs, 20, 10) for convs in shuffles]


CASES = [
    Case("ccd null reference (99 shuffles)", "50 x (300x8), w=20", _table(50, 300), ours, pandas_shuffles,
         "pandas groupby sample per shuffle"),
    Case("ccd null reference (99 shuffles)", "50 x (300x8), w=20", _shuffled_lists(50, 300), bare_calls,
         None, "100 bare ccd_window calls alone"),
    Case("ccd null reference (99 shuffles)", "300 x (40x8), w=20", _table(300, 40), ours, pandas_shuffles,
         "pandas groupby sample per shuffle"),
    Case("ccd null reference (99 shuffles)", "300 x (40x8), w=20", _shuffled_lists(300, 40), bare_calls,
         None, "100 bare ccd_window calls alone"),
]
