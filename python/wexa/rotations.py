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
from .groups import group_members

__all__ = ["MeansRotation", "GeneralizedRotation", "Rotation", "rotate"]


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


def rotate(centred: np.ndarray, units: pd.DataFrame, rotation: Rotation):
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
        generalized_axis, centred, model_matrix, labels, target_columns=range(target_block.shape[1]),
        categorical=bool(categorical), n_groups=int(n_groups), n_lambda=int(request.n_lambda),
        k_folds=int(request.k_folds), lasso_eps=float(request.lasso_eps))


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
