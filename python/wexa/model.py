"""Fitting a WEXA model: normalisation, centring, rotation, node placement
and goodness of fit."""
from __future__ import annotations

from dataclasses import dataclass
import warnings
from typing import Optional

import numpy as np
import pandas as pd

import _libwexa

from ._describe import model_html, model_summary
from .accumulation import Accumulation, unnamed as _unnamed
from .design import named_clusters
from ._checks import check_conf_level, check_whole
from .errors import WexaError, WexaWarning
from .goodness import goodness_of_fit_table
from .groups import group_members
from .rotations import Rotation, means_requests, rotate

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
        The two groups of a means rotation (of its first pair, for several).
    connection_weights : DataFrame
        The unit-length connection profiles (units x connections).
    rotation : DataFrame
        Connections x dimensions; column j is axis j (a unit loading vector).
    points : DataFrame
        The unit table followed by one column per dimension: centred profiles
        times the rotation. Indexed by the unit key (unnamed levels, since the
        unit columns are columns too): ``model.points.loc[key]``.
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
        Per fitted dimension: "r", Pearson's r between points and centroids
        over the units (equal to the uncentred correlation of their pairwise
        differences over all ordered pairs, so it does not depend on the
        order of the units), with "ci_lower" and "ci_upper" from a jackknife
        over units on Fisher's z; and "pairwise_r", "pairwise_ci_lower",
        "pairwise_ci_upper", the figure of `_libwexa.wexa_correlation` (centred
        differences over pairs i < j, Fisher interval over the pairs), for
        comparison with published values (NaN above 5 million unit pairs).
    dims : int
        Number of dimensions with nodes and centroids.
    unit_circle : str or None
        The display move applied to the nodes ("equal", "radial") if any.
    request : "svd", MeansRotation, tuple of MeansRotation or GeneralizedRotation
        The rotation request that chose the axes (the permutation tests
        repeat that choice).
    absent_codes : tuple of str
        Codes without any connection weight: left out of the node fit, their
        nodes sit at the origin.
    cluster : str
        What the goodness-of-fit interval leaves out in turn: "units", or the
        cluster column given to `fit`.

    Notes
    -----
    Axis signs: "MR1" is positive towards group a, "GMR1" towards higher
    target values (or the first level of a categorical target), every "SVD"
    axis has its largest-magnitude loading positive (ties within a relative
    1e-9: the first in connection order). Units are in the sorted order of
    their keys, so nothing depends on the row order of the data beyond the
    time order of lines within conversations.
    """

    accumulation: Accumulation
    rotation_kind: str
    groups: Optional[tuple[str, object, object]]
    connection_weights: pd.DataFrame
    rotation: pd.DataFrame
    points: pd.DataFrame
    centroids: pd.DataFrame
    nodes: pd.DataFrame
    eigenvalues: pd.DataFrame
    goodness_of_fit: pd.DataFrame
    dims: int
    unit_circle: Optional[str]
    request: Rotation = "svd"
    absent_codes: tuple[str, ...] = ()
    cluster: str = "units"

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

    def show(self, *, column: Optional[str] = None, groups=None, title: Optional[str] = None,
             conf_level: float = 0.95, height: int = 820) -> None:
        """Show the interactive page in the notebook, inside the output of
        the cell: the page of `to_html` in a sandboxed frame, with no server
        and no network (see `wexa.viewer.page_frame`). `height` is the
        frame's height in pixels."""
        from .viewer import page_frame

        frame = page_frame(self, column=column, groups=groups, title=title, conf_level=conf_level, height=height)
        try:
            from IPython import get_ipython
            from IPython.display import HTML, display
        except ImportError:
            get_ipython = None
        if get_ipython is None or get_ipython() is None:
            raise WexaError("Model.show() needs a notebook; to_html(path) writes the page to a file to open "
                            "in a browser")
        display(HTML(frame))

    def point_matrix(self, n: Optional[int] = None) -> np.ndarray:
        """The unit points as an array (all dimensions, or the first n)."""
        names = self.dimensions if n is None else self.dimensions[:n]
        return self.points[names].to_numpy(dtype=float)

    def project(self, accumulation: Accumulation):
        """Place the units of another accumulation in this model's space
        without refitting; see `wexa.projection.project`."""
        from .projection import project

        return project(self, accumulation)

    def __repr__(self) -> str:
        return model_summary(self)

    def _repr_html_(self) -> str:
        return model_html(self)


