"""Fitting a WEXA model: normalisation, centring, rotation, node placement
and goodness of fit."""
from __future__ import annotations

from dataclasses import dataclass
from typing import Optional

import numpy as np
import pandas as pd

import _libwexa

from .accumulation import Accumulation
from .errors import WexaError
from .rotations import Rotation, rotate

__all__ = ["Model", "fit"]

# Fewer units leave no pairs for the goodness of fit (it correlates the
# differences between every two units).
MIN_UNITS = 3


@dataclass(frozen=True)
class Model:
    """A fitted WEXA model. All tables are pandas DataFrames.

    Attributes
    ----------
    accumulation : Accumulation
        What the model was fitted to.
    rotation_kind : str
        "svd", "means" or "generalized".
    groups : (column, a, b) or None
        The two groups of a means rotation.
    line_weights : DataFrame
        The unit-length connection profiles (units x connections).
    rotation : DataFrame
        Connections x dimensions; column j is axis j (a unit loading vector).
    points : DataFrame
        The unit table followed by one column per dimension: centred profiles
        times the rotation.
    centroids : DataFrame
        The unit table followed by the first `dims` dimensions: each unit's
        node weights times the nodes.
    nodes : DataFrame
        One row per code (index: code name), the first `dims` dimensions.
    eigenvalues : DataFrame
        Per dimension: "eigenvalue" as the rotation reports it (0 for axes
        that a means or generalized rotation sets by construction),
        "variance" of the points along the axis (divisor N - 1) and "share",
        that variance over the total variance of the centred profiles.
    goodness_of_fit : DataFrame
        Per fitted dimension: Pearson "r" between the pairwise differences of
        points and of centroids, with its "ci_lower" and "ci_upper" bounds.
    dims : int
        Number of dimensions with nodes and centroids.
    unit_circle : str or None
        The display move applied to the nodes ("equal", "radial") if any.
    """

    accumulation: Accumulation
    rotation_kind: str
    groups: Optional[tuple[str, object, object]]
    line_weights: pd.DataFrame
    rotation: pd.DataFrame
    points: pd.DataFrame
    centroids: pd.DataFrame
    nodes: pd.DataFrame
    eigenvalues: pd.DataFrame
    goodness_of_fit: pd.DataFrame
    dims: int
    unit_circle: Optional[str]

    @property
    def dimensions(self) -> list[str]:
        """Names of all dimensions, in order ("SVD1", "MR1", "GMR1", ...)."""
        return list(self.rotation.columns)

    @property
    def units(self) -> pd.DataFrame:
        return self.accumulation.units

    def to_html(self, path, *, column: Optional[str] = None, groups=None, title: Optional[str] = None,
                conf_level: float = 0.95):
        """Write the interactive page of the model to `path` (one HTML file
        that works offline); see `wexa.viewer.write_html`."""
        from .viewer import write_html

        return write_html(self, path, column=column, groups=groups, title=title, conf_level=conf_level)

    def point_matrix(self, n: Optional[int] = None) -> np.ndarray:
        """The unit points as an array (all dimensions, or the first n)."""
        names = self.dimensions if n is None else self.dimensions[:n]
        return self.points[names].to_numpy(dtype=float)


