"""How far two groups of units lie apart along the dimensions of a model,
and whether a generalized rotation's first axis is associated with its
target, with permutation tests that stay valid when the axis was chosen
using the labels."""
from __future__ import annotations

import warnings
from dataclasses import dataclass
from typing import Optional, Sequence, Union

import numpy as np
import pandas as pd

from . import permutation as perm
from ._stats import t_cdf, welch_t
from ._table import describe_columns
from .design import Clusters, ClusterSetting, find_clusters, unit_clusters
from .errors import WexaError, WexaWarning
from ._table import matches
from .groups import group_members, group_values
from .model import Model
from .projection import Projection
from .rotations import GeneralizedRotation, generalized_axis, generalized_design, means_requests

__all__ = ["separation", "target_association", "group_differences", "holm", "REFIT_PERMUTATIONS"]

# A generalized rotation with covariates has no closed form: each relabelling
# refits the whole cross-validated Lasso. Its permutation tests use at most
# this many relabellings (the "permutations" column says how many).
REFIT_PERMUTATIONS = 199


def separation(model: Union[Model, Projection], column: str, a: object, b: object,
               dimensions: Optional[Sequence[str]] = None, *, permutations: int = 999,
               seed: int = 0, cluster: ClusterSetting = None) -> pd.DataFrame:
    """How far two groups of units lie apart along each dimension.

    Returns one row per dimension (all fitted dimensions by default) with the
    group means and sizes, the number of units in neither group
    ("n_neither"), their difference (a minus b), Cohen's d (pooled standard
    deviation), Welch's t test ("t", "df", two-sided "p"), the Mann-Whitney U
    test ("mann_whitney_u", two-sided "mann_whitney_p"), a permutation
    test ("p_permutation" from "permutations" relabellings drawn with
    `seed`, or all of them: "p_exact"), and a standardised difference that
    choosing the axis does not inflate ("d_heldout" with "d_heldout_lower"
    and "d_heldout_upper"; "d_method" says how it was found).

    **Where the labels were assigned.** The labels are relabelled among the
    clusters at which they were assigned ("cluster", with "clusters_a" and
    "clusters_b"): with `cluster` None, the coarsest level of the unit key
    (or the conversation) within whose clusters the groups are constant, and
    units where there is none (see `wexa.design`); a column name gives the
    level; False relabels units (with a warning when a level was found).
    When the distinct relabellings are no more than `permutations`, all are
    enumerated and p is exact: the share of relabellings, the observed one
    included, whose statistic reaches the observed one. "p_min" is the
    smallest p the design and the relabellings can reach. A design with one
    cluster per group cannot be tested: p is NaN, with a warning.

    The permutation test compares |Welch's t| with its relabelled values:

    * on an axis chosen without these labels (SVD axes, a rotation on
      another column, every axis of a projection of held-out units), the
      axis stays as it is;
    * on the first axis of a means rotation between these same groups, the
      axis is chosen again for every relabelling (the normalised difference
      of the relabelled group means, all relabellings in a few matrix
      products; the group sizes and weights follow each relabelling);
    * on "GMR1" of a generalized rotation whose target is `column`, the
      target is shuffled among all units (or clusters) and the axis chosen
      again: in closed form without covariates, by refitting the rotation
      with covariates (then at most `REFIT_PERMUTATIONS` relabellings).

    "descriptive" is True where Welch's and Mann-Whitney's p do not test the
    difference: when the model's axes were chosen using `column` (they then
    measure a gap that the axis was built to show), and when the units are
    clustered (they count units of one cluster as independent). Cohen's d is
    descriptive in the same way; "d_heldout" is the figure to quote.

    **d_heldout.** On an axis chosen with these labels: cross-fitted. The
    clusters (units where there are none) of each group are split into
    ``min(5, clusters of the smaller group)`` folds drawn from `seed`;
    for each fold, the centring and the axis come from the units outside it,
    and the units of the fold are placed on that axis. The held-out
    coordinates of all folds are pooled; d is their difference of group
    means over the pooled within-group standard deviation, times Hedges'
    correction ``1 - 3 / (4 (n_a + n_b) - 9)``. Its bias is towards 0: an
    axis found from fewer units is noisier than the model's. On an axis
    chosen without the labels it is Hedges' g of the points themselves. The
    interval is the percentile interval of 999 bootstrap resamples of whole
    clusters within each group (the folds and axes held fixed).

    On the later axes of a rotation chosen with these groups the group means
    coincide by construction: every figure of those rows is NaN and "note"
    says why. ``permutations=0`` skips the test.
    """
    permutations, seed = perm.check_settings(permutations, seed)
    space, held_out = _space(model, "separation")
    units = model.units
    in_a, in_b = group_members(units, column, a, b)
    names = list(dimensions) if dimensions is not None else space.dimensions[:space.dims]
    for name in names:
        if name not in space.dimensions:
            raise WexaError(f"no dimension {name!r} in the model (dimensions: "
                            f"{describe_columns(space.dimensions)})")
    labelled = in_a | in_b
    clusters = find_clusters(units, space.accumulation.unit_columns, space.accumulation.conversation_columns,
                             column, labelled, in_a[labelled].astype(np.int64), cluster)
    design = _two_group_design(clusters, in_a, in_b, column, a, b)
    chosen = not held_out and _chosen_with(space, column)
    first = space.dimensions[0]
    rows = []
    for name in names:
        values = model.points[name].to_numpy(dtype=float)
        xa, xb = values[in_a], values[in_b]
        welch = _welch(xa, xb)
        row = {"dimension": name, **{k: welch[k] for k in ("mean_a", "mean_b", "n_a", "n_b")},
               "n_neither": int((~labelled).sum()), **welch, **_mann_whitney(xa, xb)}
        row.update({"p_permutation": np.nan, "permutations": 0, "p_exact": False, "p_min": np.nan,
                    "cluster": clusters.describe(), "clusters_a": design.clusters_a,
                    "clusters_b": design.clusters_b, "descriptive": chosen or clusters.clustered,
                    "d_heldout": np.nan, "d_heldout_lower": np.nan, "d_heldout_upper": np.nan,
                    "d_method": "", "note": design.note})
        if chosen and name != first and _coincide(xa, xb, values):
            row.update({key: np.nan for key in ("difference", "cohens_d", "t", "df", "p", "mann_whitney_u",
                                                "mann_whitney_p")})
            row["note"] = (f"the group means coincide on {name} by construction: it is orthogonal to the "
                           f"axis chosen with these groups")
            rows.append(row)
            continue
        if design.testable and permutations and not (chosen and name != first):
            if not chosen:
                test = _fixed_axis_test(values, in_a, in_b, clusters, permutations, seed)
            else:
                test = _refitted_first_axis_test(space, column, in_a, in_b, clusters, permutations, seed)
            row.update(zip(("p_permutation", "permutations", "p_min", "p_exact"), test))
        if design.testable:
            row.update(_heldout_effect(space, column, values, in_a, in_b, clusters, seed,
                                       crossfit=chosen and name == first))
        rows.append(row)
    return pd.DataFrame(rows)