def fit(accumulation: Accumulation, rotation: Rotation = "svd", *, dims: int = 2,
        unit_circle: Optional[str] = None, conf_level: float = 0.95, where=None,
        cluster: Optional[str] = None) -> Model:
    """Normalise, centre, rotate, place the nodes and measure the fit.

    Parameters
    ----------
    accumulation : Accumulation
        The result of `accumulate`.
    rotation : "svd", MeansRotation, a list of MeansRotation, or GeneralizedRotation
        How the axes are chosen; a list of means rotations gives one axis per
        group pair ("MR1", "MR2", ...).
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
    where : str, boolean mask or list of unit keys, optional
        Fit only these units (see `Accumulation.subset`): a pandas query on
        the unit table such as ``"condition == 'protocol'"``, a mask with
        one value per unit, or unit keys. Their sums are those of the whole
        accumulation, so lines of the other units still counted in the
        windows. The model's accumulation holds the selected units only.
    cluster : str, optional
        A unit column whose values group units that are not independent
        observations (the speakers of a team; a unit-key column identifies
        its clusters together with the key columns before it). The
        goodness-of-fit interval then refits the model without each group of
        clusters in turn (at most `JACKKNIFE_GROUPS` groups) instead of
        leaving out single units with the model held fixed; its "jackknife"
        column names the level. Default: units.

    Raises
    ------
    WexaError
        Too few units, a group column or value that does not exist, groups
        that cannot be separated, a bad `dims` or `unit_circle`.

    Warns
    -----
    WexaWarning
        A code without any connection weight (it never occurs, or never
        with another code in a window): its node is placed at the origin and
        the code is left out of the node fit, whose least-squares system it
        would make singular.
    """
    if not isinstance(accumulation, Accumulation):
        raise WexaError("fit needs the Accumulation that accumulate() returns")
    if where is not None:
        before = accumulation.n_units
        accumulation = accumulation.subset(where)
        if accumulation.n_units < MIN_UNITS:
            raise WexaError(f"the unit selection leaves {accumulation.n_units} of {before} units; a fit needs "
                            f"at least {MIN_UNITS}")
    n_units, n_connections = accumulation.connection_weights.shape
    if n_units < MIN_UNITS:
        raise WexaError(f"too few units for a rotation: {n_units} (at least {MIN_UNITS} are needed)")
    check_whole("dims", dims, 1)
    if dims > n_connections:
        raise WexaError(f"dims = {dims} exceeds the number of connections ({n_connections})")
    if unit_circle is not None and unit_circle not in ("equal", "radial"):
        raise WexaError(f"unit_circle must be None, 'equal' or 'radial', got {unit_circle!r}")
    if unit_circle is not None and dims < 2:
        raise WexaError("the unit-circle move needs dims >= 2")
    conf_level = check_conf_level(conf_level)

    profiles = accumulation.normalized()
    weights = profiles.to_numpy(dtype=float)
    centred = weights - weights.mean(axis=0)
    kind, groups, result = rotate(centred, accumulation.units, rotation)
    names = list(result["column_names"])
    rotation_matrix = np.asarray(result["rotation"], dtype=float)
    points = centred @ rotation_matrix

    absent = _absent_codes(accumulation, weights)
    for code in absent:
        warnings.warn(f"code {accumulation.codes[code]!r} has no connection to any other code; its node is "
                      f"placed at the origin and left out of the node fit", WexaWarning, stacklevel=2)
    nodes, centroids = _place_nodes(accumulation, weights, points, int(dims), absent)
    clusters = named_clusters(accumulation.units, accumulation.unit_columns, cluster)
    goodness = goodness_of_fit_table(names[:dims], points[:, :dims], centroids, float(conf_level))
    if clusters.clustered:
        goodness = _cluster_jackknife(goodness, accumulation, weights, rotation, int(dims), clusters,
                                      float(conf_level))
    if unit_circle is not None:
        moved = _libwexa.move_nodes_to_unit_circle(weights, nodes, dim_x=0, dim_y=1, mode=unit_circle,
                                                   directed=accumulation.ordered)
        nodes, centroids = moved["nodes"], moved["centroids"]

    units = accumulation.units.set_axis(_unnamed(accumulation.connection_weights.index))
    fitted = names[:dims]
    return Model(
        accumulation=accumulation,
        rotation_kind=kind,
        groups=groups,
        connection_weights=profiles,
        rotation=pd.DataFrame(rotation_matrix, index=profiles.columns, columns=names),
        points=pd.concat([units, pd.DataFrame(points, columns=names, index=units.index)], axis=1),
        centroids=pd.concat([units, pd.DataFrame(centroids, columns=fitted, index=units.index)], axis=1),
        nodes=pd.DataFrame(nodes, index=pd.Index(accumulation.codes, name="code"), columns=fitted),
        eigenvalues=_eigenvalue_table(names, result["eigenvalues"], points, centred),
        goodness_of_fit=goodness,
        dims=int(dims),
        unit_circle=unit_circle,
        request=tuple(rotation) if isinstance(rotation, list) else rotation,
        absent_codes=tuple(accumulation.codes[c] for c in absent),
        cluster=clusters.describe(),
    )


