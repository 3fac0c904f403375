import contextlib
import errno
import hashlib
import io
import json
import os
import pathlib
import signal
import subprocess
import sys
import time
from datetime import datetime, timedelta

import matplotlib

matplotlib.use("Agg")

import matplotlib.figure  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
from matplotlib.image import imread  # noqa: E402

import wexa  # noqa: E402
from wexa import example_data  # noqa: E402
from wexa.cli import main  # noqa: E402
from conftest import SOURCE, child_environment  # noqa: E402

OUTPUTS = ["points.csv", "centroids.csv", "nodes.csv", "eigenvalues.csv", "goodness_of_fit.csv",
           "rotation.csv", "connections.csv", "ccd.csv", "separation.csv", "network.graphml", "network.json",
           "group_networks.csv", "network.png", "model.html"]


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    out = tmp_path_factory.mktemp("demo") / "results"
    stdout, stderr = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(stdout), contextlib.redirect_stderr(stderr):
        status = main(["demo", "--out", str(out)])
    return status, stdout.getvalue(), stderr.getvalue(), out


def test_demo_separates_the_conditions_with_a_high_fit(demo):
    status, stdout, stderr, out = demo
    assert status == 0 and stderr == ""
    assert sorted(p.name for p in out.iterdir()) == sorted(OUTPUTS + ["run.json"])
    points = pd.read_csv(out / "points.csv")
    assert len(points) == 66 and {"condition", "team", "speaker", "MR1", "SVD2"} <= set(points.columns)
    # The 95 % intervals of the two condition means on MR1 are far apart.
    means = points.groupby("condition")["MR1"].agg(["mean", "sem"])
    gap = abs(means.loc["protocol", "mean"] - means.loc["control", "mean"])
    assert gap > 4 * 1.96 * means["sem"].max()
    fit = pd.read_csv(out / "goodness_of_fit.csv")
    assert fit["dimension"].tolist() == ["MR1", "SVD2"] and (fit["r"] > 0.95).all()
    separation = pd.read_csv(out / "separation.csv")
    assert separation.loc[0, "p"] < 1e-6
    nodes = pd.read_csv(out / "nodes.csv")
    assert nodes["code"].tolist() == list(wexa.EXAMPLE.codes)
    # One row per unit and connection; pivoted back it is the wide table of
    # accumulated weights, 66 units by 28 connections.
    connections = pd.read_csv(out / "connections.csv")
    assert list(connections.columns) == ["condition", "team", "speaker", "connection", "from", "to", "weight"]
    wide = connections.pivot(index=["team", "speaker"], columns="connection", values="weight")
    assert wide.shape == (66, 28)


def test_demo_prints_a_short_summary(demo):
    _, stdout, _, out = demo
    lines = stdout.splitlines()
    assert lines[0] == ("wexa demo: bundled example, team meetings in two conditions; "
                        "window from the CCD window analysis, tested against shuffled lines")
    assert lines[1] == ("data: 66 units, 8 codes (28 connections), 16 conversations, 4271 lines; "
                        "window 3 (undirected, binary)")
    assert lines[2] == "rotation: means rotation between condition = protocol and condition = control"
    assert lines[3].startswith("variance explained: MR1 ")
    assert lines[4].startswith("goodness of fit (Pearson r of points and centroids, 95 % jackknife CI over "
                               "whole teams): MR1 0.9")
    # The condition was given to whole teams: teams are relabelled, not speakers.
    assert lines[5] == ("design: condition is constant within each team: whole teams relabelled (8 vs 8 teams); "
                        "intervals over teams")
    # The axis was chosen to separate the groups: the test that counts is the
    # permutation test that chooses it again, and the effect size to quote is
    # the held-out one; Cohen's d and Welch's p are only descriptive.
    assert lines[6].startswith("group separation on MR1: protocol +0.144 (n = 36, 8 teams) vs control ")
    assert "; d_heldout = " in lines[6] and "(cross-fitted); " in lines[6]
    assert "; permutation p = 0.001 (999 relabellings of whole teams, axis chosen again for each); " in lines[6]
    assert lines[6].endswith("p < 0.001 (descriptive only: the axis was chosen using these groups)")
    assert lines[7] == ("CCD window analysis: suggested window 3 (used: 3); "
                        "half-peak rule alone: peak lag 1, window 3")
    assert lines[8].startswith("CCD null reference (99 shuffles, seed 0): lags 1 and 2 beat lines shuffled "
                               "within conversations (family-wise p <= 0.05 over 20 lags)")
    assert lines[9] == f"results in {out}: " + ", ".join(OUTPUTS + ["run.json"])


