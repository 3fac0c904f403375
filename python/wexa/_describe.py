"""Short text summaries of the results, for `repr` at the prompt: a few
lines that say what a result holds, never its tables."""
from __future__ import annotations

from ._table import describe_columns


def accumulation_summary(acc) -> str:
    mode = ("ordered" if acc.ordered else "undirected") + (", binary" if acc.binary else ", counts")
    return "\n".join([
        f"<Accumulation: {acc.n_units} units x {len(acc.connections)} connections ({mode}), "
        f"window {acc.window}",
        f"  units by {', '.join(acc.unit_columns)}; conversations by {', '.join(acc.conversation_columns)}; "
        f"{acc.n_conversations} conversations, {acc.n_lines} lines",
        f"  codes: {describe_columns(acc.codes)}>",
    ])


def model_summary(model) -> str:
    if isinstance(model.request, tuple):
        pairs = "; ".join(f"{p.column}: {p.a} vs {p.b}" for p in model.request)
        rotation = f"{model.rotation_kind} rotation ({pairs})"
    elif model.groups is not None:
        column, a, b = model.groups
        rotation = f"{model.rotation_kind} rotation ({column}: {a} vs {b})"
    else:
        rotation = f"{model.rotation_kind} rotation"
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
