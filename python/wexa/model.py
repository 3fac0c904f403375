"""Rotation, node placement and goodness of fit of a WEXA model."""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import Optional, Sequence, Union

import numpy as np
import pandas as pd

import _libwexa

from ._stats import t_cdf
from ._table import describe_columns, matches
from .accumulation import Accumulation
from .errors import WexaError

__all__ = ["MeansRotation", "GeneralizedRotation", "Model", "fit", "separation"]

# Fewer units leave no pairs for the goodness of fit (it correlates the
# differences between every two units).
MIN_UNITS = 3


@dataclass(frozen=True)
class MeansRotation:
    """First axis through the means of two groups of units.

    `column` is a column of the accumulation's unit table; `a` and `b` are two
    of its values. The axis points from group `b`'s mean towards group `a`'s
    (up to the sign that the decomposition gives); the other axes come from an
    SVD of what is left.
    """

    column: str
    a: object
    b: object


@dataclass(frozen=True)
class GeneralizedRotation:
    """First axis along the direction best explained by a target variable.

    `target` is a column of the unit table: numeric, or categorical (text, or
    forced with ``categorical=True``), whose groups are numbered in sorted
    order. `covariates` are further unit-table columns whose influence is
    removed first by a cross-validated Lasso (categorical covariates enter as
    indicator columns). The second axis is the leading SVD axis of what the
    first leaves; the rest complete the basis. For a categorical target the
    second axis is also made orthogonal to the difference between the means
    of the first two groups; when covariates turn the first axis away from
    that difference, the rotation is then not exactly orthogonal.
    """

    target: str
    covariates: Sequence[str] = field(default_factory=tuple)
    categorical: Optional[bool] = None
    n_lambda: int = 50
    k_folds: int = 5
    lasso_eps: float = 0.01


Rotation = Union[str, MeansRotation, GeneralizedRotation]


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
    kind, groups, result = _rotate(centred, accumulation.units, rotation)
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


def _rotate(centred: np.ndarray, units: pd.DataFrame, rotation: Rotation):
    if isinstance(rotation, str):
        if rotation != "svd":
            raise WexaError(f"rotation must be 'svd', MeansRotation(...) or GeneralizedRotation(...), "
                            f"got {rotation!r}")
        return "svd", None, _libwexa.wexa_svd(centred)
    if isinstance(rotation, MeansRotation):
        in_a, in_b = group_members(units, rotation.column, rotation.a, rotation.b)
        difference = centred[in_a].mean(axis=0) - centred[in_b].mean(axis=0)
        # Rounding noise against the data's scale is no direction either.
        if not np.linalg.norm(difference) > 1e-12 * np.abs(centred).max(initial=0.0):
            raise WexaError(f"groups {rotation.a!r} and {rotation.b!r} of {rotation.column!r} have the same "
                            f"mean connection profile: there is no axis between them")
        pairs = [(np.flatnonzero(in_a).tolist(), np.flatnonzero(in_b).tolist())]
        result = _call_rotation(_libwexa.means_rotation, centred, pairs)
        return "means", (rotation.column, rotation.a, rotation.b), result
    if isinstance(rotation, GeneralizedRotation):
        return "generalized", None, _generalized(centred, units, rotation)
    raise WexaError(f"rotation must be 'svd', MeansRotation(...) or GeneralizedRotation(...), "
                    f"got {type(rotation).__name__}")


def _call_rotation(function, *args, **kwargs):
    # The core reports degenerate targets and groups as RuntimeError; for the
    # user they are a property of the data.
    try:
        return function(*args, **kwargs)
    except RuntimeError as error:
        raise WexaError(f"the rotation failed: {error}") from None


def group_members(units: pd.DataFrame, column: str, a: object, b: object) -> tuple[np.ndarray, np.ndarray]:
    """Boolean masks of the units in groups `a` and `b` of `column`."""
    if column not in units.columns:
        raise WexaError(f"group column {column!r} is not a unit column; it must exist and have one value "
                        f"per unit (unit columns: {describe_columns(units.columns)})")
    values = units[column]
    in_a, in_b = matches(values, a), matches(values, b)
    present = describe_columns(sorted({str(v) for v in values.dropna()}))
    for value, hit in ((a, in_a), (b, in_b)):
        if not hit.any():
            raise WexaError(f"group value {value!r} does not occur in column {column!r} (values: {present})")
    if (in_a & in_b).any():
        raise WexaError(f"the two groups must differ, got {a!r} twice")
    return in_a, in_b


