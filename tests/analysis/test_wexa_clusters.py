"""Inference at the level where the labels were assigned: whole clusters
relabelled, exact enumeration, untestable designs, held-out effect sizes,
cluster-robust intervals, several groups and held-out units."""
import itertools
import warnings

import numpy as np
import pandas as pd
import pytest

import _libwexa
import wexa
from wexa import permutation
from wexa.cli import main
from wexa.design import column_clusters, find_clusters
from wexa._separation import holm
from wexa.simulation import NestedDesign, nested_table

CODES = [f"C{k}" for k in range(6)]
UNITS = ["group", "team", "speaker"]
MEANS = wexa.MeansRotation("group", "a", "b")


def nested_model(design=NestedDesign(), seed=0, rotation=wexa.MeansRotation("group", "a", "b")):
    table = nested_table(design, seed)
    acc = wexa.accumulate(table, units=UNITS, conversation="team", codes=CODES, window=3)
    return wexa.fit(acc, rotation)


@pytest.fixture(scope="module")
def teams_differ():
    """Eight teams, labels given per team, strong team differences and no
    difference between the labels."""
    return nested_model(NestedDesign(teams=8, team_effect=1.2), seed=3)


# --- the level of assignment ------------------------------------------------

def test_the_level_is_the_coarsest_that_holds_the_labels(teams_differ):
    acc = teams_differ.accumulation
    units = acc.units
    labelled = np.ones(len(units), dtype=bool)
    codes = pd.factorize(units["group"])[0]
    found = find_clusters(units, acc.unit_columns, acc.conversation_columns, "group", labelled, codes)
    assert (found.level, found.key, found.how, found.n) == ("team", ("group", "team"), "detected", 8)
    # A column that copies the group names the labels, not a level: the
    # labels of the copy were given to the teams too.
    copied = find_clusters(units, acc.unit_columns, acc.conversation_columns, "copy", labelled, codes)
    assert copied.level == "team"
    # A label that varies within teams is relabelled unit by unit.
    mixed = np.arange(len(units)) % 2
    assert find_clusters(units, acc.unit_columns, acc.conversation_columns, "other", labelled,
                         mixed).level == "units"
    with pytest.raises(wexa.WexaError, match=r"^the groups of 'other' vary within the clusters of 'team'"):
        find_clusters(units, acc.unit_columns, acc.conversation_columns, "other", labelled, mixed, "team")
    with pytest.raises(wexa.WexaError, match=r"^cluster column 'nothing' is not a unit column"):
        find_clusters(units, acc.unit_columns, acc.conversation_columns, "group", labelled, codes, "nothing")


def test_whole_teams_relabelled_where_single_speakers_find_a_difference_that_is_not_there(teams_differ):
    # 8 teams, 4 per label: 70 distinct relabellings, all of them enumerated.
    by_team = wexa.separation(teams_differ, "group", "a", "b", permutations=999).iloc[0]
    assert by_team["cluster"] == "team" and (by_team["clusters_a"], by_team["clusters_b"]) == (4, 4)
    assert by_team["p_exact"] and by_team["permutations"] == 70
    assert by_team["p_min"] == pytest.approx(2 / 70)  # |t| is the same for a relabelling and its mirror
    assert by_team["p_permutation"] > 0.2
    with pytest.warns(wexa.WexaWarning, match=r"^group is constant within each team, but units are relabelled"):
        by_speaker = wexa.separation(teams_differ, "group", "a", "b", permutations=999, cluster=False).iloc[0]
    assert by_speaker["cluster"] == "units" and by_speaker["p_permutation"] < 0.01


def test_exact_p_is_the_share_of_all_relabellings_of_whole_clusters(teams_differ):
    model = teams_differ
    in_a = (model.units["group"] == "a").to_numpy()
    team = model.units["team"].to_numpy()
    teams = sorted(set(team))
    weights = model.connection_weights.to_numpy()
    centred = weights - weights.mean(axis=0)

    def abs_t(members_a):
        mask = np.isin(team, members_a)
        axis = centred[mask].mean(axis=0) - centred[~mask].mean(axis=0)
        x = centred @ (axis / np.linalg.norm(axis))
        xa, xb = x[mask], x[~mask]
        return abs(xa.mean() - xb.mean()) / np.sqrt(xa.var(ddof=1) / len(xa) + xb.var(ddof=1) / len(xb))

    observed = abs_t(sorted(set(team[in_a])))
    values = [abs_t(list(chosen)) for chosen in itertools.combinations(teams, 4)]
    expected = np.mean(np.array(values) >= observed * (1 - 1e-9))
    result = wexa.separation(model, "group", "a", "b", permutations=999).iloc[0]
    assert result["p_permutation"] == pytest.approx(expected, abs=1e-12)