def group_differences(model: Union[Model, Projection], column: str, dimensions: Optional[Sequence[str]] = None, *,
                      permutations: int = 999, seed: int = 0, cluster: ClusterSetting = None) -> pd.DataFrame:
    """Whether the groups of `column` (two or more values) lie apart: an
    omnibus permutation test and pairwise follow-ups.

    The statistic is the between-group share of the sum of squares of the
    units: over `dimensions` (the fitted dimensions by default) where the
    axes were chosen without `column`, and over the whole connection space
    (the centred profiles) where they were chosen with it, since there a
    fixed axis would test what it was built to show ("space" says which).
    Labels are relabelled among whole clusters where the groups were
    assigned to them (found or given as in `separation`); p is exact where
    all distinct relabellings are no more than `permutations`.

    Returns one row for all groups ("comparison" "all groups") and one per
    pair of groups ("a vs b", relabelling only their units), with "groups",
    "n" units, "clusters", "value", "p_permutation", "permutations",
    "p_exact", "p_min", "p_holm" (the pairs' p adjusted by Holm's method;
    the omnibus row keeps its own p), "cluster" and "space". A design with
    one cluster per group has no test (NaN, with a warning).
    """
    permutations, seed = perm.check_settings(permutations, seed)
    space, held_out = _space(model, "group_differences")
    units = model.units
    values = group_values(units, column)
    if len(values) < 2:
        raise WexaError(f"column {column!r} has {len(values)} value(s); comparing groups needs at least 2")
    codes = np.full(len(units), -1)
    for k, value in enumerate(values):
        codes[matches(units[column], value)] = k
    labelled = codes >= 0
    clusters = find_clusters(units, space.accumulation.unit_columns, space.accumulation.conversation_columns,
                             column, labelled, codes[labelled], cluster)
    if not held_out and _chosen_with(space, column):
        coordinates = _centred(space) if isinstance(model, Model) else None
        where = "connection space"
    else:
        names = list(dimensions) if dimensions is not None else space.dimensions[:space.dims]
        for name in names:
            if name not in space.dimensions:
                raise WexaError(f"no dimension {name!r} in the model (dimensions: "
                                f"{describe_columns(space.dimensions)})")
        coordinates = model.points[names].to_numpy(dtype=float)
        where = ", ".join(names)
    comparisons = [("all groups", list(range(len(values))))]
    comparisons += [(f"{values[i]} vs {values[j]}", [i, j])
                    for i in range(len(values)) for j in range(i + 1, len(values))]
    rows = []
    for name, chosen in comparisons:
        pool = np.flatnonzero(np.isin(codes, chosen))
        local = np.unique(codes[pool], return_inverse=True)[1].ravel()
        k_groups = [len(np.unique(clusters.ids[pool][local == g])) for g in range(len(chosen))]
        row = {"comparison": name, "groups": len(chosen), "n": len(pool), "clusters": int(sum(k_groups)),
               "value": np.nan, "p_permutation": np.nan, "permutations": 0, "p_exact": False, "p_min": np.nan,
               "p_holm": np.nan, "cluster": clusters.describe(), "space": where}
        scheme = perm.plan(len(pool), np.arange(len(pool)), clusters.ids[pool], local, permutations)
        statistic = perm.between_share_statistic(coordinates[pool], scheme, len(chosen))
        row["value"] = float(statistic(scheme.codes[None, :])[0])
        if sum(k_groups) <= len(chosen):
            warnings.warn(f"{column} ({name}) is confounded with {clusters.describe()}: one per group, so no "
                          f"relabelling can separate them; no test is possible", WexaWarning, stacklevel=2)
        elif permutations:
            # Sums over the connection space are the engine's products: blocks
            # wide enough for both cores.
            block = perm.code_block(scheme, 128) if coordinates.shape[1] >= 16 else None
            p, used, smallest = perm.run_plan_codes(scheme, seed, statistic, block=block)
            row.update({"p_permutation": p, "permutations": used, "p_exact": scheme.exact, "p_min": smallest})
        rows.append(row)
    table = pd.DataFrame(rows)
    pairs = table.index[1:]
    if len(pairs) > 1:
        table.loc[pairs, "p_holm"] = holm(table.loc[pairs, "p_permutation"].to_numpy(dtype=float))
    elif len(pairs) == 1:
        table.loc[pairs, "p_holm"] = table.loc[pairs, "p_permutation"]
    return table


