"""The interactive page of a fitted model: one self-contained HTML file.

The page is plain SVG drawn by a small script, with the model's numbers and
names embedded as JSON: no library to load, no network, no server. It opens
from the local disk in any current browser and can be mailed to co-authors
who have no Python.

Data never becomes markup or code: the JSON is escaped so that no string in
it can close its script element, and the script puts every string into the
page through textContent or attribute values.
"""
from __future__ import annotations

import html
import json
import math
import os
from importlib import resources
from pathlib import Path
from typing import Optional, Sequence, Union

import numpy as np
import pandas as pd
from matplotlib.colors import to_hex

from ._stats import mean_interval
from ._table import Rest, matches
from ._checks import check_conf_level
from .errors import WexaError
from .model import Model
from .comparison import Comparison, group_colours, resolve

__all__ = ["page_html", "page_frame", "write_html", "MAX_LEVELS"]

# Columns with more distinct values than this are shown on hover but not
# offered as colour groups: a legend of hundreds of toggles helps nobody.
MAX_LEVELS = 20
MISSING = "(missing)"
# Six significant digits are far below what a screen can show and keep a
# page of 10,000 units small.
DIGITS = 6

# The kept lines may be many (units x connections x keep_lines); beyond this
# estimated size the page keeps fewer lines per unit and connection, the
# strongest first, so that it stays a file one can mail.
LINES_BUDGET_BYTES = 2_000_000
_BYTES_PER_LINE = 32  # numbers and separators of one kept line and its earlier line in the JSON


def lines_fit(pairs: int, binary: bool) -> bool:
    """Whether a page has room for one kept line (without text) for each of
    `pairs` units and connections: where it has not, it shows no line at
    all, so none need be kept for it."""
    return pairs * _line_bytes(binary) <= LINES_BUDGET_BYTES


def _line_bytes(binary: bool) -> int:
    return _BYTES_PER_LINE + (0 if binary else 8)  # and its weight

_ASSETS = "viewer_assets"
_MARKS = {"style": "/*WEXA-STYLE*/", "script": "/*WEXA-SCRIPT*/", "data": "/*WEXA-DATA*/"}


def write_html(model: Model, path: Union[str, os.PathLike], *, column: Optional[str] = None,
               groups: Optional[Sequence[object]] = None, title: Optional[str] = None,
               conf_level: float = 0.95) -> Path:
    """Write the interactive page of `model` to `path` and return the path.

    Parameters
    ----------
    model : Model
        The result of `fit`. When its accumulation kept lines
        (``accumulate(..., keep_lines=N)``), clicking an edge lists the lines
        that contributed most to it.
    path : str or path
        The HTML file to write.
    column : str, optional
        The unit column that colours the points at first (any column with at
        most 20 values can be chosen on the page); by default the groups of a
        means rotation.
    groups : one or two values of `column`, optional
        Whose mean network (one) or difference (two) the edges show at first.
    title : str, optional
        Heading of the page.
    conf_level : float
        Confidence level of the intervals around the group means.
    """
    text = page_html(model, column=column, groups=groups, title=title, conf_level=conf_level)
    target = Path(path)
    try:
        target.write_text(text, encoding="utf-8")
    except OSError as error:
        raise WexaError(f"cannot write {target}: {error.strerror or error}") from None
    return target


def page_html(model: Model, *, column: Optional[str] = None, groups: Optional[Sequence[object]] = None,
              title: Optional[str] = None, conf_level: float = 0.95, lines_omitted: int = 0) -> str:
    """The page of `write_html` as a string. `lines_omitted`: where no lines
    were kept because the page would have room for none (see `lines_fit`),
    the number of units and connections that have some, which the page
    states."""
    if not isinstance(model, Model):
        raise WexaError("the viewer needs the Model that fit() returns")
    conf_level = check_conf_level(conf_level)
    comparison = resolve(model, column, groups)
    column = comparison.column
    groups = list(comparison.groups) if comparison.groups is not None else None
    if groups is not None and not 1 <= len(groups) <= 2:
        raise WexaError(f"groups must hold one or two values, got {len(groups)}")
    if groups is not None and any(isinstance(g, Rest) for g in groups):
        # The page selects groups by value of the column; "all other units"
        # is no value, so the page starts with the named group alone.
        groups = [g for g in groups if not isinstance(g, Rest)]
    payload = _payload(model, comparison, groups, title, conf_level, lines_omitted)
    page = _asset("page.html")
    parts = {"style": _asset("viewer.css"), "script": _asset("viewer.js"), "data": script_json(payload)}
    for name, mark in _MARKS.items():
        head, tail = page.split(mark)  # each mark occurs once in the template
        page = head + parts[name] + tail
    return page


