"""The groups that an analysis compares, resolved once.

A `Comparison` names the unit column, its values in the order every output
shows them (sorted as text), the values chosen for display (one or two, the
second possibly "the rest"; or all of them), the pairs that the tests
compare, the colour of every group, and the clusters where the labels were
assigned (wexa.design). The plots, the network export, the page and the
trajectories take it as their `column`; given a column name instead, they
resolve it here, so that every output reads groups the same way.
"""
from __future__ import annotations

import dataclasses
from dataclasses import dataclass
from typing import Optional, Sequence

import numpy as np
import pandas as pd

from ._table import Rest, describe_columns, matches
from .design import ClusterSetting, Clusters
from .errors import WexaError

__all__ = ["Comparison", "resolve", "group_colours", "PALETTE", "REST_COLOUR", "NEUTRAL"]

# Twelve colours that stay apart from each other and from the grey of units
# outside the compared groups; past twelve groups the colours are sampled
# evenly from the "turbo" colour map instead, and neighbours get alike.
PALETTE = ("#c0392b", "#2e6fbd", "#27ae60", "#8e44ad", "#e67e22", "#16a085", "#f1c40f", "#d81b60",
           "#6d4c41", "#1a237e", "#7cb342", "#00acc1")
NEUTRAL = "#555555"
REST_COLOUR = "#37474f"


def group_colours(n: int) -> list:
    """Colours for n groups: the twelve of `PALETTE`, or for more than twelve
    groups n colours sampled evenly from the "turbo" colour map."""
    if n <= len(PALETTE):
        return list(PALETTE[:n])
    from matplotlib import colormaps

    cmap = colormaps["turbo"]
    return [cmap(x) for x in np.linspace(0.05, 0.95, n)]


@dataclass(frozen=True)
class Comparison:
    """The compared groups of a model's units.

    Attributes
    ----------
    column : str or None
        The unit column whose values are the groups; None: no groups (every
        unit is drawn alike).
    levels : tuple
        Every value of the column among the units, sorted as text.
    groups : tuple or None
        The values shown (one or two; the second may be `wexa.REST`), or None
        for every level.
    pairs : tuple of (column, a, b)
        The pairs that the separation tests compare.
    cluster : None, False or str
        The request for the level of assignment, as `wexa.separation` takes
        it.
    clusters : Clusters or None
        That level, resolved on the fitted units (None: resolved when an
        output first needs it).
    drawn : bool
        Whether the outputs colour the units by the column; a generalized
        rotation's target with more than two values is compared, not drawn.
    """

    column: Optional[str]
    levels: tuple = ()
    groups: Optional[tuple] = None
    pairs: tuple = ()
    cluster: ClusterSetting = None
    clusters: Optional[Clusters] = None
    drawn: bool = True

    @property
    def shown(self) -> list:
        """The groups an output shows, in order."""
        return list(self.groups) if self.groups is not None else list(self.levels)

    def members(self, units: pd.DataFrame, value: object) -> np.ndarray:
        """The rows of `units` in group `value`; a value that no row has is a
        WexaError."""
        hit = matches(units[self.column], value)
        if not hit.any():
            present = describe_columns(sorted({str(v) for v in units[self.column].dropna()}))
            raise WexaError(f"group value {value!r} does not occur in column {self.column!r} (values: {present})")
        return hit

    def masks(self, units: pd.DataFrame) -> list:
        """(value, rows) of every shown group."""
        return [(value, self.members(units, value)) for value in self.shown]

    def colours(self, shown: Optional[Sequence[object]] = None) -> dict:
        """Text of a group -> its colour. Colours follow the sorted values of
        the whole column, so that a group keeps its colour in every picture
        of the same model; "the rest" is no value of the column and takes a
        colour of its own rather than the next value's."""
        shown = self.shown if shown is None else list(shown)
        everyone = [str(v) for v in self.levels]
        everyone += [str(v) for v in shown if str(v) not in everyone]
        colours = dict(zip(everyone, group_colours(len(everyone))))
        if any(isinstance(v, Rest) for v in shown):
            colours["rest"] = REST_COLOUR
        return colours

    def clusters_of(self, model) -> Clusters:
        """The clusters of `model`'s units at the level of assignment."""
        from .design import column_clusters

        if self.clusters is not None and len(self.clusters.ids) == len(model.units):
            return self.clusters
        return column_clusters(model, self.column, self.cluster)

    def cluster_ids(self, model) -> np.ndarray:
        """Per unit of `model`, its cluster at the level of assignment."""
        return self.clusters_of(model).ids

    def showing(self, groups: Optional[Sequence[object]]) -> "Comparison":
        """The same comparison showing other groups of its column."""
        return dataclasses.replace(self, groups=tuple(groups) if groups is not None else None)


def resolve(model, column=None, groups: Optional[Sequence[object]] = None, *, cluster: ClusterSetting = None,
            from_model: bool = True, units: Optional[pd.DataFrame] = None) -> Comparison:
    """The comparison that an output of `model` shows: `column` may already
    be a Comparison (then `groups` and `cluster` must be left out). Without
    a column, the groups of the model's means rotation (unless
    `from_model` is False); `groups` pick values of the column (every value
    they name must occur). `units` is the table the groups are found in
    (the model's units by default)."""
    if isinstance(column, Comparison):
        if groups is not None:
            raise WexaError("pass the groups in the Comparison, not beside it")
        return column if column.drawn else Comparison(None, cluster=column.cluster)
    units = model.units if units is None else units
    if column is None and groups is not None:
        if not from_model or model.groups is None:
            raise WexaError("groups need a column: pass column=...")
        column = model.groups[0]
    if column is None and from_model and model.groups is not None:
        column, groups = model.groups[0], list(model.groups[1:])
    if column is None:
        return Comparison(None, cluster=cluster)
    if not isinstance(column, str) or column not in units.columns:
        raise WexaError(f"column {column!r} is not a unit column (unit columns: "
                        f"{describe_columns(units.columns)})")
    levels = tuple(sorted(units[column].dropna().unique(), key=str))
    comparison = Comparison(column, levels, tuple(groups) if groups is not None else None, cluster=cluster)
    if groups is not None:
        groups = list(groups)
        if len(groups) == 2 and str(groups[0]) == str(groups[1]):
            raise WexaError(f"the two groups must differ, got {groups[0]!r} twice")
        for value in groups:
            comparison.members(units, value)
        if len(groups) == 2:
            comparison = dataclasses.replace(comparison, pairs=((column, *groups),))
    return comparison
