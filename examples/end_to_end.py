"""The analysis in Python, on the bundled example: team meetings coded with
eight codes, half the teams in a critique "protocol" condition, half in the
"control" condition. Prints the window analysis, the model's variance and
fit, and how far the conditions lie apart; with a path argument it also
saves the network plot there.

    python3 examples/end_to_end.py [network.png]
"""
import sys

import matplotlib

matplotlib.use("Agg")

import wexa  # noqa: E402

table = wexa.load_example()          # one row per coded line, meetings in time order
codes = list(wexa.EXAMPLE.codes)

# How far does a line's coding reach into the following lines, beyond what
# lines shuffled within their meeting show?
windows = wexa.ccd(table, conversation="team", codes=codes, seed=0)
print(f"CCD: suggested window {windows.window_size}; {windows.remark}")

acc = wexa.accumulate(table, units=["condition", "team", "speaker"], conversation="team",
                      codes=codes, window=windows.window_size)
model = wexa.fit(acc, wexa.MeansRotation("condition", "protocol", "control"), dims=2)

print(f"{acc.n_units} units, {len(acc.codes)} codes, {len(acc.connections)} connections")
print(model.eigenvalues.head(2).to_string(index=False))
print(model.goodness_of_fit.to_string(index=False))
print(wexa.separation(model, "condition", "protocol", "control").round(4).to_string(index=False))

if len(sys.argv) > 1:
    wexa.plot_network(model).savefig(sys.argv[1], dpi=150)
    print(f"network plot: {sys.argv[1]}")
