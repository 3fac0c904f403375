"""Figures that researchers publish: goodness of fit, permutation tests of
group separation and of a target, axis signs, independence of row order."""
import contextlib
import io
import warnings
from dataclasses import replace

import numpy as np
import pandas as pd
import pytest

import _libwexa
import wexa
from wexa import permutation
from wexa.cli import main
from wexa.goodness import point_centroid_fit

MEANS = wexa.MeansRotation("condition", "protocol", "control")


def with_unit_column(acc, name, values):
    return replace(acc, units=acc.units.assign(**{name: values}))


def centred_profiles(acc):
    weights = acc.normalized().to_numpy()
    return weights - weights.mean(axis=0)


# --- goodness of fit -------------------------------------------------------

def test_fit_figure_is_the_pair_correlation_over_all_ordered_pairs_and_ignores_unit_order():
    rng = np.random.default_rng(3)
    x = rng.normal(size=(9, 2))
    y = x + rng.normal(scale=0.5, size=(9, 2))
    r = point_centroid_fit(x, y)[:, 0]
    dx, dy = x[:, None, :] - x[None, :, :], y[:, None, :] - y[None, :, :]
    uncentred = (dx * dy).sum(axis=(0, 1)) / np.sqrt((dx * dx).sum(axis=(0, 1)) * (dy * dy).sum(axis=(0, 1)))
    np.testing.assert_allclose(r, uncentred, rtol=1e-12)
    order = rng.permutation(9)
    np.testing.assert_allclose(point_centroid_fit(x[order], y[order]), point_centroid_fit(x, y), rtol=1e-12)
    # The stated pairwise figure centres the differences over i < j, so it
    # moves with the order of the units.
    pairwise = _libwexa.wexa_correlation(x, y)[:, 0]
    assert np.abs(_libwexa.wexa_correlation(x[order], y[order])[:, 0] - pairwise).max() > 1e-6


def test_fit_interval_is_the_jackknife_over_units_on_fishers_z():
    rng = np.random.default_rng(4)
    x = rng.normal(size=(12, 3))
    y = 0.8 * x + rng.normal(scale=0.6, size=(12, 3))
    result = point_centroid_fit(x, y, conf_level=0.9)
    from scipy import stats

    for j in range(3):
        z = np.array([np.arctanh(np.corrcoef(np.delete(x[:, j], i), np.delete(y[:, j], i))[0, 1])
                      for i in range(12)])
        se = np.sqrt(11 / 12 * ((z - z.mean()) ** 2).sum())
        centre, half = np.arctanh(result[j, 0]), stats.t.ppf(0.95, 11) * se
        np.testing.assert_allclose(result[j, 1:], np.tanh([centre - half, centre + half]), rtol=1e-9)


def test_fit_interval_edges():
    x = np.array([[0.0, 1.0], [1.0, 1.0], [2.0, 1.0], [4.0, 1.0]])
    result = point_centroid_fit(x, x.copy())
    np.testing.assert_array_equal(result[0], [1.0, 1.0, 1.0])  # a perfect fit
    assert np.isnan(result[1]).all()  # no spread: no correlation
    three = point_centroid_fit(np.array([[0.0], [1.0], [3.0]]), np.array([[0.0], [2.0], [2.5]]))
    np.testing.assert_array_equal(three[0, 1:], [-1.0, 1.0])  # two units left: no information


def test_model_reports_both_fit_figures(example_model):
    fit = example_model.goodness_of_fit
    points = example_model.point_matrix(2)
    centroids = example_model.centroids[["MR1", "SVD2"]].to_numpy()
    np.testing.assert_array_equal(fit[["pairwise_r", "pairwise_ci_lower", "pairwise_ci_upper"]].to_numpy(),
                                  _libwexa.wexa_correlation(points, centroids))
    for j in range(2):
        assert fit["r"][j] == pytest.approx(np.corrcoef(points[:, j], centroids[:, j])[0, 1], abs=1e-12)
    # 66 units, not 2145 pairs: the honest interval is the wider one.
    assert ((fit["ci_upper"] - fit["ci_lower"]) > (fit["pairwise_ci_upper"] - fit["pairwise_ci_lower"])).all()


