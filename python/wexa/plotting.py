"""The network plot of a fitted model."""
from __future__ import annotations

import dataclasses
import textwrap
from dataclasses import dataclass
from typing import Optional, Sequence

import numpy as np
import pandas as pd
from matplotlib import colormaps
from matplotlib.axes import Axes
from matplotlib.collections import LineCollection
from matplotlib.colors import to_rgba, to_rgba_array
from matplotlib.figure import Figure
from matplotlib.lines import Line2D
from matplotlib.patches import Circle, FancyArrowPatch, Rectangle
from matplotlib.transforms import Bbox, ScaledTranslation

from ._stats import mean_interval
from .comparison import NEUTRAL, Comparison, group_colours, resolve  # noqa: F401 (group_colours: public here too)
from ._checks import check_conf_level
from .errors import WexaError
from .model import Model

__all__ = ["plot_network", "plot_group_networks", "group_colours"]

OTHER = "#b0b0b0"
CONTINUOUS_MAP = "viridis"
# Group means are drawn above the nodes; their squares are found by this
# layer when labels are placed.
_MEAN_ZORDER = 6
# Above this many unit points, dots get smaller and more transparent so that
# groups drawn later do not hide those drawn earlier.
CROWDED = 2000
# Consecutive parts of the drawing order of many points, each drawn as a
# collection per colour (see _scatter).
SCATTER_ROUNDS = 32


def plot_network(model: Model, *, plane: Sequence[int] = (0, 1), column: Optional[str | Comparison] = None,
                 groups: Optional[Sequence[object]] = None, show_points: bool = True,
                 show_means: bool = True, zoom: bool = True, conf_level: float = 0.95,
                 edge_width: float = 9.0, edge_max: Optional[float] = None, title: Optional[str] = None,
                 ax: Optional[Axes] = None, cluster=None) -> Figure:
    """Draw the model's network in the plane of two dimensions.

    Nodes sit at the model's node positions and are labelled by code; a
    placement pass moves the labels apart from each other and from the nodes
    and keeps them inside the axes. Node size shows the summed strength of a
    code's connections in the units shown. Edges join the two codes of each
    connection (arrows from ground to response for ordered models); their
    width shows the mean connection strength (mean unit-length connection weight)
    of a group of units, or, for two groups, the difference of the two
    means, coloured by the group whose mean is larger. A legend explains
    edge colour and width, a caption under the plot node size and the group
    means. Unit points are drawn as dots (smaller and more transparent above
    2000 units, in an order that interleaves the groups) and group means as
    squares with boxes that span their confidence intervals in both
    dimensions. Since every centroid is a weighted average of nodes, the
    points gather well inside the network; a second panel shows the same
    plane zoomed in on them.

    A numeric `column` without `groups` colours the points on a continuous
    scale with a colour bar (and has no group means); any other column gives
    one colour per value (twelve distinct colours, then samples of the
    "turbo" map). When two `groups` are compared, units in neither are drawn
    in grey.

    A model with nodes in one dimension (``dims=1``) is drawn against its
    second rotation axis: the unit points and means use their coordinates on
    it, the nodes (which have none) sit at 0 and the edges arc above them.

    Parameters
    ----------
    model : Model or Projection
        The result of `fit`, or a projection of held-out units into it (their
        points, means and mean networks on the fitted nodes).
    plane : (int, int)
        0-based indices of the dimensions on the x and y axes; both must be
        below ``model.dims`` (for a one-dimensional model: x must be 0, y any
        other rotation axis).
    column : str or Comparison, optional
        Unit-table column that defines the groups (or the `Comparison` of a
        run, `wexa.pipeline.RunResult.comparison`); by default the groups of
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
        Confidence level of the boxes around the group means (t intervals;
        cluster-robust over the clusters of units where the groups were
        assigned to clusters, see `wexa.group_summary`).
    edge_width : float
        Line width of the strongest edge, in points.
    edge_max : float, optional
        The edge strength drawn `edge_width` wide; by default the strongest
        edge of this network. Give several plots the same value to draw
        their edges on one scale.
    title : str, optional
        Title; by default it names the groups shown.
    ax : matplotlib Axes, optional
        Draw the network into these axes instead of a new figure.
    cluster : str or False, optional
        The clusters of the boxes' intervals, as in `wexa.separation`; by
        default found from the groups.

    Returns
    -------
    matplotlib.figure.Figure
        The figure (a new one, made without pyplot, unless `ax` was given).
    """
    model = _drawn_model(model, "plot_network")
    comparison = resolve(model, column, groups, cluster=cluster)
    figure, labels = _draw_network(model, plane, comparison, show_points, show_means, zoom, conf_level,
                                   edge_width, edge_max, title, ax)
    _place_labels(figure, labels, freeze=ax is None)
    return figure