def test_drawn_cluster_relabellings_keep_each_relabelling_own_group_sizes():
    # Clusters of very different sizes: the group sizes and weights change
    # with every relabelling; the closed form must follow them.
    rng = np.random.default_rng(5)
    sizes = [1, 2, 7, 3, 9, 1, 4, 2]
    ids = np.repeat(np.arange(len(sizes)), sizes)
    centred = rng.normal(size=(len(ids), 5))
    centred -= centred.mean(axis=0)
    in_a = np.isin(ids, [0, 2, 4, 6])
    in_b = ~in_a
    for orders in permutation.relabellings(len(ids), np.arange(len(ids)), 5, seed=1, clusters=ids):
        flags_a = permutation.flag_columns(in_a, orders)
        flags_b = permutation.flag_columns(in_b, orders)
        coordinates = permutation.closed_form_coordinates(centred, permutation.means_weights(flags_a, flags_b))
        fast = permutation.abs_welch(coordinates, flags_a, flags_b)
        for k, order in enumerate(orders):
            a = in_a[order]
            assert len(set(ids[a])) == 4 and all(len(set(a[ids == c])) == 1 for c in range(len(sizes)))
            pair = (np.flatnonzero(a).tolist(), np.flatnonzero(~a).tolist())
            axis = _libwexa.means_rotation(centred, [pair])["rotation"][:, 0]
            x = centred @ axis
            slow = abs(x[a].mean() - x[~a].mean()) / np.sqrt(x[a].var(ddof=1) / a.sum()
                                                             + x[~a].var(ddof=1) / (~a).sum())
            assert fast[k] == pytest.approx(slow, rel=1e-9)


def test_singleton_clusters_draw_the_plain_relabellings():
    pool = np.array([0, 2, 3, 5, 8])
    plain = np.concatenate(list(permutation.relabellings(10, pool, 7, seed=4)))
    clustered = np.concatenate(list(permutation.relabellings(10, pool, 7, seed=4, clusters=np.arange(10))))
    np.testing.assert_array_equal(plain, clustered)


def test_one_team_per_label_has_no_test():
    model = nested_model(NestedDesign(teams=2), seed=1)
    with pytest.warns(wexa.WexaWarning, match=r"^group is confounded with team: one team per group"):
        row = wexa.separation(model, "group", "a", "b").iloc[0]
    assert np.isnan(row["p_permutation"]) and row["permutations"] == 0 and np.isnan(row["d_heldout"])
    assert "confounded" in row["note"]


# --- effect sizes and intervals ----------------------------------------------

def test_held_out_effect_is_not_inflated_by_the_choice_of_the_axis():
    design = NestedDesign(teams=12, team_effect=0.3, lines=(60, 90))
    rows = [wexa.separation(nested_model(design, seed=seed), "group", "a", "b", permutations=0).iloc[0]
            for seed in range(16)]
    in_sample = np.median([row["cohens_d"] for row in rows])
    held_out = np.median([row["d_heldout"] for row in rows])
    assert in_sample > 0.8 and abs(held_out) < 0.4
    assert all(row["d_method"] == "cross-fitted" and row["d_heldout_lower"] < row["d_heldout"]
               < row["d_heldout_upper"] for row in rows)


# An SVD and a means rotation of one pair take their refits' leading axes
# from Gram matrices; other rotations are refitted whole.
@pytest.mark.parametrize("rotation, dims", [(MEANS, 2), (MEANS, 4), ("svd", 3),
                                            (wexa.MeansRotation("group", "b", wexa.REST), 2),
                                            (wexa.GeneralizedRotation("group"), 2)],
                         ids=["means", "means 4 dims", "svd", "rest", "generalized"])
def test_goodness_of_fit_interval_refits_without_each_cluster(teams_differ, rotation, dims):
    # Eight teams: each jackknife group is one team, and leaving it out is
    # the fit of the other seven.
    acc = teams_differ.accumulation
    model = wexa.fit(acc, rotation, cluster="team", dims=dims)
    from scipy import stats

    z = np.array([np.arctanh(wexa.fit(acc, rotation, dims=dims, where=(acc.units["team"] != team).to_numpy())
                             .goodness_of_fit["r"].to_numpy()) for team in sorted(acc.units["team"].unique())])
    se = np.sqrt(7 / 8 * ((z - z.mean(axis=0)) ** 2).sum(axis=0))
    centre, half = np.arctanh(model.goodness_of_fit["r"].to_numpy()), stats.t.ppf(0.975, 7) * se
    np.testing.assert_allclose(model.goodness_of_fit["ci_lower"], np.tanh(centre - half), rtol=1e-9)
    np.testing.assert_allclose(model.goodness_of_fit["ci_upper"], np.tanh(centre + half), rtol=1e-9)
    # The points and the fit itself do not depend on the clusters.
    plain = wexa.fit(acc, rotation, dims=dims)
    np.testing.assert_array_equal(model.goodness_of_fit["r"], plain.goodness_of_fit["r"])
    assert (plain.goodness_of_fit["jackknife"] == "units").all()


