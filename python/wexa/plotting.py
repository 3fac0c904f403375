"""The network plot of a fitted model."""
from __future__ import annotations

from typing import Optional, Sequence

import numpy as np
import pandas as pd
from matplotlib.axes import Axes
from matplotlib.collections import LineCollection
from matplotlib.colors import to_rgba
from matplotlib.figure import Figure
from matplotlib.lines import Line2D
from matplotlib.patches import FancyArrowPatch, Rectangle

from ._stats import mean_interval
from ._table import describe_columns, matches
from .errors import WexaError
from .model import Model

__all__ = ["plot_network"]

PALETTE = ("#c0392b", "#2e6fbd", "#27ae60", "#8e44ad", "#e67e22", "#16a085", "#7f8c8d", "#d35400")
NEUTRAL = "#555555"


def plot_network(model: Model, *, dims: Sequence[int] = (0, 1), column: Optional[str] = None,
                 groups: Optional[Sequence[object]] = None, show_points: bool = True,
                 show_means: bool = True, zoom: bool = True, conf_level: float = 0.95,
                 edge_width: float = 9.0, title: Optional[str] = None, ax: Optional[Axes] = None) -> Figure:
    """Draw the model's network in the plane of two dimensions.

    Nodes sit at the model's node positions and are labelled by code. Edges
    join the two codes of each connection (arrows from ground to response for
    ordered models); their width shows the mean connection strength (mean
    unit-length line weight) of a group of units, or, for two groups, the
    difference of the two means, coloured by the group whose mean is larger.
    Unit points are drawn as dots and group means as squares with boxes that
    span their confidence intervals in both dimensions. Since every centroid
    is a weighted average of nodes, the points gather well inside the
    network; a second panel shows the same plane zoomed in on them.

    Parameters
    ----------
    model : Model
        The result of `fit`.
    dims : (int, int)
        0-based indices of the dimensions on the x and y axes; both must be
        below ``model.dims``.
    column : str, optional
        Unit-table column that defines the groups; by default the groups of
        a means rotation.
    groups : sequence of one or two values of `column`, optional
        Whose network to draw: one value for that group's mean network, two
        for the difference of their mean networks. By default the two groups
        of a means rotation, else all units. Points and means are shown for
        every value of `column` (or for these groups when given).
    show_points, show_means : bool
        Draw the unit points; draw the group means with confidence boxes.
    zoom : bool
        Add the zoomed panel (only when the function makes the figure).
    conf_level : float
        Confidence level of the boxes around the group means (t intervals).
    edge_width : float
        Line width of the strongest edge, in points.
    title : str, optional
        Title; by default it names the groups shown.
    ax : matplotlib Axes, optional
        Draw the network into these axes instead of a new figure.

    Returns
    -------
    matplotlib.figure.Figure
        The figure (a new one, made without pyplot, unless `ax` was given).
    """
    if not isinstance(model, Model):
        raise WexaError("plot_network needs the Model that fit() returns")
    dx, dy = _plane(model, dims)
    column, groups = _groups(model, column, groups)
    if not 0.0 < conf_level < 1.0:
        raise WexaError(f"conf_level must lie between 0 and 1, got {conf_level!r}")

    units = model.units
    members = [_members(units, column, value) for value in groups] if groups else []
    colours = {str(value): PALETTE[i % len(PALETTE)]
               for i, value in enumerate(_legend_values(units, column, groups))}
    strengths = model.line_weights.to_numpy(dtype=float)
    if len(members) == 2:
        signed = strengths[members[0]].mean(axis=0) - strengths[members[1]].mean(axis=0)
        edge_colours = [colours[str(groups[0])] if s >= 0 else colours[str(groups[1])] for s in signed]
        magnitude = np.abs(signed)
        node_strength = strengths[members[0] | members[1]].mean(axis=0)
    else:
        rows = members[0] if members else np.ones(len(strengths), dtype=bool)
        magnitude = strengths[rows].mean(axis=0)
        edge_colours = [colours[str(groups[0])] if members else NEUTRAL] * len(magnitude)
        node_strength = magnitude

    if ax is None:
        panels = 2 if zoom else 1
        figure = Figure(figsize=(7.5 * panels, 7.5), dpi=100, layout="constrained")
        axes = list(figure.subplots(1, panels, squeeze=False)[0])
    else:
        figure, axes = ax.figure, [ax]
    names = model.dimensions
    nodes = model.nodes.to_numpy(dtype=float)[:, [dx, dy]]
    for i, panel in enumerate(axes):
        if i == 0:  # edges would only clutter the zoomed view
            _draw_edges(panel, model, nodes, magnitude, edge_colours, edge_width)
        _draw_nodes(panel, model, nodes, node_strength)
        handles: list = []
        if column is not None and (show_points or show_means):
            handles = _draw_groups(panel, model, column, groups, colours, names[dx], names[dy],
                                   show_points, show_means, conf_level)
        elif show_points:
            panel.scatter(model.points[names[dx]], model.points[names[dy]], s=14, color=NEUTRAL,
                          alpha=0.45, linewidths=0, zorder=2)
        _decorate(panel, model, dx, dy)
        if i == 0:
            panel.set_title(title if title is not None else _default_title(column, groups))
            if handles:
                panel.legend(handles=handles, loc="best", fontsize=9, frameon=False)
        else:
            _zoom_to_points(panel, model.point_matrix()[:, [dx, dy]])
            panel.set_title("unit points and group means (zoomed in)")
    return figure


