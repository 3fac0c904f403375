"""How far two groups of units lie apart along the dimensions of a model,
and whether a generalized rotation's first axis is associated with its
target, with permutation tests that stay valid when the axis was chosen
using the labels."""
from __future__ import annotations

from typing import Optional, Sequence

import numpy as np
import pandas as pd

from . import permutation as perm
from ._stats import t_cdf
from ._table import describe_columns
from .errors import WexaError
from .groups import group_members
from .model import Model
from .rotations import GeneralizedRotation, generalized_axis, generalized_design, means_requests

__all__ = ["separation", "target_association", "REFIT_PERMUTATIONS"]

# A generalized rotation with covariates has no closed form: each relabelling
# refits the whole cross-validated Lasso. Its permutation tests use at most
# this many relabellings (the "permutations" column says how many).
REFIT_PERMUTATIONS = 199


def separation(model: Model, column: str, a: object, b: object,
               dimensions: Optional[Sequence[str]] = None, *, permutations: int = 999,
               seed: int = 0) -> pd.DataFrame:
    """How far two groups of units lie apart along each dimension.

    Returns one row per dimension (all fitted dimensions by default) with the
    group means and sizes, the number of units in neither group
    ("n_neither"), their difference (a minus b), Cohen's d (pooled standard
    deviation), Welch's t test ("t", "df", two-sided "p"), the Mann-Whitney U
    test ("mann_whitney_u", two-sided "mann_whitney_p"), and a permutation
    test ("p_permutation" from "permutations" relabellings drawn with
    `seed`).

    The permutation test shuffles the labels a and b among the units of the
    two groups (for the target of a generalized rotation: the target among
    all units) and compares |Welch's t| with its relabelled values:

    * on an axis chosen without these labels (SVD axes, or a rotation on
      another column), the axis stays as it is;
    * on the first axis of a means rotation between these same groups, the
      axis is chosen again for every relabelling (the normalised difference
      of the relabelled group means, all relabellings in a few matrix
      products);
    * on "GMR1" of a generalized rotation whose target is `column`, the
      target is shuffled among all units and the axis chosen again: in
      closed form without covariates, by refitting the rotation with
      covariates (then at most `REFIT_PERMUTATIONS` relabellings).

    When the model's axes were chosen using `column`, "descriptive" is True:
    Welch's and Mann-Whitney's p then measure a gap that the axis was built
    to show and do not test it; only "p_permutation" on the first axis does.
    The later axes of such a model have no permutation test (NaN, 0
    permutations). ``permutations=0`` skips the test.
    """
    permutations, seed = perm.check_settings(permutations, seed)
    if not isinstance(model, Model):
        raise WexaError("separation needs the Model that fit() returns")
    in_a, in_b = group_members(model.units, column, a, b)
    names = list(dimensions) if dimensions is not None else model.dimensions[:model.dims]
    for name in names:
        if name not in model.points.columns or name in model.units.columns:
            raise WexaError(f"no dimension {name!r} in the model (dimensions: "
                            f"{describe_columns(model.dimensions)})")
    chosen = _chosen_with(model, column)
    first = model.dimensions[0]
    rows = []
    for name in names:
        xa = model.points.loc[in_a, name].to_numpy(dtype=float)
        xb = model.points.loc[in_b, name].to_numpy(dtype=float)
        welch = _welch(xa, xb)
        row = {"dimension": name, **{k: welch[k] for k in ("mean_a", "mean_b", "n_a", "n_b")},
               "n_neither": int((~(in_a | in_b)).sum()), **welch, **_mann_whitney(xa, xb)}
        if permutations == 0 or (chosen and name != first):
            p, used = np.nan, 0
        elif not chosen:
            p, used = _fixed_axis_test(model.points[name].to_numpy(dtype=float), in_a, in_b, permutations,
                                       seed)
        else:
            p, used = _refitted_first_axis_test(model, column, in_a, in_b, permutations, seed)
        row.update({"p_permutation": p, "permutations": used, "descriptive": chosen})
        rows.append(row)
    return pd.DataFrame(rows)


