"""The grouped accumulation engine and the paths built on it: one call over
a whole table, files read in chunks, Dask partitions. Each must give the
sums of the per-conversation loop over accumulate_stanza."""
import numpy as np
import pandas as pd
import pytest

import _libwexa
import wexa
from wexa import _engine
from wexa.chunked import accumulate_file

SETTINGS = dict(units=["team", "speaker"], conversation="meeting", codes=["A", "B", "C", "D"])


def coded_table(n_lines=600, seed=3, real=False):
    """Meetings of 1 to 60 lines whose rows interleave in the table; speakers
    of a team speak in several meetings."""
    rng = np.random.default_rng(seed)
    meeting = rng.integers(0, 25, n_lines)
    team = meeting % 4
    codes = (rng.random((n_lines, 4)) < 0.3).astype(float)
    codes[:, 3] *= rng.integers(1, 4, n_lines)  # counts, not only 0/1
    if real:
        codes *= rng.random((n_lines, 4))
    table = pd.DataFrame({"team": team, "speaker": [f"s{i}" for i in rng.integers(0, 5, n_lines)],
                          "meeting": [f"m{m:02d}" for m in meeting], "site": team * 10,
                          "note": rng.integers(0, 3, n_lines)})
    return table.join(pd.DataFrame(codes, columns=["A", "B", "C", "D"]))


def loop_reference(table, window, ordered=False, binary=True):
    """The per-conversation loop: accumulate_stanza per conversation, rows
    added to units sorted by key, conversations in order of appearance."""
    keys = table[["team", "speaker"]].apply(tuple, axis=1)
    units = sorted(set(keys))
    unit_ids = keys.map({u: i for i, u in enumerate(units)}).to_numpy()
    codes = table[["A", "B", "C", "D"]].to_numpy(dtype=float)
    sums = None
    for conv in pd.unique(table["meeting"]):
        rows = np.flatnonzero(table["meeting"].to_numpy() == conv)
        per_line = _libwexa.accumulate_stanza(codes[rows], window_back=window, window_forward=0,
                                              binary=binary, ordered=ordered)
        if sums is None:
            sums = np.zeros((len(units), per_line.shape[1]))
        np.add.at(sums, unit_ids[rows], per_line)
    return sums


def assert_same_accumulation(got, expected):
    pd.testing.assert_frame_equal(got.units, expected.units, check_dtype=False)
    pd.testing.assert_frame_equal(got.connection_weights, expected.connection_weights, check_exact=True, rtol=0)
    assert (got.n_lines, got.n_conversations) == (expected.n_lines, expected.n_conversations)


@pytest.mark.parametrize("window, ordered, binary", [(4, False, True), (3, False, False), (1, False, False),
                                                     (2**31 - 2, False, True), (4, True, True),
                                                     (5, True, False)])
def test_accumulate_equals_the_per_conversation_loop(window, ordered, binary):
    table = coded_table()
    acc = wexa.accumulate(table, window=window, ordered=ordered, binary=binary, **SETTINGS)
    np.testing.assert_array_equal(acc.connection_weights.to_numpy(), loop_reference(table, window, ordered, binary))
    if binary:
        return  # weighted codes belong to the counting mode
    real = coded_table(real=True)
    acc = wexa.accumulate(real, window=window, ordered=ordered, binary=binary, **SETTINGS)
    np.testing.assert_allclose(acc.connection_weights.to_numpy(), loop_reference(real, window, ordered, binary),
                               rtol=1e-12, atol=0)


# ---------------------------------------------------------------------------
# The engine's own checks: every bad argument is an exception, never a crash,
# and nothing is added to `out` when one is raised.

def engine_args():
    codes = np.array([[1.0, 0.0, 1.0], [0.0, 1.0, 1.0], [1.0, 1.0, 0.0], [1.0, 0.0, 0.0]])
    return dict(codes=codes, boundaries=np.array([0, 2, 4]), units=np.array([0, 1, 1, 0]), n_units=2,
                window_back=3)


