"""Tables and network files for other tools: connection weights with the
two codes of every connection named, group mean networks, and the fitted
network as GraphML and as node-link JSON (both read by networkx and by
graph tools such as Gephi, Cytoscape or d3)."""
from __future__ import annotations

import csv
import io
import json
from pathlib import Path
from typing import Optional, Sequence, Union

import numpy as np
import pandas as pd

from . import _engine
from .accumulation import Accumulation
from .connections import connection_key
from .errors import WexaError
from .model import Model

__all__ = ["connection_table", "group_networks", "network_graph", "network_text", "write_network",
           "csv_bytes", "csv_fields", "NETWORK_FILES"]

# The columns that name a connection in the long tables; a unit column of the
# same name would be ambiguous.
_CONNECTION_COLUMNS = ("connection", "from", "to")
NETWORK_FILES = ("network.graphml", "network.json", "group_networks.csv")
ALL_UNITS = "all units"


def connection_table(acc: Accumulation) -> pd.DataFrame:
    """The accumulated connection weights in long form: one row per unit and
    connection (units in the order of `acc.units`, connections in column
    order), with the unit table's columns, then "connection" (the column
    label), "from" and "to" (the two codes) and "weight"."""
    units, key = connection_table_parts(acc)
    n_units, n_connections = acc.connection_weights.shape
    repeated = units.take(np.repeat(np.arange(n_units), n_connections)).reset_index(drop=True)
    tiled = key.take(np.tile(np.arange(n_connections), n_units)).reset_index(drop=True)
    weights = acc.connection_weights.to_numpy(dtype=float).reshape(-1)
    return pd.concat([repeated, tiled, pd.DataFrame({"weight": weights})], axis=1)


def connection_table_parts(acc: Accumulation) -> tuple[pd.DataFrame, pd.DataFrame]:
    """The two tables whose rows `connection_table` repeats: the units (its
    unit columns) and the connections ("connection", "from", "to", all
    categorical), so that a writer can make the long table a block of units
    at a time."""
    if not isinstance(acc, Accumulation):
        raise WexaError("connection_table needs the Accumulation that accumulate() returns")
    units = _units_without(acc.units, acc.unit_columns, (*_CONNECTION_COLUMNS, "weight"))
    n_connections = acc.connection_weights.shape[1]
    # Categorical columns: the table repeats every label once per unit, and
    # large data sets have many units.
    codes = list(acc.codes)
    # Two connections can share a label ("Q & A" with "B", "Q" with "A & B");
    # their from and to tell them apart.
    label_ids, labels = pd.factorize(pd.Index(acc.connection_weights.columns, dtype=object))
    key = pd.DataFrame({
        "connection": pd.Categorical.from_codes(label_ids[:n_connections], categories=labels),
        "from": pd.Categorical.from_codes(np.asarray(acc.connection_from), categories=codes),
        "to": pd.Categorical.from_codes(np.asarray(acc.connection_to), categories=codes),
    })
    return units, key


def group_networks(model: Model, column: Optional[str] = None,
                   groups: Optional[Sequence[object]] = None) -> pd.DataFrame:
    """The mean network of every group of units: one row per group and
    connection with "group_column", "group", "n_units", "connection",
    "from", "to" and "mean_weight" (the group's mean unit-length line
    weight).

    The groups are all values of `column` (by default the group column of a
    means rotation); without a column there is one group, "all units".
    `groups` is only checked (every value must occur)."""
    column, selected, _ = _group_rows(model, column, groups)
    key = connection_key(model.accumulation)
    profiles = model.connection_weights.to_numpy(dtype=float)
    frames = []
    for value, rows in selected:
        frame = key.copy()
        frame.insert(0, "n_units", int(rows.sum()))
        frame.insert(0, "group", value)
        frame.insert(0, "group_column", column if column is not None else "")
        frame["mean_weight"] = profiles[rows].mean(axis=0)
        frames.append(frame)
    return pd.concat(frames, ignore_index=True)


