"""Placing new units in a fitted space without refitting it: held-out
samples, the next wave of data, segments of a whole."""
from __future__ import annotations

from dataclasses import dataclass
from typing import Optional

import numpy as np
import pandas as pd

import _libwexa

from ._describe import projection_html
from ._table import describe_columns
from .accumulation import Accumulation, unnamed as _unnamed
from .errors import WexaError
from .model import Model

__all__ = ["Projection", "project"]


@dataclass(frozen=True)
class Projection:
    """Units of an accumulation placed in the space of a fitted model.

    Attributes
    ----------
    model : Model
        The space they were placed in.
    accumulation : Accumulation
        The units that were placed.
    connection_weights : DataFrame
        Their unit-length connection profiles.
    points : DataFrame
        The unit table followed by one column per dimension of the model:
        the profiles, centred by the fitted units' mean profile, times the
        model's rotation.
    centroids : DataFrame
        The unit table followed by the model's fitted dimensions: each unit's
        node weights times the model's nodes.
    """

    model: Model
    accumulation: Accumulation
    connection_weights: pd.DataFrame
    points: pd.DataFrame
    centroids: pd.DataFrame

    @property
    def units(self) -> pd.DataFrame:
        return self.accumulation.units

    def point_matrix(self, n: Optional[int] = None) -> np.ndarray:
        """The unit points as an array (all dimensions, or the first n)."""
        names = self.model.dimensions if n is None else self.model.dimensions[:n]
        return self.points[names].to_numpy(dtype=float)

    def __repr__(self) -> str:
        return (f"<Projection: {self.accumulation.n_units} units into a {self.model.rotation_kind} "
                f"space of {len(self.model.dimensions)} dimensions (nodes in {self.model.dims})>")

    def _repr_html_(self) -> str:
        return projection_html(self)


def project(model: Model, accumulation: Accumulation) -> Projection:
    """Place the units of `accumulation` in the space of `model`.

    Nothing is refitted: the profiles are normalised to unit length as in
    `fit`, centred by the mean profile of the units the model was fitted to,
    and multiplied by the model's rotation; the centroids use the model's
    nodes (after its unit-circle move, if any). Projecting the fitted units
    themselves reproduces their points and centroids.

    Raises
    ------
    WexaError
        When the accumulation was made with other codes (or in another order),
        another mode (ordered, binary) or another window than the model's.
    """
    if not isinstance(model, Model):
        raise WexaError("project needs the Model that fit() returns")
    if not isinstance(accumulation, Accumulation):
        raise WexaError("project needs the Accumulation that accumulate() returns")
    _require_same_layout(model.accumulation, accumulation)

    profiles = accumulation.normalized()
    weights = profiles.to_numpy(dtype=float)
    fitted = model.connection_weights.to_numpy(dtype=float)
    centred = weights - fitted.mean(axis=0)
    points = centred @ model.rotation.to_numpy(dtype=float)
    fitted_acc = model.accumulation
    centroids = _libwexa.node_centroids_by_key(
        np.ascontiguousarray(weights), np.ascontiguousarray(model.nodes.to_numpy(dtype=float)),
        [int(i) for i in fitted_acc.connection_from], [int(i) for i in fitted_acc.connection_to])

    units = accumulation.units.set_axis(_unnamed(accumulation.connection_weights.index))
    names = model.dimensions
    return Projection(
        model=model,
        accumulation=accumulation,
        connection_weights=profiles,
        points=pd.concat([units, pd.DataFrame(points, columns=names, index=units.index)], axis=1),
        centroids=pd.concat([units, pd.DataFrame(centroids, columns=list(model.nodes.columns),
                                                 index=units.index)], axis=1),
    )


def _require_same_layout(fitted: Accumulation, new: Accumulation) -> None:
    if tuple(new.codes) != tuple(fitted.codes):
        raise WexaError(f"the accumulation has other codes than the model: {describe_columns(new.codes)} "
                        f"instead of {describe_columns(fitted.codes)}")
    for what, mine, theirs in (("ordered", fitted.ordered, new.ordered),
                               ("binary", fitted.binary, new.binary),
                               ("window", fitted.window, new.window)):
        if mine != theirs:
            raise WexaError(f"the accumulation was made with {what} = {theirs!r}, the model with "
                            f"{what} = {mine!r}")
    if list(new.connection_weights.columns) != list(fitted.connection_weights.columns):
        raise WexaError("the accumulation's connections differ from the model's")
