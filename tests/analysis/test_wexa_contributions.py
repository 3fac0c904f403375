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
    pd.testing.assert_frame_equal(kept[columns].reset_index(drop=True), expected[columns].reset_index(drop=True),
                                  check_dtype=False)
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


def test_cutting_down_while_gathering_keeps_the_same_lines(monkeypatch):
    table = lines_table(seed=9, n_lines=150)
    kwargs = dict(units="speaker", conversation="conv", codes=CODES, window=3, binary=False, keep_lines=3,
                  text="said")
    once = wexa.accumulate(table, **kwargs).lines
    monkeypatch.setattr(contributions, "TRIM_EVERY", 7)  # cut after (almost) every conversation
    pd.testing.assert_frame_equal(wexa.accumulate(table, **kwargs).lines, once)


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