def test_plot_is_a_png_of_sensible_size(demo):
    image = imread(demo[3] / "network.png")
    height, width = image.shape[:2]
    assert 1000 <= width <= 3000 and 500 <= height <= 2000
    # Not a blank canvas: plenty of non-white pixels.
    assert (image[..., :3] < 0.9).any(axis=2).mean() > 0.02


def test_plot_options_and_their_errors(example_model):
    figure = wexa.plot_network(example_model, groups=["control"], zoom=False, title="control")
    assert len(figure.axes) == 1 and figure.axes[0].get_title() == "control"
    with pytest.raises(wexa.WexaError, match=r"^dimension index 2 is out of range: the model has nodes in 2"):
        wexa.plot_network(example_model, plane=(0, 2))
    with pytest.raises(wexa.WexaError, match=r"^group value 'x' does not occur in column 'condition'"):
        wexa.plot_network(example_model, groups=["control", "x"])


def write(path, frame):
    frame.to_csv(path, index=False)
    return str(path)


def coded(n_units=4):
    rows = []
    for u in range(n_units):
        for line in range(6):
            rows.append({"group": "ab"[u % 2], "unit": f"u{u}", "conv": u // 2,
                         "A": int(line * (u + 1) % 3 == 0), "B": (line + u) % 2,
                         "C": int((line * u + 1) % 4 < 2)})
    return pd.DataFrame(rows)


FIT = ["--units", "group", "unit", "--conversation", "conv", "--codes", "A", "B", "C", "--window", "3"]


def with_value(frame, column, row, value):
    frame = frame.astype({column: float})
    frame.loc[row, column] = value
    return frame


@pytest.mark.parametrize("frame, extra, message", [
    (coded(), ["--codes", "A", "Z"], "column 'Z' not found in the data (columns: group, unit, conv, A, B, C)"),
    (coded().assign(B="yes"), [], "code column 'B' is not numeric: 'yes' in data row 1"),
    (coded().iloc[:0], [], "the data table is empty (no rows)"),
    (coded(), ["--groups", "group", "a", "c"], "group value 'c' does not occur in column 'group' (values: a, b)"),
    (coded(2), [], "too few units for a rotation: 2 (at least 3 are needed)"),
    (coded(), ["--target", "A"], "column 'A' is not a unit column"),
    (coded(), ["--covariates", "unit"], "--covariates needs --target"),
    (coded(), ["--text", "unit"], "--text needs --html"),
    (coded(), ["--html", "--text", "words"], "column 'words' not found in the data"),
    (coded(), ["--format", "gif"], "unknown picture format 'gif': use png, svg, pdf"),
    (coded(), ["--tables", "xlsx"], "unknown table format 'xlsx': use csv, parquet"),
    (with_value(coded(), "A", 2, -1), ["--counts"], "code column 'A' has a negative value, -1 (data row 3)"),
    (with_value(coded(), "C", 7, 0.5), [], "code column 'C' has a non-integer value, 0.5 (data row 8)"),
    (coded(), ["--dims", "0"], "dims must be a whole number >= 1, got 0"),
    (None, [], "cannot read"),
    ("folder", [], "cannot read"),
])
def test_fit_command_reports_bad_input_in_one_line(tmp_path, capsys, frame, extra, message):
    if isinstance(frame, pd.DataFrame):
        data = write(tmp_path / "data.csv", frame)
    elif frame == "folder":
        (tmp_path / "data.csv").mkdir()
        data, message = str(tmp_path / "data.csv"), f"cannot read {tmp_path / 'data.csv'}: it is a folder"
    else:
        data = str(tmp_path / "absent.csv")
    status = main(["fit", data, *FIT, *extra, "--out", str(tmp_path / "out")])
    captured = capsys.readouterr()
    assert status == 1 and captured.out == ""
    assert captured.err.startswith(f"wexa: error: {message}")
    assert captured.err.count("\n") == 1
    assert not (tmp_path / "out").exists()


