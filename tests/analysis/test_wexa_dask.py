"""wexa.accumulate on Dask DataFrames: whatever the partitioning or the
number of workers, the sums of the single-machine path (exactly, for
integer codes)."""
import os

import numpy as np
import pandas as pd
import pytest

import wexa

dask = pytest.importorskip("dask")
dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")

from test_wexa_scale import SETTINGS, assert_same_accumulation, coded_table, grouped_table  # noqa: E402


@pytest.mark.parametrize("grouped", [True, False])
@pytest.mark.parametrize("npartitions", [1, 3, 8])
def test_partitions_give_the_single_machine_sums(grouped, npartitions):
    # Interleaved rows put every conversation in several partitions: the
    # frame is shuffled on the conversation, keeping each one's time order.
    table = grouped_table() if grouped else coded_table()
    frame = dd.from_pandas(table, npartitions=npartitions, sort=False)
    with dask.config.set(scheduler="synchronous"):
        got = wexa.accumulate(frame, window=4, **SETTINGS)
    assert_same_accumulation(got, wexa.accumulate(table, window=4, **SETTINGS))


def test_partitions_of_whole_conversations_are_not_shuffled(monkeypatch):
    from wexa import distributed as wexa_distributed

    table = grouped_table()
    starts = np.flatnonzero(table["meeting"].ne(table["meeting"].shift()).to_numpy())
    # Partitions cut only where a meeting begins, as a Parquet file written
    # a meeting at a time has them.
    frame = dd.from_pandas(table, npartitions=1).repartition(divisions=[0, *starts[[5, 12]], len(table) - 1])

    def refused(*args, **kwargs):
        raise AssertionError("shuffled")

    monkeypatch.setattr(wexa_distributed, "_regrouped", refused)
    with dask.config.set(scheduler="synchronous"):
        got = wexa.accumulate(frame, window=4, **SETTINGS)
    assert frame.npartitions == 3
    assert_same_accumulation(got, wexa.accumulate(table, window=4, **SETTINGS))


@pytest.mark.parametrize("grouped", [True, False])
def test_bad_data_in_a_partition_is_reported_at_its_row_of_the_frame(grouped):
    # Rows count from the frame, whether a partition is taken as it is or
    # its lines were brought together by the shuffle.
    table = grouped_table() if grouped else coded_table()
    table.loc[300, "B"] = np.inf
    frame = dd.from_pandas(table, npartitions=4, sort=False)
    with dask.config.set(scheduler="synchronous"), pytest.raises(
            wexa.WexaError, match=r"^code column 'B' has an infinite value \(data row 301\)$"):
        wexa.accumulate(frame, window=4, **SETTINGS)
    table = (grouped_table() if grouped else coded_table()).astype({"team": float})
    table.loc[450, "team"] = np.nan
    frame = dd.from_pandas(table, npartitions=4, sort=False)
    with dask.config.set(scheduler="synchronous"), pytest.raises(
            wexa.WexaError, match=r"^unit column 'team' has a missing value \(data row 451\)$"):
        wexa.accumulate(frame, window=4, **SETTINGS)
    with pytest.raises(wexa.WexaError, match="^column 'Z' not found"):
        wexa.accumulate(frame, window=4, **{**SETTINGS, "codes": ["A", "Z"]})


def _poisoned(i):
    if i == 2:
        os._exit(1)  # the worker process dies while loading this partition
    return grouped_table().iloc[i * 100:(i + 1) * 100]


@pytest.fixture(scope="module")
def cluster():
    # One failure is enough to give up on a task: a dying worker ends the
    # run at once rather than after retries.
    with dask.config.set({"distributed.scheduler.allowed-failures": 0}):
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                      dashboard_address=None) as local:
            yield local


@pytest.mark.cluster
def test_process_cluster_gives_the_same_sums_and_a_dying_worker_is_an_error(cluster):
    table = coded_table()
    expected = wexa.accumulate(table, window=3, ordered=True, **SETTINGS)
    with distributed.Client(cluster):
        for npartitions in (2, 5):
            frame = dd.from_pandas(table, npartitions=npartitions, sort=False)
            assert_same_accumulation(wexa.accumulate(frame, window=3, ordered=True, **SETTINGS), expected)
        meta = grouped_table().iloc[:0]
        doomed = dd.from_delayed([dask.delayed(_poisoned)(i) for i in range(4)], meta=meta, verify_meta=False)
        with pytest.raises(wexa.WexaError, match="^the Dask computation failed"):
            wexa.accumulate(doomed, window=3, **SETTINGS)


@pytest.mark.cluster
def test_fit_command_on_a_cluster(cluster, tmp_path, capsys):
    from test_wexa_cli import FIT, coded
    from wexa.cli import main

    data = tmp_path / "data.csv"
    coded(8).to_csv(data, index=False)
    status = main(["fit", str(data), *FIT, "--scheduler", cluster.scheduler_address, "--groups", "group", "a",
                   "b", "--out", str(tmp_path / "out")])
    captured = capsys.readouterr()
    assert status == 0, captured.err
    assert "data: 8 units, 3 codes (3 connections), 4 conversations, 48 lines" in captured.out
    assert main(["fit", str(data), *FIT, "--workers", "0", "--out", str(tmp_path / "out")]) == 1
    assert capsys.readouterr().err == "wexa: error: --workers must be >= 1, got 0\n"
