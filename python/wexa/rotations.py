"""Rotation requests and how they become axes: a plain SVD, a means
rotation between two groups of units, or a generalized means rotation on a
target variable with Lasso-adjusted covariates."""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import Optional, Sequence, Union

import numpy as np
import pandas as pd

import _libwexa

from ._table import describe_columns
from .errors import WexaError
from ._table import Rest
from .groups import group_members

__all__ = ["MeansRotation", "GeneralizedRotation", "Rotation", "rotate"]

# Loadings within this relative distance of the largest magnitude count as
# tied with it; the first of them (in connection order) then fixes the sign,
# so that rounding differences cannot swap which loading decides.
LOADING_TIE = 1e-9


@dataclass(frozen=True)
class MeansRotation:
    """First axis through the means of two groups of units.

    `column` is a column of the accumulation's unit table; `a` and `b` are two
    of its values (single values, not lists), or `b` is `wexa.REST`, every
    unit with another value of the column than `a`. Several requests in a
    list, ``fit(acc, [MeansRotation(...), MeansRotation(...)])``, give one
    axis each ("MR1", "MR2", ...), each through its pair's means once the
    earlier axes are removed from the data. The axis "MR1" points from group
    `b`'s mean towards group `a`'s, so units of `a` lie on its positive side;
    the other axes come from an SVD of what is left.
    """

    column: str
    a: object
    b: object

    def __post_init__(self) -> None:
        # "The rest" is relative to group a; resolved here so that the
        # model's groups select the same units wherever they are used.
        if isinstance(self.b, Rest) and not isinstance(self.a, Rest):
            object.__setattr__(self, "b", Rest((self.a,)))


