import contextlib
import io
import json
from pathlib import Path

import matplotlib

matplotlib.use("Agg")

import pandas as pd  # noqa: E402
import pytest  # noqa: E402

import wexa  # noqa: E402
from wexa import pipeline  # noqa: E402
from wexa.cli import main  # noqa: E402
from wexa.comparison import Comparison  # noqa: E402

SITES = Path(__file__).with_name("golden") / "sites.csv"
CODES = list(wexa.EXAMPLE.codes)


def test_a_python_run_writes_what_the_command_writes(tmp_path):
    arguments = ["fit", str(SITES), "--units", "site", "team", "speaker", "--conversation", "team", "--codes",
                 *CODES, "--window", "3", "--groups", "site", "A", "rest", "--permutations", "99"]
    stdout = io.StringIO()
    with contextlib.redirect_stdout(stdout):
        assert main([*arguments, "--out", str(tmp_path / "command")]) == 0
    settings = pipeline.RunSettings(units=["site", "team", "speaker"], conversation=["team"], codes=CODES,
                                    window=3, groups=[("site", "A", "rest")], permutations=99)
    result = pipeline.run(settings, SITES)
    written = result.write(tmp_path / "library")
    command, library = tmp_path / "command", tmp_path / "library"
    assert written == json.loads((command / "run.json").read_text())["files"] + ["run.json"]
    for name in written[:-1]:
        assert (library / name).read_bytes() == (command / name).read_bytes(), name
    records = [json.loads((folder / "run.json").read_text()) for folder in (command, library)]
    assert records[0]["settings"] == {**records[1]["settings"], "out": str(command.absolute())}
    assert records[1]["command"] is None
    assert result.summary() == stdout.getvalue().replace(str(command), str(library))
    # The one comparison of the run: the means rotation's pair, its colours
    # and the teams where the sites were assigned.
    comparison = result.comparison
    assert isinstance(comparison, Comparison) and comparison.column == "site"
    assert comparison.levels == ("A", "B", "C") and str(comparison.groups[1]) == "rest"
    assert comparison.clusters.level == "team" and len(comparison.pairs) == 1
    assert set(comparison.colours()) == {"A", "B", "C", "rest"}


def test_a_run_with_tests_still_draws_beside_them_and_leaves_no_thread(tmp_path, monkeypatch):
    # scipy.stats is imported in a thread while the model is fitted; the
    # pictures may only be drawn in a forked process once it has ended.
    import sys
    import threading

    threads_at_drawing = []
    beside = pipeline._beside
    before = set(threading.enumerate())  # earlier tests may leave threads of their own

    def recorded(work):
        threads_at_drawing.append(set(threading.enumerate()) - before)
        return beside(work)

    monkeypatch.setattr(pipeline, "_beside", recorded)
    settings = pipeline.RunSettings(units=["site", "team", "speaker"], conversation=["team"], codes=CODES,
                                    window=3, groups=[("site", "A", "B")], permutations=19)
    result = pipeline.run(settings, SITES, out=tmp_path / "out")
    assert threads_at_drawing == [set()] and set(threading.enumerate()) - before == set()
    assert "scipy.stats" in sys.modules and result.separation["mann_whitney_p"].notna().any()


def test_a_table_run_warns_once_complete_and_describes_its_source(example_table):
    # One team per condition: the condition is confounded with the team.
    teams = [example_table.loc[example_table["condition"] == c, "team"].iloc[0] for c in ("protocol", "control")]
    table = example_table[example_table["team"].isin(teams)].copy()
    table.loc[table["speaker"] == "S1", CODES] = 0  # units without any connection
    settings = pipeline.example_settings(window=3, html=False, permutations=19)
    with pytest.warns(wexa.WexaWarning, match="confounded") as caught:
        result = pipeline.run(settings, table)
    assert [str(w.message) for w in caught] == result.warnings
    assert result.source["path"] is None and result.windows is None
    assert result.unconnected and "no connection at all" in result.unconnected[0]
    assert isinstance(result.separation, pd.DataFrame) and result.out is None
    assert "results in" not in result.summary()
    # At the prompt and in a notebook: what the run holds, and its tests.
    shown = repr(result)
    assert shown.startswith("<RunResult: data: 10 units") and "not yet: result.write(folder)" in shown
    page = result._repr_html_()
    assert "condition: tests relabel" in page and "group separation on MR1" in page and "MR1 r = " in page


@pytest.mark.parametrize("changes, message", [
    (dict(groups=[("condition", "protocol", "control")], target="condition"), "cannot be combined"),
    (dict(groups=[("condition", "rest", "control")]), "the first group must be a value"),
    (dict(covariates=["team"]), "--covariates needs --target"),
    (dict(text="speaker"), "--text needs --html"),
    (dict(picture_format="gif"), "unknown picture format"),
    (dict(tables="xlsx"), "unknown table format"),
    (dict(chunk_lines=1000), "give its path, not a table"),
    (dict(chunk_lines=1000, workers=2), "cannot be combined"),
])
def test_settings_that_cannot_work_are_refused_before_any_work(example_table, changes, message):
    settings = pipeline.RunSettings(units=["condition", "team", "speaker"], conversation=["team"], codes=CODES,
                                    window=3, **changes)
    with pytest.raises(wexa.WexaError, match=message):
        pipeline.run(settings, example_table)