def _drawn_model(model, what: str) -> Model:
    """The model to draw: a projection of held-out units is drawn as their
    points and profiles on the fitted model's nodes."""
    from .projection import Projection

    if isinstance(model, Projection):
        return dataclasses.replace(model.model, accumulation=model.accumulation, connection_weights=model.connection_weights,
                                   points=model.points, centroids=model.centroids)
    if not isinstance(model, Model):
        raise WexaError(f"{what} needs the Model that fit() returns (or a Projection)")
    return model


def _draw_network(model: Model, plane, comparison: Comparison, show_points, show_means, zoom, conf_level,
                  edge_width, edge_max, title, ax):
    """The whole plot but for the label placement, which must wait until the
    figure's layout is final; returns the figure and (axes, labels, nodes)
    for each panel."""
    dx, dy = _plane(model, plane)
    column = comparison.column
    groups = list(comparison.groups) if comparison.groups is not None else None
    if groups is not None and not 1 <= len(groups) <= 2:
        raise WexaError(f"groups must hold one or two values, got {len(groups)}")
    conf_level = check_conf_level(conf_level)
    if edge_max is not None and not (np.isfinite(edge_max) and edge_max > 0):
        raise WexaError(f"edge_max must be a positive number, got {edge_max!r}")

    units = model.units
    continuous = column is not None and groups is None and _is_numeric(units[column])
    shown = [] if continuous or column is None else comparison.shown
    colours = comparison.colours(shown) if shown else {}
    magnitude, edge_colours, node_strength, edge_key = _edges(model, comparison, groups, colours)
    top = magnitude.max(initial=0.0) if edge_max is None else float(edge_max)

    if ax is None:
        panels = 2 if zoom else 1
        figure = Figure(figsize=(7.5 * panels, 7.0), dpi=100, layout="constrained")
        axes = list(figure.subplots(1, panels, squeeze=False)[0])
    else:
        figure, axes = ax.figure, [ax]
    nodes = _node_plane(model, dx, dy)
    xy = _point_plane(model, dx, dy)
    labels = []
    sizes = _node_sizes(model, node_strength)
    for i, panel in enumerate(axes):
        # Edges would only clutter the zoomed view.
        loops = _draw_edges(panel, model, nodes, magnitude, edge_colours, edge_width, top, model.dims == 1,
                            sizes) if i == 0 else []
        markers = _draw_nodes(panel, nodes, sizes)
        handles: list = []
        if continuous and show_points:
            _draw_continuous(panel, xy, units[column], column, colorbar=i == len(axes) - 1)
        elif column is not None and (show_points or show_means):
            handles = _draw_groups(panel, xy, units, comparison, groups, shown, colours, show_points, show_means,
                                   conf_level, comparison.cluster_ids(model))
        elif show_points:
            _scatter(panel, xy, NEUTRAL)
        _decorate(panel, model, dx, dy)
        if i == 0:
            panel.set_title(title if title is not None else _default_title(column, groups))
            # Legends beside the plot, where they cover nothing.
            if handles:
                panel.add_artist(panel.legend(handles=handles, loc="upper left", bbox_to_anchor=(1.01, 1.0),
                                              fontsize=9, frameon=False, title="units", title_fontsize=9))
            if top > 0:
                panel.legend(handles=_edge_legend(edge_key, edge_width, top), loc="lower left",
                             bbox_to_anchor=(1.01, 0.0), fontsize=8, frameon=False, title="edges",
                             title_fontsize=9)
            _fit_limits(panel, nodes, xy if show_points else np.zeros((0, 2)))
            labels.append(_Panel(panel, _label_nodes(panel, model, nodes), nodes, sizes, markers, loops))
            caption = _caption(model, column, groups, continuous, show_means, conf_level)
            # Wrapped to about the panel's width (9-point text is some 5.4
            # points per character), so that it is never cut at the edges.
            inches = panel.get_position().width * figure.get_figwidth()
            caption = textwrap.fill(caption, width=max(40, min(100, int(inches * 72 / 5.4))))
            panel.set_xlabel(panel.get_xlabel() + "\n" + caption, fontsize=9)
        else:
            _zoom_to_points(panel, xy)
            # Nodes near the edge are dropped once the layout tells how far
            # their markers reach (_place_labels): a half marker reads as
            # some other symbol.
            labels.append(_Panel(panel, _label_nodes(panel, model, nodes), nodes, sizes, markers, loops,
                                 whole_only=True))
            means = column is not None and not continuous and show_means
            panel.set_title("unit points and group means (zoomed in)" if means else "unit points (zoomed in)")
    return figure, labels


