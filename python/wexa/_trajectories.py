"""Change over time: every unit-segment (a unit in one week, one meeting
phase) placed in the space fitted on the units as wholes, and the mean
path of each group across the segments."""
from __future__ import annotations

from typing import Optional, Sequence

import numpy as np
import pandas as pd
from matplotlib.figure import Figure
from matplotlib.lines import Line2D

from ._stats import mean_interval
from ._table import describe_columns, matches
from ._checks import check_conf_level
from .errors import WexaError
from .model import Model

__all__ = ["trajectories", "trajectory_means", "plot_trajectories"]


def trajectories(model: Model) -> pd.DataFrame:
    """The points of every unit-segment in the model's space.

    The model must have been fitted to an accumulation made with
    ``segments=``; its units are the wholes, and each unit-segment is
    projected into their space (`wexa.project`: the same normalisation, the
    fitted centring and rotation). Returns the unit-segment table (unit
    columns, the segment column, the columns constant within each
    unit-segment) followed by one column per dimension, indexed by the
    unit-segment key, sorted by unit and then segment."""
    from .projection import project

    if not isinstance(model, Model):
        raise WexaError("trajectories needs the Model that fit() returns")
    segments = model.accumulation.segments
    if segments is None:
        raise WexaError("the model's accumulation has no segments: accumulate with segments=COLUMN")
    return project(model, segments).points


def _segment_order(model: Model, values: pd.Series) -> list:
    from .accumulation import ordered_segments

    given = model.accumulation.segment_order
    return list(given if given is not None else ordered_segments(values, values.name, None))


def trajectory_means(model: Model, column: Optional[str] = None, groups: Optional[Sequence[object]] = None,
                     dimensions: Optional[Sequence[str]] = None, *, conf_level: float = 0.95,
                     cluster=None) -> pd.DataFrame:
    """Each group's mean point per segment: one row per group, segment and
    dimension (the first two by default) with "n", "mean", "ci_lower" and
    "ci_upper" (t interval over the group's unit-segments; NaN for one).
    Without `column`, all units form one group "all".

    Where the units are clustered (found from the groups of `column` or
    given by `cluster`, as in `wexa.separation`), the interval is the
    cluster-robust one over the clusters ("clusters"), since unit-segments
    of one cluster are not independent."""
    from .comparison import Comparison, resolve
    from .design import clusters_on

    points = trajectories(model)
    if column is not None and not isinstance(column, Comparison) and column not in points.columns:
        raise WexaError(f"column {column!r} is not constant within the unit-segments, or does not exist "
                        f"(columns: {describe_columns(points.columns)})")
    comparison = resolve(model, column, groups, cluster=cluster, from_model=False, units=points)
    ids = clusters_on(comparison.clusters_of(model), points)
    segment = model.accumulation.segment_column
    conf_level = check_conf_level(conf_level)
    names = list(dimensions) if dimensions is not None else model.dimensions[:min(2, len(model.dimensions))]
    for name in names:
        if name not in model.dimensions:
            raise WexaError(f"no dimension {name!r} in the model (dimensions: "
                            f"{describe_columns(model.dimensions)})")
    members = comparison.masks(points) if comparison.column is not None else [
        ("all", np.ones(len(points), dtype=bool))]
    order = _segment_order(model, points[segment])
    rows = []
    for value, mask in members:
        for step in order:
            here = mask & matches(points[segment], step)
            for name in names:
                mean, half, n = mean_interval(points[name].to_numpy(dtype=float)[here], conf_level, ids[here])
                rows.append({"group": value, segment: step, "dimension": name, "n": n, "mean": mean,
                             "ci_lower": mean - half, "ci_upper": mean + half,
                             "clusters": len(np.unique(ids[here]))})
    return pd.DataFrame(rows)


