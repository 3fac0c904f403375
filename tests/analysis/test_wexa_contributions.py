import os

import numpy as np
import pandas as pd
import pytest

import _libwexa
import wexa
from wexa import contributions

CODES = ["A", "B", "C", "D"]


def lines_table(seed=3, n_lines=90):
    """Three conversations whose lines interleave in the table; units (two
    speakers) take part in more than one conversation, and codes are counts
    so that contributions differ and tie."""
    rng = np.random.default_rng(seed)
    table = pd.DataFrame({
        "conv": rng.choice(["c1", "c2", "c3"], n_lines),
        "speaker": rng.choice(["s1", "s2", "s3", "s4"], n_lines),
        "group": "g",
        **{code: rng.integers(0, 3, n_lines) for code in CODES},
    })
    table["said"] = [f"line {i} <{i}>" for i in range(n_lines)]
    return table


def every_contribution(table, window, binary, ordered):
    """(unit key, connection, conversation, line, data row, weight) of every
    nonzero contribution, from one accumulate_stanza call per conversation."""
    out = []
    for conv, rows in table.groupby("conv", sort=False).indices.items():
        codes = table[CODES].to_numpy(dtype=float)[rows]
        per_line = _libwexa.accumulate_stanza(codes, window_back=window, window_forward=0, binary=binary,
                                              ordered=ordered)
        for line, connection in zip(*np.nonzero(per_line)):
            out.append((table["speaker"].iloc[rows[line]], connection, conv, line + 1, rows[line] + 1,
                        per_line[line, connection]))
    return pd.DataFrame(out, columns=["speaker", "connection", "conversation", "line", "row", "weight"])


@pytest.mark.parametrize("binary, ordered", [(True, False), (False, False), (False, True)])
def test_kept_lines_are_the_strongest_per_unit_and_connection(binary, ordered):
    table = lines_table()
    acc = wexa.accumulate(table, units="speaker", conversation="conv", codes=CODES, window=3, binary=binary,
                          ordered=ordered, keep_lines=2, text="said")
    kept = acc.lines.assign(speaker=acc.units["speaker"].to_numpy()[acc.lines["unit"]])
    # Brute force: every contribution, strongest first, earlier rows first on ties.
    every = every_contribution(table, 3, binary, ordered)
    every = every.sort_values(["speaker", "connection", "weight", "row"], ascending=[True, True, False, True])
    expected = every.groupby(["speaker", "connection"], sort=True).head(2)
    columns = ["speaker", "connection", "conversation", "line", "row", "weight"]
    # Millions of kept lines share a few conversation labels: a categorical column.
    assert isinstance(kept["conversation"].dtype, pd.CategoricalDtype)
    pd.testing.assert_frame_equal(kept[columns].astype({"conversation": "str"}).reset_index(drop=True),
                                  expected[columns].reset_index(drop=True), check_dtype=False)
    # The text is that of the data row listed.
    assert kept["text"].tolist() == table["said"].iloc[kept["row"] - 1].tolist()


@pytest.mark.parametrize("binary, ordered", [(True, False), (False, True)])
def test_all_lines_kept_add_up_to_the_connection_weights(binary, ordered):
    table = lines_table(seed=5)
    acc = wexa.accumulate(table, units=["group", "speaker"], conversation="conv", codes=CODES, window=4,
                          binary=binary, ordered=ordered, keep_lines=contributions.MAX_KEEP_LINES)
    sums = np.zeros(acc.connection_weights.shape)
    np.add.at(sums, (acc.lines["unit"], acc.lines["connection"]), acc.lines["weight"])
    np.testing.assert_allclose(sums, acc.connection_weights.to_numpy())
    assert acc.lines["line"].min() >= 1 and acc.lines["row"].max() <= len(table)


def test_splitting_the_units_over_the_cores_keeps_the_same_lines():
    cores = os.sched_getaffinity(0)
    if len(cores) < 2:
        pytest.skip("needs two cores to compare with one")
    # Enough lines for the pass to give each core its own range of units.
    table = lines_table(seed=9, n_lines=40_000)
    kwargs = dict(units="speaker", conversation="conv", codes=CODES, window=3, binary=False, keep_lines=3,
                  text="said")
    both = wexa.accumulate(table, **kwargs).lines
    os.sched_setaffinity(0, {min(cores)})
    try:
        one = wexa.accumulate(table, **kwargs).lines
    finally:
        os.sched_setaffinity(0, cores)
    pd.testing.assert_frame_equal(one, both)