def run_fit(tmp_path, capsys, *extra, frame=None):
    data = tmp_path / "data.csv"
    if frame is not None or not data.exists():
        write(data, coded(8) if frame is None else frame)
    status = main(["fit", str(data), *extra, "--out", str(tmp_path / "out")])
    return status, capsys.readouterr()


def test_run_record_states_the_run_and_a_rerun_removes_only_its_files(tmp_path, capsys):
    before = datetime.now().astimezone()
    status, _ = run_fit(tmp_path, capsys, *FIT, "--groups", "group", "a", "b")
    out = tmp_path / "out"
    record = json.loads((out / "run.json").read_text())
    assert status == 0
    assert record["command"] == ["wexa", "fit", str(tmp_path / "data.csv"), *FIT, "--groups", "group", "a", "b",
                                 "--out", str(out)]
    assert record["input"]["sha256"] == hashlib.sha256((tmp_path / "data.csv").read_bytes()).hexdigest()
    assert record["versions"]["wexa"] == wexa.__version__ and "_libwexa" in record["versions"]
    settings = record["settings"]
    assert (settings["window"], settings["seed"], settings["permutations"], settings["null_permutations"],
            settings["dims"], settings["binary"]) == (3, 0, 999, 99, 2, True)
    assert settings["groups"] == [["group", "a", "b"]] and record["window_used"] == 3
    # Every setting, those of reading and scale included.
    assert (settings["chunk_lines"], settings["workers"], settings["scheduler"], settings["progress"],
            settings["tables"]) == (None, None, None, False, "csv")
    stamp = datetime.fromisoformat(record["time_utc"])
    assert stamp.utcoffset() == timedelta(0) and before - timedelta(seconds=1) <= stamp <= datetime.now().astimezone()
    # A given window runs no CCD shuffles, and the record says so.
    assert sorted(record["files"]) == sorted(name for name in OUTPUTS if name not in ("model.html", "ccd.csv"))
    assert record["ccd"] == {"ran": False, "note": "not run (--window 3 given; --ccd runs it)"}

    # A rerun without groups writes no separation table: the old one must
    # not survive, while a file that no run wrote stays.
    (out / "notes.txt").write_text("mine")
    fit_args = [a if a != "3" else "auto" for a in FIT]
    status, _ = run_fit(tmp_path, capsys, *fit_args, "--seed", "5")
    record = json.loads((out / "run.json").read_text())
    assert status == 0 and (out / "notes.txt").read_text() == "mine"
    assert sorted(p.name for p in out.iterdir()) == sorted(record["files"] + ["run.json", "notes.txt"])
    assert "separation.csv" not in record["files"]
    assert (record["settings"]["window"], record["settings"]["seed"]) == ("auto", 5)
    assert record["ccd"]["ran"] and record["ccd"]["suggested_window"] == record["window_used"]


def test_a_given_window_runs_the_ccd_analysis_only_when_asked(tmp_path, capsys):
    status, captured = run_fit(tmp_path, capsys, *FIT)
    assert status == 0
    assert "CCD window analysis: not run (--window 3 given; --ccd runs it); used: window 3" in captured.out
    status, captured = run_fit(tmp_path, capsys, *FIT, "--ccd")
    record = json.loads((tmp_path / "out" / "run.json").read_text())
    assert status == 0 and "ccd.csv" in record["files"] and record["ccd"]["ran"]
    assert record["settings"]["ccd"] is True and record["window_used"] == 3
    assert "CCD window analysis: suggested window " in captured.out
    lags = pd.read_csv(tmp_path / "out" / "ccd.csv")
    assert list(lags.columns[-4:]) == ["p_null", "beats_null", "p_familywise", "in_window"]


