"""Research designs: more than two groups, one group against the rest,
several group pairs, fits on a subset of the units, trajectories over
segments, and results indexed by the unit key."""

import json
import warnings

import matplotlib

matplotlib.use("Agg")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
from matplotlib.colors import to_hex  # noqa: E402
from matplotlib.image import imread  # noqa: E402
from matplotlib.legend import Legend  # noqa: E402

import wexa  # noqa: E402
from wexa.cli import main  # noqa: E402

UNITS = ["condition", "team", "speaker"]
CODES = list(wexa.EXAMPLE.codes)


@pytest.fixture(scope="module")
def design_table(example_table):
    """The example with a team-level arm of four values, a speaker role and
    three meeting phases (each team's lines cut in thirds)."""
    table = example_table.copy()
    teams = sorted(table["team"].unique())
    table["arm"] = table["team"].map({team: "ABCD"[i % 4] for i, team in enumerate(teams)})
    table["arm3"] = table["team"].map({team: "xyz"[i % 3] for i, team in enumerate(teams)})
    table["role"] = np.where(table["speaker"].isin(["S1", "S2"]), "lead", "member")
    position = table.groupby("team").cumcount()
    table["phase"] = position * 3 // table.groupby("team")["team"].transform("size") + 1
    return table


@pytest.fixture(scope="module")
def design_acc(design_table):
    return wexa.accumulate(design_table, units=UNITS, conversation="team", codes=CODES, window=3,
                           segments="phase")


def centred_profiles(acc):
    weights = acc.connection_weights.to_numpy(dtype=float)
    weights = weights / np.linalg.norm(weights, axis=1, keepdims=True)
    return weights - weights.mean(axis=0)


def unit_axis(vector):
    return vector / np.linalg.norm(vector)


# --- more than two groups ---------------------------------------------------