def page_frame(model: Model, *, column: Optional[str] = None, groups: Optional[Sequence[object]] = None,
               title: Optional[str] = None, conf_level: float = 0.95, height: int = 820) -> str:
    """The page of `write_html` inside an ``iframe`` element, as a notebook
    shows it: the whole page in the frame's ``srcdoc`` attribute, so nothing
    is served or fetched, and sandboxed to its own scripts, so it cannot
    reach the notebook around it."""
    try:
        pixels = int(height)
    except (TypeError, ValueError, OverflowError):
        pixels = 0
    if isinstance(height, bool) or pixels != height or not 200 <= pixels <= 10_000:
        raise WexaError(f"height must be a whole number of pixels from 200 to 10000, got {height!r}")
    page = page_html(model, column=column, groups=groups, title=title, conf_level=conf_level)
    return ('<iframe class="wexa-page" title="interactive page of the model" '
            f'sandbox="allow-scripts" style="width: 100%; height: {pixels}px; border: 1px solid #ddd" '
            f'srcdoc="{html.escape(page, quote=True)}"></iframe>')


def script_json(payload: object) -> str:
    """JSON that is safe inside a script element: no '<', '>' or '&' (so no
    string can close the element or open a comment), nothing outside ASCII
    (line separators and lone surrogates included), no NaN."""
    text = json.dumps(payload, ensure_ascii=True, allow_nan=False, separators=(",", ":"))
    return text.replace("&", "\\u0026").replace("<", "\\u003c").replace(">", "\\u003e")


def _asset(name: str) -> str:
    return (resources.files("wexa") / _ASSETS / name).read_text(encoding="utf-8")


def _numbers(values) -> list:
    out = []
    for v in np.asarray(values, dtype=float).ravel():
        out.append(float(f"{v:.{DIGITS}g}") if math.isfinite(v) else None)
    return out


def _levels(series: pd.Series, first: Sequence[str] = ()) -> tuple[list[str], list[int]]:
    """A column as distinct text values, `first` then the others sorted (the
    order, and so the colours, of the static plot's legend), and each unit's
    index into them."""
    try:
        # Each distinct value is turned into text once: tens of thousands of
        # units share a few values.
        ids, uniques = pd.factorize(series, use_na_sentinel=True)
    except TypeError:  # unhashable values
        text = [MISSING if _missing(v) else str(v) for v in series]
        ids, uniques = pd.factorize(pd.Series(text, dtype=object))
        uniques = list(uniques)
    texts = [str(v) for v in uniques] + [MISSING]  # id -1, a missing value, is the last
    present = set(texts[:-1]) | ({MISSING} if (ids < 0).any() else set())
    levels = [v for v in first if v in present]
    levels += sorted(present - set(levels))
    index = {level: i for i, level in enumerate(levels)}
    level_of = np.asarray([index.get(t, -1) for t in texts], dtype=np.int64)
    return levels, level_of[ids].tolist()


def _missing(value: object) -> bool:
    try:
        return bool(pd.isna(value))
    except (TypeError, ValueError):
        return False