def plot_group_networks(model: Model, column: Optional[str] = None, groups: Optional[Sequence[object]] = None,
                        *, plane: Sequence[int] = (0, 1), show_points: bool = True, show_means: bool = True,
                        conf_level: float = 0.95, edge_width: float = 9.0) -> Figure:
    """One panel per group's mean network, and for two groups a last panel
    with their difference, all edges on one width scale (the strongest mean
    edge of any panel). `groups` picks values of `column` (by default all
    of them, or the two groups of a means rotation); the other arguments are
    those of `plot_network`."""
    if not isinstance(model, Model):
        raise WexaError("plot_group_networks needs the Model that fit() returns")
    if column is None and model.groups is None:
        raise WexaError("plot_group_networks needs a group column: pass column=...")
    comparison = resolve(model, column, None)
    if comparison.column is None:
        raise WexaError("plot_group_networks needs a group column: pass column=...")
    values = list(groups) if groups is not None else comparison.shown
    if not values:
        raise WexaError(f"column {comparison.column!r} has no values to draw")
    profiles = model.connection_weights.to_numpy(dtype=float)
    means = [profiles[comparison.members(model.units, value)].mean(axis=0) for value in values]
    scale = max(float(np.max(m, initial=0.0)) for m in means)
    panels = [[value] for value in values] + ([list(values)] if len(values) == 2 else [])
    figure = Figure(figsize=(8.5 * len(panels), 6.5), dpi=100, layout="constrained")
    axes = figure.subplots(1, len(panels), squeeze=False)[0]
    labels = []
    for panel, shown in zip(axes, panels):
        labels += _draw_network(model, plane, comparison.showing(shown), show_points, show_means, False,
                                conf_level, edge_width, scale if scale > 0 else None, None, panel)[1]
    _place_labels(figure, labels, freeze=True)
    return figure


def _is_numeric(series: pd.Series) -> bool:
    return pd.api.types.is_numeric_dtype(series) and not pd.api.types.is_bool_dtype(series)


def _edges(model: Model, comparison: Comparison, groups, colours: dict):
    """Edge strengths and colours, node strengths, and what the edge legend
    should say: [(colour, label)]."""
    strengths = model.connection_weights.to_numpy(dtype=float)
    members = [comparison.members(model.units, value) for value in groups] if groups else []
    if len(members) == 2:
        signed = strengths[members[0]].mean(axis=0) - strengths[members[1]].mean(axis=0)
        first, second = colours[str(groups[0])], colours[str(groups[1])]
        edge_colours = [first if s >= 0 else second for s in signed]
        key = [(first, f"stronger in {groups[0]}"), (second, f"stronger in {groups[1]}")]
        return np.abs(signed), edge_colours, strengths[members[0] | members[1]].mean(axis=0), key
    rows = members[0] if members else np.ones(len(strengths), dtype=bool)
    magnitude = strengths[rows].mean(axis=0)
    colour = colours[str(groups[0])] if members else NEUTRAL
    return magnitude, [colour] * len(magnitude), magnitude, [(colour, "mean connection weight")]