def test_tables_as_parquet_hold_the_columns_of_the_csv_tables(tmp_path, capsys):
    out = tmp_path / "out"
    status, _ = run_fit(tmp_path, capsys, *FIT, "--groups", "group", "a", "b")
    assert status == 0
    as_csv = {p.stem: pd.read_csv(p) for p in out.glob("*.csv")}
    status, captured = run_fit(tmp_path, capsys, *FIT, "--groups", "group", "a", "b", "--tables", "PARQUET")
    record = json.loads((out / "run.json").read_text())
    assert status == 0, captured.err
    # The csv tables of the previous run are replaced, not left beside.
    assert sorted(p.name for p in out.iterdir()) == sorted([*record["files"], "run.json"])
    assert sorted(record["files"]) == sorted([*(f"{stem}.parquet" for stem in as_csv),
                                              "network.graphml", "network.json", "network.png"])
    assert "connections.parquet, separation.parquet" in captured.out
    for stem, frame in as_csv.items():
        # CSV cannot tell an empty text (a row without a note) from a missing one.
        back = pd.read_parquet(out / f"{stem}.parquet").replace("", np.nan)
        pd.testing.assert_frame_equal(back, frame, check_dtype=False, check_categorical=False,
                                      check_exact=False, rtol=1e-12)


def test_demo_record_says_there_is_no_input_file(demo):
    record = json.loads((demo[3] / "run.json").read_text())
    assert record["input"]["path"] is None and record["input"]["sha256"] is None
    assert "bundled example" in record["input"]["note"]
    assert record["settings"]["window"] == "auto"


@pytest.mark.parametrize("prepare, message", [
    (lambda out: out.write_text("x"), "cannot write into {out}: it is a file"),
    (lambda out: (out.mkdir(), (out / "run.json").write_text(
        '{"format": "wexa run record 1", "files": ["../data.csv"]}')), "{out}/run.json is not a wexa run record"),
    (lambda out: (out.mkdir(), (out / "run.json").write_text("[]")), "{out}/run.json is not a wexa run record"),
])
def test_an_output_path_that_cannot_take_results_is_left_as_it_was(tmp_path, capsys, prepare, message):
    out = tmp_path / "out"
    prepare(out)
    before = {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()}
    status, captured = run_fit(tmp_path, capsys, *FIT)
    assert status == 1 and captured.err.startswith(f"wexa: error: {message.format(out=out)}")
    after = {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file() and p.name != "data.csv"}
    assert after == {p: b for p, b in before.items() if p.name != "data.csv"}


def test_a_plot_that_cannot_be_drawn_stops_the_run_before_the_folder_is_made(tmp_path, capsys, monkeypatch):
    def fail(*args, **kwargs):
        raise RuntimeError("renderer gone")

    monkeypatch.setattr(matplotlib.figure.Figure, "savefig", fail)
    status, captured = run_fit(tmp_path, capsys, *FIT)
    assert status == 1 and captured.err == "wexa: error: unexpected failure (RuntimeError): renderer gone\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["data.csv"]


def snapshot(folder):
    return {p.relative_to(folder): p.read_bytes() for p in folder.rglob("*") if p.is_file()}


@pytest.mark.parametrize("stage", ["writing", "moving in"])
def test_a_failed_write_leaves_the_target_as_it_was(tmp_path, capsys, monkeypatch, stage):
    from wexa import outputs

    out = tmp_path / "nested" / "out"
    data = write(tmp_path / "data.csv", coded(8))
    if stage == "moving in":
        assert main(["fit", data, *FIT, "--seed", "1", "--out", str(out)]) == 0
        (out / "notes.txt").write_text("mine")
    before = snapshot(tmp_path)
    failures = {"writing": ("_create", 3), "moving in": ("replace", 4)}
    name, after = failures[stage]
    calls = []

    def failing(real):
        def call(*args, **kwargs):
            calls.append(args)
            if len(calls) == after:
                raise OSError(errno.ENOSPC, "No space left on device")
            return real(*args, **kwargs)
        return call

    module = outputs if name == "_create" else outputs.os
    monkeypatch.setattr(module, name, failing(getattr(module, name)))
    status = main(["fit", data, *FIT, "--out", str(out)])
    captured = capsys.readouterr()
    assert status == 1 and len(calls) >= after
    assert captured.err.endswith(f"wexa: error: cannot write into {out}: No space left on device\n")
    # Neither the temporary folder nor, on a first run, the folders made
    # for it are left.
    assert snapshot(tmp_path) == before
    assert sorted(p.name for p in tmp_path.iterdir()) == (["data.csv", "nested"] if stage == "moving in"
                                                          else ["data.csv"])