def test_each_kept_line_names_the_earlier_line_that_brought_the_other_code():
    # The file lists the lines latest first, so lines and data rows differ.
    table = pd.DataFrame({"conv": "c", "speaker": ["s1", "s2", "s1", "s2"], "turn": [1, 2, 3, 4],
                          "A": [1, 0, 1, 0], "B": [0, 1, 1, 0], "C": [0, 0, 0, 1],
                          "said": ["a", "b", "ab", "c"]}).iloc[::-1].reset_index(drop=True)
    acc = wexa.accumulate(table, units="speaker", conversation="conv", codes=["A", "B", "C"], window=3,
                          order_by="turn", keep_lines=5, text="said")
    lines = acc.lines.assign(speaker=acc.units["speaker"].to_numpy()[acc.lines["unit"]],
                             label=np.asarray(acc.connections)[acc.lines["connection"]])
    got = lines[["speaker", "label", "line", "row", "text", "earlier_line", "earlier_row", "earlier_text"]]
    assert sorted(got.to_numpy().tolist()) == [
        ["s1", "A & B", 3, 2, "ab", 3, 2, "ab"],  # both codes in the line itself
        ["s2", "A & B", 2, 3, "b", 1, 4, "a"],
        ["s2", "A & C", 4, 1, "c", 3, 2, "ab"],  # the latest line with A, not the first
        ["s2", "B & C", 4, 1, "c", 3, 2, "ab"],
    ]
    ordered = wexa.accumulate(table, units="speaker", conversation="conv", codes=["A", "B", "C"], window=3,
                              order_by="turn", ordered=True, keep_lines=5, text="said")
    labels = np.asarray(ordered.connections)[ordered.lines["connection"]]
    # Ground code in the earlier line; a line holding both makes the link
    # itself, except a code's link to itself, which needs an earlier line.
    assert sorted(zip(labels, ordered.lines["text"], ordered.lines["earlier_text"])) == [
        ("A -> A", "ab", "a"), ("A -> B", "ab", "ab"), ("A -> B", "b", "a"), ("A -> C", "c", "ab"),
        ("B -> A", "ab", "ab"), ("B -> B", "ab", "b"), ("B -> C", "c", "ab")]


def test_among_equally_strong_lines_the_earliest_data_rows_are_kept():
    # Binary: every line adds 1. Listed latest first, the earliest data rows
    # are the latest lines in time.
    table = pd.DataFrame({"conv": "c", "speaker": "s", "turn": range(6, 0, -1), "A": 1, "B": 1})
    acc = wexa.accumulate(table, units="speaker", conversation="conv", codes=["A", "B"], window=2,
                          order_by="turn", keep_lines=2)
    assert acc.lines["row"].tolist() == [1, 2] and acc.lines["line"].tolist() == [6, 5]
    assert acc.lines["earlier_line"].tolist() == [6, 5]  # each line holds both codes


def test_lines_are_kept_only_when_asked_and_the_rest_is_unchanged():
    table = lines_table()
    plain = wexa.accumulate(table, units="speaker", conversation="conv", codes=CODES, window=3)
    kept = wexa.accumulate(table, units="speaker", conversation="conv", codes=CODES, window=3, keep_lines=1)
    assert plain.lines is None and "text" not in kept.lines.columns
    pd.testing.assert_frame_equal(plain.connection_weights, kept.connection_weights)
    # Lines without any co-occurrence leave an empty table, not an error.
    silent = table.assign(**{code: 0 for code in CODES})
    empty = wexa.accumulate(silent, units="speaker", conversation="conv", codes=CODES, window=3, keep_lines=3,
                            text="said")
    assert len(empty.lines) == 0 and list(empty.lines.columns)[-1] == "text"


@pytest.mark.parametrize("keep, text, message", [
    (-1, None, "keep_lines must be a whole number >= 0, got -1"),
    (1.5, None, "keep_lines must be a whole number >= 0, got 1.5"),
    (True, None, "keep_lines must be a whole number >= 0, got True"),
    (10 ** 12, None, "keep_lines is too large: 1000000000000 (at most 1000)"),
    (2, "words", "column 'words' not found in the data"),
    (0, "said", "text needs keep_lines >= 1"),
])
def test_bad_keep_lines_and_text(keep, text, message):
    with pytest.raises(wexa.WexaError) as caught:
        wexa.accumulate(lines_table(), units="speaker", conversation="conv", codes=CODES, window=3,
                        keep_lines=keep, text=text)
    assert str(caught.value).startswith(message)


def test_conversations_whose_joined_labels_meet_share_one_label():
    # ("x / y", "z") and ("x", "y / z") are two conversations with one label.
    table = pd.DataFrame({"a": ["x / y"] * 3 + ["x"] * 3, "b": ["z"] * 3 + ["y / z"] * 3, "speaker": "s",
                          "A": [1, 1, 0, 1, 0, 1], "B": [1, 0, 1, 1, 1, 1], "C": 0, "D": 0})
    acc = wexa.accumulate(table, units="speaker", conversation=["a", "b"], codes=CODES, window=2, keep_lines=10)
    assert acc.lines["conversation"].astype(str).unique().tolist() == ["x / y / z"]
    assert acc.n_conversations == 2
