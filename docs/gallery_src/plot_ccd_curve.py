"""
How far a line reaches: the lag curve against shuffled lines
============================================================

:func:`wexa.ccd` measures, for every lag, how strongly the coding of a line
is associated with the coding of the line that many lines before it in the
same conversation, and repeats the measurement on lines shuffled within
their conversations. The window it suggests covers the unbroken run of lags
from 1 that beat the shuffles, and ends earlier where the association has
fallen to half its peak.
"""
import matplotlib.pyplot as plt

import wexa

table = wexa.load_example()
codes = list(wexa.EXAMPLE.codes)
windows = wexa.ccd(table, conversation="team", codes=codes, max_window=12, seed=0)
lags = windows.lags[windows.lags["lag"] >= 1]

fig, ax = plt.subplots(figsize=(7, 4))
ax.plot(lags["lag"], lags["frob_unbiased_signed"], "o-", label="observed")
ax.plot(lags["lag"], lags["null_upper"], "--", color="grey",
        label=f"shuffled lines: {1 - windows.alpha:.0%} quantile")
ax.axhline(0, color="black", linewidth=0.5)
ax.axvspan(0.5, windows.window_size - 0.5, color="tab:blue", alpha=0.1,
           label=f"suggested window: {windows.window_size} lines")
ax.set_xlabel("lag (lines back)")
ax.set_ylabel("association of coding")
ax.legend()
fig.tight_layout()

print(windows.remark)
