"""Where the labels of a comparison were assigned.

A *cluster* is a set of units that received a label together: the speakers
of a team that was given a condition, the students of a class. Units of one
cluster share more than their label (a conversation, a teacher), so they are
not independent observations of it, and a test that relabels them one by one
finds differences between clusters where there are none between labels. The
unit of inference is the cluster: tests relabel whole clusters, intervals
resample or jackknife clusters.

The level is found from the data. Candidates are the unit-key columns other
than the compared one, and the conversation (where every unit lies in one);
a cluster is identified by the key columns up to and including the candidate
(team 1 of condition A and team 1 of condition B are different clusters).
Where the label is constant within every cluster of a candidate and some
cluster holds several units, the labels were assigned at that level or above
it; the coarsest such candidate (the fewest clusters) is taken, passing over
a candidate with one cluster per label (another name for the labels
themselves) where a finer candidate also qualifies.
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import Optional, Sequence, Union

import numpy as np
import pandas as pd

from ._table import describe_columns
from .errors import WexaError

__all__ = ["Clusters", "ClusterSetting", "unit_clusters", "clusters_of", "find_clusters", "column_clusters",
           "named_clusters"]

# What a caller may pass as `cluster`: None finds the level from the data,
# False relabels single units, a column name gives the level.
ClusterSetting = Union[None, bool, str]

UNITS = "units"


@dataclass(frozen=True)
class Clusters:
    """The clusters of a set of units.

    Attributes
    ----------
    level : str
        The column that names the level ("team"), or "units" when every unit
        is its own cluster.
    key : tuple of str
        The unit columns whose values together identify a cluster (empty for
        units).
    ids : ndarray of int64
        Per unit, the number of its cluster (0 .. n - 1, in the sorted order
        of the cluster keys).
    how : str
        "detected" (found from the data), "given" (named by the caller),
        "units" (no level above the units holds the label constant) or
        "forced" (the caller asked for units although a level was found).
    found : str or None
        With "forced": the level that was found and overridden.
    """

    level: str
    key: tuple[str, ...]
    ids: np.ndarray
    how: str
    found: Optional[str] = None

    @property
    def n(self) -> int:
        return int(self.ids.max()) + 1 if len(self.ids) else 0

    @property
    def clustered(self) -> bool:
        """Whether some cluster holds several units."""
        return bool(self.key) and len(np.unique(self.ids)) < len(self.ids)

    def describe(self) -> str:
        return UNITS if not self.key else self.level


def unit_clusters(n_units: int, how: str = UNITS, found: Optional[str] = None) -> Clusters:
    """Every unit its own cluster."""
    return Clusters(level=UNITS, key=(), ids=np.arange(n_units, dtype=np.int64), how=how, found=found)


def clusters_of(units: pd.DataFrame, level: str, key: Sequence[str], how: str) -> Clusters:
    """The clusters that the `key` columns identify in a unit table."""
    if not key:
        return unit_clusters(len(units), how)
    missing = [c for c in key if c not in units.columns]
    if missing:
        raise WexaError(f"cluster column {missing[0]!r} is not a unit column (unit columns: "
                        f"{describe_columns(units.columns)})")
    frame = units[list(key)]
    if frame.isna().any(axis=None):
        raise WexaError(f"cluster column {level!r} has missing values; every unit needs a cluster")
    ids = frame.groupby(list(key), sort=True, observed=True, dropna=False).ngroup().to_numpy(dtype=np.int64)
    return Clusters(level=level, key=tuple(key), ids=ids, how=how)


def candidate_levels(unit_columns: Sequence[str], conversation_columns: Sequence[str], units: pd.DataFrame,
                     column: Optional[str]) -> list[tuple[str, tuple[str, ...]]]:
    """The levels at which labels may have been assigned, each with the
    columns that identify its clusters."""
    unit_columns = [c for c in unit_columns if c in units.columns]
    levels = []
    for k, name in enumerate(unit_columns[:-1]):  # the whole key is the unit itself
        if name != column:
            levels.append((name, tuple(unit_columns[:k + 1])))
    conversation = [c for c in conversation_columns if c not in unit_columns]
    if conversation and column not in conversation and all(c in units.columns for c in conversation):
        levels.append((", ".join(conversation), tuple(conversation)))
    return levels


def given_level(units: pd.DataFrame, unit_columns: Sequence[str], name: str) -> tuple[str, tuple[str, ...]]:
    """The clusters a caller named: a unit-key column (with the key columns
    before it) or any other column with one value per unit."""
    if not isinstance(name, str) or not name:
        raise WexaError(f"cluster must be a unit column, None (find it) or False (units), got {name!r}")
    unit_columns = list(unit_columns)
    if name in unit_columns:
        return name, tuple(unit_columns[:unit_columns.index(name) + 1])
    if name not in units.columns:
        raise WexaError(f"cluster column {name!r} is not a unit column; it must exist and have one value per unit "
                        f"(unit columns: {describe_columns(units.columns)})")
    return name, (name,)


def label_is_constant(ids: np.ndarray, labels: np.ndarray) -> bool:
    """Whether every cluster (ids) holds units of a single label (codes)."""
    if len(ids) == 0:
        return True
    order = np.lexsort((labels, ids))
    ids, labels = ids[order], labels[order]
    same_cluster = ids[1:] == ids[:-1]
    return not bool(np.any(same_cluster & (labels[1:] != labels[:-1])))


def find_clusters(units: pd.DataFrame, unit_columns: Sequence[str], conversation_columns: Sequence[str],
                  column: Optional[str], labelled: np.ndarray, labels: np.ndarray,
                  cluster: ClusterSetting = None) -> Clusters:
    """The clusters at which `labels` (integer codes of the units flagged in
    `labelled`) were assigned.

    `cluster` None finds the level (see the module docstring); a column name
    takes that level, and it is an error if the labels vary within one of its
    clusters; False takes single units (`how` "forced" when a level was
    found, so that the caller can warn).
    """
    if cluster is True or (cluster is not None and cluster is not False and not isinstance(cluster, str)):
        raise WexaError(f"cluster must be a unit column, None (find it) or False (units), got {cluster!r}")
    labelled = np.asarray(labelled, dtype=bool)
    if isinstance(cluster, str):
        level, key = given_level(units, unit_columns, cluster)
        if key and key == tuple(unit_columns):
            return unit_clusters(len(units), "given")
        found = clusters_of(units, level, key, "given")
        if not label_is_constant(found.ids[labelled], labels):
            where = ", ".join(f"{value}" for value in _varying_cluster(units, found, labelled, labels))
            raise WexaError(f"the groups of {column!r} vary within the clusters of {level!r} (e.g. {where}): "
                            f"whole clusters cannot be relabelled; give the level at which the groups were "
                            f"assigned, or cluster=False (--cluster none) for units")
        return found
    qualifying = []
    for level, key in candidate_levels(unit_columns, conversation_columns, units, column):
        found = clusters_of(units, level, key, "detected")
        ids = found.ids[labelled]
        n_clusters = len(np.unique(ids))
        if n_clusters == int(labelled.sum()):
            continue  # every labelled unit alone: no level above the units
        if label_is_constant(ids, labels):
            qualifying.append((n_clusters, found))
    # A level with one cluster per label is the label itself (another column
    # that names the same groups) where a finer level also holds the label:
    # the labels were given at that finer level. Only where no finer level
    # holds them is the design confounded with it.
    n_labels = len(np.unique(labels))
    finer = [entry for entry in qualifying if entry[0] > n_labels]
    pool = finer or qualifying
    best = min(pool, key=lambda entry: entry[0])[1] if pool else None
    if cluster is False:
        return unit_clusters(len(units), "forced" if best is not None else UNITS,
                             found=best.level if best is not None else None)
    return best if best is not None else unit_clusters(len(units))


def _varying_cluster(units: pd.DataFrame, clusters: Clusters, labelled: np.ndarray, labels: np.ndarray) -> list:
    ids = clusters.ids[labelled]
    frame = pd.DataFrame({"id": ids, "label": labels})
    varying = frame.groupby("id")["label"].nunique()
    first = int(varying[varying > 1].index[0])
    row = units.loc[labelled].iloc[int(np.flatnonzero(ids == first)[0])]
    return [row[c] for c in clusters.key]


def column_clusters(model, column: Optional[str], cluster: ClusterSetting = None) -> Clusters:
    """The clusters of a model's (or projection's) units for the groups of
    `column` (all units with a value): found, given or units as in
    `find_clusters`; an accumulation's units likewise. Without a column,
    only a named level applies."""
    fitted = getattr(model, "model", model)
    acc = getattr(fitted, "accumulation", fitted)  # a model, a projection or an accumulation
    units = model.units
    if column is None:
        return named_clusters(units, acc.unit_columns, cluster)
    values = units[column]
    labelled = values.notna().to_numpy()
    codes = pd.factorize(values[labelled].astype(str))[0]
    with_warnings = find_clusters(units, acc.unit_columns, acc.conversation_columns, column, labelled, codes,
                                  cluster)
    return with_warnings


def named_clusters(units: pd.DataFrame, unit_columns: Sequence[str], cluster: ClusterSetting) -> Clusters:
    """Clusters named by the caller where there is no label to find them
    from (the goodness of fit): a column name, or units for None/False."""
    if cluster is None or cluster is False:
        return unit_clusters(len(units))
    if cluster is True or not isinstance(cluster, str):
        raise WexaError(f"cluster must be a unit column, None or False, got {cluster!r}")
    level, key = given_level(units, unit_columns, cluster)
    if key == tuple(unit_columns):
        return unit_clusters(len(units), "given")
    return clusters_of(units, level, key, "given")


def clusters_on(clusters: Clusters, table: pd.DataFrame) -> np.ndarray:
    """The cluster numbers of the rows of another table that holds the
    cluster's key columns (unit-segments of a trajectory)."""
    if not clusters.key:
        return np.arange(len(table), dtype=np.int64)
    return clusters_of(table, clusters.level, clusters.key, clusters.how).ids