def _decorate(ax: Axes, model: Model, dx: int, dy: int) -> None:
    names = model.dimensions
    share = model.eigenvalues.set_index("dimension")["share"]
    ax.axhline(0.0, color="#dddddd", linewidth=0.8, zorder=0)
    ax.axvline(0.0, color="#dddddd", linewidth=0.8, zorder=0)
    ax.set_xlabel(f"{names[dx]} ({100 * share[names[dx]]:.1f} % of the variance)")
    ax.set_ylabel(f"{names[dy]} ({100 * share[names[dy]]:.1f} % of the variance)")
    ax.set_aspect("equal", adjustable="datalim")


def _zoom_to_points(ax: Axes, points: np.ndarray) -> None:
    low, high = points.min(axis=0), points.max(axis=0)
    centre = 0.5 * (low + high)
    half = 0.5 * max(float((high - low).max()), 1e-9) * 1.15
    ax.set_xlim(centre[0] - half, centre[0] + half)
    ax.set_ylim(centre[1] - half, centre[1] + half)
    ax.set_aspect("equal", adjustable="box")


def _plane(model: Model, dims: Sequence[int]) -> tuple[int, int]:
    try:
        dx, dy = (int(d) for d in dims)
    except (TypeError, ValueError):
        raise WexaError(f"dims must be two dimension indices, got {dims!r}") from None
    for d in (dx, dy):
        if not 0 <= d < model.dims:
            raise WexaError(f"dimension index {d} is out of range: the model has nodes in {model.dims} "
                            f"dimensions (0 to {model.dims - 1})")
    if dx == dy:
        raise WexaError("the two plotted dimensions must differ")
    return dx, dy


def _groups(model: Model, column: Optional[str], groups: Optional[Sequence[object]]):
    if column is None and groups is not None:
        if model.groups is None:
            raise WexaError("groups need a column: pass column=...")
        column = model.groups[0]
    if column is None and model.groups is not None:
        column, groups = model.groups[0], list(model.groups[1:])
    if column is not None and column not in model.units.columns:
        raise WexaError(f"column {column!r} is not a unit column (unit columns: "
                        f"{describe_columns(model.units.columns)})")
    if groups is not None:
        groups = list(groups)
        if not 1 <= len(groups) <= 2:
            raise WexaError(f"groups must hold one or two values, got {len(groups)}")
        if len(groups) == 2 and str(groups[0]) == str(groups[1]):
            raise WexaError(f"the two groups must differ, got {groups[0]!r} twice")
        for value in groups:
            _members(model.units, column, value)
    return column, groups


def _members(units: pd.DataFrame, column: str, value: object) -> np.ndarray:
    hit = matches(units[column], value)
    if not hit.any():
        present = describe_columns(sorted({str(v) for v in units[column].dropna()}))
        raise WexaError(f"group value {value!r} does not occur in column {column!r} (values: {present})")
    return hit