# --- closed forms of the relabelled axes -----------------------------------

def test_relabelled_means_axis_is_the_core_means_rotation(example_accumulation):
    centred = centred_profiles(example_accumulation)
    rng = np.random.default_rng(5)
    labels = rng.integers(0, 3, size=len(centred))  # 0 = a, 1 = b, 2 = neither
    in_a, in_b = labels == 0, labels == 1
    coordinates = permutation.closed_form_coordinates(centred, (in_a / in_a.sum() - in_b / in_b.sum())[:, None])
    core = _libwexa.means_rotation(centred, [(np.flatnonzero(in_a).tolist(), np.flatnonzero(in_b).tolist())])
    expected = centred @ core["rotation"][:, 0]
    np.testing.assert_allclose(np.abs(coordinates[:, 0] @ expected), expected @ expected, rtol=1e-10)


@pytest.mark.parametrize("categorical", [False, True])
def test_relabelled_generalized_axis_without_covariates_is_the_core_axis(example_accumulation, categorical):
    centred = centred_profiles(example_accumulation)
    rng = np.random.default_rng(6)
    target = rng.integers(0, 3, size=len(centred)).astype(float) if categorical else rng.normal(size=len(centred))
    model_matrix = (np.column_stack([target == 1, target == 2]).astype(float) if categorical
                    else target[:, None])
    core = wexa.rotations.generalized_axis(centred, model_matrix, target,
                                           target_columns=range(model_matrix.shape[1]),
                                           categorical=categorical, n_groups=3 if categorical else 0,
                                           n_lambda=50, k_folds=5, lasso_eps=0.01)
    expected = centred @ core["rotation"][:, 0]
    coordinates = permutation.closed_form_coordinates(centred, (target - target.mean())[:, None])[:, 0]
    np.testing.assert_allclose(np.abs(coordinates @ expected), expected @ expected, rtol=1e-10)


# --- permutation tests ------------------------------------------------------

def random_profiles_table(n_units, seed):
    rng = np.random.default_rng(seed)
    rows = [{"unit": f"u{u:02d}", "line": line, **{c: int(rng.random() < 0.3) for c in "ABCDEFGH"}}
            for u in range(n_units) for line in range(10)]
    return pd.DataFrame(rows)


def test_permutation_test_holds_its_level_on_null_data_where_welch_does_not():
    acc = wexa.accumulate(random_profiles_table(20, seed=1), units="unit", conversation="unit",
                          codes=list("ABCDEFGH"), window=2)
    rng = np.random.default_rng(7)
    welch, permuted = [], []
    for _ in range(40):
        labelled = with_unit_column(acc, "arm", rng.permutation(np.repeat(["x", "y"], 10)))
        model = wexa.fit(labelled, wexa.MeansRotation("arm", "x", "y"))
        row = wexa.separation(model, "arm", "x", "y", permutations=99, seed=int(rng.integers(1000))).iloc[0]
        assert row["descriptive"] and row["permutations"] == 99
        welch.append(row["p"])
        permuted.append(row["p_permutation"])
    welch, permuted = np.array(welch), np.array(permuted)
    assert (welch < 0.05).mean() > 0.8  # the axis was built to separate the labels
    assert (permuted < 0.05).mean() <= 0.15
    assert 0.3 < permuted.mean() < 0.7