def _edge_legend(key, edge_width: float, top: float) -> list:
    handles = [Line2D([], [], color=colour, linewidth=4, label=label) for colour, label in key]
    for fraction in (1.0, 0.5, 0.1):
        handles.append(Line2D([], [], color=NEUTRAL, linewidth=max(edge_width * fraction, 0.5),
                              label=f"{top * fraction:.3g}"))
    return handles


def _caption(model: Model, column, groups, continuous: bool, show_means: bool, conf_level: float) -> str:
    if groups and len(groups) == 2:
        edges = f"edge width: difference of the mean connection weights of {groups[0]} and {groups[1]}"
    elif groups:
        edges = f"edge width: mean connection weight of {groups[0]}"
    else:
        edges = "edge width: mean connection weight of all units"
    parts = ["node size: summed strength of the code's connections in the units shown", edges]
    if column is not None and not continuous and show_means:
        parts.append(f"squares: group means with {100 * conf_level:g} % confidence boxes")
    return "; ".join(parts)


def _decorate(ax: Axes, model: Model, dx: int, dy: int) -> None:
    names = model.dimensions
    share = model.eigenvalues.set_index("dimension")["share"]
    ax.axhline(0.0, color="#dddddd", linewidth=0.8, zorder=0)
    ax.axvline(0.0, color="#dddddd", linewidth=0.8, zorder=0)
    ax.set_xlabel(f"{names[dx]} ({100 * share[names[dx]]:.1f} % of the variance)")
    if dy >= len(names):
        ax.set_ylabel("(the model has a single dimension)")
    else:
        tail = "; unit points only, nodes at 0" if dy >= model.dims else ""
        ax.set_ylabel(f"{names[dy]} ({100 * share[names[dy]]:.1f} % of the variance{tail})")


def _fit_limits(ax: Axes, nodes: np.ndarray, points: np.ndarray) -> None:
    # A square window with room around the outermost nodes for their labels.
    _square_window(ax, np.vstack([nodes, points]) if len(points) else nodes, margin=1.25)


def _zoom_to_points(ax: Axes, points: np.ndarray) -> None:
    _square_window(ax, points, margin=1.15)


def _square_window(ax: Axes, xy: np.ndarray, margin: float) -> None:
    low, high = xy.min(axis=0), xy.max(axis=0)
    centre = 0.5 * (low + high)
    half = 0.5 * max(float((high - low).max()), 1e-9) * margin
    ax.set_xlim(centre[0] - half, centre[0] + half)
    ax.set_ylim(centre[1] - half, centre[1] + half)
    ax.set_aspect("equal", adjustable="box")


def _plane(model: Model, plane: Sequence[int]) -> tuple[int, int]:
    try:
        dx, dy = (int(d) for d in plane)
    except (TypeError, ValueError):
        raise WexaError(f"plane must be two dimension indices, got {plane!r}") from None
    # A one-dimensional model is drawn against a rotation axis without nodes.
    y_limit = max(len(model.dimensions), 2) if model.dims == 1 else model.dims
    for d, limit in ((dx, model.dims), (dy, y_limit)):
        if not 0 <= d < limit:
            raise WexaError(f"dimension index {d} is out of range: the model has nodes in {model.dims} "
                            f"dimensions (0 to {model.dims - 1})")
    if dx == dy:
        raise WexaError("the two plotted dimensions must differ")
    return dx, dy


def _node_plane(model: Model, dx: int, dy: int) -> np.ndarray:
    nodes = model.nodes.to_numpy(dtype=float)
    y = nodes[:, dy] if dy < model.dims else np.zeros(len(nodes))
    return np.column_stack([nodes[:, dx], y])


def _point_plane(model: Model, dx: int, dy: int) -> np.ndarray:
    names = model.dimensions
    x = model.points[names[dx]].to_numpy(dtype=float)
    y = model.points[names[dy]].to_numpy(dtype=float) if dy < len(names) else np.zeros(len(x))
    return np.column_stack([x, y])