def fit(accumulation: Accumulation, rotation: Rotation = "svd", *, dims: int = 2,
        unit_circle: Optional[str] = None, conf_level: float = 0.95) -> Model:
    """Normalise, centre, rotate, place the nodes and measure the fit.

    Parameters
    ----------
    accumulation : Accumulation
        The result of `accumulate`.
    rotation : "svd", MeansRotation or GeneralizedRotation
        How the axes are chosen.
    dims : int
        Number of leading dimensions in which nodes and centroids are placed
        and the fit is measured (at least 1; at most the number of
        connections).
    unit_circle : None, "equal" or "radial"
        After the fit, move the nodes onto a circle in the plane of the first
        two dimensions for display, and recompute the centroids for the moved
        nodes. `goodness_of_fit` always describes the least-squares nodes.
    conf_level : float
        Confidence level of the goodness-of-fit intervals.

    Raises
    ------
    WexaError
        Too few units, a group column or value that does not exist, groups
        that cannot be separated, a bad `dims` or `unit_circle`.
    """
    if not isinstance(accumulation, Accumulation):
        raise WexaError("fit needs the Accumulation that accumulate() returns")
    n_units, n_connections = accumulation.line_weights.shape
    if n_units < MIN_UNITS:
        raise WexaError(f"too few units for a rotation: {n_units} (at least {MIN_UNITS} are needed)")
    if isinstance(dims, bool) or not isinstance(dims, (int, np.integer)) or dims < 1:
        raise WexaError(f"dims must be a whole number >= 1, got {dims!r}")
    if dims > n_connections:
        raise WexaError(f"dims = {dims} exceeds the number of connections ({n_connections})")
    if unit_circle is not None and unit_circle not in ("equal", "radial"):
        raise WexaError(f"unit_circle must be None, 'equal' or 'radial', got {unit_circle!r}")
    if unit_circle is not None and dims < 2:
        raise WexaError("the unit-circle move needs dims >= 2")
    if not 0.0 < conf_level < 1.0:
        raise WexaError(f"conf_level must lie between 0 and 1, got {conf_level!r}")

    profiles = accumulation.normalized()
    weights = profiles.to_numpy(dtype=float)
    centred = weights - weights.mean(axis=0)
    kind, groups, result = rotate(centred, accumulation.units, rotation)
    names = list(result["column_names"])
    rotation_matrix = np.asarray(result["rotation"], dtype=float)
    points = centred @ rotation_matrix

    if accumulation.ordered:
        placed = _libwexa.directed_node_positions(weights, points, int(dims))
    else:
        placed = _libwexa.node_positions(weights, points, int(dims))
    nodes, centroids = placed["nodes"], placed["centroids"]
    correlation = _libwexa.wexa_correlation(points[:, :dims], centroids, conf_level=float(conf_level))
    if unit_circle is not None:
        moved = _libwexa.move_nodes_to_unit_circle(weights, nodes, dim_x=0, dim_y=1, mode=unit_circle,
                                                   directed=accumulation.ordered)
        nodes, centroids = moved["nodes"], moved["centroids"]

    units = accumulation.units.reset_index(drop=True)
    fitted = names[:dims]
    return Model(
        accumulation=accumulation,
        rotation_kind=kind,
        groups=groups,
        line_weights=profiles,
        rotation=pd.DataFrame(rotation_matrix, index=profiles.columns, columns=names),
        points=pd.concat([units, pd.DataFrame(points, columns=names)], axis=1),
        centroids=pd.concat([units, pd.DataFrame(centroids, columns=fitted)], axis=1),
        nodes=pd.DataFrame(nodes, index=pd.Index(accumulation.codes, name="code"), columns=fitted),
        eigenvalues=_eigenvalue_table(names, result["eigenvalues"], points, centred),
        goodness_of_fit=pd.DataFrame({
            "dimension": fitted,
            "r": correlation[:, 0],
            "ci_lower": correlation[:, 1],
            "ci_upper": correlation[:, 2],
        }),
        dims=int(dims),
        unit_circle=unit_circle,
    )


def _eigenvalue_table(names: list[str], eigenvalues: np.ndarray, points: np.ndarray,
                      centred: np.ndarray) -> pd.DataFrame:
    # Shares are of the data's total variance: a generalized rotation need
    # not be orthogonal, and then the axes' variances do not add up to it.
    n = points.shape[0]
    variance = points.var(axis=0, ddof=1) if n > 1 else np.zeros(points.shape[1])
    total = centred.var(axis=0, ddof=1).sum() if n > 1 else 0.0
    share = variance / total if total > 0 else np.zeros_like(variance)
    return pd.DataFrame({
        "dimension": names,
        "eigenvalue": np.asarray(eigenvalues, dtype=float),
        "variance": variance,
        "share": share,
    })