def network_graph(model: Model, column: Optional[str] = None, groups: Optional[Sequence[object]] = None):
    """The fitted network as a networkx graph (a DiGraph for ordered
    models, ground -> response; a Graph otherwise).

    Nodes are the codes, with "x" and "y" (the first two fitted dimensions;
    "y" is 0 for a model with one) and one attribute per fitted dimension.
    Every connection is an edge with "weight" (the mean unit-length line
    weight of all units), "mean_<group>" for every value of `column` (by
    default the group column of a means rotation), and for two compared
    groups `groups` = (a, b) (by default those of a means rotation)
    "difference", the mean of a minus the mean of b. The graph attributes
    name the groups and the difference.
    """
    import networkx as nx

    column, selected, compared = _group_rows(model, column, groups)
    acc = model.accumulation
    graph = nx.DiGraph() if acc.ordered else nx.Graph()
    graph.graph.update({"rotation": model.rotation_kind, "dimensions": ",".join(model.nodes.columns),
                        "group_column": column or "", "groups": ",".join(str(v) for v, _ in selected)})
    nodes = model.nodes.to_numpy(dtype=float)
    for code, position in zip(acc.codes, nodes):
        attributes = {"label": str(code), "x": float(position[0]),
                      "y": float(position[1]) if len(position) > 1 else 0.0}
        attributes.update({str(name): float(value) for name, value in zip(model.nodes.columns, position)})
        graph.add_node(str(code), **attributes)

    profiles = model.connection_weights.to_numpy(dtype=float)
    overall = profiles.mean(axis=0)
    means = {f"mean_{value}": profiles[rows].mean(axis=0) for value, rows in selected if column is not None}
    difference = None
    if compared is not None:
        (a, rows_a), (b, rows_b) = compared
        difference = profiles[rows_a].mean(axis=0) - profiles[rows_b].mean(axis=0)
        graph.graph["difference"] = f"{a} - {b}"
    for k, (i, j) in enumerate(zip(acc.connection_from, acc.connection_to)):
        attributes = {"connection": str(acc.connections[k]), "weight": float(overall[k])}
        attributes.update({name: float(values[k]) for name, values in means.items()})
        if difference is not None:
            attributes["difference"] = float(difference[k])
        graph.add_edge(str(acc.codes[i]), str(acc.codes[j]), **attributes)
    return graph


def network_text(graph, suffix: str) -> str:
    """A graph of `network_graph` as GraphML (".graphml") or as node-link
    JSON (".json", the layout of networkx's `node_link_data` with the edges
    under "links")."""
    import networkx as nx

    suffix = suffix.lower()
    if suffix == ".graphml":
        return "\n".join(nx.generate_graphml(graph)) + "\n"
    if suffix == ".json":
        data = nx.node_link_data(graph, edges="links")
        return json.dumps(data, indent=1, allow_nan=False) + "\n"
    raise WexaError(f"cannot write a network as a {suffix or 'file without extension'!r}: use a .graphml or "
                    f".json file")


def write_network(graph, path: Union[str, Path]) -> None:
    """Write a graph of `network_graph` to a ".graphml" or ".json" file (see
    `network_text`)."""
    path = Path(path)
    if path.suffix.lower() not in (".graphml", ".json"):
        raise WexaError(f"cannot write a network as {path.name!r}: use a .graphml or .json file")
    path.write_text(network_text(graph, path.suffix), encoding="utf-8")


def csv_bytes(frame: pd.DataFrame) -> bytes:
    """`frame` as UTF-8 CSV without its index, byte for byte what
    ``frame.to_csv(index=False, lineterminator="\\n")`` writes (missing values
    empty, strings quoted only where needed), several times faster.

    Every float is written as its shortest repr, which reads back as exactly
    the same double."""
    fast = _text_then_floats(frame)
    if fast is not None:
        return fast
    columns = [csv_fields(values) for _, values in frame.items()]
    if any(column is None for column in columns):
        # Narrow floats print shorter than their double value, dates in
        # pandas' own style: left to pandas.
        return frame.to_csv(index=False, lineterminator="\n").encode("utf-8")
    buffer = io.StringIO()
    writer = csv.writer(buffer, lineterminator="\n")
    writer.writerow([str(name) for name in frame.columns])
    writer.writerows(zip(*columns))
    return buffer.getvalue().encode("utf-8")