def _draw_edges(ax: Axes, model: Model, nodes: np.ndarray, magnitude: np.ndarray, colours: list,
                edge_width: float, top: float, curved: bool, sizes: np.ndarray) -> list:
    """Draw the edges; returns the self-connection loops, which the labels
    must avoid."""
    if not top > 0:
        return []
    scale = np.minimum(magnitude / top, 1.0)
    a, b = model.accumulation.connection_from, model.accumulation.connection_to
    order = np.argsort(scale, kind="stable")  # strong edges on top
    if model.accumulation.ordered or curved:
        return _draw_arcs(ax, model.accumulation.ordered, nodes, a, b, scale, order, colours, edge_width, curved,
                          sizes)
    segments = [(nodes[a[k]], nodes[b[k]]) for k in order]
    # Weak edges fade as well as thin out.
    rgba = [to_rgba(colours[k], 0.25 + 0.6 * scale[k]) for k in order]
    ax.add_collection(LineCollection(segments, linewidths=edge_width * scale[order], colors=rgba,
                                     capstyle="round", zorder=1))
    return []


# Edges weaker than this share of the strongest are left out of arcs: at a
# few hundred directed connections they would only add a grey haze.
_FAINTEST_ARC = 0.02


def _draw_arcs(ax: Axes, ordered: bool, nodes: np.ndarray, a, b, scale, order, colours: list, edge_width: float,
               curved: bool, sizes: np.ndarray) -> list:
    """Arcs for directed models and for nodes on one line. A -> B bows to
    the right of its direction and B -> A to the right of its own, so the two
    directions of a pair lie on opposite sides of the straight line; each
    arrowhead grows with its edge's width and its tip touches the edge of
    the response node. A code's connection to itself (a line answering a
    line with the same code) is a loop on the node's outer side."""
    bend = 0.45 if curved else 0.3
    radii = np.sqrt(sizes) / 2  # marker radii in points
    centre = nodes.mean(axis=0)
    loops = []
    for k in order:
        if scale[k] < _FAINTEST_ARC:
            continue
        width = max(edge_width * scale[k], 0.4)
        alpha = 0.25 + 0.6 * scale[k]
        if a[k] == b[k]:
            if ordered:
                loops.append(_loop(ax, nodes[a[k]], nodes[a[k]] - centre, radii[a[k]], width, colours[k], alpha))
            continue
        style = (f"-|>,head_length={0.45 * (4 + 2.2 * width):.2f},head_width={0.25 * (4 + 2.2 * width):.2f}"
                 if ordered else "-")
        ax.add_patch(FancyArrowPatch(
            nodes[a[k]], nodes[b[k]], arrowstyle=style, mutation_scale=1.0, connectionstyle=f"arc3,rad={bend}",
            linewidth=width, color=colours[k], alpha=alpha, shrinkA=radii[a[k]] + 1,
            shrinkB=radii[b[k]] + 1, joinstyle="miter", capstyle="butt", zorder=1))
    return loops


def _loop(ax: Axes, at: np.ndarray, outward: np.ndarray, radius: float, width: float, colour, alpha: float):
    """A circle of fixed size in points that touches the node of a
    self-connection on the side away from the network's centre."""
    length = float(np.hypot(*outward))
    ux, uy = (outward / length) if length > 0 else (0.0, 1.0)
    loop = 0.8 * radius + 4 + width / 2  # points
    reach = radius + 0.6 * loop
    # Offsets in inches from the node, placed where the node is drawn.
    where = ax.figure.dpi_scale_trans + ScaledTranslation(at[0], at[1], ax.transData)
    circle = ax.add_patch(Circle((ux * reach / 72, uy * reach / 72), loop / 72, transform=where, fill=False,
                                 linewidth=width, edgecolor=colour, alpha=alpha, zorder=1))
    # Its place follows the data; the layout need not make room for it.
    circle.set_in_layout(False)
    return circle