# The goodness-of-fit interval over clusters refits the model without each
# group of clusters in turn: at most this many groups (a delete-a-group
# jackknife), so that a study of a thousand teams costs this many refits.
JACKKNIFE_GROUPS = 20


def _cluster_jackknife(goodness: pd.DataFrame, accumulation: Accumulation, weights: np.ndarray, rotation,
                       dims: int, clusters, conf_level: float) -> pd.DataFrame:
    """The goodness-of-fit interval of a clustered design: the whole fit
    (centring, axes, nodes) repeated without each group of clusters, the
    jackknife standard error of Fisher's z over those groups, and Student's
    t on groups - 1 degrees of freedom. The axes and nodes move with the
    sample as much as the correlation does, so an interval that held them
    fixed would be far too narrow."""
    from ._stats import t_quantile

    ids = np.unique(clusters.ids, return_inverse=True)[1].ravel()
    n_groups = min(JACKKNIFE_GROUPS, int(ids.max()) + 1)
    # Clusters dealt out in turn by their sorted keys: no seed, the same
    # interval on every run.
    group_of_unit = ids % n_groups
    r = goodness["r"].to_numpy(dtype=float)
    z_left = np.full((n_groups, len(r)), np.nan)
    absent = _absent_codes(accumulation, weights)
    pair = _gram_refit_groups(accumulation.units, rotation)
    refits = None if pair is None else _GroupSums.of(weights, group_of_unit, n_groups, pair).refits(dims)
    nodes = None if refits is None else _NodeSums.of(accumulation, weights, group_of_unit, n_groups, refits, absent)
    for g in range(n_groups):
        keep = group_of_unit != g
        if refits is not None and g not in refits:
            continue  # a refit that fails (see _GroupSums.refits)
        centroids = None if nodes is None else nodes.centroids_without(g, keep, refits[g])
        if centroids is not None:
            points = refits[g][keep]
        else:
            part = weights[keep]
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    if refits is None:
                        centred = part - part.mean(axis=0)
                        _, _, result = rotate(centred, accumulation.units.iloc[np.flatnonzero(keep)], rotation)
                        points = centred @ np.asarray(result["rotation"], dtype=float)[:, :dims]
                    else:
                        points = refits[g][keep]
                    _, centroids = _place_nodes(accumulation, part, points, dims, absent)
            except (WexaError, RuntimeError, ValueError):
                continue
            finally:
                del part  # before the next group's copy is made
        xc, yc = points - points.mean(axis=0), centroids - centroids.mean(axis=0)
        with np.errstate(divide="ignore", invalid="ignore"):
            left = np.einsum("ij,ij->j", xc, yc) / np.sqrt(np.einsum("ij,ij->j", xc, xc)
                                                           * np.einsum("ij,ij->j", yc, yc))
            z_left[g] = np.arctanh(np.clip(left, -1.0, 1.0))
    with np.errstate(divide="ignore", invalid="ignore"):
        spread = z_left - z_left.mean(axis=0)
        se = np.sqrt((n_groups - 1.0) / n_groups * np.einsum("ij,ij->j", spread, spread))
        half = t_quantile(0.5 + 0.5 * conf_level, n_groups - 1) * se
        z = np.arctanh(r)
        lower, upper = np.tanh(z - half), np.tanh(z + half)
    return goodness.assign(ci_lower=lower, ci_upper=upper, jackknife=clusters.level)


