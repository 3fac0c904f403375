"""The text summary of a run (`RunResult.summary`): what the command prints."""
from __future__ import annotations

from ._describe import accumulation_mode


def summary_lines(result) -> list[str]:
    model, settings = result.model, result.settings
    acc = model.accumulation
    mode = accumulation_mode(acc)
    lines = [f"data: {acc.n_units} units, {len(acc.codes)} codes ({len(acc.connections)} connections), "
             f"{acc.n_conversations} conversations, {acc.n_lines} lines; window {acc.window} ({mode})"]
    lines += [f"time order: {reading}" for reading in acc.order_readings]
    lines += [f"warning: {warning}" for warning in result.unconnected]
    lines.append(f"rotation: {result.described}")
    shares = model.eigenvalues.head(model.dims)
    lines.append("variance explained: " + ", ".join(
        f"{row.dimension} {100 * row.share:.1f} %" for row in shares.itertuples()))
    over = "units" if model.cluster == "units" else f"whole {model.cluster}s"
    lines.append(f"goodness of fit (Pearson r of points and centroids, 95 % jackknife CI over {over}): " + ", ".join(
        f"{row.dimension} {row.r:.3f} [{row.ci_lower:.3f}, {row.ci_upper:.3f}]"
        for row in model.goodness_of_fit.itertuples()))
    if settings.where is not None:
        lines.append(f"units fitted: {acc.n_units} of {result.units_read}, selected by --where "
                     f"{settings.where!r} (the lines of all units counted in the windows)")
    if acc.segments is not None:
        lines.append(f"trajectories: {acc.segments.n_units} unit-segments of {acc.segment_column!r} projected "
                     f"into the space fitted on the whole units")
    lines += comparison_lines(result)
    windows = result.windows
    if windows is not None:
        lines.append(f"CCD window analysis: suggested window {windows.window_size} (used: {acc.window}); "
                     f"half-peak rule alone: peak lag {windows.peak_lag}, window {windows.stated_window_size}")
        lines.append(f"CCD null reference ({windows.null_permutations} shuffles, seed {windows.seed}): "
                     f"{windows.remark}")
    else:
        lines.append(f"CCD window analysis: {result.ccd_note or 'not run'}; used: window {acc.window}")
    if result.out is not None:
        lines.append(f"results in {result.out}: {', '.join(result.written)}")
    return lines


def comparison_lines(result) -> list[str]:
    """The design and the tests of the comparison, one line each."""
    lines: list[str] = []
    comparison = result.comparison
    if comparison is not None and comparison.clusters is not None:
        lines.append(f"design: {_design_line(comparison.clusters, comparison.column, result.separations)}")
    for k, (groups, compared) in enumerate(result.separations):
        # Each pair on its own axis: MR1 for the first, MR2 for the second...
        row = compared.iloc[min(k, len(compared) - 1)]
        _, a, b = groups
        lines.append(f"group separation on {row.dimension}: {_separation_line(row, a, b)}")
    if result.group_differences is not None:
        for row in result.group_differences.itertuples():
            adjusted = f", Holm-adjusted p = {row.p_holm:.3f}" if row.Index > 0 and row.p_holm == row.p_holm else ""
            lines.append(f"group differences, {row.comparison} ({row.n} units, {row.clusters} "
                         f"{_clusters(row.cluster)}): between-group share {row.value:.3f} over {row.space}; "
                         f"{_permutation(row, refitted=False)}{adjusted}")
    if result.association is not None:
        row = result.association.iloc[0]
        statistic = "r" if row.statistic == "r" else "eta squared"
        lines.append(f"association of {row.dimension} with {row.target}: {statistic} = {row.value:.3f}; "
                     f"{_permutation(row, refitted=True)}")
    return lines


def _p(p: float) -> str:
    if p != p:
        return "p not available"
    return "p < 0.001" if p < 0.001 else f"p = {p:.3f}"


def _permutation(row, refitted: bool) -> str:
    if not row.permutations:
        note = getattr(row, "note", "")
        return "no permutation test" + (f" ({note})" if isinstance(note, str) and note else "")
    how = ", axis chosen again for each" if refitted else ""
    whole = f" of whole {row.cluster}s" if getattr(row, "cluster", "units") != "units" else ""
    p = row.p_permutation
    shown = f"p = {p:.3f}" if p >= 0.001 else f"p = {p:.1e}"
    if getattr(row, "p_exact", False):
        return f"exact permutation {shown} (all {row.permutations} relabellings{whole}{how}; smallest possible " \
               f"p {row.p_min:.3f})"
    return f"permutation {shown} ({row.permutations} relabellings{whole}{how})"


def _clusters(level: str) -> str:
    return "units" if level == "units" else f"{level}s"


def _separation_line(row, a, b) -> str:
    sizes = ("" if row.cluster == "units" else f", {row.clusters_a} {_clusters(row.cluster)}",
             "" if row.cluster == "units" else f", {row.clusters_b} {_clusters(row.cluster)}")
    neither = f", {row.n_neither} in neither group" if row.n_neither else ""
    head = (f"{a} {row.mean_a:+.3f} (n = {row.n_a}{sizes[0]}) vs {b} {row.mean_b:+.3f} "
            f"(n = {row.n_b}{sizes[1]}){neither}")
    if row.d_heldout == row.d_heldout:
        effect = (f"d_heldout = {row.d_heldout:.2f} [{row.d_heldout_lower:.2f}, {row.d_heldout_upper:.2f}] "
                  f"({row.d_method})")
    else:
        effect = "d_heldout not available" + (f" ({row.d_method})" if row.d_method else "")
    welch = f"Cohen's d = {row.cohens_d:.2f}, Welch t = {row.t:.2f}, {_p(row.p)}"
    if row.descriptive:
        why = ("the axis was chosen using these groups" if row.d_method == "cross-fitted"
               else f"units of one {row.cluster} are not independent")
        welch += f" (descriptive only: {why})"
    return f"{head}; {effect}; {_permutation(row, refitted=row.d_method == 'cross-fitted')}; {welch}"


def _design_line(design, column: str, separations: list) -> str:
    if design.how == "forced":
        return (f"{column} is constant within each {design.found}, but --cluster none relabels single units: "
                f"the p-values treat units of one {design.found} as independent")
    if not design.key:
        return f"{column} varies within every level above the units: units relabelled"
    counts = ""
    if separations:
        row = separations[0][1].iloc[0]
        counts = f" ({row.clusters_a} vs {row.clusters_b} {_clusters(design.level)})"
    verb = "given as the level of assignment" if design.how == "given" else "constant within each " + design.level
    return (f"{column} is {verb}: whole {_clusters(design.level)} relabelled{counts}; intervals over "
            f"{_clusters(design.level)}")