def _node_sizes(model: Model, strength: np.ndarray) -> np.ndarray:
    """Marker areas in points squared, by the summed strength of each code's
    connections."""
    n = len(model.accumulation.codes)
    a, b = model.accumulation.connection_from, model.accumulation.connection_to
    per_node = np.zeros(n)
    np.add.at(per_node, a, strength)
    np.add.at(per_node, b, strength)
    top = per_node.max(initial=0.0)
    return 40 + 260 * (per_node / top if top > 0 else np.zeros(n))


def _draw_nodes(ax: Axes, nodes: np.ndarray, sizes: np.ndarray):
    return ax.scatter(nodes[:, 0], nodes[:, 1], s=sizes, color="#222222", edgecolors="white", linewidths=1.0,
                      zorder=4)


@dataclass
class _Panel:
    """One panel's nodes and their labels, for the placement that waits
    until the figure's layout is final."""
    ax: Axes
    texts: list
    anchors: np.ndarray
    sizes: np.ndarray
    markers: object  # the nodes' PathCollection
    loops: list  # self-connection loops, which labels avoid
    whole_only: bool = False  # show only nodes whose whole marker is inside


def _label_nodes(ax: Axes, model: Model, nodes: np.ndarray) -> list:
    # Placed at their nodes for now; _place_labels finds their spots, inside
    # the axes, so the layout need not make room for them (in the zoomed
    # panel most of them start far outside).
    texts = []
    for (x, y), code in zip(nodes, model.accumulation.codes):
        text = ax.text(x, y, str(code), ha="center", va="center", fontsize=10, fontweight="bold", zorder=5,
                       bbox=dict(boxstyle="round,pad=0.15", facecolor="white", edgecolor="none", alpha=0.75))
        text.set_in_layout(False)
        texts.append(text)
    return texts


def _place_labels(figure: Figure, panels: list, freeze: bool) -> None:
    """Put every node label where it overlaps no other label, no node and no
    self-connection loop, and lies inside its axes.

    Placement works in display coordinates, so the layout is settled first
    and, in a figure of our own, then frozen: a later re-layout would change
    the axes' size and let the placed labels overlap again. Each label, in
    code order, takes the first free spot of a fixed sequence around its
    node (above, the diagonals, the sides, below; rings further out), so
    the result is the same every time; when no spot is free, the one with
    the least overlap. Labels placed away from their node get a thin leader
    line from the node's edge."""
    _settle_layout(figure)
    if freeze:
        figure.set_layout_engine("none")
    for panel in panels:
        ax = panel.ax
        frame = ax.get_window_extent()
        to_display, to_data = ax.transData, ax.transData.inverted()
        centres = to_display.transform(panel.anchors)
        radii = np.sqrt(panel.sizes) / 2 * figure.dpi / 72 + 1.5
        shown = np.ones(len(centres), dtype=bool)
        if panel.whole_only:
            shown = _whole_inside(centres, radii, frame)
            panel.markers.set_offsets(panel.anchors[shown])
            panel.markers.set_sizes(panel.sizes[shown])
        taken = [Bbox.from_bounds(cx - r, cy - r, 2 * r, 2 * r)
                 for (cx, cy), r in zip(centres[shown], radii[shown])]
        taken += [loop.get_window_extent() for loop in panel.loops] + _mean_markers(ax, figure.dpi)
        for text, (cx, cy), r, visible in zip(panel.texts, centres, radii, shown):
            if not visible:
                text.remove()
                continue
            box = text.get_window_extent()
            w, h = box.width + 6, box.height + 6  # the label's white box
            best, best_cost = None, np.inf
            for ring in _RINGS:
                for ux, uy in _DIRECTIONS:
                    x = cx + ux * (r * ring + w / 2)
                    y = cy + uy * (r * ring + h / 2)
                    spot = Bbox.from_bounds(x - w / 2, y - h / 2, w, h)
                    cost = _overlap(spot, taken) + 1e6 * _outside(spot, frame)
                    if cost < best_cost:
                        best, best_cost = (x, y, ring), cost
                    if cost == 0:
                        break
                if best_cost == 0:
                    break
            x, y, ring = best
            text.set_position(to_data.transform((x, y)))
            text.set_horizontalalignment("center")
            text.set_verticalalignment("center")
            spot = Bbox.from_bounds(x - w / 2, y - h / 2, w, h)
            taken.append(spot)
            if ring > _RINGS[0]:
                _leader(ax, (cx, cy), r, spot)


