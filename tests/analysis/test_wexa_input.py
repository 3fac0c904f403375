"""Data in: time order by columns, whole-conversation windows, and tables
from CSV (any delimiter and encoding), Excel and Parquet files."""
import json

import matplotlib

matplotlib.use("Agg")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402

import _libwexa  # noqa: E402
import wexa  # noqa: E402
from wexa.cli import main  # noqa: E402
from wexa.formats import detect_delimiter, read_table  # noqa: E402
from wexa._order import time_order  # noqa: E402
from wexa.chunked import accumulate_file  # noqa: E402

CODES = ["A", "B", "C", "D"]
SETTINGS = dict(units=["team", "speaker"], conversation="team", codes=CODES)
FIT = ["--units", "team", "speaker", "--conversation", "team", "--codes", *CODES, "--permutations", "19",
       "--ccd-permutations", "19"]


def meetings(n_teams=6, n_lines=30, seed=3):
    """Lines in time order: teams (conversations) one after another, each
    with three speakers, a day and a turn number that restarts every day."""
    rng = np.random.default_rng(seed)
    rows = []
    for team in range(n_teams):
        for line in range(n_lines):
            rows.append({"team": f"t{team}", "speaker": f"s{rng.integers(3)}", "group": "ab"[team % 2],
                         "day": 1 + line // 12, "turn": line % 12,
                         **{code: int(rng.random() < 0.4) for code in CODES}})
    return pd.DataFrame(rows)


def shuffled(table, seed=7):
    return table.iloc[np.random.default_rng(seed).permutation(len(table))].reset_index(drop=True)


# ---------------------------------------------------------------------------
# Time order.

@pytest.mark.parametrize("window", [3, "conversation"])
def test_order_by_sorts_a_shuffled_table_back_into_time_order(window):
    table = meetings()
    expected = wexa.accumulate(table, window=window, **SETTINGS)
    got = wexa.accumulate(shuffled(table), window=window, order_by=["day", "turn"], **SETTINGS)
    pd.testing.assert_frame_equal(got.connection_weights, expected.connection_weights)
    pd.testing.assert_frame_equal(got.units, expected.units)


def test_lines_with_equal_order_values_keep_their_file_order():
    # Sorting by day alone: within a day the file order decides, as a stable
    # sort of the whole table would.
    table = shuffled(meetings())
    reference = table.sort_values("day", kind="stable")
    got = wexa.accumulate(table, window=4, order_by="day", **SETTINGS)
    pd.testing.assert_frame_equal(got.connection_weights, wexa.accumulate(reference, window=4, **SETTINGS).connection_weights)
    assert not got.connection_weights.equals(wexa.accumulate(table, window=4, **SETTINGS).connection_weights)


def test_kept_lines_name_the_data_rows_of_the_shuffled_table():
    table = shuffled(meetings())
    acc = wexa.accumulate(table, window=3, order_by=["day", "turn"], keep_lines=4, **SETTINGS)
    rows = table.iloc[acc.lines["row"] - 1]
    # "line" counts the lines of the conversation in time order.
    assert (rows["day"].to_numpy() - 1) * 12 + rows["turn"].to_numpy() == pytest.approx(acc.lines["line"] - 1)
    units = acc.units.iloc[acc.lines["unit"]]
    assert (rows["speaker"].to_numpy() == units["speaker"].to_numpy()).all()
    assert (rows["team"].to_numpy() == acc.lines["conversation"].to_numpy()).all()


def test_ccd_sees_the_time_order():
    table = meetings(n_lines=60)
    expected = wexa.ccd(table, conversation="team", codes=CODES, max_window=5, seed=1)
    got = wexa.ccd(shuffled(table), conversation="team", codes=CODES, max_window=5, seed=1, order_by=["day", "turn"])
    pd.testing.assert_frame_equal(got.lags, expected.lags)


