"""
Each group's mean network and their difference
==============================================

:func:`wexa.plot_group_networks` draws one panel per group's mean network
and, for two groups, a last panel with their difference, all edges on one
width scale. :func:`wexa.export.group_networks` gives the same networks as
a table.
"""
import wexa
from wexa.export import group_networks

table = wexa.load_example()
design = wexa.EXAMPLE
acc = wexa.accumulate(table, units=list(design.units), conversation=list(design.conversation),
                      codes=list(design.codes), window=design.window)
model = wexa.fit(acc, wexa.MeansRotation("condition", "protocol", "control"))

fig = wexa.plot_group_networks(model, "condition")
fig

# %%
# The strongest connections of each condition:
networks = group_networks(model, "condition")
networks.sort_values("mean_weight", ascending=False).groupby("group").head(3)
