import io
import json

import networkx as nx
import numpy as np
import pandas as pd
import pytest

import wexa
from wexa.export import connection_table, csv_bytes, group_networks, network_graph, write_network


def ampersand_table():
    """Codes whose names contain the label separators, so that a label such
    as "Q & A & B" cannot be split back into its two codes."""
    return pd.DataFrame({
        "unit": ["u1", "u2", "u1", "u2", "u3", "u3", "u4", "u4"],
        "arm": ["x", "y", "x", "y", "z", "z", "x", "x"],
        "conv": [1, 1, 1, 1, 2, 2, 2, 2],
        "Q & A": [1, 0, 1, 1, 0, 1, 1, 0],
        "B": [0, 1, 1, 0, 1, 1, 0, 1],
        "C -> D": [1, 1, 0, 0, 1, 0, 1, 1],
    })


CODES = ["Q & A", "B", "C -> D"]


@pytest.mark.parametrize("ordered", [False, True])
def test_connection_table_names_both_codes_of_every_connection(ordered):
    acc = wexa.accumulate(ampersand_table(), units="unit", conversation="conv", codes=CODES, window=2,
                          ordered=ordered)
    table = connection_table(acc)
    assert list(table.columns) == ["unit", "arm", "conv", "connection", "from", "to", "weight"]
    assert len(table) == acc.n_units * len(acc.connections)
    for unit, label, a, b, weight in table[["unit", "connection", "from", "to", "weight"]].itertuples(
            index=False, name=None):
        assert label == acc.connection(a, b)
        assert acc.connection_weights.loc[acc.units["unit"] == unit, label].item() == weight
    if ordered:  # ground first: "B -> Q & A" runs from B to Q & A
        hit = table[table["connection"] == "B -> Q & A"].iloc[0]
        assert (hit["from"], hit["to"]) == ("B", "Q & A")


def test_connections_with_the_same_label_stay_apart():
    table = ampersand_table().assign(Q=[0, 1, 1, 0, 1, 0, 0, 1], **{"A & B": [1, 1, 0, 1, 0, 1, 1, 0]})
    acc = wexa.accumulate(table, units="unit", conversation="conv", codes=["Q & A", "B", "Q", "A & B"], window=2)
    long = connection_table(acc)
    same = long[(long["unit"] == "u1") & (long["connection"] == "Q & A & B")]
    assert sorted(zip(same["from"], same["to"])) == [("Q", "A & B"), ("Q & A", "B")]
    assert long["weight"].sum() == acc.connection_weights.to_numpy().sum()


@pytest.mark.parametrize("ordered, a, b, expected", [
    (False, "Q & A", "B", "Q & A & B"),
    (False, "B", "Q & A", "Q & A & B"),
    (False, "C -> D", "B", "B & C -> D"),
    (True, "B", "Q & A", "B -> Q & A"),
    (True, "Q & A", "B", "Q & A -> B"),
    (True, "B", "B", "B -> B"),
])
def test_connections_are_found_by_their_two_codes(ordered, a, b, expected):
    acc = wexa.accumulate(ampersand_table(), units="unit", conversation="conv", codes=CODES, window=2,
                          ordered=ordered)
    assert acc.connection(a, b) == expected


@pytest.mark.parametrize("a, b, message", [
    ("B", "B", "undirected accumulations have no connection of code 'B' with itself"),
    ("B", "Z", "code 'Z' is not one of the accumulated codes (Q & A, B, C -> D)"),
])
def test_connection_lookup_errors(a, b, message):
    acc = wexa.accumulate(ampersand_table(), units="unit", conversation="conv", codes=CODES, window=2)
    with pytest.raises(wexa.WexaError) as caught:
        acc.connection(a, b)
    assert str(caught.value) == message


def test_a_unit_key_named_like_a_connection_column_is_refused():
    acc = wexa.accumulate(ampersand_table().rename(columns={"unit": "from"}), units="from", conversation="conv",
                          codes=CODES, window=2)
    with pytest.raises(wexa.WexaError, match="^unit column 'from' has the name of a column of the connection"):
        connection_table(acc)


@pytest.fixture(scope="module")
def three_arms():
    acc = wexa.accumulate(ampersand_table(), units="unit", conversation="conv", codes=CODES, window=2)
    return wexa.fit(acc, "svd", dims=1)


def test_group_networks_hold_every_groups_mean_profile(three_arms):
    model = three_arms
    table = group_networks(model, "arm")
    assert list(table.columns) == ["group_column", "group", "n_units", "connection", "from", "to",
                                   "mean_weight"]
    assert len(table) == 3 * 3 and set(table["group"]) == {"x", "y", "z"}
    expected = model.connection_weights.groupby(model.units["arm"].to_numpy()).mean()
    for row in table.itertuples():
        assert row.mean_weight == pytest.approx(expected.loc[row.group, row.connection], abs=1e-15)
    assert table.groupby("group")["n_units"].first().to_dict() == {"x": 2, "y": 1, "z": 1}
    everyone = group_networks(model)
    assert set(everyone["group"]) == {"all units"} and (everyone["n_units"] == 4).all()