def clocked(table):
    """The meetings with a clock column of unpadded H:MM:SS times that runs
    from 9:58:00 past 10:00 in every team (text order would put 10:... before
    9:...), and a date column written day first."""
    line = table.groupby("team").cumcount().to_numpy()
    seconds = 9 * 3600 + 58 * 60 + 17 * line
    clock = [f"{s // 3600}:{s // 60 % 60:02d}:{s % 60:02d}" for s in seconds]
    return table.assign(clock=clock, date=[f"{1 + n % 28}/{1 + n // 28}/2024" for n in line])


def test_clock_times_and_dates_written_as_text_sort_as_times():
    table = clocked(meetings())
    expected = wexa.accumulate(table, window=3, **SETTINGS)
    for column, reading in (("clock", "clock times (h:mm[:ss]), sorted as times of day"),
                            ("date", "dates (D/M/YYYY), sorted as times")):
        got = wexa.accumulate(shuffled(table), window=3, order_by=column, **SETTINGS)
        pd.testing.assert_frame_equal(got.connection_weights, expected.connection_weights)
        assert got.order_readings == (f"order column {column!r} read as {reading}",)
    # ISO 8601 text and numbers sort as they are, without a word.
    iso = table.assign(stamp=[f"2024-03-05 {c:0>8}" for c in table["clock"]])
    got = wexa.accumulate(shuffled(iso), window=3, order_by="stamp", **SETTINGS)
    pd.testing.assert_frame_equal(got.connection_weights, expected.connection_weights)
    assert got.order_readings == ()


def test_dates_are_read_per_conversation_and_an_ambiguous_order_is_an_error():
    # Team t0 is written month first (a 13th day shows it), the others
    # day first: each conversation's own reading is unambiguous.
    table = clocked(meetings(n_teams=3))
    team0 = table["team"] == "t0"
    table.loc[team0, "date"] = [f"{m}/{d}/2024" for d, m, _ in table.loc[team0, "date"].str.split("/")]
    expected = wexa.accumulate(table, window=3, **SETTINGS)
    got = wexa.accumulate(shuffled(table), window=3, order_by="date", **SETTINGS)
    pd.testing.assert_frame_equal(got.connection_weights, expected.connection_weights)
    assert got.order_readings == ("order column 'date' read as dates (M/D/YYYY in some conversations, D/M/YYYY "
                                  "in others), sorted as times",)
    # Days 1 to 12 only: either reading parses, and they disagree.
    early = table[table.groupby("team").cumcount() < 12].copy()
    early.loc[early["team"] == "t1", "date"] = [f"{1 + n % 2}/{1 + n // 2}/2024" for n in range(12)]
    with pytest.raises(wexa.WexaError, match=r"^order column 'date' holds dates whose order is ambiguous: read as "
                                             r"M/D/YYYY, '1/2/2024' comes before '2/1/2024', read as D/M/YYYY "
                                             r"after it; write them as ISO 8601 \(2024-03-05 14:02:07\) or give "
                                             r"numbers$"):
        wexa.accumulate(early, window=3, order_by="date", **SETTINGS)


@pytest.mark.parametrize("in_time_order, reading", [
    (["9:55 AM", "11:00 AM", "12:30 PM", "1:05 PM", "10:00 PM"], "clock times (h:mm[:ss]), sorted as times of day"),
    (["9:59:59.5", "10:00", "10:00:00.25", "23:59"], "clock times (h:mm[:ss]), sorted as times of day"),
    (["Mar 5 2024", "Apr 1 2024", "Apr 10 2024", "Jan 2 2025"], "dates (Mon D YYYY), sorted as times"),
    (["5/3/24", "13/3/24", "1/4/24", "2/1/25"], "dates (D/M/YY), sorted as times"),
    (["2024-03-05", "2024-03-06", "2024-11-01"], None),
    (["turn 1", "turn 2", "turn 3"], None),
    # Unordered categories (Parquet dictionaries) are read as their values.
    (pd.Categorical(["9:05", "10:01", "11:30"]), "clock times (h:mm[:ss]), sorted as times of day"),
])
def test_text_order_columns_in_other_layouts(in_time_order, reading):
    table = pd.DataFrame({"team": "t", "at": in_time_order})
    order = time_order(table.iloc[::-1].reset_index(drop=True), np.zeros(len(table), dtype=np.int64), ["at"])
    assert order.positions.tolist() == list(range(len(table)))[::-1]
    assert order.readings == ((f"order column 'at' read as {reading}",) if reading else ())