def holm(p: np.ndarray) -> np.ndarray:
    """Holm's step-down adjustment of a family of p-values (NaN stays NaN
    and does not count)."""
    p = np.asarray(p, dtype=float)
    adjusted = np.full(len(p), np.nan)
    present = np.flatnonzero(~np.isnan(p))
    order = present[np.argsort(p[present], kind="stable")]
    m = len(order)
    running = 0.0
    for rank, index in enumerate(order):
        running = max(running, min(1.0, (m - rank) * p[index]))
        adjusted[index] = running
    return adjusted


def _space(model, what: str) -> tuple[Model, bool]:
    """The fitted model behind `model`, and whether its units were held out
    of the fit (a projection)."""
    if isinstance(model, Projection):
        overlap = model.points.index.intersection(model.model.points.index)
        if len(overlap):
            raise WexaError(f"the projection holds {len(overlap)} units that the model was fitted to (e.g. "
                            f"{overlap[0]!r}): project only units held out of the fit")
        return model.model, True
    if not isinstance(model, Model):
        raise WexaError(f"{what} needs the Model that fit() returns (or a Projection of held-out units)")
    return model, False


@dataclass(frozen=True)
class _TwoGroups:
    clusters_a: int
    clusters_b: int
    testable: bool
    note: str


def _two_group_design(clusters: Clusters, in_a: np.ndarray, in_b: np.ndarray, column: str, a: object,
                      b: object) -> _TwoGroups:
    k_a = len(np.unique(clusters.ids[in_a]))
    k_b = len(np.unique(clusters.ids[in_b]))
    level = clusters.describe()
    note = ""
    testable = k_a + k_b > 2
    if not testable:
        note = (f"{column} is confounded with {level}: one {level} per group, so no relabelling can separate "
                f"the groups from their {level}s; no test is possible")
        warnings.warn(note, WexaWarning, stacklevel=3)
    elif clusters.how == "forced":
        warnings.warn(f"{column} is constant within each {clusters.found}, but units are relabelled one by one "
                      f"(cluster=False): the permutation p treats units of one {clusters.found} as independent "
                      f"and is too small where {clusters.found}s differ", WexaWarning, stacklevel=3)
    return _TwoGroups(k_a, k_b, testable, note)