def test_engine_adds_into_out_and_matches_stanza_rows():
    args = engine_args()
    fresh = _engine.accumulate_grouped(**args)
    out = np.ones((2, 3))
    assert _engine.accumulate_grouped(**args, out=out) is out
    np.testing.assert_array_equal(out, fresh + 1)
    rows = np.vstack([_libwexa.accumulate_stanza(args["codes"][:2], 3), _libwexa.accumulate_stanza(args["codes"][2:], 3)])
    np.testing.assert_array_equal(fresh, [rows[0] + rows[3], rows[1] + rows[2]])


@pytest.mark.parametrize("change, error, message", [
    (dict(boundaries=np.array([0, 2, 5])), ValueError, "boundaries must end at the number of lines 4, got 5"),
    (dict(boundaries=np.array([0, 3, 2, 4])), ValueError, "boundaries must strictly increase"),
    (dict(boundaries=np.array([1, 4])), ValueError, "boundaries must start at 0, got 1"),
    (dict(boundaries=np.zeros(0, dtype=np.int64)), ValueError, "boundaries must hold at least one offset"),
    (dict(units=np.array([0, 1, 2, 0])), ValueError, "unit index 2 of line 2 is outside [0, 2)"),
    (dict(units=np.array([0, -5, 1, 0])), ValueError, "unit index -5 of line 1 is outside [0, 2)"),
    (dict(units=np.array([0, 1])), ValueError, "units must hold one index per line: 2 for 4 lines"),
    (dict(n_units=-1), ValueError, "n_units must be >= 0"),
    (dict(window_back=-1), ValueError, "window_back must be >= 0"),
    (dict(out=np.zeros((3, 3))), ValueError, "sums must be 2 x 3, got 3 x 3"),
    (dict(out=np.zeros((2, 3), dtype=np.float32)), TypeError, "out must be a writable"),
    (dict(out=np.zeros((3, 2)).T), TypeError, "out must be a writable"),
    (dict(out=np.zeros((2, 3))[:, ::-1]), TypeError, "out must be a writable"),
    (dict(codes=np.zeros(4)), TypeError, ""),
    (dict(units=np.zeros((4, 1), dtype=np.int64)), TypeError, ""),
    (dict(n_units=2**70), TypeError, ""),
    (dict(n_units=2**40, boundaries=np.array([0, 4])), MemoryError, "accumulate_grouped"),
])
def test_engine_rejects_bad_arguments(change, error, message):
    args = engine_args()
    args.update(change)
    out = args.get("out")
    before = None if out is None else out.copy()
    with pytest.raises(error, match=None if not message else message.replace("[", r"\[").replace(")", r"\)")):
        _engine.accumulate_grouped(**args)
    if out is not None:
        np.testing.assert_array_equal(out, before)


@pytest.mark.parametrize("change, error, message", [
    (dict(ties=np.array([0, 1])), ValueError, "ties must hold one key per line: 2 for 4 lines"),
    (dict(keep=0), ValueError, "keep must be >= 1"),
    (dict(units=np.array([0, 1, 2, 0])), ValueError, "unit index 2 of line 2 is outside [0, 2)"),
    (dict(boundaries=np.array([0, 3, 2, 4])), ValueError, "boundaries must strictly increase"),
    (dict(window_back=-1), ValueError, "window_back must be >= 0"),
    (dict(ties=np.zeros((4, 1), dtype=np.int64)), TypeError, ""),
    (dict(n_units=2**40, boundaries=np.array([0, 4])), MemoryError, "keep_strongest_lines"),
    (dict(n_units=2**40, boundaries=np.array([0, 4]), with_sums=True), MemoryError, "keep_strongest_lines"),
])
def test_engine_keeping_lines_rejects_bad_arguments(change, error, message):
    args = {**engine_args(), "ties": np.arange(4), "keep": 2, **change}
    with pytest.raises(error, match=None if not message else message.replace("[", r"\[").replace(")", r"\)")):
        _engine.keep_strongest_lines(**args)


def test_engine_refuses_a_read_only_out():
    args = engine_args()
    out = np.zeros((2, 3))
    out.setflags(write=False)
    with pytest.raises(TypeError, match="out must be a writable"):
        _engine.accumulate_grouped(**args, out=out)


def test_engine_takes_tables_without_lines_or_units():
    empty = _engine.accumulate_grouped(np.zeros((0, 3)), np.array([0]), np.zeros(0, dtype=np.int64), 2, 4)
    np.testing.assert_array_equal(empty, np.zeros((2, 3)))
    assert _engine.accumulate_grouped(np.zeros((0, 3)), np.array([0]), np.zeros(0, dtype=np.int64), 0, 4).shape == (0, 3)