@pytest.mark.parametrize("values, message", [
    (lambda line: [f"turn {n}" for n in line], "'turn 10' sorts before 'turn 2'"),
    (lambda line: [f"{n}:{n % 60:02d}:00 h" for n in line], "'10:10:00 h' sorts before '1:01:00 h'"),
])
def test_text_whose_order_is_not_the_order_of_its_numbers_is_an_error(values, message):
    table = meetings(n_teams=2, n_lines=12)
    table["turn"] = values(table.groupby("team").cumcount().to_numpy() + 1)
    with pytest.raises(wexa.WexaError) as caught:
        wexa.accumulate(table, window=3, order_by="turn", **SETTINGS)
    assert str(caught.value) == (f"order column 'turn' is text whose alphabetical order differs from the order of "
                                 f"the numbers in it ({message}); write it as ISO 8601 (2024-03-05 14:02:07) or as "
                                 f"numbers")


def with_value(table, column, row, value):
    table = table.astype({column: object})
    table.loc[row, column] = value
    return table


@pytest.mark.parametrize("table, order_by, message", [
    (with_value(meetings(), "turn", 40, None), "turn", "order column 'turn' has a missing value (data row 41)"),
    (meetings(), ["day", "hour"], "order column 'hour' not found in the data (columns: team, speaker, group"),
    (with_value(meetings(), "turn", 5, "late"), "turn",
     "order column 'turn' has values that cannot be put in order (int, str mixed)"),
    # Codes are checked in file order, before sorting.
    (with_value(meetings(), "B", 77, "x"), "turn", "code column 'B' is not numeric: 'x' in data row 78"),
    (meetings(), [], "order_by: no columns given"),
])
def test_bad_order_columns_are_named_in_one_line(table, order_by, message):
    with pytest.raises(wexa.WexaError, match="^" + message.replace("(", r"\(").replace(")", r"\)")):
        wexa.accumulate(table, window=3, order_by=order_by, **SETTINGS)


# ---------------------------------------------------------------------------
# Whole-conversation windows.

def test_conversation_window_reaches_back_to_the_first_line():
    table = meetings(n_teams=3, n_lines=25)
    acc = wexa.accumulate(table, window="conversation", binary=False, **SETTINGS)
    assert acc.window == "conversation" and "window conversation" in repr(acc)
    # The core's unbounded back window, conversation by conversation.
    expected = np.zeros_like(acc.connection_weights.to_numpy())
    unit_row = {key: i for i, key in enumerate(acc.units[["team", "speaker"]].itertuples(index=False, name=None))}
    for _, lines in table.groupby("team", sort=False):
        rows = _libwexa.accumulate_stanza(lines[CODES].to_numpy(float), window_back=2147483647, binary=False)
        for key, row in zip(lines[["team", "speaker"]].itertuples(index=False, name=None), rows):
            expected[unit_row[key]] += row
    np.testing.assert_array_equal(acc.connection_weights.to_numpy(), expected)
    # The same as any window at least as long as the longest conversation.
    np.testing.assert_array_equal(
        expected, wexa.accumulate(table, window=25, binary=False, **SETTINGS).connection_weights.to_numpy())


@pytest.mark.parametrize("window, message", [
    ("conversations", "window must be a whole number of lines >= 1 or 'conversation', got 'conversations'"),
    (0, "window must be a whole number of lines >= 1, got 0"),
])
def test_bad_windows(window, message):
    with pytest.raises(wexa.WexaError, match="^" + message):
        wexa.accumulate(meetings(), window=window, **SETTINGS)