def test_permutation_tests_find_a_real_group_difference(example_accumulation, example_model):
    compared = wexa.separation(example_model, "condition", "protocol", "control", permutations=199)
    assert compared["p_permutation"][0] == pytest.approx(1 / 200)
    assert compared["mann_whitney_p"][0] < 1e-6
    # Later axes of a rotation chosen with these labels carry no test.
    assert np.isnan(compared["p_permutation"][1]) and compared["permutations"][1] == 0
    # On SVD axes the labels chose nothing: the axes stay fixed. Where units
    # are independent, Welch is a test too; here speakers share their team,
    # so it only describes.
    svd = wexa.fit(example_accumulation, "svd")
    fixed = wexa.separation(svd, "condition", "protocol", "control", permutations=199)
    assert fixed["descriptive"].all() and (fixed["permutations"] == 199).all()
    assert fixed["p_permutation"][0] == pytest.approx(1 / 200)
    with pytest.warns(wexa.WexaWarning, match="constant within each team, but units are relabelled"):
        units = wexa.separation(svd, "condition", "protocol", "control", permutations=199, cluster=False)
    assert not units["descriptive"].any() and (units["cluster"] == "units").all()
    assert units["p_permutation"][1] == pytest.approx(units["p"][1], abs=0.1)


def test_target_association_of_the_first_generalized_axis(example_accumulation):
    units = example_accumulation.units
    rng = np.random.default_rng(8)
    signal = (units["condition"] == "protocol") * 1.0 + rng.normal(scale=0.3, size=len(units))
    acc = with_unit_column(example_accumulation, "score", signal.to_numpy())
    acc = with_unit_column(acc, "noise", rng.normal(size=len(units)))
    strong = wexa.target_association(wexa.fit(acc, wexa.GeneralizedRotation("score")), permutations=99)
    assert strong["statistic"][0] == "r" and strong["value"][0] > 0.5
    assert strong["p_permutation"][0] <= 0.02 and strong["method"][0] == "closed form"
    # A pure-noise target still gets an axis that correlates with it; only the
    # refitted permutation distribution shows that this is nothing.
    noise = wexa.target_association(wexa.fit(acc, wexa.GeneralizedRotation("noise")), permutations=99)
    assert noise["value"][0] > 0.2 and noise["p_permutation"][0] > 0.5
    levels = wexa.target_association(wexa.fit(acc, wexa.GeneralizedRotation("team")), permutations=19)
    assert levels["statistic"][0] == "eta_squared" and 0 < levels["value"][0] < 1
    refit = wexa.target_association(wexa.fit(acc, wexa.GeneralizedRotation("score", covariates=("noise",))),
                               permutations=9)
    assert refit["method"][0] == "refit" and refit["permutations"][0] == 9
    assert refit["p_permutation"][0] == pytest.approx(0.1)


@pytest.mark.parametrize("settings, message", [
    (dict(permutations=-1), "permutations must be a whole number >= 0, got -1"),
    (dict(permutations=2.5), "permutations must be a whole number >= 0, got 2.5"),
    (dict(seed=-3), "seed must be a whole number >= 0, got -3"),
    (dict(permutations=10 ** 9), "permutations must be at most 1000000, got 1000000000"),
])
def test_permutation_settings_are_checked(example_model, settings, message):
    with pytest.raises(wexa.WexaError) as caught:
        wexa.separation(example_model, "condition", "protocol", "control", **settings)
    assert str(caught.value) == message


def test_target_association_needs_a_generalized_model(example_model):
    with pytest.raises(wexa.WexaError, match="^target_association needs a model fitted with a "
                                             "GeneralizedRotation$"):
        wexa.target_association(example_model)


def test_separation_counts_units_in_neither_group_and_skips_other_pairs(example_accumulation):
    arm = np.where(example_accumulation.units["team"].isin(["T01", "T02"]), "pilot",
                   example_accumulation.units["condition"])
    acc = with_unit_column(example_accumulation, "arm", arm)
    model = wexa.fit(acc, wexa.MeansRotation("arm", "protocol", "control"))
    compared = wexa.separation(model, "arm", "protocol", "control", permutations=19)
    assert compared["n_neither"][0] == (arm == "pilot").sum() > 0
    assert compared["n_a"][0] + compared["n_b"][0] + compared["n_neither"][0] == acc.n_units
    # Other groups of the column that chose the axis: descriptive, no test.
    other = wexa.separation(model, "arm", "pilot", "control", permutations=19).iloc[0]
    assert other["descriptive"] and np.isnan(other["p_permutation"]) and other["permutations"] == 0