def _settle_layout(figure: Figure) -> None:
    """Lay the figure out (and give its texts their sizes) without drawing
    the collections clipped to their axes, which cannot move the layout:
    drawing thousands of points twice, once for the layout and once for the
    picture, took half of a large picture's time."""
    hidden = [drawn for ax in figure.axes for drawn in ax.collections
              if drawn.get_visible() and drawn.get_clip_on()]
    for drawn in hidden:
        drawn.set_visible(False)
    try:
        figure.draw_without_rendering()
    finally:
        for drawn in hidden:
            drawn.set_visible(True)


def _mean_markers(ax: Axes, dpi: float) -> list:
    """The boxes of the group-mean squares (drawn above the nodes, zorder
    6), which a label must not hide."""
    boxes = []
    for drawn in ax.collections:
        if drawn.get_zorder() == _MEAN_ZORDER and len(drawn.get_offsets()):
            side = float(np.sqrt(np.max(drawn.get_sizes()))) * dpi / 72 + 2
            for x, y in ax.transData.transform(drawn.get_offsets()):
                boxes.append(Bbox.from_bounds(x - side / 2, y - side / 2, side, side))
    return boxes


def _whole_inside(centres: np.ndarray, radii: np.ndarray, frame) -> np.ndarray:
    return ((centres[:, 0] - radii >= frame.x0) & (centres[:, 0] + radii <= frame.x1)
            & (centres[:, 1] - radii >= frame.y0) & (centres[:, 1] + radii <= frame.y1))


def _leader(ax: Axes, centre, radius: float, box) -> None:
    """A thin line from the node's edge to the nearest point of its label's
    box, under the node markers."""
    cx, cy = centre
    tx, ty = min(max(cx, box.x0), box.x1), min(max(cy, box.y0), box.y1)
    dx, dy = tx - cx, ty - cy
    length = float(np.hypot(dx, dy))
    if length <= radius:
        return
    start = (cx + dx / length * radius, cy + dy / length * radius)
    ax.plot(*ax.transData.inverted().transform([start, (tx, ty)]).T, color="#666666", linewidth=0.7, zorder=3.5)


# Spots tried around a node: unit directions (above first) and distances in
# node radii beyond the node's edge.
_DIRECTIONS = [(0.0, 1.0), (0.7071, 0.7071), (-0.7071, 0.7071), (1.0, 0.0), (-1.0, 0.0),
               (0.7071, -0.7071), (-0.7071, -0.7071), (0.0, -1.0)]
_RINGS = (1.0, 2.0, 3.5, 5.5, 8.0, 11.0)


def _overlap(box, taken: list) -> float:
    total = 0.0
    for other in taken:
        dx = min(box.x1, other.x1) - max(box.x0, other.x0)
        dy = min(box.y1, other.y1) - max(box.y0, other.y0)
        if dx > 0 and dy > 0:
            total += dx * dy
    return total


def _outside(box, frame) -> float:
    return (max(frame.x0 - box.x0, 0.0) + max(box.x1 - frame.x1, 0.0) + max(frame.y0 - box.y0, 0.0)
            + max(box.y1 - frame.y1, 0.0))


def _scatter(ax: Axes, xy: np.ndarray, colours, **options) -> None:
    """The points, in one colour or one per point (an (n, 4) RGBA array:
    matplotlib reads a list of colour names one name at a time, which took
    most of the picture's time with many units).

    Many points of several colours are drawn as a collection per colour
    and round: Agg stamps the points of a one-colour collection, where it
    draws a many-coloured one point by point (4x slower); the rounds, each
    a consecutive part of the given order, keep every colour spread over
    the whole drawing, as that order is."""
    crowded = len(xy) > CROWDED
    size = 6 if crowded else 16
    alpha = max(0.06, 0.45 * np.sqrt(CROWDED / len(xy))) if crowded else 0.45
    style = dict(s=size, alpha=alpha, linewidths=0, zorder=2, **options)
    if isinstance(colours, str) or not crowded:
        ax.scatter(xy[:, 0], xy[:, 1], color=colours, **style)
        return
    palette, which = np.unique(colours, axis=0, return_inverse=True)
    which = which.ravel()
    for part in np.array_split(np.arange(len(xy)), SCATTER_ROUNDS):
        for k, colour in enumerate(palette):
            rows = part[which[part] == k]
            if len(rows):
                ax.scatter(xy[rows, 0], xy[rows, 1], color=colour, **style)