def test_chunked_reading_sorts_and_windows_each_conversation_as_in_memory(tmp_path):
    table = meetings()
    # Conversations together, their lines shuffled.
    mixed = shuffled(table)
    mixed = mixed.iloc[np.argsort(mixed["team"].to_numpy(), kind="stable")]
    path = tmp_path / "lines.csv"
    mixed.to_csv(path, index=False)
    for window in (3, "conversation"):
        expected = wexa.accumulate(table, window=window, **SETTINGS)
        got = accumulate_file(path, window=window, chunk_lines=17, order_by=["day", "turn"], **SETTINGS)
        pd.testing.assert_frame_equal(got.connection_weights, expected.connection_weights)
        assert got.window == window
    # Clock times and dates written as text: read as times conversation by
    # conversation, as in memory; a team of month-first dates beside
    # day-first ones is read its own way in its own chunk.
    timed = clocked(table)
    team0 = timed["team"] == "t0"
    timed.loc[team0, "date"] = [f"{m}/{d}/2024" for d, m, _ in timed.loc[team0, "date"].str.split("/")]
    timed_mixed = shuffled(timed)
    timed_mixed = timed_mixed.iloc[np.argsort(timed_mixed["team"].to_numpy(), kind="stable")]
    timed_mixed.to_csv(path, index=False)
    for column in ("clock", "date"):
        got = accumulate_file(path, window=3, chunk_lines=17, order_by=column, **SETTINGS)
        pd.testing.assert_frame_equal(got.connection_weights, wexa.accumulate(timed, window=3, **SETTINGS).connection_weights)
        # Each chunk says how it read its conversations.
        assert got.order_readings and all(reading.startswith(f"order column {column!r} read as ")
                                          for reading in got.order_readings)
    with pytest.raises(wexa.WexaError, match=r"^order column 'turn' has a missing value \(data row 50\)"):
        with_value(mixed, "turn", mixed.index[49], None).to_csv(path, index=False)
        accumulate_file(path, window=3, chunk_lines=17, order_by="turn", **SETTINGS)


# ---------------------------------------------------------------------------
# Formats.

@pytest.mark.parametrize("header, line, sep", [
    ("team,speaker,A", "t1,s1,0", ","), ("team;speaker;A", "t1;s1;0", ";"), ("team\tspeaker\tA", "", "\t"),
    ('"a;b",c,d', "", ","),  # delimiters inside quoted names do not count
    ("team;speaker,A;B", "", ";"),
    ("team, day\tA", "t1\t0", "\t"), ("team\tday, A", "t1,0", ","),  # a tie: the first data line decides
    ("team,day;A", "t1,0;1", ","),  # still tied: the comma
    ("team", "t1", ","),
])
def test_the_delimiter_is_the_one_the_header_line_has_most(header, line, sep):
    assert detect_delimiter(header + "\n", line + "\n") == sep


def write_as(table, path, kind):
    if kind == "semicolon":
        table.to_csv(path, sep=";", index=False)
    elif kind == "tab":
        table.to_csv(path, sep="\t", index=False)
    elif kind == "latin-1":
        table.to_csv(path, index=False, encoding="latin-1")
    elif kind == "xlsx":
        with pd.ExcelWriter(path, engine="openpyxl") as writer:
            table.to_excel(writer, sheet_name="lines", index=False)
    elif kind == "xlsx-sheets":
        with pd.ExcelWriter(path, engine="openpyxl") as writer:
            table.head(3).to_excel(writer, sheet_name="notes", index=False)
            table.to_excel(writer, sheet_name="lines", index=False)
    elif kind == "parquet":
        table.to_parquet(path, index=False)
    else:
        table.to_csv(path, index=False)
    return path


def accented(table):
    # Speaker names outside ASCII, as exported by a Windows tool.
    return table.assign(speaker=table["speaker"].map({"s0": "Zoë", "s1": "José", "s2": "Ågot"}))


FORMATS = [  # kind, file name, options
    ("semicolon", "lines.csv", []),
    ("tab", "lines.tsv", []),
    ("semicolon", "lines.txt", ["--sep", ";"]),
    ("latin-1", "lines.csv", ["--encoding", "latin-1"]),
    ("xlsx", "lines.xlsx", []),
    ("xlsx-sheets", "lines.xlsx", ["--sheet", "lines"]),
    ("parquet", "lines.parquet", []),
]