def plot_trajectories(model: Model, column: Optional[str] = None, groups: Optional[Sequence[object]] = None,
                      *, plane: Sequence[int] = (0, 1), conf_level: float = 0.95, cluster=None) -> Figure:
    """Each group's mean path across the segments: on the left in the plane
    of two dimensions (segments joined in order, the last one marked with
    an arrow head, bars for the intervals on both axes), on the right the
    first of them against the segments with its interval as a band.
    Colours are those of `wexa.plot_network` for the same column; the
    intervals are those of `trajectory_means` (over clusters where the
    units are clustered, see `cluster` there)."""
    from .comparison import Comparison

    if len(plane) != 2 or len(set(plane)) != 2:
        raise WexaError(f"plane must be two different dimension numbers, got {list(plane)!r}")
    for d in plane:
        if isinstance(d, bool) or not isinstance(d, (int, np.integer)) or not 0 <= d < len(model.dimensions):
            raise WexaError(f"dimension number {d!r} is out of range (0 to {len(model.dimensions) - 1})")
    names = [model.dimensions[d] for d in plane]
    table = trajectory_means(model, column, groups, names, conf_level=conf_level, cluster=cluster)
    segment = model.accumulation.segment_column
    order = _segment_order(model, trajectories(model)[segment])
    values = list(dict.fromkeys(table["group"]))
    if isinstance(column, Comparison):
        column = column.column if column.drawn else None
    if column is None:
        colours = {"all": "#333333"}
    else:
        # The colours of wexa.plot_network: by the sorted values of the unit column.
        levels = sorted(model.units[column].dropna().unique(), key=str) if column in model.units.columns else []
        colours = Comparison(column, tuple(levels)).colours(values)

    figure = Figure(figsize=(14, 6.5), dpi=100, layout="constrained")
    plane, over_time = figure.subplots(1, 2)
    position = {step: i for i, step in enumerate(order)}
    handles = []
    for k, value in enumerate(values):
        colour = colours[str(value)]
        mine = table[table["group"] == value]
        x = mine[mine["dimension"] == names[0]].set_index(segment).reindex(order)
        y = mine[mine["dimension"] == names[1]].set_index(segment).reindex(order)
        ok = (x["n"] > 0).to_numpy()
        xs, ys = x["mean"].to_numpy()[ok], y["mean"].to_numpy()[ok]
        plane.errorbar(xs, ys, xerr=_half(x[ok]), yerr=_half(y[ok]), color=colour, marker="o", markersize=5,
                       linewidth=1.8, elinewidth=0.9, capsize=2.5, alpha=0.9, zorder=3)
        if len(xs) > 1:
            plane.annotate("", xy=(xs[-1], ys[-1]), xytext=(xs[-2], ys[-2]), zorder=4,
                           arrowprops=dict(arrowstyle="-|>", color=colour, linewidth=1.8, shrinkA=0, shrinkB=4))
        for step, px, py in zip(np.asarray(order, dtype=object)[ok], xs, ys):
            plane.annotate(str(step), (px, py), textcoords="offset points", xytext=(5, 5 + 9 * (k % 2)),
                           fontsize=8, color=colour)
        steps = np.array([position[s] for s in np.asarray(order, dtype=object)[ok]])
        over_time.plot(steps, xs, color=colour, marker="o", linewidth=1.8)
        over_time.fill_between(steps, x["ci_lower"].to_numpy()[ok], x["ci_upper"].to_numpy()[ok], color=colour,
                               alpha=0.15, linewidth=0)
        n_units = int(x["n"].max()) if ok.any() else 0
        label = f"{value} (up to {n_units} units per segment)" if column is not None else \
            f"all units (up to {n_units} per segment)"
        handles.append(Line2D([], [], color=colour, marker="o", label=label))
    for axis in (plane, over_time):
        axis.axhline(0, color="#cccccc", linewidth=0.8, zorder=0)
        axis.grid(alpha=0.25)
    plane.axvline(0, color="#cccccc", linewidth=0.8, zorder=0)
    plane.set_xlabel(names[0])
    plane.set_ylabel(names[1])
    plane.set_title(f"mean path across {segment}" + (f", by {column}" if column else ""))
    over_time.set_xticks(range(len(order)), [str(s) for s in order],
                         rotation=45 if len(order) > 8 else 0)
    over_time.set_xlabel(segment)
    over_time.set_ylabel(names[0])
    over_time.set_title(f"{names[0]} across {segment}")
    over_time.legend(handles=handles, loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize=9, frameon=False,
                     title=column or "units", title_fontsize=9)
    level = f"{100 * conf_level:g} %"
    figure.suptitle(f"unit-segments projected into the space fitted on whole units; bars and bands: "
                    f"{level} t intervals of the means over the units in each segment", fontsize=9)
    return figure


def _half(frame: pd.DataFrame) -> np.ndarray:
    half = (frame["ci_upper"] - frame["mean"]).to_numpy(dtype=float)
    return np.where(np.isfinite(half), half, 0.0)