def test_weighted_codes_one_dimension_and_units_without_connections(tmp_path, capsys):
    frame = with_value(coded(8), "A", 0, 0.5)
    frame.loc[frame["unit"] == "u3", ["A", "B", "C"]] = 0
    status, captured = run_fit(tmp_path, capsys, *FIT, "--counts", "--dims", "1", frame=frame)
    assert status == 0, captured.err
    assert "warning: 1 of 8 units have no connection at all" in captured.out
    out = tmp_path / "out"
    assert len(pd.read_csv(out / "goodness_of_fit.csv")) == 1
    assert imread(out / "network.png").shape[1] > 1000
    assert json.loads((out / "run.json").read_text())["warnings"][0].startswith("1 of 8 units")


def test_version_and_window_arguments(tmp_path, capsys):
    with pytest.raises(SystemExit) as caught:
        main(["--version"])
    assert caught.value.code == 0 and capsys.readouterr().out == f"wexa {wexa.__version__}\n"
    with pytest.raises(SystemExit) as caught:
        main(["fit", "x.csv", *FIT[:-1], "three", "--out", str(tmp_path / "out")])
    assert caught.value.code == 2
    assert "argument --window: expected a whole number of lines >= 1 or 'auto', got 'three'" in (
        capsys.readouterr().err)
    with pytest.raises(SystemExit) as caught:
        main(["demo", "--ccd-permutations", "5", "--out", str(tmp_path / "out")])
    assert caught.value.code == 2
    assert "argument --null-permutations/--ccd-permutations: expected a whole number >= 19, got '5'" in capsys.readouterr().err


def test_fit_command_on_a_user_file(tmp_path, capsys):
    data = write(tmp_path / "data.csv", coded(8))
    status = main(["fit", data, *FIT, "--groups", "group", "a", "b", "--dims", "2", "--out",
                   str(tmp_path / "out")])
    captured = capsys.readouterr()
    assert status == 0, captured.err
    assert "data: 8 units, 3 codes (3 connections), 4 conversations, 48 lines" in captured.out
    assert (tmp_path / "out" / "network.png").stat().st_size > 10_000


def test_fit_command_writes_the_interactive_page_with_the_lines_text(tmp_path, capsys):
    from wexa.pipeline import HTML_KEEP_LINES
    from wexa.viewer import script_json

    frame = coded(8)
    frame["said"] = [f"</script> line {i} \u00e9" for i in range(len(frame))]
    status = main(["fit", write(tmp_path / "data.csv", frame), *FIT, "--groups", "group", "a", "b", "--html",
                   "--text", "said", "--out", str(tmp_path / "out")])
    stdout = capsys.readouterr().out
    assert status == 0 and stdout.rstrip().endswith("network.png, model.html, run.json")
    page = (tmp_path / "out" / "model.html").read_text(encoding="utf-8")
    assert page.count("</script>") == 2
    # Every kept line's text is in the page, escaped for its script element.
    acc = wexa.accumulate(frame, units=["group", "unit"], conversation="conv", codes=["A", "B", "C"], window=3,
                          keep_lines=HTML_KEEP_LINES, text="said")
    assert script_json(acc.lines["text"].tolist())[1:-1] in page


@pytest.mark.parametrize("name, magic", [("svg", b"<?xml"), ("PDF", b"%PDF")])
def test_fit_command_draws_in_the_asked_picture_format(tmp_path, capsys, name, magic):
    data = write(tmp_path / "data.csv", coded(8))
    out = tmp_path / "out"
    status = main(["fit", data, *FIT, "--groups", "group", "a", "b", "--format", name, "--out", str(out)])
    assert status == 0, capsys.readouterr().err
    picture = out / f"network.{name.lower()}"
    assert picture.read_bytes().startswith(magic) and not (out / "network.png").exists()
    assert capsys.readouterr().out.rstrip().endswith(f"group_networks.csv, network.{name.lower()}, run.json")


