"""
SVD or means rotation: the same units on two kinds of axes
==========================================================

A plain SVD rotation finds the directions along which the units differ
most; a means rotation makes its first axis the line through two groups'
mean profiles. The two pictures show the same 66 speakers. The separation
tables show why the means rotation's Welch test is only descriptive, and
the permutation test, which chooses the axis again for every shuffle of the
labels, is the one to quote.
"""
import wexa

table = wexa.load_example()
design = wexa.EXAMPLE
acc = wexa.accumulate(table, units=list(design.units), conversation=list(design.conversation),
                      codes=list(design.codes), window=design.window)

svd = wexa.fit(acc, "svd")
means = wexa.fit(acc, wexa.MeansRotation("condition", "protocol", "control"))

# %%
# On SVD axes the groups are only coloured; the axes did not see them.
fig_svd = wexa.plot_network(svd, column="condition", title="SVD rotation")
fig_svd

# %%
# The means rotation's first axis runs between the two conditions.
fig_means = wexa.plot_network(means, title="Means rotation")
fig_means

# %%
# On an SVD axis Welch's test is valid as it stands; on MR1 it is
# descriptive, and ``p_permutation`` is the test.
columns = ["dimension", "difference", "cohens_d", "p", "p_permutation", "descriptive"]
svd_sep = wexa.separation(svd, "condition", "protocol", "control", permutations=199, seed=0)
svd_sep[columns]

# %%
means_sep = wexa.separation(means, "condition", "protocol", "control", permutations=199, seed=0)
means_sep[columns]
