import numpy as np
import pandas as pd
import pytest
from tqdm import tqdm

import wexa


def small_table():
    """Two conversations whose lines interleave in the table: c1 has three
    lines, c2 two, and unit u4 has a single one-code line."""
    return pd.DataFrame({
        "unit": ["u1", "u2", "u2", "u1", "u3", "u4"],
        "conv": ["c1", "c2", "c1", "c1", "c2", "c1"],
        "group": ["g", "h", "h", "g", "h", "g"],
        "mixed": [1, 2, 3, 1, 4, 5],
        "A": [1, 0, 0, 0, 1, 0],
        "B": [0, 0, 1, 0, 0, 1],
        "C": [0, 1, 0, 1, 1, 0],
    })


def test_lines_accumulate_within_their_conversation_and_sum_per_unit():
    acc = wexa.accumulate(small_table(), units="unit", conversation="conv", codes=["A", "B", "C"], window=2)
    # c1 in order: u1 [A], u2 [B], u1 [C], u4 [B]; c2: u2 [C], u3 [A, C].
    # Window 2 pairs each line with the line before it in its conversation:
    # u2's B meets u1's A (not c2's C, which is between them in the table).
    expected = {"u1": [0, 0, 1], "u2": [1, 0, 0], "u3": [0, 1, 0], "u4": [0, 0, 1]}
    assert list(acc.units["unit"]) == ["u1", "u2", "u3", "u4"]
    assert list(acc.connection_weights.columns) == ["A & B", "A & C", "B & C"]
    np.testing.assert_array_equal(acc.connection_weights.to_numpy(), [expected[u] for u in acc.units["unit"]])
    assert (acc.n_lines, acc.n_conversations, acc.n_units) == (6, 2, 4)
    np.testing.assert_array_equal(acc.connection_from, [0, 0, 1])
    np.testing.assert_array_equal(acc.connection_to, [1, 2, 2])


def test_units_are_sorted_by_key_whatever_the_row_order():
    table = small_table()
    # Reversing the conversations' interleaving keeps each conversation's
    # time order but changes which unit appears first.
    shuffled = table.iloc[[1, 4, 0, 2, 3, 5]]
    kwargs = dict(units=["group", "unit"], conversation="conv", codes=["A", "B", "C"], window=2)
    first, second = wexa.accumulate(table, **kwargs), wexa.accumulate(shuffled, **kwargs)
    assert list(first.units["unit"]) == ["u1", "u4", "u2", "u3"]
    pd.testing.assert_frame_equal(first.units, second.units)
    pd.testing.assert_frame_equal(first.connection_weights, second.connection_weights)


def test_unit_table_keeps_columns_constant_within_units():
    acc = wexa.accumulate(small_table(), units="unit", conversation="conv", codes=["A", "B", "C"], window=2)
    assert "group" in acc.units.columns and "mixed" not in acc.units.columns
    assert list(acc.units["group"]) == ["g", "h", "h", "g"]


def test_window_one_counts_only_within_a_line_and_counts_mode_sums_products():
    table = pd.DataFrame({"u": ["x", "x", "y"], "c": [1, 1, 1],
                          "A": [2, 1, 1], "B": [3, 1, 0], "C": [0, 1, 1]})
    binary = wexa.accumulate(table, units="u", conversation="c", codes=["A", "B", "C"], window=1)
    counts = wexa.accumulate(table, units="u", conversation="c", codes=["A", "B", "C"], window=1,
                             binary=False)
    np.testing.assert_array_equal(binary.connection_weights.to_numpy(), [[2, 1, 1], [0, 1, 0]])
    np.testing.assert_array_equal(counts.connection_weights.to_numpy(), [[7, 1, 1], [0, 1, 0]])


def test_normalized_rows_have_unit_length_and_empty_units_stay_zero():
    table = small_table()
    table.loc[5, "B"] = 0  # u4's only line now has no code at all
    acc = wexa.accumulate(table, units="unit", conversation="conv", codes=["A", "B", "C"], window=3,
                          binary=False)
    norms = np.linalg.norm(acc.normalized().to_numpy(), axis=1)
    zero = acc.connection_weights.to_numpy().sum(axis=1) == 0
    assert zero.tolist() == [False, False, False, True]
    np.testing.assert_allclose(norms[~zero], 1.0)
    assert norms[zero].tolist() == [0.0]


def test_ordered_layout_labels_ground_then_response():
    table = pd.DataFrame({"u": ["x", "y"], "c": [1, 1], "A": [1, 0], "B": [0, 1]})
    acc = wexa.accumulate(table, units="u", conversation="c", codes=["A", "B"], window=2, ordered=True)
    assert list(acc.connection_weights.columns) == ["A -> A", "B -> A", "A -> B", "B -> B"]
    # y's line B responds to x's A: one connection A -> B, counted for y.
    np.testing.assert_array_equal(acc.connection_weights.to_numpy(), [[0, 0, 0, 0], [0, 0, 1, 0]])


def test_progress_bar_reports_every_line(capsys, monkeypatch):
    wexa.accumulate(small_table(), units="unit", conversation="conv", codes=["A", "B", "C"], progress=True)
    err = capsys.readouterr().err
    assert "accumulating" in err and "6/6" in err and "\r" in err
    # Without a bar tqdm starts no monitor thread, which would keep a run
    # from drawing its pictures in a forked process.
    monkeypatch.setattr(tqdm, "monitor_interval", 10)
    monkeypatch.setattr(tqdm, "monitor", None)
    wexa.accumulate(small_table(), units="unit", conversation="conv", codes=["A", "B", "C"])
    assert capsys.readouterr().err == ""
    assert tqdm.monitor is None