# ---------------------------------------------------------------------------
# Files read in chunks.

def grouped_table(real=False, n_lines=600):
    """coded_table with each meeting's lines together, meetings in order of
    first appearance."""
    table = coded_table(n_lines=n_lines, real=real)
    order = np.argsort(pd.factorize(table["meeting"])[0], kind="stable")
    return table.iloc[order].reset_index(drop=True)


@pytest.mark.parametrize("suffix", [".csv", ".parquet"])
@pytest.mark.parametrize("chunk_lines", [1, 7, 64, 10_000])
def test_chunked_file_equals_the_whole_table(tmp_path, suffix, chunk_lines):
    table = grouped_table(n_lines=150)
    path = tmp_path / f"lines{suffix}"
    table.to_csv(path, index=False) if suffix == ".csv" else table.to_parquet(path, index=False)
    got = accumulate_file(path, window=4, chunk_lines=chunk_lines, **SETTINGS)
    assert_same_accumulation(got, wexa.accumulate(table, window=4, **SETTINGS))
    assert list(got.units.columns) == ["team", "speaker", "site"]


def test_chunked_real_codes_agree_to_rounding(tmp_path):
    table = grouped_table(real=True)
    path = tmp_path / "lines.parquet"
    table.to_parquet(path, index=False)
    got = accumulate_file(path, window=3, binary=False, chunk_lines=50, **SETTINGS)
    expected = wexa.accumulate(table, window=3, binary=False, **SETTINGS)
    np.testing.assert_allclose(got.connection_weights.to_numpy(), expected.connection_weights.to_numpy(), rtol=1e-12)


@pytest.mark.parametrize("chunk_lines", [3, 100])
def test_chunked_file_not_grouped_by_conversation_names_the_first_conversation_seen_twice(tmp_path, chunk_lines):
    table = pd.DataFrame({"team": 1, "speaker": "s", "meeting": ["a", "a", "b", "b", "b", "c", "a", "c"],
                          "A": 1, "B": 0, "C": 1, "D": 0})
    path = tmp_path / "lines.csv"
    table.to_csv(path, index=False)
    with pytest.raises(wexa.WexaError) as caught:
        accumulate_file(path, window=2, chunk_lines=chunk_lines, **SETTINGS)
    message = str(caught.value)
    assert message.startswith("the data is not grouped by conversation: conversation 'a' appears again in "
                              "data row 7, after other conversations; sort the file by meeting")
    assert "Dask" in message and "\n" not in message


def test_chunked_file_reports_rows_of_the_whole_file(tmp_path):
    table = grouped_table()
    table.loc[45, "C"] = np.nan
    path = tmp_path / "lines.csv"
    table.to_csv(path, index=False)
    with pytest.raises(wexa.WexaError, match=r"^code column 'C' has a missing value \(data row 46\)$"):
        accumulate_file(path, window=2, chunk_lines=20, **SETTINGS)
    with pytest.raises(wexa.WexaError, match="^cannot read .*: no such file"):
        accumulate_file(tmp_path / "none.csv", window=2, **SETTINGS)
    with pytest.raises(wexa.WexaError, match="^column 'Z' not found"):
        accumulate_file(path, window=2, **{**SETTINGS, "codes": ["A", "Z"]})
    with pytest.raises(wexa.WexaError, match="^chunk_lines must be a whole number >= 1, got 0"):
        accumulate_file(path, window=2, chunk_lines=0, **SETTINGS)


# ---------------------------------------------------------------------------
# The command line.

