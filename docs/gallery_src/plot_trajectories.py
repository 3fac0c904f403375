"""
Change within a meeting: trajectories over its phases
=====================================================

With ``segments=`` :func:`wexa.accumulate` also sums every unit's
connections per segment of a column (a week, a phase of a meeting). The
windows do not change; the segment only decides which sum a line's
connections go to. The model is fitted on the whole units, and every
unit-segment is placed in that space: :func:`wexa.plot_trajectories` shows
each group's mean path.

The example has no phase column, so this one splits every meeting into
thirds by line number.
"""
import numpy as np

import wexa

table = wexa.load_example()
design = wexa.EXAMPLE
position = table.groupby("team").cumcount() / table.groupby("team")["team"].transform("size")
table["phase"] = np.select([position < 1 / 3, position < 2 / 3], ["early", "middle"], "late")

acc = wexa.accumulate(table, units=list(design.units), conversation=list(design.conversation),
                      codes=list(design.codes), window=design.window,
                      segments="phase", segment_order=["early", "middle", "late"])
model = wexa.fit(acc, wexa.MeansRotation("condition", "protocol", "control"))

fig = wexa.plot_trajectories(model, "condition")
fig

# %%
# Each condition's mean per phase, with its 95 % t interval over the units:
wexa.trajectory_means(model, "condition", dimensions=["MR1"])