def _legend_values(units: pd.DataFrame, column: Optional[str], groups) -> list:
    if groups:
        return list(groups)
    if column is None:
        return []
    return sorted(units[column].dropna().unique(), key=str)


def _draw_edges(ax: Axes, model: Model, nodes: np.ndarray, magnitude: np.ndarray, colours: list,
                edge_width: float) -> None:
    top = magnitude.max(initial=0.0)
    if not top > 0:
        return
    scale = magnitude / top
    a, b = model.accumulation.connection_from, model.accumulation.connection_to
    order = np.argsort(scale, kind="stable")  # strong edges on top
    if model.accumulation.ordered:
        for k in order:
            if a[k] == b[k] or scale[k] < 0.02:
                continue
            ax.add_patch(FancyArrowPatch(
                nodes[a[k]], nodes[b[k]], arrowstyle="-|>", mutation_scale=8 + 10 * scale[k],
                connectionstyle="arc3,rad=0.12", linewidth=edge_width * scale[k], color=colours[k],
                alpha=0.25 + 0.6 * scale[k], shrinkA=9, shrinkB=9, zorder=1))
        return
    segments = [(nodes[a[k]], nodes[b[k]]) for k in order]
    # Weak edges fade as well as thin out.
    rgba = [to_rgba(colours[k], 0.25 + 0.6 * scale[k]) for k in order]
    ax.add_collection(LineCollection(segments, linewidths=edge_width * scale[order], colors=rgba,
                                     capstyle="round", zorder=1))


def _draw_nodes(ax: Axes, model: Model, nodes: np.ndarray, strength: np.ndarray) -> None:
    n = len(model.accumulation.codes)
    a, b = model.accumulation.connection_from, model.accumulation.connection_to
    per_node = np.zeros(n)
    np.add.at(per_node, a, strength)
    np.add.at(per_node, b, strength)
    top = per_node.max(initial=0.0)
    sizes = 40 + 260 * (per_node / top if top > 0 else np.zeros(n))
    ax.scatter(nodes[:, 0], nodes[:, 1], s=sizes, color="#222222", edgecolors="white", linewidths=1.0,
               zorder=4)
    span = np.ptp(nodes, axis=0).max() if n > 1 else 1.0
    offset = 0.03 * (span if span > 0 else 1.0)
    for (x, y), code in zip(nodes, model.accumulation.codes):
        ax.annotate(str(code), (x, y), xytext=(x, y + offset), ha="center", va="bottom", fontsize=10,
                    fontweight="bold", zorder=5,
                    bbox=dict(boxstyle="round,pad=0.15", facecolor="white", edgecolor="none", alpha=0.7))


def _draw_groups(ax: Axes, model: Model, column: str, groups, colours: dict, x_name: str, y_name: str,
                 show_points: bool, show_means: bool, conf_level: float) -> list:
    handles = []
    for value in _legend_values(model.units, column, groups):
        rows = _members(model.units, column, value)
        colour = colours[str(value)]
        xs = model.points.loc[rows, x_name].to_numpy(dtype=float)
        ys = model.points.loc[rows, y_name].to_numpy(dtype=float)
        label = f"{value} (n = {int(rows.sum())})"
        if show_points:
            ax.scatter(xs, ys, s=16, color=colour, alpha=0.45, linewidths=0, zorder=2)
        if show_means:
            mx, hx, _ = mean_interval(xs, conf_level)
            my, hy, _ = mean_interval(ys, conf_level)
            ax.scatter([mx], [my], s=70, marker="s", color=colour, edgecolors="black", linewidths=0.8,
                       zorder=6)
            if np.isfinite(hx) and np.isfinite(hy):
                ax.add_patch(Rectangle((mx - hx, my - hy), 2 * hx, 2 * hy, fill=False, edgecolor=colour,
                                       linestyle="--", linewidth=1.3, zorder=6))
        handles.append(Line2D([], [], color=colour, marker="s", linestyle="none", label=label))
    return handles


def _default_title(column: Optional[str], groups) -> str:
    if groups and len(groups) == 2:
        return f"{column}: {groups[0]} \u2212 {groups[1]}"
    if groups:
        return f"{column}: {groups[0]}"
    return "mean network of all units"