def _interleaved(labels: np.ndarray) -> np.ndarray:
    """A drawing order in which every group's points are spread evenly over
    the whole sequence, so that no group is painted over another as a block
    (deterministic: by rank within the group over the group's size)."""
    _, codes, counts = np.unique(labels, return_inverse=True, return_counts=True)
    rank = np.empty(len(labels))
    for g in range(len(counts)):
        rows = np.flatnonzero(codes == g)
        rank[rows] = (np.arange(len(rows)) + 0.5) / len(rows)
    return np.lexsort((codes, rank))


def _draw_continuous(ax: Axes, xy: np.ndarray, values: pd.Series, column: str, colorbar: bool) -> None:
    cmap = colormaps[CONTINUOUS_MAP].with_extremes(bad=OTHER)
    data = values.to_numpy(dtype=float, na_value=np.nan)
    crowded = len(xy) > CROWDED
    alpha = max(0.06, 0.6 * np.sqrt(CROWDED / len(xy))) if crowded else 0.7
    drawn = ax.scatter(xy[:, 0], xy[:, 1], c=data, cmap=cmap, plotnonfinite=True, s=6 if crowded else 18,
                       alpha=alpha, linewidths=0, zorder=2)
    if colorbar:
        bar = ax.figure.colorbar(drawn, ax=ax, shrink=0.7, pad=0.02)
        bar.set_label(column)
        bar.solids.set_alpha(1.0)


def _draw_groups(ax: Axes, xy: np.ndarray, units: pd.DataFrame, comparison: Comparison, groups, shown: list,
                 colours: dict, show_points: bool, show_means: bool, conf_level: float, ids: np.ndarray) -> list:
    handles = []
    membership = np.full(len(units), -1)
    for g, value in enumerate(shown):
        membership[comparison.members(units, value) & (membership < 0)] = g
    # Units outside the shown groups (or without a value) stay grey, under
    # the groups.
    others = membership < 0
    if others.any():
        what = "in neither group" if groups and len(groups) == 2 else "in no group shown"
        handles.append(Line2D([], [], color=OTHER, marker="o", linestyle="none",
                              label=f"{what} (n = {int(others.sum())})"))
    if show_points:
        if others.any():
            _scatter(ax, xy[others], OTHER)
        drawn = np.flatnonzero(~others)
        order = drawn[_interleaved(membership[drawn])] if len(drawn) else drawn
        palette = to_rgba_array([colours[str(v)] for v in shown])
        _scatter(ax, xy[order], palette[membership[order]])
    for g, value in enumerate(shown):
        rows = membership == g
        colour = colours[str(value)]
        xs, ys = xy[rows, 0], xy[rows, 1]
        if show_means:
            mx, hx, _ = mean_interval(xs, conf_level, ids[rows])
            my, hy, _ = mean_interval(ys, conf_level, ids[rows])
            ax.scatter([mx], [my], s=70, marker="s", color=colour, edgecolors="black", linewidths=0.8,
                       zorder=_MEAN_ZORDER)
            if np.isfinite(hx) and np.isfinite(hy):
                ax.add_patch(Rectangle((mx - hx, my - hy), 2 * hx, 2 * hy, fill=False, edgecolor=colour,
                                       linestyle="--", linewidth=1.3, zorder=6))
        handles.insert(g, Line2D([], [], color=colour, marker="s", linestyle="none",
                                 label=f"{value} (n = {int(rows.sum())})"))
    return handles


def _default_title(column: Optional[str], groups) -> str:
    if groups and len(groups) == 2:
        return f"{column}: {groups[0]} \u2212 {groups[1]}"
    if groups:
        return f"{column}: {groups[0]}"
    return "mean network of all units"