def _generalized(centred: np.ndarray, units: pd.DataFrame, request: GeneralizedRotation) -> dict:
    if centred.shape[1] < 2:
        raise WexaError("a generalized rotation needs at least two connections (three codes)")
    columns = [request.target, *request.covariates]
    for name in columns:
        if name not in units.columns:
            raise WexaError(f"column {name!r} is not a unit column; it must exist and have one value per "
                            f"unit (unit columns: {describe_columns(units.columns)})")
        if units[name].isna().any():
            raise WexaError(f"column {name!r} has a missing value for some unit")
    if request.target in request.covariates:
        raise WexaError(f"the target {request.target!r} cannot also be a covariate")
    target = units[request.target]
    categorical = request.categorical
    if categorical is None:
        categorical = not (pd.api.types.is_numeric_dtype(target) and not pd.api.types.is_bool_dtype(target))
    if categorical:
        levels = sorted(target.unique(), key=lambda v: (str(type(v)), v))
        if len(levels) < 2:
            raise WexaError(f"target {request.target!r} has a single value: there is nothing to explain")
        labels = target.map({level: i for i, level in enumerate(levels)}).to_numpy(dtype=float)
        indicators = [(labels == i).astype(float) for i in range(1, len(levels))]
        target_block = np.column_stack(indicators)
        n_groups = len(levels)
    else:
        labels = target.to_numpy(dtype=float)
        if not np.all(np.isfinite(labels)):
            raise WexaError(f"target {request.target!r} has a non-finite value")
        if not np.ptp(labels) > 0:
            raise WexaError(f"target {request.target!r} has a single value: there is nothing to explain")
        target_block = labels[:, None]
        n_groups = 0
    blocks = [target_block] + [_covariate_block(units[name], name) for name in request.covariates]
    model_matrix = np.column_stack(blocks)
    return _call_rotation(
        _libwexa.generalized_means_rotation,
        centred, model_matrix, labels, list(range(target_block.shape[1])), bool(categorical),
        int(n_groups), [], False, np.zeros((0, 0)), np.zeros(0), [], False, 0,
        n_lambda=int(request.n_lambda), k_folds=int(request.k_folds), lasso_eps=float(request.lasso_eps))


def _covariate_block(values: pd.Series, name: str) -> np.ndarray:
    if pd.api.types.is_numeric_dtype(values):
        return values.to_numpy(dtype=float)[:, None]
    levels = sorted(values.unique(), key=str)
    if len(levels) < 2:
        return np.zeros((len(values), 0))
    return np.column_stack([(values == level).to_numpy(dtype=float) for level in levels[1:]])


def separation(model: Model, column: str, a: object, b: object,
               dimensions: Optional[Sequence[str]] = None) -> pd.DataFrame:
    """How far two groups of units lie apart along each dimension.

    Returns one row per dimension (all fitted dimensions by default) with the
    group means and sizes, their difference (a minus b), Cohen's d (pooled
    standard deviation), and Welch's t test: "t", "df" and the two-sided "p".
    """
    in_a, in_b = group_members(model.units, column, a, b)
    names = list(dimensions) if dimensions is not None else model.dimensions[:model.dims]
    rows = []
    for name in names:
        if name not in model.points.columns:
            raise WexaError(f"no dimension {name!r} in the model (dimensions: "
                            f"{describe_columns(model.dimensions)})")
        xa = model.points.loc[in_a, name].to_numpy(dtype=float)
        xb = model.points.loc[in_b, name].to_numpy(dtype=float)
        rows.append({"dimension": name, **_welch(xa, xb)})
    return pd.DataFrame(rows)


def _welch(xa: np.ndarray, xb: np.ndarray) -> dict:
    na, nb = len(xa), len(xb)
    ma, mb = xa.mean(), xb.mean()
    va = xa.var(ddof=1) if na > 1 else np.nan
    vb = xb.var(ddof=1) if nb > 1 else np.nan
    pooled = np.sqrt(((na - 1) * va + (nb - 1) * vb) / (na + nb - 2)) if na + nb > 2 else np.nan
    se2 = va / na + vb / nb
    t = (ma - mb) / np.sqrt(se2) if se2 > 0 else np.nan
    df = se2 ** 2 / ((va / na) ** 2 / (na - 1) + (vb / nb) ** 2 / (nb - 1)) if se2 > 0 else np.nan
    p = 2.0 * t_cdf(-abs(t), df) if np.isfinite(t) and np.isfinite(df) else np.nan
    return {"mean_a": ma, "mean_b": mb, "n_a": na, "n_b": nb, "difference": ma - mb,
            "cohens_d": (ma - mb) / pooled if pooled > 0 else np.nan, "t": t, "df": df, "p": p}