def _gram_refit_groups(units: pd.DataFrame, rotation):
    """For the rotations whose leading axes `_leading_axes` forms (an SVD, or
    a means rotation of one pair): () or the pair's two unit masks; None
    for the others, which are refitted whole."""
    if isinstance(rotation, str):
        return ()
    requests = means_requests(rotation)
    if requests is None or len(requests) != 1:
        return None
    request = requests[0]
    return group_members(units, request.column, request.a, request.b)


@dataclass
class _GroupSums:
    """What the refits of a jackknife need of each left-out group, in one
    pass over the units: the points centred on the whole sample's mean, and
    per group the count, the sum and the Gram matrix of those rows (and the
    sums over each group of a compared pair). A refit's centred Gram matrix
    is then the total less one group's, corrected for the refit's own mean,
    which lies close to the whole sample's: no cancellation to speak of."""

    centred: np.ndarray
    counts: np.ndarray
    sums: np.ndarray
    grams: np.ndarray
    pair: tuple  # () or, per group of the pair, (its masks, its sums per left-out group)
    group: np.ndarray  # each unit's left-out group

    @classmethod
    def of(cls, weights: np.ndarray, group_of_unit: np.ndarray, n_groups: int, pair: tuple) -> "_GroupSums":
        centred = weights - weights.mean(axis=0)
        members = [group_of_unit == g for g in range(n_groups)]
        grams = np.stack([centred[rows].T @ centred[rows] for rows in members])
        indicator = np.stack(members).astype(float)
        paired = tuple((mask, (indicator * mask) @ centred) for mask in pair)
        return cls(centred, indicator.sum(axis=1), indicator @ centred, grams, paired, group_of_unit)

    def refits(self, dims: int) -> dict:
        """For each left-out group g whose refit succeeds, every unit's
        point on the first `dims` axes of the refit without g, centred on
        the kept units' mean (only the kept rows are the refit's points).
        The projections of all refits are one product with the points."""
        axes, shifts = {}, {}
        for g in range(len(self.counts)):
            keep_a_b = [mask & (self.group != g) for mask, _ in self.pair]
            n = self.counts.sum() - self.counts[g]
            shift = (self.sums.sum(axis=0) - self.sums[g]) / n
            gram = self.grams.sum(axis=0) - self.grams[g] - n * np.outer(shift, shift)
            if not all(kept.any() for kept in keep_a_b):
                continue  # a group of the pair has no unit without g
            means = [(sums.sum(axis=0) - sums[g]) / np.count_nonzero(kept) - shift
                     for (_, sums), kept in zip(self.pair, keep_a_b)]
            try:
                axes[g] = _leading_axes(gram, means, dims)
            except WexaError:
                continue
            shifts[g] = shift
        if not axes:
            return {}
        # Projected whole, then the kept rows taken by the caller: no copy
        # of the kept units' connection weights.
        projected = self.centred @ np.hstack(list(axes.values()))
        return {g: projected[:, k * dims:(k + 1) * dims] - shifts[g] @ axes[g] for k, g in enumerate(axes)}


