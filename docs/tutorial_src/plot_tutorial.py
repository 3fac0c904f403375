"""
From coded lines to a published figure
======================================

This tutorial fits a network model to the bundled example: sixteen team
meetings, coded line by line with eight codes, in two conditions. It
chooses a window, accumulates the co-occurrences of codes per speaker,
rotates the space so that its first axis separates the two conditions,
draws the network, tests the separation and writes the interactive page.
"""

# %%
# The coded table
# ---------------
#
# A table of coded lines has one row per line (an utterance, an event), in
# time order within each conversation, a few columns that say who spoke and
# where, and one column per code holding 0 or 1 (or a count).
# :func:`wexa.load_example` returns the bundled one as a pandas DataFrame.

import wexa

table = wexa.load_example()
table.head(8)

# %%
# :data:`wexa.EXAMPLE` says how the example is meant to be analysed: the
# columns that make a unit (a speaker within a team within a condition), the
# column that makes a conversation (one meeting per team), the codes, and
# the two groups to compare.

design = wexa.EXAMPLE
codes = list(design.codes)
print(f"{len(table)} lines, {table['team'].nunique()} meetings, codes: {', '.join(codes)}")

# %%
# How far does a line reach? Choosing the window
# ----------------------------------------------
#
# A line's codes are connected to the codes of the lines just before it: the
# *stanza window* (the focal line and the ``window - 1`` lines before it,
# whoever spoke them). :func:`wexa.ccd` measures how strongly the coding of a
# line is associated with the coding of the lines 1, 2, 3, ... before it,
# tests every lag against lines shuffled within their conversation, and
# suggests the window that covers the lags that beat the shuffles.

windows = wexa.ccd(table, conversation="team", codes=codes, seed=0)
print(windows.remark)
windows.lags.head(6)

# %%
# ``beats_null`` marks the lags whose association is above what shuffled
# lines reach (``null_upper``, with ``p_null``); the remark above says where
# the run of such lags ends and where the association falls to half its
# peak. The suggested window, in lines (the focal line included):

window = windows.window_size
window

# %%
# Accumulating connections per unit
# ---------------------------------
#
# :func:`wexa.accumulate` forms every line's window, records which pairs of
# codes co-occur in it (0/1 per line), and sums these rows per unit.
# ``keep_lines=5`` also keeps the five lines that contributed most to each
# unit's connections, for the interactive page.

acc = wexa.accumulate(table, units=["condition", "team", "speaker"], conversation="team",
                      codes=codes, window=window, keep_lines=5)
acc

# %%
# ``acc.connection_weights`` holds one row per unit and one column per connection
# ("Question & Idea", ...), indexed by the unit key; ``acc.units`` the unit
# columns and every column that is constant within units.

acc.connection_weights.iloc[:5, :6]

# %%
# Fitting a model with a means rotation
# -------------------------------------
#
# :func:`wexa.fit` scales every unit's profile to unit length, centres the
# profiles, rotates them and places the codes as nodes. A
# :class:`wexa.MeansRotation` makes the first axis, ``MR1``, the line through
# the two conditions' mean profiles (positive towards the first group); the
# second axis is the first SVD axis of what remains. See
# :doc:`/guides/rotations` for the other rotations.

model = wexa.fit(acc, wexa.MeansRotation("condition", "protocol", "control"), dims=2)
model

# %%
# Every unit becomes a point, and every point has a *centroid*, the weighted
# mean of the nodes of its connections. How well the centroids reproduce the
# points is the goodness of fit, Pearson's r per dimension with a 95 %
# jackknife interval over units (quote ``r``; ``pairwise_r`` is the figure of
# earlier software, for comparison only).

model.goodness_of_fit

# %%
# The share of the variance of the points that each dimension holds:

model.eigenvalues.head(4)

# %%
# The network plot
# ----------------
#
# :func:`wexa.plot_network` draws the nodes, the edges of the difference
# between the two conditions' mean networks (coloured by the group whose
# connection is stronger, as wide as the difference), the units as points,
# and the group means with their 95 % confidence boxes; the panel on the
# right zooms onto the points.

fig = wexa.plot_network(model)
fig

# %%
# Is the separation real? The separation table
# --------------------------------------------
#
# The first axis was chosen to separate the two conditions, so it separates
# them even in noise: Welch's t and the Mann-Whitney test on it only
# *describe* the gap (``descriptive`` is True). The test to quote is
# ``p_permutation``: the condition labels are shuffled among the units, the
# axis is chosen again for every shuffle, and the observed t is compared with
# the shuffled ones. See :doc:`/guides/study_design` for what this test
# assumes about how the conditions were assigned.

sep = wexa.separation(model, "condition", "protocol", "control", permutations=999, seed=0)
sep.T

# %%
# Publishing the figure
# ---------------------
#
# The figure is a matplotlib ``Figure``: save it in the format a journal
# asks for. Vector formats (PDF, SVG) keep the labels sharp at any size.

import tempfile
from pathlib import Path

out = Path(tempfile.mkdtemp())
fig.savefig(out / "network.pdf")
fig.savefig(out / "network.png", dpi=300)
sorted(p.name for p in out.iterdir())

# %%
# The interactive page
# --------------------
#
# :meth:`wexa.Model.to_html` writes the model as one self-contained HTML file
# that opens from the local disk in any current browser: choose the plane,
# colour the units by a column, show the mean network of a group or the
# difference of two, hover for values, and click an edge to list the lines
# behind it (those kept with ``keep_lines``).

page = out / "model.html"
model.to_html(page)
print(f"{page.name}: {page.stat().st_size // 1000} kB")

# %%
# The page of this very model is part of this documentation: `open the
# interactive page <../example-model.html>`_. :doc:`/guides/interactive_page`
# describes what it shows.
#
# The same analysis in one command
# --------------------------------
#
# ``wexa demo --out wexa-demo`` runs all of the above on the example and
# writes every table as a CSV file, the network, the pictures and the page
# (see :doc:`/getting_started`); ``wexa fit`` does the same for a file of
# your own (:doc:`/reference/cli`).