@dataclass(frozen=True)
class GeneralizedRotation:
    """First axis along the direction best explained by a target variable.

    `target` is a column of the unit table: numeric, or categorical (text, or
    forced with ``categorical=True``), whose groups are numbered in sorted
    order. "GMR1" is oriented towards higher target values, or towards the
    first level of a categorical target. `covariates` are further unit-table columns whose influence is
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


Rotation = Union[str, MeansRotation, Sequence[MeansRotation], GeneralizedRotation]


def rotate(centred: np.ndarray, units: pd.DataFrame, rotation: Rotation):
    """The axes of a rotation request, with documented signs.

    Returns (kind, groups, result) where `result` is the core's rotation
    dictionary with its columns oriented: "MR1" towards group a (each "MRj"
    towards the group a of pair j), "GMR1"
    towards higher target values (or the first level of a categorical
    target), and every "SVD" axis with its largest-magnitude loading positive
    (on ties within a relative 1e-9, the first such loading in connection
    order). Points and nodes follow the axes' signs.
    """
    if isinstance(rotation, str):
        if rotation != "svd":
            raise WexaError(f"rotation must be 'svd', MeansRotation(...) or GeneralizedRotation(...), "
                            f"got {rotation!r}")
        return "svd", None, orient(_libwexa.wexa_svd(centred), centred, None)
    requests = means_requests(rotation)
    if requests is not None:
        pairs, towards = [], []
        for request in requests:
            in_a, in_b = group_members(units, request.column, request.a, request.b)
            pairs.append((np.flatnonzero(in_a).tolist(), np.flatnonzero(in_b).tolist()))
            towards.append(in_a / in_a.sum() - in_b / in_b.sum())
        if len(requests) > centred.shape[1]:
            raise WexaError(f"{len(requests)} group pairs need as many connections, there are "
                            f"{centred.shape[1]}")
        try:
            result = _libwexa.means_rotation(centred, pairs)
        except RuntimeError as error:
            # The core decides when two means coincide (relative to the
            # data's scale); here that is a property of the user's groups.
            if "coincide" not in str(error):
                raise WexaError(f"the rotation failed: {error}") from None
            if len(requests) == 1:
                first = requests[0]
                raise WexaError(f"groups {first.a!r} and {first.b!r} of {first.column!r} have the same "
                                f"mean connection profile: there is no axis between them") from None
            raise WexaError("the means of a group pair coincide once the axes of the pairs before it are "
                            "removed: there is no axis between them (is a pair repeated?)") from None
        first = requests[0]
        return "means", (first.column, first.a, first.b), orient(result, centred, towards)
    if isinstance(rotation, GeneralizedRotation):
        design = generalized_design(units, rotation, centred.shape[1])
        result = _call_rotation(generalized_axis, centred, design.model_matrix, design.labels,
                                **design.options(rotation))
        return "generalized", None, orient(result, centred, design.toward)
    raise WexaError(f"rotation must be 'svd', MeansRotation(...) or GeneralizedRotation(...), "
                    f"got {type(rotation).__name__}")


def orient(result: dict, centred: np.ndarray, toward) -> dict:
    """`result` with its rotation columns' signs fixed.

    `toward` is one weight per unit, or a list of them for the leading axes
    (one per group pair of a means rotation). Axis j with such weights is
    turned so that ``toward[j] @ (centred @ axis) > 0``; every other axis
    named "SVD..." (and a weighted one when that product is 0) so that its
    largest-magnitude loading is positive.
    """
    rotation = np.array(result["rotation"], dtype=float, copy=True)
    names = list(result["column_names"])
    towards = [] if toward is None else list(toward) if isinstance(toward, list) else [toward]
    for j, name in enumerate(names):
        if j < len(towards):
            score = float((centred.T @ towards[j]) @ rotation[:, j])
            if score != 0.0:
                if score < 0.0:
                    rotation[:, j] = -rotation[:, j]
                continue
        if j < max(1, len(towards)) or name.startswith("SVD"):
            rotation[:, j] *= _loading_sign(rotation[:, j])
    return {**result, "rotation": rotation}


def means_requests(rotation) -> Optional[list]:
    """The group pairs of a means rotation request (one MeansRotation, or a
    list or tuple of them), or None for any other request."""
    if isinstance(rotation, MeansRotation):
        return [rotation]
    if isinstance(rotation, (list, tuple)) and not isinstance(rotation, str):
        if not rotation:
            raise WexaError("a list of rotations must hold at least one MeansRotation")
        for item in rotation:
            if not isinstance(item, MeansRotation):
                raise WexaError(f"a list of rotations may hold only MeansRotation requests (one axis per "
                                f"group pair), got {type(item).__name__}")
        return list(rotation)
    return None


def _loading_sign(axis: np.ndarray) -> float:
    magnitude = np.abs(axis)
    if magnitude.size == 0 or not magnitude.max() > 0:
        return 1.0
    first = int(np.flatnonzero(magnitude >= (1.0 - LOADING_TIE) * magnitude.max())[0])
    return -1.0 if axis[first] < 0 else 1.0


def _call_rotation(function, *args, **kwargs):
    # The core reports degenerate targets and groups as RuntimeError; for the
    # user they are a property of the data.
    try:
        return function(*args, **kwargs)
    except RuntimeError as error:
        raise WexaError(f"the rotation failed: {error}") from None


@dataclass(frozen=True)
class GeneralizedDesign:
    """The arrays of a generalized rotation: the target as numbers (level
    numbers 0, 1, ... for a categorical target), the model matrix (target
    columns first, then covariate columns) and the per-unit weights that
    orient the first axis."""

    labels: np.ndarray
    model_matrix: np.ndarray
    n_target_columns: int
    categorical: bool
    n_groups: int

    @property
    def has_covariates(self) -> bool:
        # Without covariate columns the core projects on the centred target:
        # the axis is then a closed form of the target.
        return self.model_matrix.shape[1] > self.n_target_columns

    @property
    def toward(self) -> np.ndarray:
        if self.categorical:
            first = self.labels == 0
            return first / first.sum() - ~first / (~first).sum()
        return self.labels - self.labels.mean()

    def options(self, request: GeneralizedRotation) -> dict:
        return dict(target_columns=range(self.n_target_columns), categorical=self.categorical,
                    n_groups=self.n_groups, n_lambda=int(request.n_lambda), k_folds=int(request.k_folds),
                    lasso_eps=float(request.lasso_eps))

    def relabelled(self, order: np.ndarray) -> "GeneralizedDesign":
        """The design with unit i given the target of unit ``order[i]``;
        covariates stay with their units."""
        matrix = self.model_matrix.copy()
        matrix[:, :self.n_target_columns] = self.model_matrix[order, :self.n_target_columns]
        return GeneralizedDesign(self.labels[order], matrix, self.n_target_columns, self.categorical,
                                 self.n_groups)


def generalized_design(units: pd.DataFrame, request: GeneralizedRotation, n_connections: int) -> GeneralizedDesign:
    if n_connections < 2:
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
    return GeneralizedDesign(labels, np.column_stack(blocks), target_block.shape[1], bool(categorical),
                             int(n_groups))


def _covariate_block(values: pd.Series, name: str) -> np.ndarray:
    if pd.api.types.is_numeric_dtype(values):
        return values.to_numpy(dtype=float)[:, None]
    levels = sorted(values.unique(), key=str)
    if len(levels) < 2:
        return np.zeros((len(values), 0))
    return np.column_stack([(values == level).to_numpy(dtype=float) for level in levels[1:]])


def generalized_axis(points: np.ndarray, model_matrix: np.ndarray, target: np.ndarray, *,
                     target_columns, categorical: bool, n_groups: int, n_lambda: int, k_folds: int,
                     lasso_eps: float) -> dict:
    """`generalized_means_rotation` with one target (no second generalized
    axis, all rows): the only place that spells out its positional call."""
    return _libwexa.generalized_means_rotation(
        points, model_matrix, target, [int(c) for c in target_columns], bool(categorical), int(n_groups),
        [], False, np.zeros((0, 0)), np.zeros(0), [], False, 0,
        n_lambda=int(n_lambda), k_folds=int(k_folds), lasso_eps=float(lasso_eps))