def _coincide(xa: np.ndarray, xb: np.ndarray, values: np.ndarray) -> bool:
    scale = float(np.abs(values).max()) if len(values) else 0.0
    return abs(float(xa.mean()) - float(xb.mean())) <= 1e-9 * max(scale, 1e-300)


def target_association(model: Model, *, permutations: int = 999, seed: int = 0,
                       cluster: ClusterSetting = None) -> pd.DataFrame:
    """Association of a generalized rotation's first axis with its target.

    One row: the "dimension" ("GMR1"), the "target", the "statistic" ("r",
    Pearson's r of the units' GMR1 coordinates with a numeric target, or
    "eta_squared", the share of their sum of squares between the levels of a
    categorical target), its "value", and "p_permutation" from
    "permutations" relabellings drawn with `seed` (or all distinct ones:
    "p_exact"; "p_min" the smallest reachable p): the target is shuffled
    among the units, or among whole clusters where it was assigned to them
    ("cluster", found or given as in `separation`), and GMR1 chosen again
    each time (in closed form without covariates; by refitting with
    covariates, then with at most `REFIT_PERMUTATIONS` relabellings),
    "method" says which.
    """
    permutations, seed = perm.check_settings(permutations, seed)
    if not isinstance(model, Model) or not isinstance(model.request, GeneralizedRotation):
        raise WexaError("target_association needs a model fitted with a GeneralizedRotation")
    centred = _centred(model)
    design = generalized_design(model.units, model.request, centred.shape[1])
    codes = np.unique(design.labels, return_inverse=True)[1].ravel()
    acc = model.accumulation
    clusters = find_clusters(model.units, acc.unit_columns, acc.conversation_columns, model.request.target,
                             np.ones(len(codes), dtype=bool), codes, cluster)
    coordinates = model.points[model.dimensions[0]].to_numpy(dtype=float)
    if design.categorical:
        def statistic(coords, orders):
            return perm.eta_squared(coords, design.labels[orders].T, design.n_groups)
        value = float(statistic(coordinates[:, None], np.arange(len(coordinates))[None, :])[0])
    else:
        def statistic(coords, orders):
            return perm.abs_correlation(coords, design.labels[orders].T)
        value = float(np.corrcoef(coordinates, design.labels)[0, 1])
    note = ""
    n_clusters = len(np.unique(clusters.ids))
    # A categorical target needs more clusters than levels, a numeric one at
    # least three values to shuffle, before any relabelling can differ.
    if (n_clusters <= design.n_groups) if design.categorical else n_clusters < 3:
        note = (f"{model.request.target} is confounded with {clusters.describe()}: too few of them to relabel, "
                f"so no test is possible")
        warnings.warn(note, WexaWarning, stacklevel=2)
        p, used, smallest, exact, method = np.nan, 0, np.nan, False, "none"
    else:
        p, used, smallest, exact, method = _generalized_test(model, centred, design, statistic, permutations,
                                                             seed, clusters)
    return pd.DataFrame([{"dimension": model.dimensions[0], "target": model.request.target,
                          "statistic": "eta_squared" if design.categorical else "r", "value": value,
                          "p_permutation": p, "permutations": used, "p_exact": exact, "p_min": smallest,
                          "cluster": clusters.describe(), "clusters": n_clusters,
                          "method": method, "note": note}])


