import dataclasses
import fcntl
import os
import time

import numpy as np
import pandas as pd
import pytest

import wexa
from wexa import outputs, table_files
from wexa.export import connection_table, csv_bytes
from test_wexa_export import awkward_frame


def accumulation(n_units=9, ordered=False):
    """Units keyed by text that needs quoting, codes whose names hold the
    label separators and a comma."""
    rng = np.random.default_rng(5)
    n = 12 * n_units
    names = np.array(["plain", "a, b", 'say "x"', "two\nlines", " lead", "ü é"], dtype=object)
    frame = pd.DataFrame({
        "speaker": names[np.arange(n) % n_units % len(names)] + (np.arange(n) % n_units).astype(str),
        "team": np.arange(n) % n_units // 3,
        "conv": np.arange(n) // 12,
        "Q & A": rng.integers(0, 2, n), "B, C": rng.integers(0, 3, n), "D": rng.integers(0, 2, n),
    })
    return wexa.accumulate(frame, units=["team", "speaker"], conversation="conv", codes=["Q & A", "B, C", "D"],
                           window=3, ordered=ordered, binary=False)


def with_weights(acc, weights):
    return dataclasses.replace(acc, connection_weights=pd.DataFrame(
        weights, index=acc.connection_weights.index, columns=acc.connection_weights.columns))


def with_unit_column(acc, name, values):
    return dataclasses.replace(acc, units=acc.units.assign(**{name: values}))


def awkward_weights(shape):
    rng = np.random.default_rng(7)
    values = np.concatenate([[0.0, -0.0, np.nan, np.inf, 1e16, 1e-5, 5e-324, 1 / 3, 2.0 ** 53 + 2],
                             rng.normal(size=shape[0] * shape[1])])
    return values[:shape[0] * shape[1]].reshape(shape)


def midnights_then_a_time(n):
    # Written as dates alone only if every value of the column is at
    # midnight: the blocks must not decide that each for itself.
    stamps = pd.Series(pd.date_range("2024-03-01", periods=n, freq="D"))
    stamps.iloc[-1] += pd.Timedelta(minutes=5)
    return stamps.to_numpy()


def variants():
    acc = accumulation()
    n_units, n_connections = acc.connection_weights.shape
    return {
        "counts": acc,
        "ordered counts": accumulation(ordered=True),
        "real weights, NaN and signed zeros": with_weights(acc, awkward_weights((n_units, n_connections))),
        "large counts": with_weights(acc, np.arange(n_units * n_connections, dtype=float).reshape(n_units, -1) * 7),
        "dates": with_unit_column(acc, "day", midnights_then_a_time(n_units)),
        "narrow floats with NaN": with_unit_column(acc, "score", np.r_[np.nan, np.arange(1, n_units) / 3]
                                                   .astype(np.float32)),
        "nullable integers": with_unit_column(acc, "age", pd.array([None, *range(1, n_units)], dtype="Int64")),
    }


@pytest.fixture
def staging(tmp_path, monkeypatch):
    # Blocks of two units (the accumulations have 3 or 9 connections), and
    # few enough texts that both ways of building a block's lines are taken.
    monkeypatch.setattr(table_files, "ROWS_PER_BLOCK", 19)
    with outputs.staged(tmp_path / "out") as staged:
        yield staged


# By name, built in the test: arrays made at collection would stay referenced
# by pytest's marks until the process ends, which the sanitized run's leak
# check cannot tell from a leak.
@pytest.mark.parametrize("name", list(variants()))
def test_connections_are_written_a_block_at_a_time_with_the_bytes_of_the_whole_table(staging, name):
    acc = variants()[name]
    table_files.write_connections(staging, acc)
    assert (staging.folder / "connections.csv").read_bytes() == csv_bytes(connection_table(acc))


@pytest.mark.parametrize("frame", [
    awkward_frame(), awkward_frame().iloc[:0],
    awkward_frame().assign(day=midnights_then_a_time(len(awkward_frame()))),  # written whole
], ids=["awkward", "empty", "dates"])
def test_tables_are_written_a_block_of_rows_at_a_time_with_the_bytes_of_the_whole(staging, frame):
    table_files.write_table(staging, "table", frame)
    assert (staging.folder / "table.csv").read_bytes() == csv_bytes(frame)


@pytest.mark.parametrize("name", ["counts", "real weights, NaN and signed zeros", "dates", "nullable integers"])
def test_connections_as_parquet_read_back_as_the_table(staging, name):
    acc = variants()[name]
    table_files.write_connections(staging, acc, "parquet")
    back = pd.read_parquet(staging.folder / "connections.parquet")
    expected = connection_table(acc)
    assert list(back.columns) == list(expected.columns)
    assert all(isinstance(back[c].dtype, pd.CategoricalDtype) for c in ("connection", "from", "to"))
    # Strings come back in pandas' string dtype.
    pd.testing.assert_frame_equal(back, expected, check_dtype=False, check_categorical=False)
    np.testing.assert_array_equal(back["weight"].to_numpy(), expected["weight"].to_numpy())


def test_a_column_of_mixed_values_is_stored_as_its_text(staging):
    frame = pd.DataFrame({"unit": [1, "b", 2.5, None], "x": [0.5, 1.0, np.nan, 2.0]})
    table_files.write_table(staging, "mixed", frame, "parquet")
    back = pd.read_parquet(staging.folder / "mixed.parquet")
    assert back["unit"].tolist()[:3] == ["1", "b", "2.5"] and pd.isna(back["unit"].iloc[3])
    np.testing.assert_array_equal(back["x"].to_numpy(), frame["x"].to_numpy())


def leftover(parent, name, locked=None, lock=True, files=("points.csv",), age=3600):
    folder = parent / name
    folder.mkdir()
    for file in files:
        (folder / file).write_text("partial")
    if lock:
        descriptor = os.open(folder / ".lock", os.O_CREAT | os.O_RDWR)
        if locked is not None:
            fcntl.flock(descriptor, fcntl.LOCK_EX)
            locked.append(descriptor)
        else:
            os.close(descriptor)
    os.utime(folder, (time.time() - age,) * 2)
    return folder


def test_only_temporary_folders_of_dead_runs_into_the_same_target_are_removed(tmp_path):
    target = tmp_path / "res[1]"
    target.mkdir()
    held = []
    dead = [leftover(tmp_path, "res[1].wexa-partial-a"), leftover(target, ".wexa-partial-b"),
            leftover(tmp_path, "res[1].wexa-partial-c", lock=False, files=())]
    kept = [leftover(tmp_path, "res[1].wexa-partial-alive", locked=held),  # a run still writing
            leftover(tmp_path, "res[1].wexa-partial-d", lock=False),  # not made by a run
            leftover(tmp_path, "res[1].wexa-partial-e", lock=False, files=(), age=0),  # a run making its lock
            leftover(tmp_path, "res1.wexa-partial-f"), leftover(tmp_path, "other.wexa-partial-g")]
    try:
        assert outputs.remove_leftovers(target) == sorted(dead)
        assert all(folder.is_dir() for folder in kept) and not any(folder.exists() for folder in dead)
    finally:
        for descriptor in held:
            os.close(descriptor)
    # Once its run has ended, its folder goes too.
    assert outputs.remove_leftovers(target) == [kept[0]]