def test_fit_names_the_clusters_of_its_interval(teams_differ):
    acc = teams_differ.accumulation
    model = wexa.fit(acc, cluster="team")
    assert model.cluster == "team" and (model.goodness_of_fit["jackknife"] == "team").all()
    assert (wexa.fit(acc).goodness_of_fit["jackknife"] == "units").all()
    with pytest.raises(wexa.WexaError, match=r"^cluster column 'room' is not a unit column"):
        wexa.fit(acc, cluster="room")


# --- several groups ----------------------------------------------------------

def test_several_groups_omnibus_and_holm_adjusted_pairs():
    design = NestedDesign(teams=9, groups=("a", "b", "c"))
    null = nested_model(design, seed=2, rotation="svd")
    table = wexa.group_differences(null, "group", permutations=199)
    assert table["comparison"].tolist() == ["all groups", "a vs b", "a vs c", "b vs c"]
    assert (table["cluster"] == "team").all() and table["clusters"].tolist() == [9, 6, 6, 6]
    # Three teams against three: 20 relabellings, enumerated.
    assert table["p_exact"][1:].all() and (table["permutations"][1:] == 20).all()
    assert table["p_permutation"][0] > 0.05
    pairs = table["p_permutation"][1:].to_numpy()
    np.testing.assert_allclose(table["p_holm"][1:], holm(pairs))
    assert (table["p_holm"][1:].to_numpy() >= pairs).all()
    shifted = nested_model(NestedDesign(teams=12, groups=("a", "b", "c"), shift=1.5, team_effect=0.3), seed=2,
                           rotation="svd")
    assert wexa.group_differences(shifted, "group", permutations=199)["p_permutation"][0] < 0.05


def test_holm_adjustment():
    np.testing.assert_allclose(holm(np.array([0.01, 0.04, 0.03, np.nan])), [0.03, 0.06, 0.06, np.nan])


# --- held-out units ------------------------------------------------------------

def test_a_projection_of_held_out_teams_is_tested_and_drawn():
    acc = nested_model(NestedDesign(teams=16, shift=1.0, team_effect=0.3), seed=4).accumulation
    teams = acc.units[["group", "team"]].drop_duplicates()
    fitted = teams.groupby("group")["team"].apply(lambda s: list(s)[::2]).sum()
    chosen = acc.units["team"].isin(fitted).to_numpy()
    model = wexa.fit(acc, wexa.MeansRotation("group", "a", "b"), where=chosen)
    held_out = model.project(acc.subset(~chosen))
    row = wexa.separation(held_out, "group", "a", "b", permutations=199).iloc[0]
    # The axis was fixed without these units: the test needs no refit, and it
    # counts teams, so Welch (which counts speakers) only describes.
    assert row["cluster"] == "team" and row["d_method"] == "fixed axis" and row["descriptive"]
    assert row["p_permutation"] < 0.05 and row["d_heldout"] > 0
    summary = wexa.group_summary(held_out, "group")
    assert (summary["cluster"] == "team").all() and (summary["clusters"] == 4).all()
    assert len(wexa.plot_network(held_out, zoom=False).axes) >= 1
    with pytest.raises(wexa.WexaError, match=r"^the projection holds \d+ units that the model was fitted to"):
        wexa.separation(model.project(acc), "group", "a", "b")


# --- the command -----------------------------------------------------------------

@pytest.fixture(scope="module")
def nested_csv(tmp_path_factory):
    path = tmp_path_factory.mktemp("nested") / "nested.csv"
    nested_table(NestedDesign(teams=9, groups=("a", "b", "c")), 7).to_csv(path, index=False)
    return str(path)


FIT = ["--units", *UNITS, "--conversation", "team", "--codes", *CODES, "--window", "3", "--permutations", "99"]


def test_command_compares_several_groups_at_team_level(nested_csv, tmp_path, capsys):
    assert main(["fit", nested_csv, *FIT, "--groups", "group", "--out", str(tmp_path / "out")]) == 0
    out = capsys.readouterr().out
    assert "design: group is constant within each team: whole teams relabelled; intervals over teams" in out
    assert "group differences, all groups (" in out and "Holm-adjusted p = " in out
    table = pd.read_csv(tmp_path / "out" / "group_differences.csv")
    assert table["comparison"].tolist() == ["all groups", "a vs b", "a vs c", "b vs c"]
    import json

    record = json.loads((tmp_path / "out" / "run.json").read_text())
    assert record["design"] == {"column": "group", "cluster": "team", "key": ["group", "team"],
                                "how": "detected", "clusters": 9}
    assert record["settings"]["cluster"] is None