@pytest.fixture(scope="module")
def csv_results(tmp_path_factory):
    folder = tmp_path_factory.mktemp("csv")
    write_as(accented(meetings()), folder / "lines.csv", "csv")
    assert main(["fit", str(folder / "lines.csv"), *FIT, "--window", "3", "--out", str(folder / "out")]) == 0
    return folder / "out"


@pytest.mark.parametrize("kind, name, options", FORMATS)
def test_every_format_gives_the_model_of_the_csv_file(tmp_path, capsys, csv_results, kind, name, options):
    table = accented(meetings())
    baseline = csv_results
    other = tmp_path / "other"
    data = write_as(table, tmp_path / f"other-{name}", kind)
    status = main(["fit", str(data), *FIT, *options, "--window", "3", "--out", str(other)])
    captured = capsys.readouterr()
    assert status == 0, captured.err
    for result in ("points.csv", "nodes.csv", "connections.csv", "eigenvalues.csv", "rotation.csv"):
        assert (other / result).read_bytes() == (baseline / result).read_bytes(), result
    record = json.loads((other / "run.json").read_text())
    assert record["input"]["format"] == {"xlsx-sheets": "xlsx", "semicolon": "csv", "tab": "csv",
                                         "latin-1": "csv"}.get(kind, kind)
    if record["input"]["format"] == "csv":
        assert record["input"]["sep"] == {"tab": "\t", "latin-1": ","}.get(kind, ";")


def test_read_table_reads_every_format_alike(tmp_path):
    table = accented(meetings(n_teams=2))
    for kind, name, options in FORMATS:
        path = write_as(table, tmp_path / f"{kind}-{name}", kind)
        keywords = {option.lstrip("-"): value for option, value in zip(options[::2], options[1::2])}
        pd.testing.assert_frame_equal(read_table(path, **keywords), table, obj=kind)


# ---------------------------------------------------------------------------
# The command line.

def test_fit_command_orders_by_time_and_records_the_window(tmp_path, capsys):
    table = meetings()
    write_as(table, tmp_path / "sorted.csv", "csv")
    write_as(shuffled(table), tmp_path / "shuffled.csv", "csv")
    runs = {}
    for name, extra in (("sorted", []), ("shuffled", ["--order-by", "day", "turn"])):
        out = tmp_path / name
        status = main(["fit", str(tmp_path / f"{name}.csv"), *FIT, "--window", "conversation", "--ccd", "--html",
                       *extra, "--out", str(out)])
        assert status == 0, capsys.readouterr().err
        runs[name] = out
    for result in ("points.csv", "nodes.csv", "connections.csv", "ccd.csv"):
        assert (runs["shuffled"] / result).read_bytes() == (runs["sorted"] / result).read_bytes(), result
    record = json.loads((runs["shuffled"] / "run.json").read_text())
    assert record["window_used"] == "conversation" and record["settings"]["window"] == "conversation"
    assert record["settings"]["order_by"] == ["day", "turn"]
    assert "window conversation (undirected, binary)" in capsys.readouterr().out


def test_fit_command_reads_chunks_in_time_order(tmp_path, capsys):
    table = meetings()
    grouped = shuffled(table)
    grouped = grouped.iloc[np.argsort(grouped["team"].to_numpy(), kind="stable")]
    write_as(table, tmp_path / "sorted.csv", "csv")
    write_as(grouped, tmp_path / "grouped.parquet", "parquet")
    assert main(["fit", str(tmp_path / "sorted.csv"), *FIT, "--window", "3", "--out", str(tmp_path / "a")]) == 0
    assert main(["fit", str(tmp_path / "grouped.parquet"), *FIT, "--window", "3", "--order-by", "day", "turn",
                 "--out", str(tmp_path / "b")]) == 0, capsys.readouterr().err
    assert (tmp_path / "a" / "points.csv").read_bytes() == (tmp_path / "b" / "points.csv").read_bytes()