def test_usage_errors_are_one_line_too(tmp_path, capsys):
    with pytest.raises(SystemExit) as caught:
        main(["fit", str(tmp_path / "x.csv")])
    captured = capsys.readouterr()
    assert caught.value.code == 2 and captured.out == ""
    assert captured.err == ("wexa fit: error: the following arguments are required: --units, "
                            "--conversation, --codes, --window, --out (see 'wexa fit --help')\n")


def test_child_process_reports_a_missing_column_without_traceback(tmp_path):
    data = write(tmp_path / "data.csv", coded())
    result = subprocess.run([sys.executable, "-m", "wexa.cli", "fit", data, *FIT, "--codes", "A", "Q",
                             "--out", str(tmp_path / "out")],
                            capture_output=True, text=True, env=child_environment())
    assert result.returncode == 1
    assert result.stderr.startswith("wexa: error: column 'Q' not found") and "Traceback" not in result.stderr


BESIDE = """
import os, threading, time
from wexa.pipeline import _beside

class Unpicklable(Exception):
    def __reduce__(self):
        raise TypeError("no")

def fail():
    raise KeyError("gone")

def odd():
    raise Unpicklable("odd")

result, stop = _beside(os.getpid)
print("other process" if result() != os.getpid() else "same process")
for work in (fail, odd):
    try:
        _beside(work)[0]()
    except Exception as error:
        print(type(error).__name__, error)
result, stop = _beside(lambda: time.sleep(60))
start = time.monotonic()
stop()
print("stopped" if time.monotonic() - start < 10 else "hung")
release = threading.Event()
thread = threading.Thread(target=release.wait)
thread.start()
result, stop = _beside(os.getpid)
print("with a thread:", "other process" if result() != os.getpid() else "same process")
release.set()
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the forked drawing is Linux only")
def test_work_beside_the_run_hands_back_its_value_or_its_error():
    # A fresh interpreter: this one may have threads of its own.
    result = subprocess.run([sys.executable, "-c", BESIDE], capture_output=True, text=True,
                            env=child_environment(), timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "other process", "KeyError 'gone'", "RuntimeError Unpicklable: odd (no)", "stopped",
        "with a thread: same process"]


KILLED = """
import os, sys, time
import wexa.cli as cli
from wexa import pipeline, table_files

def stall(real):
    def call(*args, **kwargs):
        with open(sys.argv[1], "w") as ready:
            ready.write(str(os.getpid()))
        time.sleep(300)
        return real(*args, **kwargs)
    return call

if sys.argv[2] == "drawing":
    pipeline._pictures = stall(pipeline._pictures)
else:
    table_files.write_connections = stall(table_files.write_connections)