@dataclass
class _NodeSums:
    """The node fits of a jackknife's refits from sums per left-out group.

    A unit's node weights follow from its connection weights alone, so the
    normal equations of a refit are the whole sample's less one group's:
    the node weights' Gram matrix per group once, and per refit one product
    with its points. The nodes and centroids are those of `_place_nodes` up
    to rounding (the same equations, solved by LU on their normal form)."""

    node_weights: np.ndarray  # units x codes with connections
    grams: np.ndarray  # per left-out group, its units' node-weight Gram matrix

    @classmethod
    def of(cls, accumulation: Accumulation, weights: np.ndarray, group_of_unit: np.ndarray, n_groups: int,
           refits: dict, absent: list[int]) -> Optional["_NodeSums"]:
        """None where the refits need the full node fit: ordered models
        (whose node fit is another), fewer than two codes with connections,
        or no refit at all."""
        present = np.setdiff1d(np.arange(len(accumulation.codes)), absent)
        if accumulation.ordered or len(present) < 2 or not refits:
            return None
        columns = np.isin(accumulation.connection_from, present) & np.isin(accumulation.connection_to, present)
        # The node weights do not depend on the points; any refit's serve.
        points = next(iter(refits.values()))
        placed = _libwexa.node_positions(np.ascontiguousarray(weights[:, columns]), points, points.shape[1])
        node_weights = np.asarray(placed["weights"], dtype=float)
        grams = np.stack([node_weights[rows].T @ node_weights[rows]
                          for rows in (group_of_unit == g for g in range(n_groups))])
        return cls(node_weights, grams)

    def centroids_without(self, g: int, keep: np.ndarray, points: np.ndarray) -> Optional[np.ndarray]:
        """The centroids of the kept units (all but group g) for the nodes
        fitted to their `points` (one row per unit; only the kept rows
        count), or None where the normal equations are singular and the
        full fit must decide."""
        gram = self.grams.sum(axis=0) - self.grams[g]
        try:
            nodes = np.linalg.solve(gram, self.node_weights.T @ np.where(keep[:, None], points, 0.0))
        except np.linalg.LinAlgError:
            return None
        return (self.node_weights @ nodes)[keep]


def _leading_axes(gram: np.ndarray, means: list, dims: int) -> np.ndarray:
    """The first `dims` axes that `rotate` gives the centred points whose
    Gram matrix is `gram`, for an SVD (`means` empty) or for a means
    rotation of one pair (the two groups' centred means), up to their signs
    and rounding: the unit difference of the means, then the leading
    eigenvectors of the Gram matrix with that direction projected out,
    which are the leading singular vectors of the deflated points. A refit
    of the jackknife needs no more: the correlation of points and centroids
    on an axis keeps its sign when the axis turns, and the full rotation
    costs an SVD of the whole matrix per refit. Raises WexaError where the
    means coincide, as the rotation does."""
    first = []
    if means:
        mean_a, mean_b = means
        difference = mean_a - mean_b
        length = float(np.linalg.norm(difference))
        if not length > 1e-12 * max(np.abs(mean_a).max(initial=0.0), np.abs(mean_b).max(initial=0.0)):
            raise WexaError("the group means coincide in this sample")
        axis = difference / length
        projector = np.eye(len(axis)) - np.outer(axis, axis)
        gram = projector @ gram @ projector
        first = [axis[:, None]]
    vectors = np.linalg.eigh(gram)[1][:, ::-1]
    return np.hstack([*first, vectors[:, :dims - len(first)]])


def _absent_codes(accumulation: Accumulation, weights: np.ndarray) -> list[int]:
    total = np.abs(weights).sum(axis=0)
    touched = np.zeros(len(accumulation.codes))
    np.add.at(touched, accumulation.connection_from, total)
    np.add.at(touched, accumulation.connection_to, total)
    return [int(c) for c in np.flatnonzero(touched == 0)]


def _place_nodes(accumulation: Accumulation, weights: np.ndarray, points: np.ndarray, dims: int,
                 absent: list[int]) -> tuple[np.ndarray, np.ndarray]:
    """Least-squares nodes and the centroids they imply; codes in `absent`
    are fitted without (their connections are all zero, so dropping their
    columns keeps the layout of the remaining codes) and put at the origin."""
    n_codes = len(accumulation.codes)
    present = np.setdiff1d(np.arange(n_codes), absent)
    if len(absent):
        keep = np.isin(accumulation.connection_from, present) & np.isin(accumulation.connection_to, present)
        weights = np.ascontiguousarray(weights[:, keep])
    if len(present) < 2:
        return np.zeros((n_codes, dims)), np.zeros((weights.shape[0], dims))
    if accumulation.ordered:
        placed = _libwexa.directed_node_positions(weights, points, dims)
    else:
        placed = _libwexa.node_positions(weights, points, dims)
    nodes = np.zeros((n_codes, dims))
    nodes[present] = placed["nodes"]
    return nodes, placed["centroids"]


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