def test_command_cluster_none_warns_and_bad_levels_are_one_line(nested_csv, tmp_path, capsys):
    assert main(["fit", nested_csv, *FIT, "--groups", "group", "a", "b", "--cluster", "none",
                 "--out", str(tmp_path / "units")]) == 0
    captured = capsys.readouterr()
    assert "wexa: warning: group is constant within each team, but units are relabelled" in captured.err
    assert "design: group is constant within each team, but --cluster none relabels single units" in captured.out
    for level, message in (("room", "cluster column 'room' is not a unit column"),
                           ("speaker", None)):
        status = main(["fit", nested_csv, *FIT, "--groups", "group", "a", "b", "--cluster", level,
                       "--out", str(tmp_path / level)])
        captured = capsys.readouterr()
        if message is None:
            assert status == 0  # the whole unit key: units
        else:
            assert status == 1 and captured.err == (f"wexa: error: {message}; it must exist and have one value per "
                                                    f"unit (unit columns: group, team, speaker)\n")


def test_held_out_effect_matches_its_unit_by_unit_definition(teams_differ):
    # The cross-fitted coordinates and the cluster bootstrap are computed
    # from masked products and per-cluster totals; here from their
    # definitions, unit by unit.
    from wexa import _separation as sep

    model = teams_differ
    acc = model.accumulation
    clusters = column_clusters(model, "group")
    assert clusters.level == "team"
    in_a, in_b = (acc.units["group"] == "a").to_numpy(), (acc.units["group"] == "b").to_numpy()
    coordinates = sep._crossfitted_coordinates(model, "group", in_a, in_b, clusters, seed=4)
    profiles = model.connection_weights.to_numpy()
    folds = sep._folds(clusters, in_a, in_b, 4)
    for fold in range(folds.max() + 1):
        held = folds == fold
        train = ~np.isin(clusters.ids, np.unique(clusters.ids[held]))
        centred = profiles[train] - profiles[train].mean(axis=0)
        axis = centred[in_a[train]].mean(axis=0) - centred[in_b[train]].mean(axis=0)
        expected = (profiles[held] - profiles[train].mean(axis=0)) @ (axis / np.linalg.norm(axis))
        np.testing.assert_allclose(coordinates[held], expected, rtol=1e-12, atol=1e-14)

    rng = np.random.default_rng([7, 1])
    d = []
    draws = []
    for mask in (in_a, in_b):
        members, position = np.unique(clusters.ids[mask], return_inverse=True)
        # Each resample draws as many clusters as the group has, with
        # replacement, 64 resamples at a time.
        k = len(members)
        picks = np.concatenate([rng.integers(0, k, size=(min(64, 999 - start), k)) for start in range(0, 999, 64)])
        counts = np.array([np.bincount(row, minlength=k) for row in picks])
        draws.append((counts[:, position.ravel()].astype(float), coordinates[mask]))
    (wa, xa), (wb, xb) = draws
    for r in range(999):
        a, b = np.repeat(xa, wa[r].astype(int)), np.repeat(xb, wb[r].astype(int))
        d.append(sep._hedges(a, b))
    expected = np.percentile(np.array(d)[np.isfinite(d)], [2.5, 97.5])
    np.testing.assert_allclose(sep._bootstrap_interval(coordinates, in_a, in_b, clusters.ids, 7), expected,
                               rtol=1e-10)


def test_jackknife_node_fits_from_group_sums_match_the_full_fits(monkeypatch):
    # A code that one team alone uses leaves the normal equations of the
    # refit without that team singular: that refit takes the full node fit.
    from wexa import model as model_module

    table = nested_table(NestedDesign(teams=8, team_effect=1.2), 3)
    table.loc[table["team"] != sorted(table["team"].unique())[0], "C5"] = 0
    acc = wexa.accumulate(table, units=UNITS, conversation="team", codes=CODES, window=3)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fast = wexa.fit(acc, MEANS, cluster="team").goodness_of_fit
        monkeypatch.setattr(model_module._NodeSums, "of", classmethod(lambda cls, *args: None))
        full = wexa.fit(acc, MEANS, cluster="team").goodness_of_fit
    np.testing.assert_allclose(fast[["ci_lower", "ci_upper"]], full[["ci_lower", "ci_upper"]], rtol=1e-12)