sys.exit(cli.main(sys.argv[3:]))
"""


def descendants(pid):
    found, parents = [], {pid}
    for _ in range(3):
        for entry in pathlib.Path("/proc").iterdir():
            try:
                fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            except (OSError, IndexError):
                continue
            if int(fields[1]) in parents and int(entry.name) not in found:
                found.append(int(entry.name))
        parents |= set(found)
    return found


def alive(pid):
    try:
        state = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state != "Z"  # a zombie has ended; only its parent's wait is missing


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the forked drawing is Linux only")
@pytest.mark.parametrize("stage, how", [("drawing", "kill"), ("writing", "kill"), ("drawing", "terminate")])
def test_a_killed_command_leaves_no_process_and_the_target_as_it_was(tmp_path, capsys, stage, how):
    data = write(tmp_path / "data.csv", coded(8))
    out = tmp_path / "out"
    assert main(["fit", data, *FIT, "--seed", "1", "--out", str(out)]) == 0
    before = snapshot(out)
    ready = tmp_path / "ready"
    command = subprocess.Popen([sys.executable, "-c", KILLED, str(ready), stage, "fit", data, *FIT,
                                "--out", str(out)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=child_environment())
    left = []
    try:
        deadline = time.monotonic() + 120
        while not ready.exists() and command.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        assert ready.exists(), command.communicate()
        time.sleep(0.2)
        left = descendants(command.pid)
        assert left or stage == "writing"  # the drawing process, which is stalled itself
        getattr(command, how)()
        # Returns only once no process holds the pipes any longer.
        _, stderr = command.communicate(timeout=60)
        deadline = time.monotonic() + 10
        while any(alive(pid) for pid in left) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not any(alive(pid) for pid in left)
    finally:
        command.kill()
        for pid in left:  # only if the test fails
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)
    assert snapshot(out) == before
    partial = [p.name for p in tmp_path.iterdir() if p.name.startswith("out.wexa-partial-")]
    if how == "terminate":  # as after Ctrl-C: a message, and nothing left behind
        assert (command.returncode, stderr) == (143, b"wexa: error: terminated\n") and partial == []
    else:
        assert command.returncode == -signal.SIGKILL and len(partial) == 1
    # The next run clears the leftover.
    assert main(["fit", data, *FIT, "--out", str(out)]) == 0
    assert sorted(p.name for p in tmp_path.iterdir()) == ["data.csv", "out", "ready"]


def test_shipped_example_is_what_the_generator_makes(example_table):
    generated = example_data.generate_example()
    pd.testing.assert_frame_equal(example_table, generated)
    assert example_table.groupby("condition")["team"].nunique().to_dict() == {"control": 8, "protocol": 8}
    sizes = example_table.groupby("team").size()
    assert sizes.between(200, 349).all()
    speakers = example_table.groupby("team")["speaker"].nunique()
    assert speakers.between(3, 5).all()
    codes = example_table[list(wexa.EXAMPLE.codes)].to_numpy()
    assert set(np.unique(codes)) == {0, 1}
    assert not example_data.generate_example(seed=1).equals(generated)


def test_readme_worked_example_runs(tmp_path, monkeypatch):
    readme = (SOURCE.parent / "README.md").read_text(encoding="utf-8")
    section = readme.split("## The steps, one by one", 1)[1]
    code = section.split("```python\n", 1)[1].split("```", 1)[0]
    monkeypatch.chdir(tmp_path)
    scope: dict = {}
    exec(compile(code, "README.md", "exec"), scope)
    assert scope["windows"].window_size == 3
    assert scope["acc"].connection_weights.shape == (66, 28)
    assert (tmp_path / "network.png").stat().st_size > 10_000


def test_fit_command_with_a_categorical_target_compares_its_two_values(tmp_path, capsys):
    data = write(tmp_path / "data.csv", coded(8))
    status = main(["fit", data, *FIT, "--target", "group", "--out", str(tmp_path / "out")])
    lines = capsys.readouterr().out.splitlines()
    assert status == 0
    assert lines[1] == "rotation: generalized means rotation on group"
    assert lines[4] == "design: group varies within every level above the units: units relabelled"
    assert lines[5].startswith("group separation on GMR1: a ")
    assert (tmp_path / "out" / "separation.csv").is_file()


def run_record_without_time_and_place(out):
    record = json.loads((out / "run.json").read_text().replace(str(out), "OUT"))
    del record["time_utc"]
    return record


@pytest.mark.parametrize("picture_format", ["png", "svg", "pdf"])
def test_two_runs_with_the_same_seed_write_the_same_bytes(tmp_path, picture_format):
    # Separate interpreters, so that nothing random per process (hash seeds,
    # object addresses, salts) can hide behind a shared state.
    data = write(tmp_path / "data.csv", coded(8))
    runs = [tmp_path / "first", tmp_path / "second"]
    for out in runs:
        result = subprocess.run([sys.executable, "-m", "wexa.cli", "fit", data, *FIT, "--groups", "group", "a", "b",
                                 "--html", "--format", picture_format, "--seed", "3", "--out", str(out)],
                                capture_output=True, text=True, env=child_environment(), timeout=300)
        assert result.returncode == 0, result.stderr
    names = sorted(p.name for p in runs[0].iterdir())
    assert names == sorted(p.name for p in runs[1].iterdir()) and f"network.{picture_format}" in names
    for name in names:
        if name != "run.json":
            assert (runs[0] / name).read_bytes() == (runs[1] / name).read_bytes(), name
    # The run record states when and where it ran, and nothing else differs.
    assert run_record_without_time_and_place(runs[0]) == run_record_without_time_and_place(runs[1])