def _chosen_with(model: Model, column: str) -> bool:
    request = model.request
    pairs = means_requests(request)
    if pairs is not None:
        return any(pair.column == column for pair in pairs)
    if isinstance(request, GeneralizedRotation):
        return request.target == column or column in request.covariates
    return False


def _centred(model: Model) -> np.ndarray:
    # The same arithmetic as `fit`, so the observed axis is reproduced.
    weights = model.connection_weights.to_numpy(dtype=float)
    return weights - weights.mean(axis=0)


def _fixed_axis_test(values: np.ndarray, in_a: np.ndarray, in_b: np.ndarray, clusters: Clusters,
                     permutations: int, seed: int) -> tuple[float, int, float, bool]:
    return perm.fixed_axis_test(values, in_a, in_b, clusters.ids, permutations, seed)


def _refitted_first_axis_test(model: Model, column: str, in_a: np.ndarray, in_b: np.ndarray, clusters: Clusters,
                              permutations: int, seed: int) -> tuple[float, int, float, bool]:
    centred = _centred(model)
    pairs = means_requests(model.request)
    if pairs is not None:
        # MR1 is the first pair's mean difference whatever pairs follow, so
        # relabelling that pair repeats the choice of MR1; later axes depend
        # on every earlier pair and have no such test here.
        if not _is_first_pair(model, in_a, in_b):
            # Other groups of the column that chose the axis: no relabelling
            # of these groups repeats that choice.
            return np.nan, 0, np.nan, False
        return perm.means_axis_test(centred, in_a, in_b, permutations, seed, clusters=clusters.ids)
    if model.request.target != column:
        # A covariate: the axis was turned away from it, and shuffling it
        # alone does not repeat that choice under a null hypothesis.
        return np.nan, 0, np.nan, False
    design = generalized_design(model.units, model.request, centred.shape[1])
    target_clusters = _target_clusters(model, design, clusters)

    def statistic(coordinates, orders):
        return perm.abs_welch(coordinates, perm.flag_columns(in_a, orders), perm.flag_columns(in_b, orders))

    p, used, smallest, exact, _ = _generalized_test(model, centred, design, statistic, permutations, seed,
                                                   target_clusters)
    return p, used, smallest, exact