def _payload(model: Model, comparison: Comparison, groups, title: Optional[str], conf_level: float,
             lines_omitted: int = 0) -> dict:
    acc = model.accumulation
    column = comparison.column
    units = model.units.reset_index(drop=True)
    names = model.dimensions[:model.dims]
    weights = model.connection_weights.to_numpy(dtype=float)
    points = model.points[names].to_numpy(dtype=float)

    columns, group_tables = [], []
    start = {"group": -1, "a": -1, "b": -1}
    for c, name in enumerate(units.columns):
        levels, codes = _levels(units[name], _texts_of(units[name], groups) if name == column else ())
        columns.append({"name": str(name), "levels": levels, "codes": codes, "colours": _colours(levels)})
        if len(levels) > MAX_LEVELS and name != column:
            continue
        members = np.asarray(codes)
        table = {"column": c, "n": [], "means": [], "centres": []}
        # The compared column's boxes span intervals over the clusters where
        # its groups were given to clusters of units, as in the static plot.
        ids = _cluster_ids(model, comparison) if name == column else None
        for level in range(len(levels)):
            rows = members == level
            table["n"].append(int(rows.sum()))
            table["means"].append(_numbers(weights[rows].mean(axis=0)))
            table["centres"].append([_numbers(mean_interval(points[rows, d], conf_level,
                                                            None if ids is None else ids[rows])[:2])
                                     for d in range(len(names))])
        if name == column:
            start["group"] = len(group_tables)
            chosen = [_level_of(units[name], codes, g) for g in (groups or [])]
            start["a"] = chosen[0] if chosen else -1
            start["b"] = chosen[1] if len(chosen) > 1 else -1
        group_tables.append(table)

    key = [list(units.columns).index(name) for name in acc.unit_columns if name in units.columns]
    fit_text = ", ".join(f"{row.dimension} r = {row.r:.3f}" for row in model.goodness_of_fit.itertuples())
    summary = (f"{acc.n_units} units, {len(acc.codes)} codes, {acc.n_conversations} conversations, "
               f"{acc.n_lines} lines; window {acc.window}; rotation: {model.rotation_kind}; "
               f"goodness of fit: {fit_text}")
    shares = model.eigenvalues.set_index("dimension")["share"]
    return {
        "title": str(title) if title is not None else _default_title(model, column, groups),
        "summary": summary,
        "dims": [{"name": str(n), "share": _numbers([shares[n]])[0]} for n in names],
        "units": {"n": int(len(units)), "key": key, "columns": columns},
        "points": [_numbers(points[:, d]) for d in range(len(names))],
        "codes": [str(c) for c in acc.codes],
        "nodes": [_numbers(model.nodes[n]) for n in names],
        "connections": {"from": [int(v) for v in acc.connection_from], "to": [int(v) for v in acc.connection_to]},
        "ordered": bool(acc.ordered),
        "binary": bool(acc.binary),
        "overall": _numbers(weights.mean(axis=0)) if len(weights) else [0.0] * weights.shape[1],
        "groups": group_tables,
        "start": start,
        "lines": _lines(acc.lines, bool(acc.binary)) if acc.lines is not None or not lines_omitted
        else _omitted_lines(int(lines_omitted)),
    }


def _cluster_ids(model: Model, comparison: Comparison) -> np.ndarray:
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return comparison.cluster_ids(model)


def _colours(levels: list[str]) -> list[str]:
    """Each level's colour in the static plot, which colours a column's values
    in their sorted order whatever order its legend shows them in."""
    if len(levels) > MAX_LEVELS:
        return []
    palette = [to_hex(c) for c in group_colours(len(levels))]
    rank = {level: i for i, level in enumerate(sorted(levels))}
    return [palette[rank[level]] for level in levels]


def _texts_of(series: pd.Series, groups) -> list[str]:
    """The chosen groups as the text of the values they match."""
    out = []
    for value in groups or []:
        hit = np.flatnonzero(matches(series, value))
        if hit.size:
            out.append(str(series.iloc[hit[0]]))
    return out


def _level_of(series: pd.Series, codes: list[int], value: object) -> int:
    # The value may be given as text for a numeric column (values from the
    # command line are): the rows it matches tell its level.
    hit = np.flatnonzero(matches(series, value))
    return int(codes[hit[0]]) if hit.size else -1