def target_association(model: Model, *, permutations: int = 999, seed: int = 0) -> pd.DataFrame:
    """Association of a generalized rotation's first axis with its target.

    One row: the "dimension" ("GMR1"), the "target", the "statistic" ("r",
    Pearson's r of the units' GMR1 coordinates with a numeric target, or
    "eta_squared", the share of their sum of squares between the levels of a
    categorical target), its "value", and "p_permutation" from
    "permutations" relabellings drawn with `seed`: the target is shuffled
    among the units and GMR1 chosen again each time (in closed form without
    covariates; by refitting with covariates, then with at most
    `REFIT_PERMUTATIONS` relabellings), "method" says which.
    """
    permutations, seed = perm.check_settings(permutations, seed)
    if not isinstance(model, Model) or not isinstance(model.request, GeneralizedRotation):
        raise WexaError("target_association needs a model fitted with a GeneralizedRotation")
    centred = _centred(model)
    design = generalized_design(model.units, model.request, centred.shape[1])
    coordinates = model.points[model.dimensions[0]].to_numpy(dtype=float)
    if design.categorical:
        def statistic(coords, orders):
            return perm.eta_squared(coords, design.labels[orders].T, design.n_groups)
        value = float(statistic(coordinates[:, None], np.arange(len(coordinates))[None, :])[0])
    else:
        def statistic(coords, orders):
            return perm.abs_correlation(coords, design.labels[orders].T)
        value = float(np.corrcoef(coordinates, design.labels)[0, 1])
    p, used, method = _generalized_test(model, centred, design, statistic, permutations, seed)
    return pd.DataFrame([{"dimension": model.dimensions[0], "target": model.request.target,
                          "statistic": "eta_squared" if design.categorical else "r", "value": value,
                          "p_permutation": p, "permutations": used, "method": method}])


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
    weights = model.line_weights.to_numpy(dtype=float)
    return weights - weights.mean(axis=0)


def _masks(flags: np.ndarray, orders: np.ndarray) -> np.ndarray:
    return perm.flag_columns(flags, orders)


def _fixed_axis_test(values: np.ndarray, in_a: np.ndarray, in_b: np.ndarray, permutations: int,
                     seed: int) -> tuple[float, int]:
    identity = np.arange(len(values))[None, :]
    coordinates = values[:, None]
    observed = perm.abs_welch(coordinates, _masks(in_a, identity), _masks(in_b, identity))[0]
    pool = np.flatnonzero(in_a | in_b)
    blocks = perm.relabellings(len(values), pool, permutations, seed)
    return perm.p_value(observed, (perm.abs_welch(coordinates, _masks(in_a, o), _masks(in_b, o))
                                   for o in blocks))


def _refitted_first_axis_test(model: Model, column: str, in_a: np.ndarray, in_b: np.ndarray,
                              permutations: int, seed: int) -> tuple[float, int]:
    centred = _centred(model)
    pairs = means_requests(model.request)
    if pairs is not None:
        # MR1 is the first pair's mean difference whatever pairs follow, so
        # relabelling that pair repeats the choice of MR1; later axes depend
        # on every earlier pair and have no such test here.
        first = pairs[0]
        model_a, model_b = group_members(model.units, first.column, first.a, first.b)
        if {model_a.tobytes(), model_b.tobytes()} != {in_a.tobytes(), in_b.tobytes()}:
            # Other groups of the column that chose the axis: no relabelling
            # of these groups repeats that choice.
            return np.nan, 0
        return perm.means_axis_test(centred, in_a, in_b, permutations, seed)
    if model.request.target != column:
        # A covariate: the axis was turned away from it, and shuffling it
        # alone does not repeat that choice under a null hypothesis.
        return np.nan, 0
    design = generalized_design(model.units, model.request, centred.shape[1])

    def statistic(coordinates, orders):
        return perm.abs_welch(coordinates, _masks(in_a, orders), _masks(in_b, orders))

    p, used, _ = _generalized_test(model, centred, design, statistic, permutations, seed)
    return p, used


def _generalized_test(model: Model, centred: np.ndarray, design, statistic, permutations: int,
                      seed: int) -> tuple[float, int, str]:
    """Permutation p of `statistic(coordinates, orders)` on GMR1 chosen again
    for every relabelling of the target among all units."""
    n = centred.shape[0]
    identity = np.arange(n)[None, :]
    if not design.has_covariates:
        # Without covariates the core's first axis is the normalised
        # covariance of the profiles with the centred target (for a
        # categorical target: with its level numbers).
        target = design.labels - design.labels.mean()

        def relabelled(orders):
            return statistic(perm.closed_form_coordinates(centred, target[orders].T), orders)

        observed = relabelled(identity)[0]
        p, used = perm.p_value(observed, (relabelled(o) for o in
                                          perm.relabellings(n, None, permutations, seed)))
        return p, used, "closed form"
    request = model.request
    observed = statistic(model.points[model.dimensions[0]].to_numpy(dtype=float)[:, None], identity)[0]

    def refitted(orders):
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

    count = min(permutations, REFIT_PERMUTATIONS)
    p, used = perm.p_value(observed, (refitted(o) for o in perm.relabellings(n, None, count, seed)))
    return p, used, "refit"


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
    t = (ma - mb) / np.sqrt(se2) if se2 > 0 else np.nan
    df = se2 ** 2 / ((va / na) ** 2 / (na - 1) + (vb / nb) ** 2 / (nb - 1)) if se2 > 0 else np.nan
    p = 2.0 * t_cdf(-abs(t), df) if np.isfinite(t) and np.isfinite(df) else np.nan
    return {"mean_a": ma, "mean_b": mb, "n_a": na, "n_b": nb, "difference": ma - mb,
            "cohens_d": (ma - mb) / pooled if pooled > 0 else np.nan, "t": t, "df": df, "p": p}