# --- signs and row order ----------------------------------------------------

def test_axis_signs_follow_the_documented_rules(example_accumulation):
    forward = wexa.fit(example_accumulation, MEANS, dims=3)
    backward = wexa.fit(example_accumulation, wexa.MeansRotation("condition", "control", "protocol"), dims=3)
    for model, a in ((forward, "protocol"), (backward, "control")):
        in_a = (model.units["condition"] == a).to_numpy()
        assert model.points["MR1"][in_a].mean() > model.points["MR1"][~in_a].mean()
    np.testing.assert_allclose(forward.rotation["MR1"], -backward.rotation["MR1"], atol=1e-12)
    for model in (forward, wexa.fit(example_accumulation, "svd", dims=3)):
        for name in model.dimensions:
            if name.startswith("SVD"):
                axis = model.rotation[name].to_numpy()
                assert axis[np.argmax(np.abs(axis))] > 0
    score = np.linspace(-1.0, 1.0, example_accumulation.n_units) ** 3
    numeric = wexa.fit(with_unit_column(example_accumulation, "score", score), wexa.GeneralizedRotation("score"))
    assert np.corrcoef(numeric.points["GMR1"], score)[0, 1] > 0
    levels = wexa.fit(example_accumulation, wexa.GeneralizedRotation("condition"))
    first = (levels.units["condition"] == "control").to_numpy()  # "control" < "protocol"
    assert levels.points["GMR1"][first].mean() > 0 > levels.points["GMR1"][~first].mean()


def interleaved(table, conversation, seed):
    """The rows in another order, each conversation's rows still in their
    time order."""
    rng = np.random.default_rng(seed)
    keys = pd.Series(rng.random(len(table)), index=table.index)
    keys = keys.groupby(table[conversation].to_numpy()).transform(lambda k: np.sort(k.to_numpy()))
    return table.loc[keys.sort_values().index].reset_index(drop=True)


@pytest.mark.parametrize("rotation", ["svd", MEANS, wexa.GeneralizedRotation("condition", covariates=("size",))],
                         ids=["svd", "means", "generalized"])
def test_row_order_changes_nothing(example_table, rotation):
    setup = wexa.EXAMPLE
    team_size = example_table.groupby("team")["speaker"].transform("nunique")
    table = example_table.assign(size=team_size)
    shuffled = interleaved(table, "team", seed=9)
    assert not shuffled["line"].equals(table["line"])
    results = []
    for data in (table, shuffled):
        acc = wexa.accumulate(data, units=list(setup.units), conversation="team", codes=list(setup.codes),
                              window=setup.window)
        model = wexa.fit(acc, rotation, dims=3)
        compared = wexa.separation(model, "condition", "protocol", "control", permutations=19, seed=4)
        extra = (wexa.target_association(model, permutations=9, seed=4)
                 if isinstance(rotation, wexa.GeneralizedRotation) else pd.DataFrame())
        results.append((model, compared, extra))
    (one, s1, t1), (two, s2, t2) = results
    for name in ("points", "centroids", "eigenvalues", "goodness_of_fit"):
        pd.testing.assert_frame_equal(getattr(one, name), getattr(two, name), rtol=0, atol=1e-12)
    for name in ("nodes", "rotation"):
        pd.testing.assert_frame_equal(getattr(one, name), getattr(two, name), rtol=0, atol=1e-12)
    pd.testing.assert_frame_equal(s1, s2, rtol=0, atol=1e-12)
    pd.testing.assert_frame_equal(t1, t2, rtol=0, atol=1e-12)


# --- bad groups and codes without connections -------------------------------