def _is_first_pair(model: Model, in_a: np.ndarray, in_b: np.ndarray) -> bool:
    first = means_requests(model.request)[0]
    model_a, model_b = group_members(model.units, first.column, first.a, first.b)
    return {model_a.tobytes(), model_b.tobytes()} == {in_a.tobytes(), in_b.tobytes()}


def _target_clusters(model: Model, design, clusters: Clusters) -> Clusters:
    """The clusters among which a generalized rotation's target moves: those
    of the comparison where the target is constant within them over all
    units, else single units."""
    if not clusters.key:
        return clusters
    from .design import label_is_constant

    codes = np.unique(design.labels, return_inverse=True)[1].ravel()
    return clusters if label_is_constant(clusters.ids, codes) else unit_clusters(len(codes))


def _generalized_test(model: Model, centred: np.ndarray, design, statistic, permutations: int,
                      seed: int, clusters: Clusters) -> tuple[float, int, float, bool, str]:
    """Permutation p of `statistic(coordinates, orders)` on GMR1 chosen again
    for every relabelling of the target among all units (or clusters); the
    relabellings used, the smallest reachable p, whether it is exact, and
    the method."""
    n = centred.shape[0]
    ids = clusters.ids if clusters.key else None
    if not design.has_covariates:
        # Without covariates the core's first axis is the normalised
        # covariance of the profiles with the centred target (for a
        # categorical target: with its level numbers).
        target = design.labels - design.labels.mean()
        scheme = perm.plan(n, np.arange(n), ids, design.labels, permutations)
        p, used, smallest = perm.run_plan(scheme, seed, lambda orders: statistic(
            perm.closed_form_coordinates(centred, target[orders].T), orders))
        return p, used, smallest, scheme.exact, "closed form"
    request = model.request
    observed = statistic(model.points[model.dimensions[0]].to_numpy(dtype=float)[:, None],
                         np.arange(n)[None, :])[0]

    def refitted(orders):
        if orders.shape[0] == 1 and np.array_equal(orders[0], np.arange(n)):
            return np.array([observed])
        columns = []
        for order in orders:
            changed = design.relabelled(order)
            try:
                result = generalized_axis(centred, changed.model_matrix, changed.labels,
                                          **changed.options(request))
            except RuntimeError:
                # A relabelling without a direction shows no association.
                columns.append(np.full(n, np.nan))
                continue
            columns.append(centred @ np.asarray(result["rotation"])[:, 0])
        values = statistic(np.column_stack(columns), orders)
        return np.where(np.isnan(values), -np.inf, values)

    scheme = perm.plan(n, np.arange(n), ids, design.labels, min(permutations, REFIT_PERMUTATIONS))
    p, used, smallest = perm.run_plan(scheme, seed, refitted)
    return p, used, smallest, scheme.exact, "refit"


def _heldout_effect(model: Model, column: str, values: np.ndarray, in_a: np.ndarray, in_b: np.ndarray,
                    clusters: Clusters, seed: int, crossfit: bool) -> dict:
    """d_heldout and its cluster-bootstrap interval (see `separation`)."""
    if crossfit:
        coordinates = _crossfitted_coordinates(model, column, in_a, in_b, clusters, seed)
        method = "cross-fitted"
        if coordinates is None:
            return {"d_method": "not available: too few clusters per group for folds"}
    else:
        coordinates, method = values, "fixed axis"
    d = _hedges(coordinates[in_a], coordinates[in_b])
    lower, upper = _bootstrap_interval(coordinates, in_a, in_b, clusters.ids, seed)
    return {"d_heldout": d, "d_heldout_lower": lower, "d_heldout_upper": upper, "d_method": method}


# Folds of the cross-fitted effect size: at most this many, and never more
# than the clusters of the smaller group.
HELDOUT_FOLDS = 5
BOOTSTRAP_RESAMPLES = 999
# Resamples drawn at once: a block of counts per cluster stays small.
RESAMPLE_BLOCK = 64


