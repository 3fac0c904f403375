"""
Placing new units in a fitted space
===================================

:func:`wexa.project` places the units of another accumulation (the same
codes, mode and window) in the space of a fitted model without refitting
it: the next wave of data, or held-out teams. Here the model is fitted on
twelve teams, and the other four are projected into it.
"""
import matplotlib.pyplot as plt

import wexa

table = wexa.load_example()
design = wexa.EXAMPLE
teams = sorted(table["team"].unique())
held_out = teams[::4]
options = dict(units=list(design.units), conversation=list(design.conversation),
               codes=list(design.codes), window=design.window)

fitted = wexa.accumulate(table[~table["team"].isin(held_out)], **options)
new = wexa.accumulate(table[table["team"].isin(held_out)], **options)
model = wexa.fit(fitted, wexa.MeansRotation("condition", "protocol", "control"))
projection = wexa.project(model, new)

fig, ax = plt.subplots(figsize=(6, 5))
colours = {"protocol": "tab:red", "control": "tab:blue"}
for condition, colour in colours.items():
    old = model.points[model.points["condition"] == condition]
    ax.scatter(old["MR1"], old["SVD2"], color=colour, alpha=0.35, label=f"{condition}, fitted")
    placed = projection.points[projection.points["condition"] == condition]
    ax.scatter(placed["MR1"], placed["SVD2"], color=colour, marker="s", edgecolor="black",
               label=f"{condition}, projected")
ax.axhline(0, color="grey", linewidth=0.5)
ax.axvline(0, color="grey", linewidth=0.5)
ax.set_xlabel("MR1")
ax.set_ylabel("SVD2")
ax.legend()
fig.tight_layout()

# %%
# The projected speakers' mean on MR1 per condition:
projection.points.groupby("condition")["MR1"].agg(["count", "mean"])