def _omitted_lines(pairs: int) -> dict:
    """The lines of a page that has room for none: how many units and
    connections have some."""
    return {"keep": 0, "left_out": 0, "omitted": pairs, "unit": [], "connection": [], "conversations": [],
            "conversation": [], "line": [], "row": [], "earlier_line": [], "earlier_row": [], "weight": None,
            "text": None, "earlier_text": None}


def _lines(lines: Optional[pd.DataFrame], binary: bool) -> Optional[dict]:
    if lines is None:
        return None
    # The kept lines come sorted by unit, connection and rank, so each one's
    # rank is its distance from the first line of its run; a groupby over
    # millions of kept lines would cost most of the page's time.
    unit = lines["unit"].to_numpy(dtype=np.int64)
    connection = lines["connection"].to_numpy(dtype=np.int64)
    n = len(lines)
    starts = np.ones(n, dtype=bool)
    starts[1:] = (unit[1:] != unit[:-1]) | (connection[1:] != connection[:-1])
    rank = np.arange(n) - np.maximum.accumulate(np.where(starts, np.arange(n), 0)) if n else np.zeros(0, np.int64)
    row = lines["row"].to_numpy(dtype=np.int64)
    earlier_row = lines["earlier_row"].to_numpy(dtype=np.int64)
    texts = "text" in lines.columns
    same = earlier_row == row
    # Keep the strongest 1, 2, ... lines per unit and connection while the
    # page stays within its budget (possibly none). Only the ranks up to the
    # first that does not fit are measured.
    counts = np.bincount(rank) if n else np.zeros(0, dtype=np.int64)
    per_line = _line_bytes(binary)
    if not texts:
        keep = int(np.searchsorted(np.cumsum(per_line * counts), LINES_BUDGET_BYTES, side="right"))
    else:
        by_rank = np.argsort(rank, kind="stable")
        bounds = np.concatenate([[0], np.cumsum(counts)])
        text, earlier_text = lines["text"].to_numpy(), lines["earlier_text"].to_numpy()
        keep, used = 0, 0
        for r in range(len(counts)):
            at = by_rank[bounds[r]:bounds[r + 1]]
            used += per_line * len(at) + _json_size(text[at]) + _json_size(earlier_text[at[~same[at]]])
            if used > LINES_BUDGET_BYTES:
                break
            keep = r + 1
    shown = rank < keep
    left_out = int(n - shown.sum())
    # Only the lines shown are turned into text: the column of millions of
    # kept lines would cost seconds.
    levels, conversation = np.unique(lines["conversation"][shown].to_numpy(dtype=object).astype(str),
                                     return_inverse=True)
    out = {
        "keep": keep,
        "left_out": left_out,
        "unit": unit[shown].tolist(),
        "connection": connection[shown].tolist(),
        "conversations": levels.tolist(),
        "conversation": conversation.reshape(-1).tolist(),
        "line": lines["line"].to_numpy(dtype=np.int64)[shown].tolist(),
        "row": row[shown].tolist(),
        "earlier_line": lines["earlier_line"].to_numpy(dtype=np.int64)[shown].tolist(),
        "earlier_row": earlier_row[shown].tolist(),
        # Binary: every kept line adds 1, a column of ones says nothing.
        "weight": None if binary else _numbers(lines["weight"].to_numpy()[shown]),
        "text": None,
        "earlier_text": None,
    }
    if texts:
        out["text"] = [str(v) for v in lines["text"].to_numpy()[shown]]
        # A line that brought both codes itself is not written twice.
        out["earlier_text"] = [str(v) for v in np.where(same[shown], "", lines["earlier_text"].to_numpy()[shown])]
    return out


def _json_size(texts: np.ndarray) -> int:
    """Characters that these strings take in the page's JSON (script_json),
    with a separator each."""
    if texts.size == 0:
        return 0
    encoded = json.dumps([str(t) for t in texts], ensure_ascii=True)
    return len(encoded) + 5 * sum(encoded.count(c) for c in "<>&")


def _default_title(model: Model, column: Optional[str], groups) -> str:
    if groups and len(groups) == 2:
        return f"wexa model: {column} {groups[0]} \u2212 {groups[1]}"
    if groups:
        return f"wexa model: {column} {groups[0]}"
    return "wexa model"