def _folds(clusters: Clusters, in_a: np.ndarray, in_b: np.ndarray, seed: int) -> Optional[np.ndarray]:
    """Per unit, its fold (-1 for units in neither group): the clusters of each
    group dealt out in an order drawn from `seed`."""
    groups = [np.unique(clusters.ids[mask]) for mask in (in_a, in_b)]
    n_folds = min(HELDOUT_FOLDS, *(len(g) for g in groups))
    if n_folds < 2:
        return None
    rng = np.random.default_rng(seed)
    fold_of_cluster = np.full(clusters.n, -1)
    for members in groups:
        fold_of_cluster[rng.permutation(members)] = np.arange(len(members)) % n_folds
    folds = fold_of_cluster[clusters.ids]
    return np.where(in_a | in_b, folds, -1)


def _crossfitted_coordinates(model: Model, column: str, in_a: np.ndarray, in_b: np.ndarray, clusters: Clusters,
                             seed: int) -> Optional[np.ndarray]:
    folds = _folds(clusters, in_a, in_b, seed)
    if folds is None:
        return None
    profiles = model.connection_weights.to_numpy(dtype=float)
    coordinates = np.full(len(profiles), np.nan)
    means = means_requests(model.request) is not None
    for fold in range(folds.max() + 1):
        held = folds == fold
        # Units of the fold's clusters leave the training set, also those in
        # neither group.
        train = ~np.isin(clusters.ids, np.unique(clusters.ids[held]))
        if means:
            # The difference of the training groups' means, which no
            # centring changes, as products with their masks: no copy of
            # the training units' profiles.
            axis = _unit_axis(_masked_mean(profiles, in_a & train) - _masked_mean(profiles, in_b & train))
            centre = _masked_mean(profiles, train)
        else:
            centre = profiles[train].mean(axis=0)
            axis = _training_axis(model, column, profiles[train] - centre, in_a[train], in_b[train], train)
        if axis is None:
            return None
        coordinates[held] = (profiles @ axis)[held] - centre @ axis
    return coordinates


def _masked_mean(profiles: np.ndarray, mask: np.ndarray) -> np.ndarray:
    return mask.astype(float) @ profiles / np.count_nonzero(mask)


def _unit_axis(axis: np.ndarray) -> Optional[np.ndarray]:
    length = float(np.sqrt(axis @ axis))
    return axis / length if length > 0 else None


def _training_axis(model: Model, column: str, centred: np.ndarray, in_a: np.ndarray, in_b: np.ndarray,
                   train: np.ndarray) -> Optional[np.ndarray]:
    """The first axis of a generalized rotation fitted to the training
    units, positive towards group a."""
    units = model.units.loc[train]
    design = generalized_design(units, model.request, centred.shape[1])
    try:
        result = generalized_axis(centred, design.model_matrix, design.labels, **design.options(model.request))
    except (RuntimeError, ValueError):
        return None
    axis = np.asarray(result["rotation"], dtype=float)[:, 0]
    if (centred[in_a].mean(axis=0) - centred[in_b].mean(axis=0)) @ axis < 0:
        axis = -axis
    return _unit_axis(axis)


def _hedges(xa: np.ndarray, xb: np.ndarray) -> float:
    na, nb = len(xa), len(xb)
    if na < 2 or nb < 2:
        return float("nan")
    pooled = np.sqrt(((na - 1) * xa.var(ddof=1) + (nb - 1) * xb.var(ddof=1)) / (na + nb - 2))
    if not pooled > 0:
        return float("nan")
    return float((xa.mean() - xb.mean()) / pooled * (1.0 - 3.0 / (4.0 * (na + nb) - 9.0)))