@pytest.mark.parametrize("change, kwargs, message", [
    (None, dict(codes=["A", "Z"]), "column 'Z' not found in the data (columns: unit, conv, group, mixed, A, B, C)"),
    (None, dict(units=["nope"]), "column 'nope' not found in the data"),
    (lambda t: t.assign(B=["x", 0, 1, 0, 0, 1]), {}, "code column 'B' is not numeric: 'x' in data row 1"),
    (lambda t: t.assign(C=[0, 1, 0, np.nan, 1, 0]), {}, "code column 'C' has a missing value (data row 4)"),
    (lambda t: t.assign(C=[0, 1, 0, np.inf, 1, 0]), {}, "code column 'C' has an infinite value (data row 4)"),
    (lambda t: t.assign(C=[0, 1, 0, 1, -1, 0]), dict(binary=False),
     "code column 'C' has a negative value, -1 (data row 5)"),
    (lambda t: t.assign(A=[1, 0, 0.5, 0, 1, 0]), {}, "code column 'A' has a non-integer value, 0.5 (data row 3)"),
    (lambda t: t.assign(unit=["u1", None, "u2", "u1", "u3", "u4"]), {},
     "unit column 'unit' has a missing value (data row 2)"),
    (lambda t: t.iloc[:0], {}, "the data table is empty (no rows)"),
    (None, dict(codes=["A"]), "at least two code columns are needed, got 1"),
    (None, dict(codes=["A", "B", "A"]), "codes: column 'A' is listed twice"),
    (None, dict(codes=["A", "unit"]), "column 'unit' cannot be both a code and an identifier column"),
    (None, dict(window=0), "window must be a whole number of lines >= 1, got 0"),
    (None, dict(window=2.0), "window must be a whole number of lines >= 1, got 2.0"),
])
def test_bad_input_is_reported_in_one_line(change, kwargs, message):
    table = small_table() if change is None else change(small_table())
    args = dict(units="unit", conversation="conv", codes=["A", "B", "C"], window=2)
    args.update(kwargs)
    with pytest.raises(wexa.WexaError) as caught:
        wexa.accumulate(table, **args)
    assert str(caught.value).startswith(message)
    assert "\n" not in str(caught.value)


def test_weighted_codes_are_counted_and_whole_counts_are_present_in_binary_mode():
    weighted = small_table().assign(A=[1, 0, 0, 0, 0.5, 0])
    acc = wexa.accumulate(weighted, units="unit", conversation="conv", codes=["A", "B", "C"], window=1,
                          binary=False)
    # u3's only line weighs A by 0.5 and has C.
    assert acc.connection_weights.iloc[2].tolist() == [0.0, 0.5, 0.0]
    doubled = small_table().assign(A=[2, 0, 0, 0, 3, 0])
    pd.testing.assert_frame_equal(
        wexa.accumulate(doubled, units="unit", conversation="conv", codes=["A", "B", "C"]).connection_weights,
        wexa.accumulate(small_table(), units="unit", conversation="conv", codes=["A", "B", "C"]).connection_weights)


def test_bool_and_text_number_columns_count_as_numeric():
    table = small_table().assign(A=lambda t: t["A"].astype(bool), B=lambda t: t["B"].astype(str))
    acc = wexa.accumulate(table, units="unit", conversation="conv", codes=["A", "B", "C"], window=2)
    reference = wexa.accumulate(small_table(), units="unit", conversation="conv", codes=["A", "B", "C"],
                                window=2)
    pd.testing.assert_frame_equal(acc.connection_weights, reference.connection_weights)


def test_ccd_pools_the_conversations(example_table):
    setup = wexa.EXAMPLE
    result = wexa.ccd(example_table, conversation="team", codes=list(setup.codes), max_window=8)
    lags = result.lags
    assert list(lags.columns) == ["lag", "frob", "frob_sq_unbiased", "frob_unbiased_signed", "total_weight",
                                  "null_mean", "null_upper", "p_null", "beats_null", "p_familywise", "in_window"]
    assert lags["lag"].tolist() == list(range(9))
    sizes = example_table.groupby("team").size().to_numpy()
    np.testing.assert_array_equal(lags["total_weight"], [np.sum(sizes - lag) for lag in range(9)])
    # Episodes run on for a few lines: the association peaks at a short lag
    # and has halved within the lags looked at.
    assert 1 <= result.peak_lag <= result.stated_window_size <= 8
    assert result.window_size == result.stated_window_size == 3
    assert lags["frob_unbiased_signed"].iloc[1] > lags["frob_unbiased_signed"].iloc[8]


def test_ccd_checks_its_arguments():
    with pytest.raises(wexa.WexaError, match="^max_window must be a whole number between 0 and 1000000"):
        wexa.ccd(small_table(), conversation="conv", codes=["A", "B"], max_window=-1)
    with pytest.raises(wexa.WexaError, match="^column 'D' not found"):
        wexa.ccd(small_table(), conversation="conv", codes=["A", "D"])
