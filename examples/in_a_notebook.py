# %% [markdown]
# # A model in a notebook
#
# The bundled example, team meetings in two conditions, fitted and looked at
# inside a Jupyter notebook. Each result shows a short summary when a cell
# evaluates it; `Model.show()` puts the interactive page into the notebook
# (no server, no network). Cells are marked with `# %%`, as Jupytext, VS Code
# and Sphinx-Gallery read them; the tests run this file as a notebook.

# %%
import wexa

table = wexa.load_example()
setup = wexa.EXAMPLE
acc = wexa.accumulate(table, units=list(setup.units), conversation=list(setup.conversation),
                      codes=list(setup.codes), window=setup.window, keep_lines=5)
acc

# %% [markdown]
# A means rotation puts the difference between the conditions on the first
# axis.

# %%
model = wexa.fit(acc, wexa.MeansRotation(setup.group_column, *setup.groups))
model

# %% [markdown]
# The static network plot, for a paper; `wexa.save_figure` writes it as the
# same bytes every time.

# %%
wexa.plot_network(model)

# %% [markdown]
# The interactive page: hover points, nodes and edges; click an edge for the
# lines behind it.

# %%
model.show()