@pytest.mark.parametrize("suffix", [".graphml", ".json"])
def test_networks_read_back_with_networkx(example_model, tmp_path, suffix):
    path = tmp_path / f"network{suffix}"
    write_network(network_graph(example_model), path)
    if suffix == ".json":
        graph = nx.node_link_graph(json.loads(path.read_text(encoding="utf-8")), edges="links")
    else:
        graph = nx.read_graphml(path)
    assert not graph.is_directed()
    assert sorted(graph.nodes) == sorted(wexa.EXAMPLE.codes) and graph.number_of_edges() == 28
    for code, row in example_model.nodes.iterrows():
        assert graph.nodes[code]["x"] == pytest.approx(row["MR1"], abs=1e-12)
        assert graph.nodes[code]["y"] == pytest.approx(row["SVD2"], abs=1e-12)
    profiles, units = example_model.connection_weights, example_model.units
    protocol = profiles[(units["condition"] == "protocol").to_numpy()].mean()
    control = profiles[(units["condition"] == "control").to_numpy()].mean()
    for a, b, edge in graph.edges(data=True):
        label = example_model.accumulation.connection(a, b)
        assert edge["connection"] == label
        assert edge["mean_protocol"] == pytest.approx(protocol[label], abs=1e-12)
        assert edge["mean_control"] == pytest.approx(control[label], abs=1e-12)
        assert edge["difference"] == pytest.approx(protocol[label] - control[label], abs=1e-12)
        assert edge["weight"] == pytest.approx(profiles[label].mean(), abs=1e-12)
    assert graph.graph["difference"] == "protocol - control"


def test_ordered_networks_are_directed_from_ground_to_response(example_table, tmp_path):
    setup = wexa.EXAMPLE
    acc = wexa.accumulate(example_table, units=list(setup.units), conversation="team", codes=list(setup.codes),
                          window=3, ordered=True)
    model = wexa.fit(acc, "svd")
    write_network(network_graph(model, "condition"), tmp_path / "network.graphml")
    graph = nx.read_graphml(tmp_path / "network.graphml")
    assert graph.is_directed() and graph.number_of_edges() == 64 and nx.number_of_selfloops(graph) == 8
    assert graph.edges["Question", "Idea"]["connection"] == "Question -> Idea"
    assert "difference" not in graph.edges["Question", "Idea"]
    assert len(group_networks(model, "condition")) == 2 * 64


def test_export_errors_are_one_line(example_model, tmp_path):
    with pytest.raises(wexa.WexaError, match=r"^group value 'x' does not occur in column 'condition'"):
        network_graph(example_model, "condition", ["control", "x"])
    with pytest.raises(wexa.WexaError, match=r"^column 'mood' is not a unit column"):
        group_networks(example_model, "mood")
    with pytest.raises(wexa.WexaError, match=r"^cannot write a network as 'n.gexf': use a .graphml or .json"):
        write_network(network_graph(example_model), tmp_path / "n.gexf")


def awkward_frame():
    """Doubles whose shortest repr switches notation or needs all 17 digits,
    missing values of every kind, and strings that need quoting."""
    rng = np.random.default_rng(3)
    doubles = np.concatenate([
        [0.1, 1 / 3, -0.0, 0.0, 1e16, 9999999999999998.0, 1e-4, 9.999999999999999e-05, 5e-324,
         1.7976931348623157e308, np.nan, np.inf, -np.inf, 2.0 ** 53 + 2, 123456.789e-20],
        rng.normal(scale=1e3, size=185) * 10.0 ** rng.integers(-12, 12, 185),
    ])
    n = len(doubles)
    text = np.array(["plain", "a, b", 'say "x"', "two\nlines", "", None, "ü é"], dtype=object)
    return pd.DataFrame({
        "x": doubles,
        "y": rng.random(n),
        "count": np.arange(n, dtype=np.int64) - 5,
        "flag": np.arange(n) % 3 == 0,
        "label": text[np.arange(n) % len(text)],
        "strings": pd.array(text[np.arange(n) % len(text)], dtype="string"),
        "level": pd.Categorical(np.where(np.arange(n) % 4 == 0, None, "b,c")),
        "nullable": pd.array(np.where(np.arange(n) % 5 == 0, None, np.arange(n)), dtype="Int64"),
    })


@pytest.mark.parametrize("frame", [awkward_frame(), awkward_frame().iloc[:0],
                                   awkward_frame().astype({"y": np.float32}),
                                   awkward_frame()[["x"]], awkward_frame()[["label"]],
                                   awkward_frame()[["label", "x", "count", "y", "level"]]])
def test_csv_bytes_are_pandas_csv_and_read_back_exactly(frame):
    written = csv_bytes(frame)
    assert written == frame.to_csv(index=False, lineterminator="\n").encode("utf-8")
    back = pd.read_csv(io.BytesIO(written))
    for name in frame.columns[frame.dtypes == np.float64]:
        np.testing.assert_array_equal(back[name].to_numpy(), frame[name].to_numpy())


def test_compiled_float_text_is_repr_of_every_double():
    from wexa import _engine

    rng = np.random.default_rng(11)
    doubles = rng.integers(-2 ** 63, 2 ** 63 - 1, size=300_000, dtype=np.int64).view(np.float64)
    doubles = np.concatenate([doubles[~np.isnan(doubles)],
                              rng.integers(-10 ** 17, 10 ** 17, 1000).astype(float),
                              10.0 ** np.arange(-323, 309), [-0.0, np.inf, -np.inf, 5e-324]])
    text = _engine.float_lines(doubles.reshape(-1, 1), [])
    assert text.decode().splitlines() == [repr(x) for x in doubles.tolist()]
    assert _engine.float_lines(np.array([[1.0, np.nan, -2.5e-7]]), ["\u00fc,"]) == "\u00fc,1.0,,-2.5e-07\n".encode()
    with pytest.raises(ValueError, match="one text per row"):
        _engine.float_lines(np.zeros((2, 2)), ["a,"])


def test_csv_bytes_of_model_tables_match_pandas(example_model):
    for frame in (example_model.points, example_model.rotation.reset_index(), example_model.goodness_of_fit,
                  connection_table(example_model.accumulation)):
        assert csv_bytes(frame) == frame.to_csv(index=False, lineterminator="\n").encode("utf-8")