def _text_then_floats(frame: pd.DataFrame) -> Optional[bytes]:
    """`csv_bytes` of a table of two or more columns that ends in float64
    columns (points, centroids, rotation, ...): the columns before go
    through `csv.writer`, the floats through the compiled writer, which
    writes each as its repr without making a Python float of it. None for
    other tables."""
    floats = (frame.dtypes == np.float64).to_numpy()
    first = len(floats)
    while first > 0 and floats[first - 1]:
        first -= 1
    if frame.shape[1] < 2 or first == frame.shape[1]:
        return None
    fields = [csv_fields(frame.iloc[:, j]) for j in range(first)]
    if any(column is None for column in fields):
        return None
    prefixes = csv_row_texts(zip(*fields), ",") if first else []
    values = np.ascontiguousarray(frame.iloc[:, first:].to_numpy(dtype=np.float64))
    return csv_header(frame.columns).encode("utf-8") + _engine.float_lines(values, prefixes)


def csv_header(names) -> str:
    buffer = io.StringIO()
    csv.writer(buffer, lineterminator="\n").writerow([str(name) for name in names])
    return buffer.getvalue()


def csv_row_texts(rows, end: str) -> list:
    """Every row's CSV text (quoted as `csv.writer` quotes it in a longer
    row), followed by `end` instead of the line's end."""
    buffer = io.StringIO()
    writer = csv.writer(buffer, lineterminator="\n")
    texts = []
    for row in rows:
        buffer.seek(0)
        buffer.truncate()
        # A last empty field: a row of one empty field is not quoted then.
        writer.writerow([*row, ""])
        texts.append(buffer.getvalue()[:-2] + end)
    return texts


def csv_fields(values: pd.Series) -> Optional[list]:
    """The fields of one column as `csv.writer` should get them to write
    what pandas' `to_csv` writes, or None for the types whose text pandas
    chooses itself (narrow floats, dates, durations)."""
    dtype = values.dtype
    if dtype.kind in "fcmM" and dtype != np.float64:
        return None
    if dtype == np.float64:
        array = values.to_numpy()
        column = array.astype(object)
        column[np.isnan(array)] = ""
    elif isinstance(dtype, np.dtype) and dtype.kind in "iub":
        column = values.to_numpy().astype(object)
    else:
        # Strings, categories, nullable numbers, mixed objects: pandas'
        # missing markers (None, NaN, NA, NaT) are written as empty fields.
        column = values.astype(object).to_numpy(copy=True)
        column[pd.isna(values).to_numpy()] = ""
    return column.tolist()


def _units_without(units: pd.DataFrame, key_columns: Sequence[str], reserved: Sequence[str]) -> pd.DataFrame:
    clash = [name for name in key_columns if name in reserved]
    if clash:
        raise WexaError(f"unit column {clash[0]!r} has the name of a column of the connection table; "
                        f"rename it")
    # Other columns of that name only describe the units and can be left out.
    return units[[name for name in units.columns if name not in reserved]].reset_index(drop=True)


def _group_rows(model: Model, column, groups: Optional[Sequence[object]]):
    """The grouping column, the (value, rows) of every group to describe, and
    the pair of groups to compare (or None)."""
    from .comparison import resolve

    if not isinstance(model, Model):
        raise WexaError("the network export needs the Model that fit() returns")
    comparison = resolve(model, column, groups)
    units = model.units
    if comparison.column is None:
        return None, [(ALL_UNITS, np.ones(len(units), dtype=bool))], None
    selected = [(value, comparison.members(units, value)) for value in comparison.levels]
    shown = comparison.groups
    compared = comparison.masks(units) if shown is not None and len(shown) == 2 else None
    return comparison.column, selected, compared