@pytest.mark.parametrize("a, message", [
    (["protocol"], "a group must be a single value of column 'condition', got ['protocol']"),
    ({"protocol": 1}, "a group must be a single value of column 'condition', got {'protocol': 1}"),
    ("nurse", "group value 'nurse' does not occur in column 'condition' (values: control, protocol)"),
])
def test_means_rotation_needs_single_known_values(example_accumulation, a, message):
    for call in (lambda: wexa.fit(example_accumulation, wexa.MeansRotation("condition", a, "control")),
                 lambda: wexa.separation(wexa.fit(example_accumulation), "condition", a, "control")):
        with pytest.raises(wexa.WexaError) as caught:
            call()
        assert str(caught.value) == message


def test_a_code_without_connections_is_left_out_of_the_node_fit(example_table, tmp_path):
    setup = wexa.EXAMPLE
    codes = list(setup.codes)
    table = example_table.assign(Silent=0)
    kwargs = dict(units=list(setup.units), conversation="team", window=setup.window)
    with pytest.warns(wexa.WexaWarning, match="^code 'Silent' has no connection to any other code; its node is "
                                              "placed at the origin and left out of the node fit$"):
        model = wexa.fit(wexa.accumulate(table, codes=codes + ["Silent"], **kwargs), MEANS)
    assert model.absent_codes == ("Silent",)
    np.testing.assert_array_equal(model.nodes.loc["Silent"], [0.0, 0.0])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        plain = wexa.fit(wexa.accumulate(table, codes=codes, **kwargs), MEANS)
    np.testing.assert_allclose(model.nodes.loc[codes].to_numpy(), plain.nodes.to_numpy(), atol=1e-10)
    np.testing.assert_allclose(model.point_matrix(2), plain.point_matrix(2), atol=1e-12)

    data = tmp_path / "data.csv"
    table.to_csv(data, index=False)
    stdout, stderr = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(stdout), contextlib.redirect_stderr(stderr):
        status = main(["fit", str(data), "--units", *setup.units, "--conversation", "team", "--codes", *codes,
                       "Silent", "--window", "3", "--out", str(tmp_path / "out")])
    assert status == 0
    assert stderr.getvalue() == ("wexa: warning: code 'Silent' has no connection to any other code; its node "
                                 "is placed at the origin and left out of the node fit\n")


def test_cli_quotes_the_target_association(example_table, tmp_path):
    setup = wexa.EXAMPLE
    data = tmp_path / "data.csv"
    example_table.to_csv(data, index=False)
    stdout = io.StringIO()
    with contextlib.redirect_stdout(stdout):
        status = main(["fit", str(data), "--units", *setup.units, "--conversation", "team", "--codes",
                       *setup.codes, "--window", "3", "--target", "condition", "--out", str(tmp_path / "out")])
    assert status == 0
    lines = stdout.getvalue().splitlines()
    assert any(line.startswith("association of GMR1 with condition: eta squared = 0.") and
               line.endswith("; permutation p = 0.001 (999 relabellings of whole teams, axis chosen again for each)")
               for line in lines)
    separation = next(line for line in lines if line.startswith("group separation on GMR1"))
    assert separation.endswith("(descriptive only: the axis was chosen using these groups)")


def test_cli_counts_units_in_neither_group(example_table, tmp_path):
    setup = wexa.EXAMPLE
    data = tmp_path / "data.csv"
    example_table.assign(condition=example_table["condition"].where(~example_table["team"].isin(["T01"]), "pilot")
                         ).to_csv(data, index=False)
    stdout = io.StringIO()
    with contextlib.redirect_stdout(stdout):
        status = main(["fit", str(data), "--units", *setup.units, "--conversation", "team", "--codes",
                       *setup.codes, "--window", "3", "--groups", "condition", "protocol", "control", "--out",
                       str(tmp_path / "out")])
    assert status == 0
    line = next(line for line in stdout.getvalue().splitlines() if line.startswith("group separation"))
    pilots = example_table.loc[example_table["team"] == "T01", "speaker"].nunique()
    assert f"(n = {30 - pilots}, 7 teams), {pilots} in neither group; d_heldout = " in line