@pytest.mark.parametrize("column, n_groups", [("arm3", 3), ("arm", 4)])
def test_every_group_of_a_column_is_summarised_and_drawn_in_its_own_colour(design_acc, column, n_groups):
    model = wexa.fit(design_acc)
    summary = wexa.group_summary(model, column, cluster=False)
    assert summary["group"].tolist() == sorted(design_acc.units[column].unique().tolist() * 2)
    assert summary.groupby("dimension")["n"].sum().tolist() == [model.accumulation.n_units] * 2
    # Means and intervals per group, recomputed here from the points.
    by_hand = model.points.groupby(column)["SVD1"].agg(["mean", "std", "count", "sem"])
    rows = summary[summary["dimension"] == "SVD1"].set_index("group")
    np.testing.assert_allclose(rows["mean"], by_hand["mean"], rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(rows["sd"], by_hand["std"], rtol=1e-12)
    from scipy import stats
    half = stats.t.ppf(0.975, by_hand["count"] - 1) * by_hand["sem"]
    np.testing.assert_allclose(rows["ci_upper"] - rows["mean"], half, rtol=1e-9)
    # The arms were given to whole teams: by default the interval is the
    # cluster-robust one over the teams of each arm.
    clustered = wexa.group_summary(model, column).set_index(["group", "dimension"])
    assert (clustered["cluster"] == "team").all()
    points = model.points.assign(x=model.points["SVD1"])
    for value, members in points.groupby(column):
        totals, counts = members.groupby("team")["x"].sum(), members.groupby("team")["x"].size()
        k, n, mean = len(totals), len(members), members["x"].mean()
        se = np.sqrt(k / (k - 1) * ((totals - mean * counts) ** 2).sum() / n**2)
        row = clustered.loc[(value, "SVD1")]
        assert row["clusters"] == k
        assert row["ci_upper"] - row["mean"] == pytest.approx(stats.t.ppf(0.975, k - 1) * se, rel=1e-9)

    ax = wexa.plot_network(model, column=column, zoom=False).axes[0]
    legends = [a for a in ax.artists if isinstance(a, Legend)] + [ax.get_legend()]
    units = next(legend for legend in legends if legend.get_title().get_text() == "units")
    assert len({to_hex(handle.get_color()) for handle in units.legend_handles}) == n_groups


def test_one_group_against_the_rest_takes_the_axis_through_their_means(design_acc):
    model = wexa.fit(design_acc, wexa.MeansRotation("arm", "A", wexa.REST))
    centred = centred_profiles(design_acc)
    in_a = (design_acc.units["arm"] == "A").to_numpy()
    expected = unit_axis(centred[in_a].mean(axis=0) - centred[~in_a].mean(axis=0))
    np.testing.assert_allclose(model.rotation["MR1"], expected, atol=1e-12)
    table = wexa.separation(model, *model.groups, permutations=19)
    assert (table.loc[0, "n_a"], table.loc[0, "n_b"]) == (in_a.sum(), (~in_a).sum())
    assert str(model.groups[2]) == "rest" and table.loc[0, "permutations"] == 19
    with pytest.raises(wexa.WexaError, match="no unit has another value of 'condition' than 'protocol'"):
        wexa.fit(design_acc, wexa.MeansRotation("condition", "protocol", wexa.REST),
                 where="condition == 'protocol'")


def test_several_group_pairs_give_one_means_axis_each(design_acc):
    pairs = [wexa.MeansRotation("condition", "protocol", "control"), wexa.MeansRotation("role", "lead", "member")]
    model = wexa.fit(design_acc, pairs)
    assert model.dimensions[:3] == ["MR1", "MR2", "SVD3"] and model.groups == ("condition", "protocol", "control")
    units, centred = design_acc.units, centred_profiles(design_acc)
    first = unit_axis(centred[(units["condition"] == "protocol").to_numpy()].mean(axis=0)
                      - centred[(units["condition"] == "control").to_numpy()].mean(axis=0))
    rest = centred - np.outer(centred @ first, first)
    lead, member = (units["role"] == "lead").to_numpy(), (units["role"] == "member").to_numpy()
    second = unit_axis(rest[lead].mean(axis=0) - rest[member].mean(axis=0))
    np.testing.assert_allclose(model.rotation["MR1"], first, atol=1e-12)
    np.testing.assert_allclose(model.rotation["MR2"], second, atol=1e-12)
    # Only MR1 is the first pair's axis whatever follows, so only its test
    # relabels; the second pair's groups get no permutation test.
    assert wexa.separation(model, "condition", "protocol", "control", permutations=19).loc[0, "permutations"] == 19
    assert wexa.separation(model, "role", "lead", "member", permutations=19)["permutations"].tolist() == [0, 0]
    for bad, message in [([], "at least one MeansRotation"),
                         ([pairs[0], "svd"], "only MeansRotation requests")]:
        with pytest.raises(wexa.WexaError, match=message):
            wexa.fit(design_acc, bad)


# --- subsets ------------------------------------------------------------------

@pytest.mark.parametrize("how", ["query", "mask", "keys"])
def test_a_fit_on_a_subset_is_the_fit_of_those_units_computed_by_hand(design_table, design_acc, how):
    chosen = (design_acc.units["condition"] == "protocol") & (design_acc.units["speaker"] != "S1")
    selection = {"query": "condition == 'protocol' and speaker != 'S1'", "mask": chosen.to_numpy(),
                 "keys": list(design_acc.connection_weights.index[chosen.to_numpy()])}[how]
    model = wexa.fit(design_acc, where=selection)
    # The sums are those of the whole accumulation: lines of the other units
    # counted in the windows, so they differ from accumulating these units'
    # lines alone.
    sums = design_acc.connection_weights[chosen.to_numpy()]
    pd.testing.assert_frame_equal(model.accumulation.connection_weights, sums)
    alone = design_table[(design_table["condition"] == "protocol") & (design_table["speaker"] != "S1")]
    own = wexa.accumulate(alone, units=UNITS, conversation="team", codes=CODES, window=3)
    assert not np.allclose(own.connection_weights.to_numpy(), sums.to_numpy())
    # By hand: unit length, centred over the selected units, SVD.
    centred = centred_profiles(model.accumulation)
    _, _, vt = np.linalg.svd(centred, full_matrices=False)
    for k in range(2):
        axis = vt[k] * np.sign(vt[k][np.argmax(np.abs(vt[k]))])
        np.testing.assert_allclose(model.rotation.iloc[:, k], axis, atol=1e-9)
        np.testing.assert_allclose(model.points.iloc[:, len(model.units.columns) + k], centred @ axis, atol=1e-9)


@pytest.mark.parametrize("selection, message", [
    ("team == 'T01' and speaker == 'S1'", "the unit selection leaves 1 of 66 units; a fit needs at least 3"),
    ("condition", "the unit selection 'condition' is not a true/false condition on the unit table"),
    ("nothing > 1", "the unit selection 'nothing > 1' failed on the unit table"),
    (np.ones(5, dtype=bool), "a unit mask needs one value per unit (66)"),
    ([("protocol", "T99", "S1")], "unit ('protocol', 'T99', 'S1') is not a unit of the accumulation"),
])
def test_a_bad_unit_selection_is_one_line(design_acc, selection, message):
    with pytest.raises(wexa.WexaError) as caught:
        wexa.fit(design_acc, where=selection)
    assert str(caught.value).startswith(message) and "\n" not in str(caught.value)


# --- trajectories -------------------------------------------------------------

def test_segments_sum_to_the_whole_and_leave_the_windows_alone(design_table, design_acc):
    whole = wexa.accumulate(design_table, units=UNITS, conversation="team", codes=CODES, window=3)
    pd.testing.assert_frame_equal(design_acc.connection_weights, whole.connection_weights)
    segments = design_acc.segments
    assert segments.unit_columns == (*UNITS, "phase") and design_acc.segment_column == "phase"
    summed = segments.connection_weights.groupby(level=UNITS).sum()
    pd.testing.assert_frame_equal(summed, whole.connection_weights, check_exact=True)
    # Each segment's sums come from windows over all lines of its meeting:
    # not from the segment's lines cut out and accumulated alone.
    alone = wexa.accumulate(design_table[design_table["phase"] == 2], units=UNITS, conversation="team",
                            codes=CODES, window=3)
    second = segments.connection_weights.xs(2, level="phase")
    assert not np.allclose(second.to_numpy(), alone.connection_weights.loc[second.index].to_numpy())


def test_trajectories_project_every_unit_segment_into_the_whole_fit(design_acc):
    model = wexa.fit(design_acc, wexa.MeansRotation("condition", "protocol", "control"))
    points = wexa.trajectories(model)
    assert len(points) == design_acc.segments.n_units and {"phase", *UNITS, "MR1"} <= set(points.columns)
    weights = design_acc.segments.normalized().to_numpy()
    fitted = design_acc.normalized().to_numpy().mean(axis=0)
    np.testing.assert_allclose(points["MR1"], (weights - fitted) @ model.rotation["MR1"].to_numpy(), atol=1e-12)
    means = wexa.trajectory_means(model, "condition")
    assert means["phase"].tolist()[:6] == [1, 1, 2, 2, 3, 3]
    protocol = means[(means["group"] == "protocol") & (means["dimension"] == "MR1")]
    expected = points[points["condition"] == "protocol"].groupby("phase")["MR1"].mean()
    np.testing.assert_allclose(protocol["mean"], expected, atol=1e-12)
    # A subset keeps the segments of its own units only.
    subset = wexa.fit(design_acc, where="condition == 'protocol'")
    assert set(wexa.trajectories(subset)["condition"]) == {"protocol"}


def test_numeric_segments_follow_their_numeric_order(design_table):
    table = design_table.assign(week=design_table["phase"].map({1: 2, 2: 10, 3: 1}))
    acc = wexa.accumulate(table, units=UNITS, conversation="team", codes=CODES, window=3, segments="week")
    means = wexa.trajectory_means(wexa.fit(acc))
    assert means["week"].drop_duplicates().tolist() == [1, 2, 10]


@pytest.mark.parametrize("column, order, expected", [
    # Named phases do not sort into time order: the order is given, as
    # values or as their text, or comes from an ordered categorical.
    ("stage", ["early", "middle", "late"], ["early", "middle", "late"]),
    ("stage", None, ["early", "late", "middle"]),
    ("ordered_stage", None, ["early", "middle", "late"]),
    ("phase", ["3", "1", "2"], [3, 1, 2]),
])
def test_segments_follow_the_given_order(design_table, column, order, expected):
    names = design_table["phase"].map({1: "early", 2: "middle", 3: "late"})
    table = design_table.assign(stage=names, ordered_stage=pd.Categorical(
        names, categories=["before", "early", "middle", "late"], ordered=True))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", wexa.WexaWarning)
        acc = wexa.accumulate(table, units=UNITS, conversation="team", codes=CODES, window=3, segments=column,
                              segment_order=order)
    assert list(acc.segment_order) == expected
    # Only text sorted for want of an order is worth a word, and the word
    # names the order used.
    assert [str(w.message) for w in caught] == ([
        "the segments of 'stage' follow the alphabetical order of its values, early -> late -> middle; give "
        "their order with segment_order (wexa fit: --segments stage early late middle, in the order they "
        "happened)"] if column == "stage" and order is None else [])
    means = wexa.trajectory_means(wexa.fit(acc))
    assert means[column].drop_duplicates().tolist() == expected


@pytest.mark.parametrize("segments, order, message", [
    ("phase", [1, 2], "segment_order leaves out 3 of segment column 'phase': give every segment once"),
    ("phase", [1, 2, 2, 3], "segment_order names 2 twice"),
    ("phase", [1, 2, 4], "segment_order names 4, which is not a value of segment column 'phase'"),
    ("phase", "123", "segment_order must be a list of the values of segment column 'phase'"),
    (None, [1, 2, 3], "segment_order needs segments=COLUMN"),
])
def test_a_bad_segment_order_is_one_line(design_table, segments, order, message):
    with pytest.raises(wexa.WexaError) as caught:
        wexa.accumulate(design_table, units=UNITS, conversation="team", codes=CODES, window=3,
                        segments=segments, segment_order=order)
    assert str(caught.value).startswith(message) and "\n" not in str(caught.value)


@pytest.mark.parametrize("change, segments, message", [
    (lambda t: t.assign(phase=t["phase"].where(t.index != 5)), "phase",
     "segment column 'phase' has a missing value (first at data row 6): every line needs a segment"),
    (None, "speaker", "segment column 'speaker' is also a unit column"),
    (None, "Idea", "segment column 'Idea' is also a code column"),
    (None, "week", "segment column 'week' not found in the data"),
    (None, ["phase"], "segments must be one column name"),
])
def test_bad_segments_are_one_line(design_table, change, segments, message):
    table = change(design_table) if change else design_table
    with pytest.raises(wexa.WexaError) as caught:
        wexa.accumulate(table, units=UNITS, conversation="team", codes=CODES, window=3, segments=segments)
    assert str(caught.value).startswith(message)


def test_trajectories_need_segments(example_model):
    with pytest.raises(wexa.WexaError, match="has no segments: accumulate with segments=COLUMN"):
        wexa.trajectories(example_model)


# --- indexing by the unit key -------------------------------------------------

def test_profiles_and_points_are_indexed_by_the_unit_key(design_acc):
    model = wexa.fit(design_acc, wexa.MeansRotation("condition", "protocol", "control"))
    key = ("protocol", "T02", "S3")
    assert design_acc.connection_weights.index.names == UNITS
    position = design_acc.connection_weights.index.get_loc(key)
    np.testing.assert_array_equal(design_acc.connection_weights.loc[key], design_acc.connection_weights.iloc[position])
    assert model.points.loc[key, "MR1"] == model.points["MR1"].iloc[position]
    assert list(model.points.index) == list(design_acc.connection_weights.index)
    # The unit columns stay columns, and pandas can still group by them.
    assert list(model.points.columns[:len(design_acc.units.columns)]) == list(design_acc.units.columns)
    model.points.groupby("team")["MR1"].mean()
    # A mask on the unit table selects the same rows of the profiles.
    protocol = design_acc.connection_weights.loc[design_acc.units["condition"] == "protocol"]
    assert len(protocol) == int((design_acc.units["condition"] == "protocol").sum())


# --- the command --------------------------------------------------------------

@pytest.fixture(scope="module")
def design_csv(design_table, tmp_path_factory):
    path = tmp_path_factory.mktemp("designs") / "data.csv"
    teams = sorted(design_table["team"].unique())[:8]
    design_table[design_table["team"].isin(teams)].to_csv(path, index=False)
    return str(path)


FIT = ["--units", *UNITS, "--conversation", "team", "--codes", *CODES, "--window", "3", "--permutations", "19",
       "--ccd-permutations", "19"]


def run(capsys, data, out, *extra):
    status = main(["fit", data, *FIT, *extra, "--out", str(out)])
    return status, capsys.readouterr()


def test_command_compares_all_groups_and_draws_their_trajectories(design_csv, tmp_path, capsys):
    status, captured = run(capsys, design_csv, tmp_path / "out", "--groups", "arm", "--segments", "phase")
    assert status == 0 and captured.err == ""
    assert "rotation: SVD; units coloured by the 4 values of arm" in captured.out
    summary = pd.read_csv(tmp_path / "out" / "group_summary.csv")
    assert sorted(summary["group"].unique()) == ["A", "B", "C", "D"]
    paths = pd.read_csv(tmp_path / "out" / "trajectories.csv")
    assert list(paths.columns[:4]) == [*UNITS, "phase"] and sorted(paths["phase"].unique()) == [1, 2, 3]
    assert imread(tmp_path / "out" / "trajectories.png").shape[0] > 500
    assert not (tmp_path / "out" / "separation.csv").exists()


def test_command_warns_when_text_segments_are_only_sorted(design_table, tmp_path, capsys):
    data = tmp_path / "data.csv"
    teams = sorted(design_table["team"].unique())[:8]
    table = design_table[design_table["team"].isin(teams)]
    table.assign(stage=table["phase"].map({1: "pre", 2: "mid", 3: "post"})).to_csv(data, index=False)
    status, captured = run(capsys, str(data), tmp_path / "out", "--segments", "stage")
    assert status == 0
    assert captured.err == ("wexa: warning: the segments of 'stage' follow the alphabetical order of its values, "
                            "mid -> post -> pre; give their order with segment_order (wexa fit: --segments stage "
                            "mid post pre, in the order they happened)\n")
    status, captured = run(capsys, str(data), tmp_path / "out", "--segments", "stage", "pre", "mid", "post")
    assert status == 0 and captured.err == ""


def test_command_takes_the_segment_order(design_csv, tmp_path, capsys):
    status, captured = run(capsys, design_csv, tmp_path / "out", "--segments", "phase", "3", "1", "2")
    assert status == 0, captured.err
    assert json.loads((tmp_path / "out" / "run.json").read_text())["settings"]["segment_order"] == ["3", "1", "2"]
    status, captured = run(capsys, design_csv, tmp_path / "bad", "--segments", "phase", "3", "1")
    assert status == 1 and captured.err.count("\n") == 1 and "segment_order leaves out 2" in captured.err
    assert not (tmp_path / "bad").exists()


def test_command_fits_several_pairs_on_a_subset(design_csv, tmp_path, capsys):
    status, captured = run(capsys, design_csv, tmp_path / "out", "--groups", "condition", "protocol", "control",
                           "--groups", "role", "lead", "rest", "--where", "speaker != 'S1'")
    assert status == 0, captured.err
    points = pd.read_csv(tmp_path / "out" / "points.csv")
    assert "S1" not in set(points["speaker"]) and {"MR1", "MR2"} <= set(points.columns)
    assert "units fitted:" in captured.out and "group separation on MR2: lead" in captured.out
    separation = pd.read_csv(tmp_path / "out" / "separation.csv")
    assert separation[["column", "a", "b"]].drop_duplicates().values.tolist() == [
        ["condition", "protocol", "control"], ["role", "lead", "rest"]]


@pytest.mark.parametrize("extra, message", [
    (["--groups", "arm", "A"], "--groups takes COLUMN A B (or COLUMN A rest), or COLUMN alone, got 'arm A'"),
    (["--groups", "arm", "rest", "A"], "--groups arm rest A: the first group must be a value of arm"),
    (["--groups", "arm", "--groups", "role", "lead", "member"], "--groups COLUMN (all values of one column) "
                                                                "cannot be combined"),
    (["--groups", "nothing"], "group column 'nothing' is not a unit column"),
    (["--where", "team == 'T01' and speaker == 'S1'"], "the unit selection leaves 1 of"),
    (["--where", "team"], "the unit selection 'team' is not a true/false condition"),
    (["--segments", "nothing"], "segment column 'nothing' not found in the data"),
    (["--segments", "phase", "--chunk-lines", "500"], "--segments needs the whole table in memory"),
])
def test_command_reports_bad_designs_in_one_line(design_csv, tmp_path, capsys, extra, message):
    status, captured = run(capsys, design_csv, tmp_path / "out", *extra)
    assert status == 1 and captured.out == ""
    assert captured.err.startswith(f"wexa: error: {message}") and captured.err.count("\n") == 1
    assert not (tmp_path / "out").exists()


def test_rest_cannot_be_a_value_of_the_column(design_table, tmp_path, capsys):
    frame = design_table.assign(arm=design_table["arm"].replace("B", "rest"))
    data = tmp_path / "data.csv"
    frame[frame["team"].isin(sorted(frame["team"].unique())[:8])].to_csv(data, index=False)
    status, captured = run(capsys, str(data), tmp_path / "out", "--groups", "arm", "A", "rest")
    assert status == 1 and "has a value 'rest', so 'rest' cannot mean all other units" in captured.err