@pytest.mark.parametrize("suffix, extra", [(".csv", ["--chunk-lines", "13"]), (".parquet", [])])
def test_fit_command_reads_large_files_in_chunks(tmp_path, capsys, suffix, extra):
    from test_wexa_cli import FIT, coded
    from wexa.cli import main

    table = coded(8)
    order = np.argsort(pd.factorize(table["conv"])[0], kind="stable")
    table = table.iloc[order]
    data = tmp_path / f"data{suffix}"
    table.to_csv(data, index=False) if suffix == ".csv" else table.to_parquet(data, index=False)
    status = main(["fit", str(data), *FIT, *extra, "--groups", "group", "a", "b", "--out", str(tmp_path / "out")])
    captured = capsys.readouterr()
    assert status == 0, captured.err
    assert "data: 8 units, 3 codes (3 connections), 4 conversations, 48 lines" in captured.out
    assert "CCD window analysis: skipped" in captured.out
    assert not (tmp_path / "out" / "ccd.csv").exists()
    if suffix == ".csv":
        in_memory = tmp_path / "in_memory"
        assert main(["fit", str(data), *FIT, "--groups", "group", "a", "b", "--out", str(in_memory)]) == 0
        capsys.readouterr()
        for name in ("points.csv", "connections.csv"):
            pd.testing.assert_frame_equal(pd.read_csv(tmp_path / "out" / name), pd.read_csv(in_memory / name))


def _key_table(n=400, seed=5):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({
        "int": rng.integers(-3, 3, n), "small": rng.integers(0, 4, n).astype(np.uint8),
        "real": rng.integers(0, 3, n) * 0.5 - 0.5, "flag": rng.random(n) < 0.5,
        "text": np.array(["b", "a", "B", "é", ""], dtype=object)[rng.integers(0, 5, n)],
        "zero": np.where(rng.random(n) < 0.5, 0.0, -0.0),
        "wide": rng.integers(0, 2**40, n),  # ranks of 6 such columns overflow 64 bits
        "gap": np.where(rng.random(n) < 0.1, np.nan, rng.integers(0, 3, n).astype(float)),
        "mixed": np.array([1, "a", 2.5, "b"], dtype=object)[rng.integers(0, 4, n)],
        "str": pd.Series(np.array(["b", "a", "B", "é", "ab"])[rng.integers(0, 5, n)], dtype="str"),
    })


@pytest.mark.parametrize("names", [
    ["int"], ["text"], ["str"], ["str", "int"], ["zero"], ["int", "text"], ["text", "flag", "small"], ["real", "int", "zero"],
    ["wide", "int", "wide2", "wide3", "wide4", "wide5"], ["gap"], ["text", "gap"], ["mixed"], ["int", "mixed"],
])
@pytest.mark.parametrize("sort", [False, True])
def test_key_factorization_agrees_with_whole_row_keys(names, sort):
    # Column-wise factorization must number and order groups as factorizing
    # whole rows does; missing values and mixed types keep that path.
    from wexa._table import _factorize_general, factorize_rows

    table = _key_table()
    for extra in ("wide2", "wide3", "wide4", "wide5"):
        table[extra] = table["wide"] // (2 + len(extra))
    ids, keys = factorize_rows(table, names, sort=sort)
    want_ids, want_keys = _factorize_general(table, names, sort=sort)
    np.testing.assert_array_equal(ids, want_ids)
    pd.testing.assert_frame_equal(keys, want_keys)
    if sort and "gap" not in names and "mixed" not in names:
        assert list(keys.itertuples(index=False, name=None)) == sorted(keys.itertuples(index=False, name=None))


@pytest.mark.parametrize("binary", [False, True])
def test_code_matrix_of_mixed_numeric_columns_and_its_first_bad_value(binary):
    # Blocks of rows are filled and checked at once; the first bad value is
    # still the one of the first bad column, found past the first block.
    from wexa._table import numeric_codes

    n = 10_000
    rng = np.random.default_rng(2)
    table = pd.DataFrame({"i": rng.integers(0, 3, n), "b": rng.random(n) < 0.5,
                          "f": rng.integers(0, 2, n).astype(np.float32), "u": rng.integers(0, 2, n).astype(np.uint8)})
    got = numeric_codes(table, ["f", "i", "b", "u"], binary=binary)
    assert got.flags.c_contiguous and got.dtype == np.float64
    np.testing.assert_array_equal(got, np.column_stack([table[c].to_numpy(dtype=float) for c in ["f", "i", "b", "u"]]))
    table = table.astype({"i": float})
    table.loc[5000, "f"] = 0.5
    table.loc[9000, "i"] = -1.0
    with pytest.raises(wexa.WexaError, match=r"^code column 'i' has a negative value, -1 \(data row 9001\)"):
        numeric_codes(table, ["i", "f"], binary=binary)
