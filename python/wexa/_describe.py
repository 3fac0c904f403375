"""Short summaries of the results, for `repr` at the prompt and for a
notebook's rich display: what a result holds, never its tables or the
interactive page (that is `Model.show()`)."""
from __future__ import annotations

from html import escape

from ._table import describe_columns


def accumulation_mode(acc) -> str:
    """How the accumulation counted: "undirected, binary", "ordered, counts"..."""
    return ("ordered" if acc.ordered else "undirected") + (", binary" if acc.binary else ", counts")


def accumulation_summary(acc) -> str:
    mode = accumulation_mode(acc)
    return "\n".join([
        f"<Accumulation: {acc.n_units} units x {len(acc.connections)} connections ({mode}), "
        f"window {acc.window}",
        f"  units by {', '.join(acc.unit_columns)}; conversations by {', '.join(acc.conversation_columns)}; "
        f"{acc.n_conversations} conversations, {acc.n_lines} lines",
        f"  codes: {describe_columns(acc.codes)}>",
    ])


def _rotation(model) -> str:
    if isinstance(model.request, tuple):
        pairs = "; ".join(f"{p.column}: {p.a} vs {p.b}" for p in model.request)
        return f"{model.rotation_kind} rotation ({pairs})"
    if model.groups is not None:
        column, a, b = model.groups
        return f"{model.rotation_kind} rotation ({column}: {a} vs {b})"
    return f"{model.rotation_kind} rotation"


def model_summary(model) -> str:
    rotation = _rotation(model)
    share = model.eigenvalues.set_index("dimension")["share"]
    fitted = model.goodness_of_fit.itertuples()
    lines = [
        f"<Model: {rotation}, nodes in {model.dims} of {len(model.dimensions)} dimensions"
        + (f", unit circle {model.unit_circle}" if model.unit_circle else ""),
        f"  {model.accumulation.n_units} units, {len(model.accumulation.codes)} codes, "
        f"{len(model.accumulation.connections)} connections",
        "  fit: " + ", ".join(f"{row.dimension} r = {row.r:.3f} ({100 * share[row.dimension]:.1f} % of "
                              f"the variance)" for row in list(fitted)[:4])
        + (", ..." if model.dims > 4 else "") + ">",
    ]
    return "\n".join(lines)


# ---- rich display in notebooks ----
# One small table per result, in the notebook's own fonts and colours (so it
# reads in dark themes too); every name from the data is escaped.

def _window(acc) -> str:
    if acc.window == "conversation":
        return "whole conversation (every earlier line)"
    return f"{acc.window} lines"


def _rows_html(title: str, rows: list, tail: str = "") -> str:
    body = "".join(f'<tr><th style="text-align:left;padding-right:1em">{escape(name)}</th>'
                   f'<td style="text-align:left">{escape(value)}</td></tr>' for name, value in rows)
    return (f'<div class="wexa-summary"><strong>{escape(title)}</strong>'
            f"<table>{body}</table>{tail}</div>")


def _accumulation_rows(acc) -> list:
    rows = [
        ("units", f"{acc.n_units}, by {', '.join(map(str, acc.unit_columns))}"),
        ("codes", f"{len(acc.codes)}: {describe_columns(acc.codes)}"),
        ("connections", f"{len(acc.connections)} ({accumulation_mode(acc)})"),
        ("window", _window(acc)),
        ("data", f"{acc.n_conversations} conversations by {', '.join(map(str, acc.conversation_columns))}, "
                 f"{acc.n_lines} lines"),
    ]
    if acc.lines is not None:
        rows.append(("kept lines", f"{len(acc.lines)} (the strongest per unit and connection)"))
    if acc.segment_column is not None:
        rows.append(("segments", f"by {acc.segment_column}"))
    return rows


def accumulation_html(acc) -> str:
    return _rows_html("wexa Accumulation", _accumulation_rows(acc))


def _dimensions_html(model) -> str:
    share = model.eigenvalues.set_index("dimension")["share"]
    head = "".join(f'<th style="text-align:right">{escape(h)}</th>'
                   for h in ("dimension", "variance", "r", "interval"))
    rows = "".join(
        f'<tr><td style="text-align:right">{escape(str(row.dimension))}</td>'
        f'<td style="text-align:right">{100 * share[row.dimension]:.1f} %</td>'
        f'<td style="text-align:right">{row.r:.3f}</td>'
        f'<td style="text-align:right">[{row.ci_lower:.3f}, {row.ci_upper:.3f}]</td></tr>'
        for row in model.goodness_of_fit.itertuples())
    return f"<table><thead><tr>{head}</tr></thead><tbody>{rows}</tbody></table>"


def model_html(model) -> str:
    acc = model.accumulation
    rows = [("rotation", _rotation(model)),
            ("nodes", f"in {model.dims} of {len(model.dimensions)} dimensions"
                      + (f", unit circle {model.unit_circle}" if model.unit_circle else ""))]
    rows += [row for row in _accumulation_rows(acc) if row[0] != "kept lines"]
    if model.absent_codes:
        rows.append(("codes without connections", describe_columns(model.absent_codes)))
    rows.append(("fit", "Pearson r of points and centroids per dimension, with its jackknife interval "
                        "over units"))
    return _rows_html("wexa Model", rows, _dimensions_html(model))


def projection_html(projection) -> str:
    model, acc = projection.model, projection.accumulation
    rows = [("units placed", f"{acc.n_units}, by {', '.join(map(str, acc.unit_columns))}"),
            ("into", f"{_rotation(model)}, {len(model.dimensions)} dimensions (nodes in {model.dims}), "
                     f"fitted on {model.accumulation.n_units} units"),
            ("codes", f"{len(acc.codes)}: {describe_columns(acc.codes)}"),
            ("window", _window(acc)),
            ("data", f"{acc.n_conversations} conversations, {acc.n_lines} lines")]
    return _rows_html("wexa Projection", rows)


def _run_rows(result) -> list:
    acc = result.model.accumulation
    rows = [("data", f"{acc.n_units} units, {len(acc.codes)} codes, {acc.n_conversations} conversations, "
                     f"{acc.n_lines} lines; window {_window(acc)} ({accumulation_mode(acc)})"),
            ("rotation", result.described),
            ("fit", ", ".join(f"{row.dimension} r = {row.r:.3f} [{row.ci_lower:.3f}, {row.ci_upper:.3f}]"
                              for row in result.model.goodness_of_fit.itertuples()))]
    comparison = result.comparison
    if comparison is not None:
        clusters = comparison.clusters
        level = "units" if clusters is None or clusters.level == "units" else f"whole {clusters.level}s"
        rows.append(("comparison", f"{comparison.column}: tests relabel {level}"))
    source = result.source or {}
    rows.append(("input", source.get("path") or source.get("note") or "a table given in Python"))
    rows.append(("written", f"{result.out} ({len(result.written)} files)" if result.out is not None
                 else "not yet: result.write(folder)"))
    return rows


def run_summary(result) -> str:
    rows = _run_rows(result)
    return "<RunResult: " + "\n  ".join(f"{name}: {value}" for name, value in rows) + ">"


def run_html(result) -> str:
    from ._summary import comparison_lines

    tests = comparison_lines(result)
    tail = f"<pre>{escape(chr(10).join(tests))}</pre>" if tests else ""
    return _rows_html("wexa run", _run_rows(result), tail)