def _bootstrap_interval(coordinates: np.ndarray, in_a: np.ndarray, in_b: np.ndarray, ids: np.ndarray,
                        seed: int, conf_level: float = 0.95) -> tuple[float, float]:
    """Percentile interval of Hedges' d over resamples of whole clusters
    within each group.

    A resample's count, sum and sum of squares are its clusters' totals
    weighted by how often it draws each cluster, so the work and memory
    follow the clusters, not the units; the draws are made a block of
    resamples at a time, the same numbers as all at once."""
    rng = np.random.default_rng([seed, 1])
    parts = []
    for mask in (in_a, in_b):
        members, position = np.unique(ids[mask], return_inverse=True)
        position, x = position.ravel(), coordinates[mask]
        per_cluster = np.stack([np.bincount(position, minlength=len(members)).astype(float),
                                np.bincount(position, weights=x, minlength=len(members)),
                                np.bincount(position, weights=x * x, minlength=len(members))], axis=1)
        totals = np.empty((BOOTSTRAP_RESAMPLES, 3))
        for start in range(0, BOOTSTRAP_RESAMPLES, RESAMPLE_BLOCK):
            size = min(RESAMPLE_BLOCK, BOOTSTRAP_RESAMPLES - start)
            totals[start:start + size] = _resample_counts(rng, len(members), size) @ per_cluster
        n, sums, squares = totals.T
        mean = sums / n
        parts.append((n, mean, squares - n * mean * mean))
    (na, ma, ssa), (nb, mb, ssb) = parts
    with np.errstate(divide="ignore", invalid="ignore"):
        pooled = np.sqrt(np.maximum(ssa + ssb, 0.0) / (na + nb - 2))
        d = (ma - mb) / pooled * (1.0 - 3.0 / (4.0 * (na + nb) - 9.0))
    d = d[np.isfinite(d)]
    if len(d) < 2:
        return float("nan"), float("nan")
    tail = 50.0 * (1.0 - conf_level)
    lower, upper = np.percentile(d, [tail, 100.0 - tail])
    return float(lower), float(upper)


def _resample_counts(rng: np.random.Generator, k: int, size: int) -> np.ndarray:
    """Per resample (rows), how often it draws each of k clusters when it
    draws k of them with replacement: k uniform draws counted, a tenth of
    the time that numpy's multinomial sampler takes for the same
    distribution at 10^4 clusters."""
    drawn = rng.integers(0, k, size=(size, k)) + k * np.arange(size)[:, None]
    return np.bincount(drawn.ravel(), minlength=size * k).reshape(size, k).astype(float)


def _mann_whitney(xa: np.ndarray, xb: np.ndarray) -> dict:
    if len(xa) == 0 or len(xb) == 0:
        return {"mann_whitney_u": np.nan, "mann_whitney_p": np.nan}
    # Imported here: scipy.stats takes longer to import than the rest of a
    # small analysis, and only this test needs it.
    from scipy import stats

    result = stats.mannwhitneyu(xa, xb, alternative="two-sided")
    return {"mann_whitney_u": float(result.statistic), "mann_whitney_p": float(result.pvalue)}


def _welch(xa: np.ndarray, xb: np.ndarray) -> dict:
    na, nb = len(xa), len(xb)
    ma, mb = xa.mean(), xb.mean()
    va = xa.var(ddof=1) if na > 1 else np.nan
    vb = xb.var(ddof=1) if nb > 1 else np.nan
    pooled = np.sqrt(((na - 1) * va + (nb - 1) * vb) / (na + nb - 2)) if na + nb > 2 else np.nan
    se2 = va / na + vb / nb
    t = welch_t(ma - mb, va, na, vb, nb) if se2 > 0 else np.nan
    df = se2 ** 2 / ((va / na) ** 2 / (na - 1) + (vb / nb) ** 2 / (nb - 1)) if se2 > 0 else np.nan
    p = 2.0 * t_cdf(-abs(t), df) if np.isfinite(t) and np.isfinite(df) else np.nan
    return {"mean_a": ma, "mean_b": mb, "n_a": na, "n_b": nb, "difference": ma - mb,
            "cohens_d": (ma - mb) / pooled if pooled > 0 else np.nan, "t": t, "df": df, "p": p}