def test_fit_command_sorts_an_unpadded_clock_column_as_times_and_says_so(tmp_path, capsys):
    table = clocked(meetings())
    write_as(table, tmp_path / "sorted.csv", "csv")
    write_as(shuffled(table), tmp_path / "shuffled.csv", "csv")
    assert main(["fit", str(tmp_path / "sorted.csv"), *FIT, "--window", "3", "--out", str(tmp_path / "a")]) == 0
    capsys.readouterr()
    assert main(["fit", str(tmp_path / "shuffled.csv"), *FIT, "--window", "3", "--order-by", "clock",
                 "--out", str(tmp_path / "b")]) == 0
    assert (tmp_path / "a" / "points.csv").read_bytes() == (tmp_path / "b" / "points.csv").read_bytes()
    assert ("time order: order column 'clock' read as clock times (h:mm[:ss]), sorted as times of day"
            in capsys.readouterr().out.splitlines())


@pytest.mark.parametrize("kind, name, extra, message", [
    ("csv", "lines.csv", ["--order-by", "hour"], "order column 'hour' not found in the data"),
    ("missing-turn", "lines.csv", ["--order-by", "day", "turn"], "order column 'turn' has a missing value "
                                                                 "(data row 9)"),
    ("latin-1", "lines.csv", [], "cannot read {data}: it is not utf-8 text (byte 0xc5); give the file's "
                                 "encoding with --encoding"),
    ("latin-1", "lines.csv", ["--chunk-lines", "50"], "cannot read {data}: it is not utf-8 text"),
    ("csv", "lines.csv", ["--encoding", "klingon"], "unknown text encoding 'klingon'"),
    ("csv", "lines.csv", ["--sep", "::"], "the CSV delimiter (--sep) must be one character"),
    ("csv", "lines.csv", ["--sheet", "lines"], "a sheet (--sheet) applies to Excel workbooks (.xlsx) only, "
                                               "not to a CSV file"),
    ("xlsx", "lines.xlsx", ["--sep", ";"], "a delimiter (--sep) applies to CSV files only, not to an Excel file"),
    ("parquet", "lines.parquet", ["--encoding", "latin-1"], "an encoding (--encoding) applies to CSV files only"),
    ("xlsx-sheets", "lines.xlsx", [], "the workbook {data} has 2 sheets ('notes', 'lines'): choose one with "
                                      "--sheet NAME"),
    ("xlsx-sheets", "lines.xlsx", ["--sheet", "Lines"], "the workbook {data} has no sheet 'Lines' (sheets: "
                                                        "'notes', 'lines')"),
    ("xlsx", "lines.xlsx", ["--chunk-lines", "50"], "an Excel workbook is read whole"),
    ("csv", "lines.csv", ["--order-by", "turn", "--workers", "2"], "--order-by needs each conversation's lines "
                                                                   "at once"),
    ("csv", "lines.csv", ["--chunk-lines", "50", "--ccd"], "--ccd needs the whole table in memory: it cannot be "
                                                           "used when reading in chunks, from Parquet or with Dask"),
    ("broken-xlsx", "lines.xlsx", [], "cannot read {data} as an Excel workbook: "),
])
def test_fit_command_reports_bad_input_files_in_one_line(tmp_path, capsys, kind, name, extra, message):
    data = tmp_path / name
    table = accented(meetings())
    if kind == "missing-turn":
        write_as(with_value(table, "turn", 8, None), data, "csv")
    elif kind == "broken-xlsx":
        data.write_bytes(b"team,speaker\n")
    else:
        write_as(table, data, kind)
    status = main(["fit", str(data), *FIT, "--window", "3", *extra, "--out", str(tmp_path / "out")])
    captured = capsys.readouterr()
    assert status == 1 and captured.out == ""
    assert captured.err.startswith("wexa: error: " + message.format(data=data)), captured.err
    assert captured.err.count("\n") == 1
    assert not (tmp_path / "out").exists()
